// The performance statistics store; see perf_stat_info.h.
#include "kv/tessaron/perf_stat_info.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>

#include "common/error.h"
#include "common/sysutils.h"
#include "kv/tessaron/peer_request.h"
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

uint64_t RecordBytes(const ClientPerfData& record) { return sizeof(ClientPerfData) + record.perf_data.capacity(); }

common::Error TooLarge(const char* what, uint64_t bytes, uint64_t max) {
  return common::Error(error::kQzInvalidParameters,
                       (std::string(what) + " of " + std::to_string(bytes) + " bytes is more than " +
                        std::to_string(max) + " (qz_perf_max_reporter_bytes)")
                           .c_str());
}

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
void PerfStat::BoundedTable<Value>::Charge(const std::string& key, Entry* entry, uint64_t value_bytes) {
  const uint64_t now = value_bytes + key.size() + kEntryOverheadBytes;
  bytes = bytes - entry->bytes + now;
  entry->bytes = now;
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
  held.remove_if([](const Held& h) { return h.report.use_count() == 1; });
  uint64_t bytes = threads.size() * kThreadEntryBytes;
  for (const Held& h : held) bytes += h.bytes;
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
}

uint64_t PerfStat::ReportCost(const slotmasterpb::ReportPerformanceRequest& report) {
  return report.SpaceUsedLong() + static_cast<uint64_t>(report.thread_stat_size()) * kThreadEntryBytes;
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
  const uint64_t report_bytes = report.SpaceUsedLong();
  const uint64_t cost = ReportCost(report);
  if (cost > max_reporter_bytes_) {
    TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << "Drop slotserver:" << server << " performance report of " << cost
                                              << " bytes: more than " << max_reporter_bytes_ << " bytes";
    return TooLarge("performance report", cost, max_reporter_bytes_);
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
    perf.held.push_back(ServerPerf::Held{copy, report_bytes});
    for (const slotmasterpb::ServerThreadStat& thread : report.thread_stat()) {
      perf.threads[thread.worker_index()] = copy;
    }
    if (report.slot_stat_size() > 0) perf.slots = copy;
    uint64_t held = perf.Prune();
    while (held > max_reporter_bytes_ && perf.held.size() > 1) {
      perf.DropOldest();
      held = perf.Prune();
    }
    server_perfs_.Charge(server, entry, held);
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
    return TooLarge("connection report", cost, max_reporter_bytes_);
  }
  TARN_LOG(qz_logger, debug) << "Revc server:" << key << " net connection info";
  std::vector<slotmasterpb::NetworkConnection> list(report.connections().begin(), report.connections().end());
  std::vector<std::string> evicted;
  std::unique_lock<std::mutex> lock(net_conn_mtx_);
  auto* entry = server_net_conns_.Touch(key);
  if (entry == nullptr) entry = server_net_conns_.Add(key, {}, max_reporters_, &evicted);
  if (entry != nullptr) {
    entry->value = std::move(list);
    server_net_conns_.Charge(key, entry, cost);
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
  std::vector<std::string> evicted;
  std::unique_lock<std::shared_mutex> lock(mtx);
  auto* entry = table.Touch(unique_key);
  const bool first = entry == nullptr;
  if (first) entry = table.Add(unique_key, Ring(capacity), max_reporters_, &evicted);
  if (entry != nullptr) {
    Ring& ring = entry->value;
    ring.push_back(ClientPerfData{timestamp, perf_data});
    uint64_t bytes = 0;
    for (const ClientPerfData& record : ring) bytes += RecordBytes(record);
    // A client's ring is bounded in bytes too: its oldest records go first.
    while (bytes > max_reporter_bytes_ && ring.size() > 1) {
      bytes -= RecordBytes(ring.front());
      ring.pop_front();
    }
    table.Charge(unique_key, entry, bytes);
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
  std::shared_lock<std::shared_mutex> lock(server_perf_mtx_);
  const bool any_thread = std::any_of(server_perfs_.entries.begin(), server_perfs_.entries.end(),
                                      [](const auto& server) { return !server.second.value.threads.empty(); });
  if (!any_thread) return common::Error(-1, "has no perf data.");
  int code = 0;
  std::string message;
  boost::json::array threads_perf;
  boost::json::array slots_perf;
  for (const auto& [server, entry] : server_perfs_.entries) {
    const ServerPerf& perf = entry.value;
    if (!perf.threads.empty()) {
      boost::json::array per_thread;
      for (const auto& thread : perf.threads) {
        boost::json::object converted;
        if (!ConvertReport(*thread.second, &converted, &code, &message)) {
          TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
              << "Get slotserver:" << server << ", thread index:" << thread.first
              << " convert to json string failed:" << code << ", err msg:" << message;
          return common::Error(-1, "convert to json string failed");
        }
        boost::json::object item;
        item["thread_index"] = thread.first;
        item["perf"] = std::move(converted);
        per_thread.push_back(std::move(item));
      }
      boost::json::object item;
      item["slotserver"] = server;
      item["threads_perfs"] = std::move(per_thread);
      threads_perf.push_back(std::move(item));
    }
    if (perf.slots) {
      boost::json::object converted;
      if (!ConvertReport(*perf.slots, &converted, &code, &message)) {
        TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
            << "Get slotserver:" << server << " convert to json string failed:" << code << ", err msg:" << message;
        return common::Error(-1, "convert to json string failed");
      }
      boost::json::object item;
      item["slots"] = std::move(converted);
      slots_perf.push_back(std::move(item));
    }
  }
  boost::json::object all;
  all["server_threads_perf"] = std::move(threads_perf);
  all["server_slots_perf"] = std::move(slots_perf);
  out = boost::json::serialize(all);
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
  std::shared_lock<std::shared_mutex> lock(mtx);
  boost::json::array all;
  for (const auto& client : table.entries) {
    if (names != nullptr && wanted.count(client.first) == 0) continue;
    boost::json::array diff_perfs;
    for (const ClientPerfData& record : client.second.value) {
      boost::json::object perf;
      if (!ParseClientPerf(record.perf_data, &perf)) {
        TARN_LOG_LIMIT(qz_logger, warning, 1, 10)
            << "Leave a record of " << (block ? "block" : "KVClient") << " unique_key:" << BytesForLog(client.first)
            << " out of the dump: its performance data is not a JSON object";
        continue;
      }
      boost::json::object entry;
      if (!block) entry["time_stamp"] = std::to_string(record.timestamp);
      entry["perf"] = std::move(perf);
      diff_perfs.push_back(std::move(entry));
    }
    boost::json::object entry;
    entry[block ? "block" : "client"] = client.first;
    entry["diff_perfs"] = std::move(diff_perfs);
    all.push_back(std::move(entry));
  }
  out = boost::json::serialize(all);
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
