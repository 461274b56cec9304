// Loading CONFIG from "phtcp.conf": defaults, each key's rule, failures and the path limit.
#include "network/tcpstack/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "network/tcpstack/config_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ConfigDirTest;

using LoadConfigTest = ConfigDirTest;

// With no conf_dir set, LoadConfiguration fills CONFIG from the defaults and the start parameters
// alone: one CPU in the set gives one core and one queue. The three path pointers stay null, and
// SetRoutingTable and SetARPTable accept that as an empty table with a notice instead of failing.
TEST_F(LoadConfigTest, NoDirectoryGivesTheDefaultsAndReadsNoFile) {
  ustk_init_params params = {};
  CPU_ZERO(&params.cpu_set);
  CPU_SET(0, &params.cpu_set);
  params.no_tx_data_pool = 1;
  ASSERT_EQ(LoadConfiguration(&params), 0);

  EXPECT_EQ(CONFIG.num_cores, 1);
  EXPECT_EQ(CONFIG.num_queues, 1);
  EXPECT_EQ(CONFIG.max_concurrency, 10);
  EXPECT_EQ(CONFIG.rcvbuf_size, 87380);
  EXPECT_EQ(CONFIG.sndbuf_size, 16384);
  EXPECT_EQ(CONFIG.port_min, 30720);
  EXPECT_EQ(CONFIG.port_max, 32767);
  EXPECT_EQ(CONFIG.sock_rcv_seg, 2097152);
  EXPECT_EQ(CONFIG.mtu, 1500);
  EXPECT_EQ(CONFIG.no_tx_data_pool, 1);
  EXPECT_STREQ(CONFIG.rpc_addr, "/var/tmp/phtcp.sock");
  EXPECT_EQ(CONFIG.route_file, nullptr);
  EXPECT_EQ(CONFIG.arp_file, nullptr);
  EXPECT_EQ(CONFIG.port_file, nullptr);
  EXPECT_EQ(log_.Count("Available core(s) to ustk: 1\n"), 1);
  EXPECT_EQ(log_.Count("Loading ustk configuration"), 0);

  ASSERT_EQ(SetRoutingTable(), 0);
  EXPECT_EQ(log_.Count("not found static route file.\n"), 1);
  EXPECT_EQ(CONFIG.routes_num, 0);
  ASSERT_EQ(SetARPTable(), 0);
  EXPECT_EQ(log_.Count("not found static arp file.\n"), 1);
  EXPECT_EQ(CONFIG.arp_num, 0);
}

// A null parameter block and an empty CPU set are both refused. Only the second gets as far as
// counting cores, which is why its record is expected once after two failing calls.
TEST_F(LoadConfigTest, StartParametersAreChecked) {
  EXPECT_EQ(LoadConfiguration(nullptr), -1);
  ustk_init_params params = {};
  CPU_ZERO(&params.cpu_set);
  EXPECT_EQ(LoadConfiguration(&params), -1);
  EXPECT_EQ(log_.Count("invalid core count:0\n"), 1);
}

