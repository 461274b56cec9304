// Servers in spaces through the registry's space manager against a real etcd: slot servers joining
// with fresh slot numbers and leaving, slot moves, faults and the takeover of a server's slots, the
// exchange of a server that comes back, the notices the servers are sent (recorded, not sent), GC
// servers in spaces, and additions of one-space items (pools, slot servers, GC servers) that race
// across spaces or wait on a slow coordinator.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/integration/space_mgr_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using testutil::FakeFaultRecorder;
using testutil::Outcome;
using testutil::PoolResult;
using testutil::PutFailingClient;
using testutil::SlotNotice;
using testutil::SpaceMgrFixture;

using Slots = std::set<int>;
using Servers = std::vector<std::pair<std::string, Slots>>;

// Drives the space manager through its callback calls and compares the view in etcd, the view in
// memory and the slot states that come with them. Begin starts a queued change and returns its
// Outcome; Await also blocks on it, and the fixture's short methods bind the arguments. SetUpSpace
// fills the store, loads it and only then sets server states, since a load leaves them undefined.
// Half-done writes are made repeatable by a client that fails or holds the put of one named key.
// Cases in one test share the recording stream table, so each must drain it before the next counts
// notices.
const std::string kA = "10.0.0.1:8000";
const std::string kB = "10.0.0.2:8000";
const std::string kC = "10.0.0.3:8000";
const std::string kD = "10.0.0.4:8000";
const std::string kX = "10.0.0.9:8000";
// Never placed in a view, so calls that name it show how an unregistered server is refused.
const std::string kUnknown = "10.9.9.9:8000";

// How long an addition may take while another space's coordinator write is held: far below the
// held write's release, far above a free addition.
constexpr std::chrono::seconds kFree{5};

// Both ends are included: Range(10, 19) holds ten slots. A last below first gives an empty set.
Slots Range(int first, int last) {
  Slots slots;
  for (int slot = first; slot <= last; ++slot) slots.insert(slot);
  return slots;
}

std::vector<ServerAddress> Addresses(const std::vector<std::string>& texts) {
  std::vector<ServerAddress> addresses;
  for (const std::string& text : texts) addresses.emplace_back(text);
  return addresses;
}

std::map<std::string, Slots> SlotsOf(const SlotViewData& view) {
  std::map<std::string, Slots> slots;
  // Keeps servers without slots as entries with an empty set, so a comparison can tell an emptied
  // server from a removed one.
  for (const ServerSlots& entry : view.servers) slots[entry.server.addr.as_str()] = entry.slots;
  return slots;
}

class SpaceServersTest : public SpaceMgrFixture {
 protected:
  using Start = std::function<void(const SpaceMgr::DoneCallback&)>;

  // Starts a queued change; the outcome is its callback's error.
  static Outcome<common::Error> Begin(const Start& start) {
    Outcome<common::Error> outcome;
    // The callback may run on this thread before start returns, or later on a pool thread; the
    // shared state of the copied outcome covers both.
    start([outcome](common::Error err) { outcome.Set(err); });
    return outcome;
  }
  // Must not be used while the change's own write is held, since it blocks until the callback;
  // such tests use Begin and release the write first.
  static common::Error Await(const Start& start) { return Begin(start).Get(); }

  common::Error AddServers(SpaceID space, const std::vector<std::string>& servers) {
    return Await([&](const auto& done) { spaces()->AddSlotServerList(space, Addresses(servers), done); });
  }
  common::Error Remove(const std::string& server) {
    return Await([&](const auto& done) { spaces()->CmdRemoveSlotServer(ServerAddress(server), done); });
  }
  // Acts on space 1 only, as Fault does; the other helpers take the space or find it by the
  // server.
  common::Error Move(int slot, const std::string& from, const std::string& to) {
    return Await([&](const auto& done) {
      spaces()->MigrateSlotChangeView(1, slot, ServerAddress(from), ServerAddress(to), done);
    });
  }
  common::Error Fault(const std::string& server) {
    return Await([&](const auto& done) { spaces()->FaultSlotServer(1, ServerAddress(server), done); });
  }
  common::Error Exchange(SpaceID space, const std::string& server) {
    return Await(
        [&](const auto& done) { spaces()->SlotServerExchangeSlots(space, ServerAddress(server), done); });
  }
  common::Error AddGc(SpaceID space, const std::vector<std::string>& servers) {
    return Await([&](const auto& done) { spaces()->AddGcServerList(space, Addresses(servers), done); });
  }

  static SpaceConfig Config(SpaceID id, int32_t worker_slots = 24, int32_t slot_limit = 48) {
    SpaceConfig config;
    config.space_id = id;
    config.space_name = "space" + std::to_string(id);
    config.meta_fs = "fs1";
    config.meta_pool_id = 11;
    config.create_init();
    // These follow create_init(), so the test's settings win. With the defaults a joining server
    // takes 24 slot numbers and the limit for takeovers is 48 slots per server.
    config.ss_worker_slot = worker_slots;
    config.ss_slot_limit = slot_limit;
    return config;
  }
  // Space 1 with `config`'s settings and the stored view, loaded, the listed servers in their states
  // (the others stay undefined, as after a load); the max slot number stored is 1024.
  void SetUpSpace(const SpaceConfig& config, int64_t version, const Servers& servers,
                  const std::map<std::string, ServerState>& states,
                  std::shared_ptr<common::coordinator::Client> client = nullptr) {
    // The order matters: the store is wiped and filled before Load reads it, and states are set
    // after Load because they belong to servers the manager already knows. Each call starts from a
    // clean store, which lets a table of cases run within one test.
    ASSERT_NO_FATAL_FAILURE(Wipe());
    ASSERT_NO_FATAL_FAILURE(StoreConfig(config));
    // Without servers no view is written at all, and `version` has no effect.
    if (!servers.empty()) {
      ASSERT_TRUE(db()->WriteSpaceSlotView(config.space_id, ViewOf(version, servers)).Ok());
    }
    // New slot numbers start after this one, so the first fresh slot in most tests is 1025.
    ASSERT_NO_FATAL_FAILURE(Put(keys::kMaxSlot, "1024"));
    ASSERT_NO_FATAL_FAILURE(InitRegistry(client));
    ASSERT_TRUE(spaces()->Load().Ok());
    for (const auto& [server, state] : states) {
      ASSERT_TRUE(spaces()->UpdateSlotServerStatus(config.space_id, ServerAddress(server), state).Ok());
    }
  }

