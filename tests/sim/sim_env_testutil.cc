// Logging threshold of the simulator's tests: warnings and above reach the console.
#include <gtest/gtest.h>

#include "tarn_log.h"

namespace {

class SimTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { quarn::tarn::Logger::SetCoreSeverityLvl(3); }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimTestEnvironment);

}  // namespace
