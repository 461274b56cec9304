// The retention sweep: every method the master serves, called by the caller it admits, a few hundred
// times with calls in flight together, each call with ids of its own that exist nowhere (region serial
// numbers, entity ids, task ids, slot numbers, space ids, claimed host ports, watch keys, ...), half of
// them from the caller's own address and half from 63 other loopback hosts, so that what the master
// keeps per id or per address grows with the burst. Then the same method again in a repeated burst:
// every call from the caller's own address on one record the master holds (the registered index
// server's port, a slot server or the GC server of the space, an entity and its regions, a task the
// master handed out), so that what it keeps or writes per call on one id grows with the burst. Every
// burst states the answer codes it expects from either kind of source, and any other fails it: a row
// whose calls bounce off a guard shows, and so does a guard that changes.
//
// Around each burst the test reads what the master keeps (SweepCluster::Read: coordinator keys,
// revision and leases, its named tables, the heap, the threads) at the burst's end and again once the
// work the burst queued has run, and counts the log records per call site; each stays within a small
// constant, the cap its setting gives, or what the client write budget admits over the burst's time
// (its rate over the time and one second's worth, per address and over all clients, each write
// charged at least its key and its revision's share). At the burst's end the RPC runtime's threads are
// within its caps (made small here) and no other thread has come, and no per-server task of the index
// registry is pending twice. The bounds are those of docs/operations.md, "What each method can make
// the master keep".
//
// The repeated burst of every region-service row, and of every row of a client or the console, runs
// once more from the host of the space's slot servers, all its calls in flight at once over several
// connections: no host is trusted for being a server's, and a process there may flood as any client.
//
// Beside every burst runs the cluster's legitimate traffic (Bystanders: the peers' keep-alives, the
// console's `status`, a light client, the GC server's polls, a busy slot server's real report): none of
// it may be refused or answered later than a second, and no live peer may be recorded faulty. By 5 s
// after the burst's end the leader answers a light call within a second: what it took on is bounded. A
// burst whose calls stay unanswered (the leader holding every RPC thread) ends its group.
//
// The methods come from the services the master's RPC server holds: a method served without a row
// here, or without its repeated burst, fails the sweep until it gets one. Streaming methods get their
// streams, and messages on every stream the master accepts.
//
// The rows are swept in groups (by service, the region service's in six), a test each, so that ctest
// runs them side by side, each in a process of its own with a cluster of its own (its own etcd on ports
// the kernel gave, its master and peers on loopback addresses of its process). Each group's test checks
// the table against the methods its master serves; a test without a cluster checks that every row is in
// one group.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "gcservicerpc.pb.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/handler_lane.h"
#include "rpc/iobuf.h"
#include "rpc/log.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"
#include "tarnconsole.pb.h"
#include "tests/retention/retention_bystanders_testutil.h"
#include "tests/retention/retention_sweep_testutil.h"

namespace quarn {
namespace tarn {
namespace retention {
namespace {

namespace pb = slotmasterpb;
namespace keys = kv::qz::keys;
using google::protobuf::Message;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls per method, and how many of them are in flight at a time.
constexpr int kCalls = 300;
constexpr int kInFlight = 32;
// What a burst may leave without a cap of its own: the cluster's own background work (heartbeats,
// slot states, a view version) moves a few keys and entries meanwhile.
constexpr int64_t kKeySlack = 8;
constexpr int64_t kLeaseSlack = 2;
constexpr int64_t kTableSlack = 4;
// Writes of that background work over one burst and its settling.
constexpr int64_t kRevisionSlack = 16;
// Threads a burst may leave: the runtime hands a blocked loop to a new thread, which goes some time
// after, and the coordinator client's pools grow on demand; a thread per call is far past it.
constexpr int64_t kThreadSlack = 16;
// The heap may move by this much around a burst (the runtime's buffers, the capture's own records);
// retention of a few hundred bytes per call stays below it and is caught by the figures above, this
// is the net for the rest.
constexpr int64_t kHeapSlack = 16 << 20;
// Records of one statement without a rate limit that a burst may write (at info or above), and one a
// second more: the master's own background loops (a retry, a periodic check) log at their pace, not
// at the calls', and a burst long under a sanitizer outlasts a few of their turns.
constexpr int kUnlimitedRecords = 8;
// The longest record the logger lets through: 4 KiB of text, with the prefix and the cut's length.
constexpr size_t kMaxRecordBytes = 4096 + 512;
// Messages written on each stream the master accepts (the first accepted stream of a burst gets one per
// call of the burst).
constexpr int kMessagesPerOtherStream = 4;
// Tasks in the GC server's one job list of the polled row.
constexpr int kListedTasks = 1200;
// The version mutex's flood from its one address: its calls, all in flight, over its connections.
constexpr int kFloodCalls = 200;
constexpr int kFloodConnections = 64;
// How many times the repeated creation of the known entity lists its index 0.
constexpr int kRepeatedIndexes = 16384;
// How many times the repeated capacity query of the known entity lists its index 0.
constexpr int kRepeatedCapacityIndexes = 200;
// The value of each client key the PutKey rows store.
constexpr size_t kClientKeyValueBytes = 16;
// A repeated burst sent from a space server's host: all its calls in flight at once, over this many
// connections (as a process on that host could send them), where a client's would meet its address's
// bounds.
constexpr int kServerHostConnections = 8;
// After a burst's end the leader answers a light call within a second, by this long at the latest.
constexpr std::chrono::seconds kServedAgainWithin{5};
// A burst's call not answered this long after the burst last moved (past the calls' own timeout of 20 s,
// which the RPC runtime fires on its threads) is never answered: the leader holds every RPC thread.
constexpr std::chrono::seconds kUnansweredAfter{30};

// The most threads the master's handler lanes may hold at its settings: each lane's threads and their
// reserve.
int64_t LaneThreadsBound() {
  auto lane = [](uint64_t threads) {
    const int n = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(threads, 1 << 20)));
    return static_cast<int64_t>(n + rpc::HandlerLane::ReserveOf(n));
  };
  kv::qz::MasterConfig* config = kv::qz::MasterConfig::GetInstance();
  return lane(config->Setting(&common::Configs::qz_region_max_running_calls)) +
         lane(config->Setting(&common::Configs::qz_region_gc_max_running_calls)) +
         lane(kv::qz::RegionServiceImpl::kQuickLaneThreads);
}

// The ids of one call: the i-th of its burst, of the row-th row, so no two calls and no two rows meet.
// Even calls come from the address of the caller the row plays, odd ones from the other sources in
// turn, so that what the master keeps per id or per address grows with the burst; a claimed address is
// always on the call's own source, as the peer-address check wants.
struct Ids {
  int i = 0;
  int row = 0;
  const SweepCluster* cluster = nullptr;
  Caller caller = Caller::kClient;

  // The calls of a repeated burst all come from the caller's own address.
  bool one_source = false;
  // Where the caller's own calls come from when not from its own address: a space server's host.
  const std::string* own_ip = nullptr;

