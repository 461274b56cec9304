// The GC task table, task ids, GC-server clients and fan-outs; see gc_task_mgr.h.
#include "kv/tessaron/gc_task_mgr.h"

#include <pthread.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "common/assertion.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

GcTaskMgr::GcTaskMgr() : timer_(common::NewTimer()) {}

GcTaskMgr::~GcTaskMgr() {
  // The rounds scheduled in ScheduleNextQuery capture a plain this, so the timer has to be
  // finished before the members they use are destroyed.
  if (timer_) timer_->Join();
}

// A ring is created with its first record and later removed as a whole, so a ring in the table is
// never empty and its front() can be read without a check.
GcTaskMgr::Ring GcTaskMgr::NewRing(const GcTaskInfo& first) {
  Ring ring(kRingSize);
  ring.push_back(first);
  return ring;
}

// Keeps gcserver_queued_ equal to the number of records in the table that count as queued, per
// server. Whoever adds, drops or changes a record must call this with the record as it stands in
// the table: with false before the change and with true after it.
void GcTaskMgr::CountRecord(const GcTaskInfo& record, bool in) {
  if (!CountsAsQueued(record)) return;
  if (in) {
    ++gcserver_queued_[record.gc_server];
    return;
  }
  auto found = gcserver_queued_.find(record.gc_server);
  // Taking out a record that was never counted in would make the unsigned count wrap round, so a
  // missing entry or a zero count is treated as a broken invariant.
  TARN_ASSERT(found != gcserver_queued_.end() && found->second > 0);
  // An entry is removed when it reaches 0, so the map holds only servers with queued tasks and
  // does not grow with servers long gone.
  if (--found->second == 0) gcserver_queued_.erase(found);
}

void GcTaskMgr::AddRing(int64_t region_sn, const GcTaskInfo& first) {
  // emplace would silently keep an existing ring while the new record was still counted, and the
  // queue counts would drift from the table. The caller must also file the region under its server
  // in gcserver_regions_.
  TARN_ASSERT(region_tasks_.count(region_sn) == 0);
  region_tasks_.emplace(region_sn, NewRing(first));
  CountRecord(first, true);
}

void GcTaskMgr::PushRecord(Ring* ring, const GcTaskInfo& record) {
  // A push into a full ring displaces the front record, so that one is counted out first;
  // afterwards its server and status are no longer there to read.
  if (ring->full()) CountRecord(ring->front(), false);
  ring->push_back(record);
  CountRecord(record, true);
}

void GcTaskMgr::SetRecordState(GcTaskInfo* record, int32_t status, int32_t gc_level, int64_t version) {
  // The old state is counted out before the fields change. A task going from queued (0) to doing
  // (1) thus lowers its server's count by one, and a report that repeats the same state leaves the
  // count of a listed task as it was.
  CountRecord(*record, false);
  record->status = status;
  record->gc_level = gc_level;
  record->version = version;
  // Its server named it: whatever it was left out of before, it is in that server's hands now.
  record->unlisted = false;
  CountRecord(*record, true);
}

// Removes the records and their counts but leaves gcserver_regions_ alone; both callers,
// CleanGcServerTaskInfo and ForgetRegions, clean that map themselves. A region without a ring is
// simply skipped.
void GcTaskMgr::EraseRing(int64_t region_sn) {
  auto found = region_tasks_.find(region_sn);
  if (found == region_tasks_.end()) return;
  for (const GcTaskInfo& record : found->second) CountRecord(record, false);
  region_tasks_.erase(found);
}

// Tells whether taking the record in would push its server over the queue bound. It reads only the
// record's status and server, so callers can ask with a placeholder task id before taking a real
// one.
bool GcTaskMgr::QueueFull(const Ring* ring, const GcTaskInfo& record) const {
  if (record.status != 0) return false;
  // A full ring loses its front record to the push. If that record is a queued one of the same
  // server, one goes and one comes: a server at the bound stays at the bound, so the push is
  // allowed.
  if (ring != nullptr && ring->full() && CountsAsQueued(ring->front()) &&
      ring->front().gc_server == record.gc_server) {
    return false;
  }
  auto found = gcserver_queued_.find(record.gc_server);
  return found != gcserver_queued_.end() && found->second >= kMaxQueuedTasksPerGcServer;
}

// ---- task ids ----

common::Error GcTaskMgr::AssignTaskId(int64_t* task_id) {
  // Runs with mutex_ held by AddNewGcTask, so ids are handed out one at a time. Ids below
  // max_task_id_ are covered by the bound already stored and need no write.
  const int64_t next = current_task_id_ + 1;
  if (next < max_task_id_) {
    current_task_id_ = next;
    *task_id = next;
    return common::Error();
  }
  // Reached when the next id would equal the bound. If the bound and the block were both 1000, ids
  // up to 999 need no write; for id 1000 the bound 2000 is stored first, and then 1000 is handed
  // out.
  const int64_t bound = max_task_id_ + kTaskIdBlock;
  MasterDB* db = Tessaron::GetInstance()->master_db();
  const common::Error written =
      db != nullptr ? db->Put(keys::kCurrentMaxGcTaskId, std::to_string(bound)) : common::Error(-1, "no MasterDB");
  if (!written.Ok()) {
    // Handing the id out now would let the next leader, which resumes after the stored bound, hand it
    // out again.
    TARN_LOG(qz_logger, error) << "raise gc task id bound to " << bound << " failed, err:" << written
                               << ", gc task id " << next << " not handed out";
    return written;
  }
  // Memory follows only after the write has succeeded. After a failed write both counters are
  // unchanged, so the next call tries the same id and the same bound again.
  max_task_id_ = bound;
  current_task_id_ = next;
  *task_id = next;
  return common::Error();
}

