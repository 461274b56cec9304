// Tests of the transport facades, the segment limits, the network type words and the connection
// descriptions.
#include "network/common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "network/network.h"
#include "network/network_testutil.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using testing::FakeTransport;
using testing::ScopedFakeNetwork;
using testutil::RunOnThread;

// Each case on a thread of its own: GetMaxSge keeps the limits per thread.
TEST(MaxSgeTest, DirectAndRendezvousLimits) {
  ScopedFakeNetwork net;
  net.transport->SetTransInfo(TransInfo{6, 105, 16896});
  struct Case {
    uint32_t max_rndv_sge;
    uint32_t size;
    int max_sge;
    int io_max_sge;
  };
  const Case cases[] = {
      {0, 0, 6, 5},      {0, 16896, 6, 5},    {0, 16897, 106, 105},
      {32, 16896, 6, 5}, {32, 16897, 33, 32}, {32, UINT32_MAX, 33, 32},
  };
  for (const Case& c : cases) {
    g_net_option.max_rndv_sge = c.max_rndv_sge;
    RunOnThread([&] {
      EXPECT_EQ(GetMaxSge(c.size), c.max_sge) << c.size << " rndv " << c.max_rndv_sge;
      EXPECT_EQ(GetIoMaxSge(c.size), c.io_max_sge) << c.size << " rndv " << c.max_rndv_sge;
    });
  }
  g_net_option.max_rndv_sge = 0;
}

TEST(MaxSgeTest, ZeroUntilTheTransportReportsThenKept) {
  RunOnThread([] {
    EXPECT_EQ(GetMaxSge(100), 0);  // no facade
    EXPECT_EQ(GetIoMaxSge(100), 0);
    ScopedFakeNetwork net;
    EXPECT_EQ(GetMaxSge(100), 0);  // not initialised
    TransInfo info{4, 105, 16896};
    net.transport->SetTransInfo(info);
    EXPECT_EQ(GetMaxSge(100), 4);
    info.max_send_sge = 9;
    net.transport->SetTransInfo(info);
    EXPECT_EQ(GetMaxSge(100), 4);  // the thread keeps what it fetched first
  });
}

TEST(FacadeTest, InitKeepsAnInstalledObjectClearDeletesItInitMakesAFreshOne) {
  auto* fake = new FakeTransport;
  TransportInterface::SetMockPtr(fake);
  TransportInterface::Init();
  EXPECT_EQ(TransportInterface::Get(), fake);
  TransportInterface::Clear();  // deletes the fake (a leak checker would see it otherwise)
  EXPECT_EQ(TransportInterface::Get(), nullptr);
  TransportInterface::Init();
  EXPECT_NE(dynamic_cast<TransportImpl*>(TransportInterface::Get()), nullptr);
  TransportInterface::Clear();

  BufInterface::Init();
  EXPECT_NE(dynamic_cast<BufImpl*>(BufInterface::Get()), nullptr);
  BufInterface::Clear();
  LoggerInterface::Init();
  EXPECT_NE(dynamic_cast<LoggerImpl*>(LoggerInterface::Get()), nullptr);
  LoggerInterface::Clear();
  EXPECT_EQ(LoggerInterface::Get(), nullptr);
}

TEST(FacadeTest, StandardImplementationsReachTheLibrary) {
  // The library linked here answers as a transport that was never initialised.
  TransportImpl t;
  TransInfo info = {};
  EXPECT_EQ(t.GetTransInfo(&info), -1700);
  EXPECT_EQ(t.YvInit(nullptr, 0), -1741);  // no options: an invalid parameter
  EXPECT_EQ(t.OpenConnection(nullptr, nullptr, nullptr, nullptr), 0u);
  BufImpl b;
  EXPECT_EQ(b.GetBuf(0, 64, 0), nullptr);
  EXPECT_EQ(b.AllocDomainId(), -1);
}

TEST(NetworkWordsTest, WholeWordsIgnoringCase) {
  EXPECT_TRUE(IsRdmaNetwork("rdma"));
  EXPECT_TRUE(IsRdmaNetwork("Rdma"));
  EXPECT_FALSE(IsRdmaNetwork("rdma "));
  EXPECT_FALSE(IsRdmaNetwork(" rdma"));
  EXPECT_FALSE(IsRdmaNetwork("rdmax"));
  EXPECT_TRUE(IsRdmaModeRc("RC"));
  EXPECT_FALSE(IsRdmaModeRc("xrc"));
  EXPECT_TRUE(IsRdmaModeXrc("XrC"));
  EXPECT_TRUE(IsDpdkNetwork("ULEX-DPDK"));
  EXPECT_FALSE(IsDpdkNetwork("ulex"));
  EXPECT_TRUE(IsTcpNetwork("Kernel-Tcp"));
  EXPECT_FALSE(IsTcpNetwork("tcp"));
}

