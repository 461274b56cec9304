// The context: option refusals, a good YvInit and its answers, the ulex fallback, the exit sequence, the
// control gate, the error texts and the statistics dumps.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport {
namespace {

using testutil::ContextTest;
using testutil::GoodOptions;
using testutil::kGoodMask;

// The tests run the library's public calls against fake transport tables and then read the
// context, the log and the recorded transport calls. Much of the file shares one process-wide
// context: an init builds it, get_yv_ctx exposes it and YvExit removes it, so a test that changes
// shared state puts it back before it ends. The refusal table starts from options that pass and
// lets each row's change edit them, so the expected code belongs to that edit. Later fixtures add
// negotiated endpoints and registered memory on top of an initialised context, and their order of
// calls is init, worker init, connection, channel connect, then send or return.
struct Refusal {
  const char* name;
  std::function<void(InitOptions&, uint32_t&)> change;
  int code;
};

// Combining the context fixture with the parameter interface gives each row its own set-up and
// tear-down, so a context left by one row cannot hide behind the next.
class InitRefusalTest : public ContextTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InitRefusalTest, RefusedWithItsCodeAndNoContextRemains) {
  fakes_.Install(YV_TRANSPORT_POSIX);
  // The options are valid before the row's change runs; change receives both the options and the
  // mask by reference, so a row can spoil a value, drop a presence bit, or do both.
  InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
  uint32_t mask = kGoodMask;
  GetParam().change(o, mask);
  EXPECT_EQ(YvInit(&o, mask), GetParam().code);
  TransInfo info{};
  // The return code alone would not show a half-built context, so the public query and the
  // internal pointer are both checked after the refusal.
  EXPECT_EQ(GetTransInfo(&info), -1700);
  EXPECT_EQ(get_yv_ctx(), nullptr);
}

// Bounds are probed just outside the range, for example worker_num 0 and 33 or ip_addr_num 0 and
// 17. Rows that set an optional field such as meta_block also set its bit in the mask, because the
// bit is what marks the field as given. Domain rows edit domains[1] so that domains[0] stays good;
// setting its service type to client makes the two entries share service and priority, which is
// refused.
const Refusal kRefusals[] = {
    {"worker_num_0", [](InitOptions& o, uint32_t&) { o.worker_num = 0; }, -1712},
    {"worker_num_33", [](InitOptions& o, uint32_t&) { o.worker_num = 33; }, -1712},
    {"no_worker_bit", [](InitOptions&, uint32_t& m) { m &= ~YV_OPT_WORKER_NUM; }, -1712},
    {"no_ip_num_bit", [](InitOptions&, uint32_t& m) { m &= ~YV_OPT_IP_ADDR_NUM; }, -1736},
    {"no_ip_addr_bit", [](InitOptions&, uint32_t& m) { m &= ~YV_OPT_IP_ADDR; }, -1736},
    {"ip_addr_num_0", [](InitOptions& o, uint32_t&) { o.ip_addr_num = 0; }, -1730},
    {"ip_addr_num_17", [](InitOptions& o, uint32_t&) { o.ip_addr_num = 17; }, -1730},
    {"no_domain_bit", [](InitOptions&, uint32_t& m) { m &= ~YV_OPT_DOMAINS; }, -1700},
    {"domain_num_0", [](InitOptions& o, uint32_t&) { o.domain_num = 0; }, -1700},
    {"domain_num_5", [](InitOptions& o, uint32_t&) { o.domain_num = 5; }, -1700},
    {"meta_block_128", [](InitOptions& o, uint32_t& m) { o.meta_block = 128, m |= YV_OPT_META_BLOCK; },
     -1700},
    {"meta_block_260", [](InitOptions& o, uint32_t& m) { o.meta_block = 260, m |= YV_OPT_META_BLOCK; },
     -1700},
    {"max_mr_num_2049", [](InitOptions& o, uint32_t& m) { o.max_mr_num = 2049, m |= YV_OPT_MAX_MR_NUM; },
     -1709},
    {"rc_with_xrc", [](InitOptions& o, uint32_t&) { o.transport = 3; }, -1723},
    {"ulex_without_core_list_bit",
     [](InitOptions& o, uint32_t& m) { o.transport = 12, m &= ~YV_OPT_ULEX_CPU; }, -1700},
    {"ulex_without_dpdk_flag_bit",
     [](InitOptions& o, uint32_t& m) { o.transport = 12, m &= ~YV_OPT_ULEX_INIT_DPDK; }, -1700},
    {"io_depth_0", [](InitOptions& o, uint32_t&) { o.domains[1].io_depth = 0; }, -1741},
    {"priority_2", [](InitOptions& o, uint32_t&) { o.domains[1].priority = 2; }, -1741},
    {"service_type_3", [](InitOptions& o, uint32_t&) { o.domains[1].service_type = 3; }, -1741},
    {"two_domains_one_attr", [](InitOptions& o, uint32_t&) { o.domains[1].service_type = YV_SERVICE_CLIENT; },
     -1741},
    {"client_and_server_high",
     [](InitOptions& o, uint32_t&) { o.domains[0].priority = 1, o.domains[1].priority = 1; }, -1741},
    {"xrc_without_a_device", [](InitOptions& o, uint32_t&) { o.transport = YV_TRANSPORT_XRC_MASK; }, -1},
};

// The row's name becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores, or GoogleTest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Options, InitRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The mask is the good one, so the null pointer is the only reason for the refusal.
TEST_F(ContextTest, NullOptionsAreRefused) {
  EXPECT_EQ(YvInit(nullptr, kGoodMask), -1741);
  EXPECT_EQ(get_yv_ctx(), nullptr);
}

// The smallest block size tested as accepted: 136 bytes hold 8 user bytes, a 64-byte send
// descriptor at 8 and a 64-byte receive descriptor at 72, and 72 + 64 = 136. The refused size of
// 128 would leave no user bytes at all.
TEST_F(ContextTest, MetaBlock136IsAccepted) {
  fakes_.Install(YV_TRANSPORT_POSIX);
  InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
  o.meta_block = 136;
  // An assertion that stops the test is needed here, since the lines below dereference the
  // context.
  ASSERT_EQ(YvInit(&o, kGoodMask | YV_OPT_META_BLOCK), 0);
  EXPECT_EQ(get_yv_ctx()->meta_block, 136u);
  EXPECT_EQ(get_yv_ctx()->user_meta_len, 8);
  EXPECT_EQ(get_yv_ctx()->send_desc_off, 8);
  EXPECT_EQ(get_yv_ctx()->recv_desc_off, 72);
}

TEST_F(ContextTest, GoodInitAnswersSecondInitIsRefusedExitTwiceAndInitAgain) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  TransInfo info{};
  ASSERT_EQ(GetTransInfo(&info), 0);
  EXPECT_EQ(info.max_send_sge, 6);
  EXPECT_EQ(info.max_seg_num, 105);
  EXPECT_EQ(info.raw_len, 16896u);
  EXPECT_EQ(fakes_.init_calls(YV_TRANSPORT_POSIX), 1);

  // Keeping the pointer lets the test tell "the same context survived" from "a new one was built
  // in its place".
  yv_ctx* first = get_yv_ctx();
  InitOptions again = GoodOptions(YV_TRANSPORT_POSIX_MASK);
  EXPECT_EQ(YvInit(&again, kGoodMask), -1700);
  EXPECT_EQ(log_.Count("error: YV transport already initialized.\n"), 1);
  EXPECT_EQ(get_yv_ctx(), first);
  EXPECT_EQ(GetTransInfo(&info), 0);
  // A refused second init must not run the failure tear-down on the context that is already
  // serving; zero exit calls and a working GetTransInfo show that it did not.
  EXPECT_EQ(fakes_.exit_calls(YV_TRANSPORT_POSIX), 0);

  YvExit();
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(fakes_.exit_calls(YV_TRANSPORT_POSIX), 1);
  EXPECT_EQ(log_.Count("Yv already exit.\n"), 0);
  // A repeated exit is harmless and leaves one log line; the count of 0 checked just before shows
  // that the first, real exit does not print it.
  YvExit();
  EXPECT_EQ(log_.Count("Yv already exit.\n"), 1);

  // Init after exit must work in the same process, so the exit may not leave an "already
  // initialized" state behind.
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(GetTransInfo(&info), 0);
}

