// The chunk client's process set-up (both transports), the ChunkClient facade with its batches, and
// SafeChunkClient from many threads and through its teardown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/configs.h"
#include "common/eventually_testutil.h"
#include "common/sync_point.h"
#include "common/log/log_capture_testutil.h"
#include "network/network.h"
#include "network/network_testutil.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclient_testutil.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/safechunkclientimpl.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using testutil::Count;

// A configuration file for the process while it lives; the options are released at the end.
class ScopedConfig {
 public:
  explicit ScopedConfig(const std::string& text) {
    char name[] = "/tmp/chunk_client_conf_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
    common::SetProcessConfigPath(path_);
  }
  ~ScopedConfig() {
    common::SetProcessConfigPath("");
    std::remove(path_.c_str());
    ChunkClientOptions::Release();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(GlobalInitTest, RpcPathReadsTheConfigurationAndTouchesNoNetwork) {
  ScopedConfig config("[global]\ncm_addr_list = ,a,,b,\n");
  ChunkClientSetUseBrpc();
  ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  EXPECT_EQ(options->cs_rpc_timeout_ms, 10000);
  EXPECT_EQ(options->seal_txn_timeout_ms, 5000u);
  ASSERT_EQ(internal::GlobalInitInternal(1), 0);
  EXPECT_EQ(options->cs_rpc_timeout_ms, 5000);
  EXPECT_EQ(options->seal_txn_timeout_ms, 3000u);
  EXPECT_TRUE(options->stream_fsclient_use_rdma);
  EXPECT_EQ(options->cm_addr_list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(network::GlobalInited());
  EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(6), nullptr);
  ChunkClient::GlobalFinit();  // RPC: the dispatcher list is left alone
}

// The address lists are those of [global]; the chunk client's own settings may come from [chunkclient].
// Blanks stay part of the entries.
TEST(GlobalInitTest, AddressListsFromGlobalTheRestFromChunkclient) {
  ScopedConfig config("[global]\ncm_addr_list = \"g:1, g:2\"\n[chunkclient]\ncm_addr_list = c:1,c:2\n"
                      "cs_rpc_timeout_ms = 700\n");
  ChunkClientSetUseBrpc();
  ASSERT_EQ(internal::GlobalInitInternal(1), 0);
  EXPECT_EQ(ChunkClientOptions::GetInstance()->cm_addr_list, (std::vector<std::string>{"g:1", " g:2"}));
  EXPECT_EQ(ChunkClientOptions::GetInstance()->cs_rpc_timeout_ms, 700);
}

TEST(GlobalInitTest, UnreadableNamedConfigurationIsReturnedNotFatal) {
  common::SetProcessConfigPath("/nonexistent/tarn.conf");
  ChunkClientSetUseBrpc();
  EXPECT_EQ(internal::GlobalInitInternal(1), -11203);
  common::SetProcessConfigPath("");
  ChunkClientOptions::Release();
}

TEST(GlobalInitTest, NetworkOptionFromTheConfiguration) {
  struct Case {
    bool high;
    int64_t depth;
    std::vector<std::vector<uint32_t>> domains;  // service type, priority, flow control, depth
  };
  const std::vector<Case> cases = {
      {true, 4096, {{1, 1, 0, 2048}, {1, 0, 0, 4096}}},
      {false, 4096, {{1, 0, 0, 4096}}},
      {true, 7, {{1, 1, 0, 3}, {1, 0, 0, 7}}},
  };
  for (const Case& c : cases) {
    common::Configs cc("chunkclient");
    cc.enable_high_priority_channel = c.high;
    cc.cc_fc_io_depth = c.depth;
    cc.cc_data_network_type = "rdma|kernel-tcp";
    ChunkClientOptions options;
    const network::InitNetOption option = BuildInitNetOption(cc, 12, &options);
    std::vector<std::vector<uint32_t>> domains;
    for (const network::DomainOption& d : option.domains) {
      domains.push_back({static_cast<uint32_t>(d.service_type), d.priority, d.fc_enable, d.io_depth});
    }
    EXPECT_EQ(domains, c.domains) << c.high << " " << c.depth;
    EXPECT_EQ(options.high_priority_channel, c.high);
    EXPECT_EQ(option.data_network_type, "rdma,kernel-tcp");
    EXPECT_EQ(option.max_io_worker_num, 12u);
    EXPECT_STREQ(option.cpu, "[]");
  }
}

TEST(GlobalInitTest, NetworkPathRegistersTheDispatcher) {
  ScopedConfig config("[chunkclient]\nenable_high_priority_channel = false\n");
  network::testutil::FakeNetworkProcess process;  // the layer is up; GlobalInit then succeeds at once
  ASSERT_EQ(internal::GlobalInitInternal(4), 0);
  EXPECT_NE(dynamic_cast<CCIODispatcher*>(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(6)),
            nullptr);
  ChunkClient::GlobalFinit();
  EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(6), nullptr);
}

// A facade that forces RPC for itself in a process on the network layer still binds its thread.
TEST(GlobalInitTest, AFacadeForcingRpcStillBindsItsThreadToTheNetworkLayer) {
  network::testutil::FakeNetworkProcess process;
  ChunkClientOptions::GetInstance()->use_brpc = false;
  network::testutil::RunOnThread([] {
    common::testutil::LogCapture logs;
    ChunkClient client(true);
    client.Init();
    EXPECT_EQ(logs.Count(" NetWork ThreadLocalInit success"), 1);
    network::ThreadLocalClear();
  });
  ChunkClientOptions::Release();
}

TEST(ChunkClientFreeFunctionsTest, PoolIdAndRetry) {
  EXPECT_EQ(GetPoolId(0x03FFFFFFFFFFFFFFULL), 3u);
  EXPECT_EQ(GetPoolId(0xFF00000000000000ULL), 255u);
  EXPECT_TRUE(IsNoNeedToRetry(-12310));
  EXPECT_FALSE(IsNoNeedToRetry(12310));
  EXPECT_FALSE(IsNoNeedToRetry(-12308));
}

// A facade over RPC against a simulated chunk master, with recording pools.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testutil::StartChunkMaster("127.0.43.5");
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    *options = testutil::TestOptions(sim_->name());
    options->use_brpc = true;
  }
  void TearDown() override { ChunkClientOptions::Release(); }

  testutil::ScopedRecordingPools pools_;
  std::unique_ptr<sim::ChunkMasterSim> sim_;
};