// Resumes after the stored bound instead of the last id used, since the ids below it may have been
// handed out. This can skip numbers but does not repeat one.
bool GcTaskMgr::RestoreGcTaskId() {
  const std::string key = keys::kCurrentMaxGcTaskId;
  RegionServiceImpl* region_service = Tessaron::GetInstance()->region_service();
  // Prefers the region service's coordinator client and falls back to the manager's own when the
  // service or its client is absent.
  coord::Client* client = region_service != nullptr && region_service->client() != nullptr
                              ? region_service->client()
                              : client_.get();
  if (client == nullptr) {
    TARN_LOG(qz_logger, error) << "Restore  gc task id: failed, key:" << key << ", no coordinator client";
    return false;
  }
  int64_t current = 0;
  int64_t bound = 0;
  // Covers the coordinator call as well as the parsing: std::stoll throws on text that is not a
  // number or does not fit, and either case ends as a failed restore with the counters unchanged.
  try {
    coord::RangeResult read = client->kv()->Get(ToBytes(key), {}).Get();
    if (!read.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Restore  gc task id: failed, key:" << key << ", err code:" << read.error.Code()
                                 << ",err msg:" << read.error.Message();
      return false;
    }
    if (read.kvs.empty()) {
      // No stored value means that no id has been reserved yet, so the first id handed out is 1.
      current = 0;
      bound = kTaskIdBlock;
      TARN_LOG(qz_logger, info) << "Restore current gc task id:" << current << ", currentmax gc task id:" << bound
                                << ", show that:it's first tessaron";
    } else {
      current = std::stoll(read.kvs.front().value.string());
      // Checked by subtraction, because the sum in the next line would overflow a signed integer
      // for a value this close to the maximum.
      if (current > INT64_MAX - kTaskIdBlock) throw std::out_of_range("gc task id bound too large");
      // With a stored bound of 2000 and a block of 1000, current becomes 2000 and the new bound
      // 3000; the next id is 2001.
      bound = current + kTaskIdBlock;
      TARN_LOG(qz_logger, info) << "Restore current gc task id:" << current << ", current max gc task id:" << bound;
    }
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Restore gc task id from coordinator exption: " << e.what();
    return false;
  }
  MasterDB* db = Tessaron::GetInstance()->master_db();
  // The raised bound is stored before the counters are set. Were ids handed out first and the
  // write then failed, the next restore would start from the old bound and give them out again.
  if (db == nullptr || !db->Put(key, std::to_string(bound)).Ok()) return false;
  // The lock is taken only for the two assignments, so a slow coordinator does not hold up users
  // of the table. Both change together, as AssignTaskId compares one with the other.
  std::lock_guard<std::mutex> lock(mutex_);
  current_task_id_ = current;
  max_task_id_ = bound;
  return true;
}

int64_t GcTaskMgr::current_task_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_task_id_;
}

int64_t GcTaskMgr::max_task_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_task_id_;
}

// Starts the timer the listing rounds run on but schedules no round itself.
common::Error GcTaskMgr::Start() {
  const int status = timer_->Start();
  if (status != 0) {
    TARN_LOG(qz_logger, error) << "Start timer failed, error:" << status;
    return common::Error(status, "Start timer failed");
  }
  return common::Error();
}

// ---- the table ----

void GcTaskMgr::UpdateTaskInfo(int64_t region_sn, const std::string& gc_server, int64_t task_id,
                               slotmasterpb::ReportGcTaskStatusRequest_Status status, int gc_level,
                               int64_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string line = "Gc server:" + gc_server + " report task id:" + std::to_string(task_id) +
                           " region_sn:" + std::to_string(region_sn) + ", task status:" +
                           std::to_string(static_cast<int>(status)) + ", gc level:" + std::to_string(gc_level) +
                           ", version:" + std::to_string(version);
  // A report changes only a task handed to its sender and adds nothing: otherwise any GC server of a
  // space could fill the table with regions without end, or rewrite another server's tasks.
  auto found = region_tasks_.find(region_sn);
  if (found == region_tasks_.end()) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << line << ", but tessaron don't has this info, ignore it.";
    return;
  }
  // Remembers the first record with this id that belongs to another server, only to tell the two
  // refusals apart in the log.
  const GcTaskInfo* other = nullptr;
  for (GcTaskInfo& record : found->second) {
    if (record.task_id != task_id) continue;
    if (record.gc_server != gc_server) {
      if (other == nullptr) other = &record;
      // The search goes on after such a record, because a later one in the ring may match both the
      // id and the sender.
      continue;
    }
    // Changes the state through SetRecordState, so that the server's queue count follows the
    // report.
    SetRecordState(&record, static_cast<int32_t>(status), static_cast<int32_t>(gc_level), version);
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << line << " sucess.";
    return;
  }
  if (other != nullptr) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << line << ", but this task was handed to gc server:" << other->gc_server << ", ignore it.";
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << line << ", but don't find this task id, maybe this region over 5 gc task.";
}

// Drops everything recorded for a failed server. Its regions then have no ring, so the next
// AddNewGcTask for one of them chooses a server afresh.
void GcTaskMgr::CleanGcServerTaskInfo(const std::string& gc_server) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = gcserver_regions_.find(gc_server);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Gc server:" << gc_server
      << " already fault(gc server already kill itself) clean the gc task records, region size:"
      << (found == gcserver_regions_.end() ? 0 : found->second.size()) << ".";
  if (found == gcserver_regions_.end()) return;
  for (int64_t region_sn : found->second) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Gc server:" << gc_server
        << " already fault(gc server already kill itself) clean the region_sn:" << region_sn << " gc task records.";
    // EraseRing changes region_tasks_ and the queue counts but not the set being walked, so the
    // loop stays valid. The server's own entry is erased only after the loop.
    EraseRing(region_sn);
  }
  gcserver_regions_.erase(found);
}

