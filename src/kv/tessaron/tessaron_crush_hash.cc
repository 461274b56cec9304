// Server hash and region-to-slot rule; see tessaron_crush_hash.h.
#include "kv/tessaron/tessaron_crush_hash.h"

#include <algorithm>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Both rules reduce an integer modulo a count; this one sorts a copy of the names, so the caller's
// list keeps its order and that order has no effect.
std::string qz_crush_hash(const std::vector<std::string>* servers, int key) {
  if (servers->empty()) {
    TARN_LOG(qz_logger, error) << "Current system has no active kvservers, please check kvservers if ok";
    return "";
  }
  std::vector<std::string> sorted(*servers);
  std::sort(sorted.begin(), sorted.end());
  // Widening with the sign and then dropping it keeps the index from going negative.
  const uint64_t position = static_cast<uint64_t>(static_cast<int64_t>(key)) % sorted.size();
  return sorted[position];
}

int region_to_slot(int64_t region_sn, int slot_num) {
  // Also keeps the remainder below from dividing by zero.
  if (slot_num < 1) return 0;
  return static_cast<int>(region_sn % static_cast<int64_t>(slot_num)) + 1;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
