// The stream file-system client's counters and their reporter; see perf.h.
#include "streamfs/client/perf.h"

#include <sstream>

#include "common/sysutils.h"
#include "streamfs/client/client_configs.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

// The set belongs to the thread_local holder and is destroyed when its thread exits, so the
// returned pointer must not outlive that thread or be handed to another.
ThreadPerf* ThreadPerf::GetInstance() {
  static thread_local std::unique_ptr<ThreadPerf> instance(new ThreadPerf());
  return instance.get();
}

ThreadPerf::ThreadPerf() { InitPerfCounters(); }

// Keys carry no unit, while the reported name does: "cc_read" is logged as "cc_read(byte)". The
// two byte counters average per second, so 5000 bytes in 250 ms give 5000 * 1000 / 250 = 20000;
// the latency counters average per sample.
void ThreadPerf::InitPerfCounters() {
  for (const char* key : {"cc_append", "cc_read"}) {
    group_[key] = std::make_unique<TimeAveragePerfCounter<uint64_t, 1000>>(std::string(key) + "(byte)");
  }
  for (const char* key :
       {"cc_append_lat", "cc_read_lat", "cc_alloc_lat", "cc_seal_lat", "cc_query_lat", "cc_open_pool_lat",
        "mds_update_lat", "mds_open_lat", "mds_close_lat", "mds_create_lat", "mds_rename_lat", "mds_delete_lat",
        "mds_list_lat", "mds_create_dir_lat", "mds_delete_dir_lat", "mds_rename_dir_lat",
        "mds_query_inode_lat", "mds_query_path_lat", "op_open_lat", "op_close_lat", "op_write_lat",
        "op_read_lat"}) {
    group_[key] = std::make_unique<SampleAverageCounter<uint64_t>>(std::string(key) + "(us)");
  }
}

// Looks up with find, as operator[] would insert a null entry for an unknown key, which the loops
// in CoEntry would then dereference.
PerfCounter<uint64_t>* ThreadPerf::GetCounter(const std::string& key) {
  const auto found = group_.find(key);
  return found == group_.end() ? nullptr : found->second.get();
}

int CoClientPerfCollector::CoEntry(std::weak_ptr<CoroutineBase> /*self*/) {
  ThreadPerf::Group& group = ThreadPerf::GetInstance()->GetPerfGroup();
  const uint64_t period_sec = ClientConfigs::GetInstance()->configs->sfs_client_perf_collect_period_sec;
  // Clamped because the product must fit 32 bits: 4294967 s becomes 4294967000 ms, while 4294968 s
  // would wrap and so becomes UINT32_MAX.
  const unsigned period_ms = period_sec > UINT32_MAX / 1000 ? UINT32_MAX : static_cast<unsigned>(period_sec * 1000);
  // Drops what the thread counted before the collector began, so that the first report covers one
  // period only.
  for (auto& entry : group) entry.second->Reset();
  while (!stop_.load()) {
    SleepMs(period_ms);
    std::ostringstream lines;
    bool any = false;
    for (auto& entry : group) {
      const PerfCounter<uint64_t>& counter = *entry.second;
      if (counter.Samples() == 0) continue;
      any = true;
      lines << counter.Name() << ": samples:" << counter.Samples() << " max:" << counter.Max()
            << " min:" << counter.Min() << " sum:" << counter.Sum() << " aver:" << counter.Aver() << "\n";
    }
    if (any) {
      TARN_LOG(streamfsclient_logger, info) << "Streamfs Client Perf (#" << common::sysutils::GetTid() << "):\n"
                                            << lines.str();
    }
    // Idle counters are reset too, since this also restarts the clock of the byte counters.
    // Otherwise 20000 bytes after one idle 10 s period would average 1000 per second, not 2000.
    for (auto& entry : group) entry.second->Reset();
  }
  return 0;
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
