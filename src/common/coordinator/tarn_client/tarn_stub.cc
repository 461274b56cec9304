// The native backend's transport: leader search and slot view (QzMasterStub), index-server handles
// (KsServerStub), and the per-slot channel table, refresh cycle and task queue (TarnServiceStub).
#include "common/coordinator/tarn_client/tarn_stub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>

#include "common/configs.h"
#include "common/sysutils.h"
#include "indexserverrpc.pb.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

namespace {

// Keeps a table from slot to index-server channels current, so that callers on any thread can pick
// a channel without knowing the masters. A refresh runs in a fixed order: find the leader, fetch
// its slot view, open handles on servers not yet known, then repoint the table. Each step reads
// what the one before stored, and a failed call to the leader marks its channel unusable, which
// makes the next attempt search again. The router pointer, view version and slot table are what
// other threads see; the server handles and sub-queue maps belong to the refreshing thread.
std::mutex g_timings_mu;
TarnTimings g_timings;  // guarded by g_timings_mu

// The port is cut to 16 bits and put in network byte order before formatting. The resulting text
// is used both as the address channels are opened on and as the key of the server stub table, so
// one server must always format the same way.
std::string HostToStr(const slotmasterpb::Host& host) {
  return InAddrToStr(host.addr(), htons(static_cast<uint16_t>(host.port())));
}

}  // namespace

TarnTimings GetTarnTimings() {
  // The lock makes the copy consistent when another thread is replacing the timings.
  std::lock_guard<std::mutex> guard(g_timings_mu);
  return g_timings;
}

void SetTarnTimings(const TarnTimings& timings) {
  std::lock_guard<std::mutex> guard(g_timings_mu);
  // A service stub copies the timings when it is constructed, so a change made here reaches only
  // stubs built afterwards.
  g_timings = timings;
}

// Does no validation. For example, "ipv4:a:1,b:2;c:3" gives "a:1", "b:2" and "c:3", and an empty
// text gives one empty entry rather than an empty list.
std::vector<std::string> ParseMasterEndpoints(const std::string& endpoints) {
  // Kept: only a leading "ipv4:" scheme is dropped. Dropping five characters whenever "ip" occurs
  // anywhere would cut a master list such as "ship1:9001,..." to "1:9001,..." and lose its first master.
  static const std::string kScheme = "ipv4:";
  std::string text = endpoints.compare(0, kScheme.size(), kScheme) == 0 ? endpoints.substr(kScheme.size())
                                                                        : endpoints;
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ';') {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last entry has no separator after it and is added here; a trailing comma therefore yields
  // an extra empty entry.
  out.push_back(std::move(current));
  return out;
}

// ---- QzMasterStub ----

// One outstanding QueryLeader; owns what the call needs until its completion.
struct QzMasterStub::QueryCall {
  std::shared_ptr<LeaderSearch> search;
  std::shared_ptr<rpc::Channel> channel;
  // The generated stub holds only a raw pointer to the channel. Declared after it, the stub is
  // destroyed first, and the channel outlives it.
  std::unique_ptr<slotmasterpb::QZClusterService_Stub> stub;
  // Controller, request and response are written or read by the RPC library while the call is
  // outstanding, so they must live on the heap with the call and not on the sender's stack.
  rpc::Controller cntl;
  slotmasterpb::QueryLeaderRequest request;
  slotmasterpb::QueryLeaderResponse response;
};

QzMasterStub::QzMasterStub(std::shared_ptr<common::Clock> clock)
    : clock_(clock != nullptr ? std::move(clock) : common::Clock::Real()), search_(std::make_shared<LeaderSearch>()) {}

QzMasterStub::~QzMasterStub() = default;

int32_t QzMasterStub::SlotOfKey(const std::string& key) const {
  // The acquire load pairs with the release store in UpdateRouter: a thread that sees true also
  // sees the finished router object. The pointer is set once and not replaced, which is why it can
  // be read here without a lock.
  if (!router_ready_.load(std::memory_order_acquire)) return router::ShardRouter::kNoSlot;
  return router_->GetSlotByKey(key);
}