// Groups the regions by the server that holds their tasks, so that each server can be told once.
// Groups are appended to out, and their order is that of a hash map.
void GcTaskMgr::GetNeedStopGcServersRegions(const std::vector<int64_t>& region_sns,
                                            std::vector<GCServersRegions>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_map<std::string, std::set<int64_t>> groups;
  for (int64_t region_sn : region_sns) {
    auto found = region_tasks_.find(region_sn);
    if (found == region_tasks_.end()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "region_sn:" << region_sn << " no gc task, skip it..";
      continue;
    }
    // The front record speaks for the whole ring, because all records of a region belong to one
    // server. The set sorts and removes duplicates: regions 7, 3 and 7 of one server come out as
    // 3, 7.
    groups[found->second.front().gc_server].insert(region_sn);
  }
  for (const auto& [server, regions] : groups) {
    std::string text;
    for (int64_t region_sn : regions) text += std::to_string(region_sn) + ",";
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "need stop gcserver:" << server << " these regions:" << text << ".";
    out->push_back(GCServersRegions{server, std::vector<int64_t>(regions.begin(), regions.end())});
  }
}

namespace {

// The region part of a listing's summary line: the first kLoggedListedRegions serial numbers, each
// followed by ",", then how many more the answer listed.
class ListedRegionsText {
 public:
  // Keeps the summary line short however long the answer is. With a limit of 2, regions 4, 5 and 6
  // give "4,5, and 1 more".
  void Add(int64_t region_sn) {
    if (shown_ < GcTaskMgr::kLoggedListedRegions) {
      text_ += std::to_string(region_sn) + ",";
      ++shown_;
    } else {
      ++left_out_;
    }
  }
  std::string Text() const {
    return left_out_ == 0 ? text_ : text_ + " and " + std::to_string(left_out_) + " more";
  }

 private:
  std::string text_;
  size_t shown_ = 0;
  size_t left_out_ = 0;
};

}  // namespace

