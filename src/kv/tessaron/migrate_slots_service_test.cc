// The record of a slot move: which task-state changes are taken, the state texts, the slot check, and
// the admission that keeps a migration run from starting twice.
#include "kv/tessaron/migrate_slots_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using State = MigrateSlotsService::State;

// Exercises the move's record without any streams, region service or registered servers. One test
// drives the state word through a table of transitions, one checks the texts and the plain fields,
// and the last checks that runs and version updates exclude each other, first in sequence and then
// with competing threads.
TEST(MigrateSlotsServiceTest, AFailureNeverReplacesIdleOrAnEarlierFailure) {
  struct Case {
    State from;
    State to;
    State after;
  };
  // Each row gives the start state, the state requested and the state expected afterwards. For
  // example 6 then 8 stays 6, because the first failure wins, while 7 then 11 becomes 11, because
  // 11 is outside the failure set.
  const std::vector<Case> cases = {
      {MigrateSlotsService::kTaskNotStart, MigrateSlotsService::kFromServerFault, MigrateSlotsService::kTaskNotStart},
      {MigrateSlotsService::kTaskNotStart, MigrateSlotsService::kPersistViewFailed,
       MigrateSlotsService::kTaskNotStart},
      {MigrateSlotsService::kTaskNotStart, MigrateSlotsService::kMigrateOutPrepare,
       MigrateSlotsService::kMigrateOutPrepare},
      // 10, 11, 12 and 14 are no failures of this rule.
      {MigrateSlotsService::kTaskNotStart, MigrateSlotsService::kTargetServerFault,
       MigrateSlotsService::kTargetServerFault},
      {MigrateSlotsService::kMigrateIn, MigrateSlotsService::kTargetServerLoadSlotFailed,
       MigrateSlotsService::kTargetServerLoadSlotFailed},
      {MigrateSlotsService::kFromServerNotReady, MigrateSlotsService::kFromServerFault,
       MigrateSlotsService::kFromServerNotReady},
      {MigrateSlotsService::kFromServerNotReady, MigrateSlotsService::kTaskNotStart,
       MigrateSlotsService::kTaskNotStart},
      {MigrateSlotsService::kFromServerLoadSlotFailed, MigrateSlotsService::kUnloadSlotNoResponse,
       MigrateSlotsService::kUnloadSlotNoResponse},
  };
  for (const Case& c : cases) {
    MigrateSlotsService service(40, 45, 20, 20, 128);
    // On a new service the word is 0, so a start state such as 6 would be dropped; from 2 it is
    // stored.
    service.SetTaskState(MigrateSlotsService::kMigrateIn);  // leave 0 first, then go to the start state
    service.SetTaskState(c.from);
    // Confirms the start state was really reached, since otherwise a row could pass without
    // testing its transition.
    ASSERT_EQ(service.GetTaskState(), c.from);
    service.SetTaskState(c.to);
    EXPECT_EQ(service.GetTaskState(), c.after) << c.from << " -> " << c.to;
    EXPECT_EQ(service.CheckIfDoingMigrateTask(), c.after != MigrateSlotsService::kTaskNotStart);
  }
}

TEST(MigrateSlotsServiceTest, TextsAndTheSlotOfTheRunningMove) {
  // The casts give values no enumerator has, which must fall to the default text, above and below
  // the range.
  EXPECT_EQ(MigrateSlotsService::StateToString(static_cast<State>(99)), "task not start");
  EXPECT_EQ(MigrateSlotsService::StateToString(static_cast<State>(-1)), "task not start");
  EXPECT_EQ(MigrateSlotsService::StateToString(MigrateSlotsService::kTaskNotStart), "task not start");
  EXPECT_EQ(MigrateSlotsService::StateToString(MigrateSlotsService::kMigrateSuccess), "migrate success.");
  EXPECT_EQ(MigrateSlotsService::StateToString(MigrateSlotsService::kStopFromServerIOFailed),
            "stop from server IO(close slot) failed");

  // Five different values, so that two swapped constructor arguments would show in the getters.
  MigrateSlotsService service(1, 2, 3, 4, 5);
  EXPECT_EQ(service.step3_timeout(), 3);
  EXPECT_EQ(service.total_timeout(), 5);
  service.SetTask(7, "10.0.0.1:80", "10.0.0.2:80");
  EXPECT_FALSE(service.CheckSlotIfDoingMigrate(7));  // no task running
  service.SetTaskState(MigrateSlotsService::kMigrateOut);
  EXPECT_TRUE(service.CheckSlotIfDoingMigrate(7));
  EXPECT_FALSE(service.CheckSlotIfDoingMigrate(8));
  EXPECT_EQ(service.target_server(), "10.0.0.2:80");
  service.SetMigrateReturnMsg("step 2 failed");
  EXPECT_EQ(service.GetMigrateReturnMsg(), "step 2 failed");
  EXPECT_FALSE(service.CheckFromServerIfFaultInMigrate());
  // Sets the source's flag alone; the target's flag must stay clear, as the two are independent.
  service.SetFromServerFault();
  EXPECT_TRUE(service.CheckFromServerIfFaultInMigrate());
  EXPECT_FALSE(service.CheckTargetServerIfFaultInMigrate());
}

TEST(MigrateSlotsServiceTest, OneRunAtATimeAndNoUpdateAdmittedDuringIt) {
  MigrateSlotsService service(40, 45, 20, 20, 128);
  int admitted = 0;
  EXPECT_TRUE(service.AdmitUnlessMigrating([&] { ++admitted; }));
  ASSERT_TRUE(service.ClaimRun());
  // The state word is still 0 here, so it is the claim alone that refuses the second run and,
  // below, the update.
  EXPECT_FALSE(service.ClaimRun());
  EXPECT_TRUE(service.IsMigrating());
  EXPECT_FALSE(service.AdmitUnlessMigrating([&] { ++admitted; }));
  service.EndRun();
  // The reverse case: the claim is gone, and state 2 by itself must keep the update out.
  service.SetTaskState(MigrateSlotsService::kMigrateIn);
  EXPECT_FALSE(service.AdmitUnlessMigrating([&] { ++admitted; }));
  service.SetTaskState(MigrateSlotsService::kTaskNotStart);
  EXPECT_FALSE(service.IsMigrating());
  // Of the three admission attempts only the first ran its callback; a refused one must not run
  // it.
  EXPECT_EQ(admitted, 1);

  // Many threads claiming at once: exactly one run.
  std::atomic<int> runs{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < 8; ++i) {
    claimers.emplace_back([&] {
      // No thread calls EndRun, so the first claim lasts until all eight have tried and the count
      // cannot exceed 1. The claim of the sequential part was ended and the state reset to 0, so
      // one of them must succeed.
      if (service.ClaimRun()) runs.fetch_add(1);
    });
  }
  for (std::thread& t : claimers) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
