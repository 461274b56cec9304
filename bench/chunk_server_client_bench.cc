// Shard appends and reads of the chunk-server client against three in-process simulated chunk servers
// (127.0.0.2 to 127.0.0.4): over the RPC runtime on loopback, and over the network layer through the fake
// transport (whose peers are the simulators' network-layer faces, answering on the sending thread). An
// append goes to all three replicas and counts as one operation of `size` bytes; a read takes `size`
// bytes from one replica, the replicas in turn. Reported: bytes/s of those operations and p99_us, the
// 99th percentile of one operation's latency. Run by hand:
//   build/bench/chunk_server_client_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/buffer/ioslice.h"
#include "common/crc/crc32c.h"
#include "network/messages/chunk_io.h"
#include "network/network.h"
#include "network/testing/fake_transport.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "rpc/controller.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "tarn_log.h"
#include "tests/sim/chunk_server_sim.h"

namespace {

namespace network = quarn::tarn::network;
namespace cc = quarn::tarn::store::cc;
namespace common = quarn::tarn::common;
using quarn::tarn::sim::ChunkServerSim;
using Clock = std::chrono::steady_clock;

// The replica count fixes the numbering used throughout: simulator i listens at Host(i) and holds
// disk i + 1.
constexpr int kReplicas = 3;
constexpr int kPort = 24901;
constexpr uint64_t kChunk = 0x0100000000000001ULL;

// The fixed seed makes the payload identical in every run, and a shorter payload is a prefix of a
// longer one.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Host(int i) { return "127.0.0." + std::to_string(i + 2) + ":" + std::to_string(kPort); }

// Ends of network-layer requests: counts them and frees their contexts.
class CountingDispatcher : public network::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override {
    return type == network::kChunkIORequestType || type == network::kChunkIOReplyType;
  }
  // The checks run in order: the reply is parsed only when the controller has no error, and ret_
  // is read only after parsing succeeds. A failed request still counts as ended, otherwise
  // PollUntil would wait for it forever. The cast requires ctx to be the client's
  // RdmaIORequestContext.
  void MsgDispatch(network::Controller* cntl, const iovec* header, void* ctx) override {
    network::ChunkIOReply reply;
    if (cntl->ErrorCode() != 0 || !network::ReadChunkIOReply(header, &reply) || reply.ret_ != 0) ++failed;
    ++ended;
    delete static_cast<cc::RdmaIORequestContext*>(ctx);
  }
  using network::Dispatcher::MsgDispatch;

  uint64_t ended = 0;
  uint64_t failed = 0;
};

// Waits for a number of RPC completions.
class Countdown {
 public:
  // Call this before the first send of a round, since a completion may arrive before the sending
  // loop is over.
  void Reset(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    left_ = n;
    failed_ = false;
  }
  void Done(int ret) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ret != 0) failed_ = true;
    // Notifying under the lock keeps Wait from returning, and its caller from destroying the
    // Countdown, while the notification is still in progress.
    if (--left_ == 0) cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers completions that all arrived before the wait began, as well as spurious
    // wakeups.
    cv_.wait(lock, [this] { return left_ <= 0; });
    return !failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
  bool failed_ = false;
};

