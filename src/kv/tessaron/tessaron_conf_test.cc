// The master's configuration holder: reading the file, and getting and setting keys by name.
#include "kv/tessaron/tessaron_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "common/configs.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Each test writes a small INI file to disk, has a MasterConfig read it, and checks the values it
// then holds and the answers it gives. Gets and sets go by key name through ConfigGetValue and
// ConfigSetValue, while configs() shows the stored fields directly, without the lock, as the tests
// start no threads. Init has to run before a set can succeed, because an object that has read
// nothing answers that the key does not exist.
class MasterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    path_ = ::testing::TempDir() + "tessaron_conf_test_" + std::to_string(getpid()) + ".conf";
    std::ofstream out(path_);
    // qz_port stands in two sections: the 9100 under [global] must reach the master, and the 1
    // under [other], a section for another module name, must not replace it.
    out << "[global]\nqz_port = 9100\n[tessaron]\nqz_db_addr_list = 10.0.0.1:2379\n[other]\nqz_port = 1\n";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    // The process configuration path is global state that outlives the fixture, so it is reset
    // here for the tests that follow.
    common::SetProcessConfigPath("");
  }

  std::string path_;
  // A separate object for each test, not GetInstance(), so values set in one test cannot reach the
  // next.
  MasterConfig config_;
};

TEST_F(MasterConfigTest, ReadsTheNamedFile) {
  // Has to exist before Init runs, or the log line counted below would be missed.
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
  // A second object starts without a configuration, so what it holds can only come from its own
  // Init with a null path.
  MasterConfig other;
  ASSERT_TRUE(other.Init("tessaron", nullptr).Ok());
  EXPECT_EQ(other.configs()->qz_db_addr_list, "10.0.0.1:2379");
}

TEST_F(MasterConfigTest, AnUnreadableNamedFileIsAnError) {
  const std::string missing = path_ + ".missing";
  common::Error err = config_.Init("tessaron", &missing);
  EXPECT_EQ(err.Code(), -11203);
  EXPECT_NE(std::string(err.Message()).find(missing), std::string::npos) << err.Message();
  // Init creates the Configs before it opens the file, so even a failed read leaves an object
  // holding the defaults.
  ASSERT_NE(config_.configs(), nullptr);
  EXPECT_EQ(config_.configs()->qz_port, 9001);

  // The temporary stream truncates the file and closes it at the end of the statement, so the new
  // text is on disk before Init reads it.
  std::ofstream(path_) << "[tessaron]\nqz_port = many\n";
  EXPECT_EQ(config_.Init("tessaron", &path_).Code(), -11203);
  EXPECT_EQ(config_.configs()->qz_port, 9001);
}

// A reload applies the file's keys over the running values (those "config set" refuses included), or,
// when a value in the file does not parse, changes nothing at all (not even the keys before that value).
TEST_F(MasterConfigTest, AReloadTakesTheFileOrNothing) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  std::string err;
  ASSERT_TRUE(config_.ConfigSetValue("qz_keepalive_ttl_ms", "5000", &err)) << err;
  ASSERT_TRUE(config_.ConfigSetValue("qz_addr_list", "10.0.0.7:9001", &err)) << err;
  // The good key comes before the bad one on purpose: it is parsed into Reload's copy, and the
  // failure at timeout_ms drops that copy before anything is written back.
  std::ofstream(path_) << "[tessaron]\nqz_addr_list = 10.0.0.8:9001\ntimeout_ms = many\n";
  EXPECT_EQ(config_.Reload().Code(), -11203);
  EXPECT_EQ(config_.configs()->qz_addr_list, "10.0.0.7:9001");
  std::ofstream(path_) << "[tessaron]\nqz_addr_list = 10.0.0.8:9001\ntimeout_ms = 7000\nqz_port = 9200\n"
                          "cluster_network = 10.9.0.0/16\n";
  ASSERT_TRUE(config_.Reload().Ok());
  EXPECT_EQ(config_.configs()->qz_addr_list, "10.0.0.8:9001");
  EXPECT_EQ(config_.configs()->timeout_ms, 7000);
  EXPECT_EQ(config_.configs()->qz_port, 9200);  // fixed for "config set", not for the file
  EXPECT_EQ(config_.configs()->cluster_network, "10.9.0.0/16");
  // The file does not name this key, so the copy, cloned from the running values, carries the 5000
  // set above through the reload.
  EXPECT_EQ(config_.configs()->qz_keepalive_ttl_ms, 5000);
  EXPECT_EQ(config_.configs()->qz_db_addr_list, "10.0.0.1:2379");  // no longer in the file
  // Without an Init there is no configuration to copy, and Reload returns its error before it
  // touches any file.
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
  // qz_port is fixed while running, so it is refused before its text is converted; the get below
  // shows that the 9100 from the file stays.
  EXPECT_FALSE(config_.ConfigSetValue("qz_port", "abc", &err));
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(config_.ConfigGetValue("qz_port", &out));
  EXPECT_EQ(out, "9100");

  // A successful set must leave *err alone, so callers have to go by the return value and not by
  // the text.
  err = "untouched";
  ASSERT_TRUE(config_.ConfigSetValue("timeout_ms", "9200", &err));
  EXPECT_EQ(err, "untouched");
  ASSERT_TRUE(config_.ConfigGetValue("timeout_ms", &out));
  EXPECT_EQ(out, "9200");
}

