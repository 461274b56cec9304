// GC information of regions and spaces from the slot servers, and its rendering; see start_gc.h.
#include <time.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <exception>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/start_gc.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;
namespace pt = boost::property_tree;

namespace {

// RequestOf and ReplyOf name two positions of the tuple so that the rendering code need not count
// them. They return references into the row, valid only as long as the row stays in place.
const slotserverpb::GetGcInfoRequest& RequestOf(const GcInfoTuple& row) { return std::get<0>(row); }
const slotserverpb::GetGcInfoResponse& ReplyOf(const GcInfoTuple& row) { return std::get<2>(row); }

// Formats seconds since the epoch in the server's local time zone, so the text forms differ
// between machines set to different zones. Zero is not special here and would print as the epoch;
// callers leave out unset times themselves.
std::string TimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // The reentrant form writes to a local struct; localtime would share one static buffer between
  // threads that render at the same time.
  localtime_r(&t, &local);
  // A date with a four-digit year takes 19 characters and a terminator, well within 32.
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

const char* StatusWord(int status) {
  switch (status) {
    case slotserverpb::GcInfo::kStatusQueueing: return "queueing";
    case slotserverpb::GcInfo::kStatusScanning: return "scanning";
    case slotserverpb::GcInfo::kStatusReplaying: return "replaying";
    case slotserverpb::GcInfo::kStatusNotNeedGc: return "not need gc";
    case slotserverpb::GcInfo::kStatusDone: return "done";
    // Takes any status without a word of its own, so a value added to the protocol later shows as
    // "error" until it gets a case here.
    default: return "error";
  }
}

// `compact` is true for the JSON form, which folds the two bitmap levels into "other"; the
// indented text form spells them out. A level unknown to the switch is "other" in both.
const char* LevelWord(int level, bool compact) {
  switch (level) {
    case slotserverpb::kNormal: return "normal";
    case slotserverpb::kIdle: return "idle";
    case slotserverpb::kDeep: return "deep";
    case slotserverpb::kDelete: return "delete";
    case slotserverpb::kIdleBitmap: return compact ? "other" : "idle bitmap";
    case slotserverpb::kNormalBitmap: return compact ? "other" : "normal bitmap";
    default: return "other";
  }
}

// The start times that appear only when set, in the order they happen.
std::vector<std::pair<const char*, int64_t>> StartTimes(const slotserverpb::GcInfo& info) {
  // Names and values are paired once for both renderings, so a time added here appears in each.
  // The names are string literals, so the returned pointers stay valid.
  return {{"gc_start_time", info.gc_start_time()},
          {"gc_start_loading_chunk_time", info.gc_start_loading_chunk_time()},
          {"gc_start_loading_index_time", info.gc_start_loading_index_time()},
          {"gc_start_scanning_time", info.gc_start_scanning_time()},
          {"gc_start_replaying_time", info.gc_start_replaying_time()}};
}

// Shared by both renderings like StartTimes, but its entries are shown even when zero, because
// zero is a real count and not a missing one.
std::vector<std::pair<const char*, int32_t>> Counters(const slotserverpb::GcInfo& info) {
  return {{"valid_data_num", info.valid_data_num()},
          {"valid_data_num_withoutsnap", info.valid_data_num_withoutsnap()},
          {"chunk_num_before_gc", info.chunk_num_before_gc()},
          {"chunk_num_after_gc", info.chunk_num_after_gc()},
          {"plan_move_data_num", info.plan_move_data_num()},
          {"plan_alloc_chunk_num", info.plan_alloc_chunk_num()},
          {"moved_data_num2hot", info.moved_data_num2hot()},
          {"moved_data_num2warm", info.moved_data_num2warm()},
          {"moved_data_num2cold", info.moved_data_num2cold()}};
}

// A region that needed no GC shows its end time whatever the value; a finished one shows it only
// when set. In the other states, such as queueing or scanning, an end time in the reply is held
// back.
bool ShowsEndTime(const slotserverpb::GcInfo& info) {
  return info.gc_status() == slotserverpb::GcInfo::kStatusNotNeedGc ||
         (info.gc_status() == slotserverpb::GcInfo::kStatusDone && info.gc_end_time() != 0);
}

// A property tree stores its values as text, so numbers come out in quotes here, unlike in the
// compact JSON that boost::json writes.
std::string Indented(const pt::ptree& tree) {
  std::ostringstream text;
  pt::write_json(text, tree, true);
  return text.str();
}

// The rows of page `page` (from 1): [first, last).
std::pair<size_t, size_t> PageRange(size_t count, int page) {
  // For 120000 rows, page 3 starts at 2 * 50000 = 100000 and would end at 150000, which the next
  // line cuts to 120000. A page below 1 is treated as page 1. The cast comes before the
  // multiplication, so the product is computed in size_t.
  const size_t first = static_cast<size_t>(std::max(page, 1) - 1) * StartGc::kPageRows;
  // Both ends are limited to `count`, so a page past the end gives an empty range and never an
  // index outside the rows.
  return {std::min(first, count), std::min(first + StartGc::kPageRows, count)};
}

// Sums of the valid data (4 KB units) of each row's current GC, else of its last.
std::pair<int64_t, int64_t> ValidData(const std::vector<GcInfoTuple>& rows) {
  int64_t valid = 0;
  int64_t without_snap = 0;
  for (const GcInfoTuple& row : rows) {
    const slotserverpb::GetGcInfoResponse& reply = ReplyOf(row);
    // One of the two GCs is counted per row, since adding both would count the region's data
    // twice. With 200 units in the current GC and 300 in the last, 200 are added; with 0 and 300,
    // 300 are added.
    const bool current = reply.cur_info().valid_data_num() != 0;
    // When both counts are zero the row adds nothing, and its count without snapshots is passed
    // over as well.
    if (!current && reply.last_info().valid_data_num() == 0) continue;
    const slotserverpb::GcInfo& info = current ? reply.cur_info() : reply.last_info();
    valid += info.valid_data_num();
    without_snap += info.valid_data_num_withoutsnap();
    TARN_LOG(qz_logger, debug) << (current ? "cur" : "last") << " info region_sn:" << RequestOf(row).region_sn()
                               << " valid_data_num:" << info.valid_data_num()
                               << ", valid_data_num_withoutsnap:" << info.valid_data_num_withoutsnap();
  }
  return {valid, without_snap};
}

}  // namespace

