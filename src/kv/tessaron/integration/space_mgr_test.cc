// The space manager of the process's registry against a real etcd, with fake chunk and file-system
// managers: space ids, creation and configuration checks, pool additions within the topology limit,
// the pool's refusal of a change, capacities and the choice of a space, the load on leadership of what
// an earlier manager stored (and what it must refuse or skip), and the memory-only server and slot
// states.
#include "kv/tessaron/space/space_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "common/thread_pool/single_thread_worker.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/integration/space_mgr_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/communal/fsmgr/fsmgr.h"
#include "kv/tessaron/tessaron.h"
#include "slotmasterrpc.pb.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/fs_master_sim.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using testutil::kSafety;
using testutil::Outcome;
using testutil::PoolResult;
using testutil::PutFailingClient;
using testutil::SpaceMgrFixture;

using Created = std::pair<uint32_t, common::Error>;

// The error is streamed into both checks, so a failing run prints its text beside the mismatch. A
// refused creation is expected as id 0 together with its code.
void ExpectCreated(const Created& got, uint32_t id, int code) {
  EXPECT_EQ(got.first, id) << got.second;
  EXPECT_EQ(got.second.Code(), code) << got.second;
}
using CapResult = std::pair<SpaceCap, common::Error>;

// The tuple holds the error, the topology limit that was applied and the number of topologies
// counted. A first pool in a space whose stored limit is 3 gives (0, 3, 1); an addition that
// changes nothing gives zeros for both numbers.
void ExpectPool(const std::tuple<common::Error, uint32_t, uint32_t>& got, int code, uint32_t limit,
                uint32_t count) {
  EXPECT_EQ(std::get<0>(got).Code(), code) << std::get<0>(got);
  EXPECT_EQ(std::get<1>(got), limit);
  EXPECT_EQ(std::get<2>(got), count);
}
using UsageResult = std::pair<std::vector<SpaceUsage>, common::Error>;

// Turns the manager's callback interface into blocking calls. Each helper makes an Outcome, lets
// the callback capture a copy of it, and waits on its own copy, so the copies must share one
// state. The value and the error travel as a pair, so a test can also check what accompanies an
// error.
class SpaceMgrTest : public SpaceMgrFixture {
 protected:
  // Returns without waiting, so that a test can ask whether the answer came before CreateSpace
  // returned and on which thread. Create adds the wait.
  Outcome<Created> CreateAsync(const std::string& name, const std::string& meta_fs = "fs1") {
    SpaceConfig config;
    config.space_name = name;
    config.meta_fs = meta_fs;
    config.meta_pool_id = 99;  // replaced by the file system's metadata pool
    Outcome<Created> outcome;
    spaces()->CreateSpace(config, [outcome](uint32_t id, common::Error err) { outcome.Set({id, err}); });
    return outcome;
  }
  Created Create(const std::string& name, const std::string& meta_fs = "fs1") {
    return CreateAsync(name, meta_fs).Get();
  }
  common::Error Modify(SpaceID space, const std::map<std::string, std::string>& attributes) {
    Outcome<common::Error> outcome;
    spaces()->ModifySpaceConfig(space, attributes, [outcome](common::Error err) { outcome.Set(err); });
    return outcome.Get();
  }
  CapResult Cap(SpaceID space) {
    Outcome<CapResult> outcome;
    spaces()->GetSpaceCap(space, [outcome](const SpaceCap& cap, common::Error err) {
      outcome.Set({cap, err});
    });
    return outcome.Get();
  }
  UsageResult Usage() {
    Outcome<UsageResult> outcome;
    spaces()->ListSpaceUsage([outcome](const std::vector<SpaceUsage>& usages, common::Error err) {
      outcome.Set({usages, err});
    });
    return outcome.Get();
  }
  Created Select() {
    Outcome<Created> outcome;
    spaces()->SelectSpaceForNewRegions([outcome](uint32_t id, common::Error err) { outcome.Set({id, err}); });
    return outcome.Get();
  }
};

// With 1, 2 and 5 loaded, the creations take 3, 4 and 6: gaps are filled, and 5 is stepped over.
// In the second round the write of 4 fails, yet the next creation still gets 6, because a released
// id does not come back at once.
TEST_F(SpaceMgrTest, IdsSkipLoadedAndReleasedOnes) {
  for (const bool fail_four : {false, true}) {
    SCOPED_TRACE(fail_four);
    ASSERT_NO_FATAL_FAILURE(Wipe());
    for (SpaceID id : {1u, 2u, 5u}) ASSERT_NO_FATAL_FAILURE(StoreConfig(id, "loaded" + std::to_string(id)));
    // The registry is built over a wrapper of the client, so that the manager's own writes pass
    // through the point where a failure can be injected. The configurations above are in the store
    // by then, as Load has to find them.
    auto failing = std::make_shared<PutFailingClient>(client_);
    InitRegistry(failing);
    ASSERT_TRUE(spaces()->Load().Ok());
    ExpectCreated(Create("a"), 3, 0);
    // The failure is tied to one key, so it hits this creation just because the id after 3 is 4.
    if (fail_four) failing->FailNextPut("/tarn/qz/space/config/4");
    const Created second = Create("b");
    if (fail_four) {
      EXPECT_EQ(second.first, 0u);
      EXPECT_EQ(second.second.Code(), -1);
      EXPECT_EQ(Etcdctl("/tarn/qz/space/config/4"), "");
      // A failed write must give up the name as well as the id: otherwise "b" would resolve to a
      // space that the store does not hold.
      EXPECT_FALSE(spaces()->GetSpaceID("b", nullptr));
    } else {
      ExpectCreated(second, 4, 0);
    }
    // The released 4 is not taken again before the ids wrap.
    ExpectCreated(Create("c"), 6, 0);
  }
}