bool Drive(ChunkClient* client, const std::function<bool()>& done) {
  return testutil::Pump(client->impl(), done);
}

TEST_F(FacadeTest, OperationsAndBatches) {
  ChunkClient client;
  EXPECT_EQ(client.OpenPool(3, nullptr), -12308);  // before Init
  ASSERT_EQ(client.Init(), 0);
  std::vector<PoolInfo> pools;
  ASSERT_EQ(client.ListPoolsInfo(&pools), 0);
  EXPECT_EQ(pools.size(), 2u);
  PoolInfo info;
  ASSERT_EQ(client.OpenPool(3, &info), 0);
  EXPECT_EQ(client.GetSendAppendReqLat(), 0u);
  testutil::RecordingPool* pool = pools_.pool(3);
  ASSERT_NE(pool, nullptr);

  auto chunk = [](uint64_t index) { return (3ULL << 56) | index; };
  const uint64_t refused = chunk(0xFF);  // the recording pool refuses it with -12301
  std::vector<AioReadChunkContext> reads(5);
  AioBatchReadChunkContext batch;
  int batch_calls = 0;
  batch.callback = [&](AioBatchReadChunkContext*) { ++batch_calls; };
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].chunk_id = i == 2 ? refused : chunk(i * 4);
    batch.items.push_back(&reads[i]);
  }
  ASSERT_EQ(client.AioBatchReadChunk(&batch), 0);
  ASSERT_TRUE(Drive(&client, [&] { return batch_calls == 1; }));
  EXPECT_EQ(batch.success_cnt, 2u);
  EXPECT_EQ(batch.failed_cnt, 3u);
  EXPECT_EQ(batch.ret, -12301);
  for (int i = 0; i < 20; ++i) client.ProcessCompletion(10);
  EXPECT_EQ(batch_calls, 1);

  AioBatchReadChunkContext first_refused;
  first_refused.callback = [&](AioBatchReadChunkContext*) { ++batch_calls; };
  reads[0].chunk_id = refused;
  first_refused.items = {&reads[0], &reads[1]};
  EXPECT_EQ(client.AioBatchReadChunk(&first_refused), -12301);
  AioBatchReadChunkContext empty;
  EXPECT_EQ(client.AioBatchReadChunk(&empty), -12305);
  EXPECT_EQ(client.AioBatchReadChunk(nullptr), -12305);

  std::vector<AioDeleteChunkContext> deletes(3);
  deletes[0].chunk_id = chunk(4);
  deletes[1].chunk_id = refused;
  deletes[2].chunk_id = chunk(8);
  AioBatchDeleteChunkContext dbatch;
  int delete_calls = 0;
  dbatch.callback = [&](AioBatchDeleteChunkContext*) { ++delete_calls; };
  for (auto& d : deletes) dbatch.items.push_back(&d);
  ASSERT_EQ(client.AioBatchDeleteChunk(&dbatch), 0);
  ASSERT_TRUE(Drive(&client, [&] { return delete_calls == 1; }));
  EXPECT_EQ(dbatch.success_cnt, 2u);
  EXPECT_EQ(dbatch.failed_cnt, 1u);
  EXPECT_EQ(dbatch.ret, -12301);

  // Every delete refused: the last refusal comes back and nothing calls back.
  AioBatchDeleteChunkContext all_refused;
  deletes[0].chunk_id = refused;
  deletes[1].chunk_id = (5ULL << 56) | 1;  // pool 5 was never opened
  all_refused.items = {&deletes[0], &deletes[1]};
  all_refused.callback = [&](AioBatchDeleteChunkContext*) { ++delete_calls; };
  EXPECT_EQ(client.AioBatchDeleteChunk(&all_refused), -12310);
  for (int i = 0; i < 20; ++i) client.ProcessCompletion(10);
  EXPECT_EQ(delete_calls, 1);
}

