// What the client write budget keeps: its table of addresses stays bounded by the addresses that wrote
// within the last burst's worth of time, however many addresses write, a refusal leaves every bucket as
// it was, a refund gives back no more than was taken, the rate holds over any window whatever the
// charges' sizes, and a client within its share of the total is served beside heavy ones.
#include "kv/tessaron/client_write_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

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
  limits.reserve_share = ClientWriteBudget::kFairReserveShare;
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

// A refund gives back what the call did not write, to the client and to all clients, and never fills
// a bucket past its burst.
TEST(ClientWriteBudgetTest, ARefundGivesBackWhatWasNotWritten) {
  std::atomic<int64_t> now_ns{5000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = 1;  // the buckets barely refill: what they hold shows what was given back
  limits.client_burst = 100;
  limits.total_rate = 1;
  limits.total_burst = 1000;
  limits.reserve_share = ClientWriteBudget::kFairReserveShare;
  using Outcome = ClientWriteBudget::Outcome;
  // Every client here is past its share of the total's rate, so each draws on the shared half alone.
  ASSERT_EQ(budget.Charge("a", 500, limits), Outcome::kCharged);  // a: 100 - 500, the shared half: 0
  budget.Refund("a", 430, limits);                                // a wrote 70: a holds 30, the half 430
  EXPECT_EQ(budget.Charge("a", 31, limits), Outcome::kClientOver);
  EXPECT_EQ(budget.Charge("a", 30, limits), Outcome::kCharged);
  EXPECT_EQ(budget.Charge("b", 401, limits), Outcome::kTotalOver);  // the half: 430 - 30
  EXPECT_EQ(budget.Charge("b", 100, limits), Outcome::kCharged);
  budget.Refund("b", 100, limits);
  budget.Refund("b", 100, limits);  // a second refund of the same charge fills no more than the burst
  EXPECT_EQ(budget.Charge("b", 101, limits), Outcome::kCharged);  // a full bucket lets it pass, into debt
  EXPECT_EQ(budget.Charge("b", 1, limits), Outcome::kClientOver);
  now_ns += 1000 * kMs;  // repays the debt of 1 only
  EXPECT_EQ(budget.Charge("b", 1, limits), Outcome::kClientOver);
}

// A charge of nothing (a call refused before it could write) always passes and leaves every bucket,
// the table of addresses and the count of the clients that wrote as they were.
TEST(ClientWriteBudgetTest, AChargeOfNothingTouchesNothing) {
  std::atomic<int64_t> now_ns{5000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = limits.client_burst = 1000;
  limits.total_rate = limits.total_burst = 1000;
  limits.reserve_share = ClientWriteBudget::kFairReserveShare;
  using Outcome = ClientWriteBudget::Outcome;
  ASSERT_EQ(budget.Charge("heavy", 1000, limits), Outcome::kCharged);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(budget.Charge(Address(k), 0, limits), Outcome::kCharged);
  EXPECT_EQ(budget.clients(), 1u);
  // "light" shares the total with "heavy" alone: half the rate is its share.
  now_ns += 500 * kMs;
  EXPECT_EQ(budget.Charge("light", 500, limits), Outcome::kCharged);
}

// A budget on the test's clock whose buckets hold one second's worth.
struct Clocked {
  Clocked(double client_rate, double total_rate) {
    budget.set_clock([this] { return now_ns.load(); });
    limits.client_rate = limits.client_burst = client_rate;
    limits.total_rate = limits.total_burst = total_rate;
    limits.reserve_share = ClientWriteBudget::kFairReserveShare;
  }
  std::atomic<int64_t> now_ns{1000 * kMs};
  ClientWriteBudget budget;
  ClientWriteBudget::Limits limits;
};

struct Charged {
  int64_t at_ns;
  int client;
  double bytes;
};

// The most bytes of `passed` (in time order) within a window [from, to] between two of them, less
// rate x (to - from); `client` -1 for all clients. `to_inclusive` counts the charges at `to`.
double MostOverRate(const std::vector<Charged>& passed, int client, double rate, bool to_inclusive) {
  std::vector<Charged> own;
  for (const Charged& c : passed) {
    if (client < 0 || c.client == client) own.push_back(c);
  }
  double most = 0;
  for (size_t i = 0; i < own.size(); ++i) {
    double sum = 0;
    for (size_t j = i; j < own.size(); ++j) {
      if (!to_inclusive) most = std::max(most, sum - rate * static_cast<double>(own[j].at_ns - own[i].at_ns) / 1e9);
      sum += own[j].bytes;
      if (to_inclusive) most = std::max(most, sum - rate * static_cast<double>(own[j].at_ns - own[i].at_ns) / 1e9);
    }
  }
  return most;
}

// Clients asking as fast as they can, with charges from a fraction of a burst to many bursts: the
// charges that pass over any window stay within rate x window + burst for each client (a window ending
// where a charge passes, that charge not counted), and within rate x window + burst + the largest
// charge for all of them together (the debt a window may end in); and every client gets through.
TEST(ClientWriteBudgetTest, ChargesLargerThanABurstLeaveDebtAndTheRateHolds) {
  struct Case {
    const char* name;
    double client_rate;
    double total_rate;
    std::vector<double> charges;  // one client per entry, each asking for its charge every 10 ms
  };
  const Case cases[] = {
      {"one client, charges of ten bursts", 1000, 1e9, {10'000}},
      {"one client, charges under a burst", 1000, 1e9, {300}},
      {"clients within theirs, the total's ten bursts", 1e9, 1000, {10'000, 10'000, 10'000}},
      {"large and small beside each other", 2000, 3000, {25'000, 700, 40, 6000}},
  };
  using Outcome = ClientWriteBudget::Outcome;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clocked(c.client_rate, c.total_rate);
    std::atomic<int64_t>& now_ns = clocked.now_ns;
    ClientWriteBudget& budget = clocked.budget;
    const ClientWriteBudget::Limits& limits = clocked.limits;
    std::vector<Charged> passed;
    // The clients ask in an order of their own each time: the first to ask after a refill is served.
    std::vector<size_t> order(c.charges.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffle(7);
    for (int tick = 0; tick < 18000; ++tick) {  // three minutes
      now_ns += 10 * kMs;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (const size_t k : order) {
        const Outcome outcome = budget.Charge(Address(static_cast<int>(k)), static_cast<uint64_t>(c.charges[k]), limits);
        if (outcome == Outcome::kCharged) passed.push_back({now_ns.load(), static_cast<int>(k), c.charges[k]});
      }
    }
    const double largest = *std::max_element(c.charges.begin(), c.charges.end());
    for (size_t k = 0; k < c.charges.size(); ++k) {
      EXPECT_LE(MostOverRate(passed, static_cast<int>(k), c.client_rate, false), c.client_rate + 1e-6) << k;
      EXPECT_GT(std::count_if(passed.begin(), passed.end(), [k](const Charged& p) { return p.client == static_cast<int>(k); }), 0)
          << k;
    }
    EXPECT_LE(MostOverRate(passed, -1, c.total_rate, true), c.total_rate + largest + 1e-6);
  }
}

// While the total is short, a client within an equal share of its rate goes before the others: beside
// heavy clients, many or few, with small charges or charges of many bursts, a client that creates an
// entity of four regions a second is never refused, and the total still keeps its rate.
TEST(ClientWriteBudgetTest, ALightClientBesideHeavyOnesIsNeverRefused) {
  struct Case {
    const char* name;
    int heavy;
    double charge;  // each heavy client asks for it every 10 ms
  };
  const Case cases[] = {
      {"150 heavy clients of small charges", 150, 2048},
      {"3 heavy clients of charges of many bursts", 3, 24e6},
      {"20 heavy clients of 600 KB", 20, 600'000},
  };
  constexpr double kRate = 2 * 1048576.0;  // the total's default
  constexpr double kLight = 4 * 700;       // about a creation of four regions
  using Outcome = ClientWriteBudget::Outcome;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clocked(1e12, kRate);  // the total alone binds
    std::atomic<int64_t>& now_ns = clocked.now_ns;
    ClientWriteBudget& budget = clocked.budget;
    const ClientWriteBudget::Limits& limits = clocked.limits;
    std::vector<Charged> passed;
    int refused = 0;
    for (int tick = 0; tick < 2000; ++tick) {  // 20 seconds
      now_ns += 10 * kMs;
      for (int k = 0; k < c.heavy; ++k) {
        if (budget.Charge(Address(k), static_cast<uint64_t>(c.charge), limits) == Outcome::kCharged) {
          passed.push_back({now_ns.load(), k, c.charge});
        }
      }
      if (tick % 100 != 37) continue;
      if (budget.Charge("192.168.0.1", static_cast<uint64_t>(kLight), limits) == Outcome::kCharged) {
        passed.push_back({now_ns.load(), -2, kLight});
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_LE(MostOverRate(passed, -1, kRate, true), kRate + c.charge + 1e-6);
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
