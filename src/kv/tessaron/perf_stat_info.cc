// The performance statistics store; see perf_stat_info.h.
#include "kv/tessaron/perf_stat_info.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "common/error.h"
#include "common/sysutils.h"
#include "kv/tessaron/peer_request.h"
#include "rpc/flags.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// A stored report as the console shows it: protobuf's JSON mapping with default options, parsed back
// as an object, without the network text dumps ("netStat"), which the connection dump shows.
bool ConvertReport(const slotmasterpb::ReportPerformanceRequest& report, boost::json::object* out, int* code,
                   std::string* message) {
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(report, &text);
  if (!status.ok()) {
    *code = static_cast<int>(status.code());
    *message = std::string(status.message());
    return false;
  }
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) {
    *code = -1;
    *message = ec ? ec.message() : "not a JSON object";
    return false;
  }
  *out = std::move(value.as_object());
  out->erase("netStat");
  return true;
}

// A client record's "perf" member: its text parsed with the default options, when that gives an object.
bool ParseClientPerf(const std::string& text, boost::json::object* out) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return false;
  *out = std::move(value.as_object());
  return true;
}

}  // namespace

namespace {

// What one stored value costs besides its own bytes: the table's node, its key and its recency link.
constexpr uint64_t kEntryOverheadBytes = 128;
// A thread index's map node and its reference to the shared report.
constexpr uint64_t kThreadEntryBytes = 64;
// A client record's own allocation: its time stamp and text object with the shared count beside them.
constexpr uint64_t kSharedRecordBytes = sizeof(ClientPerfData) + 16;
// What the dump writes around a client record's object and after it: {"perf":}, for a block client,
// {"time_stamp":"","perf":}, and the time stamp's digits for a key-value client.
constexpr uint64_t kBlockRecordFrameBytes = 10;
constexpr uint64_t kClientRecordFrameBytes = 26;

// The bytes a key counts in its table: its own, the entry's overhead, and the key as a dump's JSON string.
uint64_t KeyBytes(const std::string& key) {
  return key.size() + kEntryOverheadBytes + boost::json::serialize(boost::json::string_view(key)).size();
}

// A client record's text in the dump (0 when the dump leaves it out), which for numbers written again or
// an escaped key can be more than the record takes; the record itself is still stored as it came.
uint64_t RecordTextBytes(bool block, const ClientPerfData& record) {
  boost::json::object perf;
  if (!ParseClientPerf(record.perf_data, &perf)) return 0;
  const uint64_t text = boost::json::serialize(perf).size();
  return block ? text + kBlockRecordFrameBytes
               : text + kClientRecordFrameBytes + std::to_string(record.timestamp).size();
}

// The bytes one reporter's records may count: its budget, and no more than the table leaves beside the
// reporter's key, so that one reporter alone never passes the table's bound; with the setting that binds.
struct Budget {
  uint64_t bytes;
  const char* setting;
};

Budget ReporterBudget(uint64_t reporter_bytes, uint64_t table_bytes, uint64_t key_bytes) {
  const uint64_t room = table_bytes > key_bytes ? table_bytes - key_bytes : 0;
  if (room < reporter_bytes) return Budget{room, "qz_perf_max_table_bytes"};
  return Budget{reporter_bytes, "qz_perf_max_reporter_bytes"};
}

common::Error TooLarge(const char* what, uint64_t bytes, uint64_t max, const char* setting) {
  return common::Error(error::kQzInvalidParameters,
                       (std::string(what) + " of " + std::to_string(bytes) + " bytes is more than " +
                        std::to_string(max) + " (" + setting + ")")
                           .c_str());
}

common::Error AnswerTooLarge(uint64_t limit) {
  return common::Error(-1, ("dump longer than " + std::to_string(limit) +
                            " bytes, the most one console answer carries (max_body_size less " +
                            std::to_string(PerfStat::kAnswerFrameBytes) + ")")
                               .c_str());
}

// A dump's text, made in two passes over the same fragments. The first pass only counts their bytes and
// is over as soon as they pass `limit`, so that a dump longer than one console answer is refused before
// any of it is built, however many reporters and threads it would show. The second pass writes the
// same fragments into a buffer of exactly the counted size, which never grows: the most a dump holds of
// its text is its own length, at most `limit`. A slot-server report shown by several thread indexes
// is converted once a pass and then copied from where the text already holds it.
class DumpText {
 public:
  explicit DumpText(uint64_t limit) : limit_(limit) {}
  DumpText(const DumpText&) = delete;
  DumpText& operator=(const DumpText&) = delete;