TEST_F(FacadeTest, DestroyingTheFacadeCompletesCallsInFlight) {
  auto client = std::make_unique<ChunkClient>(true);
  ASSERT_EQ(client->Init(), 0);
  ASSERT_TRUE(sim_->SetKnob("delay=200").Ok());
  AioListPoolsInfoContext list;
  int calls = 0;
  list.callback = [&](AioListPoolsInfoContext* ctx) {
    ++calls;
    EXPECT_EQ(ctx->ret, 0);
  };
  ASSERT_EQ(client->AioListPoolsInfo(&list), 0);
  client.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.pools.size(), 2u);
}

// ---- SafeChunkClient ----

class SafeTest : public FacadeTest {};

TEST_F(SafeTest, EightThreadsListAtOnce) {
  SafeChunkClient client;
  ASSERT_EQ(client.Init(), 0);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::vector<PoolInfo> pools;
      if (client.ListPoolsInfo(&pools) == 0 && pools.size() == 2) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

// With nothing of the engine's due for minutes (no ask for an hour, the record log in two minutes),
// the idle working thread sleeps until the first deadline rather than waking every second.
TEST_F(SafeTest, AnIdleWorkingThreadSleepsUntilTheEnginesNextDeadline) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->ClearAll();
  std::mutex mu;
  std::vector<uint64_t> waits;
  sp->SetCallback("SafeChunkClientImpl::IdleWait", [&](void* arg) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(*static_cast<uint64_t*>(arg));
  });
  sp->EnableProcessing();
  {
    SafeChunkClient client;
    ASSERT_EQ(client.Init(), 0);
    std::vector<PoolInfo> pools;
    ASSERT_EQ(client.ListPoolsInfo(&pools), 0);
    ASSERT_TRUE(common::testutil::Eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !waits.empty();
    }));
  }
  sp->DisableProcessing();
  sp->ClearAll();
  std::lock_guard<std::mutex> lock(mu);
  const uint64_t longest = *std::max_element(waits.begin(), waits.end());
  EXPECT_GT(longest, 30ULL * 1000 * 1000 * 1000) << "woken within " << longest << " ns";
}

TEST_F(SafeTest, DestructionCompletesEveryQueuedJob) {
  ASSERT_TRUE(sim_->SetKnob("delay=50").Ok());
  auto client = std::make_unique<SafeChunkClient>();
  ASSERT_EQ(client->Init(), 0);
  std::vector<AioListPoolsInfoContext> lists(20);
  std::vector<std::atomic<int>> calls(lists.size());
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<int> on_test_thread{0};
  for (size_t i = 0; i < lists.size(); ++i) {
    lists[i].callback = [&, i](AioListPoolsInfoContext*) {
      ++calls[i];
      on_test_thread += std::this_thread::get_id() == test_thread;
    };
    ASSERT_EQ(client->AioListPoolsInfo(&lists[i]), 0);
  }
  client.reset();
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(calls[i].load(), 1) << i;
    // Answered, or dropped from the queue before it went out.
    EXPECT_TRUE(lists[i].ret == 0 || lists[i].ret == -1) << i << " ret=" << lists[i].ret;
  }
  EXPECT_EQ(on_test_thread.load(), 0);  // callbacks run on the working thread
}