// Rejected sizes keep the default (rcvbuf 4095 stays 87380), while other sizes are adjusted: 3000
// becomes the next power of two, 4096, and 2000000000 ends at 2^30. Times are scaled by 1000 and
// held within int: tcp_timeout 5 gives 5000, and tcp_timewait 3000000 would give 3000000000, so it
// becomes INT_MAX. A queue_num below the two cores of Load is raised to 2.
TEST_F(LoadConfigTest, KeysTable) {
  struct Case {
    std::string lines;
    int rc;
    // A function and not a value, because the table is built before the first load and the field
    // has to be read after the case's own load.
    std::function<int()> field;
    // Checked for failing loads too. mtu = 68 is refused and leaves 1500, but the conflicting hash
    // pair leaves yivan_hash at 1, since the flag is stored before the conflict ends the load.
    int want;
    const char* message;  // a record that must appear; null: none beyond the usual notices
  } cases[] = {
      {"rcvbuf = 4095;", 0, [] { return CONFIG.rcvbuf_size; }, 87380,
       "invalid rcvbuf_size 4095, using default value:87380\n"},
      {"rcvbuf = 6291457;", 0, [] { return CONFIG.rcvbuf_size; }, 87380, "invalid rcvbuf_size 6291457"},
      {"rcvbuf = 4096;", 0, [] { return CONFIG.rcvbuf_size; }, 4096, nullptr},
      {"sndbuf = 4095;", 0, [] { return CONFIG.sndbuf_size; }, 16384,
       "invalid sndbuf_size 4095, using default value:16384\n"},
      {"sndbuf = 81920000;", 0, [] { return CONFIG.sndbuf_size; }, 81920000, nullptr},
      {"sock_tx_ring_size = 3000;", 0, [] { return CONFIG.sock_tx_ring_size; }, 4096,
       "sock tx ring overwritten to 3000\n"},
      {"sock_tx_ring_size = 4096;", 0, [] { return CONFIG.sock_tx_ring_size; }, 4096, nullptr},
      {"sock_tx_ring_size = 0;", 0, [] { return CONFIG.sock_tx_ring_size; }, 4096, nullptr},
      {"sock_tx_ring_size = -8;", 0, [] { return CONFIG.sock_tx_ring_size; }, 4096, nullptr},
      {"sock_rx_ring_size = 20000;", 0, [] { return CONFIG.sock_rx_ring_size; }, 32768,
       "sock rx ring overwritten to 20000\n"},
      {"sock_snd_seg = 2000000000;", 0, [] { return CONFIG.sock_snd_seg; }, 1 << 30,
       "sock snd seg overwritten to 2000000000\n"},
      {"nb_tx_mbufs = 4095;", 0, [] { return CONFIG.nb_tx_mbufs; }, 8192, "invalid nb_tx_mbufs, ignored\n"},
      {"nb_tx_mbufs = 4097;", 0, [] { return CONFIG.nb_tx_mbufs; }, 8192,
       "nb_tx_mbufs overwritten to 4097\n"},
      {"nb_descs = 1000;", 0, [] { return CONFIG.nb_descs; }, 1024, "nb_descs overwritten to 1000\n"},
      {"mtu = 68;", -1, [] { return CONFIG.mtu; }, 1500, "mtu is too small<68>, can't work.\n"},
      {"mtu = 69;", 0, [] { return CONFIG.mtu; }, 69, nullptr},
      {"mtu = 9600;", 0, [] { return CONFIG.mtu; }, 9000, nullptr},
      {"tso = \"Enable\";", 0, [] { return CONFIG.tso; }, 0, nullptr},
      {"tso = \"enable\";", 0, [] { return CONFIG.tso; }, 1,
       "TSO is enabled, will be used if NIC supports it\n"},
      {"s_hash = \"enable\";", 0, [] { return CONFIG.s_hash; }, 1, nullptr},
      {"s_hash = \"enable\";\nyivan_hash = \"enable\";", -1, [] { return CONFIG.yivan_hash; }, 1,
       "s_hash and yivan_hash cannot coexist.\n"},
      {"yivan_hash = \"enable\";", 0, [] { return CONFIG.yivan_hash; }, 1, nullptr},
      {"max_concurrency = 0;", -1, [] { return CONFIG.max_concurrency; }, 10,
       "maximum concurrency should be larger than 0.\n"},
      {"max_concurrency = -2;", -1, [] { return CONFIG.max_concurrency; }, 10,
       "maximum concurrency should be larger than 0.\n"},
      {"max_concurrency = 512;", 0, [] { return CONFIG.max_concurrency; }, 512, nullptr},
      {"max_num_buffers = -1;", -1, [] { return CONFIG.max_num_buffers; }, 0,
       "maximum # buffers should be larger than 0.\n"},
      {"max_num_buffers = 0;", 0, [] { return CONFIG.max_num_buffers; }, 0, nullptr},
      {"tcp_timeout = 5;", 0, [] { return CONFIG.tcp_timeout; }, 5000, nullptr},
      {"tcp_timeout = -3;", 0, [] { return CONFIG.tcp_timeout; }, -3, nullptr},
      {"tcp_timewait = 3000000;", 0, [] { return CONFIG.tcp_timewait; }, INT_MAX, nullptr},
      {"queue_num = 2;", 0, [] { return CONFIG.num_queues; }, 2, nullptr},
      {"queue_num = 1;", 0, [] { return CONFIG.num_queues; }, 2, nullptr},
      {"queue_num = 8;", 0, [] { return CONFIG.num_queues; }, 8,
       "Available configure hw queues(s) to ustk: 8\n"},
      {"cycle_num = 0;", 0, [] { return CONFIG.cycle_num; }, 1, nullptr},
      {"cycle_num = 4;", 0, [] { return CONFIG.cycle_num; }, 4, nullptr},
      {"rxmbuf_pool_size = 100;", 0, [] { return CONFIG.rxmbuf_pool_size; }, 4096, nullptr},
      {"rxmbuf_pool_size = 8000;", 0, [] { return CONFIG.sock_rcv_seg; }, 8000, nullptr},
      {"txmbuf_pool_size = 100;", 0, [] { return CONFIG.txmbuf_pool_size; }, 4096, nullptr},
      {"sock_rcv_seg = 5000;", 0, [] { return CONFIG.sock_rcv_seg; }, 8192,
       "sock rcv seg overwritten to 5000\n"},
      {"sock_rcv_seg = 100;", 0, [] { return CONFIG.sock_rcv_seg; }, 4096,
       "invalid sock_rcv_seg size: 100\n"},
      {"sock_rcv_seg = 0;", 0, [] { return CONFIG.sock_rcv_seg; }, 4096, "invalid sock_rcv_seg size: 0\n"},
      {"", 0, [] { return CONFIG.rpc_cpu; }, 2, "rpc core not specified, pick ustk cpu:2\n"},
      {"rpc_cpu = 7;", 0, [] { return CONFIG.rpc_cpu; }, 7, nullptr},
      {"io = \"dpdk\";", 0, [] { return CONFIG.num_queues; }, 2, nullptr},
  };
  // The cases share one fixture with no unload between them, so each load must first restore the
  // defaults. The yivan_hash case shows it: it succeeds directly after a case that had also
  // enabled s_hash.
  for (const Case& c : cases) {
    // Without this, records of earlier cases would add to the counts below, which expect exactly
    // one.
    log_.Clear();
    WriteGlobal(c.lines);
    EXPECT_EQ(Load(), c.rc) << c.lines;
    EXPECT_EQ(c.field(), c.want) << c.lines;
    if (c.message != nullptr) {
      EXPECT_EQ(log_.Count(c.message), 1) << c.lines;
    }
    // A failing key logs its own reason, and the load then adds this general record with the
    // file's path.
    if (c.rc != 0) {
      EXPECT_EQ(log_.Count("Failed to parse configuration file: " + dir_ + "/phtcp.conf\n"), 1) << c.lines;
    }
  }
}

