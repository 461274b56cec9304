// The ulex transport's start-up: the DPDK argument vector, the core list, the PCI allow list from sysfs and
// procfs fixtures, and the configuration check that comes before DPDK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::LogCapture;
using testutil::SysTree;

std::vector<std::string> Vector(const char* cores, const char* allow, bool noiommu, int width, int pid) {
  int argc = 0;
  char** argv = ulex_build_eal_argv(cores, allow, noiommu, width, pid, &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  EXPECT_EQ(argv[argc], nullptr);
  for (int i = 0; i < argc; i++) out.emplace_back(argv[i]);
  ulex_free_argv(argv, argc);
  return out;
}

std::vector<std::string> Tail(int pid) {
  return {"--base-virtaddr=0x2000000000", "--match-allocations", "--file-prefix=ulex_pid" + std::to_string(pid)};
}

TEST(UlexEalVectorTest, TheVectorFollowsCoresAllowListAndIommu) {
  const std::vector<std::string> logs = {"--log-level=lib.eal:6", "--log-level=lib.cryptodev:5",
                                         "--log-level=user1:6"};
  struct Case {
    const char* cores;
    const char* allow;
    bool noiommu;
    int width;
    std::vector<std::string> middle;  // between "--no-shconf" and the log levels
    std::vector<std::string> iova;    // between the log levels and the tail
  } cases[] = {
      {"[2,3,4]", nullptr, false, 48, {"-l 2,3,4"}, {}},
      {"0x1c", nullptr, false, 48, {"-c 0x1c"}, {}},
      {"-c 3", nullptr, false, 48, {"-c 3"}, {}},
      {"[2]", "0000:3b:00.0,0000:3b:00.1,", false, 48,
       {"-l 2", "--allow=0000:3b:00.0", "--allow=0000:3b:00.1"}, {}},
      {"[2]", nullptr, false, 39, {"-l 2"}, {"--iova-mode=pa"}},
      {"[2]", nullptr, false, 0, {"-l 2"}, {"--iova-mode=pa"}},  // no readable IOMMU counts as narrow
      {"[2]", nullptr, true, 48, {"-l 2"}, {"--iova-mode=pa"}},
      {"[2]", nullptr, true, 39, {"-l 2"}, {"--iova-mode=pa", "--iova-mode=pa"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = {"ulex", "--no-shconf"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), logs.begin(), logs.end());
    want.insert(want.end(), c.iova.begin(), c.iova.end());
    std::vector<std::string> tail = Tail(4242);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(Vector(c.cores, c.allow, c.noiommu, c.width, 4242), want) << c.cores << " width " << c.width;
  }
}

TEST(UlexEalVectorTest, NoCoreListGivesNoVector) {
  int argc = -1;
  EXPECT_EQ(ulex_build_eal_argv(nullptr, nullptr, false, 48, 1, &argc), nullptr);
}

TEST(UlexCoreListTest, TheCpuSetSkipsTheFirstCharacterAndIgnoresCpusAbove1023) {
  struct Case {
    const char* list;
    std::vector<int> cpus;
  } cases[] = {
      {"[2,3,4]", {2, 3, 4}},
      {"[7]", {7}},
      {"[2,1023,1024,5000]", {2, 1023}},
      {"12,3", {2, 3}},  // neither "-" nor "[": one character is skipped all the same
      {"", {}},
  };
  for (const Case& c : cases) {
    cpu_set_t set;
    ulex_parse_core_list(c.list, &set);
    std::vector<int> got;
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &set)) got.push_back(i);
    EXPECT_EQ(got, c.cpus) << c.list;
  }
}

class UlexSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yv_set_sys_root(sys_.root().c_str());
    ulex_set_bus_info_fn(&UlexSysfsTest::BusInfo);
    bus_ = {{"eth0", "0000:3b:00.0"}, {"eth1", "0000:3b:00.1"}, {"eth2", "0000:5e:00.0"}};
  }
  void TearDown() override {
    ulex_set_bus_info_fn(nullptr);
    yv_set_sys_root("");
  }
  // An RDMA device whose "device" link ends in the PCI address.
  void RdmaDevice(const std::string& name, const std::string& bdf) {
    namespace fs = std::filesystem;
    std::string devdir = sys_.root() + "/sys/devices/pci0000:3a/" + bdf;
    fs::create_directories(devdir + "/infiniband/" + name);
    fs::create_directories(sys_.root() + "/sys/class/infiniband");
    fs::create_directory_symlink(devdir + "/infiniband/" + name, sys_.root() + "/sys/class/infiniband/" + name);
    fs::create_directory_symlink("../../" + bdf, devdir + "/infiniband/" + name + "/device");
  }
  static int BusInfo(const char* ifname, char* out, size_t size) {
    auto it = bus_.find(ifname);
    if (it == bus_.end()) return -1;
    snprintf(out, size, "%s", it->second.c_str());
    return 0;
  }
  SysTree sys_;
  static std::map<std::string, std::string> bus_;
};
std::map<std::string, std::string> UlexSysfsTest::bus_;

TEST_F(UlexSysfsTest, TheIommuWidthIsTheSmallestOfTheDmarEntries) {
  EXPECT_EQ(ulex_iommu_min_width(), 0) << "no directory";
  // Width = bits 16..21 of the capability + 1: 0x2f -> 48, 0x26 -> 39.
  sys_.Write("/sys/devices/virtual/iommu/dmar0/intel-iommu/cap", "2f0000\n");
  EXPECT_EQ(ulex_iommu_min_width(), 48);
  sys_.Write("/sys/devices/virtual/iommu/other/intel-iommu/cap", "260000\n");
  EXPECT_EQ(ulex_iommu_min_width(), 48) << "only dmar entries count";
  sys_.Write("/sys/devices/virtual/iommu/dmar1/intel-iommu/cap", "260000\n");
  EXPECT_EQ(ulex_iommu_min_width(), 39);
}

TEST_F(UlexSysfsTest, ABondOfTwoRdmaSlavesAllowsBothAndOtherSlavesNone) {
  RdmaDevice("mlx5_0", "0000:3b:00.0");
  RdmaDevice("mlx5_1", "0000:3b:00.1");
  char rdma[1024];
  ulex_rdma_bdf_list(rdma, sizeof(rdma));
  EXPECT_NE(std::string(rdma).find("0000:3b:00.0,"), std::string::npos);
  EXPECT_NE(std::string(rdma).find("0000:3b:00.1,"), std::string::npos);

  sys_.Write("/proc/net/bonding/bond0",
             "Bonding Mode: IEEE 802.3ad\n\nSlave Interface: eth0\nMII Status: up\n\n"
             "Slave Interface: eth1\nMII Status: up\n");
  sys_.Write("/proc/net/bonding/bond1", "Slave Interface: eth2\n");
  char allow[68] = {0};
  EXPECT_EQ(ulex_allow_for_interface("bond0", true, rdma, allow, sizeof(allow)), 2);
  EXPECT_STREQ(allow, "0000:3b:00.0,0000:3b:00.1,");
  EXPECT_EQ(ulex_allow_for_interface("bond0", true, rdma, allow, sizeof(allow)), 0) << "listed once";

  char other[68] = {0};
  EXPECT_EQ(ulex_allow_for_interface("bond1", true, rdma, other, sizeof(other)), 0);
  EXPECT_STREQ(other, "");
  EXPECT_EQ(ulex_allow_for_interface("eth0", false, rdma, other, sizeof(other)), 1);
  EXPECT_STREQ(other, "0000:3b:00.0,");

  LogCapture log;
  EXPECT_EQ(ulex_allow_for_interface("bond9", true, rdma, other, sizeof(other)), -1);
  EXPECT_TRUE(log.Contains("failed to open the file about bond configure.<"));

  // The list stays shorter than its capacity (34 bytes per device).
  char small[20] = {0};
  EXPECT_EQ(ulex_allow_for_interface("bond0", true, rdma, small, sizeof(small)), 1);
  EXPECT_STREQ(small, "0000:3b:00.0,");
}

