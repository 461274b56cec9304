// What the etcd election refuses without contacting etcd.
#include "common/coordinator/etcd/etcd_election.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"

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

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