// Names are compared without regard to case, so "Alpha" collides with the existing "alpha". A file
// system that cannot be found has its own code.
TEST_F(SpaceMgrTest, CreationChecks) {
  ASSERT_EQ(Create("alpha").second.Code(), 0);
  const size_t stored = Keys().size();
  struct Case {
    std::string name;
    std::string meta_fs;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"Alpha", "fs1", -13241}, {"beta", "nofs", -13266}}) {
    const Created created = Create(c.name, c.meta_fs);
    EXPECT_EQ(created.first, 0u) << c.name;
    EXPECT_EQ(created.second.Code(), c.code) << c.name;
  }
  // The key count is the same as before the two refusals, so neither left a partial record in
  // etcd.
  EXPECT_EQ(Keys().size(), stored);

  // An empty name is answered before CreateSpace returns, on the caller's thread; a valid creation
  // returns first and answers on a pool thread.
  const Outcome<Created> empty = CreateAsync("");
  EXPECT_TRUE(empty.done());
  EXPECT_EQ(empty.Get().second.Code(), -13240);
  EXPECT_EQ(empty.thread(), std::this_thread::get_id());
  const Outcome<Created> valid = CreateAsync("alpha2");
  // The id is 2, directly after alpha's 1: the three refused creations before this one used up no
  // id.
  ExpectCreated(valid.Get(), 2, 0);
  EXPECT_NE(valid.thread(), std::this_thread::get_id());

  std::vector<SpaceConfig> configs;
  ASSERT_TRUE(db()->ReadSpaceConfigs(&configs).Ok());
  ASSERT_EQ(configs.size(), 2u);
  for (const SpaceConfig& config : configs) {
    // CreateAsync passes 99 as the metadata pool. Reading 11 from the store shows that the manager
    // overwrote the caller's value before it wrote the configuration.
    EXPECT_EQ(config.meta_pool_id, 11) << config.space_name;
    EXPECT_EQ(config.version, 1) << config.space_name;
  }
}

// The registry's file-system manager over the real stream file-system client, asking a simulated
// file-system master: the space stores the file system's metadata pool.
TEST_F(SpaceMgrTest, CreationAsksTheFileSystemMasterThroughTheRegistry) {
  // The factory is reset before InitRegistry below, so that the registry built there gets the real
  // file-system manager in place of the fixture's fake.
  communal::fsmgr::Factory::GetInstance()->ResetFactor();
  store::cc::ChunkClientSetUseBrpc();  // as the master does before any set-up
  ASSERT_EQ(store::fc::StreamFSClient::GlobalInitOpt(), 0);  // reads the configuration once, first
  sim::FsMasterSim master("127.0.3.20:0");
  sim::FsMasterSim::FileSystem fs1;
  fs1.info.set_fs_name("fs1");
  fs1.info.set_fs_id(4);
  // The data pool (2), the metadata pool (3) and the file-system id (4) all differ, so storing the
  // wrong one of them would fail the check for 3 further down.
  fs1.info.set_data_pool_id(2);
  fs1.info.set_meta_pool_id(3);
  fs1.map.set_fs_name("fs1");
  master.AddFileSystem(fs1);
  ASSERT_TRUE(master.Start().Ok());
  // This is a reference to the process-wide option list, not a copy. The assignment below
  // redirects every user of the list to the simulated master, which is why the old addresses are
  // saved and put back at the end.
  std::vector<std::string>& masters = store::cc::ChunkClientOptions::GetInstance()->fm_addr_list;
  const std::vector<std::string> saved = masters;
  masters = {master.name()};
  ASSERT_NO_FATAL_FAILURE(InitRegistry());

  const Created created = Create("withfs", "fs1");
  ExpectCreated(created, 1, 0);
  std::vector<SpaceConfig> configs;
  ASSERT_TRUE(db()->ReadSpaceConfigs(&configs).Ok());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].meta_fs, "fs1");
  EXPECT_EQ(configs[0].meta_pool_id, 3);
  EXPECT_EQ(Create("nofs", "nofs").second.Code(), -13266);

  // The client is shared, so it outlives this test's registry calls. It is shut down here while
  // the simulated master still exists; `master` is destroyed when the test body ends.
  std::shared_ptr<store::fc::StreamFSClient> client = communal::fsmgr::FsMgrImpl::SharedClient();
  if (client != nullptr) client->UnInit();
  masters = saved;
}

