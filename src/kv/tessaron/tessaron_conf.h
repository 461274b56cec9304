// MasterConfig: the process-wide holder of the master's configuration (one common::Configs read from
// the INI file at start-up), behind the console's "config get", "config set" and "config dump".
// Changes made through ConfigSetValue live in memory only; nothing writes the file back. Reload reads
// the file again into the running configuration.
//
// Thread safety: Init runs once on the start-up thread before the RPC server and the console exist.
// After it, gets and dumps take lock_ shared and may run together; a set or a reload takes it
// exclusively. The start-up code reads its settings through configs() without the lock, before
// anything can set.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/configs.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The most bytes of a caller's key name that an answer repeats.
inline constexpr size_t kAnsweredNameBytes = 64;
// A caller's key name as an answer repeats it: the first kAnsweredNameBytes bytes, escaped as in logs.
std::string NameForAnswer(const std::string& name);

class MasterConfig {
 public:
  static MasterConfig* GetInstance();

  MasterConfig() = default;
  MasterConfig(const MasterConfig&) = delete;
  MasterConfig& operator=(const MasterConfig&) = delete;

  // Fills a new Configs(name) from the file *conf_path names, or, when conf_path is null or empty, from
  // the process's configuration path (common::ProcessConfigPath()). Only the built-in default path
  // may be absent (the defaults stay); a file that was named explicitly and cannot be read, or a value
  // that does not parse, gives 11203 with the reason, and the configuration stays at its defaults.
  common::Error Init(std::string name, const std::string* conf_path);
  // Reads the file Init read once more, into the running configuration: every key the file holds takes
  // the file's value now (those "config set" refuses as fixed while running included: the file is the
  // operator's), every other key keeps its running value (a "config set" of a key the file does not
  // name stays). The file goes into a copy first; only keys whose value changed are written back, under
  // the exclusive lock. 11203 with the reason, and nothing changed, when the file cannot be read or one
  // of its values does not parse (or before Init).
  common::Error Reload();

  // Stores `value` for any key of the table; values copied at start-up keep their old value. False with
  // "<key> is not exist" in *err for a key the table does not know (the name cut as NameForAnswer
  // does), with the reason for a key that cannot change while the master runs (identity, coordinator
  // access and credentials, access rules, file paths), for a value longer than 4096 bytes or outside
  // the bounds a running master needs (a time-out or limit it reads again that would put it into a
  // fault), or with the conversion's message when the text does not fit the key's type (the key keeps
  // its value in every case).
  bool ConfigSetValue(std::string key, std::string value, std::string* err);
  // False with "<key> is not exist" in *out for an unknown key. Secret keys come back masked.
  bool ConfigGetValue(std::string key, std::string* out);

  // The value of one key as configured now, read under the shared lock; the built-in default before
  // Init. For settings read at every request (limits), which "config set" may change at run time.
  template <typename T>
  T Setting(T common::Configs::*member) {
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (configs_ == nullptr) {
      static const common::Configs defaults("tessaron");
      return defaults.*member;
    }
    return (*configs_).*member;
  }

  // Null before Init. Unlocked access for start-up and for dumps taken under lock().
  common::Configs* configs() const { return configs_.get(); }
  std::shared_mutex& lock() { return lock_; }

 private:
  std::shared_mutex lock_;
  // Set by Init; the values inside are protected by lock_ afterwards.
  std::unique_ptr<common::Configs> configs_;
  std::string path_;  // the file Init read; set by Init
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
