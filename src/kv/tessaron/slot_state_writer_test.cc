// The slot-state writer against the in-memory coordinator: its stop does not wait for a coordinator
// that never answers (a master cut from etcd that lost its lease must be able to exit).
#include "kv/tessaron/slot_state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/eventually_testutil.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::Eventually;
using OpKind = testutil::FakeCoordinator::OpKind;

TEST(SlotStateWriterTest, StopGivesUpAPutTheCoordinatorNeverAnswers) {
  auto fake = std::make_shared<testutil::FakeCoordinator>();
  fake->HangNextPuts(1);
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
