// The simulated chunk server's knobs and its shard store, called over RPC.
#include "tests/sim/chunk_server_sim.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "rpc/channel.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

TEST(ChunkServerSimTest, KnobsParseAndShow) {
  ChunkServerSim sim("127.0.0.2");
  EXPECT_EQ(sim.name(), "127.0.0.2:9400");
  for (const char* good : {"r=12132:4096", "delay=20", "attachment=long", "query_lc=off", "cdmap_ver=9",
                           "fail=DealChunkIORequest:1008"}) {
    EXPECT_TRUE(sim.SetKnob(good).Ok()) << good;
  }
  EXPECT_EQ(sim.KnobsText(),
            "attachment=long cdmap_ver=9 delay=20 query_lc=off r=12132:4096 fail=DealChunkIORequest:1008");
  for (const char* bad : {"r=x", "r=1:-1", "r=1:4294967296", "delay=600000", "attachment=huge", "query_lc=maybe",
                          "cdmap_ver=-1", "nonsense=1"}) {
    EXPECT_FALSE(sim.SetKnob(bad).Ok()) << bad;
  }
  EXPECT_TRUE(sim.SetKnob("r=0").Ok());
  EXPECT_TRUE(sim.SetKnob("clear").Ok());
  EXPECT_EQ(sim.KnobsText(), "");
}

// A client of one simulated chunk server.
class ChunkServerSimCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().Ok());
    rpc::ChannelOptions options;
    options.timeout_ms = 2000;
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
    stub.DealChunkIORequest(&cntl, &request, response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    *reply_attachment = cntl.response_attachment().to_string();
    return response->r();
  }
  int32_t Call(const std::string& request_text, const std::string& attachment = "") {
    std::string ignored;
    ::store::ChunkIOResponse response;
    return Call(request_text, attachment, &ignored, &response);
  }

  ChunkServerSim sim_{"127.0.0.3:24631"};
  rpc::Channel channel_;
};

TEST_F(ChunkServerSimCallTest, ShardStoreOperations) {
  EXPECT_EQ(Call("chunk_id: 2 type: WRITE disk_id: 4 offset: 3 data_length: 1", "x"), 12101);
  EXPECT_EQ(Call("chunk_id: 2 type: QUERY disk_id: 4"), 12102) << "a refused write makes no shard";
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 data_length: 4 meta_length: 1", "DATAm"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 2 data_length: 1", "x"), 12101);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 4 data_length: 2", "x"), 12113);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 4 data_length: 2", "AB"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 5 data_length: 1"), 12102) << "another disk";

  std::string attachment;
  ::store::ChunkIOResponse response;
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 offset: 1 data_length: 4 meta_length: 1", "", &attachment,
                 &response),
            0);
  EXPECT_EQ(attachment, "ATAAm");
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 offset: 4 data_length: 3"), 12106);
  ASSERT_TRUE(sim_.SetKnob("attachment=short").Ok());
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: READ disk_id: 4 data_length: 6", "", &attachment, &response), 0);
  EXPECT_EQ(attachment, "DAT");
  EXPECT_EQ(response.data_length(), 6u);
  ASSERT_TRUE(sim_.SetKnob("clear").Ok());
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: SPARSE_READ disk_id: 4 read_segs { offset: 4 length: 2 } read_segs { length: 1 }",
                 "", &attachment, &response),
            0);
  EXPECT_EQ(attachment, "ABD");

  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: SEAL disk_id: 4 data_length: 5", "", &attachment, &response), 0);
  EXPECT_EQ(response.data_length(), 5u);
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: SEAL disk_id: 4 data_length: 6", "", &attachment, &response), 12132);
  EXPECT_EQ(response.data_length(), 5u);
  EXPECT_EQ(Call("chunk_id: 1 type: WRITE disk_id: 4 offset: 5 data_length: 1", "x"), 12132);
  response.Clear();
  EXPECT_EQ(Call("chunk_id: 1 type: QUERY disk_id: 4", "", &attachment, &response), 0);
  EXPECT_EQ(response.lc().chunk_size(), 5u);
  EXPECT_TRUE(response.is_sealed());
  EXPECT_EQ(response.cdmap_ver(), 1u);
  EXPECT_EQ(Call("chunk_id: 1 type: PURGE disk_id: 4"), 0);
  EXPECT_EQ(Call("chunk_id: 1 type: QUERY disk_id: 4"), 12102);
  EXPECT_EQ(Call("chunk_id: 1 type: ATTR disk_id: 4"), 0);

  const std::vector<ChunkServerSim::Request> requests = sim_.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].attachment_size, 5u);
  EXPECT_EQ(requests[2].request.type(), ::store::WRITE);
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
