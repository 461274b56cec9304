// Tests of console request parsing, the "log" command, the config option checks and address matching.
#include "common/cli/console_command.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/configs.h"
#include "tarn_log.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace console {
namespace {

using Options = std::map<std::string, std::string>;

::console::CommandRequest Request(const std::vector<std::string>& words) {
  ::console::CommandRequest request;
  for (const auto& w : words) request.add_command(w);
  return request;
}

// One request and its expected result. When `ok` is false, the remaining expectations are not
// compared.
struct ParseCase {
  std::vector<std::string> words;
  bool ok;
  std::string cmd;
  Options options;
  bool help;
};

// The table pins down how words divide into command, keys and values, including the empty key,
// repeated keys and values that themselves contain "=".
TEST(ParsingCommandRequest, Forms) {
  const std::vector<ParseCase> cases = {
      {{"config", "set", "--log_level=3", "--force"}, true, "config set", {{"log_level", "3"}, {"force", ""}}, false},
      {{"log", "-set_level", "info"}, true, "log", {{"set_level", "info"}}, false},
      {{"gc", "info", "ls", "extra"}, true, "gc info ls extra", {}, false},
      {{"expand"}, true, "expand", {}, false},
      {{"--"}, true, "", {{"", ""}}, false},
      {{"scale", "-1"}, true, "scale", {{"1", ""}}, false},
      {{"x", "--a=1", "--a=2"}, true, "x", {{"a", "1"}}, false},
      {{"x", "-a", "v", "-a", "w"}, true, "x", {{"a", "v"}}, false},
      {{"x", "-a", "-b"}, true, "x", {{"a", ""}, {"b", ""}}, false},
      {{"x", "-a", "v", "-b", "w"}, true, "x", {{"a", "v"}, {"b", "w"}}, false},
      {{"x", "--k=v=w"}, true, "x", {{"k", "v=w"}}, false},
      {{"x", "--=v"}, true, "x", {{"", "v"}}, false},
      {{"x", "-k", "--v"}, true, "x", {{"k", ""}, {"v", ""}}, false},
      {{"--only"}, true, "", {{"only", ""}}, false},
      {{"x", "--help"}, true, "x", {{"help", ""}}, true},
      {{"-h"}, true, "", {{"h", ""}}, true},
      // Invalid: nothing at all, and a plain word after an option.
      {{}, false, "", {}, false},
      {{"gc", "--x", "extra"}, false, "", {}, false},
      {{"x", "-a", "v", "w"}, false, "", {}, false},
  };
  for (const auto& c : cases) {
    // The trace adds the words of the current row to a failure message, since all rows share the
    // same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto request = Request(c.words);
    // The outputs start with leftovers, so a row passes only if the parser clears them. The
    // "--only" row, for example, expects an empty command, and most rows expect `help` to drop
    // back to false.
    std::string cmd = "stale";
    Options options = {{"stale", "1"}};
    bool help = true;
    ASSERT_EQ(ParsingCommandRequest(&request, &cmd, &options, &help), c.ok);
    // A rejected request may leave partial outputs: for "gc --x extra" the command is already "gc"
    // when the stray word is found. Only the return value is checked there.
    if (!c.ok) continue;
    EXPECT_EQ(cmd, c.cmd);
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(help, c.help);
  }
}

// Each call passes one null pointer in a different position, and the values set beforehand must
// survive all four calls.
TEST(ParsingCommandRequest, NullPointerChangesNothing) {
  const auto request = Request({"log", "--status"});
  std::string cmd = "kept";
  Options options = {{"kept", "1"}};
  bool help = true;
  EXPECT_FALSE(ParsingCommandRequest(nullptr, &cmd, &options, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, nullptr, &options, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, &cmd, nullptr, &help));
  EXPECT_FALSE(ParsingCommandRequest(&request, &cmd, &options, nullptr));
  EXPECT_EQ(cmd, "kept");
  EXPECT_EQ(options, (Options{{"kept", "1"}}));
  EXPECT_TRUE(help);
}

// Restores the process's logger switches after each test.
class LogCommandTest : public ::testing::Test {
 protected:
  // The logger settings are process-wide, so a level or switch left behind by one test would reach
  // the tests that run after it.
  void SetUp() override {
    level_ = Logger::GetCoreSeverityLvl();
    enabled_ = Logger::Enabled();
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so the saved settings come
  // back in that case too.
  void TearDown() override {
    Logger::SetCoreSeverityLvl(level_);
    Logger::SetEnabled(enabled_);
  }
  // Taking the options by value lets a test pass a braced list, while the command still gets a
  // pointer to a modifiable map.
  int Run(Options options, std::string* out) { return ExecuteLogCommand(&options, out); }

  int32_t level_ = 0;
  bool enabled_ = true;
};

// The command's own constant is local to its source file, so the text is repeated here. A change
// to the usage text has to be made in both places.
constexpr char kLogUsage[] = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";

TEST_F(LogCommandTest, LevelsRoundTrip) {
  const char* names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
  // Each name is set through the command, checked directly in the logger as its number, and read
  // back through the command. This catches a name table whose order no longer fits the numeric
  // levels.
  for (int level = 0; level < 6; ++level) {
    std::string out;
    ASSERT_EQ(Run({{"set_level", names[level]}}, &out), 0);
    EXPECT_EQ(out, std::string("log level set to ") + names[level]);
    EXPECT_EQ(Logger::GetCoreSeverityLvl(), level);
    ASSERT_EQ(Run({{"get_level", ""}}, &out), 0);
    EXPECT_EQ(out, names[level]);
  }
}

TEST_F(LogCommandTest, UnknownLevelKeepsThreshold) {
  std::string out;
  // Starting from a known level gives the last check a fixed number to expect: "error" is at
  // position 4 in the name table.
  ASSERT_EQ(Run({{"set_level", "error"}}, &out), 0);
  // "verbose" is not among the names, so the reply is the usage text of the level option and not
  // the general one.
  EXPECT_EQ(Run({{"set_level", "verbose"}}, &out), 22);
  EXPECT_EQ(out, "log [--set_level=trace/debug/info/warning/error/fatal]");
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), 4);
}

