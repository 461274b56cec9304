// Cost of checking a received message's checksums (header CRC plus data CRC, sampled or full) against a
// raw CRC-32C pass over the same bytes. Run by hand:
//   build/bench/network_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <random>
#include <string>
#include <vector>

#include "common/crc/crc32c.h"
#include "network/messages/message.h"
#include "network/utils/crc_io.h"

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

}  // namespace

BENCHMARK_MAIN();
