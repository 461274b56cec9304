// tarn_sim's seeding against the in-memory coordinator: space 1 with its slot servers as the space
// model loads it, slot numbers from the cluster's allocator, the seeded pools, and the refusals.
#include "tests/sim/sim_seed.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/tessaron/chunk_mgr.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/fs_mgr.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace {

namespace qz = kv::qz;
using qz::testutil::FakeCoordinator;

// Starts each test from what the seeding expects to find: a slot count of 4, metadata pool 3 and
// data pools 4 and 5. kMaxSlot stays unset, so a test decides which slots are already taken.
class SimSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_->Set(qz::keys::kAllSlotNum, "4");
    fake_->Set(qz::keys::kMetaPoolId, "3");
    // Each data pool has a key of its own under the common prefix, with the pool id as both suffix
    // and value.
    fake_->Set(std::string(qz::keys::kDataPools) + "4", "4");
    fake_->Set(std::string(qz::keys::kDataPools) + "5", "5");
  }

  // Shared because MasterDB takes a shared pointer, while SeedSpace gets the bare one and leaves
  // the ownership here.
  std::shared_ptr<FakeCoordinator> fake_ = std::make_shared<FakeCoordinator>();
};

TEST_F(SimSeedTest, SpaceOneAsTheSpaceModelLoadsIt) {
  // The index servers took slot 1 before.
  fake_->Set(qz::keys::kMaxSlot, "1");
  std::string report;
  ASSERT_TRUE(SeedSpace(fake_.get(), {"127.0.0.1:9050", "127.0.0.2:9050"}, &report).Ok());
  // With slot 1 taken, the four slots are 2 to 5. The first server gets 3 and 5, the second 2 and
  // 4, and each line names the lowest.
  EXPECT_EQ(report, "127.0.0.1:9050: 2 slots from 3\n127.0.0.2:9050: 2 slots from 2\n");
  EXPECT_EQ(fake_->Value(qz::keys::kMaxSlot), "5");

  // A new MasterDB and SpaceMgr over the same fake see just what the seeding stored, so the checks
  // below cover the written records and not leftovers in memory.
  auto db = std::make_shared<qz::MasterDB>(fake_);
  auto streams = std::make_shared<qz::StreamTable>();
  auto chunks = std::make_shared<qz::chunk::ChunkMgr>();
  auto files = std::make_shared<qz::fs::FsMgr>();
  qz::SpaceMgr spaces(db, streams, chunks, files);
  ASSERT_TRUE(spaces.Load().Ok());
  qz::SpaceConfig config;
  ASSERT_TRUE(spaces.GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.space_name, "default");
  EXPECT_EQ(config.meta_pool_id, 3);
  EXPECT_EQ(config.data_pools, (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(config.version, 1);
  qz::SpaceID space = 0;
  ASSERT_TRUE(spaces.GetSlotServerSpace(qz::ServerAddress("127.0.0.2:9050"), &space));
  EXPECT_EQ(space, 1u);
  std::vector<qz::SlotServerSlots> servers;
  int64_t version = 0;
  ASSERT_TRUE(spaces.ListSlotServersSlots(1, &servers, &version).Ok());
  // Keyed by address, so the order in which the servers are listed does not matter; the order of
  // the slots within one server does.
  std::map<std::string, std::vector<int>> slots;
  for (const qz::SlotServerSlots& server : servers) slots[server.address] = server.slots;
  EXPECT_EQ(slots, (std::map<std::string, std::vector<int>>{{"127.0.0.1:9050", {3, 5}},
                                                            {"127.0.0.2:9050", {2, 4}}}));
}

// Each table case gets a coordinator of its own, so what one case deletes cannot reach the next.
// The last refusal needs a seeding that succeeded first and therefore runs on the fixture's fake.
TEST_F(SimSeedTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    // Takes away what the case wants missing; null where the server list alone is the reason for
    // the refusal.
    std::function<void(FakeCoordinator*)> before;
    const char* message;
  };
  const Case cases[] = {
      {"no server", {}, nullptr, "no slot server to seed"},
      {"an address without port", {"127.0.0.1"}, nullptr, "slot server '127.0.0.1' is not ip:port"},
      {"an address that is no IPv4 address",
       {"host:9050"},
       nullptr,
       "slot server 'host:9050' is not ip:port"},
      {"no slot count",
       {"127.0.0.1:9050"},
       [](FakeCoordinator* fake) { fake->kv()->Delete(qz::ToBytes(qz::keys::kAllSlotNum), {}).Get(); },
       "no usable slot count under /tarn/qz/all_slot_num; run qz_seeder first"},
      {"no data pool",
       {"127.0.0.1:9050"},
       [](FakeCoordinator* fake) {
         // Deletes by prefix, as the pools are separate keys. The message expected is the pool
         // read's own, which FromPoolRead passes on unchanged.
         fake->kv()
             ->Delete(qz::ToBytes(qz::keys::kDataPools), {common::coordinator::OpOption::WithPrefix()})
             .Get();
       },
       "No date pool in coordinator."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCoordinator>();
    fake->Set(qz::keys::kAllSlotNum, "4");
    fake->Set(qz::keys::kMetaPoolId, "3");
    fake->Set(std::string(qz::keys::kDataPools) + "4", "4");
    if (c.before) c.before(fake.get());
    std::string report;
    const common::Error err = SeedSpace(fake.get(), c.servers, &report);
    EXPECT_FALSE(err.Ok());
    EXPECT_STREQ(err.Message(), c.message);
    // The configuration is the last record written, so a refusal at an earlier step must leave
    // none.
    EXPECT_FALSE(fake->Value(std::string(qz::keys::kSpaceConfig) + "1").has_value());
  }

  std::string report;
  // No kMaxSlot is set here, so this also seeds from an allocator that has given out nothing yet.
  ASSERT_TRUE(SeedSpace(fake_.get(), {"127.0.0.1:9050"}, &report).Ok());
  const common::Error again = SeedSpace(fake_.get(), {"127.0.0.1:9050"}, &report);
  EXPECT_EQ(again.Code(), -22);
  EXPECT_STREQ(again.Message(), "space 1 exists already");
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
