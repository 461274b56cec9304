// Logging threshold of the tests that run against a real etcd: info and above, so that a failure's
// output shows the client's retries and errors without every trace record of the completion loop.
#include <gtest/gtest.h>

#include "tarn_log.h"

namespace {

class EtcdTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { quarn::tarn::Logger::SetCoreSeverityLvl(2); }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EtcdTestEnvironment);

}  // namespace