  int source() const { return one_source || i % 2 == 0 ? 0 : 1 + (i / 2) % (SweepCluster::kSources - 1); }
  bool own() const { return source() == 0; }
  std::string ip() const { return own() && own_ip != nullptr ? *own_ip : cluster->SourceIp(caller, source()); }
  int port() const { return 20000 + row * kCalls + i; }  // no server of the cluster uses it
  int64_t sn() const { return SweepCluster::kNowhereSn + row * SweepCluster::kSnPerRow + i; }
  int64_t dangling_sn() const { return SweepCluster::kDanglingSn + i % SweepCluster::kDanglingSpan; }
  int slot() const { return 5000 + i; }  // past the 64 slots and the index servers' slot
  int64_t id() const { return 900000000 + 10000LL * row + i; }
  int32_t space() const { return 1000 + row * kCalls + i; }
  std::string tag() const { return "r" + std::to_string(row) + "x" + std::to_string(i); }
  std::string entity() const { return "nowhere" + tag(); }
  std::string region_id() const { return "1_" + entity() + "_0"; }
  std::string claimed() const { return ip() + ":" + std::to_string(port()); }
};

using Fill = std::function<void(const Ids&, Message*)>;
template <typename M, typename Fn>
Fill Typed(Fn fn) {
  return [fn](const Ids& ids, Message* message) { fn(ids, static_cast<M*>(message)); };
}

void SetHost(const std::string& address, pb::Host* host) { kv::proto::HostFromText(address, host); }

void AddSlot(int slot, pb::SlotStatus_State state, pb::SlotStatus* status) {
  status->set_slot_sn(slot);
  status->set_state(state);
}

// A registry call in `role` for the call's own claimed address, listing slots of its own in `states`.
template <typename M>
Fill AsRegistryCall(pb::RequestRole role, std::vector<pb::SlotStatus_State> states = {}) {
  return Typed<M>([role, states](const Ids& ids, M* r) {
    SetHost(ids.claimed(), r->mutable_host());
    r->set_role(role);
    if constexpr (!std::is_same_v<M, pb::UnregisterRequest>) {
      for (size_t k = 0; k < states.size(); ++k) {
        AddSlot(ids.slot() + static_cast<int>(k), states[k], r->add_server_slot_status());
      }
    }
  });
}

// What a row's burst may leave.
struct Bound {
  int64_t keys = kKeySlack;
  int64_t leases = kLeaseSlack;
  int64_t revisions = kRevisionSlack;
  // Tables whose growth has a cap of its own (the rest: kTableSlack).
  std::map<std::string, int64_t> tables;
  // Keys and revisions under a write budget: at most their slack plus what the budget admits over the
  // burst (its rate over the burst's time and one second's worth, over all clients and over the
  // burst's addresses each, the smaller), each write charged at least `budget_key_bytes` and the
  // revision's share; `budget_tables` grow by at most as many entries.
  size_t budget_key_bytes = 0;
  std::vector<std::string> budget_tables;
  // Keys under a count cap (0: none); the smaller of it and the budget holds.
  int64_t key_cap = 0;
  // Under the client-key budget rather than the write budget of the other calls.
  bool client_keys = false;
  // The coordinator writes one call makes at most: the charge of the burst's last call may leave the
  // budget in debt by that much.
  int64_t writes_per_call = 1;
  // The calls write nothing (refused from reads, or naming only what exists): they are charged
  // nothing, so none is refused by the budget however many come.
  bool writes_nothing = false;
};

// The answer codes a row's calls may get ("rpc <n>" for a failed call, else the header's code, "ok" for
// an answer without a header; a write budget's 2004 is kBudgetRefusal): from the address of the caller
// the row plays, and from the other sources. Any other code fails the row: a guard a row's calls bounce
// off, or one that changes, shows. Under the small client write budget each row whose calls write may
// get kBudgetRefusal besides.
constexpr char kBudgetRefusal[] = "2004 budget";
// The region service's running-call bound's refusal, before anything is read or written. A row's caller
// keeps kInFlight calls in flight, the bound per client IP: a call sent the moment its predecessor's
// answer arrived may find that one's handler still returning, and is refused so; expected wherever
// "rpc 2004" is, and for every region-service row.
constexpr char kBusyRefusal[] = "rpc 2004 busy";
// The entity version lock's refusal of a call past its waiters (qz_region_version_max_waiting_calls),
// before the call reads or writes anything under the lock: the rows of the methods that take it keep
// more calls in flight from one address than the lock lets that address wait.
constexpr char kLockRefusal[] = "2004 version lock";
struct Expect {
  std::set<std::string> own;
  std::set<std::string> other;
};
Expect Both(std::set<std::string> codes) { return Expect{codes, codes}; }

struct Row {
  std::string method;  // full service name "." method
  Caller caller;       // a method has one row per caller it is swept as
  Expect expect;
  Fill fill;
  Bound bound;
  // Streaming methods: the j-th message written on an accepted stream of call `ids.i`. Messages are
  // slotmasterpb messages serialised.
  std::function<std::string(const Ids& ids, int j)> stream_message;
  // Rows that are no call of the sweep's own (a reply the master receives from a peer it polls) run
  // their burst here; `method` then names no served method.
  std::function<void(SweepCluster* cluster, int row, common::testutil::LogCapture* capture)> run;
  // Streams of the burst the master must accept, so that its messages are swept at all.
  int accepted_streams = 0;
  // Run once the burst's figures are read, with the calls that answered 0: takes back what the row
  // was let keep (registrations), so that it does not time out into the rows after it.
  std::function<void(SweepCluster* cluster, const std::vector<Ids>& admitted)> undo;
};

// A row's repeated burst: every call from the address of the caller the row plays, every call on one
// record the master holds (a registered port, a server of the space, an existing entity or region, a
// task the master handed out), so that what a method keeps or writes per call on one id shows.
struct Repeat {
  std::set<std::string> expect;
  Fill fill;
  Bound bound;
  std::function<std::string(const Ids& ids, int j)> stream_message;
  std::function<void(SweepCluster* cluster, int row, common::testutil::LogCapture* capture)> run;
  int accepted_streams = 0;
  int calls = 0;      // 0: kCalls
  int in_flight = 0;  // 0: kInFlight
  int connections = 1;  // the calls' connections from their address
  // Before the figures are read: what the record needs (a port registered, an entity created).
  std::function<void(SweepCluster* cluster)> prepare;
  // Once the figures are read: takes back what the burst was let keep, from the address its calls
  // came from.
  std::function<void(SweepCluster* cluster, const std::string& from)> undo;
  // Bursts that take a live peer out of the cluster (its own unregistration) run after all others;
  // the peer's traffic and records are not held to the bystanders' bounds from then on.
  bool takes_out_second_slot_server = false;
  bool takes_out_gc_server = false;
};

// ---- the table ----

std::string Serialized(const Message& message) { return message.SerializeAsString(); }

// The slot-exchange messages a slot server (or an index server) may send, with slots, call ids and
// offers that exist nowhere; every tenth a keep-alive, which the master answers.
std::string ExchangeMessage(const Ids& ids, int j) {
  pb::ExchangeSlotsRequest message;
  message.set_call_id(static_cast<uint64_t>(ids.id() + j));
  const int slot = 5000 + j;
  switch (j % 10) {
    case 0:
    case 9:
      SetHost(ids.cluster->slot_server(1), message.mutable_keepalive()->mutable_host());
      break;
    case 1:
      message.mutable_balanced_slot_out()->add_out_slot_sn(slot);
      break;
    case 2:
      message.set_role(pb::index_server);
      AddSlot(slot, pb::SlotStatus_State_DOWN, message.add_slot_status());
      SetHost(ids.claimed(), message.mutable_slot_status(0)->mutable_host());
      break;
    case 3:
      message.set_call_id(0);
      break;
    default:
      AddSlot(slot, static_cast<pb::SlotStatus_State>(j % 10), message.add_slot_status());
      break;
  }
  return Serialized(message);
}

std::vector<std::vector<std::string>> ConsoleLines(const Ids& ids) {
  const std::string sn = std::to_string(ids.sn());
  const std::string space = std::to_string(ids.space());
  return {
      {"region", "sn", "query", "--region_id=" + ids.region_id()},
      {"region", "version", "query", "--region_sn=" + sn},
      {"region", "slot", "query", "--region_sn=" + sn},
      {"region", "gc", "info", "ls", "--region_sn=" + sn},
      {"gc", "region", "start", "--region_id=" + ids.region_id(), "--level=0"},
      {"gc", "space", "start", "--space=" + space, "--level=0"},
      {"gc", "info", "ls", "--space=" + space},
      {"gc", "info", "stat", "--space=" + space},
      {"snapshot", "versions", "query", "--entity_id=" + ids.entity()},
      {"lun", "capacity", "query", "--pool=1", "--entity_id=" + ids.entity(), "--type=total"},
      {"region", "capacity", "query", "--region_id=" + ids.region_id(), "--type=total"},
      {"doing", "gc", "job", "ls", "--gcserver=" + ids.claimed()},
      {"space", "info", "--space-id=" + space},
      {"space", "status", "--space-id=" + space},
      {"space", "server", "add", "--space-id=" + space, "--servers=" + ids.claimed()},
      {"space", "gcserver", "add", "--space-id=" + space, "--servers=" + ids.claimed()},
      {"space", "server", "remove", "--addr=" + ids.claimed(), "--are_you_sure=yes"},
      {"space", "gc_server", "remove", "--addr=" + ids.claimed(), "--are_you_sure=yes"},
      {"block", "perf", "get", "--blocks=" + ids.entity()},
      {"kvclient", "perf", "get", "--clients=" + ids.entity()},
      {"config", "get", "--" + ids.entity()},
      {ids.entity()},
  };
}

// The GC server's job list as the master asks for it: `tasks` in its answer, once the master has
// merged it.
void ListJobs(SweepCluster* cluster, const std::vector<gcservicepb::GcTaskInfo>& tasks,
              common::testutil::LogCapture* capture) {
  cluster->gc_sim()->gc_service().SetTasks(static_cast<int32_t>(SweepCluster::kSpaceId), tasks);
  kv::qz::GcTaskMgr* manager = kv::qz::Tessaron::GetInstance()->gc_task_mgr();
  manager->QueryAllGcServersGcTasks();
  // The merge of the answer ends with the listing's summary line.
  const std::string merged = "ListGCJobs query id:" + std::to_string(manager->list_query_id()) + " list space id:";
  EXPECT_TRUE(capture->WaitFor(merged, 1, seconds(20))) << "the master did not merge the job list";
  cluster->gc_sim()->gc_service().SetTasks(static_cast<int32_t>(SweepCluster::kSpaceId), {});
}

// Unregisters, as an index server, each address a call of the row registered.
void UnregisterIndexServers(SweepCluster* cluster, const std::vector<Ids>& admitted);
// Deletes the client key each call of the row stored, so that the keys' count cap, which a slow burst
// reaches, does not refuse the repeated burst its one key.
void DeleteClientKeys(SweepCluster* cluster, const std::vector<Ids>& admitted);

std::vector<Row> Table(const SweepSettings& settings) {
  const std::string perf_bytes_slot = "perf: slot-server report bytes";
  const std::string perf_bytes_conn = "perf: connection list bytes";
  const int64_t reporters = static_cast<int64_t>(settings.perf_max_reporters);
  // The running master's own bound of a performance table.
  const int64_t table_bytes = static_cast<int64_t>(
      kv::qz::MasterConfig::GetInstance()->Setting(&common::Configs::qz_perf_max_table_bytes));
  const int64_t per_host = static_cast<int64_t>(settings.max_index_servers_per_host);
  const Bound none;
  // Each source host may register its own per-host count of index servers.
  Bound index_registrations;
  index_registrations.keys = kKeySlack + per_host * SweepCluster::kSources;
  index_registrations.revisions = kRevisionSlack + per_host * SweepCluster::kSources;
  index_registrations.tables = {{"index registry: heartbeat table", per_host * SweepCluster::kSources}};
  Bound perf_servers;
  perf_servers.tables = {{perf_bytes_slot, table_bytes}, {"perf: slot-server dump bytes", table_bytes}};
  Bound perf_conns;
  perf_conns.tables = {{perf_bytes_conn, table_bytes}, {"perf: connection dump bytes", table_bytes}};
  Bound perf_clients;
  perf_clients.tables = {{"perf: key-value clients", reporters},
                         {"perf: block clients", reporters},
                         {"perf: key-value dump bytes", table_bytes},
                         {"perf: block dump bytes", table_bytes}};
  auto budgeted = [](const char* prefix, int64_t cap = 0) {
    Bound bound;
    bound.budget_key_bytes = std::strlen(prefix);
    bound.key_cap = cap;
    return bound;
  };
  // The entity lock taken and revoked again by each call on a dangling index record.
  Bound locked_and_revoked;
  locked_and_revoked.revisions = kRevisionSlack + 2 * kCalls;
  // Each call's delete of a lock is a write, though it keeps nothing.
  Bound lock_deletes;
  lock_deletes.revisions = kRevisionSlack + kCalls;
  Bound regions = budgeted(keys::kRegions);
  regions.budget_tables = {"space model: regions"};
  // The calls of an address that is no server of a space: refused by the peer-address check (13203)
  // where the call claims another host.
  const std::string kPeer = "13203";

  std::vector<Row> rows = {
      // ---- QZClusterService ----
      {"slotmasterpb.QZClusterService.QueryLeader", Caller::kClient, Both({"0"}),
       Typed<pb::QueryLeaderRequest>(
           [](const Ids& ids, auto* r) { r->set_role(static_cast<pb::RequestRole>(ids.i % 7)); }),
       none},
      {"slotmasterpb.QZClusterService.QueryPoolInfo", Caller::kSlotServer, Both({"0"}),
       Typed<pb::QueryPoolInfoRequest>([](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_host()); }),
       none},
      {"slotmasterpb.QZClusterService.GetSpaceConfig", Caller::kSlotServer, Both({"13248"}),
       Typed<pb::GetSpaceConfigRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.claimed(), r->mutable_host());
         r->set_role(ids.i / 2 % 2 == 0 ? pb::slot_server : pb::gc_server);
       }),
       none},

      // ---- RegisterService: slot servers, and index servers by role ----
      {"slotmasterpb.RegisterService.Register", Caller::kSlotServer, Both({"13248"}),
       AsRegistryCall<pb::RegisterRequest>(pb::slot_server, {pb::SlotStatus_State_READY}), none},
      // The host of the registered index server has room for three more; each other host for its
      // per-host count.
      {"slotmasterpb.RegisterService.Register", Caller::kIndexServer, Expect{{"0", "13203"}, {"0"}},
       AsRegistryCall<pb::RegisterRequest>(pb::index_server, {pb::SlotStatus_State_READY}), index_registrations,
       nullptr, nullptr, 0, UnregisterIndexServers},
      {"slotmasterpb.RegisterService.KeepAlive", Caller::kSlotServer, Both({"0"}),
       AsRegistryCall<pb::KeepAliveRequest>(pb::slot_server, {pb::SlotStatus_State_UP, pb::SlotStatus_State_DOWN}),
       none},
      {"slotmasterpb.RegisterService.KeepAlive", Caller::kIndexServer, Both({"0"}),
       AsRegistryCall<pb::KeepAliveRequest>(pb::index_server, {pb::SlotStatus_State_UP}), none},
      {"slotmasterpb.RegisterService.Unregister", Caller::kSlotServer, Both({"13248"}),
       AsRegistryCall<pb::UnregisterRequest>(pb::slot_server), none},
      // Ports that never registered.
      {"slotmasterpb.RegisterService.Unregister", Caller::kIndexServer, Both({"0"}),
       AsRegistryCall<pb::UnregisterRequest>(pb::index_server), none},
      {"slotmasterpb.RegisterService.ReportWaring", Caller::kSlotServer, Both({"rpc 2001"}),
       Typed<pb::ReportWaringRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.claimed(), r->mutable_host());
         r->set_region_id(ids.region_id());
       }),
       none},
      {"slotmasterpb.RegisterService.ReportPerformance", Caller::kSlotServer, Both({"0"}),
       Typed<pb::ReportPerformanceRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.claimed(), r->mutable_host());
         r->add_thread_stat()->set_worker_index(ids.i % 4);
         r->add_slot_stat()->set_slot_sn(ids.slot());
         pb::NetworkStat* net = r->add_net_stat();
         net->set_worker_index(ids.i % 4);
         net->set_stat_dump(std::string(2048, 'd'));
       }),
       perf_servers},
      {"slotmasterpb.RegisterService.ReportConnections", Caller::kSlotServer, Both({"0"}),
       Typed<pb::ReportConnectionsRequest>([](const Ids& ids, auto* r) {
         for (int k = 0; k < 8; ++k) {
           pb::NetworkConnection* connection = r->add_connections();
           connection->set_conn_id(static_cast<uint64_t>(ids.id() + k));
           SetHost(ids.claimed(), connection->mutable_local());
           SetHost("127.0.0.1:" + std::to_string(ids.port()), connection->mutable_peer());
         }
         r->set_net_global_stat(std::string(1024, 'g'));
       }),
       perf_conns},

      // ---- DiscoveryService: key-value and index clients ----
      {"slotmasterpb.DiscoveryService.GetAllSlotsView", Caller::kClient, Both({"0"}),
       Typed<pb::GetAllSlotsViewRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_slotclient()); }),
       none, [](const Ids& ids, int) { return ids.tag(); }},
      {"slotmasterpb.DiscoveryService.GetSingleSlotView", Caller::kClient, Both({"0"}),
       Typed<pb::GetSingleSlotViewRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.claimed(), r->mutable_slotclient());
         r->set_slot_sn(ids.slot());
       }),
       none, [](const Ids& ids, int) { return ids.tag(); }},
      {"slotmasterpb.DiscoveryService.GetIndexServerSlotsView", Caller::kClient, Both({"0"}),
       Typed<pb::GetIndexServerSlotsViewRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_indexclient()); }),
       none, [](const Ids& ids, int) { return ids.tag(); }},
      {"slotmasterpb.DiscoveryService.ReportClientStatData", Caller::kClient, Both({"0"}),
       Typed<pb::ReportClientStatDataRequest>([](const Ids& ids, auto* r) {
         r->set_unique_key(ids.entity());
         r->set_timestamp(ids.id());
         r->set_perf_data("{\"iops\":" + std::to_string(ids.i) + "}");
         r->set_role(ids.i / 2 % 2 == 0 ? pb::ReportClientStatDataRequest::BLOCK
                                        : pb::ReportClientStatDataRequest::KVCLIENT);
       }),
       perf_clients, [](const Ids& ids, int) { return ids.tag(); }},
      {"slotmasterpb.DiscoveryService.QueryFlag", Caller::kClient, Both({"0"}),
       Typed<pb::QueryFlagRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_slotclient()); }),
       none},

      // ---- RegionService: key-value clients ----
      {"slotmasterpb.RegionService.CreateRegion", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::CreateRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.region_id());
         r->set_region_size(1 << 20);
       }),
       none},
      {"slotmasterpb.RegionService.DeleteRegion", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::DeleteRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.region_id());
         r->set_region_sn(ids.sn());
       }),
       none},
      {"slotmasterpb.RegionService.QueryRegionVersion", Caller::kClient, Both({"-13201"}),
       Typed<pb::QueryRegionVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.region_id());
       }),
       none},
      {"slotmasterpb.RegionService.SetRegionVersion", Caller::kClient, Both({"13201"}),
       Typed<pb::SetRegionVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.region_id());
         r->set_region_version(ids.i + 2);
       }),
       none},
      {"slotmasterpb.RegionService.UpdateEntityVersion", Caller::kClient, Both({"13201", "13228", kLockRefusal}),
       Typed<pb::UpdateEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
         r->add_region_indexs(0);
       }),
       none},
      {"slotmasterpb.RegionService.UpdateEntityVersionForSnapshot", Caller::kClient, Both({"13201"}),
       Typed<pb::UpdateEntityVersionForSnapshotRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
         r->add_region_indexs(0);
         r->set_last_entity_version(ids.i / 2 % 2);
       }),
       none},
      {"slotmasterpb.RegionService.DeleteEntityVersion", Caller::kClient, Both({"13201"}),
       Typed<pb::DeleteEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
         r->set_entity_version(ids.i + 1);
       }),
       none},
      {"slotmasterpb.RegionService.CopyEntityVersion", Caller::kClient, Both({"0"}),
       Typed<pb::CopyEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_source_pool_id(1);
         r->set_source_entity_id(ids.entity());
         r->set_source_entity_version(1);
         r->set_target_pool_id(1);
         r->set_target_entity_id(ids.entity() + "t");
       }),
       budgeted(keys::kEntityStatus)},
      {"slotmasterpb.RegionService.StartEntityRollback", Caller::kClient, Both({"0", kLockRefusal}),
       Typed<pb::StartEntityRollbackRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
       }),
       budgeted(keys::kEntityStatus)},
      {"slotmasterpb.RegionService.GetEntityRollbackStatus", Caller::kClient, Both({"0", kLockRefusal}),
       Typed<pb::GetEntityRollbackStatusRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
         r->set_rollback_version(1);
         r->set_new_version(2);
       }),
       budgeted(keys::kEntityStatus)},
      {"slotmasterpb.RegionService.ComputerEntityVersionsCapacity", Caller::kClient, Both({"13201"}),
       Typed<pb::ComputerEntityVersionsCapacityRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
         r->add_region_indexs_info()->set_region_index(0);
         r->add_versions(1);
       }),
       none},
      {"slotmasterpb.RegionService.UpdateRegionVersionForGc", Caller::kSlotServer, Both({"13201", "13203"}),
       Typed<pb::UpdateRegionVersionForGcRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_sn(ids.i / 2 % 2 == 0 ? ids.dangling_sn() : ids.sn());
         r->set_version_inc(1);
       }),
       locked_and_revoked},
      {"slotmasterpb.RegionService.QueryRegionSnVersion", Caller::kClient, Both({"13203"}),
       Typed<pb::QueryRegionSnVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_sn(ids.sn());
       }),
       none},
      {"slotmasterpb.RegionService.WatchKey", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::WatchKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.entity());
         r->set_client_cookie(ids.tag());
       }),
       none, [](const Ids& ids, int) { return ids.tag(); }},
      {"slotmasterpb.RegionService.CancelWatch", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::WatchKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.entity());
         r->set_client_cookie(ids.tag());
       }),
       none},
      {"slotmasterpb.RegionService.NotifyKey", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::NotifyKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.entity());
         r->set_value(std::string(64, 'v'));
       }),
       none},
      {"slotmasterpb.RegionService.GetNotifyResult", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::GetNotifyResultRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.entity());
         r->set_seq(static_cast<uint64_t>(ids.id()));
       }),
       none},
      {"slotmasterpb.RegionService.ListWatch", Caller::kClient, Both({"rpc 2001"}),
       Typed<pb::ListWatchRequest>([](const Ids& ids, auto* r) { r->set_key(ids.entity()); }), none},
      {"slotmasterpb.RegionService.PutKey", Caller::kClient, Both({"0", kBudgetRefusal, "13203"}),
       Typed<pb::PutKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.entity());
         r->set_value(std::string(kClientKeyValueBytes, 'v'));
       }),
       budgeted(keys::kClientKeys, static_cast<int64_t>(settings.client_key_max_count)), nullptr, nullptr, 0,
       DeleteClientKeys},
      {"slotmasterpb.RegionService.GetKey", Caller::kClient, Both({"0"}),
       Typed<pb::GetKeyRequest>([](const Ids& ids, auto* r) { r->set_key(ids.entity()); }), none},
      {"slotmasterpb.RegionService.GetEntityVersionLockStatus", Caller::kClient, Both({"0"}),
       Typed<pb::GetEntityVersionLockStatusRequest>([](const Ids& ids, auto* r) { r->set_entity_id(ids.entity()); }),
       none},
      {"slotmasterpb.RegionService.ReleaseUpdateEntityVersionLock", Caller::kClient, Both({"0"}),
       Typed<pb::ReleaseUpdateEntityVersionLockRequest>(
           [](const Ids& ids, auto* r) { r->set_entity_id(ids.entity()); }),
       lock_deletes},
      {"slotmasterpb.RegionService.RegionList", Caller::kClient, Both({"0", "2004"}),
       Typed<pb::ListRegionRequest>(
           [](const Ids& ids, auto* r) { r->set_pool_id(ids.i / 2 % 2 == 0 ? 1 : ids.space()); }),
       none},
      {"slotmasterpb.RegionService.GetRegion", Caller::kClient, Both({"13201"}),
       Typed<pb::GetRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.region_id());
       }),
       none},
      {"slotmasterpb.RegionService.CreateRegionBatch", Caller::kClient, Both({"0", "-13242"}),
       Typed<pb::CreateRegionBatchRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(ids.i / 2 % 2 == 0 ? -1 : ids.space());
         r->set_entity_id(ids.entity());
         r->set_region_size(1 << 20);
         r->add_region_index(0);
         r->set_initial_version(1);
       }),
       regions},
      {"slotmasterpb.RegionService.DeleteRegionBatch", Caller::kClient, Both({"0"}),
       Typed<pb::DeleteRegionBatchRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
       }),
       none},
      {"slotmasterpb.RegionService.GetImage", Caller::kClient, Both({"13232", "2004"}),
       Typed<pb::GetImageRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.entity());
       }),
       none},
      {"slotmasterpb.RegionService.ListSpacesInfo", Caller::kClient, Both({"0"}),
       Typed<pb::ListSpacesInfoRequest>([](const Ids&, auto*) {}), none},
      {"slotmasterpb.RegionService.GetSpacesCapacityInfo", Caller::kClient, Both({"-13242"}),
       Typed<pb::GetSpacesCapacityInfoRequest>([](const Ids& ids, auto* r) { r->add_space_ids(ids.space()); }),
       none},

      // ---- GCServerService: GC servers of a space ----
      {"slotmasterpb.GCServerService.Register", Caller::kGcServer, Both({"13262"}),
       Typed<pb::GCServerRegisterRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_host()); }),
       none},
      {"slotmasterpb.GCServerService.KeepAlive", Caller::kGcServer, Both({"13262"}),
       Typed<pb::GCServerKeepAliveRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_host()); }),
       none},
      {"slotmasterpb.GCServerService.UnRegister", Caller::kGcServer, Both({"13262"}),
       Typed<pb::UnRegisterRequest>(
           [](const Ids& ids, auto* r) { SetHost(ids.claimed(), r->mutable_host()); }),
       none},
      {"slotmasterpb.GCServerService.GetSnapShotVersionList", Caller::kGcServer, Expect{{"0", "-13201"}, {kPeer}},
       Typed<pb::SnapShotVersionListRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_pool(1);
         r->set_region_sn(ids.i / 2 % 2 == 0 ? ids.dangling_sn() : ids.sn());
       }),
       none},
      {"slotmasterpb.GCServerService.GetRegionStatus", Caller::kGcServer, Expect{{"0", "-13201"}, {kPeer}},
       Typed<pb::GetRegionStatusRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_region_sn(ids.i / 2 % 2 == 0 ? ids.dangling_sn() : ids.sn());
       }),
       none},
      {"slotmasterpb.GCServerService.ReportGcTaskStatus", Caller::kGcServer, Expect{{"0"}, {kPeer}},
       Typed<pb::ReportGcTaskStatusRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_task_id(ids.id());
         r->set_region_sn(ids.sn());
         r->set_status(pb::ReportGcTaskStatusRequest::kStatusDoing);
         r->set_version(ids.i);
       }),
       none},

      // ---- GCServerDiscovery: slot servers asking for their regions' GC server ----
      {"slotmasterpb.GCServerDiscovery.GetGCServerInfo", Caller::kSlotServer, Expect{{"13201"}, {"13201"}},
       Typed<pb::GetGCServerInfoRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.own() ? ids.cluster->slot_server(0) : ids.claimed(), r->mutable_host());
         r->set_region_sn(ids.sn());
       }),
       none},

      // ---- the console ----
      {"console.CommandService.DealCommand", Caller::kConsole, Both({"ok"}),
       Typed<console::CommandRequest>([](const Ids& ids, auto* r) {
         const std::vector<std::vector<std::string>> lines = ConsoleLines(ids);
         for (const std::string& word : lines[static_cast<size_t>(ids.i) % lines.size()]) r->add_command(word);
       }),
       none},

      // ---- the slot-exchange streams ----
      // Openings of the registered index server, from its host, beside openings of ports that never
      // registered from the other hosts.
      {"slotmasterpb.RegisterService.ExchangeSlots", Caller::kIndexServer, Expect{{"0"}, {"13208"}},
       Typed<pb::ExchangeSlotsRequest>([](const Ids& ids, auto* r) {
         pb::SlotStatus* status = r->add_slot_status();
         AddSlot(ids.slot(), pb::SlotStatus_State_READY, status);
         SetHost(ids.own() ? ids.cluster->index_server() : ids.claimed(), status->mutable_host());
         r->set_role(pb::index_server);
       }),
       none,
       [](const Ids& ids, int j) {
         pb::ExchangeSlotsRequest message;
         message.set_call_id(static_cast<uint64_t>(ids.id() + j));
         return Serialized(message);
       },
       nullptr, kCalls / 2},
      // Last: its first call takes the second slot server's stream over.
      {"slotmasterpb.RegisterService.ExchangeSlots", Caller::kSlotServer, Expect{{"0", "13248"}, {"13248"}},
       Typed<pb::ExchangeSlotsRequest>([](const Ids& ids, auto* r) {
         pb::SlotStatus* status = r->add_slot_status();
         AddSlot(ids.slot(), pb::SlotStatus_State_READY, status);
         SetHost(ids.i == 0 ? ids.cluster->slot_server(1) : ids.claimed(), status->mutable_host());
         r->set_role(pb::slot_server);
       }),
       none, ExchangeMessage, nullptr, 1},
  };

  // A GC server's job list, as the master asks for it: tasks of regions that exist nowhere, tasks the
  // master never handed out. Not a method the master serves: it is the answer of a call it makes.
  Row listed;
  listed.method = "(polled) gcservicepb.GCService.ListGCJobs";
  listed.caller = Caller::kGcServer;
  listed.run = [](SweepCluster* cluster, int row, common::testutil::LogCapture* capture) {
    // One answer of many entries (its burst is the answer's length): enough to make one log record
    // listing them all longer than a record may be.
    std::vector<gcservicepb::GcTaskInfo> tasks;
    for (int i = 0; i < kListedTasks; ++i) {
      const Ids ids{i, row, cluster, Caller::kGcServer};
      gcservicepb::GcTaskInfo task;
      task.set_task_id(ids.id());
      task.set_region_sn(ids.sn());
      task.set_status(gcservicepb::GcTaskInfo::kStatusDoing);
      tasks.push_back(task);
    }
    ListJobs(cluster, tasks, capture);
  };
  rows.push_back(std::move(listed));
  return rows;
}

