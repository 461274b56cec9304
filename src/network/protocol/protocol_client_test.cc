// Tests of the protocol client's connections (opening, sharing, status reports), its dumps, and the
// per-thread performance recorder.
#include "network/protocol/protocol_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "network/network_testutil.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using common::testutil::LogCapture;
using testing::FakeTransport;
using testutil::FakeNetworkProcess;
using testutil::kPeer;
using testutil::RunOnThread;
using testutil::ScopedWorker;
using testutil::WorkerThread;

// The checks run on a thread of their own because the recorder belongs to the thread that first
// asks for it; on the test's main thread an earlier use could already have made one, and the first
// expectation would fail.
TEST(PerfRecorderTest, MadeOnFirstUseWithFourteenPoints) {
  RunOnThread([] {
    EXPECT_FALSE(perf_logger_created());
    common::PerfLogger& p = perf_logger();
    EXPECT_TRUE(perf_logger_created());
    EXPECT_EQ(&perf_logger(), &p);
    EXPECT_EQ(p.name, std::to_string(static_cast<uint64_t>(pthread_self())));
    EXPECT_EQ(p.first_id, 0);
    // The id bound and the number of points differ, 15 against 14, so an id below end_id can still
    // have no point: 14 is one, and point() answers it with null.
    EXPECT_EQ(p.end_id, 15);
    EXPECT_EQ(p.points.size(), 14u);
    EXPECT_TRUE(p.enabled);
    EXPECT_NE(p.point(kPerfPollInterval), nullptr);
    EXPECT_EQ(p.point(14), nullptr);
  });
  // A second thread starts without a recorder although the first one made its own.
  RunOnThread([] { EXPECT_FALSE(perf_logger_created()); });
}

TEST(PerfRecorderTest, ThreadsKeepSeparateFigures) {
  RunOnThread([] {
    // The largest value stands in the middle, so a maximum that merely kept the first or the last
    // record would show.
    perf_logger().Record(kPerfPoll, 500);
    perf_logger().Record(kPerfPoll, 900);
    perf_logger().Record(kPerfPoll, 100);
    // This thread runs after the outer one has recorded three values. With shared figures it would
    // see a count of 4 and a maximum of 900, and the outer sum would end at 1507 instead of 1500.
    RunOnThread([] {
      perf_logger().Record(kPerfPoll, 7);
      EXPECT_EQ(perf_logger().point(kPerfPoll)->count, 1u);
      EXPECT_EQ(perf_logger().point(kPerfPoll)->max, 7u);
    });
    const common::PerfPoint& p = *perf_logger().point(kPerfPoll);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.sum, 1500u);
    EXPECT_EQ(p.max, 900u);
  });
}

// Cases override the arguments from the left, so one that names a mode also has to name the
// connection type and the network.
IoChannelOption Channel(const char* conn_type = "DEDICATED", const char* net = "kernel-tcp",
                        const char* mode = "") {
  return IoChannelOption{conn_type, net, mode};
}

// The process over the fake transport, the test's thread as a worker, and its clients.
class ConnectionTest : public ::testing::Test {
 protected:
  FakeTransport* t() { return process_.transport(); }
  std::unique_ptr<ProtocolClient> NewClient() {
    return std::make_unique<ProtocolClient>(worker_.sub_queue());
  }
  // Delivers what the fake queued for this thread (status reports among it).
  void Poll() { worker_.Poll(); }

  // Declared before worker_, so the process is set up before the thread becomes a worker and is
  // taken down after it. Swapping the two would reverse both.
  FakeNetworkProcess process_;
  ScopedWorker worker_;
};

