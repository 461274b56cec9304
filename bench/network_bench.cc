// Cost of checking a received message's checksums (header CRC plus data CRC, sampled or full) against a
// raw CRC-32C pass over the same bytes, and request/reply round trips of the protocol client through the
// fake transport (one polling thread, one request in flight, a peer that answers with as many bytes as it
// got). Run by hand:
//   build/bench/network_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/buffer/ioslice.h"
#include "common/crc/crc32c.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "network/testing/fake_transport.h"
#include "network/utils/crc_io.h"
#include "tarn_log.h"

namespace {

namespace network = quarn::tarn::network;

// The size of the transport's receive data buffers: a received message's data arrives in pieces of it.
constexpr size_t kSegment = 16896;

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A received message: a 124-byte header segment (header and a chunk I/O extension), then the data in
// receive-buffer pieces, with both CRCs filled by the given method.
struct ReceivedMessage {
  ReceivedMessage(size_t data_len, const network::CrcInfo& info)
      : header(124, '\0'), data(RandomBytes(data_len)) {
    auto* m = reinterpret_cast<network::Message*>(&header[0]);
    m->magic = network::kMessageMagic;
    m->version = network::kMessageVersion;
    m->type = network::kChunkIOReplyType;
    m->SetHeaderLength(static_cast<uint32_t>(header.size()));
    m->data_len = static_cast<uint32_t>(data_len);
    iov.push_back(iovec{&header[0], header.size()});
    for (size_t off = 0; off < data.size(); off += kSegment) {
      iov.push_back(iovec{&data[off], std::min(kSegment, data.size() - off)});
    }
    network::CalcCrc32Io(info, vec());
  }
  BufVectorT vec() { return BufVectorT{iov.data(), static_cast<int32_t>(iov.size())}; }

  std::string header;
  std::string data;
  std::vector<iovec> iov;
};

void BM_Crc32v(benchmark::State& state) {
  quarn::tarn::common::crc32_init();
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarn::tarn::common::crc32v(data.data(), static_cast<uint32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32v)->Arg(4096)->Arg(1 << 20);

void BM_VerifyCrc32Io(benchmark::State& state, uint32_t method) {
  quarn::tarn::common::crc32_init();
  const network::CrcInfo info{true, true, method};
  ReceivedMessage msg(static_cast<size_t>(state.range(0)), info);
  const BufVectorT vec = msg.vec();
  for (auto _ : state) {
    if (network::VerifyCrc32Io(info, vec) != 0) state.SkipWithError("checksum mismatch");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_VerifyCrc32Io, sample, network::kCrcMethodSample)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_VerifyCrc32Io, full, network::kCrcMethodFull)->Arg(4096)->Arg(1 << 20);

// Counts the requests that ended well.
class CountingDispatcher : public network::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == network::kChunkIOReplyType; }
  void MsgDispatch(network::Controller* cntl, const iovec*, void*) override {
    if (cntl->ErrorCode() == 0) {
      ++ok;
    } else {
      ++failed;
    }
  }
  using network::Dispatcher::MsgDispatch;

  uint64_t ok = 0;
  uint64_t failed = 0;
};

// A peer that answers each request with a reply carrying as many data bytes as the request did.
std::vector<network::testing::Segments> Answer(const network::testing::FakeMessage& request) {
  const network::Message* req = reinterpret_cast<const network::Message*>(request.segments[0].data());
  network::testing::Segments reply;
  reply.emplace_back(sizeof(network::Message), '\0');
  auto* m = reinterpret_cast<network::Message*>(&reply[0][0]);
  m->magic = network::kMessageMagic;
  m->version = network::kMessageVersion;
  m->type = network::kChunkIOReplyType;
  m->SetHeaderLength(sizeof(network::Message));
  m->seq = req->seq;
  m->data_len = req->data_len;
  for (size_t i = 1; i < request.segments.size(); ++i) reply.push_back(request.segments[i]);
  std::vector<iovec> iov;
  for (std::string& seg : reply) iov.push_back(iovec{&seg[0], seg.size()});
  const BufVectorT vec = {iov.data(), static_cast<int32_t>(iov.size())};
  network::CalcCrc32Io(network::g_net_option.crc_info, vec);
  return {reply};
}

// Send, then poll until the reply has been dispatched: the whole client path both ways, CRCs included,
// plus what the fake costs (it copies each message and allocates each reply).
void BM_RoundTrip(benchmark::State& state, const char* method) {
  quarn::tarn::common::crc32_init();
  const int32_t saved_level = quarn::tarn::Logger::GetCoreSeverityLvl();
  quarn::tarn::Logger::SetCoreSeverityLvl(4);  // the data path's debug records stay unformatted
  auto* fake = new network::testing::ScopedFakeNetwork;
  fake->transport->RecordSends(false);
  fake->transport->SetPeer("10.0.0.9:8001", &Answer);
  network::InitNetOption option;
  option.ip_addr = "10.0.0.5";
  option.data_network_type = "kernel-tcp";
  option.max_io_worker_num = 1;
  option.enable_head_crc = true;
  option.enable_data_crc = true;
  option.data_crc_method = method;
  option.max_send_sge = 6;
  option.domains.push_back(network::DomainOption{YV_SERVICE_CLIENT, 0, 0, 128});
  option.tcp_mem = 1 << 20;
  if (!network::GlobalInit(option).Ok()) {
    state.SkipWithError("GlobalInit failed");
    delete fake;
    return;
  }
  auto* dispatcher = new CountingDispatcher;
  network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher);
  const int sq = network::GetTlsSubQueueId();
  network::ThreadLocalInit(network::ThreadInitNetOption{sq, {YV_SERVICE_CLIENT}});
  {
    network::ProtocolClient client(sq);
    client.Open("10.0.0.9:8001", network::IoChannelOption{"DEDICATED", "kernel-tcp", ""});
    const size_t n = static_cast<size_t>(state.range(0));
    quarn::tarn::common::IOSlice data;
    quarn::tarn::bench::MustAppend(&data, RandomBytes(n));
    std::string header(124, '\0');
    for (auto _ : state) {
      std::memset(&header[0], 0, header.size());
      auto* m = reinterpret_cast<network::Message*>(&header[0]);
      m->magic = network::kMessageMagic;
      m->version = network::kMessageVersion;
      m->type = network::kChunkIORequestType;
      const uint64_t before = dispatcher->ok + dispatcher->failed;
      if (!client.Send(0, 0, iovec{&header[0], header.size()}, data, nullptr).Ok()) {
        state.SkipWithError("Send failed");
        break;
      }
      while (dispatcher->ok + dispatcher->failed == before) {
        network::PollCompletion(static_cast<uint16_t>(sq), YV_SERVICE_CLIENT, 0, 64);
      }
    }
    if (dispatcher->failed != 0) state.SkipWithError("a request failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  }
  // The slice cache's blocks go back to this thread's transport domain before the thread leaves it.
  quarn::tarn::common::ioslice::remove_tls_block_chain();
  network::ThreadLocalClear();
  network::DispatcherQueue::GetDispatcherQueue()->Clear();
  network::GlobalClear();
  delete fake;
  quarn::tarn::common::ioslice::reset_block_allocator();
  quarn::tarn::Logger::SetCoreSeverityLvl(saved_level);
}
BENCHMARK_CAPTURE(BM_RoundTrip, sample, "sample")->Arg(4096)->Arg(64 << 10);
BENCHMARK_CAPTURE(BM_RoundTrip, full, "full")->Arg(4096)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
