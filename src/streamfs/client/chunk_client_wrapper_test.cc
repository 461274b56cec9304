// The bridge over the chunk client: its choice of transport, its answers before Init, the interface's
// defaults, and the client's view of the chunk client's options across their release.
#include "streamfs/client/chunk_client_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs/client/client_configs.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {
namespace {

using common::testutil::LogCapture;
using store::cc::ChunkClientOptions;

// Each test starts and ends with the built-in options (the RPC switch cannot be cleared otherwise).
class ChunkClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ChunkClientOptions::Release(); }
  void TearDown() override { ChunkClientOptions::Release(); }
};

TEST_F(ChunkClientProxyTest, TheRdmaRoadNeedsTheSwitchAndNoForcedRpc) {
  struct Case {
    bool use_rdma;
    bool forced_rpc;
    bool rdma;
  };
  for (const Case& c : std::vector<Case>{{false, false, false}, {true, false, true}, {true, true, false},
                                         {false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.use_rdma) + "/" + std::to_string(c.forced_rpc));
    ChunkClientOptions::Release();
    ChunkClientOptions::GetInstance()->stream_fsclient_use_rdma = c.use_rdma;
    if (c.forced_rpc) store::cc::ChunkClientSetUseBrpc();
    EXPECT_EQ(UseRdmaToChunkStore(), c.rdma);
  }
}

TEST_F(ChunkClientProxyTest, InitTakesTheRpcRoadWhenRdmaIsOffOrRpcWasForced) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    ChunkClientOptions::Release();
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    options->cm_addr_list.clear();
    options->stream_fsclient_use_rdma = forced;  // forced: the switch is on, the process said RPC
    if (forced) store::cc::ChunkClientSetUseBrpc();
    LogCapture logs;
    ChunkClientProxy proxy;
    proxy.Init();
    EXPECT_EQ(logs.Count("streamfsclient use brpc"), 1);
    EXPECT_EQ(logs.Count("streamfsclient use rdma"), 0);
    EXPECT_NE(proxy.chunk_client(), nullptr);
  }
}

TEST_F(ChunkClientProxyTest, BeforeInitRequestsFailAsWithoutAConnectionAndNothingCompletes) {
  ChunkClientProxy proxy;
  store::cc::AioOpenPoolContext open;
  store::cc::AioReadChunkContext read;
  std::vector<store::cc::PoolInfo> pools;
  EXPECT_EQ(proxy.AioOpenPool(&open), -12308);
  EXPECT_EQ(proxy.AioReadChunk(&read), -12308);
  EXPECT_EQ(proxy.ListPoolsInfo(&pools), -12308);
  EXPECT_EQ(proxy.ClearAllocatedChunk(5), -12308);
  EXPECT_EQ(proxy.ProcessCompletion(10), 0);
  EXPECT_EQ(proxy.GetSendAppendReqLat(), 0u);
}

TEST_F(ChunkClientProxyTest, WithoutAMakerTheClientsBridgeIsTheProxy) {
  ChunkClientWrapper::SetInstanceMaker(nullptr);
  const cc_wrapper_ref_t bridge = ChunkClientWrapper::CreateInstance();
  EXPECT_NE(dynamic_cast<ChunkClientProxy*>(bridge.get()), nullptr);
}

// An implementation that keeps the interface's defaults.
class CoroutineOpsOnly : public ChunkClientWrapper {
 public:
  int AioOpenPool(store::cc::AioOpenPoolContext*) override { return 0; }
  int AioAllocChunk(store::cc::AioAllocChunkContext*) override { return 0; }
  int AioSealChunk(store::cc::AioSealChunkContext*) override { return 0; }
  int AioQueryChunk(store::cc::AioQueryChunkContext*) override { return 0; }
  int AioReadChunk(store::cc::AioReadChunkContext*) override { return 0; }
  int AioAppendChunk(store::cc::AioAppendChunkContext*) override { return 0; }
};

TEST_F(ChunkClientProxyTest, InterfaceDefaultsAnswerNotSupported) {
  CoroutineOpsOnly bridge;
  EXPECT_EQ(bridge.Init(), 12614);
  EXPECT_EQ(bridge.ProcessCompletion(10), 0);
  EXPECT_EQ(bridge.ClearAllocatedChunk(1), 12614);
  EXPECT_EQ(bridge.DeleteChunk(1), -12614);
  store::cc::AioSetChunkAttrContext attr;
  EXPECT_EQ(bridge.AioSetChunkAttr(&attr), -12614);
  EXPECT_EQ(bridge.GetCreateReadReqLat(), 0u);
}

// The chunk client's teardown frees its options; the client then reaches the fresh record instead of
// the freed one.
TEST_F(ChunkClientProxyTest, TheClientFollowsTheOptionsAcrossTheirRelease) {
  ClientConfigs* configs = ClientConfigs::GetInstance();
  ChunkClientOptions::GetInstance()->fm_addr_list = {"127.0.0.2:9399"};
  EXPECT_EQ(configs->cc_options->fm_addr_list, (std::vector<std::string>{"127.0.0.2:9399"}));
  ChunkClientWrapper::GlobalFinit();
  EXPECT_TRUE(configs->cc_options->fm_addr_list.empty());
  EXPECT_EQ(&*configs->cc_options, ChunkClientOptions::GetInstance());
}

}  // namespace
}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
