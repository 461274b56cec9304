// A simulated chunk master; see chunk_master_sim.h.
#include "tests/sim/chunk_master_sim.h"

#include <algorithm>

#include "rpc/closure.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Answers a chunk master's six calls from a fixed list of pools, with maps computed on each call
// instead of stored. A handler first goes through Enter, which records the request, applies the
// delay knob and returns the error code to answer with, if one is set. It then reads the pools and
// a snapshot of the settings and fills the response. SetKnob changes those settings while calls
// run, and KnobsText prints them back. Settings, recorded requests, the chunk counter and the stop
// flag share mu_, which is not recursive, so code holding it must not call settings() or Enter.
constexpr int kAlloc = 5;
constexpr int kPoolList = 6;
constexpr int kMap = 7;
constexpr int kPoolCap = 8;
constexpr int kClusterInfo = 9;
constexpr int kAsk = 10;
// The delay knob's error text spells this number out, so the two change together.
constexpr int64_t kMaxDelayMs = 60000;
// Chunk ids handed out by one allocation at most; more asked for are not handed out.
constexpr uint32_t kMaxAlloc = 4096;


}  // namespace

// The handlers hold no state of their own and reach the simulator through sim_. Each starts with a
// guard on done, so an early return needs no completion call of its own. FindPool and MapVersion
// take no lock, so handlers call them without holding mu_.
class ChunkMasterSim::Service : public ::store::ChunkMasterService {
 public:
  explicit Service(ChunkMasterSim* sim) : sim_(sim) {}

  void DealChunkAllocRequest(google::protobuf::RpcController* controller, const ::store::ChunkAllocRequest* request,
                             ::store::ChunkAllocResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    // A code set by the fail knob is answered before the pool is looked up, so it also wins for an
    // unknown pool.
    if (const int32_t r = sim_->Enter(kAlloc, controller, *request); r != 0) return response->set_r(r);
    const Pool* pool = sim_->FindPool(request->pool_id());
    if (pool == nullptr) return response->set_r(12201);
    // The cap bounds both the reply and the time mu_ is held below: a request for 10000 chunks
    // gets 4096 ids, with r left unset.
    uint32_t count = std::min(request->chunk_cnt(), kMaxAlloc);
    // Declared after the guard, so it is destroyed first and done runs with mu_ free. It covers
    // the alloc knob and next_chunk_ together, so concurrent allocations draw distinct counter
    // values.
    std::lock_guard<std::mutex> lock(sim_->mu_);
    // A negative alloc_max means the knob is off. With alloc=7:2, a request for 5 chunks gets r 7
    // and still two ids; with alloc=0:0 it gets r 0 and none.
    if (sim_->settings_.alloc_max >= 0) {
      count = std::min<uint32_t>(count, static_cast<uint32_t>(sim_->settings_.alloc_max));
      response->set_r(sim_->settings_.alloc_r);
    }
    for (uint32_t i = 0; i < count; ++i) {
      // The top byte holds the low 8 bits of the pool id and the other 56 bits the counter, which
      // all pools share: pool 3 at counter 5 gives 0x0300000000000005. The cast to 64 bits has to
      // come before the shift by 56.
      response->add_chunk_id(static_cast<uint64_t>(pool->id & 0xFF) << 56 | (sim_->next_chunk_++ & ((1ULL << 56) - 1)));
    }
  }

  void DealPoolListRequest(google::protobuf::RpcController* controller, const ::store::PoolListRequest* request,
                           ::store::PoolListResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    if (const int32_t r = sim_->Enter(kPoolList, controller, *request); r != 0) return response->set_r(r);
    // One snapshot serves the whole reply, so a knob changed meanwhile cannot mix old and new
    // versions in it. The pool entries come from BuildMap and so agree with the map call's; the
    // malformed knob does not touch them.
    const Settings settings = sim_->settings();
    for (const Pool& pool : sim_->pools_) {
      *response->add_pool_infos() = BuildMap(pool, sim_->MapVersion(settings, pool.id)).cdmap().pool();
    }
  }

