// Key and value readers, time stamps and slot allocation; see tessaron_common.h.
#include "kv/tessaron/tessaron_common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/sysutils.h"
#include "kv/tessaron/coordinator_keys.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// The key without as many leading characters as `prefix` has; what they are is not looked at (every
// caller passes keys of its own prefix read).
std::optional<std::string> TailAfter(const std::string& key, std::string_view prefix) {
  // A key of exactly the prefix length passes and gives "", so a bare prefix can be told from a
  // key that is too short. Without this check substr would throw std::out_of_range on the shorter
  // key.
  if (key.size() < prefix.size()) return std::nullopt;
  return key.substr(prefix.size());
}

// The key without `prefix`, or nothing when it does not start with it.
std::optional<std::string> TailUnder(const std::string& key, std::string_view prefix) {
  // compare clamps its range to the key's length, so a key shorter than the prefix compares
  // unequal instead of throwing, and a match guarantees that the substr below is in range.
  if (key.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return key.substr(prefix.size());
}

// Fields of `text` cut at `sep`, a run of separators counting as one; a separator at either end gives
// an empty field there, and an empty text one empty field.
std::vector<std::string> SplitCompressed(const std::string& text, char sep) {
  // Starting with one field keeps index 0 valid even for "", and a separator anywhere in the text
  // makes index 1 valid too. The callers index the result without checking its size because of
  // this.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != sep) {
      fields.back() += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == sep) ++i;
    // Here i stands on the last separator of its run, so "a::b" opens one new field, and "a:" ends
    // with an empty second field.
    fields.emplace_back();
  }
  return fields;
}

// Stricter than StoiValue: a sign, white space or trailing text fails, and so does an empty text,
// which is how "1__lease_3" is turned down at its second number.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<n>_<n>_<entity>_<n>": pool id, then the region id made of a number, the entity and a number.
bool IsRegionRecordTail(std::string_view tail) {
  // Consumes the two leading numbers with their underscores: "1_7_my_lease_vol_12" leaves
  // "my_lease_vol_12".
  for (int i = 0; i < 2; ++i) {
    const size_t underscore = tail.find('_');
    if (underscore == std::string_view::npos || !AllDigits(tail.substr(0, underscore))) return false;
    tail.remove_prefix(underscore + 1);
  }
  // Searching from the right lets the entity hold underscores itself, so "my_lease_vol_12" splits
  // into "my_lease_vol" and 12. A position of 0 would mean an empty entity, which is why "1_1__3"
  // fails.
  const size_t last = tail.rfind('_');
  return last != std::string_view::npos && last > 0 && AllDigits(tail.substr(last + 1));
}

void LogBadStatusWord(const std::string& value) {
  TARN_LOG(qz_logger, error) << "Get status from value:" << value
                             << " NOT right, please check slotserver status ";
}

}  // namespace