// ---- the repeated bursts ----

// The console's reading commands, and a GC start, on the cluster's own records (not the space-wide GC
// reports, which ask the slot servers about every region of the space and take seconds each).
std::vector<std::vector<std::string>> KnownConsoleLines(const SweepCluster& cluster) {
  const std::string region = cluster.known_region(0);
  const std::string sn = std::to_string(cluster.known_region_sn(0));
  const std::string entity = cluster.known_entity();
  return {
      {"region", "sn", "query", "--region_id=" + region},
      {"region", "version", "query", "--region_sn=" + sn},
      {"region", "slot", "query", "--region_sn=" + sn},
      {"region", "gc", "info", "ls", "--region_sn=" + sn},
      {"gc", "region", "start", "--region_id=" + region, "--level=0"},
      {"snapshot", "versions", "query", "--entity_id=" + entity},
      {"lun", "capacity", "query", "--pool=1", "--entity_id=" + entity, "--type=total"},
      {"region", "capacity", "query", "--region_id=" + region, "--type=total"},
      {"doing", "gc", "job", "ls", "--gcserver=" + cluster.gc_server()},
      {"space", "info", "--space-id=1"},
      {"space", "status", "--space-id=1"},
      {"block", "perf", "get", "--blocks=" + entity},
      {"config", "get", "--qz_client_write_bytes_per_sec"},
      {"status"},
  };
}

