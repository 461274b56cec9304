// The cluster view version against the in-memory coordinator: creation, reads, the compare-and-put
// raise, conflicts and failures.
#include "kv/tessaron/view_version.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <memory>
#include <string>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;
using testutil::FakeCoordinator;
using OpKind = FakeCoordinator::OpKind;
namespace coord = common::coordinator;

class ViewVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    version_.set_client(fake_);
    version_.set_conflict_pause(std::chrono::milliseconds(0));
  }

  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  ViewVersion version_;
};

TEST_F(ViewVersionTest, InitCreatesTheKeyOnce) {
  LogCapture capture;
  EXPECT_EQ(version_.Init(), 0);
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "0");
  EXPECT_EQ(capture.Count("Tessaron init view version: /tarn/qz/view/version, value:0 success"), 1);
  fake_->Set(keys::kViewVersion, "17");
  EXPECT_EQ(version_.Init(), 0);
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "17");
  EXPECT_EQ(capture.Count("Tessaron init view version"), 1);
}

TEST_F(ViewVersionTest, InitFailures) {
  fake_->FailNext(OpKind::kTxn, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(version_.Init(), -1);
  fake_->BreakNext(OpKind::kTxn, 1);
  EXPECT_EQ(version_.Init(), -1);
  EXPECT_EQ(fake_->Value(keys::kViewVersion), std::nullopt);
}

TEST_F(ViewVersionTest, Reads) {
  int64_t version = 5;
  common::Error err = version_.GetViewVersion(&version);
  EXPECT_EQ(err.Code(), -1);
  EXPECT_STREQ(err.Message(), "view version key not exist!");
  EXPECT_EQ(version, 5);

  fake_->FailNext(OpKind::kGet, 1, coord::Error(14, "unavailable"));
  EXPECT_EQ(version_.GetViewVersion(&version).Code(), -14);

  for (const auto& [text, want] :
       std::vector<std::pair<std::string, int64_t>>{{"41", 41}, {" -8x", -8}, {"abc", 0}, {"007", 7}}) {
    fake_->Set(keys::kViewVersion, text);
    ASSERT_TRUE(version_.GetViewVersion(&version).Ok());
    EXPECT_EQ(version, want) << text;
  }
}

TEST_F(ViewVersionTest, UpdateRaisesByOne) {
  LogCapture capture;
  fake_->Set(keys::kViewVersion, "41");
  EXPECT_EQ(version_.GetViewVersion(), 0);
  ASSERT_TRUE(version_.UpdateViewVersion().Ok());
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "42");
  EXPECT_EQ(version_.GetViewVersion(), 42);
  EXPECT_EQ(capture.Count("Update view version to etcd success, view version:42"), 1);

  // The compare is on the exact text read, so a stored "007" is still raised.
  fake_->Set(keys::kViewVersion, "007");
  ASSERT_TRUE(version_.UpdateViewVersion().Ok());
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "8");
}

TEST_F(ViewVersionTest, AWriterInBetweenCostsOneRetry) {
  LogCapture capture;
  fake_->Set(keys::kViewVersion, "41");
  bool once = true;
  fake_->SetBeforeTxnHook([&] {
    if (once) fake_->Set(keys::kViewVersion, "42");
    once = false;
  });
  ASSERT_TRUE(version_.UpdateViewVersion().Ok());
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "43");
  EXPECT_EQ(version_.GetViewVersion(), 43);
  EXPECT_EQ(capture.Count("Update view version to etcd conflict, version:41, will retry later"), 1);
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), 2);
}

// Each lost compare is another writer's raise: the update reads again and tries again, however
// many writers step in, until its own compare holds.
TEST_F(ViewVersionTest, RetriesUntilItsCompareHoldsHoweverManyWritersStepIn) {
  LogCapture capture;
  fake_->Set(keys::kViewVersion, "1");
  int64_t n = 1;
  constexpr int64_t kWritersInBetween = 200;
  fake_->SetBeforeTxnHook([&] {
    if (n <= kWritersInBetween) fake_->Set(keys::kViewVersion, std::to_string(++n));
  });
  ASSERT_TRUE(version_.UpdateViewVersion().Ok());
  EXPECT_EQ(fake_->Value(keys::kViewVersion), std::to_string(kWritersInBetween + 2));
  EXPECT_EQ(version_.GetViewVersion(), kWritersInBetween + 2);
  EXPECT_EQ(capture.Count("Update view version to etcd conflict, version:"), kWritersInBetween);
}

// A raise answered 11907 counts once: applied, it is the new version and no second raise follows
// (a repeat would have compared against the old text and taken its own write for another's); not
// applied, the caller hears 11907 and the stored version stays.
TEST_F(ViewVersionTest, ARaiseOfUnknownOutcomeIsSettledByTheStoredVersion) {
  const coord::Error unknown(11907, "outcome unknown");
  fake_->Set(keys::kViewVersion, "3");
  fake_->ApplyThenFailNext(OpKind::kTxn, 1, unknown);
  EXPECT_TRUE(version_.UpdateViewVersion().Ok());
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "4");
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), 1);
  fake_->FailNext(OpKind::kTxn, 1, unknown);
  const common::Error err = version_.UpdateViewVersion();
  EXPECT_EQ(std::abs(err.Code()), 11907);
  EXPECT_NE(std::string(err.Message()).find(keys::kViewVersion), std::string::npos) << err;
  EXPECT_EQ(fake_->Value(keys::kViewVersion), "4");
}

TEST_F(ViewVersionTest, Failures) {
  EXPECT_EQ(version_.UpdateViewVersion().Code(), -13215);  // no key
  fake_->Set(keys::kViewVersion, "3");
  fake_->FailNext(OpKind::kTxn, 1, coord::Error(4, "deadline"));
  common::Error err = version_.UpdateViewVersion();
  EXPECT_EQ(err.Code(), -4);
  EXPECT_EQ(fake_->Requests(OpKind::kTxn), 1);
  EXPECT_EQ(version_.GetViewVersion(), 3);

  // A committed answer of another shape is refused as a value.
  fake_->SetTxnAnswerHook([](coord::TxnResult* answer) { answer->responses.clear(); });
  EXPECT_EQ(version_.UpdateViewVersion().Code(), -13216);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
