// The slot-state writer against the in-memory coordinator: a put answered 11907 "outcome unknown" is
// written again (the slot's newest state, put whole, is safe to repeat) and logged as such, not as a
// failure; its stop does not wait for a coordinator that never answers (a master cut from etcd that
// lost its lease must be able to exit).
#include "kv/tessaron/slot_state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::Eventually;
using testutil::FakeCoordinator;
using OpKind = testutil::FakeCoordinator::OpKind;

TEST(SlotStateWriterTest, APutOfUnknownOutcomeIsWrittenAgainAndLoggedAsSuch) {
  auto fake = std::make_shared<FakeCoordinator>();
  common::testutil::LogCapture capture;
  SlotStateWriter writer;
  writer.set_client(fake);
  writer.set_leading([] { return true; });
  fake->ApplyThenFailNext(FakeCoordinator::OpKind::kPut, 1, common::coordinator::Error(11907, "outcome unknown"));
  writer.Write(3, "up");
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(10)));
  writer.Stop();
  EXPECT_EQ(fake->Value(SlotStateWriter::KeyOf(3)), "up");
  EXPECT_EQ(fake->Requests(FakeCoordinator::OpKind::kPut), 2);
  EXPECT_EQ(capture.Count("warning|Update slot: " + SlotStateWriter::KeyOf(3) +
                          " state:up had an unknown outcome (code="),
            1);
  EXPECT_EQ(capture.Count("error|Update slot: "), 0);
}

TEST(SlotStateWriterTest, StopGivesUpAPutTheCoordinatorNeverAnswers) {
  auto fake = std::make_shared<testutil::FakeCoordinator>();
  fake->HoldNext(OpKind::kPut, 1);  // never released: the coordinator does not answer
  // Kept alive past a failed stop: its thread would still wait for the put.
  auto* writer = new SlotStateWriter;
  writer->set_client(fake);
  writer->Write(7, "ready");
  ASSERT_TRUE(Eventually([&] { return fake->Requests(OpKind::kPut) == 1; }));
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([writer, stopped] {
    writer->Stop();
    stopped->store(true);
  }).detach();
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_FALSE(fake->Value(SlotStateWriter::KeyOf(7)).has_value());
  if (stopped->load()) delete writer;
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