  void DealChunkDistributionMapRequest(google::protobuf::RpcController* controller,
                                       const ::store::ChunkDistributionMapRequest* request,
                                       ::store::ChunkDistributionMapResponse* response,
                                       google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    if (const int32_t r = sim_->Enter(kMap, controller, *request); r != 0) return response->set_r(r);
    const Pool* pool = sim_->FindPool(request->pool_id());
    if (pool == nullptr) return response->set_r(12201);
    const Settings settings = sim_->settings();
    *response = BuildMap(*pool, sim_->MapVersion(settings, pool->id));
    // Echoes the version the caller sent, which is separate from the version of the map returned.
    response->set_req_pool_cdmap_ver(request->pool_cdmap_ver());
    // The damage is done to this reply's copy only. Once the knob is set back to none, the next
    // reply is built whole again.
    auto it = settings.malformed.find(pool->id);
    if (it == settings.malformed.end()) return;
    // The reply keeps r at 0 and the echoed version, so the absent map is the only sign.
    if (it->second == "nomap") return response->clear_cdmap();
    ::store::ChunkDistributionMap* map = response->mutable_cdmap();
    auto* pgs = map->mutable_pgs_set()->mutable_pgs();
    if (it->second == "pg_cnt") {
      // Only the stated count changes; the groups stay as built, so the two disagree for a pool
      // whose pg_count is not 1000.
      map->mutable_pool()->set_total_pg_cnt(1000);
    } else if (it->second == "groups" && !pgs->empty()) {
      // The stated count stays: a pool of 8 groups still says 8 but lists 7. A pool without groups
      // is left as it is.
      pgs->RemoveLast();
    } else if (it->second == "index" && !pgs->empty()) {
      // The pool's byte stays right and only the index moves, past the end for a pool of up to
      // 2000 groups.
      pgs->Mutable(0)->set_pg_id(pool->id << 24 | 2000);
    } else if (it->second == "shard" && !pgs->empty() && pgs->Get(0).init_set_size() > 0) {
      ::store::ChunkProtectGroup* pg = pgs->Mutable(0);
      // Indexes run from 0 to size - 1, so the size is the first one out of range: with 3 shards,
      // shard 0 becomes 3. auth_set keeps the right index.
      pg->mutable_init_set(0)->set_shard_idx(static_cast<uint32_t>(pg->init_set_size()));
    }
  }

  void DealPoolCapRequest(google::protobuf::RpcController* controller, const ::store::PoolCapacityRequest* request,
                          ::store::PoolCapacityResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    if (const int32_t r = sim_->Enter(kPoolCap, controller, *request); r != 0) return response->set_r(r);
    for (uint32_t id : request->pool_ids()) {
      const Pool* pool = sim_->FindPool(id);
      // An unknown id is skipped without an error, so the caller sees it only as a missing entry.
      if (pool == nullptr) continue;
      ::store::PoolCapInfo* info = response->add_pool_cap_infos();
      info->set_pool_id(id);
      info->set_available_capacity(pool->available_capacity);
      info->set_total_capacity(pool->total_capacity);
      // The cluster figures add up just the pools asked for, and an id listed twice counts twice.
      // Capacities go out unscaled here, while BuildMap divides them by 2^30.
      response->set_available_cluster_capacity(response->available_cluster_capacity() + pool->available_capacity);
      response->set_total_cluster_capacity(response->total_cluster_capacity() + pool->total_capacity);
    }
  }

  void DealClusterInfoRequest(google::protobuf::RpcController* controller, const ::store::ClusterInfoRequest* request,
                              ::store::ClusterInfoResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    if (const int32_t r = sim_->Enter(kClusterInfo, controller, *request); r != 0) return response->set_r(r);
    response->set_wwn("sim-cluster-" + sim_->name());
  }

  void DealAskRequest(google::protobuf::RpcController* controller, const ::store::AskChunkMasterRequest* request,
                      ::store::AskChunkMasterResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    // An ask has no r: a failing ask answers as a follower does.
    if (sim_->Enter(kAsk, controller, *request) != 0) return;
    const Settings settings = sim_->settings();
    // With leader=false the map versions below are still listed; success alone tells the two roles
    // apart.
    response->set_success(settings.leader);
    for (const Pool& pool : sim_->pools_) {
      ::store::CDMapInfo* info = response->add_cdmap_info();
      info->set_pool_id(pool.id);
      info->set_cdmap_ver(sim_->MapVersion(settings, pool.id));
    }
  }

