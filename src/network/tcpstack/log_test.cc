// The stack's log: thresholds and outputs, the callback, the debug-flag registry, the hex dump.
#include "network/tcpstack/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testutil::SyslogCapture;

TEST(UstkLogTest, DefaultsDropInfoAndSendNoticeToSyslogOnly) {
  SyslogCapture capture;
  ASSERT_EQ(ustk_log_get_level(), USTK_LOG_NOTICE);
  ASSERT_EQ(ustk_log_get_print_level(), USTK_LOG_DISABLED);

  ::testing::internal::CaptureStderr();
  ustk_log(USTK_LOG_INFO, "rpc.c", 12, "handle", "dropped %d\n", 1);
  ustk_log(USTK_LOG_NOTICE, "rpc.c", 34, "handle", "kept %d\n", 2);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "");
  std::vector<SyslogCapture::Record> records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, LOG_NOTICE);
  EXPECT_EQ(records[0].text, "USTK NOTICE rpc.c:  34:handle: kept 2\n");
}

TEST(UstkLogTest, PrintThresholdWritesStandardErrorWithTimeAndLevel) {
  SyslogCapture capture;
  ustk_log_set_print_level(USTK_LOG_DEBUG);

  ::testing::internal::CaptureStderr();
  ustk_log(USTK_LOG_DEBUG, "tcp_in.c", 7, "ProcessTCPPacket", "seq %u\n", 5u);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(err, MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                "USTK DEBUG\\]: tcp_in\\.c:   7:ProcessTCPPacket: seq 5\n"));
  EXPECT_TRUE(capture.Records().empty()) << "debug is above the syslog threshold";
}

TEST(UstkLogTest, PriorityFollowsLevelAndLongMessagesAreCut) {
  SyslogCapture capture;
  ustk_log_set_level(USTK_LOG_DEBUG);
  struct {
    int level;
    int priority;
    const char* name;
  } cases[] = {
      {USTK_LOG_ERROR, LOG_ERR, "USTK ERROR"},      {USTK_LOG_WARN, LOG_WARNING, "USTK WARNING"},
      {USTK_LOG_NOTICE, LOG_NOTICE, "USTK NOTICE"}, {USTK_LOG_INFO, LOG_INFO, "USTK INFO"},
      {USTK_LOG_DEBUG, LOG_INFO, "USTK DEBUG"},
  };
  for (const auto& c : cases) {
    capture.Clear();
    ustk_log(c.level, "f.c", 1, "fn", "m\n");
    std::vector<SyslogCapture::Record> records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].priority, c.priority) << c.name;
    EXPECT_EQ(records[0].text, std::string(c.name) + " f.c:   1:fn: m\n");
  }

  capture.Clear();
  std::string long_text(3000, 'x');
  ustk_log(USTK_LOG_ERROR, "f.c", 1, "fn", "%s", long_text.c_str());
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].text, "USTK ERROR f.c:   1:fn: " + std::string(1023, 'x'));

  capture.Clear();
  ustk_log(USTK_LOG_DISABLED, "f.c", 1, "fn", "never\n");
  EXPECT_TRUE(capture.Records().empty());
}

