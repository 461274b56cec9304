// The chunk I/O reply path: the dispatcher's judgement of replies and failures, the engine's read and
// append handlers, the mock RDMA path, and one read over the fake transport end to end.
#include "store/client/chunkclient/cc_io_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer/block_budget_testutil.h"
#include "common/buffer/iobuf.h"
#include "common/log/log_capture_testutil.h"
#include "network/messages/chunk_io.h"
#include "network/network_testutil.h"
#include "rpc/controller.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using network::testutil::Pattern;

// The top byte of a chunk id selects its pool, so this chunk belongs to pool 3, the one the tests
// fetch with GetPool(3).
constexpr uint64_t kChunk = (3ULL << 56) | 17;

// The version 77 and the extent length 4096 are fixed, recognisable values: a test can tell
// whether the engine copied them into a request or left the request's own zero.
network::ChunkIOReply Reply(int32_t ret, uint32_t data_length, uint32_t meta_length) {
  network::ChunkIOReply reply = network::MakeChunkIOReply(1);
  reply.ret_ = ret;
  reply.data_length_ = data_length;
  reply.meta_length_ = meta_length;
  reply.cdmap_ver_ = 77;
  reply.ex_length_ = 4096;
  return reply;
}

common::IOSlice Slice(const std::string& bytes) {
  common::IOSlice slice;
  EXPECT_EQ(slice.append(bytes.data(), bytes.size()), 0);
  return slice;
}

// Runs the dispatcher against a real engine whose pools only record what reaches them. Messages
// are handed to MsgDispatch directly, without a transport, so the outcome can be read from `pool_`
// as soon as the call returns.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testutil::StartChunkMaster("127.0.43.2");
    options_ = testutil::TestOptions(sim_->name());
    engine_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, 0, true);
    ASSERT_EQ(engine_->Init(&options_), 0);
    // The downcast relies on `pools_` being in force when the engine creates its pools.
    pool_ = static_cast<testutil::RecordingPool*>(engine_->GetPool(3));
  }
  // The engine goes first, while the simulated chunk master, the options and the recording pools
  // it was set up with still exist.
  void TearDown() override { engine_.reset(); }

  // Dispatches `reply` (of `length` bytes) with `attachment` for a read of `request`.
  void DispatchRead(SingleChunkIORequest* request, network::ChunkIOReply reply, const std::string& attachment,
                    size_t length = sizeof(network::ChunkIOReply), int32_t error = 0) {
    // Allocated on the heap and not deleted here, because the reply handler takes over the context
    // of the message.
    auto* ctx = new AioReadIORequestContext;
    ctx->request_ = request;
    // Request type 1 is the plain replica read; the other types take the erasure-coded route,
    // which also copies reply fields into the request.
    ctx->is_ec_ = request->GetReqType() != 1;
    ctx->user_arg_ = &marker_;
    network::Controller cntl(0, error, 0, Slice(attachment));
    // `reply` is a by-value copy, so negating its code in place does not touch the caller's reply.
    // `length` may differ from the real size to imitate a truncated or oversized segment.
    iovec segment{&reply, length};
    dispatcher_.MsgDispatch(&cntl, &segment, ctx);
  }

  testutil::ScopedRecordingPools pools_;  // before the engine: its pools are recording ones
  std::unique_ptr<sim::ChunkMasterSim> sim_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> engine_;
  testutil::RecordingPool* pool_ = nullptr;
  CCIODispatcher dispatcher_;
  // Only its address matters: it is the user argument that must come back unchanged with the
  // routed reply.
  int marker_ = 0;
};

TEST_F(DispatcherTest, TakesOnlyChunkIOMessages) {
  for (int type = 0; type < 40; ++type) EXPECT_EQ(dispatcher_.MsgCanDispatch(type), type == 5 || type == 6) << type;
}

