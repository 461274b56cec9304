// The chunk-server client's parts that need no chunk server: the disk address table and its address
// lists, shard addresses, request building, the reply handlers fed with controllers and replies built
// here (hostile lengths and codes included), and the latency windows.
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "network/network_testutil.h"
#include "network/protocol/protocol_client.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

::store::ChunkDistributionMapResponse MapOf(const std::vector<std::pair<uint32_t, std::string>>& vdisks) {
  ::store::ChunkDistributionMapResponse map;
  // Entries go in as given, in order and unchecked, so a test can hand the table an empty or
  // malformed address.
  for (const auto& [id, io_address] : vdisks) {
    ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(id);
    vdisk->set_io_address(io_address);
  }
  return map;
}

// cutn takes bytes out of the slice it works on, so the text is cut from a copy and the record's
// slice stays whole for later checks.
std::string ToString(const common::IOSlice& slice) {
  common::IOSlice copy(slice);
  std::string text;
  copy.cutn(&text, copy.size());
  return text;
}

// An address list is split at commas and empty items are dropped. The first item gives the data
// address, and the number after its '@' the sub-queue. With two items the second is the control
// address, with one item that whole item serves as control address too, and with three there is
// none.
TEST(DiskAddressTableTest, AddressListsGiveControlDataAndSubQueue) {
  struct Case {
    const char* io_address;
    const char* cntl_addr;
    const char* data_addr;
    uint32_t sub_queue_id;
  };
  // The number follows C prefixes: "0x10" is 16 and "010" is 8, while "x" has no digits and gives
  // 0. 4294967297 is 2^32 + 1, which leaves 1 in 32 bits. ",,A@2,,B," shrinks to the two items
  // "A@2" and "B".
  const Case cases[] = {
      {"A@3,B", "B", "A", 3},       {"A", "A", "A", 0},           {"A@3", "A@3", "A", 3},
      {",,A@2,,B,", "B", "A", 2},   {"A,B,C", "", "A", 0},        {"A@0x10,B", "B", "A", 16},
      {"A@010,B", "B", "A", 8},     {"A@x,B", "B", "A", 0},       {"A@@5,B", "B", "A", 5},
      {"A@4294967297,B", "B", "A", 1},  // cut to 32 bits
  };
  for (const Case& c : cases) {
    // A new client per case matters: a disk already in the table keeps its old control address
    // when a list names none, so "A,B,C" gives "" only for a disk seen for the first time.
    ChunkServerClientImpl impl(0);
    const auto map = MapOf({{7, c.io_address}});
    impl.NotifyCDMapChanged(&map);
    const DiskAddressInfo* info = impl.FindDisk(7);
    // ASSERT ends the test here on a missing disk, before the pointer is read below.
    ASSERT_NE(info, nullptr) << c.io_address;
    EXPECT_EQ(info->cntl_addr, c.cntl_addr) << c.io_address;
    EXPECT_EQ(info->data_addr, c.data_addr) << c.io_address;
    EXPECT_EQ(info->sub_queue_id, c.sub_queue_id) << c.io_address;
  }
}

