// Shard reads and appends of the chunk-server client against simulated chunk servers on 127.0.0.2 to
// 127.0.0.4: over the RPC runtime, and over the network layer through the fake transport, whose peers
// are the simulators' network-layer faces. A recording dispatcher of message types 5 and 6 stands in for
// the chunk client's: it keeps what each request ended with and frees the request's context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually_testutil.h"
#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "network/messages/chunk_io.h"
#include "network/network_testutil.h"
#include "network/protocol/protocol_client.h"
#include "rpc/controller.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/raw_peer_testutil.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

// A field of a packed message as a value: the comparisons take references, which a packed field cannot bind.
template <typename T>
T Field(T v) {
  return v;
}

using network::testutil::AdvanceUs;
using sim::ChunkServerSim;

// Short, because a silent peer makes a call last this long; a test that holds calls on purpose
// passes its own value to StartHosts.
constexpr int64_t kRpcTimeoutMs = 300;
constexpr auto kWait = std::chrono::seconds(10);  // safety net, never a pace
// The client returns error constants negated. The tests below expect this one for a disk without a
// channel, a refused send and a failed RPC call.
constexpr int kConnectFail = -error::kCcConnectFail;

std::string ToString(const common::IOSlice& slice) { return slice.to_string(); }

// Each byte depends on its position, so shifted or swapped data does not compare equal. The factor
// 131 is odd, which makes the pattern repeat only after 256 bytes; with salt 1 it starts 1, 132,
// 7.
std::string Pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(salt)) & 0xff);
  return s;
}

// What the stand-in dispatcher saw of one request's end.
struct Seen {
  // Values are copied out of the controller and the context, because the context is deleted as
  // soon as the dispatcher has looked at it.
  int ret = 0;                  // the controller's code
  // Stays false for a failed request, whose reply header is not looked at.
  bool reply_ok = false;        // an 80-byte reply segment came
  network::ChunkIOReply reply{};
  std::string attachment;
  int32_t ctx_type = 0;
  bool ctx_is_ec = false;
  uint32_t ctx_disk = 0;
  std::string ctx_address;
  // Kept as a plain pointer, since the three kinds of context hold different record types and the
  // tests compare just the address.
  void* request = nullptr;      // the context's record
  void* arg = nullptr;          // user_arg_ or chunk_arg_
};

// A future can be taken from a promise only once, so each call to wait for needs a promise of its
// own.
template <typename T>
T Await(std::promise<T>* done) {
  auto future = done->get_future();
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

// The fixture owns the fake network process, one worker, the simulators and the client.
// Network-layer replies are delivered when the test polls the worker, and their results collect in
// seen_, which needs no lock for that reason. RPC calls end through their callbacks instead, so
// the tests wait for those on promises.
class ChunkIOTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpNetwork(network::testutil::TcpOption()); }

  // Separate from SetUp so that a test can call TearDown and start again with another network
  // option.
  void SetUpNetwork(const network::InitNetOption& option) {
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    options->conn_type = "DEDICATED";
    options->channel_transport_type = "kernel-tcp";
    // Makes AioReadChunk take the network layer; the test of the transport choice switches this
    // while the client is running.
    options->use_brpc = false;
    process_ = std::make_unique<network::testutil::FakeNetworkProcess>(option);
    worker_ = std::make_unique<network::testutil::ScopedWorker>();
    dispatcher_ = network::testutil::AddRecordingDispatcher({network::kChunkIORequestType, network::kChunkIOReplyType});
    // Runs once per finished request, failed ones included. It captures the fixture, so it must
    // not run after the fixture is gone.
    dispatcher_->on_dispatch = [this](network::Controller* cntl, const iovec* header, void* context) {
      Seen seen;
      seen.ret = cntl->ErrorCode();
      // A failed controller brings no reply to judge, so the header is read only after a success.
      if (!cntl->Failed()) seen.reply_ok = network::ReadChunkIOReply(header, &seen.reply);
      seen.attachment = cntl->ResponseAttachment().to_string();
      auto* ctx = static_cast<RdmaIORequestContext*>(context);
      seen.ctx_type = ctx->type_;
      seen.ctx_is_ec = ctx->is_ec_;
      seen.ctx_disk = ctx->disk_id_;
      seen.ctx_address = ctx->address_;
      // The real class of the context tells the operation. A replica append context has no caller
      // argument to record, so arg stays null for it.
      if (auto* read = dynamic_cast<AioReadIORequestContext*>(ctx)) {
        seen.request = read->request_;
        seen.arg = read->user_arg_;
      } else if (auto* append = dynamic_cast<AioAppendIORequestContext*>(ctx)) {
        seen.request = append->request_;
      } else if (auto* ec = dynamic_cast<AioAppendECIORequestContext*>(ctx)) {
        seen.request = ec->request_;
        seen.arg = ec->chunk_arg_;
      }
      // Everything needed has been copied by now, and nothing after the dispatcher frees the
      // context.
      delete ctx;
      seen_.push_back(seen);
    };
  }

  void TearDown() override {
    // The client goes first, while the worker and the network process it uses still exist. The
    // null check matters: one test calls this before a client exists, another has already reset
    // its client, and the test framework then calls it once more.
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    worker_.reset();
    process_.reset();
    hosts_.clear();
    ChunkClientOptions::Release();
  }

  // Simulators on ports the kernel picks, each also the fake transport's peer of its address; disk i+1
  // lives on host i with data sub-queue 3.
  void StartHosts(int count, int64_t rpc_timeout_ms = kRpcTimeoutMs) {
    for (int i = 0; i < count; ++i) {
      hosts_.push_back(std::make_unique<ChunkServerSim>("127.0.0." + std::to_string(i + 2) + ":0"));
      const common::Error started = hosts_.back()->Start();
      ASSERT_TRUE(started.Ok()) << started.Message();
      transport()->SetPeer(Host(i), hosts_.back()->RdmaPeer());
    }
    // The client is given a pointer to options_, a member declared before client_ and so destroyed
    // after it.
    client_ = std::make_unique<ChunkServerClient>(worker_->sub_queue());
    options_.cs_rpc_timeout_ms = rpc_timeout_ms;
    ASSERT_EQ(client_->Init(&options_), 0);
    ::store::ChunkDistributionMapResponse map;
    // With a count of 0 the map stays empty: the caller gets a working client and supplies a map
    // of its own.
    for (int i = 0; i < count; ++i) {
      ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
      vdisk->set_vdisk_id(static_cast<uint32_t>(i + 1));
      vdisk->set_io_address(Host(i) + "@3," + Host(i));
    }
    client_->NotifyCDMapChanged(&map);
  }
  std::string Host(int i) const { return hosts_.at(i)->name(); }
  static LocalDiskAddress Disk(uint32_t disk, uint64_t shard_ver = 0) {
    LocalDiskAddress address;
    address.disk_id = disk;
    address.shard_ver = shard_ver;
    // This is a label and no network address. The connection is found through disk_id in the map,
    // and the label only has to come back in the contexts of the appends.
    address.addr = "disk-" + std::to_string(disk);
    return address;
  }
  network::testing::FakeTransport* transport() const { return process_->transport(); }

  // Polls the worker until `count` requests ended (bounded).
  void PollFor(size_t count) {
    // `count` is the total since the start of the test and not the number of new results, so
    // callers that wait for one more pass seen_.size() + 1.
    for (int i = 0; i < 1000 && seen_.size() < count; ++i) {
      worker_->Poll();
      if (seen_.size() < count) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_GE(seen_.size(), count);
  }

  // The body (bytes 44..123) of the n-th message the fake transport saw posted.
  std::string Body(size_t n) const {
    // Segment 0 holds the 44-byte message header and then the 80 bytes of the body. Tests write a
    // body position as message offset minus 44, so 80 - 44 is the byte at offset 80 of the
    // message.
    const std::vector<network::testing::FakeMessage> sent = transport()->sent();
    return sent.at(n).segments.at(0).substr(sizeof(network::Message));
  }

  // Members are destroyed in reverse order, so the client would still go before the worker and the
  // worker before the process if TearDown had not reset them.
  std::unique_ptr<network::testutil::FakeNetworkProcess> process_;
  std::unique_ptr<network::testutil::ScopedWorker> worker_;
  // Not owned here: the pointer comes from AddRecordingDispatcher and is used to install the hook.
  network::testutil::RecordingDispatcher* dispatcher_ = nullptr;
  // Grows in the order in which requests end, which need not be the order in which they were sent.
  std::vector<Seen> seen_;
  std::vector<std::unique_ptr<ChunkServerSim>> hosts_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkServerClient> client_;
};

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s.at(i)); }

