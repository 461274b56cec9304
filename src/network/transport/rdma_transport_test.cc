// The shared RDMA machinery on the fake device: the GID scan, opening and capability checks, memory
// registration with on-demand windows, key and SGE lookups, and asynchronous device events; plus the fake
// device's own queue pairs, sends and reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "network/transport/fake_verbs_testutil.h"
#include "network/transport/internal.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/transport_testutil.h"
#include "network/transport/yv_eventfd.h"

namespace quarn::tarn::transport {
namespace {

using testutil::ContextTest;
using testutil::FakeVerbs;
using testutil::kGoodMask;
using testutil::RdmaOptions;

std::array<uint8_t, 16> Ip4(const char* text) {
  std::array<uint8_t, 16> ip{};
  inet_pton(AF_INET, text, ip.data());
  return ip;
}

std::array<uint8_t, 16> Ip6(const char* text) {
  std::array<uint8_t, 16> ip{};
  inet_pton(AF_INET6, text, ip.data());
  return ip;
}

// The port attributes come from GoodPort, so a test that uses this varies the GID table alone. A
// GID's place in the vector is its index in the table.
FakeVerbs::Port PortWith(std::vector<FakeVerbs::Gid> gids) {
  return {FakeVerbs::GoodPort(), std::move(gids)};
}

// ---- the test transport of type 0: this code's device, memory and CQ functions --------------------------

yv_transport_ops g_ops;

// Brings up each device in the order the steps depend on: the scan turns the IP address into a
// device name, port and GID index, the open uses that name, and the capability check needs the
// opened context. The first failure is returned unchanged, which is how codes such as -1744 or -1
// come out of YvInit in the tests below. The health check starts after the last device is up.
int TestInitCtx(yv_ctx* ctx) {
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev* dev = &ctx->devs[i];
    auto* rdev = static_cast<yv_rdma_dev_t*>(calloc(1, sizeof(yv_rdma_dev_t)));
    rdev->owner = dev;
    // The entry is hung on the device before any step that can fail, so that TestExitCtx can find
    // a half-opened device and release it.
    dev->rdma[YV_PRIV_RC] = rdev;
    if (get_ib_device_by_ip_addr(dev->name, &rdev->port, &rdev->gid_idx, dev->addr) != 0) return -1;
    int ret = yv_rdma_init_dev(ctx, dev->name, rdev);
    if (ret != 0) return ret;
    ret = yv_rdma_check_dev_cap(ctx, rdev->context);
    if (ret != 0) return ret;
  }
  yv_rdma_health_check_init(ctx);
  return 0;
}

// Undoes TestInitCtx in reverse: the health check stops before the devices it reports on are taken
// down. The entry came from calloc, hence free, and the slot is cleared so that no pointer to
// freed memory stays behind.
void TestExitCtx(yv_ctx* ctx) {
  yv_rdma_health_check_clean(ctx);
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    auto* rdev = static_cast<yv_rdma_dev_t*>(ctx->devs[i].rdma[YV_PRIV_RC]);
    yv_rdma_clean_dev(ctx, rdev);
    free(rdev);
    ctx->devs[i].rdma[YV_PRIV_RC] = nullptr;
  }
}

// The library call builds the CQ, and the slot function adds the two fields that tie it to its
// user: the ops table and the domain. TxCqs filters on that domain later. A null CQ is passed on
// as the failure result.
void* TestCreateTxCq(yv_ctx* ctx, yv_dev* dev, int domain) {
  yv_rdma_cq_t* cq = yv_rdma_create_tx_cq(ctx, yv_rdma_dev_of(dev, YV_RDMA_IDX_RC));
  if (cq != nullptr) {
    cq->transport = &g_ops;
    cq->domain = static_cast<uint16_t>(domain);
  }
  return cq;
}
void* TestCreateRxCq(yv_ctx* ctx, yv_dev* dev, int domain) {
  yv_rdma_cq_t* cq = yv_rdma_create_rx_cq(ctx, yv_rdma_dev_of(dev, YV_RDMA_IDX_RC));
  if (cq != nullptr) {
    cq->transport = &g_ops;
    cq->domain = static_cast<uint16_t>(domain);
  }
  return cq;
}

// Guards the event list and the QP table, because the channel callbacks that use them can run on
// the connection thread while a test reads or fills them. It is not recursive, so a test must let
// go of it before calling anything that ends in TestChCtrl or TestTransferChState.
std::mutex g_events_mu;
std::vector<std::pair<yv_channel*, int>> g_ch_events;
std::map<yv_channel*, void*> g_qps;  // guarded by g_events_mu
// Answers just the QP query, from the table the test filled. A channel without an entry gets a
// null QP and still a result of 0, because operator[] inserts an empty value for it.
int TestChCtrl(yv_ctx*, int op, yv_channel* ch, void* arg) {
  if (op != YV_RDMA_CH_CTRL_QUERY_QP) return -1;
  std::lock_guard<std::mutex> lock(g_events_mu);
  static_cast<ibv_qp**>(arg)[0] = static_cast<ibv_qp*>(g_qps[ch]);
  return 0;
}
// Records the requested transition and changes nothing on the channel, so a test sees exactly
// which channels were told what, in order.
int TestTransferChState(yv_channel* ch, int event, void*) {
  std::lock_guard<std::mutex> lock(g_events_mu);
  g_ch_events.emplace_back(ch, event);
  return 0;
}
void TestDestroyTxCq(yv_ctx*, void* cq) { yv_rdma_destroy_tx_cq(static_cast<yv_rdma_cq_t*>(cq)); }
void TestDestroyRxCq(yv_ctx*, void* cq) { yv_rdma_destroy_rx_cq(static_cast<yv_rdma_cq_t*>(cq)); }
int TestRegMr(yv_ctx* ctx, yv_mr* mr) { return rdma_reg_mr(ctx, mr, YV_RDMA_IDX_RC); }
int TestDeregMr(yv_ctx* ctx, yv_mr* mr) { return rdma_dereg_mr(ctx, mr, YV_RDMA_IDX_RC); }

std::atomic<int> g_health_calls{0};
std::atomic<int> g_health_event{-1};
// Starts as a non-null marker, so that a null context delivered by the callback can be told from a
// callback that did not run.
std::atomic<void*> g_health_ctx{reinterpret_cast<void*>(1)};
void OnHealth(int event, void* context) {
  g_health_event = event;
  g_health_ctx = context;
  // Counted last: a test that waits for a count above zero then finds the event and the context
  // already stored.
  g_health_calls++;
}

