// A space's region-to-slot map; see region_map.h.
#include "kv/tessaron/space/region_map.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include "common/assertion.h"
#include "kv/tessaron/peer_request.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

using SharedLock = boost::shared_lock<boost::shared_mutex>;
using UniqueLock = std::unique_lock<boost::shared_mutex>;
using UpgradeLock = boost::upgrade_lock<boost::shared_mutex>;
using UpgradeToUnique = boost::upgrade_to_unique_lock<boost::shared_mutex>;

// The calling thread's generator, seeded once from the system's random source.
std::mt19937& ThreadGenerator() {
  thread_local std::mt19937 generator([] {
    std::random_device source;
    return source();
  }());
  return generator;
}

bool IsDown(const std::vector<int32_t>& down_slots, int32_t slot) {
  return std::find(down_slots.begin(), down_slots.end(), slot) != down_slots.end();
}

}  // namespace

bool RegionMap::InRegionMap(const std::vector<int64_t>& region_sns) const {
  if (region_sns.empty()) return false;
  SharedLock lock(mutex_);
  return region_meta_map_.count(region_sns.front()) != 0;
}

bool RegionMap::QueryRegionSlot(int64_t region_sn, int32_t* slot) const {
  SharedLock lock(mutex_);
  auto it = region_meta_map_.find(region_sn);
  if (it == region_meta_map_.end()) return false;
  if (slot != nullptr) *slot = it->second.slot_sn;
  return true;
}

void RegionMap::AddRegionMapSlots(const std::set<int32_t>& slots) {
  UniqueLock lock(mutex_);
  for (int32_t slot : slots) slot_region_map_[slot].clear();
}

void RegionMap::AddRegionMapSlots(int32_t first, int32_t last) {
  UniqueLock lock(mutex_);
  for (int64_t slot = first; slot <= last; ++slot) slot_region_map_.try_emplace(static_cast<int32_t>(slot));
}

bool RegionMap::SlotContainRegions(int32_t slot) {
  UniqueLock lock(mutex_);
  return !slot_region_map_[slot].empty();
}

void RegionMap::DeleteRegionMapSlots(const std::set<int32_t>& slots) {
  UniqueLock lock(mutex_);
  for (int32_t slot : slots) {
    auto it = slot_region_map_.find(slot);
    if (it == slot_region_map_.end()) continue;
    if (it->second.empty()) {
      slot_region_map_.erase(it);
      continue;
    }
    TARN_LOG(qz_logger, warning) << "Slot:" << slot << " contain " << it->second.size()
                                 << " regions, can not delete.";
  }
}

void RegionMap::RestoreRegionMap(const std::vector<RegionSlotInfo>& records) {
  UniqueLock lock(mutex_);
  region_meta_map_.clear();
  region_meta_map_.reserve(records.size());
  for (const RegionSlotInfo& record : records) {
    region_meta_map_[record.region_sn] = RegionMeta{record.slot_sn, record.region_size};
    slot_region_map_[record.slot_sn].insert(record.region_sn);
    // Rate-limited: a restore of a million regions wrote a million lines and spent most of its time in them.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Restore region_sn:" << record.region_sn << " slot:" << record.slot_sn;
  }
  total_region_size_ = 0;
  for (const auto& entry : region_meta_map_) total_region_size_ += entry.second.region_size;
  // The whole map in one line beside the per-region lines, which the rate limit thins out.
  TARN_LOG(qz_logger, info) << "Restore region map: " << records.size() << " records, "
                            << region_meta_map_.size() << " regions in " << slot_region_map_.size() << " slots";
}

uint32_t RegionMap::CountRegion(int64_t* total_region_size) const {
  TARN_ASSERT(total_region_size);
  SharedLock lock(mutex_);
  *total_region_size = total_region_size_;
  return static_cast<uint32_t>(region_meta_map_.size());
}

void RegionMap::ListRegions(std::set<int64_t>* regions) const {
  TARN_ASSERT(regions);
  std::ostringstream text;
  {
    SharedLock lock(mutex_);
    regions->clear();
    for (const auto& entry : region_meta_map_) {
      regions->insert(entry.first);
      text << entry.first << ",";
    }
  }
  TARN_LOG(qz_logger, info) << "List:" << regions->size() << " regions:" << text.str();
}