// ---- gathering ----

common::Error StartGc::GetRegionId(long region_sn, std::string* region_id) {
  // This index goes from region_sn to region id, the opposite direction to the records that
  // ReadRegionRecord reads by id.
  const std::string key = std::string(keys::kRegionSn) + std::to_string(region_sn);
  try {
    // Turned into an ordinary error by the catch below, so a missing client does not reach the
    // caller as an exception.
    if (!client_) throw std::runtime_error("no coordinator client");
    const coord::RangeResult read = client_->kv()->Get(ToBytes(key), {}).Get();
    if (!read.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "GetRegionId key:" << key << ",err code:" << read.error.Code() << ",err msg:" << read.error.Message();
      // The coordinator's own code and text are passed on, whereas ReadRegionRecord replaces them
      // with one fixed code.
      return common::Error(read.error.Code(), read.error.Message().c_str());
    }
    if (read.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "GetRegionId key:" << key << " not exist.";
      // A missing entry is a success that leaves *region_id untouched. Callers start with an empty
      // string, so such a region still appears in the output, with an empty id.
      return common::Error();
    }
    for (const coord::KeyValue& kv : read.kvs) *region_id = kv.value.string();
    TARN_LOG(qz_logger, debug) << "GetRegionId key:" << key << ", region id:" << *region_id;
    return common::Error();
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetRegionId key: " << key << " exception:" << e.what();
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
  }
}