// Runs the real RDMA functions against the fake device. A test adds devices first, then calls
// Init, and after that reaches the state through ctx_ and Rdev. The globals above are reset in
// SetUp because they outlive a single test.
class RdmaTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    g_health_calls = 0;
    g_health_event = -1;
    g_health_ctx = reinterpret_cast<void*>(1);
    std::lock_guard<std::mutex> lock(g_events_mu);
    g_ch_events.clear();
    g_qps.clear();
  }
  // The base teardown comes first, while the test table still sits in slot 0, so anything it shuts
  // down still goes through TestExitCtx and the CQ functions here. Only then is the slot emptied.
  void TearDown() override {
    ContextTest::TearDown();
    yv_transport_set_test_ops(0, nullptr);
  }

  // Devices mlx5_<i> carrying 10.0.0.<5 + i> at port 1, index 3 (RoCE v2), after decoys.
  void AddDevices(int n, const ibv_device_attr& attr = FakeVerbs::GoodAttr()) {
    for (int i = 0; i < n; i++) {
      std::string ip = "10.0.0." + std::to_string(5 + i);
      fake_.AddDevice("mlx5_" + std::to_string(i),
                      {PortWith({{FakeVerbs::FullGid("fe80::1"), "IB/RoCE v1"},
                                 {FakeVerbs::FullGid("fe80::1"), "RoCE v2"},
                                 {FakeVerbs::MappedGid(ip), "IB/RoCE v1"},
                                 {FakeVerbs::MappedGid(ip), "RoCE v2"}})},
                      attr);
    }
    // Written after the loop, so that the tree holds the whole set of devices. A device added
    // later is missing from it unless the test writes the tree again.
    fake_.WriteSysfs(sys_);
  }

  // Installs the test table in slot 0 and opens the library with as many devices as asked, device
  // i by the address 10.0.0.(5 + i) that AddDevices gave it. It returns YvInit's code; after a
  // failed open ctx_ is null, so Rdev must not be used then.
  int Init(int devs, uint32_t extra_mask = 0) {
    // Starting from a copy of the fake's table keeps every slot that is not replaced below
    // working. The table is global because CQs and the library hold pointers to it beyond this
    // call.
    g_ops = *fakes_.ops(0);
    g_ops.init_ctx = TestInitCtx;
    g_ops.exit_ctx = TestExitCtx;
    g_ops.create_tx_cq = TestCreateTxCq;
    g_ops.destroy_tx_cq = TestDestroyTxCq;
    g_ops.create_rx_cq = TestCreateRxCq;
    g_ops.destroy_rx_cq = TestDestroyRxCq;
    g_ops.reg_mr = TestRegMr;
    g_ops.dereg_mr = TestDeregMr;
    g_ops.transfer_ch_state = TestTransferChState;
    g_ops.ch_ctrl = TestChCtrl;
    yv_transport_set_test_ops(0, &g_ops);
    InitOptions o = RdmaOptions(YV_TRANSPORT_RC_MASK, devs, 2);
    for (int i = 0; i < devs; i++) {
      std::string ip = "10.0.0." + std::to_string(5 + i);
      // inet_pton writes four bytes for IPv4; clearing first keeps leftovers of the default
      // address out of the other twelve.
      memset(o.ip_addr[i], 0, sizeof(o.ip_addr[i]));
      inet_pton(AF_INET, ip.c_str(), o.ip_addr[i]);
    }
    o.health_cb = OnHealth;
    int ret = YvInit(&o, kGoodMask | YV_OPT_HEALTH_CB | extra_mask);
    ctx_ = get_yv_ctx();
    return ret;
  }

  yv_rdma_dev_t* Rdev(int i) { return yv_rdma_dev_of(&ctx_->devs[i], YV_RDMA_IDX_RC); }

  // Polls about once a millisecond, so the default allows roughly five seconds. The predicate can
  // run many times and must bear that. The extra call after the loop catches a condition that came
  // true during the last sleep.
  static bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000) {
    for (int i = 0; i < timeout_ms; i++) {
      if (pred()) return true;
      usleep(1000);
    }
    return pred();
  }

  FakeVerbs fake_;
  yv_ctx* ctx_ = nullptr;
};

// ---- the GID scan ----------------------------------------------------------------------------------------

struct GidCase {
  const char* name;
  std::vector<FakeVerbs::Gid> gids;
  std::array<uint8_t, 16> ip;
  int port;  // -1: no match
  // Read only when port is not -1; the cases without a match put 0 here.
  int index;
};

class GidScanTest : public RdmaTest, public ::testing::WithParamInterface<GidCase> {};

// Port 1 carries an unrelated address and port 2 the case's table, so a hit proves that the scan
// goes on to the next port. Ports count from 1 and GID indices from 0: MappedV2 is found at port
// 2, index 3, past two link-local entries and a v1 entry with the right address.
TEST_P(GidScanTest, FindsTheRoceV2GidOfTheAddress) {
  const GidCase& c = GetParam();
  fake_.AddDevice("mlx5_0", {PortWith({{FakeVerbs::FullGid("fe80::2"), "RoCE v2"}}), PortWith(c.gids)});
  fake_.WriteSysfs(sys_);
  char name[YV_DEV_NAME_LEN];
  // Filling the buffer with a non-zero byte makes the check of its last byte meaningful: the zero
  // there must have been written by the scan.
  memset(name, 'x', sizeof(name));
  uint32_t port = 0, index = 0;
  int ret = get_ib_device_by_ip_addr(name, &port, &index, c.ip.data());
  if (c.port < 0) {
    EXPECT_EQ(ret, -1);
    return;
  }
  ASSERT_EQ(ret, 0);
  EXPECT_STREQ(name, "mlx5_0");
  EXPECT_EQ(name[YV_DEV_NAME_LEN - 1], '\0');
  EXPECT_EQ(port, static_cast<uint32_t>(c.port));
  EXPECT_EQ(index, static_cast<uint32_t>(c.index));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GidScanTest,
    ::testing::Values(
        GidCase{"MappedV2",
                {{FakeVerbs::FullGid("fe80::1"), "IB/RoCE v1"},
                 {FakeVerbs::FullGid("fe80::1"), "RoCE v2"},
                 {FakeVerbs::MappedGid("10.0.0.5"), "IB/RoCE v1"},
                 {FakeVerbs::MappedGid("10.0.0.5"), "RoCE v2"}},
                Ip4("10.0.0.5"),
                2,
                3},
        GidCase{"OnlyV1", {{FakeVerbs::MappedGid("10.0.0.5"), "IB/RoCE v1"}}, Ip4("10.0.0.5"), -1, 0},
        GidCase{"LongerTypeText", {{FakeVerbs::MappedGid("10.0.0.5"), "RoCE v2x"}}, Ip4("10.0.0.5"), -1, 0},
        GidCase{"OtherIpv4", {{FakeVerbs::MappedGid("10.0.0.6"), "RoCE v2"}}, Ip4("10.0.0.5"), -1, 0},
        GidCase{"Ipv6Equal",
                {{FakeVerbs::FullGid("fd00::5"), "RoCE v2"}, {FakeVerbs::FullGid("fd00::6"), "RoCE v2"}},
                Ip6("fd00::6"),
                2,
                1},
        GidCase{
            "Ipv6NotMappedIpv4", {{FakeVerbs::FullGid("fd00::a00:5"), "RoCE v2"}}, Ip4("10.0.0.5"), -1, 0}),
    [](const ::testing::TestParamInfo<GidCase>& info) { return std::string(info.param.name); });

TEST_F(RdmaTest, GidScanSkipsAMissingIndexAndGivesUpWithoutADeviceList) {
  fake_.AddDevice("mlx5_0", {PortWith({{FakeVerbs::MappedGid("10.0.0.9"), "RoCE v2"},
                                       {FakeVerbs::MappedGid("10.0.0.5"), "RoCE v2"}})});
  fake_.WriteSysfs(sys_);
  // Index 2 exists in the directory count but not as a file: the scan goes past it.
  sys_.Write("/sys/class/infiniband/mlx5_0/ports/1/gids/x", "junk\n");
  char name[YV_DEV_NAME_LEN];
  uint32_t port = 0, index = 0;
  auto ip = Ip4("10.0.0.5");
  EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &index, ip.data()), 0);
  EXPECT_EQ(index, 1u);
  // The address is the one that has just been found, so the -1 below can come only from the
  // missing device list.
  fake_.Fail("get_device_list", ENOMEM);
  EXPECT_EQ(get_ib_device_by_ip_addr(name, &port, &index, ip.data()), -1);
  EXPECT_EQ(log_.Count("Failed to get IB devices list, errno.\n"), 1);
}

// ---- opening and capabilities ----------------------------------------------------------------------------

TEST_F(RdmaTest, OpensEveryDeviceAndClosesThemAtExit) {
  AddDevices(2);
  ASSERT_EQ(Init(2), 0);
  EXPECT_EQ(fake_.open_contexts(), 2);
  EXPECT_EQ(fake_.live_pds(), 2);
  EXPECT_STREQ(ctx_->devs[1].name, "mlx5_1");
  EXPECT_EQ(Rdev(0)->port, 1u);
  EXPECT_EQ(Rdev(0)->gid_idx, 3u);
  EXPECT_EQ(Rdev(0)->path_mtu, static_cast<uint32_t>(IBV_MTU_4096));
  EXPECT_EQ(Rdev(1)->gid.raw[15], 6);
  // The connection thread reads device events under the control gate: their descriptors must not block.
  for (const char* dev : {"mlx5_0", "mlx5_1"}) {
    EXPECT_TRUE(fcntl(fake_.context_of(dev)->async_fd, F_GETFL) & O_NONBLOCK) << dev;
  }
  // The scheduler made its CQs through the CQ slots.
  EXPECT_GT(fake_.live_cqs(), 0);
  // After this the context behind ctx_ is gone; the checks that follow ask the fake device alone.
  YvExit();
  EXPECT_EQ(fake_.open_contexts(), 0);
  EXPECT_EQ(fake_.live_pds(), 0);
  EXPECT_EQ(fake_.live_cqs(), 0);
}

// Only the first port query fails, and that one merely supplies the MTU. The expected 3 is the
// verbs value IBV_MTU_1024. The query the open cannot do without is the second one, which
// OpenFailTest makes fail.
TEST_F(RdmaTest, AFailingPortQueryLeavesMtu1024AndTheOpenGoesOn) {
  AddDevices(1);
  fake_.Fail("query_port", EIO, 1);
  ASSERT_EQ(Init(1), 0);
  EXPECT_EQ(Rdev(0)->path_mtu, 3u);
  EXPECT_TRUE(log_.Contains("ibv_query_port(devname mlx5_0 ib_port 1) failed"));
}

