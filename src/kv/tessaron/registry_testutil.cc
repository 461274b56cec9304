// The registry fixture of the master's unit tests; see registry_testutil.h.
#include "kv/tessaron/registry_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "common/log/log_limit.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/endpoint.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

// Puts the process-wide Tessaron registry into a known non-leading state over an in-memory
// coordinator, and lets a test drive it as a leader and as a network peer. A test usually stores a
// space, takes leadership so that the stored state is loaded, serves its service on loopback, then
// calls it through channels bound to a chosen source address. The registry outlives each fixture,
// so set-up has to undo what the previous test left in it. The free functions flood a handler with
// calls, check how its log lines were limited, and open exchange streams.
void RegistryOverFakeTest::SetUp() {
  Tessaron* tessaron = Tessaron::GetInstance();
  ASSERT_TRUE(tessaron->Init(fake_));
  // Captures the shared pointer by value, not the fixture: the singleton keeps this callback after
  // the test object is gone. It must be installed before the stop below, which would otherwise
  // reach the previous test's signal.
  tessaron->set_stop_signal([stops = stops_] { ++*stops; });
  // The leader flag outlives a test: the one way to clear it is the stop.
  if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
  // Zeroed after the possible stop above, so that a test counts only its own stops.
  stops_->store(0);
  tessaron->SetLeaderValue("");
  tessaron->set_election(nullptr);
}

void RegistryOverFakeTest::TearDown() {
  if (server_.IsRunning()) {
    server_.Stop();
    server_.Join();
  }
}

void RegistryOverFakeTest::WaitForQueuedTasks() {
  Tessaron* tessaron = Tessaron::GetInstance();
  for (uint64_t queue = 0; queue < tessaron->thread_num(); ++queue) {
    // Shared with the task, so a task that runs after the wait below has timed out still has a
    // live promise to set.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    // A queue that refuses the task is skipped, since its future would never become ready and the
    // wait would last the full 30 seconds.
    if (tessaron->SubmitTask(queue, [ran] { ran->set_value(); }) != 0) continue;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "worker queue " << queue;
  }
}

void RegistryOverFakeTest::BecomeLeader(const std::string& name) {
  ASSERT_EQ(Tessaron::GetInstance()->BecomeLeader(name), 0);
  ASSERT_TRUE(Tessaron::GetInstance()->IsLeader());
}

void RegistryOverFakeTest::Serve(google::protobuf::Service* service) {
  ASSERT_EQ(server_.AddService(service, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
}

SpaceConfig RegistryOverFakeTest::StoreSpaceOne(const SlotViewData& view) {
  MasterDB db(fake_);
  SpaceConfig config;
  config.space_id = 1;
  config.space_name = "default";
  config.meta_fs = "DBFS";
  config.meta_pool_id = 3;
  config.data_pools = {4, 5};
  config.create_init();
  // EXPECT, because ASSERT needs a function returning void.
  EXPECT_TRUE(db.WriteSpaceConfig(config).Ok());
  EXPECT_TRUE(db.WriteSpaceSlotView(1, view).Ok());
  return config;
}

void RegistryOverFakeTest::LeadSpaceOne(const SlotViewData& view, const std::vector<int>& data_pools) {
  StoreSpaceOne(view);
  // Written before BecomeLeader, which loads them. Pool 4 is stored under the prefix followed by
  // "4", with the value "4".
  for (int pool : data_pools) fake_->Set(std::string(keys::kDataPools) + std::to_string(pool), std::to_string(pool));
  BecomeLeader();
}

void RegistryOverFakeTest::SendGarbage() {
  const rpc::EndPoint listen = server_.listen_address();
  // Lengths are explicit because the frames hold NUL bytes: built from the bare literal, the first
  // string would be empty and the second would end after "PRPC".
  const std::string payloads[] = {
      std::string("\x00\x01garbage", 9),
      std::string("PRPC\x00\x00\x00\x10\x00\x00\x00\x20", 12),  // meta larger than body
      std::string("PRPC\x7f\xff\xff\xff\x00\x00\x00\x01", 12),  // a body it will never get
      std::string("PRPC\x00\x00\x00\x08\x00\x00\x00\x08", 12) + std::string(8, '\xff'),
  };
  for (const std::string& payload : payloads) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listen.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The server may already have closed the connection; without MSG_NOSIGNAL the write could
    // raise SIGPIPE and kill the test process.
    ASSERT_EQ(send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
    close(fd);
  }
}

std::unique_ptr<rpc::Channel> RegistryOverFakeTest::ChannelFrom(const std::string& local_ip) {
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  // Port 0 fixes only the source address and leaves the source port to the system.
  rpc::str2endpoint(local_ip.c_str(), 0, &options.local_side);
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(rpc::endpoint2str(server_.listen_address()), &options) != 0) return nullptr;
  return channel;
}

std::function<void()> Repeated(std::function<void()> call) {
  return [call = std::move(call)] {
    for (uint64_t i = 0; i < kFloodCalls; ++i) call();
  };
}

std::string RateLimitedFlood(const std::string& line, const std::function<void()>& flood) {
  // The budget is the whole process's: a window an earlier flood (or a line written before this one)
  // opened at a call site must be over, or this flood's first lines there are the earlier window's.
  static int64_t last_end_s = LLONG_MIN / 2;
  // Halving LLONG_MIN keeps this subtraction from overflowing on the first call, which therefore
  // does not wait.
  while (common::LogLimitRecorder::GetTimeS() - last_end_s < kRequestLogWindowS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  common::testutil::LogCapture logs;
  const int64_t first_s = common::LogLimitRecorder::GetTimeS();
  flood();
  last_end_s = common::LogLimitRecorder::GetTimeS();
  // Counts a started window as a whole one. If the window were 10 seconds, a flood from second 100
  // to second 112 would give 12 / 10 + 1 = 2, and one within a single second gives 1.
  const uint64_t windows = static_cast<uint64_t>((last_end_s - first_s) / kRequestLogWindowS + 1);
  // Stops at the colon because the number after it differs from record to record.
  const std::string marker = "[" + std::to_string(kRequestLogLines) + "/" + std::to_string(kRequestLogWindowS) + ":";
  uint64_t count = 0;
  for (const std::string& record : logs.FullRecords()) {
    if (record.find(line) == std::string::npos) continue;
    if (record.find(marker) == std::string::npos) return "not rate-limited: " + record;
    ++count;
  }
  // Without this, a flood that never reached the log line would pass as limited.
  if (count == 0) return "no record contains \"" + line + "\"";
  // The bound is for the process, not per thread: two threads each writing kRequestLogLines in one
  // window already exceed it.
  if (count > kRequestLogLines * windows) {
    return "the process wrote " + std::to_string(count) + " in " + std::to_string(windows) + " window(s)";
  }
  return std::string();
}

slotmasterpb::ExchangeSlotsResponse OpenExchangeStream(rpc::Channel* channel, slotmasterpb::RequestRole role,
                                                       const std::string& host, bool with_status,
                                                       rpc::StreamInputHandler* handler, rpc::StreamId* stream) {
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(role);
  if (with_status) proto::HostFromText(host, request.add_slot_status()->mutable_host());
  slotmasterpb::ExchangeSlotsResponse response;
  rpc::Controller cntl;
  rpc::StreamOptions options;
  options.handler = handler;
  // The stream is created on the controller before the call, so that the request made with the
  // same controller carries it.
  EXPECT_EQ(rpc::StreamCreate(stream, cntl, &options), 0);
  slotmasterpb::RegisterService_Stub stub(channel);
  stub.ExchangeSlots(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  return response;
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