  SlotViewData Memory(SpaceID space) {
    SlotViewData view;
    EXPECT_TRUE(spaces()->GetSpaceView(space, &view).Ok());
    return view;
  }
  ServerState StateOf(SpaceID space, const std::string& server) {
    ServerState state = kServerState_Undefined;
    EXPECT_TRUE(spaces()->QuerySlotServerStatus(space, ServerAddress(server), &state).Ok());
    return state;
  }
  Slots SlotStates(SpaceID space) {
    std::map<int, AdaptiveSlotState> states;
    spaces()->GetSpaceSlotStates(space, &states);
    Slots slots;
    // Only the slot numbers are kept; a test that cares about a state's value queries the manager
    // itself.
    for (const auto& entry : states) slots.insert(entry.first);
    return slots;
  }
  // The slots on which a batch of `count` new regions is placed.
  Slots PlacedSlots(SpaceID space, int count) {
    std::vector<RegionInfo> batch(static_cast<size_t>(count));
    // Gives each region its own serial number, from 5000 up, well away from the one region record
    // that a test stores.
    for (int i = 0; i < count; ++i) batch[static_cast<size_t>(i)].region_sn = 5000 + i;
    EXPECT_TRUE(spaces()->AssginSlotToRegion(space, {}, &batch).Ok());
    Slots slots;
    // Duplicates collapse in the set. A comparison with all slots therefore needs a batch larger
    // than the number of slots, such as 200 regions for 50 slots.
    for (const RegionInfo& region : batch) slots.insert(region.slot_sn);
    return slots;
  }
};

// ---- membership ----

TEST_F(SpaceServersTest, AddedServersTakeFreshSlotsAfterTheStoredMaximum) {
  struct Case {
    int indexserver_slot;
    int first;
  };
  // With 0 the range starts right after the stored 1024. With 1025 that number belongs to the
  // index server, so the range moves up by one to 1026 instead of handing it out.
  for (const Case& c : {Case{0, 1025}, Case{1025, 1026}}) {
    SCOPED_TRACE(c.indexserver_slot);
    ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 5, {{kA, {1, 2}}}, {}));
    spaces()->SetIndexserverSlot(c.indexserver_slot);
    LogCapture capture;
    // An address named twice joins once.
    ASSERT_TRUE(AddServers(1, {kB, kC, kB}).Ok());

    // Two servers with 24 slots each make 48 numbers: 1025 to 1072 in the first case, 1026 to 1073
    // in the second. The last one is what must be stored as the new maximum.
    const int last = c.first + 47;
    EXPECT_EQ(Etcdctl(keys::kMaxSlot), std::to_string(last));
    const std::map<std::string, Slots> expected = {
        {kA, {1, 2}}, {kB, Range(c.first, c.first + 23)}, {kC, Range(c.first + 24, last)}};
    const SlotViewData stored = Stored(1);
    // Both servers join in one view change, so the version rises by one, from 5 to 6, and not once
    // per server.
    EXPECT_EQ(stored.version, 6);
    EXPECT_EQ(SlotsOf(stored), expected);
    const SlotViewData memory = Memory(1);
    EXPECT_EQ(memory.version, 6);
    EXPECT_EQ(SlotsOf(memory), expected);
    EXPECT_EQ(StateOf(1, kB), kServerState_In);
    SpaceID space = 0;
    EXPECT_TRUE(spaces()->GetSlotServerSpace(ServerAddress(kC), &space) && space == 1);

    Slots all = Range(c.first, last);
    all.insert({1, 2});
    std::map<int, AdaptiveSlotState> states;
    ASSERT_TRUE(spaces()->GetSpaceSlotStates(1, &states));
    // A fresh slot starts in state DOWN, yet the placement below already uses it.
    EXPECT_EQ(states.at(c.first), AdaptiveSlotState(slotmasterpb::SlotStatus_State_DOWN));
    EXPECT_EQ(SlotStates(1), all);
    // The region map must cover the old slots 1 and 2 as well as the 48 new ones.
    EXPECT_EQ(PlacedSlots(1, 200), all);
    EXPECT_EQ(
        capture.Count(fmt::format("originally there was 1 slotservers, now add 2 slotserver(s), new slot "
                                  "from:{} to:{}, one slotserver take over:24 slots.",
                                  c.first, last)),
        1);
  }
}