// One capability case: change edits an otherwise good attribute set before the device is added,
// code is what YvInit must return, and line is a piece of the expected log text, or null where
// none is looked for.
struct CapCase {
  const char* name;
  std::function<void(ibv_device_attr&)> change;
  int code;
  const char* line;
};

class CapTest : public RdmaTest, public ::testing::WithParamInterface<CapCase> {};

// Nothing but the one edited attribute differs from a device that opens, so the code can be blamed
// on it. A refusal comes after the device was opened, which is why the test also checks that no
// context and no PD stay behind.
TEST_P(CapTest, ChecksTheDeviceAgainstTheOptions) {
  ibv_device_attr attr = FakeVerbs::GoodAttr();
  GetParam().change(attr);
  AddDevices(1, attr);
  EXPECT_EQ(Init(1), GetParam().code);
  if (GetParam().line != nullptr) {
    EXPECT_TRUE(log_.Contains(GetParam().line));
  }
  if (GetParam().code != 0) {
    // The failed open released what it built.
    EXPECT_EQ(get_yv_ctx(), nullptr);
    EXPECT_EQ(fake_.open_contexts(), 0);
    EXPECT_EQ(fake_.live_pds(), 0);
  }
}

// The pairs pin the limits as inclusive: 4095 work requests are refused and 4096 accepted, 65535
// CQ entries refused and 65536 accepted, 5 SGEs refused and 6 accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapTest,
    ::testing::Values(
        CapCase{"QpWr4095", [](ibv_device_attr& a) { a.max_qp_wr = 4095; }, -1744, "Cap exceed, send sge("},
        CapCase{"Cqe65535", [](ibv_device_attr& a) { a.max_cqe = 65535; }, -1744, "Cap exceed, send sge("},
        CapCase{"SendSge", [](ibv_device_attr& a) { a.max_sge = 5; }, -1744, "Cap exceed, send sge(6, 5)"},
        CapCase{"SrqWr", [](ibv_device_attr& a) { a.max_srq_wr = 100; }, -1744, "Cap exceed, max_srq"},
        CapCase{"NoSrqAtAll",
                [](ibv_device_attr& a) {
                  // A device that reports no SRQs at all passes although 0 is below the 100
                  // refused in the case before: the SRQ limits do not count against such a device.
                  a.max_srq = 0;
                  a.max_srq_wr = 0;
                  a.max_srq_sge = 0;
                },
                0, nullptr},
        CapCase{"Exact",
                [](ibv_device_attr& a) {
                  a.max_qp_wr = 4096;
                  a.max_cqe = 65536;
                  a.max_sge = 6;
                },
                0, nullptr}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

struct OpenFailCase {
  const char* call;
  int code;
  const char* line;  // the open's own record of the failure
};

class OpenFailTest : public RdmaTest, public ::testing::WithParamInterface<OpenFailCase> {};

// Makes one step of the open fail with EIO and expects its code, one log line, and nothing left
// open. The steps lie at different depths, so between them the cases cover release with and
// without a context and a PD.
TEST_P(OpenFailTest, AFailedStepReleasesTheDevice) {
  AddDevices(1);
  // The last argument is the number of calls let through first. query_port needs one, because a
  // failure of the first query is tolerated and only costs the MTU.
  fake_.Fail(GetParam().call, EIO, 1, std::string(GetParam().call) == "query_port" ? 1 : 0);
  EXPECT_EQ(Init(1), GetParam().code);
  EXPECT_EQ(fake_.open_contexts(), 0);
  EXPECT_EQ(fake_.live_pds(), 0);
  EXPECT_EQ(log_.Count(GetParam().line), 1);
}

// Three of the steps share the code -1700, so it is the log line that shows which of them failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailTest,
    ::testing::Values(
        OpenFailCase{"open_device", -1713, "Failed to open ibv device, ib_devname mlx5_0.\n"},
        OpenFailCase{"alloc_pd", -1714, "Failed to allocate PD, errno 5.\n"},
        OpenFailCase{"query_port", -1700, "Failed to query ibv port 1, device name mlx5_0, ret 5, errno 5.\n"},
        OpenFailCase{"query_gid", -1700, "Failed to query ibv port 1, gid 3, device name mlx5_0 ret 5, errno 5.\n"},
        // epoll refuses /dev/null with EPERM (1).
        OpenFailCase{"async_fd", -1700, "Failed to add async fd to epoll, ret -1, errno 1.\n"}),
    [](const ::testing::TestParamInfo<OpenFailCase>& info) { return std::string(info.param.call); });

// The address is there but only as a v1 GID, so the scan finds nothing and its -1 travels through
// TestInitCtx and YvInit as it is.
TEST_F(RdmaTest, NoRoceV2GidForTheAddressFailsTheTransport) {
  fake_.AddDevice("mlx5_0", {PortWith({{FakeVerbs::MappedGid("10.0.0.5"), "IB/RoCE v1"}})});
  fake_.WriteSysfs(sys_);
  EXPECT_EQ(Init(1), -1);
}

// ---- memory registration ---------------------------------------------------------------------------------