void RegionMap::DeleteRegions(const std::vector<int64_t>& region_sns) {
  std::vector<int64_t> removed;
  int64_t version = 0;
  {
    UniqueLock lock(mutex_);
    for (int64_t sn : region_sns) {
      auto it = region_meta_map_.find(sn);
      if (it == region_meta_map_.end()) continue;
      slot_region_map_[it->second.slot_sn].erase(sn);
      total_region_size_ -= it->second.region_size;
      region_meta_map_.erase(it);
      ++map_version_;
      removed.push_back(sn);
    }
    version = map_version_;
  }
  // Every successful deletion of an entity's regions writes it, at the clients' pace.
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << fmt::format("space {}, want delete: {}, actually deleted: {}, map version: {}", space_id_, region_sns,
                     removed, version);
}

common::Error RegionMap::AssginSlotToRegion(const std::vector<int32_t>& down_slots,
                                            std::vector<RegionInfo>* region_infos) {
  TARN_ASSERT(region_infos);
  UpgradeLock lock(mutex_);
  // Counting the up slots, not comparing list lengths, keeps an empty table or a down list that
  // repeats a slot from sending the placement loop round for ever.
  const bool any_up = std::any_of(slot_region_map_.begin(), slot_region_map_.end(),
                                  [&](const auto& entry) { return !IsDown(down_slots, entry.first); });
  if (!any_up) {
    lock.unlock();
    TARN_LOG(qz_logger, error) << fmt::format(
        "This space all slots down, can not assgin slot, down slots: {}", down_slots);
    return common::Error(error::kQzSpaceAllSlotsDown);
  }
  // The working list holds each slot's count and where its set is, not a copy of the set: copying
  // every set (every region of the space) per batch made each creation cost O(regions) under the lock
  // that orders the creations. The sets are only added to, in place, once the lock is exclusive; the
  // result is that of placing into copies and writing them back.
  struct Candidate {
    int32_t slot;
    size_t regions;
    std::unordered_set<int64_t>* set;
  };
  std::vector<Candidate> work;
  work.reserve(slot_region_map_.size());
  for (auto& [slot, set] : slot_region_map_) work.push_back(Candidate{slot, set.size(), &set});
  // The loop below reaches at most one slot per region plus one per down slot before it wraps round:
  // when that is fewer than all slots, only those first ones are put in order. Sorting every slot
  // (16384 at the default size) for each batch, under the lock that orders the creations, made the
  // creations queue behind one another.
  const auto fewer = [](const Candidate& a, const Candidate& b) { return a.regions < b.regions; };
  const size_t reach = region_infos->size() + down_slots.size();
  if (reach < work.size()) {
    std::partial_sort(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(reach), work.end(), fewer);
  } else {
    std::sort(work.begin(), work.end(), fewer);
  }

  UpgradeToUnique exclusive(lock);
  std::shuffle(region_infos->begin(), region_infos->end(), ThreadGenerator());
  int32_t n = 0;
  const size_t count = work.size();
  for (RegionInfo& region : *region_infos) {
    auto* candidate = &work[static_cast<size_t>(n) % count];
    while (IsDown(down_slots, candidate->slot)) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "slot_sn:" << candidate->slot << " was down, skip";
      ++n;
      candidate = &work[static_cast<size_t>(n) % count];
    }
    candidate->set->insert(region.region_sn);
    region.slot_sn = candidate->slot;
    if (region_meta_map_.try_emplace(region.region_sn, RegionMeta{region.slot_sn, region.region_size}).second) {
      total_region_size_ += region.region_size;
    }
    ++n;
    ++map_version_;
    // Rate-limited: a batch's log would otherwise grow with the batch.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Assgin region_sn:" << region.region_sn << " to slot_sn:" << region.slot_sn
        << ", region size:" << region.region_size << ", index:" << n;
  }
  // The batch in one line beside the per-region lines, under a limit of its own: theirs does not thin it.
  if (!region_infos->empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Assgin " << region_infos->size() << " region(s) to " << count << " slot(s)";
  }
  return common::Error();
}

int64_t RegionMap::map_version() const {
  SharedLock lock(mutex_);
  return map_version_;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