// Two upper-case digits per byte with a space between, so a mismatch can be read byte by byte in
// the failure text.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Checks the posted bytes themselves, since a peer depends on the exact place and byte order of
// each field.
TEST_F(ChunkIOTest, ReadMessagesOnTheWire) {
  StartHosts(1);
  // An extent read of an erasure-coded stripe: every body field has a distinct value.
  ECSingleChunkIORequest extent(OP_READ);
  // Eight different bytes make the order visible: the number goes out lowest byte first, as 08 07
  // 06 and so on.
  extent.chunk_id = 0x0102030405060708ULL;
  extent.address = Disk(1, 0x1122334455667788ULL);
  extent.offset = 0x1000;
  extent.data_length = 0x2000;
  extent.meta_length = 0x40;
  extent.logical_chunk_size = 0x100000;
  extent.shard_index = 2;
  extent.req_type = 3;
  extent.extent_chunk_offset = 0x800;
  extent.extent_length = 0x400;
  extent.decode_in_ec = 1;
  extent.io_flag = 0xA0B0C0D0E0F00102ULL;
  extent.priority = 3;
  // Neither a callback nor an argument is required, because a network-layer read ends in the
  // dispatcher.
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&extent, nullptr, nullptr), 0);

  const std::vector<network::testing::FakeMessage> sent = transport()->sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].segments.size(), 1u) << "a read sends no data segment";
  const std::string& msg = sent[0].segments[0];
  // 44 bytes of header and 80 of body, the same 124 that the header length byte gives below.
  ASSERT_EQ(msg.size(), 124u);
  EXPECT_EQ(Hex(msg.substr(0, 2)), "9E B5");
  EXPECT_EQ(Hex(msg.substr(10, 2)), "02 00");
  EXPECT_EQ(Byte(msg, 13), 5) << "type";
  EXPECT_EQ(Byte(msg, 14), 3) << "priority";
  // This is the sending worker's own sub-queue, not the 3 that the map gives for the disk.
  EXPECT_EQ(Byte(msg, 16), worker_->sub_queue()) << "sub-queue";
  EXPECT_EQ(Byte(msg, 17), 124) << "header length";
  // From offset 44 on: io type 2, chunk id, disk 1, offset 0x1000, data length 0x2000, meta length
  // 0x40 and eight zero bytes. Offset 80 starts the has_lc flag, chunk size, shard index 2 and
  // shard version; offset 100 the has_tx flag, extent 0x800 and 0x400, the decode flag and
  // io_flag.
  EXPECT_EQ(Hex(msg.substr(44)),
            "02 00 00 00 08 07 06 05 04 03 02 01 01 00 00 00 00 10 00 00 00 20 00 00 40 00 00 00 "
            "00 00 00 00 00 00 00 00 01 00 00 00 00 00 10 00 02 00 00 00 88 77 66 55 44 33 22 11 "
            "01 00 00 00 00 08 00 00 00 04 00 00 01 00 00 00 02 01 F0 E0 D0 C0 B0 A0");

  // A replica read and a whole erasure-coded shard: io_type 2, the flags by request type, the logical
  // size and shard index carried either way.
  struct Case {
    uint8_t req_type;
    uint8_t has_lc;
    uint8_t has_tx;
  };
  // The flags follow the request type and not the values: type 2 sets an extent offset of 9 and
  // still sends has_tx as 0.
  for (const Case& c : {Case{1, 0, 0}, Case{2, 1, 0}}) {
    std::unique_ptr<SingleChunkIORequest> read;
    if (c.req_type == 1) {
      read = std::make_unique<SingleChunkIORequest>(OP_READ);
    } else {
      auto ec = std::make_unique<ECSingleChunkIORequest>(OP_READ);
      ec->req_type = c.req_type;
      ec->extent_chunk_offset = 9;
      read = std::move(ec);
    }
    read->chunk_id = 42;
    read->address = Disk(1);
    read->logical_chunk_size = 4096;
    read->shard_index = 5;
    // Taken before the send, so it is the index of the message about to be posted.
    const size_t before = transport()->sent().size();
    ASSERT_EQ(client_->AioReadChunkWithRDMA(read.get(), nullptr, nullptr), 0);
    const std::string body = Body(before);
    EXPECT_EQ(Byte(body, 0), 2) << "io_type_";
    EXPECT_EQ(Byte(body, 80 - 44), c.has_lc) << int{c.req_type};
    // 4096 is 0x1000 and goes out as 00 10 00 00, followed by shard index 5.
    EXPECT_EQ(Hex(body.substr(84 - 44, 8)), "00 10 00 00 05 00 00 00") << int{c.req_type};
    EXPECT_EQ(Byte(body, 100 - 44), c.has_tx) << int{c.req_type};
    EXPECT_EQ(Byte(body, 112 - 44), 0) << "decode_in_ec_";
    PollFor(seen_.size() + 1);
  }
  // Three reads were sent in all. The wait in the loop accepts the end of whichever read comes
  // first, so this one makes sure that none is left over.
  PollFor(3);
}

