// leader_fence_bench: what the leader fence costs a master's writes, against the same writes sent
// plainly to the same etcd, in the same run.
//
// It starts a real etcd (temporary directory, free loopback ports), campaigns on the master's
// election with one client whose key-value object goes through a LeaderFence (armed with the won
// key), and times, in alternating rounds after one warm-up round (median of --rounds), T writer
// threads (each --ops writes, new keys every time) for T in --threads, the plain side on a client of
// its own (not the one holding the campaign's lease and its keep-alive):
//   put      one put of a region record: plain, a transaction of that one put sent as the fence sends
//            its own (Client::Do) / fenced, the kv()->Put a master makes, which the fence sends as
//            that transaction with its compare and writer key
//   put-kv   the plain side as kv()->Put instead (the put's own call with its repeat policy), beside
//            the same fenced put: which of the two plain paths is the faster anchor
//   batch    one transaction of 4 region records (a creation's records)     plain / fenced (its puts
//            go into the fence's own transaction)
//   compared one transaction of 4 records each compared with its version    plain / fenced (nested)
// Each line gives writes per second of both and the fenced / plain throughput ratio. The load
// averages are printed before and after.
//
//   leader_fence_bench [--rounds=5] [--ops=400] [--threads=1,8]
// Loopback only.
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/op.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/election/leader_fence.h"
#include "tarn_log.h"

DEFINE_int32(rounds, 5, "rounds of every measure (median quoted)");
DEFINE_int32(ops, 400, "writes per thread in one measure");
DEFINE_string(threads, "1,8", "writer thread counts");