TEST_F(SpaceMgrTest, ConfigurationChanges) {
  ASSERT_EQ(Create("one").first, 1u);
  ASSERT_EQ(Create("other").first, 2u);
  struct Case {
    std::map<std::string, std::string> attributes;
    int code;
  };
  // The cases run in order against space 1, each on what the previous ones left. Attribute names
  // work with a hyphen or an underscore. The second case pairs a valid limit of 6 with an unknown
  // attribute, and the limit must stay 5: one bad attribute refuses the whole change. "OTHER"
  // collides with space 2, while "One" differs from the space's own name just in case and is
  // accepted.
  const std::vector<Case> cases = {
      {{{"topo-limit", "5"}}, 0},          {{{"topo-limit", "6"}, {"no_such_attribute", "1"}}, -13245},
      {{{"topo_limit", "x"}}, -13245},     {{{"space_name", ""}}, -13245},
      {{{"topo_limit", "0"}}, -13245},     {{{"ss_worker_slot", "0"}}, -13245},
      {{{"space_name", "OTHER"}}, -13241}, {{{"space_name", "One"}}, 0},
  };
  // A new space has version 1. Of the eight cases the first and the last succeed, so the expected
  // version is 2 after the first, stays there through the six refusals, and ends at 3.
  int64_t version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.begin()->first + "=" + c.attributes.begin()->second);
    EXPECT_EQ(Modify(1, c.attributes).Code(), c.code);
    if (c.code == 0) ++version;
    std::vector<SpaceConfig> stored;
    ASSERT_TRUE(db()->ReadSpaceConfigs(&stored).Ok());
    EXPECT_EQ(stored[0].version, version);
    // The stored and the cached version are compared after each case, so a refusal that touched
    // just one of the two would show.
    EXPECT_EQ(spaces()->GetSpaceConfigVersion(1), version);
    EXPECT_EQ(stored[0].topo_limit, 5);
  }
  SpaceConfig config;
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.space_name, "One");

  // Two changes of one space queued back to back run in that order, the second on the first's result.
  Outcome<common::Error> first;
  Outcome<common::Error> second;
  // When the first change answers, the second must not have answered yet. Capturing the outcomes
  // by reference works because the test waits for this callback before it goes on.
  spaces()->ModifySpaceConfig(1, {{"cpu_model", "m1"}}, [&](common::Error err) {
    EXPECT_FALSE(second.done());
    first.Set(err);
  });
  spaces()->ModifySpaceConfig(1, {{"ss_slot_limit", "40"}}, [second](common::Error err) { second.Set(err); });
  ASSERT_TRUE(first.Get().Ok());
  ASSERT_TRUE(second.Get().Ok());
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.cpu_model, "m1");
  EXPECT_EQ(config.ss_slot_limit, 40);
  // Both changes count, one version each: 3 becomes 5. Had the second started from the
  // configuration before the first, cpu_model or one of the two versions would be lost.
  EXPECT_EQ(config.version, version + 2);

  EXPECT_EQ(Modify(77, {{"topo_limit", "4"}}).Code(), -13242);
  // Refused before anything is queued.
  for (const auto& [space, attributes, code] :
       std::vector<std::tuple<SpaceID, std::map<std::string, std::string>, int>>{
           {0, {{"topo_limit", "4"}}, -13259}, {1, {}, -13245}}) {
    bool called = false;
    // `called` is read straight after the call without any waiting, so the callback has to run
    // inside ModifySpaceConfig. That is also what makes the capture of loop locals by reference
    // valid.
    spaces()->ModifySpaceConfig(space, attributes, [&](common::Error err) {
      called = true;
      EXPECT_EQ(err.Code(), code);
    });
    EXPECT_TRUE(called);
  }
}

