// The manager factories: default products, registered creators and destroyers, and the stand-ins'
// answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/communal/chunkmgr/chunkmgr.h"
#include "kv/communal/fsmgr/fsmgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace {

class RecordingFsMgr : public fsmgr::FsMgr {
 public:
  int Init() override { return 3; }
  void Shutdown() override {}
  int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) override {
    info->fs_name = fs_name;
    return 0;
  }
};

class FactoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fsmgr::Factory::GetInstance()->ResetFactor();
    chunkmgr::Factory::GetInstance()->ResetFactor();
  }
};

// A static holder made before the factory gives its manager back while the process's static objects
// are destroyed: the factory (and the destroyer it keeps) must still be there. The destroyer's capture
// lives on the heap, so a destroyed factory shows as a use after free under the address sanitizer.
TEST(FactoryExitTest, ManagersHeldByEarlierStaticsAreHandedBackAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Holder {
          chunkmgr::ChunkMgr* chunks = nullptr;
          fsmgr::FsMgr* files = nullptr;
          ~Holder() {
            chunkmgr::Factory::GetInstance()->Destroy(chunks);
            fsmgr::Factory::GetInstance()->Destroy(files);
          }
        };
        static Holder holder;  // constructed before either factory
        const std::string note(64, 'x');
        chunkmgr::Factory::GetInstance()->RegisterFactor(
            [] { return new chunkmgr::UnavailableChunkMgr(); },
            [note](chunkmgr::ChunkMgr* mgr) {
              if (note.size() == 64) fputs("chunk manager handed back\n", stderr);
              delete mgr;
            });
        fsmgr::Factory::GetInstance()->RegisterFactor(
            [] { return new RecordingFsMgr(); },
            [note](fsmgr::FsMgr* mgr) {
              if (note.size() == 64) fputs("file-system manager handed back\n", stderr);
              delete mgr;
            });
        holder.chunks = chunkmgr::Factory::GetInstance()->Create();
        holder.files = fsmgr::Factory::GetInstance()->Create();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "chunk manager handed back\nfile-system manager handed back");
}

TEST_F(FactoryTest, RegisteredCreatorAndDestroyerReplaceTheDefault) {
  fsmgr::Factory* factory = fsmgr::Factory::GetInstance();
  factory->Destroy(nullptr);

  std::vector<fsmgr::FsMgr*> destroyed;
  factory->RegisterFactor([] { return new RecordingFsMgr(); },
                          [&](fsmgr::FsMgr* mgr) {
                            destroyed.push_back(mgr);
                            delete mgr;
                          });
  fsmgr::FsMgr* mgr = factory->Create();
  EXPECT_NE(dynamic_cast<RecordingFsMgr*>(mgr), nullptr);
  EXPECT_EQ(mgr->Init(), 3);
  factory->Destroy(mgr);
  EXPECT_EQ(destroyed, std::vector<fsmgr::FsMgr*>{mgr});

  // An empty creator brings back the default product; the destroyer stays registered.
  factory->RegisterFactor(nullptr, [&](fsmgr::FsMgr* gone) {
    destroyed.push_back(gone);
    delete gone;
  });
  mgr = factory->Create();
  EXPECT_NE(dynamic_cast<fsmgr::FsMgrImpl*>(mgr), nullptr);
  factory->Destroy(mgr);
  EXPECT_EQ(destroyed.size(), 2u);

  // The registered creator makes no client; the default product makes a new one each time.
  factory->RegisterFactor([] { return new RecordingFsMgr(); }, nullptr);
  const std::shared_ptr<store::fc::StreamFSClient> before = fsmgr::FsMgrImpl::SharedClient();
  delete factory->Create();
  EXPECT_EQ(fsmgr::FsMgrImpl::SharedClient(), before);
  factory->ResetFactor();
  mgr = factory->Create();
  EXPECT_NE(dynamic_cast<fsmgr::FsMgrImpl*>(mgr), nullptr);
  EXPECT_NE(fsmgr::FsMgrImpl::SharedClient(), before);
  factory->Destroy(mgr);
  EXPECT_EQ(destroyed.size(), 2u);
}

TEST_F(FactoryTest, SharedClientLivesUntilTheLastShutdown) {
  // The library's set-up first, so that no configuration refills the master list afterwards: with no
  // master at all the first client-id round ends at once.
  store::cc::ChunkClientSetUseBrpc();  // as the master does before any set-up
  ASSERT_EQ(store::fc::StreamFSClient::GlobalInitOpt(), 0);
  store::cc::ChunkClientOptions::GetInstance()->fm_addr_list.clear();
  fsmgr::FsMgrImpl first;
  fsmgr::FsMgrImpl second;  // replaces the client the first one made
  const std::shared_ptr<store::fc::StreamFSClient> client = fsmgr::FsMgrImpl::SharedClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(first.Init(), 0);
  EXPECT_EQ(second.Init(), 0);
  // No grant yet: no master to ask, the lookup fails at once instead of waiting.
  EXPECT_EQ(first.GetFSInfo("fs1", nullptr), 12308);
  first.Shutdown();
  EXPECT_EQ(fsmgr::FsMgrImpl::SharedClient(), client);
  second.Shutdown();
  EXPECT_EQ(fsmgr::FsMgrImpl::SharedClient(), nullptr);
  EXPECT_EQ(first.GetFSInfo("fs1", nullptr), -12529);
  second.Shutdown();  // below the count: nothing
}

TEST_F(FactoryTest, ChunkDefaultIsTheServiceAndTheStandInAnswersUnimplemented) {
  chunkmgr::ChunkMgr* made = chunkmgr::Factory::GetInstance()->Create();
  EXPECT_NE(dynamic_cast<chunkmgr::ChunkMgrImpl*>(made), nullptr);
  chunkmgr::Factory::GetInstance()->Destroy(made);  // never initialised: destruction alone is allowed

  chunkmgr::UnavailableChunkMgr stand_in;
  chunkmgr::ChunkMgr* mgr = &stand_in;
  EXPECT_EQ(mgr->Init(), 0);
  std::vector<chunkmgr::PoolInfo> infos(1);
  EXPECT_EQ(mgr->ListPoolSync(&infos), -11004);
  EXPECT_EQ(mgr->GetCachedPoolInfos({1, 2}, &infos), -11004);
  EXPECT_EQ(infos.size(), 1u);
  int calls = 0;
  mgr->ListPool([&](int result, const std::vector<chunkmgr::PoolInfo>& pools) {
    EXPECT_EQ(result, -11004);
    EXPECT_TRUE(pools.empty());
    ++calls;
  });
  mgr->UpdatePoolInfoCache(1, [&](int result) {
    EXPECT_EQ(result, -11004);
    ++calls;
  });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
