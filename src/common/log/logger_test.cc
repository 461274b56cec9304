// Tests of the log statement: checks, record text, channels and limits. Records are captured in memory
// by a LogCapture that each test adds and removes; the process-wide threshold and enable switch are
// restored after each test.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core.hpp>
#include <gtest/gtest.h>

#include "common/log/log_capture_testutil.h"
#include "common/sysutils.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threshold_ = Logger::GetCoreSeverityLvl();
    saved_enabled_ = Logger::Enabled();
    capture_ = std::make_unique<common::testutil::LogCapture>();
  }
  void TearDown() override {
    capture_.reset();
    Logger::core_severity_level.store(saved_threshold_);
    boost::log::core::get()->reset_filter();
    Logger::SetEnabled(saved_enabled_);
  }

  // Captured lines, "severity|channel|message".
  std::vector<std::string> Lines() { return capture_->FullRecords(); }

  static std::string Prefix(int line) {
    return "[" + std::to_string(common::sysutils::GetTid()) + "] [logger_test.cc:" + std::to_string(line) +
           "] [TestBody()] ";
  }

  std::unique_ptr<common::testutil::LogCapture> capture_;
  int32_t saved_threshold_ = 0;
  bool saved_enabled_ = true;
};

int g_evaluated = 0;
int Evaluated() { return ++g_evaluated; }

TEST_F(LoggerTest, RecordTextStartsWithThreadLocationAndFunction) {
  const int line = __LINE__ + 1;
  TARN_LOG(common_logger, warning) << "hello " << 5;
  TARN_LOG(qz_logger, trace) << "threshold 0 lets trace through";
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "warning|common|" + Prefix(line) + "hello 5",
                         "trace|tessaron|" + Prefix(line + 1) + "threshold 0 lets trace through",
                     }));
}

TEST_F(LoggerTest, ThresholdDropsLowerSeveritiesWithoutEvaluatingOperands) {
  Logger::SetCoreSeverityLvl(3);
  g_evaluated = 0;
  TARN_LOG(common_logger, trace) << Evaluated();
  TARN_LOG(common_logger, debug) << Evaluated();
  TARN_LOG(common_logger, info) << Evaluated();
  EXPECT_EQ(g_evaluated, 0);
  TARN_LOG(common_logger, warning) << "w";
  TARN_LOG(common_logger, error) << "e";
  TARN_LOG(common_logger, fatal) << "f";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 15), "warning|common|");
  EXPECT_EQ(lines[2].substr(0, 13), "fatal|common|");
}

TEST_F(LoggerTest, CoreFilterRefusesRecordsBelowTheThresholdOnItsOwn) {
  Logger::SetCoreSeverityLvl(4);
  // A statement that passed the cheap check (threshold lowered behind the filter's back) is still
  // refused by the core filter, and its operands stay unevaluated.
  Logger::core_severity_level.store(0);
  g_evaluated = 0;
  TARN_LOG(common_logger, warning) << Evaluated();
  EXPECT_EQ(g_evaluated, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LoggerTest, EnableSwitchStopsStatementsAndKeepsTheThreshold) {
  Logger::SetCoreSeverityLvl(2);
  Logger::SetEnabled(false);
  EXPECT_FALSE(Logger::Enabled());
  g_evaluated = 0;
  TARN_LOG(common_logger, fatal) << Evaluated();
  EXPECT_EQ(g_evaluated, 0);
  Logger::SetEnabled(true);
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), 2);
  TARN_LOG(common_logger, fatal) << "back";
  TARN_LOG(common_logger, debug) << "still below";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("back"), std::string::npos);
}

TEST_F(LoggerTest, LimitedStatementWritesTenOfTwentyFiveWithCounts) {
  // A fresh thread has a fresh limiter, whatever ran on the test thread before.
  int line = 0;
  std::string tid;
  std::thread worker([&] {
    tid = std::to_string(common::sysutils::GetTid());
    for (int i = 0; i < 25; ++i) {
      line = __LINE__ + 1;
      TARN_LOG_LIMIT(qz_logger, error, 60, 10) << "retry " << i;
    }
    TARN_LOG_LIMIT(qz_logger, error, 0, 0) << "unlimited";
  });
  worker.join();
  const std::string prefix = "error|tessaron|[" + tid + "] [logger_test.cc:";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  for (int k = 1; k <= 10; ++k) {
    EXPECT_EQ(lines[k - 1], prefix + std::to_string(line) + "] [operator()()] [10/60:" + std::to_string(k) +
                                "] retry " + std::to_string(k - 1));
  }
  EXPECT_EQ(lines[10], prefix + std::to_string(line + 2) + "] [operator()()] unlimited");
}

