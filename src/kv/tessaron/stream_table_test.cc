// The stream table over real streams of the RPC runtime: a slot server opens ExchangeSlots, the master
// side records the accepted stream, and SendSlotsToSlotServer reaches the slot server as one
// update_slot_view message; the address and id lookups follow a server that opens a new stream.
#include "kv/tessaron/stream_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kv/tessaron/space/server_address.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// The slot server's end: every message it receives, and whether its stream closed.
class SlotServerEnd : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < size; ++i) received_.push_back(messages[i]->to_string());
    cv_.notify_all();
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The n-th message once it has arrived; "" after a safety timeout.
  std::string WaitMessage(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() > n; })) return "";
    return received_[n];
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closed_; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool closed_ = false;
};

// The master's end of ExchangeSlots, reduced to what the table needs: accept the stream and record it
// under the address the request names.
class ExchangeService : public slotmasterpb::RegisterService {
 public:
  explicit ExchangeService(StreamTable* table) : table_(table) {}

  void ExchangeSlots(google::protobuf::RpcController* cntl_base,
                     const slotmasterpb::ExchangeSlotsRequest* request,
                     slotmasterpb::ExchangeSlotsResponse* response,
                     google::protobuf::Closure* done) override {
    rpc::ClosureGuard done_guard(done);
    auto* cntl = static_cast<rpc::Controller*>(cntl_base);
    rpc::StreamOptions options;
    options.handler = &master_end;
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamAccept(&id, *cntl, &options) != 0) {
      cntl->SetFailed("Fail to accept stream");
      return;
    }
    ServerAddress caller;
    caller.set_n_ip(request->slot_status(0).host().addr());
    caller.port = static_cast<uint16_t>(request->slot_status(0).host().port());
    table_->AddStreamId(caller.as_str(), id);
    response->mutable_header()->mutable_err()->set_code(0);
  }

  // Shared by every accepted stream; it only learns of closes.
  SlotServerEnd master_end;

 private:
  StreamTable* table_;
};

class StreamTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, rpc::SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(0, channel_.Init(rpc::endpoint2str(server_.listen_address()), &options));
  }
  // Stopping the server closes every connection, so both ends of every stream see their close before
  // the handlers go away with the fixture.
  void TearDown() override {
    server_.Stop();
    server_.Join();
    for (SlotServerEnd& end : ends_) EXPECT_TRUE(end.WaitClosed());
  }

  // Opens a slot server's stream as "10.0.0.<last>:<port>"; the client end's id in *id, its handler
  // returned.
  SlotServerEnd* Open(int last, int port, rpc::StreamId* id) {
    SlotServerEnd* end = &ends_.emplace_back();
    rpc::StreamOptions options;
    options.handler = end;
    rpc::Controller cntl;
    EXPECT_EQ(0, rpc::StreamCreate(id, cntl, &options));
    slotmasterpb::ExchangeSlotsRequest request;
    slotmasterpb::Host* host = request.add_slot_status()->mutable_host();
    const unsigned char octets[4] = {10, 0, 0, static_cast<unsigned char>(last)};
    uint32_t addr = 0;
    memcpy(&addr, octets, sizeof(addr));
    host->set_addr(addr);
    host->set_port(port);
    slotmasterpb::ExchangeSlotsResponse response;
    slotmasterpb::RegisterService_Stub stub(&channel_);
    stub.ExchangeSlots(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return end;
  }

  std::deque<SlotServerEnd> ends_;
  StreamTable table_;
  ExchangeService service_{&table_};
  rpc::Server server_;
  rpc::Channel channel_;
};

