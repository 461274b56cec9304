// The registry against a real etcd: its fresh values, Init with a failing chunk manager and a second
// Init, and the persistent switches: the stored text and the true word, a write to a stopped etcd, the
// GC stop before "off", restores of absent and differently spelled values, and concurrent setters.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::coordinator::etcd::testing::EtcdServer;
using testutil::MasterOverEtcdTest;

// Runs Tessaron against a live etcd from the fixture and checks a switch from two sides: what the
// getter reports from memory and what Etcdctl reads from the key. The tests that set a switch call
// Init first, which hands the registry the client its writes go through. Switches() describes the
// persistent switches as rows of callables, so one test body covers gc, control and the rest. The
// last test starts a server of its own, because it has to stop it while the fixture's stays up.
class RegistryTest : public MasterOverEtcdTest {};

// Stops nothing; answers `result` and counts its calls.
class CountingStopper : public GcTaskStopper {
 public:
  explicit CountingStopper(common::Error result) : result_(std::move(result)) {}
  // Counts before it answers, so a stop that fails is counted too. The count is a plain int
  // without a lock, which suits a test that sets the switch from one thread.
  common::Error StopAllGcServersGcTasks() override {
    ++calls;
    return result_;
  }
  int calls = 0;

 private:
  common::Error result_;
};

TEST_F(RegistryTest, FreshRegistry) {
  Tessaron registry;
  EXPECT_FALSE(registry.IsLeader());
  EXPECT_TRUE(registry.GetGcSwitch());
  EXPECT_TRUE(registry.GetControlSwitch());
  EXPECT_TRUE(registry.GetServerIoSwitch());
  EXPECT_FALSE(registry.GetStopIoSwitch());
  EXPECT_FALSE(registry.GetDirectReadChunkFlag());
  EXPECT_EQ(registry.GetReportInterval(), 60);
  EXPECT_EQ(registry.GetLeaderValue(), "");
  EXPECT_EQ(registry.space_mgr(), nullptr);
  EXPECT_EQ(registry.master_db(), nullptr);
  EXPECT_EQ(registry.thread_pool(), nullptr);
  EXPECT_EQ(registry.thread_num(), 30u);
  // Nothing to stop yet, twice.
  registry.Destroy();
  registry.Destroy();
  registry.SetReportInterval(30);
  EXPECT_EQ(registry.GetReportInterval(), 30);
  // The interval was changed without any Init and left no key behind.
  EXPECT_TRUE(Keys().empty());
}

TEST_F(RegistryTest, FailingChunkManagerFailsInit) {
  chunks_->init_result = -7;
  Tessaron registry;
  EXPECT_FALSE(registry.Init(client_));
  // A failed Init leaves the registry half built: the database and the pool exist, the space
  // manager does not. Callers must go by the return value, not by a non-null master_db().
  EXPECT_EQ(registry.space_mgr(), nullptr);
  EXPECT_NE(registry.master_db(), nullptr);
  EXPECT_NE(registry.thread_pool(), nullptr);
}

TEST_F(RegistryTest, SecondInitKeepsThePoolAndReplacesTheRest) {
  Tessaron registry;
  // Set while there is no space manager yet; the registry keeps the slot and Init passes it on,
  // which the check for 1025 proves.
  registry.SetIndexserverSlot(1025);
  ASSERT_TRUE(registry.Init(client_));
  common::ThreadPool* pool = registry.thread_pool();
  // After the second Init this pointer and first_db serve only as addresses to compare with;
  // neither is dereferenced again.
  SpaceMgr* first_spaces = registry.space_mgr();
  MasterDB* first_db = registry.master_db();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(first_spaces->indexserver_slot(), 1025);
  ASSERT_TRUE(registry.Init(client_));
  EXPECT_EQ(registry.thread_pool(), pool);
  EXPECT_NE(registry.space_mgr(), first_spaces);
  EXPECT_NE(registry.master_db(), first_db);
  // The slot the bootstrap recovers later reaches the space model too.
  registry.SetIndexserverSlot(2049);
  EXPECT_EQ(registry.space_mgr()->indexserver_slot(), 2049);
  registry.Destroy();
  EXPECT_EQ(registry.thread_pool(), nullptr);
}

