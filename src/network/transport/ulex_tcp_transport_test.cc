// The ulex transport in one process: the DPDK argument vector, the core list, the PCI allow list from sysfs
// and procfs fixtures, the configuration check that comes before DPDK, and a context over a net_null stack
// (nothing answers on its wire): workers off the core list, the exit, a channel whose connection never
// completes. Traffic between two stacks is in netns/ulex_netns_test.cc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/transport/posix_peer_testutil.h"
#include "network/transport/tcp_internal.h"
#include "network/transport/transport_testutil.h"
#include "network/transport/ulex_testutil.h"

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

// The real tables, no EAL and no "phtcp.conf": ulex alone leaves nothing (-1700); beside POSIX the context
// runs without it (-1759), and an endpoint that asks for ulex carries its messages over POSIX.
class UlexMissingConfTest : public UlexInitTest {
 protected:
  static void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; i++) ReturnMem(&msgs[i]);
    g_received += count;
  }
  static int g_received;
};
int UlexMissingConfTest::g_received = 0;

TEST_F(UlexMissingConfTest, UlexAloneFailsWithoutStartingDpdkAndBesidePosixGivesWayToIt) {
  testutil::LogCapture log;
  InitOptions o = testutil::GoodOptions(YV_TRANSPORT_ULEX_MASK);
  EXPECT_EQ(YvInit(&o, testutil::kGoodMask), YV_ERR_NOT_INIT);
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(log.Count("The configuration file of ulex is missing.\n"), 1);

  o = testutil::GoodOptions(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK);
  ASSERT_EQ(YvInit(&o, testutil::kGoodMask), YV_ERR_ULEX_REPLACED);
  EXPECT_FALSE(log.Contains("[DPDK EAL parameters: "));
  std::vector<char> mem(2u * 2 * 1024 * (256 + 16896) + (16u << 20));
  ASSERT_GE(RegisterMems(mem.data(), mem.size()), 0);
  RegisterReceiveCallback(0, 0xFFFF, &UlexMissingConfTest::OnRecv);
  g_received = 0;
  for (uint16_t w = 0; w < 2; w++) {
    WorkerInitOptions wo{YV_SERVICE_CLIENT | YV_SERVICE_SERVER};
    ASSERT_EQ(YvWorkerInit(w, &wo), 0);
  }
  EntityAddrT addr{};
  inet_pton(AF_INET, "127.0.0.1", addr.ip);
  addr.port = htons(testutil::RefusedPort());
  ASSERT_EQ(StartServer(&addr, 2, nullptr, nullptr), 0);
  ConnOptions co{1, YV_TRANSPORT_ULEX_MASK};
  uint64_t conn = OpenConnection(&addr, &co, nullptr, nullptr);
  ASSERT_NE(conn, 0u);
  yv_ctx* ctx = get_yv_ctx();
  std::string meta(ctx->meta_block, 'm');
  iovec iov[1] = {{meta.data(), testutil::kPeerMetaLen}};
  BufVectorT msg{iov, 1};
  Mode mode{0, 0, 0};
  auto pump = [] {
    for (uint16_t w = 0; w < 2; w++) {
      PollCompletion(w, YV_SERVICE_CLIENT, 0, 128);
      PollCompletion(w, YV_SERVICE_SERVER, 0, 128);
    }
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int sent = 0, ret = -1;
  while ((ret = SendMessage(conn, 0, &msg, 1, &mode, nullptr, &sent)) != 0 && std::chrono::steady_clock::now() < deadline)
    pump();
  if (ret != 0)
    for (const testutil::LogCapture::Line& l : log.Lines()) fprintf(stderr, "%s", l.text.c_str());
  ASSERT_EQ(ret, 0);
  while (g_received == 0 && std::chrono::steady_clock::now() < deadline) pump();
  EXPECT_EQ(g_received, 1);
  EXPECT_EQ(yv_ep_from_handle(ctx, conn)->transport_type, YV_TRANSPORT_POSIX);
  for (uint16_t w = 0; w < 2; w++) YvWorkerExit(w);
  YvExit();
}

// A context whose ulex transport runs over a net_null stack at 198.18.9.1, with one worker on a thread of its
// own; control connections go over the kernel's loopback.
class UlexContextTest : public testutil::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cpus_ = testutil::AllowedCpus();
    ASSERT_FALSE(cpus_.empty());
  }
  void TearDown() override {
    if (get_yv_ctx() != nullptr && worker_ != nullptr) worker_->Run([] { YvWorkerExit(0); });
    EndpointTest::TearDown();
    worker_.reset();
    env_.reset();
  }
  int InitUlex(uint8_t transport, const std::string& cores) {
    env_ = std::make_unique<testutil::UlexStackEnv>(std::vector<std::string>{"net_null0"}, "198.18.9.1", "net_null0");
    if (env_->eal() != 0) return env_->eal();
    int ret = testutil::UlexYvInit(transport, cores, "198.18.9.1");
    ctx_ = get_yv_ctx();
    if (ret == 0) {
      mem_.assign((yv_wr_total_num(ctx_, 0) + yv_wr_total_num(ctx_, 1)) * (ctx_->meta_block + ctx_->raw_len) +
                      (4u << 20),
                  0);
      EXPECT_GE(RegisterMems(mem_.data(), mem_.size()), 0);
      RegisterSendCallback(0, &UlexContextTest::OnSend);
      g_self = this;
    }
    return ret;
  }
  int InitWorker(int cpu, uint16_t service) {
    worker_ = std::make_unique<testutil::PinnedThread>(cpu);
    int ret = -1;
    worker_->Run([&] {
      WorkerInitOptions wo{service};
      ret = YvWorkerInit(0, &wo);
    });
    return ret;
  }
  TcpWrkPriv_t* Priv() { return tcp_wrk_priv(&ctx_->workers[0], YV_PRIV_USER_TCP); }
  // Polls the worker on its thread until pred holds (checked there) or timeout_ms pass.
  bool PumpUntil(const std::function<bool()>& pred, int timeout_ms = 5000) {
    bool ok = false;
    worker_->Run([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!(ok = pred()) && std::chrono::steady_clock::now() < deadline) {
        PollCompletion(0, YV_SERVICE_CLIENT, 0, 128);
        PollCompletion(0, YV_SERVICE_SERVER, 0, 128);
      }
    });
    return ok;
  }
  std::vector<int32_t> SendResults(uintptr_t id) {
    std::lock_guard<std::mutex> l(mu_);
    return sent_[id];
  }
  size_t SendResultCount() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& [k, v] : sent_) n += v.size();
    return n;
  }

  std::vector<int> cpus_;
  std::unique_ptr<testutil::UlexStackEnv> env_;
  std::unique_ptr<testutil::PinnedThread> worker_;
  std::vector<char> mem_;

 private:
  static void OnSend(uint64_t, void* c, uint32_t ret) {
    std::lock_guard<std::mutex> l(g_self->mu_);
    g_self->sent_[reinterpret_cast<uintptr_t>(c)].push_back(static_cast<int32_t>(ret));
  }
  static UlexContextTest* g_self;
  std::mutex mu_;
  std::map<uintptr_t, std::vector<int32_t>> sent_;
};
UlexContextTest* UlexContextTest::g_self = nullptr;