std::optional<int> StoiValue(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE from an
  // earlier call would reject a good number.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // Where long has 64 bits, 2147483648 parses without ERANGE and only the INT_MAX comparison turns
  // it away. end == begin means that no digit was read.
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int64_t> StollValue(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<std::string> get_ip_port_from_key(const std::string& key) {
  return TailAfter(key, keys::kRegisterSlotServer);
}

std::optional<std::string> get_gcserver_ip_port_from_key(const std::string& key) {
  return TailAfter(key, keys::kRegisterGcServer);
}

std::optional<std::string> get_indexserver_ip_port_from_key(const std::string& key) {
  return TailAfter(key, keys::kRegisterIndexServer);
}

std::optional<int> get_slot_sn_from_key(const std::string& key, const std::string& prefix) {
  std::optional<std::string> tail = TailAfter(key, prefix);
  if (!tail) return std::nullopt;
  return StoiValue(*tail);
}

std::optional<int> get_slot_sn_from_slot_state_key(const std::string& key) {
  return get_slot_sn_from_key(key, keys::kSlotStates);
}

int get_entity_status_from_value(const std::string& value) {
  // An empty value counts as normal here, while get_state_uint32_from_value takes it for a bad
  // word and logs it.
  if (value == "normal" || value.empty()) return 0;
  if (value == "gc_stopping") return 1;
  if (value == "gc_stopped") return 2;
  if (value == "rollbacking") return 3;
  if (value == "rollback_finish") return 4;
  LogBadStatusWord(value);
  return INT_MAX;
}

uint32_t get_state_uint32_from_value(const std::string& value) {
  if (value == "normal") return 0;
  if (value == "in") return 1;
  // Only the first five characters are compared, because the word may carry a time stamp, as in
  // "fault@2024-03-05T14:07:09"; getFaultTime reads that part.
  if (value.compare(0, 5, "fault") == 0) return 2;
  if (value == "out") return 3;
  if (value == "expand") return 4;
  if (value == "shrink") return 5;
  LogBadStatusWord(value);
  // This is the same number as "shrink", so a caller cannot tell the two apart by the result; only
  // the log does.
  return 5;
}

std::optional<uint32_t> get_port_uint32_from_ip_port(const std::string& ip_port) {
  if (ip_port.find(':') == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = SplitCompressed(ip_port, ':');
  const std::optional<int> port = StoiValue(fields[1]);
  if (!port) return std::nullopt;
  return static_cast<uint32_t>(*port);
}

uint32_t get_ipv4_uint32_from_ip_port(const std::string& ip_port) {
  return common::StrToInAddr(SplitCompressed(ip_port, ':')[0]);
}

std::optional<uint32_t> get_port_uint32_from_key(const std::string& key) {
  std::optional<std::string> ip_port = get_ip_port_from_key(key);
  if (!ip_port) return std::nullopt;
  return get_port_uint32_from_ip_port(*ip_port);
}

std::optional<uint32_t> get_ipv4_uint32_from_key(const std::string& key) {
  std::optional<std::string> ip_port = get_ip_port_from_key(key);
  if (!ip_port) return std::nullopt;
  TARN_LOG(qz_logger, debug) << "key:" << key << ", ip_port:" << *ip_port;
  return get_ipv4_uint32_from_ip_port(*ip_port);
}

std::string getFaultTime(const std::string& value) {
  if (value.find('@') == std::string::npos) return "";
  // Index 1 exists because an '@' was found: "fault@@x" gives "x" and "fault@" gives "".
  return SplitCompressed(value, '@')[1];
}

std::string getCurrentTime() {
  const time_t now = time(nullptr);
  struct tm local;
  // localtime_r fills the caller's own struct, while localtime may share a static one, which would
  // break calls from several threads at once.
  localtime_r(&now, &local);
  char buf[256];
  const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

bool IsRegionLeaseKey(const std::string& key) {
  std::optional<std::string> tail = TailUnder(key, keys::kRegions);
  // The shape test keeps an entity named "release1" from hiding its region: "1_1_release1_0"
  // contains "lease" but parses as a record, while "1_1_e_lease" does not end in a number and
  // counts as a lease.
  return tail && key.find("lease") != std::string::npos && !IsRegionRecordTail(*tail);
}

void InitAllocSlotToSlotServer(int count, std::vector<std::string> servers,
                               std::vector<SlotServerSlots>& out) {
  out.clear();
  // `servers` is a by-value parameter, so the names can be moved out of it without touching a list
  // the caller passed by copy.
  for (std::string& server : servers) out.push_back(SlotServerSlots{std::move(server), {}});
  if (out.empty()) {
    if (count > 0) {
      TARN_LOG(qz_logger, warning) << "Now all slot num:" << count << ", and no slotserever to take them";
    }
    return;
  }
  // The return above keeps n from being 0 in the modulo. As slots start at 1, the first goes to
  // entry 1: 7 slots over 3 servers give {3, 6}, {1, 4, 7} and {2, 5}.
  const int n = static_cast<int>(out.size());
  for (int i = 1; i <= count; ++i) out[i % n].slots.push_back(i);
}

void InitAllocSlotToIndexServer(int count, std::vector<std::string> servers,
                                std::vector<SlotServerSlots>& out) {
  out.clear();
  if (servers.empty()) return;
  out.push_back(SlotServerSlots{std::move(servers.front()), {count + 1}});
}

void AllocSlotsToNewSlotServer(int all_slot_num, std::vector<SlotServerSlots>& servers,
                               std::vector<int>& out) {
  const int n = static_cast<int>(servers.size());
  if (n == 0) {
    TARN_LOG(qz_logger, warning) << "Now all slot num:" << all_slot_num
                                 << ", and no slotserever in cluster, slotserver size:" << 0;
    return;
  }
  // The added server counts in the divisor. The division rounds down: 9 slots with 3 servers give
  // 9 / 4 = 2 to move, and the remainder stays where it is.
  const int per = all_slot_num / (n + 1);
  if (per < 1) {
    TARN_LOG(qz_logger, warning) << "Now all slot num:" << all_slot_num
                                 << ", after adding a new slotserver, the total num is:" << per
                                 << ", No need so many slotservers, please check system";
    return;
  }
  std::stable_sort(servers.begin(), servers.end(), [](const SlotServerSlots& a, const SlotServerSlots& b) {
    return a.slots.size() > b.slots.size();
  });
  // The order is fixed before the loop and not renewed as lists shrink. With loads 4, 3 and 2 and
  // per = 2, the first two servers give one slot each.
  for (int i = 0; i < per; ++i) {
    SlotServerSlots& from = servers[i % n];
    if (from.slots.empty()) {
      TARN_LOG(qz_logger, warning) << "slotserver:" << from.address << " has no slot left to give";
      // The skipped turn is not made up, so `out` can gain fewer than per slots; pop_back on an
      // empty vector would be undefined.
      continue;
    }
    out.push_back(from.slots.back());
    from.slots.pop_back();
  }
}

void AllocFaultSlotServerSlotsToAnotherSlotServer(std::vector<int> fault_slots,
                                                  std::vector<SlotServerSlots>& servers,
                                                  std::vector<SlotServerSlots>& out) {
  const size_t k = fault_slots.size();
  const size_t n = servers.size();
  if (n == 0) {
    TARN_LOG(qz_logger, warning) << "slot num:" << k << ", and no slotserver to take them";
    return;
  }
  std::stable_sort(servers.begin(), servers.end(), [](const SlotServerSlots& a, const SlotServerSlots& b) {
    return a.slots.size() < b.slots.size();
  });
  const size_t takers = std::min(k, n);
  if (k < n) {
    TARN_LOG(qz_logger, info) << "slot num:" << k << ", slotserver num:" << n << ", alloc these slots to "
                              << k << " slot servers ";
  } else {
    TARN_LOG(qz_logger, info) << "slot num:" << k << ", slotserver num:" << n << ", alloc " << k / n
                              << " slots to every slot server ";
  }
  // Only addresses are copied, so a new entry lists just the slots dealt here, and the server's
  // own list in `servers` stays as it was.
  for (size_t i = 0; i < takers; ++i) out.push_back(SlotServerSlots{servers[i].address, {}});
  if (out.empty()) return;
  // m also counts entries that were in `out` before the call, so it can exceed takers. The check
  // above rules out a modulo by 0.
  const size_t m = out.size();
  for (size_t i = 0; i < k; ++i) out[i % m].slots.push_back(fault_slots[i]);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