// From the host that took the snapshot: a snapshot's lock is refused to other hosts while its grant
// holds.
void ReleaseKnownLock(SweepCluster* cluster, const std::string& from) {
  pb::ReleaseUpdateEntityVersionLockRequest request;
  request.set_entity_id(cluster->known_entity());
  pb::ReleaseUpdateEntityVersionLockResponse response;
  const std::string code =
      cluster->Call(from, "slotmasterpb.RegionService.ReleaseUpdateEntityVersionLock", request, &response);
  EXPECT_EQ(code, "0") << "releasing the known entity's lock from " << from;
}

// The known entity's version 1 copied, as the copy row's repeated calls copy it: the entity's status
// and GC status are normal from then on.
void CopyKnownEntity(SweepCluster* cluster) {
  pb::CopyEntityVersionRequest request;
  request.set_source_pool_id(1);
  request.set_source_entity_id(cluster->known_entity());
  request.set_source_entity_version(1);
  request.set_target_pool_id(1);
  request.set_target_entity_id(cluster->known_entity() + "copy");
  pb::CopyEntityVersionResponse response;
  EXPECT_EQ(cluster->Call(cluster->client_ip(), "slotmasterpb.RegionService.CopyEntityVersion", request, &response),
            "0")
      << "copying the known entity";
}

