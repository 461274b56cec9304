// region_restore_bench: how long a new leader takes to read and rebuild the region map of R regions,
// beside what etcd itself can deliver, in the same run.
//
// It starts a real etcd (temporary directory, free loopback ports) or uses one given by --endpoint,
// writes for R regions what CreateRegionBatch stores for them, as it writes it (seeded_region.h:
// entities of --entity_regions, --writers at once; --seed=false skips this for an etcd already seeded),
// then times, in alternating rounds (median of --rounds):
//   etcdctl        `etcdctl get --prefix` of the region prefix, one request, output discarded (anchor)
//   client page P  the same prefix through the project's coordinator client in pages of P, the
//                  answers dropped (P from --pages; 0 = one request without a limit)
//   parallel T     4 and 8 threads reading 4T disjoint key ranges of equal counts, cut at the seeded
//                  keys (pages of 100000)
//   split points   MasterDB::SplitPrefix: the count-only reads that cut the prefix into ranges
//   read records   MasterDB::ReadRegionSlotMap: every record read (in those ranges at once) and parsed
//   region map     RegionMap::RestoreRegionMap of those records into one space's map
//   map held       RSS the built map holds once the records are released (malloc_trim first)
//   placement      RegionMap::AssginSlotToRegion of a batch of 4 regions into that map (ms, median)
//   read-ahead     (--read_ahead) a standby's RegionReadAhead: the load of its copy and what the copy
//                  holds (RSS), then the new leader's Take (the mark, the catch-up, the count) and the
//                  region map built from what it took
// and the process's peak RSS growth.
//
//   region_restore_bench [--r=1000000] [--rounds=3] [--pages=15000,0] [--endpoint=127.0.0.1:P]
//                        [--seed=true] [--entity_regions=64] [--writers=8]
// Loopback only.
#include <gflags/gflags.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seeded_region.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/op.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/region_read_ahead.h"
#include "kv/tessaron/space/region_map.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

DEFINE_int64(r, 1000000, "region records");
DEFINE_int32(rounds, 3, "rounds of every measure (median quoted)");
DEFINE_string(pages, "15000,0", "page sizes of the raw client read (0: one request without a limit)");
DEFINE_string(endpoint, "", "an etcd to use (127.0.0.1:port); empty: start one in a temporary directory");
DEFINE_bool(seed, true, "write the R records first");
DEFINE_bool(only_master, false, "skip the etcdctl and raw client reads: only the master's read, restore and placement");
DEFINE_int32(slots, 16384, "slots the records are spread over");
DEFINE_int32(entity_regions, 64, "regions per entity (one creation call each; at most 65536 as CreateRegionBatch)");
DEFINE_int32(writers, 8, "writers of the seed (clients creating at once)");
DEFINE_bool(read_ahead, true, "also time a standby's read-ahead copy: its load, what it holds, the new leader's take");
DEFINE_int32(log_level, 2, "lowest severity logged to standard error (2 = info, as the masters run)");