  // Ends the counting pass (which must not be over) and starts the writing one.
  void StartWriting() {
    text_.reserve(size_);
    size_ = 0;
    writing_ = true;
  }

  void Add(std::string_view fragment) {
    if (!Room(fragment.size())) return;
    if (writing_) text_.append(fragment);
    size_ += fragment.size();
  }
  // `value` as a JSON string.
  void AddString(const std::string& value) { Add(boost::json::serialize(boost::json::string_view(value))); }
  // `value` as boost::json::serialize writes it, a buffer at a time.
  void AddJson(const boost::json::object& value) {
    boost::json::serializer writer;
    writer.reset(&value);
    char buffer[4096];
    while (!writer.done() && !over_) Add(writer.read(buffer, sizeof(buffer)));
  }
  // Again the `bytes` bytes this pass wrote from `offset` on.
  void Repeat(size_t offset, size_t bytes) {
    if (!Room(bytes)) return;
    // The buffer was sized by the counting pass and never moves, so the copy reads what it already holds.
    if (writing_) text_.append(text_.data() + offset, bytes);
    size_ += bytes;
  }

  // Bytes counted or written so far in this pass.
  size_t size() const { return size_; }
  bool over() const { return over_; }
  bool writing() const { return writing_; }
  // What the text holds in memory now.
  uint64_t held_bytes() const { return text_.capacity(); }
  std::string Take() { return std::move(text_); }

 private:
  // Whether `bytes` more fit; the pass is over from the first fragment that does not.
  bool Room(size_t bytes) {
    if (over_) return false;
    if (bytes > limit_ - size_ || (writing_ && bytes > text_.capacity() - text_.size())) over_ = true;
    return !over_;
  }

  const uint64_t limit_;
  bool writing_ = false;
  bool over_ = false;
  size_t size_ = 0;
  std::string text_;
};

}  // namespace

// ---- BoundedTable ----

template <typename Value>
typename PerfStat::BoundedTable<Value>::Entry* PerfStat::BoundedTable<Value>::Touch(const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  recency.splice(recency.end(), recency, it->second.recency);
  return &it->second;
}

template <typename Value>
typename PerfStat::BoundedTable<Value>::Entry* PerfStat::BoundedTable<Value>::Add(const std::string& key, Value value,
                                                                                  uint64_t max,
                                                                                  std::vector<std::string>* evicted) {
  if (max == 0) return nullptr;
  while (!recency.empty() && entries.size() >= max) {
    auto oldest = entries.find(recency.front());
    bytes -= oldest->second.bytes;
    evicted->push_back(recency.front());
    entries.erase(oldest);
    recency.pop_front();
  }
  recency.push_back(key);
  Entry& entry = entries[key];
  entry.value = std::move(value);
  entry.bytes = 0;
  entry.recency = std::prev(recency.end());
  return &entry;
}

template <typename Value>
void PerfStat::BoundedTable<Value>::Charge(Entry* entry, uint64_t entry_bytes) {
  bytes = bytes - entry->bytes + entry_bytes;
  entry->bytes = entry_bytes;
}