// Anonymous memory that is only touched where used.
struct Mapping {
  // MAP_NORESERVE lets a test map many gigabytes without backing them, and PROT_NONE serves where
  // only the addresses matter. The mapping can fail, so a user compares addr with MAP_FAILED
  // before going on.
  explicit Mapping(uint64_t len, int prot = PROT_READ | PROT_WRITE) : len(len) {
    addr = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Mapping() {
    if (addr != MAP_FAILED) munmap(addr, len);
  }
  void* addr;
  uint64_t len;
};

TEST_F(RdmaTest, RegisterMemsRegionsGetLeastAccess) {
  AddDevices(1);
  ASSERT_EQ(Init(1), 0);
  Mapping mem(16ull << 30);
  ASSERT_NE(mem.addr, MAP_FAILED);
  // One call registers three regions with different rights. The fake's list is sorted by address
  // below, so that the checks don't depend on the order of registration.
  int id = RegisterMems(mem.addr, mem.len);
  ASSERT_GE(id, 0);
  auto mrs = fake_.mrs();
  ASSERT_EQ(mrs.size(), 3u);
  std::sort(mrs.begin(), mrs.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
  EXPECT_EQ(mrs[0].access, IBV_ACCESS_LOCAL_WRITE);
  EXPECT_EQ(mrs[1].access, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  EXPECT_EQ(mrs[2].access, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  for (const auto& m : mrs) EXPECT_FALSE(m.access & IBV_ACCESS_REMOTE_WRITE);
  // Keys of a range inside the buffer region.
  auto* buf = static_cast<char*>(mrs[2].addr);
  // The last argument chooses the key: 0 gives the local one, 1 the remote one. The range needs
  // only to lie inside the region, here 100 bytes from offset 10.
  EXPECT_EQ(get_mr_key_by_range(ctx_, reinterpret_cast<uint64_t>(buf) + 10, 100, 0, 0, 0), mrs[2].lkey);
  EXPECT_EQ(get_mr_key_by_range(ctx_, reinterpret_cast<uint64_t>(buf) + 10, 100, 0, 0, 1), mrs[2].rkey);
  EXPECT_EQ(UnRegisterMems(id), 0);
  EXPECT_TRUE(fake_.mrs().empty());
}

// The numbers are the verbs access bits: 1 is local write, 4 is remote read, 5 both. Memory that
// receives needs local write, send-only metadata needs no right at all, and raw and buffer memory
// may be read by the peer. Remote write (2) is in none of the results. The function needs no open
// device.
TEST_F(RdmaTest, AccessFlagsOfEveryRegionKind) {
  EXPECT_EQ(yv_rdma_mr_access(YV_MR_FLAG_META_RX | YV_MR_FLAG_META_TX), 1);
  EXPECT_EQ(yv_rdma_mr_access(YV_MR_FLAG_META_TX), 0);
  EXPECT_EQ(yv_rdma_mr_access(YV_MR_FLAG_RAW_RX | YV_MR_FLAG_RAW_TX), 5);
  EXPECT_EQ(yv_rdma_mr_access(YV_MR_FLAG_RAW_TX), 4);
  EXPECT_EQ(yv_rdma_mr_access(YV_MR_FLAG_BUF), 5);
}

TEST_F(RdmaTest, AFailingRegistrationLeavesNoMr) {
  AddDevices(2);
  ASSERT_EQ(Init(2), 0);
  Mapping mem(1 << 20);
  // The first device's registration succeeds and the second's fails, so an empty list afterwards
  // proves that the finished half was undone.
  fake_.Fail("reg_mr", ENOMEM, 1, 1);  // the second device's
  EXPECT_EQ(RegisterMem(mem.addr, mem.len, YV_MR_RAW_TX), -1710);
  EXPECT_TRUE(fake_.mrs().empty());
  EXPECT_TRUE(log_.Contains("ibv_reg_mr failed: addr="));
  // The entries must not keep a pointer to the released registration either, or a later use of the
  // slot would find a dead one.
  for (uint32_t i = 0; i < ctx_->max_mr_num; i++) EXPECT_EQ(ctx_->mrs[i].priv[0], nullptr);
}

// Fixture for regions registered window by window on first use. Windows are aligned 4 GiB pieces
// of the address space. The region is 12 GiB long but starts 4 KiB past a boundary, so it spans
// four of them: 4 GiB less 4 KiB, two whole ones, and a last one of 4 KiB.
class OnDemandTest : public RdmaTest {
 protected:
  void SetUp() override {
    RdmaTest::SetUp();
    AddDevices(1);
    ASSERT_EQ(Init(1), 0);
    // 12 GiB of reserved address space starting 4 KiB past a 4 GiB boundary.
    space_ = std::make_unique<Mapping>(20ull << 30, PROT_NONE);
    ASSERT_NE(space_->addr, MAP_FAILED);
    uint64_t a = reinterpret_cast<uint64_t>(space_->addr);
    // Rounds up to the next 4 GiB boundary and steps 4 KiB past it. Rounding uses up less than 4
    // GiB of the 20 GiB mapping, so 12 GiB more still fit behind it.
    base_ = ((a + kWin - 1) & ~(kWin - 1)) + 4096;
    id_ = RegisterMem(reinterpret_cast<void*>(base_), 12ull << 30, YV_MR_ON_DEMAND);
    ASSERT_GE(id_, 0);
    ASSERT_TRUE(fake_.mrs().empty());  // nothing registered up front
  }
  void TearDown() override {
    // The context is missing if SetUp stopped at a failed Init, and then there is no region to
    // give back.
    if (get_yv_ctx() != nullptr) UnRegisterMem(id_);
    RdmaTest::TearDown();
  }
  // Registers windows through the connection thread and waits for them: the device has them, and so has
  // the key table, which the connection thread fills only after the device's registration returned (a
  // lookup of a window still being published asks for it again, which registers nothing more).
  void Register(uint64_t addr, uint64_t len, size_t expect_mrs) {
    yv_rdma_mr_entry e;
    // This first lookup is made for its side effect: it asks the connection thread for the missing
    // windows. expect_mrs is the total on the device, not the number added, since a window that an
    // earlier call registered is shared.
    get_sub_mr(ctx_, addr, len, 0, 0, &e);
    ASSERT_TRUE(WaitFor(
        [&] { return fake_.mrs().size() == expect_mrs && get_sub_mr(ctx_, addr, len, 0, 0, &e) > 0; }));
  }
  static constexpr uint64_t kWin = 1ull << 32;
  std::unique_ptr<Mapping> space_;
  uint64_t base_ = 0;
  int id_ = -1;
};

TEST_F(OnDemandTest, TheFirstUsePostsOneRequestAndTheSameCallLaterGivesTheKeys) {
  // Rounding the base down drops its 4 KiB offset, and one window more gives the first boundary
  // inside the region. The 300 bytes that start 100 before it fall into two windows, 100 in the
  // first and 200 in the second.
  uint64_t boundary = (base_ & ~(kWin - 1)) + kWin;
  iovec iov{reinterpret_cast<void*>(boundary - 100), 300};
  ibv_sge sge[4];
  rpc_write_lock();  // the connection thread holds still
  // -1753 tells the caller to come back: the keys are not there yet and a request is on its way.
  // With the gate held the connection thread cannot take it, so the ring shows that both windows
  // went into a single request.
  EXPECT_EQ(get_sgl_from_iovs(ctx_, sge, &iov, 1, 0, 0, 0), -1753);
  EXPECT_EQ(yv_ring_count(ctx_->msg_ring), 1u);
  EXPECT_TRUE(fake_.mrs().empty());
  rpc_write_unlock();
  // The device's registrations, then the key table's (filled after them).
  yv_rdma_mr_entry published;
  ASSERT_TRUE(WaitFor(
      [&] { return fake_.mrs().size() == 2 && get_sub_mr(ctx_, boundary - 100, 300, 0, 0, &published) > 0; }));
  auto mrs = fake_.mrs();
  ASSERT_EQ(mrs.size(), 2u);
  for (const auto& m : mrs) EXPECT_EQ(m.access, IBV_ACCESS_REMOTE_READ);
  // Window 0 runs from the region start to the boundary; window 1 is a whole 4 GiB.
  EXPECT_EQ(reinterpret_cast<uint64_t>(mrs[0].addr), base_);
  EXPECT_EQ(mrs[0].length, kWin - 4096);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mrs[1].addr), boundary);
  EXPECT_EQ(mrs[1].length, kWin);

  ASSERT_EQ(get_sgl_from_iovs(ctx_, sge, &iov, 1, 0, 0, 0), 2);
  EXPECT_EQ(sge[0].addr, boundary - 100);
  EXPECT_EQ(sge[0].length, 100u);
  EXPECT_EQ(sge[0].lkey, mrs[0].lkey);
  EXPECT_EQ(sge[1].addr, boundary);
  EXPECT_EQ(sge[1].length, 200u);
  EXPECT_EQ(sge[1].lkey, mrs[1].lkey);
  // With the last argument 1 the remote key is put into the lkey field of the SGE.
  ASSERT_EQ(get_sgl_from_iovs(ctx_, sge, &iov, 1, 0, 0, 1), 2);
  EXPECT_EQ(sge[0].lkey, mrs[0].rkey);
  EXPECT_EQ(sge[1].lkey, mrs[1].rkey);
  // Across two windows there is no single key.
  EXPECT_EQ(get_mr_key_by_range(ctx_, boundary - 100, 300, 0, 0, 0), 0u);
  // Inside one window: one SGE.
  iovec inside{reinterpret_cast<void*>(boundary + 10), 50};
  ASSERT_EQ(get_sgl_from_iovs(ctx_, sge, &inside, 1, 0, 0, 0), 1);
  EXPECT_EQ(sge[0].lkey, mrs[1].lkey);
  EXPECT_EQ(get_mr_key_by_range(ctx_, boundary + 10, 50, 0, 0, 1), mrs[1].rkey);
}

// The range covers 100 bytes, a whole window and 100 bytes more, so it touches three windows. All
// three are registered beforehand, 2 and then 1 more because the middle one is shared; otherwise
// the answer could be the -1753 of a missing window. The whole window would not fit one SGE
// anyway, whose length has 32 bits.
TEST_F(OnDemandTest, ARangeAcrossTwoBoundariesIsRefused) {
  uint64_t boundary = (base_ & ~(kWin - 1)) + kWin;
  Register(boundary - 100, 300, 2);
  Register(boundary + kWin - 100, 300, 3);
  iovec iov{reinterpret_cast<void*>(boundary - 100), kWin + 200};
  ibv_sge sge[4];
  EXPECT_EQ(get_sgl_from_iovs(ctx_, sge, &iov, 1, 0, 0, 0), -1752);
}

// The last window starts on a boundary but is cut off at the region's end, so just 4 KiB are
// registered instead of 4 GiB, which would reach past the memory.
TEST_F(OnDemandTest, TheLastWindowEndsAtTheRegionEnd) {
  uint64_t end = base_ + (12ull << 30);
  Register(end - 10, 10, 1);
  auto mrs = fake_.mrs();
  EXPECT_EQ(reinterpret_cast<uint64_t>(mrs[0].addr) + mrs[0].length, end);
  EXPECT_EQ(reinterpret_cast<uint64_t>(mrs[0].addr) & (kWin - 1), 0u);
}

TEST_F(OnDemandTest, AWindowPastTheCountIsRefused) {
  yv_mr* mr = &ctx_->mrs[id_];
  rpc_write_lock();
  // The region has windows 0 to 3, so 4 is the first index past them. The gate keeps the
  // connection thread away from the entry while the test changes it.
  mr->od_idx = 4;
  EXPECT_EQ(rdma_reg_mr(ctx_, mr, 0), -1710);
  // A bad transport index has a code of its own, so it can be told from a bad window.
  EXPECT_EQ(rdma_reg_mr(ctx_, mr, 2), -1723);
  rpc_write_unlock();
}

TEST_F(RdmaTest, LookupsOutsideEveryRegionGiveNoMr) {
  AddDevices(1);
  ASSERT_EQ(Init(1), 0);
  yv_rdma_mr_entry e;
  static char stray[64];
  // The two lookups report a miss differently: get_sub_mr with a negative code, the key lookup
  // with 0.
  EXPECT_EQ(get_sub_mr(ctx_, reinterpret_cast<uint64_t>(stray), 8, 0, 0, &e), -1708);
  EXPECT_EQ(get_mr_key_by_range(ctx_, reinterpret_cast<uint64_t>(stray), 8, 0, 0, 0), 0u);
}

// ---- asynchronous events ---------------------------------------------------------------------------------

TEST_F(RdmaTest, AFatalEventOnTheOnlyDeviceMeansAllAreAbnormal) {
  AddDevices(1);
  ASSERT_EQ(Init(1), 0);
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_DEVICE_FATAL));
  ASSERT_TRUE(WaitFor([&] { return log_.Count("All devices are abnormal.\n") == 1; }));
  EXPECT_TRUE(ctx_->devs[0].flags & YV_DEV_FATAL);
  // Verbs expect an acknowledgement for each event taken, and destroying an object waits for those
  // outstanding, so a missing one could hang the exit.
  EXPECT_TRUE(WaitFor([&] { return fake_.acked_events() == 1; }));
}