// A callback, once installed, stays for the life of the process: the check runs in a child process.
TEST(UstkLogDeathTest, CallbackTakesEveryMessageWhateverTheThresholds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::string seen;
        ustk_log_set_level(USTK_LOG_ERROR);
        ustk_log_set_print_level(USTK_LOG_DISABLED);
        ustk_log_open([](int level, const char* file, const int line, const char* func, const char* format,
                         va_list args) {
          char buf[256];
          vsnprintf(buf, sizeof(buf), format, args);
          seen = std::to_string(level) + "|" + file + "|" + std::to_string(line) + "|" + func + "|" + buf;
        });
        ustk_log_open(nullptr);  // does not remove the callback
        ustk_log(USTK_LOG_DEBUG, "eventpoll.c", 99, "ustk_epoll_wait", "n=%d", 3);
        exit(seen == "4|eventpoll.c|99|ustk_epoll_wait|n=3" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> FlagNames() {
  std::vector<std::string> names;
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    names.push_back(f->name);
  }
  return names;
}

TEST(UstkLogFlagTest, SetAndClearByNameOrAll) {
  ASSERT_EQ(FlagNames().size(), 15u);
  EXPECT_FALSE(ustk_log_get_flag("tcpin"));

  EXPECT_EQ(ustk_log_set_flag("TcpIn"), 0);
  EXPECT_TRUE(ustk_log_get_flag("tcpin"));
  EXPECT_TRUE(USTK_LOG_TCPIN.enabled);
  EXPECT_FALSE(ustk_log_get_flag("tcpout"));

  EXPECT_EQ(ustk_log_set_flag("ALL"), 0);
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    EXPECT_TRUE(f->enabled) << f->name;
  }
  EXPECT_EQ(ustk_log_clear_flag("all"), 0);
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    EXPECT_FALSE(f->enabled) << f->name;
  }

  EXPECT_EQ(ustk_log_set_flag("no_such_flag"), -1);
  EXPECT_EQ(ustk_log_clear_flag("no_such_flag"), -1);
  EXPECT_FALSE(ustk_log_get_flag("no_such_flag"));
}

TEST(UstkLogFlagTest, DebugMessagesFollowTheirFlag) {
  SyslogCapture capture;
  ustk_log_set_level(USTK_LOG_DEBUG);
  USTK_DEBUGLOG(USTK_LOG_ROUND, "round %d\n", 1);
  EXPECT_EQ(capture.Count("round 1"), 0);
  ASSERT_EQ(ustk_log_set_flag("round"), 0);
  USTK_DEBUGLOG(USTK_LOG_ROUND, "round %d\n", 2);
  ustk_log_clear_flag("round");
  EXPECT_EQ(capture.Count("USTK DEBUG log_test.cc:"), 1);
  EXPECT_EQ(capture.Count("round 2"), 1);
}

TEST(UstkLogFlagTest, DuplicateOrMissingRegistrationIsLoggedAndIgnored) {
  SyslogCapture capture;
  static ustk_log_flag twin = {nullptr, nullptr, nullptr, false};
  ustk_log_register_flag("NeighBour", &twin);
  ustk_log_register_flag(nullptr, &twin);
  ustk_log_register_flag("x", nullptr);

  EXPECT_EQ(capture.Count("duplicate ustk_log_flag 'NeighBour'\n"), 1);
  EXPECT_EQ(capture.Count("missing ustk_log_flag parameters\n"), 2);
  std::vector<std::string> names = FlagNames();
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "neighbour"), 1);
}

TEST(UstkLogTest, ThresholdsAreStoredAsGiven) {
  int saved = ustk_log_get_backtrace_level();
  ustk_log_set_backtrace_level(3);
  EXPECT_EQ(ustk_log_get_backtrace_level(), 3);
  ustk_log_set_backtrace_level(saved);
}

std::string Dump(const std::vector<unsigned char>& bytes) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ustk_log_dump(f, "label", bytes.data(), bytes.size());
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(UstkLogDumpTest, TwentyBytesMakeOneFullAndOnePaddedLine) {
  std::vector<unsigned char> bytes;
  for (unsigned char c = 'A'; c <= 'P'; c++) bytes.push_back(c);
  bytes.insert(bytes.end(), {0x00, 0x7f, 'x', 'y'});

  std::string expected =
      "label\n"
      "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
      "00000010  00 7f 78 79 " +
      std::string(4 * 3, ' ') + " " + std::string(8 * 3, ' ') + "  ..xy" + std::string(12, ' ') + "\n";
  EXPECT_EQ(Dump(bytes), expected);
}

TEST(UstkLogDumpTest, SixteenAndZeroBytes) {
  std::vector<unsigned char> sixteen(16, 'a');
  EXPECT_EQ(Dump(sixteen),
            "label\n00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61   aaaaaaaaaaaaaaaa\n");
  EXPECT_EQ(Dump({}), "label\n  \n");
}

TEST(UstkLogTest, UsageNamesTheOption) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ustk_log_usage(f, "-L");
  fclose(f);
  EXPECT_EQ(std::string(buf, len),
            " -L, --logflag <flag>    enable debug log flag (not supported - must reconfigure with "
            "--enable-debug)\n");
  free(buf);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