 private:
  ChunkMasterSim* const sim_;
};

// Static because the constructor needs the result for the base class, before this object's members
// exist. An address that already has a colon is kept as given.
std::string ChunkMasterSim::FullAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kDefaultPort) : address;
}

// The service gets this while the object is still being built, which works because its constructor
// only stores the pointer. Nothing here changes pools_ afterwards, which is what lets handlers
// read it without mu_.
ChunkMasterSim::ChunkMasterSim(const std::string& address, std::vector<Pool> pools)
    : SimPeer("chunk master", FullAddress(address)), pools_(std::move(pools)), service_(new Service(this)) {
  AddService(service_.get());
}

// Stopping has to happen here: by the time the base destructor runs, mu_, cv_ and service_ are
// gone and a virtual call no longer reaches this class's OnStop.
ChunkMasterSim::~ChunkMasterSim() { Stop(); }

common::Error ChunkMasterSim::OnStart() {
  std::lock_guard<std::mutex> lock(mu_);
  // After a stop the flag is still set; left so, a restarted simulator would end each delay at
  // once.
  stopping_ = false;
  return common::Error();
}

void ChunkMasterSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a handler that has just checked the flag and is about to sleep cannot
    // miss the wake-up. Without it, a stop could wait out a delay of up to a minute.
    stopping_ = true;
  }
  cv_.notify_all();
}

ChunkMasterSim::Settings ChunkMasterSim::settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

// Linear search, where the first of two pools with the same id wins. The pointer refers into
// pools_ and stays valid as long as that vector is unchanged.
const ChunkMasterSim::Pool* ChunkMasterSim::FindPool(uint32_t id) const {
  for (const Pool& pool : pools_) {
    if (pool.id == id) return &pool;
  }
  return nullptr;
}

// A pool without a map_version knob is at version 1. The caller passes its own snapshot, so the
// versions within one reply belong together.
uint64_t ChunkMasterSim::MapVersion(const Settings& settings, uint32_t pool) const {
  auto it = settings.map_version.find(pool);
  return it == settings.map_version.end() ? 1 : it->second;
}

int32_t ChunkMasterSim::Enter(int method, google::protobuf::RpcController* controller,
                              const google::protobuf::Message& request) {
  auto* cntl = static_cast<rpc::Controller*>(controller);
  std::unique_lock<std::mutex> lock(mu_);
  // Recorded before the delay and the failure check, so requests() shows a call that is still
  // waiting or is about to fail.
  requests_.push_back(Request{method, request.ShortDebugString(), cntl->log_id(), cntl->has_log_id()});
  if (settings_.delay_ms > 0) {
    // The wait releases mu_, so other calls and SetKnob go on meanwhile. Only a stop ends it
    // early; a shorter delay set now applies to later calls.
    cv_.wait_for(lock, std::chrono::milliseconds(settings_.delay_ms), [this] { return stopping_; });
  }
  // Looked up after the wait, so a fail knob set during the delay already applies to this call. 0
  // means carry on.
  auto it = settings_.fail.find(method);
  return it == settings_.fail.end() ? 0 : it->second;
}

