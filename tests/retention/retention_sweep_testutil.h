// The cluster and the figures of the retention sweep (retention_sweep_test.cc): one master running in
// this process over an etcd of its own, seeded as qz_seeder and tarn_sim seed a cluster, with
// simulated peers that make the master lead a working space (two slot servers, the index server of
// their host, a GC server added to the space that has listed its jobs, the chunk master of the pools),
// the records the repeated bursts call on (an entity of a few regions, one of thousands, a GC task the
// master handed out), and the raw calls a hostile peer makes, each from one of kSources loopback
// addresses: the first is the address of the caller it plays (a member of the space, or a plain
// client), the others are hosts that nothing of the cluster uses.
//
// Figures: what the master keeps for its peers and clients, read before and after a burst of calls: the
// coordinator's keys under "/tarn/", its revision (every write moves it) and its leases (read by a client
// of the test's own), named tables of the master read through their accessors, the heap in use and the
// process's threads (the RPC runtime's apart). The log records the master's logger receives are counted
// per call site (the LogCapture the test holds). FaultRecorded reads what the master records of its
// live peers.
//
// Thread safety: Start, Stop, Settle, Read, ServesNormally and SetClientWriteBudget from the test
// thread; ChannelFrom and Call from any thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "kv/tessaron/qz_server_main.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/gc_server_sim.h"
#include "tests/sim/index_member_sim.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace retention {

// Settings of the sweep's master that make its caps small enough to be seen within one burst. The
// performance tables keep the master's own byte bounds, which a busy slot server's real report must
// fit.
struct SweepSettings {
  uint64_t perf_max_reporters = 64;
  uint64_t client_key_max_count = 64;
  uint64_t client_key_max_value_bytes = 256;
  // Bytes per second, per client address and for all clients, of the client-key budget.
  uint64_t client_key_write_bytes_per_sec = 512;
  uint64_t client_key_total_write_bytes_per_sec = 1024;
  // The budget of every other coordinator write a client's call causes, while a burst checks that
  // budget: a burst of a few hundred writing calls runs past its addresses' own budgets, and the light
  // client beside it (a cycle every second, more when a burst starts it at once: up to some 30 KB a
  // second) stays within its share of the total, the master's default, however many of the burst's
  // 65 addresses write (a max-min share of a total of 128 KiB/s over 65 writers would be 2 KB/s).
  uint64_t client_write_bytes_per_sec = 64 << 10;
  uint64_t client_total_write_bytes_per_sec = 2 << 20;
  // The latter budget while the other bursts run, so that their calls reach what they would keep.
  uint64_t open_write_bytes_per_sec = 1ULL << 30;
  uint64_t max_index_servers_per_host = 4;
  // The RPC runtime's thread caps in this process (the master's, its peers' and the sweep's calls
  // share one runtime), small enough that a burst's calls in flight reach them; 0: the runtime's own.
  int32_t max_loop_threads = 16;
  int32_t max_worker_threads = 96;
};

// Who makes a call, each from an address of its own.
enum class Caller {
  kSlotServer,   // the host of the space's slot servers, from its own address
  kIndexServer,  // the host of the registered index server (the slot servers' host)
  kGcServer,     // the GC server an operator added to the space, from its own address
  kClient,       // a key-value client from a plain address that nothing of the cluster uses
  kConsole,      // an operator's console on loopback
};
const char* CallerName(Caller caller);

// What the master keeps, at one moment.
struct Figures {
  int64_t keys = 0;      // coordinator keys under "/tarn/"
  int64_t revision = 0;  // the coordinator's store revision: one more for every write
  int64_t leases = 0;    // coordinator leases
  int64_t heap = 0;      // bytes in use of the heap (mallinfo2: the arenas and the mapped blocks)
  int64_t threads = 0;   // the process's threads (/proc/self/task)
  // Of those, the RPC runtime's: threads running event loops (blocked ones included), workers, and the
  // handler lanes' threads.
  int64_t loop_threads = 0;
  int64_t worker_threads = 0;
  // The threads of the handler lanes (the region service's handlers run there).
  int64_t lane_threads = 0;
  // Named tables of the master -> entries (or bytes, where the name says so).
  std::map<std::string, int64_t> tables;
};

// What SweepCluster::Read reads besides the figures it always reads.
struct ReadScope {
  // The performance tables' dumps (their bytes): building them costs as much as the tables hold.
  bool dumps = false;
  // The tables the index registry's worker owns, read on the worker after what is queued: only
  // once the burst's work has run.
  bool worker_tables = false;
};

