// The chunk-master client against simulated chunk masters (tests/sim) and raw hostile peers: leader
// discovery, the management calls and what goes on the wire, the chunk master's r, transport
// failures within the channel time-out, Init's rules, and the per-thread log ids.
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/common/raw_peer_testutil.h"
#include "tests/sim/chunk_master_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using sim::ChunkMasterSim;
using Clock = std::chrono::steady_clock;

// Used as cm_rpc_timeout_ms, so connecting is allowed 900 ms. The limits on elapsed time below are
// multiples of it.
constexpr int64_t kTimeoutMs = 300;
constexpr auto kWait = std::chrono::seconds(10);  // safety net, never a pace

// The order matters to the tests: pool 3 is listed first and pool 42 second.
std::vector<ChunkMasterSim::Pool> TwoPools() {
  ChunkMasterSim::Pool a;
  a.id = 3;
  a.pg_count = 4;
  a.levels = {{2, 1}};
  a.vdisks = {"10.1.0.1:9100", "10.1.0.2:9100", "10.1.0.3:9100"};
  ChunkMasterSim::Pool b;
  b.id = 42;
  b.pg_count = 2;
  b.levels = {{3, 0}};
  b.vdisks = {"10.1.0.4:9100"};
  return {a, b};
}

// Simulated masters on their own addresses, and a client configured with them in the given order.
class ChunkMasterClientTest : public ::testing::Test {
 protected:
  // The order of the calls is the order of the configured list, so the first simulated master
  // added is the client's first current master.
  ChunkMasterSim* AddSim(const std::string& address, bool leader = true) {
    sims_.push_back(std::make_unique<ChunkMasterSim>(address, TwoPools()));
    if (!leader) {
      // Set before Start, so no ask can find this master claiming to be the leader.
      EXPECT_TRUE(sims_.back()->SetKnob("leader=false").Ok());
    }
    const common::Error started = sims_.back()->Start();
    EXPECT_TRUE(started.Ok()) << started.Message();
    // Read after Start: the tests ask for port 0, which leaves the choice of port to the system,
    // and the client needs the real one.
    options_.cm_addr_list.push_back(sims_.back()->name());
    return sims_.back().get();
  }
  // Uses options_ as they are at that moment, so a test may change the list and call this again.
  int InitClient() {
    options_.cm_rpc_timeout_ms = kTimeoutMs;
    return client_.Init(&options_);
  }
  static int Count(const ChunkMasterSim* sim, int method) {
    int n = 0;
    // The comparison adds 1 for a matching request and 0 for any other.
    for (const ChunkMasterSim::Request& r : sim->requests()) n += r.method == method;
    return n;
  }

  // Members are destroyed in reverse order, so the client goes before the simulated masters it
  // talks to.
  std::vector<std::unique_ptr<ChunkMasterSim>> sims_;
  ChunkClientOptions options_;
  ChunkMasterClient client_;
};

TEST_F(ChunkMasterClientTest, SyncAskWalksAddressesInOrderAndStopsAtTheLeader) {
  // The follower has the larger address but is configured first, which tells the two orders apart:
  // the list decides who is current at first, the sorted map decides who is asked first.
  ChunkMasterSim* follower = AddSim("127.0.0.3:0", /*leader=*/false);
  ChunkMasterSim* leader = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  EXPECT_EQ(client_.CurrentMaster(), follower->name());  // the first configured, until an ask answers
  client_.AskChunkMasterSync();
  EXPECT_EQ(client_.CurrentMaster(), leader->name());
  // Method 10 is the leader ask in the simulator's record.
  EXPECT_EQ(Count(leader, 10), 1);
  EXPECT_EQ(Count(follower, 10), 0);  // never asked: the smaller address answered first

  // Both followers: every master is asked, nobody becomes current.
  ASSERT_TRUE(leader->SetKnob("leader=false").Ok());
  // Created after the first ask, so it holds only the log lines of the second.
  common::testutil::LogCapture capture;
  client_.AskChunkMasterSync();
  // This is the total for the whole test: none from the first walk and one from this one.
  EXPECT_EQ(Count(follower, 10), 1);
  EXPECT_EQ(capture.Count(" No leader ChunkMaster Found"), 1);
  // The former leader stays current although it now answers as a follower, because a walk that
  // finds nobody changes nothing.
  EXPECT_EQ(client_.CurrentMaster(), leader->name());
}

