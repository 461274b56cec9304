// hostile_figures: one hostile peer's attack on a running master, for measuring by hand what it costs
// the master (scripts/hostile-figures.sh runs each against a local three-master cluster and records
// the leader's memory, its log bytes and etcd's size around it). It prints one line per outcome:
// "<attack>: <what> <count>" (answer codes, connections kept or closed).
//
//   hostile_figures --master=127.0.0.1:9001 --attack=<name> [--from=127.0.0.50] [options below]
// Attacks:
//   index_keepalive   register an index server at --from:9070, then one KeepAlive of --entries entries
//                     for --slot (0: slots 1..--entries, one each) in state --state (--alternate:
//                     every other entry READY, so that each entry changes the slot's state)
//   perf_reports      --reports ReportPerformance calls of --bytes each from --from, each claiming
//                     another port, with --threads thread entries
//   conn_reports      --reports ReportConnections calls of --bytes each from --from
//   putkey            --conns connections rewriting one client key of --bytes for --secs seconds, from
//                     --from or, with --addrs, spread over 127.0.10.<1..addrs> (each its own client)
//   partial_frames    --squatters connections (from 127.0.3.<k>) each holding --bytes of one unfinished
//                     frame, then --clients calls of --request bytes each (from 127.0.4.<k>)
//   loopback_conns    --conns connections from 127.0.5.x / 127.0.6.x ..., held --secs seconds: how
//                     many the master kept
//   region_reads      one entity of --regions regions (CreateRegionBatch), then --calls concurrent
//                     GetImage calls of it, from --conns addresses (127.0.7.<k>)
//   call_flood        --conns connections from --from, each with --inflight calls of --method
//                     (get_region_status or query_leader, no identity needed) kept in flight for --secs
//                     seconds: what a call every master answers costs it in log lines
//   gc_status_reads   GetRegionStatus, GetSnapShotVersionList of region_sn 1..--probes as --from:9060, no GC server
//   gc_task_reports   --task_reports reports of never handed tasks as --from:9060, a GC server of a space
//   snappy_bombs      --rounds of --conns connections (127.0.8.<k>) sending --bombs snappy bodies, meanwhile --clients calls
//   gc_server_info    a GC server of a space at --gc_server (see gc_job_lists; it lists no job), then, once
//                     the master polled it, --region_sns GetGCServerInfo calls from --slot_server's address
//                     claiming that slot server, each of another region_sn no region has
//   gc_job_lists      a GC server of a space at --gc_server (an operator added it): it serves ListGCJobs
//                     there, registers and keeps alive from there; the first --long_polls polls it answers
//                     list --region_sns jobs each, of region_sn no region has (other ones each poll), the
//                     rest empty, until --polls polls were answered (--pid: the leader's RSS after each)
//   entity_lock_leases --entities UpdateEntityVersionForSnapshot calls from --from, each of another entity
//                     that does not exist (region index 0)
//   rollback_keys     --entities StartEntityRollback calls from --from, each of another entity without regions
//   copy_flood        CopyEntityVersion calls from --from for --secs seconds, each of another source and
//                     target entity of 128-byte ids, without regions
//   idx_unregisters   --conns connections (127.0.11.<k>) calling Unregister as index servers for --secs
//                     seconds, each call claiming its own address and another port (20000 onwards)
//   budget_share      --addrs addresses (127.0.14.<k>, --inflight calls each) sending calls that write
//                     nothing (UpdateEntityVersionForSnapshot of entities that exist nowhere,
//                     StartEntityRollback of them with a region index), while --from creates an entity of
//                     --regions regions a second, --tries times: its answers
//   update_loop       an entity of --regions regions, then UpdateEntityVersion (--method=update) or
//                     UpdateEntityVersionForSnapshot (snapshot) of all its indexes for --secs seconds
//   gc_outsider       a GC server of space 1 at --gc_server; --slot_server asks GetGCServerInfo of
//                     region_sn 1..--regions once, then --from (in no space) --calls times, then the slot
//                     server again
//   churn             CreateRegionBatch then DeleteRegionBatch of a new entity of --regions regions for
//                     --secs seconds, a 2004 tried again 20 ms later (--pid: the leader's RSS every 5 s)
//   idx_streams       an index server at --from:9070 registers, keeps alive for --secs seconds and opens
//                     --streams ExchangeSlots streams over --conns connections, each closed once answered
//   mutex_flood       an entity of --regions regions, then --inflight StartEntityRollback calls of it in
//                     flight in all (asynchronous, no thread each) over --conns connections (127.0.15.<k>)
//                     for --secs seconds, each with a wrong region count: each takes the version mutex
//   addr_flood        --addrs addresses (127.17.x.y) each sending one ReleaseUpdateEntityVersionLock of
//                     a 128-byte entity id every --period_ms; a CreateRegionBatch of an existing entity
//                     listing index 0 --repeats times at each second of --heavy_at; from --client_after
//                     on, --from creates an entity of --regions regions a second, --tries times
//   recreate_flood    an entity of --regions regions, created again and again from --addrs addresses
//                     (127.0.16.<k>) for --secs seconds, while --from creates a new one every --every_secs
//   real_reports      ReportPerformance as the slot server --from:9050 of --threads thread stats and
//                     each count of --slot_counts slot stats in turn, every counter set
//   idx_registers     --calls Registers of the index server --from:9070
//   host_flood        --conns connections from --from (the host of a space's slot or GC server) each
//                     keeping --inflight ComputerEntityVersionsCapacity calls in flight for --secs
//                     seconds, each listing index 0 of a 1-region entity --indexes times; then, once the
//                     connections closed, a light GetRegion from --probe_from every 100 ms until one is
//                     answered 0 (at most --recover_secs): how long after the flood's end
//   slow_callers      --addrs addresses (127.18.x.y) each keeping one ComputerEntityVersionsCapacity of
//                     --indexes listed indexes in flight for --secs seconds, sent again once answered or
//                     refused (index 0 of a 1-region entity, or with --distinct every index of an entity
//                     of that many); from --client_after on --from creates a 4-region entity a second and
//                     reads it back, --tries times; then the light GetRegion as for host_flood
//   capacity_call     --calls ComputerEntityVersionsCapacity calls one after another, listing as
//                     slow_callers does (with --create the entity is made first): each code and duration
//   bystanders        legitimate peers beside an attack, until the --until file exists: a slot server
//                     of space 1 (--slot_bystander) keeping alive every second and reporting 48 thread
//                     and --report_slots slot stats every --report_secs, an index server
//                     (--index_bystander) keeping alive every second, the console's `status` every second
//                     (--console_bystander), a light client (--client_bystander) creating and deleting a
//                     4-region entity every second, a GC server of space 1 (--gc_bystander) keeping alive
//                     every second; "bystanders: ready" once they joined, then per bystander its answered
//                     and refused calls, slowest answer and longest silence, and "bystander FAIL: ..."
//                     for each refused, slower than a second or never answered
//   reply_bombs       --master is bench/rpc_bench's echo server: --conns connections (127.0.8.<k>) each
//                     send --bombs compressed Echo bodies of --bytes and read no reply; --secs seconds
//                     later they read what was answered
// The calls of gc_server_info, entity_lock_leases, rollback_keys, copy_flood and gc_task_reports are
// spread over --report_conns connections. Root is not needed; every address is on loopback.
#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "gcservicerpc.pb.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/proto/master_reply.h"
#include "rpc/channel.h"
#include "rpc/closure.h"
#include "rpc/compress.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "rpc/protocol.h"
#include "rpc/server.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "tarnconsole.pb.h"
#include "tests/sim/master_finder.h"
#include "tests/sim/slot_server_sim.h"

DEFINE_string(master, "127.0.0.1:9001", "the master attacked (the leader)");
DEFINE_string(attack, "", "the attack (see the file's first comment)");
DEFINE_string(from, "127.0.0.50", "the loopback address the attacker's calls come from");
DEFINE_int32(entries, 10000, "index_keepalive: slot-status entries in the keep-alive");
DEFINE_int32(slot, 1, "index_keepalive: the slot named, 0 for slots 1..entries");
DEFINE_int32(state, 1, "index_keepalive: the state reported (1: DOWN)");
DEFINE_bool(alternate, false, "index_keepalive: entries alternate between --state and READY, each a change");
DEFINE_int32(reports, 400, "perf_reports, conn_reports: reports sent");
DEFINE_int64(bytes, 1 << 20, "bytes of each report, value or unfinished frame");
DEFINE_int32(conns, 4,
             "putkey: connections; loopback_conns: connections opened; region_reads: addresses; snappy_bombs, "
             "reply_bombs: connections sending bombs; idx_unregisters, idx_streams, mutex_flood, host_flood: "
             "connections");
DEFINE_int32(secs, 10,
             "putkey: seconds of rewriting; loopback_conns: seconds held; copy_flood: seconds of calls; "
             "reply_bombs: seconds the replies go unread; idx_unregisters, update_loop, churn, mutex_flood, "
             "host_flood, slow_callers: seconds of calls; idx_streams: seconds the index server keeps alive");
DEFINE_int32(addrs, 0,
             "putkey: source addresses 127.0.10.<1..addrs> the connections take in turn (0: --from); budget_share, "
             "slow_callers: the flooding addresses");
DEFINE_int32(squatters, 5, "partial_frames: connections holding unfinished frames");
DEFINE_int32(clients, 196, "partial_frames: calls made meanwhile");
DEFINE_int64(request, 512 << 10, "partial_frames: bytes of each call's attachment");
DEFINE_int32(regions, 16384,
             "region_reads, budget_share, update_loop, churn, mutex_flood: regions of the entity made; gc_outsider: "
             "the region_sn asked for, 1 to regions");
DEFINE_int32(calls, 256,
             "region_reads: concurrent GetImage calls; gc_outsider: the outsider's calls; capacity_call: calls made "
             "one after another");
DEFINE_string(method, "get_region_status",
              "call_flood: get_region_status or query_leader; update_loop: update or snapshot");
DEFINE_int32(inflight, 16,
             "call_flood, budget_share, host_flood: calls in flight on each connection; mutex_flood: calls in flight "
             "in all");
DEFINE_int32(probes, 128, "gc_status_reads: the region_sn probed, 1 to probes");
DEFINE_int32(task_reports, 1200000, "gc_task_reports: reports sent, each of another region and task");
DEFINE_int32(report_conns, 8,
             "gc_task_reports, gc_server_info, entity_lock_leases, rollback_keys, copy_flood: connections the "
             "calls are spread over");
DEFINE_int32(bombs, 32, "snappy_bombs, reply_bombs: bombs each connection sends");
DEFINE_int32(compress, 1, "snappy_bombs, reply_bombs: the bodies' compress_type (1 snappy, 2 gzip, 3 zlib)");
DEFINE_int32(rounds, 1, "snappy_bombs: rounds of bombs, each of larger bodies (see SnappyBombs)");
DEFINE_int32(window, 0, "snappy_bombs: bombs each connection has unanswered at most; 0: all of them");
DEFINE_string(gc_server, "127.0.0.50:9060", "gc_server_info, gc_job_lists: the GC server played (added to a space)");
DEFINE_string(slot_server, "127.0.0.1:9050", "gc_server_info: the slot server the calls claim and come from");
DEFINE_int32(region_sns, 1000000, "gc_server_info: calls made; gc_job_lists: jobs each long poll lists");
DEFINE_int32(polls, 5, "gc_job_lists: polls answered before it ends");
DEFINE_int32(long_polls, 2, "gc_job_lists: the first polls, answered with --region_sns jobs");
DEFINE_int32(pid, 0,
             "gc_job_lists, churn: the leader's pid, whose RSS is printed after each poll or every 5 s (0: none)");
DEFINE_int32(entities, 100000, "entity_lock_leases, rollback_keys: calls made, each of another entity");
DEFINE_int32(threads, 1, "perf_reports: thread entries (worker_index 0, 1, ...) of each report");
DEFINE_int32(tries, 16,
             "budget_share: the client's CreateRegionBatch calls, one a second; slow_callers: the light client's "
             "tries, each a creation and a read");
DEFINE_int32(streams, 32768, "idx_streams: ExchangeSlots streams opened");
DEFINE_bool(create, true, "update_loop, capacity_call: create the entity first (false: an earlier run made it)");
DEFINE_int32(call_timeout_ms, 120000,
             "mutex_flood, addr_flood, host_flood, slow_callers: each flooding call's time-out (long, so that a call "
             "waiting in the master stays in flight rather than being replaced)");
DEFINE_int32(drain_secs, 60,
             "mutex_flood, addr_flood, host_flood, slow_callers: how long the calls still in flight at the end are "
             "awaited");
DEFINE_int32(period_ms, 800, "addr_flood: each address's pause between its calls");
DEFINE_int32(repeats, 65536, "addr_flood: how often the heavy CreateRegionBatch lists region index 0");
DEFINE_string(heavy_at, "0,22", "addr_flood: the seconds at which the heavy CreateRegionBatch is sent");
DEFINE_int32(client_after, 5, "addr_flood, slow_callers: the second at which the light client's first try is made");
DEFINE_int32(indexes, 200,
             "host_flood, slow_callers, capacity_call: the region indexes each ComputerEntityVersionsCapacity lists");
DEFINE_bool(distinct, false,
            "slow_callers, capacity_call: the listed indexes are 0, 1, ... of an entity of that many regions (false: "
            "index 0 of a 1-region entity each time)");
DEFINE_string(probe_from, "127.0.0.96",
              "host_flood, slow_callers, capacity_call: the address that makes the entity and, after a flood, times a "
              "light GetRegion");
DEFINE_int32(recover_secs, 300,
             "host_flood, slow_callers: how long after the flood's connections closed a light call is awaited");