// Checks that a refusal comes before any slot number is taken: the stored maximum stays 1024 and
// the view version 5 after each case. A manager that took the range first would lose 24 numbers
// per refused request.
TEST_F(SpaceServersTest, RefusedAdditionsApplyForNoSlot) {
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 5, {{kA, {1, 2}}}, {}));
  SpaceConfig no_worker_slots = Config(2);
  no_worker_slots.ss_worker_slot = 0;
  ASSERT_NO_FATAL_FAILURE(StoreConfig(no_worker_slots));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(Config(3)));
  // Puts kD into space 3, so that adding it to space 1 meets a member of another space.
  ASSERT_TRUE(db()->WriteSpaceSlotView(3, ViewOf(2, {{kD, {3}}})).Ok());
  ASSERT_TRUE(Reload().Ok());
  struct Case {
    SpaceID space;
    std::vector<std::string> servers;
    int code;
    std::string message;
  };
  // One bad entry refuses the whole list: kB is acceptable, but it joins neither beside an invalid
  // address nor beside kD, which space 3 holds. kA shows that a member of the same space is
  // refused with the same code.
  const std::vector<Case> cases = {
      {1, {kB, "10.0.0.2:9060"}, -13203, "slotserver '10.0.0.2:9060' address is invalid."},
      {1, {"10.0.0.2:9001"}, -13203, "slotserver '10.0.0.2:9001' address is invalid."},
      {1, {"10.0.0.2:9070"}, -13203, "slotserver '10.0.0.2:9070' address is invalid."},
      {1, {"10.0.0.2:0"}, -13203, "slotserver '10.0.0.2:0' address is invalid."},
      {1, {"0.0.0.0:8000"}, -13203, "slotserver '0.0.0.0:8000' address is invalid."},
      {2, {kB}, -13245, ""},
      {9, {kB}, -13242, "space '9' not found"},
      {1, {kB, kD}, -13249, "slotserver already exists in space"},
      {1, {kA}, -13249, "slotserver already exists in space"},
  };
  for (const Case& c : cases) {
    // The last address names the case because, in the lists of two, it is the one that causes the
    // refusal.
    SCOPED_TRACE(c.servers.back());
    const common::Error err = AddServers(c.space, c.servers);
    EXPECT_EQ(err.Code(), c.code) << err;
    // An empty expected message means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_STREQ(err.Message(), c.message.c_str());
    }
    EXPECT_EQ(Etcdctl(keys::kMaxSlot), "1024");
    EXPECT_EQ(spaces()->GetViewVersion(1), 5);
  }
  // An empty list changes nothing.
  EXPECT_TRUE(AddServers(1, {}).Ok());
  EXPECT_EQ(spaces()->GetViewVersion(1), 5);
}

TEST_F(SpaceServersTest, FailedViewWriteLeavesNoSlotThatNoServerHolds) {
  auto failing = std::make_shared<PutFailingClient>(client_);
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 5, {{kA, {1, 2}}}, {}, failing));
  // Only the put of the view fails; the new maximum goes to another key and is stored before it.
  failing->FailNextPut("/tarn/qz/space/view/1");
  const common::Error err = AddServers(1, {kB});
  EXPECT_EQ(err.Code(), -1);
  // rfind from position 0 tests for a prefix. The version named is 6, the one the write would have
  // made, while memory stays at 5.
  EXPECT_EQ(std::string(err.Message()).rfind("write space: '1' view version: 6, ", 0), 0u) << err.Message();

  EXPECT_EQ(SlotsOf(Memory(1)), (std::map<std::string, Slots>{{kA, {1, 2}}}));
  EXPECT_EQ(Memory(1).version, 5);
  // Slots 1025 to 1048 must be gone from the slot states too, or regions could be placed on slots
  // that no server holds.
  EXPECT_EQ(SlotStates(1), (Slots{1, 2}));
  EXPECT_EQ(PlacedSlots(1, 20), (Slots{1, 2}));
  // The applied range is spent; the next addition of the same server starts after it.
  EXPECT_EQ(Etcdctl(keys::kMaxSlot), "1048");
  ASSERT_TRUE(AddServers(1, {kB}).Ok());
  // The first attempt used up 1025 to 1048, so the second gets 24 numbers from 1049. Reusing the
  // lost range is not expected.
  EXPECT_EQ(SlotsOf(Stored(1)).at(kB), Range(1049, 1072));
}

// Two spaces race for the same address, and exactly one may win. The rounds use a new address
// each, because the outcome depends on timing and one round might not make the calls overlap.
TEST_F(SpaceServersTest, AnAddressJoinsOneSpace) {
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1, 2), 0, {}, {}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(Config(2, 2)));
  ASSERT_TRUE(Reload().Ok());
  for (int round = 0; round < 10; ++round) {
    const std::string server = "10.0.1." + std::to_string(round + 1) + ":8000";
    common::Error results[2];
    // Each thread writes its own element, and both are joined before either is read, so the array
    // needs no lock.
    std::thread first([&] { results[0] = AddServers(1, {server}); });
    std::thread second([&] { results[1] = AddServers(2, {server}); });
    first.join();
    second.join();
    const bool first_won = results[0].Ok();
    ASSERT_NE(first_won, results[1].Ok()) << server << ": " << results[0] << " " << results[1];
    // The index picks the loser: when the first call won, the second element holds the refusal.
    EXPECT_EQ(results[first_won ? 1 : 0].Code(), -13249);
  }
  // Ten rounds with one winner each leave ten servers in the two stored views together, however
  // they are split.
  EXPECT_EQ(Stored(1).servers.size() + Stored(2).servers.size(), 10u);
}

// An addition of one item to a space, not waited for.
using Addition = std::function<Outcome<common::Error>(SpaceMgr*, SpaceID, int item)>;

// Serves slot servers and GC servers alike; the item number is the last part of the host, so it
// must stay within 0 to 255.
std::string ItemAddress(int item) { return "10.0.2." + std::to_string(item) + ":8000"; }