// Options whose bit is in the mask reach the context and the others take defaults: sq_depth
// becomes 128 with its bit set, while rq_depth, which the test leaves alone, reads 4096.
TEST_F(ContextTest, DefaultsAndOptionsFillTheContext) {
  fakes_.Install(YV_TRANSPORT_POSIX);
  InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
  o.ip_addr_num = 2;
  // Only the first byte of the second address is set, which is why the log line expected at the
  // end reads 10.0.0.0.
  o.ip_addr[1][0] = 10;
  o.sq_depth = 128;
  o.max_mr_num = 2048;
  ASSERT_EQ(YvInit(&o, kGoodMask | YV_OPT_SQ_DEPTH | YV_OPT_MAX_MR_NUM), 0);
  const yv_ctx* ctx = get_yv_ctx();
  EXPECT_EQ(ctx->sq_depth, 128);
  EXPECT_EQ(ctx->rq_depth, 4096);
  EXPECT_EQ(ctx->tx_cq_depth, 65536u);
  EXPECT_EQ(ctx->meta_block, 256u);
  EXPECT_EQ(ctx->max_mr_num, 2048u);
  EXPECT_EQ(ctx->max_recv_sge, 2);
  EXPECT_EQ(ctx->max_io_per_batch, 64);
  EXPECT_EQ(ctx->dispatcher_cpu, 255);
  EXPECT_EQ(ctx->refill_ring_size, 128);
  EXPECT_EQ(ctx->dev_num, 2);
  EXPECT_EQ(ctx->dev_mode, 1);
  EXPECT_EQ(ctx->devs[1].addr[0], 10);
  EXPECT_EQ(ctx->devs[1].idx, 1);
  EXPECT_NE(ctx->devs[1].name, nullptr);
  EXPECT_EQ(ctx->domains[1].service_type, YV_SERVICE_SERVER);
  EXPECT_EQ(ctx->transports[YV_TRANSPORT_POSIX], fakes_.ops(YV_TRANSPORT_POSIX));
  EXPECT_EQ(ctx->transports[YV_TRANSPORT_RC], nullptr);
  EXPECT_STREQ(ctx->ulex_cpu, "1");
  EXPECT_NE(ctx->ulex_cpu, o.cpu);  // the library keeps its own copy
  // The last memory-region record lies inside the block, before the device records.
  EXPECT_LE(reinterpret_cast<const char*>(&ctx->mrs[2047] + 1), reinterpret_cast<const char*>(ctx->devs));
  // There is one pool per domain, and its ring has room for exactly the domain's work-request
  // total, so all of them can be idle in the pool at once.
  for (int d = 0; d < 2; d++) {
    ASSERT_NE(ctx->wr_pools[d], nullptr);
    EXPECT_EQ(ctx->wr_pools[d]->ring->capacity, yv_wr_total_num(get_yv_ctx(), d));
  }
  EXPECT_NE(ctx->clock, nullptr);
  EXPECT_NE(ctx->hooks, nullptr);
  EXPECT_TRUE(log_.Contains("ip_addr[1] 10.0.0.0 "));
}

// A result of -1759 is a degraded success: the context exists and works, but without ulex. Callers
// that treat every non-zero result as "no context" would leave it running, so the test goes on to
// query it and exit it.
TEST_F(ContextTest, UlexFailingBesidePosixDegradesToPosix) {
  fakes_.FailInit(YV_TRANSPORT_ULEX, -1754);
  ASSERT_EQ(InitWith(YV_TRANSPORT_ULEX_MASK | YV_TRANSPORT_POSIX_MASK), -1759);
  yv_ctx* ctx = get_yv_ctx();
  ASSERT_NE(ctx, nullptr);
  // The failed transport is removed both from the mask and from the table of operations, so later
  // code that consults either one does not reach it.
  EXPECT_EQ(ctx->transport, YV_TRANSPORT_POSIX_MASK);
  EXPECT_EQ(ctx->transports[YV_TRANSPORT_ULEX], nullptr);
  EXPECT_NE(ctx->transports[YV_TRANSPORT_POSIX], nullptr);
  EXPECT_EQ(log_.Count("Failed to init transport 2.\n"), 1);
  TransInfo info{};
  EXPECT_EQ(GetTransInfo(&info), 0);
  YvExit();
  // The transport that was dropped during init gets no exit call; only the one still in the table
  // does.
  EXPECT_EQ(fakes_.exit_calls(YV_TRANSPORT_ULEX), 0);
  EXPECT_EQ(fakes_.exit_calls(YV_TRANSPORT_POSIX), 1);
}

// With no other transport to fall back to, the caller sees the general -1700 and not the
// transport's own -1754.
TEST_F(ContextTest, UlexAloneFailingLeavesNoContext) {
  fakes_.FailInit(YV_TRANSPORT_ULEX, -1754);
  EXPECT_EQ(InitWith(YV_TRANSPORT_ULEX_MASK), -1700);
  EXPECT_EQ(get_yv_ctx(), nullptr);
}

// Unlike ulex, a failing POSIX transport passes its own code through to the caller.
TEST_F(ContextTest, AnotherTransportFailingReturnsItsCodeAfterAFullTearDown) {
  fakes_.FailInit(YV_TRANSPORT_POSIX, -1702);
  EXPECT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), -1702);
  EXPECT_EQ(get_yv_ctx(), nullptr);
  // The exit function runs even though init_ctx of the same transport failed, so a transport's
  // exit must cope with a partly finished init.
  EXPECT_EQ(fakes_.exit_calls(YV_TRANSPORT_POSIX), 1);
  EXPECT_EQ(log_.Count("Yv exit over.\n"), 1);
  // Nothing of the failed context lingers: the next one builds from scratch.
  fakes_.FailInit(YV_TRANSPORT_POSIX, 0);
  EXPECT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
}

// A transport table whose init_ctx registers hooks, as the RDMA transports do, and records the tear-down.
std::vector<std::string>* g_events = nullptr;
// Hooks are plain function pointers with no captured state, so a test passes the wanted result
// through this global. It has to be set before Init, because the hook reads it while YvInit is
// running.
int g_post_init_result = YV_HOOK_CONTINUE;

int PostInitHook(void*, void*, void*, void*, void*) { return g_post_init_result; }
// Writes through g_events, so it may only run while the fixture has that pointer set.
int ExitHook(void*, void*, void*, void*, void*) {
  g_events->push_back("exit hook");
  return YV_HOOK_CONTINUE;
}
void Deferred(void*) { g_events->push_back("deferred"); }
// Registering from init_ctx puts both hooks in place before YvInit reaches its POST_INIT step. The
// array is static, so it stays valid after the function returns, and the registration's result
// becomes the result of the transport's init.
int HookingInit(yv_ctx*) {
  static const yv_hook_t hooks[] = {{PostInitHook, YV_HOOK_TYPE_POST_INIT, 0},
                                    {ExitHook, YV_HOOK_TYPE_EXIT, 0}};
  return yv_hooks_register(hooks, 2);
}
// Checks at the moment of the call that the hook table and the first rcu entry still exist. If the
// exit sequence freed them earlier, the recorded text changes and the comparison of the event list
// fails.
void RecordingExit(yv_ctx* ctx) {
  g_events->push_back(ctx->hooks != nullptr && ctx->rcu[0] != nullptr ? "exit_ctx" : "exit_ctx too late");
}