// Maps are merged into the table: a disk missing from a later map stays, and a disk that is there
// again gets its new addresses.
TEST(DiskAddressTableTest, RefreshKeepsKnownDisksLogsNewOnesOnceAndSkipsDisksWithoutDataAddress) {
  ChunkServerClientImpl impl(0);
  common::testutil::LogCapture capture;
  // Disks 2, 3 and 4 are the ones without a data address: nothing but empty items, an item with
  // nothing besides '@', and an empty string. They give the three skip messages counted below.
  const auto map = MapOf({{1, "10.0.0.1:1@2,10.0.0.1:2"}, {2, ",,,"}, {3, "@@"}, {4, ""}, {5, "10.0.0.5:1"}});
  impl.NotifyCDMapChanged(&map);
  EXPECT_EQ(capture.Count(" disk_id=1 cntl_addr=10.0.0.1:2 data_addr=10.0.0.1:1 sub_queue_id=2"), 1);
  EXPECT_EQ(capture.Count("cdmap vdisk without a data address skipped, disk_id="), 3);
  EXPECT_EQ(impl.FindDisk(2), nullptr);
  EXPECT_EQ(impl.FindDisk(3), nullptr);
  ASSERT_NE(impl.FindDisk(5), nullptr);  // the disks after the bad ones are still refreshed

  impl.NotifyCDMapChanged(&map);
  // The two are disks 1 and 5 from the first call; the capture still holds those lines, so a
  // repeat would raise the count to 4.
  EXPECT_EQ(capture.Count(" cntl_addr="), 2) << "the same map again logs no disk as new";

  // A later map without disk 5 and with new addresses for disk 1.
  const auto later = MapOf({{1, "10.0.0.9:1@4,10.0.0.9:2"}});
  // Disk 1 changes both its addresses and its sub-queue here, from 2 to 4.
  impl.NotifyCDMapChanged(&later);
  EXPECT_EQ(impl.FindDisk(1)->cntl_addr, "10.0.0.9:2");
  EXPECT_EQ(impl.FindDisk(1)->sub_queue_id, 4u);
  // A list of three items names no control address: disk 1 keeps its own, the rest is refreshed.
  const auto three = MapOf({{1, "10.0.0.8:1@6,X,Y"}});
  impl.NotifyCDMapChanged(&three);
  EXPECT_EQ(impl.FindDisk(1)->cntl_addr, "10.0.0.9:2");
  EXPECT_EQ(impl.FindDisk(1)->data_addr, "10.0.0.8:1");
  EXPECT_EQ(impl.FindDisk(1)->sub_queue_id, 6u);
  // Two maps in a row have left disk 5 out by now, and it still has the addresses of the first
  // map.
  ASSERT_NE(impl.FindDisk(5), nullptr);
  EXPECT_EQ(impl.FindDisk(5)->cntl_addr, "10.0.0.5:1");

  ::store::ChunkDistributionMapResponse empty;
  // An empty map and a null one are both accepted and remove nothing.
  impl.NotifyCDMapChanged(&empty);
  impl.NotifyCDMapChanged(nullptr);
  EXPECT_NE(impl.FindDisk(1), nullptr);
}

// These two functions are static and read the address list straight from the shard, so no client
// and no disk table take part.
TEST(DiskAddressTableTest, ShardAddresses) {
  std::string io = ",A@0x10,B";
  ShardInfoS shard;
  shard.vdisk_id = 9;
  shard.shard_idx = 2;
  // The shard holds a pointer to the string, so assigning to io further down changes what the next
  // call parses.
  shard.io_address = &io;
  LocalDiskAddress address;
  // Neither call takes a version from the shard; 77 must still be there after the data address is
  // filled in.
  address.shard_ver = 77;
  address.sub_queue_id = 5;
  ChunkServerClientImpl::GetDataLocalDiskAddr(shard, &address);
  EXPECT_EQ(address.disk_id, 9u);
  EXPECT_EQ(address.shard_idx, 2u);
  EXPECT_EQ(address.addr, "A");
  EXPECT_EQ(address.sub_queue_id, 16u);
  EXPECT_EQ(address.shard_ver, 77u);
  // The same address object is reused on purpose: the control form replaces "A" with "B" and sets
  // the sub-queue from 16 back to 0.
  ChunkServerClientImpl::GetControlLocalDiskAddr(shard, &address);
  EXPECT_EQ(address.addr, "B");
  EXPECT_EQ(address.sub_queue_id, 0u);

  io = "A";
  // The control call left 0 here, so a 5 is put in to tell a kept sub-queue from a zeroed one.
  address.sub_queue_id = 5;
  ChunkServerClientImpl::GetDataLocalDiskAddr(shard, &address);
  EXPECT_EQ(address.sub_queue_id, 5u) << "an item without '@' keeps the sub-queue";
  io = "A,B,C";
  ChunkServerClientImpl::GetControlLocalDiskAddr(shard, &address);
  EXPECT_EQ(address.addr, "");
  // A null list is accepted and ends in an empty address, as a list of three items does.
  shard.io_address = nullptr;
  ChunkServerClientImpl::GetControlLocalDiskAddr(shard, &address);
  EXPECT_EQ(address.addr, "");
}