TEST_F(ChunkMasterClientTest, ManagementCallsAndWhatTheySend) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);

  ::store::PoolListResponse pools;
  ASSERT_EQ(client_.ListPoolsInfo(&pools), 0);
  ASSERT_EQ(pools.pool_infos_size(), 2);
  // The second entry, which matches the order in TwoPools.
  EXPECT_EQ(pools.pool_infos(1).pool_id(), 42u);

  ::store::PoolCapacityResponse caps;
  // Asked in the reverse of the pools' own order, so that pool 42 in first place shows the
  // request's order was kept.
  ASSERT_EQ(client_.GetCapicityInfo({42, 3}, &caps), 0);
  ASSERT_EQ(caps.pool_cap_infos_size(), 2);
  EXPECT_EQ(caps.pool_cap_infos(0).pool_id(), 42u);

  ::store::ChunkAllocResponse alloc;
  ASSERT_EQ(client_.AllocChunk(7, 42, 3, &alloc), 0);
  ASSERT_EQ(alloc.chunk_id_size(), 3);
  // The top 8 bits of a chunk id hold the pool id, so shifting right by 56 leaves 42.
  EXPECT_EQ(alloc.chunk_id(0) >> 56, 42u);

  ::store::ChunkDistributionMapResponse map;
  ASSERT_EQ(client_.GetCDMAP(42, 42, &map), 0);
  EXPECT_EQ(map.cdmap().pool().pool_id(), 42u);

  std::promise<int> got_map;
  ::store::ChunkDistributionMapResponse aio_map;
  // Only its address matters: it is the user_data that must reach the callback unchanged.
  int tag = 0;
  // The 0 checked here means only that the call was issued; the result of the call itself arrives
  // through the promise.
  ASSERT_EQ(client_.AioGetCDMAP(42, 42, &aio_map,
                                [&](int ret, ::store::ChunkDistributionMapResponse* rsp, void* user_data) {
                                  EXPECT_EQ(rsp, &aio_map);
                                  EXPECT_EQ(user_data, &tag);
                                  got_map.set_value(ret);
                                },
                                &tag),
            0);
  // Taking the future after the call is fine even if the callback has already run, since the
  // promise keeps the value.
  auto map_future = got_map.get_future();
  // Waiting with a limit first turns a callback that never comes into a failed test; get() alone
  // would block for ever.
  ASSERT_EQ(map_future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(map_future.get(), 0);

  std::vector<std::string> map_requests;
  for (const ChunkMasterSim::Request& r : sim->requests()) {
    // Method 7 is the distribution map request, sent here once by the synchronous call and once by
    // the asynchronous one.
    if (r.method == 7) map_requests.push_back(r.text);
  }
  // GetCDMAP sends the version it is given; AioGetCDMAP always asks for the whole map.
  EXPECT_EQ(map_requests, (std::vector<std::string>{"pool_cdmap_ver: 42 pool_id: 42", "pool_id: 42"}));

  // Carries the result and the reply in one string: any non-zero result turns into "failed" and so
  // cannot match the expected name.
  std::promise<std::string> got_wwn;
  ::store::ClusterInfoResponse cluster;
  ASSERT_EQ(client_.AioGetClusterInfo(
                &cluster, [&](int ret, ::store::ClusterInfoResponse* rsp, void*) {
                  got_wwn.set_value(ret == 0 ? rsp->wwn() : "failed");
                },
                nullptr),
            0);
  auto wwn = got_wwn.get_future();
  ASSERT_EQ(wwn.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(wwn.get(), "sim-cluster-" + sim->name());
}

// The chunk master's r comes back negated, for every call, synchronous or not.
TEST_F(ChunkMasterClientTest, ChunkMasterResultIsNegated) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  // Each knob is a method number and the r it shall answer with. As the checks below show, 5 is
  // allocation, 6 the pool list, 7 the map, 8 the capacities and 9 the cluster information.
  for (const char* knob : {"fail=5:12208", "fail=6:12204", "fail=7:12203", "fail=8:12201", "fail=9:12210"}) {
    ASSERT_TRUE(sim->SetKnob(knob).Ok()) << knob;
  }
  ::store::ChunkAllocResponse alloc;
  EXPECT_EQ(client_.AllocChunk(0, 3, 1, &alloc), -12208);
  ::store::PoolListResponse pools;
  EXPECT_EQ(client_.ListPoolsInfo(&pools), -12204);
  ::store::ChunkDistributionMapResponse map;
  EXPECT_EQ(client_.GetCDMAP(0, 3, &map), -12203);
  ::store::PoolCapacityResponse caps;
  EXPECT_EQ(client_.GetCapicityInfo({3}, &caps), -12201);

  // One promise per call, because both are in flight together and may finish in either order.
  std::promise<int> alloc_done, cluster_done;
  // Returns 0 although the master will refuse: the refusal is known only when the reply arrives.
  ASSERT_EQ(client_.AioAllocChunk(0, 3, 1, &alloc,
                                  [&](int ret, ::store::ChunkAllocResponse*, void*) { alloc_done.set_value(ret); },
                                  nullptr),
            0);
  ::store::ClusterInfoResponse cluster;
  ASSERT_EQ(client_.AioGetClusterInfo(
                &cluster, [&](int ret, ::store::ClusterInfoResponse*, void*) { cluster_done.set_value(ret); }, nullptr),
            0);
  auto a = alloc_done.get_future();
  auto c = cluster_done.get_future();
  ASSERT_EQ(a.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(c.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(a.get(), -12208);
  EXPECT_EQ(c.get(), -12210);

  // A negative r from a peer still reads as a failure, never as a positive count.
  ASSERT_TRUE(sim->SetKnob("fail=5:-3").Ok());
  // FromChunkMasterR negates positive values only; negating this one would give the caller 3.
  EXPECT_EQ(client_.AllocChunk(0, 3, 1, &alloc), -3);
}

TEST_F(ChunkMasterClientTest, StoppedMasterFailsWithinTheTimeout) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  // Stopped after Init, so the client has a channel and the failure comes from the RPC rather than
  // from a missing stub.
  sim->Stop();
  const Clock::time_point start = Clock::now();
  ::store::PoolListResponse pools;
  pools.set_r(77);  // untouched: a failed call's reply is not read
  EXPECT_EQ(client_.ListPoolsInfo(&pools), -12308);
  ::store::ChunkAllocResponse alloc;
  EXPECT_EQ(client_.AllocChunk(0, 3, 1, &alloc), -12308);
  std::promise<int> done;
  ::store::PoolCapacityResponse caps;
  // There is still a stub, so the call counts as issued and the failure is reported by the
  // callback.
  ASSERT_EQ(client_.AioGetPoolsCap({3}, &caps, [&](int ret, ::store::PoolCapacityResponse*, void*) { done.set_value(ret); },
                                   nullptr),
            0);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), -12308);
  // One limit of 900 ms for all three calls together, which is one time-out of 300 ms for each.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3 * kTimeoutMs));
}