TEST_F(SpaceMgrTest, PoolAdditions) {
  // Pools 1 to 4 lie in four different topologies, one more than the default limit of 3. Pools 7
  // and 9 share topology 1 with pool 1.
  for (int pool = 1; pool <= 4; ++pool) chunks_->topology_of[pool] = static_cast<uint32_t>(pool);
  chunks_->topology_of[7] = 1;
  chunks_->topology_of[9] = 1;
  ASSERT_EQ(Create("a").first, 1u);
  ASSERT_EQ(Create("b").first, 2u);
  ExpectPool(AddPools(2, {7}), 0, 3, 1);

  // Pool 7 belongs to space 2 by now. Pool 9 is free, but it is refused along with 7, and the
  // message names just the pool that is in the way.
  const PoolResult taken = AddPools(1, {7, 9});
  EXPECT_EQ(std::get<0>(taken).Code(), -13245);
  EXPECT_STREQ(std::get<0>(taken).Message(), "pool: [7] already exists in other spaces");
  EXPECT_EQ(std::get<1>(taken), 0u);

  const PoolResult spread = AddPools(1, {1, 2, 3, 4});
  EXPECT_EQ(std::get<0>(spread).Code(), -13247);
  EXPECT_EQ(std::get<1>(spread), 3u);
  EXPECT_EQ(std::get<2>(spread), 4u);
  // Neither refused addition left anything behind, not even the pools that would have been
  // acceptable on their own.
  EXPECT_TRUE(spaces()->ListSpaceConfig().size() == 2 && Cap(1).first.pools.empty());

  ExpectPool(AddPools(1, {1, 2, 3, 4}, 4), 0, 4, 4);
  SpaceConfig config;
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  // The limit of 4 given with the call applied to that call alone: the stored limit is still 3,
  // though the space now spans four topologies. Further additions therefore need the larger limit
  // again.
  EXPECT_EQ(config.topo_limit, 3);
  EXPECT_EQ(config.data_pools, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(config.version, 2);

  // Pools the space holds already: nothing is written.
  ExpectPool(AddPools(1, {2, 1}), 0, 0, 0);
  EXPECT_EQ(spaces()->GetSpaceConfigVersion(1), 2);
  // A pool the cache does not know adds no topology; the stored limit applies again.
  EXPECT_EQ(std::get<0>(AddPools(1, {50})).Code(), -13247);
  // The four topologies come from pools 1 to 4, which the space already holds; pool 50 leaves the
  // count at 4. That is over the stored 3 but within the 4 passed here.
  ExpectPool(AddPools(1, {50}, 4), 0, 4, 4);

  // A failed refresh of the pool information ends the addition with the refresh's own code. It is
  // set back to 0 below so that the next refusals come from the manager's checks and not from the
  // refresh.
  chunks_->refresh_result = -9;
  EXPECT_EQ(std::get<0>(AddPools(1, {60})).Code(), -9);
  chunks_->refresh_result = 0;
  EXPECT_EQ(std::get<0>(AddPools(77, {60})).Code(), -13242);
  EXPECT_EQ(std::get<0>(AddPools(0, {60})).Code(), -13259);
  EXPECT_EQ(std::get<0>(AddPools(1, {})).Code(), -13245);

  std::vector<SpaceConfig> stored;
  ASSERT_TRUE(db()->ReadSpaceConfigs(&stored).Ok());
  // Pool 50 arrived in the store; pool 60, refused for every one of the reasons above, did not.
  EXPECT_EQ(stored[0].data_pools, (std::vector<int32_t>{1, 2, 3, 4, 50}));
}

TEST_F(SpaceMgrTest, StoredTopologyLimitBelowOneRefusesPools) {
  // A configuration change refuses a topology limit of 0, so the record is written straight to the
  // store and picked up by a reload.
  ASSERT_NO_FATAL_FAILURE(StoreConfig(8, "eight", {}, 0));
  ASSERT_TRUE(Reload().Ok());
  EXPECT_EQ(std::get<0>(AddPools(8, {60})).Code(), -13245);
  EXPECT_EQ(spaces()->GetSpaceConfigVersion(8), 1);
}

// Two threads offer the same pool to different spaces. The check that no other space holds a pool
// and the recording of its new owner must act as one step; if they could interleave, both
// additions would succeed in some round.
TEST_F(SpaceMgrTest, NoPoolLandsInTwoSpaces) {
  ASSERT_EQ(Create("a").first, 1u);
  ASSERT_EQ(Create("b").first, 2u);
  for (int round = 0; round < 20; ++round) {
    const int pool = 100 + round;
    // Each thread writes its own element, and both are read after the joins, so the array needs no
    // lock.
    PoolResult results[2];
    std::thread first([&] { results[0] = AddPools(1, {pool}); });
    std::thread second([&] { results[1] = AddPools(2, {pool}); });
    first.join();
    second.join();
    const int won = (std::get<0>(results[0]).Ok() ? 1 : 0) + (std::get<0>(results[1]).Ok() ? 1 : 0);
    ASSERT_EQ(won, 1) << "pool " << pool;
  }
  std::set<int> all;
  for (SpaceID space : {1u, 2u}) {
    SpaceConfig config;
    ASSERT_TRUE(spaces()->GetSpaceConfig(space, &config).Ok());
    // The insert fails for a pool already seen in the other space. With one winner in each of the
    // 20 rounds, the union must hold exactly 20 pools, so no successful addition was lost either.
    for (int pool : config.data_pools) EXPECT_TRUE(all.insert(pool).second) << pool;
  }
  EXPECT_EQ(all.size(), 20u);
}

// Holds one worker of the registry's pool in a task and fills that worker's queue until it refuses
// work; then lets it go and waits until it has run everything. The tasks share the state, so none of
// them outlives what it touches.
class FullQueue {
 public:
  // The worker must be inside the holding task before the filling starts; otherwise it would keep
  // taking tasks out of the queue while they are being added. If any step fails, full_ stays
  // false, and the user has to check full() before relying on the queue.
  explicit FullQueue(uint32_t index) : state_(std::make_shared<State>()) {
    common::ThreadPool* pool = Tessaron::GetInstance()->thread_pool();
    std::shared_ptr<State> state = state_;
    if (!Submit(pool, index, [state] {
          std::unique_lock<std::mutex> lock(state->mu);
          state->entered = true;
          state->cv.notify_all();
          // The wait has a time bound, so a worker is not held for ever if the release does not
          // come.
          state->cv.wait_for(lock, kSafety, [&] { return state->released; });
        })) {
      return;
    }
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      if (!state_->cv.wait_for(lock, kSafety, [&] { return state_->entered; })) return;
    }
    // Tasks go in until the first refusal, which is what "full" means here. The bound ends the
    // loop with full_ still false should the queue accept everything.
    for (int n = 0; n < kMaxFill; ++n) {
      const bool queued = Submit(pool, index, [state] {
        std::lock_guard<std::mutex> lock(state->mu);
        ++state->ran;
        state->cv.notify_all();
      });
      if (!queued) {
        full_ = true;
        return;
      }
      // Counts the filling tasks alone. The holding task does not increase `ran`, so the two
      // numbers meet exactly when the queue has been worked off.
      ++accepted_;
    }
  }
  // Draining in the destructor releases the worker even when an assertion leaves the test early,
  // and the end of the enclosing block is enough to make the queue usable again.
  ~FullQueue() { Drain(); }

  bool full() const { return full_; }
  // Releases the worker and waits until it has run every queued task.
  void Drain() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
    // If nothing was queued, both numbers are 0 and the wait ends at once. The wait gives up the
    // lock, which the queued tasks need in order to count themselves.
    EXPECT_TRUE(state_->cv.wait_for(lock, kSafety, [&] { return state_->ran == accepted_; }));
  }

 private:
  static constexpr int kMaxFill = 1000000;
  // Shared by the worker and the test thread; all fields are guarded by mu. accepted_ and full_
  // stay outside because the tasks do not touch them.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    int ran = 0;
  };

  // The index picks the worker's queue. An accepted task is left to the pool and not touched again
  // here; a refused one still belongs to this function, which deletes it.
  static bool Submit(common::ThreadPool* pool, uint32_t index, std::function<void()> job) {
    auto* task = new common::threadpool::detail::Task{std::move(job)};
    if (pool->TPSubmitAsync(index, &common::threadpool::detail::Task::Run, task) == 0) return true;
    delete task;
    return false;
  }

  std::shared_ptr<State> state_;
  int accepted_ = 0;
  bool full_ = false;
};

TEST_F(SpaceMgrTest, ARefusedChangeCallsBackAtOnce) {
  ASSERT_EQ(Create("a").first, 1u);
  {
    // The block limits the life of the full queue: its destructor has run every queued task before
    // the creation after the block is tried.
    FullQueue full(0);
    ASSERT_TRUE(full.full());
    const Outcome<Created> refused = CreateAsync("b");
    EXPECT_TRUE(refused.done());
    EXPECT_EQ(refused.Get().first, 0u);
    EXPECT_EQ(refused.Get().second.Code(), -12135);
    EXPECT_STREQ(refused.Get().second.Message(), "enqueue failed, queue maybe full");
    // Space 30 shares queue 0 with every creation.
    bool called = false;
    // No space 30 exists, yet the answer is the refusal by the queue and not the -13242 of an
    // unknown space. The lookup of the space thus comes after the change has been queued.
    spaces()->ModifySpaceConfig(30, {{"topo_limit", "4"}}, [&](common::Error err) {
      called = true;
      EXPECT_EQ(err.Code(), -12135);
    });
    EXPECT_TRUE(called);
  }
  // Once the queue has drained, creation works again.
  ExpectCreated(Create("b"), 2, 0);
}

// Pool id, available, total, topology id.
using PoolCap = store::cc::PoolCapacityInfo;

