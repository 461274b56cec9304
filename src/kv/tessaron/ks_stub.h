// KsStub: the master's client of one slot server's region service (slotserverpb.RegionService). Two
// synchronous calls (DeleteRegion, GetRegionChunkResult) block until the reply or the channel's
// time-out; the batch calls send one request for all regions of one slot and return at once, and their
// completion, on an RPC worker thread, folds the outcome into the caller's batch context. The caller
// sets batch_count to the number of calls it issues, waits until it reaches 0, then reads the context.
// Each completion decrements batch_count exactly once, as its last touch of the context.
//
// Time-outs come from the process's configuration ([tessaron] connect_timeout_ms less 200 ms and
// timeout_ms less 500 ms, at least 1 ms each), so every call ends within them; capacity queries allow
// 60 s.
//
// Thread safety: a stub is shared by every thread of the region service; calls may be issued from any
// thread at once. Contexts: counters are atomic, the rest changes under the context's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "rpc/channel.h"
#include "slotserverrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// What every batch context has: the calls outstanding, the failures and the last one recorded.
struct BatchContextBase {
  std::atomic<int32_t> batch_count{0};
  std::atomic<int32_t> err_count{0};
  int32_t err_code = 0;
  std::string err_msg = "ok";
  std::mutex mutex;
  std::condition_variable done;  // with mutex: batch_count reached 0

  // Records a failure (err_count + 1, the code and text replace earlier ones) under the mutex.
  void RecordFailure(int32_t code, const std::string& text);
  // A call that could not be started (no completion will come): its error recorded, batch_count - 1.
  void NotStarted(const common::Error& err) {
    RecordFailure(err.Code(), err.Message());
    Finish();
  }
  // One call ended: batch_count - 1 under the mutex, and the waiter woken at 0. A completion's last
  // access to the context (the waiter may free it once it sees 0).
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex);
    if (batch_count.fetch_sub(1) == 1) done.notify_all();
  }
  // Until every call has ended. A wait that each completion ends, not a poll: a batch used to take a
  // whole polling period (1 s) however fast its calls answered.
  void WaitAll() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return batch_count.load() <= 0; });
  }
};

struct RegionBatchOpContext : BatchContextBase {
  std::string entity_id;
};

// The region_finish_count of a copy or a rollback counts, for each region a slot server reported
// finished, every entry of the request that names it: `asked` (set before the first call) holds a
// region once per entry, while the region is sent once however often it is listed (a copy's repeated
// index counts twice on its one finished result). A result repeated for a region already counted, or
// for a region not asked, does not count. `finished` changes under the mutex.
struct FinishCountingContext : BatchContextBase {
  std::atomic<int32_t> region_finish_count{0};
  std::multiset<int64_t> asked;
  std::set<int64_t> finished;

  // Counts one finished result of `region_sn`; the caller holds the mutex.
  void CountFinished(int64_t region_sn) {
    const size_t times = asked.count(region_sn);
    if (times == 0 || !finished.insert(region_sn).second) return;
    region_finish_count.fetch_add(static_cast<int32_t>(times));
  }
};

struct CopyRegionsVersionContext : FinishCountingContext {
  std::string src_entity_id;
  std::string tgt_entity_id;
};

struct RollbackRegionsContext : FinishCountingContext {
  std::string entity_id;
};

struct QueryCapacityContext : BatchContextBase {
  std::string entity_id;
  int64_t capacity = 0;
};

struct GetRegionsVersionCapacityContext : BatchContextBase {
  std::string entity_id;
  int64_t capacity = 0;
  std::atomic<int32_t> region_finish_count{0};
};

// One source/target pair of a version copy.
struct RegionSnInfo {
  int32_t src_slot_sn = 0;
  int64_t src_region_sn = 0;
  std::string src_slot_addr;
  int64_t tgt_region_sn = 0;
  int32_t entries = 1;  // the caller's listed indexes it stands for, not sent
};

// One region of a version-capacity query.
struct RegionCapacityParameter {
  int64_t region_sn = 0;
  std::set<int64_t> versions;
  int32_t slot_sn = 0;  // the caller's grouping key, not sent
  bool clone = false;
  int64_t clone_version = 0;
  std::string clone_slot_addr;
  int32_t clone_slot_sn = 0;
  int64_t clone_region_sn = 0;
};

class KsStub {
 public:
  static constexpr int32_t kCapacityTimeoutMs = 60000;

  explicit KsStub(std::string address) : address_(std::move(address)) {}
  KsStub(const KsStub&) = delete;
  KsStub& operator=(const KsStub&) = delete;

  // Opens the channel with `options`, whose time-outs are replaced (and stay replaced) by the
  // configured ones; the channel's non-zero result as the error.
  common::Error Init(const std::string& address, rpc::ChannelOptions& options);
  const std::string& address() const { return address_; }

  common::Error DeleteRegion(int32_t pool_id, int64_t region_sn, int32_t slot_sn);
  common::Error GetRegionChunkResult(slotserverpb::GetResultOfRegionChunkAmountResponse* response);

  void CreateRegionBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, int64_t region_size,
                         int64_t initial_version, RegionBatchOpContext* ctx);
  // -13153 and -13157 (region gone or being deleted) count as success.
  void DeleteRegionBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, RegionBatchOpContext* ctx);
  void CopyRegionsVersion(int32_t slot_sn, const std::vector<RegionSnInfo>& pairs, int64_t copy_version,
                          CopyRegionsVersionContext* ctx);
  // "valid" and "total" ask for those capacities, any other text for chunk capacity.
  void QueryCapacityBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, QueryCapacityContext* ctx,
                          const std::string& capacity_type, const std::vector<int64_t>& versions);
  void RollbackRegions(int32_t slot_sn, const std::vector<int64_t>& region_sns, int64_t rollback_version,
                       int64_t new_version, RollbackRegionsContext* ctx);
  // Each measurement of `params` stands for `entries` listed entries of the caller's request: each of
  // its results counts that many times in the capacity and the finished count.
  void GetRegionsVersionCapacity(int32_t slot_sn, const std::vector<RegionCapacityParameter>& params,
                                 GetRegionsVersionCapacityContext* ctx, int32_t entries = 1);
  void StartScanRegionChunk(const std::string& address, int64_t region_chunk_limit);

 private:
  std::shared_ptr<slotserverpb::RegionService_Stub> stub_;
  std::string address_;
  rpc::Channel channel_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