TEST_F(ConnectionTest, SameAddressAgainMakesNoTransportCall) {
  auto c = NewClient();
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  const uint64_t conn = c->conn();
  EXPECT_EQ(c->addr(), kPeer);
  // Capturing starts after the first open, so the count of 2 below covers just the two repeats:
  // one with the connection healthy, one with status 1.
  LogCapture log;
  // Whatever the option says, and also while the transport reports the connection broken.
  EXPECT_TRUE(c->Open(kPeer, Channel("SHARED", "rdma", "xrc")).Ok());
  // Injecting only queues the report; the client's status changes in the Poll that follows.
  t()->InjectStatus(conn, 1);
  Poll();
  EXPECT_EQ(c->conn_status(), 1);
  EXPECT_TRUE(c->Open(kPeer, Channel()).Ok());
  EXPECT_EQ(t()->open_calls(), 1);
  EXPECT_EQ(c->conn(), conn);
  EXPECT_EQ(log.Count("open the same connection repeatly. addr: 10.0.0.9:8001"), 2);
  // The transport reconnects by itself and says so.
  t()->InjectStatus(conn, 0);
  Poll();
  EXPECT_EQ(c->conn_status(), 0);
  EXPECT_EQ(GetClientConns(), std::vector<uint64_t>{conn});
}

TEST_F(ConnectionTest, CloseThenOpenMakesANewConnection) {
  auto c = NewClient();
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  const uint64_t first = c->conn();
  c->Close();
  EXPECT_EQ(c->conn(), 0u);
  EXPECT_EQ(t()->refs(first), 0);
  EXPECT_TRUE(GetClientConns().empty());
  LogCapture log;
  // The log line names conn 0 because the first Close already cleared the id.
  c->Close();
  EXPECT_EQ(log.Count("connection is illegal or closed already! conn: 0"), 1);
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  EXPECT_EQ(t()->open_calls(), 2);
  EXPECT_NE(c->conn(), first);
  EXPECT_EQ(GetClientConns(), std::vector<uint64_t>{c->conn()});
}

TEST_F(ConnectionTest, RefusedOpenLeavesTheClientWithoutConnection) {
  struct Case {
    const char* name;
    IoChannelOption option;
    // Set for the case whose option is acceptable, so the failure has to come from the fake. The
    // other cases fail on their option alone.
    bool transport_refuses;
    int code;
  };
  const std::vector<Case> cases = {
      {"connection type in lower case", Channel("shared"), false, -error::kNetParameterIsWrong},
      {"RDMA mode", Channel("DEDICATED", "rdma", "ud"), false, -error::kNetNoSupportNetworkType},
      {"network type", Channel("DEDICATED", "tcp"), false, -error::kNetParameterIsWrong},
      {"transport opens nothing", Channel(), true, -error::kNetFailedToOpenNetworkConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient();
    // An open connection to another address is closed first, whatever follows.
    ASSERT_TRUE(client->Open("10.0.0.7:9000", Channel()).Ok());
    const uint64_t old = client->conn();
    // Armed only after the first open has succeeded, since that open would otherwise use up the
    // single failure.
    if (c.transport_refuses) t()->FailNextOpens(1);
    EXPECT_EQ(client->Open(kPeer, c.option).Code(), c.code);
    EXPECT_EQ(client->conn(), 0u);
    // The old connection is released even though the new open fails, so a failed Open does not
    // fall back to the previous address.
    EXPECT_EQ(t()->refs(old), 0);
    EXPECT_TRUE(GetClientConns().empty());
  }
}

TEST_F(ConnectionTest, AddressTextGoesToTheTransportAsParsed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.9", "peer addr: 10.0.0.9:0]"},     // no port: port 0
      {"peer-host:8001", "peer addr: 0.0.0.0:"},  // not a dotted quad: 0.0.0.0
  };
  for (const auto& c : cases) {
    auto client = NewClient();
    ASSERT_TRUE(client->Open(c.first, Channel()).Ok()) << c.first;
    // The closing bracket in the first expected text pins the port to exactly 0. The second text
    // stops at the colon, so that case checks the address and leaves the port open.
    EXPECT_NE(ExportConnInfo(client->conn()).find(c.second), std::string::npos)
        << ExportConnInfo(client->conn());
  }
}

TEST_F(ConnectionTest, FailedCallbackRegistrationClosesTheConnection) {
  // The fake takes receive callbacks only for workers below the worker count (4).
  ProtocolClient c(9);
  EXPECT_EQ(c.Open(kPeer, Channel()).Code(), -error::kNetFailedToSetRecieveCallbackFunction);
  EXPECT_EQ(c.conn(), 0u);
  // The client's own id is already 0 here, so the id the fake gives the first connection of a test
  // is written out.
  EXPECT_EQ(t()->refs(0x100), 0);
  EXPECT_TRUE(GetClientConns().empty());
}

