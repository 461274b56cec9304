// What the client write budget keeps: its table of addresses stays bounded by the addresses that wrote
// within the last burst's worth of time, however many addresses write, a refusal leaves every bucket as
// it was, and a refund gives back no more than was taken.
#include "kv/tessaron/client_write_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

constexpr int64_t kMs = 1'000'000;

std::string Address(int k) { return "10." + std::to_string(k / 65536) + "." + std::to_string(k / 256 % 256) + "." +
                                    std::to_string(k % 256); }

// A flood from ever new addresses, each writing once: the entries of those that have been quiet for a
// burst's worth of time go, so the table never holds many more than kPruneAbove.
TEST(ClientWriteBudgetTest, TheTableOfAddressesStaysBoundedUnderAFloodOfAddresses) {
  std::atomic<int64_t> now_ns{1000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = limits.client_burst = 1000;  // a burst refills in one second
  limits.total_rate = limits.total_burst = 1e12;
  constexpr int kAddresses = 20 * static_cast<int>(ClientWriteBudget::kPruneAbove);
  size_t most = 0;
  for (int k = 0; k < kAddresses; ++k) {
    now_ns += 2 * kMs;  // 500 new addresses a second
    ASSERT_EQ(budget.Charge(Address(k), 1000, limits), ClientWriteBudget::Outcome::kCharged) << k;
    most = std::max(most, budget.clients());
  }
  EXPECT_LE(most, ClientWriteBudget::kPruneAbove + 1);
}

// A charge either budget refuses takes nothing from either: what the client and the others could write
// before, they still can.
TEST(ClientWriteBudgetTest, ARefusedChargeTakesNothing) {
  std::atomic<int64_t> now_ns{5000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = 1;  // the own budgets barely refill: what they hold shows what was taken
  limits.client_burst = 100;
  limits.total_rate = 1000;
  limits.total_burst = 150;
  using Outcome = ClientWriteBudget::Outcome;
  struct Case {
    int64_t advance_ms;
    const char* client;
    uint64_t bytes;
    Outcome outcome;
  };
  const Case cases[] = {
      {0, "a", 60, Outcome::kCharged},      // a: 40 left, all: 90
      {0, "a", 41, Outcome::kClientOver},   // past a's own
      {0, "b", 90, Outcome::kCharged},      // so all still held 90: now 0, exactly at its limit
      {0, "a", 40, Outcome::kTotalOver},    // past all
      {100, "a", 40, Outcome::kCharged},    // so a still held 40 (and 0.1 since); all refilled to 100
      {0, "a", 1, Outcome::kClientOver},
      {0, "c", 60, Outcome::kCharged},
      {0, "d", 1, Outcome::kTotalOver},
  };
  for (const Case& c : cases) {
    now_ns += c.advance_ms * kMs;
    EXPECT_EQ(budget.Charge(c.client, c.bytes, limits), c.outcome) << c.client << " " << c.bytes;
  }
}

// A refund gives back what the charge took beyond what the bytes kept would have taken (a charge past
// one burst took one burst), and never fills a bucket past its burst.
TEST(ClientWriteBudgetTest, ARefundGivesBackOnlyWhatWasTakenAndNotWritten) {
  std::atomic<int64_t> now_ns{5000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = 1;  // the buckets barely refill: what they hold shows what was given back
  limits.client_burst = 100;
  limits.total_rate = 1;
  limits.total_burst = 1000;
  using Outcome = ClientWriteBudget::Outcome;
  ASSERT_EQ(budget.Charge("a", 500, limits), Outcome::kCharged);  // a took 100 (its burst), all 500
  budget.Refund("a", 500, 70, limits);                           // a keeps 70 of 100, all 70 of 500
  EXPECT_EQ(budget.Charge("a", 31, limits), Outcome::kClientOver);
  EXPECT_EQ(budget.Charge("a", 30, limits), Outcome::kCharged);
  EXPECT_EQ(budget.Charge("b", 931, limits), Outcome::kTotalOver);  // all: 1000 - 70 - 30
  EXPECT_EQ(budget.Charge("b", 100, limits), Outcome::kCharged);
  budget.Refund("b", 100, 0, limits);
  budget.Refund("b", 100, 0, limits);  // a second refund of the same charge fills no more than the burst
  EXPECT_EQ(budget.Charge("b", 101, limits), Outcome::kCharged);  // taken as one burst
  EXPECT_EQ(budget.Charge("b", 1, limits), Outcome::kClientOver);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