class SweepCluster {
 public:
  // Region serial numbers at or past this one exist nowhere, kSnPerRow for each row of the sweep.
  static constexpr int64_t kNowhereSn = 7000000;
  static constexpr int64_t kSnPerRow = 2000;
  static constexpr int64_t kNowhereSpan = 64 * kSnPerRow;
  // Region serial numbers of index records (region_sn -> region id) whose entity has no region
  // record: [kDanglingSn, kDanglingSn + kDanglingSpan) name "1_dangling<k>_0".
  static constexpr int64_t kDanglingSn = 8000000;
  static constexpr int64_t kDanglingSpan = 512;
  static constexpr uint32_t kSpaceId = 1;
  static constexpr int kSlots = 64;
  // Source addresses of the calls: 0 is the address of the caller a row plays, the others hosts of
  // their own (OwnLoopbackIp(kFirstSourceHost ...)).
  static constexpr int kSources = 64;
  static constexpr int kFirstSourceHost = 16;
  // Hosts of their own that calls may come from (HostIp): the sources' 63 and the rest of the
  // process's loopback addresses.
  static constexpr int kHosts = 254 - kFirstSourceHost + 1;
  // The address of the light calls that tell whether the leader serves normally (ServesNormally).
  static constexpr int kProbeHost = 10;
  // Regions of the entity whose version calls read many records under the version mutex.
  static constexpr int kLargeRegions = 4096;
  // Regions of the known entity.
  static constexpr int kKnownRegions = 4;

  explicit SweepCluster(SweepSettings settings = SweepSettings());
  ~SweepCluster();
  SweepCluster(const SweepCluster&) = delete;
  SweepCluster& operator=(const SweepCluster&) = delete;

  // etcd, the seeding, the master (leading, every slot server registered), the peers; false with the
  // reason in *why.
  bool Start(std::string* why);
  void Stop();

  const SweepSettings& settings() const { return settings_; }
  kv::qz::QZServerMain* master() const { return master_.get(); }
  const std::string& master_address() const { return master_address_; }
  const std::string& slot_ip() const { return slot_ip_; }
  const std::string& gc_ip() const { return gc_ip_; }
  const std::string& client_ip() const { return client_ip_; }
  const std::string& console_ip() const { return console_ip_; }
  // The seeded slot servers, "ip:port": the first joins through its simulator; the second's simulator
  // joins too, and the sweep of its slot-exchange stream takes that stream over.
  std::string slot_server(int k) const;
  std::string index_server() const;
  std::string gc_server() const;
  // A second index-server port of the index server's host, registered only by the row that needs it.
  std::string spare_index_server() const;
  std::string IpOf(Caller caller) const;
  // The cluster's own records, made at Start, that the repeated bursts call on: an entity of
  // kKnownRegions regions and its serial numbers, an entity of kLargeRegions regions, and a GC task id
  // the master handed out (for the known entity's region 1, to the GC server).
  const std::string& known_entity() const { return known_entity_; }
  std::string known_region(int index) const { return "1_" + known_entity_ + "_" + std::to_string(index); }
  int64_t known_region_sn(int index) const { return known_sns_.at(static_cast<size_t>(index)); }
  const std::string& large_entity() const { return large_entity_; }
  int64_t handed_task() const { return handed_task_; }
  // The `source`-th address calls of `caller` come from (0: IpOf(caller)).
  std::string SourceIp(Caller caller, int source) const;
  // The k-th host of its own, 0 <= k < kHosts: SourceIp(caller, k + 1) for the sources'.
  static std::string HostIp(int k);
  common::coordinator::Client* etcd_client() const { return client_.get(); }
  sim::GcServerSim* gc_sim() const { return gc_sim_.get(); }
  sim::SlotServerSim* slot_sim(int k) const { return k == 0 ? slot_sim_.get() : slot_sim_b_.get(); }
  sim::IndexMemberSim* index_sim() const { return index_sim_.get(); }

