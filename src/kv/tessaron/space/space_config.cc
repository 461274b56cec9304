// Space configuration records; see space_config.h.
#include "kv/tessaron/space/space_config.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>

#include "common/assertion.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Keeps a space's configuration record: stamps creation and changes, reads and writes single
// settings by name, and converts the record to protobuf, JSON and text. A named access goes from
// SpaceConfig through SpaceConfigAttr::Find to a table entry holding a member pointer, and
// std::visit picks the visitor overload for that member's type. Writing an attribute leaves
// version and modify_time alone, so modify_inc is a separate step. CPUArchText supplies the
// architecture for reads, protobuf and JSON, so the three agree.
struct WriteVisitor {
  SpaceConfig* config;
  const std::string& text;

  bool operator()(int32_t SpaceConfig::*member) const {
    int value = 0;
    const bool ok = rpc::StringToInt(text, &value);
    // Assigned even when parsing failed: "5x" returns false yet leaves 5 in the member.
    config->*member = value;
    return ok;
  }
  bool operator()(std::string SpaceConfig::*member) const {
    config->*member = text;
    return true;
  }
  // Succeeds for any text. An unknown name such as "riscv" sets the value to kNone while the text
  // keeps what was written.
  bool operator()(common::AdaptiveCPUArch SpaceConfig::*member) const {
    (config->*member).arch = common::StringToCPUArch(text);
    (config->*member).text = text;
    return true;
  }
};

// Needs one overload per alternative of SpaceConfigAttr::Member, as WriteVisitor does; a new
// member type without one fails to compile in std::visit.
struct ReadVisitor {
  const SpaceConfig* config;
  std::string* out;

  void operator()(int32_t SpaceConfig::*member) const { *out = std::to_string(config->*member); }
  void operator()(std::string SpaceConfig::*member) const { *out = config->*member; }
  void operator()(common::AdaptiveCPUArch SpaceConfig::*member) const { *out = CPUArchText(config->*member); }
};

}  // namespace

std::string CPUArchText(const common::AdaptiveCPUArch& arch) {
  if (!arch.text.empty()) return arch.text;
  return std::string(common::CPUArchToString(arch.arch));
}

void SpaceConfig::create_init() {
  TARN_ASSERT(create_time == 0);
  TARN_ASSERT(version == 0);
  // One clock reading serves both times, so a new record has modify_time equal to create_time.
  const int64_t now = time(nullptr);
  version = 1;
  create_time = now;
  modify_time = now;
  // Only values below 1 are replaced: -2 becomes 3, while a limit of 100 stays.
  if (topo_limit < 1) topo_limit = 3;
  if (ss_worker_slot < 1) ss_worker_slot = 24;
  if (ss_slot_limit < 1) ss_slot_limit = 48;
}

void SpaceConfig::modify_inc() {
  const int64_t now = time(nullptr);
  // Fills in a missing creation time from the same reading as modify_time, so the two match after
  // the first change; a positive create_time is kept.
  if (create_time <= 0) create_time = now;
  version += 1;
  modify_time = now;
}

bool SpaceConfig::has_attribute(std::string_view name) const {
  return SpaceConfigAttr::Find(name) != nullptr;
}

bool SpaceConfig::read_attribute(std::string_view name, std::string* out) const {
  const SpaceConfigAttr* attr = SpaceConfigAttr::Find(name);
  if (attr == nullptr) return false;
  attr->read_attribute(this, out);
  return true;
}

bool SpaceConfig::write_attribute(std::string_view name, const std::string& text) {
  const SpaceConfigAttr* attr = SpaceConfigAttr::Find(name);
  return attr != nullptr && attr->write_attribute(this, text);
}

// Compares the architecture's value and its text, so an empty text and "x86_64" differ even for
// the same value. data_pools must match in order and repeats too.
bool SpaceConfig::operator==(const SpaceConfig& other) const {
  return space_id == other.space_id && create_time == other.create_time && modify_time == other.modify_time &&
         space_name == other.space_name && version == other.version && cpu_arch.arch == other.cpu_arch.arch &&
         cpu_arch.text == other.cpu_arch.text && cpu_model == other.cpu_model &&
         topo_limit == other.topo_limit && ss_worker_slot == other.ss_worker_slot &&
         ss_slot_limit == other.ss_slot_limit && meta_fs == other.meta_fs &&
         meta_pool_id == other.meta_pool_id && data_pools == other.data_pools;
}

// Settings left out here and in GetAliasMap, such as space_id, version, the times and data_pools,
// cannot be reached by name.
const std::unordered_map<std::string, SpaceConfigAttr>& SpaceConfigAttr::GetAttrMap() {
  static const std::unordered_map<std::string, SpaceConfigAttr> kMap = {
      {"space_name", make_attr(&SpaceConfig::space_name)},
      {"cpu_arch", make_attr(&SpaceConfig::cpu_arch)},
      {"cpu_model", make_attr(&SpaceConfig::cpu_model)},
      {"topo_limit", make_attr(&SpaceConfig::topo_limit)},
      {"ss_worker_slot", make_attr(&SpaceConfig::ss_worker_slot)},
      {"ss_slot_limit", make_attr(&SpaceConfig::ss_slot_limit)},
      {"meta_fs", make_attr(&SpaceConfig::meta_fs)},
      {"meta_pool_id", make_attr(&SpaceConfig::meta_pool_id)},
  };
  return kMap;
}

