// The master's configuration holder; see tessaron_conf.h.
#include "kv/tessaron/tessaron_conf.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <boost/variant/apply_visitor.hpp>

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
// talks to, or guard who may talk to it. They change in the configuration file, with a restart.
constexpr const char* kFixedWhileRunning[] = {
    "config_file", "log_config_file", "cluster_id", "qz_db_type", "qz_db_addr_list", "qz_port", "qz_local_ip",
    "qz_check_peer_address", "coordinator_enable_auth", "coordinator_user", "coordinator_password",
};

// The values a running master can use, per numeric key; keys without an entry take any value of their
// kind. Every bound is inclusive.
struct Range {
  const char* key;
  int64_t min;
  int64_t max;
};
constexpr Range kRanges[] = {
    {"qz_keepalive_ttl_ms", 1000, 3600000},
    {"qz_gc_keepalive_ttl_ms", 1000, 3600000},
    {"qz_keep_lease_for_election", 2, 600},
    {"qz_ss_restore_hb_count", 1, 1000},
    {"qz_ss_permanent_failure_time", 1, 525600},
    {"connect_timeout_ms", 1, 600000},
    {"timeout_ms", 1, 600000},
    {"thread_timeout_secs", 1, 3600},
    {"migrate_step1_timeout", 1, 3600},
    {"migrate_step2_timeout", 1, 3600},
    {"migrate_step3_timeout", 1, 3600},
    {"migrate_step4_timeout", 1, 3600},
    {"migrate_total_timeout", 1, 86400},
    {"long_time_no_ready_slot_timeout", 1, 86400},
    {"sava_block_perf_time", 1, 86400},
    {"qz_perf_max_reporters", 1, 1 << 20},
    {"qz_max_index_servers_per_host", 1, 1024},
    {"qz_region_list_max_regions", 1, 10000000},
    {"qz_region_list_max_calls_per_client", 1, 1024},
    {"qz_client_key_max_value_bytes", 1, 1 << 20},
    {"qz_client_key_max_count", 1, 1 << 20},
};

// The longest text any key takes at run time (paths, address lists, subnets).
constexpr size_t kMaxTextBytes = 4096;

// Empty when `value` may be set for `key` now, else why not (the value is never part of the text: it
// may be a secret).
bool FixedWhileRunning(const std::string& key) {
  for (const char* fixed : kFixedWhileRunning) {
    if (key == fixed) return true;
  }
  return false;
}

std::string RuntimeRefusal(const std::string& key, const std::string& value) {
  if (FixedWhileRunning(key)) {
    return key + " can not be changed while tessaron runs: set it in the configuration file and restart";
  }
  if (value.size() > kMaxTextBytes) {
    return key + ": a value of more than " + std::to_string(kMaxTextBytes) + " bytes is refused";
  }
  for (const Range& range : kRanges) {
    if (key != range.key) continue;
    common::Configs scratch("tessaron");
    try {
      scratch.SetRawVal(key, value);
    } catch (const std::exception& e) {
      return key + ": the value does not fit the key's kind (" + e.what() + ")";
    }
    const common::Configs::MemberAttr& attr = scratch.ValAttrMap().at(key);
    long double number = 0;
    if (attr.opt_type == common::Configs::kInt) number = scratch.GetVal<long, true>(key);
    if (attr.opt_type == common::Configs::kUint) number = scratch.GetVal<unsigned long, true>(key);
    if (number < range.min || number > range.max) {
      return key + " must be between " + std::to_string(range.min) + " and " + std::to_string(range.max);
    }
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
    *err = key + " is not exist";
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