TEST_F(RdmaTest, WithTwoDevicesOnlyTheSecondFatalEventMeansAll) {
  AddDevices(2);
  ASSERT_EQ(Init(2), 0);
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_DEVICE_FATAL));
  // The acknowledgement shows that the connection thread has taken the first event before the log
  // is checked for the missing line.
  ASSERT_TRUE(WaitFor([&] { return fake_.acked_events() == 1; }));
  EXPECT_EQ(log_.Count("All devices are abnormal.\n"), 0);
  ASSERT_TRUE(fake_.PostEvent("mlx5_1", IBV_EVENT_DEVICE_FATAL));
  ASSERT_TRUE(WaitFor([&] { return log_.Count("All devices are abnormal.\n") == 1; }));
}

TEST_F(RdmaTest, AnEventOfAnUnknownDeviceIsAcknowledgedAndIgnored) {
  AddDevices(1);
  // Added after AddDevices wrote the sysfs tree, and not asked for in Init, so the library does
  // not open this device.
  fake_.AddDevice("mlx5_9", {PortWith({})});
  ASSERT_EQ(Init(1), 0);
  int num = 0;
  ibv_device** list = fake_.ops()->get_device_list(&num);
  ASSERT_EQ(num, 2);
  // The test opens this context itself, so the connection thread does not watch its event
  // descriptor and the event must be processed by hand below, under the gate. The list may be
  // freed right away, as verbs keep an opened device usable. The test also has to close the
  // context at the end.
  ibv_context* other = fake_.ops()->open_device(list[1]);
  fake_.ops()->free_device_list(list);
  ASSERT_TRUE(fake_.PostEvent("mlx5_9", IBV_EVENT_DEVICE_FATAL));
  rpc_write_lock();
  yv_proc_async_event(ctx_, other);
  rpc_write_unlock();
  EXPECT_EQ(fake_.acked_events(), 1);
  EXPECT_EQ(log_.Count("Recv async event, could not find device\n"), 1);
  EXPECT_EQ(ctx_->devs[0].flags, 0u);
  fake_.ops()->close_device(other);
}

TEST_F(RdmaTest, CqErrorSetsItsBitAndTheHealthCheckReportsIt) {
  AddDevices(1);
  ASSERT_EQ(Init(1), 0);
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_CQ_ERR));
  ASSERT_TRUE(WaitFor([&] { return (ctx_->devs[0].flags & YV_DEV_CQ_ERROR) != 0; }));
  ASSERT_TRUE(WaitFor([&] { return g_health_calls.load() > 0; }));
  EXPECT_EQ(g_health_event.load(), 0);
  // Init sets no health context, so null must arrive here; it replaces the marker that SetUp
  // stored.
  EXPECT_EQ(g_health_ctx.load(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("CQ wrong for CQ with handle"); }));  // written after the bit
}

TEST_F(RdmaTest, GidChangeSetsItsBitAndUnknownEventsAreLoggedOnly) {
  AddDevices(1);
  ASSERT_EQ(Init(1), 0);
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_GID_CHANGE, nullptr, 1));
  ASSERT_TRUE(WaitFor([&] { return (ctx_->devs[0].flags & YV_DEV_GID_CHANGED) != 0; }));
  // The bit is set before the line is written.
  EXPECT_TRUE(
      WaitFor([&] { return log_.Contains("GID table change event for device mlx5_0 port number 1\n\n"); }));
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", static_cast<ibv_event_type>(99)));
  ASSERT_TRUE(WaitFor([&] { return log_.Count("Unknown event (99)\n") == 1; }));
  // Compared for equality, not for one bit: the unknown event must have left the flags as they
  // were.
  EXPECT_EQ(ctx_->devs[0].flags, static_cast<uint32_t>(YV_DEV_GID_CHANGED));
  // A refresh after the change re-reads the addressing.
  rpc_write_lock();
  EXPECT_EQ(rdma_update_local_ibv_info(Rdev(0)), 0);
  rpc_write_unlock();
  EXPECT_TRUE(log_.Contains("update ibv device mlx5_0 success, ibv port 1, gid_idx 3.\n"));
}

TEST_F(RdmaTest, QpAndDeviceEventsReachTheirChannels) {
  AddDevices(2);
  ASSERT_EQ(Init(2), 0);
  // Two endpoints as the connection thread keeps them: an RC one with three channels, a TCP one.
  struct Ep {
    yv_ep ep;
    std::vector<yv_channel> chs;
  };
  auto rc = std::make_unique<Ep>();
  auto tcp = std::make_unique<Ep>();
  // Only the addresses matter: they stand for two different QPs and are compared, not used.
  static int qp_a, qp_b;
  // The gate is held until the endpoints are unlinked again. The connection thread therefore sees
  // no half-built endpoint and takes none of the posted events, which the test processes itself in
  // a known order.
  rpc_write_lock();
  for (Ep* e : {rc.get(), tcp.get()}) {
    memset(&e->ep, 0, sizeof(e->ep));
    yv_list_init(&e->ep.channels);
    e->chs.resize(3);
    for (size_t i = 0; i < 3; i++) {
      yv_channel& ch = e->chs[i];
      memset(&ch, 0, sizeof(ch));
      ch.ep = &e->ep;
      ch.ops = ctx_->transports[0];
      ch.kind = YV_CH_RC;
      // Channels 0 and 1 of each endpoint belong to the first device and channel 2 to the second,
      // which a fault of the first must leave alone.
      ch.dev = &ctx_->devs[i == 2 ? 1 : 0];
      yv_list_add_tail(&e->ep.channels, &ch.link);
    }
    yv_list_add_tail(&ctx_->client_eps, &e->ep.head.link);
  }
  rc->ep.transport_type = YV_TRANSPORT_RC;
  tcp->ep.transport_type = YV_TRANSPORT_POSIX;
  {
    // The lock ends with this block because processing an event calls back into TestChCtrl and
    // TestTransferChState, which take the same mutex.
    std::lock_guard<std::mutex> lock(g_events_mu);
    g_qps[&rc->chs[0]] = &qp_a;
    g_qps[&rc->chs[1]] = &qp_b;
    // The TCP endpoint reports the very same QP on purpose: its channel must be passed over
    // because of the endpoint's transport type, not for want of a match.
    g_qps[&tcp->chs[1]] = &qp_b;
  }
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_QP_FATAL, &qp_b));
  yv_proc_async_event(ctx_, Rdev(0)->context);
  {
    std::lock_guard<std::mutex> lock(g_events_mu);
    ASSERT_EQ(g_ch_events.size(), 1u);
    EXPECT_EQ(g_ch_events[0].first, &rc->chs[1]);
    // A fatal QP arrives at the channel as event 3, and a fatal device, further down, as event 1.
    EXPECT_EQ(g_ch_events[0].second, 3);
    g_ch_events.clear();
  }
  // A fatal device fails the RC channels on it only.
  ASSERT_TRUE(fake_.PostEvent("mlx5_0", IBV_EVENT_DEVICE_FATAL));
  yv_proc_async_event(ctx_, Rdev(0)->context);
  // Unlinked before the gate opens, since the endpoints belong to this test and are freed when it
  // ends.
  for (Ep* e : {rc.get(), tcp.get()}) yv_list_del(&e->ep.head.link);
  rpc_write_unlock();
  std::lock_guard<std::mutex> lock(g_events_mu);
  ASSERT_EQ(g_ch_events.size(), 2u);
  EXPECT_EQ(g_ch_events[0], std::make_pair(&rc->chs[0], 1));
  EXPECT_EQ(g_ch_events[1], std::make_pair(&rc->chs[1], 1));
  EXPECT_EQ(log_.Count("All devices are abnormal.\n"), 0);
}