TEST_F(ChunkIOTest, RdmaReadDispatchesTheReplyWithDataThenMeta) {
  StartHosts(1);
  const std::string data = Pattern(4096, 1);
  // The read starts at offset 1000, so its meta starts at 1000 >> 6 = 15; the 8 bytes from there
  // lie well inside the 64 stored.
  hosts_[0]->Put(1, 9, data, std::string(64, 'M'));  // meta from offset >> 6
  ASSERT_TRUE(hosts_[0]->SetKnob("cdmap_ver=77").Ok());
  ECSingleChunkIORequest read(OP_READ);
  read.chunk_id = 9;
  read.address = Disk(1);
  read.offset = 1000;
  read.data_length = 2000;
  read.meta_length = 8;
  read.req_type = 3;
  int argument = 0;
  bool called = false;
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&read, [&](int, SingleChunkIORequest*, void*) { called = true; }, &argument),
            0);
  // A successful send stamps the record; the refused sends in the next test leave the stamp alone.
  EXPECT_NE(read.send_time_ns, 0u);
  PollFor(1);
  const Seen& s = seen_[0];
  EXPECT_EQ(s.ret, 0);
  ASSERT_TRUE(s.reply_ok);
  EXPECT_EQ(Field(s.reply.header.type), network::kChunkIOReplyType);
  EXPECT_EQ(Field(s.reply.ret_), 0);
  EXPECT_EQ(Field(s.reply.data_length_), 2000u);
  EXPECT_EQ(Field(s.reply.meta_length_), 8u);
  EXPECT_EQ(Field(s.reply.cdmap_ver_), 77u);
  // The read has request type 3, and the extent length that comes back equals the data length.
  EXPECT_EQ(Field(s.reply.ex_length_), 2000u);
  // Data and meta arrive as one run of bytes, to be split with the two lengths in the reply.
  EXPECT_EQ(s.attachment, data.substr(1000, 2000) + "MMMMMMMM");
  EXPECT_EQ(s.ctx_type, kRdmaContextRead);
  EXPECT_TRUE(s.ctx_is_ec);
  // A read's context leaves disk and address at their defaults even though the read went to disk
  // 1; the append contexts fill them in.
  EXPECT_EQ(s.ctx_disk, 0u);
  EXPECT_EQ(s.ctx_address, "");
  EXPECT_EQ(s.request, &read);
  EXPECT_EQ(s.arg, &argument);
  EXPECT_FALSE(called) << "the RDMA read's callback is kept, never called";

  // A chunk server's error code travels in ret_ as it sent it.
  ASSERT_TRUE(hosts_[0]->SetKnob("r=2111").Ok());
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), 0);
  PollFor(2);
  // Here the code stays positive and the controller reports success. The RPC path hands the same
  // answer to its callback as -2111.
  EXPECT_EQ(Field(seen_[1].reply.ret_), 2111);
  EXPECT_EQ(seen_[1].attachment, "");
}