// An addition that is still writing must neither block other spaces nor lose its claim on the
// item. The same three steps run for pools, slot servers and GC servers, which differ in the key
// held and in the refusal code.
TEST_F(SpaceServersTest, AHeldCoordinatorWriteKeepsNoOtherSpaceWaiting) {
  struct Kind {
    std::string name;
    std::string held_key;  // the write of item 100 to space 1
    Addition add;
    int refused;
  };
  const std::vector<Kind> kinds = {
      {"pool", "/tarn/qz/space/config/1",
       [](SpaceMgr* spaces, SpaceID space, int item) {
         Outcome<common::Error> outcome;
         // The pool callback also delivers a limit and a count; they are dropped so that the three
         // kinds share one outcome type.
         spaces->AddSpacePool(space, {item}, 0,
                              [outcome](common::Error err, uint32_t, uint32_t) { outcome.Set(err); });
         return outcome;
       },
       -13245},
      {"slot server", "/tarn/qz/space/view/1",
       [](SpaceMgr* spaces, SpaceID space, int item) {
         return Begin([&](const auto& done) {
           spaces->AddSlotServerList(space, {ServerAddress(ItemAddress(item))}, done);
         });
       },
       -13249},
      {"GC server", "/tarn/qz/space/gcs/1/" + ItemAddress(100),
       [](SpaceMgr* spaces, SpaceID space, int item) {
         return Begin([&](const auto& done) {
           spaces->AddGcServerList(space, {ServerAddress(ItemAddress(item))}, done);
         });
       },
       -13249},
  };
  auto failing = std::make_shared<PutFailingClient>(client_);
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 0, {}, {}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(Config(2)));
  // The registry is brought up again so that the new manager writes through the client that can
  // hold a put, and so that its load includes space 2.
  InitRegistry(failing);
  ASSERT_TRUE(spaces()->Load().Ok());
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Has to be armed before the addition starts, or the put could pass before the hold is in
    // place.
    failing->HoldNextPut(kind.held_key);
    const Outcome<common::Error> held = kind.add(spaces(), 1, 100);
    // From here on the addition to space 1 is known to be in the middle of its write, with item
    // 100 claimed but not yet stored.
    ASSERT_TRUE(failing->WaitUntilHeld());

    const Outcome<common::Error> other = kind.add(spaces(), 2, 101);
    EXPECT_TRUE(other.WaitFor(kFree)) << "another item of another space waited on the held write";
    // Item 100 is refused for space 2 while its first addition is unfinished. Waiting for the
    // write would break the time limit, and accepting it would put one item into two spaces.
    const Outcome<common::Error> contested = kind.add(spaces(), 2, 100);
    EXPECT_TRUE(contested.WaitFor(kFree)) << "the same item of another space waited on the held write";
    // The releases come before the Get() calls, since the held addition cannot finish without
    // them.
    failing->ReleaseHeldPuts();
    EXPECT_TRUE(other.Get().Ok()) << other.Get();
    EXPECT_EQ(contested.Get().Code(), kind.refused) << contested.Get();
    EXPECT_TRUE(held.Get().Ok()) << held.Get();
    // Now the table holds it.
    EXPECT_EQ(kind.add(spaces(), 2, 100).Get().Code(), kind.refused);
  }
}

// A server can leave only when it has no slots at all, or a full run of 24 without regions. The
// view version shows whether a refusal left the view alone.
TEST_F(SpaceServersTest, Removal) {
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 5, {{kA, {1, 3, 4}}, {kB, Range(10, 19)}, {kX, {}}}, {}));
  // Sixteen worker slots give space 2 a server whose range fits its own space's setting but is
  // still refused on removal.
  ASSERT_NO_FATAL_FAILURE(StoreConfig(Config(2, 16)));
  ASSERT_TRUE(Reload().Ok());
  ASSERT_TRUE(AddServers(1, {kC}).Ok());                                // 1025..1048
  ASSERT_TRUE(AddServers(1, {kD}).Ok());                                // 1049..1072
  ASSERT_TRUE(AddServers(2, {kUnknown.substr(0, 8) + "1:8000"}).Ok());  // 1073..1088, 16 slots
  // The first eight characters of kUnknown are its host, so the appended digit makes a different
  // host, ending in 91, on the same port.
  const std::string sixteen = kUnknown.substr(0, 8) + "1:8000";
  // Slot 1050 lies in kD's range of 1049 to 1072, which makes kD the server with a region. The
  // Reload that follows lets the manager see the record.
  StoreRegion(7, 1050, 10);
  ASSERT_TRUE(Reload().Ok());

  struct Case {
    std::string server;
    SpaceID space;
    int code;
    std::string message;
  };
  // kA's slots 1, 3 and 4 have a gap and get the first message. kB's ten and the other space's
  // sixteen are unbroken runs of the wrong length and get the size message. kC passes with 24
  // empty slots and kX with none; the order counts, since the last case removes kC a second time.
  const std::vector<Case> cases = {
      {kA, 1, -1, "can not delete the slotserver, slotserver faulted, please contact professionals!"},
      {kB, 1, -1,
       "can not delete the slotserver, slotserver slots size not right, please contact professionals!"},
      {kD, 1, -1, "can not delete the slotserver, slot contain regions, please contact professionals!"},
      {kC, 1, 0, ""},
      {sixteen, 2, -1,
       "can not delete the slotserver, slotserver slots size not right, please contact professionals!"},
      {kX, 1, 0, ""},
      {kC, 1, -13250, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const int64_t version = spaces()->GetViewVersion(c.space);
    const common::Error err = Remove(c.server);
    EXPECT_EQ(err.Code(), c.code) << err;
    if (!c.message.empty()) {
      EXPECT_STREQ(err.Message(), c.message.c_str());
    }
    const bool removed = c.code == 0;
    // A removal raises the version by one in memory and in the store; a refusal changes neither.
    EXPECT_EQ(spaces()->GetViewVersion(c.space), version + (removed ? 1 : 0));
    EXPECT_EQ(Stored(c.space).version, version + (removed ? 1 : 0));
    // After -13250 the server is absent as well, because the earlier case has already removed it.
    EXPECT_EQ(SlotsOf(Stored(c.space)).count(c.server), removed || c.code == -13250 ? 0u : 1u);
  }
  // The removed server's slots left the slot states and the region map; their numbers never return.
  const Slots states = SlotStates(1);
  // 1025 and 1048 are the two ends of the range that kC held.
  EXPECT_EQ(states.count(1025) + states.count(1048), 0u);
  EXPECT_EQ(PlacedSlots(1, 300).count(1025), 0u);
  ASSERT_TRUE(AddServers(1, {kC}).Ok());
  // The highest number handed out was 1088, in space 2, so kC comes back with 1089 to 1112.
  // Numbers are shared by all spaces.
  EXPECT_EQ(SlotsOf(Stored(1)).at(kC), Range(1089, 1112));

  // A server no space knows is refused before anything is queued.
  const Outcome<common::Error> unknown = Begin([](const auto& done) {
    Tessaron::GetInstance()->space_mgr()->CmdRemoveSlotServer(ServerAddress(kUnknown), done);
  });
  // Checked right after the call returns, without waiting; together with the thread below it shows
  // that the callback ran inside the call.
  EXPECT_TRUE(unknown.done());
  EXPECT_EQ(unknown.Get().Code(), -13250);
  EXPECT_EQ(unknown.thread(), std::this_thread::get_id());
}