// Puts the hooking table in the POSIX slot, so an ordinary POSIX init runs the hooks above. The
// table and the event list are fixture members and therefore outlive the base tear-down.
class HookingTransportTest : public ContextTest {
 protected:
  void SetUp() override {
    // The base set-up goes first so that the table installed at the end of this method is the one
    // YvInit finds.
    ContextTest::SetUp();
    g_events = &events_;
    g_post_init_result = YV_HOOK_CONTINUE;
    ops_.type = YV_TRANSPORT_POSIX;
    ops_.init_ctx = HookingInit;
    ops_.exit_ctx = RecordingExit;
    yv_transport_set_test_ops(YV_TRANSPORT_POSIX, &ops_);
  }
  void TearDown() override {
    // The base tear-down goes first because an exit that happens in it still calls the recording
    // functions; clearing g_events before that would make them write through a null pointer.
    ContextTest::TearDown();
    g_events = nullptr;
  }
  int Init() {
    InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
    return YvInit(&o, kGoodMask);
  }
  std::vector<std::string> events_;
  yv_transport_ops ops_{};
};

// The order matters because each stage may still use what a later one takes apart: postponed calls
// run first, then the exit hooks, then the transport's exit. The exact vector comparison also
// fails if a stage runs twice.
TEST_F(HookingTransportTest, ExitDrainsDeferredCallsThenRunsExitHooksThenTheTransportsExit) {
  ASSERT_EQ(Init(), 0);
  // Nothing has run the postponed call when YvExit starts, so it is the exit that has to drain it.
  ASSERT_EQ(rcu_postpone(get_yv_ctx(), 0, Deferred, nullptr), 0);
  YvExit();
  EXPECT_EQ(events_, (std::vector<std::string>{"deferred", "exit hook", "exit_ctx"}));
  EXPECT_TRUE(log_.Contains("Yv exit start.\n"));
}

// The transport's init has already succeeded when the hook fails, so YvInit has to undo it: the
// exit hook and the transport's exit both run, and no context is left. "deferred" is absent
// because this test postpones nothing.
TEST_F(HookingTransportTest, AFailingPostInitHookFailsInitWithItsResult) {
  g_post_init_result = -1701;
  EXPECT_EQ(Init(), -1701);
  EXPECT_EQ(log_.Count("Failed to run POST_INIT hook.\n"), 1);
  EXPECT_EQ(get_yv_ctx(), nullptr);
  EXPECT_EQ(events_, (std::vector<std::string>{"exit hook", "exit_ctx"}));
}

TEST_F(ContextTest, FailedInitsLeaveNoWorkerKeyBehind) {
  // More failures than a process has thread-specific keys.
  InitOptions bad = GoodOptions(YV_TRANSPORT_POSIX_MASK);
  bad.ip_addr_num = 0;  // refused before a context exists
  for (int i = 0; i < 1100; i++) ASSERT_EQ(YvInit(&bad, kGoodMask), -1730) << i;
  // Linux allows 1024 thread-specific keys per process. Had each of the 1100 refusals kept one,
  // none would be left for this init.
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(get_wrk_idx(), -1);
}

// The binding is per thread and lasts no longer than the context; -1 stands for "no worker" with
// or without a context.
TEST_F(ContextTest, AWorkerIdIsBoundToItsThreadUntilExit) {
  EXPECT_EQ(yv_set_wrk_idx(1), -1);  // no context
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(get_wrk_idx(), -1);
  ASSERT_EQ(yv_set_wrk_idx(1), 0);
  EXPECT_EQ(get_wrk_idx(), 1);
  // Starting from 0, a valid worker id, means the expected -1 can only have come from the other
  // thread's call.
  int other = 0;
  std::thread([&] { other = get_wrk_idx(); }).join();
  EXPECT_EQ(other, -1);
  YvExit();
  EXPECT_EQ(get_wrk_idx(), -1);
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(get_wrk_idx(), -1);  // a new context starts with no binding
}

// The second argument of YvSet is a mask that says which options to take. A value of 0 with mask 0
// leaves the flag on, while the same value with mask 1 clears it.
TEST_F(ContextTest, YvSetSwitchesPollerStatistics) {
  SetOptions on{1};
  EXPECT_EQ(YvSet(&on, 1), -1741);
  EXPECT_EQ(log_.Count("Not initialized or already exited\n"), 1);
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  EXPECT_EQ(YvSet(&on, 1), 0);
  EXPECT_EQ(get_yv_ctx()->stat_flags & YV_STAT_POLLER, YV_STAT_POLLER);
  SetOptions off{0};
  EXPECT_EQ(YvSet(&off, 0), 0);  // no bit: nothing changes
  EXPECT_EQ(get_yv_ctx()->stat_flags & YV_STAT_POLLER, YV_STAT_POLLER);
  EXPECT_EQ(YvSet(&off, 1), 0);
  EXPECT_EQ(get_yv_ctx()->stat_flags & YV_STAT_POLLER, 0);
}

// Four threads race through YvInit. One must win and the other three must get -1700, the same
// answer as a second init in sequence, whatever point the winner has reached.
TEST_F(ContextTest, ConcurrentInitsBuildOneContext) {
  fakes_.Install(YV_TRANSPORT_POSIX);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      // Each thread has its own options object, so the library's state is what the calls compete
      // for.
      InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
      int ret = YvInit(&o, kGoodMask);
      (ret == 0 ? ok : refused)++;
      EXPECT_TRUE(ret == 0 || ret == -1700) << ret;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  // A single transport init shows that the losers were turned away before they touched the
  // transport, and not built and then thrown away.
  EXPECT_EQ(fakes_.init_calls(YV_TRANSPORT_POSIX), 1);
}

// Three writer and three reader threads go through the gate 20000 times each. The atomics record
// who is inside, so a breach is counted at the moment it happens.
TEST(ControlGateTest, ExclusiveHoldersExcludeEveryoneSharedHoldersOnlyWriters) {
  std::atomic<int> readers{0}, writers{0}, violations{0};
  // Deliberately not atomic: it is changed only under the exclusive lock, so an overlap of two
  // writers can lose an increment and leave the total below 3 * 20000 = 60000.
  long counter = 0;
  auto writer = [&] {
    for (int i = 0; i < 20000; i++) {
      rpc_write_lock();
      if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
      counter++;
      // The count goes down before the unlock. After it, the next holder could enter, still see
      // this writer and report a breach that did not happen.
      writers.fetch_sub(1);
      rpc_write_unlock();
    }
  };
  std::atomic<int> max_readers{0};
  auto reader = [&] {
    for (int i = 0; i < 20000; i++) {
      // Other readers may be inside at the same time, so only the presence of a writer counts as a
      // violation here.
      rpc_read_lock();
      int now = readers.fetch_add(1) + 1;
      if (writers.load() != 0) violations++;
      int seen = max_readers.load();
      while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
      }
      readers.fetch_sub(1);
      rpc_read_unlock();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) threads.emplace_back(writer);
  for (int i = 0; i < 3; i++) threads.emplace_back(reader);
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, 60000);
}