template <typename Value>
void PerfStat::BoundedTable<Value>::EvictOver(uint64_t max_bytes, const std::string& keep,
                                              std::vector<std::string>* evicted) {
  auto it = recency.begin();
  while (bytes > max_bytes && it != recency.end()) {
    if (*it == keep) {
      ++it;
      continue;
    }
    auto gone = entries.find(*it);
    bytes -= gone->second.bytes;
    evicted->push_back(*it);
    entries.erase(gone);
    it = recency.erase(it);
  }
}

template <typename Value>
void PerfStat::BoundedTable<Value>::Clear() {
  entries.clear();
  recency.clear();
  bytes = 0;
}

uint64_t PerfStat::ServerPerf::Prune() {
  // Found from the tables, not taken from use_count(): a dump in progress holds references of its own.
  std::unordered_set<const slotmasterpb::ReportPerformanceRequest*> shown;
  for (const auto& thread : threads) shown.insert(thread.second.get());
  if (slots) shown.insert(slots.get());
  uint64_t bytes = threads.size() * kThreadEntryBytes;
  for (auto it = held.begin(); it != held.end();) {
    if (shown.count(it->report.get()) == 0) {
      it = held.erase(it);
      continue;
    }
    // Kept once however many thread indexes show it, so it counts its memory once.
    bytes += it->memory;
    ++it;
  }
  return bytes;
}

void PerfStat::ServerPerf::DropOldest() {
  const std::shared_ptr<const slotmasterpb::ReportPerformanceRequest> oldest = held.front().report;
  for (auto it = threads.begin(); it != threads.end();) {
    it = it->second == oldest ? threads.erase(it) : std::next(it);
  }
  if (slots == oldest) slots.reset();
  held.pop_front();
}

void PerfStat::LogEvicted(const char* table, const char* noun, const std::vector<std::string>& evicted,
                          const std::string& for_key) {
  for (const std::string& gone : evicted) {
    TARN_LOG_LIMIT(qz_logger, info, 10, 5) << table << " full, drop " << noun << ":" << BytesForLog(gone)
                                           << " whose last report is the oldest, for " << noun << ":"
                                           << BytesForLog(for_key);
  }
}

// ---- construction ----

PerfStat::PerfStat(const common::Configs& configs)
    : max_reporters_(configs.qz_perf_max_reporters),
      max_reporter_bytes_(std::min(configs.qz_perf_max_reporter_bytes, configs.qz_perf_max_table_bytes)),
      max_table_bytes_(configs.qz_perf_max_table_bytes) {
  const long configured = configs.sava_block_perf_time;
  if (configured < 0 || configured > std::numeric_limits<int32_t>::max()) {
    TARN_LOG(qz_logger, error) << "sava_block_perf_time " << configured << " gives no ring size, "
                               << kDefaultBlockPerfTime << " is used";
  } else {
    block_perf_time_ = static_cast<int32_t>(configured);
  }
  // A ring takes its whole storage at a key's first report: one larger than a reporter may hold
  // could not be counted, and one of 60 x 2^31 records could not even be allocated. Half of a
  // reporter's bytes are left for what the records hold.
  const uint64_t most = max_reporter_bytes_ / 2 / sizeof(StoredRecord);
  const uint64_t block = static_cast<uint64_t>(kBlockRingFactor) * static_cast<uint64_t>(block_perf_time_);
  const uint64_t client = static_cast<uint64_t>(block_perf_time_);
  block_ring_records_ = static_cast<size_t>(std::min(block, most));
  client_ring_records_ = static_cast<size_t>(std::min(client, most));
  if (block > most) {
    TARN_LOG(qz_logger, error) << "sava_block_perf_time " << block_perf_time_ << " gives block rings of " << block
                               << " records, more than half of what one reporter may hold (qz_perf_max_reporter_bytes "
                               << max_reporter_bytes_ << ") has room for: " << most << " records are kept";
  }
}