TEST_F(LoggerTest, ChannelNames) {
#define TARN_TEST_CHANNEL(lg) TARN_LOG(lg, info) << "x";
  TARN_TEST_CHANNEL(common_logger)
  TARN_TEST_CHANNEL(coordinator_logger)
  TARN_TEST_CHANNEL(indexclient_logger)
  TARN_TEST_CHANNEL(index_logger)
  TARN_TEST_CHANNEL(chunkmaster_logger)
  TARN_TEST_CHANNEL(chunkclient_logger)
  TARN_TEST_CHANNEL(chunkserver_logger)
  TARN_TEST_CHANNEL(network_logger)
  TARN_TEST_CHANNEL(kv_logger)
  TARN_TEST_CHANNEL(kc_logger)
  TARN_TEST_CHANNEL(qz_logger)
  TARN_TEST_CHANNEL(gc_logger)
  TARN_TEST_CHANNEL(fsmaster_logger)
  TARN_TEST_CHANNEL(slot_logger)
  TARN_TEST_CHANNEL(store_logger)
  TARN_TEST_CHANNEL(streamfsclient_logger)
  TARN_TEST_CHANNEL(chunkmaster_agent_logger)
  TARN_TEST_CHANNEL(blkclient_logger)
  TARN_TEST_CHANNEL(streamfsmds_logger)
  TARN_TEST_CHANNEL(db_logger)
#undef TARN_TEST_CHANNEL
  std::vector<std::string> channels;
  for (const auto& line : Lines()) channels.push_back(line.substr(5, line.find('|', 5) - 5));
  EXPECT_EQ(channels, (std::vector<std::string>{"common", "coordinator", "indexclient", "indexserver",
                                                "chunkmaster", "chunkclient", "chunkserver", "network", "kv",
                                                "kvclient", "tessaron", "gcserver", "fsmaster", "slotserver",
                                                "store", "streamfsclient", "chunkmasteragent", "blkclient", "mds",
                                                "tarndb"}));
}

TEST_F(LoggerTest, StatementWithCallerGivenLocation) {
  const logger::SourceLocation loc{"/src/x/failing.cc", 42, "failing.cc", "Run"};
  logger::Statement st(common_logger::get(), boost::log::trivial::fatal, loc, 0, 0);
  ASSERT_TRUE(st.Open());
  st.stream() << "invariant broken";
  st.Push();
  EXPECT_TRUE(st.pushed());
  EXPECT_FALSE(st.Open()) << "a statement opens once";
  const std::string tid = std::to_string(common::sysutils::GetTid());
  EXPECT_EQ(Lines(), std::vector<std::string>{"fatal|common|[" + tid + "] [failing.cc:42] [Run()] invariant broken"});

  Logger::SetCoreSeverityLvl(5);
  logger::Statement dropped(common_logger::get(), boost::log::trivial::error, loc, 0, 0);
  EXPECT_FALSE(dropped.Open());
  EXPECT_FALSE(dropped.pushed());
}

// A peer's list streamed element by element, as a statement that prints one does.
struct RegionList {
  int count;
};
std::ostream& operator<<(std::ostream& os, const RegionList& list) {
  for (int r = 0; r < list.count; ++r) os << ' ' << r;
  return os;
}

// The bound counts the whole message, prefix included: texts sized from the prefix land exactly on it.
TEST_F(LoggerTest, RecordsAreBoundedInBytesWithTheCutLengthAtTheEnd) {
  constexpr size_t kBound = logger::kMaxRecordBytes;
  const int line = __LINE__ + 1;
  const auto log = [](const std::string& text) { TARN_LOG(common_logger, info) << text; };
  const std::string head = "[" + std::to_string(common::sysutils::GetTid()) + "] [logger_test.cc:" +
                           std::to_string(line) + "] [operator()()] ";
  struct Case {
    const char* name;
    size_t text_bytes;  // the text after the prefix
    size_t kept_text;   // of it, what the record keeps
  };
  const Case cases[] = {
      {"short", 10, 10},
      {"exactly the bound", kBound - head.size(), kBound - head.size()},
      {"one byte past", kBound - head.size() + 1, kBound - head.size()},
      {"10 MB", 10u << 20, kBound - head.size()},
  };
  for (const Case& c : cases) {
    log(std::string(c.text_bytes, 'r'));
    const auto lines = capture_->Messages();
    ASSERT_FALSE(lines.empty()) << c.name;
    std::string expected = std::string(c.kept_text, 'r');
    if (c.kept_text < c.text_bytes) {
      expected += "... [" + std::to_string(c.text_bytes - c.kept_text) + " bytes cut]";
    }
    EXPECT_EQ(lines.back(), expected) << c.name;
    EXPECT_EQ(Lines().back().substr(0, 12 + head.size()), "info|common|" + head) << c.name;
    EXPECT_LE(head.size() + lines.back().size(), kBound + logger::kMaxCutMarkerBytes) << c.name;
  }
}