namespace {

namespace coord = quarn::tarn::common::coordinator;
namespace keys = quarn::tarn::kv::qz::keys;
using Clock = std::chrono::steady_clock;
using quarn::tarn::kv::qz::MasterDB;
using quarn::tarn::kv::qz::RegionMap;
using quarn::tarn::kv::qz::RegionSlotInfo;
using quarn::tarn::kv::qz::ToBytes;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

quarn::tarn::bench::RegionSeed SeedShape() {
  quarn::tarn::bench::RegionSeed seed;
  seed.entity_name = "rrb";
  seed.regions = FLAGS_r;
  seed.entity_regions = FLAGS_entity_regions;
  seed.writers = FLAGS_writers;
  seed.slot_of = [](int64_t sn) { return 1 + static_cast<int32_t>(sn % FLAGS_slots); };
  return seed;
}

bool Seed(coord::Client* client) {
  const Clock::time_point start = Clock::now();
  std::string failure;
  if (!quarn::tarn::bench::WriteRegionSeed(client, SeedShape(), &failure)) {
    std::fprintf(stderr, "seeding failed: %s\n", failure.c_str());
    return false;
  }
  std::printf("seeded %lld regions (entities of %d) in %.1f s\n", static_cast<long long>(FLAGS_r),
              FLAGS_entity_regions, Seconds(Clock::now() - start));
  return true;
}

// Seconds of one raw read of the prefix in pages of `page` (0: one request); the pairs read in *count.
double RawRead(coord::Client* client, int64_t page, int64_t* count) {
  const std::string prefix = keys::kRegions;
  const coord::Slice<unsigned char> end = coord::GetPrefixEnd(ToBytes(prefix));
  const Clock::time_point start = Clock::now();
  *count = 0;
  std::string last;
  bool first = true;
  for (;;) {
    const coord::Slice<unsigned char> from = ToBytes(first ? prefix : last + std::string(1, '\0'));
    const coord::RangeResult result =
        (page > 0 ? client->kv()->Get(from, {coord::OpOption::WithRange(end), coord::OpOption::WithLimit(page)})
                  : client->kv()->Get(from, {coord::OpOption::WithRange(end)}))
            .Get();
    if (!result.error.Ok()) {
      std::fprintf(stderr, "raw read: %s\n", result.error.Message().c_str());
      return -1;
    }
    first = false;
    *count += static_cast<int64_t>(result.kvs.size());
    if (!result.more || result.kvs.empty()) break;
    last = result.kvs.back().key.string();
  }
  return Seconds(Clock::now() - start);
}

// Seconds of reading the prefix as `threads` parallel paged reads over disjoint key ranges of about
// equal counts. The split points come from the seed's own keys, which a master does not know: the
// figure is what etcd delivers when the range is split, not a read the master can do as it is.
double ParallelRead(coord::Client* client, int threads, int64_t page, int64_t* count) {
  const std::string prefix = keys::kRegions;
  const quarn::tarn::bench::RegionSeed seed = SeedShape();
  std::vector<std::string> seeded;
  for (int64_t sn = 1; sn <= seed.regions; ++sn) {
    const int64_t entity = (sn - 1) / seed.entity_regions;
    seeded.push_back(prefix + "1_" +
                     quarn::tarn::bench::SeededRegionId(seed, entity, static_cast<int>((sn - 1) % seed.entity_regions)));
  }
  std::sort(seeded.begin(), seeded.end());
  std::vector<std::string> bounds = {prefix};
  const size_t parts = static_cast<size_t>(threads) * 4;
  for (size_t i = 1; i < parts; ++i) bounds.push_back(seeded[seeded.size() * i / parts]);
  bounds.push_back(coord::GetPrefixEnd(ToBytes(prefix)).string());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  const Clock::time_point start = Clock::now();
  auto reader = [&] {
    for (size_t at = next.fetch_add(1); at + 1 < bounds.size(); at = next.fetch_add(1)) {
      const coord::Slice<unsigned char> end = ToBytes(bounds[at + 1]);
      std::string from = bounds[at];
      for (;;) {
        const coord::RangeResult result =
            client->kv()->Get(ToBytes(from), {coord::OpOption::WithRange(end), coord::OpOption::WithLimit(page)}).Get();
        if (!result.error.Ok() || result.kvs.empty()) break;
        total += static_cast<int64_t>(result.kvs.size());
        if (!result.more) break;
        from = result.kvs.back().key.string() + std::string(1, '\0');
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(reader);
  for (std::thread& t : pool) t.join();
  *count = total.load();
  return Seconds(Clock::now() - start);
}

double Etcdctl(const std::string& endpoint) {
  const std::string command = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint + " --command-timeout=600s get --prefix " +
                              std::string(keys::kRegions) + " -w protobuf > /dev/null";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(Clock::now() - start);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// VmRSS of this process, after giving freed heap back, so that it shows what is held.
long HeldRssKb() {
  malloc_trim(0);
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(file);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  quarn::tarn::Logger::SetCoreSeverityLvl(FLAGS_log_level);
  std::unique_ptr<coord::etcd::testing::EtcdServer> etcd;
  std::string endpoint = FLAGS_endpoint;
  if (endpoint.empty()) {
    etcd = std::make_unique<coord::etcd::testing::EtcdServer>(
        std::vector<std::string>{"--quota-backend-bytes=8589934592", "--max-txn-ops=128"});
    if (!etcd->Start()) {
      std::fprintf(stderr, "etcd: %s\n", etcd->last_error().c_str());
      return 1;
    }
    endpoint = etcd->endpoint();
  }
  std::shared_ptr<coord::Client> client = coord::Builder("etcd", endpoint).NewClient();
  if (!client) return 1;
  if (FLAGS_seed && !Seed(client.get())) return 1;
  std::vector<int64_t> pages;
  {
    std::stringstream list(FLAGS_pages);
    for (std::string item; std::getline(list, item, ',');) pages.push_back(std::stoll(item));
  }
  MasterDB db(client);
  std::map<std::string, std::vector<double>> times;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double secs) {
    if (times.find(name) == times.end()) order.push_back(name);
    times[name].push_back(secs);
  };
  const long rss_before = PeakRssKb();
  size_t records_read = 0;
  for (int round = 0; round < FLAGS_rounds; ++round) {
    if (!FLAGS_only_master) add("etcdctl get --prefix (one request)", Etcdctl(endpoint));
    for (int64_t page : FLAGS_only_master ? std::vector<int64_t>{} : pages) {
      int64_t count = 0;
      add(page > 0 ? "client, pages of " + std::to_string(page) : std::string("client, one request"),
          RawRead(client.get(), page, &count));
      if (round == 0) std::printf("page %lld: %lld pairs\n", static_cast<long long>(page), static_cast<long long>(count));
    }
    for (int threads : FLAGS_only_master ? std::vector<int>{} : std::vector<int>{4, 8}) {
      int64_t count = 0;
      add("client, " + std::to_string(threads) + " parallel ranged reads", ParallelRead(client.get(), threads, 100000, &count));
      if (round == 0) std::printf("parallel %d: %lld pairs\n", threads, static_cast<long long>(count));
    }
    const long held_before = HeldRssKb();
    std::vector<RegionSlotInfo> records;
    Clock::time_point start = Clock::now();
    {
      // The split points alone (count-only reads); ReadRegionSlotMap below includes them.
      std::vector<std::string> starts;
      int64_t total = 0;
      if (!db.SplitPrefix(keys::kRegions, MasterDB::kRegionReadRanges, MasterDB::kRegionSplitMin, &starts, &total).Ok()) {
        std::fprintf(stderr, "SplitPrefix failed\n");
        return 1;
      }
      add("MasterDB::SplitPrefix (" + std::to_string(starts.size()) + " ranges)", Seconds(Clock::now() - start));
    }
    start = Clock::now();
    const quarn::tarn::common::Error err = db.ReadRegionSlotMap(&records);
    add("MasterDB::ReadRegionSlotMap", Seconds(Clock::now() - start));
    if (!err.Ok()) {
      std::fprintf(stderr, "ReadRegionSlotMap failed\n");
      return 1;
    }
    records_read = records.size();
    RegionMap map(1);
    start = Clock::now();
    map.RestoreRegionMap(records);
    add("RegionMap::RestoreRegionMap", Seconds(Clock::now() - start));
    // The placement of one creation batch of 4 regions into that map, as CreateRegionBatch does it.
    std::vector<double> placements;
    for (int call = 0; call < 20; ++call) {
      std::vector<quarn::tarn::kv::qz::RegionInfo> batch(4);
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].region_sn = FLAGS_r + 1 + call * 4 + static_cast<int64_t>(i);
        batch[i].region_size = 1;
      }
      start = Clock::now();
      map.AssginSlotToRegion({}, &batch);
      placements.push_back(Seconds(Clock::now() - start));
    }
    add("RegionMap::AssginSlotToRegion, 4 regions (ms)", Median(placements) * 1000);
    std::vector<RegionSlotInfo>().swap(records);
    add("region map held (MB, records released)", static_cast<double>(HeldRssKb() - held_before) / 1024);
    if (FLAGS_read_ahead) {
      // A standby's copy: loaded before the election (its time and what it holds are the standby's),
      // then taken as the new leader's region read takes it, and the map built from it.
      const long copy_before = HeldRssKb();
      quarn::tarn::kv::qz::RegionReadAhead ahead(client);
      start = Clock::now();
      ahead.Start();
      while (!ahead.Live()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      add("read-ahead: load of the copy (standby)", Seconds(Clock::now() - start));
      add("read-ahead: copy held (MB, standby)", static_cast<double>(HeldRssKb() - copy_before) / 1024);
      start = Clock::now();
      std::optional<std::vector<RegionSlotInfo>> taken = ahead.Take("region_restore_bench", MasterDB::kReadAheadCatchUp);
      add("read-ahead: Take (mark, catch-up, count)", Seconds(Clock::now() - start));
      if (!taken || taken->size() != records_read) {
        std::fprintf(stderr, "the read-ahead gave %s\n", taken ? std::to_string(taken->size()).c_str() : "nothing");
        return 1;
      }
      RegionMap from_copy(1);
      start = Clock::now();
      from_copy.RestoreRegionMap(*taken);
      add("read-ahead: RegionMap::RestoreRegionMap", Seconds(Clock::now() - start));
    }
  }
  std::printf("R = %lld, records read %zu, rounds %d (median s)\n", static_cast<long long>(FLAGS_r), records_read,
              FLAGS_rounds);
  for (const std::string& name : order) std::printf("  %-40s %8.2f\n", name.c_str(), Median(times[name]));
  std::printf("peak RSS growth over the rounds: %ld MB (peak %ld MB)\n", (PeakRssKb() - rss_before) / 1024,
              PeakRssKb() / 1024);
  return 0;
}
