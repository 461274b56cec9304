// The readers of the master's coordinator keys and values (docs/coordinator-keys.md), the "ip:port"
// converters, the time stamps of fault records, the region-lease key test, and the slot allocation
// functions; shared by tessaron and qz_seeder.
//
// A key reader cuts its prefix by length only and does not check that the key starts with it: the
// callers pass keys of their own prefix reads. Failures are values: a key shorter than its prefix, a
// tail that is not a number, a number outside 32 bits or an "ip:port" without a colon give an empty
// std::optional; an address that is not a dotted quad reads as 0. Nothing here throws or keeps state.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/tessaron/space/slot_view_data.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// std::stoi's reading without its exceptions: leading white space, an optional sign and the leading
// decimal digits; anything after them is ignored ("12abc" gives 12). Empty when there is no digit or
// the value does not fit a signed 32-bit int.
std::optional<int> StoiValue(const std::string& text);
// The same reading for a signed 64-bit number (std::stoll's).
std::optional<int64_t> StollValue(const std::string& text);

// ---- registration keys ("/tarn/qz/register/{ks,gcs,idxs}/" + "ip:port") ----

// The key without the first characters, as many as the slot-server (GC-server, index-server)
// registration prefix has; the bare prefix gives "", a shorter key nothing.
std::optional<std::string> get_ip_port_from_key(const std::string& key);
std::optional<std::string> get_gcserver_ip_port_from_key(const std::string& key);
std::optional<std::string> get_indexserver_ip_port_from_key(const std::string& key);

// The number after the first prefix.size() characters (std::stoi's reading).
std::optional<int> get_slot_sn_from_key(const std::string& key, const std::string& prefix);
// The slot number of a "/tarn/qz/state/slots/" key.
std::optional<int> get_slot_sn_from_slot_state_key(const std::string& key);

// ---- values ----

// An entity status word as the slotmasterpb::EntityStatus value: "normal" and "" give 0,
// "gc_stopping" 1, "gc_stopped" 2, "rollbacking" 3, "rollback_finish" 4; anything else gives
// 2147483647 with an error log.
int get_entity_status_from_value(const std::string& value);
// A slot server's registration word as the slotmasterpb::SlotServerStatus value: "normal" 0, "in" 1,
// any text beginning with "fault" 2, "out" 3, "expand" 4, "shrink" 5; anything else gives 5 (such a
// server is left out like a shrinking one) with an error log. Exact, case-sensitive.
uint32_t get_state_uint32_from_value(const std::string& value);

// ---- "ip:port" texts ----
// The text is cut at ':' with runs of colons counting as one ("a::b" is a and b); the first field is
// the address, the second the port, later fields are ignored.

// The port (std::stoi's reading of the second field; a negative number keeps its 32-bit pattern).
// Empty without a colon or without a number in the second field.
std::optional<uint32_t> get_port_uint32_from_ip_port(const std::string& ip_port);
// The address in network byte order (its bytes in memory are the four octets in dotted order), as a
// slotmasterpb::Host carries it; 0 when the first field is not a dotted quad.
uint32_t get_ipv4_uint32_from_ip_port(const std::string& ip_port);
// The same from a slot-server registration key, cut as get_ip_port_from_key cuts it.
std::optional<uint32_t> get_port_uint32_from_key(const std::string& key);
std::optional<uint32_t> get_ipv4_uint32_from_key(const std::string& key);

// ---- time stamps ----

// The second "@"-separated field of a "fault@<time>" value (runs of "@" count as one); "" when the
// value holds no "@".
std::string getFaultTime(const std::string& value);
// The local time as "%Y-%m-%dT%H:%M:%S" (19 characters, no fraction, no zone).
std::string getCurrentTime();

// ---- region keys ----

// True for a key under "/tarn/qz/regions/" that is a lease record rather than a region record: it
// contains "lease" and its tail is not a region's "<n>_<n>_<entity>_<n>". Every reader of the region
// records (the region-to-slot map, the region service's listings, the seeding tool's scans) skips
// exactly these keys.
bool IsRegionLeaseKey(const std::string& key);

// ---- slot allocation ----
// Slots are numbered from 1; with N slots the data slots are 1..N and the index-server slot is N + 1.
// The functions work on the lists they are given only; an empty server list deals nothing and logs a
// warning.

// Clears `out`, makes one entry per server in order and deals slot i (1..count) to entry i mod n.
void InitAllocSlotToSlotServer(int count, std::vector<std::string> servers,
                               std::vector<SlotServerSlots>& out);
// Clears `out`; with at least one server, `out` is the first server holding slot count + 1.
void InitAllocSlotToIndexServer(int count, std::vector<std::string> servers,
                                std::vector<SlotServerSlots>& out);
// Takes all_slot_num / (n + 1) slots for one added server: sorts `servers` by load (most first,
// stable), then removes the last slot of entry i mod n for i = 0.. and appends it to `out`. A server
// whose list is already empty gives nothing (warning).
void AllocSlotsToNewSlotServer(int all_slot_num, std::vector<SlotServerSlots>& servers,
                               std::vector<int>& out);
// Deals a failed server's slots over the remaining servers: sorts `servers` by load (least first,
// stable), appends an empty entry for each of the first min(k, n) of them to `out`, then deals
// fault_slots[i] to out[i mod out.size()] (entries already in `out` take part).
void AllocFaultSlotServerSlotsToAnotherSlotServer(std::vector<int> fault_slots,
                                                  std::vector<SlotServerSlots>& servers,
                                                  std::vector<SlotServerSlots>& out);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