uint64_t PerfStat::MaxAnswerBytes() {
  const uint64_t body = __atomic_load_n(&FLAGS_max_body_size, __ATOMIC_RELAXED);
  return body > kAnswerFrameBytes ? body - kAnswerFrameBytes : 0;
}

namespace {

// The thread indexes a report takes in its server's thread table.
uint64_t ThreadIndexes(const slotmasterpb::ReportPerformanceRequest& report) {
  std::unordered_set<int32_t> indexes;
  for (const slotmasterpb::ServerThreadStat& thread : report.thread_stat()) indexes.insert(thread.worker_index());
  return indexes.size();
}

// A report alone in its server's tables: its memory, kept once, and an entry per thread index.
uint64_t AloneBytes(uint64_t memory, uint64_t threads) { return memory + threads * kThreadEntryBytes; }

}  // namespace

uint64_t PerfStat::ReportCost(const slotmasterpb::ReportPerformanceRequest& report) {
  return AloneBytes(report.SpaceUsedLong(), ThreadIndexes(report));
}

uint64_t PerfStat::ReportCost(const slotmasterpb::ReportConnectionsRequest& report) {
  return report.SpaceUsedLong();
}

uint64_t PerfStat::ServerPerfBytes() {
  std::shared_lock<std::shared_mutex> lock(server_perf_mtx_);
  return server_perfs_.bytes;
}

uint64_t PerfStat::ConnectionBytes() {
  std::lock_guard<std::mutex> lock(net_conn_mtx_);
  return server_net_conns_.bytes;
}

// ---- updates ----

common::Error PerfStat::UpdatePerfStatInfo(const std::string& server,
                                           const slotmasterpb::ReportPerformanceRequest& report) {
  const int threads = report.thread_stat_size();
  if (threads == 0 && report.slot_stat_size() == 0) return common::Error();
  const uint64_t memory = report.SpaceUsedLong();
  const bool slots = report.slot_stat_size() > 0;
  const uint64_t key_bytes = KeyBytes(server);
  const Budget budget = ReporterBudget(max_reporter_bytes_, max_table_bytes_, key_bytes);
  // What the report holds, not what the dump makes of it: the dump is bounded on its own (see
  // DumpText), and a real slot server's report shows as often as it has threads.
  const uint64_t cost = AloneBytes(memory, ThreadIndexes(report));
  if (cost > budget.bytes) {
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "Drop slotserver:" << server << " performance report of " << cost
                                              << " bytes: more than " << budget.bytes << " bytes";
    return TooLarge("performance report", cost, budget.bytes, budget.setting);
  }
  if (threads > 1) {
    TARN_LOG_LIMIT(qz_logger, info, 10, 5) << "Slotserver:" << server << " report perf info thread size:" << threads;
  }
  TARN_LOG(qz_logger, debug) << "Now update slotserver:" << server << " performance stat info of " << threads
                             << " threads and " << report.slot_stat_size() << " slots";
  auto copy = std::make_shared<const slotmasterpb::ReportPerformanceRequest>(report);
  std::vector<std::string> evicted;
  std::unique_lock<std::shared_mutex> lock(server_perf_mtx_);
  auto* entry = server_perfs_.Touch(server);
  if (entry == nullptr) entry = server_perfs_.Add(server, ServerPerf(), max_reporters_, &evicted);
  if (entry != nullptr) {
    ServerPerf& perf = entry->value;
    perf.held.push_back(ServerPerf::Held{copy, memory});
    for (const slotmasterpb::ServerThreadStat& thread : report.thread_stat()) {
      perf.threads[thread.worker_index()] = copy;
    }
    if (slots) perf.slots = copy;
    uint64_t held = perf.Prune();
    while (held > budget.bytes && perf.held.size() > 1) {
      perf.DropOldest();
      held = perf.Prune();
    }
    server_perfs_.Charge(entry, held + key_bytes);
    server_perfs_.EvictOver(max_table_bytes_, server, &evicted);
  }
  lock.unlock();
  LogEvicted("Slot server perf table", "server", evicted, server);
  return common::Error();
}