// ---- the fake device's data path -------------------------------------------------------------------------

class FakeQpTest : public ::testing::Test {
 protected:
  // Sets up the fake device without the library: one context, one PD, and a single CQ that both
  // ends of each connection share, so that one poll shows receive and send completions in the
  // order they were made.
  void SetUp() override {
    fake_.AddDevice("mlx5_0", {PortWith({})});
    int num = 0;
    ibv_device** list = v()->get_device_list(&num);
    ctx_ = v()->open_device(list[0]);
    v()->free_device_list(list);
    pd_ = v()->alloc_pd(ctx_);
    cq_ = v()->create_cq(ctx_, 64, nullptr, nullptr, 0);
  }
  const yv_verbs_ops* v() { return fake_.ops(); }
  ibv_qp* Rc() {
    ibv_qp_init_attr a{};
    a.send_cq = cq_;
    a.recv_cq = cq_;
    a.qp_type = IBV_QPT_RC;
    // Each send work request then completes visibly without being flagged as signalled, which the
    // polls below count on.
    a.sq_sig_all = 1;
    return v()->create_qp(pd_, &a);
  }
  // Changes the state, and names the peer only where dest is not 0, as for the step to RTR. It
  // returns the verbs result, which is an error number such as EINVAL and not -1.
  int Move(ibv_qp* qp, ibv_qp_state st, uint32_t dest = 0) {
    ibv_qp_attr a{};
    a.qp_state = st;
    a.dest_qp_num = dest;
    return v()->modify_qp(qp, &a, IBV_QP_STATE | (dest != 0 ? IBV_QP_DEST_QPN : 0));
  }
  // Walks both QPs through INIT, RTR and RTS, each RTR naming the other's number. A failed ASSERT
  // here ends this helper and marks the test as failed, but the calling test runs on.
  void Connect(ibv_qp* a, ibv_qp* b) {
    for (ibv_qp* q : {a, b}) ASSERT_EQ(Move(q, IBV_QPS_INIT), 0);
    ASSERT_EQ(Move(a, IBV_QPS_RTR, b->qp_num), 0);
    ASSERT_EQ(Move(b, IBV_QPS_RTR, a->qp_num), 0);
    for (ibv_qp* q : {a, b}) ASSERT_EQ(Move(q, IBV_QPS_RTS), 0);
  }
  // Takes at most 16 completions and does not wait. That is enough because the fake has finished
  // the work by the time the post call returns.
  std::vector<ibv_wc> Poll() {
    ibv_wc wc[16];
    int n = v()->poll_cq(cq_, 16, wc);
    return std::vector<ibv_wc>(wc, wc + n);
  }

  FakeVerbs fake_;
  ibv_context* ctx_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_cq* cq_ = nullptr;
};

TEST_F(FakeQpTest, StateMachineRefusesSkippedStatesAndRecordsChanges) {
  ibv_qp* qp = Rc();
  EXPECT_EQ(Move(qp, IBV_QPS_RTR), EINVAL);
  EXPECT_EQ(Move(qp, IBV_QPS_INIT), 0);
  EXPECT_EQ(Move(qp, IBV_QPS_RTS), EINVAL);
  EXPECT_EQ(Move(qp, IBV_QPS_RTR, 77), 0);
  auto changes = fake_.qp_changes(qp);
  // Four moves were tried and two accepted; the refused ones leave no record, so changes[1] is the
  // step to RTR.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].mask, IBV_QP_STATE | IBV_QP_DEST_QPN);
  EXPECT_EQ(changes[1].attr.dest_qp_num, 77u);
  EXPECT_EQ(query_qp_state(qp), IBV_QPS_RTR);
  v()->destroy_qp(qp);
}