// Options and master list are stored before the channel is opened because the leader search reads
// both. They stay set when the search fails.
common::Error QzMasterStub::Init(const std::string& endpoints, const network::ManageChannelOption& option) {
  channel_options_.connect_timeout_ms = option.connect_timeout_ms;
  channel_options_.timeout_ms = option.timeout_ms;
  channel_options_.protocol = "baidu_std";
  masters_ = ParseMasterEndpoints(endpoints);
  common::Error err = InitTessaronChannel();
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "InitTessaronChannel Failed, message:" << err.Message();
  }
  return err;
}

void QzMasterStub::HandleQueryLeader(QueryCall* call) {
  // Takes back ownership from the callback, so that the call is freed on every path. It is
  // released last, after the notify below, because `search` refers to an object that this call may
  // be the last to keep alive.
  std::unique_ptr<QueryCall> owned(call);
  LeaderSearch& search = *call->search;
  if (call->cntl.Failed()) {
    TARN_LOG(indexclient_logger, error) << "Query tessaron leader failed," << call->cntl.ErrorText();
  } else {
    TARN_LOG(indexclient_logger, info)
        << "Received query tessaron leader response from " << rpc::endpoint2str(call->cntl.remote_side())
        << " to " << rpc::endpoint2str(call->cntl.local_side())
        << " attached=" << call->cntl.response_attachment().size() << " latency=" << call->cntl.latency_us()
        << "us";
    const auto& err = call->response.header().err();
    if (err.code() != 0) {
      TARN_LOG(indexclient_logger, error)
          << "Query tessaron leader failed, code=" << err.code() << ", message=" << err.msg();
    } else {
      const std::string leader = HostToStr(call->response.qz_leader());
      // The first master to name a leader wins; later answers are only logged. The lock is dropped
      // before logging, so the earlier leader is copied out first.
      std::unique_lock<std::mutex> lock(search.mu);
      if (search.found) {
        const std::string earlier = search.leader;
        lock.unlock();
        TARN_LOG(indexclient_logger, info) << "Tessaron Leader result=" << leader << ", but Leader=" << earlier
                                           << " has been found and set earlier.";
      } else {
        search.found = true;
        search.leader = leader;
        lock.unlock();
        TARN_LOG(indexclient_logger, info) << "set tessaron leader success, tessaron leader=" << leader;
      }
    }
  }
  {
    // Runs for failed calls too, and only after the leader has been stored. A waiter that sees the
    // count at zero therefore sees the result of every answer. Skipping it on one path would make
    // each later search wait out its full deadline.
    std::lock_guard<std::mutex> guard(search.mu);
    --search.pending;
  }
  search.cv.notify_all();
}

// Sends one asynchronous query per master and returns without waiting; InitTessaronChannel does
// the waiting. `options` is a private copy because Init takes it by non-const pointer.
void QzMasterStub::GetTessaronLeader(const std::vector<std::string>& masters, rpc::ChannelOptions options) {
  {
    std::lock_guard<std::mutex> guard(search_->mu);
    // Only the flag is reset. The old leader text is ignored while the flag is false, and the
    // pending count must stay because calls from an earlier search that timed out may still
    // complete and decrement it.
    search_->found = false;
  }
  int sent = 0;
  for (const std::string& master : masters) {
    auto channel = std::make_shared<rpc::Channel>();
    const int rc = channel->Init(master, &options);
    if (rc != 0) {
      TARN_LOG(indexclient_logger, warning) << " init brpc channel for query tessaron leader failed, error="
                                            << rc << ", tessaron ip port:" << master;
      // A master whose channel cannot be opened, such as an empty list entry, is skipped before it
      // is counted, so nothing waits for it.
      continue;
    }
    ++sent;
    auto* call = new QueryCall;
    call->search = search_;
    call->channel = channel;
    call->stub = std::make_unique<slotmasterpb::QZClusterService_Stub>(channel.get());
    call->cntl.set_timeout_ms(options.timeout_ms);
    {
      std::lock_guard<std::mutex> guard(search_->mu);
      // Counted before the call is sent, since the completion can run on another thread before
      // QueryLeader returns. Counting afterwards could let a waiter see zero while an answer is
      // still due.
      ++search_->pending;
    }
    // From here the callback owns the call and may already have deleted it, so `call` must not be
    // touched after this line.
    call->stub->QueryLeader(&call->cntl, &call->request, &call->response,
                            rpc::NewCallback(&QzMasterStub::HandleQueryLeader, call));
    TARN_LOG(indexclient_logger, info) << " send master queryleader request to " << master;
  }
  TARN_LOG(indexclient_logger, info) << " send master leader query request to count=" << sent << " masters";
}