TEST_F(StreamTableTest, SlotServerReceivesItsWholeSlotList) {
  rpc::StreamId client_id = rpc::INVALID_STREAM_ID;
  SlotServerEnd& end = *Open(7, 8000, &client_id);
  const rpc::StreamId master_id = table_.GetStreamId("10.0.0.7:8000");
  ASSERT_NE(master_id, rpc::INVALID_STREAM_ID);
  EXPECT_EQ(table_.GetSlotserverAddress(master_id), "10.0.0.7:8000");

  ASSERT_TRUE(table_.SendSlotsToSlotServer("10.0.0.7:8000", {9, 2, 5}, 42, 3, "metafs").Ok());
  ASSERT_TRUE(table_.SendSlotsToSlotServer("10.0.0.7:8000", {}, 43, 3, "metafs").Ok());

  slotmasterpb::ExchangeSlotsResponse first;
  ASSERT_TRUE(first.ParseFromString(end.WaitMessage(0)));
  EXPECT_FALSE(first.has_header());
  EXPECT_EQ(first.call_id(), 0u);
  ASSERT_TRUE(first.has_update_slot_view());
  EXPECT_EQ(first.update_slot_view().view_version(), 42);
  EXPECT_EQ(first.update_slot_view().meta_pool(), 3);
  EXPECT_EQ(first.update_slot_view().meta_fs(), "metafs");
  EXPECT_EQ(
      std::vector<int>(first.update_slot_view().slot_sn().begin(), first.update_slot_view().slot_sn().end()),
      (std::vector<int>{2, 5, 9}));

  slotmasterpb::ExchangeSlotsResponse second;
  ASSERT_TRUE(second.ParseFromString(end.WaitMessage(1)));
  ASSERT_TRUE(second.has_update_slot_view());
  EXPECT_EQ(second.update_slot_view().slot_sn_size(), 0);
}

TEST_F(StreamTableTest, UnknownAddressWritesNothing) {
  rpc::StreamId client_id = rpc::INVALID_STREAM_ID;
  SlotServerEnd& end = *Open(7, 8000, &client_id);
  EXPECT_EQ(table_.GetStreamId("10.0.0.7:8001"), rpc::INVALID_STREAM_ID);
  EXPECT_EQ(table_.GetStreamId("10.0.0.7:8001"), 18446744073709551615ULL);
  EXPECT_EQ(table_.GetSlotserverAddress(12345), "");
  const common::Error err = table_.SendSlotsToSlotServer("10.0.0.7:8001", {1}, 1, 1, "fs");
  EXPECT_EQ(err.Code(), -13006);
  EXPECT_STREQ(err.Message(), "invalid brpc stream id.");
  // The known server's stream carried nothing.
  ASSERT_TRUE(table_.SendSlotsToSlotServer("10.0.0.7:8000", {1}, 1, 1, "fs").Ok());
  slotmasterpb::ExchangeSlotsResponse only;
  ASSERT_TRUE(only.ParseFromString(end.WaitMessage(0)));
  EXPECT_EQ(only.update_slot_view().view_version(), 1);
  EXPECT_EQ(end.count(), 1u);
}

TEST_F(StreamTableTest, ReopenedStreamReplacesTheOldOne) {
  rpc::StreamId first_client = rpc::INVALID_STREAM_ID;
  rpc::StreamId second_client = rpc::INVALID_STREAM_ID;
  SlotServerEnd& before = *Open(8, 8000, &first_client);
  const rpc::StreamId old_id = table_.GetStreamId("10.0.0.8:8000");
  SlotServerEnd& after = *Open(8, 8000, &second_client);
  const rpc::StreamId new_id = table_.GetStreamId("10.0.0.8:8000");
  ASSERT_NE(old_id, new_id);
  // Reports still arriving on the old stream no longer name the server.
  EXPECT_EQ(table_.GetSlotserverAddress(old_id), "");
  EXPECT_EQ(table_.GetSlotserverAddress(new_id), "10.0.0.8:8000");

  ASSERT_TRUE(table_.SendSlotsToSlotServer("10.0.0.8:8000", {4}, 2, 0, "").Ok());
  EXPECT_FALSE(after.WaitMessage(0).empty());
  EXPECT_EQ(before.count(), 0u);

  // A closed stream keeps its entry; the write fails with the runtime's code.
  EXPECT_EQ(rpc::StreamClose(new_id), 0);
  ASSERT_TRUE(after.WaitClosed());
  const common::Error err = table_.SendSlotsToSlotServer("10.0.0.8:8000", {4}, 3, 0, "");
  EXPECT_EQ(err.Code(), -EINVAL);
  EXPECT_STREQ(err.Message(), "send slots to slotserver by stream failed");
  EXPECT_EQ(table_.GetStreamId("10.0.0.8:8000"), new_id);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