TEST(DataChannelTest, UnknownDiskOrFailedOpenGivesNoChannelAndCachesNothing) {
  ChunkServerClientImpl impl(0);
  common::testutil::LogCapture capture;
  // 77 is a marker: the sub-queue is written only together with a channel, so it must survive all
  // three failed calls.
  uint32_t sub_queue = 77;
  EXPECT_EQ(impl.GetOrCreateRdmaChannel(5, &sub_queue), nullptr);
  // The count matches the log text exactly as it is printed, so rewording that message means
  // changing this string too.
  EXPECT_EQ(capture.Count(" disk_id=5not found in cdmap, amazing, cdmap may error"), 1);
  // The network layer is not set up: the open fails and is tried again next time.
  const auto map = MapOf({{5, "10.0.0.9:8001@2,10.0.0.9:8002"}});
  impl.NotifyCDMapChanged(&map);
  EXPECT_EQ(impl.GetOrCreateRdmaChannel(5, &sub_queue), nullptr);
  EXPECT_EQ(impl.GetOrCreateRdmaChannel(5, &sub_queue), nullptr);
  // Two calls give two messages, which shows that a failed open is not remembered as a result.
  EXPECT_EQ(capture.Count(" rdma open failed ret={code: "), 2);  // the error itself
  EXPECT_EQ(sub_queue, 77u);
  EXPECT_EQ(impl.FindDisk(5)->rdma_channel, nullptr);
}

// Channels belong to data addresses, not to disks: disks with the same data address share one,
// while the sub-queue is read from each disk's own entry.
TEST(DataChannelTest, ChannelsPerDataAddressFollowTheTable) {
  network::testutil::FakeNetworkProcess process;
  network::testutil::ScopedWorker worker;
  // The options are a process-wide instance, set before the first channel is opened and released
  // at the end so that later tests do not inherit them.
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  options->conn_type = "DEDICATED";
  options->channel_transport_type = "kernel-tcp";
  {
    // The inner scope destroys the client, and its channels with it, while the worker and the fake
    // network process still exist.
    ChunkServerClientImpl impl(worker.sub_queue());
    auto map = MapOf({{1, "10.0.0.9:8001@2,10.0.0.9:8002"}, {2, "10.0.0.9:8001@4,10.0.0.8:8002"}});
    impl.NotifyCDMapChanged(&map);
    uint32_t sub_queue = 0;
    RdmaChannel* one = impl.GetOrCreateRdmaChannel(1, &sub_queue);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(sub_queue, 2u);
    EXPECT_EQ(one->client->addr(), "10.0.0.9:8001");
    EXPECT_EQ(impl.GetOrCreateRdmaChannel(2, &sub_queue), one) << "one client per data address";
    EXPECT_EQ(sub_queue, 4u);

    // A new sub-queue alone keeps the channel; a new data address drops it from the entry only.
    map = MapOf({{1, "10.0.0.9:8001@6,10.0.0.9:8002"}});
    impl.NotifyCDMapChanged(&map);
    EXPECT_EQ(impl.FindDisk(1)->rdma_channel, one);
    EXPECT_EQ(impl.GetOrCreateRdmaChannel(1, &sub_queue), one);
    EXPECT_EQ(sub_queue, 6u);
    map = MapOf({{1, "10.0.0.7:8001@6,10.0.0.9:8002"}});
    impl.NotifyCDMapChanged(&map);
    EXPECT_EQ(impl.FindDisk(1)->rdma_channel, nullptr);
    RdmaChannel* moved = impl.GetOrCreateRdmaChannel(1, &sub_queue);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, one);
    // Disk 2 still has the old data address and goes on using the first channel, so moving disk 1
    // must not destroy it.
    EXPECT_EQ(impl.GetOrCreateRdmaChannel(2, &sub_queue), one);
  }
  ChunkClientOptions::Release();
}

// Our callers' misuse, not outside input: a record of another operation or none at all.
TEST(ControlMisuseDeathTest, WrongOperationOrMissingRecordStopsTheProcess) {
  ChunkServerClientImpl impl(0);
  SingleChunkIORequest seal(Chunk_Seal);
  // The abort report goes to stdout; the death test reads stderr.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        impl.DeleteChunk(&seal);
      },
      "chunkrequest->GetOp\\(\\) == op");
  // A death test runs its statement in a child process, so the redirection above never touched
  // this process and has to be repeated here.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        impl.SealChunk(nullptr);
      },
      "chunkrequest != nullptr");
}