common::Error QzMasterStub::InitTessaronChannel() {
  // Cheap on the usual path: the open channel is reused until UpdateRouter clears the flag.
  if (channel_ready_.load()) return common::Error();
  GetTessaronLeader(masters_, channel_options_);
  // The deadline leaves a tenth more than one request's time-out, so that calls which time out can
  // still report. With 500 ms it lies 550 ms, or 550,000,000 ns, after the queries were sent.
  const int64_t deadline_ns =
      clock_->NowNs() + std::chrono::nanoseconds(std::chrono::milliseconds(
                            static_cast<int64_t>(channel_options_.timeout_ms * 1.1))).count();
  std::string leader;
  bool found = false;
  {
    std::unique_lock<std::mutex> lock(search_->mu);
    // Waits for all outstanding answers, not just for the first leader. If a leader is known but a
    // call is still pending at the deadline, the leader is used anyway, because `found` is read
    // again below. When no master names a leader the condition stays false and the whole wait is
    // spent.
    clock_->WaitUntil(lock, search_->cv, deadline_ns, [&] { return search_->found && search_->pending <= 0; });
    found = search_->found;
    leader = search_->leader;
  }
  if (!found) {
    std::ostringstream list;
    for (const std::string& m : masters_) list << m << " ";
    TARN_LOG(indexclient_logger, error) << "tessaron leader not found,  timeous_ms:" << channel_options_.timeout_ms
                                        << ", connect_timeous_ms:" << channel_options_.connect_timeout_ms
                                        << ", qz_add_list:" << list.str();
    return common::Error(error::kQzGetTessaronLeaderFailed);
  }
  // A copy is changed, so that later leader searches keep using the original options.
  rpc::ChannelOptions options = channel_options_;
  options.connection_type = "pooled";
  auto channel = std::make_shared<rpc::Channel>();
  const int rc = channel->Init(leader, &options);
  if (rc != 0) {
    TARN_LOG(kc_logger, fatal) << "init brpc stream channel for tessaron discovery service failed, error=" << rc
                               << ", tessaron leader ip port:" << leader;
    return common::Error(rc);
  }
  // The channel is stored before the ready flag is set. On a failed Init above, neither changes
  // and the next call searches again.
  channel_ = std::move(channel);
  channel_ready_.store(true);
  TARN_LOG(indexclient_logger, info)
      << " init brpc stream channel for qz discovery service succeeded, tessaron leader:" << leader;
  return common::Error();
}