TEST(ControlGateTest, SharedHoldersDoNotWaitForEachOther) {
  // The lock is held here until after the join, so the other thread has to get its shared lock
  // while this one still has its own.
  rpc_read_lock();
  std::thread other([] {
    rpc_read_lock();
    rpc_read_unlock();
  });
  other.join();  // would never return if a shared holder excluded another
  rpc_read_unlock();
}

// Tests both edges of the text table: -1700 and -1750 have texts, while their neighbours -1699 and
// -1751 do not. The smallest int is included because negating it to form an index would overflow;
// it is written as a subtraction since 2147483648 does not fit in an int.
TEST(ErrorTextTest, CodesInRangeHaveTheirTextOthersAreUnknown) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-1700, "YvInit is not called or init failed"},
      {-1719, "no available channel"},
      {-1741, "invalid param"},
      {-1750, "flow control sync buffer is not enough"},
      {-1751, "unknown transport error"},
      {-1699, "unknown transport error"},
      {0, "unknown transport error"},
      {-2147483647 - 1, "unknown transport error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(TransportErrToStr(c.code), c.text) << c.code;
}

TEST(SchedulingPolicyTest, TheMaskChoosesThePolicy) {
  // Indexed by the transport mask. Masks with both low bits set (3, 7, 11, 15) give 0; with only
  // bit 0 set next to a higher bit the result is 5 (5, 9, 13), and with only bit 1 set next to a
  // higher bit it is 4 (6, 10, 14). The single masks 1, 4 and 8 give 1, 2 and 3, and 12 gives 6.
  const int expected[16] = {0, 1, 0, 0, 2, 5, 4, 0, 3, 5, 4, 0, 6, 5, 4, 0};
  for (int mask = 0; mask < 16; mask++)
    EXPECT_EQ(yv_sched_type_for_mask(static_cast<uint8_t>(mask)), expected[mask]) << mask;
  // Policy 6 is the highest number the table above yields; the next one has no entry and must give
  // null.
  EXPECT_EQ(get_sched_policy(7), nullptr);
  EXPECT_NE(get_sched_policy(6), nullptr);
}

// Each total ends in a share of workers times domain depth, to which RC, XRC and normal-priority
// ulex add a part of their own. In the first row that is 256 * 3 * 1 * 128 = 98304 plus 2 * 1024 =
// 2048, together 100352.
TEST(WorkRequestTest, TotalFollowsTransportsDevicesWorkersAndDepth) {
  // The last field is the depth. The second domain has 100, below the floor of 256, so its ulex
  // row expects 2 workers * 256 = 512 and not 200.
  yv_domain domains[2] = {{0, 0, YV_SERVICE_CLIENT, 0, 1024}, {1, 0, YV_SERVICE_CLIENT, 0, 100}};
  // A zeroed context on the stack is enough, because the calculation needs only the domains, the
  // transport mask and the device and worker counts.
  yv_ctx ctx{};
  ctx.domains = domains;
  struct Case {
    uint8_t transport;
    uint8_t devs;
    uint8_t workers;
    int domain;
    uint32_t total;
  } cases[] = {
      {YV_TRANSPORT_RC_MASK, 1, 2, 0, 256 * 3 * 1 * 128 + 2 * 1024},
      {YV_TRANSPORT_RC_MASK, 2, 2, 0, 192 * 3 * 2 * 128 + 2 * 1024},
      {YV_TRANSPORT_XRC_MASK, 3, 4, 0, 80 * 3 * 3 * 4 + 4 * 1024},
      {YV_TRANSPORT_ULEX_MASK, 1, 2, 0, 2 * 256 + 2 * 1024},
      {YV_TRANSPORT_ULEX_MASK, 1, 2, 1, 2 * 256},  // high priority: no ulex share, depth at least 256
      {YV_TRANSPORT_POSIX_MASK, 1, 3, 0, 3 * 1024},
  };
  for (const Case& c : cases) {
    ctx.transport = c.transport;
    ctx.dev_num = c.devs;
    ctx.worker_num = c.workers;
    // The casts to int make the uint8_t values print as numbers; streamed as they are, they would
    // come out as characters.
    EXPECT_EQ(yv_wr_total_num(&ctx, c.domain), c.total) << int(c.transport) << " " << int(c.devs);
  }
}

// ---- statistics dumps ---------------------------------------------------------------------------------

class DumpTest : public testutil::EndpointTest {
 protected:
  // Three workers; a normal and a high client domain, a normal server domain.
  void InitThreeWorkersTwoClientDomains() {
    InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
    // Three domains are allowed here because no two share both service type and priority.
    o.worker_num = 3;
    o.domain_num = 3;
    o.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 1024};
    o.domains[1] = yv_domain_opt_t{1, 0, YV_SERVICE_CLIENT, 0, 1024};
    o.domains[2] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 1024};
    Init(o, kGoodMask);
  }
  // The string is built from the returned length, so the tests compare exactly what the dump
  // reports as written. A dump that reached 64 KiB would be cut off there.
  static std::string Dump() {
    std::vector<char> buf(1 << 16);
    int n = YvDumpStat(buf.data(), static_cast<int>(buf.size()));
    return std::string(buf.data(), n);
  }
};

// An endpoint prints one line for each pair of its own domains and the workers. The opening side
// has the two client domains, hence 2 * 3 = 6 lines, and the accepted side has only the server
// domain.
TEST_F(DumpTest, AnEndpointWithTwoDomainsAndThreeWorkersGetsSixCounterLines) {
  InitThreeWorkersTwoClientDomains();
  uint16_t port = StartLoopbackServer();
  uint64_t h = Open(port);
  // Both halves are awaited because the opening side can be connected before the server has
  // recorded the accepted endpoint, and the dump is expected to show both.
  ASSERT_TRUE(WaitFor([&] { return StateOf(h) == YV_EP_STATE_CONNECTED && Accepted().size() == 1; }));
  ConnInfo info{};
  ASSERT_EQ(GetConnInfo(h, &info), 0);
  // The exclusive lock covers both the lookup of the endpoint and the writes, so the pointer is
  // used only while control work on endpoints is shut out.
  rpc_write_lock();
  yv_ep* ep = yv_ep_from_handle(ctx_, h);
  // The indexes are domain first, then worker: this value must appear in the line for domain 0,
  // worker 1, and the 7 below in the one for domain 1, worker 2.
  ep->counters[0][1].returned = 5;
  ep->counters[1][2].tx = 7;
  rpc_write_unlock();

  std::string text = Dump();
  char header[128];
  // The port in ConnInfo is in network byte order and needs ntohs; the one returned by
  // StartLoopbackServer is already in host order.
  snprintf(header, sizeof(header), "=== ep 0x%lx: local 127.0.0.1:%d  remote 127.0.0.1:%d ===\n",
           static_cast<unsigned long>(h), ntohs(info.local.port), port);
  size_t at = text.find(header);
  ASSERT_NE(at, std::string::npos) << text;
  // This also fails if the worker section is missing, because find then returns npos, which is
  // larger than any position.
  EXPECT_LT(text.find("=== worker 2 ===\n"), at);  // the workers come first
  const std::string lines =
      "domain 0 worker 0 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
      "domain 0 worker 1 tx = 0 tx_done = 0 received = 0 returned = 5.\n"
      "domain 0 worker 2 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
      "domain 1 worker 0 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
      "domain 1 worker 1 tx = 0 tx_done = 0 received = 0 returned = 0.\n"
      "domain 1 worker 2 tx = 7 tx_done = 0 received = 0 returned = 0.\n";
  // Comparing a slice that starts right after the header pins the order of the six lines and rules
  // out anything between them.
  EXPECT_EQ(text.substr(at + strlen(header), lines.size()), lines);
  // The accepted endpoint has the server domain only.
  EXPECT_NE(text.find("domain 2 worker 2 tx = 0 tx_done = 0 received = 0 returned = 0.\n"),
            std::string::npos);
  // The search starts inside the accepted endpoint's lines, so it proves that no further endpoint
  // section follows them.
  EXPECT_EQ(text.find("=== ep", text.find("domain 2 worker 2")), std::string::npos);
}