// Both ends are inclusive and may be equal, and 0 to 65535 is the widest range accepted. A
// configuration file must give both keys: the built-in 30720 to 32767 does not stand in for a
// missing one.
TEST_F(LoadConfigTest, PortRange) {
  struct Case {
    const char* lines;
    int rc;
    const char* message;
  } cases[] = {
      {"port_min = 40000;\nport_max = 30000;", -1, "invalid port range\n"},
      {"port_min = 0;\nport_max = 65536;", -1, "invalid port range\n"},
      {"port_min = -1;\nport_max = 100;", -1, "invalid port range\n"},
      {"port_min = 40000;", -1, "failed to find port range\n"},
      {"", -1, "failed to find port range\n"},
      {"port_min = 0;\nport_max = 65535;", 0, nullptr},
      {"port_min = 5000;\nport_max = 5000;", 0, nullptr},
  };
  for (const auto& c : cases) {
    log_.Clear();
    // The helper normally writes its own port_min and port_max first, which would hide the missing
    // keys and repeat the ones under test.
    WriteGlobal(c.lines, /*with_ports=*/false);
    EXPECT_EQ(Load(), c.rc) << c.lines;
    if (c.message != nullptr) {
      EXPECT_EQ(log_.Count(c.message), 1) << c.lines;
    }
  }
  // These read what the last row loaded, so a row added to the table has to go before it or change
  // the values here.
  EXPECT_EQ(CONFIG.port_min, 5000);
  EXPECT_EQ(CONFIG.port_max, 5000);
}

// mtu = 20 is below the smallest accepted value, 69, and ends the load there. What was applied
// earlier is not rolled back, so after a failure CONFIG holds a mix of file values and defaults.
TEST_F(LoadConfigTest, AFailingKeyLeavesTheLaterKeysAtTheirDefaults) {
  WriteGlobal("rcvbuf = 8192;\nmtu = 20;\ns_hash = \"enable\";\n");
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(CONFIG.rcvbuf_size, 8192) << "applied before the failing key";
  EXPECT_EQ(CONFIG.s_hash, 0) << "after it";
  // The queue summary belongs to a load that ran to its end, so its absence shows that this one
  // stopped early.
  EXPECT_EQ(log_.Count("Available configure hw queues"), 0);
}

