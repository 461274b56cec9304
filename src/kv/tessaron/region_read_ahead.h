// RegionReadAhead: a standby master's copy of what a new leader's region read
// (MasterDB::ReadRegionSlotMap) would give, kept from one read of "/tarn/qz/regions/" at a revision and
// the changes since (a watch from the revision after it), so that the master that wins the election
// takes the region records from memory instead of reading every one of them from the coordinator.
//
// What it holds per key under the prefix: a 64-bit hash of the key and what the region read makes of
// the value (region_sn, slot_sn and region_size as far as it parses; region lease keys marked as
// skipped), 24 bytes, no key text. The watch covers the prefix and the keys after it up to the mark key
// "/tarn/qz/regions_read_mark" (no other key of the layout lies between), so at rest, with no region
// changing, it delivers nothing.
//
// Take writes the mark (the one write it adds, once per change of leader) and hands the records over
// only when they are what the region read at the mark's revision A would give: the copy has applied
// every event up to the mark's (a watch delivers in revision order, each revision whole), and
//  - the coordinator's count of the prefix at A equals the number of keys the copy holds: keys whose
//    hashes collide are held as one, so an equal count means every key is held on its own;
//  - no two records name one region_sn: the records come in serial-number order, not key order, which
//    only the restore of two records of one sn can tell apart.
// In every other case (the mark's event not in within the wait, a failed read or write, the copy still
// loading or lost) Take answers nothing and the caller reads the records itself. Either way the copy is
// given up: a leader never needs it again.
//
// Lifetime: Start begins the first read on a thread of its own; a watch that breaks is resumed by the
// coordinator's watcher, one whose history is gone (compaction, a new etcd) starts the copy over from a
// new read. Stop (and the destructor) ends the thread and the watch and frees the copy. A callback of
// the watch that is still running then finds the shared state marked stopped.
//
// Thread safety: Start, Take and Stop are called by the owner (MasterDB), one at a time. The watch's
// callbacks run on the watcher's completion thread; all state they touch is under Shared::mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/coordinator/client.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The records of region keys, by the key's hash: those loaded with the copy in one vector sorted by
// hash (deleted ones marked), the keys written since in a map beside it, folded into the vector once
// the map has grown (Fold).
class RegionRecordTable {
 public:
  // Keys the region read skips (region lease keys) are held too, for the count, but give no record.
  void Put(uint64_t hash, const RegionSlotInfo& record, bool skipped);
  void Erase(uint64_t hash);
  // Keys held, skipped ones included.
  size_t size() const { return sorted_.size() - gone_ + added_.size(); }
  // Whether the map of keys written since the last fold is large enough for a fold to pay.
  bool WantsFold() const;
  // Moves the map's keys into the sorted vector and drops the deleted ones.
  void Fold();
  // The records of every held key that is not skipped, in no particular order.
  std::vector<RegionSlotInfo> Records() const;
  // Capacity for `count` keys in the vector (a load's first page tells the count).
  void Reserve(size_t count) { sorted_.reserve(count); }
  // Sorts the vector after a load that appended to it (LoadAppend).
  void SortLoaded();
  // Appends without a lookup: only while loading, before SortLoaded.
  void LoadAppend(uint64_t hash, const RegionSlotInfo& record, bool skipped);

 private:
  static constexpr uint32_t kSkipped = 0xFFFFFFFEu;  // size index of a key the region read skips
  static constexpr uint32_t kGone = 0xFFFFFFFFu;     // size index of a deleted key still in sorted_
  struct Value {
    int64_t sn = 0;
    int32_t slot = 0;
    uint32_t size_index = 0;  // into sizes_, or kSkipped / kGone
  };
  struct Entry {
    uint64_t hash;
    Value value;
  };

  Value Pack(const RegionSlotInfo& record, bool skipped);
  RegionSlotInfo Unpack(const Value& value) const;
  Entry* Find(uint64_t hash);

  std::vector<Entry> sorted_;
  size_t gone_ = 0;  // entries of sorted_ marked kGone
  std::unordered_map<uint64_t, Value> added_;
  // Region sizes are few (most regions have the size of their kind): each is held once.
  std::vector<int64_t> sizes_;
  std::unordered_map<int64_t, uint32_t> size_indexes_;
};

class RegionReadAhead {
 public:
  // Records loaded per request of the first read (each page walks etcd's index to the prefix's end).
  static constexpr int64_t kPageLimit = 100000;
  // Pause before the copy is started over after a failed read or a lost watch.
  static constexpr std::chrono::seconds kRetryPause{5};

  // How a key is hashed; tests give one that makes keys collide.
  using KeyHasher = uint64_t (*)(std::string_view key);
  static uint64_t DefaultKeyHash(std::string_view key);

  explicit RegionReadAhead(std::shared_ptr<common::coordinator::Client> client, KeyHasher hasher = &DefaultKeyHash);
  ~RegionReadAhead();
  RegionReadAhead(const RegionReadAhead&) = delete;
  RegionReadAhead& operator=(const RegionReadAhead&) = delete;

  void Start();
  // Writes the mark with `mark_value` (the master's name) and answers the records when the copy can give
  // what the region read would (see the file comment), waiting at most `catch_up` for the mark's event;
  // nothing otherwise. Stops the copy.
  std::optional<std::vector<RegionSlotInfo>> Take(const std::string& mark_value, std::chrono::milliseconds catch_up);
  void Stop();

  // Whether the first read has completed and the watch runs (for tests).
  bool Live() const;

 private:
  struct Shared;
  void Run();
  // One read of the prefix at the revision of its first page into shared_'s table; false when it failed
  // or was stopped.
  bool Load();
  // The watch from the revision after the load; -1 when it could not be created.
  int64_t StartWatch(int64_t after);

  // Constant after construction.
  const std::shared_ptr<common::coordinator::Client> client_;
  const KeyHasher hasher_;
  const std::shared_ptr<Shared> shared_;
  // Touched only by the owner's thread (Start, Take, Stop).
  std::thread thread_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
