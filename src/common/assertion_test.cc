// Tests of the failure paths of TARN_ASSERT and TARN_FATAL_ASSERT: the printed line, the stack trace,
// the fatal log record and the ending signal. Each failure runs in a death-test child; the child sends
// log records to a file that the parent reads afterwards.
#include "common/assertion.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

namespace quarn {
namespace tarn {
namespace common {

// Outside the anonymous namespace so that its symbol, and thus its trace frame, has a name.
__attribute__((noinline)) void FailingFunction(int value) { TARN_ASSERT(value == 2); }

namespace {

namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

class AssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log_path_ = ::testing::TempDir() + "assertion_test_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_path_.c_str());
  }
  void TearDown() override { std::remove(log_path_.c_str()); }

  // Runs in the child: stdout joins stderr so the death test sees the printed line, and log records
  // go to log_path_ as "severity|channel|message".
  void PrepareChild() const {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::make_shared<std::ofstream>(log_path_));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(expr::stream << expr::attr<boost::log::trivial::severity_level>("Severity") << "|"
                                     << expr::attr<std::string>("Channel") << "|" << expr::smessage);
    boost::log::core::get()->add_sink(sink);
  }

  std::string LogText() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string log_path_;
};

TEST_F(AssertionTest, TrueExpressionDoesNothing) {
  int evaluations = 0;
  TARN_ASSERT(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
}

TEST_F(AssertionTest, AbortModePrintsLineTraceAndLogsThenRaisesSigabrt) {
  EXPECT_EXIT(
      {
        PrepareChild();
        FailingFunction(1);
      },
      ::testing::KilledBySignal(SIGABRT),
      // The base name only, the full signature, then a trace whose innermost frames are ours (the
      // failing frame may show as an address with its file and line: it sits in a cold section).
      "tarn abort `value == 2' failed at assertion_test\\.cc:[0-9]+: "
      "void quarn::tarn::common::FailingFunction\\(int\\)\\.\n"
      " 0# [^\n]*assertion::Fail[^\n]*\n 1# [^\n]*assertion_test\\.cc:");
  const std::string log = LogText();
  EXPECT_NE(log.find("fatal|common|["), std::string::npos) << log;
  EXPECT_NE(log.find("] [assertion_test.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find("] [FailingFunction()] tarn abort `value == 2':\n"), std::string::npos) << log;
  EXPECT_NE(log.find("assertion::Fail"), std::string::npos) << "trace missing from the record";
}

TEST_F(AssertionTest, KillModeRaisesSigkill) {
  EXPECT_EXIT(
      {
        PrepareChild();
        assertion::SetRaiseAbort(false);
        FailingFunction(3);
      },
      ::testing::KilledBySignal(SIGKILL), "tarn fatal `value == 2' failed at assertion_test\\.cc:");
  EXPECT_NE(LogText().find("fatal|common|"), std::string::npos);
  EXPECT_NE(LogText().find("tarn fatal `value == 2':"), std::string::npos);
  EXPECT_TRUE(assertion::RaiseAbort());  // the child's setting stays in the child
}

TEST_F(AssertionTest, FatalFormKillsInAbortMode) {
  EXPECT_EXIT(
      {
        PrepareChild();
        int value = 5;
        TARN_FATAL_ASSERT(value <= 4);
      },
      ::testing::KilledBySignal(SIGKILL),
      "tarn fatal `value <= 4' failed at assertion_test\\.cc:.*FailFatal");
  EXPECT_NE(LogText().find("tarn fatal `value <= 4':"), std::string::npos);
}

TEST_F(AssertionTest, DisabledLoggingStillReportsAndEnds) {
  EXPECT_EXIT(
      {
        PrepareChild();
        Logger::SetEnabled(false);
        FailingFunction(4);
      },
      ::testing::KilledBySignal(SIGABRT), "tarn abort `value == 2'.*assertion::Fail");
  EXPECT_EQ(LogText(), "");
}

TEST_F(AssertionTest, UnconditionalFailureNamesTheLiteral) {
  EXPECT_DEATH(
      {
        PrepareChild();
        TARN_ASSERT(!"upexpect optype");
      },
      "tarn abort `!\"upexpect optype\"' failed at assertion_test\\.cc:");
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