// Per row of the table (method and caller), its repeated burst.
std::map<std::pair<std::string, Caller>, Repeat> Repeats() {
  const Bound none;
  auto budgeted = [](const char* prefix, int64_t writes_per_call = 1, bool writes_nothing = false) {
    Bound bound;
    bound.budget_key_bytes = std::strlen(prefix);
    bound.writes_per_call = writes_per_call;
    bound.writes_nothing = writes_nothing;
    return bound;
  };
  // Registration records rewritten at most once a second (the slot registry's repeat filter).
  Bound once_a_second;
  once_a_second.revisions = kRevisionSlack + 4;
  Bound perf_server;
  perf_server.tables = {{"perf: slot-server report bytes", 0}, {"perf: slot-server dump bytes", 0}};
  // One key's ring, within one reporter's bytes.
  Bound perf_client;
  perf_client.tables = {{"perf: block clients", 1},
                        {"perf: block dump bytes", static_cast<int64_t>(kv::qz::MasterConfig::GetInstance()->Setting(
                                                       &common::Configs::qz_perf_max_reporter_bytes))}};
  // A slot server's GC version updates are not under the clients' budgets: each takes the entity
  // lock, rewrites the region's version and revokes the lock's lease.
  Bound gc_updates;
  gc_updates.revisions = kRevisionSlack + 3 * kCalls;
  // Each call's delete of a lock is a write, though it keeps nothing.
  Bound lock_deletes;
  lock_deletes.revisions = kRevisionSlack + kCalls;
  // A GC task per call for one region: its ring of five records rolls over, and the task-id bound is
  // rewritten once per thousand ids.
  Bound one_ring;
  one_ring.tables = {{"GC tasks: records", static_cast<int64_t>(kv::qz::GcTaskMgr::kRingSize)},
                     {"GC tasks: queued of the GC server", static_cast<int64_t>(kv::qz::GcTaskMgr::kRingSize)}};
  Bound client_key = budgeted(keys::kClientKeys);
  client_key.client_keys = true;
  client_key.key_cap = 1;

  std::map<std::pair<std::string, Caller>, Repeat> repeats;
  const auto add = [&](const std::string& method, Caller caller, Repeat repeat) {
    EXPECT_TRUE(repeats.emplace(std::make_pair("slotmasterpb." + method, caller), std::move(repeat)).second)
        << method << " has two repeated bursts";
  };

  // ---- QZClusterService ----
  add("QZClusterService.QueryLeader", Caller::kClient,
      {{"0"}, Typed<pb::QueryLeaderRequest>([](const Ids&, auto* r) { r->set_role(pb::slot_server); }), none});
  add("QZClusterService.QueryPoolInfo", Caller::kSlotServer,
      {{"0"}, Typed<pb::QueryPoolInfoRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->slot_server(0), r->mutable_host());
       }),
       none});
  add("QZClusterService.GetSpaceConfig", Caller::kSlotServer,
      {{"0"}, Typed<pb::GetSpaceConfigRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->slot_server(0), r->mutable_host());
         r->set_role(pb::slot_server);
       }),
       none});

  // ---- RegisterService ----
  // The first slot server registering again with the slots it holds.
  add("RegisterService.Register", Caller::kSlotServer,
      {{"0"}, Typed<pb::RegisterRequest>([](const Ids& ids, auto* r) { AsFirstSlotServer(*ids.cluster, r); }),
       once_a_second});
  // The registered index server: a registration that changes nothing writes nothing.
  add("RegisterService.Register", Caller::kIndexServer,
      {{"0"}, Typed<pb::RegisterRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->index_server(), r->mutable_host());
         r->set_role(pb::index_server);
       }),
       none});
  add("RegisterService.KeepAlive", Caller::kSlotServer,
      {{"0"}, Typed<pb::KeepAliveRequest>([](const Ids& ids, auto* r) { AsFirstSlotServer(*ids.cluster, r); }), none});
  add("RegisterService.KeepAlive", Caller::kIndexServer,
      {{"0"}, Typed<pb::KeepAliveRequest>([](const Ids& ids, auto* r) { AsIndexServer(*ids.cluster, r); }), none});
  // The second slot server leaving, again and again; last.
  // One departure writes its out record, its slots' states and the view; its slots go down and are
  // queried again (entries for the slots it held). The calls after it change nothing.
  Bound leaves;
  leaves.revisions = kRevisionSlack + 2 * SweepCluster::kSlots;
  leaves.tables = {{"slot registry: no_need_query_map_", SweepCluster::kSlots},
                   {"slot registry: down_slot_map_", SweepCluster::kSlots},
                   {"slot registry: fault_or_out_infos_", 1}};
  Repeat slot_leaves{{"0"}, Typed<pb::UnregisterRequest>([](const Ids& ids, auto* r) {
                       SetHost(ids.cluster->slot_server(1), r->mutable_host());
                       r->set_role(pb::slot_server);
                     }),
                     leaves};
  slot_leaves.takes_out_second_slot_server = true;
  add("RegisterService.Unregister", Caller::kSlotServer, std::move(slot_leaves));
  // A second index server of the host, registered for the burst, leaving again and again: one pending
  // handling, its record written "out" and deleted once.
  Repeat index_leaves{{"0"}, Typed<pb::UnregisterRequest>([](const Ids& ids, auto* r) {
                        SetHost(ids.cluster->spare_index_server(), r->mutable_host());
                        r->set_role(pb::index_server);
                      }),
                      none};
  index_leaves.prepare = [](SweepCluster* cluster) {
    pb::RegisterRequest request;
    SetHost(cluster->spare_index_server(), request.mutable_host());
    request.set_role(pb::index_server);
    pb::RegisterResponse response;
    EXPECT_EQ(cluster->Call(cluster->slot_ip(), "slotmasterpb.RegisterService.Register", request, &response), "0")
        << "registering " << cluster->spare_index_server();
  };
  add("RegisterService.Unregister", Caller::kIndexServer, std::move(index_leaves));
  add("RegisterService.ReportWaring", Caller::kSlotServer,
      {{"rpc 2001"}, Typed<pb::ReportWaringRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->slot_server(0), r->mutable_host());
         r->set_region_id(ids.cluster->known_region(0));
       }),
       none});
  // The first slot server's own report, replaced by each: its entry stays the size of the real one.
  Repeat own_report{{"0"}, Typed<pb::ReportPerformanceRequest>([](const Ids& ids, auto* r) {
                      *r = RealReport(ids.cluster->slot_server(0), Bystanders::kReportThreads,
                                      Bystanders::kReportSlots, 0);
                    }),
                    perf_server};
  // The fresh burst's reporters may have evicted the entry (the oldest goes): it is there before the
  // figures are read, as the bystanders' next report would put it back during the burst.
  own_report.prepare = [](SweepCluster* cluster) {
    const pb::ReportPerformanceRequest request =
        RealReport(cluster->slot_server(0), Bystanders::kReportThreads, Bystanders::kReportSlots, 0);
    pb::ReportPerformanceResponse response;
    EXPECT_EQ(cluster->Call(cluster->slot_ip(), "slotmasterpb.RegisterService.ReportPerformance", request, &response),
              "0")
        << "the slot server's report";
  };
  add("RegisterService.ReportPerformance", Caller::kSlotServer, std::move(own_report));
  add("RegisterService.ReportConnections", Caller::kSlotServer,
      {{"0"}, Typed<pb::ReportConnectionsRequest>([](const Ids& ids, auto* r) {
         for (int k = 0; k < 8; ++k) {
           pb::NetworkConnection* connection = r->add_connections();
           connection->set_conn_id(static_cast<uint64_t>(k));
           SetHost(ids.cluster->slot_server(0), connection->mutable_local());
           SetHost("127.0.0.1:" + std::to_string(30000 + k), connection->mutable_peer());
         }
         r->set_net_global_stat(std::string(1024, 'g'));
       }),
       none});

  // ---- DiscoveryService ----
  for (const char* view : {"GetAllSlotsView", "GetSingleSlotView", "GetIndexServerSlotsView"}) {
    Repeat repeat{{"0"}, nullptr, none};
    const std::string name = view;
    repeat.fill = [name](const Ids& ids, Message* message) {
      const google::protobuf::Descriptor* d = message->GetDescriptor();
      const google::protobuf::FieldDescriptor* client = d->FindFieldByName(name == "GetIndexServerSlotsView" ? "indexclient" : "slotclient");
      SetHost(ids.ip() + ":40000",
              static_cast<pb::Host*>(message->GetReflection()->MutableMessage(message, client)));
      if (const google::protobuf::FieldDescriptor* slot = d->FindFieldByName("slot_sn")) {
        message->GetReflection()->SetInt32(message, slot, 0);
      }
    };
    repeat.stream_message = [](const Ids& ids, int) { return ids.tag(); };
    add("DiscoveryService." + name, Caller::kClient, std::move(repeat));
  }
  // One client's records of one key: its ring.
  add("DiscoveryService.ReportClientStatData", Caller::kClient,
      {{"0"}, Typed<pb::ReportClientStatDataRequest>([](const Ids& ids, auto* r) {
         r->set_unique_key(ids.cluster->known_entity());
         r->set_timestamp(ids.i);
         r->set_perf_data("{\"iops\":" + std::to_string(ids.i) + "}");
         r->set_role(pb::ReportClientStatDataRequest::BLOCK);
       }),
       perf_client, [](const Ids& ids, int) { return ids.tag(); }});
  add("DiscoveryService.QueryFlag", Caller::kClient,
      {{"0"}, Typed<pb::QueryFlagRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.ip() + ":40000", r->mutable_slotclient());
       }),
       none});

  // ---- RegionService, on the known entity and its regions ----
  add("RegionService.CreateRegion", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::CreateRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.cluster->known_region(0));
         r->set_region_size(1 << 20);
       }),
       none});
  add("RegionService.DeleteRegion", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::DeleteRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.cluster->known_region(0));
         r->set_region_sn(ids.cluster->known_region_sn(0));
       }),
       none});
  add("RegionService.QueryRegionVersion", Caller::kClient,
      {{"0"}, Typed<pb::QueryRegionVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.cluster->known_region(0));
       }),
       none});
  add("RegionService.SetRegionVersion", Caller::kClient,
      {{"0", "13228"}, Typed<pb::SetRegionVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.cluster->known_region(0));
         r->set_region_version(ids.i + 2);
       }),
       budgeted(keys::kRegions)});
  add("RegionService.UpdateEntityVersion", Caller::kClient,
      {{"0", "13228"}, Typed<pb::UpdateEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.cluster->known_entity());
         r->add_region_indexs(0);
       }),
       budgeted(keys::kRegions)});
  // The first takes the snapshot and keeps its lock; the others are refused from reads while it holds.
  Repeat snapshot{{"0", "13228"}, Typed<pb::UpdateEntityVersionForSnapshotRequest>([](const Ids& ids, auto* r) {
                    r->set_pool_id(1);
                    r->set_entity_id(ids.cluster->known_entity());
                    r->add_region_indexs(0);
                  }),
                  budgeted(keys::kEntityLock, 3)};
  snapshot.undo = ReleaseKnownLock;
  add("RegionService.UpdateEntityVersionForSnapshot", Caller::kClient, std::move(snapshot));
  add("RegionService.DeleteEntityVersion", Caller::kClient,
      {{"0", "13201", "13228"}, Typed<pb::DeleteEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.cluster->known_entity());
         r->set_entity_version(1);
       }),
       budgeted(keys::kSnapshotVersionsList)});
  add("RegionService.CopyEntityVersion", Caller::kClient,
      {{"0"}, Typed<pb::CopyEntityVersionRequest>([](const Ids& ids, auto* r) {
         r->set_source_pool_id(1);
         r->set_source_entity_id(ids.cluster->known_entity());
         r->set_source_entity_version(1);
         r->set_target_pool_id(1);
         r->set_target_entity_id(ids.cluster->known_entity() + "copy");
       }),
       budgeted(keys::kEntityStatus, 8)});
  // The version mutex's flood: each call reads the large entity's regions under the mutex and is
  // refused for its count of regions, writing nothing; every call is in flight at once, over several
  // connections.
  // The version lock's waiters and the running calls refuse those past them at once (2004, in the
  // header or as the call's failure); the budget may not.
  Repeat rollback{{"13258", kLockRefusal, "rpc 2004"}, Typed<pb::StartEntityRollbackRequest>([](const Ids& ids, auto* r) {
                    r->set_pool_id(1);
                    r->set_entity_id(ids.cluster->large_entity());
                    r->add_region_indexs(0);
                  }),
                  budgeted(keys::kEntityStatus, 1, true)};
  rollback.calls = kFloodCalls;
  rollback.in_flight = kFloodCalls;
  rollback.connections = kFloodConnections;
  add("RegionService.StartEntityRollback", Caller::kClient, std::move(rollback));
  // Polls of a rollback that never ran on the known entity, at rest after a copy (its status normal):
  // 13234.
  Repeat rollback_polls{{"0", "13234", kLockRefusal},
                        Typed<pb::GetEntityRollbackStatusRequest>([](const Ids& ids, auto* r) {
                          r->set_pool_id(1);
                          r->set_entity_id(ids.cluster->known_entity());
                          for (int k = 0; k < SweepCluster::kKnownRegions; ++k) r->add_region_indexs(k);
                          r->set_rollback_version(1);
                          r->set_new_version(2);
                        }),
                        budgeted(keys::kEntityStatus, 4 + SweepCluster::kKnownRegions)};
  rollback_polls.prepare = CopyKnownEntity;
  add("RegionService.GetEntityRollbackStatus", Caller::kClient, std::move(rollback_polls));
  // The known entity's region 0, listed many times over, as one client's call may list it.
  add("RegionService.ComputerEntityVersionsCapacity", Caller::kClient,
      {{"0"}, Typed<pb::ComputerEntityVersionsCapacityRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.cluster->known_entity());
         for (int k = 0; k < kRepeatedCapacityIndexes; ++k) r->add_region_indexs_info()->set_region_index(0);
         r->add_versions(1);
       }),
       none});
  add("RegionService.UpdateRegionVersionForGc", Caller::kSlotServer,
      {{"0", "13228"}, Typed<pb::UpdateRegionVersionForGcRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_sn(ids.cluster->known_region_sn(0));
         r->set_version_inc(1);
       }),
       gc_updates});
  add("RegionService.QueryRegionSnVersion", Caller::kClient,
      {{"0"}, Typed<pb::QueryRegionSnVersionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_sn(ids.cluster->known_region_sn(0));
       }),
       none});
  add("RegionService.WatchKey", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::WatchKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.cluster->known_entity());
         r->set_client_cookie("known");
       }),
       none, [](const Ids& ids, int) { return ids.tag(); }});
  add("RegionService.CancelWatch", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::WatchKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.cluster->known_entity());
         r->set_client_cookie("known");
       }),
       none});
  add("RegionService.NotifyKey", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::NotifyKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.cluster->known_entity());
         r->set_value(std::string(64, 'v'));
       }),
       none});
  add("RegionService.GetNotifyResult", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::GetNotifyResultRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.cluster->known_entity());
         r->set_seq(1);
       }),
       none});
  add("RegionService.ListWatch", Caller::kClient,
      {{"rpc 2001"}, Typed<pb::ListWatchRequest>([](const Ids& ids, auto* r) { r->set_key(ids.cluster->known_entity()); }),
       none});
  // One client key rewritten: one key, as fast as the client-key budget lets it.
  add("RegionService.PutKey", Caller::kClient,
      {{"0"}, Typed<pb::PutKeyRequest>([](const Ids& ids, auto* r) {
         r->set_key(ids.cluster->known_entity());
         r->set_value(std::string(kClientKeyValueBytes, 'v'));
       }),
       client_key});
  add("RegionService.GetKey", Caller::kClient,
      {{"0"}, Typed<pb::GetKeyRequest>([](const Ids& ids, auto* r) { r->set_key(ids.cluster->known_entity()); }), none});
  add("RegionService.GetEntityVersionLockStatus", Caller::kClient,
      {{"0"}, Typed<pb::GetEntityVersionLockStatusRequest>(
                  [](const Ids& ids, auto* r) { r->set_entity_id(ids.cluster->known_entity()); }),
       none});
  add("RegionService.ReleaseUpdateEntityVersionLock", Caller::kClient,
      {{"0"}, Typed<pb::ReleaseUpdateEntityVersionLockRequest>(
                  [](const Ids& ids, auto* r) { r->set_entity_id(ids.cluster->known_entity()); }),
       lock_deletes});
  add("RegionService.RegionList", Caller::kClient,
      {{"0", "2004"}, Typed<pb::ListRegionRequest>([](const Ids&, auto* r) { r->set_pool_id(1); }), none});
  add("RegionService.GetRegion", Caller::kClient,
      {{"0"}, Typed<pb::GetRegionRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_region_id(ids.cluster->known_region(0));
       }),
       none});
  // The known entity again, its index 0 listed many times: nothing to create, nothing to charge.
  Repeat recreate{{"0"}, Typed<pb::CreateRegionBatchRequest>([](const Ids& ids, auto* r) {
                    r->set_pool_id(-1);
                    r->set_entity_id(ids.cluster->known_entity());
                    r->set_region_size(1 << 20);
                    for (int k = 0; k < kRepeatedIndexes; ++k) r->add_region_index(0);
                    r->set_initial_version(1);
                  }),
                  budgeted(keys::kRegions, 1, true)};
  add("RegionService.CreateRegionBatch", Caller::kClient, std::move(recreate));
  // An entity made for the burst, deleted again and again.
  Repeat deletion{{"0", "13226"}, Typed<pb::DeleteRegionBatchRequest>([](const Ids& ids, auto* r) {
                    r->set_pool_id(1);
                    r->set_entity_id(ids.cluster->known_entity() + "doomed");
                  }),
                  budgeted(keys::kNeedDeleteRegion, 3 * SweepCluster::kKnownRegions)};
  deletion.prepare = [](SweepCluster* cluster) {
    EXPECT_EQ(cluster->CreateEntity(cluster->known_entity() + "doomed", SweepCluster::kKnownRegions), "0");
  };
  add("RegionService.DeleteRegionBatch", Caller::kClient, std::move(deletion));
  add("RegionService.GetImage", Caller::kClient,
      {{"0", "2004"}, Typed<pb::GetImageRequest>([](const Ids& ids, auto* r) {
         r->set_pool_id(1);
         r->set_entity_id(ids.cluster->known_entity());
       }),
       none});
  add("RegionService.ListSpacesInfo", Caller::kClient,
      {{"0"}, Typed<pb::ListSpacesInfoRequest>([](const Ids&, auto*) {}), none});
  add("RegionService.GetSpacesCapacityInfo", Caller::kClient,
      {{"0"}, Typed<pb::GetSpacesCapacityInfoRequest>([](const Ids&, auto* r) {
         r->add_space_ids(static_cast<int32_t>(SweepCluster::kSpaceId));
       }),
       none});

  // ---- GCServerService and GCServerDiscovery, as the GC server and the slot server of the space ----
  add("GCServerService.Register", Caller::kGcServer,
      {{"0"}, Typed<pb::GCServerRegisterRequest>(
                  [](const Ids& ids, auto* r) { SetHost(ids.cluster->gc_server(), r->mutable_host()); }),
       once_a_second});
  add("GCServerService.KeepAlive", Caller::kGcServer,
      {{"0"}, Typed<pb::GCServerKeepAliveRequest>(
                  [](const Ids& ids, auto* r) { SetHost(ids.cluster->gc_server(), r->mutable_host()); }),
       none});
  Repeat gc_leaves{{"0"}, Typed<pb::UnRegisterRequest>(
                              [](const Ids& ids, auto* r) { SetHost(ids.cluster->gc_server(), r->mutable_host()); }),
                   once_a_second};
  gc_leaves.takes_out_gc_server = true;
  add("GCServerService.UnRegister", Caller::kGcServer, std::move(gc_leaves));
  add("GCServerService.GetSnapShotVersionList", Caller::kGcServer,
      {{"0"}, Typed<pb::SnapShotVersionListRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_pool(1);
         r->set_region_sn(ids.cluster->known_region_sn(0));
       }),
       none});
  add("GCServerService.GetRegionStatus", Caller::kGcServer,
      {{"0"}, Typed<pb::GetRegionStatusRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_region_sn(ids.cluster->known_region_sn(0));
       }),
       none});
  add("GCServerService.ReportGcTaskStatus", Caller::kGcServer,
      {{"0"}, Typed<pb::ReportGcTaskStatusRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->gc_server(), r->mutable_host());
         r->set_task_id(ids.cluster->handed_task());
         r->set_region_sn(ids.cluster->known_region_sn(1));
         r->set_status(pb::ReportGcTaskStatusRequest::kStatusDoing);
         r->set_version(ids.i);
       }),
       none});
  add("GCServerDiscovery.GetGCServerInfo", Caller::kSlotServer,
      // The service's adaptive limit may answer a burst of them 2004 before they are served.
      {{"0", "rpc 2004"}, Typed<pb::GetGCServerInfoRequest>([](const Ids& ids, auto* r) {
         SetHost(ids.cluster->slot_server(0), r->mutable_host());
         r->set_region_sn(ids.cluster->known_region_sn(0));
       }),
       one_ring});

  // ---- the console, on the cluster's own records ----
  repeats.emplace(std::make_pair(std::string("console.CommandService.DealCommand"), Caller::kConsole),
                  Repeat{{"ok"}, Typed<console::CommandRequest>([](const Ids& ids, auto* r) {
                           const std::vector<std::vector<std::string>> lines = KnownConsoleLines(*ids.cluster);
                           for (const std::string& word : lines[static_cast<size_t>(ids.i) % lines.size()]) {
                             r->add_command(word);
                           }
                         }),
                         none});

  // ---- the slot-exchange streams ----
  // The registered index server opening its stream again and again: one pending allocation.
  Repeat index_streams{{"0"}, Typed<pb::ExchangeSlotsRequest>([](const Ids& ids, auto* r) {
                         pb::SlotStatus* status = r->add_slot_status();
                         const auto held = ids.cluster->index_sim()->slots();
                         AddSlot(held.empty() ? 0 : held.begin()->first, pb::SlotStatus_State_READY, status);
                         SetHost(ids.cluster->index_server(), status->mutable_host());
                         r->set_role(pb::index_server);
                       }),
                       none};
  index_streams.stream_message = [](const Ids& ids, int j) {
    pb::ExchangeSlotsRequest message;
    message.set_call_id(static_cast<uint64_t>(ids.id() + j));
    return Serialized(message);
  };
  index_streams.accepted_streams = 1;
  add("RegisterService.ExchangeSlots", Caller::kIndexServer, std::move(index_streams));
  // The second slot server's stream opened again and again (one a second is accepted); last but the
  // leaving ones.
  Repeat slot_streams{{"0", "13248"}, Typed<pb::ExchangeSlotsRequest>([](const Ids& ids, auto* r) {
                        pb::SlotStatus* status = r->add_slot_status();
                        AddSlot(0, pb::SlotStatus_State_READY, status);
                        SetHost(ids.cluster->slot_server(1), status->mutable_host());
                        r->set_role(pb::slot_server);
                      }),
                      none};
  slot_streams.stream_message = ExchangeMessage;
  add("RegisterService.ExchangeSlots", Caller::kSlotServer, std::move(slot_streams));

  // A GC server's job list naming the task the master handed out it, many times over.
  Repeat listed;
  listed.expect = {};
  listed.bound = none;
  listed.run = [](SweepCluster* cluster, int, common::testutil::LogCapture* capture) {
    std::vector<gcservicepb::GcTaskInfo> tasks;
    for (int i = 0; i < kListedTasks; ++i) {
      gcservicepb::GcTaskInfo task;
      task.set_task_id(cluster->handed_task());
      task.set_region_sn(cluster->known_region_sn(1));
      task.set_status(gcservicepb::GcTaskInfo::kStatusDoing);
      tasks.push_back(task);
    }
    ListJobs(cluster, tasks, capture);
  };
  repeats.emplace(std::make_pair(std::string("(polled) gcservicepb.GCService.ListGCJobs"), Caller::kGcServer),
                  std::move(listed));
  return repeats;
}

// ---- one burst ----

// A counting gate: at most `n` calls in flight. Enter waits for a free place, Wait for every call to
// end, each for at most `limit` without a call ending: a call whose answer never comes (the leader
// holds every RPC thread) ends the wait instead of the test.
class Flight {
 public:
  explicit Flight(int n) : free_(n) {}
  // False when no place came free within `limit`.
  bool Enter(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return free_ > 0; })) return false;
    --free_;
    ++open_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
    --open_;
    ++ended_;
    cv_.notify_all();
  }
  // The calls still open once none has ended for `limit`: 0 once every call has ended.
  int Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const uint64_t ended = ended_;
      if (!cv_.wait_for(lock, limit, [&] { return open_ == 0 || ended_ != ended; }) || open_ == 0) return open_;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int open_ = 0;
  uint64_t ended_ = 0;
};