// The bound holds for a limited statement, its "[max/interval:n] " inside the bound, and for a text
// streamed in a million small pieces.
TEST_F(LoggerTest, LimitedStatementStreamedInPiecesIsCutToo) {
  std::string tid;
  int line = 0;
  // A fresh thread has a fresh limiter, whatever ran on the test thread before.
  std::thread worker([&] {
    tid = std::to_string(common::sysutils::GetTid());
    line = __LINE__ + 1;
    TARN_LOG_LIMIT(qz_logger, warning, 60, 5) << "regions:" << RegionList{1000000};
  });
  worker.join();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head =
      "warning|tessaron|[" + tid + "] [logger_test.cc:" + std::to_string(line) + "] [operator()()] [5/60:1] ";
  ASSERT_EQ(lines[0].substr(0, head.size()), head);
  const size_t message_bytes = lines[0].size() - std::string("warning|tessaron|").size();
  std::ostringstream whole;
  whole << head.substr(17) << "regions:" << RegionList{1000000};
  const std::string cut = std::to_string(whole.str().size() - logger::kMaxRecordBytes) + " bytes cut]";
  EXPECT_EQ(lines[0].substr(lines[0].size() - cut.size()), cut);
  EXPECT_EQ(message_bytes, logger::kMaxRecordBytes + std::string("... [").size() + cut.size());
  EXPECT_EQ(lines[0].substr(17, logger::kMaxRecordBytes), whole.str().substr(0, logger::kMaxRecordBytes));
}

TEST(LoggerCutTest, CutKeepsWholeUtf8Sequences) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string binary(8, '\x80');        // continuation bytes only: no sequence start to go back to
  const Case cases[] = {
      {"fits", "ab" + euro, 5, "ab" + euro},
      {"cut after a whole sequence", "ab" + euro + "cd", 5, "ab" + euro + "... [2 bytes cut]"},
      {"cut inside a sequence goes back to its start", "ab" + euro + "cd", 4, "ab... [5 bytes cut]"},
      {"cut after its first byte", "ab" + euro + "cd", 3, "ab... [5 bytes cut]"},
      {"bytes that are not UTF-8 are cut at the bound", binary, 4, binary.substr(0, 4) + "... [4 bytes cut]"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    logger::CutRecordText(&text, c.max_bytes);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(LoggerFacadeTest, AdvanceLogLevel) {
  const uint32_t cases[][2] = {{0, 1}, {3, 4}, {4, 5}, {5, 5}, {9, 9}};
  for (const auto& c : cases) EXPECT_EQ(logger::AdvanceLogLevel(c[0]), c[1]) << c[0];
}

TEST(LoggerFacadeTest, GetSysTidIsTheKernelThreadId) {
  EXPECT_EQ(logger::GetSysTid(), static_cast<int64_t>(common::sysutils::GetTid()));
  EXPECT_GT(logger::GetSysTid(), 0);
}

// Threads nobody joins go on logging while exit() tears Boost.Log down; the process must still exit
// with its own status rather than terminate inside the logging core.
TEST(LoggerExitTest, ThreadsStillLoggingWhileTheProcessExitsDoNotBreakTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::testutil::LogCapture capture;
        for (int t = 0; t < 4; ++t) {
          std::thread([] {
            for (;;) TARN_LOG(common_logger, info) << "still here";
          }).detach();
        }
        // Their records have gone through (the exit's stop is in place once one has), and they go on.
        if (!capture.WaitFor("still here", 4)) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The process exits before any record went through while threads nobody joins make their first
// statements, on channels nothing has used yet: the exit still ends with the process's own status.
TEST(LoggerExitTest, ExitBeforeTheFirstRecordWhileThreadsStartLogging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::testutil::LogCapture capture;
        std::atomic<int> started{0};
        for (int t = 0; t < 8; ++t) {
          std::thread([&started, t] {
            started.fetch_add(1);
            for (;;) {
              if (t % 2 == 0) {
                TARN_LOG(blkclient_logger, info) << "first words";
              } else {
                TARN_LOG(db_logger, warning) << "first words";
              }
            }
          }).detach();
        }
        while (started.load() < 8) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
}  // namespace quarn