// ShortDebugString prints the fields that are set, so comparing the whole text also proves that no
// other field was filled in.
TEST(RequestBuildingTest, ControlReadAndSparseRequests) {
  ChunkServerClientImpl impl(0);
  SingleChunkIORequest seal(Chunk_Seal);
  seal.chunk_id = 11;
  seal.address.disk_id = 0x100000005ULL;  // only the low 32 bits travel
  seal.address.shard_ver = 3;
  seal.data_length = 8192;
  seal.shard_index = 2;
  // The flag is set in the record but missing from the expected text: a control request does not
  // carry it.
  seal.io_flag = 2;
  ::store::ChunkIORequest wire;
  impl.CreateOPRequest(&wire, &seal);
  EXPECT_EQ(wire.ShortDebugString(),
            "chunk_id: 11 type: SEAL disk_id: 5 data_length: 8192 shard_ver: 3 is_client: true lc { shard_idx: 2 }");

  ECSingleChunkIORequest read(OP_READ);
  read.chunk_id = 12;
  read.offset = 4096;
  read.data_length = 100;
  read.meta_length = 2;
  read.logical_chunk_size = 9000;
  read.decode_in_ec = 1;
  // Request type 3 makes the request carry the extent (offset 64, length 36) in tx. The same
  // record with type 2 further down sends no tx, although its extent fields are still set.
  read.req_type = 3;
  read.extent_chunk_offset = 64;
  read.extent_length = 36;
  wire.Clear();
  impl.CreateIORequest(&wire, &read);
  EXPECT_TRUE(wire.has_tx());
  EXPECT_EQ(wire.tx().chunk_offset(), 64u);
  EXPECT_EQ(wire.tx().length(), 36u);
  EXPECT_EQ(wire.type(), ::store::READ);
  EXPECT_TRUE(wire.is_decode_in_ec());
  EXPECT_EQ(wire.lc().chunk_size(), 9000u);
  read.req_type = 2;
  // Without this Clear the tx of the type 3 request would still be in the message and the check
  // below would fail.
  wire.Clear();
  impl.CreateIORequest(&wire, &read);
  EXPECT_FALSE(wire.has_tx());

  SparseChunkIORequest sparse;
  sparse.chunk_id = 13;
  sparse.shard_id = 1;
  // The segments are out of order on purpose: 100 comes before 50 in the expected text too, so
  // they are neither sorted nor merged. The zero offset of the first one does not show in the
  // text.
  sparse.segments = {{0, 10}, {100, 20}, {50, 5}};
  wire.Clear();
  impl.CreateSparseIORequest(&wire, &sparse);
  EXPECT_EQ(wire.ShortDebugString(),
            "chunk_id: 13 type: SPARSE_READ is_client: true lc { shard_idx: 1 } read_segs { length: 10 } "
            "read_segs { offset: 100 length: 20 } read_segs { offset: 50 length: 5 }");
}

// ---- Reply handlers ----

struct Reply {
  // When set, the controller fails and the fields below are not used, which is why the cases can
  // write just {true}.
  bool failed = false;
  int32_t r = 0;
  uint32_t data_length = 0;
  uint32_t meta_length = 0;
  uint32_t ex_length = 0;
  // Independent of the lengths above, so a case can announce more or fewer bytes than it delivers.
  std::string attachment;
};

// A finished call's controller and reply, as the RPC runtime hands them to a completion.
std::pair<rpc::Controller*, ::store::ChunkIOResponse*> MakeReply(const Reply& reply) {
  // Both objects are handed to a handler as plain pointers, and the tests that use this function
  // do not delete them afterwards.
  auto* cntl = new rpc::Controller();
  auto* response = new ::store::ChunkIOResponse();
  if (reply.failed) {
    // This code does not come back to the caller: the failed cases below expect -12308 instead.
    cntl->SetFailed(1008, "reached timeout");
  } else {
    response->set_r(reply.r);
    response->set_data_length(reply.data_length);
    response->set_meta_length(reply.meta_length);
    response->set_ex_length(reply.ex_length);
    // A fixed non-zero version lets a test tell a copied version (9) from one that was never
    // written (0).
    response->set_cdmap_ver(9);
    cntl->response_attachment().append(reply.attachment);
  }
  return {cntl, response};
}