TEST_F(SpaceMgrTest, Capacities) {
  // Pools 1 and 2 report the same numbers and share topology 7, while pool 3 stands alone in
  // topology 9. This is what separates a sum over pools from a sum over topologies.
  chunks_->capacities = {
      {1, PoolCap{1, 40, 100, 7}}, {2, PoolCap{2, 40, 100, 7}}, {3, PoolCap{3, 20, 50, 9}}};
  chunks_->cluster_total = 5000;
  chunks_->cluster_available = 1000;
  chunks_->topology_of = {{1, 7}, {2, 7}, {3, 9}};
  ASSERT_EQ(Create("pools").first, 1u);
  ASSERT_EQ(Create("empty").first, 2u);
  ASSERT_TRUE(std::get<0>(AddPools(1, {1, 2, 3})).Ok());

  const CapResult with_pools = Cap(1);
  ASSERT_TRUE(with_pools.second.Ok());
  // Each topology counts once: 100 for pools 1 and 2 together plus 50 for pool 3 makes 150, and 40
  // plus 20 makes 60 available. Adding up the pools would give 250 and 100. All three pools are
  // still listed.
  EXPECT_EQ(with_pools.first.total_capacity, 150);
  EXPECT_EQ(with_pools.first.available_capacity, 60);
  EXPECT_EQ(with_pools.first.pools.size(), 3u);
  const CapResult without = Cap(2);
  ASSERT_TRUE(without.second.Ok());
  EXPECT_EQ(without.first.total_capacity, 0);
  // Space 0 gets the code of an unknown space here, whereas changes and pool additions answer
  // -13259 for it.
  EXPECT_EQ(Cap(0).second.Code(), -13242);

  Outcome<CapResult> cluster;
  spaces()->GetClusterCap([cluster](const SpaceCap& cap, common::Error err) { cluster.Set({cap, err}); });
  EXPECT_EQ(cluster.Get().first.cluster_total_capacity, 5000);

  // One failing pool out of three fails the whole capacity query with that pool's code; no partial
  // sum is passed off as the space's capacity.
  chunks_->failing_pools[2] = -77;
  EXPECT_EQ(Cap(1).second.Code(), -77);
}

// The registry with the real chunk manager (ChunkMgrImpl over SafeChunkClient) and a simulated chunk
// master holding pools 1 and 2: pool additions and capacities come from the chunk store.
class SpaceOverChunkMasterTest : public SpaceMgrTest {
 protected:
  // The order matters: the simulated master has to run and its address has to be in the client
  // options before a chunk manager is created. The factory is reset after the base set-up, and the
  // registry is then built again, so that it gets the real chunk manager.
  void SetUp() override {
    sim::ChunkMasterSim::Pool one;
    one.id = 1;
    one.vdisks = {"10.4.0.1:9100"};
    one.total_capacity = 8ULL << 40;
    one.available_capacity = 6ULL << 40;
    sim::ChunkMasterSim::Pool two = one;
    two.id = 2;
    master_ = std::make_unique<sim::ChunkMasterSim>("127.0.43.8:0", std::vector<sim::ChunkMasterSim::Pool>{one, two});
    ASSERT_TRUE(master_->Start().Ok());
    // The process set-up runs once; the manager's client then takes the simulated master.
    store::cc::ChunkClientSetUseBrpc();
    ASSERT_EQ(store::cc::ChunkClient::GlobalInit(12), 0);
    store::cc::ChunkClientOptions::GetInstance()->cm_addr_list = {master_->name()};
    ASSERT_NO_FATAL_FAILURE(SpaceMgrTest::SetUp());
    communal::chunkmgr::Factory::GetInstance()->ResetFactor();
    ASSERT_NO_FATAL_FAILURE(InitRegistry());
  }
  // Counts the requests the simulated master received for one method number, so a test can tell an
  // answer fetched from the master from one that never left the process.
  int Calls(int method) const {
    int n = 0;
    for (const sim::ChunkMasterSim::Request& r : master_->requests()) n += r.method == method;
    return n;
  }

  std::unique_ptr<sim::ChunkMasterSim> master_;
};

TEST_F(SpaceOverChunkMasterTest, PoolsAndCapacitiesComeFromTheChunkMaster) {
  ASSERT_EQ(Create("a").first, 1u);
  // The default limit of 3 applies, and the two pools, which name the same vdisk, count as one
  // topology.
  ExpectPool(AddPools(1, {1, 2}), 0, 3, 1);
  EXPECT_GE(Calls(6), 1);  // the pool cache was refreshed from the master's list
  SpaceConfig config;
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.data_pools, (std::vector<int32_t>{1, 2}));

  const CapResult cap = Cap(1);
  ASSERT_TRUE(cap.second.Ok()) << cap.second;
  EXPECT_EQ(cap.first.pools.size(), 2u);
  EXPECT_GT(cap.first.total_capacity, 0);
  EXPECT_GE(Calls(8), 1);
}