TEST(NetworkWordsTest, TypeListsSplitAtCommasAndTrim) {
  EXPECT_EQ(GetTypeList(""), std::vector<std::string>{""});
  EXPECT_EQ(GetTypeList(" rdma ,\tkernel-tcp\n"), (std::vector<std::string>{"rdma", "kernel-tcp"}));
  EXPECT_EQ(GetTypeList("rdma,,x,"), (std::vector<std::string>{"rdma", "", "x", ""}));
  EXPECT_EQ(GetTypeList("  "), std::vector<std::string>{""});

  EXPECT_TRUE(IsSupportRDMA(" rdma , kernel-tcp "));
  EXPECT_TRUE(IsSupportTcp(" rdma , kernel-tcp "));
  EXPECT_FALSE(IsSupportDpdk(" rdma , kernel-tcp "));
  EXPECT_FALSE(IsSupportRDMA("rdma;kernel-tcp"));
  EXPECT_FALSE(IsSupportTcp("rdma;kernel-tcp"));
  EXPECT_FALSE(IsSupportRDMA(""));
  EXPECT_TRUE(IsSupportDpdk("ULEX-dpdk"));
}

// A connection from 10.0.0.5:41236 to 10.0.0.9:8001 with id 255.
uint64_t OpenTestConnection(FakeTransport* t) {
  t->SetNextConnId(255);
  t->SetLocalAddress("10.0.0.5", 41236);
  EntityAddrT peer = {};
  const uint32_t ip = inet_addr("10.0.0.9");
  memcpy(peer.ip, &ip, sizeof(ip));
  peer.port = htons(8001);  // the bytes 0x1F 0x41
  ConnOptions opts{0, YV_TRANSPORT_RC_MASK};
  return t->OpenConnection(&peer, &opts, nullptr, nullptr);
}

TEST(ConnExportTest, KnownConnectionInEveryForm) {
  ScopedFakeNetwork net;
  const uint64_t conn = OpenTestConnection(net.transport);
  ASSERT_EQ(conn, 255u);

  EXPECT_EQ(ExportConnInfo(conn), " conn: ff [local addr: 10.0.0.5:41236, peer addr: 10.0.0.9:8001]");

  boost::json::object obj;
  obj["stale"] = 1;
  obj["peer"] = "x";
  ASSERT_EQ(ExportConnInfoJson(conn, &obj), 0);
  EXPECT_EQ(boost::json::serialize(obj), R"({"no.":255,"local":"10.0.0.5:41236","peer":"10.0.0.9:8001"})");

  ConnDetail detail;
  detail.conn = conn;
  ASSERT_EQ(ExportConnDetail(conn, &detail), 0);
  EXPECT_EQ(detail.reserved, 0u);
  EXPECT_EQ(detail.conn, 255u);
  EXPECT_EQ(ntohs(detail.info.remote.port), 8001);
  EXPECT_EQ(ntohs(detail.info.local.port), 41236);
}

TEST(ConnExportTest, UnknownConnectionAndNoTransport) {
  common::testutil::LogCapture logs;
  {
    ScopedFakeNetwork net;
    OpenTestConnection(net.transport);
    boost::json::object obj;
    obj["kept"] = true;
    ConnDetail detail;
    EXPECT_EQ(ExportConnDetail(0xabc, &detail), -error::kNetCanNotGetConnectionInfo);
    EXPECT_EQ(ExportConnInfoJson(0xabc, &obj), -error::kNetCanNotGetConnectionInfo);
    EXPECT_EQ(boost::json::serialize(obj), R"({"kept":true})");
    EXPECT_EQ(ExportConnInfo(0xabc), " conn: abc");
    // One line per call; the transport's -1 prints in hexadecimal.
    EXPECT_EQ(logs.Count("can't get conn detail info. conn: abc, ret: ffffffff"), 3);
  }
  boost::json::object obj;
  ConnDetail detail;
  EXPECT_EQ(ExportConnDetail(255, &detail), -error::kNetIsNotInited);
  EXPECT_EQ(ExportConnInfoJson(255, &obj), -error::kNetIsNotInited);
  EXPECT_TRUE(obj.empty());
  EXPECT_EQ(ExportConnInfo(255), " conn: ff");
  EXPECT_EQ(logs.Count("can't get conn detail info. conn: ff, transport is uninitialized."), 3);
  // The JSON form reports at warning, the others at info.
  EXPECT_EQ(logs.Count("warning|can't get conn detail info. conn: ff"), 1);
  EXPECT_EQ(logs.Count("info|can't get conn detail info. conn: ff"), 2);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