// The length counts the terminator. "=== worker 0 ===" has 16 characters and fits in 17 bytes;
// with its newline it needs 18. Once a line is cut short, the dump stops and returns the full
// length it was given, even when the last byte that was filled is the terminator.
TEST_F(DumpTest, ALineThatDoesNotFitEndsTheDumpAndFillsTheBuffer) {
  Init();
  struct Case {
    int len;
    const char* text;
  } cases[] = {{1, ""}, {10, "=== worke"}, {17, "=== worker 0 ==="}, {18, "=== worker 0 ===\n"}};
  for (const Case& c : cases) {
    // The '#' filling makes a missing terminator visible, since the text would then run on into
    // it.
    std::vector<char> buf(c.len + 1, '#');
    EXPECT_EQ(YvDumpStat(buf.data(), c.len), c.len) << c.len;
    EXPECT_STREQ(buf.data(), c.text) << c.len;
  }
  char none[4];
  // A length of 0 has no room even for a terminator, so nothing is reported as written.
  EXPECT_EQ(YvDumpStat(none, 0), 0);
}

// The two dumps differ in one detail that tools reading them must respect: the worker's own dump
// prints "received 3", the whole dump "received = 3".
TEST_F(DumpTest, TheWorkersOwnDumpAndTheWholeDumpSpellTheDomainLine) {
  Init();
  WorkerInitOptions o{YV_SERVICE_CLIENT};
  // YvDumpWorkerStat takes no worker id; it reports worker 1 because this call made the current
  // thread that worker.
  ASSERT_EQ(YvWorkerInit(1, &o), 0);
  ctx_->workers[1].counters[0].received = 3;
  std::vector<char> buf(4096);
  int n = YvDumpWorkerStat(buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(std::string(buf.data(), n),
            "=== worker 1 ===\n"
            "stat_tx = 0 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"
            "domain 0 stat_tx = 0 stat_tx_done = 0 received 3 returned 0 tx_evq 0 rx_evq 0\n"
            "domain 1 stat_tx = 0 stat_tx_done = 0 received 0 returned 0 tx_evq 0 rx_evq 0\n");
  EXPECT_NE(
      Dump().find("=== worker 1 ===\nstat_tx = 0 stat_tx_done = 0 stat_rx = 0 stat_rx_done = 0\n"
                  "domain 0 stat_tx = 0 stat_tx_done = 0 received = 3 returned = 0 tx_evq 0 rx_evq 0\n"),
      std::string::npos);
}

// A dump hook appends its own line at the end of its section.
int AppendHookLine(void* object, void* buf, void* capacity, void* used, void*) {
  // Capacity and fill position arrive as pointers to int. Advancing the position is how the caller
  // learns that text was added; without it the next section would overwrite the hook's line.
  int* cap = static_cast<int*>(capacity);
  int* at = static_cast<int*>(used);
  *at += snprintf(static_cast<char*>(buf) + *at, static_cast<size_t>(*cap - *at), "hooked %s\n",
                  static_cast<yv_worker*>(object)->id == 0 ? "worker 0" : "other");
  return YV_HOOK_CONTINUE;
}

TEST_F(DumpTest, DumpHooksAppendToTheirSection) {
  Init();
  const yv_hook_t hook{AppendHookLine, YV_HOOK_TYPE_DUMP_WORKER_STAT, 1};
  ASSERT_EQ(yv_hooks_register(&hook, 1), 0);
  std::string text = Dump();
  // The expected text spans the end of worker 0's section and the start of worker 1's, so the
  // hook's line must lie inside the section and not at the end of the dump.
  EXPECT_NE(text.find("rx_evq 0\nhooked worker 0\n=== worker 1 ===\n"), std::string::npos) << text;
}

// ---- the data path ------------------------------------------------------------------------------------

namespace data_path {

using testutil::FakeTransports;

// A flow-control table that counts credits and gives every one.
std::atomic<int> g_acquired{0};
std::atomic<int> g_released{0};
std::atomic<int> g_release_code{0};

// Granting every request means flow control never holds a send back, so the counters depend only
// on how the send path pairs acquire with release.
bool CountingAcquire(yv_ctx*, yv_ep*, uint16_t, uint32_t count, int) {
  g_acquired += static_cast<int>(count);
  return true;
}
// Adds up the credits handed back and keeps the code of the latest release, which lets a test see
// that the post's error travels with the credit.
void CountingRelease(yv_ctx*, yv_ep*, uint16_t, uint32_t count, int, int code) {
  g_released += static_cast<int>(count);
  g_release_code = code;
}

class DataPathTest : public testutil::NegotiatedTest {
 protected:
  // An RC endpoint with one connected channel per priority and worker 0 initialised as a client.
  void StartRc() {
    Init(testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 1, 2), kGoodMask);
    WorkerInitOptions client{YV_SERVICE_CLIENT};
    ASSERT_EQ(YvWorkerInit(0, &client), 0);
    conn_ = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, YV_TRANSPORT_RC_MASK);
    chs_ = ChannelsOf(conn_, YV_TRANSPORT_RC);
    ASSERT_EQ(chs_.size(), 2u);
    // Connect is called for the first channel only. It is the one that normal-priority sends use,
    // so losing it leaves them without a channel.
    FakeTransports::Connect(chs_[0]);
  }
  // n messages of one meta block each.
  std::vector<BufVectorT>& Messages(int n) {
    // The storage is rebuilt on each call, so message pointers and any descriptor inside a block
    // are valid only until the next call. Both index vectors are resized before addresses are
    // taken, because a later resize could move the elements.
    meta_.assign(static_cast<size_t>(n) * 256, 0);
    iovs_.resize(static_cast<size_t>(n));
    msgs_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      iovs_[i] = iovec{&meta_[static_cast<size_t>(i) * 256], 256};
      msgs_[i] = BufVectorT{&iovs_[i], 1};
    }
    return msgs_;
  }
  // Rebuilds the messages and sends them on conn_ with token_ as the send context, so that a test
  // can recognise its own send in the descriptor.
  int Send(int n, int* sent, uint16_t worker = 0) {
    Mode mode{0, 0, 0};
    return SendMessage(conn_, worker, Messages(n).data(), n, &mode, &token_, sent);
  }

  uint64_t conn_ = 0;
  std::vector<yv_channel*> chs_;
  std::vector<char> meta_;
  std::vector<iovec> iovs_;
  std::vector<BufVectorT> msgs_;
  int token_ = 0;
};

