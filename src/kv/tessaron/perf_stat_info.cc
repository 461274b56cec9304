// The performance statistics store; see perf_stat_info.h.
#include "kv/tessaron/perf_stat_info.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A stored report's "perf" value as the dump writes it.
bool ReportText(const slotmasterpb::ReportPerformanceRequest& report, std::string* text, int* code,
                std::string* message) {
  boost::json::object converted;
  if (!ConvertReport(report, &converted, code, message)) return false;
  *text = boost::json::serialize(converted);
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

// What one stored value costs besides its own bytes: the table's node, its key and its recency link. It
// also covers what the dump writes around a reporter besides its key (member names, brackets,
// separators) and the frame of the whole dump.
constexpr uint64_t kEntryOverheadBytes = 128;
// A thread index's map node and its reference to the shared report; also the dump's
// {"thread_index":<n>,"perf":} around the report's text.
constexpr uint64_t kThreadEntryBytes = 64;
// What the dump writes around a client record's object and after it: {"perf":}, for a block client,
// {"time_stamp":"","perf":}, and the time stamp's digits for a key-value client.
constexpr uint64_t kBlockRecordFrameBytes = 10;
constexpr uint64_t kClientRecordFrameBytes = 26;

// The bytes a key counts in its table: its own, the entry's overhead, and the key as a dump's JSON string.
uint64_t KeyBytes(const std::string& key) {
  return key.size() + kEntryOverheadBytes + boost::json::serialize(boost::json::string_view(key)).size();
}

// A report shown `shown` times by the dump counts the larger of its memory and what the dump writes of it.
uint64_t ShownBytes(uint64_t memory, uint64_t text_bytes, uint64_t shown) {
  return std::max(memory, text_bytes * shown);
}

// A client record's text in the dump (0 when the dump leaves it out). Parsing here is what lets the
// table's bound hold the dump too; the record itself is still stored as it came.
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

// A dump's text, built piece by piece, that stops growing once it would pass `limit`.
class AnswerText {
 public:
  explicit AnswerText(uint64_t limit) : limit_(limit) {}

  void Add(std::string_view piece) {
    if (over_) return;
    if (piece.size() > limit_ - text_.size()) {
      over_ = true;
      text_.clear();
      text_.shrink_to_fit();
      return;
    }
    text_.append(piece);
  }
  void AddString(const std::string& value) { Add(boost::json::serialize(boost::json::string_view(value))); }
  bool over() const { return over_; }
  std::string& text() { return text_; }

 private:
  const uint64_t limit_;
  bool over_ = false;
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
  // Counted, not taken from use_count(): a dump in progress holds references of its own.
  std::unordered_map<const slotmasterpb::ReportPerformanceRequest*, uint64_t> shown;
  for (const auto& thread : threads) ++shown[thread.second.get()];
  if (slots) ++shown[slots.get()];
  uint64_t bytes = threads.size() * kThreadEntryBytes;
  for (auto it = held.begin(); it != held.end();) {
    const auto found = shown.find(it->report.get());
    if (found == shown.end()) {
      it = held.erase(it);
      continue;
    }
    bytes += ShownBytes(it->memory, it->text_bytes, found->second);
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
      max_reporter_bytes_(
          std::min({configs.qz_perf_max_reporter_bytes, configs.qz_perf_max_table_bytes, MaxAnswerBytes()})),
      max_table_bytes_(std::min(configs.qz_perf_max_table_bytes, MaxAnswerBytes())) {
  const long configured = configs.sava_block_perf_time;
  if (configured < 0 || configured > std::numeric_limits<int32_t>::max()) {
    TARN_LOG(qz_logger, error) << "sava_block_perf_time " << configured << " gives no ring size, "
                               << kDefaultBlockPerfTime << " is used";
  } else {
    block_perf_time_ = static_cast<int32_t>(configured);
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

// A report alone in its server's tables: shown once per thread index and once more as the slot report.
uint64_t AloneBytes(uint64_t memory, uint64_t text_bytes, uint64_t threads, bool slots) {
  return ShownBytes(memory, text_bytes, threads + (slots ? 1 : 0)) + threads * kThreadEntryBytes;
}

}  // namespace

uint64_t PerfStat::ReportCost(const slotmasterpb::ReportPerformanceRequest& report) {
  std::string text;
  int code = 0;
  std::string message;
  if (!ReportText(report, &text, &code, &message)) text.clear();
  return AloneBytes(report.SpaceUsedLong(), text.size(), ThreadIndexes(report), report.slot_stat_size() > 0);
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
  const uint64_t indexes = ThreadIndexes(report);
  const bool slots = report.slot_stat_size() > 0;
  const uint64_t key_bytes = KeyBytes(server);
  const Budget budget = ReporterBudget(max_reporter_bytes_, max_table_bytes_, key_bytes);
  // The report is converted to learn what the dump makes of it, once it is known to fit in memory.
  // A report that does not convert counts its memory; the dump then fails as it would have.
  uint64_t cost = AloneBytes(memory, 0, indexes, slots);
  std::string text;
  if (cost <= budget.bytes) {
    int code = 0;
    std::string message;
    if (ReportText(report, &text, &code, &message)) cost = AloneBytes(memory, text.size(), indexes, slots);
  }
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
    perf.held.push_back(ServerPerf::Held{copy, memory, text.size()});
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
  const size_t capacity = block ? static_cast<size_t>(kBlockRingFactor) * static_cast<size_t>(block_perf_time_)
                                : static_cast<size_t>(block_perf_time_);
  StoredRecord record{ClientPerfData{timestamp, perf_data}, 0};
  record.bytes = std::max<uint64_t>(sizeof(StoredRecord) + record.data.perf_data.capacity(),
                                    RecordTextBytes(block, record.data));
  const uint64_t key_bytes = KeyBytes(unique_key);
  const Budget budget = ReporterBudget(max_reporter_bytes_, max_table_bytes_, key_bytes);
  if (record.bytes > budget.bytes) {
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
        << "Drop " << who << " report unique_key:" << BytesForLog(unique_key) << ": its record counts "
        << record.bytes << " bytes, more than " << budget.bytes << " (" << budget.setting << ")";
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
    uint64_t bytes = 0;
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

common::Error PerfStat::GetAllPerfInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv perf dump cmd to get performance stat info";
  using ReportPtr = std::shared_ptr<const slotmasterpb::ReportPerformanceRequest>;
  struct Shown {
    std::string server;
    std::vector<std::pair<int32_t, ReportPtr>> threads;
    ReportPtr slots;
  };
  std::vector<Shown> shown;
  {
    // Reports are never changed once stored, so references to them are all the dump needs of the table.
    std::shared_lock<std::shared_mutex> lock(server_perf_mtx_);
    const bool any_thread = std::any_of(server_perfs_.entries.begin(), server_perfs_.entries.end(),
                                        [](const auto& server) { return !server.second.value.threads.empty(); });
    if (!any_thread) return common::Error(-1, "has no perf data.");
    shown.reserve(server_perfs_.entries.size());
    for (const auto& [server, entry] : server_perfs_.entries) {
      const ServerPerf& perf = entry.value;
      shown.push_back(Shown{server, {perf.threads.begin(), perf.threads.end()}, perf.slots});
    }
  }
  // Each report is converted once, however many thread indexes show it.
  std::unordered_map<const slotmasterpb::ReportPerformanceRequest*, std::string> texts;
  int code = 0;
  std::string message;
  auto text_of = [&](const ReportPtr& report) -> const std::string* {
    auto it = texts.find(report.get());
    if (it == texts.end()) {
      std::string text;
      if (!ReportText(*report, &text, &code, &message)) return nullptr;
      it = texts.emplace(report.get(), std::move(text)).first;
    }
    return &it->second;
  };
  const uint64_t limit = MaxAnswerBytes();
  AnswerText all(limit);
  all.Add("{\"server_threads_perf\":[");
  bool first_server = true;
  for (const Shown& server : shown) {
    if (server.threads.empty()) continue;
    all.Add(first_server ? "{\"slotserver\":" : ",{\"slotserver\":");
    first_server = false;
    all.AddString(server.server);
    all.Add(",\"threads_perfs\":[");
    bool first_thread = true;
    for (const auto& [index, report] : server.threads) {
      const std::string* text = text_of(report);
      if (text == nullptr) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "Get slotserver:" << server.server << ", thread index:" << index
            << " convert to json string failed:" << code << ", err msg:" << message;
        return common::Error(-1, "convert to json string failed");
      }
      all.Add(first_thread ? "{\"thread_index\":" : ",{\"thread_index\":");
      first_thread = false;
      all.Add(std::to_string(index));
      all.Add(",\"perf\":");
      all.Add(*text);
      all.Add("}");
      if (all.over()) return AnswerTooLarge(limit);
    }
    all.Add("]}");
  }
  all.Add("],\"server_slots_perf\":[");
  bool first_slots = true;
  for (const Shown& server : shown) {
    if (!server.slots) continue;
    const std::string* text = text_of(server.slots);
    if (text == nullptr) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Get slotserver:" << server.server << " convert to json string failed:" << code
          << ", err msg:" << message;
      return common::Error(-1, "convert to json string failed");
    }
    all.Add(first_slots ? "{\"slots\":" : ",{\"slots\":");
    first_slots = false;
    all.Add(*text);
    all.Add("}");
    if (all.over()) return AnswerTooLarge(limit);
  }
  all.Add("]}");
  if (all.over()) return AnswerTooLarge(limit);
  out = std::move(all.text());
  return common::Error();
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

common::Error PerfStat::DumpClients(ClientKind kind, const std::vector<std::string>* names, std::string& out) {
  const bool block = kind == ClientKind::kBlock;
  std::shared_mutex& mtx = block ? block_perf_mtx_ : kvclient_perf_mtx_;
  const BoundedTable<Ring>& table = block ? block_perfs_ : kvclient_perfs_;
  const std::unordered_set<std::string> wanted =
      names != nullptr ? std::unordered_set<std::string>(names->begin(), names->end())
                       : std::unordered_set<std::string>();
  // The records are copied so that parsing them, the bulk of a dump, runs without the lock.
  std::vector<std::pair<std::string, std::vector<ClientPerfData>>> shown;
  {
    std::shared_lock<std::shared_mutex> lock(mtx);
    for (const auto& client : table.entries) {
      if (names != nullptr && wanted.count(client.first) == 0) continue;
      std::vector<ClientPerfData> records;
      records.reserve(client.second.value.size());
      for (const StoredRecord& record : client.second.value) records.push_back(record.data);
      shown.emplace_back(client.first, std::move(records));
    }
  }
  const uint64_t limit = MaxAnswerBytes();
  AnswerText all(limit);
  all.Add("[");
  bool first_client = true;
  for (const auto& [key, records] : shown) {
    if (!first_client) all.Add(",");
    first_client = false;
    all.Add(block ? "{\"block\":" : "{\"client\":");
    all.AddString(key);
    all.Add(",\"diff_perfs\":[");
    bool first = true;
    for (const ClientPerfData& record : records) {
      boost::json::object perf;
      if (!ParseClientPerf(record.perf_data, &perf)) {
        TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
            << "Leave a record of " << (block ? "block" : "KVClient") << " unique_key:" << BytesForLog(key)
            << " out of the dump: its performance data is not a JSON object";
        continue;
      }
      all.Add(first ? "{" : ",{");
      first = false;
      if (!block) {
        all.Add("\"time_stamp\":");
        all.AddString(std::to_string(record.timestamp));
        all.Add(",");
      }
      all.Add("\"perf\":");
      all.Add(boost::json::serialize(perf));
      all.Add("}");
      if (all.over()) return AnswerTooLarge(limit);
    }
    all.Add("]}");
  }
  all.Add("]");
  if (all.over()) return AnswerTooLarge(limit);
  out = std::move(all.text());
  return common::Error();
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
