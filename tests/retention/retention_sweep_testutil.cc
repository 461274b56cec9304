// The cluster and the figures of the retention sweep; see retention_sweep_testutil.h.
#include "tests/retention/retention_sweep_testutil.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "common/configs.h"
#include "common/eventually_testutil.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/op.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_server_service.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/indexserver_register_service.h"
#include "kv/tessaron/initcli/init_cliservice.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/endpoint.h"
#include "rpc/flags.h"
#include "rpc/handler_lane.h"
#include "rpc/runtime.h"
#include "tests/sim/sim_peer.h"
#include "tests/sim/sim_seed.h"

namespace quarn {
namespace tarn {
namespace retention {

namespace coord = common::coordinator;
namespace fs = std::filesystem;
namespace qz = kv::qz;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using common::testutil::Eventually;

// A test's lines reach its log as they are written: a master ended by its own watchdog (a thread pool
// task blocked too long) takes a buffer's contents with it.
const int kStdoutLineBuffered = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

// Counts matches that do not overlap, since each search resumes past the end of the last hit: "aa"
// in "aaaa" gives 2. The needle must not be empty, because the search position would then never
// advance.
int64_t Occurrences(const std::string& text, const std::string& needle) {
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The keys under `prefix`, counted, with the store's revision.
coord::RangeResult CountKeys(coord::Client* client, const std::string& prefix) {
  // A count-only read returns no key-values, so callers use count and revision. Both come from one
  // reply and so describe the same moment. A failure is left in the result's error, which callers
  // check before using the numbers.
  return client->kv()
      ->Get(qz::ToBytes(prefix), {coord::OpOption::WithPrefix(), coord::OpOption::WithCountOnly()})
      .Get();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Caller grows. The "?" is reached only by a value outside the cases above.
const char* CallerName(Caller caller) {
  switch (caller) {
    case Caller::kSlotServer:
      return "slot server";
    case Caller::kIndexServer:
      return "index server";
    case Caller::kGcServer:
      return "GC server";
    case Caller::kClient:
      return "client";
    case Caller::kConsole:
      return "console";
  }
  return "?";
}

// Sets up addresses and budgets only; nothing runs until Start. The per-client and the total write
// budget both begin at the open figure, and SetClientWriteBudget narrows them later.
SweepCluster::SweepCluster(SweepSettings settings)
    : settings_(settings),
      write_bytes_per_sec_(settings.open_write_bytes_per_sec),
      total_write_bytes_per_sec_(settings.open_write_bytes_per_sec) {
  // Addresses of this process's own: the fixed ports of the peers meet no other test. The master's port
  // is one the kernel gives, since it names the master's local command queue.
  master_address_ = sim::OwnLoopbackIp(1) + ":" + std::to_string(sim::FreeLoopbackPort(sim::OwnLoopbackIp(1)));
  // Each kind of peer gets a loopback address of its own, so the master can tell callers apart by
  // source address. The slot servers and the index server share slot_ip_ and differ by port.
  slot_ip_ = sim::OwnLoopbackIp(2);
  gc_ip_ = sim::OwnLoopbackIp(3);
  client_ip_ = sim::OwnLoopbackIp(4);
  console_ip_ = sim::OwnLoopbackIp(5);
  chunk_master_ = sim::OwnLoopbackIp(6) + ":" + std::to_string(sim::ChunkMasterSim::kDefaultPort);
}

// A test may already have called Stop. The second run finds null pointers and an empty dir_ and
// has nothing left to do.
SweepCluster::~SweepCluster() { Stop(); }

// The port follows the index: k = 0 gives 9050 and k = 1 gives 9051. StartPeers runs these two.
std::string SweepCluster::slot_server(int k) const { return slot_ip_ + ":" + std::to_string(9050 + k); }
std::string SweepCluster::index_server() const { return slot_ip_ + ":9070"; }
std::string SweepCluster::gc_server() const { return gc_ip_ + ":9060"; }
std::string SweepCluster::spare_index_server() const { return slot_ip_ + ":9071"; }

// Source 0 is the caller's own address, and higher numbers are extra hosts counted from zero.
// Source 3, for example, is HostIp(2), which is loopback address kFirstSourceHost + 2.
std::string SweepCluster::SourceIp(Caller caller, int source) const {
  return source == 0 ? IpOf(caller) : HostIp(source - 1);
}

// The cluster itself takes loopback numbers 1 to 7 for the master, the peers, the consoles, the
// chunk master and its disk, so kFirstSourceHost has to lie above them or an extra host would
// share an address with one of these.
std::string SweepCluster::HostIp(int k) { return sim::OwnLoopbackIp(kFirstSourceHost + k); }

std::string SweepCluster::IpOf(Caller caller) const {
  switch (caller) {
    case Caller::kSlotServer:
    case Caller::kIndexServer:
      return slot_ip_;
    case Caller::kGcServer:
      return gc_ip_;
    case Caller::kClient:
      return client_ip_;
    case Caller::kConsole:
      return console_ip_;
  }
  return client_ip_;
}

// Brings the cluster up in order of need: the store, its seed and the configuration, the chunk
// master, the master, then the peers and the known records. On failure it returns false with the
// reason in `why` and leaves what already runs to Stop.
bool SweepCluster::Start(std::string* why) {
  std::string pattern = fs::temp_directory_path().string() + "/retention-sweep.XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so `pattern` holds the real path
  // afterwards. dir_ is set only on success, which keeps Stop from removing a directory this
  // object did not create.
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "no temporary directory";
    return false;
  }
  dir_ = pattern;
  etcd_ = std::make_unique<coord::etcd::testing::EtcdServer>();
  if (!etcd_->Start()) {
    *why = "etcd: " + etcd_->last_error();
    return false;
  }
  client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  if (!client_) {
    *why = "no coordinator client";
    return false;
  }
  // The order matters on both sides: the configuration names etcd's endpoint, so etcd must already
  // run, and the seed must be in the store before a master starts and reads it.
  if (!Seed(why) || !WriteConf(why)) return false;
  // The chunk master of the seeded pools (metadata pool 3, data pools 4 and 5): space selection and
  // capacities ask it.
  std::vector<sim::ChunkMasterSim::Pool> pools;
  for (uint32_t id : {3u, 4u, 5u}) {
    sim::ChunkMasterSim::Pool pool;
    pool.id = id;
    pool.vdisks = {sim::OwnLoopbackIp(7) + ":9100"};
    pools.push_back(pool);
  }
  chunk_master_sim_ = std::make_unique<sim::ChunkMasterSim>(chunk_master_, pools);
  if (const common::Error started = chunk_master_sim_->Start(); !started.Ok()) {
    *why = std::string("the chunk master did not start: ") + started.Message();
    return false;
  }

  // The thread limits are process-wide flags and have to be set before the master is constructed.
  // A setting of zero or less leaves the flag as it stands.
  if (settings_.max_loop_threads > 0) FLAGS_rpc_max_loop_threads = settings_.max_loop_threads;
  if (settings_.max_worker_threads > 0) FLAGS_rpc_max_worker_threads = settings_.max_worker_threads;
  FLAGS_conf = conf_path_;
  common::SetProcessConfigPath(conf_path_);
  master_ = std::make_unique<qz::QZServerMain>(0, nullptr);
  // The constructor reports its own failure through status(), so that is checked first and Start
  // is not called on a master that failed to construct.
  if (master_->status() != 0 || master_->Start() != 0) {
    *why = "the master did not start: status " + std::to_string(master_->status());
    return false;
  }
  // A started master is not yet a leader. The steps after this one register peers and create
  // regions, which need a leader to answer them.
  if (!Eventually([] { return qz::Tessaron::GetInstance()->IsLeader(); }, seconds(30))) {
    *why = "the master did not lead";
    return false;
  }
  // The order is fixed: creating regions needs registered slot servers, and the GC task that
  // MakeKnownRecords takes needs the GC server in its space with its jobs listed.
  return StartPeers(why) && MakeKnownRecords(why);
}

// Writes the initial state straight into the coordinator, with no master running. Each step runs
// only if the ones before it succeeded, so `err` keeps the first failure and the message carries
// the seeder's output with it.
bool SweepCluster::Seed(std::string* why) {
  std::ostringstream out;
  // The callback that is handed a duration does nothing, so any pause the seeder asks for through
  // it takes no time.
  qz::initcli::LocalCli seeder(client_, &out, [](milliseconds) {});
  common::Error err = seeder.InitSlotNum(kSlots);
  if (err.Ok()) err = seeder.InitSlotServerList(slot_ip_);
  if (err.Ok()) err = seeder.RecordPoolIds("3 4,5");
  std::string report;
  if (err.Ok()) err = sim::SeedSpace(client_.get(), {slot_server(0), slot_server(1)}, &report);
  if (!err.Ok()) {
    *why = std::string("seeding: ") + err.Message() + " " + out.str();
    return false;
  }
  // Index records whose region record is gone: their entity exists nowhere.
  std::vector<coord::Op> puts;
  // The puts go out in transactions of at most 100, under etcd's default limit of 128 operations
  // in one transaction. A span of 250 would make three: 100, 100 and 50. The second half of the
  // condition sends the short last batch.
  for (int64_t k = 0; k < kDanglingSpan; ++k) {
    // For k = 7 the key ends in kDanglingSn + 7 and the value is "1_dangling7_0". Serial numbers
    // and names run in step, so one can be worked out from the other.
    puts.push_back(coord::Op::OpPut(qz::ToBytes(qz::keys::kRegionSn + std::to_string(kDanglingSn + k)),
                                    qz::ToBytes("1_dangling" + std::to_string(k) + "_0")));
    if (puts.size() == 100 || k + 1 == kDanglingSpan) {
      const coord::OpResult done = client_->kv()->Do(coord::Op::OpTxn(puts)).Get();
      if (!done.GetTxnResult().error.Ok()) {
        *why = "seeding the index records: " + std::string(done.GetTxnResult().error.Message());
        return false;
      }
      puts.clear();
    }
  }
  return true;
}

// Writes the whole configuration afresh. It runs at start and again from SetClientWriteBudget.
// Only the two client write budgets come from members that change; the rest comes from settings
// and addresses fixed by then, so a rewrite alters nothing else.
bool SweepCluster::WriteConf(std::string* why) {
  fs::create_directories(dir_ + "/logs");
  {
    // The inner block closes log.conf, which flushes it to disk before the main configuration that
    // points to it is written.
    std::ofstream log(dir_ + "/log.conf");
    log << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" << dir_ << "/logs\"\nAutoFlush=false\n";
  }
  conf_path_ = dir_ + "/tessaron.conf";
  std::ofstream conf(conf_path_);
  const std::string ip = master_address_.substr(0, master_address_.find(':'));
  const std::string port = master_address_.substr(master_address_.find(':') + 1);
  conf << "[global]\nlog_config_file = \"" << dir_ << "/log.conf\"\nfm_addr_list = \"\"\ncm_addr_list = \""
       << chunk_master_ << "\"\n"
       << "[tessaron]\nqz_db_addr_list = \"" << etcd_->endpoint() << "\"\nqz_addr_list = \"" << master_address_
       // An address of its host where nothing listens: the master's queue is "tessaron-<port>", its own.
       << "," << ip << ":1\"\nqz_local_ip = \"" << ip << "\"\nqz_port = " << port << "\n"
       << "qz_perf_max_reporters = " << settings_.perf_max_reporters << "\n"
       << "qz_client_key_max_count = " << settings_.client_key_max_count << "\n"
       << "qz_client_key_max_value_bytes = " << settings_.client_key_max_value_bytes << "\n"
       << "qz_client_key_write_bytes_per_sec = " << settings_.client_key_write_bytes_per_sec << "\n"
       << "qz_client_key_total_write_bytes_per_sec = " << settings_.client_key_total_write_bytes_per_sec << "\n"
       << "qz_client_write_bytes_per_sec = " << write_bytes_per_sec_ << "\n"
       << "qz_client_total_write_bytes_per_sec = " << total_write_bytes_per_sec_ << "\n"
       << "qz_max_index_servers_per_host = " << settings_.max_index_servers_per_host << "\n";
  if (!conf) {
    *why = "cannot write " + conf_path_;
    return false;
  }
  return true;
}

// Returns only once the cluster is at rest: peers started, the GC server in its space,
// registrations seen from both sides, GC jobs listed and no slot down. Each wait has its own
// failure text, so a failed start shows which stage it stopped at.
bool SweepCluster::StartPeers(std::string* why) {
  const std::vector<std::string> masters = {master_address_};
  slot_sim_ = std::make_unique<sim::SlotServerSim>(slot_server(0), masters);
  slot_sim_b_ = std::make_unique<sim::SlotServerSim>(slot_server(1), masters);
  index_sim_ = std::make_unique<sim::IndexMemberSim>(index_server(), masters);
  sim::GcServerSim::Options gc_options;
  gc_options.register_pause = milliseconds(100);
  gc_sim_ = std::make_unique<sim::GcServerSim>(gc_server(), masters, gc_options);
  // The empty job list is set before the peer starts, so the first listing the master asks for
  // already has an answer.
  gc_sim_->gc_service().SetTasks(static_cast<int32_t>(kSpaceId), {});
  for (sim::SimPeer* peer : std::initializer_list<sim::SimPeer*>{slot_sim_.get(), slot_sim_b_.get(),
                                                                  index_sim_.get(), gc_sim_.get()}) {
    const common::Error started = peer->Start();
    if (!started.Ok()) {
      *why = peer->name() + " did not start: " + started.Message();
      return false;
    }
  }
  // As an operator adds a GC server to a space.
  auto added = std::make_shared<std::promise<common::Error>>();
  // The callback holds a share of the promise. std::promise cannot be copied into it, and get()
  // may return while the callback is still inside set_value, so the promise must not die with this
  // function's frame.
  std::future<common::Error> adding = added->get_future();
  qz::Tessaron* tessaron = qz::Tessaron::GetInstance();
  tessaron->space_mgr()->AddGcServerList(kSpaceId, {qz::ServerAddress(gc_server())},
                                         [added](common::Error err) { added->set_value(std::move(err)); });
  const common::Error in_space = adding.get();
  if (!in_space.Ok()) {
    *why = std::string("adding the GC server: ") + in_space.Message();
    return false;
  }
  qz::SlotServerRegisterService* slots = qz::Tessaron::ss_rg_service_;
  // The simulated peers report their own view and the registry reports the master's. Both are
  // asked, since a peer can consider itself registered before the master counts every slot server
  // as present.
  const bool joined = Eventually(
      [&] {
        return slot_sim_->registered() && slot_sim_->stream_open() && slot_sim_b_->registered() &&
               slot_sim_b_->stream_open() && index_sim_->registered() && index_sim_->stream_open() &&
               gc_sim_->registered() && slots->all_slotservers_registered();
      },
      seconds(30));
  if (!joined) {
    *why = "the peers did not join";
    return false;
  }
  // The GC server's job list, so that the master hands out GC tasks from now on.
  qz::GcTaskMgr* tasks = tessaron->gc_task_mgr();
  // Asked again while unanswered: a listing whose call a loaded machine makes time out is asked next
  // only a minute later by the master itself.
  bool listed = false;
  // Up to six requests are made with five seconds of waiting after each, so about 30 seconds in
  // all. The loop ends at the first answer.
  for (int asked = 0; asked < 6 && !listed; ++asked) {
    tasks->QueryAllGcServersGcTasks();
    listed = Eventually([&] { return tasks->Responded(gc_server()); }, seconds(5));
  }
  if (!listed) {
    *why = "the GC server did not list its jobs";
    return false;
  }
  // Every slot up, so that the first burst meets the cluster at rest: while a slot is down the
  // registry's repair loop logs at its own pace, which a burst's log figures would count.
  if (!Eventually([&] { return slots->table_sizes().at("down_slot_map_") == 0; }, seconds(30))) {
    *why = "the slots did not come up";
    return false;
  }
  return true;
}

// Creates a known and a large entity, reads back the serial numbers of the known regions and takes
// one GC task, so that later calls can name records that really exist.
bool SweepCluster::MakeKnownRecords(std::string* why) {
  // The budget is open at start.
  const auto create = [&](const std::string& entity, int regions) {
    const std::string code = CreateEntity(entity, regions);
    if (code != "0") *why = "creating " + entity + ": " + code;
    return code == "0";
  };
  known_entity_ = "known" + std::to_string(getpid());
  large_entity_ = "large" + std::to_string(getpid());
  if (!create(known_entity_, kKnownRegions) || !create(large_entity_, kLargeRegions)) return false;
  // The serial numbers are appended in the order of k, so position k in known_sns_ belongs to
  // known_region(k). A failed read returns at once and leaves no gap that would shift the later
  // ones.
  for (int k = 0; k < kKnownRegions; ++k) {
    slotmasterpb::GetRegionRequest request;
    request.set_pool_id(1);
    request.set_region_id(known_region(k));
    slotmasterpb::GetRegionResponse response;
    const std::string code = Call(client_ip_, "slotmasterpb.RegionService.GetRegion", request, &response);
    if (code != "0") {
      *why = "reading " + known_region(k) + ": " + code;
      return false;
    }
    known_sns_.push_back(response.region_status().region_sn());
  }
  // Asks as the first slot server, from that server's address and with its host in the request.
  // Region 1 gets the GC task, while region 0 is the one ServesNormally reads.
  slotmasterpb::GetGCServerInfoRequest asked;
  kv::proto::HostFromText(slot_server(0), asked.mutable_host());
  asked.set_region_sn(known_region_sn(1));
  slotmasterpb::GetGCServerInfoResponse handed;
  const std::string code = Call(slot_ip_, "slotmasterpb.GCServerDiscovery.GetGCServerInfo", asked, &handed);
  if (code != "0") {
    *why = "no GC task for " + known_region(1) + ": " + code + " " + handed.header().err().msg();
    return false;
  }
  handed_task_ = handed.task_id();
  return true;
}

// Creates regions with indexes 0 to regions - 1, each 1 << 20 = 1048576 in size, in one call from
// the client address. The result is Call's text, so "0" is success and anything else says what
// went wrong.
std::string SweepCluster::CreateEntity(const std::string& entity, int regions) {
  slotmasterpb::CreateRegionBatchRequest request;
  request.set_pool_id(-1);
  request.set_entity_id(entity);
  request.set_region_size(1 << 20);
  request.set_initial_version(1);
  for (int k = 0; k < regions; ++k) request.add_region_index(k);
  slotmasterpb::CreateRegionBatchResponse response;
  return Call(client_ip_, "slotmasterpb.RegionService.CreateRegionBatch", request, &response);
}

// Splits at the last dot: "slotmasterpb.RegionService.GetRegion" becomes the service
// "slotmasterpb.RegionService" and the method "GetRegion". The lookup goes to the master's server
// in this process, so the master must be up. An unknown service or method gives null.
const google::protobuf::MethodDescriptor* SweepCluster::FindMethod(const std::string& method) const {
  const size_t dot = method.rfind('.');
  google::protobuf::Service* service = master_->server().FindServiceByFullName(method.substr(0, dot));
  return service == nullptr ? nullptr : service->GetDescriptor()->FindMethodByName(method.substr(dot + 1));
}

// Sends one request from the given source address and blocks until it ends, since no completion
// closure is passed. "no call" means nothing was sent, because the method is unknown or the
// channel could not be set up; otherwise the text is CodeOf's.
std::string SweepCluster::Call(const std::string& ip, const std::string& method,
                               const google::protobuf::Message& request, google::protobuf::Message* response,
                               const std::string& connection_group) {
  const google::protobuf::MethodDescriptor* descriptor = FindMethod(method);
  rpc::Channel* channel = ChannelFrom(ip, connection_group);
  if (descriptor == nullptr || channel == nullptr) return "no call";
  rpc::Controller cntl;
  channel->CallMethod(descriptor, &cntl, &request, response, nullptr);
  return CodeOf(cntl, *response);
}

namespace {

// A template because the two request types share field names but no common base that has them. The
// slot states are taken from the simulated server at the time of the call, so the request lists
// what that server holds right now.
template <typename Request>
void ListFirstSlotServer(const SweepCluster& cluster, Request* request) {
  kv::proto::HostFromText(cluster.slot_server(0), request->mutable_host());
  request->set_role(slotmasterpb::slot_server);
  for (const slotmasterpb::SlotStatus& status : cluster.slot_sim(0)->slot_states()) {
    *request->add_server_slot_status() = status;
  }
}

}  // namespace

void AsFirstSlotServer(const SweepCluster& cluster, slotmasterpb::RegisterRequest* request) {
  ListFirstSlotServer(cluster, request);
}

void AsFirstSlotServer(const SweepCluster& cluster, slotmasterpb::KeepAliveRequest* request) {
  ListFirstSlotServer(cluster, request);
}

// The index server's simulation keeps slot and state as pairs, not as ready messages, so each
// status is built here field by field.
void AsIndexServer(const SweepCluster& cluster, slotmasterpb::KeepAliveRequest* request) {
  kv::proto::HostFromText(cluster.index_server(), request->mutable_host());
  request->set_role(slotmasterpb::index_server);
  for (const auto& [slot, state] : cluster.index_sim()->slots()) {
    slotmasterpb::SlotStatus* status = request->add_server_slot_status();
    status->set_slot_sn(slot);
    status->set_state(state);
  }
}

// Gives one text for every outcome: "rpc N" when the call itself failed, the header's error code
// as a number when there is a header ("0" for success), and "ok" for a response type without one.
// The failure is tested first because a failed call leaves no response worth reading.
std::string CodeOf(const rpc::Controller& cntl, const google::protobuf::Message& response) {
  if (cntl.Failed()) return "rpc " + std::to_string(cntl.ErrorCode());
  const google::protobuf::FieldDescriptor* header = response.GetDescriptor()->FindFieldByName("header");
  if (header == nullptr || header->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return "ok";
  // Reflection finds the header by name, since the caller passes only a base Message. The cast
  // relies on each response's "header" field being a ResponseHeader.
  const auto& h =
      static_cast<const slotmasterpb::ResponseHeader&>(response.GetReflection()->GetMessage(response, header));
  return std::to_string(h.err().code());
}

// Collects every sign that a live peer was marked faulty, from the stored records and from the
// registries' memory; an empty list means none. The two flags leave out the second slot server and
// the GC server when a test has taken them down and expects them to be faulty.
std::vector<std::string> SweepCluster::FaultRecorded(bool second_slot_server_live, bool gc_server_live) {
  std::vector<std::string> faulty;
  // The registration records: "fault" (an index or GC server) or "fault@<time>" (a slot server).
  std::vector<std::string> records = {qz::keys::kRegisterSlotServer + slot_server(0),
                                      qz::keys::kRegisterIndexServer + index_server()};
  if (second_slot_server_live) records.push_back(qz::keys::kRegisterSlotServer + slot_server(1));
  if (gc_server_live) records.push_back(qz::keys::kRegisterGcServer + gc_server());
  for (const std::string& key : records) {
    const coord::RangeResult read = client_->kv()->Get(qz::ToBytes(key), {}).Get();
    // A live peer must have a record, so a missing one is reported like a fault. A failed read is
    // reported with the same words.
    if (!read.error.Ok() || read.kvs.empty()) {
      faulty.push_back(key + ": no record");
    } else if (const std::string value = read.kvs.front().value.string(); value.find("fault") != std::string::npos) {
      faulty.push_back(key + " = " + value);
    }
  }
  qz::SlotServerRegisterService* slots = qz::Tessaron::ss_rg_service_;
  if (slots->InFaultOrOut(slot_server(0))) faulty.push_back(slot_server(0) + " fault or out in the slot registry");
  if (second_slot_server_live && slots->InFaultOrOut(slot_server(1))) {
    faulty.push_back(slot_server(1) + " fault or out in the slot registry");
  }
  if (qz::IndexServerRegisterService* index = slots->idxs_rg_service(); index && index->InFaultTable(index_server())) {
    faulty.push_back(index_server() + " in the index registry's fault table");
  }
  // This count covers the whole GC service, not just gc_server(), so a fault recorded for any
  // other GC server shows up here too.
  if (qz::GCServerServiceImpl* gc_servers = qz::Tessaron::gcs_rg_service_;
      gc_server_live && gc_servers && gc_servers->fault_record_count()) {
    faulty.push_back(std::to_string(gc_servers->fault_record_count()) + " GC servers recorded faulty");
  }
  return faulty;
}

// Takes things down in the reverse order of need: channels and peers first, so that none of them
// calls a master being destroyed, then the master, and the coordinator it depends on last. Channel
// pointers handed out by ChannelFrom are invalid afterwards.
void SweepCluster::Stop() {
  {
    std::lock_guard<std::mutex> lock(channels_mu_);
    channels_.clear();
  }
  gc_sim_.reset();
  index_sim_.reset();
  slot_sim_b_.reset();
  slot_sim_.reset();
  if (master_) {
    master_->Stop();
    master_.reset();
  }
  chunk_master_sim_.reset();
  client_.reset();
  etcd_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw, which matters because this also runs from
    // the destructor. Files that cannot be removed are left behind without failing the test.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Keeps one channel for each pair of source address and connection group. The lock covers lookup
// and creation, not use; the returned pointer stays valid until Stop, because the map owns the
// channel. A failed Init leaves a null entry, so the next call tries again.
rpc::Channel* SweepCluster::ChannelFrom(const std::string& ip, const std::string& connection_group) {
  std::lock_guard<std::mutex> lock(channels_mu_);
  std::unique_ptr<rpc::Channel>& channel = channels_[ip + "/" + connection_group];
  if (!channel) {
    rpc::ChannelOptions options;
    options.timeout_ms = 20000;
    options.connect_timeout_ms = 2000;
    // Without retries one Call is at most one request at the master, so a test's count of calls
    // matches what it sent.
    options.max_retry = 0;
    options.connection_group = connection_group;
    // Binds the local end to the caller's address, which is how the master sees the chosen source.
    // Port 0 lets the kernel pick a free port.
    rpc::str2endpoint(ip.c_str(), 0, &options.local_side);
    channel = std::make_unique<rpc::Channel>();
    if (channel->Init(master_address_, &options) != 0) channel.reset();
  }
  return channel.get();
}

void SweepCluster::SetClientWriteBudget(uint64_t per_client, uint64_t total) {
  // An unchanged budget returns early, so repeating a setting causes neither a rewrite nor a
  // reload that would show up in the figures.
  if (per_client == write_bytes_per_sec_ && total == total_write_bytes_per_sec_) return;
  write_bytes_per_sec_ = per_client;
  total_write_bytes_per_sec_ = total;
  std::string why;
  // The members are updated first because WriteConf reads them, and its stream closes on return,
  // so Reload finds a complete file. A failure marks the test failed but lets it go on.
  EXPECT_TRUE(WriteConf(&why)) << why;
  const common::Error reread = qz::MasterConfig::GetInstance()->Reload();
  EXPECT_TRUE(reread.Ok()) << reread.Message();
}

// Waits for work already accepted to finish, so that figures read next are not caught halfway. It
// does its best and reports nothing: the waits are bounded at 20, 20, 5 and 5 seconds, and it
// returns even if one runs out.
void SweepCluster::Settle() {
  qz::SlotServerRegisterService* slots = qz::Tessaron::ss_rg_service_;
  if (slots == nullptr) return;
  if (qz::IndexServerRegisterService* index = slots->idxs_rg_service()) index->Drain(seconds(20));
  slots->FlushSlotStates(seconds(20));
  // The deletion queue of regions runs once a second.
  Eventually(
      [&] {
        const coord::RangeResult queued = CountKeys(client_.get(), qz::keys::kNeedDeleteRegion);
        return queued.error.Ok() && queued.count == 0;
      },
      seconds(5), milliseconds(50));
  // Then until neither the coordinator's revision nor the registry's worker has moved for a while: what
  // runs later (executors, timers, completions on the RPC workers) has had its turn.
  int64_t revision = -1;
  Eventually(
      [&] {
        const coord::RangeResult now = CountKeys(client_.get(), "/tarn/");
        const bool quiet = now.error.Ok() && now.revision == revision && QueuedIndexTasks() == 0;
        revision = now.revision;
        return quiet;
      },
      seconds(5), milliseconds(50));
}

namespace {

// One light call whose answer may never come (the leader holding every RPC thread): what it needs lives
// as long as the call, and the test waits for it at most a while.
struct ProbeCall : google::protobuf::Closure {
  // Request, response and controller live here and not on the caller's stack, because the runtime
  // may still write to them after the test has stopped waiting.
  slotmasterpb::GetRegionRequest request;
  slotmasterpb::GetRegionResponse response;
  rpc::Controller cntl;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;  // guarded by mu
  std::shared_ptr<ProbeCall> self;  // the call's own hold, until its completion runs
  void Run() override {
    // Taking over the self-reference breaks the cycle that kept the object alive. `held` is
    // declared before the lock, so it is destroyed after it: the mutex is released before the
    // object that contains it can go.
    std::shared_ptr<ProbeCall> held = std::move(self);
    std::lock_guard<std::mutex> lock(mu);
    answered = true;
    cv.notify_all();
  }
};

}  // namespace

// Returns an empty string once a light read is answered with code "0" within `bound`, and
// otherwise what the last try met. Tries repeat every 50 ms up to the deadline, from a source
// address of their own.
std::string SweepCluster::ServesNormally(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds bound) {
  const google::protobuf::MethodDescriptor* method = FindMethod("slotmasterpb.RegionService.GetRegion");
  rpc::Channel* channel = ChannelFrom(sim::OwnLoopbackIp(kProbeHost));
  if (method == nullptr || channel == nullptr) return "no call";
  std::string met;
  const auto served = [&] {
    // Each try gets a new call object, since an earlier one may still be outstanding and own its
    // buffers.
    auto call = std::make_shared<ProbeCall>();
    call->self = call;
    call->request.set_pool_id(1);
    call->request.set_region_id(known_region(0));
    call->cntl.set_timeout_ms(bound.count());
    const auto sent = std::chrono::steady_clock::now();
    channel->CallMethod(method, &call->cntl, &call->request, &call->response, call.get());
    // The answer may arrive before this lock is taken. Nothing is lost then, because wait_for
    // tests `answered` before it sleeps. With a bound of 500 ms the wait gives up after 2500 ms.
    std::unique_lock<std::mutex> lock(call->mu);
    // Past its own timeout the runtime ends the call, unless no thread of it is free to.
    if (!call->cv.wait_for(lock, bound + seconds(2), [&] { return call->answered; })) {
      met = "no answer, not even the call's time-out, after " + std::to_string((bound + seconds(2)).count()) + " ms";
      return false;
    }
    const auto taken = std::chrono::steady_clock::now() - sent;
    const std::string code = CodeOf(call->cntl, call->response);
    met = code + " after " + std::to_string(std::chrono::duration<double>(taken).count()) + " s" +
          (call->cntl.Failed() ? " (" + call->cntl.ErrorText().substr(0, 200) + ")" : "");
    // A correct answer that came late still counts as a failed try, as does a prompt one with an
    // error code.
    return code == "0" && taken <= bound;
  };
  // The deadline is the bound the leader is held to, not a safety net.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past would give a negative duration, so it is raised to zero.
  return Eventually(served, std::max(left, milliseconds(0)), milliseconds(50)) ? "" : met;
}

// A missing registry or index service counts as an empty queue, so Settle does not wait for a
// worker that does not exist.
int64_t SweepCluster::QueuedIndexTasks() const {
  qz::SlotServerRegisterService* slots = qz::Tessaron::ss_rg_service_;
  qz::IndexServerRegisterService* index = slots == nullptr ? nullptr : slots->idxs_rg_service();
  return index == nullptr ? 0 : index->QueuedTasks();
}

namespace {

// Linux lists one directory under /proc/self/task for each thread of the process, so this includes
// the test's own threads and the simulated peers'. An error ends the loop and returns the count so
// far instead of throwing.
int64_t ThreadCount() {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

int64_t Size(const std::string& text) { return static_cast<int64_t>(text.size()); }

}  // namespace

// Reads all sizes at one point, for comparison with another reading. Tables are stored under
// descriptive names so that a difference can be traced to its table. A figure of -1 from the store
// or the space model means the read failed, as distinct from 0 for empty.
Figures SweepCluster::Read(ReadScope scope) {
  Figures figures;
  const coord::RangeResult keys = CountKeys(client_.get(), "/tarn/");
  figures.keys = keys.error.Ok() ? keys.count : -1;
  figures.revision = keys.error.Ok() ? keys.revision : -1;
  const coord::LeaseLeasesResult leases = client_->Leases().Get();
  figures.leases = leases.error.Ok() ? static_cast<int64_t>(leases.leases.size()) : -1;
  const struct mallinfo2 heap = mallinfo2();
  // Large blocks bypass malloc's arenas and are mapped directly, so the heap in use is the arenas'
  // allocated bytes plus the mapped bytes. Leaving out the second would hide growth in big
  // buffers.
  figures.heap = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
  figures.threads = ThreadCount();
  figures.loop_threads = rpc::Runtime::Get().loop_threads();
  figures.worker_threads = rpc::Runtime::Get().workers().thread_count();
  figures.lane_threads = rpc::HandlerLane::threads_in_process();

  qz::Tessaron* tessaron = qz::Tessaron::GetInstance();
  qz::SlotServerRegisterService* slots = qz::Tessaron::ss_rg_service_;
  std::map<std::string, int64_t>& t = figures.tables;
  t["slot registry: recent-call filters"] = static_cast<int64_t>(slots->recent_call_entries());
  t["slot registry: stream handlers"] = static_cast<int64_t>(slots->stream_handler_count());
  for (const auto& [name, entries] : slots->table_sizes()) {
    t["slot registry: " + name] = static_cast<int64_t>(entries);
  }
  t["stream table"] = static_cast<int64_t>(tessaron->stream_table()->size());
  if (qz::IndexServerRegisterService* index = slots->idxs_rg_service()) {
    t["index registry: heartbeat table"] = static_cast<int64_t>(index->heartbeat_table_size());
    t["index registry: fault table"] = static_cast<int64_t>(index->fault_table_size());
    std::vector<qz::SlotServerSlots> view;
    // This call fills `view` as well as returning the version, so it has to come before the line
    // that takes the view's size.
    t["index registry: view version"] = index->GetIndexServerViewAndVersion(&view);
    t["index registry: view entries"] = static_cast<int64_t>(view.size());
    t["index registry: worker tasks"] = index->QueuedTasks();
    for (const auto& [name, entries] : index->table_sizes()) {
      t["index registry: " + name] = static_cast<int64_t>(entries);
    }
    // Without this scope the worker's tables are absent from the map, not zero, so two readings
    // compare fully only when taken with the same scope.
    if (scope.worker_tables) {
      for (const auto& [name, entries] : index->worker_table_sizes()) {
        t["index registry: " + name] = static_cast<int64_t>(entries);
      }
    }
  }
  qz::GcTaskMgr* tasks = tessaron->gc_task_mgr();
  const qz::GcTaskMgr::TableSize gc = tasks->Size();
  t["GC tasks: regions"] = static_cast<int64_t>(gc.rings);
  t["GC tasks: records"] = static_cast<int64_t>(gc.records);
  t["GC tasks: servers with regions"] = static_cast<int64_t>(gc.servers);
  t["GC tasks: queued of the GC server"] = static_cast<int64_t>(tasks->QueuedTasks(gc_server()));
  for (const auto& [name, entries] : tasks->server_table_sizes()) {
    t["GC tasks: " + name] = static_cast<int64_t>(entries);
  }
  if (qz::GCServerServiceImpl* gc_servers = qz::Tessaron::gcs_rg_service_) {
    t["GC servers: heartbeat records"] = static_cast<int64_t>(gc_servers->heartbeat_record_count());
    t["GC servers: fault records"] = static_cast<int64_t>(gc_servers->fault_record_count());
  }
  if (qz::RegionServiceImpl* regions = tessaron->region_service()) {
    for (const auto& [name, entries] : regions->table_sizes()) {
      t["region service: " + name] = static_cast<int64_t>(entries);
    }
  }
  uint32_t region_count = 0;
  int64_t region_bytes = 0;
  const common::Error counted = tessaron->space_mgr()->CountSpaceRegionUsage(kSpaceId, &region_count, &region_bytes);
  t["space model: regions"] = counted.Ok() ? static_cast<int64_t>(region_count) : -1;
  if (qz::PerfStat* perf = slots->perf_stat()) {
    t["perf: slot-server report bytes"] = static_cast<int64_t>(perf->ServerPerfBytes());
    t["perf: connection list bytes"] = static_cast<int64_t>(perf->ConnectionBytes());
    std::string listed;
    perf->GetReportedPerfClients(listed);
    // Clients are counted by their quoted "name" keys in the listing's text. The quotes are part
    // of the needle, so a longer word that merely contains it does not match.
    t["perf: key-value clients"] = Occurrences(listed, "\"name\"");
    std::string dump;
    t["perf: block clients"] = perf->GetBlockDataPerfInfo(dump).Ok() ? Occurrences(dump, "\"block\"") : 0;
    t["perf: block dump bytes"] = Size(dump);
    // Emptied between dumps so that no size can include the text of the one before it.
    dump.clear();
    t["perf: key-value dump bytes"] = perf->GetKvClientPerfInfo(dump).Ok() ? Size(dump) : 0;
    dump.clear();
    perf->GetServerNetConnectInfo(dump);
    t["perf: connection dump bytes"] = Size(dump);
    dump.clear();
    if (scope.dumps) t["perf: slot-server dump bytes"] = perf->GetAllPerfInfo(dump).Ok() ? Size(dump) : 0;
  }
  return figures;
}

// Splits a line of the form severity|field|message. For "info|x|[12] [a.cc:7] [Run()] [5/60:3]
// text" it gives severity 2, site "a.cc:7", function "Run", limit 5 and interval 60. Fewer than
// two bars returns false with the record untouched; a message without the expected prefix also
// returns false, but severity and bytes are already set.
bool ParseLogRecord(const std::string& full, LogRecord* record) {
  // Compiled once, since building a regex is slow and this runs for each log line. The last group
  // is optional and matches the rate-limit tag; its number after the colon is matched but not
  // kept.
  static const std::regex kPrefix(R"(^\[\d+\] \[([^\]]+)\] \[([^\]]*)\] (\[(\d+)/(\d+):\d+\] )?)");
  const size_t first = full.find('|');
  const size_t second = first == std::string::npos ? std::string::npos : full.find('|', first + 1);
  if (second == std::string::npos) return false;
  static const char* const kSeverities[] = {"trace", "debug", "info", "warning", "error", "fatal"};
  const std::string severity = full.substr(0, first);
  // An unknown severity stays -1 and does not stop the parse. Otherwise the value is the name's
  // position in the list, from 0 for trace to 5 for fatal.
  record->severity = -1;
  for (int level = 0; level < 6; ++level) {
    if (severity == kSeverities[level]) record->severity = level;
  }
  // Only the first two bars separate fields, so bars inside the message stay part of it and of its
  // byte count.
  const std::string message = full.substr(second + 1);
  record->bytes = message.size();
  std::smatch m;
  if (!std::regex_search(message, m, kPrefix)) return false;
  record->site = m[1].str();
  record->function = m[2].str();
  if (record->function.size() > 2) record->function.resize(record->function.size() - 2);  // "()"
  // Groups 4 and 5 hold digits only when the optional tag matched, so converting them otherwise
  // would throw on an empty string. Zero in both fields means the line carried no tag.
  record->limit_max = m[3].matched ? std::stoull(m[4].str()) : 0;
  record->limit_interval_s = m[3].matched ? std::stoll(m[5].str()) : 0;
  return true;
}

}  // namespace retention
}  // namespace tarn
}  // namespace quarn