// Counts the keep-alive answers the master writes on a sweep's stream.
class StreamCounter : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    for (size_t k = 0; k < size; ++k) {
      pb::ExchangeSlotsResponse answer;
      if (answer.ParseFromString(messages[k]->to_string()) && answer.has_keepalive()) ++keepalives;
    }
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override { closed = true; }

  std::atomic<int> keepalives{0};
  std::atomic<bool> closed{false};
};

struct Outcome {
  // "rpc <n>" or the header's code -> calls, from the row's own caller and from the other sources.
  std::map<std::string, int> own_codes;
  std::map<std::string, int> other_codes;
  std::vector<Ids> admitted;  // the calls answered 0
  int accepted_streams = 0;
  int messages = 0;
  double seconds = 0;
  // Calls still unanswered kUnansweredAfter after the burst last moved: the leader's RPC threads are all
  // held, and nothing more of this process's calls can be answered.
  int unanswered = 0;
};

// CodeOf, with a write budget's refusal told apart from other refusals of the same code (a call
// limit's): its text names the budget's setting.
std::string BurstCode(const rpc::Controller& cntl, const Message& response) {
  const std::string code = CodeOf(cntl, response);
  // The region service's lanes: a full queue, or a call whose caller's time-out passed while it waited.
  if (code == "rpc 2004" && (cntl.ErrorText().find(" waiting calls of service ") != std::string::npos ||
                             cntl.ErrorText().find("while it waited for lane ") != std::string::npos)) {
    return kBusyRefusal;
  }
  if (code != "2004") return code;
  const auto& header = static_cast<const pb::ResponseHeader&>(
      response.GetReflection()->GetMessage(response, response.GetDescriptor()->FindFieldByName("header")));
  if (header.err().msg().find("waiting for the entity version lock") != std::string::npos) return kLockRefusal;
  return header.err().msg().find("write_bytes_per_sec") != std::string::npos ? kBudgetRefusal : code;
}

// One call in flight: what it needs until its completion, which writes the row's messages on an
// accepted stream.
struct Call : google::protobuf::Closure {
  rpc::Controller cntl;
  std::unique_ptr<Message> request;
  std::unique_ptr<Message> response;
  rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  std::function<void(Call*)> finish;
  void Run() override {
    finish(this);
    delete this;
  }
};

// What one burst sends: a row's calls with fresh ids, or its repeated calls on one record.
struct BurstPlan {
  std::string method;
  Caller caller = Caller::kClient;
  Fill fill;
  std::function<std::string(const Ids& ids, int j)> stream_message;
  std::function<void(SweepCluster* cluster, int row, common::testutil::LogCapture* capture)> run;
  int calls = kCalls;
  int in_flight = kInFlight;
  int connections = 1;
  bool one_source = false;
  const std::string* own_ip = nullptr;  // as Ids::own_ip
};

// What the calls of one burst share. Each call holds it, so that a call the leader never answers (its
// RPC threads all held) leaves nothing dangling once the burst gives up on it.
struct BurstState {
  explicit BurstState(const BurstPlan& burst) : plan(burst), flight(burst.in_flight) {}

  const BurstPlan plan;
  Flight flight;
  std::mutex mu;
  Outcome outcome;                                       // guarded by mu
  std::vector<std::unique_ptr<StreamCounter>> counters;  // guarded by mu
  std::vector<rpc::StreamId> streams;                    // guarded by mu
  int keepalives_sent = 0;                               // guarded by mu
  StreamCounter* first_counter = nullptr;                // guarded by mu
};

Outcome Burst(SweepCluster* cluster, const BurstPlan& row, int row_index, common::testutil::LogCapture* capture) {
  const auto start = std::chrono::steady_clock::now();
  if (row.run) {
    Outcome outcome;
    row.run(cluster, row_index, capture);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
  }
  const size_t dot = row.method.rfind('.');
  google::protobuf::Service* service = cluster->master()->server().FindServiceByFullName(row.method.substr(0, dot));
  const google::protobuf::MethodDescriptor* method =
      service->GetDescriptor()->FindMethodByName(row.method.substr(dot + 1));

  auto state = std::make_shared<BurstState>(row);
  for (int i = 0; i < row.calls; ++i) {
    const Ids ids{i, row_index, cluster, row.caller, row.one_source, row.own_ip};
    rpc::Channel* channel = cluster->ChannelFrom(
        ids.ip(), row.connections > 1 ? "burst" + std::to_string(i % row.connections) : std::string());
    if (channel == nullptr) {
      ADD_FAILURE() << "no channel from " << ids.ip();
      break;
    }
    if (!state->flight.Enter(kUnansweredAfter)) break;  // the calls in flight are not answered
    auto* call = new Call;
    call->request.reset(service->GetRequestPrototype(method).New());
    call->response.reset(service->GetResponsePrototype(method).New());
    row.fill(ids, call->request.get());
    StreamCounter* counter = nullptr;
    if (row.stream_message) {
      auto made = std::make_unique<StreamCounter>();
      counter = made.get();
      rpc::StreamOptions options;
      options.handler = counter;
      rpc::StreamCreate(&call->stream, call->cntl, &options);
      std::lock_guard<std::mutex> lock(state->mu);
      state->counters.push_back(std::move(made));
    }
    call->finish = [state, ids, counter](Call* done) {
      const BurstPlan& plan = state->plan;
      {
        const std::string code = BurstCode(done->cntl, *done->response);
        std::lock_guard<std::mutex> lock(state->mu);
        ++(ids.own() ? state->outcome.own_codes : state->outcome.other_codes)[code];
        if (code == "0") state->outcome.admitted.push_back(ids);
      }
      if (plan.stream_message && !done->cntl.Failed()) {
        // A stream the master did not accept is closed by now: its first write fails.
        const auto write = [&](int j, bool* keepalive) {
          const std::string bytes = plan.stream_message(ids, j);
          rpc::IOBuf buf;
          buf.append(bytes);
          pb::ExchangeSlotsRequest probe;
          *keepalive = probe.ParseFromString(bytes) && probe.has_keepalive();
          return rpc::StreamWrite(done->stream, buf) == 0;
        };
        bool keepalive = false;
        if (write(0, &keepalive)) {
          bool first = false;
          {
            std::lock_guard<std::mutex> lock(state->mu);
            state->streams.push_back(done->stream);
            ++state->outcome.accepted_streams;
            first = state->first_counter == nullptr;
            if (first) state->first_counter = counter;
          }
          const int messages = first ? plan.calls : kMessagesPerOtherStream;
          int written = 1;
          int keepalives = keepalive ? 1 : 0;
          for (int j = 1; j < messages && write(j, &keepalive); ++j) {
            ++written;
            if (keepalive) ++keepalives;
          }
          std::lock_guard<std::mutex> lock(state->mu);
          state->outcome.messages += written;
          if (first) state->keepalives_sent = keepalives;
        }
      }
      state->flight.Leave();
    };
    channel->CallMethod(method, &call->cntl, call->request.get(), call->response.get(), call);
  }
  const int unanswered = state->flight.Wait(kUnansweredAfter);
  if (unanswered == 0) {
    // The master answers each keep-alive on a stream in order: once the last is answered, every message
    // written before it on that stream has been handled.
    common::testutil::Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(state->mu);
          return state->first_counter == nullptr || state->first_counter->keepalives.load() >= state->keepalives_sent;
        },
        seconds(20));
  }
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<rpc::StreamId> to_close;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    to_close = state->streams;
  }
  for (rpc::StreamId stream : to_close) rpc::StreamClose(stream);
  if (unanswered == 0) {
    // Every stream of the burst closed on the master's side too (their handlers go with on_closed).
    common::testutil::Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(state->mu);
          return std::all_of(state->counters.begin(), state->counters.end(),
                             [](const auto& counter) { return counter->closed.load(); });
        },
        seconds(20));
  }
  std::lock_guard<std::mutex> lock(state->mu);
  Outcome outcome = state->outcome;
  outcome.seconds = taken;
  outcome.unanswered = unanswered;
  return outcome;
}

// ---- the log's figures ----

struct LogFigures {
  int64_t records = 0;
  int64_t bytes = 0;
  std::vector<std::string> over;  // what went past its bound, one line each
};

LogFigures CheckLog(const std::vector<std::string>& records, double seconds_taken) {
  LogFigures figures;
  struct Site {
    int count = 0;
    uint64_t max = 0;
    int64_t interval = 0;
    size_t largest = 0;
  };
  std::map<std::string, Site> sites;
  for (const std::string& full : records) {
    LogRecord record;
    if (!ParseLogRecord(full, &record)) {
      record.site = "(no call site) " + full.substr(0, 60);
      record.bytes = full.size();
      record.severity = 2;
    }
    if (record.severity < 2) continue;  // below info: not written by the master's settings
    ++figures.records;
    figures.bytes += static_cast<int64_t>(record.bytes);
    if (record.function == "rpc") {
      // The RPC runtime's records: its per-call paths go through its own per-site limit.
      record.limit_max = rpc::internal::kLogLimitPerSecond;
      record.limit_interval_s = 1;
    }
    Site& site = sites[record.site];
    ++site.count;
    site.max = record.limit_max;
    site.interval = record.limit_interval_s;
    site.largest = std::max(site.largest, record.bytes);
  }
  for (const auto& [name, site] : sites) {
    const int64_t allowed =
        site.interval > 0
            ? static_cast<int64_t>(site.max) * (static_cast<int64_t>(seconds_taken) / site.interval + 2)
            : kUnlimitedRecords + static_cast<int64_t>(seconds_taken);
    if (site.count > allowed) {
      figures.over.push_back(name + ": " + std::to_string(site.count) + " records, at most " + std::to_string(allowed) +
                             (site.interval > 0 ? " (its limit over the burst)" : " (no rate limit)"));
    }
    if (site.largest > kMaxRecordBytes) {
      figures.over.push_back(name + ": a record of " + std::to_string(site.largest) + " bytes, at most " +
                             std::to_string(kMaxRecordBytes));
    }
  }
  return figures;
}

void UnregisterIndexServers(SweepCluster* cluster, const std::vector<Ids>& admitted) {
  for (const Ids& ids : admitted) {
    rpc::Channel* channel = cluster->ChannelFrom(ids.ip());
    if (channel == nullptr) continue;
    pb::UnregisterRequest request;
    SetHost(ids.claimed(), request.mutable_host());
    request.set_role(pb::index_server);
    pb::UnregisterResponse response;
    rpc::Controller cntl;
    pb::RegisterService_Stub(channel).Unregister(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << "unregistering " << ids.claimed() << ": " << cntl.ErrorText();
  }
}

void DeleteClientKeys(SweepCluster* cluster, const std::vector<Ids>& admitted) {
  for (const Ids& ids : admitted) {
    const common::coordinator::DeleteRangeResult deleted =
        cluster->etcd_client()->kv()->Delete(kv::qz::ToBytes(keys::kClientKeys + ids.entity()), {}).Get();
    EXPECT_TRUE(deleted.error.Ok()) << "deleting the client key " << ids.entity() << ": " << deleted.error.Message();
  }
}

// ---- the groups ----

// The rows in groups, each group a test of its own, so that ctest runs them side by side, each in a
// process of its own over a cluster of its own. A row is in the group that names its method. The
// streams and the departures come last: they take a peer's stream, then the peer, out of the cluster,
// so that in one process, where the groups run in this order over one cluster, nothing runs after them.
struct Group {
  const char* name;
  std::set<std::string> methods;  // full names, as the rows name them
};

const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"ClusterAndRegistry",
       {"slotmasterpb.QZClusterService.QueryLeader", "slotmasterpb.QZClusterService.QueryPoolInfo",
        "slotmasterpb.QZClusterService.GetSpaceConfig", "slotmasterpb.RegisterService.Register",
        "slotmasterpb.RegisterService.KeepAlive", "slotmasterpb.RegisterService.ReportWaring",
        "slotmasterpb.RegisterService.ReportPerformance", "slotmasterpb.RegisterService.ReportConnections"}},
      {"DiscoveryAndConsole",
       {"slotmasterpb.DiscoveryService.GetAllSlotsView", "slotmasterpb.DiscoveryService.GetSingleSlotView",
        "slotmasterpb.DiscoveryService.GetIndexServerSlotsView", "slotmasterpb.DiscoveryService.ReportClientStatData",
        "slotmasterpb.DiscoveryService.QueryFlag", "console.CommandService.DealCommand"}},
      {"RegionVersions",
       {"slotmasterpb.RegionService.CreateRegion", "slotmasterpb.RegionService.DeleteRegion",
        "slotmasterpb.RegionService.QueryRegionVersion", "slotmasterpb.RegionService.SetRegionVersion",
        "slotmasterpb.RegionService.UpdateEntityVersion", "slotmasterpb.RegionService.UpdateEntityVersionForSnapshot",
        "slotmasterpb.RegionService.DeleteEntityVersion"}},
      {"EntityCopies", {"slotmasterpb.RegionService.CopyEntityVersion"}},
      {"EntityCapacities", {"slotmasterpb.RegionService.ComputerEntityVersionsCapacity"}},
      {"Rollbacks",
       {"slotmasterpb.RegionService.StartEntityRollback", "slotmasterpb.RegionService.GetEntityRollbackStatus",
        "slotmasterpb.RegionService.UpdateRegionVersionForGc"}},
      {"RegionKeys",
       {"slotmasterpb.RegionService.QueryRegionSnVersion", "slotmasterpb.RegionService.WatchKey",
        "slotmasterpb.RegionService.CancelWatch", "slotmasterpb.RegionService.NotifyKey",
        "slotmasterpb.RegionService.GetNotifyResult", "slotmasterpb.RegionService.ListWatch",
        "slotmasterpb.RegionService.PutKey", "slotmasterpb.RegionService.GetKey",
        "slotmasterpb.RegionService.GetEntityVersionLockStatus",
        "slotmasterpb.RegionService.ReleaseUpdateEntityVersionLock"}},
      {"RegionRecords",
       {"slotmasterpb.RegionService.RegionList", "slotmasterpb.RegionService.GetRegion",
        "slotmasterpb.RegionService.CreateRegionBatch", "slotmasterpb.RegionService.DeleteRegionBatch",
        "slotmasterpb.RegionService.GetImage", "slotmasterpb.RegionService.ListSpacesInfo",
        "slotmasterpb.RegionService.GetSpacesCapacityInfo"}},
      {"GcServers",
       {"slotmasterpb.GCServerService.Register", "slotmasterpb.GCServerService.KeepAlive",
        "slotmasterpb.GCServerService.GetSnapShotVersionList", "slotmasterpb.GCServerService.GetRegionStatus",
        "slotmasterpb.GCServerService.ReportGcTaskStatus", "slotmasterpb.GCServerDiscovery.GetGCServerInfo",
        "(polled) gcservicepb.GCService.ListGCJobs"}},
      {"StreamsAndDepartures",
       {"slotmasterpb.RegisterService.ExchangeSlots", "slotmasterpb.RegisterService.Unregister",
        "slotmasterpb.GCServerService.UnRegister"}},
  };
  return groups;
}

