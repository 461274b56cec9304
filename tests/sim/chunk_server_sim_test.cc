// The simulated chunk server's knobs and its shard store, called over RPC.
#include "tests/sim/chunk_server_sim.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "network/messages/chunk_io.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

// A field of a packed message as a value: the comparisons take references, which a packed field cannot bind.
template <typename T>
T Field(T v) {
  return v;
}

TEST(ChunkServerSimTest, KnobsParseAndShow) {
  // The simulator is never started here, so knobs are checked without opening a port. The address
  // has no port, so the name gets kDefaultPort.
  ChunkServerSim sim("127.0.0.2");
  EXPECT_EQ(sim.name(), "127.0.0.2:9400");
  for (const char* good : {"r=12132:4096", "delay=20", "attachment=long", "query_lc=off", "cdmap_ver=9",
                           "fail=DealChunkIORequest:1008", "rdma=bad_crc"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  // The settings appear in a fixed order, not the order they were set in: the simulator's own
  // knobs first, the common fail knob last. The comparison is on the exact text.
  EXPECT_EQ(sim.KnobsText(),
            "attachment=long cdmap_ver=9 delay=20 query_lc=off rdma=bad_crc r=12132:4096 fail=DealChunkIORequest:1008");
  // The out-of-range values sit outside their types or limits: 4294967296 is 2^32, one more than a
  // 32-bit data_length holds, and 600000 exceeds the 60000 ms limit for delay.
  for (const char* bad : {"r=x", "r=1:-1", "r=1:4294967296", "delay=600000", "attachment=huge", "query_lc=maybe",
                          "cdmap_ver=-1", "rdma=loud", "nonsense=1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  EXPECT_TRUE(sim.SetKnob("r=0").Ok());
  EXPECT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");
}

// Builds a message for chunk 5 on disk 2 as the peer handler receives it: the packed header's raw
// bytes as segment 0, then one segment per string in data. The lengths are not checked against
// data, so a test can make them disagree.
network::testing::FakeMessage ChunkIOMessage(uint32_t io_type, uint32_t offset, uint32_t data_length,
                                              uint32_t meta_length, const std::vector<std::string>& data) {
  network::ChunkIORequestMsg msg = network::MakeChunkIORequest(0, 1);
  msg.header.seq = 77;
  msg.io_type_ = io_type;
  msg.chunk_id_ = 5;
  msg.disk_id_ = 2;
  msg.offset_ = offset;
  msg.data_length_ = data_length;
  msg.meta_length_ = meta_length;
  network::testing::FakeMessage message;
  message.segments.emplace_back(reinterpret_cast<const char*>(&msg), sizeof(msg));
  for (const std::string& segment : data) message.segments.push_back(segment);
  return message;
}

// Parses a reply's first segment. A parse failure is reported but not fatal, and the caller then
// goes on with whatever is in out, which starts zeroed. The const_cast is needed because iovec
// holds a non-const pointer.
network::ChunkIOReply ReplyOf(const network::testing::Segments& reply) {
  network::ChunkIOReply out{};
  iovec segment{const_cast<char*>(reply.at(0).data()), reply.at(0).size()};
  EXPECT_TRUE(network::ReadChunkIOReply(&segment, &out));
  return out;
}

// The network-layer face, called the way the fake transport calls its peers.
TEST(ChunkServerSimTest, NetworkLayerFaceServesTheShardStore) {
  ChunkServerSim sim("127.0.0.2");
  network::testing::PeerHandler peer = sim.RdmaPeer();
  // Not chunk I/O requests: no answer.
  network::testing::FakeMessage short_header = ChunkIOMessage(1, 0, 0, 0, {});
  // 100 bytes is less than the 124-byte header, so the fields cannot all be read.
  short_header.segments[0].resize(100);
  EXPECT_TRUE(peer(short_header).empty());
  network::testing::FakeMessage other_type = ChunkIOMessage(1, 0, 0, 0, {});
  // Overwrites one byte of the raw header so that the message no longer has the chunk I/O request
  // type.
  other_type.segments[0][13] = 7;
  EXPECT_TRUE(peer(other_type).empty());
  // io_type 3 is neither write (1) nor read (2). Like the other unanswered messages in this block
  // it is not recorded, which the request count at the end relies on.
  EXPECT_TRUE(peer(ChunkIOMessage(3, 0, 0, 0, {})).empty());
  EXPECT_TRUE(peer(network::testing::FakeMessage()).empty());

  // Data segments that do not hold data then meta: refused, nothing stored.
  std::vector<network::testing::Segments> replies = peer(ChunkIOMessage(1, 0, 6, 2, {"abc", "def"}));
  // The header announces 6 + 2 = 8 bytes but the segments hold 6.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ReplyOf(replies[0]).ret_, 12113);
  std::string data;
  EXPECT_FALSE(sim.Get(2, 5, &data));

  // Segment boundaries carry no meaning: the joined bytes are "abcdefmm", of which the first 6 are
  // data and the last 2 meta.
  replies = peer(ChunkIOMessage(1, 0, 6, 2, {"abc", "defmm"}));
  ASSERT_EQ(replies.size(), 1u);
  network::ChunkIOReply reply = ReplyOf(replies[0]);
  EXPECT_EQ(Field(reply.ret_), 0);
  EXPECT_EQ(Field(reply.header.seq), 77u);
  EXPECT_EQ(Field(reply.header.type), network::kChunkIOReplyType);
  EXPECT_EQ(Field(reply.cdmap_ver_), 1u);
  ASSERT_TRUE(sim.Get(2, 5, &data));
  EXPECT_EQ(data, "abcdef");

  // Four bytes from offset 1 of "abcdef" are "bcde"; the meta starts at 1 >> 6 = 0, so "mm"
  // follows in the same segment, 6 bytes in all.
  replies = peer(ChunkIOMessage(2, 1, 4, 2, {}));
  ASSERT_EQ(replies.size(), 1u);
  reply = ReplyOf(replies[0]);
  EXPECT_EQ(Field(reply.data_length_), 4u);
  EXPECT_EQ(Field(reply.meta_length_), 2u);
  EXPECT_EQ(Field(reply.ex_length_), 4u);
  ASSERT_EQ(replies[0].size(), 2u);
  EXPECT_EQ(replies[0][1], "bcdemm");
  EXPECT_EQ(Field(reply.header.data_len), 6u);

  ASSERT_TRUE(sim.SetKnob("rdma=silent").Ok());
  EXPECT_TRUE(peer(ChunkIOMessage(2, 0, 1, 0, {})).empty());
  const std::vector<ChunkServerSim::Request> requests = sim.requests();
  // The four are the refused write, the accepted write, the read and the silenced read.
  ASSERT_EQ(requests.size(), 4u) << "every chunk I/O request is recorded, answered or not";
  EXPECT_TRUE(requests.back().rdma);
  EXPECT_EQ(requests[0].request.type(), ::store::WRITE);
  // The recorded size is what arrived, "abc" plus "def", not the 8 bytes the header announced.
  EXPECT_EQ(requests[0].attachment_size, 6u);
}

// A client of one simulated chunk server.
class ChunkServerSimCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().Ok());
    rpc::ChannelOptions options;
    options.timeout_ms = 2000;
    // Must follow Start(): the fixture's address asks for port 0, so the port to connect to is
    // only known once the server listens.
    ASSERT_EQ(channel_.Init(sim_.name(), &options), 0);
  }
  // The reply's r and its attachment.
  int32_t Call(const std::string& request_text, const std::string& attachment, std::string* reply_attachment,
               ::store::ChunkIOResponse* response) {
    ::store::ChunkIORequest request;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(request_text, &request)) << request_text;
    rpc::Controller cntl;
    cntl.request_attachment().append(attachment);
    ::store::ChunkServerService_Stub stub(&channel_);
    // A null closure makes the call synchronous, so the response and attachment can be read right
    // after it.
    stub.DealChunkIORequest(&cntl, &request, response, nullptr);
    // Codes such as 12101 travel in the response's r and leave the controller successful; only a
    // failed RPC, such as a time-out, trips this check.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    *reply_attachment = cntl.response_attachment().to_string();
    return response->r();
  }
  int32_t Call(const std::string& request_text, const std::string& attachment = "") {
    std::string ignored;
    ::store::ChunkIOResponse response;
    return Call(request_text, attachment, &ignored, &response);
  }

  ChunkServerSim sim_{"127.0.0.3:0"};
  rpc::Channel channel_;
};

