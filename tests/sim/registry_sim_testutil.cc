// The master's registry for simulator tests; see registry_sim_testutil.h.
#include "tests/sim/registry_sim_testutil.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"

namespace quarn {
namespace tarn {
namespace sim {
namespace testutil {

void RegistryOverFake(const std::shared_ptr<kv::qz::testutil::FakeCoordinator>& fake, const std::string& dir_prefix) {
  kv::qz::MasterConfig* config = kv::qz::MasterConfig::GetInstance();
  if (config->configs() == nullptr) {
    // Read at Init and not again: the file goes with its directory.
    common::testutil::TempDir dir(dir_prefix);
    const std::string path = dir.File("tessaron.conf");
    std::ofstream(path) << "[tessaron]\n";
    ASSERT_TRUE(config->Init("tessaron", &path).Ok());
  }
  kv::qz::Tessaron* tessaron = kv::qz::Tessaron::GetInstance();
  ASSERT_TRUE(tessaron->Init(fake));
  tessaron->set_stop_signal([] {});
  if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
  tessaron->SetLeaderValue("");
  kv::qz::SpaceConfig space;
  space.space_id = 1;
  space.space_name = "default";
  space.meta_fs = "DBFS";
  space.meta_pool_id = 3;
  space.data_pools = {4, 5};
  space.create_init();
  ASSERT_TRUE(kv::qz::MasterDB(fake).WriteSpaceConfig(space).Ok());
}

}  // namespace testutil
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
