// Tests of Logger::Init/Initialize with real log settings files.
//
// Installing the file sink (and Deinitialize) changes the whole process for good, so each test that
// gets that far runs it in a child process (a death test in the "threadsafe" style, which re-runs
// this binary for one test) and inspects the files from the parent. The failing cases stop before a
// sink is added and run in-process; they restore the threshold and enable switch they touch.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include "common/configs.h"
#include "rpc/log.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace {

// A scratch directory that the death-test child shares with its parent: the parent makes it and
// names it in the environment variable `env`; the child, re-running the test body, finds it there.
class SharedDir {
 public:
  explicit SharedDir(const char* env) : env_(env) {
    if (const char* d = getenv(env)) {
      path_ = d;
      owner_ = false;
      return;
    }
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable string; afterwards
    // tmpl holds the real directory name.
    std::string tmpl = ::testing::TempDir() + "tarn_log_test_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // The variable must be set before RunInChild starts the child, because the child inherits the
    // environment as it is at that moment.
    setenv(env, path_.c_str(), 1);
  }
  ~SharedDir() {
    // Only the process that made the directory removes it; a child that found it must leave the
    // files for the parent to read.
    if (!owner_) return;
    // Without this, a later SharedDir on the same variable in this process would take itself for a
    // child and use the removed path.
    unsetenv(env_);
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  // Kept as a bare pointer for the destructor, so the name must outlive the object; the tests pass
  // string literals.
  const char* env_;
  std::string path_;
  bool owner_ = true;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Returns the entry names sorted, since readdir promises no order. A directory that cannot be
// opened gives an empty list, just like an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs body in a child process; the child ends with status 0 when body returns, 1 when it throws.
void RunInChild(const std::function<void()>& body) {
  // The re-run child starts the test from its top, so whatever precedes RunInChild, such as
  // writing the settings, happens in both processes with the same paths and text. What follows
  // RunInChild runs in the parent alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both ways out use _Exit, which runs no destructors or atexit handlers, so a body that needs
  // its records on disk has to flush them itself.
  EXPECT_EXIT(
      {
        try {
          body();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "child failed: %s\n", e.what());
          std::fflush(stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Used with regex_match, so the whole name has to fit: tessaron_7_12345678_123456_0.log does,
// while a seven-digit third part does not.
const std::regex kTessaronFile(R"(tessaron_\d+_\d{8}_\d{6}_\d+\.log)");

// At threshold 3 this yields 12 records: one warning, ten limited errors and one RPC warning. The
// function's name is part of the expected text, so renaming it means changing the patterns that
// check it.
void WriteRecords() {
  TARN_LOG(common_logger, info) << "info is dropped";
  TARN_LOG(common_logger, warning) << "warning is kept";
  // The limit of 10 per 60 lets the first ten of the 25 passes through, \"limited 0\" to \"limited
  // 9\".
  for (int i = 0; i < 25; ++i) TARN_LOG_LIMIT(qz_logger, error, 60, 10) << "limited " << i;
  // The RPC runtime's records follow the same threshold once the file sink is up.
  RPC_LOG(INFO) << "rpc info is dropped";
  RPC_LOG(WARNING) << "rpc warning is kept";
}

TEST(LoggerFileTest, WarningFilterWritesWarningsWithPrefixToTheServiceFile) {
  SharedDir dir("TARN_LOG_FILE_TEST_WARNING");
  const std::string settings = dir.path() + "/tarn_log.conf";
  const std::string logs = dir.path() + "/logs";
  WriteFile(settings, "[Core]\nFilter=\"%Severity% >= warning\"\nFileDir=\"" + logs + "\"\n");

  RunInChild([&] {
    Logger::Initialize(settings, TESSARON);
    // The filter \">= warning\" becomes the number 3. The check throws because RunInChild turns an
    // exception into exit status 1, which the parent sees as a failure.
    if (Logger::GetCoreSeverityLvl() != 3) throw std::runtime_error("threshold not 3");
    WriteRecords();
    Logger::Flush();
    Logger::Deinitialize();
    // Even a fatal record must not reach the file once the sink is gone; the parent's count of 12
    // lines would show it.
    TARN_LOG(common_logger, fatal) << "written after Deinitialize";
    Logger::Flush();
  });

  const auto files = ListDir(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], kTessaronFile)) << files[0];
  const auto lines = ReadLines(logs + "/" + files[0]);
  ASSERT_EQ(lines.size(), 12u);
  // Without Format a line is the message alone.
  std::smatch m;
  const std::regex warning(R"(\[(\d+)\] \[logger_file_test\.cc:\d+\] \[WriteRecords\(\)\] warning is kept)");
  ASSERT_TRUE(std::regex_match(lines[0], m, warning)) << lines[0];
  // The parent cannot know the child's thread id in advance, so it takes the id from the first
  // line and requires the same one in the rest, as one thread wrote them all.
  const std::string tid = m[1];
  for (int k = 1; k <= 10; ++k) {
    // The limiter counts from 1 and the loop in WriteRecords from 0, so k = 1 expects \"[10/60:1]
    // limited 0\" and k = 10 expects \"[10/60:10] limited 9\".
    const std::regex limited("\\[" + tid + "\\] \\[logger_file_test\\.cc:\\d+\\] \\[WriteRecords\\(\\)\\] \\[10/60:" +
                             std::to_string(k) + "\\] limited " + std::to_string(k - 1));
    EXPECT_TRUE(std::regex_match(lines[k], limited)) << lines[k];
  }
  // Records from the RPC runtime show the fixed name rpc() where other records show the calling
  // function.
  const std::regex rpc("\\[" + tid + "\\] \\[logger_file_test\\.cc:\\d+\\] \\[rpc\\(\\)\\] rpc warning is kept");
  EXPECT_TRUE(std::regex_match(lines[11], rpc)) << lines[11];
}

TEST(LoggerFileTest, FormatRotationAndTarget) {
  SharedDir dir("TARN_LOG_FILE_TEST_FORMAT");
  const std::string settings = dir.path() + "/tarn_log.conf";
  const std::string logs = dir.path() + "/logs";
  const std::string archive = dir.path() + "/archive";
  // \"> debug\" shuts out debug itself, so info is the lowest severity written. MaxSize is far
  // above what the test writes, which keeps the size limit from costing any of the 20 records
  // counted below.
  WriteFile(settings, "[Sinks.Ignored]\nDestination=Console\n"
                      "[Core]\nFilter=\"%Severity% > debug\"\nFileDir=\"" + logs + "\"\n"
                      "Format=\"%Severity% <%Channel%> %Message%\"\nAutoFlush=true\nRotationSize=300\n"
                      "RotationTimePoint=\"Sun 03:00:00\"\nTarget=\"" + archive + "\"\nMaxSize=1000000\n");

  RunInChild([&] {
    Logger::Initialize(settings, GCSERVER);
    for (int i = 0; i < 20; ++i) TARN_LOG(gc_logger, info) << "record " << i << " padded to fill the file";
    TARN_LOG(gc_logger, debug) << "debug is dropped";
    Logger::Flush();
  });

  // Records total about 1.6 KB, so the 300-byte files rotated into the target directory.
  const auto active = ListDir(logs);
  const auto rotated = ListDir(archive);
  // A lower bound rather than an exact count, since the length of a line varies with the digits of
  // the thread id.
  ASSERT_GE(rotated.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& f : rotated) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(f.rfind("gcserver_", 0), 0u) << f;
    for (const auto& l : ReadLines(archive + "/" + f)) lines.push_back(l);
  }
  // The child ends without Deinitialize, so the last file may still be in the log directory; the
  // total of 20 holds only over both directories.
  for (const auto& f : active) {
    for (const auto& l : ReadLines(logs + "/" + f)) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 20u);
  // The statement sits in a lambda, hence operator() as the function name. The pattern also
  // demands info on each line, so a debug record could not pass unnoticed.
  const std::regex line(R"(info <gcserver> \[\d+\] \[logger_file_test\.cc:\d+\] \[operator\(\)\(\)\] record \d+ .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LoggerFileTest, InitReadsTheProcessConfigurationAndRunsOnce) {
  SharedDir dir("TARN_LOG_FILE_TEST_INIT");
  const std::string settings = dir.path() + "/tarn_log.conf";
  const std::string conf = dir.path() + "/tarn.conf";
  const std::string logs = dir.path() + "/logs";
  WriteFile(settings, "[Core]\nFilter=info\nFileDir=\"" + logs + "\"\n");
  // Init gets no settings path: it has to find this file through the process configuration, which
  // in turn names the log settings.
  WriteFile(conf, "[global]\nlog_config_file = " + settings + "\n");

  RunInChild([&] {
    common::SetProcessConfigPath(conf);
    Logger::Init(TESSARON);
    // If this call installed a second sink, the checks for one file and one line below would catch
    // it.
    Logger::Init(KVSERVER);  // does nothing
    TARN_LOG(common_logger, info) << "once";
    Logger::Flush();
  });

  const auto files = ListDir(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], kTessaronFile)) << files[0];
  const auto lines = ReadLines(logs + "/" + files[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("once"), std::string::npos);
}

TEST(LoggerFileTest, DisableLoggingSwitchesTheCoreOff) {
  SharedDir dir("TARN_LOG_FILE_TEST_DISABLE");
  const std::string settings = dir.path() + "/tarn_log.conf";
  const std::string logs = dir.path() + "/logs";
  // Filter=trace lets the fatal record pass by severity, so only DisableLogging can account for
  // its absence.
  WriteFile(settings, "[Core]\nFilter=trace\nDisableLogging=TRUE\nFileDir=\"" + logs + "\"\n");

  RunInChild([&] {
    Logger::Initialize(settings, TESSARON);
    if (Logger::Enabled()) throw std::runtime_error("still enabled");
    TARN_LOG(common_logger, fatal) << "not written";
    Logger::Flush();
  });

  // Holds both when the log directory was never made and when it is empty.
  EXPECT_TRUE(ListDir(logs).empty());
}

// Restores what a failing Initialize may have applied before its failure.
class LoggerSettingsErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threshold_ = Logger::GetCoreSeverityLvl();
    saved_enabled_ = Logger::Enabled();
    char tmpl[] = "/tmp/tarn_log_err_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Logger::core_severity_level.store(saved_threshold_);
    // The threshold acts in two places, the stored number and the filter in the Boost.Log core.
    // Restoring the number alone would leave the core refusing records in later tests.
    boost::log::core::get()->reset_filter();
    Logger::SetEnabled(saved_enabled_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // The text of what Initialize throws for a settings file with `text`, prefixed by the exception's
  // kind; "" when it does not throw.
  std::string ErrorFor(const std::string& text) {
    const std::string path = dir_ + "/tarn_log.conf";
    WriteFile(path, text);
    return ErrorOf([&] { Logger::Initialize(path, TESSARON); });
  }
  // Sorts exceptions by their standard type. invalid_argument and out_of_range are logic errors,
  // not runtime errors, so those handlers do not overlap, but std::exception is the base of them
  // all and must come last.
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
      return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("exception: ") + e.what();
    }
    return "";
  }

  std::string dir_;
  int32_t saved_threshold_ = 0;
  bool saved_enabled_ = true;
};

TEST_F(LoggerSettingsErrorTest, BadSettingsFilesFailWithTheirTexts) {
  // Boost.Log's settings syntax wants paths quoted.
  const std::string dir = "FileDir=\"" + dir_ + "/logs\"\n";
  // From the fourth row on, Filter and FileDir are both valid, so the named value is the sole
  // cause of the failure. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number
  // can hold, and -1 must be refused rather than wrap to a huge size.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[Sinks.File]\nFilter=info\n", "runtime_error: No Core section specified in settings"},
      {"[Core]\nFileDir=\"/tmp\"\n", "runtime_error: No Filter specified in settings"},
      {"[Core]\nFilter=info\n", "runtime_error: No FileDir specified in settings"},
      {"[Core]\nFilter=info\nDisableLogging=yes\n" + dir, "runtime_error: invalid value ofDisableLogging:yes"},
      {"[Core]\nFilter=info\nRotationSize=10M\n" + dir, "runtime_error: invalid value ofRotationSize:10M"},
      {"[Core]\nFilter=info\nRotationSize=-1\n" + dir, "runtime_error: invalid value ofRotationSize:-1"},
      {"[Core]\nFilter=info\nRotationSize=18446744073709551616\n" + dir,
       "runtime_error: invalid value ofRotationSize:18446744073709551616"},
      {"[Core]\nFilter=info\nAutoFlush=maybe\n" + dir, "runtime_error: invalid value ofAutoFlush:maybe"},
      {"[Core]\nFilter=info\nRotationTimePoint=\"mon 03:00:00\"\n" + dir,
       "runtime_error: invalid value ofRotationTimePoint:mon 03:00:00"},
      {"[Core]\nFilter=info\nTarget=\"/tmp\"\nMaxSize=big\n" + dir, "runtime_error: invalid value ofMaxSize:big"},
      {"[Core]\nFilter=info\nTarget=\"/tmp\"\nMinFreeSpace=1G\n" + dir, "runtime_error: invalid value ofMinFreeSpace:1G"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorFor(c.text), c.error) << c.text;
}

TEST_F(LoggerSettingsErrorTest, LibraryErrorsReachTheCaller) {
  const std::string dir = "FileDir=\"" + dir_ + "/logs\"\n";
  EXPECT_EQ(ErrorOf([&] { Logger::Initialize(dir_ + "/missing.conf", TESSARON); }),
            "invalid_argument: The input stream for parsing settings is not valid");
  // Here and for the unclosed %Message the test asks only that something is thrown, as the wording
  // belongs to the library.
  EXPECT_NE(ErrorFor("[Core\nFilter=info\n"), "");
  // 24:00:00 has the right form but an hour past 23, so it fails as out_of_range and not with the
  // \"invalid value\" text that a malformed time gets.
  EXPECT_EQ(ErrorFor("[Core]\nFilter=info\nRotationTimePoint=\"24:00:00\"\n" + dir).rfind("out_of_range: ", 0), 0u);
  EXPECT_NE(ErrorFor("[Core]\nFilter=info\nFormat=\"%Message\"\n" + dir), "");
}

TEST_F(LoggerSettingsErrorTest, FailureKeepsTheThresholdAndSwitchAppliedBeforeIt) {
  // FileDir is left out on purpose, so that Initialize fails only after it has applied the filter
  // and the switch.
  EXPECT_EQ(ErrorFor("[Core]\nFilter=\"%Severity% > warning\"\nDisableLogging=1\n"),
            "runtime_error: No FileDir specified in settings");
  // warning is 3, and \"> warning\" excludes it, so the lowest severity let through is 4.
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), 4);
  EXPECT_FALSE(Logger::Enabled());
}

TEST_F(LoggerSettingsErrorTest, ProcessConfigurationNamedButUnreadableIsAnError) {
  const std::string missing = dir_ + "/no_such.conf";
  common::SetProcessConfigPath(missing);
  const std::string error = ErrorOf([] { Logger::Initialize(TESSARON); });
  // The path is process-wide and TearDown does not touch it, so the test replaces it here, before
  // later tests run.
  common::SetProcessConfigPath("");
  // If Initialize did not throw, error would be empty and the search would fail, so silent success
  // is caught too.
  EXPECT_NE(error.find("no_such.conf"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarn
}  // namespace quarn