// Merges one server's listing into the table: known tasks get their new state, tasks missing from
// the table are added if the master holds their region, and queued tasks the server no longer
// lists stop counting. The response is taken by value so that the completion can hand it over
// without a copy.
void GcTaskMgr::UpdateGcServerTaskInfo(const std::string& gc_server, gcservicepb::ListGCJobsResponse response,
                                       int64_t query_id) {
  // Looked up before the table is locked: the space model needs no table lock, and an answer may list
  // many regions. A deletion that forgets regions meanwhile makes the merge look again under the lock.
  const uint64_t forgets = forgets_.load();
  // Fills one flag per listed task, at the same index, telling whether the master holds the task's
  // region. It assigns the vector anew, so it can run a second time.
  auto look_up = [&response](std::vector<bool>* held) {
    held->assign(static_cast<size_t>(response.task_infos_size()), false);
    for (int i = 0; i < response.task_infos_size(); ++i) (*held)[i] = RegionHeld(response.task_infos(i).region_sn());
  };
  std::vector<bool> held;
  look_up(&held);

  std::lock_guard<std::mutex> lock(mutex_);
  // ForgetRegions raises the counter under this same mutex. An unchanged counter means that no
  // deletion has passed through since the first look-up, and one that is still to come will erase
  // whatever is added here. A changed one makes the flags stale, and a deleted region could
  // otherwise get a ring back.
  if (forgets_.load() != forgets) look_up(&held);
  // Set even when the answer lists no task: an idle server has answered too, and AddNewGcTask
  // waits for exactly that before it gives out new regions.
  gcserver_responded_[gc_server] = true;
  ListedRegionsText regions_text;
  size_t not_held = 0;
  size_t of_others = 0;
  // The lister's records this answer names, bounded by the table (not by the answer).
  std::set<std::pair<int64_t, int64_t>> named;
  for (int i = 0; i < response.task_infos_size(); ++i) {
    const gcservicepb::GcTaskInfo& task = response.task_infos(i);
    regions_text.Add(task.region_sn());
    // The last field stamps the record with this listing, which keeps a second answer to the same
    // query from counting it out.
    const GcTaskInfo record{task.task_id(), gc_server, static_cast<int32_t>(task.status()),
                            static_cast<int32_t>(task.gc_level()), task.version(), query_id};
    // A lambda, so the long text is put together where a log statement uses it and not for each
    // listed task up front.
    auto line = [&] {
      return "ListGCJobs query id:" + std::to_string(query_id) + " space id: " + std::to_string(response.space_id()) +
             " gc server:" + gc_server + " report task id:" + std::to_string(task.task_id()) +
             " region_sn:" + std::to_string(task.region_sn()) +
             ", task status:" + std::to_string(static_cast<int>(task.status())) +
             " gc_level:" + std::to_string(static_cast<int>(task.gc_level()));
    };
    auto found = region_tasks_.find(task.region_sn());
    if (found == region_tasks_.end()) {
      // The refill after a change of leader ties a region without records to its lister; only a region
      // the master holds, or made-up ones would grow the table without end. The queue bound does not
      // apply: leaving out a task the server runs would let the region go to a second server.
      if (!held[i]) {
        ++not_held;
        continue;
      }
      AddRing(task.region_sn(), record);
      // Has to go with AddRing: the region set is what measures the server's load and what its
      // fault cleaning walks through. Without it the ring would outlive the server.
      gcserver_regions_[gc_server].insert(task.region_sn());
      named.emplace(task.region_sn(), task.task_id());
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << line() << ", task_info.gc_level:" << record.gc_level << ", version:" << record.version;
      continue;
    }
    Ring& ring = found->second;
    if (ring.front().gc_server != gc_server) {
      // Another server's region: a listing neither rewrites its tasks nor files the region under the
      // lister, whose fault would then erase that server's ring.
      ++of_others;
      continue;
    }
    gcserver_regions_[gc_server].insert(task.region_sn());
    GcTaskInfo* match = nullptr;
    // Matched by task id and server together, since a task is updated only for the server it was
    // handed to.
    for (GcTaskInfo& existing : ring) {
      if (existing.task_id == record.task_id && existing.gc_server == gc_server) {
        match = &existing;
        break;
      }
    }
    if (match != nullptr) {
      SetRecordState(match, record.status, record.gc_level, record.version);
      // Answers can arrive out of order. If the answer to query 8 was merged first, a late one to
      // query 7 leaves the mark at 8.
      match->listing = std::max(match->listing, query_id);
      named.emplace(task.region_sn(), task.task_id());
      if (record.status != 0) {
        TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
            << line() << ", task_info_item.gc_level:" << match->gc_level << ", version:" << match->version;
      } else {
        TARN_LOG_LIMIT(qz_logger, debug, kRequestLogWindowS, kRequestLogLines)
            << line() << ", task_info_item.gc_level:" << match->gc_level << ", version:" << match->version;
      }
      continue;
    }
    // Known tasks were updated above whether or not the region is still held; only adding a new
    // record needs a held region.
    if (!held[i]) {
      ++not_held;
      continue;
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << line() << ", task_info.gc_level:" << record.gc_level << ", version:" << record.version << ", add it.";
    PushRecord(&ring, record);
    // Added after the push, so UncountUnlisted sees the new record as listed.
    named.emplace(task.region_sn(), task.task_id());
  }
  // Only the latest listing's answer: an older one may predate tasks that reached the server since.
  size_t uncounted = 0;
  // An answer to an older listing still updates the table but takes nothing out of the queue
  // counts. Query id 0 never does, so a merge that belongs to no listing cannot count tasks out
  // either.
  if (query_id != 0 && query_id == listing_query_id_) {
    uncounted = UncountUnlisted(gc_server, query_id, named);
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "ListGCJobs query id:" << query_id << " list space id:" << response.space_id() << " gc server:" << gc_server
      << " gc jobs return " << response.task_infos_size() << " tasks, regions:" << regions_text.Text();
  if (not_held + of_others > 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "ListGCJobs query id:" << query_id << " gc server:" << gc_server << " listed tasks the table does not take: "
        << not_held << " of regions the master does not hold, " << of_others << " of regions of other gc servers.";
  }
  if (uncounted > 0) {
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "ListGCJobs query id:" << query_id << " gc server:" << gc_server << " no longer lists " << uncounted
        << " queued gc task(s) handed out before the query, they no longer count as its queue.";
  }
}

// Runs with mutex_ held. It keeps the records and only stops counting them as queued, which frees
// room under the server's queue bound; if the server names such a task later, SetRecordState
// counts it again.
size_t GcTaskMgr::UncountUnlisted(const std::string& gc_server, int64_t query_id,
                                  const std::set<std::pair<int64_t, int64_t>>& listed) {
  auto regions = gcserver_regions_.find(gc_server);
  if (regions == gcserver_regions_.end()) return 0;
  size_t uncounted = 0;
  for (int64_t region_sn : regions->second) {
    auto found = region_tasks_.find(region_sn);
    if (found == region_tasks_.end()) continue;
    // For listing 8, a queued record stamped 7 that the answer does not name is counted out. One
    // stamped 8 is left alone, because it was handed out after that round began or was named by
    // another answer to it.
    for (GcTaskInfo& record : found->second) {
      // A task handed out since the listing was sent may not have reached its server when it answered;
      // one an answer to that listing named is in its queue, whatever a second answer says.
      if (record.gc_server != gc_server || !CountsAsQueued(record) || record.listing >= query_id ||
          listed.count({region_sn, record.task_id}) != 0) {
        continue;
      }
      // Has to come before the flag is set: CountRecord must see the record in the state in which
      // it was counted in.
      CountRecord(record, false);
      record.unlisted = true;
      ++uncounted;
    }
  }
  return uncounted;
}

void GcTaskMgr::ForgetRegions(const std::vector<int64_t>& region_sns) {
  // Region by region, unlike a server's fault: a deleted region's records would otherwise stay, and
  // keep counting towards its server's load, until that server fails.
  std::lock_guard<std::mutex> lock(mutex_);
  // Raised under mutex_, so that a merge which looked its regions up before this deletion notices
  // it once it gets the lock and looks again.
  forgets_.fetch_add(1);
  for (int64_t region_sn : region_sns) {
    auto found = region_tasks_.find(region_sn);
    if (found == region_tasks_.end()) continue;
    for (const GcTaskInfo& record : found->second) {
      auto regions = gcserver_regions_.find(record.gc_server);
      // Records of one ring share a server, so the first of them usually removes the region, and
      // possibly the server's whole entry. The records after it then find nothing left to do.
      if (regions == gcserver_regions_.end()) continue;
      regions->second.erase(region_sn);
      // Empty sets are removed, so a server without regions does not stay in the table.
      // AddNewGcTask reads a missing entry as a load of 0.
      if (regions->second.empty()) gcserver_regions_.erase(regions);
    }
    // Comes after the loop, which still needs the ring's records to find the servers.
    EraseRing(region_sn);
  }
}

// Called with mutex_ held. An empty set would yield true, but AddNewGcTask has turned that case
// away before it asks.
bool GcTaskMgr::ReturnFirstResponse(uint32_t space_id, const std::set<std::string>& gc_servers) {
  for (const std::string& server : gc_servers) {
    if (gcserver_responded_.count(server) == 0) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "space id:" << space_id << " gc server:" << server << " do NOT return ListGCJobs result.";
      return false;
    }
  }
  return true;
}

// Returns a copy made under the lock, oldest record first, so the caller can read it while the
// table moves on. An unknown region gives an empty vector.
std::vector<GcTaskInfo> GcTaskMgr::RegionTasks(int64_t region_sn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = region_tasks_.find(region_sn);
  if (found == region_tasks_.end()) return {};
  return std::vector<GcTaskInfo>(found->second.begin(), found->second.end());
}

std::set<int64_t> GcTaskMgr::GcServerRegions(const std::string& gc_server) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = gcserver_regions_.find(gc_server);
  return found == gcserver_regions_.end() ? std::set<int64_t>() : found->second;
}

bool GcTaskMgr::Responded(const std::string& gc_server) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gcserver_responded_.count(gc_server) != 0;
}