common::Error QzMasterStub::UpdateRouter() {
  // Covers only the time before the first leader was found. After a failure the old channel object
  // stays in place, and the ready flag alone tells InitTessaronChannel to replace it.
  if (!channel_) return common::Error(error::kQzGetTessaronLeaderFailed);
  slotmasterpb::DiscoveryService_Stub stub(channel_.get());
  rpc::Controller cntl;
  slotmasterpb::GetIndexServerSlotsViewRequest request;
  // The client's own address is not known before the call; the master does not use it.
  request.mutable_indexclient()->set_port(0);
  request.mutable_indexclient()->set_addr(0);
  slotmasterpb::GetIndexServerSlotsViewResponse response;
  // With no completion callback the call is synchronous, so the controller and response can live
  // on the stack and be read right after it.
  stub.GetIndexServerSlotsView(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    channel_ready_.store(false);
    TARN_LOG(indexclient_logger, error) << " get all shards view cntl failed," << cntl.ErrorText()
                                        << ", remote: " << remote << ", local: " << local;
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  const auto& err = response.header().err();
  if (err.code() == error::kQzCurrentTessaronIsNotLeader) {
    channel_ready_.store(false);
    TARN_LOG(indexclient_logger, error) << " curr master isn't leader, error=" << err.code() << ", remote: " << remote
                                        << ", local: " << local;
    return common::Error(err.code(), err.msg().c_str());
  }
  TARN_LOG(indexclient_logger, info) << "Received response from tessaron:" << remote << " to " << local
                                     << " attached=" << cntl.response_attachment().size()
                                     << " latency=" << cntl.latency_us() << "us"
                                     << ", get all shards view success."
                                     << " new_version=" << response.view_version();
  // Other error codes leave the channel ready, so a retry asks the same master again without a new
  // search.
  if (err.code() != 0) {
    TARN_LOG(indexclient_logger, warning)
        << " get all slots view failed, error: " << err.code()
        << ", old version: " << (router_ ? router_->GetViewVersion() : -1)
        << ", new version: " << response.view_version() << ", remote: " << remote << ", local: " << local;
    return common::Error(err.code(), err.msg().c_str());
  }
  if (!router_) {
    TARN_LOG(indexclient_logger, info) << "New Init router";
    // Created from the first successful answer and then kept for the life of the stub. Readers
    // hold no lock on the pointer, so replacing it would pull the router from under them;
    // `all_slots_num` of later answers is not used.
    router_ = std::make_unique<router::ShardRouter>(response.all_slots_num());
    router_ready_.store(true, std::memory_order_release);
  }
  const int64_t old_version = router_->GetViewVersion();
  TARN_LOG(indexclient_logger, info) << "old_view_version=" << old_version
                                     << " new_view_version= " << response.view_version();
  // Only a strictly newer view is applied. An equal version changes nothing, and a smaller one is
  // logged and leaves the current view in use; both return success.
  if (response.view_version() > old_version) {
    TARN_LOG(indexclient_logger, info) << "view version update from " << old_version << " to "
                                       << response.view_version();
    std::vector<std::pair<int32_t, std::string>> slots;
    std::vector<std::string> servers;
    // Declared outside the server loop and used only in the log line; the router gets its data
    // from `slots`.
    int32_t first = router::ShardRouter::kNoSlot;
    for (const auto& entry : response.indexservers_slots()) {
      const std::string address = HostToStr(entry.host());
      servers.push_back(address);
      std::ostringstream sn;
      for (int32_t slot : entry.slot_sn()) {
        slots.emplace_back(slot, address);
        if (slot < first) first = slot;
        sn << slot << ", ";
      }
      TARN_LOG(indexclient_logger, info) << "indexserver: " << address << " shards: count=" << entry.slot_sn_size()
                                         << " sn array=[" << sn.str() << "]"
                                         << " first_shard = " << first;
    }
    index_servers_ = std::move(servers);
    // The whole 64-bit version, not cut to 32: GetAllSlotsView then reports what the requests carry.
    router_->Apply(response.view_version(), slots);
    // Published after the slots are applied. A thread that reads the new version with acquire also
    // sees the router changes made before it.
    view_version_.store(response.view_version(), std::memory_order_release);
  } else if (response.view_version() < old_version) {
    TARN_LOG(indexclient_logger, error) << "new_view_version is smaller than old_view_version, "
                                        << "this TARN cluster may re-deploy, client have to restart";
  }
  return common::Error();
}

common::Error QzMasterStub::GetAllSlotsView(int64_t, int64_t* view_version, int32_t* count,
                                    std::unordered_map<int32_t, std::string>& slots) {
  if (!router_) return common::Error(error::kKcCannotInitKvclientSuccess);
  // When the caller passes the router's own map there is nothing to copy; any other map is
  // overwritten as a whole.
  if (&slots != &router_->slot_server_map()) slots = router_->slot_server_map();
  *count = static_cast<int32_t>(slots.size());
  *view_version = router_->GetViewVersion();
  return common::Error();
}

common::Error QzMasterStub::GetSingleSlotView(int32_t slot, std::string* server) {
  if (!router_) return common::Error(-1);
  return common::Error(router_->GetServerBySlot(slot, server));
}

// ---- KsServerStub ----

common::Error KsServerStub::Init(const kv::kc::Options& options) {
  rpc::ChannelOptions rpc_options;
  rpc_options.connect_timeout_ms = options.manage_channel_option.connect_timeout_ms;
  rpc_options.timeout_ms = options.manage_channel_option.timeout_ms;
  rpc_channel_ = std::make_shared<rpc::Channel>();
  int rc = rpc_channel_->Init(addr_, &rpc_options);
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "Failed to init brpc channel, server=" << addr_;
    return common::Error(rc);
  }
  rpc::ChannelOptions stream_options = rpc_options;
  stream_options.protocol = "baidu_std";
  // A separate connection group keeps the stream channel from sharing connections with the request
  // channel, although both go to the same address.
  stream_options.connection_group = "stream_channel";
  stream_channel_ = std::make_shared<rpc::Channel>();
  rc = stream_channel_->Init(addr_, &stream_options);
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "Failed to init brpc stream channel, server=" << addr_;
    return common::Error(rc);
  }
  TARN_LOG(indexclient_logger, info) << " Data channel type is brpc";
  common::Error err = UpdateShardSubQueueMap();
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "Error update shard subqueue map, Message" << err.Message();
  }
  return err;
}

