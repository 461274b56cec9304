// What the client write budget keeps: its table of addresses stays bounded by the addresses that asked
// within its demand window, however many addresses write, a refusal leaves every bucket as it was, a
// refund gives back no more than was taken (debt and demand included), the rate holds over any window
// whatever the charges' sizes, and a client within its fair share of the total is served beside heavy
// ones and beside any number of addresses that write nothing.
#include "kv/tessaron/client_write_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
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

// A flood from ever new addresses, each writing once: the entries of those that have asked nothing
// within the demand window and whose bucket has refilled go, so the table never holds many more than
// twice the addresses of one window (or kPruneAbove), however many have written.
TEST(ClientWriteBudgetTest, TheTableOfAddressesStaysBoundedUnderAFloodOfAddresses) {
  std::atomic<int64_t> now_ns{1000 * kMs};
  ClientWriteBudget budget;
  budget.set_clock([&now_ns] { return now_ns.load(); });
  ClientWriteBudget::Limits limits;
  limits.client_rate = limits.client_burst = 1000;  // a burst refills in one second
  limits.total_rate = limits.total_burst = 1e12;
  constexpr int kAddresses = 20 * static_cast<int>(ClientWriteBudget::kPruneAbove);
  constexpr size_t kPerSecond = 500;
  size_t most = 0;
  for (int k = 0; k < kAddresses; ++k) {
    now_ns += 1000 * kMs / kPerSecond;
    ASSERT_EQ(budget.Charge(Address(k), 1000, limits), ClientWriteBudget::Outcome::kCharged) << k;
    most = std::max(most, budget.clients());
  }
  // A window is the current second and the kDemandSeconds before it.
  const size_t window = kPerSecond * (ClientWriteBudget::kDemandSeconds + 1);
  EXPECT_LE(most, std::max(ClientWriteBudget::kPruneAbove, 2 * window) + 1);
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
  // A new address shares the total with "heavy" alone, whose demand is past the rate: half the rate is
  // its share, over its first kYoungSeconds. One byte more is heavy, and the shared part is empty.
  now_ns += 500 * kMs;
  const double share = 0.5 * limits.total_rate * ClientWriteBudget::kYoungSeconds;
  EXPECT_EQ(budget.Charge("other", static_cast<uint64_t>(share) + 1, limits), Outcome::kTotalOver);
  EXPECT_EQ(budget.Charge("light", static_cast<uint64_t>(share), limits), Outcome::kCharged);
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

constexpr double kDefaultClientRate = 1048576.0;
constexpr double kDefaultTotalRate = 2 * 1048576.0;

// Ten seconds of 10 ms ticks on `clocked`'s clock, in each of which two heavy writers ask 20 KB (they
// keep the shared part of the total empty) and then `each` runs.
void BesideTwoHeavyWriters(Clocked& clocked, const std::function<void(int tick)>& each) {
  for (int tick = 0; tick < 1000; ++tick) {
    for (int k = 0; k < 2; ++k) clocked.budget.Charge("172.16.0." + std::to_string(k), 20'000, clocked.limits);
    each(tick);
    clocked.now_ns += 10 * kMs;
  }
}

// The most bytes of `passed` (in time order) within a window [from, to] between two of them, less
// rate x (to - from); `client` -1 for all clients. `to_inclusive` counts the charges at `to`.
double MostOverRate(const std::vector<Charged>& passed, int client, double rate, bool to_inclusive) {
  // A window from charge i to charge j holds the bytes before j (or up to j) less those before i, less
  // rate x (t_j - t_i): the most of it is, at each j, (bytes - rate x t) there less its least at any i
  // up to j.
  double bytes = 0;
  double least = std::numeric_limits<double>::infinity();
  double most = 0;
  for (const Charged& c : passed) {
    if (client >= 0 && c.client != client) continue;
    const double at_s = static_cast<double>(c.at_ns) / 1e9;
    least = std::min(least, bytes - rate * at_s);
    if (!to_inclusive) most = std::max(most, bytes - rate * at_s - least);
    bytes += c.bytes;
    if (to_inclusive) most = std::max(most, bytes - rate * at_s - least);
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

// While the total is short, a client within its fair share of the rate goes before the others: beside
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

// Beside any number of addresses whose calls write nothing but are charged (a release of a lock that
// is not held is charged about 300 bytes: here 1,000 addresses, one each every 0.8 s), and beside a few
// heavy writers that arrive while it runs, a client that creates an entity of four regions every second
// and takes a snapshot of 1,024 regions every three seconds is never refused; the heavy writers share
// what it leaves, and all clients together stay within the total's rate.
TEST(ClientWriteBudgetTest, ALightClientBesideAskersAndAFewHeavyWritersIsNeverRefused) {
  struct Case {
    const char* name;
    int askers;
    int heavy;
    double charge;     // each heavy writer's, asked every `every_ms` from `from_ms` on
    int64_t every_ms;
    int64_t from_ms;
  };
  const Case cases[] = {
      {"1,000 askers", 1000, 0, 0, 0, 0},
      {"1,000 askers and a call charged 46 MB at 0 s and 22 s", 1000, 1, 46e6, 22'000, 0},
      // The heavy writers arrive just before a call of the light client.
      {"2 heavy writers of 20 KB", 0, 2, 20'000, 10, 5350},
      {"1,000 askers and 2 heavy writers of 20 KB", 1000, 2, 20'000, 10, 5350},
      {"1,000 askers and 4 heavy writers of 20 KB", 1000, 4, 20'000, 10, 5350},
      {"1,000 askers and 3 heavy writers of 600 KB", 1000, 3, 600'000, 10, 5350},
      {"1,000 askers and 4 heavy writers of 24 MB", 1000, 4, 24e6, 10, 5350},
  };
  constexpr double kClientRate = kDefaultClientRate;
  constexpr double kTotalRate = kDefaultTotalRate;
  constexpr double kAsk = 300;
  constexpr double kCreation = 3100;    // an entity of four regions
  constexpr double kSnapshot = 397'500;  // a snapshot of 1,024 regions
  constexpr int kTicks = 3000;          // 30 s of 10 ms
  using Outcome = ClientWriteBudget::Outcome;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clocked(kClientRate, kTotalRate);
    std::atomic<int64_t>& now_ns = clocked.now_ns;
    ClientWriteBudget& budget = clocked.budget;
    const ClientWriteBudget::Limits& limits = clocked.limits;
    std::vector<Charged> passed;
    double largest = 0;
    const int64_t clocked_from_ns = now_ns.load() + c.from_ms * kMs;
    std::vector<std::string> refused;
    double heavy_bytes = 0;
    double others_bytes = 0;  // the others' while the heavy writers write
    auto charge = [&](const std::string& address, int who, double bytes) {
      const Outcome outcome = budget.Charge(address, static_cast<uint64_t>(bytes), limits);
      if (outcome == Outcome::kCharged) {
        passed.push_back({now_ns.load(), who, bytes});
        largest = std::max(largest, bytes);
        if (who < 0 && now_ns.load() >= clocked_from_ns) others_bytes += bytes;
      }
      return outcome;
    };
    for (int tick = 0; tick < kTicks; ++tick) {
      const int64_t ms = 10 * static_cast<int64_t>(tick);
      for (int k = tick % 80; k < c.askers; k += 80) charge(Address(k), -3, kAsk);
      if (c.heavy > 0 && ms >= c.from_ms && (ms - c.from_ms) % c.every_ms == 0) {
        for (int k = 0; k < c.heavy; ++k) {
          if (charge("172.16.0." + std::to_string(k), k, c.charge) == Outcome::kCharged) heavy_bytes += c.charge;
        }
      }
      for (const auto& [due, bytes] : {std::pair<bool, double>{tick % 100 == 37, kCreation},
                                       std::pair<bool, double>{tick % 300 == 137, kSnapshot}}) {
        if (due && charge("192.168.0.1", -2, bytes) != Outcome::kCharged) {
          refused.push_back(std::to_string(bytes) + " at " + std::to_string(ms) + " ms");
        }
      }
      now_ns += 10 * kMs;
    }
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    EXPECT_LE(MostOverRate(passed, -1, kTotalRate, true), kTotalRate + largest + 1e-6);
    if (c.heavy > 0 && c.every_ms == 10) {
      // What the others leave goes to the heavy writers: the total's rate is used.
      const double heavy_s = static_cast<double>(10 * kTicks - c.from_ms) / 1000;
      EXPECT_GE(heavy_bytes, 0.9 * (kTotalRate * heavy_s - others_bytes));
    }
  }
}

// Addresses that arrive together may each look light alone, but not together: beside two heavy
// writers that keep the shared part empty, 50 new addresses charged 100 KB each in one instant take
// little of the reserve, and the light client's snapshot that follows them is served.
TEST(ClientWriteBudgetTest, AddressesArrivingTogetherDoNotAllPassAsLight) {
  Clocked clocked(kDefaultClientRate, kDefaultTotalRate);
  using Outcome = ClientWriteBudget::Outcome;
  int arrived = 0;
  BesideTwoHeavyWriters(clocked, [&](int tick) {
    if (tick % 100 == 37) {
      EXPECT_EQ(clocked.budget.Charge("192.168.0.1", 3100, clocked.limits), Outcome::kCharged) << tick;
    }
    if (tick == 535) {
      for (int k = 0; k < 50; ++k) {
        arrived += clocked.budget.Charge(Address(k), 100'000, clocked.limits) == Outcome::kCharged;
      }
    }
    if (tick == 537) {
      EXPECT_EQ(clocked.budget.Charge("192.168.0.1", 397'500, clocked.limits), Outcome::kCharged);
    }
  });
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, 10);
}

// A charge given back whole (a call that wrote nothing of it) leaves neither debt nor demand: beside
// two heavy writers, the address that was charged 46 MB and refunded is light at once, and its next
// small calls are served.
TEST(ClientWriteBudgetTest, ARefundedChargeLeavesNoDebtAndNoDemand) {
  Clocked clocked(kDefaultClientRate, kDefaultTotalRate);
  using Outcome = ClientWriteBudget::Outcome;
  BesideTwoHeavyWriters(clocked, [&](int tick) {
    if (tick == 200) {
      ASSERT_EQ(clocked.budget.Charge("192.168.0.1", 46'000'000, clocked.limits), Outcome::kCharged);
      clocked.budget.Refund("192.168.0.1", 46'000'000, clocked.limits);
    }
    if (tick > 200 && tick % 100 == 37) {
      EXPECT_EQ(clocked.budget.Charge("192.168.0.1", 3100, clocked.limits), Outcome::kCharged) << tick;
    }
  });
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