TEST_F(SpaceMgrTest, UsageOfFailingSpaces) {
  chunks_->capacities = {{20, PoolCap{20, 50, 100, 1}}, {40, PoolCap{40, 50, 100, 2}}};
  ASSERT_NO_FATAL_FAILURE(StoreConfig(4, "four", {40}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(2, "two", {20}));
  ASSERT_TRUE(Reload().Ok());
  struct Case {
    std::map<int, int> failing;
    size_t usages;
    int code;
  };
  // If every space fails, there is no usage to return and the answer is an error: -20, from space
  // 2, although space 4 was stored first. If just space 4 fails, it is left out, and the usage of
  // space 2 is returned with code 0.
  for (const Case& c : std::vector<Case>{{{{40, -40}, {20, -20}}, 0, -20}, {{{40, -40}}, 1, 0}}) {
    LogCapture capture;
    chunks_->failing_pools = c.failing;
    const UsageResult result = Usage();
    EXPECT_EQ(result.first.size(), c.usages);
    EXPECT_EQ(result.second.Code(), c.code);
    // The summary of failures is logged when no space could be measured, and it begins with space
    // 2.
    EXPECT_EQ(capture.Count("List space usage failed: {2: {code: -20"), c.usages == 0 ? 1 : 0);
  }
  // The selection passes the failure on.
  chunks_->failing_pools = {{40, -40}, {20, -20}};
  EXPECT_EQ(Select().second.Code(), -20);
}

TEST_F(SpaceMgrTest, SelectionWithoutAndWithSpaces) {
  const Outcome<UsageResult> none;
  spaces()->ListSpaceUsage([none](const std::vector<SpaceUsage>& u, common::Error err) {
    none.Set({u, err});
  });
  // Without spaces there is nothing to ask the chunk store, so the answer has arrived by the time
  // the call returns.
  EXPECT_TRUE(none.done());
  EXPECT_EQ(none.Get().second.Code(), -13243);
  ExpectCreated(Select(), 0, -13243);

  // Neither space holds a region: each is measured against 2^30 bytes.
  chunks_->capacities = {{1, PoolCap{1, 10, 2147483648ULL, 1}}, {2, PoolCap{2, 5, 4294967296ULL, 2}}};
  chunks_->topology_of = {{1, 1}, {2, 2}};
  ASSERT_EQ(Create("small").first, 1u);
  ASSERT_EQ(Create("large").first, 2u);
  ASSERT_TRUE(std::get<0>(AddPools(1, {1})).Ok());
  ASSERT_TRUE(std::get<0>(AddPools(2, {2})).Ok());
  LogCapture capture;
  // The totals are 2 and 4 times 2^30 bytes, and the space with the larger total is chosen. The
  // available figures, 10 and 5, point the other way, so a choice by free capacity would fail
  // here.
  ExpectCreated(Select(), 2, 0);
  EXPECT_EQ(capture.Count("select space=2: total_region_count=0 total_region_size=0"), 1);
}

// What an earlier leader left: two spaces made by a manager, their stored views, region records
// (one without slot, one whose slot no space holds) and GC-server keys (three of them malformed).
class LoadTest : public SpaceMgrTest {
 protected:
  // The configurations are written by a manager, while views, regions and GC-server keys go
  // directly to the store. The tests call Reload to bring them into memory, and may first change
  // the store further.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SpaceMgrTest::SetUp());
    chunks_->topology_of = {{1, 1}, {2, 1}};
    ASSERT_EQ(Create("one").first, 1u);
    ASSERT_EQ(Create("two").first, 2u);
    ASSERT_TRUE(std::get<0>(AddPools(1, {1, 2})).Ok());
    ASSERT_TRUE(Modify(2, {{"cpu_model", "m2"}}).Ok());
    // Taken after the pool addition and the change, so the comparison after the reload covers
    // pools, attributes and versions as they were last written.
    written_ = spaces()->ListSpaceConfig();
    ASSERT_TRUE(db()->WriteSpaceSlotView(
                        1, ViewOf(5, {{"10.0.0.1:8000", {1, 2, 3, 4}}, {"10.0.0.2:8000", {5, 6, 7, 8}}}))
                    .Ok());
    ASSERT_TRUE(db()->WriteSpaceSlotView(2, ViewOf(3, {{"10.0.1.1:8000", {9, 10}}})).Ok());
    // The arguments are the region's serial number, its slot and its size. Region 13 has no slot,
    // 20 sits in space 2, 21 names a slot that neither view contains, and 22 sits in space 1.
    StoreRegion(13, 0, 100);
    StoreRegion(20, 9, 50);
    StoreRegion(21, 999, 70);
    StoreRegion(22, 2, 30);
    // A well-formed key ends in a space id and an address with a port. The first three qualify,
    // even the one whose value is no known state. The last three fail in different ways: a space
    // id that is no number, an address without a port, and an extra path element.
    Put("/tarn/qz/space/gcs/1/10.0.0.9:7000", "in");
    Put("/tarn/qz/space/gcs/2/10.0.0.8:7000", "NORMAL");
    Put("/tarn/qz/space/gcs/2/10.0.0.7:7000", "busy");
    Put("/tarn/qz/space/gcs/x/10.0.0.6:7000", "in");
    Put("/tarn/qz/space/gcs/1/10.0.0.6", "in");
    Put("/tarn/qz/space/gcs/1/10.0.0.6:7000/extra", "in");
  }

  std::vector<SpaceConfig> written_;
};

// The listing's order is not relied on; both lists are sorted by id before they are compared
// pairwise.
bool ById(const SpaceConfig& a, const SpaceConfig& b) { return a.space_id < b.space_id; }

