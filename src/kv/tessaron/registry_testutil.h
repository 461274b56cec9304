// A fixture for unit tests of the master's handlers and of becoming leader: the process's registry
// (Tessaron::GetInstance()) brought up over the in-memory coordinator, not leading, with no leader
// observed and no election, and with its stop signal (SIGTERM) replaced by a counter. Also a server of
// this runtime on 127.0.0.1 for a service under test, and channels that connect from a chosen loopback
// address, as peers on other hosts would.
//
// Thread safety: driven by the test thread; the stop counter may be bumped from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

class RegistryOverFakeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits until every task queued so far on the registry's worker queues has run (a task of its own
  // queued behind them on each), so that none still runs on a service the test is about to destroy.
  void WaitForQueuedTasks();
  // Makes this process's registry leader the way the election does (BecomeLeader).
  void BecomeLeader(const std::string& name = "127.0.0.1:9001");
  // Serves `service` on 127.0.0.1 (any port) until TearDown.
  void Serve(google::protobuf::Service* service);
  // Stores space 1 "default" (metadata file system DBFS, metadata pool 3, data pools 4 and 5) with
  // `view` as its slot view, as an earlier leader would have; returns the configuration.
  SpaceConfig StoreSpaceOne(const SlotViewData& view);
  // Stores space 1 with `view` (StoreSpaceOne) and the data pools `data_pools`, then becomes leader,
  // which loads them: the state a leader starts the tests of its handlers in.
  void LeadSpaceOne(const SlotViewData& view = SlotViewData(), const std::vector<int>& data_pools = {});
  // Sends each of a set of malformed frames (garbage, a meta larger than its body, a body that never
  // comes, a meta that does not parse) on a connection of its own to the served service, then closes it.
  void SendGarbage();
  // A channel to the served service whose connections come from `local_ip`.
  std::unique_ptr<rpc::Channel> ChannelFrom(const std::string& local_ip);

  // The outcome of one call: empty when the reply arrived, else the call's error text.
  template <typename Stub, typename Request, typename Response>
  std::optional<std::string> CallFrom(void (Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                           Response*, google::protobuf::Closure*),
                                      const std::string& local_ip, const Request& request, Response* response) {
    std::unique_ptr<rpc::Channel> channel = ChannelFrom(local_ip);
    if (channel == nullptr) return std::string("no channel from ") + local_ip;
    Stub stub(channel.get());
    rpc::Controller cntl;
    (stub.*method)(&cntl, &request, response, nullptr);
    if (cntl.Failed()) return cntl.ErrorText();
    return std::nullopt;
  }

  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
  // SIGTERMs the registry would have raised.
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  rpc::Server server_;
};

// Opens a slot-exchange stream over `channel` as the server `host` in `role`, read by `handler`, its id
// in `stream`; a request without a slot status when `with_status` is false. The reply: the stream is
// open when its code is 0.
slotmasterpb::ExchangeSlotsResponse OpenExchangeStream(rpc::Channel* channel, slotmasterpb::RequestRole role,
                                                       const std::string& host, bool with_status,
                                                       rpc::StreamInputHandler* handler, rpc::StreamId* stream);

// Calls enough for a flood: more than a few handler threads each let through in one window.
inline constexpr uint64_t kFloodCalls = 8 * kRequestLogLines;

// One case of a flood test: the line, and the calls of a peer that would write it once each.
struct Flood {
  const char* line;
  std::function<void()> calls;
};

// `call` made kFloodCalls times.
std::function<void()> Repeated(std::function<void()> call);

// Runs `flood` (calls of a peer, many more than kRequestLogLines) and checks the records containing
// `line` that it wrote: at least one, each carrying the rate limiter's marker, and no more than
// kRequestLogLines of them in all, whatever the threads, per window of kRequestLogWindowS seconds that
// the flood took. Waits first for the window of an earlier flood in the process to end. Empty when
// so, else what failed.
std::string RateLimitedFlood(const std::string& line, const std::function<void()>& flood);

// How many records of `severity` ("info", "error" ...) contain `text`; a rate-limited line carries its
// limiter's "[max/interval:n] " mark between the two, so LogCapture::Count cannot match both at once.
inline int LinesAt(common::testutil::LogCapture& capture, const std::string& severity, const std::string& text) {
  int count = 0;
  for (const std::string& record : capture.Records()) {
    count += record.rfind(severity + "|", 0) == 0 && record.find(text) != std::string::npos;
  }
  return count;
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