TEST_F(UlexContextTest, AWorkerOffTheCoreListInitialisesButNeverListensAndItsPollersDoNothing) {
  if (std::find(cpus_.begin(), cpus_.end(), 7) == cpus_.end()) GTEST_SKIP() << "CPU 7 is not ours";
  ASSERT_EQ(InitUlex(YV_TRANSPORT_ULEX_MASK, "[2,3]"), 0);
  ASSERT_EQ(InitWorker(7, YV_SERVICE_CLIENT | YV_SERVICE_SERVER), 0);
  EXPECT_EQ(log_.Count("ulex work id 0 isn't bind the valid core <7>.\n"), 1);
  TcpWrkPriv_t* tp = Priv();
  EXPECT_EQ(tp->core, 7);
  EXPECT_EQ(tp->sock_ctx, nullptr);
  EXPECT_EQ(tp->listen_port, 0);
  EXPECT_EQ(tp->listen[0], nullptr);
  worker_->Run([&] {
    yv_worker* wk = &ctx_->workers[0];
    for (int d = 0; d < 2; d++) {
      EXPECT_EQ(UlexRunStack(ctx_, wk, d, nullptr, 128), 0);
      EXPECT_EQ(UlexPollSockGroup(ctx_, wk, d, nullptr, 128), 0);
      EXPECT_EQ(UlexThreadMsgRunBatch(ctx_, wk, d, nullptr, 128), 0);
    }
    EXPECT_EQ(PollCompletion(0, YV_SERVICE_SERVER, 0, 128), 0);
  });
  EXPECT_EQ(tp->groups[0], nullptr);
  EXPECT_EQ(tp->groups[1], nullptr);
}