TEST_F(ChunkIOTest, RdmaFailuresOfTheSimulatorAndOfTheTransport) {
  StartHosts(1);
  hosts_[0]->Put(1, 9, Pattern(100, 2));
  SingleChunkIORequest read(OP_READ);
  read.chunk_id = 9;
  read.address = Disk(1);
  read.data_length = 50;

  // Silent: the request ends with the network layer's time-out, io_conn_timeout_s after the send.
  ASSERT_TRUE(hosts_[0]->SetKnob("rdma=silent").Ok());
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), 0);
  // Polling alone ends nothing: the time-out hangs on the clock that AdvanceUs moves, not on the
  // number of polls.
  for (int i = 0; i < 5; ++i) worker_->Poll();
  EXPECT_TRUE(seen_.empty());
  // Moves the test clock by 5 seconds and 1 millisecond instead of waiting for that time to pass.
  AdvanceUs(5 * 1000000ULL + 1000);
  PollFor(1);
  EXPECT_EQ(seen_[0].ret, -error::kNetMessageTimeout);

  // A wrong data CRC in the reply: the request ends failed.
  ASSERT_TRUE(hosts_[0]->SetKnob("rdma=bad_crc").Ok());
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), 0);
  PollFor(2);
  EXPECT_EQ(seen_[1].ret, -error::kNetReplyDataCrcIsWrong);
  // The dispatcher hook skips the header of a failed request, so no part of the damaged reply gets
  // used.
  EXPECT_FALSE(seen_[1].reply_ok);

  // Segments that do not add up to the reply's lengths reach the dispatcher as they came: judging them
  // is the dispatcher's job, the client reads nothing past them.
  ASSERT_TRUE(hosts_[0]->SetKnob("rdma=normal").Ok());
  ASSERT_TRUE(hosts_[0]->SetKnob("attachment=short").Ok());
  ASSERT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), 0);
  PollFor(3);
  EXPECT_EQ(seen_[2].ret, 0);
  EXPECT_EQ(Field(seen_[2].reply.data_length_), 50u);
  // The reply announces 50 bytes and brings 25, and the request still ends with code 0. Code that
  // handles replies has to compare the lengths with the attachment itself.
  EXPECT_EQ(seen_[2].attachment.size(), 25u);

  // A send the transport refuses for good: -12308, nothing dispatched, no sample, send_time_ns kept.
  read.send_time_ns = 12345;
  const uint64_t average = client_->CreateReadReqLatency();
  // Adds a sample of 0, which can only lower the average or leave it as it was. If a refused send
  // added a sample of its own, the average would move away from this value.
  client_->SetCreateReadIOReqLatency(0);  // a known sample, so a new one would move the average
  const uint64_t with_zero = client_->CreateReadReqLatency();
  EXPECT_LE(with_zero, average);
  common::testutil::LogCapture capture;
  // Twelve refusals exceed the log limit of ten, so the limit shows in the count below, while the
  // error is still returned each time.
  for (int i = 0; i < 12; ++i) {
    // One scripted result serves one send, so it is set again before each attempt.
    transport()->ScriptSendResults({-1706});
    EXPECT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), kConnectFail);
  }
  EXPECT_EQ(capture.Count("rdma_client send failed, r="), 10) << "10 per 60 s per call site and thread";
  EXPECT_EQ(read.send_time_ns, 12345u);
  EXPECT_EQ(client_->CreateReadReqLatency(), with_zero);
  // The same for both appends.
  ReplicaChunkIORequest replica;
  // The marker shows that the time of a refused send is not written into the record.
  replica.send_time_ns = 12345;
  transport()->ScriptSendResults({-1706});
  EXPECT_EQ(client_->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), Disk(1)),
            kConnectFail);
  EXPECT_EQ(replica.send_time_ns, 12345u);
  ECSingleChunkIORequest shard(OP_APPEND);
  shard.address = Disk(1);
  shard.send_time_ns = 12345;
  transport()->ScriptSendResults({-1706});
  EXPECT_EQ(client_->SendECAppendChunkRequest(&shard, nullptr), kConnectFail);
  EXPECT_EQ(shard.send_time_ns, 12345u);
  EXPECT_EQ(capture.Count(" Send Write Request Failed, r="), 2);
  // No append has succeeded in this test, so the append window is still empty.
  EXPECT_EQ(client_->CreateAppendReqLatency(), 0u);
  for (int i = 0; i < 5; ++i) worker_->Poll();
  // Three results came from the three sends that went out. The fourteen refused ones produce none,
  // so a caller learns of them from the return value alone.
  EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(ChunkIOTest, ReplicaAppendToThreeSimulatorsAndReadBackOverBothTransports) {
  network::InitNetOption option = network::testutil::TcpOption();
  option.tcp_mem = 64 << 20;
  // The network option is used when the network process is created, so the one made by SetUp is
  // taken down and built again with 64 MiB of tcp_mem. No client exists yet at this point.
  TearDown();
  SetUpNetwork(option);
  StartHosts(3);
  const std::string data = Pattern(1 << 20, 3);
  const std::string meta = Pattern(64, 4);
  common::IOSlice data_slice;
  EXPECT_EQ(data_slice.append(data), 0);
  common::IOSlice meta_slice;
  EXPECT_EQ(meta_slice.append(meta), 0);
  // One record serves all three sends; disk and shard version come from the address argument.
  ReplicaChunkIORequest append;
  append.chunk_id = 0x0300000000000011ULL;
  append.data_length = static_cast<uint32_t>(data.size());
  append.meta_length = static_cast<uint32_t>(meta.size());
  append.logical_chunk_size = 64 << 20;
  append.io_flag = 4;
  std::vector<std::pair<uint64_t, uint64_t>> send_windows;
  for (uint32_t disk = 1; disk <= 3; ++disk) {
    // Read before and after the send, so the time stored in the record must fall between the two
    // values.
    const uint64_t before = common::PerfClock::FioNow();
    ASSERT_EQ(client_->SendReplicaAppendChunkRequest(&append, data_slice, meta_slice, Disk(disk, 100 + disk)), 0);
    send_windows.emplace_back(before, common::PerfClock::FioNow());
  }
  // Each send overwrites the stamp, so it lies in the window of the third.
  EXPECT_GE(append.send_time_ns, send_windows[2].first) << "the start of the last successful send";
  EXPECT_LE(append.send_time_ns, send_windows[2].second);
  EXPECT_GT(client_->CreateAppendReqLatency(), 0u);

  const std::vector<network::testing::FakeMessage> sent = transport()->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Segment 0 is header and body. The payload is joined again first, so the check does not
    // depend on how many segments it was split into.
    std::string segments;
    for (size_t k = 1; k < sent[i].segments.size(); ++k) segments += sent[i].segments[k];
    EXPECT_TRUE(segments == data + meta) << "data then meta as the data segments, message " << i;
    std::string body = Body(i);
    EXPECT_EQ(Byte(body, 0), 1) << "io_type_";
    // A replica has no shard index, so the field is all ones; the RPC form shows the same value as
    // 4294967295.
    EXPECT_EQ(Hex(body.substr(88 - 44, 4)), "FF FF FF FF") << "lc_shard_idx_";
    // Set for an append of a replica, whereas a replica read sends 0 here.
    EXPECT_EQ(Byte(body, 80 - 44), 1) << "has_lc_";
    EXPECT_EQ(Byte(body, 56 - 44), i + 1) << "disk_id_";
    // Disk i + 1 was given version 100 + i + 1.
    EXPECT_EQ(Byte(body, 92 - 44), 101 + i) << "shard_ver_";
    // Only disk_id_ and shard_ver_ differ from the first message.
    std::string first = Body(0);
    // Both fields are zeroed in this body and in the first one, so comparing the rest in one go
    // finds a difference in any other field.
    for (std::string* b : {&body, &first}) {
      b->replace(56 - 44, 4, 4, '\0');
      b->replace(92 - 44, 8, 8, '\0');
    }
    EXPECT_EQ(body, first) << i;
  }
  PollFor(3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_[i].ret, 0);
    EXPECT_EQ(Field(seen_[i].reply.ret_), 0) << i;
    EXPECT_EQ(seen_[i].ctx_type, kRdmaContextAppend);
    EXPECT_FALSE(seen_[i].ctx_is_ec);
    EXPECT_EQ(seen_[i].request, &append);
    // The label is compared with the disk of the same context, so the check holds in whatever
    // order the three replies arrive.
    EXPECT_EQ(seen_[i].ctx_address, "disk-" + std::to_string(seen_[i].ctx_disk));
  }

  for (uint32_t disk = 1; disk <= 3; ++disk) {
    std::string stored;
    ASSERT_TRUE(hosts_[disk - 1]->Get(disk, append.chunk_id, &stored));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 1 MiB.
    EXPECT_TRUE(stored == data) << disk;
    // Back over the network layer.
    SingleChunkIORequest rdma(OP_READ);
    rdma.chunk_id = append.chunk_id;
    rdma.address = Disk(disk);
    rdma.data_length = append.data_length;
    rdma.meta_length = append.meta_length;
    const size_t n = seen_.size();
    ASSERT_EQ(client_->AioReadChunkWithRDMA(&rdma, nullptr, nullptr), 0);
    PollFor(n + 1);
    // On this path the bytes stay in the reply's attachment, and splitting them is left to the
    // dispatcher. The RPC read below puts data and meta into the record.
    EXPECT_TRUE(seen_[n].attachment == data + meta) << disk;
    // And over RPC.
    SingleChunkIORequest rpc_read(OP_READ);
    rpc_read.chunk_id = append.chunk_id;
    rpc_read.address = Disk(disk);
    rpc_read.data_length = append.data_length;
    rpc_read.meta_length = append.meta_length;
    std::promise<int> done;
    ASSERT_EQ(client_->AioReadChunkWithBrpc(&rpc_read, [&](int ret, SingleChunkIORequest*, void*) { done.set_value(ret); },
                                            nullptr),
              0);
    EXPECT_EQ(Await(&done), 0);
    EXPECT_TRUE(ToString(rpc_read.data) == data) << disk;
    EXPECT_EQ(ToString(rpc_read.meta), meta);
  }
}