// ---- moves ----

TEST_F(SpaceServersTest, MovesChangeOneSlotAndNoState) {
  auto failing = std::make_shared<PutFailingClient>(client_);
  // kC is fault from the start, so it can serve as a refused source and a refused target. The
  // failing client is needed for the held write at the end.
  ASSERT_NO_FATAL_FAILURE(
      SetUpSpace(Config(1), 12, {{kA, {5, 6, 7}}, {kB, {8}}, {kC, {9}}},
                 {{kA, kServerState_Normal}, {kB, kServerState_Normal}, {kC, kServerState_Fault}}, failing));
  LogCapture capture;
  ASSERT_TRUE(Move(7, kA, kB).Ok());
  const std::map<std::string, Slots> moved = {{kA, {5, 6}}, {kB, {7, 8}}, {kC, {9}}};
  EXPECT_EQ(Stored(1).version, 13);
  EXPECT_EQ(SlotsOf(Stored(1)), moved);
  EXPECT_EQ(Memory(1).version, 13);
  EXPECT_EQ(SlotsOf(Memory(1)), moved);
  // The slot lists in the log line are those after the move: slot 7 is gone from the first and
  // present in the second.
  EXPECT_EQ(capture.Count("<space=1, view version=13> slot=7 from server=10.0.0.1:8000 slots:{5, 6}, to "
                          "server=10.0.0.2:8000 slots:{7, 8}."),
            1);

  struct Case {
    int slot;
    std::string from;
    std::string to;
    int code;
  };
  // A fault server may neither give nor take a slot (-13254), the source must hold the slot
  // (-13255: slot 8 is kB's), and both servers must be members (-13250).
  for (const Case& c : std::vector<Case>{{9, kC, kA, -13254},
                                         {5, kA, kC, -13254},
                                         {8, kA, kB, -13255},
                                         {5, kA, kUnknown, -13250},
                                         {5, kUnknown, kA, -13250}}) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(Move(c.slot, c.from, c.to).Code(), c.code);
    EXPECT_EQ(Stored(1).version, 13);
    EXPECT_EQ(SlotsOf(Memory(1)), moved);
  }

  // A state that the registration sets while the move writes the view stays.
  failing->HoldNextPut("/tarn/qz/space/view/1");
  const Outcome<common::Error> held = Begin([](const auto& done) {
    Tessaron::GetInstance()->space_mgr()->MigrateSlotChangeView(1, 8, ServerAddress(kB), ServerAddress(kA),
                                                                done);
  });
  ASSERT_TRUE(failing->WaitUntilHeld());
  ASSERT_TRUE(spaces()->UpdateSlotServerStatus(1, ServerAddress(kB), kServerState_Offline).Ok());
  ASSERT_TRUE(spaces()->UpdateSlotServerStatus(1, ServerAddress(kA), kServerState_Online).Ok());
  failing->ReleaseHeldPuts();
  ASSERT_TRUE(held.Get().Ok());
  EXPECT_EQ(StateOf(1, kB), kServerState_Offline);
  EXPECT_EQ(StateOf(1, kA), kServerState_Online);
  // Only the two moves that succeeded count: 12 became 13 and then 14.
  EXPECT_EQ(Memory(1).version, 14);
  // Covers the whole test: neither the moves nor the state updates send a slot notice.
  EXPECT_TRUE(notices_->Take().empty());
}

// ---- faults and the takeover ----

TEST_F(SpaceServersTest, ExcludedSlotsGoToTheLeastLoadedInTurn) {
  struct Case {
    std::string name;
    int32_t slot_limit;
    Servers others;
    Slots excluded;
    std::map<std::string, Slots> receivers;  // every notice, with the whole new list
    // The slots given past the limit, and the candidates passed over at it.
    int soft_limit_warnings;
    int skip_records;
  };
  // The servers hold one, two and three slots, so their order by load is kA, kB, kC.
  const Servers three = {{kA, {10}}, {kB, {20, 21}}, {kC, {30, 31, 32}}};
  Slots past_limit = Range(40, 90);
  past_limit.insert(1);
  // clang-format off
  const std::vector<Case> cases = {
      {"six slots over three", 48, three, Range(1, 6),
       {{kA, {1, 4, 10}}, {kB, {2, 5, 20, 21}}, {kC, {3, 6, 30, 31, 32}}}, 0, 0},
      {"two slots: the two least loaded", 48, three, {1, 2}, {{kA, {1, 10}}, {kB, {2, 20, 21}}}, 0, 0},
      {"past the limit once four rounds found none below it", 3, {{kA, {10}}}, Range(1, 6),
       {{kA, {1, 2, 3, 4, 5, 6, 10}}}, 4, 25},
      {"a negative limit is none", -1, {{kA, Range(40, 90)}}, {1}, {{kA, past_limit}}, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Servers servers = c.others;
    servers.emplace_back(kX, c.excluded);
    std::map<std::string, ServerState> states;
    // Each server starts normal, the excluded one too, so no case is refused for an unregistered
    // or excluded member.
    for (const auto& entry : servers) states[entry.first] = kServerState_Normal;
    ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1, 24, c.slot_limit), 7, servers, states));
    LogCapture capture;
    ASSERT_TRUE(Fault(kX).Ok());

    std::map<std::string, Slots> expected;
    for (const auto& [server, slots] : c.others) expected[server] = slots;
    // Receivers overwrite their starting lists; a server that gets nothing, such as kC in the
    // second case, keeps its old one.
    for (const auto& [server, slots] : c.receivers) expected[server] = slots;
    // The excluded server stays in the view with an empty set; the takeover does not remove it.
    expected[kX] = {};
    EXPECT_EQ(Stored(1).version, 8);
    EXPECT_EQ(SlotsOf(Stored(1)), expected);
    EXPECT_EQ(Memory(1).version, 8);
    EXPECT_EQ(SlotsOf(Memory(1)), expected);
    EXPECT_EQ(StateOf(1, kX), kServerState_Fault);
    EXPECT_EQ(StateOf(1, kA), kServerState_Normal);

    std::map<std::string, Slots> noticed;
    for (const SlotNotice& notice : notices_->Take()) {
      EXPECT_EQ(notice.view_version, 8) << notice.address;
      EXPECT_EQ(notice.meta_pool_id, 11);
      EXPECT_EQ(notice.meta_fs, "fs1");
      // emplace reports false for an address seen before, so a second notice to one server fails
      // here.
      EXPECT_TRUE(noticed.emplace(notice.address, notice.slots).second) << notice.address << " twice";
    }
    std::map<std::string, Slots> receivers;
    for (const auto& [server, slots] : c.receivers) receivers[server] = expected[server];
    // Only servers whose list grew are told. Neither kX nor an untouched server may appear.
    EXPECT_EQ(noticed, receivers);
    EXPECT_EQ(capture.Count("slots, index:"), c.soft_limit_warnings);
    EXPECT_EQ(capture.Count("slots, skip this server."), c.skip_records);
  }
}