// One row per persistent switch. The member pointers are called with the registry as first
// argument, true_word is the one text that reads as true, and default_value is what both a fresh
// registry and a restore without a key report.
struct SwitchCase {
  std::string name;
  std::function<common::Error(Tessaron&, const std::string&)> set;
  std::function<int(Tessaron&)> recover;
  std::function<bool(const Tessaron&)> get;
  const char* key;
  std::string true_word;
  bool default_value;
};

// The concurrency test picks rows by position, [1] for control and [3] for stop io, so moving rows
// changes what it covers.
std::vector<SwitchCase> Switches() {
  return {
      {"gc", &Tessaron::SetGcSwitch, &Tessaron::RecoverGcSwitch, &Tessaron::GetGcSwitch, keys::kGcSwitch,
       "on", true},
      {"control", &Tessaron::SetControlSwitch, &Tessaron::RecoverControlSwitch, &Tessaron::GetControlSwitch,
       keys::kControlSwitch, "on", true},
      {"server io", &Tessaron::SetServerIoSwitch, &Tessaron::RecoverServerIoSwitch,
       &Tessaron::GetServerIoSwitch, keys::kServerIoSwitch, "on", true},
      {"stop io", &Tessaron::SetStopIoSwitch, &Tessaron::RecoverStopIoSwitch, &Tessaron::GetStopIoSwitch,
       keys::kStopIoSwitch, "true", false},
      {"direct read", &Tessaron::SetDirectReadChunkFlag, &Tessaron::RecoverDirectReadChunkFlag,
       &Tessaron::GetDirectReadChunkFlag, keys::kDirectReadChunk, "true", false},
  };
}

TEST_F(RegistryTest, SettersStoreTheTextAndCompareTheTrueWordExactly) {
  Tessaron registry;
  ASSERT_TRUE(registry.Init(client_));
  // This registry never sets anything, so whatever it reports after a restore can only have come
  // from the key.
  Tessaron other;
  ASSERT_TRUE(other.Init(client_));
  for (const SwitchCase& c : Switches()) {
    SCOPED_TRACE(c.name);
    // Away from the default and back; then a word that differs only in case, and one of the other
    // switches' vocabulary: both mean off.
    const std::string off_word = c.true_word == "on" ? "off" : "false";
    // For gc the words are off, on, On, TRUE, yes and the getter must give false, true, false,
    // false, false. For stop io the first word is already "true", so it is written twice before
    // the three that mean off.
    for (const std::string& value : {c.default_value ? off_word : c.true_word, c.true_word, std::string("On"),
                                     std::string("TRUE"), std::string("yes")}) {
      ASSERT_TRUE(c.set(registry, value).Ok()) << value;
      EXPECT_EQ(Etcdctl(c.key), value);
      EXPECT_EQ(c.get(registry), value == c.true_word) << value;
      // Restored by a master that becomes leader, the stored text means the same.
      EXPECT_EQ(c.recover(other), 0);
      EXPECT_EQ(c.get(other), value == c.true_word) << value;
    }
  }
}

TEST_F(RegistryTest, RestoreOfAbsentKeysGivesTheDefaultsAndWritesNothing) {
  Tessaron registry;
  ASSERT_TRUE(registry.Init(client_));
  for (const SwitchCase& c : Switches()) {
    SCOPED_TRACE(c.name);
    // Moves each switch off its default first; otherwise a restore that did nothing would pass as
    // well.
    ASSERT_TRUE(c.set(registry, c.default_value ? "off" : "true").Ok());
    EXPECT_NE(c.get(registry), c.default_value);
  }
  ASSERT_NO_FATAL_FAILURE(Wipe());
  for (const SwitchCase& c : Switches()) {
    SCOPED_TRACE(c.name);
    // A missing key is a successful restore (0), not an error.
    EXPECT_EQ(c.recover(registry), 0);
    EXPECT_EQ(c.get(registry), c.default_value);
  }
  EXPECT_TRUE(Keys().empty());
}