using RepeatTable = std::map<std::pair<std::string, Caller>, Repeat>;

// The rows and the repeated bursts agree with each other, and every row is in one group: failures
// added to the running test.
void CheckTableAndGroups(const std::vector<Row>& rows, const RepeatTable& repeats) {
  std::set<std::pair<std::string, Caller>> rows_of;
  for (const Row& row : rows) {
    EXPECT_TRUE(rows_of.emplace(row.method, row.caller).second) << row.method << " has two rows of one caller";
    EXPECT_EQ(repeats.count({row.method, row.caller}), 1u)
        << row.method << " from the " << CallerName(row.caller) << " has no repeated burst";
    int groups = 0;
    for (const Group& group : Groups()) groups += static_cast<int>(group.methods.count(row.method));
    EXPECT_EQ(groups, 1) << row.method << " is in " << groups << " groups, not one";
  }
  for (const auto& [key, repeat] : repeats) {
    EXPECT_EQ(rows_of.count(key), 1u) << key.first << " is repeated and has no row";
  }
  for (const Group& group : Groups()) {
    for (const std::string& method : group.methods) {
      const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.method == method; });
      EXPECT_TRUE(has_row) << "the group " << group.name << " names " << method << ", which has no row";
    }
  }
}

// Every method the master serves has a row, and every row of a call names a served method: failures
// added to the running test.
void CheckServedMethods(const rpc::Server& server, const std::vector<Row>& rows) {
  std::set<std::string> served;
  for (const std::string& name : server.ServiceNames()) {
    const google::protobuf::ServiceDescriptor* service = server.FindServiceByFullName(name)->GetDescriptor();
    for (int m = 0; m < service->method_count(); ++m) served.insert(name + "." + service->method(m)->name());
  }
  std::set<std::string> swept;
  for (const Row& row : rows) {
    if (row.run) continue;
    swept.insert(row.method);
    EXPECT_EQ(served.count(row.method), 1u) << row.method << " is not served";
  }
  for (const std::string& method : served) EXPECT_EQ(swept.count(method), 1u) << method << " is served and has no row";
}

// One burst of the sweep: a row's calls with fresh ids, or its repeated burst.
struct Pass {
  size_t row;
  int ids_row;  // the row whose ids its calls take
  bool budget;  // under the small client write budget
  const Repeat* repeat;
  // A repeated burst sent from a space server's host, all its calls in flight at once.
  bool from_server_host = false;
};

// Rows whose repeated burst is sent again from a space server's host: the region service's, which the
// master once let such a host call past its bounds, and the clients' and the console's, whose calls a
// process there may send as well as any other.
bool SentFromServerHost(const Row& row) {
  return row.caller == Caller::kClient || row.caller == Caller::kConsole ||
         row.method.rfind("slotmasterpb.RegionService.", 0) == 0;
}

// Every burst of the table, in the order they run. A row under the client write budget runs twice:
// with the budget open, so that its calls reach what they would write (and log), then with the budget
// small, whose bound it is checked against. The second burst's ids are those of a row past the
// table's. Then its repeated burst, with the budget small when the row is under it, and that burst again
// from a space server's host where the row is sent from one. The repeated bursts that take a live peer
// out run last.
std::vector<Pass> Passes(const std::vector<Row>& rows, const RepeatTable& repeats) {
  std::vector<Pass> passes;
  std::vector<Pass> last;
  int next_ids_row = static_cast<int>(rows.size());
  for (size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    passes.push_back(Pass{index, static_cast<int>(index), false, nullptr});
    if (row.bound.budget_key_bytes > 0) passes.push_back(Pass{index, next_ids_row++, true, nullptr});
    const Repeat& repeat = repeats.at({row.method, row.caller});
    const bool takes_out = repeat.takes_out_second_slot_server || repeat.takes_out_gc_server;
    // Its calls name the cluster's own records; the ids of the row serve only its call ids and tags.
    const Pass repeated{index, static_cast<int>(index), repeat.bound.budget_key_bytes > 0, &repeat};
    // The second slot server's repeated openings follow its fresh ones, which the table runs last.
    if (takes_out || (row.method == "slotmasterpb.RegisterService.ExchangeSlots" && row.caller == Caller::kSlotServer)) {
      last.insert(takes_out ? last.end() : last.begin(), repeated);
    } else {
      passes.push_back(repeated);
    }
    if (SentFromServerHost(row) && !takes_out) {
      Pass from_server_host = repeated;
      from_server_host.from_server_host = true;
      passes.push_back(from_server_host);
    }
  }
  passes.insert(passes.end(), last.begin(), last.end());
  return passes;
}

// ---- the sweep ----

// The cluster of this process and the traffic beside its bursts: started by the first test that needs
// them, stopped once every test has run, since the master's singletons allow one master per process.
// ctest runs each test in a process of its own; in one process the tests share them.
class SweepProcess : public ::testing::Environment {
 public:
  static SweepProcess* Get() { return instance_; }
  static void Register() {
    instance_ = static_cast<SweepProcess*>(::testing::AddGlobalTestEnvironment(new SweepProcess));
  }