// Data is cut from the front of the attachment first, then meta, each cut stopping at the end of
// the bytes. The announced lengths are therefore upper limits and not promises.
TEST(ReplyHandlerTest, ReadCutsDataThenMeta) {
  struct Case {
    const char* name;
    Reply reply;
    uint32_t meta_length;  // the record's
    uint64_t io_flag;
    uint8_t req_type;
    int result;
    const char* data;
    const char* meta;
    uint32_t extent;
  };
  // In "short in the meta" the 5 bytes "DDDDm" give 4 of data and leave 1 of the 2 meta bytes. A
  // meta-only read cuts no data, so "mm" comes from the front. The reply's extent length is taken
  // just for request type 3; "exact" carries a 4 with type 2 and the record keeps its 77.
  const Case cases[] = {
      {"exact", {false, 0, 4, 2, 4, "DDDDmm"}, 2, 0, 2, 0, "DDDD", "mm", 77},
      {"short attachment", {false, 0, 4, 2, 0, "DDD"}, 2, 0, 2, 0, "DDD", "", 77},
      {"short in the meta", {false, 0, 4, 2, 0, "DDDDm"}, 2, 0, 2, 0, "DDDD", "m", 77},
      {"long attachment", {false, 0, 4, 2, 0, "DDDDmmXXXX"}, 2, 0, 2, 0, "DDDD", "mm", 77},
      {"meta only", {false, 0, 4, 2, 0, "mmDDDD"}, 2, kIoFlagMetaOnly, 2, 0, "", "mm", 77},
      {"record asks no meta", {false, 0, 4, 2, 0, "DDDDmm"}, 0, 0, 2, 0, "DDDD", "", 77},
      {"extent of a stripe", {false, 0, 4, 0, 3, "DDDD"}, 0, 0, 3, 0, "DDDD", "", 3},
      {"lengths far past the attachment", {false, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, "DD"}, 2, 0, 2, 0, "DD", "", 77},
      {"server error", {false, 12104, 4, 0, 0, "DDDD"}, 0, 0, 2, -12104, "", "", 77},
      {"negative r stays negative", {false, -5, 0, 0, 0, ""}, 0, 0, 2, -5, "", "", 77},
      {"transport failure", {true}, 0, 0, 2, -12308, "", "", 77},
  };
  for (const Case& c : cases) {
    ECSingleChunkIORequest record(OP_READ);
    record.chunk_id = 5;
    record.meta_length = c.meta_length;
    record.io_flag = c.io_flag;
    record.req_type = c.req_type;
    record.extent_length = 77;
    auto [cntl, response] = MakeReply(c.reply);
    // No case expects 1, so a handler that skips its callback is caught.
    int got = 1;
    int tag = 0;
    HandleAioRead(cntl, response,
                  [&](int ret, SingleChunkIORequest* request, void* argument) {
                    got = ret;
                    EXPECT_EQ(request, &record);
                    EXPECT_EQ(argument, &tag);
                  },
                  &record, &tag);
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(record.result, c.result) << c.name;
    EXPECT_EQ(ToString(record.data), c.data) << c.name;
    EXPECT_EQ(ToString(record.meta), c.meta) << c.name;
    EXPECT_EQ(record.extent_length, c.extent) << c.name;
    // A server error still counts as an answer: responded is set and the version copied. After a
    // transport failure both stay as they were.
    EXPECT_EQ(record.responded, c.reply.failed ? 0 : 1) << c.name;
    EXPECT_EQ(record.cdmap_ver, c.reply.failed ? 0u : 9u) << c.name;
  }
}

// meta_length is never set in this record, yet two bytes of meta are taken. The plain read
// differs: it takes no meta unless its record asks for some.
TEST(ReplyHandlerTest, SparseReadTakesMetaWhateverTheRecordAsks) {
  SparseChunkIORequest record;
  record.io_flag = kIoFlagMetaOnly;
  auto [cntl, response] = MakeReply({false, 0, 4, 2, 6, "mmDDDD"});
  int got = 1;
  HandleAioSparseRead(cntl, response, [&](int ret, SparseChunkIORequest*, void*) { got = ret; }, &record, nullptr);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ToString(record.data), "");
  EXPECT_EQ(ToString(record.meta), "mm");
  // The sparse read copies the reply's extent length with no request type involved.
  EXPECT_EQ(record.extent_length, 6u);
  EXPECT_TRUE(record.responded);

  SparseChunkIORequest failed;
  // The first pair went to the handler, so the same names get a fresh controller and reply.
  std::tie(cntl, response) = MakeReply({false, 12102, 0, 0, 0, ""});
  HandleAioSparseRead(cntl, response, [&](int ret, SparseChunkIORequest*, void*) { got = ret; }, &failed, nullptr);
  EXPECT_EQ(got, -12102);
  EXPECT_TRUE(failed.responded);
  EXPECT_EQ(failed.rpc_latency_ns, 0u) << "a server failure records no latency";
}