// A worker that still listens when the library goes: the exit closes its sockets and gives its port back,
// so that its stack context drains and is destroyed; the caller's affinity is what it was.
TEST_F(UlexContextTest, TheExitDestroysEveryStackContextAndKeepsTheCallersAffinity) {
  const int cpu = cpus_[0];
  ASSERT_EQ(InitUlex(YV_TRANSPORT_ULEX_MASK, "[" + std::to_string(cpu) + "]"), 0);
  ASSERT_EQ(InitWorker(cpu, YV_SERVICE_CLIENT | YV_SERVICE_SERVER), 0);
  TcpWrkPriv_t* tp = Priv();
  ASSERT_NE(tp->sock_ctx, nullptr);
  EXPECT_NE(tp->listen_port, 0);
  ASSERT_NE(tp->listen[0], nullptr);
  EXPECT_TRUE(log_.Contains("successful listening on wrk0, 198.18.9.1:"));
  std::vector<char> dump(32768);
  int used = 0;
  worker_->Run([&] { used = YvDumpWorkerStat(dump.data(), static_cast<int>(dump.size())); });  // the worker's own
  ASSERT_GT(used, 0);
  EXPECT_NE(std::string(dump.data()).find("work[0] ulex tcp_flow:0,borrow_wr_cnt:"), std::string::npos);
  cpu_set_t before, after;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
  YvExit();
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_EQ(log_.Count("ulex context exit successfully.\n"), 1);
  EXPECT_FALSE(log_.Contains("stack contexts that still hold sockets")) << "a context was left behind";
}