// Each row is one read reply and the result, data and meta the pool must receive for it. A row
// passes through both the dispatcher's checks and the engine's split of the attachment.
TEST_F(DispatcherTest, ReadRepliesTable) {
  const std::string data = Pattern(8192);
  const std::string meta(128, 'M');
  struct Case {
    const char* name;
    int32_t ret;
    uint32_t data_length, meta_length;
    std::string attachment;
    size_t segment;
    int32_t error;
    uint64_t io_flag;
    int want;
    std::string want_data, want_meta;
  };
  // The columns follow the members of Case. The attachment has to hold exactly data plus meta: the
  // short row announces 8192 + 128 = 8320 bytes but carries 8192, the long one announces 100 and
  // carries 8192, and both fail the shard.
  const std::vector<Case> cases = {
      {"split at the data length", 0, 8192, 128, data + meta, 80, 0, 0, 0, data, meta},
      {"meta-only read skips the data", 0, 8192, 128, data + meta, 80, 0, kIoFlagMetaOnly, 0, "", meta},
      {"positive code negated", 7, 0, 0, "", 80, 0, 0, -7, "", ""},
      {"negative code kept", -7, 0, 0, "", 80, 0, 0, -7, "", ""},
      {"error skips the attachment", 7, 8192, 0, data, 80, 0, 0, -7, "", ""},
      {"79-byte reply", 0, 0, 0, "", 79, 0, 0, -12308, "", ""},
      {"81-byte reply", 0, 0, 0, "", 81, 0, 0, -12308, "", ""},
      {"short attachment", 0, 8192, 128, data, 80, 0, 0, -12308, "", ""},
      {"long attachment", 0, 100, 0, data, 80, 0, 0, -12308, "", ""},
      {"network time-out", 0, 8192, 0, data, 80, -11824, 0, -12308, "", ""},
  };
  common::testutil::LogCapture logs;
  for (const Case& c : cases) {
    SingleChunkIORequest request;
    request.chunk_id = kChunk;
    request.io_flag = c.io_flag;
    // A start time of 1 ns makes the latency clearly non-zero wherever the engine records it, so
    // zero can stand for "not recorded" in the check below.
    request.send_time_ns = 1;
    network::ChunkIOReply reply = Reply(c.ret, c.data_length, c.meta_length);
    DispatchRead(&request, reply, c.attachment, c.segment, c.error);
    // One message must give exactly one routed reply; the ASSERT also guards the access to element
    // 0.
    ASSERT_EQ(pool_->reads.size(), 1u) << c.name;
    const testutil::RoutedReply& routed = pool_->reads[0];
    EXPECT_EQ(routed.result, c.want) << c.name;
    EXPECT_EQ(routed.request, &request) << c.name;
    EXPECT_EQ(routed.context, &marker_) << c.name;
    EXPECT_EQ(routed.data, c.want_data) << c.name;
    EXPECT_EQ(routed.meta, c.want_meta) << c.name;
    EXPECT_EQ(request.responded, 1) << c.name;
    EXPECT_EQ(request.result, c.want) << c.name;
    EXPECT_EQ(request.rpc_latency_ns != 0, c.want == 0) << c.name;  // latency only with the data
    // Emptied so that the next row finds its own reply at index 0.
    pool_->reads.clear();
  }
  EXPECT_GE(logs.Count("receive reply message failed, error: message timeout"), 1);
  EXPECT_GE(logs.Count("chunk I/O reply of 79 bytes"), 1);
}

// Three requests receive nearly the same reply, and the request type decides which of its fields
// are copied back: type 3 takes lengths, version and extent, the default erasure-coded kind leaves
// the extent alone, and a replica read takes none of them.
TEST_F(DispatcherTest, ErasureCodedReadsTakeLengthsVersionAndExtent) {
  ECSingleChunkIORequest extent;
  extent.chunk_id = kChunk;
  extent.req_type = 3;
  // Four data bytes and two meta bytes, matching the lengths in the reply, so the split succeeds.
  DispatchRead(&extent, Reply(0, 4, 2), "DDDDmm");
  EXPECT_EQ(extent.data_length, 4u);
  EXPECT_EQ(extent.meta_length, 2u);
  EXPECT_EQ(extent.cdmap_ver, 77u);
  EXPECT_EQ(extent.extent_length, 4096u);

  ECSingleChunkIORequest whole;  // kind 2 keeps its own extent
  whole.chunk_id = kChunk;
  DispatchRead(&whole, Reply(0, 4, 0), "DDDD");
  EXPECT_EQ(whole.extent_length, 0u);
  EXPECT_EQ(whole.cdmap_ver, 77u);

  SingleChunkIORequest replica;  // a replica read keeps lengths and version
  replica.chunk_id = kChunk;
  // Differs from the 4 in the reply, so an overwrite would show.
  replica.data_length = 9;
  DispatchRead(&replica, Reply(0, 4, 0), "DDDD");
  EXPECT_EQ(replica.data_length, 9u);
  EXPECT_EQ(replica.cdmap_ver, 0u);
  EXPECT_EQ(pool_->reads.size(), 3u);
}