TEST_F(FakeQpTest, SendWithImmediateLandsInThePostedReceive) {
  ibv_qp* a = Rc();
  ibv_qp* b = Rc();
  Connect(a, b);
  char src[32] = "hello", dst[32] = {};
  ibv_mr* smr = v()->reg_mr(pd_, src, sizeof(src), 0);
  ibv_mr* dmr = v()->reg_mr(pd_, dst, sizeof(dst), IBV_ACCESS_LOCAL_WRITE);
  ibv_sge rs{reinterpret_cast<uint64_t>(dst), sizeof(dst), dmr->lkey};
  ibv_recv_wr rwr{};
  rwr.wr_id = 9;
  rwr.sg_list = &rs;
  rwr.num_sge = 1;
  ibv_recv_wr* rbad = nullptr;
  ASSERT_EQ(v()->post_recv(b, &rwr, &rbad), 0);
  // Six bytes are the five letters and the terminating zero, though the posted receive would take
  // 32. byte_len reports the six that arrived.
  ibv_sge ss{reinterpret_cast<uint64_t>(src), 6, smr->lkey};
  ibv_send_wr swr{};
  swr.wr_id = 4;
  swr.sg_list = &ss;
  swr.num_sge = 1;
  swr.opcode = IBV_WR_SEND_WITH_IMM;
  swr.imm_data = htonl(0xabcd);
  ibv_send_wr* sbad = nullptr;
  ASSERT_EQ(v()->post_send(a, &swr, &sbad), 0);
  auto wcs = Poll();
  ASSERT_EQ(wcs.size(), 2u);
  // The fake writes the receiver's completion before the sender's, and the checks rely on that
  // order.
  EXPECT_EQ(wcs[0].wr_id, 9u);
  EXPECT_EQ(wcs[0].opcode, IBV_WC_RECV);
  EXPECT_EQ(wcs[0].byte_len, 6u);
  EXPECT_EQ(wcs[0].imm_data, htonl(0xabcd));
  EXPECT_EQ(wcs[0].qp_num, b->qp_num);
  EXPECT_STREQ(dst, "hello");
  EXPECT_EQ(wcs[1].wr_id, 4u);
  EXPECT_EQ(wcs[1].status, IBV_WC_SUCCESS);
  // No receive left: the sender sees receiver-not-ready and its QP goes to error.
  ASSERT_EQ(v()->post_send(a, &swr, &sbad), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
  EXPECT_EQ(fake_.qp_state(a), IBV_QPS_ERR);
}

TEST_F(FakeQpTest, RdmaReadNeedsTheRemoteReadRight) {
  ibv_qp* a = Rc();
  ibv_qp* b = Rc();
  Connect(a, b);
  char remote[16] = "remote data", local[16] = {};
  ibv_mr* readable = v()->reg_mr(pd_, remote, sizeof(remote), IBV_ACCESS_REMOTE_READ);
  // The same bytes are registered twice with different rights, so the second read differs from the
  // first in nothing but the remote key.
  ibv_mr* closed = v()->reg_mr(pd_, remote, sizeof(remote), IBV_ACCESS_LOCAL_WRITE);
  ibv_mr* lmr = v()->reg_mr(pd_, local, sizeof(local), IBV_ACCESS_LOCAL_WRITE);
  // Eleven bytes leave out the terminator; the zeroed local buffer supplies it for the string
  // comparison.
  ibv_sge sge{reinterpret_cast<uint64_t>(local), 11, lmr->lkey};
  ibv_send_wr wr{};
  wr.wr_id = 1;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_RDMA_READ;
  wr.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(remote);
  wr.wr.rdma.rkey = readable->rkey;
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(v()->post_send(a, &wr, &bad), 0);
  auto wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  EXPECT_STREQ(local, "remote data");
  wr.wr.rdma.rkey = closed->rkey;
  ASSERT_EQ(v()->post_send(a, &wr, &bad), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(fake_.qp_state(a), IBV_QPS_ERR);
}

TEST_F(FakeQpTest, XrcSendReachesTheNamedSrq) {
  ibv_xrcd_init_attr xa{};
  ibv_xrcd* xrcd = v()->open_xrcd(ctx_, &xa);
  ibv_srq_init_attr_ex sa{};
  // The mask says which fields of the extended structure count, so a field set below without its
  // bit could be ignored.
  sa.comp_mask =
      IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ | IBV_SRQ_INIT_ATTR_PD;
  sa.srq_type = IBV_SRQT_XRC;
  sa.xrcd = xrcd;
  sa.cq = cq_;
  sa.pd = pd_;
  ibv_srq* srq = v()->create_srq_ex(ctx_, &sa);
  uint32_t srqn = 0;
  ASSERT_EQ(v()->get_srq_num(srq, &srqn), 0);
  ibv_qp_init_attr_ex send{};
  send.comp_mask = IBV_QP_INIT_ATTR_PD;
  send.pd = pd_;
  send.send_cq = cq_;
  send.qp_type = IBV_QPT_XRC_SEND;
  send.sq_sig_all = 1;
  ibv_qp* s = v()->create_qp_ex(ctx_, &send);
  ibv_qp_init_attr_ex recv{};
  // The receiving QP has an XRC domain but neither a PD nor a CQ of its own. Its receives come
  // from an SRQ in that domain, and their completions go to the SRQ's CQ.
  recv.comp_mask = IBV_QP_INIT_ATTR_XRCD;
  recv.xrcd = xrcd;
  recv.qp_type = IBV_QPT_XRC_RECV;
  ibv_qp* r = v()->create_qp_ex(ctx_, &recv);
  Connect(s, r);
  char dst[8] = {};
  ibv_mr* dmr = v()->reg_mr(pd_, dst, sizeof(dst), IBV_ACCESS_LOCAL_WRITE);
  ibv_sge rs{reinterpret_cast<uint64_t>(dst), sizeof(dst), dmr->lkey};
  ibv_recv_wr rwr{};
  rwr.wr_id = 5;
  rwr.sg_list = &rs;
  rwr.num_sge = 1;
  ibv_recv_wr* rbad = nullptr;
  ASSERT_EQ(v()->post_srq_recv(srq, &rwr, &rbad), 0);
  ibv_send_wr wr{};
  wr.wr_id = 6;
  // A write with immediate and no SGEs moves no data but still uses up a posted receive, hence the
  // byte length 0 below. The immediate is carried unchanged, so it is compared without swapping
  // bytes.
  wr.opcode = IBV_WR_RDMA_WRITE_WITH_IMM;
  wr.imm_data = 42;
  // The connection alone does not say where the message goes: an XRC send names its SRQ in each
  // work request.
  wr.qp_type.xrc.remote_srqn = srqn;
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(v()->post_send(s, &wr, &bad), 0);
  auto wcs = Poll();
  ASSERT_EQ(wcs.size(), 2u);
  EXPECT_EQ(wcs[0].wr_id, 5u);
  EXPECT_EQ(wcs[0].opcode, IBV_WC_RECV_RDMA_WITH_IMM);
  EXPECT_EQ(wcs[0].imm_data, 42u);
  EXPECT_EQ(wcs[0].byte_len, 0u);
  EXPECT_EQ(wcs[1].wr_id, 6u);
}

TEST_F(FakeQpTest, FaultKnobsFailTheNextCalls) {
  fake_.Fail("alloc_pd", ENOMEM, 2);
  EXPECT_EQ(v()->alloc_pd(ctx_), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(v()->alloc_pd(ctx_), nullptr);
  ibv_pd* pd = v()->alloc_pd(ctx_);
  EXPECT_NE(pd, nullptr);
  v()->dealloc_pd(pd);
  // Failed calls count too: one from SetUp, two that failed and one that worked.
  EXPECT_EQ(fake_.calls("alloc_pd"), 4);  // SetUp's included
}

// ---- completion-queue and refill binding -----------------------------------------------------------------

class BindingTest : public RdmaTest {
 protected:
  // The scheduler policy is taken from the open context, so its functions can be called directly
  // on hand-made channels. Workers are not started here, because some tests need a domain without
  // any.
  void SetUp() override {
    RdmaTest::SetUp();
    AddDevices(1);
    ASSERT_EQ(Init(1), 0);
    policy_ = ctx_->sched;
  }
  // The CQs' lists link into channels that this fixture owns, so the channels are detached under
  // the gate while the context still exists.
  void TearDown() override {
    if (get_yv_ctx() != nullptr) {
      rpc_write_lock();
      for (auto& ch : channels_) {
        policy_->detach_txq(ctx_, &ch->head);
        policy_->detach_rxq(ctx_, &ch->head);
      }
      rpc_write_unlock();
    }
    RdmaTest::TearDown();
  }
  void Workers(std::initializer_list<int> ids) {
    for (int id : ids) {
      WorkerInitOptions client{YV_SERVICE_CLIENT};
      ASSERT_EQ(YvWorkerInit(static_cast<uint16_t>(id), &client), 0);
    }
  }
  // Builds a zeroed channel on the first device with just the fields that binding reads. The
  // vector owns it through a pointer, so its address, and with it any list link inside, stays
  // valid when the vector grows.
  yv_rdma_channel* Channel(int domain = 0) {
    auto ch = std::make_unique<yv_rdma_channel>();
    memset(ch.get(), 0, sizeof(yv_rdma_channel));
    ch->head.dev = &ctx_->devs[0];
    ch->head.ops = ctx_->transports[0];
    ch->head.kind = YV_CH_RC;
    ch->head.domain = static_cast<uint8_t>(domain);
    channels_.push_back(std::move(ch));
    return channels_.back().get();
  }
  // The device's send CQs of domain 0, in list order.
  std::vector<yv_rdma_cq_t*> TxCqs(int domain = 0) {
    std::vector<yv_rdma_cq_t*> out;
    yv_cq_list* list = &ctx_->sched_ctx->tx_cqs[YV_TRANSPORT_RC][0];
    for (uint32_t i = 0; i < list->count; i++) {
      auto* cq = static_cast<yv_rdma_cq_t*>(list->cqs[i]);
      if (cq->domain == domain) out.push_back(cq);
    }
    return out;
  }
  yv_poller_group* Group(int w) { return ctx_->sched_ctx->workers[w].groups[YV_TRANSPORT_RC]; }
  uint32_t TxRing(int w, int domain = 0) { return yv_ring_count(Group(w)->tx_rings[domain]); }
  uint32_t RefillRing(int w, int domain = 0) { return yv_ring_count(Group(w)->refill->rings[domain]); }

  const yv_sched_policy* policy_ = nullptr;
  std::vector<std::unique_ptr<yv_rdma_channel>> channels_;
};

TEST_F(BindingTest, ThreeChannelsSpreadOverTwoSendCqsByAverage) {
  Workers({0, 1});
  auto cqs = TxCqs();
  ASSERT_EQ(cqs.size(), 2u);
  yv_rdma_channel* a = Channel();
  yv_rdma_channel* b = Channel();
  yv_rdma_channel* c = Channel();
  rpc_write_lock();
  // The first channel takes the first CQ, the second the one that is still empty, and the third,
  // with one on each, goes back to the first. That gives 2 and 1.
  for (auto* ch : {a, b, c}) EXPECT_EQ(policy_->attach_txq(ctx_, &ch->head), 0);
  EXPECT_EQ(a->tx_cq, cqs[0]);
  EXPECT_EQ(b->tx_cq, cqs[1]);
  EXPECT_EQ(c->tx_cq, cqs[0]);
  EXPECT_EQ(cqs[0]->attached, 2u);
  EXPECT_EQ(cqs[0]->list_len, 2u);
  EXPECT_EQ(cqs[1]->attached, 1u);
  // Each CQ went to the worker with the fewest: worker 0, then worker 1.
  EXPECT_TRUE(cqs[0]->flags & YV_RDMA_CQ_OWNED);
  EXPECT_TRUE(cqs[1]->flags & YV_RDMA_CQ_OWNED);
  EXPECT_EQ(TxRing(0), 1u);
  EXPECT_EQ(TxRing(1), 1u);
  // A second attach changes nothing.
  EXPECT_EQ(policy_->attach_txq(ctx_, &a->head), 0);
  EXPECT_EQ(a->tx_cq, cqs[0]);
  EXPECT_EQ(cqs[0]->attached, 2u);
  EXPECT_EQ(TxRing(0) + TxRing(1), 2u);
  // Detach unlinks; the CQ stays with its worker.
  EXPECT_EQ(policy_->detach_txq(ctx_, &a->head), 0);
  EXPECT_EQ(a->tx_cq, nullptr);
  EXPECT_EQ(cqs[0]->attached, 1u);
  EXPECT_EQ(cqs[0]->list_len, 1u);
  // The first channel was at the head of the list, so after its removal the third must be the
  // first entry.
  EXPECT_EQ(cqs[0]->list.next, &c->tx_link);
  EXPECT_EQ(TxRing(0), 1u);
  rpc_write_unlock();
}

TEST_F(BindingTest, ReceiveCqsSpreadTheSameWay) {
  Workers({0});
  yv_rdma_channel* a = Channel();
  yv_rdma_channel* b = Channel();
  rpc_write_lock();
  EXPECT_EQ(policy_->attach_rxq(ctx_, &a->head), 0);
  EXPECT_EQ(policy_->attach_rxq(ctx_, &b->head), 0);
  ASSERT_NE(a->rx_cq, nullptr);
  EXPECT_NE(a->rx_cq, b->rx_cq);
  EXPECT_EQ(a->rx_cq->domain, 0);
  // A channel of a device the scheduler does not know.
  yv_dev stray{};
  yv_rdma_channel* c = Channel();
  c->head.dev = &stray;
  EXPECT_EQ(policy_->attach_rxq(ctx_, &c->head), -1733);
  EXPECT_EQ(policy_->attach_txq(ctx_, &c->head), -1733);
  EXPECT_TRUE(log_.Contains("scheduler attach rx cq failled, no match device."));
  rpc_write_unlock();
}

// Attaching has two steps: the channel is linked to a CQ, then the CQ is given to a worker.
// Without a worker the second fails with -1733 and the first is kept, so the CQ is there but not
// marked as owned.
TEST_F(BindingTest, NoWorkerForTheDomainLeavesTheChannelLinked) {
  yv_rdma_channel* a = Channel();
  rpc_write_lock();
  EXPECT_EQ(policy_->attach_txq(ctx_, &a->head), -1733);
  EXPECT_NE(a->tx_cq, nullptr);
  EXPECT_FALSE(a->tx_cq->flags & YV_RDMA_CQ_OWNED);
  EXPECT_TRUE(log_.Contains("scheduler attach rc tx cq failled cause no invalid worker"));
  rpc_write_unlock();
}

TEST_F(BindingTest, ALeavingWorkersSendCqsMoveOrWaitForTheNextWorker) {
  Workers({0});
  yv_rdma_channel* a = Channel();
  rpc_write_lock();
  ASSERT_EQ(policy_->attach_txq(ctx_, &a->head), 0);
  rpc_write_unlock();
  // Kept apart from the channel, because the test follows this one CQ while its worker changes
  // from 0 to none, to 1 and back to 0.
  yv_rdma_cq_t* cq = a->tx_cq;
  ASSERT_EQ(TxRing(0), 1u);
  // No other active worker serves the domain: the CQ is in no ring, yet exit succeeds.
  EXPECT_EQ(YvWorkerExit(0), 0);
  EXPECT_EQ(TxRing(0), 0u);
  EXPECT_EQ(TxRing(1), 0u);
  EXPECT_FALSE(cq->flags & YV_RDMA_CQ_OWNED);
  EXPECT_TRUE(log_.Contains("scheduler attach rc tx cq failled cause no invalid worker, tx cq"));
  // The next worker initialised for the domain adopts it.
  Workers({1});
  EXPECT_EQ(TxRing(1), 1u);
  EXPECT_TRUE(cq->flags & YV_RDMA_CQ_OWNED);
  // With another worker present, exit hands the CQ over directly.
  Workers({0});
  // Worker 0 is active again and serves the domain, so the CQ goes straight into its ring and does
  // not wait unowned as before.
  EXPECT_EQ(YvWorkerExit(1), 0);
  EXPECT_EQ(TxRing(0), 1u);
  EXPECT_TRUE(log_.Contains("reattach tx worker 0 from worker 1 success"));
}

TEST_F(BindingTest, RefillReattachSkipsChannelsMarkedForDetach) {
  Workers({0, 1});
  yv_rdma_channel* a = Channel();
  yv_rdma_channel* b = Channel();
  yv_rdma_channel* c = Channel();
  rpc_write_lock();
  for (auto* ch : {a, b, c}) EXPECT_EQ(policy_->attach_refill(ctx_, &ch->head), 0);
  EXPECT_EQ(a->refill, &Group(0)->pollers[YV_POLLER_REFILL]);
  EXPECT_EQ(b->refill, &Group(1)->pollers[YV_POLLER_REFILL]);
  EXPECT_EQ(c->refill, &Group(0)->pollers[YV_POLLER_REFILL]);
  // Detaching leaves the ring alone: it marks the channel and raises this generation by one, and
  // the stale entry is dropped later.
  uint32_t gen = Group(0)->refill->purge_gen;
  EXPECT_EQ(policy_->detach_refill(ctx_, &c->head), 0);
  EXPECT_TRUE(c->head.flags & YV_CH_FLAG_REFILL_DETACHED);
  EXPECT_EQ(Group(0)->refill->purge_gen, gen + 1);
  rpc_write_unlock();
  EXPECT_EQ(YvWorkerExit(0), 0);
  EXPECT_EQ(RefillRing(0), 0u);
  // Worker 1 had the second channel and takes over the first. The third, marked for detach, is
  // dropped on the way and its refill pointer cleared, so the count is 2 and not 3.
  EXPECT_EQ(RefillRing(1), 2u);
  EXPECT_EQ(a->refill, &Group(1)->pollers[YV_POLLER_REFILL]);
  EXPECT_EQ(c->refill, nullptr);
  // Attaching again clears the mark.
  rpc_write_lock();
  EXPECT_EQ(policy_->attach_refill(ctx_, &c->head), 0);
  EXPECT_FALSE(c->head.flags & YV_CH_FLAG_REFILL_DETACHED);
  rpc_write_unlock();
}

TEST_F(BindingTest, AResetRequestThatDoesNotFitTheRingIsStillCarriedOut) {
  yv_rdma_channel* a = Channel();
  // With the gate held the connection thread cannot drain the ring, so the loop below really
  // reaches the point where it is full.
  rpc_write_lock();
  // Fill the internal ring with requests that do nothing.
  int filled = 0;
  for (;;) {
    auto* m = static_cast<yv_internal_channel_msg*>(calloc(1, sizeof(yv_internal_channel_msg)));
    m->kind = YV_INTERNAL_MSG_CHANNEL;
    // On success the ring owns the message. On failure it stays with the caller, who has to free
    // it.
    if (yv_internal_msg_post(ctx_, m) != 0) {
      free(m);
      break;
    }
    filled++;
  }
  ASSERT_GT(filled, 0);
  // There is no room for a message, so the request is kept as a flag on the channel and cannot get
  // lost.
  yv_internal_channel_msg_notify(ctx_, &a->head, YV_CH_REQ_RESET_QP);
  EXPECT_TRUE(a->head.flags & YV_CH_FLAG_RESET_WANTED);
  // The endpoint's timer pass carries it out once.
  yv_rdma_take_reset_wanted(&a->head);
  yv_rdma_take_reset_wanted(&a->head);
  rpc_write_unlock();
  EXPECT_FALSE(a->head.flags & YV_CH_FLAG_RESET_WANTED);
  std::lock_guard<std::mutex> lock(g_events_mu);
  ASSERT_EQ(g_ch_events.size(), 1u);
  EXPECT_EQ(g_ch_events[0].first, &a->head);
  EXPECT_EQ(g_ch_events[0].second, 3);
}

TEST_F(BindingTest, AnMrRequestThatDoesNotFitIsLoggedAndDropped) {
  rpc_write_lock();
  while (true) {
    auto* m = static_cast<yv_internal_channel_msg*>(calloc(1, sizeof(yv_internal_channel_msg)));
    m->kind = YV_INTERNAL_MSG_CHANNEL;
    if (yv_internal_msg_post(ctx_, m) != 0) {
      free(m);
      break;
    }
  }
  // Unlike a channel reset, this request leaves no mark to be picked up later; the single log line
  // is its only trace. A later lookup of the window can ask for it again.
  yv_internal_mr_msg_notify(ctx_, &ctx_->mrs[0], 0, 0, 1);
  rpc_write_unlock();
  EXPECT_EQ(log_.Count("Enqueue internal msg queue failed.\n"), 1);
}

}  // namespace
}  // namespace quarn::tarn::transport
