// PerfStat: the master's in-memory store of the performance reports that reach it, and the JSON text
// the console shows of them. Four kinds of data:
// - slot-server performance reports (RegisterService.ReportPerformance): per server ("ip:port") and
//   per worker thread the last whole report that carried the thread, and per server the last report
//   that carried slot statistics;
// - slot-server connection reports (RegisterService.ReportConnections): per local address of the
//   first connection, the last list; plus the global network text of the last non-empty report;
// - block-client and key-value-client reports (DiscoveryService.ReportClientStatData): per unique key
//   a ring of its latest records, 60 x "sava_block_perf_time" records for a block client and
//   "sava_block_perf_time" records for a key-value client (capacity fixed at the key's first report).
//
// Only the leader stores (its report handlers check leadership before they call in); nothing is
// persisted. Records are stored as received and parsed only by the dumps.
//
// Bounds, because any client reaching the master may report: every table holds at most
// "qz_perf_max_reporters" keys, and a new key beyond that evicts the key whose last report is oldest
// (logged at a limited rate). Every table is also bounded in bytes, by what it holds: a slot-server
// report counts its memory (protobuf's SpaceUsedLong) once, however many thread indexes show it, and
// each thread index an entry; a client key counts its ring's whole storage, taken at its first report,
// and each record the larger of its memory and the text the dump makes of it. One reporter's records
// count at most "qz_perf_max_reporter_bytes" (a single report beyond that is refused, 13203; a client
// record beyond it is dropped with a rate-limited warning; a client ring drops its oldest records
// first, a slot server's older reports go first), all reporters' together at most
// "qz_perf_max_table_bytes" (the reporters whose last report is oldest go first). A ring holds at most
// as many records as half of "qz_perf_max_reporter_bytes" has room for (logged at construction when
// "sava_block_perf_time" asks for more). A client report whose perf_data or unique_key is longer than
// kMaxClientReportBytes is dropped with a rate-limited warning. A stored client record that is not a
// JSON object is left out of the dumps (rate-limited warning); the dump still succeeds.
//
// Dumps are bounded on their own, since a slot-server report shows once per thread index: a dump is
// first counted fragment by fragment and refused (-1, a message naming max_body_size) as soon as it passes
// MaxAnswerBytes(), one console answer, before any of it is built; one that fits is then written into
// a buffer of exactly its length. Besides that text, a dump holds references to what it shows and one
// report or record converted at a time.
//
// Thread safety: every member may be called from any thread. Each operation takes exactly one of the
// four locks below: updates and the reset exclusively, dumps shared (the connection table has a plain
// mutex for both). The slot-server and client dumps take references to what they show under the lock
// and build their text after releasing it, so that a dump of a full table never holds back the reporters.
//
// Ownership: one per master process, created at service start-up and shared (std::shared_ptr) by the
// registration service and the console; it lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "common/configs.h"
#include "common/error.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One stored client record: the reporter's time stamp (its own unit) and its text, both unchanged.
struct ClientPerfData {
  int64_t timestamp = 0;
  std::string perf_data;
};

class PerfStat {
 public:
  // "sava_block_perf_time" when the configured value cannot give a ring size.
  static constexpr int32_t kDefaultBlockPerfTime = 3;
  // A block client's ring holds this many times "sava_block_perf_time" records.
  static constexpr int32_t kBlockRingFactor = 60;
  // Longest perf_data (and unique_key) a client report may carry.
  static constexpr size_t kMaxClientReportBytes = 64 * 1024;
  // What a console answer's frame takes besides the dump's text: header, meta, the field's tag and length.
  static constexpr uint64_t kAnswerFrameBytes = 1024;

  // The longest dump text one console answer carries: the console reads a frame of at most
  // max_body_size, less kAnswerFrameBytes. Read when called.
  static uint64_t MaxAnswerBytes();

  // Reads "sava_block_perf_time" (negative or wider than 32 bits: logged as an error, 3 used),
  // "qz_perf_max_reporters", "qz_perf_max_reporter_bytes" and "qz_perf_max_table_bytes" once; later
  // changes affect nothing. A reporter's budget larger than the table's is cut to it.
  explicit PerfStat(const common::Configs& configs);
  PerfStat(const PerfStat&) = delete;
  PerfStat& operator=(const PerfStat&) = delete;

  int32_t block_perf_time() const { return block_perf_time_; }
  uint64_t max_reporters() const { return max_reporters_; }
  uint64_t max_reporter_bytes() const { return max_reporter_bytes_; }
  uint64_t max_table_bytes() const { return max_table_bytes_; }
  // The most bytes one dump's text has held since the store was made.
  uint64_t dump_peak_bytes() const { return dump_peak_bytes_.load(); }

  // The bytes a slot-server report counts against the budgets as the only report of its server, and a
  // connection report when kept.
  static uint64_t ReportCost(const slotmasterpb::ReportPerformanceRequest& report);
  static uint64_t ReportCost(const slotmasterpb::ReportConnectionsRequest& report);
  // The bytes the slot-server table and the connection table take now.
  uint64_t ServerPerfBytes();
  uint64_t ConnectionBytes();

  // ---- updates (report handlers) ----
  // `server` is the reporter's "ip:port". A report with several threads is kept once and shared by
  // every thread index it names. 13203 (nothing kept) for a report larger than the reporter's budget.
  common::Error UpdatePerfStatInfo(const std::string& server, const slotmasterpb::ReportPerformanceRequest& report);
  // Keyed by the dotted local address of the first connection; a report without connections changes
  // nothing. 13203 (nothing kept) for a report larger than the reporter's budget.
  common::Error UpdateServerNetConnectionInfo(const slotmasterpb::ReportConnectionsRequest& report);
  void UpdateBlockPerfStatInfo(const std::string& unique_key, int64_t timestamp, const std::string& perf_data);
  void UpdateKvClientPerfStatInfo(const std::string& unique_key, int64_t timestamp, const std::string& perf_data);
  // Empties the block-client table; the other tables stay.
  void ResetBlockDataPerfInfo();