size_t GcTaskMgr::QueuedTasks(const std::string& gc_server) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = gcserver_queued_.find(gc_server);
  return found == gcserver_queued_.end() ? 0 : found->second;
}

GcTaskMgr::TableSize GcTaskMgr::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  TableSize size;
  size.rings = region_tasks_.size();
  for (const auto& entry : region_tasks_) size.records += entry.second.size();
  size.servers = gcserver_regions_.size();
  return size;
}

// The sizes of the tables keyed by server address, under the members' own names, so that growth
// can be traced to one of them.
std::map<std::string, size_t> GcTaskMgr::server_table_sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {{"gcserver_regions_", gcserver_regions_.size()},
          {"gcserver_responded_", gcserver_responded_.size()},
          {"gcserver_queued_", gcserver_queued_.size()},
          {"gc_stubs_", gc_stubs_.size()}};
}

// A region counts as held when the space model places it in a slot; without a space manager none
// does. AddNewGcTask calls this with mutex_ held, so the look-up behind it must not need that
// mutex.
bool GcTaskMgr::RegionHeld(int64_t region_sn) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  int slot = 0;
  return space_mgr != nullptr && space_mgr->QueryRegionSlot(region_sn, &slot);
}

// ---- GC-server clients ----

common::Error GcTaskMgr::CreateGCStub(const std::string& gc_server, std::shared_ptr<GcStub>* stub) {
  auto created = std::make_shared<GcStub>(gc_server);
  rpc::ChannelOptions options;
  options.protocol = "baidu_std";
  // Init lowers the time-outs in options to the configured ones, so there is no point in setting
  // them here.
  const common::Error err = created->Init(gc_server, options);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "Init gc server stub failed , gc server:" << gc_server << " , error no:" << err
                               << ", desc: " << error::GetErrorMessage(err.Code());
    return err;
  }
  TARN_LOG(qz_logger, info) << "create gcserver stub success, gc server:" << gc_server;
  *stub = created;
  // Only an opened client is cached. After a failure nothing is stored, and the next call for the
  // same server tries to open the channel again.
  gc_stubs_.insert(gc_server, created);
  return common::Error();
}

common::Error GcTaskMgr::GetGCStub(const std::string& gc_server, std::shared_ptr<GcStub>* stub) {
  // Finding and creating are two separate steps, so two threads asking for a new server at once
  // may each create a client; each goes on with the one it got.
  if (gc_stubs_.find(gc_server, *stub)) {
    TARN_LOG(qz_logger, debug) << "GetGCStub successfuly, GC server:" << gc_server;
    return common::Error();
  }
  return CreateGCStub(gc_server, stub);
}

common::Error GcTaskMgr::CallGCServerListGCJobs(const std::string& gc_server, int64_t query_id) {
  std::shared_ptr<GcStub> stub;
  const common::Error err = GetGCStub(gc_server, &stub);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "get gcserver client failed query_id:" << query_id << ", gc server: " << gc_server
                               << ", err=" << err;
    return err;
  }
  // The completion gets a weak reference, so an answer that comes late does not keep a replaced
  // manager alive. This needs the manager to be owned by a shared_ptr: otherwise the reference is
  // empty and the answers are dropped.
  stub->QueryGcServerTasks(query_id, weak_from_this());
  return common::Error();
}

common::Error GcTaskMgr::CallGCServerQueryGcTasks(const std::string& gc_server, QueryGcTaskContext* ctx) {
  std::shared_ptr<GcStub> stub;
  const common::Error err = GetGCStub(gc_server, &stub);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "get gcserver client failed gc server: " << gc_server << ", err=" << err;
    // An error from here means that no call was started and no completion will run, so the caller
    // has to count this server down itself.
    return err;
  }
  stub->QueryGcTasks(ctx);
  return common::Error();
}

common::Error GcTaskMgr::CallGCServerStopAlljobs(const std::string& gc_server, StopAllGcContext* ctx) {
  std::shared_ptr<GcStub> stub;
  const common::Error err = GetGCStub(gc_server, &stub);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "get gcserver client failed  gc server: " << gc_server << ", err=" << err;
    return err;
  }
  stub->StopGcServerAllGc(ctx);
  return common::Error();
}

// ---- fan-outs ----

void GcTaskMgr::ScheduleNextQuery() {
  // Schedules one round, not a repeating timer. Each round arms the next, so a change of
  // list_period_ms_ takes effect when the next round is scheduled.
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(list_period_ms_.load());
  timer_->DoExecuteAt("", 0, when, [this] { QueryAllGcServersGcTasks(); });
}

void GcTaskMgr::QueryAllGcServersGcTasks() {
  const int64_t query_id = list_query_id_.fetch_add(1) + 1;
  {
    // Before any call is sent: the tasks handed out from now on are marked as handed out in this listing.
    std::lock_guard<std::mutex> lock(mutex_);
    // Tasks stamped with the previous id were handed out before any server was asked, so a missing
    // one really is no longer queued. Setting this after the first call would let a task that had
    // not reached its server yet be counted out.
    listing_query_id_ = query_id;
  }
  Tessaron* tessaron = Tessaron::GetInstance();
  SpaceMgr* space_mgr = tessaron->space_mgr();
  const std::vector<std::pair<uint32_t, std::string>> spaces =
      space_mgr != nullptr ? space_mgr->ListSpace() : std::vector<std::pair<uint32_t, std::string>>();
  if (spaces.empty()) {
    TARN_LOG(qz_logger, info) << "current cluster no space, query id:" << query_id << ".";
    // Without spaces there is nobody to ask, but the next round is still armed, so a space created
    // later is picked up.
    ScheduleNextQuery();
    return;
  }
  TARN_LOG(qz_logger, info) << "ListGCJobs query id:" << query_id << " query all " << spaces.size()
                            << " space(s) gcservers.";
  for (const auto& space : spaces) {
    std::vector<ServerStatus> servers;
    const common::Error listed = space_mgr->ListGcServer(space.first, &servers);
    if (!listed.Ok()) {
      TARN_LOG(qz_logger, error) << "ListGcServer space id:" << space.first << " error code:" << listed.Code()
                                 << ", error msg:" << listed.Message();
      // One space that cannot be listed does not keep the servers of the others from being asked.
      continue;
    }
    // Does not wait for the answers, which come in through UpdateGcServerTaskInfo. The error
    // result can be ignored here: it has been logged, and a later round asks the server again.
    for (const ServerStatus& server : servers) CallGCServerListGCJobs(server.addr.as_str(), query_id);
  }
  // A master that lost the lead during this round arms no further one.
  if (tessaron->IsLeader()) ScheduleNextQuery();
}

