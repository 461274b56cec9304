// How the client finds out whether the cluster has authentication on (an AuthDisable without a token),
// and the factory's three attempts at settling it, against a fake etcd Auth service.
#include "common/coordinator/etcd/etcd_auth_token.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

// Answers every AuthDisable with `answer` and counts the calls and the tokens they carried; every other
// Auth call is left unimplemented.
class ProbedAuthService : public etcdserverpb::Auth::Service {
 public:
  explicit ProbedAuthService(grpc::Status answer) : answer_(std::move(answer)) {}
  grpc::Status AuthDisable(grpc::ServerContext* context, const etcdserverpb::AuthDisableRequest* /*request*/,
                           etcdserverpb::AuthDisableResponse* /*response*/) override {
    ++disables_;
    if (context->client_metadata().count("token") != 0) ++with_token_;
    return answer_;
  }
  int disables() const { return disables_.load(); }
  int with_token() const { return with_token_.load(); }

 private:
  const grpc::Status answer_;
  std::atomic<int> disables_{0};
  std::atomic<int> with_token_{0};
};

TEST(AuthTokenTest, TheProbeIsAnAuthDisableWithoutAToken) {
  struct Case {
    const char* name;
    grpc::Status answer;
    bool failed;
    bool enabled;
    const char* line;  // the record the probe ends with
  };
  const Case cases[] = {
      {"a cluster without authentication accepts it", grpc::Status::OK, false, false,
       "info|auth disable finish. code:0 msg:"},
      {"a cluster with authentication refuses it for want of a user",
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty"), false, true,
       "info|etcd auth already enabled."},
      {"the message is compared without case",
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "ETCDSERVER: User Name Is Empty"), false, true,
       "info|etcd auth already enabled."},
      {"any other refusal is the probe's error",
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "etcdserver: permission denied"), true, false,
       "error|auth disable error. code:7 msg:etcdserver: permission denied channel_state:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbedAuthService auth(c.answer);
    testutil::FakeEtcdServer server({&auth});
    AuthToken token(server.channel(), AuthToken::Options{});
    common::testutil::LogCapture logs;
    const std::pair<Error, bool> status = token.AuthStatus();
    EXPECT_EQ(status.first.HasError(), c.failed) << status.first;
    EXPECT_EQ(status.second, c.enabled);
    EXPECT_EQ(auth.disables(), 1);
    EXPECT_EQ(auth.with_token(), 0);
    const int code = static_cast<int>(c.answer.error_code());
    EXPECT_EQ(logs.Count("auth disable finish. code:" + std::to_string(code)), 1);
    EXPECT_EQ(logs.Count(c.line), 1);
  }
}

// A cluster that keeps answering "request timed out" uses up the factory's three attempts, one right
// after the other, and no client is built; any other error ends the attempts at once.
TEST(AuthTokenTest, TheFactoryTriesThreeTimesOnlyWhileTheClusterIsBusy) {
  struct Case {
    const char* message;
    int attempts;
    const char* line;
  };
  const Case cases[] = {
      {"etcdserver: request timed out", 3, "warning|retry enable auth, errcode:2 errmsg:etcdserver: request "
                                           "timed out count:"},
      {"keepalive watchdog timeout", 3, "warning|retry enable auth, errcode:2 errmsg:keepalive watchdog timeout"},
      {"etcdserver: no leader", 1, "error|enable auth error, errcode:2 errmsg:etcdserver: no leader count:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Not UNAVAILABLE, which the channel's own retry policy would repeat within each attempt.
    ProbedAuthService auth(grpc::Status(grpc::StatusCode::UNKNOWN, c.message));
    testutil::FakeEtcdServer server({&auth});
    common::testutil::LogCapture logs;
    ClientConf conf;
    conf.endpoints = server.endpoint();
    EXPECT_EQ(NewClient(conf), nullptr);
    EXPECT_EQ(auth.disables(), c.attempts);
    EXPECT_EQ(logs.Count("info|start enable auth"), c.attempts);
    EXPECT_EQ(logs.Count(c.line), c.attempts == 3 ? 3 : 1);
  }
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
