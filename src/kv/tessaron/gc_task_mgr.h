// GcTaskMgr: the leader's in-memory table of GC tasks (one run of garbage collection over one region on
// one GC server), the allocator of GC task ids, the clients of the GC servers, and the fan-outs that
// list and stop the GC jobs of every GC server.
//
// Task ids are reserved in blocks of 1000: the bound "/tarn/qz/current_max_gc_task_id" is raised and
// written before an id at or past it is handed out, and a new leader resumes after the stored bound,
// so no id is ever handed out twice across leaders. A bound that cannot be written is taken back and
// no id is handed out.
//
// The table is never persisted: after a change of leader it starts empty and is refilled from the GC
// servers' job lists (QueryAllGcServersGcTasks, at leadership and every list period on the timer). Each
// region keeps its last kRingSize task records, oldest first; the server of the oldest one owns the
// region's ring.
//
// What callers can make the table keep. Records exist only for regions the master holds (the space
// model's region map): a slot server asking for a task of any other region is refused (13201) and a
// GC server's listing of one adds nothing, so the table holds at most kRingSize records per region
// held; a region whose deletion succeeds leaves the map and the table (ForgetDeletedRegions). Only a
// slot server of a space is handed tasks (-13248 for any other caller, before an id is taken). A
// status report or a listing changes only its sender's own records and files a region under its
// sender only for a ring the sender owns, so no server can rewrite, or later clear with its own
// records, another server's tasks. No GC server is handed a new task while it has
// kMaxQueuedTasksPerGcServer queued ones (a slot server's request is refused, 13218); a listing
// records every task of the lister for a held region whatever the count, since what the server runs
// is a fact the table must know to keep the region with it. The per-server maps are keyed by GC
// servers the space model listed.
//
// Queued counts. A record counts as queued on its server while its status is 0 and the server's
// listing has not left it out: the answer to a listing is the truth about the server's queue for every
// task handed out before that listing was sent (and every task learnt from the server), so such a
// record it does not name stops counting (a task that never reached its server would otherwise hold a
// place until its ring rolled over).
// Tasks handed out after the listing was sent may still be on their way and keep counting; so do all
// tasks when the answer is not that of the latest listing.
//
// Ownership: the registry creates one manager with make_shared in Tessaron::Init and keeps it until the
// process exits; completions of listing calls reach it through a weak reference, so a replaced manager
// receives nothing. The timer is joined when the manager goes.
//
// Thread safety: mutex_ guards the table and the id counters and is held for each whole operation;
// AssignTaskId and ReturnFirstResponse expect the caller to hold it (mutex()). RestoreGcTaskId and
// Start run before this master serves as leader. gc_stubs_ has its own locks. The fan-outs run on
// their caller's thread (the timer's, the console's) and never hold mutex_ across a call.
#pragma once

#include <libcuckoo/cuckoohash_map.hh>

#include <boost/circular_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/executor.h"
#include "gcservicerpc.pb.h"
#include "kv/tessaron/gc_stub.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class SpaceMgr;
struct RegionInfo;

// One task record (not the wire message gcservicepb::GcTaskInfo).
struct GcTaskInfo {
  int64_t task_id = 0;
  std::string gc_server;
  int32_t status = 0;     // 0 queueing, 1 doing, 2 done, 3 error
  int32_t gc_level = -1;  // a gcservicepb::JobLevel; -1 until the GC server tells
  int64_t version = -1;
  // The latest listing this master knew the task under: the one sent last before it handed the task
  // out, or a later one whose answer named it. Only an answer to a listing sent after that may tell
  // that the task is not in its server's queue.
  int64_t listing = 0;
  // Left out of such a listing: not counted as queued, until its server names it again (a listing or a
  // report).
  bool unlisted = false;
};

// The regions whose GC tasks one GC server must stop, ascending.
struct GCServersRegions {
  std::string gc_server;
  std::vector<int64_t> region_sns;
};

class GcTaskMgr : public std::enable_shared_from_this<GcTaskMgr> {
 public:
  static constexpr size_t kRingSize = 5;
  // Queued tasks (status 0) past which a GC server is handed no new one. A GC server runs a few jobs at
  // a time and collecting one region takes seconds to minutes, so ten thousand queued tasks are hours
  // of its work, far more than slot servers line up for it between two listings; more would only
  // lengthen a queue it cannot drain. Only queued records count (see "Queued counts"), so a server
  // that reports progress, or whose listing no longer names a task, takes tasks again.
  static constexpr size_t kMaxQueuedTasksPerGcServer = 10000;
  // The region serial numbers the summary line of a listing shows before it counts the rest.
  static constexpr size_t kLoggedListedRegions = 32;
  static constexpr int64_t kTaskIdBlock = 1000;
  static constexpr std::chrono::seconds kDefaultListPeriod{60};
  // How often a waiting fan-out looks at its outstanding calls.
  static constexpr std::chrono::milliseconds kWaitPoll{50};

  // Empty table, counters 0, the timer made but not started.
  GcTaskMgr();
  ~GcTaskMgr();
  GcTaskMgr(const GcTaskMgr&) = delete;
  GcTaskMgr& operator=(const GcTaskMgr&) = delete;