// The limit is the 64 messages of max_io_per_batch. A batch of 65 is refused before the first post
// and is not cut down to 64.
TEST_F(DataPathTest, SixtyFourMessagesAreSentSixtyFiveAreRefusedWhole) {
  StartRc();
  // Starting at -1 shows that the call itself writes the count, even when it refuses the batch.
  int sent = -1;
  EXPECT_EQ(Send(65, &sent), -1706);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(fakes_.CountCalls("post_send"), 0);
  EXPECT_EQ(Send(64, &sent), 0);
  EXPECT_EQ(sent, 64);
  EXPECT_EQ(fakes_.CountCalls("post_send 0 id 0"), 64);
  // The same 64 sends must appear in three places: the worker's total, the worker's counter for
  // the domain, and the endpoint's counter for that domain and worker.
  EXPECT_EQ(ctx_->workers[0].stat_tx, 64u);
  EXPECT_EQ(ctx_->workers[0].counters[0].tx, 64u);
  EXPECT_EQ(Gated([&] { return Ep(conn_)->counters[0][0].tx; }), 64u);
  // The send descriptor at the end of the meta block, as the transport and the send callback read it.
  const auto* desc = reinterpret_cast<const yv_send_desc*>(&meta_[63 * 256 + 128]);
  // With 256-byte blocks the send descriptor starts at 256 - 64 - 64 = 128, so the last message's
  // descriptor is at 63 * 256 + 128 = 16256. It has to be read before the next Send, which
  // replaces the storage.
  EXPECT_EQ(desc->ch, chs_[0]);
  EXPECT_EQ(desc->send_ctx, &token_);
  EXPECT_EQ(desc->worker_id, 0);
  EXPECT_EQ(yv_send_desc_status(desc), 0);
  EXPECT_EQ(desc->kind, 0);
  EXPECT_EQ(Send(0, &sent), 0);
  EXPECT_EQ(sent, 0);
}

// Five messages are offered and the third post fails. Three credits are taken and one is returned,
// which matches the two messages that went out; the last two are never tried.
TEST_F(DataPathTest, AFailedPostEndsTheBatchAndGivesItsCreditBack) {
  StartRc();
  // A copy of the live policy, so everything except acquire and release behaves as before.
  yv_fc_policy counting = *ctx_->fc;
  counting.acquire = &CountingAcquire;
  counting.release = &CountingRelease;
  const yv_fc_policy* saved = ctx_->fc;
  Gated([&] { return ctx_->fc = &counting; });
  g_acquired = 0;
  g_released = 0;
  fakes_.PostResults({0, 0, -1743});
  int sent = -1;
  EXPECT_EQ(Send(5, &sent), -1743);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(ctx_->workers[0].stat_tx, 2u);
  EXPECT_EQ(ctx_->workers[0].counters[0].tx, 2u);
  EXPECT_EQ(g_acquired.load(), 3);
  EXPECT_EQ(g_released.load(), 1);
  EXPECT_EQ(g_release_code.load(), -1743);
  EXPECT_TRUE(log_.Contains("Failed to post send, errno -1743"));
  // The context must stop pointing at the local policy before that goes out of scope, or the
  // tear-down would use a dead object. The checks in between are all EXPECTs, so a failed one does
  // not skip this line.
  Gated([&] { return ctx_->fc = saved; });
}

// Each refusal has its own code, and the order of the steps matters: the channel is lost and the
// endpoint broken only after the argument checks, since neither is restored. The final count shows
// that none of the attempts reached a post.
TEST_F(DataPathTest, RefusalsBeforeAnythingIsSent) {
  StartRc();
  int sent = -1;
  EXPECT_EQ(Send(1, &sent, 1), -1707) << "worker 1 is not initialised";
  EXPECT_EQ(Send(1, &sent, 2), -1706) << "no worker 2";
  Mode mode{0, 0, 0};
  // The altered handle names no endpoint, which gets the same -1706 as a bad argument.
  EXPECT_EQ(SendMessage(conn_ + 8, 0, Messages(1).data(), 1, &mode, nullptr, &sent), -1706);
  EXPECT_EQ(SendMessage(conn_, 0, Messages(1).data(), 1, &mode, nullptr, nullptr), -1706);
  BufVectorT empty{nullptr, 0};
  EXPECT_EQ(SendMessage(conn_, 0, &empty, 1, &mode, nullptr, &sent), -1706);
  // Usable once, but its only normal channel lost: no channel.
  FakeTransports::Disconnect(chs_[0]);
  EXPECT_EQ(Send(1, &sent), -1719);
  EXPECT_TRUE(log_.Contains("No available channel, worker id 0 channel priority 0 remote worker id 0"));
  // An endpoint whose peer never negotiates is not usable yet.
  uint64_t quiet = Open(listener_.port(), 0, YV_TRANSPORT_RC_MASK);
  // The peer object is kept so that its end of the connection stays open; the endpoint should be
  // connected but not negotiated when the send is tried.
  std::unique_ptr<testutil::RawPeer> peer = listener_.Accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitFor([&] { return StateOf(quiet) == YV_EP_STATE_CONNECTED; }));
  EXPECT_EQ(SendMessage(quiet, 0, Messages(1).data(), 1, &mode, nullptr, &sent), -1739);
  // A peer speaking garbage puts the endpoint in error for good.
  ASSERT_TRUE(peers_[0]->Send(std::string(16, 'x')));
  ASSERT_TRUE(WaitFor([&] { return StateOf(conn_) == YV_EP_STATE_ERROR; }));
  EXPECT_EQ(Send(1, &sent), -1751);
  EXPECT_EQ(fakes_.CountCalls("post_send"), 0);
}

// A reset takes the control connection, and the channels whose connects began on it go with it however late
// those connects end: one that completes after the reset, before the endpoint has negotiated again or after,
// makes the new connection neither usable nor available. A send meanwhile is refused for the moment (-1739,
// which the sender retries), not for good (-1719); it goes out on the new connection's channel once that
// one connects.
TEST_F(DataPathTest, AConnectThatEndsAfterAResetDoesNotMakeTheNewConnectionUsable) {
  // StartRc is not used because it connects a channel at once, and this test needs both connects
  // to be still under way when the reset comes.
  Init(testutil::RdmaOptions(YV_TRANSPORT_RC_MASK, 1, 2), kGoodMask);
  WorkerInitOptions client{YV_SERVICE_CLIENT};
  ASSERT_EQ(YvWorkerInit(0, &client), 0);
  conn_ = OpenNegotiated(YV_TRANSPORT_RC, 1, 2, YV_TRANSPORT_RC_MASK);
  const std::vector<yv_channel*> reset_ones = ChannelsOf(conn_, YV_TRANSPORT_RC);
  ASSERT_EQ(reset_ones.size(), 2u);
  int sent = -1;
  EXPECT_EQ(Send(1, &sent), -1739) << "no channel has connected yet";
  ASSERT_EQ(ResetConnection(conn_), 0);

  FakeTransports::Connect(reset_ones[0]);
  EXPECT_EQ(Send(1, &sent), -1739) << "a connect of the reset connection ended before the next one negotiated";
  ASSERT_TRUE(Negotiate(conn_, YV_TRANSPORT_RC, 1, 2, YV_TRANSPORT_RC_MASK));
  FakeTransports::Connect(reset_ones[1]);
  EXPECT_EQ(Send(1, &sent), -1739) << "a connect of the reset connection ended after the next one negotiated";
  // Only the loss has been reported so far. A late connect that was credited to the new connection
  // would add an available status here.
  EXPECT_EQ(Statuses(conn_), std::vector<int>{YV_CONN_UNAVAILABLE});
  EXPECT_EQ(fakes_.CountCalls("post_send"), 0);

  // The channels of the new connection are found by leaving out the two remembered ones, which
  // works whether or not the old ones are still listed.
  std::vector<yv_channel*> new_ones;
  for (yv_channel* ch : ChannelsOf(conn_, YV_TRANSPORT_RC))
    if (ch != reset_ones[0] && ch != reset_ones[1]) new_ones.push_back(ch);
  ASSERT_EQ(new_ones.size(), 2u);
  FakeTransports::Connect(new_ones[0]);
  EXPECT_EQ(Send(1, &sent), 0);
  EXPECT_EQ(sent, 1);
  // Offset 128 of the first block is its send descriptor, and the channel stored there shows which
  // one the send really chose.
  EXPECT_EQ(reinterpret_cast<const yv_send_desc*>(&meta_[128])->ch, new_ones[0]);
  EXPECT_EQ(Statuses(conn_), (std::vector<int>{YV_CONN_UNAVAILABLE, YV_CONN_AVAILABLE}));
}