// Follows the same path as NotifySlotServerStartGC, from placement through CallSlotServer, but
// keeps the reply. *rows changes only on success, which lets GetPoolGcInfo ignore the failure of a
// single region.
common::Error StartGc::NotifySlotServerGetGCInfo(long region_sn, std::vector<GcInfoTuple>* rows,
                                                 const std::string& region_id) {
  int slot = 0;
  uint32_t space_id = 0;
  std::string slot_server;
  SpaceConfig config;
  const common::Error placed = PlaceRegion(region_sn, &slot, &space_id, &slot_server, &config);
  if (!placed.Ok()) return placed;
  // The request is stored in the row later, because the rendering takes pool, slot and region_sn
  // from it instead of looking them up again.
  slotserverpb::GetGcInfoRequest request;
  request.set_pool_id(config.meta_pool_id);
  request.set_slot_sn(slot);
  request.set_region_sn(region_sn);
  TARN_LOG(qz_logger, debug) << "Get gc info space_id:" << space_id << ", meta pool_id:" << config.meta_pool_id
                             << ", slot:" << slot << ", region_sn:" << region_sn << ", slotserver:" << slot_server;
  slotserverpb::GetGcInfoResponse response;
  const std::string head = "Assign region:" + std::to_string(region_sn) + " to slotserver:" + slot_server +
                           ", get GC info failed";
  const std::string where = "space_id:" + std::to_string(space_id) + ", meta pool_id:" +
                            std::to_string(config.meta_pool_id) + ", slot:" + std::to_string(slot);
  // A missing stub is logged as an error, a failed or refused call only as a warning. The lambdas
  // refer to `head` and `where` in this frame, so those must outlive the call below.
  const SlotServerCallLog log{
      true, false, [&](const std::string& text) { return head + "," + text + where; },
      [&](int32_t code, const std::string& msg) {
        return head + ", err code:" + std::to_string(code) + ",err msg:" + msg + ", " + where;
      }};
  const common::Error called = CallSlotServer(
      slot_server, log,
      [&](slotserverpb::GcService_Stub* stub, rpc::Controller* cntl) -> const slotserverpb::ResponseHeader& {
        stub->GetGcInfo(cntl, &request, &response, nullptr);
        return response.header();
      });
  if (!called.Ok()) return called;
  TARN_LOG(qz_logger, debug) << "Get region:" << region_sn << " gc info from slotserver:" << slot_server
                             << " success.";
  // The space id comes from the region map through PlaceRegion, so it is the region's recorded
  // space even when the caller asked by region.
  rows->emplace_back(request, slot_server, response, region_id, static_cast<int>(space_id));
  return common::Error();
}

