// Hostile peers: masters and index servers that answer with garbage, hold connections without reading
// or answering, or reset them. The client must give up within its time-outs, stay bounded, and keep
// working with the peers that behave.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/tarn_client/tarn_client.h"
#include "common/coordinator/tarn_client/tarn_testutil.h"
#include "rpc/endpoint.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace {

using std::chrono::milliseconds;

// A peer that accepts every connection and then misbehaves in one way.
class HostilePeer {
 public:
  enum class Mode { kGarbage, kLyingHeader, kSilent, kReset };

  explicit HostilePeer(Mode mode) : mode_(mode), thread_([this] { Run(); }) {}
  ~HostilePeer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return rpc::endpoint2str(listener_.endpoint()); }

 private:
  void Run() {
    while (!stop_) {
      rpc::test::RawConn conn = listener_.Accept(50);
      if (conn.fd() < 0) continue;
      switch (mode_) {
        case Mode::kGarbage:
          conn.SendAll(std::string(4096, '\x5a'));
          break;
        case Mode::kLyingHeader:
          // "PRPC", a body of almost 4 GiB that never comes.
          conn.SendAll(std::string("PRPC\xff\xff\xff\xf0\x00\x00\x00\x10", 12));
          break;
        case Mode::kSilent:
          break;  // never reads, never answers
        case Mode::kReset: {
          linger hard = {1, 0};
          setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          conn.Close();
          continue;
        }
      }
      held_.push_back(std::move(conn));
    }
  }

  const Mode mode_;
  rpc::test::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::vector<rpc::test::RawConn> held_;  // peer thread only
  std::thread thread_;
};

const std::vector<std::pair<const char*, HostilePeer::Mode>> kModes = {
    {"garbage", HostilePeer::Mode::kGarbage},
    {"lying header", HostilePeer::Mode::kLyingHeader},
    {"silent", HostilePeer::Mode::kSilent},
    {"reset", HostilePeer::Mode::kReset},
};

using TarnHostileTest = testutil::TarnTest;

TEST_F(TarnHostileTest, AHostileMasterGivesNoClientWithinTheSearchDeadline) {
  // The only master never answers sensibly: the search waits once, until its deadline (1.1 call
  // time-outs), and the client is refused.
  testutil::UseClientConfig(testutil::kSilentPeerTimeoutMs);
  for (const auto& [name, mode] : kModes) {
    HostilePeer peer(mode);
    std::shared_ptr<Client> client;
    EXPECT_EQ(testutil::SearchWaitsUntilBuilt([&] { client = Builder("tarn", peer.address()).NewClient(); },
                                              testutil::kSilentPeerTimeoutMs),
              1)
        << name;
    EXPECT_FALSE(client) << name;
  }
}

TEST_F(TarnHostileTest, AHostileIndexServerIsLeftOutAndItsSlotsFailAtOnce) {
  // One time-out serves both: short enough that waiting out the hostile server takes little, long
  // enough for the healthy master on a busy machine. The refresh spacing is longer, so that the first
  // periodic refresh (which starts with the client) does not wait the hostile server out again.
  constexpr int kTimeoutMs = 2000;
  testutil::UseClientConfig(kTimeoutMs);
  TarnTimings timings = testutil::FastTimings();
  timings.refresh_spacing = milliseconds(3 * kTimeoutMs);
  SetTarnTimings(timings);
  for (const auto& [name, mode] : kModes) {
    HostilePeer peer(mode);
    testutil::SimCluster cluster(1, {{5}}, 3);
    // The lowest slot belongs to the hostile server; the simulated one keeps slot 5.
    std::vector<sim::MasterSim::IndexServerSlots> view = {{peer.address(), {2}}, {cluster.server(0).name(), {5}}};
    cluster.master().SetView(3, 1024, view);
    std::shared_ptr<Client> client = cluster.NewClient();
    ASSERT_TRUE(client) << name;
    // Its slot has no channel, so a key there fails without a call to it (a silent server would have
    // held the call for the time-out); the simulated server's slot has one.
    auto* native = dynamic_cast<TarnClient*>(client.get());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->stub()->GetRpcChannelBySlot(2), nullptr) << name;
    EXPECT_NE(native->stub()->GetRpcChannelBySlot(5), nullptr) << name;
    PutResult put = client->kv()->Put(Slice<unsigned char>("k"), Slice<unsigned char>("v"), {}).Get();
    EXPECT_EQ(put.error.Code(), -13602) << name;
  }
}

}  // namespace
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
