// Key-to-slot rules (Partition and its three kinds) and ShardRouter, the native coordinator backend's
// slot-to-index-server map of one slot view.
//
// Every key of the native backend lives in one slot, the first slot: the lowest slot of every view
// applied so far. It is only ever lowered, so keys written under one view are found under the next
// even when that slot has left it. The router answers GetSlotByKey with that slot whatever the key; the partition's hash is used only by
// GetServerByKey, which nothing calls.
//
// Thread safety: QzMasterStub owns the router and changes it on its refresh thread only (Apply); the
// lowest slot and the view version are atomics, so the key-value and watch callers read them from any
// thread. The slot map is read on the refresh thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace router {

class Partition {
 public:
  explicit Partition(uint32_t slot_num) : slot_num_(slot_num) {}
  virtual ~Partition() = default;
  virtual int32_t GetSlotByKey(const std::string& key) = 0;
  uint32_t slot_num() const { return slot_num_; }

 protected:
  const uint32_t slot_num_;
};

// hash_crc16 of the key modulo the slot count; slot 0 when the count is 0.
class HashPartition : public Partition {
 public:
  using Partition::Partition;
  int32_t GetSlotByKey(const std::string& key) override;
};

// Slot 0 for every key.
class RangePartition : public Partition {
 public:
  using Partition::Partition;
  int32_t GetSlotByKey(const std::string& key) override;
};

// The sum of the key's bytes (as signed 8-bit values) at positions 0, d, 2d, ... modulo the slot count,
// where d is the sample distance halved until it fits in the key; 0 for an empty key, a zero slot count
// or a zero distance.
class HashRangePartition : public Partition {
 public:
  HashRangePartition(uint32_t slot_num, uint64_t sample_distance)
      : Partition(slot_num), sample_distance_(sample_distance) {}
  int32_t GetSlotByKey(const std::string& key) override;

 private:
  const uint64_t sample_distance_;
};

class ShardRouter {
 public:
  static constexpr int32_t kNoSlot = 2147483647;

  // A router of `slot_num` slots over a HashPartition, with view version 0 and no slot.
  explicit ShardRouter(int32_t slot_num);
  ShardRouter(const ShardRouter&) = delete;
  ShardRouter& operator=(const ShardRouter&) = delete;

  // Replaces the slot map by `slots` (slot, "ip:port"; a slot listed again takes the later address),
  // lowers the first slot to the lowest of them when that is lower, and takes `view_version`.
  void Apply(int64_t view_version, const std::vector<std::pair<int32_t, std::string>>& slots);

  bool CheckRoute(int /*slot*/) const { return true; }
  int64_t GetViewVersion() const { return view_version_.load(std::memory_order_acquire); }
  int32_t GetSlotNum() const { return slot_num_; }
  // The first slot (kNoSlot before any view with a slot), whatever the key.
  int32_t GetSlotByKey(const std::string& /*key*/) const { return min_slot_.load(std::memory_order_acquire); }
  // 0 and the address, or -1 leaving `server` unchanged.
  int GetServerBySlot(int32_t slot, std::string* server) const;
  int GetServerByKey(const std::string& key, std::string* server) const;
  const std::unordered_map<int32_t, std::string>& slot_server_map() const { return slot_server_map_; }

 private:
  // Kept 64-bit, not cut to 32: the router reports the version the requests carry, also past 2^31.
  std::atomic<int64_t> view_version_{0};
  const int32_t slot_num_;
  std::atomic<int32_t> min_slot_{kNoSlot};
  // Written by Apply, read on the same (refresh) thread.
  std::unordered_map<int32_t, std::string> slot_server_map_;
  std::shared_ptr<Partition> partition_;
};

}  // namespace router
}  // namespace common
}  // namespace tarn
}  // namespace quarn