  // ---- dumps (console); each replaces *out only on success ----
  // {"server_threads_perf":[...],"server_slots_perf":[...]}; -1 "has no perf data." without thread
  // data, -1 "convert to json string failed" when a stored report does not convert; -1 when the text
  // would be longer than MaxAnswerBytes(), as for the client dumps.
  common::Error GetAllPerfInfo(std::string& out);
  // {"role":"slotserver","all conns":[{"no.","local","peer"}...],"net_global_stat":text}.
  void GetServerNetConnectInfo(std::string& out);
  // [{"block":key,"diff_perfs":[{"perf":{...}}...]}...], records oldest first; -1 when the text would
  // be longer than MaxAnswerBytes().
  common::Error GetBlockDataPerfInfo(std::string& out);
  common::Error GetSpecifiedBlocksPerfInfo(const std::vector<std::string>& blocks, std::string& out);
  // [{"client":key,"diff_perfs":[{"time_stamp":"<decimal>","perf":{...}}...]}...], oldest first.
  common::Error GetKvClientPerfInfo(std::string& out);
  common::Error GetSpecifiedKvClientsPerfInfo(const std::vector<std::string>& clients, std::string& out);
  // [{"name":key}...] of the key-value clients.
  void GetReportedPerfClients(std::string& out);

 private:
  // A stored client record, shared with the dumps in progress, and the bytes it counts (see Bounds).
  struct StoredRecord {
    std::shared_ptr<const ClientPerfData> data;
    uint64_t bytes = 0;
  };
  using Ring = boost::circular_buffer<StoredRecord>;

  // Keys with their values, the bytes each value takes, and the order of their last updates, least
  // recent first, so that the oldest key can be evicted at once when the table is full.
  template <typename Value>
  struct BoundedTable {
    struct Entry {
      Value value;
      uint64_t bytes = 0;
      std::list<std::string>::iterator recency;
    };
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> recency;
    uint64_t bytes = 0;  // of every entry together

    // The entry of `key`, now the most recent; null when absent.
    Entry* Touch(const std::string& key);
    // Adds `key` as the most recent entry (absent before), first evicting the least recent keys while
    // the table holds `max` or more; returns the evicted keys. Nothing is added when `max` is 0.
    Entry* Add(const std::string& key, Value value, uint64_t max, std::vector<std::string>* evicted);
    // Records that `entry` now counts `entry_bytes`, its key's bytes included.
    void Charge(Entry* entry, uint64_t entry_bytes);
    // Evicts the least recent keys other than `keep` while the table takes more than `max_bytes`.
    void EvictOver(uint64_t max_bytes, const std::string& keep, std::vector<std::string>* evicted);
    void Clear();
  };

  // One slot server's reports: per thread index the last report that carried it, the last report with
  // slot statistics, and every report still referenced, oldest first, with the memory it takes.
  struct ServerPerf {
    struct Held {
      std::shared_ptr<const slotmasterpb::ReportPerformanceRequest> report;
      uint64_t memory = 0;
    };
    std::unordered_map<int32_t, std::shared_ptr<const slotmasterpb::ReportPerformanceRequest>> threads;
    std::shared_ptr<const slotmasterpb::ReportPerformanceRequest> slots;
    std::list<Held> held;
    // Forgets the reports no thread index and no slot entry refers to any more; returns the bytes the
    // rest count (see Bounds).
    uint64_t Prune();
    // Drops the oldest report and every reference to it.
    void DropOldest();
  };

  // Which client table an update or dump works on.
  enum class ClientKind { kBlock, kKvClient };

  void UpdateClientPerf(ClientKind kind, const std::string& unique_key, int64_t timestamp,
                        const std::string& perf_data);
  // The block or client dump, every key or only the named ones; built from references to the records.
  common::Error DumpClients(ClientKind kind, const std::vector<std::string>* names, std::string& out);
  // Raises dump_peak_bytes() to `held` when that is more.
  void NoteDumpHeld(uint64_t held);

  // Logs the keys a table gave up, at a limited rate.
  static void LogEvicted(const char* table, const char* noun, const std::vector<std::string>& evicted,
                         const std::string& for_key);

  // ---- constant after construction ----
  int32_t block_perf_time_ = kDefaultBlockPerfTime;
  uint64_t max_reporters_ = 0;
  uint64_t max_reporter_bytes_ = 0;
  uint64_t max_table_bytes_ = 0;
  // Records a block client's and a key-value client's ring holds.
  size_t block_ring_records_ = 0;
  size_t client_ring_records_ = 0;

  // ---- any thread, no lock ----
  std::atomic<uint64_t> dump_peak_bytes_{0};

  std::shared_mutex server_perf_mtx_;
  BoundedTable<ServerPerf> server_perfs_;  // guarded by server_perf_mtx_

  std::shared_mutex block_perf_mtx_;
  BoundedTable<Ring> block_perfs_;  // guarded by block_perf_mtx_

  std::shared_mutex kvclient_perf_mtx_;
  BoundedTable<Ring> kvclient_perfs_;  // guarded by kvclient_perf_mtx_

  std::mutex net_conn_mtx_;
  BoundedTable<std::vector<slotmasterpb::NetworkConnection>> server_net_conns_;  // guarded by net_conn_mtx_
  std::string net_global_stat_;                                                 // guarded by net_conn_mtx_
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