// Follows append replies through three stages: delivered by the dispatcher, queued as jobs after a
// failed send, and arriving after the open chunk has gone. The count of results in `chunk` grows
// from 3 to 5 and must then stay there.
TEST_F(DispatcherTest, AppendRepliesReachTheOpenChunkAndFreeTheirContexts) {
  testutil::RecordingChunk chunk;
  pool_->SetChunk(kChunk, &chunk);
  common::testutil::LogCapture records;
  // The pool's record of an append reply or job: " pool=<address> chunk_id=<id>", then its own pieces.
  std::ostringstream pool_text;
  // The inner cast to Pool comes before the one to void because the expected text holds the
  // address of the Pool base, which need not equal that of the derived object.
  pool_text << "debug| pool=" << static_cast<void*>(static_cast<Pool*>(pool_)) << " chunk_id=" << kChunk;
  // Compares whole records. The text without " ret=" is a prefix of the records with it, so a
  // substring count would mix up jobs and direct replies.
  auto count_exact = [&records](const std::string& record) {
    const std::vector<std::string> all = records.Records();
    return std::count(all.begin(), all.end(), record);
  };
  ReplicaChunkIORequest replica;
  replica.chunk_id = kChunk;
  replica.send_time_ns = 1;
  // Both contexts point at the same request, as for two copies of one append. The second code is
  // positive on the wire and must reach the chunk as -2107.
  for (int32_t ret : {0, 2107}) {  // two replicas of one append, each with its own context
    auto* ctx = new AioAppendIORequestContext;
    ctx->request_ = &replica;
    network::ChunkIOReply reply = Reply(ret, 0, 0);
    network::Controller cntl;
    iovec segment{&reply, sizeof(reply)};
    dispatcher_.MsgDispatch(&cntl, &segment, ctx);
  }
  EXPECT_EQ(chunk.results, (std::vector<int>{0, -2107}));
  EXPECT_NE(replica.rpc_latency_ns, 0u);
  EXPECT_EQ(count_exact(pool_text.str() + " ret=0"), 1);
  EXPECT_EQ(count_exact(pool_text.str() + " ret=-2107"), 1);

  ECSingleChunkIORequest shard;
  shard.chunk_id = kChunk;
  int arg = 0;
  auto* ec = new AioAppendECIORequestContext;
  ec->request_ = &shard;
  ec->chunk_arg_ = &arg;
  network::Controller failed(0, -11824, 0, common::IOSlice());
  // A failed message has no segment at all; the dispatcher must take the error branch before it
  // touches the null pointer.
  dispatcher_.MsgDispatch(&failed, nullptr, ec);
  EXPECT_EQ(chunk.results.back(), -12308);
  EXPECT_EQ(chunk.args.back(), &arg);
  // The substitute reply carries no map version, so the request keeps its zero.
  EXPECT_EQ(shard.cdmap_ver, 0u);
  EXPECT_EQ(shard.responded, 1);

  // Jobs of sends that failed at once complete the shard from the IO queue, not inside the send.
  ASSERT_TRUE(engine_->ReceiveReplicaAppendReply(-12308, &replica));
  ASSERT_TRUE(engine_->ReceiveECAppendReply(-12308, &shard, &arg));
  // Still the two replica replies and the one shard failure from above: both calls have only
  // queued a job.
  EXPECT_EQ(chunk.results.size(), 3u);
  // The record without a result is written when a job runs, so none may exist before the poll.
  EXPECT_EQ(count_exact(pool_text.str()), 0);
  // Runs both queued jobs, which brings the results from 3 to 5.
  engine_->PollingAsyncIOJobs(10);
  EXPECT_EQ(chunk.results.size(), 5u);
  EXPECT_EQ(count_exact(pool_text.str()), 2);  // one per job, replica and EC alike
  EXPECT_EQ(records.Count("trace| r=-12308 chunk_id="), 2);

  // The open chunk is gone: the reply is logged and its context freed (ASan).
  pool_->SetChunk(kChunk, nullptr);
  auto* late = new AioAppendIORequestContext;
  late->request_ = &replica;
  network::ChunkIOReply reply = Reply(0, 0, 0);
  network::Controller cntl;
  iovec segment{&reply, sizeof(reply)};
  dispatcher_.MsgDispatch(&cntl, &segment, late);
  EXPECT_EQ(records.Count("whose open chunk is gone"), 1);
  // The late reply was not delivered to the chunk object, although that object still exists in
  // this test.
  EXPECT_EQ(chunk.results.size(), 5u);
}

