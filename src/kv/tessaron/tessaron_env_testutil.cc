// The environment of the master's unit tests. Logging threshold: warnings and above reach the
// console, so a failure's output is not buried under debug records (tests that check records use
// LogCapture, which lowers the threshold while it lives). No file-system master is named, so that the
// registry each test brings up starts at once.
#include <gtest/gtest.h>

#include "kv/tessaron/testing/no_fs_masters_testutil.h"
#include "tarn_log.h"

namespace {

class TessaronTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    quarn::tarn::Logger::SetCoreSeverityLvl(3);
    quarn::tarn::kv::qz::testutil::NameNoFileSystemMasters();
  }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TessaronTestEnvironment);

}  // namespace