common::Error KsServerStub::UpdateShardSubQueueMap() {
  indexserverpb::ShardDiscoveryService_Stub stub(rpc_channel_.get());
  indexserverpb::ShardSubQueueRequest request;
  // Sends the version already held, which is -1 before the first map, so that any version from 0
  // up counts as newer below.
  request.set_view_version(shard_subqueue_map_version_);
  indexserverpb::ShardSubQueueResponse response;
  rpc::Controller cntl;
  stub.GetShardSubqueueMap(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    TARN_LOG(indexclient_logger, error) << "can't get shard subqueue. err: " << cntl.ErrorCode()
                                        << ", curr shard_subqueue_map_version: " << shard_subqueue_map_version_;
    TARN_LOG(indexclient_logger, error) << "can't get response from " << remote << " to " << local
                                        << " latency=" << cntl.latency_us() << "us";
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  TARN_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " latency=" << cntl.latency_us() << "us";
  const auto& header = response.header();
  if (header.err().code() != 0) {
    TARN_LOG(indexclient_logger, error) << "can't get slot sub queue. err: " << header.err().code()
                                        << ", curr shard_subqueue_map_version : " << shard_subqueue_map_version_;
    return common::Error(header.err().code(), header.err().msg().c_str());
  }
  TARN_LOG(indexclient_logger, info) << "get new slot_subqueue_map from indexserver. curr vesion:"
                                     << shard_subqueue_map_version_ << ", new vesion: " << header.view_version()
                                     << ", curr map: " << export_slot_subqueue_map();
  // An equal or older version leaves the map as it is and still returns success.
  if (header.view_version() > shard_subqueue_map_version_) {
    std::unordered_map<int32_t, uint32_t> map;
    if (static_cast<size_t>(response.shard_subqueue().size()) <= kMaxSubqueueMapSize) {
      for (const auto& entry : response.shard_subqueue()) map[entry.first] = entry.second;
      UpdateSlotSubqueue(map, header.view_version());
    } else {
      // An oversized answer empties the map but does not advance the version, so the next refresh
      // asks with the same version and can still take a map of valid size.
      slot_subqueue_map_.clear();
      TARN_LOG(indexclient_logger, error) << "Invalid new_map, size=" << response.shard_subqueue().size();
    }
  }
  return common::Error();
}

void KsServerStub::UpdateSlotSubqueue(const std::unordered_map<int32_t, uint32_t>& new_map, int64_t version) {
  slot_subqueue_map_.clear();
  // The limit is checked here as well because the method is public and can be called without the
  // check in UpdateShardSubQueueMap. The old map is already cleared at this point and the version
  // stays unchanged.
  if (new_map.size() > kMaxSubqueueMapSize) {
    TARN_LOG(indexclient_logger, error) << "Invalid new_map, size=" << new_map.size();
    return;
  }
  for (const auto& [slot, subqueue] : new_map) slot_subqueue_map_[slot] = static_cast<int32_t>(subqueue);
  shard_subqueue_map_version_ = version;
  TARN_LOG(indexclient_logger, info) << "update new map, curr version:" << version
                                     << ", map: " << export_slot_subqueue_map();
}

// Builds text for the logs, in the unspecified order of the hash map, so two dumps of the same map
// may differ. One entry with slot 3 on sub-queue 7 gives ", [seq: 1, slot_sn: 3, sub_queue: 7] ".
std::string KsServerStub::export_slot_subqueue_map() const {
  if (slot_subqueue_map_.size() > kMaxSubqueueMapSize) {
    TARN_LOG(indexclient_logger, error) << "Invalid curr_map, size=" << slot_subqueue_map_.size();
    return "";
  }
  std::ostringstream out;
  int seq = 1;
  for (const auto& [slot, subqueue] : slot_subqueue_map_) {
    out << ", [seq: " << seq++ << ", slot_sn: " << slot << ", sub_queue: " << subqueue << "] ";
  }
  return out.str();
}

// ---- TarnServiceStub ----

TarnServiceStub::TarnServiceStub()
    : timings_(GetTarnTimings()),
      clock_(timings_.clock != nullptr ? timings_.clock : common::Clock::Real()),
      task_queue_(kTaskQueueSize) {}

// Integer division drops the part below a millisecond: 2,500,900,000 ns becomes 2500.
int64_t TarnServiceStub::NowMs() const { return clock_->NowNs() / 1000000; }

void TarnServiceStub::ScheduleRefresh(std::chrono::milliseconds delay, std::function<void()> job) {
  std::weak_ptr<bool> alive = alive_;
  // The clock is offered the job first, and the timer gets it only when CallAfter returns false.
  // The lambda holds a copy of `job`, so the original is still intact for the move below.
  if (clock_->CallAfter(std::chrono::nanoseconds(delay).count(), [alive, job] {
        if (alive.lock()) job();
      })) {
    return;
  }
  // Needs an existing timer. Init creates it before the first periodic run, and
  // AsyncUpdateShardView returns early without one.
  timer_->DoExecuteAt("", 0, std::chrono::steady_clock::now() + delay, std::move(job));
}

TarnServiceStub::~TarnServiceStub() {
  // Joined before anything is torn down, because the timer's jobs hold a plain `this` and use the
  // stubs and maps.
  if (timer_) timer_->Join();
  Task* task = nullptr;
  // Queued tasks never run once the stub is gone; free them.
  while (task_queue_.pop(task)) delete task;
}

common::Error TarnServiceStub::LoadConfig() {
  Configs configs("kvclient");
  const std::string path = ProcessConfigPath();
  try {
    // Reading reports failure by exception. It is turned into an error code here, before any
    // option is assigned, so a failure leaves `options_` at its previous values.
    configs.ReadConfFile(path);
  } catch (const std::exception& e) {
    TARN_LOG(indexclient_logger, error) << "cannot read configuration file " << path << ": " << e.what();
    return common::Error(error::kKcCannotInitKvclientSuccess, ("cannot read configuration file " + path).c_str());
  }
  options_.qz_endpoints = configs.qz_addr_list;
  options_.poll_task_num = static_cast<int32_t>(configs.kc_poll_task_num);
  options_.connect_qz_max_retry_num = static_cast<int32_t>(configs.kc_connect_qz_max_retry_num);
  options_.max_inflight_io_num = static_cast<int32_t>(configs.kc_max_inflight_io_num);
  options_.max_inflight_io_bytes = static_cast<int32_t>(configs.kc_max_inflight_io_bytes);
  options_.io_timeout = configs.kc_io_timeout;
  options_.manage_channel_option.connect_timeout_ms = static_cast<int32_t>(configs.connect_timeout_ms);
  options_.manage_channel_option.timeout_ms = static_cast<int32_t>(configs.timeout_ms);
  TARN_LOG(indexclient_logger, info) << "option [ qz_endpoints: " << options_.qz_endpoints
                                     << ", poll task num: " << options_.poll_task_num
                                     << ", connect_qz_max_retry_num: " << options_.connect_qz_max_retry_num
                                     << ", max thread inflight io numbers : " << options_.max_inflight_io_num
                                     << ", max thread inflight io bytes : " << options_.max_inflight_io_bytes
                                     << ", io_timeout: " << options_.io_timeout;
  return common::Error();
}

common::Error TarnServiceStub::Init(const std::string& master) {
  TARN_LOG(indexclient_logger, info) << "Init tarn service stub, master:" << master;
  common::Error err = LoadConfig();
  if (!err.Ok()) return err;
  master_stub_ = std::make_unique<QzMasterStub>(timings_.clock);
  // Connects to the masters passed by the caller, not to the `qz_endpoints` just loaded. The
  // configuration must be read first because it supplies the channel time-outs.
  err = master_stub_->Init(master, options_.manage_channel_option);
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "Init master stub failed, message:" << err.Message();
    return err;
  }
  TARN_LOG(indexclient_logger, info) << "master stub initialised";
  // The first refresh runs on the calling thread before the timer exists, so a failure can be
  // returned to the caller and no second refresh can overlap it.
  err = UpdateShardView();
  if (!err.Ok()) return err;
  TARN_LOG(indexclient_logger, info) << "Uptate ShardView Successfully";
  timer_ = NewTimer();
  const int rc = timer_->Start();
  if (rc != 0) {
    TARN_LOG(indexclient_logger, error) << "Error Init Timer for TarnServiceStub code=" << rc;
    return common::Error(error::kKcCannotInitKvclientSuccess);
  }
  // Mainly starts the periodic chain. Its own refresh is refused when the one above began less
  // than the refresh spacing ago, which is 1 second by default.
  PeriodUpdateSlotView();
  return common::Error();
}