TEST_F(ConnectionTest, StatusReportsTakeTheConnectionOutOfTheDumpsAndBack) {
  auto c = NewClient();
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  const uint64_t conn = c->conn();
  // Two different non-zero values, each followed by 0, check both the way out of the dumps and the
  // way back.
  for (int status : {1, 0, 2, 0}) {
    t()->InjectStatus(conn, status);
    Poll();
    EXPECT_EQ(c->conn_status(), status);
    EXPECT_EQ(GetClientConns().size(), status == 0 ? 1u : 0u) << status;
    // The table prints ids in hexadecimal, so the first connection, 0x100, appears as 100. The
    // surrounding spaces keep a longer id from matching.
    EXPECT_EQ(GlobalDumpClientConnInfoTable().find(" conn: 100 ") != std::string::npos, status == 0);
  }
  EXPECT_EQ(c->conn(), conn) << "a broken client keeps its connection";
}

// Two sub-queues (two polling threads) share one connection: one id, counted by the transport; status
// reports reach every client that holds it and none that is gone.
TEST_F(ConnectionTest, SharedConnectionOfTwoSubQueues) {
  auto a = NewClient();
  ASSERT_TRUE(a->Open(kPeer, Channel("SHARED")).Ok());
  const uint64_t conn = a->conn();
  WorkerThread other;
  // b lives in storage the test keeps, so that a report reaching it after its end shows.
  alignas(ProtocolClient) unsigned char storage[sizeof(ProtocolClient)];
  ProtocolClient* b = nullptr;
  other.Run([&] {
    b = new (storage) ProtocolClient(other.sub_queue());
    ASSERT_TRUE(b->Open(kPeer, Channel("SHARED")).Ok());
  });
  EXPECT_EQ(b->conn(), conn);
  // Sharing is settled in the transport: both clients call its open, and the second call returns
  // the same id with one more reference.
  EXPECT_EQ(t()->open_calls(), 2);
  EXPECT_EQ(t()->refs(conn), 2);
  EXPECT_EQ(GetClientConns(), std::vector<uint64_t>{conn});
  const std::string table = GlobalDumpClientConnInfoTable();
  // Two line ends are the "client" heading and one connection line, so a connection with two
  // holders is listed once.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;

  t()->InjectStatus(conn, 1);
  Poll();  // the report comes to the thread that opened the connection first
  EXPECT_EQ(a->conn_status(), 1);
  EXPECT_EQ(b->conn_status(), 1);
  t()->InjectStatus(conn, 0);
  Poll();
  EXPECT_EQ(b->conn_status(), 0);

  other.Run([&] {
    // The object was built by placement new in the test's storage, so its destructor is called by
    // hand and nothing is deleted. The bytes are then filled with a known value, so that a later
    // write to the dead object changes at least one of them.
    b->~ProtocolClient();
    memset(storage, 0x5A, sizeof(storage));
  });
  EXPECT_EQ(t()->refs(conn), 1);
  EXPECT_EQ(GetClientConns(), std::vector<uint64_t>{conn}) << "the other client still has it open";
  // Status 2 differs from the last one reported, so its arrival at the remaining client is
  // visible.
  t()->InjectStatus(conn, 2);
  Poll();
  EXPECT_EQ(a->conn_status(), 2);
  EXPECT_EQ(std::count(storage, storage + sizeof(storage), 0x5A), static_cast<long>(sizeof(storage)))
      << "a report reached the destroyed client";
  a->Close();
  EXPECT_EQ(t()->refs(conn), 0);
  EXPECT_TRUE(GetClientConns().empty());
  t()->InjectStatus(conn, 1);  // nobody holds it any more
  Poll();
  // Close leaves the last status in place, and the report of 1 sent afterwards no longer reaches
  // the client.
  EXPECT_EQ(a->conn_status(), 2);
}