// Calls every GC server of the given spaces, waits for all of them and returns one error for the
// lot. It blocks the calling thread and must not run with mutex_ held, since the answers to a
// listing need that mutex meanwhile.
common::Error GcTaskMgr::CallEveryGcServer(SpaceMgr* space_mgr,
                                           const std::vector<std::pair<uint32_t, std::string>>& spaces,
                                           GcBatchContext* ctx,
                                           const std::function<common::Error(const std::string&)>& call,
                                           const FanOutNames& names, std::optional<uint32_t>* unlisted_space) {
  // All addresses are collected before the first call. A space that cannot be listed therefore
  // ends the operation with no call in flight, and the caller may free ctx at once.
  std::vector<std::string> addresses;
  for (const auto& space : spaces) {
    std::vector<ServerStatus> servers;
    const common::Error listed = space_mgr->ListGcServer(space.first, &servers);
    if (!listed.Ok()) {
      *unlisted_space = space.first;
      return listed;
    }
    for (const ServerStatus& server : servers) addresses.push_back(server.addr.as_str());
  }
  // Set before any call starts, because completions count down from it at once. Counting up per
  // call could let it touch 0 while calls are still to be made.
  ctx->batch_count.exchange(static_cast<int32_t>(addresses.size()));
  ctx->thread_id = static_cast<int64_t>(pthread_self());
  TARN_LOG(qz_logger, info) << names.action << " " << spaces.size() << " space(s) gc tasks, thread_id:"
                            << ctx->thread_id << ", related regions will call slotserver " << names.call_name
                            << " function "
                            << addresses.size() << "(" << ctx->batch_count.load() << ") times.";
  for (const std::string& address : addresses) {
    const common::Error started = call(address);
    if (!started.Ok()) {
      // No call, so no completion will count this server: it counts here, as a failed call.
      ctx->RecordFailure(static_cast<int32_t>(started.Code()), started.Message());
      // With three servers of which one cannot be called, the count goes from 3 to 2 here and the
      // two completions bring it to 0. The failure is recorded before the count drops, as the
      // completions do.
      ctx->batch_count.fetch_sub(1);
    }
  }
  // Every started call ends within the client's time-out, so this wait ends.
  while (ctx->batch_count.load() > 0) std::this_thread::sleep_for(kWaitPoll);
  // Looked at only after the wait: returning at the first error would let the caller free the
  // context under completions still running. One failed server is enough to make the whole
  // operation fail.
  if (ctx->err_count.load() > 0) {
    int32_t code = 0;
    std::string message;
    {
      std::lock_guard<std::mutex> lock(ctx->mutex);
      code = ctx->err_code;
      message = ctx->err_msg;
    }
    TARN_LOG(qz_logger, error) << names.failure << " thread_id:" << ctx->thread_id
                               << "failed, error count:" << ctx->err_count.load() << " error code:" << code
                               << ", error msg:" << message;
    return common::Error(code, message.c_str());
  }
  TARN_LOG(qz_logger, info) << names.action << " " << spaces.size() << " space(s) gc tasks, thread_id:"
                            << ctx->thread_id << ", related regions call slotserver " << names.call_name
                            << " function "
                            << addresses.size() << "(" << ctx->batch_count.load() << ") times success.";
  return common::Error();
}

common::Error GcTaskMgr::StopAllGcServersGcTasks() {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  const std::vector<std::pair<uint32_t, std::string>> spaces =
      space_mgr != nullptr ? space_mgr->ListSpace() : std::vector<std::pair<uint32_t, std::string>>();
  if (spaces.empty()) {
    TARN_LOG(qz_logger, info) << "current cluster no space, no need stop gc" << list_query_id_.load() << ".";
    // With no space there is nothing to stop, which counts as success.
    return common::Error();
  }
  TARN_LOG(qz_logger, info) << "stop all " << spaces.size() << " space(s) gc tasks.";
  auto ctx = std::make_unique<StopAllGcContext>();
  std::optional<uint32_t> unlisted;
  const common::Error done = CallEveryGcServer(
      space_mgr, spaces, ctx.get(),
      [this, &ctx](const std::string& address) { return CallGCServerStopAlljobs(address, ctx.get()); },
      FanOutNames{"stop all", "CallGCServerStopAlljobs", "CallGCServerStopAlljobs"}, &unlisted);
  // A set value means the servers of that space could not be listed and nothing was called;
  // without it, an error comes from the calls themselves.
  if (unlisted) {
    TARN_LOG(qz_logger, error) << "ListGcServer space id:" << *unlisted << " error code:" << done.Code()
                               << ", error msg:" << done.Message();
  }
  return done;
}

// ---- assignment ----