// The server of a raw control connection answers the client's load-balance message for one ulex worker at
// 198.18.9.2: the client's channel then connects through the net_null stack, and never gets there.
class UlexUnansweredTest : public UlexContextTest {
 protected:
  uint64_t OpenToRawPeer() {
    uint64_t conn = AnswerRawPeer();
    if (conn == 0) return 0;
    EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&Priv()->tcp_flow, __ATOMIC_ACQUIRE) == 1; }));
    return conn;
  }
  // The endpoint, once the peer has answered; its worker has not yet run the connect.
  uint64_t AnswerRawPeer() {
    uint64_t conn = OpenUnanswered();
    if (conn != 0) Answer();
    return conn;
  }
  // The endpoint, whose load-balance message the peer has read and not yet answered.
  uint64_t OpenUnanswered() {
    int cpu = cpus_[0];
    EXPECT_EQ(InitUlex(YV_TRANSPORT_ULEX_MASK, "[" + std::to_string(cpu) + "]"), 0);
    EXPECT_EQ(InitWorker(cpu, YV_SERVICE_CLIENT), 0);
    uint64_t conn = 0;
    worker_->Run([&] { conn = Open(listener_.port(), 1, YV_TRANSPORT_ULEX_MASK); });
    EXPECT_NE(conn, 0u);
    peer_ = listener_.Accept();
    EXPECT_NE(peer_, nullptr);
    if (peer_ == nullptr) return 0;
    std::string hdr = peer_->Read(16);
    lb_ = hdr + peer_->Read(testutil::Le32(hdr, 12) - 16);
    EXPECT_EQ(static_cast<uint8_t>(lb_[20]), YV_TRANSPORT_ULEX) << "the client asks for ulex";
    return conn;
  }
  // The peer's answer: one worker, a server listening at 198.18.9.2:5000.
  void Answer() {
    std::string rec(TCP_SETUP_LEN, '\0');
    rec[0] = YV_TRANSPORT_ULEX;
    uint16_t len = TCP_SETUP_LEN;
    memcpy(&rec[2], &len, 2);
    inet_pton(AF_INET, "198.18.9.2", &rec[4]);
    uint16_t wrk[3] = {5000, 0, YV_SERVICE_SERVER};
    memcpy(&rec[260], wrk, sizeof(wrk));
    peer_->Send(testutil::CtrlLb(YV_TRANSPORT_ULEX, static_cast<uint8_t>(lb_[21]), 1, 1, YV_TRANSPORT_ULEX_MASK, rec));
  }
  // The ulex post_send on the channel, as SendMessage makes it once the endpoint is usable (it is not: its
  // one channel never connects).
  int Post(TcpSock_t* ch, uint32_t seq) {
    if (metas_.size() <= seq) metas_.resize(seq + 1);
    metas_[seq].assign(ctx_->meta_block, 0);
    char* meta = metas_[seq].data();
    testutil::FillPatternMeta(meta, seq, 0, 0);
    auto* desc = reinterpret_cast<yv_send_desc*>(meta + ctx_->send_desc_off);
    desc->send_ctx = reinterpret_cast<void*>(uintptr_t{seq} + 1);
    iovec iov[1] = {{meta, testutil::kPeerMetaLen}};
    BufVectorT msg{iov, 1};
    Mode mode{0, 0, 0};
    int ret = -1;
    worker_->Run([&] { ret = UlexSendMessage(ctx_, &ctx_->workers[0], &ch->head, desc, &msg, &mode); });
    return ret;
  }
  // One poll of the worker in the client domain with `inside` run on the worker right after the poll's job
  // poller (the poll then ends and records its quiescent point); false when it never ran.
  bool PollRunningAfterItsJobs(const std::function<void()>& inside);
  // Freed channels of the ulex transport so far.
  int Freed() {
    int n = 0;
    for (const testutil::LogCapture::Line& l : log_.Lines())
      if (l.text.find(" ulex channel ") != std::string::npos && l.text.find("totally free") != std::string::npos) n++;
    return n;
  }

  testutil::RawListener listener_;
  std::unique_ptr<testutil::RawPeer> peer_;
  std::string lb_;  // the client's load-balance message
  std::vector<std::string> metas_;
};

TEST_F(UlexUnansweredTest, ThirtyThreePendingMessagesRefuseTheNextAndTheCloseCompletesEachOnce) {
  uint64_t conn = OpenToRawPeer();
  ASSERT_NE(conn, 0u);
  TcpWrkPriv_t* tp = Priv();
  ASSERT_FALSE(yv_list_empty(&tp->connecting));
  TcpSock_t* ch = YV_CONTAINER_OF(tp->connecting.next, TcpSock_t, connecting);
  EXPECT_EQ(tcp_state(ch), YV_CH_STATE_INIT);
  EXPECT_EQ(ch->head.kind, YV_CH_ULEX);
  for (uint32_t seq = 0; seq < 33; seq++) ASSERT_EQ(Post(ch, seq), 0) << seq;
  EXPECT_EQ(ch->pending, 33u);
  EXPECT_EQ(Post(ch, 33), YV_ERR_HW_SEND) << "a ulex channel's full queue is a failed send, not a full SQ";
  EXPECT_EQ(ch->pending, 33u) << "nothing was queued";
  EXPECT_EQ(SendResultCount(), 0u);
  worker_->Run([&] { EXPECT_EQ(CloseConnection(conn), 0); });
  ASSERT_TRUE(PumpUntil([&] { return SendResultCount() == 33; }));
  for (uint32_t seq = 0; seq < 33; seq++) EXPECT_EQ(SendResults(seq + 1), std::vector<int32_t>{YV_ERR_CONN_CLOSED});
  EXPECT_TRUE(SendResults(34).empty());
}