// The process for one benchmark: the network layer over the fake transport, this thread its worker,
// three simulators and a client whose disk i+1 is on simulator i.
class Setup {
 public:
  // An early return leaves ok_ false, so callers must test it before touching the client or
  // dispatcher. The destructor still runs after such a return.
  explicit Setup(benchmark::State& state) {
    common::crc32_init();
    saved_level_ = quarn::tarn::Logger::GetCoreSeverityLvl();
    quarn::tarn::Logger::SetCoreSeverityLvl(4);  // the data path's debug records stay unformatted
    fake_ = std::make_unique<network::testing::ScopedFakeNetwork>();
    fake_->transport->RecordSends(false);
    network::InitNetOption option;
    option.ip_addr = "10.0.0.5";
    option.data_network_type = "kernel-tcp";
    option.max_io_worker_num = 1;
    option.enable_head_crc = true;
    option.enable_data_crc = true;
    option.data_crc_method = "sample";
    option.max_send_sge = 6;
    option.domains.push_back(network::DomainOption{YV_SERVICE_CLIENT, 0, 0, 128});
    option.tcp_mem = 64 << 20;
    if (!network::GlobalInit(option).Ok()) {
      state.SkipWithError("GlobalInit failed");
      return;
    }
    dispatcher_ = new CountingDispatcher;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher_);
    // One sub-queue id ties this thread's network state, the client and PollCompletion together;
    // with different ids the polling would not serve the client's requests.
    sub_queue_ = network::GetTlsSubQueueId();
    network::ThreadLocalInit(network::ThreadInitNetOption{sub_queue_, {YV_SERVICE_CLIENT}});
    // This singleton is a separate object from client_options_. It is filled before the client is
    // created, and released in the destructor so that the next benchmark starts from fresh
    // options.
    cc::ChunkClientOptions* options = cc::ChunkClientOptions::GetInstance();
    options->conn_type = "DEDICATED";
    options->channel_transport_type = "kernel-tcp";
    ::store::ChunkDistributionMapResponse map;
    for (int i = 0; i < kReplicas; ++i) {
      hosts_.push_back(std::make_unique<ChunkServerSim>(Host(i)));
      if (!hosts_.back()->Start().Ok()) {
        state.SkipWithError("a simulator did not start");
        return;
      }
      fake_->transport->SetPeer(Host(i), hosts_.back()->RdmaPeer());
      ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
      vdisk->set_vdisk_id(static_cast<uint32_t>(i + 1));
      vdisk->set_io_address(Host(i) + "@0," + Host(i));
    }
    client_ = std::make_unique<cc::ChunkServerClient>(static_cast<uint32_t>(sub_queue_));
    client_options_.cs_rpc_timeout_ms = 10000;
    client_->Init(&client_options_);
    client_->NotifyCDMapChanged(&map);
    ok_ = true;
  }

  // Teardown runs from user to provider: the client stops while the network still exists, and the
  // fake transport goes before the simulators that supplied its peers. The client is null if
  // construction stopped early.
  ~Setup() {
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    // The slice cache's blocks go back to this thread's transport domain before the thread leaves it.
    common::ioslice::remove_tls_block_chain();
    network::ThreadLocalClear();
    network::DispatcherQueue::GetDispatcherQueue()->Clear();
    network::GlobalClear();
    fake_.reset();
    hosts_.clear();
    common::ioslice::reset_block_allocator();
    cc::ChunkClientOptions::Release();
    quarn::tarn::Logger::SetCoreSeverityLvl(saved_level_);
  }

  // Polls until `count` network-layer requests have ended.
  void PollUntil(uint64_t count) {
    // ended is a running total that is never reset, so callers pass their earlier reading plus the
    // number of requests they sent. There is no timeout.
    while (dispatcher_->ended < count) {
      network::PollCompletion(static_cast<uint16_t>(sub_queue_), YV_SERVICE_CLIENT, 0, 64);
    }
  }

  bool ok_ = false;
  int sub_queue_ = 0;
  int32_t saved_level_ = 0;
  std::unique_ptr<network::testing::ScopedFakeNetwork> fake_;
  CountingDispatcher* dispatcher_ = nullptr;
  std::vector<std::unique_ptr<ChunkServerSim>> hosts_;
  // Declared before client_, which received its address in Init, so it is destroyed after the
  // client.
  cc::ChunkClientOptions client_options_;
  std::unique_ptr<cc::ChunkServerClient> client_;
};

cc::LocalDiskAddress Disk(int i) {
  cc::LocalDiskAddress address;
  address.disk_id = static_cast<uint64_t>(i + 1);
  address.addr = Host(i);
  return address;
}

void Report(benchmark::State& state, std::vector<double>* latencies_us) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Nothing was recorded if the first operation failed, and a percentile needs at least one
  // sample.
  if (latencies_us->empty()) return;
  std::sort(latencies_us->begin(), latencies_us->end());
  state.counters["p99_us"] = quarn::tarn::bench::Percentile(*latencies_us, 990);
}