  // ---- set-up (before Start) ----
  // The client through which RestoreGcTaskId reads the bound when the registry has no region service.
  void set_coordinator_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }
  // The period of the job listing (tests shorten it).
  void set_list_period(std::chrono::milliseconds period) { list_period_ms_.store(period.count()); }

  // ---- task ids ----
  std::mutex& mutex() { return mutex_; }
  // The next task id into *task_id; the caller holds mutex(). When the id reaches the bound, the raised
  // bound is written first; if that write fails the counters go back, *task_id is untouched and the
  // coordinator's error is returned.
  common::Error AssignTaskId(int64_t* task_id);
  // Resumes ids after the stored bound (1 on a new cluster) and writes the next bound. False when the
  // read fails, the stored value does not parse, or the write fails.
  bool RestoreGcTaskId();
  int64_t current_task_id() const;
  int64_t max_task_id() const;

  // Starts the timer; its status as the error.
  common::Error Start();

  // ---- the table ----
  // Whether the space model places the region (the master's in-memory record of its regions).
  static bool RegionHeld(int64_t region_sn);
  // One status report of `gc_server`: the status, level and version of its own record of `task_id` in
  // the region's ring. A report of anything else (a region without a ring, an id not in it, another
  // server's task) changes nothing and adds nothing.
  void UpdateTaskInfo(int64_t region_sn, const std::string& gc_server, int64_t task_id,
                      slotmasterpb::ReportGcTaskStatusRequest_Status status, int gc_level, int64_t version);
  // Forgets a GC server that failed or left: the rings of every region tied to it, and its region set.
  void CleanGcServerTaskInfo(const std::string& gc_server);
  // Groups the regions that have a ring by the GC server of their oldest record and appends one entry
  // per server to *out (not cleared).
  void GetNeedStopGcServersRegions(const std::vector<int64_t>& region_sns, std::vector<GCServersRegions>* out);
  // Merges one GC server's job list; the server counts as answered from now on. A listed task adds a
  // record only for a region the master holds; it changes only the lister's own records, and a region
  // whose ring another server owns is neither changed nor filed under the lister. When `query_id` is
  // that of the latest listing, the lister's queued records that the answer does not name, other than
  // those handed out since that listing was sent, stop counting as queued.
  void UpdateGcServerTaskInfo(const std::string& gc_server, gcservicepb::ListGCJobsResponse response,
                              int64_t query_id);
  // Forgets regions that were deleted: their rings and their places in the servers' region sets.
  void ForgetRegions(const std::vector<int64_t>& region_sns);
  // Whether every server of `gc_servers` has answered a listing; the caller holds mutex().
  bool ReturnFirstResponse(uint32_t space_id, const std::set<std::string>& gc_servers);

  // Copies for readers (console reports, tests).
  std::vector<GcTaskInfo> RegionTasks(int64_t region_sn) const;
  std::set<int64_t> GcServerRegions(const std::string& gc_server) const;
  bool Responded(const std::string& gc_server) const;
  // Records of `gc_server` that count as queued (see "Queued counts").
  size_t QueuedTasks(const std::string& gc_server) const;
  // What the table holds, for tests that compare it before and after.
  struct TableSize {
    size_t rings = 0;
    size_t records = 0;
    size_t servers = 0;  // GC servers with a region set
    bool operator==(const TableSize& other) const {
      return rings == other.rings && records == other.records && servers == other.servers;
    }
  };
  TableSize Size() const;
  // Entries of the per-server tables by member name (the clients included), for tests that compare
  // them before and after.
  std::map<std::string, size_t> server_table_sizes() const;
  int64_t list_query_id() const { return list_query_id_.load(); }

  // ---- GC-server clients ----
  common::Error CreateGCStub(const std::string& gc_server, std::shared_ptr<GcStub>* stub);
  common::Error GetGCStub(const std::string& gc_server, std::shared_ptr<GcStub>* stub);
  common::Error CallGCServerListGCJobs(const std::string& gc_server, int64_t query_id);
  common::Error CallGCServerQueryGcTasks(const std::string& gc_server, QueryGcTaskContext* ctx);
  common::Error CallGCServerStopAlljobs(const std::string& gc_server, StopAllGcContext* ctx);

  // ---- fan-outs ----
  // Sends ListGCJobs to every GC server of every space under a new query id, which becomes the latest
  // listing before any call is sent, then schedules the next run one list period later (while this
  // master leads, or while there is no space).
  void QueryAllGcServersGcTasks();
  // Sends StopAllGCTasks to every GC server of every space and waits until every call has ended (each
  // within the client's time-out). Success, or the recorded failure (code and text) when any call
  // failed or any server had no client; a space whose GC servers cannot be listed fails at once.
  common::Error StopAllGcServersGcTasks();

  // ---- assignment ----
  // The GC server and a new task id for one GC run of `region_sn`, asked for by `slot_server`: the
  // server of the region's oldest record when it has records, else the normal GC server of the slot
  // server's space with the fewest regions (ties: the lower address text) among those under
  // kMaxQueuedTasksPerGcServer, once every normal server has answered a listing. Refused without an
  // id: 13201 a region the space model does not hold, 13248 a slot server in no space, 13218 the
  // region's server has its queue full. Refused with the id consumed: the space model's error, 13218
  // no normal GC server or every one has its queue full, 13263 one has not answered yet, or the
  // bound's write.
  common::Error AddNewGcTask(int64_t region_sn, const std::string& slot_server, std::string* gc_server,
                             int64_t* task_id);

  // ---- console reports ----
  static constexpr int kReportPageRows = 50000;
  // Page `page` (from 1) of the table's records, a row for each doing or queueing one; every record
  // visited counts towards the page.
  void CmdGetDoingGcTasks(std::string* out, int page);
  // Every doing or queueing record of `gc_server` (exact address).
  void CmdGetServerDoingGcTasks(const std::string& gc_server, std::string* out);
  // Asks every GC server of every space for its jobs and renders page `page` of the doing or queueing
  // ones; when any server fails, only the failure text.
  void CmdQueryDoingGcTasks(std::string* out, int page);
  static void FormatResult(std::vector<RetureGcTaskInfo>& rows, std::string* out, int page);

 private:
  using Ring = boost::circular_buffer<GcTaskInfo>;

  static Ring NewRing(const GcTaskInfo& first);
  // The record changes below keep gcserver_queued_ in step with the rings; the caller holds mutex_.
  void AddRing(int64_t region_sn, const GcTaskInfo& first);
  // Appends to the ring; a full ring drops its oldest record.
  void PushRecord(Ring* ring, const GcTaskInfo& record);
  void SetRecordState(GcTaskInfo* record, int32_t status, int32_t gc_level, int64_t version);
  void EraseRing(int64_t region_sn);
  void CountRecord(const GcTaskInfo& record, bool in);
  static bool CountsAsQueued(const GcTaskInfo& record) { return record.status == 0 && !record.unlisted; }
  // The lister's queued records not handed out since listing `query_id` was sent that `listed`
  // (region, task id) does not name stop counting as queued; how many did.
  size_t UncountUnlisted(const std::string& gc_server, int64_t query_id,
                         const std::set<std::pair<int64_t, int64_t>>& listed);
  // Whether adding `record` (onto `ring`, or as a new ring when null) would take its server past
  // kMaxQueuedTasksPerGcServer: a queued record that replaces a queued record of the same server in a
  // full ring adds nothing to the count.
  bool QueueFull(const Ring* ring, const GcTaskInfo& record) const;
  void ScheduleNextQuery();
  // Runs `call` (which starts one call of the batch `ctx`) for every GC server of `spaces` and waits
  // until every started call has ended. A space whose GC servers cannot be listed ends it before any
  // call: the space model's error, and that space in *unlisted_space. Otherwise success, or the batch's
  // recorded failure (code and text) when a call failed or could not start. `names` name the fan-out
  // in its log lines.
  struct FanOutNames {
    const char* action;     // "stop all", "cmd query"
    const char* call_name;  // the call made per server
    const char* failure;    // heads the failure line
  };
  common::Error CallEveryGcServer(SpaceMgr* space_mgr, const std::vector<std::pair<uint32_t, std::string>>& spaces,
                                  GcBatchContext* ctx, const std::function<common::Error(const std::string&)>& call,
                                  const FanOutNames& names, std::optional<uint32_t>* unlisted_space);

  mutable std::mutex mutex_;
  // Protected by mutex_.
  std::unordered_map<int64_t, Ring> region_tasks_;
  std::unordered_map<std::string, std::set<int64_t>> gcserver_regions_;
  std::unordered_map<std::string, bool> gcserver_responded_;
  // Records with status 0 per GC server (no entry at 0).
  std::unordered_map<std::string, size_t> gcserver_queued_;
  int64_t current_task_id_ = 0;
  int64_t max_task_id_ = 0;
  // The latest listing (0: none sent yet).
  int64_t listing_query_id_ = 0;
  // Raised under mutex_ by each ForgetRegions, read before a listing looks up its regions: a listing
  // that looked them up before a deletion looks again.
  std::atomic<uint64_t> forgets_{0};

  // Changed only by the listing runs, which never overlap.
  std::atomic<int64_t> list_query_id_{0};
  std::atomic<int64_t> list_period_ms_{std::chrono::milliseconds(kDefaultListPeriod).count()};
  // Set before leadership, read afterwards.
  std::shared_ptr<common::coordinator::Client> client_;
  // Its own locks; starts small and grows with the GC servers (at its default size it holds 13 MB).
  libcuckoo::cuckoohash_map<std::string, std::shared_ptr<GcStub>> gc_stubs_{16};
  // Last member: joined first when the manager goes, before anything its task uses.
  std::unique_ptr<common::TimedExecutor> timer_;
};

// After a deletion of `regions` succeeded: they leave the space model's region map, then the GC task
// table (in that order, so that no task is handed out for them in between). Regions the map does not
// hold are skipped.
void ForgetDeletedRegions(const std::vector<RegionInfo>& regions);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