// The stack may still name a closed channel's record for a while: it is freed no sooner than 5000 ms after it
// became closed. The library clock stands still from before the close and moves only where this test moves
// it, so the 4.5 s it checks are 4.5 s of that clock however long the passes take for real.
TEST_F(UlexUnansweredTest, AClosedChannelIsFreedNoSoonerThanFiveSecondsAfterItClosed) {
  uint64_t conn = OpenToRawPeer();
  ASSERT_NE(conn, 0u);
  TcpSock_t* ch = YV_CONTAINER_OF(Priv()->connecting.next, TcpSock_t, connecting);
  FreezeClock();
  const int64_t start = frozen_ns();
  worker_->Run([&] { EXPECT_EQ(CloseConnection(conn), 0); });
  ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&ch->head.state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CLOSED; }));
  const int64_t closed_at = static_cast<int64_t>(ch->head.state_time);
  ASSERT_EQ(closed_at, start);
  // Worker polls and library passes with the clock `ms` after the close (and the few microseconds the passes
  // move it on).
  auto passes_at = [&](int64_t ms) {
    SetFrozenClock(closed_at + ms * 1000000);
    for (int i = 0; i < 3; i++) {
      PumpUntil([] { return false; }, 10);
      WaitPasses();
    }
  };
  passes_at(0);
  EXPECT_EQ(Freed(), 0);
  passes_at(4500);
  EXPECT_EQ(Freed(), 0) << "freed 4.5 s after it closed";
  SetFrozenClock(closed_at + 5000 * 1000000LL);
  ASSERT_TRUE(WaitFor([&] {
    PumpUntil([] { return false; }, 10);
    return Freed() == 1;
  }));
}

// The application closes the connection while its worker connects the channel: the new channel reaches an
// endpoint that is already closing, and its close waits in the worker's ring. The worker then stops polling and
// the library exits without YvWorkerExit: that close runs while the endpoint still exists (it reads it), and
// the endpoint and the channel are freed.
TEST_F(UlexUnansweredTest, TheExitRunsAQueuedCloseBeforeItFreesTheEndpoint) {
  uint64_t conn = AnswerRawPeer();
  ASSERT_NE(conn, 0u);
  ASSERT_TRUE(WaitFor([&] { return yv_ring_count(Priv()->msg_ring) == 1; })) << "the connect is queued";
  yv_ep* ep = Gated([&] { return yv_ep_from_handle(ctx_, conn); });
  ASSERT_NE(ep, nullptr);
  PauseConnectionThread();  // the new channel's request to join its endpoint waits
  ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&Priv()->tcp_flow, __ATOMIC_ACQUIRE) == 1; }));
  close_connection_internal(ctx_, ep);
  ResumeConnectionThread();
  WaitPasses();
  EXPECT_EQ(yv_ring_count(Priv()->msg_ring), 1u) << "the channel's close waits for the worker";
  YvExit();
  EXPECT_EQ(log_.Count("ulex context exit successfully.\n"), 1);
  EXPECT_EQ(Freed(), 1);
  EXPECT_FALSE(log_.Contains("still has channels at exit"));
  EXPECT_FALSE(log_.Contains("calls queued"));
}

// What a POST_POLLER hook does once, on the worker, right after the worker's job poller ran in a poll of the
// client domain (the poll then ends and records its quiescent point).
std::function<void()> g_after_jobs;

int AfterJobs(void*, void*, void* poller, void* domain, void*) {
  auto* p = static_cast<yv_poller*>(poller);
  if (p != nullptr && p->fn == UlexThreadMsgRunBatch && *static_cast<int*>(domain) == 0 && g_after_jobs) {
    std::function<void()> fn = std::move(g_after_jobs);
    g_after_jobs = nullptr;
    fn();
  }
  return YV_HOOK_CONTINUE;
}

