// The master's pool-metadata service against a simulated chunk master: one listing for concurrent
// refreshes, the cache's answers, pool queries and capacities, failures, and teardown.
#include "kv/communal/chunkmgr/chunkmgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tests/sim/chunk_master_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace chunkmgr {
namespace {

using sim::ChunkMasterSim;
constexpr int kListMethod = 6;
constexpr auto kWait = std::chrono::seconds(10);  // safety net, never a pace

std::vector<ChunkMasterSim::Pool> Pools() {
  ChunkMasterSim::Pool a;
  a.id = 3;
  a.levels = {{2, 1}};
  a.vdisks = {"10.2.0.1:9100"};
  a.name = "three";
  ChunkMasterSim::Pool b;
  b.id = 42;
  b.levels = {{3, 0}};
  b.vdisks = {"10.2.0.2:9100"};
  b.name = "forty-two";
  return {a, b};
}

// Results that callbacks deliver from any thread, in arrival order.
class Results {
 public:
  void Add(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    codes_.push_back(code);
    cv_.notify_all();
  }
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return codes_.size() >= n; }));
    return codes_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> codes_;
};

class ChunkMgrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process set-up runs once; the tests then point the options at their simulated master.
    store::cc::ChunkClientSetUseBrpc();
    ASSERT_EQ(store::cc::ChunkClient::GlobalInit(12), 0);
  }
  void SetUp() override {
    // Test processes run side by side: the kernel picks the port as the simulator binds it.
    sim_ = std::make_unique<ChunkMasterSim>("127.0.43.6:0", Pools());
    ASSERT_TRUE(sim_->Start().Ok());
    store::cc::ChunkClientOptions* options = store::cc::ChunkClientOptions::GetInstance();
    options->cm_addr_list = {sim_->name()};
    options->cm_rpc_timeout_ms = 500;
    mgr_ = std::make_unique<ChunkMgrImpl>();
    ASSERT_EQ(mgr_->Init(), 0);
  }
  void TearDown() override {
    mgr_.reset();
    ChunkMgrImpl::s_init_once_.Shutdown();  // Init took a hold; GlobalFinit never runs (SetUpTestSuite's)
  }
  int Lists() const {
    int n = 0;
    for (const ChunkMasterSim::Request& r : sim_->requests()) n += r.method == kListMethod;
    return n;
  }
  static std::vector<uint32_t> Ids(const std::vector<PoolInfo>& infos) {
    std::vector<uint32_t> ids;
    for (const PoolInfo& info : infos) ids.push_back(info.pool_id);
    return ids;
  }

  std::unique_ptr<ChunkMasterSim> sim_;
  std::unique_ptr<ChunkMgrImpl> mgr_;
};

