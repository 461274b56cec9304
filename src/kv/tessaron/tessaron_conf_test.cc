// The master's configuration holder: reading the file, and getting and setting keys by name.
#include "kv/tessaron/tessaron_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/configs.h"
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

// A reload applies the file's keys over the running values (but those fixed while running), or, when a
// value in the file does not parse, changes nothing at all (not even the keys before that value).
TEST_F(MasterConfigTest, AReloadTakesTheFileOrNothing) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  std::string err;
  ASSERT_TRUE(config_.ConfigSetValue("qz_keepalive_ttl_ms", "5000", &err)) << err;
  ASSERT_TRUE(config_.ConfigSetValue("qz_addr_list", "10.0.0.7:9001", &err)) << err;
  std::ofstream(path_) << "[tessaron]\nqz_addr_list = 10.0.0.8:9001\ntimeout_ms = many\n";
  EXPECT_EQ(config_.Reload().Code(), -11203);
  EXPECT_EQ(config_.configs()->qz_addr_list, "10.0.0.7:9001");
  std::ofstream(path_) << "[tessaron]\nqz_addr_list = 10.0.0.8:9001\ntimeout_ms = 7000\nqz_port = 9200\n";
  ASSERT_TRUE(config_.Reload().Ok());
  EXPECT_EQ(config_.configs()->qz_addr_list, "10.0.0.8:9001");
  EXPECT_EQ(config_.configs()->timeout_ms, 7000);
  EXPECT_EQ(config_.configs()->qz_port, 9100);  // fixed while running
  EXPECT_EQ(config_.configs()->qz_keepalive_ttl_ms, 5000);
  EXPECT_EQ(config_.configs()->qz_db_addr_list, "10.0.0.1:2379");  // fixed, and no longer in the file
  MasterConfig never_read;
  EXPECT_EQ(never_read.Reload().Code(), -11203);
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
  ASSERT_TRUE(config_.ConfigSetValue("timeout_ms", "9200", &err));
  EXPECT_EQ(err, "untouched");
  ASSERT_TRUE(config_.ConfigGetValue("timeout_ms", &out));
  EXPECT_EQ(out, "9200");
}

TEST_F(MasterConfigTest, ARunningMasterTakesOnlyWhatItCanUse) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  struct Case {
    const char* key;
    std::string value;
    const char* refusal;  // a piece of the refusal; null: set
  };
  const Case cases[] = {
      // Ranges, at each bound and one past it.
      {"qz_keepalive_ttl_ms", "-1", "must be between 1000 and 3600000"},
      {"qz_keepalive_ttl_ms", "999", "must be between 1000 and 3600000"},
      {"qz_keepalive_ttl_ms", "1000", nullptr},
      {"qz_keepalive_ttl_ms", "3600000", nullptr},
      {"qz_keepalive_ttl_ms", "3600001", "must be between 1000 and 3600000"},
      {"qz_gc_keepalive_ttl_ms", "0", "must be between"},
      {"qz_max_index_servers_per_host", "0", "must be between 1 and 1024"},
      {"qz_client_key_max_value_bytes", "1048577", "must be between 1 and 1048576"},
      {"long_time_no_ready_slot_timeout", "0", "must be between 1 and 86400"},
      // Kind, as before.
      {"qz_keepalive_ttl_ms", "soon", "qz_keepalive_ttl_ms"},
      // Text length.
      {"qz_addr_list", std::string(4096, 'x'), nullptr},
      {"qz_addr_list", std::string(4097, 'x'), "more than 4096 bytes"},
      // Identity, coordinator access, access rules and files.
      {"qz_check_peer_address", "false", "can not be changed while tessaron runs"},
      {"qz_db_addr_list", "127.0.0.1:1", "can not be changed while tessaron runs"},
      {"log_config_file", "/dev/null", "can not be changed while tessaron runs"},
      {"log_dir", "/proc", "can not be changed while tessaron runs"},
      {"cluster_network", "0.0.0.0/0", "can not be changed while tessaron runs"},
      {"coordinator_password", "s3cret", "can not be changed while tessaron runs"},
      {"qz_port", "9200", "can not be changed while tessaron runs"},
      // Read at start-up only, or by other programs: a set would change nothing.
      {"thread_timeout_secs", "1", "is not read again by a running tessaron"},
      {"qz_keep_lease_for_election", "1", "is not read again by a running tessaron"},
      {"brpc_server_thread_num", "-1", "is not read again by a running tessaron"},
      {"io_conn_timeout_s", "-1", "is not read again by a running tessaron"},
      {"test_float", "nan", "is not read again by a running tessaron"},
  };
  for (const Case& c : cases) {
    std::string before;
    ASSERT_TRUE(config_.ConfigGetValue(c.key, &before));
    std::string err;
    const bool set = config_.ConfigSetValue(c.key, c.value, &err);
    EXPECT_EQ(set, c.refusal == nullptr) << c.key << "=" << c.value.substr(0, 20) << ": " << err;
    std::string after;
    ASSERT_TRUE(config_.ConfigGetValue(c.key, &after));
    if (c.refusal != nullptr) {
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
      EXPECT_EQ(after, before) << c.key;
    } else {
      EXPECT_EQ(after, c.value) << c.key;
    }
  }
}

// Every numeric key of the table: a running master takes neither its kind's largest nor its smallest
// value (a key it reads again has a range), and a refusal names the key.
TEST_F(MasterConfigTest, NoNumericKeyTakesAnyValueOfItsKind) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  for (const common::Configs::AttrMap::value_type* key : common::Configs::DeclaredKeys()) {
    const int kind = key->second.opt_type;
    if (kind != common::Configs::kInt && kind != common::Configs::kUint && kind != common::Configs::kFloat) continue;
    std::vector<std::string> extremes;
    if (kind == common::Configs::kFloat) {
      extremes = {"nan", "inf", "-1e308"};
    } else if (kind == common::Configs::kUint) {
      extremes = {"0", std::to_string(std::numeric_limits<uint64_t>::max())};
    } else if (key->second.value_bits == 32) {
      extremes = {std::to_string(std::numeric_limits<int32_t>::min()),
                  std::to_string(std::numeric_limits<int32_t>::max())};
    } else {
      extremes = {std::to_string(std::numeric_limits<int64_t>::min()),
                  std::to_string(std::numeric_limits<int64_t>::max())};
    }
    for (const std::string& value : extremes) {
      std::string err;
      EXPECT_FALSE(config_.ConfigSetValue(key->first, value, &err)) << key->first << "=" << value;
      EXPECT_EQ(err.rfind(key->first, 0), 0u) << err;
    }
  }
}

TEST_F(MasterConfigTest, AnUnknownNameIsRepeatedCutAndEscaped) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  const std::string name = "bad\nname" + std::string(1 << 20, 'x');
  std::string err;
  EXPECT_FALSE(config_.ConfigSetValue(name, "1", &err));
  EXPECT_LT(err.size(), 200u);
  EXPECT_EQ(err.rfind("bad\\x0Aname", 0), 0u) << err.substr(0, 40);
  std::string out;
  EXPECT_FALSE(config_.ConfigGetValue(name, &out));
  EXPECT_EQ(out, err);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