namespace {

namespace coord = quarn::tarn::common::coordinator;
namespace keys = quarn::tarn::kv::qz::keys;
using quarn::tarn::kv::qz::LeaderFence;
using quarn::tarn::kv::qz::ToBytes;
using Clock = std::chrono::steady_clock;

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::vector<int> Threads() {
  std::vector<int> counts;
  std::stringstream text(FLAGS_threads);
  for (std::string item; std::getline(text, item, ',');) counts.push_back(std::stoi(item));
  return counts;
}

// One write of a kind: `index` numbers it among all writes, so that every write makes new keys.
using Write = std::function<bool(coord::Client*, int64_t index)>;

std::string RecordKey(int64_t index, int region) {
  return std::string(keys::kRegions) + "1_1_bench" + std::to_string(index) + "_" + std::to_string(region);
}

bool Put(coord::Client* client, int64_t index) {
  return client->kv()->Put(ToBytes(RecordKey(index, 0)), ToBytes(std::string(60, 'r')), {}).Get().error.Ok();
}

// The same put as the one transaction the fence would send, without the fence's compare and writer key.
bool PutAsTxn(coord::Client* client, int64_t index) {
  const coord::Op put = coord::Op::OpPut(ToBytes(RecordKey(index, 0)), ToBytes(std::string(60, 'r')));
  const coord::TxnResult result = client->Do(coord::Op::OpTxn({}, {put}, {})).Get().GetTxnResult();
  return result.error.Ok() && result.succeeded;
}

bool Batch(coord::Client* client, int64_t index, bool compared) {
  std::vector<coord::Op> puts;
  std::vector<coord::Cmp> cmps;
  for (int region = 0; region < 4; ++region) {
    puts.push_back(coord::Op::OpPut(ToBytes(RecordKey(index, region)), ToBytes(std::string(60, 'r'))));
    if (compared) cmps.push_back(coord::Compare(coord::Cmp::Version(ToBytes(RecordKey(index, region))), "=", 0));
  }
  const coord::TxnResult result = client->Do(coord::Op::OpTxn(cmps, puts, {})).Get().GetTxnResult();
  return result.error.Ok() && result.succeeded;
}

// Writes per second that went in, of `threads` threads doing FLAGS_ops writes each; the writes that
// failed (a loaded etcd's time-outs) are added to *failed.
double Measure(coord::Client* client, const Write& write, int threads, std::atomic<int64_t>* next,
               std::atomic<int64_t>* failed) {
  std::atomic<int64_t> done{0};
  std::vector<std::thread> writers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < FLAGS_ops; ++i) {
        if (write(client, next->fetch_add(1))) {
          done.fetch_add(1);
        } else {
          failed->fetch_add(1);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("the leader fence's cost on etcd writes; see the source header");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  quarn::tarn::Logger::SetCoreSeverityLvl(4);
  std::printf("leader_fence_bench: load before %s\n", Load().c_str());
  coord::etcd::testing::EtcdServer etcd;
  if (!etcd.Start()) {
    std::fprintf(stderr, "leader_fence_bench: etcd: %s\n", etcd.last_error().c_str());
    return 1;
  }
  std::shared_ptr<coord::Client> plain = coord::Builder("etcd", etcd.endpoint()).NewClient();
  // The anchor's own client: the lease's keep-alive stream on `plain` slowed its writes (T=8 puts at
  // about a third of the rate of a client without one).
  std::shared_ptr<coord::Client> anchor = coord::Builder("etcd", etcd.endpoint()).NewClient();
  std::shared_ptr<coord::Client> fenced = coord::Builder("etcd", etcd.endpoint()).NewClient();
  if (!plain || !anchor || !fenced) return 1;
  auto fence = std::make_shared<LeaderFence>();
  fenced->WrapKV([fence](std::unique_ptr<coord::KV> kv) { return LeaderFence::Wrap(fence, std::move(kv)); });
  const coord::LeaseGrantResult lease = plain->Grant(600).Get();
  std::shared_ptr<coord::Election> election = fenced->NewElection(keys::kLeader, lease.id);
  fence->BeginCampaign();
  const coord::CampaignResult won = election->Campaign("127.0.0.1:9001").Get();
  if (!lease.error.Ok() || !won.error.Ok() || !fence->Lead(won.leader, "127.0.0.1:9001")) {
    std::fprintf(stderr, "leader_fence_bench: the campaign did not win\n");
    return 1;
  }
  struct Kind {
    const char* name;
    Write plain;   // the anchor
    Write fenced;  // the same write through the fenced client
  };
  const Write batch = [](coord::Client* c, int64_t i) { return Batch(c, i, false); };
  const Write compared = [](coord::Client* c, int64_t i) { return Batch(c, i, true); };
  const std::vector<Kind> kinds = {
      {"put", PutAsTxn, Put},
      {"put-kv", Put, Put},
      {"batch", batch, batch},
      {"compared", compared, compared},
  };
  // The lease lasts the run: the fence's compare holds only while the election key exists.
  if (!plain->KeepAlive(lease.id, [](const coord::LeaseKeepAliveResult&) {}).Ok()) {
    std::fprintf(stderr, "leader_fence_bench: the lease's keep-alive did not start\n");
    return 1;
  }
  std::atomic<int64_t> next{0};
  bool ok = true;
  for (int threads : Threads()) {
    for (const Kind& kind : kinds) {
      std::atomic<int64_t> plain_failed{0}, fenced_failed{0};
      Measure(anchor.get(), kind.plain, threads, &next, &plain_failed);  // warm-up
      Measure(fenced.get(), kind.fenced, threads, &next, &fenced_failed);
      plain_failed.store(0);
      fenced_failed.store(0);
      std::vector<double> plain_rates, fenced_rates;
      for (int round = 0; round < FLAGS_rounds; ++round) {
        // Alternated: the first of a round may meet a quieter or a busier etcd than the second.
        const bool fenced_first = round % 2 == 1;
        if (fenced_first) fenced_rates.push_back(Measure(fenced.get(), kind.fenced, threads, &next, &fenced_failed));
        plain_rates.push_back(Measure(anchor.get(), kind.plain, threads, &next, &plain_failed));
        if (!fenced_first) fenced_rates.push_back(Measure(fenced.get(), kind.fenced, threads, &next, &fenced_failed));
      }
      const double p = Median(plain_rates);
      const double f = Median(fenced_rates);
      ok = ok && p > 0 && f > 0;
      std::printf("leader_fence_bench: %-8s T=%-2d plain %8.0f writes/s, fenced %8.0f writes/s, fenced / plain %.3f"
                  " (failed writes: plain %lld, fenced %lld)\n",
                  kind.name, threads, p, f, p > 0 ? f / p : 0.0, static_cast<long long>(plain_failed.load()),
                  static_cast<long long>(fenced_failed.load()));
    }
  }
  std::printf("leader_fence_bench: load after %s\n", Load().c_str());
  plain->Revoke(lease.id).Get();
  return ok ? 0 : 1;
}
