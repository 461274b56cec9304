// Tests of BrpcOptions: the flag setters and the configuration-driven settings.
#include "common/brpc_options.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/configs.h"
#include "rpc/flags.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

// Reads the flag back through gflags by name, as the setters write it, so a misspelled or
// unregistered name fails the test here.
std::string Flag(const char* name) {
  std::string value;
  EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

TEST(BrpcOptions, SettersTakeOnlyPositiveValues) {
  // Puts every flag back when the test ends; the setters change process-wide state that later
  // tests would otherwise inherit.
  gflags::FlagSaver saver;
  BrpcOptions* options = BrpcOptions::GetInstance();
  ASSERT_EQ(options, BrpcOptions::GetInstance());
  // A known positive start value: had 0 or -3 been applied, the flag would no longer read 5.
  FLAGS_bthread_concurrency = 5;
  options->SetClientThreadNum(0);
  options->SetClientThreadNum(-3);
  EXPECT_EQ(Flag("bthread_concurrency"), "5");
  options->SetClientThreadNum(16);
  EXPECT_EQ(Flag("bthread_concurrency"), "16");

  // This is 2^33, so a setter that narrowed to 32 bits would see 0 and skip the flag.
  options->SetSocketMaxUnwrittenBytes(8589934592LL);
  EXPECT_EQ(Flag("socket_max_unwritten_bytes"), "8589934592");
  options->SetSocketMaxUnwrittenBytes(-1);
  EXPECT_EQ(Flag("socket_max_unwritten_bytes"), "8589934592");

  options->SetHealthCheckInterval(1);
  EXPECT_EQ(Flag("health_check_interval"), "1");
  options->SetHealthCheckInterval(0);
  EXPECT_EQ(Flag("health_check_interval"), "1");
  EXPECT_FALSE(options->reserved_flag());
}

// Each test names a configuration file of its own as the process's file.
class BrpcOptionsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "brpc_options_" + std::to_string(getpid()) + ".conf";
    // No configuration below writes 77, so finding it after a load proves that the flag was left
    // alone.
    FLAGS_bvar_dump_interval = 77;
  }
  void TearDown() override {
    SetProcessConfigPath("");
    std::remove(path_.c_str());
  }
  void Write(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // load. Opening truncates, so a second Write replaces the first.
    std::ofstream(path_) << text;
    SetProcessConfigPath(path_);
  }

  // Built before SetUp and destroyed after TearDown, so the 77 set there is undone as well.
  gflags::FlagSaver saver_;
  std::string path_;
};

TEST_F(BrpcOptionsConfigTest, DefaultsSetNoFlag) {
  Write("[global]\n");
  EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 0);
  EXPECT_EQ(FLAGS_bvar_dump_interval, 77);
  // The singleton is never reset between tests, so these values show that a load stores the
  // defaults over whatever an earlier test left.
  EXPECT_EQ(BrpcOptions::GetInstance()->connect_timeout_ms(), 5000);
  EXPECT_EQ(BrpcOptions::GetInstance()->timeout_ms(), 10000);
}

TEST_F(BrpcOptionsConfigTest, ModuleSectionsApply) {
  Write("[global]\nconnect_timeout_ms = 3000\ntimeout_ms = 4000\n[chunkclient]\nbvar_dump_interval = 10\n"
        "timeout_ms = 4500\n[other]\ntimeout_ms = 1\n");
  EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 0);
  EXPECT_EQ(Flag("bvar_dump_interval"), "10");
  // Only [global] gives this key, so 3000 holds; for timeout_ms the module's 4500 beats the global
  // 4000, and the 1 under [other] is ignored.
  EXPECT_EQ(BrpcOptions::GetInstance()->connect_timeout_ms(), 3000);
  EXPECT_EQ(BrpcOptions::GetInstance()->timeout_ms(), 4500);
}

TEST_F(BrpcOptionsConfigTest, FailuresGiveReadConfigFailed) {
  Write("[chunkclient]\ntimeout_ms = soon\n");
  EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 11203);
  // A file named for the process that cannot be read is a failure too, not a silent default.
  SetProcessConfigPath(path_ + ".missing");
  EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 11203);
  EXPECT_EQ(FLAGS_bvar_dump_interval, 77);
}

// The runtime holds these in 32 bits: a value that does not fit fails the load instead of wrapping
// (4294967396 would become 100, 2147483648 negative).
TEST_F(BrpcOptionsConfigTest, ValuesBeyond32BitsFailTheLoad) {
  for (const char* text : {"[global]\nconnect_timeout_ms = 4294967396\n",
                           "[chunkclient]\ntimeout_ms = 2147483648\n",
                           "[global]\nbvar_dump_interval = 4294967306\n"}) {
    SCOPED_TRACE(text);
    // A good load first gives both fields known values, against which the failed load can be seen
    // to change nothing.
    Write("[global]\nconnect_timeout_ms = 3000\ntimeout_ms = 4000\n");
    ASSERT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 0);
    Write(text);
    EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 11203);
    EXPECT_EQ(BrpcOptions::GetInstance()->connect_timeout_ms(), 3000);
    EXPECT_EQ(BrpcOptions::GetInstance()->timeout_ms(), 4000);
    // Wrapped to 32 bits, 4294967306 would be 10, a positive value that would replace the 77.
    EXPECT_EQ(FLAGS_bvar_dump_interval, 77);
  }
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