common::Error PerfStat::UpdateServerNetConnectionInfo(const slotmasterpb::ReportConnectionsRequest& report) {
  if (report.connections().empty()) return common::Error();
  const std::string key = common::InAddrToStr(report.connections(0).local().addr());
  const uint64_t cost = ReportCost(report);
  if (cost > max_reporter_bytes_) {
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "Drop server:" << key << " net connection report of " << cost
                                              << " bytes: more than " << max_reporter_bytes_ << " bytes";
    return TooLarge("connection report", cost, max_reporter_bytes_, "qz_perf_max_reporter_bytes");
  }
  TARN_LOG(qz_logger, debug) << "Revc server:" << key << " net connection info";
  std::vector<slotmasterpb::NetworkConnection> list(report.connections().begin(), report.connections().end());
  std::vector<std::string> evicted;
  std::unique_lock<std::mutex> lock(net_conn_mtx_);
  auto* entry = server_net_conns_.Touch(key);
  if (entry == nullptr) entry = server_net_conns_.Add(key, {}, max_reporters_, &evicted);
  if (entry != nullptr) {
    entry->value = std::move(list);
    server_net_conns_.Charge(entry, cost + KeyBytes(key));
    server_net_conns_.EvictOver(max_table_bytes_, key, &evicted);
  }
  net_global_stat_ = report.net_global_stat();
  lock.unlock();
  LogEvicted("Server net connection table", "server", evicted, key);
  return common::Error();
}

void PerfStat::UpdateBlockPerfStatInfo(const std::string& unique_key, int64_t timestamp,
                                       const std::string& perf_data) {
  UpdateClientPerf(ClientKind::kBlock, unique_key, timestamp, perf_data);
}

void PerfStat::UpdateKvClientPerfStatInfo(const std::string& unique_key, int64_t timestamp,
                                          const std::string& perf_data) {
  UpdateClientPerf(ClientKind::kKvClient, unique_key, timestamp, perf_data);
}

void PerfStat::UpdateClientPerf(ClientKind kind, const std::string& unique_key, int64_t timestamp,
                                const std::string& perf_data) {
  const bool block = kind == ClientKind::kBlock;
  const char* who = block ? "block" : "KVClient";
  if (perf_data.size() > kMaxClientReportBytes || unique_key.size() > kMaxClientReportBytes) {
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
        << "Drop " << who << " report unique_key:" << BytesForLog(unique_key) << " (" << unique_key.size()
        << " bytes), perf data of " << perf_data.size() << " bytes: longer than " << kMaxClientReportBytes
        << " bytes";
    return;
  }
  std::shared_mutex& mtx = block ? block_perf_mtx_ : kvclient_perf_mtx_;
  BoundedTable<Ring>& table = block ? block_perfs_ : kvclient_perfs_;
  const size_t capacity = block ? block_ring_records_ : client_ring_records_;
  // The ring's storage is taken whole at the key's first report, whatever it holds later.
  const uint64_t ring_bytes = static_cast<uint64_t>(capacity) * sizeof(StoredRecord);
  StoredRecord record{std::make_shared<const ClientPerfData>(ClientPerfData{timestamp, perf_data}), 0};
  record.bytes = std::max<uint64_t>(kSharedRecordBytes + record.data->perf_data.capacity(),
                                    RecordTextBytes(block, *record.data));
  const uint64_t key_bytes = KeyBytes(unique_key);
  const Budget budget = ReporterBudget(max_reporter_bytes_, max_table_bytes_, key_bytes);
  if (record.bytes > budget.bytes || ring_bytes > budget.bytes - record.bytes) {
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
        << "Drop " << who << " report unique_key:" << BytesForLog(unique_key) << ": its record counts "
        << record.bytes << " bytes beside its ring's " << ring_bytes << ", more than " << budget.bytes << " ("
        << budget.setting << ")";
    return;
  }
  std::vector<std::string> evicted;
  std::unique_lock<std::shared_mutex> lock(mtx);
  auto* entry = table.Touch(unique_key);
  const bool first = entry == nullptr;
  if (first) entry = table.Add(unique_key, Ring(capacity), max_reporters_, &evicted);
  if (entry != nullptr) {
    Ring& ring = entry->value;
    ring.push_back(std::move(record));
    uint64_t bytes = static_cast<uint64_t>(ring.capacity()) * sizeof(StoredRecord);
    for (const StoredRecord& kept : ring) bytes += kept.bytes;
    // A client's ring is bounded in bytes too: its oldest records go first.
    while (bytes > budget.bytes && ring.size() > 1) {
      bytes -= ring.front().bytes;
      ring.pop_front();
    }
    table.Charge(entry, bytes + key_bytes);
    table.EvictOver(max_table_bytes_, unique_key, &evicted);
  }
  lock.unlock();
  LogEvicted(block ? "Block perf table" : "KVClient perf table", "unique_key", evicted, unique_key);
  if (first && entry != nullptr) {
    TARN_LOG_LIMIT(qz_logger, info, 10, 5)
        << (block ? "Recv block first report unique_key:" : "Recv KVClient first report unique_key:")
        << BytesForLog(unique_key) << ", performance data, timestamp:" << timestamp
        << ", data:" << BytesForLog(perf_data) << ", circle buffer size:" << capacity;
  }
}