// Code 12132 (already sealed) is still reported as an error, but it is the one failure that
// updates seal_length. Other failures keep the length the caller asked for.
TEST(ReplyHandlerTest, SealKeepsTheSealedLengthOfAnAlreadySealedChunk) {
  struct Case {
    Reply reply;
    uint64_t asked;
    int result;
    uint64_t seal_length;
    int warnings;  // "is already sealed"
  };
  // The sealed length travels in the reply's data_length, the third value. The warning needs an
  // asked length that is not 0 and differs from it: 8192 against 4096 warns, 4096 and 0 do not.
  const Case cases[] = {
      {{false, 0, 4096}, 8192, 0, 4096, 0},
      {{false, 12132, 4096}, 8192, -12132, 4096, 1},
      {{false, 12132, 4096}, 4096, -12132, 4096, 0},
      {{false, 12132, 4096}, 0, -12132, 4096, 0},
      {{false, 12104, 4096}, 8192, -12104, 8192, 0},
      {{true}, 8192, -12308, 8192, 0},
  };
  for (const Case& c : cases) {
    // A capture per case starts the count at zero again.
    common::testutil::LogCapture capture;
    SingleChunkSealRequest record;
    record.chunk_id = 3;
    record.seal_length = c.asked;
    auto [cntl, response] = MakeReply(c.reply);
    int got = 1;
    HandleAioSeal(cntl, response, [&](int ret, SingleChunkSealRequest*, void*) { got = ret; }, &record, nullptr);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(record.seal_length, c.seal_length);
    EXPECT_EQ(record.cdmap_ver, c.reply.failed ? 0u : 9u);
    EXPECT_EQ(capture.Count("chunk id=3 is already sealed, sealed len=4096, expect seal len=8192"), c.warnings);
  }
}

TEST(ReplyHandlerTest, AttributesCallBackWithTheVersionAndDeleteTheirRecord) {
  for (const Reply& reply : {Reply{true}, Reply{false, 12104}, Reply{false, 0}}) {
    // The handler deletes this record, so nothing below may touch it.
    auto* record = new SingleChunkIORequest(Chunk_Attr);
    auto [cntl, response] = MakeReply(reply);
    int got = 1;
    // The marker must be replaced in all three cases: by 0 when the transport failed, and by 9
    // even when the server answered with an error.
    uint64_t version = 1234;
    HandleAioAttr(cntl, response,
                  [&](int ret, uint64_t cdmap_ver, void*) {
                    got = ret;
                    version = cdmap_ver;
                  },
                  record, nullptr);  // AddressSanitizer reports the record if it leaks
    EXPECT_EQ(got, reply.failed ? -12308 : -reply.r);
    EXPECT_EQ(version, reply.failed ? 0u : 9u);
  }
}