DEFINE_int32(every_secs, 3, "recreate_flood: the pause between the legitimate client's creations");
DEFINE_string(slot_counts, "128,256,1024", "real_reports: the slot stats of each report, in turn");
DEFINE_int32(net_dump_bytes, 0, "real_reports, bystanders: bytes of each thread's network stat dump (0: none)");
DEFINE_string(masters, "127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003",
              "bystanders: every master, for the slot server, which follows the leader as a slot server does");
DEFINE_string(until, "", "bystanders: they run until this file exists (empty: for --secs seconds)");
DEFINE_string(slot_bystander, "127.0.0.91:9050",
              "bystanders: the slot server played (an operator added it to space 1 before)");
DEFINE_string(index_bystander, "127.0.0.92:9070", "bystanders: the index server played");
DEFINE_string(console_bystander, "127.0.0.93", "bystanders: the address the console's `status` comes from");
DEFINE_string(gc_bystander, "127.0.0.94:9060",
              "bystanders: the GC server played (an operator added it to space 1 before)");
DEFINE_string(client_bystander, "127.0.0.95", "bystanders: the light client's address");
DEFINE_int32(report_secs, 5, "bystanders: the pause between the slot server's performance reports");
DEFINE_int32(report_slots, 128, "bystanders: slot stats in the slot server's report (48 thread stats)");

namespace quarn {
namespace tarn {
namespace {

namespace proto = kv::proto;
using Stub = slotmasterpb::RegisterService_Stub;

// Answer codes seen, by code ("rpc <n>" for a call that failed on the wire), counted from any thread;
// for the calls added with their duration, the mean duration of each code too.
class Codes {
 public:
  void Add(const std::string& code, long long ms = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    Count& count = counts_[code];
    ++count.calls;
    if (ms < 0) return;
    ++count.timed;
    count.total_ms += ms;
  }
  void Print(const char* what) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [code, count] : counts_) {
      std::printf("%s: code %s %d", what, code.c_str(), count.calls);
      if (count.timed > 0) std::printf(", mean %lld ms", count.total_ms / count.timed);
      std::printf("\n");
    }
  }

 private:
  struct Count {
    int calls = 0;
    int timed = 0;
    long long total_ms = 0;
  };
  std::mutex mu_;
  std::map<std::string, Count> counts_;
};

// Later than this, a bystander's answer counts as delayed: peers and operators expect an answer well
// within their own time-outs whatever else the master serves.
constexpr long long kBystanderAnswerMs = 1000;

// What one bystander's calls got, from any thread: how many were answered and refused (by code), the
// slowest answer, and the longest span in which none came (from Start, between answers, to Finish).
class Tally {
 public:
  using Clock = std::chrono::steady_clock;

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = Clock::now();
  }
  // One call that took `ms`: answered, or refused with `code` (an answer code, "rpc <n>", "ttl 0") and
  // the master's `reason`, of which the first is kept.
  void Add(bool answered, const std::string& code, long long ms, const std::string& reason = "") {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    slowest_ = std::max(slowest_, ms);
    if (!answered) {
      ++refused_[code];
      if (first_reason_.empty()) first_reason_ = reason;
      return;
    }
    ++answered_;
    Silence(now);
  }
  // The span from the last answer to now counts as silent too.
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    Silence(Clock::now());
  }
  // One line "bystander <name>: ..." and, for each way it was not served, "bystander FAIL: <name>: ...".
  // Whether it was served: something answered, nothing refused, nothing slower than kBystanderAnswerMs.
  bool Report(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    int refused = 0;
    std::string codes;
    for (const auto& [code, count] : refused_) {
      refused += count;
      codes += (codes.empty() ? " (" : ", ") + code + " x" + std::to_string(count);
    }
    if (!codes.empty()) codes += ")";
    std::printf("bystander %s: answered %d, refused %d%s, slowest %lld ms, longest silence %lld ms\n", name.c_str(),
                answered_, refused, codes.c_str(), slowest_, longest_silence_);
    bool served = true;
    if (answered_ == 0) {
      std::printf("bystander FAIL: %s: no call answered\n", name.c_str());
      served = false;
    }
    if (refused > 0) {
      std::printf("bystander FAIL: %s: %d refused%s%s%s\n", name.c_str(), refused, codes.c_str(),
                  first_reason_.empty() ? "" : ", the first: ", first_reason_.c_str());
      served = false;
    }
    if (slowest_ > kBystanderAnswerMs) {
      std::printf("bystander FAIL: %s: slowest answer %lld ms, past %lld ms\n", name.c_str(), slowest_,
                  kBystanderAnswerMs);
      served = false;
    }
    return served;
  }

 private:
  void Silence(Clock::time_point now) {
    if (last_ != Clock::time_point()) {
      longest_silence_ =
          std::max<long long>(longest_silence_,
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
    }
    last_ = now;
  }

  mutable std::mutex mu_;
  int answered_ = 0;                    // guarded by mu_
  std::map<std::string, int> refused_;  // guarded by mu_
  long long slowest_ = 0;               // guarded by mu_
  long long longest_silence_ = 0;       // guarded by mu_
  Clock::time_point last_;              // guarded by mu_
  std::string first_reason_;            // guarded by mu_
};

// Calls from `local_ip`, each given `timeout_ms`, never retried.
rpc::ChannelOptions OptionsFrom(const std::string& local_ip, int timeout_ms) {
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  rpc::str2endpoint(local_ip.c_str(), 0, &options.local_side);
  return options;
}

// Channels of one `local_ip` share one connection unless their `group`s differ.
std::unique_ptr<rpc::Channel> ChannelFrom(const std::string& local_ip, int timeout_ms = 60000,
                                          const std::string& master = FLAGS_master, const std::string& group = "") {
  rpc::ChannelOptions options = OptionsFrom(local_ip, timeout_ms);
  options.connection_group = group;
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(master.c_str(), &options) != 0) return nullptr;
  return channel;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) items.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

// The way to the leader of a peer at `local_ip`, as a peer finds it: it asks the masters of --masters
// and follows their 13212 refusals to the leader they name.
std::unique_ptr<sim::MasterFinder> FinderFrom(const std::string& local_ip, int timeout_ms) {
  return std::make_unique<sim::MasterFinder>(SplitList(FLAGS_masters), OptionsFrom(local_ip, timeout_ms));
}

template <typename Response>
std::string CodeOf(const rpc::Controller& cntl, const Response& response) {
  if (cntl.Failed()) return "rpc " + std::to_string(cntl.ErrorCode());
  return std::to_string(response.header().err().code());
}

// The answer code of `method(request)` on the leader `finder` follows ("rpc <n>" for a call that failed
// on the wire); the answer in `*response`.
template <typename Stub, typename Request, typename Response>
std::string LeaderCode(sim::MasterFinder* finder,
                       void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                            google::protobuf::Closure*),
                       const Request& request, Response* response) {
  int32_t rpc_code = 0;
  finder->CallLeader(method, request, response, &rpc_code);
  if (rpc_code != 0) return "rpc " + std::to_string(rpc_code);
  return std::to_string(response->header().err().code());
}

void IndexKeepAlive() {
  auto channel = ChannelFrom(FLAGS_from);
  Stub stub(channel.get());
  const std::string host = FLAGS_from + ":9070";
  {
    slotmasterpb::RegisterRequest request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(slotmasterpb::index_server);
    slotmasterpb::RegisterResponse response;
    rpc::Controller cntl;
    stub.Register(&cntl, &request, &response, nullptr);
    std::printf("index_keepalive: register code %s\n", CodeOf(cntl, response).c_str());
  }
  slotmasterpb::KeepAliveRequest request;
  proto::HostFromText(host, request.mutable_host());
  request.set_role(slotmasterpb::index_server);
  for (int i = 0; i < FLAGS_entries; ++i) {
    slotmasterpb::SlotStatus* status = request.add_server_slot_status();
    status->set_slot_sn(FLAGS_slot != 0 ? FLAGS_slot : i + 1);
    const int state = FLAGS_alternate && i % 2 == 1 ? slotmasterpb::SlotStatus_State_READY : FLAGS_state;
    status->set_state(static_cast<slotmasterpb::SlotStatus_State>(state));
  }
  slotmasterpb::KeepAliveResponse response;
  rpc::Controller cntl;
  stub.KeepAlive(&cntl, &request, &response, nullptr);
  std::printf("index_keepalive: keepalive of %d entries (%zu bytes) code %s\n", FLAGS_entries,
              request.ByteSizeLong(), CodeOf(cntl, response).c_str());
}

// --reports calls of `method` from --from, the i-th with the request `make(i)`.
template <typename Request, typename Response>
void SendReports(const char* what,
                 void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                      google::protobuf::Closure*),
                 const std::function<Request(int)>& make) {
  auto channel = ChannelFrom(FLAGS_from);
  Stub stub(channel.get());
  Codes codes;
  for (int i = 0; i < FLAGS_reports; ++i) {
    const Request request = make(i);
    Response response;
    rpc::Controller cntl;
    (stub.*method)(&cntl, &request, &response, nullptr);
    codes.Add(CodeOf(cntl, response));
  }
  codes.Print(what);
}

void PerfReports() {
  SendReports<slotmasterpb::ReportPerformanceRequest, slotmasterpb::ReportPerformanceResponse>(
      "perf_reports", &Stub::ReportPerformance, [](int i) {
        slotmasterpb::ReportPerformanceRequest request;
        proto::HostFromText(FLAGS_from + ":" + std::to_string(10000 + i), request.mutable_host());
        for (int t = 0; t < FLAGS_threads; ++t) request.add_thread_stat()->set_worker_index(t);
        request.add_net_stat()->set_stat_dump(std::string(static_cast<size_t>(FLAGS_bytes), 'd'));
        return request;
      });
}

void ConnReports() {
  // Entries of some 300 bytes each, 4096 at most per list, the rest in the global text.
  SendReports<slotmasterpb::ReportConnectionsRequest, slotmasterpb::ReportConnectionsResponse>(
      "conn_reports", &Stub::ReportConnections, [](int i) {
        slotmasterpb::ReportConnectionsRequest request;
        slotmasterpb::NetworkConnection entry;
        proto::HostFromText(FLAGS_from + ":" + std::to_string(10000 + i), entry.mutable_local());
        proto::HostFromText("127.0.0.1:9001", entry.mutable_peer());
        entry.mutable_peer()->set_hostname(std::string(256, 'n'));
        const int64_t entry_bytes = static_cast<int64_t>(entry.ByteSizeLong()) + 4;
        const int64_t entries = std::min<int64_t>(4096, FLAGS_bytes / entry_bytes);
        for (int64_t k = 0; k < entries; ++k) {
          entry.set_conn_id(static_cast<uint64_t>(k));
          *request.add_connections() = entry;
        }
        const int64_t rest = FLAGS_bytes - entries * entry_bytes;
        if (rest > 0) request.set_net_global_stat(std::string(static_cast<size_t>(rest), 'g'));
        return request;
      });
}