void PerfStat::ResetBlockDataPerfInfo() {
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Recv cmd to reset Block performance stat info";
  std::unique_lock<std::shared_mutex> lock(block_perf_mtx_);
  block_perfs_.Clear();
}

// ---- dumps ----

namespace {

using ReportPtr = std::shared_ptr<const slotmasterpb::ReportPerformanceRequest>;

// What the slot-server dump shows of one server, taken under the table's lock.
struct ShownServer {
  std::string server;
  std::vector<std::pair<int32_t, ReportPtr>> threads;
  ReportPtr slots;
};

// One pass of the slot-server dump over `shown` (see DumpText); a failure only in the counting pass,
// which logs it.
common::Error ServerDumpPass(const std::vector<ShownServer>& shown, uint64_t limit, DumpText* text) {
  // Where this pass wrote each report's text: its offset and length.
  std::unordered_map<const slotmasterpb::ReportPerformanceRequest*, std::pair<size_t, size_t>> written;
  int code = 0;
  std::string message;
  auto add_report = [&](const ReportPtr& report) {
    auto it = written.find(report.get());
    if (it != written.end()) {
      text->Repeat(it->second.first, it->second.second);
      return true;
    }
    boost::json::object converted;
    if (!ConvertReport(*report, &converted, &code, &message)) return false;
    const size_t offset = text->size();
    text->AddJson(converted);
    written.emplace(report.get(), std::make_pair(offset, text->size() - offset));
    return true;
  };
  text->Add("{\"server_threads_perf\":[");
  bool first_server = true;
  for (const ShownServer& server : shown) {
    if (server.threads.empty()) continue;
    text->Add(first_server ? "{\"slotserver\":" : ",{\"slotserver\":");
    first_server = false;
    text->AddString(server.server);
    text->Add(",\"threads_perfs\":[");
    bool first_thread = true;
    for (const auto& [index, report] : server.threads) {
      text->Add(first_thread ? "{\"thread_index\":" : ",{\"thread_index\":");
      first_thread = false;
      text->Add(std::to_string(index));
      text->Add(",\"perf\":");
      if (text->over()) return AnswerTooLarge(limit);
      if (!add_report(report)) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "Get slotserver:" << server.server << ", thread index:" << index
            << " convert to json string failed:" << code << ", err msg:" << message;
        return common::Error(-1, "convert to json string failed");
      }
      text->Add("}");
      if (text->over()) return AnswerTooLarge(limit);
    }
    text->Add("]}");
  }
  text->Add("],\"server_slots_perf\":[");
  bool first_slots = true;
  for (const ShownServer& server : shown) {
    if (!server.slots) continue;
    text->Add(first_slots ? "{\"slots\":" : ",{\"slots\":");
    first_slots = false;
    if (text->over()) return AnswerTooLarge(limit);
    if (!add_report(server.slots)) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Get slotserver:" << server.server << " convert to json string failed:" << code
          << ", err msg:" << message;
      return common::Error(-1, "convert to json string failed");
    }
    text->Add("}");
    if (text->over()) return AnswerTooLarge(limit);
  }
  text->Add("]}");
  if (text->over()) return AnswerTooLarge(limit);
  return common::Error();
}