// Both append completions: the outcome, what reaches the record, and that the callback gets the
// controller and the response (it owns them from then on).
TEST(ReplyHandlerTest, AppendOutcomesAndTheRecord) {
  struct Case {
    const char* name;
    bool failed;
    int32_t r;
    int result;
    uint64_t cdmap_ver;  // the record's afterwards (it starts at 5, the reply carries 9)
  };
  const Case cases[] = {
      {"success", false, 0, 0, 9},
      {"try again", false, 2111, -2111, 9},
      {"negative r stays negative", false, -5, -5, 9},
      {"transport failure", true, 0, -12308, 5},
  };
  for (const Case& c : cases) {
    // HandleAioAppend has two overloads, told apart by record type and argument list; both must
    // give the same outcome for the same reply.
    for (bool ec : {false, true}) {
      auto* cntl = new rpc::Controller();
      if (c.failed) cntl->SetFailed(1008, "reset by peer");
      auto* response = new ::store::ChunkIOResponse();
      // The reply is filled in even when the call failed. The record keeping its 5 then shows that
      // the handler ignores the reply of a failed call.
      response->set_r(c.r);
      response->set_cdmap_ver(9);
      int got = 1;
      rpc::Controller* got_cntl = nullptr;
      ::store::ChunkIOResponse* got_response = nullptr;
      uint64_t cdmap_ver = 0;
      uint64_t latency = 0;
      if (ec) {
        ECSingleChunkIORequest record(OP_APPEND);
        record.cdmap_ver = 5;
        // 7 marks a latency nobody wrote. It is also no multiple of 1000, so the check for success
        // below fails if it is left in place.
        record.rpc_latency_ns = 7;
        int argument = 0;
        HandleAioAppend(
            cntl, response,
            [&](int ret, rpc::Controller* k, SingleChunkIORequest* r, ::store::ChunkIOResponse* p, void* arg) {
              EXPECT_EQ(r, &record);
              EXPECT_EQ(arg, &argument);
              got = ret;
              got_cntl = k;
              got_response = p;
            },
            &record, &argument);
        cdmap_ver = record.cdmap_ver;
        latency = record.rpc_latency_ns;
      } else {
        ReplicaChunkIORequest record;
        record.cdmap_ver = 5;
        record.rpc_latency_ns = 7;
        HandleAioAppend(
            cntl, response,
            [&](int ret, ReplicaChunkIORequest* r, rpc::Controller* k, ::store::ChunkIOResponse* p) {
              EXPECT_EQ(r, &record);
              got = ret;
              got_cntl = k;
              got_response = p;
            },
            &record);
        cdmap_ver = record.cdmap_ver;
        latency = record.rpc_latency_ns;
      }
      EXPECT_EQ(got, c.result) << c.name << " ec=" << ec;
      EXPECT_EQ(cdmap_ver, c.cdmap_ver) << c.name << " ec=" << ec;
      // Only a success measures the call (in nanoseconds); a failure leaves the old value.
      if (c.result != 0) {
        EXPECT_EQ(latency, 7u) << c.name << " ec=" << ec;
      }
      if (c.result == 0) {
        // The latency is a whole number of microseconds expressed in nanoseconds, hence a multiple
        // of 1000.
        EXPECT_EQ(latency % 1000, 0u) << c.name << " ec=" << ec;
      }
      EXPECT_EQ(got_cntl, cntl);
      EXPECT_EQ(got_response, response);
      // The handler gave both objects away through the callback, so the test frees them, after
      // comparing the pointers.
      delete cntl;
      delete response;
    }
  }
}

// Sums and counts are two separate windows that are given the same second. A window covers the
// current second and the 14 before it.
TEST(SecondWindowTest, FifteenSecondsOfSums) {
  SecondWindow sum;
  SecondWindow count;
  // An empty count gives an average of 0 instead of a division by zero.
  EXPECT_EQ(SecondWindow::Average(sum, count, 1000), 0u);
  sum.Add(100, 1000);
  count.Add(1, 1000);
  sum.Add(300, 1000);
  count.Add(1, 1000);
  EXPECT_EQ(sum.Sum(1000), 400u);
  // Both samples share the slot of second 1000: (100 + 300) / 2 = 200.
  EXPECT_EQ(SecondWindow::Average(sum, count, 1000), 200u);
  sum.Add(50, 1001);
  EXPECT_EQ(sum.Sum(1001), 450u);
  EXPECT_EQ(sum.Sum(1014), 450u) << "14 seconds on, both slots still count";
  EXPECT_EQ(sum.Sum(1015), 50u) << "the slot of second 1000 is stale";
  EXPECT_EQ(sum.Sum(1016), 0u);
  // A sample 15 seconds later overwrites its stale slot (same slot number) instead of adding to it.
  sum.Add(7, 1015);
  // The 7 replaces the 400 of second 1000, and the 50 of second 1001 is still inside the window:
  // 57, not 457.
  EXPECT_EQ(sum.Sum(1015), 57u);
  sum.Add(1, 1030);
  EXPECT_EQ(sum.Sum(1030), 1u) << "15 idle seconds clear every other slot";
  // The count window got its two samples at second 1000 and none since, so the average is 0
  // although the sum is 1.
  EXPECT_EQ(SecondWindow::Average(sum, count, 1030), 0u) << "no samples left in the count";
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