// The top byte of the chunk id is 9, a pool this engine has not opened. The reply must end in a
// log record and must not land in pool 3.
TEST_F(DispatcherTest, ReplyForAPoolTheEngineDoesNotHoldIsDropped) {
  common::testutil::LogCapture logs;
  SingleChunkIORequest request;
  request.chunk_id = (9ULL << 56) | 1;
  DispatchRead(&request, Reply(0, 0, 0), "");
  EXPECT_EQ(logs.Count("which this client does not hold"), 1);
  EXPECT_TRUE(pool_->reads.empty());
}

// Replies of the mock path arrive as an RPC controller plus a response message and are turned into
// the same fixed-size reply that the dispatcher handles. The test covers a failed call, a good one
// and one whose payload cannot be copied.
TEST_F(DispatcherTest, MockRdmaPath) {
  common::testutil::LogCapture logs;
  SingleChunkIORequest request;
  request.chunk_id = kChunk;
  auto* ctx = new AioReadIORequestContext;
  ctx->request_ = &request;
  // Controller, request, response and context are all handed over to the engine, so the test
  // deletes none of them.
  auto* failed = new rpc::Controller;
  failed->SetFailed(1008, "timed out");
  engine_->HandleMockRdmaChunkIOReply(failed, new ::store::ChunkIORequest, new ::store::ChunkIOResponse, ctx);
  ASSERT_EQ(pool_->reads.size(), 1u);
  EXPECT_EQ(pool_->reads[0].result, -12308);
  // The RPC layer's own code 1008 does not appear in the expected record; the text is that of code
  // 11000.
  EXPECT_EQ(logs.Count(std::string("receive reply message failed, error: ") + error::GetErrorMessage(11000)), 1);

  // A good response: its fields become the 80-byte reply, its attachment the data then the meta.
  ctx = new AioReadIORequestContext;
  ctx->request_ = &request;
  auto* ok = new rpc::Controller;
  ok->response_attachment().append("DATAmeta");
  auto* response = new ::store::ChunkIOResponse;
  response->set_r(0);
  response->set_data_length(4);
  response->set_meta_length(4);
  // This entry point only queues the reply, unlike the direct call above, so the pool sees nothing
  // until the manage jobs are polled.
  ASSERT_TRUE(engine_->ReceiveMockRmaChunkIOReply(ok, nullptr, response, ctx));
  engine_->PollingAsyncManageJobs(10);
  ASSERT_EQ(pool_->reads.size(), 2u);
  EXPECT_EQ(pool_->reads[1].result, 0);
  EXPECT_EQ(pool_->reads[1].meta, "meta");

  // A good response whose bytes cannot be copied (the buffer domain is used up) fails its shard; no part
  // of the attachment is handed on as the reply's data.
  SingleChunkIORequest unheld_request;
  unheld_request.chunk_id = kChunk;
  ctx = new AioReadIORequestContext;
  ctx->request_ = &unheld_request;
  auto* unheld = new rpc::Controller;
  // Three default blocks of payload, more than the budget of one block set below allows to be
  // copied.
  unheld->response_attachment().append(std::string(3 * common::ioslice::kDefaultBlockSize, 'd'));
  response = new ::store::ChunkIOResponse;
  response->set_r(0);
  response->set_data_length(3 * common::ioslice::kDefaultBlockSize);
  {
    // The budget lasts for this block only, so the checks after it and the teardown can allocate
    // again.
    const common::testutil::ScopedBlockBudget budget(1);
    engine_->HandleMockRdmaChunkIOReply(unheld, new ::store::ChunkIORequest, response, ctx);
  }
  ASSERT_EQ(pool_->reads.size(), 3u);
  EXPECT_EQ(pool_->reads[2].result, -12308);
  EXPECT_TRUE(pool_->reads[2].data.empty());
  EXPECT_EQ(logs.Count(std::string("receive reply message failed, error: ") +
                       error::GetErrorMessage(error::kNoMemoryAvailable)),
            1);
}

