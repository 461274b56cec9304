// Tests of the network layer's set-up: GlobalInit's checks, undo and transport options, thread set-up
// with sub-queue ids, polling, the transport's log and health hooks, and the dispatcher queue.
#include "network/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/log/log_capture_testutil.h"
#include "network/mempool/proxy_pool.h"
#include "network/network_testutil.h"
#include "network/protocol/protocol_client.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using common::testutil::LogCapture;
using testing::FakeTransport;
using testing::ScopedFakeNetwork;
using testutil::FakeNetworkProcess;
using testutil::RunOnThread;
using testutil::TcpOption;

// Every test leaves the process as it found it: layer down, allocator and clock back.
class GlobalInitTest : public ::testing::Test {
 protected:
  // GlobalClear comes first because it exits the transport through the facades that the next lines
  // drop. It does nothing when the layer is not set up, so tests that were refused or cleared
  // themselves pass through it too. A refused GlobalInit can leave facades behind, which is why
  // they are cleared here as well.
  void TearDown() override {
    GlobalClear();
    TransportInterface::Clear();
    BufInterface::Clear();
    LoggerInterface::Clear();
    common::ioslice::reset_block_allocator();
  }
};

TEST_F(GlobalInitTest, RefusedOptionsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(InitNetOption*)> change;
    int code;
  };
  // Most rows change one thing in a good TCP option, so the expected code belongs to that change.
  // In "unknown type word" the ';' is no separator between network types, so "kernel-tcp;rdma" is
  // read as one unknown word and gives the network type code rather than two valid types.
  const std::vector<Case> cases = {
      {"default options", [](InitNetOption* o) { *o = InitNetOption(); }, -error::kNetParameterIsWrong},
      {"method in capitals", [](InitNetOption* o) { o->data_crc_method = "Sample"; },
       -error::kNetParameterIsWrong},
      {"rdma xrc without rc_mem",
       [](InitNetOption* o) {
         // XRC mode takes its region size from xrc_mem, yet an rc_mem of 0 is refused too: with
         // "rdma" both sizes must be at least 1.
         o->data_network_type = "rdma";
         o->rdma_transport_mode = "xrc";
         o->xrc_mem = 1 << 20;
         o->rc_mem = 0;
       },
       -error::kNetParameterIsWrong},
      {"rdma unknown mode",
       [](InitNetOption* o) {
         // Both sizes are valid here, so the refusal can only come from the mode word.
         o->data_network_type = "rdma";
         o->rdma_transport_mode = "ud";
         o->xrc_mem = o->rc_mem = 1 << 20;
       },
       -error::kNetNoSupportNetworkType},
      {"kernel-tcp without tcp_mem", [](InitNetOption* o) { o->tcp_mem = 0; }, -error::kNetParameterIsWrong},
      {"ulex-dpdk with negative tcp_mem",
       [](InitNetOption* o) {
         o->data_network_type = "ulex-dpdk";
         o->tcp_mem = -1;
       },
       -error::kNetParameterIsWrong},
      {"unknown type word", [](InitNetOption* o) { o->data_network_type = "kernel-tcp;rdma"; },
       -error::kNetNoSupportNetworkType},
      {"17 addresses",
       [](InitNetOption* o) {
         o->ip_addr = "10.0.0.1";
         // Appends 16 addresses to the first one, 17 in all, one above the limit of 16.
         for (int i = 2; i <= 17; ++i) o->ip_addr += ",10.0.0." + std::to_string(i);
       },
       -error::kNetParameterIsWrong},
      {"empty address list", [](InitNetOption* o) { o->ip_addr = ""; }, -error::kNetParameterIsWrong},
      {"no domain", [](InitNetOption* o) { o->domains.clear(); }, -error::kNetParameterIsWrong},
      {"5 domains", [](InitNetOption* o) { o->domains.assign(5, o->domains[0]); },
       -error::kNetParameterIsWrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for this case, so init_calls() below starts from zero.
    ScopedFakeNetwork fake;
    InitNetOption option = TcpOption();
    c.change(&option);
    EXPECT_EQ(GlobalInit(option).Code(), c.code);
    EXPECT_FALSE(GlobalInited());
    EXPECT_FALSE(mempool::ProxyPool::Get()->inited()) << "the region was left allocated";
    // No call at all shows that the options were refused before the transport was touched, so
    // there was nothing to exit.
    EXPECT_EQ(fake.transport->init_calls(), 0);
  }
}

