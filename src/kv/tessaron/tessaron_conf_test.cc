// The master's configuration holder: reading the file, and getting and setting keys by name.
#include "kv/tessaron/tessaron_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

class MasterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "tessaron_conf_test_" + std::to_string(getpid()) + ".conf";
    std::ofstream out(path_);
    out << "[global]\nqz_port = 9100\n[tessaron]\nqz_db_addr_list = 10.0.0.1:2379\n[other]\nqz_port = 1\n";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    common::SetProcessConfigPath("");
  }

  std::string path_;
  MasterConfig config_;
};

TEST_F(MasterConfigTest, ReadsTheNamedFile) {
  common::testutil::LogCapture capture;
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  EXPECT_EQ(config_.configs()->qz_port, 9100);
  EXPECT_EQ(config_.configs()->qz_db_addr_list, "10.0.0.1:2379");
  EXPECT_EQ(capture.Count("Read config from " + path_ + ", name=tessaron"), 1);
}

TEST_F(MasterConfigTest, WithoutAPathReadsTheProcessConfiguration) {
  common::SetProcessConfigPath(path_);
  const std::string empty;
  ASSERT_TRUE(config_.Init("tessaron", &empty).Ok());
  EXPECT_EQ(config_.configs()->qz_port, 9100);
  MasterConfig other;
  ASSERT_TRUE(other.Init("tessaron", nullptr).Ok());
  EXPECT_EQ(other.configs()->qz_db_addr_list, "10.0.0.1:2379");
}

TEST_F(MasterConfigTest, AnUnreadableNamedFileIsAnError) {
  const std::string missing = path_ + ".missing";
  common::Error err = config_.Init("tessaron", &missing);
  EXPECT_EQ(err.Code(), -11203);
  EXPECT_NE(std::string(err.Message()).find(missing), std::string::npos) << err.Message();
  ASSERT_NE(config_.configs(), nullptr);
  EXPECT_EQ(config_.configs()->qz_port, 9001);

  std::ofstream(path_) << "[tessaron]\nqz_port = many\n";
  EXPECT_EQ(config_.Init("tessaron", &path_).Code(), -11203);
  EXPECT_EQ(config_.configs()->qz_port, 9001);
}

TEST_F(MasterConfigTest, GetAndSetByName) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  std::string out;
  EXPECT_FALSE(config_.ConfigGetValue("no_such_key", &out));
  EXPECT_EQ(out, "no_such_key is not exist");
  std::string err;
  EXPECT_FALSE(config_.ConfigSetValue("no_such_key", "1", &err));
  EXPECT_EQ(err, "no_such_key is not exist");

  err.clear();
  EXPECT_FALSE(config_.ConfigSetValue("qz_port", "abc", &err));
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(config_.ConfigGetValue("qz_port", &out));
  EXPECT_EQ(out, "9100");

  err = "untouched";
  ASSERT_TRUE(config_.ConfigSetValue("qz_port", "9200", &err));
  EXPECT_EQ(err, "untouched");
  ASSERT_TRUE(config_.ConfigGetValue("qz_port", &out));
  EXPECT_EQ(out, "9200");

  ASSERT_TRUE(config_.ConfigSetValue("coordinator_password", "s3cret", &err));
  ASSERT_TRUE(config_.ConfigGetValue("coordinator_password", &out));
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