std::vector<ChunkMasterSim::Request> ChunkMasterSim::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Values are checked before anything is stored, so a rejected setting changes nothing. A name not
// handled here goes to the base class.
common::Error ChunkMasterSim::SetKnob(const std::string& setting) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  std::string a, b;
  if (name == "clear") {
    std::lock_guard<std::mutex> lock(mu_);
    // No return here: the lock ends with this branch, and the same setting then goes to the base
    // class at the end. Recorded requests and the chunk counter are kept.
    settings_ = Settings();
  } else if (name == "leader") {
    // An empty value passes and counts as true.
    if (value != "true" && value != "false" && !value.empty()) return InvalidKnob("leader takes true or false");
    std::lock_guard<std::mutex> lock(mu_);
    settings_.leader = value != "false";
    // A pair whose first part is not all digits fails this test and, matching no later name,
    // reaches the base class's own handling.
    return common::Error();
  } else if (name == "fail" && SplitKnobPair(value, &a, &b) && a.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t method = 0;
    int32_t r = 0;
    // The parser enforces the upper end and the second test the lower one, so 4 and 11 are both
    // refused.
    if (!ParseKnobUint(a, kAsk, &method) || method < kAlloc || !ParseKnobInt32(b, &r)) {
      return InvalidKnob("fail=<index>:<r> takes an index of 5 to 10 and an int32 r: " + value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (r == 0) {
      // Erased, not stored as 0, so that KnobsText stops listing it.
      settings_.fail.erase(static_cast<int>(method));
    } else {
      settings_.fail[static_cast<int>(method)] = r;
    }
    return common::Error();
  } else if (name == "alloc") {
    std::string code, count;
    int32_t r = 0;
    uint64_t n = 0;
    std::lock_guard<std::mutex> lock(mu_);
    // Restores -1, the off state; a limit of 0 would instead hand out no ids.
    if (value == "off") {
      settings_.alloc_max = -1;
      settings_.alloc_r = 0;
      return common::Error();
    }
    if (!SplitKnobPair(value, &code, &count) || !ParseKnobInt32(code, &r) || !ParseKnobUint(count, kMaxAlloc, &n)) {
      return InvalidKnob("alloc takes <r>:<count> or off: " + value);
    }
    settings_.alloc_r = r;
    settings_.alloc_max = static_cast<int64_t>(n);
    return common::Error();
  } else if (name == "delay") {
    uint64_t ms = 0;
    if (!ParseKnobUint(value, kMaxDelayMs, &ms)) return InvalidKnob("delay takes milliseconds up to 60000: " + value);
    std::lock_guard<std::mutex> lock(mu_);
    settings_.delay_ms = static_cast<int64_t>(ms);
    return common::Error();
  } else if (name == "map_version") {
    uint64_t pool = 0, version = 0;
    // Pool ids stop at 255 because BuildMap leaves them 8 bits above the 24-bit group index. The
    // pool need not exist; a version for an unknown one is stored and listed.
    if (!SplitKnobPair(value, &a, &b) || !ParseKnobUint(a, 255, &pool) || !ParseKnobUint(b, UINT64_MAX, &version)) {
      return InvalidKnob("map_version=<pool>:<version>: " + value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    settings_.map_version[static_cast<uint32_t>(pool)] = version;
    return common::Error();
  } else if (name == "malformed") {
    uint64_t pool = 0;
    if (!SplitKnobPair(value, &a, &b) || !ParseKnobUint(a, 255, &pool) ||
        (b != "pg_cnt" && b != "groups" && b != "index" && b != "shard" && b != "nomap" && b != "none")) {
      return InvalidKnob("malformed=<pool>:pg_cnt|groups|index|shard|nomap|none: " + value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (b == "none") {
      settings_.malformed.erase(static_cast<uint32_t>(pool));
    } else {
      settings_.malformed[static_cast<uint32_t>(pool)] = b;
    }
    return common::Error();
  }
  return SimPeer::SetKnob(setting);
}

// Lists what is set in the form SetKnob takes, separated by spaces, such as "delay=50 fail=5:7
// leader=false". It works on a copy, so mu_ is free when the base class adds its own knobs.
std::string ChunkMasterSim::KnobsText() const {
  const Settings s = settings();
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  if (s.delay_ms > 0) add("delay=" + std::to_string(s.delay_ms));
  for (const auto& [method, r] : s.fail) add("fail=" + std::to_string(method) + ":" + std::to_string(r));
  if (!s.leader) add("leader=false");
  for (const auto& [pool, kind] : s.malformed) add("malformed=" + std::to_string(pool) + ":" + kind);
  for (const auto& [pool, v] : s.map_version) add("map_version=" + std::to_string(pool) + ":" + std::to_string(v));
  if (s.alloc_max >= 0) add("alloc=" + std::to_string(s.alloc_r) + ":" + std::to_string(s.alloc_max));
  const std::string common_knobs = SimPeer::KnobsText();
  if (!common_knobs.empty()) add(common_knobs);
  return text;
}

::store::ChunkDistributionMapResponse ChunkMasterSim::BuildMap(const Pool& pool, uint64_t version) {
  ::store::ChunkDistributionMapResponse response;
  ::store::ChunkDistributionMap* map = response.mutable_cdmap();
  map->set_cdmap_ver(version);
  ::store::PoolInfo* info = map->mutable_pool();
  info->set_pool_id(pool.id);
  info->set_pool_ver(1);
  info->set_pool_name(pool.name.empty() ? "pool" + std::to_string(pool.id) : pool.name);
  info->set_pool_type(::store::TYPE_CAPACITY);
  info->set_chunk_size(pool.chunk_size);
  // Divided by 2^30 and rounded down, then capped so that a huge pool does not wrap in the 32-bit
  // field.
  info->set_available_capacity(static_cast<uint32_t>(std::min<uint64_t>(pool.available_capacity >> 30, UINT32_MAX)));
  info->set_total_capacity(static_cast<uint32_t>(std::min<uint64_t>(pool.total_capacity >> 30, UINT32_MAX)));
  info->set_total_pg_cnt(pool.pg_count);
  info->set_avail_pg_cnt(pool.pg_count);
  ::store::PoolProtectInfo* scheme = info->add_protect_table();
  // Shards per group are the product of the level widths, hence the start at 1: levels 3+0 and 4+2
  // give 3 * 6 = 18. Without levels it is 0 and the groups get no shards.
  uint32_t shards = pool.levels.empty() ? 0 : 1;
  for (const auto& [data, parity] : pool.levels) {
    ::store::ProtectLevelInfo* level = scheme->add_protect_level();
    level->set_level(static_cast<uint32_t>(scheme->protect_level_size() - 1));
    // A level without parity is a replicated one, and its data count is then the number of copies.
    level->set_protect_policy(parity == 0 ? ::store::PROTECT_POLICY_REP : ::store::PROTECT_POLICY_EC);
    level->set_data_shard_cnt(data);
    level->set_parity_shard_cnt(parity);
    if (pool.stripe_unit != 0) level->set_stripe_unit_size(pool.stripe_unit);
    if (parity != 0) level->set_ec_type(static_cast<::store::ECType>(pool.ec_type));
    shards *= data + parity;
  }
  const uint32_t vdisks = static_cast<uint32_t>(pool.vdisks.size());
  for (uint32_t pg = 0; pg < pool.pg_count; ++pg) {
    ::store::ChunkProtectGroup* group = map->mutable_pgs_set()->add_pgs();
    // Pool 3, group 2 gives 0x03000002.
    group->set_pg_id(pool.id << 24 | pg);
    group->set_pg_status(::store::PG_STATUS_ACTIVE);
    // The vdisk test also keeps the modulo below from dividing by zero.
    for (uint32_t i = 0; i < shards && vdisks > 0; ++i) {
      ::store::ShardInfo* shard = group->add_init_set();
      // Shards go round the vdisks, each group starting where the last one ended: with 4 vdisks
      // and 3 shards, group 0 gets 1, 2, 3 and group 1 gets 4, 1, 2. With fewer vdisks than
      // shards, one vdisk repeats within a group.
      shard->set_vdisk_id((pg * shards + i) % vdisks + 1);
      shard->set_shard_idx(i);
      shard->set_shard_gen(1);
      *group->add_auth_set() = *shard;
    }
  }
  for (uint32_t i = 0; i < vdisks; ++i) {
    ::store::VDiskInfo* vdisk = map->mutable_vdisks_set()->add_vdisks_set();
    // Ids start at 1, as in the shards above; the two must keep the same base for a shard to find
    // its vdisk.
    vdisk->set_vdisk_id(i + 1);
    vdisk->set_session_id(i + 1);
    vdisk->set_io_address(pool.vdisks[i]);
  }
  return response;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