TEST_F(ChunkMasterClientTest, SlowMasterTimesOut) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  // Far longer than the 300 ms time-out, so the reply cannot arrive in time.
  ASSERT_TRUE(sim->SetKnob("delay=2000").Ok());
  const Clock::time_point start = Clock::now();
  ::store::PoolListResponse pools;
  EXPECT_EQ(client_.ListPoolsInfo(&pools), -12308);
  // Below the 2000 ms delay, which proves that the client gave up by itself and did not wait for
  // the reply.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_TRUE(sim->SetKnob("delay=0").Ok());
}

TEST_F(ChunkMasterClientTest, InitRules) {
  // Lives for the whole test, so the counts below are totals since this point.
  common::testutil::LogCapture capture;
  ChunkClientOptions empty;
  EXPECT_EQ(client_.Init(&empty), -12305);
  EXPECT_EQ(capture.Count("empty master list"), 1);

  const std::string address = AddSim("127.0.0.2:0")->name();
  options_.cm_addr_list.push_back(address);  // a repeated address: two channels, one ask
  ASSERT_EQ(InitClient(), 0);
  // Entries are counted, not distinct addresses.
  EXPECT_EQ(client_.addresses().size(), 2u);
  EXPECT_EQ(client_.Init(&empty), -12305);  // the list is checked first, even when initialised
  EXPECT_EQ(InitClient(), 0);
  // Only the second InitClient gets as far as this message; the call with the empty list returned
  // before it.
  EXPECT_EQ(capture.Count("cm_clientimpl already init "), 1);
  EXPECT_EQ(client_.addresses().size(), 2u);
  client_.AskChunkMasterSync();
  // The leader asks walk a map keyed by address, where the repeated one has a single entry.
  EXPECT_EQ(Count(sims_[0].get(), 10), 1);

  // After Shutdown a new Init rebuilds the lists instead of appending to them.
  EXPECT_EQ(client_.Shutdown(), 0);
  EXPECT_EQ(InitClient(), 0);
  // Appending would have made it 4.
  EXPECT_EQ(client_.addresses().size(), 2u);

  ChunkClientOptions bad;
  bad.cm_addr_list = {"not an address"};
  ChunkMasterClient other;
  EXPECT_EQ(other.Init(&bad), -12308);
  ::store::PoolListResponse pools;
  // The failed Init left an address but no channel, so CurrentStub returns null and the call ends
  // with -12308 before anything is sent.
  EXPECT_EQ(other.ListPoolsInfo(&pools), -12308);  // no channel: refused, not a crash
}