common::Error TarnServiceStub::UpdateShardView() {
  // The flag is tested here and set further down in a separate step, so the rule that refreshes
  // run on one thread must be kept. A refusal is reported as success.
  if (updating_.load()) {
    TARN_LOG(indexclient_logger, info) << "UpdateShardView task is already running";
    return common::Error();
  }
  const int64_t now = NowMs();
  const int64_t last = last_update_ms_.load();
  TARN_LOG(indexclient_logger, debug) << "last update time_ms=" << last << ", current=" << now;
  // Zero means no refresh has run yet. With a spacing of 1000 and a last start at 5000, a request
  // at 5600 is refused and one at 6000 runs.
  if (last != 0 && last + timings_.refresh_spacing.count() > now) {
    TARN_LOG_LIMIT(indexclient_logger, info, 1, 1)
        << "UpdateShardView refuse, The task is executing too frequently(once per second)";
    return common::Error();
  }
  // Records the start rather than the end, so a failed refresh also counts towards the spacing.
  last_update_ms_ = now;
  updating_.store(true);
  TARN_LOG(indexclient_logger, debug) << "Begin update shard view";
  // Taken before the router is updated, to tell afterwards whether the view changed. It is 0
  // before the first view, which the `old < 1` test below relies on.
  const int64_t old = master_stub_->view_version();
  common::Error err;
  for (;;) {
    err = master_stub_->InitTessaronChannel();
    if (err.Ok()) {
      err = master_stub_->UpdateRouter();
    } else {
      TARN_LOG(indexclient_logger, warning) << "InitTessaronChannel Failed, message:" << err.Message()
                                            << ", retry InitTessaronChannel, retry_num=" << retry_count_.load();
    }
    // `fetch_add` returns the value before the increment, so failures see 0, 1, 2 and 3 and the
    // loop ends on the fourth attempt. There is no pause between attempts; four fruitless searches
    // at the default time-out take about 2.2 seconds.
    if (err.Ok() || retry_count_.fetch_add(1) > 2) break;
  }
  retry_count_.store(0);
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "Update router Failed, message:" << err.Message();
    // Both exits after the flag was set must clear it, or every later refresh would be refused.
    updating_.store(false);
    return err;
  }
  const std::vector<std::string> servers = master_stub_->index_servers();
  TARN_LOG(indexclient_logger, info) << "Server list size = " << servers.size();
  bool new_stub = false;
  for (const std::string& address : servers) {
    auto found = server_stubs_.find(address);
    // A known server only gets its sub-queue map refreshed. A failure there is ignored, since its
    // channels remain usable and the old map stays.
    if (found != server_stubs_.end()) {
      (void)found->second->UpdateShardSubQueueMap();
      continue;
    }
    auto stub = std::make_shared<KsServerStub>(address);
    common::Error init = stub->Init(options_);
    if (!init.Ok()) {
      TARN_LOG(indexclient_logger, error) << "Init Server Stub failed: ret_code = " << init.Code()
                                          << " Message = " << init.Message();
      // The failed stub is dropped and not entered in the table, so the next refresh tries this
      // server again. The remaining servers are still handled, and the refresh as a whole returns
      // success.
      continue;
    }
    // Entered only after a complete Init, so other threads cannot reach a stub whose channels are
    // still being opened.
    server_stubs_.emplace(address, std::move(stub));
    new_stub = true;
  }
  // A server whose stub could not be built earlier gets its slots as soon as the stub exists (kept: by the
  // version rule alone its slots would stay without a stub, every key there failing, until the view changes).
  if (old < 1 || old != master_stub_->view_version() || (new_stub && unmapped_slots_ > 0)) {
    unmapped_slots_ = RebuildSlotStubs();
  } else {
    TARN_LOG(indexclient_logger, info) << "Needn't update. Shard view version is equal :" << old;
  }
  updating_.store(false);
  TARN_LOG(indexclient_logger, debug) << "End update slot view";
  return common::Error();
}