// An erasure-coded append carries its payload in the record, unlike a replica append, which is
// passed its slices.
TEST_F(ChunkIOTest, ErasureCodedAppendsOverTheNetworkLayer) {
  StartHosts(1);
  struct Case {
    uint8_t req_type;
    uint8_t has_tx;
    std::string meta;
  };
  // One shard of request type 3 with meta and one of type 2 without, so an empty meta slice is
  // sent as well.
  for (const Case& c : {Case{3, 1, "mm"}, Case{2, 0, ""}}) {
    ECSingleChunkIORequest shard(OP_APPEND);
    shard.chunk_id = 50 + c.req_type;
    shard.address = Disk(1, 9);
    EXPECT_EQ(shard.data.append("0123456789"), 0);
    EXPECT_EQ(shard.meta.append(c.meta), 0);
    shard.data_length = 10;
    shard.meta_length = static_cast<uint32_t>(c.meta.size());
    shard.logical_chunk_size = 1 << 20;
    shard.shard_index = 4;
    shard.req_type = c.req_type;
    shard.extent_chunk_offset = 0x30;
    shard.extent_length = 0x20;
    int argument = 0;
    const size_t n = transport()->sent().size();
    ASSERT_EQ(client_->SendECAppendChunkRequest(&shard, &argument), 0);
    EXPECT_NE(shard.send_time_ns, 0u);
    const std::string body = Body(n);
    EXPECT_EQ(Byte(body, 0), 1);
    EXPECT_EQ(Byte(body, 80 - 44), 1) << "has_lc_";
    EXPECT_EQ(Byte(body, 88 - 44), 4) << "lc_shard_idx_";
    EXPECT_EQ(Byte(body, 100 - 44), c.has_tx) << int{c.req_type};
    // Both types send the same extent words; has_tx alone tells the peer whether they count.
    EXPECT_EQ(Hex(body.substr(104 - 44, 8)), "30 00 00 00 20 00 00 00") << "the extent words as the record has them";
    EXPECT_EQ(Byte(body, 112 - 44), 0) << "decode_in_ec_";
    const std::vector<network::testing::FakeMessage> sent = transport()->sent();
    std::string segments;
    for (size_t k = 1; k < sent[n].segments.size(); ++k) segments += sent[n].segments[k];
    EXPECT_EQ(segments, "0123456789" + c.meta);
    PollFor(seen_.size() + 1);
    const Seen& s = seen_.back();
    EXPECT_EQ(Field(s.reply.ret_), 0);
    EXPECT_EQ(s.ctx_type, kRdmaContextAppend);
    EXPECT_TRUE(s.ctx_is_ec);
    EXPECT_EQ(s.ctx_disk, 1u);
    EXPECT_EQ(s.request, &shard);
    // The caller's argument comes back through the context, which lets the dispatcher find the
    // operation the shard belongs to.
    EXPECT_EQ(s.arg, &argument);
  }

  // No channel for the disk: the extra warning, -12308, nothing sent.
  common::testutil::LogCapture capture;
  ECSingleChunkIORequest lost(OP_APPEND);
  // The map holds disk 1 only, so the lookup of 99 fails before a message is built.
  lost.address = Disk(99);
  const size_t n = transport()->sent().size();
  EXPECT_EQ(client_->SendECAppendChunkRequest(&lost, nullptr), kConnectFail);
  EXPECT_EQ(capture.Count(" disk_id=99 not found in cdmap"), 1);
  // Results arrive only for posted messages. With nothing posted, the return value is the whole
  // answer.
  EXPECT_EQ(transport()->sent().size(), n);
  ReplicaChunkIORequest replica;
  EXPECT_EQ(client_->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), Disk(99)),
            kConnectFail);
  SingleChunkIORequest read(OP_READ);
  read.address = Disk(99);
  EXPECT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), kConnectFail);
  EXPECT_EQ(transport()->sent().size(), n);
}

TEST_F(ChunkIOTest, PriorityAbove255IsRefusedBeforeAnythingIsSent) {
  StartHosts(1);
  common::testutil::LogCapture capture;
  SingleChunkIORequest read(OP_READ);
  read.address = Disk(1);
  // The priority has one byte on the wire, so 256 would arrive there as 0.
  read.priority = 256;
  EXPECT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), -error::kCcWrongParameters);
  ReplicaChunkIORequest replica;
  replica.priority = 256;
  EXPECT_EQ(client_->SendReplicaAppendChunkRequest(&replica, common::IOSlice(), common::IOSlice(), Disk(1)),
            -error::kCcWrongParameters);
  SingleChunkIORequest shard(OP_APPEND);
  shard.address = Disk(1);
  shard.priority = 0xFFFFFFFFu;
  // The check is the same on all three send paths, and the largest 32-bit value is refused like
  // 256.
  EXPECT_EQ(client_->SendECAppendChunkRequest(&shard, nullptr), -error::kCcWrongParameters);
  EXPECT_EQ(capture.Count("chunk io priority out of range, nothing sent"), 3);
  EXPECT_TRUE(transport()->sent().empty());
  // The priority is checked before the channel lookup, so a refused request leaves no connection
  // behind.
  EXPECT_EQ(transport()->open_calls(), 0) << "not even a channel is made";
  EXPECT_TRUE(hosts_[0]->requests().empty());
  EXPECT_EQ(client_->CreateReadReqLatency(), 0u);
  EXPECT_EQ(client_->CreateAppendReqLatency(), 0u);
  EXPECT_EQ(read.send_time_ns, 0u);
  // 255 still goes.
  read.priority = 255;
  EXPECT_EQ(client_->AioReadChunkWithRDMA(&read, nullptr, nullptr), 0);
  PollFor(1);
}