common::Error GcTaskMgr::AddNewGcTask(int64_t region_sn, const std::string& slot_server, std::string* gc_server,
                                      int64_t* task_id) {
  // Held to the end, including the write of a new id bound, so that two calls for one region
  // cannot choose different servers and the queue counts stay true between the check and the push.
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls wait here for each other: one that was admitted as leader may get its turn after that.
  if (const common::Error leading = RecheckLeader("GC task for region_sn:" + std::to_string(region_sn));
      !leading.Ok()) {
    return leading;
  }
  // Decided before an id is taken or a record made: a caller naming regions that exist nowhere gets
  // neither.
  if (!RegionHeld(region_sn)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "region_sn:" << region_sn << " not exists, no gc task for it.";
    return common::Error(error::kQzRegionNotExists, "region not exists");
  }
  // Also for a region with records, and before the id: any other host could queue tasks on the
  // region's GC server up to its bound and so stop its GC.
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  uint32_t space_id = 0;
  if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(ServerAddress(slot_server), &space_id)) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver(ip:port):" << slot_server << " Not added to any space!";
    return common::Error(error::kQzServerIndeterminateSpace, "slotserver not added to any space");
  }
  int64_t id = 0;
  auto found = region_tasks_.find(region_sn);
  // A region with records stays with their server, whatever the loads are now; the search for the
  // least-loaded server below is only for a region without any.
  if (found != region_tasks_.end() && !found->second.empty()) {
    // One GC server per region: a second one would collect the same region at the same time.
    const std::string server = found->second.front().gc_server;
    // Asked with task id 0, so that a refusal consumes no id.
    if (QueueFull(&found->second, GcTaskInfo{0, server, 0, -1, -1})) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "Region:" << region_sn << "  gc server: " << server << " already has " << kMaxQueuedTasksPerGcServer
          << " queued gc tasks, no new task until it reports progress.";
      return common::Error(error::kQzNoActiveGcserverForGcTask,
                           ("gc server " + server + " has " + std::to_string(kMaxQueuedTasksPerGcServer) +
                            " queued gc tasks").c_str());
    }
    const common::Error assigned = AssignTaskId(&id);
    if (!assigned.Ok()) return assigned;
    // The push may drop the front record, which is where the server name came from; the name was
    // copied, so it is still good here and below. Status 0 marks the task as queued, and level and
    // version stay -1 until the server reports them.
    PushRecord(&found->second, GcTaskInfo{id, server, 0, -1, -1, listing_query_id_});
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Region:" << region_sn << "  gc server: " << server << ", new task id:" << id;
    *gc_server = server;
    *task_id = id;
    return common::Error();
  }

  // The refusals of a new region below consume the id, as they always have.
  const common::Error assigned = AssignTaskId(&id);
  if (!assigned.Ok()) return assigned;
  std::vector<ServerStatus> servers;
  const common::Error listed = space_mgr->ListGcServer(space_id, &servers);
  if (!listed.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "ListGcServer space id:" << space_id << " error code:" << listed.Code()
        << ", error msg:" << listed.Message();
    return listed;
  }
  // (region count, address): the least-loaded server, ties broken by address text so that the
  // choice does not depend on the space table's hash order.
  std::vector<std::pair<size_t, std::string>> candidates;
  // Only servers in normal state are collected, so one that is down and cannot answer a listing
  // does not block the whole space.
  std::set<std::string> names;
  for (const ServerStatus& server : servers) {
    const std::string address = server.addr.as_str();
    if (server.state != kServerState_Normal) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
          << "Space:" << space_id << " gcserver:" << address << " not normal, status:" << static_cast<int>(server.state)
          << ", skip... for region_sn:" << region_sn;
      continue;
    }
    auto regions = gcserver_regions_.find(address);
    candidates.emplace_back(regions == gcserver_regions_.end() ? 0 : regions->second.size(), address);
    names.insert(address);
  }
  if (candidates.empty()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Space:" << space_id << " has no active gcservers for region_sn:" << region_sn;
    return common::Error(error::kQzNoActiveGcserverForGcTask, "current space has no active gcserver");
  }
  if (!ReturnFirstResponse(space_id, names)) {
    // A server that has not listed its jobs yet may already be collecting regions the table does not
    // know of; its load is unknown.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Space:" << space_id << " not all space gc servers return ListGCJobs results";
    return common::Error(error::kQzNotAllGcserverResponseListGCJobs, "not all gc servers return ListGCJobs results");
  }
  // A server whose queue is full takes no new region while another of the space can.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [this](const std::pair<size_t, std::string>& candidate) {
                                    // No ring is passed, because a new region has no record whose
                                    // place could be reused: the server's count alone decides.
                                    return QueueFull(nullptr, GcTaskInfo{0, candidate.second, 0, -1, -1});
                                  }),
                   candidates.end());
  if (candidates.empty()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Space:" << space_id << " every normal gc server already has " << kMaxQueuedTasksPerGcServer
        << " queued gc tasks, no gc server for region_sn:" << region_sn;
    return common::Error(error::kQzNoActiveGcserverForGcTask,
                         ("every normal gc server of the space has " + std::to_string(kMaxQueuedTasksPerGcServer) +
                          " queued gc tasks").c_str());
  }
  // Pairs compare by region count first and then by address. Of (3, B), (1, C) and (1, A), the
  // last one is chosen.
  std::sort(candidates.begin(), candidates.end());
  const std::string& chosen = candidates.front().second;
  AddRing(region_sn, GcTaskInfo{id, chosen, 0, -1, -1, listing_query_id_});
  // Raises the chosen server's load for the next call. New regions thus spread over the servers of
  // the space even before any of them has reported back.
  gcserver_regions_[chosen].insert(region_sn);
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Region:" << region_sn << " gc task will be assigned to GC Server: " << chosen << ", task id:" << id;
  *gc_server = chosen;
  *task_id = id;
  return common::Error();
}