TEST_F(LogCommandTest, EnableDisableStatus) {
  std::string out;
  ASSERT_EQ(Run({{"disable", ""}}, &out), 0);
  EXPECT_EQ(out, "log disabled");
  // The logger is asked directly as well, so a correct reply without the actual switch would fail.
  EXPECT_FALSE(Logger::Enabled());
  ASSERT_EQ(Run({{"status", ""}}, &out), 0);
  EXPECT_EQ(out, "disabled");
  ASSERT_EQ(Run({{"enable", ""}}, &out), 0);
  EXPECT_EQ(out, "log enabled");
  ASSERT_EQ(Run({{"status", ""}}, &out), 0);
  EXPECT_EQ(out, "enabled");
}

TEST_F(LogCommandTest, UsageCases) {
  // The first two rows fail the check for exactly one option. The third has one option but an
  // unknown key, so it passes that check and reaches the usage reply at the end of the function.
  const std::vector<Options> cases = {{}, {{"enable", ""}, {"status", ""}}, {{"level", "info"}}};
  for (const auto& options : cases) {
    std::string out;
    EXPECT_EQ(Run(options, &out), 22);
    EXPECT_EQ(out, kLogUsage);
  }
  // None of the rows switches the logger, not even the one naming "enable". The check therefore
  // relies on logging being on when the test starts.
  EXPECT_TRUE(Logger::Enabled());
  Options options;
  std::string out;
  // The option map is empty here, which would otherwise earn a usage reply, so -1 shows that the
  // null check comes first.
  EXPECT_EQ(ExecuteLogCommand(nullptr, &out), -1);
  EXPECT_EQ(ExecuteLogCommand(&options, nullptr), -1);
}

// One call and its expected result. `output` is compared for accepted commands too.
struct ConfigCase {
  std::string cmd;
  Options options;
  bool help;
  bool ok;
  std::string output;
};