// Separator runs count as one; an element that is no IPv4 address (a trailing separator leaves an empty
// one) keeps its slot, zero, and this layer reports no error for it.
TEST_F(GlobalInitTest, AddressListsGiveOneSlotPerElement) {
  struct Case {
    const char* list;
    const char* second;  // the second slot's address, "0.0.0.0" when left zero
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.1,,;10.0.0.2", "10.0.0.2"},
                                         {"10.0.0.1,abc", "0.0.0.0"},
                                         {"10.0.0.1;", "0.0.0.0"},
                                         {"10.0.0.1, 10.0.0.2", "0.0.0.0"}}) {
    SCOPED_TRACE(c.list);
    ScopedFakeNetwork fake;
    InitNetOption option = TcpOption();
    option.ip_addr = c.list;
    LogCapture log;
    ASSERT_TRUE(GlobalInit(option).Ok());
    // rfind with position 0 looks only at the start of the record, so this fails just for records
    // whose level is warning, not for those that mention the word later.
    for (const std::string& record : log.Records()) EXPECT_NE(record.rfind("warning|", 0), 0u) << record;
    const InitOptions opts = fake.transport->init_options();
    EXPECT_EQ(opts.ip_addr_num, 2u);
    // Starts at 1 so that the zero expected for a bad element must have come from the slot itself.
    // inet_addr returns network byte order, and the slot's bytes are compared as they stand.
    uint32_t second = 1;
    memcpy(&second, opts.ip_addr[1], sizeof(second));
    EXPECT_EQ(second, inet_addr(c.second));
    // Needed inside the loop: with the layer still up, the next GlobalInit would return success at
    // once and the next fake would receive no options to check.
    GlobalClear();
  }
}

TEST_F(GlobalInitTest, RefusedYvInitFreesTheRegion) {
  ScopedFakeNetwork fake;
  fake.transport->SetInitResult(-1741);
  LogCapture log;
  // The transport's own code is not passed on: the caller gets the layer's code, and -1741 appears
  // only in the log.
  EXPECT_EQ(GlobalInit(TcpOption()).Code(), -error::kNetFailedToInitNetwork);
  EXPECT_EQ(log.Count("init transport failed! ret: -1741"), 1);
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
  EXPECT_FALSE(GlobalInited());
}

TEST_F(GlobalInitTest, RefusedRegistrationExitsTheTransportAndARetryWorks) {
  ScopedFakeNetwork fake;
  // Scripts a single refusal, which the first GlobalInit uses up; the retry below then registers
  // normally. The refusal comes after YvInit has succeeded, so the undo has to exit the transport
  // as well as free the region.
  fake.transport->ScriptRegisterResults({-1710});
  EXPECT_EQ(GlobalInit(TcpOption()).Code(), -error::kNetRegisterMemoryFailed);
  EXPECT_EQ(fake.transport->exit_calls(), 1);
  EXPECT_FALSE(fake.transport->initialised());
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());

  EXPECT_TRUE(GlobalInit(TcpOption()).Ok());
  // Two calls on the same fake: the retry ran the whole set-up again instead of reporting it as
  // already done.
  EXPECT_EQ(fake.transport->init_calls(), 2);
  EXPECT_TRUE(GlobalInited());
}

