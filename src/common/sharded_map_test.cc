// Tests of ShardedMap: get-or-insert races, per-shard iteration, the basic operations.
#include "common/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Exercises ShardedMap on one thread and under a race. The single-threaded cases check return
// values as well as contents, since those tell a caller whether a key was found, inserted or
// erased. The race has eight threads ask for the same 64 keys and compares the addresses they get
// back, so a value made twice would show up in the count or as a differing pointer. The iteration
// case derives its values from the keys, so a visited entry can be checked on its own.
TEST(ShardedMapTest, BasicOperations) {
  ShardedMap<int, std::string> map;
  EXPECT_TRUE(map.Empty());
  EXPECT_TRUE(map.TryEmplace(1, "one"));
  EXPECT_FALSE(map.TryEmplace(1, "uno"));
  EXPECT_EQ(*map.Find(1), "one");
  EXPECT_FALSE(map.Find(2).has_value());
  map.InsertOrAssign(1, "uno");
  map.InsertOrAssign(2, "two");
  EXPECT_EQ(*map.Find(1), "uno");
  EXPECT_TRUE(map.Modify(2, [](std::string& v) { v += "!"; }));
  // FAIL() in the callback proves that it is not called for an absent key.
  EXPECT_FALSE(map.Modify(3, [](std::string&) { FAIL(); }));
  std::string seen;
  EXPECT_TRUE(map.IfContains(2, [&](const std::string& v) { seen = v; }));
  EXPECT_EQ(seen, "two!");
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_FALSE(map.EraseIf(1, [](const std::string& v) { return v == "one"; }));
  EXPECT_TRUE(map.EraseIf(1, [](const std::string& v) { return v == "uno"; }));
  EXPECT_TRUE(map.Erase(2));
  EXPECT_FALSE(map.Erase(2));
  EXPECT_TRUE(map.Empty());
}

TEST(ShardedMapTest, KeysSpreadOverAllShards) {
  using IntMap = ShardedMap<int, int>;
  std::set<size_t> shards;
  // Where std::hash of an int is the int itself, keys 0, 1, 2 and 3 land in shards 0, 9, 3 and 13.
  for (int k = 0; k < 256; ++k) shards.insert(IntMap::ShardIndex(k));
  EXPECT_EQ(shards.size(), IntMap::kShardCount);
}

TEST(ShardedMapTest, GetOrInsertFirstInsertionWins) {
  ShardedMap<int, int> map;
  EXPECT_EQ(map.GetOrInsert(7, [] { return 70; }), 70);
  EXPECT_EQ(map.GetOrInsert(7, [] { return 71; }), 70);
}

TEST(ShardedMapTest, ConcurrentGetOrInsertMakesEachValueOnce) {
  // Many threads race on the same few keys; each key's value must be made exactly once and every
  // thread must see the same object.
  ShardedMap<int, std::unique_ptr<int>> map;
  std::atomic<int> made{0};
  constexpr int kKeys = 64;
  // Sized up front so that a thread writes only to its own row and needs no lock; the rows are
  // compared after the joins.
  std::vector<std::vector<const int*>> seen(8, std::vector<const int*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          // The raw pointer stays valid after the shard lock is released because no entry is
          // erased or replaced here.
          const int* p = map.GetOrInsert(
              k,
              [&] {
                ++made;
                return std::make_unique<int>(k);
              },
              [](const std::unique_ptr<int>& v) { return static_cast<const int*>(v.get()); });
          // Round 0 sets the reference. A later mismatch leaves null for good, which the ASSERT_NE
          // below reports.
          if (round == 0) seen[t][k] = p;
          else if (seen[t][k] != p) seen[t][k] = nullptr;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), kKeys);
  for (int k = 0; k < kKeys; ++k) {
    for (int t = 0; t < 8; ++t) {
      ASSERT_NE(seen[t][k], nullptr);
      EXPECT_EQ(seen[t][k], seen[0][k]);
      EXPECT_EQ(*seen[t][k], k);
    }
  }
}

TEST(ShardedMapTest, PerShardIteration) {
  using IntMap = ShardedMap<int, int>;
  IntMap map;
  for (int k = 0; k < 100; ++k) map.TryEmplace(k, k * 2);
  std::set<int> keys;
  map.ForEach([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * 2);
    keys.insert(k);
  });
  EXPECT_EQ(keys.size(), 100u);

  map.ForEachMutable([](const int&, int& v) { v = -v; });
  size_t total = 0;
  for (size_t i = 0; i < IntMap::kShardCount; ++i) {
    map.WithShard(i, [&](const IntMap::Map& shard) {
      for (const auto& kv : shard) {
        EXPECT_EQ(IntMap::ShardIndex(kv.first), i);
        EXPECT_EQ(kv.second, -2 * kv.first);
      }
      total += shard.size();
    });
  }
  // Together with the ShardIndex check, this shows that the shards hold the 100 keys without loss
  // or overlap.
  EXPECT_EQ(total, 100u);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