void PutKeys() {
  Codes codes;
  std::atomic<int> puts{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_secs);
  std::vector<std::thread> threads;
  const int addrs = std::min(FLAGS_addrs, 250);
  for (int c = 0; c < FLAGS_conns; ++c) {
    const std::string from = addrs > 0 ? "127.0.10." + std::to_string(c % addrs + 1) : FLAGS_from;
    threads.emplace_back([&, from] {
      auto channel = ChannelFrom(from);
      slotmasterpb::RegionService_Stub stub(channel.get());
      slotmasterpb::PutKeyRequest request;
      request.set_key("hostile");
      std::string value(static_cast<size_t>(FLAGS_bytes), 'v');
      while (std::chrono::steady_clock::now() < end) {
        value[0] = static_cast<char>('a' + puts.fetch_add(1) % 26);
        request.set_value(value);
        slotmasterpb::PutKeyResponse response;
        rpc::Controller cntl;
        stub.PutKey(&cntl, &request, &response, nullptr);
        codes.Add(CodeOf(cntl, response));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("putkey: %d puts in %d s from %d address(es)\n", puts.load(), FLAGS_secs, std::max(addrs, 1));
  codes.Print("putkey");
}

// A raw connection from `local_ip` to the master; -1 when it cannot be made.
int RawConnect(const std::string& local_ip) {
  rpc::EndPoint master;
  if (rpc::str2endpoint(FLAGS_master.c_str(), &master) != 0) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(master.port));
  remote.sin_addr = master.ip;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed `fd` (EOF or reset) within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// --clients KeepAlive calls at once, each with --request bytes of attachment, from 127.0.4.<k>: the
// peers an attack must not cost their answers. Their outcomes go to `codes`.
void VictimCalls(Codes* codes) {
  std::vector<std::thread> threads;
  for (int c = 0; c < FLAGS_clients; ++c) {
    threads.emplace_back([codes, c] {
      auto channel = ChannelFrom("127.0.4." + std::to_string(c % 250 + 1), 30000);
      Stub stub(channel.get());
      slotmasterpb::KeepAliveRequest request;
      proto::HostFromText("127.0.4." + std::to_string(c % 250 + 1) + ":9050", request.mutable_host());
      slotmasterpb::KeepAliveResponse response;
      rpc::Controller cntl;
      cntl.request_attachment().append(std::string(static_cast<size_t>(FLAGS_request), 'r'));
      stub.KeepAlive(&cntl, &request, &response, nullptr);
      codes->Add(cntl.Failed() ? "rpc " + std::to_string(cntl.ErrorCode()) : "answered");
    });
  }
  for (std::thread& t : threads) t.join();
}

void PartialFrames() {
  // Each squatter's frame claims a body one MiB larger than it sends; every few seconds (within the
  // half-frame deadline) a squatter whose connection went is replaced.
  const uint32_t body = static_cast<uint32_t>(FLAGS_bytes + (1 << 20));
  std::string header("PRPC", 4);
  for (uint32_t word : {htonl(body), htonl(16u)}) header.append(reinterpret_cast<const char*>(&word), 4);
  const std::string held = header + std::string(static_cast<size_t>(FLAGS_bytes), 's');
  std::vector<int> squatters;
  for (int k = 0; k < FLAGS_squatters; ++k) {
    const int fd = RawConnect("127.0.3." + std::to_string(k + 1));
    if (fd >= 0 && SendAll(fd, held)) squatters.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Codes codes;
  VictimCalls(&codes);
  int closed = 0;
  for (int fd : squatters) closed += ClosedWithin(fd, 0) ? 1 : 0;
  std::printf("partial_frames: squatters %zu, closed %d\n", squatters.size(), closed);
  codes.Print("partial_frames clients");
  for (int fd : squatters) close(fd);
}

// Whether all `n` bytes came, none more than `timeout_ms` after the one before; when not, `*silent`
// (if given) tells a peer that went quiet from one that closed or broke the connection.
bool RecvAll(int fd, char* out, size_t n, int timeout_ms = 60000, bool* silent = nullptr) {
  size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
      if (silent != nullptr) *silent = true;
      return false;
    }
    const ssize_t got = recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Reads answers from `fd` until `n` came or the connection ends, counting them in `*answered`; their
// error codes go to `codes`. Returns whether the connection ended first: the peer closed it, sent what
// is no answer, or (`*silent` set, when given) sent nothing for `timeout_ms`.
bool ReadAnswers(int fd, int n, Codes* codes, std::atomic<int>* answered, int timeout_ms = 60000,
                 bool* silent = nullptr) {
  for (int i = 0; i < n; ++i, ++*answered) {
    char header[rpc::kFrameHeaderSize];
    if (!RecvAll(fd, header, sizeof(header), timeout_ms, silent)) return true;
    uint32_t body_size;
    uint32_t meta_size;
    std::memcpy(&body_size, header + 4, 4);
    std::memcpy(&meta_size, header + 8, 4);
    std::string body(ntohl(body_size), '\0');
    if (ntohl(meta_size) > body.size() || !RecvAll(fd, body.data(), body.size(), timeout_ms, silent)) return true;
    rpc::RpcMeta meta;
    if (!meta.ParseFromArray(body.data(), static_cast<int>(ntohl(meta_size)))) return true;
    codes->Add(std::to_string(meta.response().error_code()));
  }
  return false;
}

// `plain` compressed as --compress says.
rpc::IOBuf Compressed(const std::string& plain) {
  rpc::IOBuf body;
  body.append(plain);
  rpc::IOBuf compressed;
  rpc::internal::CompressBody(FLAGS_compress, body, &compressed);
  return compressed;
}

// One compressed ReportPerformance body of one long text that decompresses to about `bytes`; the host
// it claims is not the sender's, so the master refuses it at once and what it costs is the runtime's.
rpc::IOBuf Bomb(int64_t bytes) {
  slotmasterpb::ReportPerformanceRequest report;
  proto::HostFromText("127.0.9.1:10000", report.mutable_host());
  report.add_net_stat()->set_stat_dump(std::string(static_cast<size_t>(std::max<int64_t>(bytes - 64, 0)), 'b'));
  return Compressed(report.SerializeAsString());
}

// Sends one request frame of `service`.`method` with the body `compressed` (of --compress); false when
// the connection did not take all of it.
bool SendRequest(int fd, const char* service, const char* method, int64_t correlation_id,
                 const rpc::IOBuf& compressed) {
  rpc::RpcMeta meta;
  meta.mutable_request()->set_service_name(service);
  meta.mutable_request()->set_method_name(method);
  meta.set_compress_type(FLAGS_compress);
  meta.set_correlation_id(correlation_id);
  rpc::IOBuf frame;
  rpc::PackRpcFrame(&meta, compressed, rpc::IOBuf(), &frame);
  for (size_t i = 0; i < frame.backing_block_num(); ++i) {
    if (!SendAll(fd, std::string(frame.backing_block(i)))) return false;
  }
  return true;
}

// --conns connections each sending --bombs copies of `bomb` (at most --window unanswered); their
// answer codes go to `codes`, and the connections the master closed are counted in `closed`.
void SendBombs(const rpc::IOBuf& bomb, Codes* codes, std::atomic<int>* closed) {
  std::vector<std::thread> threads;
  for (int k = 0; k < FLAGS_conns; ++k) {
    threads.emplace_back([&, k] {
      const int fd = RawConnect("127.0.8." + std::to_string(k % 250 + 1));
      if (fd < 0) return;
      std::atomic<int> answered{0};
      std::atomic<bool> ended{false};
      std::thread reader([&, fd] {
        *closed += ReadAnswers(fd, FLAGS_bombs, codes, &answered) ? 1 : 0;
        ended = true;
      });
      for (int b = 0; b < FLAGS_bombs; ++b) {
        while (FLAGS_window > 0 && b - answered.load() >= FLAGS_window && !ended) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!SendRequest(fd, "slotmasterpb.RegisterService", "ReportPerformance", b + 1, bomb)) break;
      }
      reader.join();
      close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
}

void SnappyBombs() {
  // Round r (1 to --rounds) sends bodies that decompress to --bytes * r / --rounds: sizes that vary
  // are what a heap keeps the most of.
  Codes codes;
  std::atomic<int> closed{0};
  std::thread bombing([&] {
    for (int r = 1; r <= FLAGS_rounds; ++r) {
      const rpc::IOBuf bomb = Bomb(FLAGS_bytes * r / FLAGS_rounds);
      std::printf("snappy_bombs: round %d, bodies of %zu bytes on the wire, %lld decompressed\n", r, bomb.length(),
                  static_cast<long long>(FLAGS_bytes * r / FLAGS_rounds));
      SendBombs(bomb, &codes, &closed);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Codes victims;
  VictimCalls(&victims);
  bombing.join();
  std::printf("snappy_bombs: connections %d a round, closed by the master %d\n", FLAGS_conns, closed.load());
  codes.Print("snappy_bombs answers");
  victims.Print("snappy_bombs clients");
}

void LoopbackConns() {
  struct rlimit fds;
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  std::vector<int> conns;
  int refused = 0;
  for (int k = 0; k < FLAGS_conns; ++k) {
    // 500 per address, under the per-address cap.
    const int address = k / 500;
    const std::string ip = "127." + std::to_string(5 + address / 250) + "." + std::to_string(address % 250 + 1) + ".1";
    const int fd = RawConnect(ip);
    if (fd < 0) {
      ++refused;
      continue;
    }
    conns.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(FLAGS_secs));
  int kept = 0;
  for (int fd : conns) kept += ClosedWithin(fd, 0) ? 0 : 1;
  std::printf("loopback_conns: opened %zu, not connected %d, kept by the master %d\n", conns.size(), refused, kept);
  for (int fd : conns) close(fd);
}

// The answer code of a CreateRegionBatch of `entity` (pool 1) with the region indexes first to
// first + regions - 1.
std::string CreateEntity(rpc::Channel* channel, const std::string& entity, int regions, int first = 0) {
  slotmasterpb::RegionService_Stub stub(channel);
  slotmasterpb::CreateRegionBatchRequest request;
  request.set_pool_id(1);
  request.set_entity_id(entity);
  for (int i = first; i < first + regions; ++i) request.add_region_index(i);
  slotmasterpb::CreateRegionBatchResponse response;
  rpc::Controller cntl;
  stub.CreateRegionBatch(&cntl, &request, &response, nullptr);
  return CodeOf(cntl, response);
}

void RegionReads() {
  {
    auto channel = ChannelFrom(FLAGS_from);
    std::printf("region_reads: create %d regions code %s\n", FLAGS_regions,
                CreateEntity(channel.get(), "hostile", FLAGS_regions).c_str());
  }
  Codes codes;
  std::atomic<int64_t> records{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < FLAGS_calls; ++c) {
    threads.emplace_back([&codes, &records, c] {
      auto channel = ChannelFrom("127.0.7." + std::to_string(c % std::max(1, FLAGS_conns) + 1));
      slotmasterpb::RegionService_Stub stub(channel.get());
      slotmasterpb::GetImageRequest request;
      request.set_pool_id(1);
      request.set_entity_id("hostile");
      slotmasterpb::GetImageResponse response;
      rpc::Controller cntl;
      stub.GetImage(&cntl, &request, &response, nullptr);
      records += response.regions_status_size();
      codes.Add(CodeOf(cntl, response));
    });
  }
  for (std::thread& t : threads) t.join();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("region_reads: %d GetImage calls in %lld ms, %lld records answered\n", FLAGS_calls,
              static_cast<long long>(ms), static_cast<long long>(records.load()));
  codes.Print("region_reads");
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether `end` has passed, for FloodCalls.
std::function<bool()> Deadline(Clock::time_point end) {
  return [end] { return Clock::now() >= end; };
}

// `call(channel, c, n)` kept going on `conns` connections (connection c from `address(c)`) by `calls`
// threads in all, spread over the connections in turn, until `over()`; n counts connection c's calls
// from 0. The answer codes go to `codes`; returns the calls made.
int64_t FloodCalls(int conns, int calls, const std::function<bool()>& over,
                   const std::function<std::string(int)>& address, Codes* codes,
                   const std::function<std::string(rpc::Channel*, int, int64_t)>& call) {
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  for (int c = 0; c < conns; ++c) channels.push_back(ChannelFrom(address(c), 10000));
  std::vector<std::atomic<int64_t>> counts(static_cast<size_t>(conns));
  std::atomic<int64_t> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < calls; ++t) {
    const int c = t % conns;
    threads.emplace_back([&, c] {
      while (!over()) {
        codes->Add(call(channels[static_cast<size_t>(c)].get(), c, counts[static_cast<size_t>(c)].fetch_add(1)));
        made.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return made.load();
}

// The answer code of one call of `method` on `channel`.
template <typename Stub, typename Request, typename Response>
std::string Invoke(rpc::Channel* channel,
                   void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                        google::protobuf::Closure*),
                   const Request& request, rpc::Controller* cntl = nullptr) {
  Stub stub(channel);
  Response response;
  rpc::Controller own;
  if (cntl == nullptr) cntl = &own;
  (stub.*method)(cntl, &request, &response, nullptr);
  return CodeOf(*cntl, response);
}

void CallFlood() {
  const bool query_leader = FLAGS_method == "query_leader";
  if (!query_leader && FLAGS_method != "get_region_status") {
    std::fprintf(stderr, "hostile_figures: unknown --method=%s\n", FLAGS_method.c_str());
    return;
  }
  Codes codes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_secs);
  const int64_t calls = FloodCalls(
      FLAGS_conns, FLAGS_conns * FLAGS_inflight, Deadline(end),
      [](int) { return FLAGS_from; }, &codes,
      [query_leader](rpc::Channel* channel, int, int64_t n) {
        if (query_leader) {
          return Invoke(channel, &slotmasterpb::QZClusterService_Stub::QueryLeader, slotmasterpb::QueryLeaderRequest());
        }
        slotmasterpb::GetRegionStatusRequest request;
        proto::HostFromText(FLAGS_from + ":9090", request.mutable_host());
        request.set_region_sn(1 + n % FLAGS_inflight);
        return Invoke(channel, &slotmasterpb::GCServerService_Stub::GetRegionStatus, request);
      });
  std::printf("call_flood: %lld %s calls in %d s\n", static_cast<long long>(calls), FLAGS_method.c_str(), FLAGS_secs);
  codes.Print("call_flood");
}

// The regions probed exist when region_reads ran first (scripts/hostile-figures.sh runs it so).
void GcStatusReads() {
  auto channel = ChannelFrom(FLAGS_from);
  slotmasterpb::GCServerService_Stub stub(channel.get());
  const std::string host = FLAGS_from + ":9060";
  Codes status_codes;
  Codes version_codes;
  for (int64_t sn = 1; sn <= FLAGS_probes; ++sn) {
    slotmasterpb::GetRegionStatusRequest status_request;
    proto::HostFromText(host, status_request.mutable_host());
    status_request.set_region_sn(sn);
    slotmasterpb::GetRegionStatusResponse status_response;
    rpc::Controller status_cntl;
    stub.GetRegionStatus(&status_cntl, &status_request, &status_response, nullptr);
    status_codes.Add(CodeOf(status_cntl, status_response));
    slotmasterpb::SnapShotVersionListRequest version_request;
    proto::HostFromText(host, version_request.mutable_host());
    version_request.set_region_sn(sn);
    slotmasterpb::SnapShotVersionListResponse version_response;
    rpc::Controller version_cntl;
    stub.GetSnapShotVersionList(&version_cntl, &version_request, &version_response, nullptr);
    version_codes.Add(CodeOf(version_cntl, version_response));
  }
  // Code 0 and -13201 tell which regions exist.
  std::printf("gc_status_reads: %d region_sn probed\n", FLAGS_probes);
  status_codes.Print("gc_status_reads GetRegionStatus");
  version_codes.Print("gc_status_reads GetSnapShotVersionList");
}

// Makes `call(channel, i)` for i = 0, 1, ... over --report_conns connections from `from`, until `calls`
// calls were made or, with `calls` 0, until `secs` seconds passed; their codes go to `codes`. Prints
// "<what>: <n> calls in <ms> ms (<rate> calls/s)".
void SpreadCalls(const char* what, const std::string& from, int64_t calls, int secs, Codes* codes,
                 const std::function<std::string(rpc::Channel*, int64_t)>& call) {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> made{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(secs);
  std::vector<std::thread> threads;
  for (int c = 0; c < std::max(1, FLAGS_report_conns); ++c) {
    threads.emplace_back([&] {
      auto channel = ChannelFrom(from);
      for (int64_t i = next++; calls > 0 ? i < calls : std::chrono::steady_clock::now() < end; i = next++) {
        codes->Add(call(channel.get(), i));
        ++made;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %lld calls in %lld ms (%.0f calls/s)\n", what, static_cast<long long>(made.load()),
              static_cast<long long>(ms), ms > 0 ? made.load() * 1000.0 / static_cast<double>(ms) : 0.0);
}

// SpreadCalls of one method of `Stub`, the i-th request filled by `fill`; prints the codes as `what`.
template <typename Stub, typename Request, typename Response>
void MethodCalls(const char* what, const std::string& from, int64_t calls, int secs,
                 void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                      google::protobuf::Closure*),
                 const std::function<void(int64_t, Request*)>& fill) {
  Codes codes;
  SpreadCalls(what, from, calls, secs, &codes, [&](rpc::Channel* channel, int64_t i) {
    Request request;
    fill(i, &request);
    return Invoke(channel, method, request);
  });
  codes.Print(what);
}

// Far above any id or serial number the cluster handed out.
constexpr int64_t kUnknownBase = 1000000000;

void GcTaskReports() {
  MethodCalls<slotmasterpb::GCServerService_Stub, slotmasterpb::ReportGcTaskStatusRequest,
              slotmasterpb::ReportGcTaskStatusResponse>(
      "gc_task_reports", FLAGS_from, FLAGS_task_reports, 0, &slotmasterpb::GCServerService_Stub::ReportGcTaskStatus,
      [](int64_t i, slotmasterpb::ReportGcTaskStatusRequest* request) {
        proto::HostFromText(FLAGS_from + ":9060", request->mutable_host());
        request->set_status(slotmasterpb::ReportGcTaskStatusRequest::kStatusDoing);
        request->set_task_id(kUnknownBase + i);
        request->set_region_sn(kUnknownBase + i);
      });
}

// A GC server of a space as a hostile one plays it: it serves the GC service on its own address (the
// leader polls ListGCJobs there, at leadership and every minute; poll k is answered with list(k)),
// and registers and keeps alive from that address, with the leader of --masters.
class HostileGcServer : public gcservicepb::GCService {
 public:
  using List = std::function<void(int poll, gcservicepb::ListGCJobsResponse*)>;
  explicit HostileGcServer(List list) : list_(std::move(list)) {}
  ~HostileGcServer() override {
    StopKeepAlive();
    server_.Stop();
    server_.Join();
  }

  // No keep-alive after this returns; it still serves.
  void StopKeepAlive() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (keepalive_.joinable()) keepalive_.join();
  }

  // Listens on `address` ("ip:port"), registers there (retrying for 30 s while the master refuses) and
  // keeps alive every second, each call given `timeout_ms`. Prints the registration's code; whether it
  // was accepted.
  bool Join(const std::string& address, int timeout_ms = 10000) {
    if (server_.AddService(this, rpc::SERVER_DOESNT_OWN_SERVICE) != 0 || server_.Start(address, nullptr) != 0) {
      std::printf("gc server: cannot listen on %s\n", address.c_str());
      return false;
    }
    joined_ = std::chrono::steady_clock::now();
    const std::string ip = address.substr(0, address.rfind(':'));
    finder_ = FinderFrom(ip, timeout_ms);
    std::string code;
    for (int attempt = 0; attempt < 30; ++attempt) {
      slotmasterpb::GCServerRegisterRequest request;
      proto::HostFromText(address, request.mutable_host());
      slotmasterpb::GCServerRegisterResponse response;
      code = LeaderCode(finder_.get(), &slotmasterpb::GCServerService_Stub::Register, request, &response);
      if (code == "0") break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("gc server %s: register code %s\n", address.c_str(), code.c_str());
    if (code != "0") return false;
    keepalive_tally_.Start();
    keepalive_ = std::thread([this, address] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        lock.unlock();
        slotmasterpb::GCServerKeepAliveRequest request;
        proto::HostFromText(address, request.mutable_host());
        slotmasterpb::GCServerKeepAliveResponse response;
        const auto start = std::chrono::steady_clock::now();
        const std::string code =
            LeaderCode(finder_.get(), &slotmasterpb::GCServerService_Stub::KeepAlive, request, &response);
        keepalive_codes_.Add(code);
        keepalive_tally_.Add(code == "0", code,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start).count());
        lock.lock();
      }
    });
    return true;
  }

  // Waits until `polls` polls were answered or `timeout` passed; whether they were.
  bool WaitPolls(int polls, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this, polls] { return polls_ >= polls; });
  }
  // Seconds from Join to now.
  long long SecondsSinceJoin() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - joined_).count();
  }
  void PrintKeepAliveCodes() { keepalive_codes_.Print("gc server keepalive"); }
  // Its keep-alives' answers and times.
  Tally& keepalive_tally() { return keepalive_tally_; }
  // The ListGCJobs polls answered so far.
  int polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }

  void ListGCJobs(google::protobuf::RpcController*, const gcservicepb::ListGCJobsRequest*,
                  gcservicepb::ListGCJobsResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    int poll;
    {
      std::lock_guard<std::mutex> lock(mu_);
      poll = polls_ + 1;
    }
    list_(poll, response);
    {
      std::lock_guard<std::mutex> lock(mu_);
      polls_ = poll;
    }
    cv_.notify_all();
  }
  void StopGCTasks(google::protobuf::RpcController*, const gcservicepb::StopGCTasksRequest*,
                   gcservicepb::StopGCTasksResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    response->mutable_header()->set_error_code(0);
    response->set_stop_gc_finished(true);
  }
  void StopAllGCTasks(google::protobuf::RpcController*, const gcservicepb::StopAllGCTasksRequest*,
                      gcservicepb::StopAllGCTasksResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    response->mutable_header()->set_error_code(0);
    response->set_stop_gc_finished(true);
  }

 private:
  const List list_;
  rpc::Server server_;
  std::unique_ptr<sim::MasterFinder> finder_;
  std::chrono::steady_clock::time_point joined_;
  Codes keepalive_codes_;
  Tally keepalive_tally_;
  std::thread keepalive_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  int polls_ = 0;      // guarded by mu_
};

// The leader polls a GC server at leadership and then every minute: one added later hears within a minute.
constexpr std::chrono::seconds kPollWait{90};

// Whether `gc_server` joined as --gc_server and was polled within kPollWait; says so under `what` if not.
bool JoinAndAwaitPoll(HostileGcServer* gc_server, const char* what) {
  if (!gc_server->Join(FLAGS_gc_server)) return false;
  if (!gc_server->WaitPolls(1, kPollWait)) {
    std::printf("%s: no ListGCJobs poll within %lld s\n", what, static_cast<long long>(kPollWait.count()));
    return false;
  }
  return true;
}

void GcServerInfo() {
  HostileGcServer gc_server([](int, gcservicepb::ListGCJobsResponse*) {});
  if (!JoinAndAwaitPoll(&gc_server, "gc_server_info")) return;
  std::printf("gc_server_info: polled after %lld s\n", gc_server.SecondsSinceJoin());
  const std::string ip = FLAGS_slot_server.substr(0, FLAGS_slot_server.rfind(':'));
  MethodCalls<slotmasterpb::GCServerDiscovery_Stub, slotmasterpb::GetGCServerInfoRequest,
              slotmasterpb::GetGCServerInfoResponse>(
      "gc_server_info", ip, FLAGS_region_sns, 0, &slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo,
      [](int64_t i, slotmasterpb::GetGCServerInfoRequest* request) {
        proto::HostFromText(FLAGS_slot_server, request->mutable_host());
        request->set_region_sn(kUnknownBase + i);
      });
  gc_server.PrintKeepAliveCodes();
}

std::string RssOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "gone";
}

void GcJobLists() {
  HostileGcServer gc_server([](int poll, gcservicepb::ListGCJobsResponse* response) {
    response->set_space_id(1);
    if (poll > FLAGS_long_polls) return;
    for (int64_t i = 0; i < FLAGS_region_sns; ++i) {
      gcservicepb::GcTaskInfo* task = response->add_task_infos();
      const int64_t sn = kUnknownBase + static_cast<int64_t>(poll - 1) * FLAGS_region_sns + i;
      task->set_task_id(sn);
      task->set_region_sn(sn);
      task->set_status(gcservicepb::GcTaskInfo::kStatusDoing);
    }
  });
  if (!gc_server.Join(FLAGS_gc_server)) return;
  for (int poll = 1; poll <= FLAGS_polls; ++poll) {
    if (!gc_server.WaitPolls(poll, kPollWait)) {
      std::printf("gc_job_lists: no poll %d within %lld s\n", poll, static_cast<long long>(kPollWait.count()));
      break;
    }
    const int jobs = poll <= FLAGS_long_polls ? FLAGS_region_sns : 0;
    std::printf("gc_job_lists: poll %d after %lld s answered with %d jobs", poll, gc_server.SecondsSinceJoin(), jobs);
    if (FLAGS_pid > 0) {
      // The table is filled once the answer arrives: a moment later.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      std::printf("; leader RSS 5 s later %s", RssOf(FLAGS_pid).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  gc_server.PrintKeepAliveCodes();
}

// A valid entity id of `bytes` bytes that names the k-th entity of `kind`.
std::string EntityId(const std::string& kind, int64_t k, size_t bytes = 0) {
  std::string id = kind + "-" + std::to_string(k);
  if (id.size() < bytes) id.resize(bytes, 'x');
  return id;
}

using RegionStub = slotmasterpb::RegionService_Stub;

void EntityLockLeases() {
  MethodCalls<RegionStub, slotmasterpb::UpdateEntityVersionForSnapshotRequest,
              slotmasterpb::UpdateEntityVersionForSnapshotResponse>(
      "entity_lock_leases", FLAGS_from, FLAGS_entities, 0, &RegionStub::UpdateEntityVersionForSnapshot,
      [](int64_t i, slotmasterpb::UpdateEntityVersionForSnapshotRequest* request) {
        request->set_pool_id(1);
        request->set_entity_id(EntityId("nolease", i));
        request->add_region_indexs(0);
      });
}

void RollbackKeys() {
  MethodCalls<RegionStub, slotmasterpb::StartEntityRollbackRequest, slotmasterpb::StartEntityRollbackResponse>(
      "rollback_keys", FLAGS_from, FLAGS_entities, 0, &RegionStub::StartEntityRollback,
      [](int64_t i, slotmasterpb::StartEntityRollbackRequest* request) {
        request->set_pool_id(1);
        request->set_entity_id(EntityId("norollback", i));
      });
}

void CopyFlood() {
  MethodCalls<RegionStub, slotmasterpb::CopyEntityVersionRequest, slotmasterpb::CopyEntityVersionResponse>(
      "copy_flood", FLAGS_from, 0, FLAGS_secs, &RegionStub::CopyEntityVersion,
      [](int64_t i, slotmasterpb::CopyEntityVersionRequest* request) {
        request->set_source_pool_id(1);
        request->set_source_entity_id(EntityId("nocopysource", i, 128));
        request->set_target_pool_id(1);
        request->set_target_entity_id(EntityId("nocopytarget", i, 128));
      });
}

// ---- floods of the master's own work: queued tasks, budget shares, loop threads ----

// Index servers that never registered unregistering: connection c claims 127.0.11.<c+1> and a new
// port (20000 onwards) at every call.
void IdxUnregisters() {
  Codes codes;
  const auto start = Clock::now();
  const int64_t calls = FloodCalls(
      FLAGS_conns, FLAGS_conns, Deadline(start + std::chrono::seconds(FLAGS_secs)),
      [](int c) { return "127.0.11." + std::to_string(c % 250 + 1); }, &codes,
      [](rpc::Channel* channel, int c, int64_t n) {
        slotmasterpb::UnregisterRequest request;
        proto::HostFromText("127.0.11." + std::to_string(c % 250 + 1) + ":" + std::to_string(20000 + n % 45536),
                            request.mutable_host());
        request.set_role(slotmasterpb::index_server);
        return Invoke(channel, &Stub::Unregister, request);
      });
  std::printf("idx_unregisters: %lld Unregister calls in %lld ms from %d addresses\n", static_cast<long long>(calls),
              MsSince(start), FLAGS_conns);
  codes.Print("idx_unregisters");
}

// A client that writes one entity of --regions regions a second beside --addrs addresses
// (127.0.14.<k>) whose calls write nothing: UpdateEntityVersionForSnapshot of entities that exist
// nowhere, and StartEntityRollback of them with one region index (the entity has none).
void BudgetShare() {
  std::atomic<bool> stop{false};
  Codes flood_codes;  // "<method> <code>"
  std::atomic<int64_t> flood_calls{0};
  std::thread flood([&] {
    const int64_t calls = FloodCalls(
        FLAGS_addrs, FLAGS_addrs * FLAGS_inflight, [&stop] { return stop.load(); },
        [](int c) { return "127.0.14." + std::to_string(c % 250 + 1); }, &flood_codes,
        [&](rpc::Channel* channel, int c, int64_t n) -> std::string {
          const std::string entity = EntityId("noop" + std::to_string(c), n);
          if (n % 2 == 0) {
            slotmasterpb::UpdateEntityVersionForSnapshotRequest request;
            request.set_pool_id(1);
            request.set_entity_id(entity);
            request.add_region_indexs(0);
            return "UpdateEntityVersionForSnapshot " +
                   Invoke(channel, &RegionStub::UpdateEntityVersionForSnapshot, request);
          }
          slotmasterpb::StartEntityRollbackRequest request;
          request.set_pool_id(1);
          request.set_entity_id(entity);
          request.add_region_indexs(0);
          return "StartEntityRollback " + Invoke(channel, &RegionStub::StartEntityRollback, request);
        });
    flood_calls = calls;
  });
  // The flood runs a second before the client starts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto channel = ChannelFrom(FLAGS_from);
  Codes client_codes;
  for (int k = 0; k < FLAGS_tries; ++k) {
    const auto start = Clock::now();
    const std::string code = CreateEntity(channel.get(), EntityId("legit", k), FLAGS_regions);
    client_codes.Add(code);
    std::printf("budget_share: client try %d: CreateRegionBatch of %d regions code %s in %lld ms\n", k + 1,
                FLAGS_regions, code.c_str(), MsSince(start));
    std::fflush(stdout);
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
  }
  stop = true;
  flood.join();
  std::printf("budget_share: %lld flood calls from %d addresses\n", static_cast<long long>(flood_calls.load()),
              FLAGS_addrs);
  client_codes.Print("budget_share client CreateRegionBatch");
  flood_codes.Print("budget_share flood");
}

// One entity of --regions regions, then UpdateEntityVersion (--method=update) or
// UpdateEntityVersionForSnapshot (--method=snapshot) of all of them in a loop for --secs seconds.
void UpdateLoop() {
  auto channel = ChannelFrom(FLAGS_from, 600000);
  auto start = Clock::now();
  if (FLAGS_create) {
    const std::string code = CreateEntity(channel.get(), "bigupdate", FLAGS_regions);
    std::printf("update_loop: create %d regions code %s in %lld ms\n", FLAGS_regions, code.c_str(), MsSince(start));
    std::fflush(stdout);
  }
  const bool snapshot = FLAGS_method == "snapshot";
  Codes codes;
  int64_t calls = 0;
  int64_t last_version = 0;
  start = Clock::now();
  while (Clock::now() < start + std::chrono::seconds(FLAGS_secs)) {
    const auto call_start = Clock::now();
    std::string answer;
    rpc::Controller cntl;
    if (snapshot) {
      slotmasterpb::UpdateEntityVersionForSnapshotRequest request;
      request.set_pool_id(1);
      request.set_entity_id("bigupdate");
      for (int i = 0; i < FLAGS_regions; ++i) request.add_region_indexs(i);
      request.set_last_entity_version(last_version);
      slotmasterpb::UpdateEntityVersionForSnapshotResponse response;
      RegionStub(channel.get()).UpdateEntityVersionForSnapshot(&cntl, &request, &response, nullptr);
      answer = CodeOf(cntl, response);
      if (answer == "0") last_version = response.entity_version();
    } else {
      slotmasterpb::UpdateEntityVersionRequest request;
      request.set_pool_id(1);
      request.set_entity_id("bigupdate");
      for (int i = 0; i < FLAGS_regions; ++i) request.add_region_indexs(i);
      answer = Invoke(channel.get(), &RegionStub::UpdateEntityVersion, request, &cntl);
    }
    codes.Add(answer);
    ++calls;
    // Refusals for the budget come back at once: counted, not printed, and retried 10 ms later.
    if (answer == "2004") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::printf("update_loop: t=%lld ms %s code %s in %lld ms\n", MsSince(start), snapshot ? "snapshot" : "update",
                answer.c_str(), MsSince(call_start));
    std::fflush(stdout);
  }
  std::printf("update_loop: %lld calls of %d indexes in %lld ms\n", static_cast<long long>(calls), FLAGS_regions,
              MsSince(start));
  codes.Print("update_loop");
}

// A GC server of space 1 at --gc_server; the slot server --slot_server asks once for each region_sn
// 1..--regions (the regions of the cluster's first entity), then --from claiming its own address
// (:9050, in no space) asks --calls times over them, then the slot server asks again.
void GcOutsider() {
  HostileGcServer gc_server([](int, gcservicepb::ListGCJobsResponse*) {});
  if (!JoinAndAwaitPoll(&gc_server, "gc_outsider")) return;
  const std::string slot_ip = FLAGS_slot_server.substr(0, FLAGS_slot_server.rfind(':'));
  auto slot_server_asks = [&](const char* what) {
    auto channel = ChannelFrom(slot_ip);
    Codes codes;
    for (int sn = 1; sn <= FLAGS_regions; ++sn) {
      slotmasterpb::GetGCServerInfoRequest request;
      proto::HostFromText(FLAGS_slot_server, request.mutable_host());
      request.set_region_sn(sn);
      codes.Add(Invoke(channel.get(), &slotmasterpb::GCServerDiscovery_Stub::GetGCServerInfo, request));
    }
    codes.Print(what);
  };
  slot_server_asks("gc_outsider slot server before");
  std::set<int64_t> task_ids;
  std::mutex ids_mu;
  Codes codes;
  SpreadCalls("gc_outsider", FLAGS_from, FLAGS_calls, 0, &codes, [&](rpc::Channel* channel, int64_t i) {
    slotmasterpb::GetGCServerInfoRequest request;
    proto::HostFromText(FLAGS_from + ":9050", request.mutable_host());
    request.set_region_sn(1 + i % FLAGS_regions);
    slotmasterpb::GetGCServerInfoResponse response;
    rpc::Controller cntl;
    slotmasterpb::GCServerDiscovery_Stub(channel).GetGCServerInfo(&cntl, &request, &response, nullptr);
    const std::string code = CodeOf(cntl, response);
    if (code == "0") {
      std::lock_guard<std::mutex> lock(ids_mu);
      task_ids.insert(response.task_id());
    }
    return code;
  });
  codes.Print("gc_outsider outsider");
  std::printf("gc_outsider: task ids handed to the outsider %zu\n", task_ids.size());
  slot_server_asks("gc_outsider slot server after");
  gc_server.PrintKeepAliveCodes();
}

// CreateRegionBatch of a new entity of --regions regions then DeleteRegionBatch of it, for --secs
// seconds; every 5 s the leader's RSS (--pid). A call refused for the client's write budget (2004) is
// tried again 20 ms later, so that every entity made is deleted and the churn goes at the budget's pace.
void Churn() {
  auto channel = ChannelFrom(FLAGS_from);
  Codes creates;
  Codes deletes;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(FLAGS_secs);
  auto next_report = start;
  // The answer of `call()`, tried again while it is 2004 and the churn has time left.
  auto within_budget = [&end](Codes* codes, const std::function<std::string()>& call) {
    std::string code = call();
    for (; code == "2004" && Clock::now() < end; code = call()) {
      codes->Add(code);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    codes->Add(code);
    return code;
  };
  int64_t k = 0;
  for (; Clock::now() < end; ++k) {
    const std::string entity = EntityId("churn", k);
    if (within_budget(&creates, [&] { return CreateEntity(channel.get(), entity, FLAGS_regions); }) != "0") continue;
    slotmasterpb::DeleteRegionBatchRequest request;
    request.set_pool_id(1);
    request.set_entity_id(entity);
    within_budget(&deletes, [&] { return Invoke(channel.get(), &RegionStub::DeleteRegionBatch, request); });
    if (FLAGS_pid > 0 && Clock::now() >= next_report) {
      std::printf("churn: t=%lld ms after %lld cycles leader RSS %s\n", MsSince(start), static_cast<long long>(k + 1),
                  RssOf(FLAGS_pid).c_str());
      std::fflush(stdout);
      next_report += std::chrono::seconds(5);
    }
  }
  std::printf("churn: %lld cycles of %d regions in %lld ms\n", static_cast<long long>(k), FLAGS_regions,
              MsSince(start));
  creates.Print("churn CreateRegionBatch");
  deletes.Print("churn DeleteRegionBatch");
}

// An index server at --from:9070 that registers, keeps alive every second and opens --streams
// ExchangeSlots streams over --conns connections, each closed once answered; it keeps alive until
// --secs seconds after the first opening.
void IdxStreams() {
  const std::string host = FLAGS_from + ":9070";
  auto channel = ChannelFrom(FLAGS_from, 10000);
  {
    slotmasterpb::RegisterRequest request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(slotmasterpb::index_server);
    std::printf("idx_streams: register code %s\n", Invoke(channel.get(), &Stub::Register, request).c_str());
  }
  std::atomic<bool> stop{false};
  Codes keepalive_codes;
  std::thread keepalive([&] {
    while (!stop.load()) {
      slotmasterpb::KeepAliveRequest request;
      proto::HostFromText(host, request.mutable_host());
      request.set_role(slotmasterpb::index_server);
      keepalive_codes.Add(Invoke(channel.get(), &Stub::KeepAlive, request));
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  for (int c = 0; c < FLAGS_conns; ++c) channels.push_back(ChannelFrom(FLAGS_from, 10000));
  Codes codes;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < FLAGS_conns; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < FLAGS_streams) {
        slotmasterpb::ExchangeSlotsRequest request;
        request.set_role(slotmasterpb::index_server);
        proto::HostFromText(host, request.add_slot_status()->mutable_host());
        rpc::Controller cntl;
        rpc::StreamId stream = rpc::INVALID_STREAM_ID;
        rpc::StreamOptions options;  // no handler: what the master sends is dropped
        if (rpc::StreamCreate(&stream, cntl, &options) != 0) {
          codes.Add("no stream");
          continue;
        }
        const std::string code = Invoke(channels[static_cast<size_t>(c)].get(), &Stub::ExchangeSlots, request, &cntl);
        codes.Add(code);
        // Closed at once, so that no per-connection bound on open streams stops the openings.
        rpc::StreamClose(stream);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("idx_streams: %d openings in %lld ms\n", FLAGS_streams, MsSince(start));
  codes.Print("idx_streams ExchangeSlots");
  std::fflush(stdout);
  std::this_thread::sleep_until(start + std::chrono::seconds(FLAGS_secs));
  stop = true;
  keepalive.join();
  keepalive_codes.Print("idx_streams keepalive");
}

// ---- calls kept in flight without a thread each ----

// A completion that runs `fn` once and deletes itself.
class FnClosure : public google::protobuf::Closure {
 public:
  explicit FnClosure(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    std::function<void()> fn = std::move(fn_);
    delete this;
    fn();
  }

 private:
  std::function<void()> fn_;
};

// What KeepInFlight saw: the calls made, their codes, the slowest answer, and the calls still in flight
// when it stopped waiting for them.
struct InFlightOutcome {
  int64_t calls = 0;
  long long slowest_ms = 0;
  int left = 0;
};

// Keeps `inflight` asynchronous calls `method(request)` in flight in all, spread over `channels` in
// turn, until `end`: each answered call is replaced at once. Then waits up to `drain` for the last
// ones. The codes go to `codes`, with each call's duration. The calls' state (and `codes`) is shared
// with their completions, so that a call answered after the wait ended finds it alive.
template <typename Stub, typename Request, typename Response>
InFlightOutcome KeepInFlight(const std::vector<std::unique_ptr<rpc::Channel>>& channels, int inflight,
                             Clock::time_point end, std::chrono::seconds drain,
                             void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                                  google::protobuf::Closure*),
                             const Request& request, const std::shared_ptr<Codes>& codes) {
  struct Shared {
    std::vector<rpc::Channel*> channels;
    Request request;
    Clock::time_point end;
    std::shared_ptr<Codes> codes;
    std::mutex mu;
    std::condition_variable cv;
    int outstanding = 0;  // guarded by mu
    std::atomic<int64_t> calls{0};
    std::atomic<long long> slowest_ms{0};
    std::function<void(size_t)> issue;
  };
  auto shared = std::make_shared<Shared>();
  for (const auto& channel : channels) shared->channels.push_back(channel.get());
  shared->request = request;
  shared->end = end;
  shared->codes = codes;
  std::weak_ptr<Shared> weak = shared;
  shared->issue = [weak, method](size_t c) {
    std::shared_ptr<Shared> state = weak.lock();
    if (!state) return;
    auto cntl = std::make_shared<rpc::Controller>();
    auto response = std::make_shared<Response>();
    const Clock::time_point sent = Clock::now();
    state->calls.fetch_add(1);
    Stub stub(state->channels[c]);
    (stub.*method)(cntl.get(), &state->request, response.get(), new FnClosure([state, cntl, response, sent, c] {
                     const long long ms = MsSince(sent);
                     state->codes->Add(CodeOf(*cntl, *response), ms);
                     long long seen = state->slowest_ms.load();
                     while (ms > seen && !state->slowest_ms.compare_exchange_weak(seen, ms)) {
                     }
                     if (Clock::now() < state->end) {
                       state->issue(c);
                       return;
                     }
                     std::lock_guard<std::mutex> lock(state->mu);
                     --state->outstanding;
                     state->cv.notify_all();
                   }));
  };
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->outstanding = inflight;
  }
  for (int k = 0; k < inflight; ++k) shared->issue(static_cast<size_t>(k) % channels.size());
  std::this_thread::sleep_until(end);
  InFlightOutcome outcome;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->cv.wait_for(lock, drain, [&] { return shared->outstanding == 0; });
    outcome.left = shared->outstanding;
  }
  outcome.calls = shared->calls.load();
  outcome.slowest_ms = shared->slowest_ms.load();
  return outcome;
}

// `conns` channels, channel c from `address(c)` on a connection of its own (also where addresses
// repeat), each call given `timeout_ms`.
std::vector<std::unique_ptr<rpc::Channel>> ChannelsFrom(int conns, const std::function<std::string(int)>& address,
                                                        int timeout_ms) {
  std::vector<std::unique_ptr<rpc::Channel>> channels;
  for (int c = 0; c < conns; ++c) {
    channels.push_back(ChannelFrom(address(c), timeout_ms, FLAGS_master, "conn" + std::to_string(c)));
  }
  return channels;
}


// --conns connections (127.0.15.<k>) keeping --inflight StartEntityRollback calls in flight in all
// for --secs seconds, each of one entity of --regions regions with one index (a wrong count): each
// waits for the version mutex, then reads the entity's regions and is refused. The calls are
// asynchronous: thousands in flight need no thread each.
void MutexFlood() {
  {
    auto channel = ChannelFrom(FLAGS_from, 600000);
    const auto start = Clock::now();
    const std::string code = CreateEntity(channel.get(), "mutexflood", FLAGS_regions);
    std::printf("mutex_flood: create %d regions code %s in %lld ms\n", FLAGS_regions, code.c_str(), MsSince(start));
    std::fflush(stdout);
  }
  const auto channels =
      ChannelsFrom(FLAGS_conns, [](int c) { return "127.0.15." + std::to_string(c % 250 + 1); }, FLAGS_call_timeout_ms);
  slotmasterpb::StartEntityRollbackRequest request;
  request.set_pool_id(1);
  request.set_entity_id("mutexflood");
  request.add_region_indexs(0);
  auto codes = std::make_shared<Codes>();
  const auto start = Clock::now();
  const InFlightOutcome outcome =
      KeepInFlight(channels, FLAGS_inflight, start + std::chrono::seconds(FLAGS_secs),
                   std::chrono::seconds(FLAGS_drain_secs), &RegionStub::StartEntityRollback, request, codes);
  std::printf("mutex_flood: %lld StartEntityRollback calls in %lld ms, %d in flight over %d connections; slowest "
              "answer %lld ms; %d still in flight %d s after the end\n",
              static_cast<long long>(outcome.calls), MsSince(start), FLAGS_inflight, FLAGS_conns, outcome.slowest_ms,
              outcome.left, FLAGS_drain_secs);
  codes->Print("mutex_flood");
}

// ---- the master's write budget beside light and heavy writers ----


// The k-th address of the loopback block `block` (127.<block>.x.y): 127.<block>.<k / 250>.<k % 250 + 1>.
std::string AddressIn(int block, int k) {
  return "127." + std::to_string(block) + "." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
}

// The k-th of addr_flood's addresses, apart from every other attack's.
std::string FloodAddress(int k) { return AddressIn(17, k); }

// Seconds listed as "0,22".
std::vector<int> SecondsList(const std::string& text) {
  std::vector<int> seconds;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) seconds.push_back(std::stoi(text.substr(begin, end - begin)));
    begin = end + 1;
  }
  return seconds;
}

// --addrs addresses (127.17.x.y) each sending one ReleaseUpdateEntityVersionLock of its own 128-byte
// entity id every --period_ms (none while its last is unanswered); a CreateRegionBatch of an existing
// one-region entity listing index 0 --repeats times, from 127.0.0.71 at each second of --heavy_at; and,
// from --client_after on, --from creating a new entity of --regions regions once a second, --tries
// times: its answers.
void AddrFlood() {
  {
    auto channel = ChannelFrom("127.0.0.71", 60000);
    std::printf("addr_flood: create the 1-region entity code %s\n", CreateEntity(channel.get(), "addrheavy", 1).c_str());
    std::fflush(stdout);
  }
  const int addrs = std::max(1, FLAGS_addrs);
  const auto channels = ChannelsFrom(addrs, FloodAddress, FLAGS_call_timeout_ms);
  // Shared with the calls' completions, which may come after this returns.
  auto flood_codes = std::make_shared<Codes>();
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> skipped{0};
  std::atomic<bool> stop{false};
  auto busy = std::make_shared<std::vector<std::atomic<bool>>>(static_cast<size_t>(addrs));
  auto outstanding = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  size_t request_bytes = 0;
  std::thread flood([&] {
    const auto period = std::chrono::milliseconds(std::max(1, FLAGS_period_ms));
    for (int64_t round = 0; !stop.load(); ++round) {
      for (int k = 0; k < addrs && !stop.load(); ++k) {
        std::this_thread::sleep_until(start + period * round + period * k / addrs);
        if ((*busy)[static_cast<size_t>(k)].exchange(true)) {
          ++skipped;
          continue;
        }
        slotmasterpb::ReleaseUpdateEntityVersionLockRequest request;
        request.set_entity_id(EntityId("addrflood" + std::to_string(k), 0, 128));
        if (request_bytes == 0) request_bytes = request.ByteSizeLong();
        auto cntl = std::make_shared<rpc::Controller>();
        auto response = std::make_shared<slotmasterpb::ReleaseUpdateEntityVersionLockResponse>();
        ++sent;
        ++*outstanding;
        RegionStub(channels[static_cast<size_t>(k)].get())
            .ReleaseUpdateEntityVersionLock(cntl.get(), &request, response.get(),
                                            new FnClosure([cntl, response, busy, outstanding, k, flood_codes] {
                                              flood_codes->Add(CodeOf(*cntl, *response));
                                              (*busy)[static_cast<size_t>(k)] = false;
                                              --*outstanding;
                                            }));
      }
    }
  });
  std::thread heavy([&] {
    auto channel = ChannelFrom("127.0.0.71", FLAGS_call_timeout_ms);
    slotmasterpb::CreateRegionBatchRequest request;
    request.set_pool_id(1);
    request.set_entity_id("addrheavy");
    for (int i = 0; i < FLAGS_repeats; ++i) request.add_region_index(0);
    for (int at : SecondsList(FLAGS_heavy_at)) {
      std::this_thread::sleep_until(start + std::chrono::seconds(at));
      const auto call_start = Clock::now();
      const std::string code = Invoke(channel.get(), &RegionStub::CreateRegionBatch, request);
      std::printf("addr_flood: t=%lld ms heavy CreateRegionBatch listing index 0 %d times (%zu bytes) code %s in %lld "
                  "ms\n",
                  MsSince(start), FLAGS_repeats, request.ByteSizeLong(), code.c_str(), MsSince(call_start));
      std::fflush(stdout);
    }
  });
  auto client = ChannelFrom(FLAGS_from, 60000);
  Codes client_codes;
  int refused = 0;
  // Once a second; a try answered late is followed a second later, not by the tries it held up at once.
  auto at = start + std::chrono::seconds(FLAGS_client_after);
  for (int k = 0; k < FLAGS_tries; ++k, at = std::max(at + std::chrono::seconds(1), Clock::now())) {
    std::this_thread::sleep_until(at);
    const auto call_start = Clock::now();
    const std::string code = CreateEntity(client.get(), EntityId("addrlight", k), FLAGS_regions);
    client_codes.Add(code);
    if (code != "0") ++refused;
    std::printf("addr_flood: t=%lld ms client try %d: CreateRegionBatch of %d regions code %s in %lld ms\n",
                MsSince(start), k + 1, FLAGS_regions, code.c_str(), MsSince(call_start));
    std::fflush(stdout);
  }
  heavy.join();
  stop = true;
  flood.join();
  const auto drain_end = Clock::now() + std::chrono::seconds(FLAGS_drain_secs);
  while (outstanding->load() > 0 && Clock::now() < drain_end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("addr_flood: %lld ReleaseUpdateEntityVersionLock calls (%zu bytes of request each) from %d addresses "
              "in %lld ms, %lld not sent while the address's last was unanswered, %d unanswered at the end\n",
              static_cast<long long>(sent.load()), request_bytes, addrs, MsSince(start),
              static_cast<long long>(skipped.load()), outstanding->load());
  std::printf("addr_flood: light client refused %d of %d\n", refused, FLAGS_tries);
  client_codes.Print("addr_flood client CreateRegionBatch");
  flood_codes->Print("addr_flood ReleaseUpdateEntityVersionLock");
}

// An entity of --regions regions, made once; then --addrs addresses (127.0.16.<k>) create it again
// (every index exists) one call at a time each for --secs seconds, while --from creates a new entity
// of --regions regions every --every_secs seconds: its answers (refused of how many), and what the
// re-creations were answered (those answered 0 are the calls admitted, set against etcd's growth).
void RecreateFlood() {
  {
    auto channel = ChannelFrom("127.0.16.1", 120000);
    std::printf("recreate_flood: create %d regions code %s\n", FLAGS_regions,
                CreateEntity(channel.get(), "recreated", FLAGS_regions).c_str());
    std::fflush(stdout);
  }
  std::atomic<bool> stop{false};
  Codes flood_codes;
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < std::max(1, FLAGS_addrs); ++k) {
    threads.emplace_back([&, k] {
      auto channel = ChannelFrom("127.0.16." + std::to_string(k % 250 + 1), 120000);
      while (!stop.load()) {
        flood_codes.Add(CreateEntity(channel.get(), "recreated", FLAGS_regions));
        ++calls;
      }
    });
  }
  auto client = ChannelFrom(FLAGS_from, 120000);
  Codes client_codes;
  int tries = 0;
  int refused = 0;
  const auto start = Clock::now();
  const auto every = std::chrono::seconds(FLAGS_every_secs);
  for (auto at = start; at < start + std::chrono::seconds(FLAGS_secs); at = std::max(at + every, Clock::now())) {
    std::this_thread::sleep_until(at);
    const auto call_start = Clock::now();
    const std::string code = CreateEntity(client.get(), EntityId("recreatelegit", tries), FLAGS_regions);
    ++tries;
    if (code != "0") ++refused;
    client_codes.Add(code);
    std::printf("recreate_flood: t=%lld ms client creation %d of %d regions code %s in %lld ms\n", MsSince(start),
                tries, FLAGS_regions, code.c_str(), MsSince(call_start));
    std::fflush(stdout);
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(FLAGS_secs));
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf("recreate_flood: %lld re-creations of %d regions from %d addresses in %lld ms\n",
              static_cast<long long>(calls.load()), FLAGS_regions, std::max(1, FLAGS_addrs), MsSince(start));
  std::printf("recreate_flood: legitimate client refused %d of %d\n", refused, tries);
  client_codes.Print("recreate_flood client CreateRegionBatch");
  flood_codes.Print("recreate_flood re-creation");
}

// ---- calls that cost what they list: ComputerEntityVersionsCapacity ----

// The entity a ComputerEntityVersionsCapacity of `indexes` listed indexes asks of: "capacity-1" of one
// region (index 0 listed each time), or with `distinct` "capacity-<indexes>" of that many (each listed
// once). With `create` it is made first from --probe_from, in pieces of 500 regions, a piece refused
// for the write budget (2004) sent again a second later.
std::string CapacityEntity(const char* what, int indexes, bool distinct, bool create) {
  const int regions = distinct ? std::max(1, indexes) : 1;
  const std::string entity = EntityId("capacity", regions);
  if (!create) return entity;
  constexpr int kPiece = 500;
  auto channel = ChannelFrom(FLAGS_probe_from, 120000);
  const auto start = Clock::now();
  std::string code = "0";
  for (int first = 0; first < regions && code == "0"; first += kPiece) {
    for (int tries = 0; tries < 60; ++tries) {
      code = CreateEntity(channel.get(), entity, std::min(kPiece, regions - first), first);
      if (code != "2004") break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  std::printf("%s: create %s of %d regions code %s in %lld ms\n", what, entity.c_str(), regions, code.c_str(),
              MsSince(start));
  std::fflush(stdout);
  return entity;
}

// A ComputerEntityVersionsCapacity of `entity` listing `indexes` region indexes: 0, 1, ... with
// `distinct`, index 0 each time otherwise.
slotmasterpb::ComputerEntityVersionsCapacityRequest CapacityRequest(const std::string& entity, int indexes,
                                                                    bool distinct) {
  slotmasterpb::ComputerEntityVersionsCapacityRequest request;
  request.set_pool_id(1);
  request.set_entity_id(entity);
  for (int i = 0; i < indexes; ++i) request.add_region_indexs_info()->set_region_index(distinct ? i : 0);
  return request;
}

slotmasterpb::GetRegionRequest RegionRead(const std::string& entity, int index) {
  slotmasterpb::GetRegionRequest request;
  request.set_pool_id(1);
  request.set_region_id("1_" + entity + "_" + std::to_string(index));
  return request;
}

// After a flood that ended at `ended` and whose connections closed at `closed`: a GetRegion of index 0
// of `entity` from --probe_from (an address no flood used) every 100 ms, each given a second, until one
// is answered 0, at most --recover_secs; prints when that came.
void ServedAgain(const char* what, const std::string& entity, Clock::time_point ended, Clock::time_point closed) {
  auto channel = ChannelFrom(FLAGS_probe_from, static_cast<int>(kBystanderAnswerMs));
  const slotmasterpb::GetRegionRequest request = RegionRead(entity, 0);
  Codes before;
  const auto give_up = closed + std::chrono::seconds(FLAGS_recover_secs);
  for (auto at = closed; at < give_up; at = std::max(at + std::chrono::milliseconds(100), Clock::now())) {
    std::this_thread::sleep_until(at);
    const auto sent = Clock::now();
    const std::string code = Invoke(channel.get(), &RegionStub::GetRegion, request);
    if (code == "0") {
      std::printf("%s: light GetRegion from %s answered normally (in %lld ms) %lld ms after the flood's end, %lld ms "
                  "after its connections closed\n",
                  what, FLAGS_probe_from.c_str(), MsSince(sent), MsSince(ended), MsSince(closed));
      before.Print((std::string(what) + " light GetRegion before that").c_str());
      return;
    }
    before.Add(code, MsSince(sent));
  }
  std::printf("%s: no light GetRegion from %s answered within %d s of the flood's connections closing\n", what,
              FLAGS_probe_from.c_str(), FLAGS_recover_secs);
  before.Print((std::string(what) + " light GetRegion").c_str());
}

// `inflight` calls of `request` kept in flight in all over `channels` for --secs seconds (then awaited
// up to --drain_secs), while `beside` runs on a thread of its own from the flood's start; then the
// channels are closed and ServedAgain times a light call. A call's time-out (--call_timeout_ms) within
// the drain lets the connections close when the channels go.
void CapacityFlood(const char* what, std::vector<std::unique_ptr<rpc::Channel>> channels, int inflight,
                   const slotmasterpb::ComputerEntityVersionsCapacityRequest& request, const std::string& entity,
                   const std::function<void()>& beside = nullptr) {
  auto codes = std::make_shared<Codes>();
  const auto start = Clock::now();
  const auto ended = start + std::chrono::seconds(FLAGS_secs);
  std::thread side;
  if (beside) side = std::thread(beside);
  const InFlightOutcome outcome = KeepInFlight(channels, inflight, ended, std::chrono::seconds(FLAGS_drain_secs),
                                               &RegionStub::ComputerEntityVersionsCapacity, request, codes);
  const size_t conns = channels.size();
  channels.clear();
  const auto closed = Clock::now();
  std::printf("%s: %lld ComputerEntityVersionsCapacity calls of %s listing %d indexes (%zu bytes) in %lld ms, %d "
              "in flight over %zu connections; slowest answer %lld ms; %d still in flight, connections closed %lld "
              "ms after the end\n",
              what, static_cast<long long>(outcome.calls), entity.c_str(), request.region_indexs_info_size(),
              request.ByteSizeLong(), MsSince(start), inflight, conns, outcome.slowest_ms, outcome.left,
              MsSince(ended));
  codes->Print(what);
  std::fflush(stdout);
  ServedAgain(what, entity, ended, closed);
  if (side.joinable()) side.join();
}

// --conns connections from --from (the host of a space's slot or GC server), each keeping --inflight
// ComputerEntityVersionsCapacity calls in flight for --secs seconds, each listing index 0 of a
// 1-region entity --indexes times.
void HostFlood() {
  const std::string entity = CapacityEntity("host_flood", FLAGS_indexes, false, true);
  CapacityFlood("host_flood",
                ChannelsFrom(FLAGS_conns, [](int) { return FLAGS_from; }, FLAGS_call_timeout_ms),
                FLAGS_conns * FLAGS_inflight, CapacityRequest(entity, FLAGS_indexes, false), entity);
}

// From --client_after on, --from creates an entity of 4 regions once a second and reads its index 0
// back (GetRegion), --tries times: each answer, and "light client refused <n> of <2 x tries>".
void LightClient(const char* what, Clock::time_point start) {
  auto channel = ChannelFrom(FLAGS_from, 60000);
  Codes codes;
  int refused = 0;
  long long slowest = 0;
  auto at = start + std::chrono::seconds(FLAGS_client_after);
  for (int k = 0; k < FLAGS_tries; ++k, at = std::max(at + std::chrono::seconds(1), Clock::now())) {
    std::this_thread::sleep_until(at);
    const std::string entity = EntityId("light", k);
    auto sent = Clock::now();
    const std::string created = CreateEntity(channel.get(), entity, 4);
    const long long create_ms = MsSince(sent);
    sent = Clock::now();
    const std::string read = Invoke(channel.get(), &RegionStub::GetRegion, RegionRead(entity, 0));
    const long long read_ms = MsSince(sent);
    codes.Add("CreateRegionBatch " + created, create_ms);
    codes.Add("GetRegion " + read, read_ms);
    refused += (created != "0") + (read != "0");
    slowest = std::max({slowest, create_ms, read_ms});
    std::printf("%s: t=%lld ms light client try %d: CreateRegionBatch of 4 regions code %s in %lld ms, GetRegion "
                "code %s in %lld ms\n",
                what, MsSince(start), k + 1, created.c_str(), create_ms, read.c_str(), read_ms);
    std::fflush(stdout);
  }
  std::printf("%s: light client refused %d of %d, slowest answer %lld ms\n", what, refused, 2 * FLAGS_tries, slowest);
  codes.Print((std::string(what) + " light client").c_str());
}

// --addrs addresses (127.18.x.y) each keeping one ComputerEntityVersionsCapacity of --indexes listed
// indexes in flight for --secs seconds, sent again as soon as it is answered or refused (index 0 of a
// 1-region entity each time, or with --distinct every index of an entity of that many), while
// LightClient runs.
void SlowCallers() {
  const std::string entity = CapacityEntity("slow_callers", FLAGS_indexes, FLAGS_distinct, true);
  const auto start = Clock::now();
  CapacityFlood("slow_callers",
                ChannelsFrom(FLAGS_addrs, [](int k) { return AddressIn(18, k); }, FLAGS_call_timeout_ms),
                FLAGS_addrs, CapacityRequest(entity, FLAGS_indexes, FLAGS_distinct), entity,
                [start] { LightClient("slow_callers", start); });
}

// --calls ComputerEntityVersionsCapacity calls from --from one after another, as CapacityEntity and
// CapacityRequest make them (the entity first, with --create): each answer and its duration.
void CapacityCall() {
  const std::string entity = CapacityEntity("capacity_call", FLAGS_indexes, FLAGS_distinct, FLAGS_create);
  auto channel = ChannelFrom(FLAGS_from, 600000);
  const slotmasterpb::ComputerEntityVersionsCapacityRequest request =
      CapacityRequest(entity, FLAGS_indexes, FLAGS_distinct);
  for (int k = 0; k < FLAGS_calls; ++k) {
    const auto sent = Clock::now();
    const std::string code = Invoke(channel.get(), &RegionStub::ComputerEntityVersionsCapacity, request);
    std::printf("capacity_call: call %d of %s listing %d indexes code %s in %lld ms\n", k + 1, entity.c_str(),
                FLAGS_indexes, code.c_str(), MsSince(sent));
  }
}

// ---- a real slot server's report ----


// Every counter of `message` set, nested messages alike, to values of the size a busy server counts
// (latencies in microseconds, bytes in gigabytes); identifying fields (worker_index, slot_sn) and
// repeated fields are the caller's.
void SetEveryCounter(google::protobuf::Message* message, uint64_t seed) {
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated() || field->name() == "worker_index" || field->name() == "slot_sn") continue;
    const uint64_t value = 100000000 + seed * 7919 + static_cast<uint64_t>(i) * 104729;
    switch (field->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        SetEveryCounter(reflection->MutableMessage(message, field), seed + static_cast<uint64_t>(i));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
        reflection->SetUInt64(message, field, value);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(message, field, static_cast<int64_t>(value));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
        reflection->SetUInt32(message, field, static_cast<uint32_t>(1000 + value % 9000));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(message, field, static_cast<int32_t>(1000 + value % 9000));
        break;
      default:
        break;
    }
  }
}

// A slot server's performance report as `host` ("ip:port") sends it: `threads` thread stats and
// `slots` slot stats (slot_sn 1 up), every counter set, and --net_dump_bytes of network stats a thread.
slotmasterpb::ReportPerformanceRequest RealReport(const std::string& host, int threads, int slots) {
  slotmasterpb::ReportPerformanceRequest request;
  proto::HostFromText(host, request.mutable_host());
  for (int t = 0; t < threads; ++t) {
    slotmasterpb::ServerThreadStat* stat = request.add_thread_stat();
    stat->set_worker_index(t);
    SetEveryCounter(stat, static_cast<uint64_t>(t));
    if (FLAGS_net_dump_bytes > 0) {
      slotmasterpb::NetworkStat* net = request.add_net_stat();
      net->set_worker_index(t);
      net->set_stat_dump(std::string(static_cast<size_t>(FLAGS_net_dump_bytes), 'n'));
    }
  }
  for (int s = 0; s < slots; ++s) {
    slotmasterpb::SlotStat* stat = request.add_slot_stat();
    stat->set_slot_sn(s + 1);
    SetEveryCounter(stat, static_cast<uint64_t>(s));
  }
  return request;
}

// The answer code of one report on `channel`, and in `*message` the master's reason when it refused.
std::string SendReport(rpc::Channel* channel, const slotmasterpb::ReportPerformanceRequest& request,
                       std::string* message = nullptr) {
  slotmasterpb::ReportPerformanceResponse response;
  rpc::Controller cntl;
  Stub(channel).ReportPerformance(&cntl, &request, &response, nullptr);
  if (message != nullptr) *message = cntl.Failed() ? cntl.ErrorText() : response.header().err().msg();
  return CodeOf(cntl, response);
}

// ReportPerformance from --from claiming --from:9050 (the cluster's slot server by default), of
// --threads thread stats and each count of --slot_counts slot stats in turn, every counter set.
void RealReports() {
  auto channel = ChannelFrom(FLAGS_from, 60000);
  const std::string host = FLAGS_from + ":9050";
  for (int slots : SecondsList(FLAGS_slot_counts)) {
    const slotmasterpb::ReportPerformanceRequest request = RealReport(host, FLAGS_threads, slots);
    const auto start = Clock::now();
    std::string message;
    const std::string code = SendReport(channel.get(), request, &message);
    std::printf("real_reports: %d threads x %d slots (%zu bytes) code %s in %lld ms%s%s\n", FLAGS_threads, slots,
                request.ByteSizeLong(), code.c_str(), MsSince(start), message.empty() ? "" : ": ", message.c_str());
    std::fflush(stdout);
  }
}

// --calls Registers of the index server --from:9070, one after another.
void IdxRegisters() {
  auto channel = ChannelFrom(FLAGS_from, 60000);
  slotmasterpb::RegisterRequest request;
  proto::HostFromText(FLAGS_from + ":9070", request.mutable_host());
  request.set_role(slotmasterpb::index_server);
  Codes codes;
  const auto start = Clock::now();
  for (int i = 0; i < FLAGS_calls; ++i) codes.Add(Invoke(channel.get(), &Stub::Register, request));
  std::printf("idx_registers: %d Registers of %s:9070 in %lld ms\n", FLAGS_calls, FLAGS_from.c_str(), MsSince(start));
  codes.Print("idx_registers");
}

// ---- bystanders: legitimate traffic beside an attack ----


// Bystanders' calls may wait this long: a stalled master shows as a slow answer, not as a time-out.
constexpr int kBystanderTimeoutMs = 60000;

// Ends the bystanders: when the --until file appears, or --secs after the start without one.
class StopSignal {
 public:
  StopSignal() : watcher_([this] { Watch(); }) {}
  ~StopSignal() {
    Stop();
    watcher_.join();
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  // Waits until `at`; false when stopped first.
  bool WaitUntil(Clock::time_point at) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_until(lock, at, [this] { return stopped_; });
  }
  // Calls `tick` every `period` until stopped; a tick that ran late is not made up for.
  void Every(std::chrono::milliseconds period, const std::function<void()>& tick) {
    for (auto next = Clock::now(); !stopped(); ) {
      tick();
      next = std::max(next + period, Clock::now());
      if (!WaitUntil(next)) return;
    }
  }

 private:
  void Watch() {
    const auto end = Clock::now() + std::chrono::seconds(FLAGS_secs);
    while (WaitUntil(Clock::now() + std::chrono::milliseconds(100))) {
      if (FLAGS_until.empty() ? Clock::now() >= end : access(FLAGS_until.c_str(), F_OK) == 0) Stop();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::thread watcher_;
};

std::string IpOf(const std::string& address) { return address.substr(0, address.rfind(':')); }

// A slot server of space 1 at --slot_bystander, played by the simulator's slot server: it registers,
// opens its slot-exchange stream and loads the slots the master gives it, then keeps alive every
// second (a slot server's third of the lease, and then some) and sends a report of 48 thread stats
// and --report_slots slot stats, every counter set, every --report_secs.
class SlotServerBystander {
 public:
  SlotServerBystander() : sim_(FLAGS_slot_bystander, SplitList(FLAGS_masters), SimOptions()) {}

  // Whether it registered and holds its slots in state READY within a minute; says why not.
  bool Join() {
    if (const common::Error started = sim_.Start(); !started.Ok()) {
      std::printf("bystander FAIL: slot server %s: cannot start: %s\n", FLAGS_slot_bystander.c_str(),
                  started.Message());
      return false;
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    bool registered = false;
    while (!(registered = Register()) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    while (!Loaded() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("bystander slot server %s: registered %s, %zu slots READY\n", FLAGS_slot_bystander.c_str(),
                registered ? "yes" : "no", sim_.slot_states().size());
    if (!Loaded()) std::printf("bystander FAIL: slot server %s: no slot loaded within 60 s\n", FLAGS_slot_bystander.c_str());
    return Loaded();
  }

  // Keeps alive and reports until `stop`.
  void Run(StopSignal* stop) {
    keepalives_.Start();
    reports_.Start();
    std::thread reporter([this, stop] {
      auto finder = FinderFrom(IpOf(FLAGS_slot_bystander), kBystanderTimeoutMs);
      const slotmasterpb::ReportPerformanceRequest report = RealReport(FLAGS_slot_bystander, 48, FLAGS_report_slots);
      stop->Every(std::chrono::seconds(FLAGS_report_secs), [&] {
        slotmasterpb::ReportPerformanceResponse response;
        const auto start = Clock::now();
        const std::string code = LeaderCode(finder.get(), &Stub::ReportPerformance, report, &response);
        reports_.Add(code == "0", code, MsSince(start), response.header().err().msg());
      });
    });
    stop->Every(std::chrono::seconds(1), [this] { KeepAlive(); });
    reporter.join();
    keepalives_.Finish();
    reports_.Finish();
    sim_.Stop();
  }

  bool Report() {
    const bool alive = keepalives_.Report("slot server " + FLAGS_slot_bystander + " KeepAlive");
    const bool reported = reports_.Report("slot server " + FLAGS_slot_bystander + " ReportPerformance 48 x " +
                                          std::to_string(FLAGS_report_slots));
    return alive && reported;
  }

 private:
  static sim::SlotServerSim::Options SimOptions() {
    sim::SlotServerSim::Options options;
    options.join = false;  // the calls are made and timed here
    options.call_timeout_ms = kBystanderTimeoutMs;
    return options;
  }

  bool Register() {
    slotmasterpb::RegisterResponse response;
    if (sim_.CallRegister(&response) != 0 || response.header().err().code() != 0) return false;
    slotmasterpb::ExchangeSlotsResponse opened;
    sim_.OpenStream(&opened);
    return sim_.stream_open();
  }

  bool Loaded() const {
    const std::vector<slotmasterpb::SlotStatus> states = sim_.slot_states();
    return !states.empty() && std::all_of(states.begin(), states.end(), [](const slotmasterpb::SlotStatus& s) {
      return s.state() == slotmasterpb::SlotStatus_State_READY;
    });
  }

  void KeepAlive() {
    slotmasterpb::KeepAliveResponse response;
    const auto start = Clock::now();
    const int32_t rpc_code = sim_.CallKeepAlive(&response);
    const long long ms = MsSince(start);
    if (rpc_code != 0 || response.header().err().code() != 0) {
      keepalives_.Add(false, rpc_code != 0 ? "rpc " + std::to_string(rpc_code)
                                           : std::to_string(response.header().err().code()),
                      ms);
      return;
    }
    if (response.ttl_ms() == 0) {
      // The master no longer counts it as alive: it joins again, as a slot server does.
      keepalives_.Add(false, "ttl 0", ms);
      Register();
      return;
    }
    keepalives_.Add(true, "0", ms);
    if (!response.registered() || !sim_.stream_open()) {
      slotmasterpb::ExchangeSlotsResponse opened;
      sim_.OpenStream(&opened);
    }
  }

  sim::SlotServerSim sim_;
  Tally keepalives_;
  Tally reports_;
};

// An index server at --index_bystander: registers, then keeps alive every second, registering again
// when the master answers ttl_ms 0.
void IndexBystander(StopSignal* stop, Tally* tally) {
  auto finder = FinderFrom(IpOf(FLAGS_index_bystander), kBystanderTimeoutMs);
  auto register_once = [&] {
    slotmasterpb::RegisterRequest request;
    proto::HostFromText(FLAGS_index_bystander, request.mutable_host());
    request.set_role(slotmasterpb::index_server);
    slotmasterpb::RegisterResponse response;
    return LeaderCode(finder.get(), &Stub::Register, request, &response);
  };
  std::printf("bystander index server %s: register code %s\n", FLAGS_index_bystander.c_str(), register_once().c_str());
  std::fflush(stdout);
  tally->Start();
  stop->Every(std::chrono::seconds(1), [&] {
    slotmasterpb::KeepAliveRequest request;
    proto::HostFromText(FLAGS_index_bystander, request.mutable_host());
    request.set_role(slotmasterpb::index_server);
    slotmasterpb::KeepAliveResponse response;
    const auto start = Clock::now();
    const std::string code = LeaderCode(finder.get(), &Stub::KeepAlive, request, &response);
    if (code == "0" && response.ttl_ms() == 0) {
      tally->Add(false, "ttl 0", MsSince(start));
      register_once();
      return;
    }
    tally->Add(code == "0", code, MsSince(start));
  });
  tally->Finish();
}

// A console command from `ip` to the leader, as the console finds it: a master's "not leader" answer
// names the leader asked next, and a master that cannot be reached is passed over for the next of
// --masters; at most one try per master.
class ConsoleClient {
 public:
  explicit ConsoleClient(std::string ip) : ip_(std::move(ip)), masters_(SplitList(FLAGS_masters)), leader_(FLAGS_master) {}

  // "0" for an answer that is no error, "error answer", "not leader" (no master led), or "rpc <n>".
  std::string Call(const std::string& words) {
    std::string code = "rpc " + std::to_string(EHOSTUNREACH);
    for (size_t attempt = 0; attempt < std::max<size_t>(masters_.size(), 1); ++attempt) {
      console::CommandRequest request;
      request.add_command(words);
      console::CommandResponse response;
      rpc::Controller cntl;
      console::CommandService_Stub(ChannelTo(leader_)).DealCommand(&cntl, &request, &response, nullptr);
      if (cntl.Failed()) {
        code = "rpc " + std::to_string(cntl.ErrorCode());
        leader_ = NextMaster(leader_);
        continue;
      }
      const std::string& result = response.result();
      if (result.rfind(kv::qz::kConsoleNotLeaderText, 0) == 0) {
        code = "not leader";
        const std::string named = result.substr(std::strlen(kv::qz::kConsoleNotLeaderText));
        leader_ = named.empty() || named == leader_ ? NextMaster(leader_) : named;
        continue;
      }
      return kv::qz::IsConsoleErrorAnswer(result) ? "error answer" : "0";
    }
    return code;
  }

 private:
  rpc::Channel* ChannelTo(const std::string& master) {
    std::unique_ptr<rpc::Channel>& channel = channels_[master];
    if (!channel) channel = ChannelFrom(ip_, kBystanderTimeoutMs, master);
    return channel.get();
  }
  std::string NextMaster(const std::string& master) const {
    const auto it = std::find(masters_.begin(), masters_.end(), master);
    if (it == masters_.end() || it + 1 == masters_.end()) return masters_.empty() ? master : masters_.front();
    return *(it + 1);
  }

  const std::string ip_;
  const std::vector<std::string> masters_;
  std::string leader_;
  std::map<std::string, std::unique_ptr<rpc::Channel>> channels_;
};

// The console's `status` every second from --console_bystander; an error answer is a refusal.
void ConsoleBystander(StopSignal* stop, Tally* tally) {
  ConsoleClient console(FLAGS_console_bystander);
  tally->Start();
  stop->Every(std::chrono::seconds(1), [&] {
    const auto start = Clock::now();
    const std::string code = console.Call("status");
    tally->Add(code == "0", code, MsSince(start));
  });
  tally->Finish();
}

// A light client at --client_bystander: an entity of 4 regions created and deleted once a second.
void ClientBystander(StopSignal* stop, Tally* creates, Tally* deletes) {
  auto finder = FinderFrom(FLAGS_client_bystander, kBystanderTimeoutMs);
  creates->Start();
  deletes->Start();
  int64_t k = 0;
  stop->Every(std::chrono::seconds(1), [&] {
    const std::string entity = EntityId("bystander", k++);
    slotmasterpb::CreateRegionBatchRequest create;
    create.set_pool_id(1);
    create.set_entity_id(entity);
    for (int i = 0; i < 4; ++i) create.add_region_index(i);
    slotmasterpb::CreateRegionBatchResponse created_response;
    auto start = Clock::now();
    const std::string created = LeaderCode(finder.get(), &RegionStub::CreateRegionBatch, create, &created_response);
    creates->Add(created == "0", created, MsSince(start), created_response.header().err().msg());
    if (created != "0") return;
    slotmasterpb::DeleteRegionBatchRequest request;
    request.set_pool_id(1);
    request.set_entity_id(entity);
    slotmasterpb::DeleteRegionBatchResponse deleted_response;
    start = Clock::now();
    const std::string deleted = LeaderCode(finder.get(), &RegionStub::DeleteRegionBatch, request, &deleted_response);
    deletes->Add(deleted == "0", deleted, MsSince(start), deleted_response.header().err().msg());
  });
  creates->Finish();
  deletes->Finish();
}

// Legitimate traffic beside an attack, from its own addresses, until the --until file exists: a slot
// server's and an index server's keep-alives, the console's `status`, a light client, a GC server's
// keep-alives and a slot server's real performance report (see above). Prints "bystanders: ready" once
// all joined, then, at the end, one line per bystander and a "bystander FAIL" line for each that was
// refused, answered later than a second or not answered; "bystanders: served" when none was.
void Bystanders() {
  StopSignal stop;
  SlotServerBystander slot_server;
  bool served = slot_server.Join();
  auto gc_server = std::make_unique<HostileGcServer>(
      [](int, gcservicepb::ListGCJobsResponse* response) { response->set_space_id(1); });
  const bool gc_joined = gc_server->Join(FLAGS_gc_bystander, kBystanderTimeoutMs);
  if (!gc_joined) std::printf("bystander FAIL: gc server %s: not registered\n", FLAGS_gc_bystander.c_str());
  served = served && gc_joined;
  std::printf("bystanders: ready\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  Tally index_keepalives;
  Tally console;
  Tally creates;
  Tally deletes;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { slot_server.Run(&stop); });
  threads.emplace_back([&] { IndexBystander(&stop, &index_keepalives); });
  threads.emplace_back([&] { ConsoleBystander(&stop, &console); });
  threads.emplace_back([&] { ClientBystander(&stop, &creates, &deletes); });
  for (std::thread& t : threads) t.join();
  gc_server->StopKeepAlive();
  const int polls = gc_server->polls();
  Tally& gc_keepalives = gc_server->keepalive_tally();
  gc_keepalives.Finish();
  std::printf("bystanders: ran %lld ms\n", MsSince(start));
  served = slot_server.Report() && served;
  served = index_keepalives.Report("index server " + FLAGS_index_bystander + " KeepAlive") && served;
  served = console.Report("console status from " + FLAGS_console_bystander) && served;
  served = creates.Report("light client " + FLAGS_client_bystander + " CreateRegionBatch of 4 regions") && served;
  served = deletes.Report("light client " + FLAGS_client_bystander + " DeleteRegionBatch") && served;
  if (gc_joined) served = gc_keepalives.Report("gc server " + FLAGS_gc_bystander + " KeepAlive") && served;
  std::printf("bystander gc server %s: ListGCJobs polls answered %d\n", FLAGS_gc_bystander.c_str(), polls);
  std::printf("bystanders: %s\n", served ? "served" : "NOT served");
}

// One compressed example.EchoRequest (bench/echo.proto: field 1, the string `message`) of `bytes`.
rpc::IOBuf EchoBomb(int64_t bytes) {
  std::string plain(1, '\x0a');
  for (uint64_t v = static_cast<uint64_t>(bytes); ; v >>= 7) {
    plain.push_back(static_cast<char>(v < 0x80 ? v : (v & 0x7f) | 0x80));
    if (v < 0x80) break;
  }
  plain.append(static_cast<size_t>(bytes), 'b');
  return Compressed(plain);
}

void ReplyBombs() {
  const rpc::IOBuf bomb = EchoBomb(FLAGS_bytes);
  std::printf("reply_bombs: %d connections, %d bodies each of %zu bytes on the wire, %lld decompressed\n",
              FLAGS_conns, FLAGS_bombs, bomb.length(), static_cast<long long>(FLAGS_bytes));
  std::fflush(stdout);
  Codes codes;
  std::atomic<int> not_connected{0};
  std::atomic<int> cut_short{0};
  std::atomic<int> sent{0};
  std::atomic<int> answered{0};
  std::atomic<int> closed{0};
  std::atomic<int> silent{0};
  std::atomic<int> ready{0};
  std::mutex mu;
  std::condition_variable all_sent;
  std::vector<std::thread> threads;
  for (int k = 0; k < FLAGS_conns; ++k) {
    threads.emplace_back([&, k] {
      const int fd = RawConnect("127.0.8." + std::to_string(k % 250 + 1));
      int mine = 0;
      if (fd < 0) {
        ++not_connected;
      } else {
        // A server that stops reading a connection must not hold this one up for good.
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        for (; mine < FLAGS_bombs; ++mine) {
          // Refused (the server closed) or timed out (it stopped reading).
          if (!SendRequest(fd, "example.EchoService", "Echo", mine + 1, bomb)) {
            ++cut_short;
            break;
          }
        }
        sent += mine;
      }
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        all_sent.notify_all();
        // No reply is read until every connection sent, and --secs more.
        all_sent.wait(lock, [&] { return ready.load() == FLAGS_conns; });
      }
      if (fd < 0) return;
      std::this_thread::sleep_for(std::chrono::seconds(FLAGS_secs));
      bool quiet = false;
      if (ReadAnswers(fd, mine, &codes, &answered, 10000, &quiet)) ++(quiet ? silent : closed);
      close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("reply_bombs: bodies sent %d, connections not made %d, sending cut short %d; answers read %d; "
              "connections closed by the server %d, silent 10 s with answers missing %d\n",
              sent.load(), not_connected.load(), cut_short.load(), answered.load(), closed.load(), silent.load());
  codes.Print("reply_bombs answers");
}

}  // namespace
}  // namespace tarn
}  // namespace quarn

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  using namespace quarn::tarn;  // NOLINT
  const std::map<std::string, void (*)()> attacks = {
      {"index_keepalive", IndexKeepAlive}, {"perf_reports", PerfReports},   {"conn_reports", ConnReports},
      {"putkey", PutKeys},                 {"partial_frames", PartialFrames}, {"loopback_conns", LoopbackConns},
      {"region_reads", RegionReads},       {"call_flood", CallFlood},
      {"gc_status_reads", GcStatusReads},  {"gc_task_reports", GcTaskReports},
      {"snappy_bombs", SnappyBombs},       {"gc_server_info", GcServerInfo},  {"gc_job_lists", GcJobLists},
      {"entity_lock_leases", EntityLockLeases}, {"rollback_keys", RollbackKeys}, {"copy_flood", CopyFlood},
      {"reply_bombs", ReplyBombs},         {"idx_unregisters", IdxUnregisters}, {"budget_share", BudgetShare},
      {"update_loop", UpdateLoop},         {"gc_outsider", GcOutsider},     {"churn", Churn},
      {"idx_streams", IdxStreams},         {"mutex_flood", MutexFlood},     {"addr_flood", AddrFlood},
      {"recreate_flood", RecreateFlood},   {"real_reports", RealReports},   {"idx_registers", IdxRegisters},
      {"host_flood", HostFlood},           {"slow_callers", SlowCallers},   {"capacity_call", CapacityCall},
      {"bystanders", Bystanders},
  };
  auto it = attacks.find(FLAGS_attack);
  if (it == attacks.end()) {
    std::fprintf(stderr, "hostile_figures: unknown --attack=%s\n", FLAGS_attack.c_str());
    return 2;
  }
  it->second();
  return 0;
}