size_t TarnServiceStub::RebuildSlotStubs() {
  const router::ShardRouter* router = master_stub_->router();
  if (router == nullptr) return 0;
  const auto view = router->slot_server_map();
  size_t unmapped = 0;
  for (const auto& [slot, address] : view) {
    auto found = server_stubs_.find(address);
    if (found == server_stubs_.end()) {
      TARN_LOG(indexclient_logger, error) << "No Stub found for server " << address;
      // The view has moved this slot to a server without a stub. Erasing the entry makes look-ups
      // return an empty channel instead of the previous server's.
      slot_stubs_.Erase(slot);
      ++unmapped;
      continue;
    }
    // A slot its server still serves keeps the very same stub.
    const auto current = slot_stubs_.Find(slot);
    if (!current || *current != found->second) slot_stubs_.InsertOrAssign(slot, found->second);
  }
  // Slots that left the view keep their stubs: the keys written there are found on their last server
  // until a view gives the slot another one.
  return unmapped;
}

void TarnServiceStub::PeriodUpdateSlotView() {
  TARN_LOG(indexclient_logger, debug) << "Begin period update slot view";
  (void)UpdateShardView();
  // Scheduled after the refresh has finished and whatever its result, so one failure does not end
  // the chain. By default the next run starts 300,000 ms, or 5 minutes, after this one ended.
  ScheduleRefresh(timings_.refresh_period, [this] { PeriodUpdateSlotView(); });
}