// Both bad calls return 0, just like a poll that found nothing, so the log line is the only sign
// for the caller. The poll counter stays at 0 because the refusal comes before the poll is
// counted.
TEST_F(DataPathTest, PollingAServiceAndPriorityWithoutADomainDoesNothing) {
  StartRc();
  EXPECT_EQ(PollCompletion(0, YV_SERVICE_SERVER, 1, 64), 0);
  EXPECT_TRUE(log_.Contains("could not get domain id, service type 2, channel priority 1."));
  EXPECT_EQ(ctx_->workers[0].poll_count, 0u);
  EXPECT_EQ(PollCompletion(2, YV_SERVICE_CLIENT, 0, 64), 0);
  EXPECT_TRUE(log_.Contains("Wrong worker ID. worker id 2, worker num 2"));
}

// Follows one receive block from registration through the pool to its return. The received counter
// is the limit for returns: with 1 received, the first return is accepted and the second is
// refused without a repost.
TEST_F(DataPathTest, AReturnedMessageIsCountedOnceWhateverTheApplicationDoes) {
  Init(YV_TRANSPORT_POSIX_MASK);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_POSIX, 1, 2, YV_TRANSPORT_POSIX_MASK);
  yv_channel* ch = ChannelsOf(conn, YV_TRANSPORT_POSIX)[0];
  std::vector<char> meta(16 * 256), raw(16 * 16896);
  // RegisterMem returns the region's index, 0 and then 1, and the same numbers are used to
  // unregister at the end. The pool needs a metadata block and a raw buffer for each entry, so 16
  // of each make 16 entries.
  ASSERT_EQ(RegisterMem(meta.data(), meta.size(), YV_MR_META_RX), 0);
  ASSERT_EQ(RegisterMem(raw.data(), raw.size(), YV_MR_RAW_RX), 1);
  EXPECT_EQ(yv_ring_count(ctx_->wr_pools[0]->ring), 16u) << "every block of the smaller region";
  void* taken = nullptr;
  ASSERT_EQ(yv_ring_dequeue(ctx_->wr_pools[0]->ring, &taken), 0);
  auto* desc = static_cast<yv_rx_desc*>(taken);
  EXPECT_EQ(desc->meta, meta.data());
  EXPECT_EQ(desc->raw, raw.data());
  // The receive descriptor lives inside its own metadata block, behind 128 user bytes and the
  // 64-byte send descriptor, so at offset 192.
  EXPECT_EQ(static_cast<void*>(desc), static_cast<void*>(meta.data() + 192));
  // What a transport does on receipt.
  desc->ch = ch;
  desc->worker_id = 1;
  ctx_->workers[1].counters[0].received = 1;
  iovec iov{desc->meta, 256};
  BufVectorT msg{&iov, 1};

  char outside[256] = {};
  iovec out_iov{outside, sizeof(outside)};
  BufVectorT stray{&out_iov, 1};
  ReturnMem(&stray);
  // This address is inside the registered region but 8 bytes past the start of a block. Being
  // within the region is not enough; the first iov must begin at a block.
  iovec inner{static_cast<char*>(desc->meta) + 8, 248};
  BufVectorT misplaced{&inner, 1};
  ReturnMem(&misplaced);
  EXPECT_EQ(log_.Count("The first iov of message is not META_RX.\n"), 2);
  EXPECT_EQ(fakes_.CountCalls("return_rx"), 0);

  ReturnMem(&msg);
  EXPECT_EQ(fakes_.CountCalls("return_rx 3"), 1);
  EXPECT_EQ(ctx_->workers[1].counters[0].returned, 1u);
  EXPECT_EQ(ctx_->workers[1].stat_rx_done, 1u);
  EXPECT_EQ(Gated([&] { return Ep(conn)->counters[ch->domain][1].returned; }), 1u);
  ReturnMem(&msg);
  EXPECT_TRUE(log_.Contains("returns more messages than it received"));
  EXPECT_EQ(fakes_.CountCalls("return_rx 3"), 1) << "not reposted twice";
  EXPECT_EQ(ctx_->workers[1].counters[0].returned, 1u);
  EXPECT_EQ(ctx_->workers[1].stat_rx_done, 1u);
  UnRegisterMem(0);
  UnRegisterMem(1);
  EXPECT_EQ(yv_ring_count(ctx_->wr_pools[0]->ring), 0u) << "nothing of unregistered memory stays in a pool";
}

