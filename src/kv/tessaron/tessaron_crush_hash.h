// Mapping an integer onto one member of a set the same way on every master: a server for a slot
// (qz_crush_hash), and the slot of a region whose stored record carries none (region_to_slot).
//
// Thread safety: pure functions (apart from a log record); any thread, any number at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The name at position key mod n of the names sorted as text (the key read as an unsigned 64-bit
// number, so -1 is 2^64 - 1). Depends only on which names the list holds, not on their order; a name
// listed twice takes two positions. An empty list gives "" and an error log. `servers` must not be
// null.
std::string qz_crush_hash(const std::vector<std::string>* servers, int key);

// region_sn mod slot_num + 1 (the remainder takes the sign of region_sn), so slots count from 1.
// A slot count below 1 gives 0, which is no slot.
int region_to_slot(int64_t region_sn, int slot_num);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