// Only phtcp.conf is written here, yet the load succeeds and the other three paths are set:
// loading records the paths without needing those files to exist.
TEST_F(LoadConfigTest, SuccessfulLoadReportsAndKeepsThePaths) {
  WriteGlobal("rpc = \"/tmp/mgmt.sock\";");
  ASSERT_EQ(Load(), 0);
  EXPECT_EQ(CONFIG.num_cores, 2);
  EXPECT_TRUE(CPU_ISSET(2, &CONFIG.cpu_mask));
  EXPECT_STREQ(CONFIG.rpc_addr, "/tmp/mgmt.sock");
  EXPECT_EQ(std::string(CONFIG.route_file), dir_ + "/route.conf");
  EXPECT_EQ(std::string(CONFIG.arp_file), dir_ + "/arp.conf");
  EXPECT_EQ(std::string(CONFIG.port_file), dir_ + "/port.conf");
  EXPECT_EQ(log_.Count("Loading ustk configuration from: " + dir_ + "\n"), 1);
  EXPECT_EQ(log_.Count("Available configure hw queues(s) to ustk: 2\n"), 1);
}

// A missing file and a syntax error both end in the "read" record. A file that is well formed but
// has no "global" group gets past reading and ends in the "parse" record.
TEST_F(LoadConfigTest, UnreadableOrMalformedFiles) {
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(log_.Count("Failed to read configuration file: " + dir_ + "/phtcp.conf\n"), 1);

  log_.Clear();
  WriteFile("phtcp.conf", "global = { mtu = ; };\n");
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(log_.Count("Failed to read configuration file: " + dir_ + "/phtcp.conf\n"), 1);

  log_.Clear();
  WriteFile("phtcp.conf", "other = { mtu = 1400; };\n");
  EXPECT_EQ(Load(), -1);
  EXPECT_EQ(log_.Count("missing global section\n"), 1);
  EXPECT_EQ(log_.Count("Failed to parse configuration file: " + dir_ + "/phtcp.conf\n"), 1);
}

TEST_F(LoadConfigTest, PathsThatDoNotFitTheirBuffersAreRefused) {
  // "<dir>/phtcp.conf" and "<dir>/route.conf" are the longest paths: 11 bytes after the directory.
  std::string fits = "/tmp/" + std::string(USTK_CONF_PATH_SIZE - 1 - 11 - 5, 'd');
  // fits has USTK_CONF_PATH_SIZE - 12 characters. With the 11 added it reaches USTK_CONF_PATH_SIZE
  // - 1, leaving one byte for the terminator, so a single extra character is already too many.
  std::string too_long = fits + "d";
  ustk_init_params params = {};
  CPU_ZERO(&params.cpu_set);
  CPU_SET(0, &params.cpu_set);

  params.conf_dir = too_long.c_str();
  EXPECT_EQ(LoadConfiguration(&params), -1);
  // The record names the directory alone here, unlike the one for a path that fits, which ends in
  // "/phtcp.conf".
  EXPECT_EQ(log_.Count("Failed to read configuration file: " + too_long + "\n"), 1);
  // No cut-off path may remain in CONFIG, as later steps would take it for a real file name.
  EXPECT_EQ(CONFIG.route_file, nullptr);
  EXPECT_EQ(CONFIG.arp_file, nullptr);
  EXPECT_EQ(CONFIG.port_file, nullptr);

  log_.Clear();
  params.conf_dir = fits.c_str();
  EXPECT_EQ(LoadConfiguration(&params), -1) << "the path fits; the file does not exist";
  EXPECT_EQ(log_.Count("Failed to read configuration file: " + fits + "/phtcp.conf\n"), 1);
  // The paths are set before phtcp.conf is read, so they are present even though this load fails.
  ASSERT_NE(CONFIG.route_file, nullptr);
  EXPECT_EQ(strlen(CONFIG.route_file), USTK_CONF_PATH_SIZE - 1);
}

// Prefixes outside 0 to 32 are clamped to the nearer end. The ends need care because shifting a
// 32-bit value by 32 is undefined in C.
TEST(PrefixMaskTest, Table) {
  struct Case {
    int prefix;
    const char* mask;
  } cases[] = {{-3, "0.0.0.0"},        {0, "0.0.0.0"},          {1, "128.0.0.0"},
               {24, "255.255.255.0"},  {31, "255.255.255.254"}, {32, "255.255.255.255"},
               {33, "255.255.255.255"}};
  for (const Case& c : cases) {
    in_addr a;
    a.s_addr = ustk_prefix_to_mask(c.prefix);
    // inet_ntoa returns a static buffer that the next call overwrites, so the text is compared at
    // once.
    EXPECT_STREQ(inet_ntoa(a), c.mask) << c.prefix;
  }
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