TEST_F(LoadTest, LoadGivesBackWhatWasStored) {
  LogCapture capture;
  ASSERT_TRUE(Reload().Ok());

  // Compared in their stored form: an architecture read back carries the text it was stored as.
  std::vector<SpaceConfig> loaded = spaces()->ListSpaceConfig();
  std::sort(loaded.begin(), loaded.end(), ById);
  std::sort(written_.begin(), written_.end(), ById);
  ASSERT_EQ(loaded.size(), written_.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(ToProtobuf(loaded[i]).SerializeAsString(), ToProtobuf(written_[i]).SerializeAsString())
        << loaded[i];
  }

  EXPECT_EQ(spaces()->GetViewVersion(1), 5);
  EXPECT_EQ(spaces()->GetViewVersion(2), 3);
  SlotViewData view;
  ASSERT_TRUE(spaces()->GetSpaceView(1, &view).Ok());
  ASSERT_EQ(view.servers.size(), 2u);
  EXPECT_EQ(view.servers[0].server.addr.as_str(), "10.0.0.1:8000");
  EXPECT_EQ(view.servers[0].server.hostname, "host-10.0.0.1:8000");
  // Server and slot states are not part of what the view gives back, so they start as undefined
  // after a load.
  EXPECT_EQ(view.servers[0].server.state, kServerState_Undefined);
  EXPECT_EQ(view.servers[1].slots, (std::set<int>{5, 6, 7, 8}));
  EXPECT_EQ(view.slot_states.size(), 8u);
  EXPECT_EQ(view.slot_states.at(1), AdaptiveSlotState(slotmasterpb::SlotStatus_State_UNDEFINED));
  SpaceID space = 0;
  ASSERT_TRUE(spaces()->GetSlotServerSpace(ServerAddress("10.0.1.1:8000"), &space));
  EXPECT_EQ(space, 2u);

  struct RegionCase {
    int64_t sn;
    bool found;
    int slot;
    SpaceID space;
  };
  // Region 13 was stored without a slot and ends up on slot 6 of space 1. For region 21 the lookup
  // fails, and both results keep the zeros they started with.
  for (const RegionCase& c :
       std::vector<RegionCase>{{13, true, 6, 1}, {20, true, 9, 2}, {21, false, 0, 0}, {22, true, 2, 1}}) {
    int slot = 0;
    SpaceID in = 0;
    EXPECT_EQ(spaces()->QueryRegionSlot(c.sn, &slot, &in), c.found) << c.sn;
    EXPECT_EQ(slot, c.slot) << c.sn;
    EXPECT_EQ(in, c.space) << c.sn;
  }
  uint32_t count = 0;
  int64_t size = 0;
  ASSERT_TRUE(spaces()->CountSpaceRegionUsage(1, &count, &size).Ok());
  // Regions 13 and 22 make up space 1, with 100 + 30 = 130. Region 13 counts although its slot was
  // assigned during the load.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, 130);

  std::map<std::string, ServerState> gc_servers;
  for (SpaceID id : {1u, 2u}) {
    SpaceStatus status;
    ASSERT_TRUE(spaces()->GetSpaceStatus(id, &status).Ok());
    for (const ServerStatus& server : status.gc_servers) {
      gc_servers[std::to_string(id) + "/" + server.addr.as_str()] = server.state;
    }
  }
  // State text is read without regard to case, as "NORMAL" shows. The unknown text "busy" keeps
  // the server in the list with an undefined state instead of dropping it.
  EXPECT_EQ(gc_servers, (std::map<std::string, ServerState>{{"1/10.0.0.9:7000", kServerState_In},
                                                            {"2/10.0.0.8:7000", kServerState_Normal},
                                                            {"2/10.0.0.7:7000", kServerState_Undefined}}));

  // A line per restored region (the one without slot names the slot it was given), and the summary.
  EXPECT_EQ(capture.Count("Restore Space:1 gave "), 1);
  EXPECT_EQ(capture.Count("Restore Space:1 has region:13, slot:6, total slots:8"), 1);
  // Counting the bare prefix as well rules out further lines of the same kind for other regions.
  EXPECT_EQ(capture.Count("Restore Space:1 has region:"), 1);
  for (const char* line : {"Restore region_sn:13 slot:6", "Restore region_sn:22 slot:2", "Restore region_sn:20 slot:9"}) {
    EXPECT_EQ(capture.Count(line), 1) << line;
  }
  EXPECT_EQ(capture.Count("Restore region_sn:"), 3);
  EXPECT_EQ(capture.Count("Restore region:21 skipped"), 1);
  EXPECT_EQ(capture.Count("Restore gcserver key:/tarn/qz/space/gcs/"), 3);
  EXPECT_EQ(capture.Count("skipped 1 regions whose slot no space holds, 0 regions without slot that space 1 "
                          "cannot take, 3 malformed GC-server keys"),
            1);

  // Loaded ids are not handed out again.
  EXPECT_EQ(Create("three").first, 3u);
}

TEST_F(LoadTest, RegionLookupsAndSlotSets) {
  ASSERT_TRUE(Reload().Ok());
  // Deletion follows the list's first serial number only.
  spaces()->DeleteRegions({999, 13});
  EXPECT_TRUE(spaces()->QueryRegionSlot(13, nullptr));
  // Region 13 is in space 1 and region 20 in space 2: the first is removed, and the second stays.
  spaces()->DeleteRegions({13, 20});
  EXPECT_FALSE(spaces()->QueryRegionSlot(13, nullptr));
  EXPECT_TRUE(spaces()->QueryRegionSlot(20, nullptr));
  std::set<int64_t> regions;
  EXPECT_EQ(spaces()->ListSpaceRegions(0, &regions).Code(), -13259);
  ASSERT_TRUE(spaces()->ListSpaceRegions(1, &regions).Ok());
  EXPECT_EQ(regions, (std::set<int64_t>{22}));

  // A configured space without a view places nothing; an unknown one is refused.
  ASSERT_EQ(Create("three").first, 3u);
  std::vector<RegionInfo> batch(2);
  // Success does not mean that a slot was assigned: with no slots to choose from, slot_sn stays 0,
  // and the caller has to look at it.
  EXPECT_TRUE(spaces()->AssginSlotToRegion(3, {}, &batch).Ok());
  EXPECT_EQ(batch[0].slot_sn, 0);
  EXPECT_EQ(spaces()->AssginSlotToRegion(9, {}, &batch).Code(), -13242);
  std::set<int> slots;
  EXPECT_FALSE(spaces()->GetSpaceSlots(3, &slots));
  spaces()->AddRegionMapSlots(3, 20, 21);
  EXPECT_TRUE(spaces()->AssginSlotToRegion(3, {20}, &batch).Ok());
  EXPECT_EQ(batch[0].slot_sn, 21);
  EXPECT_EQ(batch[1].slot_sn, 21);

  // New slots enter as DOWN; a slot that has a state keeps it.
  spaces()->UpdateSlotState(5, slotmasterpb::SlotStatus_State_READY);
  spaces()->AddSpaceSlots(1, {5, 40});
  std::map<int, AdaptiveSlotState> states;
  ASSERT_TRUE(spaces()->GetSpaceSlotStates(1, &states));
  EXPECT_EQ(states.at(5), AdaptiveSlotState(slotmasterpb::SlotStatus_State_READY));
  EXPECT_EQ(states.at(40), AdaptiveSlotState(slotmasterpb::SlotStatus_State_DOWN));
  // GetSpaceSlots adds to the caller's set and does not clear it: slots 1 to 8, the new 40 and the
  // 100 put in here make 10.
  slots = {100};
  ASSERT_TRUE(spaces()->GetSpaceSlots(1, &slots));
  EXPECT_EQ(slots.size(), 10u);
}

