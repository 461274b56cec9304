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
  // The only master never answers sensibly: the search ends at its deadline (1.1 call time-outs) and the
  // client is refused; the bound leaves room for a busy sanitizer build (seen past 4 s at load 80).
  testutil::UseClientConfig(testutil::kSilentPeerTimeoutMs);
  for (const auto& [name, mode] : kModes) {
    HostilePeer peer(mode);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Builder("tarn", peer.address()).NewClient()) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              milliseconds(testutil::kSilentPeerTimeoutMs) + testutil::kPatience)
        << name;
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
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Client> client = cluster.NewClient();
    ASSERT_TRUE(client) << name;
    // The hostile server costs its call's time-out, and a busy machine some more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(kTimeoutMs) + testutil::kPatience) << name;
    const auto put_start = std::chrono::steady_clock::now();
    PutResult put = client->kv()->Put(Slice<unsigned char>("k"), Slice<unsigned char>("v"), {}).Get();
    EXPECT_EQ(put.error.Code(), -13602) << name;
    // Failed without a call to the hostile server (a silent one would have held it for the time-out).
    EXPECT_LT(std::chrono::steady_clock::now() - put_start, milliseconds(kTimeoutMs)) << name;
  }
}

}  // namespace
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
