// The chunk and file-system facades: they take their managers from the factories, forward every call
// unchanged and hand the managers back.
#include "kv/tessaron/chunk_mgr.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kv/tessaron/fs_mgr.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using communal::chunkmgr::ChunkMgrMockBase;
using store::cc::PoolInfo;

// Lists pools 3, 1, 3 and answers `result`.
class ListingChunkMgr : public ChunkMgrMockBase {
 public:
  explicit ListingChunkMgr(int result) : result_(result) {}
  void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) override {}
  int ListPoolSync(std::vector<PoolInfo>* infos) override {
    for (uint32_t id : {3u, 1u, 3u}) {
      PoolInfo info;
      info.pool_id = id;
      infos->push_back(info);
    }
    return result_;
  }

 private:
  const int result_;
};

class ChunkFacadeTest : public ::testing::Test {
 protected:
  void TearDown() override { communal::chunkmgr::Factory::GetInstance()->ResetFactor(); }

  void Register(int result) {
    communal::chunkmgr::Factory::GetInstance()->RegisterFactor(
        [result] { return new ListingChunkMgr(result); },
        [this](communal::chunkmgr::ChunkMgr* mgr) {
          ++destroyed_;
          delete mgr;
        });
  }

  int destroyed_ = 0;
};

TEST_F(ChunkFacadeTest, ListPoolInfosAddsEveryListedIdOnce) {
  for (const int result : {0, -5}) {
    Register(result);
    {
      chunk::ChunkMgr facade;
      std::set<int> ids{1, 7};
      std::vector<PoolInfo> out;
      EXPECT_EQ(facade.ListPoolInfos(ids, &out), result);
      EXPECT_EQ(ids, (std::set<int>{1, 3, 7}));
      EXPECT_EQ(out.size(), 3u);
    }
  }
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(ChunkFacadeTest, ChunkStandInAnswersUnimplementedAndFileSystemManagerAsksTheMasters) {
  // The chunk manager's default is the real service now; its stand-in is registered by hand.
  communal::chunkmgr::Factory::GetInstance()->RegisterFactor(
      [] { return new communal::chunkmgr::UnavailableChunkMgr; }, nullptr);
  chunk::ChunkMgr chunks;
  EXPECT_EQ(chunks.Initialize(), 0);
  std::set<int> ids;
  std::vector<PoolInfo> out;
  EXPECT_EQ(chunks.ListPoolInfos(ids, &out), -11004);
  EXPECT_EQ(chunks.GetCachedPoolInfos({1}, &out), -11004);
  int calls = 0;
  chunks.UpdatePoolInfoCache(1000, [&](int result) {
    EXPECT_EQ(result, -11004);
    ++calls;
  });
  chunks.QueryPoolCap({1}, [&](int result, const store::cc::CapicityInfo* info) {
    EXPECT_EQ(result, -11004);
    EXPECT_EQ(info, nullptr);
    ++calls;
  });
  chunks.QueryPool(1, [&](int result, const PoolInfo* info) {
    EXPECT_EQ(result, -11004);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->pool_id, 0u);
    ++calls;
  });
  EXPECT_EQ(calls, 3);
  chunks.Shutdown();

  // The default file-system manager runs the stream file-system client: with no master to grant a client
  // id it starts anyway and its lookups fail at once.
  ASSERT_EQ(store::fc::StreamFSClient::GlobalInitOpt(), 0);
  std::vector<std::string>& masters = store::cc::ChunkClientOptions::GetInstance()->fm_addr_list;
  const std::vector<std::string> saved = masters;
  masters.clear();
  {
    fs::FsMgr files;
    EXPECT_EQ(files.Initialize(), 0);
    store::fc::FSInfo info;
    info.meta_pool_id = 7;
    EXPECT_EQ(files.GetFSInfo("fs1", &info), 12308);
    EXPECT_EQ(info.meta_pool_id, 7u);
    files.Shutdown();
  }
  masters = saved;
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