TEST_F(ChunkServerSimCallTest, ShardStoreOperations) {
  // Chunk 2 has no shard yet, so its end is 0 and offset 3 is refused.
  EXPECT_EQ(Call("chunk_id: 2 type: WRITE disk_id: 4 offset: 3 data_length: 1", "x"), 12101);
  EXPECT_EQ(Call("chunk_id: 2 type: QUERY disk_id: 4"), 12102) << "a refused write makes no shard";
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 data_length: 4 meta_length: 1", "DATAm"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 2 data_length: 1", "x"), 12101);
  // Offset 4 is the right end after "DATA"; the refusal comes from one byte being sent for a
  // data_length of 2.
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 4 data_length: 2", "x"), 12113);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 4 data_length: 2", "AB"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 5 data_length: 1"), 12102) << "another disk";

  std::string attachment;
  ::store::ChunkIOResponse response;
  // The shard now holds "DATAAB". Four bytes from offset 1 are "ATAA", and the meta from 1 >> 6 =
  // 0 is "m".
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 offset: 1 data_length: 4 meta_length: 1", "", &attachment,
                 &response),
            0);
  EXPECT_EQ(attachment, "ATAAm");
  // 4 + 3 = 7 reaches past the 6 bytes stored.
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 offset: 4 data_length: 3"), 12106);
  ASSERT_TRUE(sim_.SetKnob("attachment=short").Ok());
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 data_length: 6", "", &attachment, &response), 0);
  // Half of the 6 bytes is sent while data_length still says 6, so a client can be tested against
  // a reply that contradicts itself.
  EXPECT_EQ(attachment, "DAT");
  EXPECT_EQ(response.data_length(), 6u);
  ASSERT_TRUE(sim_.SetKnob("clear").Ok());
  response.Clear();
  // Segments are answered in request order, not by offset: "AB" from 4, then "D" from the default
  // offset 0. Each segment's meta is length >> 6 = 0 bytes, so no "m" follows.
  EXPECT_EQ(Call("chunk_id: 1 type: SPARSE_READ disk_id: 4 read_segs { offset: 4 length: 2 } read_segs { length: 1 }",
                 "", &attachment, &response),
            0);
  EXPECT_EQ(attachment, "ABD");

  response.Clear();
  // Seals below the 6 bytes written; the later QUERY reports 5 too.
  EXPECT_EQ(Call("chunk_id: 1 type: SEAL disk_id: 4 data_length: 5", "", &attachment, &response), 0);
  EXPECT_EQ(response.data_length(), 5u);
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: SEAL disk_id: 4 data_length: 6", "", &attachment, &response), 12132);
  EXPECT_EQ(response.data_length(), 5u);
  // Offset 5 equals the sealed length, so it is the seal and not the offset that refuses this
  // write.
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 5 data_length: 1", "x"), 12132);
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: QUERY disk_id: 4", "", &attachment, &response), 0);
  EXPECT_EQ(response.lc().chunk_size(), 5u);
  EXPECT_TRUE(response.is_sealed());
  EXPECT_EQ(response.cdmap_ver(), 1u);
  EXPECT_EQ(Call("chunk_id: 1 type: PURGE disk_id: 4"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: QUERY disk_id: 4"), 12102);
  // ATTR answers 0 even though the shard has just been purged.
  EXPECT_EQ(Call("chunk_id: 1 type: ATTR disk_id: 4"), 0);

  const std::vector<ChunkServerSim::Request> requests = sim_.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_GE(requests.size(), 3u);
  // Refused calls are recorded too, so index 2 is the third call, the "DATAm" write: 4 data bytes
  // plus 1 meta byte.
  EXPECT_EQ(requests[2].attachment_size, 5u);
  EXPECT_EQ(requests[2].request.type(), ::store::WRITE);
}

// A code shard whose extent came in two pieces, neither with meta, answers reads with no meta: meta
// handed back for a chunk that never had any makes the client refuse the shard.
TEST_F(ChunkServerSimCallTest, AnExtentWrittenInPiecesWithoutMetaReadsBackWithoutMeta) {
  // 64 bytes is the smallest piece that would have a meta byte, since meta is counted as length >>
  // 6.
  const std::string first(64, 'a'), second(64, 'b');
  // Of the 68 bytes the last tx.length = 64 are extent and the first 4 are parity units. The
  // extent starts at chunk offset 1000.
  EXPECT_EQ(Call("chunk_id: 7 type: WRITE disk_id: 4 data_length: 68 lc { shard_idx: 4 } "
                 "tx { length: 64 chunk_offset: 1000 }",
                 "PPPP" + first),
            0);
  // data_length equals tx.length, so there is no parity here; the piece lands at 1064 - 1000 = 64
  // in the extent, right behind the first one.
  EXPECT_EQ(Call("chunk_id: 7 type: WRITE disk_id: 4 offset: 4 data_length: 64 lc { shard_idx: 4 } "
                 "tx { length: 64 chunk_offset: 1064 }",
                 second),
            0);
  std::string attachment;
  ::store::ChunkIOResponse response;
  // The segment runs past the 4 parity bytes, so the whole 128-byte extent follows them. The exact
  // comparison below fails if even one meta byte is appended.
  EXPECT_EQ(Call("chunk_id: 7 type: SPARSE_READ disk_id: 4 lc { shard_idx: 4 } read_segs { offset: 0 length: 200 }",
                 "", &attachment, &response),
            0);
  EXPECT_EQ(attachment, "PPPP" + first + second);
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
