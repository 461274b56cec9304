// Logging threshold of the master's unit tests: warnings and above reach the console, so a failure's
// output is not buried under debug records. Tests that check records use LogCapture, which lowers the
// threshold while it lives.
#include <gtest/gtest.h>

#include "tarn_log.h"

namespace {

class TessaronTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { quarn::tarn::Logger::SetCoreSeverityLvl(3); }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TessaronTestEnvironment);

}  // namespace