TEST_F(ConnectionTest, GlobalDumps) {
  boost::json::object json;
  // A role set beforehand shows that the dump overwrites the key.
  json["role"] = "server";
  GlobalDumpClientConnInfoJson(&json);
  EXPECT_EQ(boost::json::serialize(json), R"({"role":"client","all conns":[]})");
  EXPECT_EQ(GlobalDumpClientConnInfoTable(), "client\n");
  // One element is there from the start to show that the detail dump appends: the size stays 1
  // without connections and becomes 2 with one, whose entry is details[1].
  std::vector<ConnDetail> details(1);
  GlobalDumpClientConnDetail(&details);
  EXPECT_EQ(details.size(), 1u);

  // This id reads differently in the two dumps: 255 in the JSON, ff in the table.
  t()->SetNextConnId(0xff);
  auto c = NewClient();
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  GlobalDumpClientConnInfoJson(&json);
  EXPECT_EQ(boost::json::serialize(json),
            R"({"role":"client","all conns":[{"no.":255,"local":"10.0.0.5:41236","peer":"10.0.0.9:8001"}]})");
  EXPECT_EQ(GlobalDumpClientConnInfoTable(),
            "client\n conn: ff [local addr: 10.0.0.5:41236, peer addr: 10.0.0.9:8001]\n");
  GlobalDumpClientConnDetail(&details);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[1].conn, 0xffu);
  EXPECT_EQ(details[1].reserved, 0u);
  // The port is held in network byte order and has to be converted before comparing.
  EXPECT_EQ(ntohs(details[1].info.remote.port), 8001);
}

TEST_F(ConnectionTest, DumpMsgStatsColumns) {
  t()->SetNextConnId(0xff);
  auto c = NewClient();
  ASSERT_TRUE(c->Open(kPeer, Channel()).Ok());
  const std::string first = "      client seq.: " + std::to_string(c->seq());
  const std::string columns =
      "             send_msg_num        send_success         send_failed          send_retry        "
      "send_timeout"
      "   send_done_success    send_done_failed   receive_reply_num\n"
      "                        0                   0                   0                   0                 "
      "  0"
      "                   0                   0                   0\n"
      "           [no reply msg]\n"
      "               total : 0\n";
  EXPECT_EQ(c->DumpMsgStats(),
            first + " conn: ff [local addr: 10.0.0.5:41236, peer addr: 10.0.0.9:8001]\n" + columns);
  t()->InjectStatus(c->conn(), 1);
  Poll();
  // With a non-zero status the addresses give way to the status text, while the counter columns
  // stay the same.
  EXPECT_EQ(c->DumpMsgStats(), first + " , status is abnormal: 1\n" + columns);
}

TEST_F(ConnectionTest, ClientsTakeProcessWideSerials) {
  auto a = NewClient();
  auto b = NewClient();
  // Only the difference is checked, because clients made by earlier tests have already taken
  // serials.
  EXPECT_EQ(b->seq(), a->seq() + 1);
}

TEST(ClientPoolTest, ClearPoolOnAThreadThatNeverSentOnlyLogs) {
  // A new thread guarantees that no earlier send has touched its pool.
  RunOnThread([] {
    LogCapture log;
    ProtocolClient::ClearPool();
    EXPECT_EQ(log.Count("clear protocol client pool. "), 1);
  });
}

TEST(SendCtxPoolTest, ReusesTheLastReturnedAndFreesBeyondCapacity) {
  SendCtxPool pool(64);
  EXPECT_EQ(pool.free_count(), SendCtxPool::kCapacity);
  void* a = pool.Get();
  void* b = pool.Get();
  pool.Put(a);
  EXPECT_EQ(pool.Get(), a) << "most recently returned first";
  // Both blocks are out again at this point, so the loop below takes kCapacity - 2 more before the
  // pool is empty.
  std::vector<void*> all = {a, b};
  while (pool.free_count() > 0) all.push_back(pool.Get());
  all.push_back(pool.Get());  // empty: from the heap
  // The count includes the heap block: 2 + (kCapacity - 2) + 1 = kCapacity + 1.
  EXPECT_EQ(pool.in_use(), SendCtxPool::kCapacity + 1);
  for (void* p : all) pool.Put(p);  // the one beyond capacity is freed
  EXPECT_EQ(pool.free_count(), SendCtxPool::kCapacity);
  EXPECT_EQ(pool.in_use(), 0u);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
