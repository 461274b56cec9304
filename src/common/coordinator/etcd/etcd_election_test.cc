// What the etcd election refuses without contacting etcd, what it logs when no token can be had, and
// how much a stream of Leader calls writes to the log.
#include "common/coordinator/etcd/etcd_election.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::DeadChannel;
using testutil::NoAuth;

TEST(EtcdElectionRefusalTest, ObserveNeedsAReceiver) {
  auto channel = DeadChannel();
  EtcdElection election(v3electionpb::Election::NewStub(channel), NoAuth(channel), "/e", 1);
  EXPECT_EQ(election.Observe("/e", std::vector<EtcdElection::Receiver>{}).Code(), -1);
  EXPECT_EQ(election.Observe("/e", EtcdElection::Receiver()).Code(), -1);
}

// An operation issued when no token can be had completes at once with the token error; the record
// names the call id it used up (Campaign writes "auth", the others "auto").
TEST(EtcdElectionTokenTest, AnOperationWithoutATokenIsLoggedWithItsCallId) {
  const grpc::Status denied(grpc::StatusCode::UNKNOWN, "etcdserver: authentication failed");
  testutil::RefusingAuthService auth(1 << 30, denied);
  testutil::TimingOutElectionService service(0);
  testutil::FakeEtcdServer server({&auth, &service});
  auto token = std::make_shared<AuthToken>(server.channel(), AuthToken::Options{});
  ASSERT_TRUE(token->EnableAuth().Ok());
  EtcdElection election(v3electionpb::Election::NewStub(server.channel()), token, "/e", 5);
  const LeaderKey leader{"/e", "/e/5", 1, 5};
  struct Case {
    const char* name;
    std::function<Error()> issue;
    const char* record;
  };
  const Case cases[] = {
      {"Campaign", [&] { return election.Campaign("me").Get().error; }, "error|auth token failed: call id=1"},
      {"Proclaim", [&] { return election.Proclaim(leader, "v").Get().error; }, "error|auto token failed: call id=2"},
      {"Resign", [&] { return election.Resign(leader).Get().error; }, "error|auto token failed: call id=3"},
      {"Leader", [&] { return election.Leader("/e").Get().error; }, "error|auto token failed: call id=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::testutil::LogCapture logs;
    const Error error = c.issue();
    EXPECT_EQ(error.Message(), denied.error_message());
    const std::vector<std::string> records = logs.Records();
    EXPECT_EQ(std::count(records.begin(), records.end(), std::string(c.record)), 1);
  }
  EXPECT_EQ(service.campaigns(), 0);
}

// Peers ask the master who leads many times a second and each question is one Leader call: its record
// keeps to the per-call-site budget however many calls come.
TEST(EtcdElectionLogTest, ManyLeaderCallsWriteAtMostTheBudgetOfLines) {
  testutil::TimingOutElectionService service(0);  // Leader is unimplemented: answered at once
  testutil::FakeEtcdServer server({&service});
  EtcdElection election(v3electionpb::Election::NewStub(server.channel()), server.NoAuth(), "/e", 5);
  common::testutil::LogCapture logs;
  constexpr int kCalls = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const LeaderResult result = election.Leader("/e").Get();
    ASSERT_EQ(result.error.Code(), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED)) << result.error;
  }
  const std::regex issued("info\\|(\\[[0-9/:]+\\] )?call_id=[0-9]+ name=/e");
  int lines = 0;
  for (const std::string& record : logs.Records()) {
    if (std::regex_match(record, issued)) ++lines;
  }
  // Each window the calls spanned (a slow machine may span more than one) passes at most the budget.
  const int64_t windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() /
          EtcdElection::kLeaderLogWindowS +
      2;
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(EtcdElection::kLeaderLogLines * windows));
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