// Both passes of a dump; on success `out` takes the text and `held` what it held at most.
common::Error BuildDump(const std::function<common::Error(DumpText*, uint64_t)>& pass, std::string* out,
                        uint64_t* held) {
  const uint64_t limit = PerfStat::MaxAnswerBytes();
  DumpText text(limit);
  common::Error built = pass(&text, limit);
  if (!built.Ok()) return built;
  text.StartWriting();
  built = pass(&text, limit);
  if (!built.Ok()) return built;
  *held = text.held_bytes();
  *out = text.Take();
  return common::Error();
}

}  // namespace

void PerfStat::NoteDumpHeld(uint64_t held) {
  uint64_t peak = dump_peak_bytes_.load();
  while (held > peak && !dump_peak_bytes_.compare_exchange_weak(peak, held)) {
  }
}

common::Error PerfStat::GetAllPerfInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv perf dump cmd to get performance stat info";
  std::vector<ShownServer> shown;
  {
    // Reports are never changed once stored, so references to them are all the dump needs of the table.
    std::shared_lock<std::shared_mutex> lock(server_perf_mtx_);
    const bool any_thread = std::any_of(server_perfs_.entries.begin(), server_perfs_.entries.end(),
                                        [](const auto& server) { return !server.second.value.threads.empty(); });
    if (!any_thread) return common::Error(-1, "has no perf data.");
    shown.reserve(server_perfs_.entries.size());
    for (const auto& [server, entry] : server_perfs_.entries) {
      const ServerPerf& perf = entry.value;
      shown.push_back(ShownServer{server, {perf.threads.begin(), perf.threads.end()}, perf.slots});
    }
  }
  uint64_t held = 0;
  const common::Error built = BuildDump(
      [&shown](DumpText* text, uint64_t limit) { return ServerDumpPass(shown, limit, text); }, &out, &held);
  if (built.Ok()) NoteDumpHeld(held);
  return built;
}

void PerfStat::GetServerNetConnectInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get server net connection info";
  std::lock_guard<std::mutex> lock(net_conn_mtx_);
  boost::json::array conns;
  for (const auto& server : server_net_conns_.entries) {
    for (const slotmasterpb::NetworkConnection& conn : server.second.value) {
      boost::json::object entry;
      entry["no."] = conn.conn_id();
      entry["local"] = RequesterText(conn.local());
      entry["peer"] = RequesterText(conn.peer());
      conns.push_back(std::move(entry));
    }
  }
  boost::json::object all;
  all["role"] = "slotserver";
  all["all conns"] = std::move(conns);
  all["net_global_stat"] = net_global_stat_;
  out = boost::json::serialize(all);
}