TEST_F(ChunkIOTest, RpcReadsAndTheTransportChoice) {
  StartHosts(1);
  hosts_[0]->Put(1, 7, "ABCDEFGHIJ", "mmmm");
  // Waits for the callback, so it suits reads that go over RPC; a read over the network layer
  // never calls its callback and would not finish here.
  auto read_with = [&](uint64_t io_flag, bool brpc_call, SingleChunkIORequest* read) {
    read->chunk_id = 7;
    read->address = Disk(1);
    read->offset = 2;
    read->data_length = 5;
    read->meta_length = 4;
    read->io_flag = io_flag;
    // The callback refers to this local promise, which is fine because the function does not
    // return before the callback has run.
    std::promise<int> done;
    auto callback = [&](int ret, SingleChunkIORequest*, void*) { done.set_value(ret); };
    const int issued = brpc_call ? client_->AioReadChunkWithBrpc(read, callback, nullptr)
                                 : client_->AioReadChunk(read, callback, nullptr);
    EXPECT_EQ(issued, 0);
    return Await(&done);
  };
  SingleChunkIORequest plain(OP_READ);
  EXPECT_EQ(read_with(0, true, &plain), 0);
  // Offset 2 and length 5 of "ABCDEFGHIJ" give "CDEFG".
  EXPECT_EQ(ToString(plain.data), "CDEFG");
  EXPECT_EQ(ToString(plain.meta), "mmmm");
  SingleChunkIORequest meta_only(OP_READ);
  EXPECT_EQ(read_with(kIoFlagMetaOnly, true, &meta_only), 0);
  // The record still asks for 5 bytes of data; the flag alone keeps them out of the result.
  EXPECT_EQ(ToString(meta_only.data), "");
  EXPECT_EQ(ToString(meta_only.meta), "mmmm");
  EXPECT_EQ(hosts_[0]->requests().back().attachment_size, 0u) << "a read sends no attachment";
  EXPECT_TRUE(hosts_[0]->requests().back().has_log_id);

  // AioReadChunk follows use_brpc: with it the read goes over RPC, without it over the network layer.
  ChunkClientOptions::GetInstance()->use_brpc = true;
  SingleChunkIORequest chosen(OP_READ);
  EXPECT_EQ(read_with(0, false, &chosen), 0);
  EXPECT_EQ(ToString(chosen.data), "CDEFG");
  // Nothing was posted on the network layer up to here, so this read and the ones before it went
  // over RPC.
  EXPECT_TRUE(transport()->sent().empty());
  ChunkClientOptions::GetInstance()->use_brpc = false;
  SingleChunkIORequest rdma(OP_READ);
  rdma.chunk_id = 7;
  rdma.address = Disk(1);
  rdma.data_length = 3;
  EXPECT_EQ(client_->AioReadChunk(&rdma, nullptr, nullptr), 0);
  EXPECT_EQ(transport()->sent().size(), 1u);
  PollFor(1);
  EXPECT_EQ(seen_[0].attachment, "ABC");

  // The sparse read always goes over RPC.
  SparseChunkIORequest sparse;
  sparse.chunk_id = 7;
  sparse.address = Disk(1);
  sparse.segments = {{0, 2}, {8, 2}};
  std::promise<int> sparse_done;
  ASSERT_EQ(client_->AioSparseReadChunkWithBrpc(
                &sparse, [&](int ret, SparseChunkIORequest*, void*) { sparse_done.set_value(ret); }, nullptr),
            0);
  EXPECT_EQ(Await(&sparse_done), 0);
  // Two bytes from offset 0 and two from offset 8, joined in the order of the segments.
  EXPECT_EQ(ToString(sparse.data), "ABIJ");
  // Still the one message of the read before, although use_brpc is off: the sparse read ignores
  // that option.
  EXPECT_EQ(transport()->sent().size(), 1u);
  EXPECT_GT(client_->CreateReadReqLatency(), 0u);

  // No channel: -12308, no callback.
  SingleChunkIORequest lost(OP_READ);
  lost.address = Disk(99);
  // The return value reports this failure, so the callback must not run as well; FAIL would show
  // it if it did.
  EXPECT_EQ(client_->AioReadChunkWithBrpc(&lost, [](int, SingleChunkIORequest*, void*) { FAIL(); }, nullptr),
            kConnectFail);
  sparse.address = Disk(99);
  EXPECT_EQ(client_->AioSparseReadChunkWithBrpc(&sparse, [](int, SparseChunkIORequest*, void*) { FAIL(); }, nullptr),
            kConnectFail);
}