bool UlexUnansweredTest::PollRunningAfterItsJobs(const std::function<void()>& inside) {
  const yv_hook_t hook{AfterJobs, YV_HOOK_TYPE_POST_POLLER, 200};
  if (yv_hooks_register(&hook, 1) != 0) return false;
  bool ran = false;
  g_after_jobs = [&] {
    inside();
    ran = true;
  };
  worker_->Run([&] { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); });
  PauseConnectionThread();
  yv_hooks_deregister(&hook, 1);
  ResumeConnectionThread();
  return ran;
}

// The connection thread queues a channel's close while the worker is inside a poll whose job poller has already
// run: the channel reached an endpoint that is closing, and that endpoint has no other channel. The poll's end
// closes the grace period of whatever was queued for its free meanwhile; the close runs only in the next poll
// and reads the endpoint, which must still be there.
TEST_F(UlexUnansweredTest, ACloseQueuedDuringAPollKeepsItsEndpointUntilTheCloseRuns) {
  uint64_t conn = AnswerRawPeer();
  ASSERT_NE(conn, 0u);
  ASSERT_TRUE(WaitFor([&] { return yv_ring_count(Priv()->msg_ring) == 1; })) << "the connect is queued";
  yv_ep* ep = Gated([&] { return yv_ep_from_handle(ctx_, conn); });
  ASSERT_NE(ep, nullptr);
  PauseConnectionThread();  // the new channel's request to join its endpoint waits
  ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&Priv()->tcp_flow, __ATOMIC_ACQUIRE) == 1; }));
  close_connection_internal(ctx_, ep);
  ASSERT_TRUE(PollRunningAfterItsJobs([&] {
    // The connection thread hands the channel's close to the worker and ticks the closing endpoint.
    ResumeConnectionThread();
    WaitPasses();
  }));
  EXPECT_EQ(yv_ring_count(Priv()->msg_ring), 1u) << "the close waits for the next poll";
  WaitPasses();  // deferred frees whose grace period that poll ended
  EXPECT_FALSE(Released(conn)) << "the endpoint went before the close that names it ran";
  worker_->Run([&] { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); });
  EXPECT_EQ(yv_ring_count(Priv()->msg_ring), 0u);
  EXPECT_EQ(__atomic_load_n(&Priv()->tcp_flow, __ATOMIC_ACQUIRE), 0u) << "the channel is closed";
}

// The connection thread queues the channel's connect while the worker is inside a poll whose job poller has
// already run, and the application closes the connection at once: the endpoint has no channel yet. The poll's
// end closes the grace period of whatever was queued for its free meanwhile; the connect runs only in the next
// poll and reads the endpoint, which must still be there. It makes no channel, and the endpoint then goes.
TEST_F(UlexUnansweredTest, AConnectQueuedDuringAPollKeepsItsEndpointUntilTheConnectRuns) {
  uint64_t conn = OpenUnanswered();
  ASSERT_NE(conn, 0u);
  PauseConnectionThread();  // the answer waits
  Answer();
  ASSERT_TRUE(PollRunningAfterItsJobs([&] {
    ResumeConnectionThread();  // takes the answer and hands the connect to the worker
    ASSERT_TRUE(WaitFor([&] { return yv_ring_count(Priv()->msg_ring) == 1; })) << "the connect is queued";
    EXPECT_EQ(CloseConnection(conn), 0);
    WaitPasses();  // the closed endpoint's ticks
  }));
  EXPECT_EQ(yv_ring_count(Priv()->msg_ring), 1u) << "the connect waits for the next poll";
  WaitPasses();  // deferred frees whose grace period that poll ended
  EXPECT_FALSE(Released(conn)) << "the endpoint went before the connect that names it ran";
  worker_->Run([&] { PollCompletion(0, YV_SERVICE_CLIENT, 0, 128); });
  EXPECT_EQ(yv_ring_count(Priv()->msg_ring), 0u);
  EXPECT_EQ(__atomic_load_n(&Priv()->tcp_flow, __ATOMIC_ACQUIRE), 0u) << "a closing endpoint gets no channel";
  WaitPasses();
  EXPECT_TRUE(Released(conn)) << "the endpoint outlived the connect";
}

}  // namespace
}  // namespace quarn::tarn::transport
