// The master's configuration holder; see tessaron_conf.h.
#include "kv/tessaron/tessaron_conf.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <boost/variant/apply_visitor.hpp>

#include "common/log/bytes_for_log.h"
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
  path_ = path;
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

namespace {

// Keys that a running master must not take from the console: they name who this master is and what it
// talks to, guard who may talk to it, or point at files. They change in the configuration file, with
// a restart.
constexpr const char* kFixedWhileRunning[] = {
    "config_file",          "log_config_file", "log_dir",         "cluster_id",
    "cluster_network",      "qz_db_type",      "qz_db_addr_list", "qz_port",
    "qz_local_ip",          "qz_check_peer_address", "coordinator_enable_auth", "coordinator_user",
    "coordinator_password",
};

// The keys a running master reads again while it runs, so that a "config set" of them takes effect,
// with the values it can use: every bound is inclusive, and text keys (no bounds) take up to
// kMaxTextBytes. A key outside this table is read at start-up only or not by the master at all, and a
// set of it would change nothing.
struct LiveKey {
  const char* key;
  int64_t min;
  int64_t max;
};
constexpr LiveKey kLiveKeys[] = {
    {"qz_keepalive_ttl_ms", 1000, 3600000},
    {"qz_gc_keepalive_ttl_ms", 1000, 3600000},
    {"connect_timeout_ms", 1, 600000},
    {"timeout_ms", 1, 600000},
    {"long_time_no_ready_slot_timeout", 1, 86400},
    {"qz_max_index_servers_per_host", 1, 1024},
    {"qz_region_list_max_regions", 1, 10000000},
    {"qz_region_list_max_calls_per_client", 1, 1024},
    {"qz_region_read_max_calls", 1, 1024},
    {"qz_client_key_max_value_bytes", 1, 1 << 20},
    {"qz_client_key_max_count", 1, 1 << 20},
    {"qz_client_key_write_bytes_per_sec", 1024, 1 << 30},
    {"qz_addr_list", 0, 0},
};

// The longest text any key takes at run time (address lists).
constexpr size_t kMaxTextBytes = 4096;

}  // namespace

std::string NameForAnswer(const std::string& name) { return common::BytesForLog(name, kAnsweredNameBytes); }

namespace {

const LiveKey* FindLiveKey(const std::string& key) {
  for (const LiveKey& live : kLiveKeys) {
    if (key == live.key) return &live;
  }
  return nullptr;
}

bool FixedWhileRunning(const std::string& key) {
  for (const char* fixed : kFixedWhileRunning) {
    if (key == fixed) return true;
  }
  return false;
}

// Empty when `value` may be set for `key` now, else why not (the value is never part of the text: it
// may be a secret).
std::string RuntimeRefusal(const std::string& key, const std::string& value) {
  if (FixedWhileRunning(key)) {
    return key + " can not be changed while tessaron runs: set it in the configuration file and restart";
  }
  const LiveKey* live = FindLiveKey(key);
  if (live == nullptr) {
    return key + " is not read again by a running tessaron: set it in the configuration file and restart";
  }
  if (value.size() > kMaxTextBytes) {
    return key + ": a value of more than " + std::to_string(kMaxTextBytes) + " bytes is refused";
  }
  common::Configs scratch("tessaron");
  try {
    scratch.SetRawVal(key, value);
  } catch (const std::exception& e) {
    return key + ": the value does not fit the key's kind (" + e.what() + ")";
  }
  const common::Configs::MemberAttr& attr = scratch.ValAttrMap().at(key);
  long double number = 0;
  if (attr.opt_type == common::Configs::kInt) {
    number = scratch.GetVal<long, true>(key);
  } else if (attr.opt_type == common::Configs::kUint) {
    number = scratch.GetVal<unsigned long, true>(key);
  } else {
    return std::string();
  }
  if (number < live->min || number > live->max) {
    return key + " must be between " + std::to_string(live->min) + " and " + std::to_string(live->max);
  }
  return std::string();
}

}  // namespace

common::Error MasterConfig::Reload() {
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (configs_ == nullptr) return common::Error(error::kReadConfigFailed, "the configuration was never read");
  common::Configs fresh(configs_->module_name());
  fresh.CloneConfigsVal(*configs_);
  try {
    fresh.ReadConfFile(path_);
  } catch (const std::exception& e) {
    return common::Error(error::kReadConfigFailed,
                         ("configuration file " + path_ + " cannot be read again: " + e.what()).c_str());
  }
  // Only changed keys are written: threads reading the others meanwhile see no write at all. The keys
  // a running master cannot take keep what it started with: they would show values it does not use.
  for (const auto& entry : configs_->ValAttrMap()) {
    if (FixedWhileRunning(entry.first)) continue;
    boost::apply_visitor(
        [&](auto member) {
          if (!((*configs_).*member == fresh.*member)) (*configs_).*member = fresh.*member;
        },
        entry.second.member);
  }
  return common::Error();
}

bool MasterConfig::ConfigSetValue(std::string key, std::string value, std::string* err) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  if (configs_ == nullptr || configs_->ValAttrMap().count(key) == 0) {
    *err = NameForAnswer(key) + " is not exist";
    return false;
  }
  if (std::string refusal = RuntimeRefusal(key, value); !refusal.empty()) {
    *err = std::move(refusal);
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
    *out = NameForAnswer(key) + " is not exist";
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