// Operations still queued when the client stops are dropped: none reaches the master, and each
// completes once with -1; the call already answered completes with its answer.
TEST_F(SafeTest, DestructionDropsQueuedOperationsAndCompletesEachOnce) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "needs sync points";
  constexpr int kListMethod = 6;
  common::SyncPoint* sp = common::SyncPoint::Get();
  sp->ClearAll();
  sp->EnableProcessing();
  auto client = std::make_unique<SafeChunkClient>();
  ASSERT_EQ(client->Init(), 0);
  const int lists_before = Count(*sim_, kListMethod);
  // The first callback holds the working thread until the client is stopping, so the later
  // operations wait in the queue.
  AioListPoolsInfoContext first;
  std::atomic<bool> entered{false};
  std::atomic<int> first_calls{0};
  first.callback = [&](AioListPoolsInfoContext*) {
    entered = true;
    EXPECT_TRUE(sp->WaitForCount("SafeChunkClientImpl::Stopping", 1));
    ++first_calls;
  };
  ASSERT_EQ(client->AioListPoolsInfo(&first), 0);
  ASSERT_TRUE(common::testutil::Eventually([&] { return entered.load(); }));
  std::vector<AioListPoolsInfoContext> queued(5);
  std::vector<std::atomic<int>> calls(queued.size());
  for (size_t i = 0; i < queued.size(); ++i) {
    queued[i].callback = [&, i](AioListPoolsInfoContext*) { ++calls[i]; };
    ASSERT_EQ(client->AioListPoolsInfo(&queued[i]), 0);
  }
  std::thread stopper([&] { client.reset(); });
  stopper.join();
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(first.ret, 0);
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(queued[i].ret, -1) << i;
  }
  EXPECT_EQ(Count(*sim_, kListMethod), lists_before + 1);
  sp->DisableProcessing();
  sp->ClearAll();
}

TEST_F(SafeTest, UnsupportedAndRefusedOperations) {
  SafeChunkClient client;
  ASSERT_EQ(client.Init(), 0);
  EXPECT_EQ(client.SetChunkAttr(1, {{"a", "b"}}), -1);
  AioSetChunkAttrContext attr;
  std::atomic<int> attr_ret{0};
  std::atomic<bool> attr_done{false};
  attr.callback = [&](AioSetChunkAttrContext* ctx) {
    attr_ret = ctx->ret;
    attr_done = true;
  };
  ASSERT_EQ(client.AioSetChunkAttr(&attr), 0);

  // A pool that was never opened: the engine refuses on the working thread, outputs stay untouched.
  uint32_t sealed = 77;
  EXPECT_EQ(client.SealChunk((5ULL << 56) | 1, 10, &sealed), -12310);
  EXPECT_EQ(sealed, 77u);
  while (!attr_done) std::this_thread::yield();
  EXPECT_EQ(attr_ret.load(), -1);

  // The read flag becomes io_flag 2.
  ASSERT_EQ(client.OpenPool(3), 0);
  common::IOSlice data, meta;
  EXPECT_EQ(client.ReadChunk((3ULL << 56) | 4, 0, 10, true, &data, &meta), 0);
  EXPECT_EQ(client.ReadChunk((3ULL << 56) | 4, 0, 10, false, &data, &meta), 0);
  EXPECT_EQ(pools_.pool(3)->read_flags, (std::vector<uint64_t>{2, 0}));

  // A synchronous call from a callback (the working thread) is refused instead of waiting forever.
  AioListPoolsInfoContext list;
  std::atomic<int> nested{0};
  std::atomic<bool> listed{false};
  list.callback = [&](AioListPoolsInfoContext*) {
    std::vector<PoolInfo> pools;
    nested = client.ListPoolsInfo(&pools);
    listed = true;
  };
  ASSERT_EQ(client.AioListPoolsInfo(&list), 0);
  while (!listed) std::this_thread::yield();
  EXPECT_EQ(nested.load(), -1);
}

TEST_F(SafeTest, EmptyMasterListStartsAndEveryCallFails) {
  ChunkClientOptions::GetInstance()->cm_addr_list.clear();
  SafeChunkClient client;
  EXPECT_EQ(client.Init(), 0);
  std::vector<PoolInfo> pools;
  EXPECT_EQ(client.ListPoolsInfo(&pools), -12308);
}

// The leader ask of a silent master lasts its whole time-out; the caller's start does not wait for it,
// and what it submits meanwhile runs once the engine is up.
TEST_F(SafeTest, InitReturnsWhileTheMasterIsSilent) {
  ChunkClientOptions::GetInstance()->cm_rpc_timeout_ms = 60000;
  ASSERT_TRUE(sim_->SetKnob("silent=DealAskRequest").Ok());
  SafeChunkClient client;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.Init(), 0);
  // Far below the ask's time-out, which a waiting Init would have taken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  AioListPoolsInfoContext list;
  std::atomic<int> calls{0};
  list.callback = [&](AioListPoolsInfoContext*) { ++calls; };
  ASSERT_EQ(client.AioListPoolsInfo(&list), 0);
  ASSERT_TRUE(sim_->SetKnob("silent=").Ok());
  sim_.reset();  // answers the held ask; the engine starts and the listing then fails to connect
  for (int i = 0; i < 10000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(list.ret, 0);
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