// The library may call this function several times while it settles the iteration count, and each
// call builds and tears down a whole Setup outside the timed loop.
void BM_Append(benchmark::State& state, bool rpc) {
  Setup setup(state);
  if (!setup.ok_) return;
  const std::string bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  common::IOSlice data;
  quarn::tarn::bench::MustAppend(&data, bytes);
  const common::IOSlice meta;
  cc::ReplicaChunkIORequest append;
  append.chunk_id = kChunk;
  append.data_length = static_cast<uint32_t>(bytes.size());
  Countdown countdown;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the chunk keeps every append starting from the same state instead of growing the
    // chunk with each iteration. The pause and the later start time exclude this from both
    // figures.
    for (int i = 0; i < kReplicas; ++i) setup.hosts_[i]->Put(static_cast<uint32_t>(i + 1), kChunk, "");
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    if (rpc) {
      countdown.Reset(kReplicas);
      for (int i = 0; i < kReplicas; ++i) {
        setup.client_->SendReplicaAppendChunkRequestWithBrpc(
            &append, data, meta, Disk(i),
            [&countdown](int ret, cc::ReplicaChunkIORequest*, quarn::tarn::rpc::Controller* cntl,
                         ::store::ChunkIOResponse* response) {
              // The callback owns the controller and response. It frees them before Done, because
              // after the last Done the benchmark may move on.
              delete cntl;
              delete response;
              countdown.Done(ret);
            });
      }
      if (!countdown.Wait()) {
        state.SkipWithError("an append failed");
        break;
      }
    } else {
      // Taken before sending, so a reply handled during a send is still counted. If one of three
      // sends fails with 30 already ended, polling stops at 32, and only then is the error
      // reported, with nothing left in flight.
      const uint64_t before = setup.dispatcher_->ended;
      int sent = 0;
      for (int i = 0; i < kReplicas; ++i) {
        if (setup.client_->SendReplicaAppendChunkRequest(&append, data, meta, Disk(i)) == 0) ++sent;
      }
      setup.PollUntil(before + static_cast<uint64_t>(sent));
      if (sent != kReplicas) {
        state.SkipWithError("a send failed");
        break;
      }
    }
    // The sample ends when the slowest of the three replicas has answered.
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // On the network path a bad reply does not stop the loop; it surfaces only here.
  if (setup.dispatcher_->failed != 0) state.SkipWithError("an append failed");
  Report(state, &latencies_us);
}
// Wall time is used because RPC work runs on other threads, which this thread's CPU time would
// miss.
BENCHMARK_CAPTURE(BM_Append, rpc, true)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, fake_transport, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_Read(benchmark::State& state, bool rpc) {
  Setup setup(state);
  if (!setup.ok_) return;
  const std::string bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  // Reads leave the chunk unchanged, so one fill before the loop is enough.
  for (int i = 0; i < kReplicas; ++i) setup.hosts_[i]->Put(static_cast<uint32_t>(i + 1), kChunk, bytes);
  Countdown countdown;
  std::vector<double> latencies_us;
  int replica = 0;
  for (auto _ : state) {
    // The request lives on this iteration's stack and is passed by pointer, so both branches wait
    // for completion before it goes out of scope.
    cc::SingleChunkIORequest read(cc::OP_READ);
    read.chunk_id = kChunk;
    read.address = Disk(replica);
    read.data_length = static_cast<uint32_t>(bytes.size());
    // Advances 0, 1, 2, 0 for the next iteration; this read's address is already set.
    replica = (replica + 1) % kReplicas;
    const Clock::time_point start = Clock::now();
    if (rpc) {
      countdown.Reset(1);
      setup.client_->AioReadChunkWithBrpc(
          &read, [&countdown](int ret, cc::SingleChunkIORequest*, void*) { countdown.Done(ret); }, nullptr);
      if (!countdown.Wait()) {
        state.SkipWithError("a read failed");
        break;
      }
    } else {
      const uint64_t before = setup.dispatcher_->ended;
      // No callback is passed, since the dispatcher counts the end. A failed send leaves at once,
      // because polling would wait for a reply that never comes.
      if (setup.client_->AioReadChunkWithRDMA(&read, nullptr, nullptr) != 0) {
        state.SkipWithError("a send failed");
        break;
      }
      setup.PollUntil(before + 1);
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (setup.dispatcher_->failed != 0) state.SkipWithError("a read failed");
  Report(state, &latencies_us);
}
BENCHMARK_CAPTURE(BM_Read, rpc, true)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Read, fake_transport, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