TEST_F(ChunkMasterClientTest, SetCurrentMaster) {
  const std::string first = AddSim("127.0.0.2:0")->name();
  const std::string second = AddSim("127.0.0.3:0")->name();
  ASSERT_EQ(InitClient(), 0);
  common::testutil::LogCapture capture;
  // Already current after Init, so it returns early without logging a change.
  EXPECT_TRUE(client_.SetCMCurMaster(first));
  EXPECT_EQ(capture.Count("chunkmaster addr update"), 0);
  EXPECT_TRUE(client_.SetCMCurMaster(second));
  EXPECT_EQ(capture.Count(" chunkmaster addr update, new_addr=" + second), 1);
  EXPECT_EQ(client_.CurrentMaster(), second);
  // No simulated master runs at this address: setting up a channel needs a well-formed address,
  // not a peer that answers.
  EXPECT_TRUE(client_.SetCMCurMaster("127.0.0.4:19216"));  // new: a channel is added
  EXPECT_EQ(client_.addresses().size(), 3u);
  EXPECT_EQ(client_.CurrentMaster(), "127.0.0.4:19216");
  EXPECT_FALSE(client_.SetCMCurMaster("bad address"));
  // The index moves only after the new channel was set up, so the refused address leaves the
  // previous choice in place.
  EXPECT_EQ(client_.CurrentMaster(), "127.0.0.4:19216");
}

TEST_F(ChunkMasterClientTest, AsyncAskReportsOnlyLeaders) {
  ChunkMasterSim* follower = AddSim("127.0.0.2:0", /*leader=*/false);
  const std::string leader = AddSim("127.0.0.3:0")->name();
  ASSERT_EQ(InitClient(), 0);
  std::promise<std::pair<std::string, uint64_t>> answered;
  // Atomic because the callback runs on RPC workers. It also guards the promise, which throws if
  // it is given a value twice.
  std::atomic<int> calls{0};
  client_.AskChunkMaster([&](::store::AskChunkMasterResponse* rsp, std::string address) {
    std::unique_ptr<::store::AskChunkMasterResponse> owned(rsp);  // the callback owns the reply
    if (calls++ == 0) answered.set_value({address, rsp->cdmap_info_size() > 0 ? rsp->cdmap_info(0).cdmap_ver() : 0});
  });
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  // The pair shows that the address and the reply belong together: the leader's name, and version
  // 1 from the first map entry of its reply.
  EXPECT_EQ(f.get(), (std::pair<std::string, uint64_t>{leader, 1}));
  // The follower's reply never reaches the callback, so its own record is the only sign that it
  // was asked. The wait is needed because the leader's answer may come first.
  ASSERT_TRUE(follower->WaitFor([](const auto& received) { return !received.empty(); }, kWait));
}

