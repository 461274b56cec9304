// What the etcd election refuses without contacting etcd.
#include "common/coordinator/etcd/etcd_election.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

// A channel to a port nothing listens on: what the object refuses, it refuses without a server.
std::shared_ptr<grpc::Channel> DeadChannel() {
  return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
}

std::shared_ptr<AuthToken> NoAuth(const std::shared_ptr<grpc::Channel>& channel) {
  return std::make_shared<AuthToken>(channel, AuthToken::Options{});
}

TEST(EtcdElectionRefusalTest, ObserveNeedsAReceiver) {
  auto channel = DeadChannel();
  EtcdElection election(v3electionpb::Election::NewStub(channel), NoAuth(channel), "/e", 1);
  EXPECT_EQ(election.Observe("/e", std::vector<EtcdElection::Receiver>{}).Code(), -1);
  EXPECT_EQ(election.Observe("/e", EtcdElection::Receiver()).Code(), -1);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