void TarnServiceStub::AsyncUpdateShardView() {
  TARN_LOG(indexclient_logger, info) << "Handle AsyncUpdateShardView:";
  // Before Init has created the timer there is no thread to run the refresh on, so the request is
  // dropped.
  if (!timer_) return;
  // Requests inside the refresh spacing are refused when they run; the next stale answer after it asks
  // again.
  ScheduleRefresh(std::chrono::milliseconds(0), [this] { (void)UpdateShardView(); });
}

void TarnServiceStub::HandleIOError(int code) {
  // Codes arrive with either sign, so the absolute value is compared. Codes not listed say nothing
  // about the view and cause no refresh.
  switch (std::abs(code)) {
    case error::kCcConnectFail:
    case error::kKsSlotServerIsNotResponsibleForThisSubqueue:
    case error::kKsSlotServerSlotAlreadyClosed:
    case error::kKcKvclientSlotViewNotMatch:
    case error::kKcKvclientBrpcCntlFail:
    case error::kIdxIndexServerShardNotFound:
      TARN_LOG(indexclient_logger, info) << "Handle Io  async update indexview:" << code;
      AsyncUpdateShardView();
      break;
    default:
      break;
  }
}

int TarnServiceStub::Completion(int count) {
  int ran = 0;
  Task* task = nullptr;
  // The count is tested before the pop, so no task is taken off the queue without being run. With
  // three tasks queued and a count of 2, two run and one stays; a count of zero or less runs none.
  // Tasks queued by a running task can be picked up in the same call.
  while (ran < count && task_queue_.pop(task)) {
    task->fn();
    delete task;
    ++ran;
  }
  return ran;
}

std::shared_ptr<rpc::Channel> TarnServiceStub::GetRpcChannelBySlot(int slot) const {
  std::shared_ptr<rpc::Channel> channel;
  // The shared pointer is copied out, so the caller's channel stays alive even if a refresh points
  // the slot at another server meanwhile.
  slot_stubs_.IfContains(slot, [&](const std::shared_ptr<KsServerStub>& stub) { channel = stub->rpc_channel(); });
  return channel;
}

std::shared_ptr<rpc::Channel> TarnServiceStub::GetStreamChannelBySlot(int slot) const {
  std::shared_ptr<rpc::Channel> channel;
  // Same look-up as for the request channel, but it returns the channel of the stream connection
  // group. Two calls around a refresh may return channels of different servers, so a caller should
  // keep the pointer it got for the whole operation.
  slot_stubs_.IfContains(slot,
                         [&](const std::shared_ptr<KsServerStub>& stub) { channel = stub->stream_channel(); });
  return channel;
}

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