// An alias carries the same member pointer as the main name, so "meta-pool" and "meta_pool_id"
// change one field.
const std::unordered_map<std::string, SpaceConfigAttr>& SpaceConfigAttr::GetAliasMap() {
  static const std::unordered_map<std::string, SpaceConfigAttr> kMap = {
      {"space-name", make_attr(&SpaceConfig::space_name)},
      {"arch", make_attr(&SpaceConfig::cpu_arch)},
      {"cpu-arch", make_attr(&SpaceConfig::cpu_arch)},
      {"cpu-model", make_attr(&SpaceConfig::cpu_model)},
      {"topo-limit", make_attr(&SpaceConfig::topo_limit)},
      {"ss-worker-slot", make_attr(&SpaceConfig::ss_worker_slot)},
      {"ss-slot-limit", make_attr(&SpaceConfig::ss_slot_limit)},
      {"meta-fs", make_attr(&SpaceConfig::meta_fs)},
      {"meta-pool-id", make_attr(&SpaceConfig::meta_pool_id)},
      {"meta-pool", make_attr(&SpaceConfig::meta_pool_id)},
  };
  return kMap;
}

// The pointer stays valid for the rest of the run up to static destruction, because it points into
// a function-local static map that is never changed.
const SpaceConfigAttr* SpaceConfigAttr::Find(std::string_view name) {
  // The maps are keyed by std::string and have no lookup by string_view, hence the copy.
  const std::string key(name);
  auto it = GetAttrMap().find(key);
  if (it != GetAttrMap().end()) return &it->second;
  it = GetAliasMap().find(key);
  return it == GetAliasMap().end() ? nullptr : &it->second;
}

bool SpaceConfigAttr::write_attribute(SpaceConfig* config, const std::string& text) const {
  return std::visit(WriteVisitor{config, text}, member_);
}

void SpaceConfigAttr::read_attribute(const SpaceConfig* config, std::string* out) const {
  std::visit(ReadVisitor{config, out}, member_);
}

slotmasterpb::SpaceConfig ToProtobuf(const SpaceConfig& config) {
  slotmasterpb::SpaceConfig pb;
  pb.set_space_id(config.space_id);
  pb.set_create_time(config.create_time);
  pb.set_modify_time(config.modify_time);
  pb.set_space_name(config.space_name);
  pb.set_version(config.version);
  // Only the text form is stored, not the enum value. A record with an empty text therefore comes
  // back with the value's name as its text and no longer compares equal to the original.
  pb.set_cpu_arch(CPUArchText(config.cpu_arch));
  pb.set_cpu_model(config.cpu_model);
  pb.set_topo_limit(config.topo_limit);
  pb.set_ss_worker_slot(config.ss_worker_slot);
  pb.set_ss_slot_limit(config.ss_slot_limit);
  pb.set_meta_fs(config.meta_fs);
  pb.set_meta_pool_id(config.meta_pool_id);
  for (int32_t pool : config.data_pools) pb.add_data_pools(pool);
  return pb;
}

SpaceConfig FromProtobuf(const slotmasterpb::SpaceConfig& pb) {
  SpaceConfig config;
  config.space_id = pb.space_id();
  config.create_time = pb.create_time();
  config.modify_time = pb.modify_time();
  config.space_name = pb.space_name();
  config.version = pb.version();
  // The value is worked out again from the stored text; an absent field is an empty text and gives
  // kNone, not this machine's architecture.
  config.cpu_arch.arch = common::StringToCPUArch(pb.cpu_arch());
  config.cpu_arch.text = pb.cpu_arch();
  config.cpu_model = pb.cpu_model();
  config.topo_limit = pb.topo_limit();
  config.ss_worker_slot = pb.ss_worker_slot();
  config.ss_slot_limit = pb.ss_slot_limit();
  config.meta_fs = pb.meta_fs();
  config.meta_pool_id = pb.meta_pool_id();
  config.data_pools.assign(pb.data_pools().begin(), pb.data_pools().end());
  return config;
}

std::string SpaceTimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  // gmtime_r returns null when the year does not fit in tm_year's int, as for INT64_MAX seconds.
  if (gmtime_r(&t, &utc) == nullptr) return "Invalid Time";
  // Ample room: a year of at most 10 digits or so plus 15 characters for the rest.
  char buf[80];
  const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(buf, n);
}

// The object keeps insertion order, so the order of these assignments is the order of the printed
// keys. Moving a line changes the console output.
boost::json::object ToJson(const SpaceConfig& config) {
  boost::json::object obj;
  obj["space_name"] = config.space_name;
  obj["space_id"] = config.space_id;
  obj["create_time"] = SpaceTimeText(config.create_time);
  obj["modify_time"] = SpaceTimeText(config.modify_time);
  obj["version"] = config.version;
  obj["arch"] = CPUArchText(config.cpu_arch);
  obj["cpu_model"] = config.cpu_model;
  obj["topo_limit"] = config.topo_limit;
  obj["ss_worker_slot"] = config.ss_worker_slot;
  obj["ss_slot_limit"] = config.ss_slot_limit;
  obj["meta_fs"] = config.meta_fs;
  // This key is not an attribute name: a write needs "meta_pool_id", "meta-pool-id" or
  // "meta-pool".
  obj["meta_pool"] = config.meta_pool_id;
  boost::json::array pools;
  for (int32_t pool : config.data_pools) pools.emplace_back(pool);
  obj["data_pools"] = std::move(pools);
  return obj;
}

std::ostream& operator<<(std::ostream& os, const SpaceConfig& config) {
  return os << boost::json::serialize(ToJson(config));
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