// Any key of the table is stored (values copied at start-up keep theirs), except the keys fixed while
// the master runs, over-long values, and values of the keys it reads again that would put it into a
// fault.
TEST_F(MasterConfigTest, ASetStoresAnyKeyButWhatTheRunningMasterCannotTake) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  const std::string int32_max = std::to_string(std::numeric_limits<int32_t>::max());
  const std::string int64_max = std::to_string(std::numeric_limits<int64_t>::max());
  const std::string uint64_max = std::to_string(std::numeric_limits<uint64_t>::max());
  struct Case {
    const char* key;
    std::string value;
    const char* refusal;  // a piece of the refusal; null: set
  };
  // The rows run in order on one object and their values pile up: after qz_keepalive_ttl_ms takes
  // 2147483647, the refused 2147483648 must leave that value and not the default. The upper bound
  // 9223372036 is the signed 64-bit maximum divided by 1000000000, so 9223372037 seconds would
  // overflow when counted in nanoseconds. The 4097-byte ks_cpu_set row shows that the length limit
  // also holds for a key without bounds.
  const Case cases[] = {
      // Read at start-up only, or by other programs: stored.
      {"thread_timeout_secs", "0", nullptr},
      {"brpc_server_thread_num", "-1", nullptr},
      {"qz_keep_lease_for_election", "1", nullptr},
      {"migrate_step1_timeout", "0", nullptr},
      {"io_conn_timeout_s", "-1", nullptr},
      {"ks_io_threads", "0", nullptr},
      {"test_float", "nan", nullptr},
      // Read again, with nothing a value could break: any value of the kind.
      {"qz_gc_keepalive_ttl_ms", "0", nullptr},
      {"qz_max_index_servers_per_host", "0", nullptr},
      {"qz_client_key_max_value_bytes", uint64_max, nullptr},
      {"qz_client_key_write_bytes_per_sec", "0", nullptr},
      // Bounds, at each end and one past it.
      {"qz_keepalive_ttl_ms", "0", "must be between 1 and 2147483647"},
      {"qz_keepalive_ttl_ms", "-1", "must be between 1 and 2147483647"},
      {"qz_keepalive_ttl_ms", "1", nullptr},
      {"qz_keepalive_ttl_ms", int32_max, nullptr},
      {"qz_keepalive_ttl_ms", "2147483648", "must be between 1 and 2147483647"},
      {"long_time_no_ready_slot_timeout", "0", "must be between 1 and 9223372036"},
      {"long_time_no_ready_slot_timeout", "9223372036", nullptr},
      {"long_time_no_ready_slot_timeout", "9223372037", "must be between 1 and 9223372036"},
      {"connect_timeout_ms", "0", "must be between 1 and 2147483647"},
      {"connect_timeout_ms", "1", nullptr},
      {"timeout_ms", "-5", "must be between 1 and 2147483647"},
      {"timeout_ms", int32_max, nullptr},
      {"qz_region_list_max_regions", "0", "must be between 1 and 9223372036854775806"},
      {"qz_region_list_max_regions", "1", nullptr},
      {"qz_region_list_max_regions", "9223372036854775806", nullptr},
      {"qz_region_list_max_regions", int64_max, "must be between 1 and 9223372036854775806"},
      {"qz_region_list_max_regions", uint64_max, "must be between 1 and 9223372036854775806"},
      // Kind, as before.
      {"qz_keepalive_ttl_ms", "soon", "qz_keepalive_ttl_ms"},
      // Text length.
      {"qz_addr_list", std::string(4096, 'x'), nullptr},
      {"qz_addr_list", std::string(4097, 'x'), "more than 4096 bytes"},
      {"ks_cpu_set", std::string(4097, 'x'), "more than 4096 bytes"},
      // Identity, coordinator access, access rules and files.
      {"qz_check_peer_address", "false", "can not be changed while tessaron runs"},
      {"qz_db_addr_list", "127.0.0.1:1", "can not be changed while tessaron runs"},
      {"log_config_file", "/dev/null", "can not be changed while tessaron runs"},
      {"log_dir", "/proc", "can not be changed while tessaron runs"},
      {"cluster_network", "0.0.0.0/0", "can not be changed while tessaron runs"},
      {"coordinator_password", "s3cret", "can not be changed while tessaron runs"},
      {"qz_port", "9200", "can not be changed while tessaron runs"},
  };
  for (const Case& c : cases) {
    std::string before;
    // Read just before the set, since an earlier row may have changed the same key; the assertion
    // also catches a row whose key the table does not know.
    ASSERT_TRUE(config_.ConfigGetValue(c.key, &before));
    std::string err;
    const bool set = config_.ConfigSetValue(c.key, c.value, &err);
    EXPECT_EQ(set, c.refusal == nullptr) << c.key << "=" << c.value.substr(0, 20) << ": " << err;
    std::string after;
    ASSERT_TRUE(config_.ConfigGetValue(c.key, &after));
    if (c.refusal != nullptr) {
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
      // A refusal must never repeat the value, which may be a secret; the coordinator_password row
      // is the one that puts this to the test.
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
      EXPECT_EQ(after, before) << c.key;
    } else {
      // The expected text comes from a separate Configs given the same value, so the check does
      // not assume that a get returns the very text that was set.
      common::Configs shown("tessaron");
      shown.SetRawVal(c.key, c.value);
      EXPECT_EQ(after, shown.GetRawVal(c.key)) << c.key;
    }
  }
}

TEST_F(MasterConfigTest, AnUnknownNameIsRepeatedCutAndEscaped) {
  ASSERT_TRUE(config_.Init("tessaron", &path_).Ok());
  // A name of over a million bytes with a line break in it. The first 64 bytes are kept, and the
  // line break is written as four characters, which makes 67; " is not exist" adds 13, so the
  // answer stays well below 200.
  const std::string name = "bad\nname" + std::string(1 << 20, 'x');
  std::string err;
  EXPECT_FALSE(config_.ConfigSetValue(name, "1", &err));
  EXPECT_LT(err.size(), 200u);
  // rfind from position 0 matches only at the start of the text, so this is a prefix check.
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
