// The slot-state writer against the in-memory coordinator: a put answered 11907 "outcome unknown" is
// written again (the slot's newest state, put whole, is safe to repeat) and logged as such, not as a
// failure.
#include "kv/tessaron/slot_state_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using testutil::FakeCoordinator;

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

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
