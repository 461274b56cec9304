// The performance statistics store; see perf_stat_info.h.
#include "kv/tessaron/perf_stat_info.h"

#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>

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

// ---- BoundedTable ----

template <typename Value>
Value* PerfStat::BoundedTable<Value>::Touch(const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  recency.splice(recency.end(), recency, it->second.recency);
  return &it->second.value;
}

template <typename Value>
Value* PerfStat::BoundedTable<Value>::Add(const std::string& key, Value value, uint64_t max,
                                          std::vector<std::string>* evicted) {
  if (max == 0) return nullptr;
  while (!recency.empty() && entries.size() >= max) {
    evicted->push_back(recency.front());
    entries.erase(recency.front());
    recency.pop_front();
  }
  recency.push_back(key);
  Entry& entry = entries[key];
  entry.value = std::move(value);
  entry.recency = std::prev(recency.end());
  return &entry.value;
}

template <typename Value>
void PerfStat::BoundedTable<Value>::Clear() {
  entries.clear();
  recency.clear();
}

// ---- construction ----

PerfStat::PerfStat(const common::Configs& configs) : max_reporters_(configs.qz_perf_max_reporters) {
  const long configured = configs.sava_block_perf_time;
  if (configured < 0 || configured > std::numeric_limits<int32_t>::max()) {
    TARN_LOG(qz_logger, error) << "sava_block_perf_time " << configured << " gives no ring size, "
                               << kDefaultBlockPerfTime << " is used";
  } else {
    block_perf_time_ = static_cast<int32_t>(configured);
  }
}

// ---- updates ----

void PerfStat::UpdatePerfStatInfo(const std::string& server, const slotmasterpb::ReportPerformanceRequest& report) {
  std::unique_lock<std::shared_mutex> lock(server_perf_mtx_);
  const int threads = report.thread_stat_size();
  std::shared_ptr<const slotmasterpb::ReportPerformanceRequest> copy;
  if (threads > 0 || report.slot_stat_size() > 0) {
    copy = std::make_shared<const slotmasterpb::ReportPerformanceRequest>(report);
  }
  for (const slotmasterpb::ServerThreadStat& thread : report.thread_stat()) {
    if (threads != 1) {
      TARN_LOG(qz_logger, info) << "Slotserver:" << server << " report perf info thread size:" << threads;
    }
    const int32_t index = thread.worker_index();
    TARN_LOG(qz_logger, debug) << "Now update slotserver:" << server << ", thread index:" << index
                               << " performance stat info";
    server_threads_perf_[server][index] = copy;
  }
  if (report.slot_stat_size() > 0) {
    TARN_LOG(qz_logger, debug) << "Now update slotserver:" << server << " report slot performance stat info";
    server_slots_perf_[server] = copy;
  }
}

void PerfStat::UpdateServerNetConnectionInfo(const slotmasterpb::ReportConnectionsRequest& report) {
  std::lock_guard<std::mutex> lock(net_conn_mtx_);
  if (report.connections().empty()) return;
  const std::string key = common::InAddrToStr(report.connections(0).local().addr());
  TARN_LOG(qz_logger, debug) << "Revc server:" << key << " net connection info";
  std::vector<slotmasterpb::NetworkConnection> list(report.connections().begin(), report.connections().end());
  std::vector<slotmasterpb::NetworkConnection>* stored = server_net_conns_.Touch(key);
  if (stored != nullptr) {
    *stored = std::move(list);
  } else {
    std::vector<std::string> evicted;
    server_net_conns_.Add(key, std::move(list), max_reporters_, &evicted);
    for (const std::string& gone : evicted) {
      TARN_LOG(qz_logger, info) << "Server net connection table full (" << max_reporters_ << " servers), drop server:"
                                << gone << " whose last report is the oldest, for server:" << key;
    }
  }
  net_global_stat_ = report.net_global_stat();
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
  std::unique_lock<std::shared_mutex> lock(mtx);
  ClientPerfData record{timestamp, perf_data};
  if (Ring* ring = table.Touch(unique_key)) {
    ring->push_back(std::move(record));
    return;
  }
  const size_t capacity = block ? static_cast<size_t>(kBlockRingFactor) * static_cast<size_t>(block_perf_time_)
                                : static_cast<size_t>(block_perf_time_);
  std::vector<std::string> evicted;
  Ring* ring = table.Add(unique_key, Ring(capacity), max_reporters_, &evicted);
  for (const std::string& gone : evicted) {
    TARN_LOG(qz_logger, info) << (block ? "Block" : "KVClient") << " perf table full (" << max_reporters_
                              << " keys), drop unique_key:" << BytesForLog(gone)
                              << " whose last report is the oldest, for unique_key:" << BytesForLog(unique_key);
  }
  if (ring == nullptr) return;
  ring->push_back(std::move(record));
  TARN_LOG(qz_logger, info) << (block ? "Recv block first report unique_key:" : "Recv KVClient first report unique_key:")
                            << BytesForLog(unique_key) << ", performance data, timestamp:" << timestamp
                            << ", data:" << BytesForLog(perf_data) << ", circle buffer size:" << capacity;
}

void PerfStat::ResetBlockDataPerfInfo() {
  TARN_LOG(qz_logger, info) << "Recv cmd to reset Block performance stat info";
  std::unique_lock<std::shared_mutex> lock(block_perf_mtx_);
  block_perfs_.Clear();
}

// ---- dumps ----

common::Error PerfStat::GetAllPerfInfo(std::string& out) {
  TARN_LOG(qz_logger, debug) << "Recv perf dump cmd to get performance stat info";
  std::shared_lock<std::shared_mutex> lock(server_perf_mtx_);
  if (server_threads_perf_.empty()) return common::Error(-1, "has no perf data.");
  int code = 0;
  std::string message;
  boost::json::array threads_perf;
  for (const auto& server : server_threads_perf_) {
    boost::json::array per_thread;
    for (const auto& thread : server.second) {
      boost::json::object perf;
      if (!ConvertReport(*thread.second, &perf, &code, &message)) {
        TARN_LOG(qz_logger, warning) << "Get slotserver:" << server.first << ", thread index:" << thread.first
                                     << " convert to json string failed:" << code << ", err msg:" << message;
        return common::Error(-1, "convert to json string failed");
      }
      boost::json::object entry;
      entry["thread_index"] = thread.first;
      entry["perf"] = std::move(perf);
      per_thread.push_back(std::move(entry));
    }
    boost::json::object entry;
    entry["slotserver"] = server.first;
    entry["threads_perfs"] = std::move(per_thread);
    threads_perf.push_back(std::move(entry));
  }
  boost::json::array slots_perf;
  for (const auto& server : server_slots_perf_) {
    boost::json::object perf;
    if (!ConvertReport(*server.second, &perf, &code, &message)) {
      TARN_LOG(qz_logger, warning) << "Get slotserver:" << server.first << " convert to json string failed:" << code
                                   << ", err msg:" << message;
      return common::Error(-1, "convert to json string failed");
    }
    boost::json::object entry;
    entry["slots"] = std::move(perf);
    slots_perf.push_back(std::move(entry));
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