TEST_F(LoadTest, SlotlessRegionsNeedSlotsInSpaceOne) {
  // The new view of space 1 has no servers, hence no slots to give to regions stored without one.
  ASSERT_TRUE(db()->WriteSpaceSlotView(1, ViewOf(6, {})).Ok());
  StoreRegion(-3, 0, 10);
  LogCapture capture;
  ASSERT_TRUE(Reload().Ok());
  EXPECT_FALSE(spaces()->QueryRegionSlot(13, nullptr));
  EXPECT_FALSE(spaces()->QueryRegionSlot(-3, nullptr));
  // Region 22's slot 2 and 20's slot 9: 2 is no longer held, 9 still is.
  EXPECT_TRUE(spaces()->QueryRegionSlot(20, nullptr));
  // Regions 21 and 22 have slots that no view contains any longer; regions 13 and -3 have none and
  // cannot be given one. None of this fails the load.
  EXPECT_EQ(capture.Count("skipped 2 regions whose slot no space holds, 2 regions without slot"), 1);
}

TEST_F(LoadTest, UnusableConfigurationFailsTheLoad) {
  for (const std::string& value : {std::string("\xff\xfe not a record", 16), std::string()}) {
    Put("/tarn/qz/space/config/4", value);
    const common::Error err = Reload();
    // One unusable record fails the whole load, and the message names its key. The two good
    // configurations are not offered either, so a space cannot go missing unnoticed.
    EXPECT_EQ(err.Code(), -13203);
    EXPECT_NE(std::string(err.Message()).find("/tarn/qz/space/config/4"), std::string::npos) << err.Message();
    EXPECT_TRUE(spaces()->ListSpace().empty());
  }
}

TEST_F(LoadTest, NothingButViewsIsNoSpace) {
  // Both views remain in the store. The load succeeds all the same, and the spaces are unknown
  // afterwards: the configuration is what makes a space exist, not its view.
  for (SpaceID id : {1u, 2u}) {
    ASSERT_TRUE(
        client_->kv()->Delete(ToBytes("/tarn/qz/space/config/" + std::to_string(id)), {}).Get().error.Ok());
  }
  LogCapture capture;
  ASSERT_TRUE(Reload().Ok());
  EXPECT_EQ(capture.Count("Current cluster has no space..."), 1);
  SlotViewData view;
  EXPECT_EQ(spaces()->GetSpaceView(1, &view).Code(), -13242);
}

TEST_F(LoadTest, ServerAndSlotStatesLiveInMemory) {
  ASSERT_TRUE(Reload().Ok());
  const ServerAddress server("10.0.0.2:8000");
  // Starts from a state that is not expected, so the check shows that the query really wrote the
  // variable.
  ServerState state = kServerState_Fault;
  ASSERT_TRUE(spaces()->QuerySlotServerStatus(1, server, &state).Ok());
  EXPECT_EQ(state, kServerState_Undefined);
  ASSERT_TRUE(spaces()->UpdateSlotServerStatus(1, server, kServerState_Normal).Ok());
  // Setting the state a server already has is no error.
  ASSERT_TRUE(spaces()->UpdateSlotServerStatus(1, server, kServerState_Normal).Ok());
  ASSERT_TRUE(spaces()->QuerySlotServerStatus(1, server, &state).Ok());
  EXPECT_EQ(state, kServerState_Normal);
  // A state change does not produce a new view: the version is still the stored 5.
  EXPECT_EQ(spaces()->GetViewVersion(1), 5);
  // The server belongs to space 1, so naming it under space 2 is refused, with a code different
  // from that of an unknown space.
  EXPECT_EQ(spaces()->UpdateSlotServerStatus(2, server, kServerState_Normal).Code(), -13250);
  EXPECT_EQ(spaces()->QuerySlotServerStatus(9, server, &state).Code(), -13242);

  std::vector<SlotServerSlots> servers;
  int64_t version = 0;
  int slots = 0;
  spaces()->GetAllSlotServerSlots(&servers, &version, &slots);
  EXPECT_EQ(servers.size(), 3u);
  // Three servers and 8 + 2 = 10 slots are totals over both spaces, but the version is not a sum:
  // it is 5, the higher of the two views' versions 5 and 3.
  EXPECT_EQ(version, 5);
  EXPECT_EQ(slots, 10);

  spaces()->UpdateSlotState(7, slotmasterpb::SlotStatus_State_UP);
  spaces()->UpdateSlotState(999, slotmasterpb::SlotStatus_State_UP);
  // An entry already in the caller's map is left alone: slot 7 stays READY although the manager
  // has it as UP, and just the missing slots are filled in. A caller who wants current states has
  // to pass an empty map, as the second query does.
  std::map<int, AdaptiveSlotState> states{{7, slotmasterpb::SlotStatus_State_READY}};
  ASSERT_TRUE(spaces()->GetSpaceSlotStates(1, &states));
  EXPECT_EQ(states.at(7), AdaptiveSlotState(slotmasterpb::SlotStatus_State_READY));
  EXPECT_EQ(states.size(), 8u);
  states.clear();
  ASSERT_TRUE(spaces()->GetSpaceSlotStates(1, &states));
  EXPECT_EQ(states.at(7), AdaptiveSlotState(slotmasterpb::SlotStatus_State_UP));
  // No space holds slot 999, so the update for it was ignored and created no entry.
  EXPECT_EQ(states.count(999), 0u);
  // Nothing of this reached the store.
  EXPECT_EQ(Etcdctl("/tarn/qz/state/slots/7"), "");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