// Gathers in three passes: list the region numbers of the space, read the id of each from the
// coordinator, then ask the slot servers one region at a time. The cost grows with the number of
// regions, and even a request for a single page gathers them all.
common::Error StartGc::GetPoolGcInfo(int space_id, std::vector<GcInfoTuple>* rows) {
  std::vector<std::string> slot_servers;
  std::vector<std::string> gc_servers;
  // Comes first so that servers whose stubs were dropped earlier have one again before the regions
  // are asked for.
  const common::Error ready = GetSlotServerAndGcServer(&slot_servers, &gc_servers);
  if (!ready.Ok()) return ready;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  if (space_mgr == nullptr) return common::Error(error::kQzSpaceNotFound, "space not found");
  // The set gives each region once and in ascending order, so no region is asked for twice.
  std::set<int64_t> region_sns;
  const common::Error listed = space_mgr->ListSpaceRegions(static_cast<uint32_t>(space_id), &region_sns);
  if (!listed.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "ListSpaceRegions failed, err msg:" << listed.Message() << ", code:" << listed.Code();
    return listed;
  }
  if (region_sns.empty()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "space_id:" << space_id << " no region exists, no need to get GC info";
    return common::Error(error::kQzNoGcInfoNeedToGet, "No region exists, no need to get GC info");
  }
  std::vector<std::pair<int64_t, std::string>> regions;
  for (int64_t region_sn : region_sns) {
    std::string region_id;
    const common::Error read = GetRegionId(region_sn, &region_id);
    // One unreadable id ends the whole gathering, unlike a failing slot server. As all ids are
    // read before any slot server is asked, *rows is still unchanged at this point.
    if (!read.Ok()) return read;
    regions.emplace_back(region_sn, std::move(region_id));
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Cmd get space gc info, input space_id:" << space_id << " region size:" << regions.size();
  // A slot server that fails only leaves its regions out; the log names it.
  for (const auto& [region_sn, region_id] : regions) NotifySlotServerGetGCInfo(region_sn, rows, region_id);
  // Page boundaries depend on this order. The sort covers the whole list, including rows the
  // caller may already have had in it.
  std::sort(rows->begin(), rows->end(), [](const GcInfoTuple& a, const GcInfoTuple& b) {
    return RequestOf(a).region_sn() < RequestOf(b).region_sn();
  });
  // Success does not promise any row: when every slot server failed, the list is simply empty and
  // the renderers have to cope with that.
  return common::Error();
}

// Starts from the region id, so the stored record has to be read to learn region_sn, which the
// region map and the slot servers use.
common::Error StartGc::GetRegionGcInfo(const std::string& region_id, std::vector<GcInfoTuple>* rows) {
  std::vector<std::string> slot_servers;
  std::vector<std::string> gc_servers;
  const common::Error ready = GetSlotServerAndGcServer(&slot_servers, &gc_servers);
  if (!ready.Ok()) return ready;
  slotmasterpb::RegionStatus record;
  const common::Error read = ReadRegionRecord(region_id, &record);
  if (!read.Ok()) return read;
  // The id shown in the row is the one inside the stored record, not the argument.
  return NotifySlotServerGetGCInfo(record.region_sn(), rows, record.region_id());
}

// Already has the number the slot servers need; the id is read only for display. A region without
// an id entry is therefore still asked for, while a failed read stops the request.
common::Error StartGc::GetRegionSnGcInfo(long region_sn, std::vector<GcInfoTuple>* rows) {
  std::vector<std::string> slot_servers;
  std::vector<std::string> gc_servers;
  const common::Error ready = GetSlotServerAndGcServer(&slot_servers, &gc_servers);
  if (!ready.Ok()) return ready;
  std::string region_id;
  const common::Error read = GetRegionId(region_sn, &region_id);
  if (!read.Ok()) return read;
  return NotifySlotServerGetGCInfo(region_sn, rows, region_id);
}

common::Error StartGc::GetPoolGcInfo(int space_id, bool json, int page, std::string* out) {
  std::vector<GcInfoTuple> rows;
  const common::Error gathered = GetPoolGcInfo(space_id, &rows);
  // The page is checked first, against no row when the gathering failed.
  if (!gathered.Ok()) rows.clear();
  // After a failed gathering the count is 0 and 0 / 50000 + 1 = 1, so page 1 passes and reports
  // the gathering's error, while page 2 is answered with the page error instead.
  if (const common::Error bad = CheckPage(rows.size(), page); !bad.Ok()) return bad;
  if (!gathered.Ok()) return gathered;
  return RenderPage(&rows, json, page, out);
}

// The highest page allowed is count / kPageRows + 1. With 120000 rows that is 3; with exactly
// 50000 rows it is 2, and page 2 is then valid but empty. An empty list accepts page 1.
common::Error StartGc::CheckPage(size_t count, int page) {
  // The test against 1 runs before the cast to an unsigned type. Page 0 would otherwise pass the
  // second comparison.
  if (page < 1 || static_cast<size_t>(page) > count / kPageRows + 1) {
    return common::Error(-1, ("input page not right, please check, total region count:" + std::to_string(count)).c_str());
  }
  return common::Error();
}

// Checks the page itself, so it can be called directly with rows that were gathered elsewhere;
// GetPoolGcInfo has made the same check by then and simply passes it again.
common::Error StartGc::RenderPage(std::vector<GcInfoTuple>* rows, bool json, int page, std::string* out) {
  if (const common::Error bad = CheckPage(rows->size(), page); !bad.Ok()) return bad;
  // The two forms treat *out differently: the JSON form replaces its content, the text form
  // appends to it. Callers should pass an empty string if they want the same behaviour from both.
  json ? GCInfo2Json(out, rows, page) : GCInfo2String(out, rows, page);
  return common::Error();
}

common::Error StartGc::GetRegionGcInfo(const std::string& region_id, bool json, std::string* out) {
  std::vector<GcInfoTuple> rows;
  const common::Error gathered = GetRegionGcInfo(region_id, &rows);
  if (!gathered.Ok()) return gathered;
  // A successful gathering leaves exactly one row here, so page 1 holds everything and no page
  // check is needed.
  json ? GCInfo2Json(out, &rows, 1) : GCInfo2String(out, &rows, 1);
  return common::Error();
}

common::Error StartGc::GetRegionSnGcInfo(long region_sn, bool json, std::string* out) {
  std::vector<GcInfoTuple> rows;
  const common::Error gathered = GetRegionSnGcInfo(region_sn, &rows);
  if (!gathered.Ok()) return gathered;
  json ? GCInfo2Json(out, &rows, 1) : GCInfo2String(out, &rows, 1);
  return common::Error();
}

// The total covers the regions whose slot server answered. Regions left out by GetPoolGcInfo are
// missing from the sum, and the output does not say so.
common::Error StartGc::GetSpaceRegionsValidDataVolume(int space_id, bool json, std::string* out) {
  std::vector<GcInfoTuple> rows;
  const common::Error gathered = GetPoolGcInfo(space_id, &rows);
  if (!gathered.Ok()) return gathered;
  json ? ValidDataVolume2Json(out, &rows) : ValidDataVolume2String(out, &rows);
  return common::Error();
}

// Gathers the rows and passes them to the overload below, which does no remote call and can also
// be used on rows that are already at hand.
common::Error StartGc::GetGcStaticsInfo(int space_id, bool json, std::string* out) {
  std::vector<GcInfoTuple> rows;
  const common::Error gathered = GetPoolGcInfo(space_id, &rows);
  if (!gathered.Ok()) return gathered;
  return GetGcStaticsInfo(space_id, json, rows, out);
}

common::Error StartGc::GetGcStaticsInfo(int space_id, bool json, std::vector<GcInfoTuple>& rows, std::string* out) {
  int64_t valid = 0;
  int64_t chunks = 0;
  float data_rate = 0;
  for (const GcInfoTuple& row : rows) {
    const slotserverpb::GcInfo& last = ReplyOf(row).last_info();
    // Only finished GCs count, because the chunk count after GC is taken from the same record.
    // Regions that are queued, running or failed add to none of the figures.
    if (last.gc_status() != slotserverpb::GcInfo::kStatusDone) continue;
    valid += last.valid_data_num();
    // Every finished region adds one to its chunk count, so with counts that are not negative the
    // sum is zero only when no region has finished.
    chunks += static_cast<int64_t>(last.chunk_num_after_gc()) + 1;
    // A region of unknown size says nothing about the rate.
    const int64_t size = ReplyOf(row).region_size();
    // Adds the region's valid bytes divided by its size: 131072 units of 4096 bytes in a region of
    // 1073741824 bytes add 0.5. The rates are summed over the regions, so two such regions give
    // 1.0.
    if (size != 0) data_rate = static_cast<float>(data_rate + double(last.valid_data_num()) * 4096.0 / double(size));
  }
  // Converts 4 KB units by 1/256 to MB, then divides by 128 and by the chunk count. For 65536
  // units in 4 chunks: 256, then 2, then 0.5. The test for zero avoids a division by zero when no
  // GC has finished.
  const double truly_rate = chunks == 0 ? 0.0 : double(valid) * (1.0 / 256) * (1.0 / 128) / double(chunks);
  if (json) {
    boost::json::object stats;
    stats["space_id"] = space_id;
    // Integer division drops the remainder: 1000 units give 3 and anything below 256 gives 0,
    // although the rates still count those units.
    stats["valid_data_num (MB)"] = valid / 256;
    stats["chunk_num"] = chunks;
    // Widened explicitly to double, so the JSON may show more digits than the text form prints for
    // the same float.
    stats["data_rate"] = static_cast<double>(data_rate);
    stats["data_truly_rate"] = truly_rate;
    boost::json::object all;
    all["gcstatics"] = std::move(stats);
    *out = boost::json::serialize(all);
  } else {
    pt::ptree tree;
    tree.put("space_id", space_id);
    tree.put("valid_data_num (MB)", valid / 256);
    tree.put("chunk_num", chunks);
    tree.put("data_rate", data_rate);
    tree.put("data_truly_rate", truly_rate);
    *out = Indented(tree);
  }
  return common::Error();
}

namespace {

// The registrations under the GC-server prefix as (address, word) pairs; the coordinator's error
// text in *out on failure.
common::Error GcServerRegistrations(coord::Client* client, std::vector<std::pair<std::string, std::string>>* servers,
                                    std::string* out) {
  // Errors are reported twice, as the returned error and as readable text in *out, so a console
  // that prints only *out still shows the cause.
  try {
    if (client == nullptr) throw std::runtime_error("no coordinator client");
    const coord::RangeResult read =
        client->kv()->Get(ToBytes(keys::kRegisterGcServer), {coord::OpOption::WithPrefix()}).Get();
    if (!read.error.Ok()) {
      *out = "Get gcservers from coodinator failed, error code:" + std::to_string(read.error.Code()) +
             ", msg=" + read.error.Message() + ".\n";
      return common::Error(read.error.Code(), read.error.Message().c_str());
    }
    // Takes every registration whatever its word, in contrast to ActiveServers, so the view also
    // shows the servers that GC starts would not count.
    for (const coord::KeyValue& kv : read.kvs) {
      // A key that cannot be parsed is listed with an empty address rather than dropped, so its
      // state remains visible.
      servers->emplace_back(get_gcserver_ip_port_from_key(kv.key.string()).value_or(""), kv.value.string());
    }
    return common::Error();
  } catch (const std::exception& e) {
    *out = std::string("Get gcservers from coodinator failed: ") + e.what() + ".\n";
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
  }
}

}  // namespace

// On failure *out already holds the plain error text from GcServerRegistrations, not JSON, so
// callers must check the returned error before parsing it.
common::Error StartGc::GetGcViewJson(std::string* out) {
  std::vector<std::pair<std::string, std::string>> servers;
  const common::Error read = GcServerRegistrations(client_.get(), &servers, out);
  if (!read.Ok()) return read;
  boost::json::array list;
  // The ids number the servers from 0 in the order of this one read. They are not stored, so the
  // same server can have another id after a registration comes or goes.
  uint64_t id = 0;
  for (const auto& [address, status] : servers) {
    boost::json::object server;
    server["gc_server_id"] = id++;
    server["gc_server_ip"] = address;
    server["gc_server_status"] = status;
    boost::json::object element;
    element["gcserver"] = std::move(server);
    list.push_back(std::move(element));
  }
  boost::json::object all;
  // Without any registration the result is still a complete document with an empty "gcservers"
  // list.
  all["gcservers"] = std::move(list);
  *out = boost::json::serialize(all);
  return common::Error();
}

// Appends one indented document per server, so the result as a whole is a sequence of documents
// and not a single one. Without any registration *out stays as it was; on failure it has been
// replaced by the error text.
common::Error StartGc::GetGcView(std::string* out) {
  std::vector<std::pair<std::string, std::string>> servers;
  const common::Error read = GcServerRegistrations(client_.get(), &servers, out);
  if (!read.Ok()) return read;
  uint64_t id = 0;
  for (const auto& [address, status] : servers) {
    pt::ptree tree;
    tree.put("gc_server_id", id++);
    tree.put("gc_server_ip", address);
    tree.put("gc_server_status", status);
    *out += Indented(tree);
  }
  return common::Error();
}

// ---- rendering ----

void StartGc::CopyGcInfo(const slotserverpb::GcInfo& info, const std::string& key, pt::ptree* tree) {
  // Attached to the tree at the end in every case, so the key appears even when there is no GC to
  // describe.
  pt::ptree child;
  // A join time of zero means that the region has no such GC. Every field is skipped then, since
  // the defaults would read like real values.
  if (info.gc_join_queue_time() != 0) {
    child.put("gc_server", info.host());
    child.put("gc_join_queue_time", TimeText(info.gc_join_queue_time()));
    for (const auto& [name, value] : StartTimes(info)) {
      // An unset time would print as the epoch date, so a step that was not reached is left out.
      if (value != 0) child.put(name, TimeText(value));
    }
    child.put("gc_status", StatusWord(info.gc_status()));
    if (ShowsEndTime(info)) child.put("gc_end_time", TimeText(info.gc_end_time()));
    child.put("gc_level", LevelWord(info.level(), false));
    for (const auto& [name, value] : Counters(info)) child.put(name, std::to_string(value));
  }
  // add_child appends and does not replace an existing entry, so each key should be used once per
  // tree; GCInfo2String uses "cur_info" and "last_info".
  tree->add_child(key, child);
}

// The JSON counterpart of CopyGcInfo: times stay as seconds and counters as numbers, so programs
// need not parse dates or depend on a time zone.
void StartGc::CopyGcInfoJson(const slotserverpb::GcInfo& info, boost::json::object* object) {
  // Leaves the object empty; GCInfo2Json then stores it as an empty object, so readers find the
  // key in either case.
  if (info.gc_join_queue_time() == 0) return;
  (*object)["gc_server"] = info.host();
  (*object)["gc_join_queue_time"] = info.gc_join_queue_time();
  for (const auto& [name, value] : StartTimes(info)) {
    if (value != 0) (*object)[name] = value;
  }
  (*object)["gc_status"] = StatusWord(info.gc_status());
  if (ShowsEndTime(info)) (*object)["gc_end_time"] = info.gc_end_time();
  (*object)["gc_level"] = LevelWord(info.level(), true);
  // The loop above skips a start time of zero. This puts the key back with 0, so JSON readers can
  // count on gc_start_time for every GC that joined the queue, while the other start times remain
  // optional.
  if (!object->contains("gc_start_time")) (*object)["gc_start_time"] = info.gc_start_time();
  for (const auto& [name, value] : Counters(info)) (*object)[name] = value;
}

void StartGc::GCInfo2Json(std::string* out, std::vector<GcInfoTuple>* rows, int page) {
  // *out is left alone, so for an empty list the caller sees whatever was in it before and not an
  // empty document.
  if (rows->empty()) return;
  boost::json::array infos;
  // Does not reject a bad page; that is the job of CheckPage. A page past the end gives an empty
  // "gcinfos" list.
  const auto [first, last] = PageRange(rows->size(), page);
  for (size_t i = first; i < last; ++i) {
    const GcInfoTuple& row = (*rows)[i];
    boost::json::object info;
    info["space_id"] = std::get<4>(row);
    info["meta_pool_id"] = RequestOf(row).pool_id();
    info["slot_sn"] = RequestOf(row).slot_sn();
    info["region_id"] = std::get<3>(row);
    info["region_sn"] = RequestOf(row).region_sn();
    info["slot_server"] = std::get<1>(row);
    info["region_size"] = ReplyOf(row).region_size();
    boost::json::object cur;
    // Filled before it is moved into the row's object, and either GC may come back empty when the
    // region has none.
    CopyGcInfoJson(ReplyOf(row).cur_info(), &cur);
    info["cur_info"] = std::move(cur);
    boost::json::object last_info;
    CopyGcInfoJson(ReplyOf(row).last_info(), &last_info);
    info["last_info"] = std::move(last_info);
    boost::json::object element;
    element["gcinfo"] = std::move(info);
    infos.push_back(std::move(element));
  }
  boost::json::object all;
  all["gcinfos"] = std::move(infos);
  *out = boost::json::serialize(all);
}

// Appends one indented document per row to *out. An empty list or an empty page therefore adds
// nothing, and no separate test is needed.
void StartGc::GCInfo2String(std::string* out, std::vector<GcInfoTuple>* rows, int page) {
  const auto [first, last] = PageRange(rows->size(), page);
  for (size_t i = first; i < last; ++i) {
    const GcInfoTuple& row = (*rows)[i];
    pt::ptree tree;
    tree.put("space_id", std::to_string(std::get<4>(row)));
    tree.put("meta_pool_id", std::to_string(RequestOf(row).pool_id()));
    tree.put("slot_sn", std::to_string(RequestOf(row).slot_sn()));
    tree.put("region_id", std::get<3>(row));
    tree.put("region_sn", std::to_string(RequestOf(row).region_sn()));
    tree.put("slot_server", std::get<1>(row));
    tree.put("region_size", std::to_string(ReplyOf(row).region_size()));
    // Current GC before last one, matching the JSON form; both keys are written for every row,
    // with an empty child when there is no such GC.
    CopyGcInfo(ReplyOf(row).cur_info(), "cur_info", &tree);
    CopyGcInfo(ReplyOf(row).last_info(), "last_info", &tree);
    *out += Indented(tree);
  }
}

void StartGc::ValidDataVolume2Json(std::string* out, std::vector<GcInfoTuple>* rows) {
  // As in GCInfo2Json, an empty list leaves *out untouched, so it differs from a volume of "0 KB",
  // which means that regions answered without valid data.
  if (rows->empty()) return;
  const auto [valid, without_snap] = ValidData(*rows);
  boost::json::object volume;
  // ValidData counts units of 4 KB, so 300 units become "1200 KB". The unit is part of the text,
  // which makes the value a string even in JSON.
  volume["valid_data_volume"] = std::to_string(valid * 4) + " KB";
  volume["valid_data_volume_without_snap"] = std::to_string(without_snap * 4) + " KB";
  *out = boost::json::serialize(volume);
}

// Replaces *out with a single document, unlike GCInfo2String, because the result is one total for
// all rows.
void StartGc::ValidDataVolume2String(std::string* out, std::vector<GcInfoTuple>* rows) {
  if (rows->empty()) return;
  const auto [valid, without_snap] = ValidData(*rows);
  pt::ptree tree;
  tree.put("valid_data_volume", std::to_string(valid * 4) + " KB");
  tree.put("valid_data_volume_without_snap", std::to_string(without_snap * 4) + " KB");
  *out = Indented(tree);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