// Removes deleted regions from both the space model and the task table. Regions 1 and 2 of one
// space and 3 of none give a single list of 1 and 2 for the model, while the task table is told
// about all three.
void ForgetDeletedRegions(const std::vector<RegionInfo>& regions) {
  Tessaron* tessaron = Tessaron::GetInstance();
  SpaceMgr* space_mgr = tessaron->space_mgr();
  if (space_mgr == nullptr) return;
  // One list per space, each headed by a region that space's map holds: the map deletes a list only
  // when it holds its first region.
  std::map<SpaceID, std::vector<int64_t>> by_space;
  std::vector<int64_t> region_sns;
  for (const RegionInfo& region : regions) {
    region_sns.push_back(region.region_sn);
    int slot = 0;
    SpaceID space_id = 0;
    // The space has to be found now; once DeleteRegions has run, the model can no longer tell it.
    if (space_mgr->QueryRegionSlot(region.region_sn, &slot, &space_id)) by_space[space_id].push_back(region.region_sn);
  }
  for (const auto& entry : by_space) space_mgr->DeleteRegions(entry.second);
  // Has to follow the deletion from the space model. In the other order a listing merged in
  // between would still find the region held and give it a ring that nothing here would remove.
  if (GcTaskMgr* tasks = tessaron->gc_task_mgr(); tasks != nullptr) tasks->ForgetRegions(region_sns);
}

// ---- console reports ----

namespace {

// One task's row, every value as text; nothing for a task that is neither doing nor queueing.
void AppendTaskRow(int64_t region_sn, int64_t task_id, const std::string& gc_server, int level, int64_t version,
                   int status, std::string* out) {
  if (status != 0 && status != 1) return;
  boost::property_tree::ptree row;
  row.put("region_sn", std::to_string(region_sn));
  row.put("task_id", std::to_string(task_id));
  row.put("gc_server", gc_server);
  row.put("level", std::to_string(level));
  row.put("version", std::to_string(version));
  row.put("status", status == 1 ? "doing" : "Queueing");
  std::ostringstream text;
  // Each row is written as a JSON object of its own and appended, so a report is a sequence of
  // objects and not one JSON array.
  boost::property_tree::write_json(text, row, true);
  *out += text.str();
}

}  // namespace

void GcTaskMgr::CmdGetDoingGcTasks(std::string* out, int page) {
  // Pages count from 1, and anything lower is read as page 1. Were a page 100 rows, page 3 would
  // cover positions 200 to 299. The multiplication is done in 64 bits, so a large page number does
  // not overflow.
  const int64_t first = static_cast<int64_t>(std::max(page, 1) - 1) * kReportPageRows;
  const int64_t end = first + kReportPageRows;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t position = 0;
  for (const auto& [region_sn, ring] : region_tasks_) {
    for (const GcTaskInfo& record : ring) {
      // Positions count records, not printed rows: AppendTaskRow leaves out tasks that are neither
      // queued nor doing. A page can therefore be short or even empty while a later one still has
      // rows.
      if (position >= first) {
        AppendTaskRow(region_sn, record.task_id, record.gc_server, record.gc_level, record.version, record.status,
                      out);
      }
      // Stops at the end of the page, so the lock is not held for the rest of the table.
      if (++position >= end) return;
    }
  }
}

void GcTaskMgr::CmdGetServerDoingGcTasks(const std::string& gc_server, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Walks the whole table and compares each record's server; unlike the report above it has no
  // pages.
  for (const auto& [region_sn, ring] : region_tasks_) {
    for (const GcTaskInfo& record : ring) {
      if (record.gc_server != gc_server) continue;
      AppendTaskRow(region_sn, record.task_id, record.gc_server, record.gc_level, record.version, record.status,
                    out);
    }
  }
}

void GcTaskMgr::FormatResult(std::vector<RetureGcTaskInfo>& rows, std::string* out, int page) {
  const size_t first = static_cast<size_t>(std::max(page, 1) - 1) * kReportPageRows;
  // For 250 rows and pages of 100, page 3 ends at 250. For page 4 the start, 300, lies beyond the
  // end, so the loop does not run and out stays as it was.
  const size_t end = std::min(first + kReportPageRows, rows.size());
  for (size_t i = first; i < end; ++i) {
    const gcservicepb::GcTaskInfo& task = rows[i].task_info;
    AppendTaskRow(task.region_sn(), task.task_id(), rows[i].gc_server, static_cast<int>(task.gc_level()),
                  task.version(), static_cast<int>(task.status()), out);
  }
}

// Asks the GC servers themselves, in contrast to the two reports above, which read the master's
// table. It waits for all answers; error texts replace what out holds, while rows are appended to
// it.
void GcTaskMgr::CmdQueryDoingGcTasks(std::string* out, int page) {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  const std::vector<std::pair<uint32_t, std::string>> spaces =
      space_mgr != nullptr ? space_mgr->ListSpace() : std::vector<std::pair<uint32_t, std::string>>();
  if (spaces.empty()) {
    *out = "current cluster no space, can not query gc task.";
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << *out;
    return;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "cmd get all " << spaces.size() << " space(s) doing gc tasks.";
  auto ctx = std::make_unique<QueryGcTaskContext>();
  std::optional<uint32_t> unlisted;
  const common::Error done = CallEveryGcServer(
      space_mgr, spaces, ctx.get(),
      [this, &ctx](const std::string& address) { return CallGCServerQueryGcTasks(address, ctx.get()); },
      FanOutNames{"cmd query", "CallGCServerQueryGcTasks", "cmd CallGCServerQueryGcTasks"}, &unlisted);
  if (unlisted) {
    *out = "cmd query gc tasks space id:" + std::to_string(*unlisted) + " error code:" + std::to_string(done.Code()) +
           ", error msg:" + done.Message();
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << *out;
    return;
  }
  std::vector<RetureGcTaskInfo> rows;
  {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    // The code as the GC server or the client gave it, not the error value's negated one.
    if (!done.Ok()) {
      *out = "cmd query gc tasks failed, error code:" + std::to_string(ctx->err_code) + ", error msg:" + ctx->err_msg;
      // If one server fails, the rows of the others are not shown either, so the console does not
      // take a partial list for a complete one.
      return;
    }
    rows = ctx->task_infos;
  }
  // Paging happens only here, after every server has been asked for all its tasks, so a later page
  // costs as much as the first. Each page is cut from a fresh set of answers.
  FormatResult(rows, out, page);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