// Calls a chunk server holds (time-outs far away) end at CancelRpcCalls: each callback has run once
// with -12308 when it returns, and the held answers that come later reach nothing.
TEST_F(ChunkIOTest, CancelRpcCallsEndsHeldCallsThroughTheirCallbacks) {
  // 600000 ms is ten minutes, so a call that ends during this test was ended by the cancel and not
  // by its time-out.
  StartHosts(1, 600000);
  hosts_[0]->Put(1, 7, "ABCDEFGHIJ", "mmmm");
  ASSERT_TRUE(hosts_[0]->SetKnob("silent=DealChunkIORequest").Ok());
  // Atomic, because the callbacks need not run on the test's thread. The results start at 1, which
  // neither outcome gives.
  std::atomic<int> read_calls{0}, read_ret{1}, sparse_calls{0}, sparse_ret{1};
  SingleChunkIORequest read(OP_READ);
  read.chunk_id = 7;
  read.address = Disk(1);
  read.data_length = 5;
  ASSERT_EQ(client_->AioReadChunkWithBrpc(
                &read,
                [&](int ret, SingleChunkIORequest*, void*) {
                  read_ret = ret;
                  ++read_calls;
                },
                nullptr),
            0);
  SparseChunkIORequest sparse;
  sparse.chunk_id = 7;
  sparse.address = Disk(1);
  sparse.segments = {{0, 2}};
  ASSERT_EQ(client_->AioSparseReadChunkWithBrpc(
                &sparse,
                [&](int ret, SparseChunkIORequest*, void*) {
                  sparse_ret = ret;
                  ++sparse_calls;
                },
                nullptr),
            0);
  // Cancelling waits until the simulator holds both calls, so that both are really under way.
  ASSERT_TRUE(common::testutil::Eventually([&] { return hosts_[0]->held_calls() == 2; }));
  EXPECT_EQ(read_calls + sparse_calls, 0);

  // The return value is the number of calls ended. The counters are then checked without waiting,
  // since the callbacks are finished when the function returns.
  EXPECT_EQ(client_->CancelRpcCalls(), 2u);
  EXPECT_EQ(read_calls.load(), 1);
  EXPECT_EQ(read_ret.load(), kConnectFail);
  EXPECT_EQ(sparse_calls.load(), 1);
  EXPECT_EQ(sparse_ret.load(), kConnectFail);
  EXPECT_EQ(client_->CancelRpcCalls(), 0u);  // nothing listed any more

  // The held answers go out; a read after them on the same channel still works.
  ASSERT_TRUE(hosts_[0]->SetKnob("silent=").Ok());
  hosts_[0]->ReleaseHeld();
  SingleChunkIORequest after(OP_READ);
  after.chunk_id = 7;
  after.address = Disk(1);
  after.data_length = 3;
  std::promise<int> done;
  ASSERT_EQ(client_->AioReadChunkWithBrpc(&after, [&](int ret, SingleChunkIORequest*, void*) { done.set_value(ret); },
                                          nullptr),
            0);
  EXPECT_EQ(Await(&done), 0);
  EXPECT_EQ(ToString(after.data), "ABC");
  // The released answers belong to calls that have already ended, so neither counter may go up a
  // second time.
  EXPECT_EQ(read_calls.load(), 1);
  EXPECT_EQ(sparse_calls.load(), 1);
}

TEST_F(ChunkIOTest, RpcAppendsAndTheirOutcomes) {
  StartHosts(3);
  common::IOSlice data;
  EXPECT_EQ(data.append("0123456789"), 0);
  common::IOSlice meta;
  EXPECT_EQ(meta.append("mm"), 0);
  ReplicaChunkIORequest append;
  append.chunk_id = 31;
  append.data_length = 10;
  append.meta_length = 2;
  append.logical_chunk_size = 1 << 20;
  append.io_flag = 8;
  // Carries the pointers out of the callback, so that they are deleted on the test's thread.
  struct Outcome {
    int ret;
    rpc::Controller* cntl;
    ::store::ChunkIOResponse* response;
  };
  // All sends share one record, which works because each waits for its outcome before the next one
  // starts.
  auto send = [&](uint32_t disk) {
    std::promise<Outcome> done;
    const int issued = client_->SendReplicaAppendChunkRequestWithBrpc(
        &append, data, meta, Disk(disk, 5),
        [&](int ret, ReplicaChunkIORequest* record, rpc::Controller* cntl, ::store::ChunkIOResponse* response) {
          EXPECT_EQ(record, &append);
          done.set_value(Outcome{ret, cntl, response});
        });
    EXPECT_EQ(issued, 0);
    Outcome outcome = Await(&done);
    // The callback owns them.
    delete outcome.cntl;
    delete outcome.response;
    return outcome.ret;
  };
  for (uint32_t disk = 1; disk <= 3; ++disk) EXPECT_EQ(send(disk), 0);
  for (uint32_t disk = 1; disk <= 3; ++disk) {
    const ChunkServerSim::Request r = hosts_[disk - 1]->requests().back();
    // Disk and version 5 come from the address argument, the rest from the record. The shard index
    // is the all-ones value of a replica.
    EXPECT_EQ(r.request.ShortDebugString(),
              "chunk_id: 31 type: WRITE disk_id: " + std::to_string(disk) +
                  " data_length: 10 meta_length: 2 shard_ver: 5 is_client: true "
                  "lc { chunk_size: 1048576 shard_idx: 4294967295 } io_flag: 8");
    // Ten bytes of data and two of meta in one attachment.
    EXPECT_EQ(r.attachment_size, 12u);
    std::string stored;
    ASSERT_TRUE(hosts_[disk - 1]->Get(disk, 31, &stored));
    EXPECT_EQ(stored, "0123456789");
  }
  // Data then meta: the meta reads back as meta.
  SingleChunkIORequest back(OP_READ);
  // Ten bytes were stored as data, so a simulator that had mixed up the two parts would not return
  // "mm" here.
  back.chunk_id = 31;
  back.address = Disk(2);
  back.data_length = 10;
  back.meta_length = 2;
  std::promise<int> read_done;
  ASSERT_EQ(client_->AioReadChunkWithBrpc(&back, [&](int ret, SingleChunkIORequest*, void*) { read_done.set_value(ret); },
                                          nullptr),
            0);
  EXPECT_EQ(Await(&read_done), 0);
  EXPECT_EQ(ToString(back.meta), "mm");

  // A chunk server's code: negated, cdmap_ver copied.
  ASSERT_TRUE(hosts_[0]->SetKnob("r=2111").Ok());
  ASSERT_TRUE(hosts_[0]->SetKnob("cdmap_ver=88").Ok());
  EXPECT_EQ(send(1), -2111);
  // The version is copied even though the append failed, because the server did answer.
  EXPECT_EQ(append.cdmap_ver, 88u);
  // A stopped server: -12308, the record untouched.
  hosts_[1]->Stop();
  // The failed call before left 88 here, so both fields get new markers before the call that
  // receives no answer.
  append.cdmap_ver = 5;
  append.rpc_latency_ns = 6;
  EXPECT_EQ(send(2), kConnectFail);
  EXPECT_EQ(append.cdmap_ver, 5u);
  EXPECT_EQ(append.rpc_latency_ns, 6u);

  // The erasure-coded form, with its argument handed back.
  ECSingleChunkIORequest shard(OP_APPEND);
  shard.chunk_id = 32;
  shard.address = Disk(3, 2);
  EXPECT_EQ(shard.data.append("abc"), 0);
  EXPECT_EQ(shard.meta.append("m"), 0);
  shard.data_length = 3;
  shard.meta_length = 1;
  ASSERT_TRUE(hosts_[2]->SetKnob("cdmap_ver=99").Ok());
  int argument = 0;
  std::promise<int> ec_done;
  ASSERT_EQ(client_->SendECAppendChunkRequestWithBrpc(
                &shard,
                [&](int ret, rpc::Controller* cntl, SingleChunkIORequest* record, ::store::ChunkIOResponse* response,
                    void* arg) {
                  EXPECT_EQ(record, &shard);
                  EXPECT_EQ(arg, &argument);
                  delete cntl;
                  delete response;
                  // The promise is set last, after the callback has finished with the controller,
                  // the reply and the record.
                  ec_done.set_value(ret);
                },
                &argument),
            0);
  EXPECT_EQ(Await(&ec_done), 0);
  EXPECT_EQ(shard.cdmap_ver, 99u);
  // Three bytes of data and one of meta.
  EXPECT_EQ(hosts_[2]->requests().back().attachment_size, 4u);
  EXPECT_GT(client_->CreateAppendReqLatency(), 0u);

  // No channel: -12308 before the record is looked at.
  SingleChunkIORequest wrong_op(OP_READ);
  wrong_op.address = Disk(99);
  EXPECT_EQ(client_->SendECAppendChunkRequestWithBrpc(&wrong_op, nullptr, nullptr), kConnectFail);
  EXPECT_EQ(client_->SendReplicaAppendChunkRequestWithBrpc(&append, data, meta, Disk(99), nullptr), kConnectFail);
}