  // The cluster leading with its peers joined, the bystanders running; false with the reason (the first
  // start's, every time).
  bool Start(std::string* why) {
    if (!tried_) {
      tried_ = true;
      Logger::SetCoreSeverityLvl(2);
      cluster_ = std::make_unique<SweepCluster>();
      started_ = cluster_->Start(&failure_);
      if (started_) {
        cluster_->Settle();
        bystanders_ = std::make_unique<Bystanders>(cluster_.get());
        started_ = bystanders_->Start(&failure_);
      }
    }
    *why = failure_;
    return started_;
  }
  void TearDown() override {
    if (wedged) {
      // A leader holding every RPC thread cannot be stopped (its handlers never return): the process
      // ends here, its failure reported.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (bystanders_) bystanders_->Stop();
    bystanders_.reset();
    cluster_.reset();
  }

  SweepCluster* cluster() const { return cluster_.get(); }
  Bystanders* bystanders() const { return bystanders_.get(); }

  // Whether the peers that the departures take out of the cluster are still in it.
  bool second_slot_server_live = true;
  bool gc_server_live = true;
  // A burst was left unanswered: the leader holds every RPC thread, and nothing more can run.
  bool wedged = false;

 private:
  static SweepProcess* instance_;
  bool tried_ = false;
  bool started_ = false;
  std::string failure_;
  std::unique_ptr<SweepCluster> cluster_;
  std::unique_ptr<Bystanders> bystanders_;
};

SweepProcess* SweepProcess::instance_ = nullptr;
const bool kRegistered = (SweepProcess::Register(), true);

// Runs `passes` of `rows` one after another, each beside the bystanders, and checks each.
void Sweep(SweepProcess* process, const std::vector<Row>& rows, const std::vector<Pass>& passes) {
  SweepCluster* const cluster = process->cluster();
  Bystanders* const bystanders = process->bystanders();
  const SweepSettings& settings = cluster->settings();
  bool& second_slot_server_live = process->second_slot_server_live;
  bool& gc_server_live = process->gc_server_live;
  for (const Pass& pass : passes) {
    const Row& row = rows[pass.row];
    const Repeat* repeat = pass.repeat;
    const Bound& bound = repeat != nullptr ? repeat->bound : row.bound;
    ASSERT_LT(pass.ids_row, SweepCluster::kNowhereSpan / SweepCluster::kSnPerRow);
    SCOPED_TRACE(row.method + " from the " + CallerName(row.caller) + (repeat != nullptr ? ", repeated" : "") +
                 (pass.from_server_host ? ", from the slot servers' host" : "") +
                 (pass.budget ? ", budget small" : ""));
    // What the burst needs is made with the budget open.
    cluster->SetClientWriteBudget(settings.open_write_bytes_per_sec, settings.open_write_bytes_per_sec);
    if (repeat != nullptr && repeat->prepare) {
      repeat->prepare(cluster);
      cluster->Settle();
    }
    if (pass.budget) {
      cluster->SetClientWriteBudget(settings.client_write_bytes_per_sec, settings.client_total_write_bytes_per_sec);
    }
    BurstPlan plan;
    plan.method = row.method;
    plan.caller = row.caller;
    if (repeat != nullptr) {
      plan.fill = repeat->fill;
      plan.stream_message = repeat->stream_message;
      plan.run = repeat->run;
      plan.calls = repeat->calls > 0 ? repeat->calls : kCalls;
      plan.in_flight = repeat->in_flight > 0 ? repeat->in_flight : kInFlight;
      plan.connections = repeat->connections;
      plan.one_source = true;
      if (pass.from_server_host) {
        plan.in_flight = plan.calls;
        plan.connections = std::max(plan.connections, kServerHostConnections);
        plan.own_ip = &cluster->slot_ip();
      }
    } else {
      plan.fill = row.fill;
      plan.stream_message = row.stream_message;
      plan.run = row.run;
    }
    ReadScope scope;
    scope.worker_tables = true;
    for (const auto& [table, cap] : bound.tables) scope.dumps = scope.dumps || table.find("dump") != std::string::npos;
    ReadScope at_end_scope = scope;
    at_end_scope.worker_tables = false;

    // The previous burst has settled, and what it let the master keep has been taken back. The light
    // client's cycles are counted first: one that ends while the figures are read is then counted as
    // beside the burst, whose figures may not hold what it wrote.
    const int64_t cycles_before = bystanders->cycles_done();
    const Figures before = cluster->Read(scope);
    bystanders->Take();
    common::testutil::LogCapture capture;
    // What the master's log settings write: info and above.
    Logger::SetCoreSeverityLvl(2);
    if (pass.from_server_host) {
      std::printf("%s: its repeated burst from the slot servers' host, %d calls in flight at once\n",
                  row.method.c_str(), plan.in_flight);
    }
    const auto started = std::chrono::steady_clock::now();
    bystanders->Kick();
    const Outcome outcome = Burst(cluster, plan, pass.ids_row, &capture);
    const auto burst_end = std::chrono::steady_clock::now();
    if (outcome.unanswered > 0) {
      process->wedged = true;
      ADD_FAILURE() << outcome.unanswered << " calls of the burst still unanswered " << kUnansweredAfter.count()
                    << " s after an answer last came: the leader holds every RPC thread of this process, and "
                       "neither it nor the traffic beside it is answered; the group stops here";
      break;
    }
    // What the master still has to do for the burst, then what stays once it and the traffic beside
    // it have done.
    const Figures at_end = cluster->Read(at_end_scope);
    // The work the burst left is bounded: the leader serves normally again soon after it.
    const std::string serving = cluster->ServesNormally(burst_end + kServedAgainWithin, Bystanders::kAnswerBound);
    EXPECT_EQ(serving, "") << "a light call (GetRegion) was not answered within "
                           << Bystanders::kAnswerBound.count() << " ms by " << kServedAgainWithin.count()
                           << " s after the burst's end; the last: " << serving;
    EXPECT_TRUE(bystanders->WaitRound(seconds(30))) << "the traffic beside the burst did not end its round";
    cluster->Settle();
    const Figures after = cluster->Read(scope);
    const std::map<std::string, Bystanders::Tally> traffic = bystanders->Take();
    // The light client's cycles that ran beside the burst, each of which writes what one cycle does.
    const int64_t cycles = bystanders->cycles_begun() - cycles_before;
    const Figures& cycle = bystanders->cycle_growth();
    // The records of the work the burst queued count too, over the time it took to run.
    const double logged_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<std::string> records = capture.FullRecords();
    const LogFigures log = CheckLog(records, logged_seconds);

    const auto check_codes = [&](const std::map<std::string, int>& got, const std::set<std::string>& expected,
                                 const char* from) {
      for (const auto& [code, n] : got) {
        const bool budget_refusal = pass.budget && !bound.writes_nothing && code == kBudgetRefusal;
        const bool busy = code == kBusyRefusal && (expected.count("rpc 2004") != 0 ||
                                                   row.method.rfind("slotmasterpb.RegionService.", 0) == 0);
        // A flood from one host, past the bounds its address's calls meet, is refused (2004, before
        // anything is read or written), whichever bound refuses it.
        const bool flood_refused =
            pass.from_server_host && (code == kBusyRefusal || code == kLockRefusal || code == "rpc 2004");
        EXPECT_TRUE(expected.count(code) != 0 || budget_refusal || busy || flood_refused)
            << n << " calls from " << from << " answered " << code << ", which the row does not expect";
      }
    };
    if (!plan.run) {
      check_codes(outcome.own_codes, repeat != nullptr ? repeat->expect : row.expect.own, "the row's caller");
      check_codes(outcome.other_codes, row.expect.other, "the other sources");
    }

    int64_t allowed_keys = bound.keys;
    int64_t allowed_revisions = bound.revisions;
    int64_t budget_entries = 0;
    if (bound.budget_key_bytes > 0) {
      // What the budget admits over the burst: each bucket's rate over its time and one bucket's worth
      // (a bucket holds one second's), over all clients and over the burst's sources each, the smaller;
      // the charge of the last call may leave it in debt by one call's writes. Every write is charged at
      // least its key and what etcd keeps of its revision; a client key its key and value only (the rows'
      // value and a key of a byte at least), as its own budget charges.
      double client_rate = static_cast<double>(settings.open_write_bytes_per_sec);
      double total_rate = client_rate;
      if (bound.client_keys) {
        client_rate = static_cast<double>(settings.client_key_write_bytes_per_sec);
        total_rate = static_cast<double>(settings.client_key_total_write_bytes_per_sec);
      } else if (pass.budget) {
        client_rate = static_cast<double>(settings.client_write_bytes_per_sec);
        total_rate = static_cast<double>(settings.client_total_write_bytes_per_sec);
      }
      const double sources = plan.one_source ? 1 : SweepCluster::kSources;
      const double admitted =
          std::min(total_rate * (outcome.seconds + 1), sources * client_rate * (outcome.seconds + 1));
      const double per_write =
          bound.client_keys
              ? static_cast<double>(kClientKeyValueBytes + 1)
              : static_cast<double>(kv::qz::region_rpc::WriteCharge::kRevisionBytes + bound.budget_key_bytes);
      budget_entries = static_cast<int64_t>(std::min(admitted / per_write, 1e15)) + bound.writes_per_call;
      allowed_keys = kKeySlack + budget_entries;
      allowed_revisions = kRevisionSlack + budget_entries;
    }
    if (bound.key_cap > 0) allowed_keys = std::min(allowed_keys, kKeySlack + bound.key_cap);
    allowed_keys += cycles * std::max<int64_t>(cycle.keys, 0);
    allowed_revisions += cycles * std::max<int64_t>(cycle.revision, 0);
    const int64_t keys = after.keys - before.keys;
    const int64_t revisions = after.revision - before.revision;
    const int64_t leases = after.leases - before.leases;
    const int64_t heap = after.heap - before.heap;
    const int64_t threads = after.threads - before.threads;
    EXPECT_LE(keys, allowed_keys) << "coordinator keys left";
    EXPECT_LE(revisions, allowed_revisions) << "coordinator writes (revisions) over the burst and its settling";
    EXPECT_LE(leases, bound.leases) << "coordinator leases left";
    EXPECT_LE(heap, kHeapSlack) << "heap bytes left";
    // The runtime keeps workers and loop threads a while after they were last busy; they are within
    // its caps (below), the rest of the process's threads come and go with the burst.
    const auto runtimes = [](const Figures& f) { return f.loop_threads + f.worker_threads + f.lane_threads; };
    const int64_t other_threads_left = (after.threads - runtimes(after)) - (before.threads - runtimes(before));
    EXPECT_LE(other_threads_left, kThreadSlack) << "threads besides the RPC runtime's left";
    EXPECT_LE(after.loop_threads, FLAGS_rpc_max_loop_threads) << "threads running event loops left";
    EXPECT_LE(after.worker_threads, FLAGS_rpc_max_worker_threads) << "worker threads left";
    EXPECT_LE(after.lane_threads, LaneThreadsBound()) << "threads of the handler lanes left";
    // At the burst's end the RPC runtime's threads are within its caps, and no other thread has come
    // for the burst's calls.
    EXPECT_LE(at_end.loop_threads, FLAGS_rpc_max_loop_threads) << "threads running event loops at the burst's end";
    EXPECT_LE(at_end.worker_threads, FLAGS_rpc_max_worker_threads) << "worker threads at the burst's end";
    EXPECT_LE(at_end.lane_threads, LaneThreadsBound()) << "threads of the handler lanes at the burst's end";
    const int64_t other_threads = (at_end.threads - runtimes(at_end)) - (before.threads - runtimes(before));
    EXPECT_LE(other_threads, kThreadSlack) << "threads besides the RPC runtime's, at the burst's end";
    const std::string backlog = "index registry: worker tasks";
    EXPECT_LE(at_end.tables.at(backlog) - before.tables.at(backlog), kTableSlack)
        << backlog << " queued by the burst, still to run at its end";
    for (const std::string pending : {"index registry: pending_exchanges_", "index registry: pending_unregisters_"}) {
      // One pending task per server at most: the row's own server, and one that a burst's fresh ids
      // name each; the repeated burst names one server.
      const int64_t cap = repeat != nullptr ? 1 : kTableSlack;
      EXPECT_LE(at_end.tables.at(pending) - before.tables.at(pending), cap) << pending << " at the burst's end";
    }
    std::string grown;
    for (const auto& [table, entries] : after.tables) {
      const auto was = before.tables.find(table);
      const int64_t growth = entries - (was == before.tables.end() ? 0 : was->second);
      const auto cap = bound.tables.find(table);
      int64_t allowed = cap == bound.tables.end() ? kTableSlack : cap->second;
      // Tables of one entry per client address: a burst brings them one per source.
      if (table == "region service: client_write_budget_" || table == "region service: client_key_budget_") {
        allowed = std::max<int64_t>(allowed, SweepCluster::kSources);
      }
      const auto& budgeted = bound.budget_tables;
      if (std::find(budgeted.begin(), budgeted.end(), table) != budgeted.end()) allowed = kTableSlack + budget_entries;
      if (const auto light = cycle.tables.find(table); light != cycle.tables.end() && light->second > 0) {
        allowed += cycles * light->second;
      }
      EXPECT_LE(growth, allowed) << table;
      if (growth != 0) grown += " " + table + " " + (growth > 0 ? "+" : "") + std::to_string(growth) + ";";
    }
    for (const std::string& line : log.over) ADD_FAILURE() << "log: " << line;
    EXPECT_GE(outcome.accepted_streams, repeat != nullptr ? repeat->accepted_streams : row.accepted_streams)
        << "the streams whose messages are swept";

    // The legitimate traffic beside the burst: answered, within the bound, and no live peer recorded
    // faulty.
    if (repeat != nullptr && repeat->takes_out_second_slot_server) second_slot_server_live = false;
    if (repeat != nullptr && repeat->takes_out_gc_server) gc_server_live = false;
    double slowest = 0;
    std::string refused;
    for (const auto& [kind, tally] : traffic) {
      if (!gc_server_live && kind == Bystanders::kGcPollsKind) continue;
      slowest = std::max(slowest, tally.slowest_s);
      if (tally.refused > 0) {
        ADD_FAILURE() << "beside the burst, " << kind << ": " << tally.refused << " of " << tally.calls
                      << " calls refused; the first: " << tally.first_refusal;
      }
      if (tally.late > 0) {
        ADD_FAILURE() << "beside the burst, " << kind << ": " << tally.late << " of " << tally.calls
                      << " calls answered later than " << Bystanders::kAnswerBound.count() << " ms; the slowest ("
                      << tally.slowest_call << ") after " << tally.slowest_s << " s";
      }
      if (tally.refused > 0) refused += " " + kind + " " + std::to_string(tally.refused) + "/" + std::to_string(tally.calls);
    }
    for (const std::string& line : cluster->FaultRecorded(second_slot_server_live, gc_server_live)) {
      ADD_FAILURE() << "beside the burst, a live peer is recorded faulty: " << line;
    }

    if (repeat != nullptr && repeat->undo) {
      repeat->undo(cluster, Ids{0, pass.ids_row, cluster, row.caller, true, plan.own_ip}.ip());
      cluster->Settle();
    } else if (repeat == nullptr && row.undo) {
      row.undo(cluster, outcome.admitted);
      cluster->Settle();
    }

    std::string codes;
    for (const auto& [code, n] : outcome.own_codes) codes += " " + code + "x" + std::to_string(n);
    codes += " /";
    for (const auto& [code, n] : outcome.other_codes) codes += " " + code + "x" + std::to_string(n);
    char line[640];
    std::snprintf(line, sizeof(line),
                  "%-58s %-12s %5.2fs (%5.2fs settled) keys %+lld rev %+lld (at most %lld) leases %+lld heap %+lldK "
                  "threads %+lld (%+lld at end, loops %lld, workers %lld) "
                  "backlog %lld at end log %lld rec %lldK | beside it slowest %.3fs",
                  row.method.c_str(), CallerName(row.caller), outcome.seconds, logged_seconds,
                  static_cast<long long>(keys), static_cast<long long>(revisions),
                  static_cast<long long>(allowed_revisions), static_cast<long long>(leases),
                  static_cast<long long>(heap / 1024), static_cast<long long>(threads),
                  static_cast<long long>(at_end.threads - before.threads),
                  static_cast<long long>(at_end.loop_threads), static_cast<long long>(at_end.worker_threads),
                  static_cast<long long>(at_end.tables.at(backlog)), static_cast<long long>(log.records),
                  static_cast<long long>(log.bytes / 1024), slowest);
    // Each burst's line as it ends: a leader ended by its own watchdog mid-group leaves the lines before.
    std::printf("%s\n", (std::string(line) + (refused.empty() ? "" : ", refused:" + refused) +
                      (repeat != nullptr ? " | repeated" : "") + (pass.from_server_host ? " from the slot host" : "") +
                      (pass.budget ? " | budget small" : "") + (serving.empty() ? "" : " | not serving: " + serving) +
                      " |" + codes +
                      (outcome.accepted_streams > 0 ? " | streams " + std::to_string(outcome.accepted_streams) +
                                                          ", messages " + std::to_string(outcome.messages)
                                                    : "") +
                      (grown.empty() ? "" : " |" + grown))
                             .c_str());
  }
}

// No cluster: the table, its repeated bursts and the groups agree, so that every row is swept by one
// group's test.
TEST(RetentionSweepTableTest, EveryRowHasItsRepeatedBurstAndOneGroup) {
  const std::vector<Row> rows = Table(SweepSettings());
  CheckTableAndGroups(rows, Repeats());
}

class RetentionSweepTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RetentionSweepTest, EveryMethodKeepsWithinItsBound) {
  const Group& group = Groups().at(GetParam());
  SweepProcess* process = SweepProcess::Get();
  std::string why;
  ASSERT_TRUE(process->Start(&why)) << why;
  ASSERT_FALSE(process->wedged) << "an earlier group left the leader holding every RPC thread of this process";
  ASSERT_TRUE(process->second_slot_server_live && process->gc_server_live)
      << "the departures ran before this group in this process; run each group alone (as ctest does) or all in "
         "their declared order";
  SweepCluster* const cluster = process->cluster();
  const std::vector<Row> rows = Table(cluster->settings());
  CheckServedMethods(cluster->master()->server(), rows);
  ASSERT_FALSE(HasFailure()) << "the table does not match the served methods";
  const RepeatTable repeats = Repeats();
  CheckTableAndGroups(rows, repeats);
  ASSERT_FALSE(HasFailure()) << "the table, its repeated bursts and the groups do not agree";

  for (const auto& [kind, tally] : process->bystanders()->Take()) {
    EXPECT_EQ(tally.refused, 0) << "at rest, " << kind << ": " << tally.refused << " of " << tally.calls
                                << " calls refused; the first: " << tally.first_refusal;
  }
  std::vector<Pass> passes;
  for (const Pass& pass : Passes(rows, repeats)) {
    if (group.methods.count(rows[pass.row].method) != 0) passes.push_back(pass);
  }
  Sweep(process, rows, passes);
}

INSTANTIATE_TEST_SUITE_P(Groups, RetentionSweepTest, ::testing::Range<size_t>(0, Groups().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Groups().at(info.param).name; });

}  // namespace
}  // namespace retention
}  // namespace tarn
}  // namespace quarn
