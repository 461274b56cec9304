// The space commands end to end: tarn_sim_console sends the words to the console service of the
// console fixture's leading master (real etcd, fake chunk and file-system managers, slot notices
// recorded) and prints the answer, which is what an operator sees.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv/tessaron/cmd/space_command_dispatch.h"
#include "kv/tessaron/integration/console_fixture_testutil.h"
#include "kv/tessaron/integration/space_mgr_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

class SpaceConsoleTest : public testutil::ConsoleOverEtcdTest {
 protected:
  void SetUp() override {
    // The slot notices of added servers are recorded: no slot server listens behind the addresses.
    std::shared_ptr<testutil::RecordingStreamTable> table = notices_;
    Tessaron::GetInstance()->set_stream_table_factory([table] { return table; });
    ASSERT_NO_FATAL_FAILURE(ConsoleOverEtcdTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Lead());
  }

  void TearDown() override {
    ConsoleOverEtcdTest::TearDown();
    Tessaron::GetInstance()->set_stream_table_factory(nullptr);
  }

  SpaceMgr* spaces() const { return Tessaron::GetInstance()->space_mgr(); }
  // The space's view as stored (empty when none is).
  SlotViewData Stored(SpaceID space) {
    std::map<uint32_t, SlotViewData> views;
    EXPECT_TRUE(MasterDB(client_).ReadSpaceSlotViews(&views).Ok());
    return views[space];
  }

  std::shared_ptr<testutil::RecordingStreamTable> notices_ = std::make_shared<testutil::RecordingStreamTable>();
};

TEST_F(SpaceConsoleTest, OperatorsSpaceSession) {
  const std::string usage = cmd::SpaceCommandDispatch().usage();
  EXPECT_EQ(ConsoleTool({"space", "foo"}), usage);
  EXPECT_EQ(ConsoleTool({"space", "create", "pool1", "--meta-fs=fs1", "--help"}), usage);
  EXPECT_TRUE(spaces()->ListSpace().empty());

  EXPECT_EQ(ConsoleTool({"space", "create", "pool1", "--meta-fs=fs1"}), "1\n");
  // An error answer: the tool exits 2.
  EXPECT_EQ(ConsoleTool({"space", "create", "pool1", "--meta-fs=fs1"}, 2), "error code:-13241, space alreay exists");
  EXPECT_EQ(ConsoleTool({"space", "ls", "--format=json"}), "[{\"space-name\":\"pool1\",\"space-id\":1}]");

  const int64_t version = Stored(1).version;
  EXPECT_EQ(ConsoleTool({"space", "server", "add", "--space-id=1", "--servers=127.0.0.1:9000"}), "");
  const SlotViewData view = Stored(1);
  EXPECT_EQ(view.version, version + 1);
  ASSERT_EQ(view.servers.size(), 1u);
  EXPECT_EQ(view.servers[0].server.addr.as_str(), "127.0.0.1:9000");
  EXPECT_EQ(view.servers[0].slots.size(), 24u);
  EXPECT_EQ(ConsoleTool({"space", "server", "add", "--space-id=1", "--servers=127.0.0.1:9070"}, 2),
            "error code:-13203, slotserver '127.0.0.1:9070' address is invalid.");
  EXPECT_EQ(Stored(1).version, version + 1);

  {
    std::lock_guard<std::mutex> lock(chunks_->mu);
    chunks_->topology_of = {{1, 1}, {2, 2}, {3, 1}};
  }
  EXPECT_EQ(ConsoleTool({"space", "set", "--space-id=1", "--topo-limit=1"}), "");
  EXPECT_EQ(ConsoleTool({"space", "pool", "add", "--space-id=1", "--pools=1,,2;3"}, 2),
            "error code:-13247, Space pools are mapped to 2 topologies, while Space only allows manage 1 "
            "topologies. Use '--topo-limit=2' to relax this restriction.");
  EXPECT_EQ(ConsoleTool({"space", "pool", "add", "--space-id=1", "--pools=1,,2;3", "--topo-limit=2"}), "");
  SpaceConfig config;
  ASSERT_TRUE(spaces()->GetSpaceConfig(1, &config).Ok());
  EXPECT_EQ(config.data_pools, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(config.topo_limit, 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
