// The master's configuration holder; see tessaron_conf.h.
#include "kv/tessaron/tessaron_conf.h"

#include <cstdint>
#include <exception>
#include <limits>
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

// The values of the keys a running master reads again that it can run with; a key without an entry
// takes any value of its kind. Every bound is inclusive.
struct Bound {
  const char* key;
  int64_t min;
  int64_t max;
};
constexpr Bound kBounds[] = {
    // Below 1 every heartbeat is late (all slot and index servers judged fault); slot servers get it in 32 bits.
    {"qz_keepalive_ttl_ms", 1, std::numeric_limits<int32_t>::max()},
    // Below 1 every loading slot is told to close at once, so none gets ready; the check counts it in ns.
    {"long_time_no_ready_slot_timeout", 1, std::numeric_limits<int64_t>::max() / 1000000000},
    // Below 1 there is no time-out: every call to a GC server would be given 1 ms and fail.
    {"connect_timeout_ms", 1, std::numeric_limits<int32_t>::max()},
    {"timeout_ms", 1, std::numeric_limits<int32_t>::max()},
    // 0 (or a count whose one more leaves signed 64 bits) lifts the paged read's bound: a whole region table per call.
    {"qz_region_list_max_regions", 1, std::numeric_limits<int64_t>::max() - 1},
};

// The longest text any key takes from the console (address lists).
constexpr size_t kMaxTextBytes = 4096;

}  // namespace

std::string NameForAnswer(const std::string& name) { return common::BytesForLog(name, kAnsweredNameBytes); }

namespace {

const Bound* FindBound(const std::string& key) {
  for (const Bound& bound : kBounds) {
    if (key == bound.key) return &bound;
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
  if (value.size() > kMaxTextBytes) {
    return key + ": a value of more than " + std::to_string(kMaxTextBytes) + " bytes is refused";
  }
  const Bound* bound = FindBound(key);
  if (bound == nullptr) return std::string();
  common::Configs scratch("tessaron");
  try {
    scratch.SetRawVal(key, value);
  } catch (const std::exception& e) {
    return key + ": the value does not fit the key's kind (" + e.what() + ")";
  }
  // Exact for every 64-bit value, signed or not.
  long double number = 0;
  if (scratch.ValAttrMap().at(key).opt_type == common::Configs::kUint) {
    number = scratch.GetVal<unsigned long, true>(key);
  } else {
    number = scratch.GetVal<long, true>(key);
  }
  if (number < bound->min || number > bound->max) {
    return key + " must be between " + std::to_string(bound->min) + " and " + std::to_string(bound->max);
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
  // Only changed keys are written: threads reading the others meanwhile see no write at all. The file
  // is the operator's: the keys "config set" refuses take its values too.
  for (const auto& entry : configs_->ValAttrMap()) {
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