namespace {

using ShownRecords = std::vector<std::pair<std::string, std::vector<std::shared_ptr<const ClientPerfData>>>>;

// One pass of a client dump over `shown` (see DumpText); records that are not JSON objects are left
// out, logged in the counting pass.
common::Error ClientDumpPass(bool block, const ShownRecords& shown, uint64_t limit, DumpText* text) {
  text->Add("[");
  bool first_client = true;
  for (const auto& [key, records] : shown) {
    if (!first_client) text->Add(",");
    first_client = false;
    text->Add(block ? "{\"block\":" : "{\"client\":");
    text->AddString(key);
    text->Add(",\"diff_perfs\":[");
    bool first = true;
    for (const auto& record : records) {
      if (text->over()) return AnswerTooLarge(limit);
      boost::json::object perf;
      if (!ParseClientPerf(record->perf_data, &perf)) {
        if (!text->writing()) {
          TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
              << "Leave a record of " << (block ? "block" : "KVClient") << " unique_key:" << BytesForLog(key)
              << " out of the dump: its performance data is not a JSON object";
        }
        continue;
      }
      text->Add(first ? "{" : ",{");
      first = false;
      if (!block) {
        text->Add("\"time_stamp\":");
        text->AddString(std::to_string(record->timestamp));
        text->Add(",");
      }
      text->Add("\"perf\":");
      text->AddJson(perf);
      text->Add("}");
      if (text->over()) return AnswerTooLarge(limit);
    }
    text->Add("]}");
  }
  text->Add("]");
  if (text->over()) return AnswerTooLarge(limit);
  return common::Error();
}

}  // namespace

common::Error PerfStat::DumpClients(ClientKind kind, const std::vector<std::string>* names, std::string& out) {
  const bool block = kind == ClientKind::kBlock;
  std::shared_mutex& mtx = block ? block_perf_mtx_ : kvclient_perf_mtx_;
  const BoundedTable<Ring>& table = block ? block_perfs_ : kvclient_perfs_;
  const std::unordered_set<std::string> wanted =
      names != nullptr ? std::unordered_set<std::string>(names->begin(), names->end())
                       : std::unordered_set<std::string>();
  // References to the records, which are never changed once stored, so that parsing them, the bulk of a
  // dump, runs without the lock and without a copy of the table.
  ShownRecords shown;
  {
    std::shared_lock<std::shared_mutex> lock(mtx);
    for (const auto& client : table.entries) {
      if (names != nullptr && wanted.count(client.first) == 0) continue;
      std::vector<std::shared_ptr<const ClientPerfData>> records;
      records.reserve(client.second.value.size());
      for (const StoredRecord& record : client.second.value) records.push_back(record.data);
      shown.emplace_back(client.first, std::move(records));
    }
  }
  uint64_t held = 0;
  const common::Error built = BuildDump(
      [block, &shown](DumpText* text, uint64_t limit) { return ClientDumpPass(block, shown, limit, text); }, &out,
      &held);
  if (built.Ok()) NoteDumpHeld(held);
  return built;
}

common::Error PerfStat::GetBlockDataPerfInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get Block performance stat info";
  return DumpClients(ClientKind::kBlock, nullptr, out);
}

common::Error PerfStat::GetSpecifiedBlocksPerfInfo(const std::vector<std::string>& blocks, std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get Specified Block performance stat info";
  return DumpClients(ClientKind::kBlock, &blocks, out);
}

common::Error PerfStat::GetKvClientPerfInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get KVClient performance stat info";
  return DumpClients(ClientKind::kKvClient, nullptr, out);
}

common::Error PerfStat::GetSpecifiedKvClientsPerfInfo(const std::vector<std::string>& clients, std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get Specified KVClient performance stat info";
  return DumpClients(ClientKind::kKvClient, &clients, out);
}

void PerfStat::GetReportedPerfClients(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv cmd to get KVClients which reported performance stat info";
  std::shared_lock<std::shared_mutex> lock(kvclient_perf_mtx_);
  boost::json::array all;
  for (const auto& client : kvclient_perfs_.entries) {
    boost::json::object entry;
    entry["name"] = client.first;
    all.push_back(std::move(entry));
  }
  out = boost::json::serialize(all);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