// A chunk server is outside input: garbage, a reset or silence on the RPC path ends each append and read
// within the call time-out with -12308, the record untouched.
TEST_F(ChunkIOTest, HostileRpcPeersEndEveryCallWithinTheTimeOut) {
  for (auto mode : {testutil::RawPeer::Mode::kGarbage, testutil::RawPeer::Mode::kClose,
                    testutil::RawPeer::Mode::kSilent}) {
    testutil::RawPeer peer(mode);
    // Zero hosts gives a client with the short time-out and an empty map; the raw peer is then
    // entered as disk 1.
    StartHosts(0);
    ::store::ChunkDistributionMapResponse map;
    ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(1);
    vdisk->set_io_address(peer.address() + "@3," + peer.address());
    client_->NotifyCDMapChanged(&map);
    ReplicaChunkIORequest append;
    // The marker must survive, since none of these peers ever sends a usable reply.
    append.cdmap_ver = 3;
    common::IOSlice data;
    EXPECT_EQ(data.append("x"), 0);
    std::promise<int> appended;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(client_->SendReplicaAppendChunkRequestWithBrpc(
                  &append, data, common::IOSlice(), Disk(1),
                  [&](int ret, ReplicaChunkIORequest*, rpc::Controller* cntl, ::store::ChunkIOResponse* response) {
                    delete cntl;
                    delete response;
                    appended.set_value(ret);
                  }),
              0);
    EXPECT_EQ(Await(&appended), kConnectFail);
    SingleChunkIORequest read(OP_READ);
    read.data_length = 10;
    read.address = Disk(1);
    std::promise<int> read_done;
    ASSERT_EQ(client_->AioReadChunkWithBrpc(
                  &read, [&](int ret, SingleChunkIORequest*, void*) { read_done.set_value(ret); }, nullptr),
              0);
    EXPECT_EQ(Await(&read_done), kConnectFail);
    // Two calls of at most 300 ms each leave a wide margin below 5 seconds, even on a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(append.cdmap_ver, 3u);
    EXPECT_EQ(ToString(read.data), "");
    // The next round's StartHosts makes a new client. This one is shut down first, while its peer
    // still exists.
    client_->Shutdown();
    client_.reset();
  }
}

// Anything but exactly 80 bytes is refused, so a reader never takes fields from beyond the segment
// it was given.
TEST(ChunkIORecordsTest, ReplyIsReadOnlyFromAnEightyByteSegment) {
  network::ChunkIOReply reply = network::MakeChunkIOReply(7);
  reply.ret_ = 12102;
  reply.cdmap_ver_ = 0x0102030405060708ULL;
  std::string bytes(reinterpret_cast<const char*>(&reply), sizeof(reply));
  // 12102 is 0x2F46 and is stored lowest byte first, 48 bytes into the reply.
  EXPECT_EQ(Hex(bytes.substr(48, 4)), "46 2F 00 00");
  EXPECT_EQ(Hex(bytes.substr(60, 8)), "08 07 06 05 04 03 02 01");
  network::ChunkIOReply out{};
  iovec segment{&bytes[0], bytes.size()};
  ASSERT_TRUE(network::ReadChunkIOReply(&segment, &out));
  EXPECT_EQ(out.ret_, 12102);
  EXPECT_EQ(Field(out.header.seq), 7u);
  // Nothing at all, the bare message header, and one byte too few and too many around 80.
  for (size_t length : {size_t{0}, size_t{44}, size_t{79}, size_t{81}}) {
    std::string other = bytes;
    // Cuts the reply for the smaller sizes and pads it with an 'x' for 81.
    other.resize(length, 'x');
    iovec cut{other.empty() ? nullptr : &other[0], other.size()};
    EXPECT_FALSE(network::ReadChunkIOReply(&cut, &out)) << length;
  }
  // A null segment is refused as well and not read.
  EXPECT_FALSE(network::ReadChunkIOReply(nullptr, &out));
}

// Our callers' misuse, not outside input: an RPC read of a record that is not a read, a replica append
// record of another operation.
TEST(ChunkIOMisuseDeathTest, WrongOperationStopsTheProcess) {
  // This client knows no disks, and a failed lookup would return an error. Stopping the process
  // instead shows that these two calls check the operation before they look for a channel.
  ChunkServerClientImpl impl(0);
  SingleChunkIORequest append(OP_APPEND);
  ReplicaChunkIORequest replica;
  // The constructor of a replica record takes no operation, so the wrong one is written into the
  // field directly.
  replica.op_ = OP_READ;
  // The empty pattern matches whatever is printed, so only the end of the process is checked.
  EXPECT_DEATH(impl.AioReadChunkWithBrpc(&append, nullptr, nullptr), "");
  EXPECT_DEATH(impl.SendReplicaAppendChunkRequestWithBrpc(&replica, common::IOSlice(), common::IOSlice(),
                                                          LocalDiskAddress(), nullptr),
               "");
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
