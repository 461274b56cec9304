// The environment of the simulator's tests: warnings and above reach the console, and no
// file-system master is named, so that the in-process master each test brings up starts at once.
#include <gtest/gtest.h>

#include "kv/tessaron/testing/no_fs_masters_testutil.h"
#include "tarn_log.h"

namespace {

class SimTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    quarn::tarn::Logger::SetCoreSeverityLvl(3);
    quarn::tarn::kv::qz::testutil::NameNoFileSystemMasters();
  }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimTestEnvironment);

}  // namespace