// None of these requests moves a slot, but they differ in the mark they leave. Refusal -13252
// still marks the server, whereas -13264 and -13205 leave it normal.
TEST_F(SpaceServersTest, ExclusionRefusalsAndMarks) {
  using States = std::map<std::string, ServerState>;
  constexpr ServerState kNormal = kServerState_Normal;
  struct Case {
    std::string name;
    int32_t slot_limit;
    Servers servers;
    States states;  // unlisted servers stay undefined, as after a load
    ServerState requested;
    int code;
    ServerState after;  // the excluded server's state afterwards
  };
  constexpr ServerState kFault = kServerState_Fault;
  constexpr ServerState kOffline = kServerState_Offline;
  // clang-format off
  const std::vector<Case> cases = {
      {"one other already fault: over half", 48, {{kA, {10}}, {kB, {20}}, {kX, {1, 2}}},
       {{kA, kNormal}, {kB, kFault}, {kX, kNormal}}, kFault, -13252, kFault},
      {"alone with slots", 48, {{kX, {1}}}, {{kX, kNormal}}, kOffline, -13252, kOffline},
      {"every normal server at the limit", 1, {{kA, {10}}, {kB, {20, 21}}, {kX, {1, 2}}},
       {{kA, kNormal}, {kB, kNormal}, {kX, kNormal}}, kFault, -13264, kNormal},
      {"limit 0", 0, {{kA, {10}}, {kX, {1}}}, {{kA, kNormal}, {kX, kNormal}}, kFault, -13264, kNormal},
      {"another server still undefined after the load", 48, {{kA, {10}}, {kB, {20}}, {kX, {1}}},
       {{kB, kNormal}, {kX, kNormal}}, kFault, -13205, kNormal},
      {"another server not registered", 48, {{kA, {10}}, {kX, {1}}},
       {{kA, kServerState_In}, {kX, kNormal}}, kFault, -13205, kNormal},
      {"no slots: marked only", 48, {{kA, {10}}, {kX, {}}}, {{kA, kNormal}, {kX, kNormal}}, kOffline, 0, kOffline},
      {"fault already stays fault", 48, {{kA, {10}}, {kX, {1}}}, {{kA, kNormal}, {kX, kFault}}, kOffline, 0, kFault},
      {"offline already stays offline", 48, {{kA, {10}}, {kX, {1}}}, {{kA, kNormal}, {kX, kOffline}}, kFault, 0,
       kOffline},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1, 24, c.slot_limit), 7, c.servers, c.states));
    const common::Error err = Await([&](const auto& done) {
      // Both calls exclude kX and differ in the mark they ask for, fault or offline.
      if (c.requested == kServerState_Fault) {
        spaces()->FaultSlotServer(1, ServerAddress(kX), done);
      } else {
        spaces()->OfflineSlotServer(1, ServerAddress(kX), done);
      }
    });
    EXPECT_EQ(err.Code(), c.code) << err;
    EXPECT_EQ(StateOf(1, kX), c.after);
    std::map<std::string, Slots> before;
    for (const auto& [server, slots] : c.servers) before[server] = slots;
    EXPECT_EQ(SlotsOf(Memory(1)), before);
    EXPECT_EQ(Memory(1).version, 7);
    EXPECT_EQ(Stored(1).version, 7);
    // Drains the table as well, so a notice from one case cannot be counted in the next.
    EXPECT_TRUE(notices_->Take().empty());
  }
  // Runs on the space that the last case left behind: the server is unknown here, and the space is
  // unknown in the next call.
  EXPECT_EQ(Fault(kUnknown).Code(), -13250);
  EXPECT_EQ(Await([&](const auto& done) { spaces()->FaultSlotServer(9, ServerAddress(kX), done); }).Code(),
            -13242);
}

