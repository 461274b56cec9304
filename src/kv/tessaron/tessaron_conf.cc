// The master's configuration holder; see tessaron_conf.h.
#include "kv/tessaron/tessaron_conf.h"

#include <exception>
#include <mutex>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

MasterConfig* MasterConfig::GetInstance() {
  static MasterConfig instance;
  return &instance;
}

common::Error MasterConfig::Init(std::string name, const std::string* conf_path) {
  configs_ = std::make_unique<common::Configs>(name);
  const std::string path =
      conf_path != nullptr && !conf_path->empty() ? *conf_path : common::ProcessConfigPath();
  try {
    configs_->ReadConfFile(path);
  } catch (const std::exception& e) {
    configs_->SetDefaultVal();
    TARN_LOG(qz_logger, error) << "Read config from " << path << " failed: " << e.what();
    return common::Error(error::kReadConfigFailed,
                         (std::string("read config ") + path + ": " + e.what()).c_str());
  }
  TARN_LOG(qz_logger, info) << "Read config from " << path << ", name=" << name;
  return common::Error();
}

bool MasterConfig::ConfigSetValue(std::string key, std::string value, std::string* err) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (configs_ == nullptr || configs_->ValAttrMap().count(key) == 0) {
    *err = key + " is not exist";
    return false;
  }
  try {
    configs_->SetRawVal(key, value);
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  return true;
}

bool MasterConfig::ConfigGetValue(std::string key, std::string* out) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (configs_ == nullptr || configs_->ValAttrMap().count(key) == 0) {
    *out = key + " is not exist";
    return false;
  }
  try {
    *out = configs_->GetRawVal(key);
  } catch (const std::exception& e) {
    *out = e.what();
    return false;
  }
  return true;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