// Endpoint 0 sets the defaults that a new endpoint takes over, and worker 0xFFFF means all
// workers. For one endpoint, an all-worker call replaces inherited defaults but not what was
// registered for that endpoint earlier, while a call naming a worker does replace it.
TEST_F(DataPathTest, CallbacksByDefaultWorkerAndEndpoint) {
  Init(YV_TRANSPORT_POSIX_MASK);
  // Each lambda has a type of its own and converts to its own function pointer, so the comparisons
  // below can tell which registration won.
  auto a = [](uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {};
  auto b = [](uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {};
  auto c = [](uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {};
  auto d = [](uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {};
  yv_recv_cb ra = a, rb = b, rc = c, rd = d;
  ASSERT_EQ(RegisterReceiveCallback(0, 0xFFFF, ra), 0);
  ASSERT_EQ(RegisterReceiveCallback(0, 1, rb), 0);
  // The context has workers 0 and 1, so 2 is the first id out of range.
  EXPECT_EQ(RegisterReceiveCallback(0, 2, rb), -1);
  int user = 0;
  ASSERT_EQ(RegisterConnectionRxContext(0, 0, &user), 0);
  uint64_t conn = OpenNegotiated(YV_TRANSPORT_POSIX, 1, 2, YV_TRANSPORT_POSIX_MASK);
  // Returns a copy of the worker's slot, so no reference into the endpoint is used after Gated
  // returns.
  auto rx = [&](uint32_t w) { return Gated([&] { return Ep(conn)->rx[w]; }); };
  EXPECT_EQ(rx(0).cb, ra);
  EXPECT_EQ(rx(1).cb, rb);
  EXPECT_EQ(rx(0).ctx, &user);
  ASSERT_EQ(RegisterReceiveCallback(conn, 0xFFFF, rc), 0);
  EXPECT_EQ(rx(0).cb, rc);
  EXPECT_EQ(rx(1).cb, rc);
  ASSERT_EQ(RegisterReceiveCallback(conn, 1, rd), 0);
  ASSERT_EQ(RegisterReceiveCallback(conn, 0xFFFF, ra), 0);
  EXPECT_EQ(rx(0).cb, rc) << "an earlier registration for the endpoint stays";
  EXPECT_EQ(rx(1).cb, rd);
  EXPECT_EQ(RegisterReceiveCallback(conn + 8, 0, ra), -1);
  auto s = [](uint64_t, void*, uint32_t) {};
  yv_send_cb send = s;
  ASSERT_EQ(RegisterSendCallback(conn, send), 0);
  EXPECT_EQ(Gated([&] { return Ep(conn)->send_cb; }), send);
  // A send callback registered for one endpoint must not become the default for the others.
  EXPECT_EQ(ctx_->send_cb, nullptr);
}

// Sizes one memory block to the context: each work request takes 256 bytes of metadata and 1024 of
// raw buffer, 1280 in all. The short raw_len keeps the block small, and the extra 8192 bytes leave
// room for the page of buffers some tests add.
class MemoryTest : public testutil::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    InitOptions o = GoodOptions(YV_TRANSPORT_POSIX_MASK);
    o.raw_len = 1024;
    Init(o, kGoodMask | YV_OPT_RAW_LEN);
    wrs_ = yv_wr_total_num(ctx_, 0) + yv_wr_total_num(ctx_, 1);
    need_ = wrs_ * (256 + 1024);
    mem_.assign(need_ + 8192, 0);
    // Set after Init, so it can influence only what reads it later, during the registrations.
    setenv("YV_CHUNK_SIZE", "4096", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the setting is removed to keep it from
    // reaching other tests.
    unsetenv("YV_CHUNK_SIZE");
    EndpointTest::TearDown();
  }
  uint32_t PoolCount(int d) { return yv_ring_count(ctx_->wr_pools[d]->ring); }
  uint64_t wrs_ = 0;
  uint64_t need_ = 0;
  std::vector<char> mem_;
};

// 4095 bytes are one short of a page and are refused; 4096 are accepted. Unregistering an empty
// slot or index -1 still returns 0, and the count of regions must not drop below 0 because of it.
TEST_F(MemoryTest, ARegionBelowOnePageIsRefusedAndLeavesNothing) {
  EXPECT_EQ(RegisterMem(mem_.data(), 4095, YV_MR_META_TX), -1710);
  EXPECT_EQ(ctx_->mr_count, 0);
  EXPECT_EQ(ctx_->mrs[0].addr, nullptr);
  EXPECT_EQ(RegisterMem(nullptr, 8192, YV_MR_META_TX), -1710);
  ASSERT_EQ(RegisterMem(mem_.data(), 4096, YV_MR_META_TX), 0);
  EXPECT_EQ(UnRegisterMem(0), 0);
  EXPECT_EQ(UnRegisterMem(0), 0);
  EXPECT_TRUE(log_.Contains("MR(0) is an empty MR."));
  EXPECT_EQ(UnRegisterMem(-1), 0);
  EXPECT_EQ(ctx_->mr_count, 0);
}

// The block is split into metadata, raw buffers and whatever is left for general buffers. With
// exactly need_ bytes nothing is left and the answer is -1700; with 4095 more, the third region is
// below a page and the answer is -1710; with 4096 more it fits.
TEST_F(MemoryTest, ThreeRegionsNeedMoreThanTheWorkRequestsAndAWholePageOfBuffers) {
  EXPECT_EQ(RegisterMems(mem_.data(), need_), -1700);
  EXPECT_EQ(ctx_->mr_count, 0);
  ASSERT_EQ(RegisterMems(mem_.data(), need_ + 4096), 0);
  EXPECT_EQ(ctx_->mr_count, 3);
  EXPECT_EQ(ctx_->mrs[0].flags, 0x03);
  EXPECT_EQ(ctx_->mrs[1].flags, 0x0C);
  EXPECT_EQ(ctx_->mrs[2].flags, 0x10);
  EXPECT_EQ(ctx_->mrs[2].len, 4096u);
  // The third region starts after the metadata and raw parts, at wrs_ * 256 + wrs_ * 1024 = need_.
  EXPECT_EQ(ctx_->mrs[2].addr, mem_.data() + need_);
  EXPECT_EQ(PoolCount(0), yv_wr_total_num(ctx_, 0));
  EXPECT_EQ(PoolCount(1), yv_wr_total_num(ctx_, 1));
  int domain = yv_domain_id_alloc();
  ASSERT_GE(domain, 0);
  yv_buf_t* buf = yv_buf_get(domain, 64, 7);
  ASSERT_NE(buf, nullptr);
  // The address proves that general buffers come from the third region and not from memory that
  // work requests own.
  EXPECT_GE(static_cast<char*>(buf->addr), mem_.data() + need_);
  yv_buf_put(buf);
  yv_domain_id_free(domain);
  EXPECT_EQ(UnRegisterMems(0), 0);
  EXPECT_EQ(ctx_->mr_count, 0);
  EXPECT_EQ(PoolCount(0) + PoolCount(1), 0u);

  // Clears the calls of the successful round, so the deregistrations counted below belong to the
  // failed one.
  fakes_.ClearCalls();
  EXPECT_EQ(RegisterMems(mem_.data(), need_ + 4095), -1710);
  EXPECT_EQ(ctx_->mr_count, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ctx_->mrs[i].addr, nullptr) << i;
  EXPECT_EQ(PoolCount(0) + PoolCount(1), 0u);
  EXPECT_EQ(fakes_.CountCalls("dereg_mr 3"), 2) << "the two regions the transport took are given back";
}

// Runs after the transport has taken the region, so its refusal forces a real undo and not just an
// early return.
int RefuseRegistration(void*, void*, void*, void*, void*) { return -1701; }

TEST_F(MemoryTest, ARegistrationAHookRefusesIsUndone) {
  yv_hook_t hook{&RefuseRegistration, YV_HOOK_TYPE_POST_REG_MEM, 3};
  ASSERT_EQ(yv_hooks_register(&hook, 1), 0);
  fakes_.ClearCalls();
  EXPECT_EQ(RegisterMem(mem_.data(), 8192, YV_MR_META_TX), -1701);
  EXPECT_EQ(ctx_->mr_count, 0);
  EXPECT_EQ(ctx_->mrs[0].addr, nullptr);
  // The exact call list shows that the region went to the transport once and was given back once.
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{"reg_mr 3 window 0", "dereg_mr 3"}));
  // The buffer region of a refused registration is not left behind either: a later one can take it.
  EXPECT_EQ(RegisterMems(mem_.data(), need_ + 4096), -1710) << "RegisterMems reports any failed step as -1710";
  EXPECT_EQ(ctx_->mr_count, 0);
  // With the hook gone, the same memory registers at full size, so the refused attempts kept none
  // of it.
  yv_hooks_deregister(&hook, 1);
  ASSERT_EQ(RegisterMems(mem_.data(), need_ + 4096), 0);
  EXPECT_EQ(UnRegisterMems(0), 0);
}

// Twenty tries in one window use up a budget of 8. A new window opens only when more than 1000
// units have passed, so 1000 is still refused and 1001 is allowed.
TEST_F(ContextTest, ALogSiteSpendsItsBudgetThenWaitsForTheNextWindow) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_POSIX_MASK), 0);
  yv_ctx* ctx = get_yv_ctx();
  // The test sets the clock by hand, so the connection thread must not move it between a write and
  // the check that follows.
  PauseConnectionThread();
  update_clock(ctx);
  yv_rate_limit site{};
  int allowed = 0;
  for (int i = 0; i < 20; i++) allowed += yv_rate_allow(ctx, &site, 1000, 8) ? 1 : 0;
  EXPECT_EQ(allowed, 8);
  yv_clock_set_test_offset_ns(1000000);  // exactly the window: not more than it
  ctx->clock->now = site.window_start + 1000;
  EXPECT_FALSE(yv_rate_allow(ctx, &site, 1000, 8));
  ctx->clock->now = site.window_start + 1001;
  EXPECT_TRUE(yv_rate_allow(ctx, &site, 1000, 8));
}

// The same formula as the table test, but on a context built by YvInit: 256 * 3 * 1 * 128 + 2 *
// 1024 = 100352.
TEST_F(ContextTest, WorkRequestsOfOneRcDeviceTwoWorkersAndDepth1024) {
  ASSERT_EQ(InitWith(YV_TRANSPORT_RC_MASK), 0);
  EXPECT_EQ(yv_wr_total_num(get_yv_ctx(), 0), 100352u);
}

}  // namespace data_path

}  // namespace
}  // namespace quarn::tarn::transport