TEST_F(SpaceServersTest, AHeartbeatFaultIsRecordedBeforeTheTakeover) {
  struct Case {
    std::shared_ptr<FakeFaultRecorder> recorder;
    int code;
    ServerState after;
  };
  // The record is a precondition of the takeover. Without a recorder the call fails with -13001,
  // and a recorder's own error, here -7, comes back unchanged; in both cases kX stays normal and
  // keeps slot 1.
  const std::vector<Case> cases = {
      {nullptr, -13001, kServerState_Normal},
      {std::make_shared<FakeFaultRecorder>(common::Error(-7, "no record")), -7, kServerState_Normal},
      {std::make_shared<FakeFaultRecorder>(common::Error()), 0, kServerState_Fault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // One excluded server of two is not over half, so once the fault is recorded nothing else
    // stops the takeover.
    ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 7, {{kA, {10}}, {kX, {1}}},
                                       {{kA, kServerState_Normal}, {kX, kServerState_Normal}}));
    // Set for each case after the registry is up; it replaces the recorder of the case before.
    Tessaron::GetInstance()->set_slot_server_fault_recorder(c.recorder);
    const common::Error err = Await(
        [&](const auto& done) { spaces()->HandleSlotServerFault(1, kX, "heartbeat lost", 3, 9, done); });
    EXPECT_EQ(err.Code(), c.code) << err;
    EXPECT_EQ(StateOf(1, kX), c.after);
    EXPECT_EQ(SlotsOf(Memory(1)).at(kA), c.code == 0 ? (Slots{1, 10}) : (Slots{10}));
    if (c.recorder) {
      const std::vector<FakeFaultRecorder::Call> calls = c.recorder->calls();
      // One call per fault, also when the recorder answers with an error: it is not tried again.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].space_id, 1u);
      EXPECT_EQ(calls[0].address, kX);
      EXPECT_EQ(calls[0].fault_text, "heartbeat lost");
      EXPECT_EQ(calls[0].value1, 3);
      EXPECT_EQ(calls[0].value2, 9);
    }
  }
}

// ---- exchange and notices ----

TEST_F(SpaceServersTest, AReturningServerGetsItsSlotsAndTheFaultServersSlotsMove) {
  // kB comes back among kA and kC; kD is fault.
  auto failing = std::make_shared<PutFailingClient>(client_);
  // kA, kB and kC hold 2, 5 and 5 slots, and kD has ten to hand over. kB still counts as fault
  // here; the exchange has to make it normal before it can be a receiver.
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(
      Config(1), 20, {{kA, {100, 101}}, {kB, Range(110, 114)}, {kC, Range(120, 124)}, {kD, Range(1, 10)}},
      {{kA, kServerState_Normal}, {kB, kServerState_Fault}, {kC, kServerState_Online}, {kD, kServerState_Fault}},
      failing));
  failing->HoldNextPut("/tarn/qz/space/view/1");
  // Begin and not Await, because the exchange cannot finish until the test releases the held
  // write.
  const Outcome<common::Error> exchange = Begin([](const auto& done) {
    Tessaron::GetInstance()->space_mgr()->SlotServerExchangeSlots(1, ServerAddress(kB), done);
  });
  // kD registers again while its slots are being handed over: it stays normal, without slots.
  ASSERT_TRUE(failing->WaitUntilHeld());
  // Sets the state in the middle of the exchange. Its end must not bring back the fault mark that
  // kD had when the exchange began.
  ASSERT_TRUE(spaces()->UpdateSlotServerStatus(1, ServerAddress(kD), kServerState_Normal).Ok());
  failing->ReleaseHeldPuts();
  ASSERT_TRUE(exchange.Get().Ok());
  EXPECT_EQ(StateOf(1, kD), kServerState_Normal);

  // Slots 1 to 10 go round in the order kA, kB, kC: kA gets 1, 4, 7 and 10, the other two get
  // three each. kC is online and not normal, yet it receives as well.
  Slots a = {100, 101, 1, 4, 7, 10};
  Slots b = Range(110, 114);
  Slots c = Range(120, 124);
  b.insert({2, 5, 8});
  c.insert({3, 6, 9});
  const std::map<std::string, Slots> expected = {{kA, a}, {kB, b}, {kC, c}, {kD, {}}};
  EXPECT_EQ(Stored(1).version, 21);
  EXPECT_EQ(SlotsOf(Stored(1)), expected);
  EXPECT_EQ(Memory(1).version, 21);
  EXPECT_EQ(SlotsOf(Memory(1)), expected);
  EXPECT_EQ(StateOf(1, kB), kServerState_Normal);

  const std::vector<SlotNotice> notices = notices_->Take();
  // One notice to kB for its own slots and one for each of the three receivers; kD, now empty,
  // gets none.
  ASSERT_EQ(notices.size(), 4u);
  // Its own slots under the old version first, then every receiver's whole list under the new one.
  EXPECT_EQ(notices[0].address, kB);
  EXPECT_EQ(notices[0].slots, Range(110, 114));
  EXPECT_EQ(notices[0].view_version, 20);
  std::map<std::string, Slots> noticed;
  for (size_t i = 1; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].view_version, 21);
    // Collected in a map because the order among the receivers is not part of what is checked.
    noticed[notices[i].address] = notices[i].slots;
  }
  EXPECT_EQ(noticed, (std::map<std::string, Slots>{{kA, a}, {kB, b}, {kC, c}}));
}