TEST_F(GlobalInitTest, GoodStartPassesItsOptionsToTheTransport) {
  struct Case {
    const char* name;
    std::function<void(InitNetOption*)> change;
    uint32_t mask;
    uint8_t transport;
    int64_t region;
  };
  // The masks differ by single bits: turning cross-communication on adds 0x200000 (0x180E33 to
  // 0x380E33), and a positive max_mr_num adds 0x100 (0x380E33 to 0x380F33). An option whose bit is
  // missing from the mask is therefore a visible difference here.
  const std::vector<Case> cases = {
      {"cross-communication off", [](InitNetOption* o) { o->enable_tcp_cross_comm = false; }, 0x180E33,
       YV_TRANSPORT_POSIX_MASK, 1 << 20},
      {"cross-communication on", [](InitNetOption*) {}, 0x380E33, YV_TRANSPORT_POSIX_MASK, 1 << 20},
      {"max_mr_num", [](InitNetOption* o) { o->max_mr_num = 300; }, 0x380F33, YV_TRANSPORT_POSIX_MASK,
       1 << 20},
      {"RC written in capitals with kernel TCP, high-priority channel",
       [](InitNetOption* o) {
         // Spaces around the type words are dropped and "RC" matches ignoring case, unlike the CRC
         // method, where "Sample" is refused.
         o->data_network_type = " rdma , kernel-tcp ";
         o->rdma_transport_mode = "RC";
         // The two sizes differ so that the region shows which one was read. RC mode takes 3 << 20
         // and the high-priority channel doubles it to 6 << 20; kernel TCP beside RDMA adds
         // nothing for tcp_mem.
         o->rc_mem = 3 << 20;
         o->xrc_mem = 5 << 20;
         o->enable_high_priority_channel = true;
       },
       0x380E33, YV_TRANSPORT_RC_MASK | YV_TRANSPORT_POSIX_MASK, 6 << 20},
      {"xrc and ulex",
       [](InitNetOption* o) {
         o->data_network_type = "rdma,ulex-dpdk";
         o->rdma_transport_mode = "xrc";
         o->rc_mem = 3 << 20;
         o->xrc_mem = 5 << 20;
       },
       0x380E33, YV_TRANSPORT_XRC_MASK | YV_TRANSPORT_ULEX_MASK, 5 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeNetwork fake;
    InitNetOption option = TcpOption();
    option.io_conn_timeout_s = 7;
    option.data_crc_method = "full";
    // A second domain after the one from TcpOption. Its values all differ from DomainOption's
    // defaults, so a field that was not carried over to the transport would show in the checks
    // below.
    option.domains.push_back(DomainOption{YV_SERVICE_CLIENT, 1, 1, 64});
    // Applied after the shared settings, so a case can override them.
    c.change(&option);
    LogCapture log;
    ASSERT_TRUE(GlobalInit(option).Ok());
    EXPECT_EQ(log.Count("network global init success!"), 1);
    EXPECT_EQ(fake.transport->init_mask(), c.mask);
    const InitOptions opts = fake.transport->init_options();
    EXPECT_EQ(opts.transport, c.transport);
    EXPECT_EQ(opts.worker_num, 4u);
    EXPECT_EQ(opts.max_send_sge, 6);
    // A count of 0 or less reaches the transport as 0, and the mask then lacks the 0x100 bit as
    // well.
    EXPECT_EQ(opts.max_mr_num, option.max_mr_num > 0 ? option.max_mr_num : 0);
    EXPECT_EQ(opts.ip_addr_num, 1u);
    uint32_t ip = 0;
    memcpy(&ip, opts.ip_addr[0], sizeof(ip));
    EXPECT_EQ(ip, inet_addr("10.0.0.5"));
    ASSERT_EQ(opts.domain_num, 2u);
    EXPECT_EQ(opts.domains[1].priority, 1);
    EXPECT_EQ(opts.domains[1].fc_enable, 1);
    EXPECT_EQ(opts.domains[1].service_type, YV_SERVICE_CLIENT);
    EXPECT_EQ(opts.domains[1].io_depth, 64u);
    EXPECT_EQ(opts.health_cb, &TransportHealthCallback);
    EXPECT_STREQ(opts.cpu, "[]");
    EXPECT_EQ(mempool::ProxyPool::Get()->pool_size(), c.region);
    // io_conn_timeout_s is in seconds and the request time-out in microseconds: 7 * 1000000.
    EXPECT_EQ(g_net_option.timeout, 7000000u);
    EXPECT_TRUE(g_net_option.crc_info.head_crc_enabled);
    EXPECT_EQ(g_net_option.crc_info.method, kCrcMethodFull);
    EXPECT_EQ(fake.logger->handler(), &NetLogHandler);

    // The repeated call succeeds without a second YvInit, hence init_calls() stays at 1.
    EXPECT_TRUE(GlobalInit(option).Ok());
    EXPECT_EQ(log.Count("network global init success already"), 1);
    EXPECT_EQ(fake.transport->init_calls(), 1);
    GlobalClear();
    EXPECT_FALSE(GlobalInited());
    EXPECT_EQ(TransportInterface::Get(), nullptr) << "the facades go with the layer";
  }
  // These options are process-wide; putting the defaults back keeps the 7 second time-out and the
  // full CRC method out of later tests.
  g_net_option = NetOption();
}

// Without any fake the standard facades reach the transport library itself: its refusal (no worker) comes
// back as -11821 with the library's code logged, and the library's own lines arrive on the network
// channel through the log handler.
TEST_F(GlobalInitTest, StandardFacadesReachTheTransportLibrary) {
  InitNetOption option = TcpOption();
  // GlobalInit does not check the worker count itself, so 0 gets as far as YvInit and is refused
  // there.
  option.max_io_worker_num = 0;
  LogCapture log;
  EXPECT_EQ(GlobalInit(option).Code(), -error::kNetFailedToInitNetwork);
  EXPECT_EQ(log.Count("init transport failed! ret: -1712"), 1) << ::testing::PrintToString(log.Messages());
  int library_lines = 0;
  // ".c:" tells the library's records from those of this layer, whose sources end in ".cc:" and do
  // not match.
  for (const std::string& r : log.FullRecords()) {
    // The library's lines name its C sources.
    if (r.find("|network|[") != std::string::npos && r.find(".c:") != std::string::npos) ++library_lines;
  }
  EXPECT_GE(library_lines, 1) << "the library's own lines, through NetLogHandler"
                              << ::testing::PrintToString(log.FullRecords());
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
  // A refused start keeps the facades; only GlobalClear after a successful one deletes them, so
  // TearDown has to drop these itself.
  EXPECT_NE(TransportInterface::Get(), nullptr);
}

TEST(ChannelPriorityTest, FiveToNineIsTheHighChannel) {
  // Both edges of the range are covered, 4 to 5 and 9 to 10. Values outside 0 to 9, negative ones
  // included, fall back to the normal channel.
  const std::vector<std::pair<int, int>> cases = {{-1, 0}, {0, 0}, {4, 0}, {5, 1}, {9, 1}, {10, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetChannelPriority(c.first), c.second) << c.first;
}

// ---- threads ----------------------------------------------------------------------------------------

class ThreadSetUpTest : public ::testing::Test {
 protected:
  FakeNetworkProcess process_;
};

// Forty threads run one after another against four workers. If ids did not go back to the pool, a
// thread would soon get id 4 or higher and ThreadLocalInit would refuse it.
TEST_F(ThreadSetUpTest, PollingThreadsInTurnReuseTheirIds) {
  std::set<int> ids;
  for (int i = 0; i < 40; ++i) {
    RunOnThread([&] {
      ThreadInitNetOption option;
      option.sub_queue = GetTlsSubQueueId();
      option.service_types = {YV_SERVICE_CLIENT};
      ids.insert(option.sub_queue);
      ASSERT_TRUE(ThreadLocalInit(option).Ok()) << "thread " << i << ", sub-queue " << option.sub_queue;
      EXPECT_EQ(process_.transport()->workers().count(static_cast<uint16_t>(option.sub_queue)), 1u);
      // Must run before the thread ends: an id returns to the pool only when its thread ends while
      // it is no transport worker.
      ThreadLocalClear();
    });
  }
  // Asks only for ids below the worker count, not for one single id, because other live threads of
  // the process may hold the lowest ones.
  for (int id : ids) EXPECT_LT(id, 4);
}

TEST_F(ThreadSetUpTest, SubQueueIdsAreOnePerLiveThread) {
  int a = -1;
  int b = -1;
  RunOnThread([&] {
    a = GetTlsSubQueueId();
    EXPECT_EQ(GetTlsSubQueueId(), a);
    // Runs inside the outer thread so that both are alive at once; two threads in turn could
    // rightly get the same id.
    RunOnThread([&] { b = GetTlsSubQueueId(); });
  });
  EXPECT_NE(a, b);
}

TEST_F(ThreadSetUpTest, RefusalsAndRepeats) {
  RunOnThread([&] {
    LogCapture log;
    // The sub-queue goes to the transport as its 16-bit worker id, and the transport's refusal comes back
    // as it is (4 workers: 7, 256 and 65535 are none).
    for (int bad : {7, 256, -1}) {
      EXPECT_EQ(ThreadLocalInit(ThreadInitNetOption{bad, {YV_SERVICE_CLIENT}}).Code(), -1741) << bad;
    }
    EXPECT_EQ(log.Count("network local thread init failed. ret: -1741"), 3);
    // The refusals left this thread no worker, so there is nothing to undo and the call only logs
    // that.
    ThreadLocalClear();
    EXPECT_EQ(log.Count("network local thread clear already or not init yet."), 1);

    const int sq = GetTlsSubQueueId();
    // The earlier refusals do not block the thread: with a valid sub-queue it can still become a
    // worker.
    ASSERT_TRUE(ThreadLocalInit(ThreadInitNetOption{sq, {YV_SERVICE_CLIENT, YV_SERVICE_SERVER}}).Ok());
    // The service types are combined as bits: client 1 | server 2 = 3.
    EXPECT_EQ(process_.transport()->workers().at(static_cast<uint16_t>(sq)), 3);
    EXPECT_TRUE(ThreadLocalInit(ThreadInitNetOption{sq, {YV_SERVICE_CLIENT}}).Ok());
    EXPECT_EQ(log.Count("network local thread init success already"), 1);
    ThreadLocalClear();
    EXPECT_EQ(process_.transport()->workers().count(static_cast<uint16_t>(sq)), 0u);
    ThreadLocalClear();
    EXPECT_EQ(log.Count("network local thread clear already or not init yet."), 2);
  });
}

TEST_F(ThreadSetUpTest, PollReportsGapsAboveOneSecond) {
  RunOnThread([&] {
    testutil::ScopedWorker worker;
    LogCapture log;
    worker.Poll();
    EXPECT_EQ(log.Count("poll interval time is too long"), 0) << "the first poll has no gap";
    testutil::AdvanceUs(999000);  // plus the test's own time, far below 1 ms
    worker.Poll();
    EXPECT_EQ(log.Count("poll interval time is too long"), 0);
    // The gap counts from the previous poll, not from the first: about 1500 ms, not 999 + 1500 =
    // 2499, which the upper limit of 1600 below would reject.
    testutil::AdvanceUs(1500000);
    worker.Poll();
    const std::string tail = ", local_sub_queue: " + std::to_string(worker.sub_queue()) +
                             ", service_type: 1, channel_priority: 0, num: 64";
    int gaps = 0;
    for (const std::string& m : log.Messages()) {
      const std::string head = "poll interval time is too long. interval(ms): ";
      if (m.compare(0, head.size(), head) != 0) continue;
      ++gaps;
      // stoi stops at the first character that is no digit, so the rest of the message after the
      // number does no harm.
      const int ms = std::stoi(m.substr(head.size()));
      EXPECT_GE(ms, 1500);
      EXPECT_LT(ms, 1600) << "whole milliseconds of the gap";
      EXPECT_NE(m.find(tail), std::string::npos) << m;
    }
    EXPECT_EQ(gaps, 1);
    // Three polls give three interval samples: the first poll is counted too, although it has no
    // gap to report.
    EXPECT_EQ(perf_logger().point(kPerfPollInterval)->count, 3u);
    EXPECT_EQ(perf_logger().point(kPerfPoll)->count, 3u);
  });
}

// ---- hooks --------------------------------------------------------------------------------------------

TEST(NetLogHandlerTest, WritesTheTransportsLineOnTheNetworkChannel) {
  testing::FakeLogger logger;
  logger.SetNetLogHandler(&NetLogHandler);
  LogCapture log;
  const int32_t saved = Logger::GetCoreSeverityLvl();
  // With the threshold at 3, the level 2 line is dropped and the level 3 line is kept. The old
  // threshold is put back below because it is shared by the process.
  Logger::SetCoreSeverityLvl(3);
  // A line dropped for its level still returns 0; 1 is kept for lines that could not be formatted.
  EXPECT_EQ(logger.Log("poll", "/src/yv/worker.c", 42, 2, "dropped %d", 1), 0);
  EXPECT_EQ(logger.Log("poll", "/src/yv/worker.c", 42, 3, "kept %d %s", 2, "x"), 0);
  const std::string long_text(3000, 'z');
  // The search for the whole 3000 characters below succeeds only if the handler did not cut the
  // line.
  EXPECT_EQ(logger.Log("f", "g.c", 1, 4, "%s", long_text.c_str()), 0);
  Logger::SetCoreSeverityLvl(saved);
  const std::vector<std::string> records = log.FullRecords();
  int kept = 0;
  int longs = 0;
  for (const std::string& r : records) {
    EXPECT_EQ(r.find("dropped"), std::string::npos);
    if (r.find("kept 2 x") != std::string::npos) {
      ++kept;
      EXPECT_NE(r.find("warning|network|["), std::string::npos) << r;
      // File, line and function are the ones the transport passed in, not the handler's own
      // position.
      EXPECT_NE(r.find("] [/src/yv/worker.c:42] [poll()] kept 2 x"), std::string::npos) << r;
    }
    if (r.find(long_text) != std::string::npos) ++longs;
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(longs, 1);
}

TEST(NetLogHandlerTest, UnformattableLineGoesToSyslog) {
  testing::FakeLogger logger;
  logger.SetNetLogHandler(&NetLogHandler);
  LogCapture log;
  // A wide character that the C locale cannot convert fails the formatting.
  const wchar_t bad[] = {static_cast<wchar_t>(0x10FFFF), 0};
  // %ls has to convert the wide string to multibyte text, and one failed conversion fails the
  // whole line, the valid %d parts included.
  EXPECT_EQ(logger.Log("f", "g.c", 1, 4, "%d %ls %d", 1, bad, 2), 1);
}

TEST(TransportHealthTest, OnlyEventZeroIsFatal) {
  int called = 0;
  RegisterExceptionHandler([&](int) { ++called; });
  TransportHealthCallback(3, nullptr);
  TransportHealthCallback(1, nullptr);
  EXPECT_EQ(called, 0);
  // Replaces the counting handler. EXPECT_DEATH runs its statement in a child process, where an
  // increment of the counter would be lost to this one, so the handler writes to standard error,
  // which the pattern is matched against.
  RegisterExceptionHandler([](int event) { fprintf(stderr, "handler saw %d\n", event); });
  // The pattern also fixes the order: the handler's line first, then the assertion message, with
  // (.|\n)* allowing other lines between them.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the assertion message goes to standard output
        TransportHealthCallback(0, nullptr);
      },
      "handler saw 0(.|\n)*tarn abort `transport fatal!'");
  // The handler is process-wide, so it is emptied before other tests run.
  RegisterExceptionHandler(nullptr);
}

TEST(DispatcherQueueTest, FirstRegisteredTakesTheType) {
  DispatcherQueue* q = DispatcherQueue::GetDispatcherQueue();
  testutil::RecordingDispatcher* first = testutil::AddRecordingDispatcher({5, 6});
  testutil::RecordingDispatcher* second = testutil::AddRecordingDispatcher({6, 7});
  // Both dispatchers take type 6, so registration order decides.
  EXPECT_EQ(q->GetDispatcher(6), first);
  EXPECT_EQ(q->GetDispatcher(7), second);
  EXPECT_EQ(q->GetDispatcher(8), nullptr);
  // The queue owns both dispatchers and deletes them here, so first and second must not be used
  // after this line. The queue outlives the test, and without this call they would still receive
  // types 5 to 7 in later ones.
  q->Clear();
  EXPECT_EQ(q->GetDispatcher(6), nullptr);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
