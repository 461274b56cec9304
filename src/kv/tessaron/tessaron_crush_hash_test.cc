// The server hash and the region-to-slot rule.
#include "kv/tessaron/tessaron_crush_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Byte order puts "10.0.0.10:9060" first: its '0' (0x30) sorts before the ':' (0x3A) of
// "10.0.0.1:9060". Sorted: .10, .1, .2, .3.
TEST(CrushHashTest, PicksByByteOrderWhateverTheListOrder) {
  std::vector<std::string> servers{"10.0.0.3:9060", "10.0.0.1:9060", "10.0.0.10:9060", "10.0.0.2:9060"};
  // next_permutation reaches all 24 orders only when it starts from the sorted one.
  std::sort(servers.begin(), servers.end());
  do {
    EXPECT_EQ(qz_crush_hash(&servers, 0), "10.0.0.10:9060");
    EXPECT_EQ(qz_crush_hash(&servers, 1), "10.0.0.1:9060");
    // Keys past the end wrap around: 4 mod 4 is 0, 6 mod 4 is 2 and 7 mod 4 is 3.
    EXPECT_EQ(qz_crush_hash(&servers, 4), "10.0.0.10:9060");
    EXPECT_EQ(qz_crush_hash(&servers, 6), "10.0.0.2:9060");
    EXPECT_EQ(qz_crush_hash(&servers, 7), "10.0.0.3:9060");
  } while (std::next_permutation(servers.begin(), servers.end()));
}

TEST(CrushHashTest, ANameListedTwiceTakesTwoPositions) {
  // Sorted this is a, b, b, so b takes two of the three positions and gets twice the share of
  // keys.
  const std::vector<std::string> servers{"b", "a", "b"};
  EXPECT_EQ(qz_crush_hash(&servers, 0), "a");
  EXPECT_EQ(qz_crush_hash(&servers, 1), "b");
  EXPECT_EQ(qz_crush_hash(&servers, 2), "b");
}

TEST(CrushHashTest, NegativeKeysCountFromTwoToTheSixtyFour) {
  const std::vector<std::string> three{"c", "a", "b"};
  const std::vector<std::string> two{"b", "a"};
  EXPECT_EQ(qz_crush_hash(&three, -1), "a");  // (2^64 - 1) mod 3 = 0
  EXPECT_EQ(qz_crush_hash(&two, -1), "b");    // (2^64 - 1) mod 2 = 1
}

TEST(CrushHashTest, EmptyListGivesEmptyNameAndOneError) {
  // Created before the call so that it sees the error record.
  common::testutil::LogCapture capture;
  const std::vector<std::string> none;
  EXPECT_EQ(qz_crush_hash(&none, 3), "");
  EXPECT_EQ(capture.Count("Current system has no active kvservers"), 1);
}

TEST(RegionToSlotTest, Table) {
  struct Case {
    int64_t region_sn;
    int slot_num;
    int want;
  };
  // Region 4095 lands on the last slot, 4096 wraps to slot 1, and 8193 leaves remainder 1, so slot
  // 2. Region -1 leaves remainder -1, and adding 1 gives 0, the same answer as a slot count below
  // 1.
  const std::vector<Case> cases = {
      {0, 4096, 1}, {4095, 4096, 4096}, {4096, 4096, 1}, {8193, 4096, 2}, {-1, 8, 0}, {5, 0, 0}, {5, -3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(region_to_slot(c.region_sn, c.slot_num), c.want) << c.region_sn;
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