// The rows with two options fix the order of the checks. With "bogus" and a bad "timeout_ms", the
// unknown key is reported; with a valid "bvar_dump_interval" first in key order, the loop goes on
// and finds the bad value after it.
TEST(PreProcessConfigCommand, Checks) {
  const std::string dump_fail = "Command failed: config dump only support parameter: --format=json";
  const std::vector<ConfigCase> cases = {
      {"config dump", {}, false, true, ""},
      {"config dump", {{"format", "json"}}, false, true, ""},
      {"config dump", {{"format", "text"}}, false, false, dump_fail},
      {"config dump", {{"json", ""}}, false, false, dump_fail},
      {"config dump", {{"format", "text"}}, true, true, ""},
      {"config get", {{"timeout_ms", ""}}, false, true, ""},
      {"config get", {{"no_such_key", ""}}, false, false,
       "Command failed: configuration item \"no_such_key\" does not exist"},
      {"config set", {{"timeout_ms", "12"}}, false, true, ""},
      {"config set", {{"timeout_ms", "twelve"}}, false, false, "Command failed: invalid value with key \"timeout_ms\""},
      {"config set", {{"bvar_dump_interval", "1"}, {"timeout_ms", "x"}}, false, false,
       "Command failed: invalid value with key \"timeout_ms\""},
      {"config set", {{"bogus", "1"}, {"timeout_ms", "x"}}, false, false,
       "Command failed: configuration item \"bogus\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + ::testing::PrintToString(c.options));
    // The string starts empty, so an accepted command must not write to it.
    std::string out;
    EXPECT_EQ(PreProcessConfigCommand(c.cmd, c.options, c.help, &out), c.ok);
    EXPECT_EQ(out, c.output);
  }
}

// Points the process's configuration path at a file of this test alone.
class AddressMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    path_ = ::testing::TempDir() + "addr_match_" + std::to_string(getpid()) + ".conf";
    std::ofstream out(path_);
    // "gc_port" stands in the "tessaron" section because that is where the address check looks for
    // the port of "gcserver".
    out << "[tessaron]\n"
           "qz_addr_list = 10.0.0.1:9001, 10.0.0.2:9001\n"
           "gc_port = 9061\n"
           "[kvserver]\n"
           "ks_cntl_port = 9051\n";
    // Closing writes out the buffered text, so the file is complete before the check reads it.
    out.close();
    SetProcessConfigPath(path_);
  }
  void TearDown() override {
    SetProcessConfigPath("");
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(AddressMatchTest, Modules) {
  struct Case {
    std::string module;
    std::vector<std::string> addresses;
    bool match;
  };
  // The "indexserver" and "ckmaster" rows depend on built-in defaults, so changing those defaults
  // means changing these rows.
  const std::vector<Case> cases = {
      {"tessaron", {"10.0.0.1:9001", "10.0.0.2:9001"}, true},
      {"tessaron", {}, true},
      {"tessaron", {"10.0.0.3:9001"}, false},
      // Whole entries only: parts of an entry do not match.
      {"tessaron", {"0.0.0.1:9001"}, false},
      {"tessaron", {"10.0.0.1:900"}, false},
      {"tessaron", {"10.0.0.1"}, false},
      {"tessaron", {"10.0.0.1:"}, false},
      {"gcserver", {"1.2.3.4:9061", "5.6.7.8:9061"}, true},
      {"gcserver", {"1.2.3.4:9060"}, false},
      {"kvserver", {"1.2.3.4:9051"}, true},
      {"kvserver", {"1.2.3.4:"}, false},
      {"kvserver", {"1.2.3.4:09051"}, false},
      {"kvserver", {}, true},
      // Defaults where the file says nothing.
      {"indexserver", {"1.2.3.4:9070"}, true},
      {"ckmaster", {"127.0.0.1:9210"}, true},
      {"unknown", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + ::testing::PrintToString(c.addresses));
    EXPECT_EQ(CheckAddressIfMatch(c.module, c.addresses), c.match);
  }
}

TEST_F(AddressMatchTest, UnreadableNamedFileDoesNotMatch) {
  // Only the configured path gets the suffix. `path_` still names the file written in SetUp, so
  // TearDown removes the right one.
  SetProcessConfigPath(path_ + ".missing");
  EXPECT_FALSE(CheckAddressIfMatch("kvserver", {"1.2.3.4:9050"}));
}

}  // namespace
}  // namespace console
}  // namespace common
}  // namespace tarn
}  // namespace quarn
