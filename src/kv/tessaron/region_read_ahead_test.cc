// The read-ahead's record table against a plain map of the same changes: loads, puts over loaded and
// added keys, deletes, keys put again after their delete, skipped keys, folds at any point.
#include "kv/tessaron/region_read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using Fields = std::tuple<int64_t, int32_t, int64_t>;

std::vector<Fields> Sorted(const std::vector<RegionSlotInfo>& records) {
  std::vector<Fields> out;
  for (const RegionSlotInfo& r : records) out.emplace_back(r.region_sn, r.slot_sn, r.region_size);
  std::sort(out.begin(), out.end());
  return out;
}

struct Held {
  RegionSlotInfo record;
  bool skipped = false;
};

std::vector<Fields> Expected(const std::map<uint64_t, Held>& model) {
  std::vector<RegionSlotInfo> records;
  for (const auto& [hash, held] : model) {
    if (!held.skipped) records.push_back(held.record);
  }
  return Sorted(records);
}

TEST(RegionRecordTableTest, HoldsWhatAMapOfTheSameChangesHolds) {
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Few hashes, so that puts land on loaded, added, deleted and re-added keys alike.
    auto hash = [&] { return rng() % 3000; };
    auto record = [&](int64_t sn) {
      return RegionSlotInfo{sn, static_cast<int32_t>(rng() % 64), static_cast<int64_t>(1 + rng() % 4) << 30};
    };
    RegionRecordTable table;
    std::map<uint64_t, Held> model;
    // A load (in no order, one hash twice: the later load entry is the one held).
    table.Reserve(2000);
    std::vector<std::pair<uint64_t, Held>> loaded;
    for (int i = 0; i < 2000; ++i) loaded.push_back({hash(), Held{record(i), rng() % 50 == 0}});
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    loaded.erase(std::unique(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                 loaded.end());
    std::shuffle(loaded.begin(), loaded.end(), rng);
    for (const auto& [h, held] : loaded) {
      table.LoadAppend(h, held.record, held.skipped);
      model[h] = held;
    }
    table.SortLoaded();
    ASSERT_EQ(table.size(), model.size());
    ASSERT_EQ(Sorted(table.Records()), Expected(model));
    for (int step = 0; step < 20000; ++step) {
      const uint64_t h = hash();
      if (rng() % 3 == 0) {
        table.Erase(h);
        model.erase(h);
      } else {
        const Held held{record(10000 + step), rng() % 50 == 0};
        table.Put(h, held.record, held.skipped);
        model[h] = held;
      }
      if (table.WantsFold() || rng() % 5000 == 0) table.Fold();
      if (step % 997 == 0) {
        ASSERT_EQ(table.size(), model.size()) << "step " << step;
        ASSERT_EQ(Sorted(table.Records()), Expected(model)) << "step " << step;
      }
    }
    table.Fold();
    EXPECT_EQ(table.size(), model.size());
    EXPECT_EQ(Sorted(table.Records()), Expected(model));
  }
}

// A load that holds two keys of one hash keeps one of them: the table then holds fewer keys than the
// prefix, which the caller's count comparison tells.
TEST(RegionRecordTableTest, TwoLoadedKeysOfOneHashAreHeldAsOne) {
  RegionRecordTable table;
  table.LoadAppend(7, RegionSlotInfo{1, 1, 10}, false);
  table.LoadAppend(7, RegionSlotInfo{2, 2, 20}, false);
  table.LoadAppend(8, RegionSlotInfo{3, 3, 30}, false);
  table.SortLoaded();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.Records().size(), 2u);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