TEST_F(ChunkMasterClientTest, LogIdsCountPerThreadAndSkipAsks) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  // A new thread starts with its own counter at 0, whatever calls the main thread has made before.
  // It is joined before the record is read.
  std::thread([this] {
    ::store::PoolListResponse pools;
    client_.ListPoolsInfo(&pools);
    client_.AskChunkMasterSync();
    ::store::ChunkAllocResponse alloc;
    client_.AllocChunk(0, 3, 1, &alloc);
  }).join();
  std::vector<std::pair<int, uint64_t>> seen;
  for (const ChunkMasterSim::Request& r : sim->requests()) {
    if (r.method != 10) seen.push_back({r.method, r.log_id});
    if (r.method == 10) {
      EXPECT_FALSE(r.has_log_id);
    }
  }
  // The pool list has id 0 and the allocation id 1, although a leader ask ran between them.
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{6, 0}, {5, 1}}));
}

// A map the chunk master spoils is refused by the distribution map; the earlier one keeps answering.
TEST_F(ChunkMasterClientTest, MalformedMapFromTheMasterIsRefused) {
  ChunkMasterSim* sim = AddSim("127.0.0.2:0");
  ASSERT_EQ(InitClient(), 0);
  ChunkDistributionMap map;
  map.Init();
  ::store::ChunkDistributionMapResponse good;
  ASSERT_EQ(client_.GetCDMAP(0, 3, &good), 0);
  map.NotifyCDMapChanged(good);
  // The starting point for the loop: version 1 of pool 3 is held and must survive every spoiled
  // map.
  ASSERT_EQ(map.GetCDMapVer(3), 1u);
  for (const char* kind : {"pg_cnt", "groups", "index", "shard"}) {
    ASSERT_TRUE(sim->SetKnob(std::string("malformed=3:") + kind).Ok());
    // The spoiled map claims version 2, which is newer than the version 1 already held.
    ASSERT_TRUE(sim->SetKnob("map_version=3:2").Ok());
    ::store::ChunkDistributionMapResponse bad;
    // Still 0: the client checks the transport and r but not the content of the map, which is left
    // to ChunkDistributionMap.
    ASSERT_EQ(client_.GetCDMAP(0, 3, &bad), 0);
    // A fresh capture in each round, so the expected count of 1 holds for each kind separately.
    common::testutil::LogCapture capture;
    map.NotifyCDMapChanged(bad);
    EXPECT_EQ(capture.Count("refusing the chunk distribution map of pool 3 version 2"), 1) << kind;
    EXPECT_EQ(map.GetCDMapVer(3), 1u);
    // The top byte 0x03 of this chunk id selects pool 3, and the answer still comes from the good
    // map.
    EXPECT_EQ(map.GetShardCntByChunkId(0x0300000000000001ULL), 3u);
  }
}

using testutil::RawPeer;

TEST(ChunkMasterClientRawPeerTest, HostilePeersFailCleanly) {
  for (RawPeer::Mode mode : {RawPeer::Mode::kGarbage, RawPeer::Mode::kClose, RawPeer::Mode::kSilent}) {
    RawPeer peer(mode);
    ChunkClientOptions options;
    options.cm_addr_list = {peer.address()};
    options.cm_rpc_timeout_ms = kTimeoutMs;
    ChunkMasterClient client;
    // Succeeds with all three kinds of peer, so bad behaviour shows only once a call is made.
    ASSERT_EQ(client.Init(&options), 0);
    const Clock::time_point start = Clock::now();
    ::store::ChunkDistributionMapResponse map;
    // Whether the peer sends garbage, closes the connection or says nothing, the caller sees the
    // same code.
    EXPECT_EQ(client.GetCDMAP(0, 3, &map), -12308) << static_cast<int>(mode);
    client.AskChunkMasterSync();
    // The ask found no leader, so the configured address stays current.
    EXPECT_EQ(client.CurrentMaster(), peer.address());
    std::promise<int> done;
    ::store::PoolListResponse pools;
    ASSERT_EQ(client.AioListPoolsInfo(&pools, [&](int ret, ::store::PoolListResponse*, void*) { done.set_value(ret); },
                                      nullptr),
              0);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(f.get(), -12308);
    // Three calls fall within this limit: the map, the leader ask and the pool list. At 300 ms
    // each they need up to 900 ms, which leaves 300 ms of slack.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * kTimeoutMs));
  }
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