// A context as UlexInitCtx reads it: a core list, the DPDK flag, no devices.
class UlexInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ulex_conf_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("YV_ULEX_CONF_DIR", dir_.c_str(), 1);
    ctx_.ulex_cpu = cpu_;
    ctx_.ulex_init_dpdk = 1;
  }
  void TearDown() override {
    unsetenv("YV_ULEX_CONF_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  char cpu_[8] = "[2,3]";
  yv_ctx ctx_{};
};

TEST_F(UlexInitTest, WithoutTheConfigurationFileDpdkIsNeverStarted) {
  LogCapture log;
  EXPECT_EQ(UlexInitCtx(&ctx_), YV_ERR_INVALID_PARAM);
  EXPECT_EQ(log.Count("The configuration file of ulex is missing.\n"), 1);
  EXPECT_FALSE(log.Contains("[DPDK EAL parameters: "));
  EXPECT_EQ(ctx_.priv[YV_PRIV_USER_TCP], nullptr) << "nothing is left behind";
}

TEST_F(UlexInitTest, EntryParametersAreChecked) {
  LogCapture log;
  EXPECT_EQ(UlexInitCtx(nullptr), YV_ERR_INVALID_PARAM);
  EXPECT_TRUE(log.Contains("Invalid entry parameter.<ctx:"));
  ctx_.ulex_cpu = nullptr;
  EXPECT_EQ(UlexInitCtx(&ctx_), YV_ERR_INVALID_PARAM);
  EXPECT_TRUE(log.Contains("Invalid entry parameter.<corelist:"));
  EXPECT_EQ(UlexExitCtx(nullptr), YV_ERR_INVALID_PARAM);
  EXPECT_EQ(UlexExitCtx(&ctx_), 0) << "a context ulex never started";
}

// With the EAL already started (as by the process's own user) and a configuration present, the context
// starts the stack, meets EALREADY, gives each worker its record, restores the caller's affinity and goes
// away again.
TEST_F(UlexInitTest, OverAStartedEalTheStackStartsAndTheExitUndoesIt) {
  namespace eal = tcpstack::testing;
  eal::EalOptions opts;
  opts.vdevs = {"net_null0"};
  ASSERT_EQ(eal::StartEal(opts), 0);
  tcpstack::testutil::StackConfDir conf("198.18.0.1", 24, "net_null0");
  setenv("YV_ULEX_CONF_DIR", conf.dir().c_str(), 1);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
  yv_worker workers[2]{};
  ctx_.workers = workers;
  ctx_.worker_num = 2;
  snprintf(cpu_, sizeof(cpu_), "[2]");

  ASSERT_EQ(yv_hooks_init(&ctx_), 0);
  LogCapture log;
  int ret = UlexInitCtx(&ctx_);
  std::string text;
  for (const LogCapture::Line& l : log.Lines()) text += l.text;
  ASSERT_EQ(ret, 0) << text;
  EXPECT_TRUE(log.Contains("[DPDK EAL parameters:  ulex --no-shconf -l 2 "));
  EXPECT_EQ(log.Count("DPDK already initialized\n"), 1);
  EXPECT_TRUE(log.Contains("ulex context init successfully.<ulex_wrk_priv:"));
  for (yv_worker& w : workers) {
    auto* tp = static_cast<TcpWrkPriv_t*>(w.priv[YV_PRIV_USER_TCP]);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->core, 0xFFFF);
    EXPECT_TRUE(CPU_ISSET(2, &tp->cores));
    EXPECT_EQ(CPU_COUNT(&tp->cores), 1);
    EXPECT_NE(tp->msg_ring, nullptr);
    EXPECT_NE(tp->net_impl, nullptr);
  }
  cpu_set_t after;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));

  EXPECT_EQ(UlexExitCtx(&ctx_), 0);
  EXPECT_TRUE(log.Contains("ulex context exit successfully.\n"));
  EXPECT_EQ(ctx_.priv[YV_PRIV_USER_TCP], nullptr);
  for (yv_worker& w : workers) EXPECT_EQ(w.priv[YV_PRIV_USER_TCP], nullptr);
  yv_hooks_clean(&ctx_);
}

}  // namespace
}  // namespace quarn::tarn::transport
