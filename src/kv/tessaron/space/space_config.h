// SpaceConfig: the configuration record of one space (identity, times and version, CPU architecture
// and model, slot-server settings, metadata file system and pools); its stored protobuf form, its JSON
// form for the console, and the named attributes (SpaceConfigAttr) through which operators read and
// change single settings.
//
// Thread safety: a SpaceConfig is a plain value; each holder works on its own copy. The attribute
// tables are built once on first use and only read afterwards.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/cpu_arch.h"
#include "kv/tessaron/space/space_types.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

struct SpaceConfig {
  SpaceID space_id = 0;
  int64_t create_time = 0;  // seconds since the Unix epoch (wall clock)
  int64_t modify_time = 0;
  std::string space_name;
  int64_t version = 0;  // 1 after creation, one more after every change
  // The architecture value and the text it was last set from; the text form shows the text when it is
  // not empty, otherwise the value's name.
  common::AdaptiveCPUArch cpu_arch{common::GetCPUArch(), ""};
  std::string cpu_model;
  int32_t topo_limit = 3;
  int32_t ss_worker_slot = 24;
  int32_t ss_slot_limit = 48;
  std::string meta_fs;
  int32_t meta_pool_id = 0;
  std::vector<int32_t> data_pools;

  // A new record becomes version 1 with both times now; settings below 1 get their defaults. The
  // record must be fresh (create_time and version 0): anything else is a programming error.
  void create_init();
  // One stored change: version + 1 and modify_time now. A record stored without create_init (the
  // seeding tool's default space has create_time 0) takes now as its creation time as well.
  void modify_inc();

  bool has_attribute(std::string_view name) const;
  // The member's text form; false (out untouched) for a name that is no attribute or alias.
  bool read_attribute(std::string_view name, std::string* out) const;
  // False for an unknown name (nothing changes) or an integer text that is not an exact decimal int;
  // a failed integer write still leaves its best-effort value in the member, so callers change a
  // copy and drop it on failure.
  bool write_attribute(std::string_view name, const std::string& text);

  bool operator==(const SpaceConfig& other) const;
};

// The text form of an architecture: its text when set, else the value's name ("" for no name).
std::string CPUArchText(const common::AdaptiveCPUArch& arch);

// One entry of the attribute tables: a member of SpaceConfig with its kind.
class SpaceConfigAttr {
 public:
  using Member = std::variant<int32_t SpaceConfig::*, std::string SpaceConfig::*,
                              common::AdaptiveCPUArch SpaceConfig::*>;

  explicit SpaceConfigAttr(Member member) : member_(member) {}

  // Name -> attribute: "space_name", "cpu_arch", "cpu_model", "topo_limit", "ss_worker_slot",
  // "ss_slot_limit", "meta_fs", "meta_pool_id". Names match exactly.
  static const std::unordered_map<std::string, SpaceConfigAttr>& GetAttrMap();
  // The operators' other spellings ("arch", "meta-pool", ...).
  static const std::unordered_map<std::string, SpaceConfigAttr>& GetAliasMap();
  // The attribute or alias of `name`; null when neither table has it.
  static const SpaceConfigAttr* Find(std::string_view name);

  bool write_attribute(SpaceConfig* config, const std::string& text) const;
  void read_attribute(const SpaceConfig* config, std::string* out) const;

 private:
  Member member_;
};

template <typename T>
SpaceConfigAttr make_attr(T SpaceConfig::*member) {
  return SpaceConfigAttr(SpaceConfigAttr::Member(member));
}

template <typename T>
T& attr_ref(SpaceConfig& config, T SpaceConfig::*member) {
  return config.*member;
}
template <typename T>
const T& attr_ref(const SpaceConfig& config, T SpaceConfig::*member) {
  return config.*member;
}

slotmasterpb::SpaceConfig ToProtobuf(const SpaceConfig& config);
// Every member from the same-numbered field; absent fields take the protobuf default (so a message
// without topo_limit gives 0, not 3).
SpaceConfig FromProtobuf(const slotmasterpb::SpaceConfig& pb);
// The console form: 13 members in a fixed order, times as UTC "%Y-%m-%d %H:%M:%S".
boost::json::object ToJson(const SpaceConfig& config);
// ToJson in compact serialisation.
std::ostream& operator<<(std::ostream& os, const SpaceConfig& config);

// Seconds since the epoch as UTC "%Y-%m-%d %H:%M:%S"; "Invalid Time" when the year does not fit.
std::string SpaceTimeText(int64_t seconds);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