  // A channel whose connections come from `ip` (one per address and connection group, shared by its
  // calls); null when it cannot be made. Any thread.
  rpc::Channel* ChannelFrom(const std::string& ip, const std::string& connection_group = "");
  rpc::Channel* ChannelOf(Caller caller) { return ChannelFrom(IpOf(caller)); }
  // One call of `method` ("service.Method" of a served service) from `ip`, waited for: its code as
  // CodeOf gives it.
  std::string Call(const std::string& ip, const std::string& method, const google::protobuf::Message& request,
                   google::protobuf::Message* response, const std::string& connection_group = "");
  // CreateRegionBatch of `entity` with regions 0 to `regions` - 1 from the client's address, as a
  // key-value client creates one: its code.
  std::string CreateEntity(const std::string& entity, int regions);
  // The served method of that name; null when none.
  const google::protobuf::MethodDescriptor* FindMethod(const std::string& method) const;
  // The client write budget of the region service's writing calls from now on, per client address and
  // over all clients, as an operator changes it: in the configuration file, then read again as
  // `status` reads it (the master reads the setting at every call).
  void SetClientWriteBudget(uint64_t per_client, uint64_t total);

  // Waits until what the master queued for later has run (the index-server registry's worker, the
  // slot-state writer, the deletion queue of regions) and its writes have stopped, so that Read sees
  // what stays.
  void Settle();
  Figures Read(ReadScope scope = ReadScope());
  // The live peers the master records as faulty, one line each: a slot server, the index server or
  // the GC server whose registration record says fault, or that a registry's fault table holds. The
  // second slot server and the GC server count while they are live (they have not left on their own).
  std::vector<std::string> FaultRecorded(bool second_slot_server_live, bool gc_server_live);
  // Tasks the index-server registry's worker holds now (queued or running).
  int64_t QueuedIndexTasks() const;
  // Whether the leader serves a light call normally by `deadline`: a GetRegion of the known entity's
  // region 0, from an address no burst uses, answered 0 within `bound`, sent again until one is or the
  // deadline passes. Empty when one was; else what the last one met.
  std::string ServesNormally(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound);

 private:
  bool Seed(std::string* why);
  bool WriteConf(std::string* why);
  bool StartPeers(std::string* why);
  // The known entity, the large one and the handed-out task.
  bool MakeKnownRecords(std::string* why);

  const SweepSettings settings_;
  std::string dir_;
  std::string conf_path_;
  std::string master_address_;
  std::string slot_ip_;
  std::string gc_ip_;
  std::string client_ip_;
  std::string console_ip_;
  std::string chunk_master_;
  std::unique_ptr<sim::ChunkMasterSim> chunk_master_sim_;
  std::unique_ptr<common::coordinator::etcd::testing::EtcdServer> etcd_;
  std::shared_ptr<common::coordinator::Client> client_;
  std::unique_ptr<kv::qz::QZServerMain> master_;
  std::unique_ptr<sim::SlotServerSim> slot_sim_;
  std::unique_ptr<sim::SlotServerSim> slot_sim_b_;
  std::unique_ptr<sim::IndexMemberSim> index_sim_;
  std::unique_ptr<sim::GcServerSim> gc_sim_;
  std::mutex channels_mu_;
  std::map<std::string, std::unique_ptr<rpc::Channel>> channels_;  // guarded by channels_mu_
  // The client write budget the configuration file names now (`status` re-reads the file, so a
  // budget set at run time is written there too).
  uint64_t write_bytes_per_sec_ = 0;
  uint64_t total_write_bytes_per_sec_ = 0;
  std::string known_entity_;
  std::vector<int64_t> known_sns_;
  std::string large_entity_;
  int64_t handed_task_ = 0;
};

// A registry call (Register, KeepAlive) as the first slot server or the index server sends it: its
// host, its role and the slots its simulator holds.
void AsFirstSlotServer(const SweepCluster& cluster, slotmasterpb::RegisterRequest* request);
void AsFirstSlotServer(const SweepCluster& cluster, slotmasterpb::KeepAliveRequest* request);
void AsIndexServer(const SweepCluster& cluster, slotmasterpb::KeepAliveRequest* request);

// The answer code of one call: "rpc <n>" for a failed call, else the header's code, "ok" for an
// answer without a header.
std::string CodeOf(const rpc::Controller& cntl, const google::protobuf::Message& response);

// One log record as the capture gives it, split: its severity (0 trace .. 5 fatal), its call site
// ("file:line"), and its rate limit when the statement has one ("[max/interval:n]").
struct LogRecord {
  int severity = 0;
  std::string site;
  std::string function;  // "rpc" for the RPC runtime's records
  uint64_t limit_max = 0;
  int64_t limit_interval_s = 0;  // 0: an unlimited statement
  size_t bytes = 0;              // the whole record's text
};
// Parses one "severity|channel|message" record of LogCapture::FullRecords; false when it has none of
// the prefix.
bool ParseLogRecord(const std::string& full, LogRecord* record);

}  // namespace retention
}  // namespace tarn
}  // namespace quarn
