// The chunk client's options: built-in defaults, the configured values, the brpc switch and a fresh
// record after the release.
#include "store/client/chunkclient/libchunkclient.h"

#include <gtest/gtest.h>

#include "common/configs.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

TEST(ChunkClientOptionsTest, DefaultsThenConfiguredValues) {
  ChunkClientOptions::Release();
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  EXPECT_EQ(options->cs_rpc_timeout_ms, 10000);
  EXPECT_EQ(options->seal_txn_timeout_ms, 5000u);
  EXPECT_FALSE(options->stream_fsclient_use_rdma);
  EXPECT_TRUE(options->cm_addr_list.empty());

  common::Configs global("global");
  common::Configs chunkclient("chunkclient");
  options->Fill(global, chunkclient);
  EXPECT_EQ(options->cs_rpc_timeout_ms, 5000);
  EXPECT_EQ(options->seal_txn_timeout_ms, 3000u);
  EXPECT_TRUE(options->stream_fsclient_use_rdma);
  EXPECT_EQ(options->cm_addr_list, std::vector<std::string>{"127.0.0.1:9210"});
  EXPECT_EQ(options->fm_addr_list, std::vector<std::string>{"127.0.0.1:9399"});
  EXPECT_EQ(options->rdma_transport_mode, "XRC");
  EXPECT_EQ(options->updatecdmap_interval_ms, 3000u);
  ChunkClientOptions::Release();
}

TEST(ChunkClientOptionsTest, UseBrpcStaysOnUntilRelease) {
  ChunkClientOptions::Release();
  ChunkClientSetUseBrpc();
  ChunkClientSetUseBrpc();
  EXPECT_TRUE(ChunkClientOptions::GetInstance()->use_brpc);
  ChunkClientOptions::Release();
  EXPECT_FALSE(ChunkClientOptions::GetInstance()->use_brpc);
}

// Runs of commas give no entries; blanks are kept as part of the entries.
TEST(ChunkClientOptionsTest, AddressListsSplitOnCommas) {
  EXPECT_EQ(SplitAddressList(",127.0.0.3:9210,, 127.0.0.2:9210,"),
            (std::vector<std::string>{"127.0.0.3:9210", " 127.0.0.2:9210"}));
  EXPECT_TRUE(SplitAddressList("").empty());
  EXPECT_TRUE(SplitAddressList(",,").empty());
  EXPECT_EQ(SplitAddressList(" , "), (std::vector<std::string>{" ", " "}));
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