TEST_F(ChunkMgrTest, RefreshesDuringOneListingShareIt) {
  ASSERT_TRUE(sim_->SetKnob("delay=200").Ok());
  std::vector<PoolInfo> infos;
  EXPECT_EQ(mgr_->GetCachedPoolInfos({}, &infos), 0);  // nothing cached yet, nothing asked for
  EXPECT_TRUE(infos.empty());

  std::mutex order_mu;
  std::vector<int> order;
  Results results;
  for (int i = 0; i < 3; ++i) {
    mgr_->UpdatePoolInfoCache(0, [&, i](int code) {
      std::lock_guard<std::mutex> lock(order_mu);
      order.push_back(i);
      results.Add(code);
    });
  }
  EXPECT_EQ(results.WaitFor(3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Lists(), 1);

  // A fresh cache answers at once, without a listing.
  int inline_code = -100;
  mgr_->UpdatePoolInfoCache(60000, [&](int code) { inline_code = code; });
  EXPECT_EQ(inline_code, 0);
  EXPECT_EQ(Lists(), 1);

  infos.assign(5, PoolInfo());
  EXPECT_EQ(mgr_->GetCachedPoolInfos({42, 3}, &infos), 0);
  EXPECT_EQ(Ids(infos), (std::vector<uint32_t>{3, 42}));
  EXPECT_EQ(infos[1].pool_name, "forty-two");
  EXPECT_EQ(mgr_->GetCachedPoolInfos({7, 3}, &infos), -1);
  EXPECT_EQ(Ids(infos), (std::vector<uint32_t>{3}));
}

TEST_F(ChunkMgrTest, AFailedListingKeepsTheCache) {
  Results results;
  mgr_->UpdatePoolInfoCache(0, [&](int code) { results.Add(code); });
  results.WaitFor(1);
  ASSERT_TRUE(sim_->SetKnob("fail=6:12204").Ok());
  mgr_->UpdatePoolInfoCache(0, [&](int code) { results.Add(code); });
  EXPECT_EQ(results.WaitFor(2), (std::vector<int>{0, -12204}));
  std::vector<PoolInfo> infos;
  EXPECT_EQ(mgr_->GetCachedPoolInfos({3}, &infos), 0);
  ASSERT_TRUE(sim_->SetKnob("fail=6:0").Ok());
  mgr_->UpdatePoolInfoCache(0, [&](int code) { results.Add(code); });  // lists again
  EXPECT_EQ(results.WaitFor(3).back(), 0);
  EXPECT_EQ(Lists(), 3);
}

TEST_F(ChunkMgrTest, QueriesAndListings) {
  int code = 0;
  const PoolInfo* seen = reinterpret_cast<const PoolInfo*>(1);
  mgr_->QueryPool(0, [&](int c, const PoolInfo* info) {
    code = c;
    seen = info;
  });
  EXPECT_EQ(code, -22);
  EXPECT_EQ(seen, nullptr);
  mgr_->QueryPool(-5, [&](int c, const PoolInfo*) { code = c; });
  EXPECT_EQ(code, -22);

  Results results;
  uint32_t pool_id = 0;
  mgr_->QueryPool(3, [&](int c, const PoolInfo* info) {
    pool_id = info->pool_id;
    results.Add(c);
  });
  uint64_t total = 0;
  size_t cap_entries = 0;
  mgr_->QueryPoolCap({42, 3}, [&](int c, const CapicityInfo* info) {
    total = info->total_cluster_capacity;
    cap_entries = info->pool_cap_infos.size();
    results.Add(c);
  });
  std::vector<uint32_t> listed;
  mgr_->ListPool([&](int c, const std::vector<PoolInfo>& pools) {
    listed = Ids(pools);
    results.Add(c);
  });
  EXPECT_EQ(results.WaitFor(3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(pool_id, 3u);
  EXPECT_EQ(cap_entries, 2u);
  EXPECT_EQ(total, 2 * (1ULL << 41));
  EXPECT_EQ(listed, (std::vector<uint32_t>{3, 42}));

  std::vector<PoolInfo> infos;
  EXPECT_EQ(mgr_->ListPoolSync(&infos), 0);
  EXPECT_EQ(Ids(infos), (std::vector<uint32_t>{3, 42}));

  // The chunk master's failure reaches the callback with a default description.
  ASSERT_TRUE(sim_->SetKnob("fail=7:12201").Ok());
  mgr_->QueryPool(9, [&](int c, const PoolInfo* info) {
    pool_id = info->pool_id;
    results.Add(c);
  });
  EXPECT_EQ(results.WaitFor(4).back(), -12201);
  EXPECT_EQ(pool_id, 0u);
}

TEST_F(ChunkMgrTest, DestroyingTheServiceDuringARefreshStillAnswers) {
  ASSERT_TRUE(sim_->SetKnob("delay=200").Ok());
  Results results;
  mgr_->UpdatePoolInfoCache(0, [&](int code) { results.Add(code); });
  mgr_.reset();
  EXPECT_EQ(results.size(), 1u);
  // Answered once: by the master when the listing went out before the stop, or with -1 when the stop
  // dropped it from the client's queue.
  const std::vector<int> codes = results.WaitFor(1);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_TRUE(codes[0] == 0 || codes[0] == -1) << codes[0];
}

TEST(ChunkMgrInitTest, EmptyMasterListStartsAndPoolCallsFail) {
  store::cc::ChunkClientSetUseBrpc();
  ASSERT_EQ(store::cc::ChunkClient::GlobalInit(12), 0);
  store::cc::ChunkClientOptions::GetInstance()->cm_addr_list.clear();
  ChunkMgrImpl mgr;
  EXPECT_EQ(mgr.Init(), 0);
  std::vector<PoolInfo> infos;
  EXPECT_EQ(mgr.ListPoolSync(&infos), -12308);
  mgr.Shutdown();
  EXPECT_EQ(mgr.ListPoolSync(&infos), -1);  // the client stopped with the set-up it reads
}

// The master's start does not wait for chunk masters it needs only for its first pool request.
TEST_F(ChunkMgrTest, InitReturnsWhileTheChunkMasterIsSilent) {
  mgr_.reset();
  ChunkMgrImpl::s_init_once_.Shutdown();
  store::cc::ChunkClientOptions::GetInstance()->cm_rpc_timeout_ms = 60000;
  ASSERT_TRUE(sim_->SetKnob("silent=DealAskRequest").Ok());
  mgr_ = std::make_unique<ChunkMgrImpl>();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(mgr_->Init(), 0);
  // Far below the ask's time-out, which a waiting start would have taken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  Results results;
  mgr_->ListPool([&](int code, const std::vector<PoolInfo>&) { results.Add(code); });
  sim_->Stop();  // answers the held ask; the listing that waited then goes out and fails
  EXPECT_EQ(results.WaitFor(1).size(), 1u);
}

}  // namespace
}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