TEST_F(RegistryTest, GcSwitchOffStopsGcWorkFirst) {
  Tessaron registry;
  ASSERT_TRUE(registry.Init(client_));
  // The stand-in: nothing to stop.
  ASSERT_TRUE(registry.SetGcSwitch("off").Ok());
  EXPECT_FALSE(registry.GetGcSwitch());
  EXPECT_EQ(Etcdctl(keys::kGcSwitch), "off");
  ASSERT_TRUE(registry.SetGcSwitch("on").Ok());

  const common::Error stop_failed(error::kQzNotAllGcserverResponseListGCJobs,
                                  "gc server 10.0.0.1:9000 silent");
  auto stopper = std::make_shared<CountingStopper>(stop_failed);
  registry.set_gc_task_stopper(stopper);
  // Removes the "on" stored above, so that the empty key list further down proves the refused
  // "off" wrote nothing.
  ASSERT_TRUE(client_->kv()->Delete(ToBytes(keys::kGcSwitch), {}).Get().error.Ok());
  const common::Error err = registry.SetGcSwitch("off");
  EXPECT_EQ(err.Code(), stop_failed.Code());
  EXPECT_STREQ(err.Message(), "gc server 10.0.0.1:9000 silent");
  // The stopper's error came back unchanged and the switch kept its old value, in memory as in
  // etcd.
  EXPECT_TRUE(registry.GetGcSwitch());
  EXPECT_TRUE(Keys().empty());
  // Turning it on touches no GC server.
  ASSERT_TRUE(registry.SetGcSwitch("on").Ok());
  // The one call is the refused "off".
  EXPECT_EQ(stopper->calls, 1);
}

TEST_F(RegistryTest, ConcurrentSettersLeaveMemoryEqualToTheKey) {
  Tessaron registry;
  ASSERT_TRUE(registry.Init(client_));
  for (const SwitchCase& c : {Switches()[1], Switches()[3], Switches()[1], Switches()[3]}) {
    SCOPED_TRACE(c.name);
    std::vector<std::thread> setters;
    for (int i = 0; i < 50; ++i) {
      // The index is captured by copy because the loop changes it; the row can be captured by
      // reference because the threads are joined within its iteration. Of 50 setters, 25 write the
      // true word and 25 write "x".
      setters.emplace_back([&, i] { EXPECT_TRUE(c.set(registry, i % 2 == 0 ? c.true_word : "x").Ok()); });
    }
    for (std::thread& t : setters) t.join();
    const std::string stored = Etcdctl(c.key);
    ASSERT_TRUE(stored == c.true_word || stored == "x") << stored;
    // Which setter comes last is open, so only agreement is checked. If memory were updated in
    // another order than the key, it could say true over a stored "x".
    EXPECT_EQ(c.get(registry), stored == c.true_word);
  }
}

TEST_F(RegistryTest, StoppedEtcdFailsTheWriteAndTheRestore) {
  EtcdServer own;
  ASSERT_TRUE(own.Start()) << own.last_error();
  std::shared_ptr<coord::Client> client = coord::Builder("etcd", own.endpoint()).NewClient();
  ASSERT_NE(client, nullptr);
  Tessaron registry;
  ASSERT_TRUE(registry.Init(client));
  // Stopped only after Init has succeeded, so the failures below belong to the write and the
  // restore alone.
  own.Stop();
  const common::Error err = registry.SetStopIoSwitch("true");
  EXPECT_EQ(err.Code(), -13207);
  EXPECT_STREQ(err.Message(), "stop io switch value, write etcd failed");
  // Memory follows a write only once it has succeeded, and below a failed restore likewise leaves
  // the control switch at its default.
  EXPECT_FALSE(registry.GetStopIoSwitch());
  EXPECT_EQ(registry.RecoverControlSwitch(), -13207);
  EXPECT_TRUE(registry.GetControlSwitch());
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