TEST_F(SpaceServersTest, ExchangeWithoutTakeover) {
  using States = std::map<std::string, ServerState>;
  struct Case {
    std::string name;
    Servers servers;
    States states;
    size_t notices;  // kB's own, when it holds slots
  };
  // Each case leaves out the takeover for another reason. In the first, kA and kC are excluded and
  // only kB is normal, two against one. In the second, kC is still undefined after the load. In
  // the third, the fault server has nothing to give. The last has no fault server at all, and kB
  // has no slots to be told of.
  const std::vector<Case> cases = {
      {"more fault servers than normal ones",
       {{kA, {1, 2}}, {kB, {7}}, {kC, {3}}},
       {{kA, kServerState_Fault}, {kC, kServerState_Offline}},
       1},
      {"a server not registered", {{kA, {1}}, {kB, {7}}, {kC, {3}}}, {{kA, kServerState_Fault}}, 1},
      {"fault servers without slots", {{kA, {}}, {kB, {7}}}, {{kA, kServerState_Fault}}, 1},
      {"no slots and no fault server", {{kB, {}}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kB is in none of the state lists, so it starts undefined and becomes normal through the
    // exchange alone.
    ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 4, c.servers, c.states));
    ASSERT_TRUE(Exchange(1, kB).Ok());
    // Without a takeover the view is not written again, so the version stays 4 in memory and in
    // the store.
    EXPECT_EQ(Memory(1).version, 4);
    EXPECT_EQ(Stored(1).version, 4);
    EXPECT_EQ(StateOf(1, kB), kServerState_Normal);
    const std::vector<SlotNotice> notices = notices_->Take();
    ASSERT_EQ(notices.size(), c.notices);
    if (!notices.empty()) {
      EXPECT_EQ(notices[0].address, kB);
    }
  }
  EXPECT_EQ(Exchange(1, kUnknown).Code(), -13250);
  EXPECT_EQ(Exchange(9, kB).Code(), -13242);
  // A refused exchange sends nothing either.
  EXPECT_TRUE(notices_->Take().empty());
}

TEST_F(SpaceServersTest, EveryServerOfASpaceIsToldItsSlots) {
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(1), 3, {{kA, {1, 2}}, {kB, {}}, {kC, {3}}},
                                     {{kA, kServerState_Normal}, {kC, kServerState_Fault}}));
  ASSERT_TRUE(Await([&](const auto& done) { spaces()->NoticeSpaceSlotServersLoadSlots(1, done); }).Ok());
  std::map<std::string, Slots> noticed;
  for (const SlotNotice& notice : notices_->Take()) {
    EXPECT_EQ(notice.view_version, 3);
    noticed[notice.address] = notice.slots;
  }
  // Neither an empty list nor the fault state keeps a server from being told: kB gets an empty set
  // and kC its slot 3, all under the unchanged version 3.
  EXPECT_EQ(noticed, (std::map<std::string, Slots>{{kA, {1, 2}}, {kB, {}}, {kC, {3}}}));
  EXPECT_EQ(Await([&](const auto& done) { spaces()->NoticeSpaceSlotServersLoadSlots(9, done); }).Code(),
            -13242);
}

// ---- GC servers ----

TEST_F(SpaceServersTest, GcServersJoinOneSpaceByOneKey) {
  const std::string gc = "10.0.0.5:9000";
  const std::string key = "/tarn/qz/space/gcs/7/10.0.0.5:9000";
  ASSERT_NO_FATAL_FAILURE(SetUpSpace(Config(7), 0, {}, {}));
  ASSERT_NO_FATAL_FAILURE(StoreConfig(Config(4)));
  ASSERT_TRUE(Reload().Ok());

  // The repeated address makes one member, not a refusal for being in the space already.
  ASSERT_TRUE(AddGc(7, {gc, gc}).Ok());
  EXPECT_EQ(Etcdctl(key), "in");
  std::vector<ServerStatus> servers;
  ASSERT_TRUE(spaces()->ListGcServer(7, &servers).Ok());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].state, kServerState_In);

  struct Case {
    SpaceID space;
    std::vector<std::string> servers;
    int code;
    std::string message;
  };
  // The second list has a valid address before the bad one, and neither may be stored. The third
  // is empty but still refused, so the space is looked up even when there is nothing to add.
  for (const Case& c : std::vector<Case>{
           {4, {gc}, -13249, "gcserver already in space."},
           {4, {"10.0.0.6:9000", "10.0.0.6:0"}, -13203, "gcserver '10.0.0.6:0' address is invalid."},
           {9, {}, -13242, "space '9' not found"}}) {
    SCOPED_TRACE(c.message);
    const common::Error err = AddGc(c.space, c.servers);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_STREQ(err.Message(), c.message.c_str());
  }
  // Also shows that the refused lists left no key behind, including the valid address that came
  // with the invalid one.
  EXPECT_EQ(Keys().size(), 4u);  // two configurations, the max slot number, the one GC server

  // A state change stays in memory; the next load gives the stored one back.
  ASSERT_TRUE(spaces()->UpdateGcServerStatus(ServerAddress(gc), kServerState_Fault).Ok());
  ASSERT_TRUE(spaces()->ListGcServer(7, &servers).Ok());
  EXPECT_EQ(servers[0].state, kServerState_Fault);
  // The key still holds the state from the addition, which is why the load below answers In and
  // not Fault.
  EXPECT_EQ(Etcdctl(key), "in");
  ASSERT_TRUE(Reload().Ok());
  ASSERT_TRUE(spaces()->ListGcServer(7, &servers).Ok());
  EXPECT_EQ(servers[0].state, kServerState_In);
  // Space 0 is refused with a code of its own, unlike space 9 above, which is merely not found.
  EXPECT_EQ(spaces()->ListGcServer(0, &servers).Code(), -13259);

  ASSERT_TRUE(Await([&](const auto& done) { spaces()->CmdRemoveGcServer(ServerAddress(gc), done); }).Ok());
  EXPECT_EQ(Etcdctl(key), "");
  ASSERT_TRUE(spaces()->ListGcServer(7, &servers).Ok());
  EXPECT_TRUE(servers.empty());
  // A status update after the removal brings nothing back.
  EXPECT_EQ(spaces()->UpdateGcServerStatus(ServerAddress(gc), kServerState_Normal).Code(), -13242);
  ASSERT_TRUE(spaces()->ListGcServer(7, &servers).Ok());
  EXPECT_TRUE(servers.empty());
  const Outcome<common::Error> again =
      Begin([&](const auto& done) { spaces()->CmdRemoveGcServer(ServerAddress(gc), done); });
  // As with slot servers, removing an unknown one is answered inside the call, before anything is
  // queued.
  EXPECT_TRUE(again.done());
  EXPECT_EQ(again.Get().Code(), -13250);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
