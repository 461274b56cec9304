// Reading call outcomes by the reply convention of the peer schemas and of the master's schema.
#include "kv/tessaron/proto/peer_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "kv/tessaron/proto/schema_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

// A controller shaped like the RPC runtime's: Failed, ErrorCode, ErrorText.
struct CodedController {
  bool Failed() const { return failed; }
  int ErrorCode() const { return code; }
  std::string ErrorText() const { return text; }
  bool failed = false;
  int code = 0;
  std::string text;
};

TEST(ReadReply, SuccessWhenHeaderOrErrIsAbsentOrCodeIsZero) {
  CodedController ok;
  slotserverpb::DeleteRegionResponse reply;
  EXPECT_TRUE(ReadReply(ok, reply).ok());  // no header
  reply.mutable_header()->set_view_version(7);
  EXPECT_TRUE(ReadReply(ok, reply).ok());  // no err
  reply.mutable_header()->mutable_err()->set_msg("ignored");
  const CallOutcome outcome = ReadReply(ok, reply);  // code 0 with a text
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.text, "");
}

TEST(ReadReply, HeaderErrorIsTheOutcome) {
  CodedController ok;
  slotserverpb::DeleteRegionResponse reply;
  reply.mutable_header()->mutable_err()->set_code(-13153);
  reply.mutable_header()->mutable_err()->set_msg("slot server region not found");
  const CallOutcome outcome = ReadReply(ok, reply);
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.code, -13153);
  EXPECT_EQ(outcome.text, "slot server region not found");
}

TEST(ReadReply, FailedRpcWinsOverTheReply) {
  CodedController failed{true, 1008, "reached timeout"};
  slotserverpb::RollbackRegionsVersionResponse reply;  // a good-looking reply is not read
  reply.add_results()->set_status(slotserverpb::kFinish_Rollback);
  const CallOutcome outcome = ReadReply(failed, reply);
  EXPECT_EQ(outcome.code, 1008);
  EXPECT_EQ(outcome.text, "reached timeout");
}

TEST(ReadReply, FailedRpcWithoutACodeNeverReadsAsSuccess) {
  CodedController coded{true, 0, "broken"};
  EXPECT_EQ(ControllerOutcome(coded).code, kFailedWithoutCode);
  testing::FakeController plain;  // protobuf's controller has no error code at all
  plain.SetFailed("Method GCJob() not implemented.");
  const CallOutcome outcome = ControllerOutcome(plain);
  EXPECT_EQ(outcome.code, kFailedWithoutCode);
  EXPECT_EQ(outcome.text, "Method GCJob() not implemented.");
  EXPECT_TRUE(ControllerOutcome(testing::FakeController()).ok());
}

TEST(ReadReply, EveryHeaderShape) {
  CodedController ok;
  gcservicepb::StopGCTasksResponse stop;  // code only, no text
  stop.mutable_header()->set_error_code(5);
  EXPECT_EQ(ReadReply(ok, stop).code, 5);
  EXPECT_EQ(ReadReply(ok, stop).text, "");
  stop.mutable_header()->set_error_code(0);
  EXPECT_TRUE(ReadReply(ok, stop).ok());

  indexserverpb::ShardStatusResponse shards;
  shards.mutable_header()->mutable_err()->set_code(-1);
  EXPECT_EQ(ReadReply(ok, shards).code, -1);

  slotmasterpb::QueryLeaderResponse leader;
  leader.mutable_header()->mutable_err()->set_code(13213);
  leader.mutable_header()->mutable_err()->set_msg("tessaron not finish init, please wait..");
  EXPECT_EQ(ReadReply(ok, leader).code, 13213);
  EXPECT_EQ(ReadReply(ok, leader).text, "tessaron not finish init, please wait..");
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
