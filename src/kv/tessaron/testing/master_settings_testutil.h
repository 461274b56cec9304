// Settings of the running master (MasterConfig) for one test, back to their defaults afterwards.
//
// Thread safety: construct, set and destroy on the test's thread; the master reads the settings from
// any thread under the configuration's lock.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "kv/tessaron/tessaron_conf.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

class MasterSettings {
 public:
  MasterSettings() {
    const std::string none;
    MasterConfig::GetInstance()->Init("tessaron", &none);  // the default path may be absent
  }
  ~MasterSettings() {
    std::unique_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    MasterConfig::GetInstance()->configs()->SetDefaultVal();
  }
  MasterSettings(const MasterSettings&) = delete;
  MasterSettings& operator=(const MasterSettings&) = delete;

  void Set(const std::string& key, const std::string& value) {
    std::string err;
    ASSERT_TRUE(MasterConfig::GetInstance()->ConfigSetValue(key, value, &err)) << err;
  }
  // As the configuration file sets it, for a key that `config set` does not take.
  void SetAsFile(const std::string& key, const std::string& value) {
    std::unique_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    MasterConfig::GetInstance()->configs()->SetRawVal(key, value);
  }
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