// Calls the conversion alone, without an engine. The code stays positive here (2111), because
// building the reply does not change its sign.
TEST(MockReplyTest, FieldsOfTheBuiltReply) {
  ::store::ChunkIOResponse response;
  response.set_r(2111);
  response.set_data_length(1);
  response.set_meta_length(2);
  response.set_cdmap_ver(3);
  response.set_ex_length(4);
  network::ChunkIOReply without_lc = ChunkClientImpl::MakeMockReply(&response);
  EXPECT_EQ(without_lc.header.magic, network::kMessageMagic);
  EXPECT_EQ(without_lc.header.version, 1);
  EXPECT_EQ(without_lc.header.type, 6);
  EXPECT_EQ(without_lc.ret_, 2111);
  EXPECT_EQ(uint64_t{without_lc.cdmap_ver_}, 3u);  // packed: copy before binding a reference
  EXPECT_EQ(without_lc.reserved1_, 0u);
  // Without logical-chunk information this field holds the all-ones marker instead of a shard
  // index, so it cannot be confused with shard 0. The second half of the test shows chunk size 5
  // and shard index 6 taking the two reserved fields.
  EXPECT_EQ(without_lc.reserved2_, 0xFFFFFFFFu);
  EXPECT_EQ(without_lc.ex_length_, 4u);
  response.mutable_lc()->set_chunk_size(5);
  response.mutable_lc()->set_shard_idx(6);
  network::ChunkIOReply with_lc = ChunkClientImpl::MakeMockReply(&response);
  EXPECT_EQ(with_lc.reserved1_, 5u);
  EXPECT_EQ(with_lc.reserved2_, 6u);
}

// A read sent by the engine's chunk-server client over the fake transport to a simulated chunk server
// comes back through the registered dispatcher and the engine's poll to the pool.
TEST(DispatcherTransportTest, ReadOverTheFakeTransportReachesThePool) {
  // Must come before the engine so that GetPool returns a recording pool.
  testutil::ScopedRecordingPools pools;
  auto master = testutil::StartChunkMaster("127.0.43.3");
  // The process-wide options are changed here, besides the engine's own copy further down; the
  // Release at the end drops them so that later tests do not inherit these settings.
  ChunkClientOptions* global = ChunkClientOptions::GetInstance();
  global->conn_type = "DEDICATED";
  global->channel_transport_type = "kernel-tcp";
  global->use_brpc = false;
  {
    network::testutil::FakeNetworkProcess process;
    // Registered before any traffic starts; without it the reply would find no dispatcher for its
    // message type.
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    network::testutil::ScopedWorker worker;
    sim::ChunkServerSim server("127.0.43.4:0");
    ASSERT_TRUE(server.Start().Ok());
    const std::string host = server.name();
    // Connects the server's name with its simulated peer, so that a send to `host` ends up there.
    process.transport()->SetPeer(host, server.RdmaPeer());
    const std::string data = Pattern(8192);
    // Stored under disk 1, the same number as the vdisk in the map and the disk id in the read.
    server.Put(1, kChunk, data, std::string(128, 'M'));

    ChunkClientOptions options = testutil::TestOptions(master->name());
    ChunkClientImpl engine(options.cm_addr_list, worker.sub_queue(), false);
    ASSERT_EQ(engine.Init(&options), 0);
    ::store::ChunkDistributionMapResponse map;
    ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(1);
    // The address carries the host with the worker's queue number, followed by the plain host.
    vdisk->set_io_address(host + "@" + std::to_string(worker.sub_queue()) + "," + host);
    // Gives the client its address for vdisk 1. It has to happen before the read, which names only
    // the disk id and relies on this map for the way to the server.
    engine.cs_client()->NotifyCDMapChanged(&map);
    auto* pool = static_cast<testutil::RecordingPool*>(engine.GetPool(3));

    SingleChunkIORequest read(OP_READ);
    read.chunk_id = kChunk;
    read.address.disk_id = 1;
    read.address.addr = "disk-1";
    read.data_length = 8192;
    read.meta_length = 128;
    int arg = 0;
    ASSERT_EQ(engine.cs_client()->AioReadChunkWithRDMA(&read, nullptr, &arg), 0);
    // The read is asynchronous: a return of 0 means it was sent. Pumping drives the engine until
    // the reply has reached the pool, and fails the test if it does not come.
    ASSERT_TRUE(testutil::Pump(&engine, [&] { return !pool->reads.empty(); }));
    EXPECT_EQ(pool->reads[0].result, 0);
    EXPECT_EQ(pool->reads[0].context, &arg);
    EXPECT_EQ(pool->reads[0].data, data);
    EXPECT_EQ(pool->reads[0].meta, std::string(128, 'M'));
  }
  // Runs after the inner block, so the engine, server and worker are already gone when the shared
  // options are released.
  ChunkClientOptions::Release();
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
