// Authentication of the etcd client against a real etcd: turning it on, using it, renewing tokens.
#include <memory>
#include <sstream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "etcd_rpc.grpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testing::EtcdServer;

constexpr char kPassword[] = "Tarn-Pa55word-Never-Logged";

ClientConf Conf(const EtcdServer& server, bool enable, const std::string& password) {
  ClientConf conf;
  conf.endpoints = server.endpoint();
  conf.user = "root";
  conf.password = password;
  conf.enable_auth = enable;
  return conf;
}

// An unauthenticated read straight to the server: OK when authentication is off.
grpc::Status RawRead(const EtcdServer& server) {
  auto stub =
      etcdserverpb::KV::NewStub(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  etcdserverpb::RangeRequest request;
  request.set_key("any");
  etcdserverpb::RangeResponse response;
  return stub->Range(&context, request, &response);
}

// Collects every log record, at every severity, written while it lives.
class LogCapture {
 public:
  LogCapture() : saved_level_(Logger::GetCoreSeverityLvl()) {
    Logger::SetCoreSeverityLvl(0);
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&text_, [](std::ostream*) {}));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    sink_->flush();
    Logger::SetCoreSeverityLvl(saved_level_);
  }
  std::string text() {
    sink_->flush();
    return text_.str();
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  const int32_t saved_level_;
  std::ostringstream text_;
  boost::shared_ptr<Sink> sink_;
};

class EtcdAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.last_error(); }
  EtcdServer server_;
};

TEST_F(EtcdAuthTest, AutoEnableWithRootAndPasswordKeepsWorking) {
  LogCapture logs;
  std::shared_ptr<Client> client = NewClient(Conf(server_, true, kPassword));
  ASSERT_NE(client, nullptr);
  auto* etcd_client = static_cast<EtcdClient*>(client.get());
  EXPECT_TRUE(etcd_client->auth_token()->auth_enabled());
  const grpc::Status raw = RawRead(server_);
  EXPECT_FALSE(raw.ok());
  EXPECT_EQ(raw.error_message(), "etcdserver: user name is empty");

  ASSERT_TRUE(client->kv()->Put("guarded", "1", {}).Get().error.Ok());
  const RangeResult got = client->kv()->Get("guarded", {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.kvs.at(0).value.string(), "1");
  std::unique_ptr<Txn> txn = client->kv()->BeginTxn();
  txn->If(Compare(Cmp::Version("guarded"), ">", 0)).Then(Op::OpDelete("guarded"));
  EXPECT_TRUE(txn->Commit().Get().succeeded);

  // A client that does not ask for authentication still uses it when the cluster has it on.
  std::shared_ptr<Client> second = NewClient(Conf(server_, false, kPassword));
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->kv()->Put("second", "2", {}).Get().error.Ok());

  // Enabling again on a cluster that has it on is a success as well.
  EXPECT_NE(NewClient(Conf(server_, true, kPassword)), nullptr);

  // The wrong password: the client is built, every call reports the refusal without retrying.
  std::shared_ptr<Client> wrong = NewClient(Conf(server_, false, "not-the-password"));
  ASSERT_NE(wrong, nullptr);
  const RangeResult refused = wrong->kv()->Get("second", {}).Get();
  EXPECT_TRUE(refused.error.HasError());
  EXPECT_NE(refused.error.Message().find("authentication failed"), std::string::npos) << refused.error;

  std::string token;
  ASSERT_TRUE(etcd_client->auth_token()->GetTokenRenewed(&token).Ok());
  ASSERT_FALSE(token.empty());
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("etcd auth enabled."), std::string::npos);
  EXPECT_EQ(logged.find(kPassword), std::string::npos);
  EXPECT_EQ(logged.find(token), std::string::npos);
}

TEST_F(EtcdAuthTest, EmptyPasswordIsRefused) {
  EXPECT_EQ(NewClient(Conf(server_, true, "")), nullptr);
  EXPECT_TRUE(RawRead(server_).ok()) << "authentication must stay off";
  // Without the enable switch an empty password is the normal setting of an open cluster.
  std::shared_ptr<Client> open = NewClient(Conf(server_, false, ""));
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(static_cast<EtcdClient*>(open.get())->auth_token()->auth_enabled());
  EXPECT_TRUE(open->kv()->Put("open", "1", {}).Get().error.Ok());
}

TEST_F(EtcdAuthTest, InvalidTokenIsRenewedAndTheCallerSucceeds) {
  std::shared_ptr<Client> client = NewClient(Conf(server_, true, kPassword));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->kv()->Put("before", "1", {}).Get().error.Ok());
  // etcd keeps its simple tokens in memory: after a restart the client's cached token (good for
  // another 100 s by its own clock) is refused as invalid.
  ASSERT_TRUE(server_.Restart()) << server_.last_error();

  // A transaction is resent on an invalid token: it cannot have been applied.
  std::unique_ptr<Txn> txn = client->kv()->BeginTxn();
  txn->If(Compare(Cmp::Version("after"), "=", 0)).Then(Op::OpPut("after", "1"));
  TxnResult committed = txn->Commit().Get();
  if (committed.error.Code() == 14) {
    // The reconnect was still under way; the next attempt meets the stale token.
    std::unique_ptr<Txn> again = client->kv()->BeginTxn();
    again->If(Compare(Cmp::Version("after"), "=", 0)).Then(Op::OpPut("after", "1"));
    committed = again->Commit().Get();
  }
  ASSERT_TRUE(committed.error.Ok()) << committed.error;
  EXPECT_TRUE(committed.succeeded);

  ASSERT_TRUE(server_.Restart()) << server_.last_error();
  RangeResult got = client->kv()->Get("before", {}).Get();
  if (got.error.Code() == 14) got = client->kv()->Get("before", {}).Get();
  ASSERT_TRUE(got.error.Ok()) << got.error;
  EXPECT_EQ(got.kvs.at(0).value.string(), "1");
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
