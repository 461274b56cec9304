// Key-to-slot rules and the slot map of the native coordinator backend.
#include "common/coordinator/tarn_client/shard_router.h"

#include "common/crc/hash_crc16.h"

namespace quarn {
namespace tarn {
namespace common {
namespace router {

// Turns keys into slots by three rules and looks up the server of a slot. Apply swaps in a new
// view, which GetServerBySlot then reads, while GetServerByKey first picks the slot with the hash
// partition. The map has no lock, so Apply and the lookups must share a thread.
int32_t HashPartition::GetSlotByKey(const std::string& key) {
  if (slot_num_ == 0) return 0;
  return static_cast<int32_t>(hash_crc16(key.data(), key.size()) % slot_num_);
}

int32_t RangePartition::GetSlotByKey(const std::string& /*key*/) { return 0; }

int32_t HashRangePartition::GetSlotByKey(const std::string& key) {
  if (key.empty() || slot_num_ == 0 || sample_distance_ == 0) return 0;
  // With distance 16 and a 5-byte key, halving gives 8, then 4, so bytes 0 and 4 are summed. The
  // key is not empty, so the distance stops at 1 or above and the loop below advances.
  uint64_t distance = sample_distance_;
  while (distance > key.size()) distance /= 2;
  int64_t sum = 0;
  for (uint64_t pos = 0; pos < key.size(); pos += distance) sum += static_cast<int8_t>(key[pos]);
  // The sum may be negative; the remainder is taken on its unsigned 32-bit form.
  return static_cast<int32_t>(static_cast<uint32_t>(sum) % slot_num_);
}

ShardRouter::ShardRouter(int32_t slot_num)
    : slot_num_(slot_num), partition_(std::make_shared<HashPartition>(static_cast<uint32_t>(slot_num))) {}

void ShardRouter::Apply(int64_t view_version, const std::vector<std::pair<int32_t, std::string>>& slots) {
  slot_server_map_.clear();
  // Starts from the stored minimum: after slots {5, 7}, a view of {9} leaves it at 5.
  int32_t lowest = min_slot_.load(std::memory_order_acquire);
  for (const auto& [slot, server] : slots) {
    slot_server_map_[slot] = server;
    if (slot < lowest) lowest = slot;
  }
  min_slot_.store(lowest, std::memory_order_release);
  // Stored last, so a reader that sees this version also sees its lowest slot.
  view_version_.store(view_version, std::memory_order_release);
}

int ShardRouter::GetServerBySlot(int32_t slot, std::string* server) const {
  auto it = slot_server_map_.find(slot);
  if (it == slot_server_map_.end()) return -1;
  *server = it->second;
  return 0;
}

int ShardRouter::GetServerByKey(const std::string& key, std::string* server) const {
  return GetServerBySlot(partition_->GetSlotByKey(key), server);
}

}  // namespace router
}  // namespace common
}  // namespace tarn
}  // namespace quarn
