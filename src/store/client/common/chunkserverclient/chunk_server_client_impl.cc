// The chunk-server client's engine: disk table, channels, request building, control operations and
// reply handlers; see chunk_server_client_impl.h.
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>

#include "common/assertion.h"
#include "common/buffer/iobuf.h"
#include "common/error.h"
#include "common/perf_clock.h"
#include "network/messages/chunk_io.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "rpc/controller.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// Compared by value throughout: SyncCall and the reply handlers take this result to mean that no
// reply was read, and then leave the map version alone.
constexpr int kConnectFail = -error::kCcConnectFail;
// Init copies this and the retry count into the channel options. Unlike the call timeout, neither
// can be set through ChunkClientOptions.
constexpr uint64_t kConnectTimeoutMs = 1000;
constexpr uint64_t kMaxRetry = 3;
constexpr int kWrongParameters = -error::kCcWrongParameters;
// Send failures are logged at most this often per call site and thread.
constexpr int64_t kSendFailLogIntervalS = 60;
constexpr uint64_t kSendFailLogCount = 10;

// The log id of every RPC call this client makes on a thread.
thread_local uint64_t cs_rpc_log_id_ = 0;

// A chunk server's r as this client's result: its negative. A peer that sends a negative r still
// yields a failure, never a positive number a caller could take for success or a count.
int FromChunkServerR(int32_t r) { return r > 0 ? -r : r; }

// The non-empty items of `text` split at `separator`.
std::vector<std::string> SplitItems(const char* text, char separator) {
  // Empty items vanish, so "a,,b," gives "a" and "b", and a null or empty text gives no items.
  // Callers can therefore judge an address list by the number of items alone.
  std::vector<std::string> items;
  if (text == nullptr) return items;
  const char* begin = text;
  // The terminator is handled inside the loop like a separator, so the last item is stored by the
  // same branch as the others before the loop ends.
  for (const char* p = text;; ++p) {
    if (*p == separator || *p == '\0') {
      if (p > begin) items.emplace_back(begin, p);
      if (*p == '\0') break;
      begin = p + 1;
    }
  }
  return items;
}

// Base 0 lets the prefix choose the notation: "12" is 12, "0x10" is 16 and "010" is 8. Text that
// does not start with a number gives 0.
uint32_t ParseSubQueue(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

}  // namespace

// A completion that takes its call off the client's list of calls in flight before it runs. A listed call
// may instead be given up (the teardown's last resort, RpcCallList::AbandonAll): its handler then runs at
// once with a failed controller of its own, and the call's real completion, whenever it comes, only frees
// its controller and its response. Whichever claims the call first decides; the object goes with the
// last of the two.
class ListedClosure : public google::protobuf::Closure {
 public:
  // Lists the call of `cntl` on the channel's client; before the call is issued.
  void List(CSChannel* channel, rpc::Controller* cntl) {
    // The closure takes its own share of the list, so a completion that comes after the client has
    // been destroyed still finds a live list to take itself off.
    calls_ = channel->calls;
    // The id is kept for Unlist. Listing must precede the issue: a completion that ran first would
    // remove nothing, and the later Add would leave a pointer to a deleted closure in the list.
    if (calls_ != nullptr) id_ = calls_->Add(cntl, this);
  }
  // Under the list's lock: gives the call up unless its completion has begun; true when it did.
  bool Claim() {
    // A failed exchange overwrites `pending` with the state it found, so it has to be a fresh
    // local. The exchange fails once the completion has begun, and also for a call that an earlier
    // AbandonAll has already claimed.
    int pending = kPending;
    if (!state_.compare_exchange_strong(pending, kAbandoned)) return false;
    // No gap opens between the exchange and this increment: a completion must pass Unlist, which
    // needs the lock held here, before it can release its reference. The object therefore cannot
    // go before the claim is counted.
    refs_.fetch_add(1);
    return true;
  }
  // After a successful Claim, on the claiming thread: the handler with a failed controller and an empty
  // response of its own (which the handler frees as it frees any), then the claim's reference goes.
  void FailNow() {
    // The call's own controller and response stay untouched, since the RPC may still be writing to
    // them. The handler sees Failed() on this one and reports connect fail without reading the
    // empty response.
    auto* failed = new rpc::Controller();
    failed->SetFailed(ECANCELED, "given up by the client's teardown");
    Handle(failed, new ::store::ChunkIOResponse());
    Release();
  }

  void Run() override {
    // Comes first: once off the list the call can no longer be claimed, and an AbandonAll that is
    // just walking the list makes this wait until its claims are made. The exchange below then
    // sees a settled state.
    Unlist();
    int pending = kPending;
    if (state_.compare_exchange_strong(pending, kCompleting)) {
      Handle(cntl_, response_);
    } else {
      // The claim won, so the handler has run or will run in FailNow, with other objects. Calling
      // it here as well would complete the call twice.
      delete cntl_;
      delete response_;
    }
    Release();
  }

 protected:
  ListedClosure(rpc::Controller* cntl, ::store::ChunkIOResponse* response) : cntl_(cntl), response_(response) {}
  ~ListedClosure() override = default;
  // Hands the controller and the response (to free) to the call's handler.
  virtual void Handle(rpc::Controller* cntl, ::store::ChunkIOResponse* response) = 0;

 private:
  // The state leaves kPending once, for one of the other two values, and never changes again. This
  // is what limits each call to one run of its handler.
  enum { kPending = 0, kCompleting = 1, kAbandoned = 2 };
  void Unlist() {
    if (calls_ != nullptr) calls_->Remove(id_);
  }
  void Release() {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // reference. A claimed call goes from 1 to 2; FailNow and Run then take one each, in either
    // order, and the later of the two deletes the object.
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  // Owned by the closure until Run either passes both on to the handler or deletes them after a
  // claim.
  rpc::Controller* const cntl_;
  ::store::ChunkIOResponse* const response_;
  std::shared_ptr<RpcCallList> calls_;
  // The RPC call id, which serves both as the key in the list and as the handle for cancelling.
  uint64_t id_ = 0;
  std::atomic<int> state_{kPending};
  std::atomic<int> refs_{1};  // the call's own, and a claim's
};

namespace {

// Issues one listed asynchronous DealChunkIORequest.
void IssueListed(CSChannel* channel, rpc::Controller* cntl, const ::store::ChunkIORequest& request,
                 ::store::ChunkIOResponse* response, ListedClosure* done) {
  // The completion may already run on another thread before DealChunkIORequest returns, so the
  // closure must be complete and listed by then, and neither `done` nor `cntl` may be touched
  // after the call.
  done->List(channel, cntl);
  channel->stub->DealChunkIORequest(cntl, &request, response, done);
}

// The carrier of one asynchronous call: it owns nothing but its bound values until it runs, then hands the
// controller and the response to the handler, which frees them.
template <typename Record, typename Callback>
class HandlerClosure : public ListedClosure {
 public:
  using Handler = void (*)(rpc::Controller*, ::store::ChunkIOResponse*, Callback, Record*, void*);
  // The record and the context are kept as plain pointers, so they have to outlive the call. The
  // callback is moved in and lives in the closure.
  HandlerClosure(Handler handler, rpc::Controller* cntl, ::store::ChunkIOResponse* response, Callback callback,
                 Record* record, void* context)
      : ListedClosure(cntl, response), handler_(handler), callback_(std::move(callback)), record_(record),
        context_(context) {}

 protected:
  void Handle(rpc::Controller* cntl, ::store::ChunkIOResponse* response) override {
    // The handler takes the callback by value and callback_ is const, so the handler works on a
    // copy while the closure keeps its own until it is deleted.
    handler_(cntl, response, callback_, record_, context_);
  }

 private:
  const Handler handler_;
  const Callback callback_;
  Record* const record_;
  void* const context_;
};

// Issues one asynchronous DealChunkIORequest; the handler completes it.
template <typename Record, typename Callback>
void IssueAsync(CSChannel* channel, const ::store::ChunkIORequest& request,
                typename HandlerClosure<Record, Callback>::Handler handler, Callback callback, Record* record,
                void* context) {
  // The controller and the response have to outlive this function, as the completion uses them
  // later. The closure created below takes both over.
  auto* cntl = new rpc::Controller();
  auto* response = new ::store::ChunkIOResponse();
  // The counter is thread-local and so needs no lock, but its values are unique only within one
  // thread. They serve the logs; the list of calls in flight uses the controller's call id
  // instead.
  cntl->set_log_id(cs_rpc_log_id_++);
  auto* done = new HandlerClosure<Record, Callback>(handler, cntl, response, std::move(callback), record, context);
  // The request is serialised before the call returns; a stack request is enough.
  IssueListed(channel, cntl, request, response, done);
}

// A closure around one function of the call's controller and response.
class RunOnceClosure : public ListedClosure {
 public:
  using Run = std::function<void(rpc::Controller*, ::store::ChunkIOResponse*)>;
  // Serves the appends, which build their controller with the payload attached before the closure
  // exists, whereas IssueAsync creates a bare controller of its own.
  RunOnceClosure(rpc::Controller* cntl, ::store::ChunkIOResponse* response, Run run)
      : ListedClosure(cntl, response), run_(std::move(run)) {}

 protected:
  void Handle(rpc::Controller* cntl, ::store::ChunkIOResponse* response) override { run_(cntl, response); }

 private:
  const Run run_;
};

// The controller of an append call: its log id, and data then meta copied into the request attachment.
rpc::Controller* NewAppendController(const common::IOSlice& data, const common::IOSlice& meta) {
  // The closure made from this controller takes it over. Data must go in before meta, since the
  // attachment has no mark between them and the request's data_length and meta_length tell where
  // to split: 4096 and 64 describe one attachment of 4160 bytes.
  auto* cntl = new rpc::Controller();
  cntl->set_log_id(cs_rpc_log_id_++);
  cntl->request_attachment().append(common::buffer::CopyToIOBuf(data));
  cntl->request_attachment().append(common::buffer::CopyToIOBuf(meta));
  return cntl;
}

// The bytes of one append as the network layer sends them: data, then meta, sharing their blocks.
common::IOSlice AppendSegments(const common::IOSlice& data, const common::IOSlice& meta) {
  common::IOSlice segments(data);
  segments.append(meta);
  return segments;
}

// An append's outcome record is shared by the completions of all its replicas, which may run at once.
void StoreRelaxed(uint64_t* field, uint64_t value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }

// The outcome of a finished call: -12308 when it failed in transport (the reply is not read), else the
// chunk server's r negated, or 0. Failures are logged with their text, the error and `suffix`; an r in
// `quiet_r` is not logged.
int JudgeReply(const rpc::Controller& cntl, const ::store::ChunkIOResponse& response, const char* fail_text,
               const char* r_text, const std::string& suffix = std::string(), int32_t quiet_r = 0) {
  // Asked before anything else because the response of a failed call may never have been filled,
  // and an r of 0 in it would then pass for success.
  if (cntl.Failed()) {
    TARN_LOG(chunkclient_logger, warning) << fail_text << cntl.ErrorText() << suffix;
    return kConnectFail;
  }
  if (response.r() == 0) return 0;
  const int ret = FromChunkServerR(response.r());
  // `quiet_r` is compared with the chunk server's own positive number, not with the negated
  // result, so callers pass the code without a minus sign. Its default of 0 never matches here, as
  // 0 has already returned. The result is the same either way; just the log line is left out.
  if (response.r() != quiet_r) TARN_LOG(chunkclient_logger, warning) << r_text << ret << suffix;
  return ret;
}

// One synchronous DealChunkIORequest: 0, -12308 (the reply is not read) or the chunk server's r
// negated; `cdmap_ver` is written whenever a reply came back.
int SyncCall(CSChannel* channel, const ::store::ChunkIORequest& request, ::store::ChunkIOResponse* response,
             const char* fail_text, const char* r_text, uint64_t* cdmap_ver) {
  // A stack controller will do because the call is made without a closure and blocks until it has
  // ended. Such a call is not in the list of calls in flight, so CancelAll and AbandonAll do not
  // reach it; the timeout in the channel options bounds the wait.
  rpc::Controller cntl;
  cntl.set_log_id(cs_rpc_log_id_++);
  channel->stub->DealChunkIORequest(&cntl, &request, response, nullptr);
  const int ret = JudgeReply(cntl, *response, fail_text, r_text);
  // Also written when the chunk server answered with an error, since that reply was read too.
  if (ret != kConnectFail) *cdmap_ver = response->cdmap_ver();
  return ret;
}

// The request has no field for attributes: sending ATTR without them would report success for a change
// the chunk server never saw, so a non-empty map is refused (-11003) and nothing is sent.
bool RefuseAttributes(const ChunkAttrMap& attrs, uint64_t chunk_id) {
  if (attrs.empty()) return false;
  TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_setattr :chunk attributes cannot be carried to the "
                                           "chunk server, nothing sent, chunk_id="
                                        << chunk_id << " attributes=" << attrs.size();
  return true;
}

}  // namespace

RdmaChannel::~RdmaChannel() {
  // The client is null when Open failed: the channel is then destroyed before it was given one.
  if (client) client->Close();
}

// Takes the second of exactly two items, or a single item as it stands: "data,control" gives
// "control" and "one" gives "one". With no items or more than two, `out` keeps its value, which
// callers use to retain an address they already know.
void ParseControlAddress(const char* list, std::string* out) {
  const std::vector<std::string> items = SplitItems(list, ',');
  if (items.size() == 2) {
    *out = items[1];
  } else if (items.size() == 1) {
    *out = items[0];
  }
}

// "host:7000@3" gives the address "host:7000" and sub-queue 3. Without a part after the '@' the
// sub-queue keeps the caller's value, and an empty text changes neither output, so callers set
// their defaults first.
void ParseDataAddress(const char* text, std::string* out, uint32_t* sub_queue) {
  const std::vector<std::string> parts = SplitItems(text, '@');
  if (parts.empty()) return;
  *out = parts[0];
  if (parts.size() >= 2) *sub_queue = ParseSubQueue(parts[1]);
}

ChunkServerClientImpl::ChunkServerClientImpl(int sub_queue) : sub_queue_(sub_queue) {
  cs_channels_.max_load_factor(1.0);
  rdma_channels_.max_load_factor(1.0);
  disks_.max_load_factor(1.0);
}

ChunkServerClientImpl::~ChunkServerClientImpl() {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  // The entries hold plain pointers into the two channel maps, so they go before the channels they
  // point to.
  disks_.clear();
  // Stubs go before their channels (member order of CSChannel makes the stub die first).
  cs_channels_.clear();
  for (auto& [address, channel] : rdma_channels_) {
    TARN_LOG(chunkclient_logger, debug) << " delete c=" << static_cast<const void*>(channel.get());
  }
  // Each channel's destructor closes its network client.
  rdma_channels_.clear();
  channel_options_.reset();
}

int ChunkServerClientImpl::Init(ChunkClientOptions* ccoptions) {
  TARN_ASSERT(ccoptions != nullptr);
  std::lock_guard<std::mutex> lock(init_mutex_);
  // A repeated Init ignores its options even if they differ from the first ones. Shutdown resets
  // the flag, after which Init takes new options again.
  if (inited_) {
    TARN_LOG(chunkclient_logger, info) << "csimpl already init ";
    return 0;
  }
  // Zero or a negative setting becomes 1 ms and a huge one INT32_MAX, so the narrowing to int32_t
  // for the channel options below cannot change the value.
  timeout_ms_ = static_cast<uint64_t>(std::clamp<int64_t>(ccoptions->cs_rpc_timeout_ms, 1, INT32_MAX));
  connect_timeout_ms_ = kConnectTimeoutMs;
  max_retry_ = kMaxRetry;
  auto options = std::make_unique<rpc::ChannelOptions>();
  options->protocol = "baidu_std";
  options->timeout_ms = static_cast<int32_t>(timeout_ms_);
  options->connect_timeout_ms = static_cast<int32_t>(connect_timeout_ms_);
  options->max_retry = static_cast<int>(max_retry_);
  {
    // CreateChannel reads the options under this mutex, so they are replaced under it too. It is
    // taken inside init_mutex_; code that needs both must keep this order.
    std::lock_guard<std::mutex> channels(channel_mutex_);
    channel_options_ = std::move(options);
  }
  inited_ = true;
  return 0;
}

// ---- RpcCallList ----

uint64_t RpcCallList::Add(rpc::Controller* cntl, ListedClosure* done) {
  // The id has to be read before the call is issued, and it is the value that rpc::CancelCall
  // takes later.
  const uint64_t id = cntl->call_id();
  std::lock_guard<std::mutex> lock(mu_);
  calls_.emplace(id, done);
  return id;
}

void RpcCallList::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing an id that is not listed does nothing.
  calls_.erase(id);
}

size_t RpcCallList::AbandonAll() {
  std::vector<ListedClosure*> claimed;
  {
    // A listed closure is alive while it is listed: its completion takes it off this list first.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, done] : calls_) {
      // A claimed closure stays in the list until its real completion removes it. A second
      // AbandonAll meets it again, but its Claim fails, so it is neither failed nor counted twice.
      if (done->Claim()) claimed.push_back(done);
    }
  }
  // Runs without the lock because the handlers call user callbacks, and a callback that issues a
  // new call would need the same mutex in Add. The reference taken by Claim keeps each closure
  // alive although its real completion may run meanwhile.
  for (ListedClosure* done : claimed) done->FailNow();
  return claimed.size();
}

size_t RpcCallList::CancelAll() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Collects ids and not closures: once the lock is released a call may complete and delete its
    // closure, while a number stays harmless to hold.
    for (const auto& entry : calls_) ids.push_back(entry.first);
  }
  // Not under mu_: each cancelled call's completion runs here and takes itself off the list.
  size_t cancelled = 0;
  // Adds up the calls that CancelCall reports as ended, so the total can be smaller than the
  // number of ids collected. AbandonAll is the step for what remains.
  for (uint64_t id : ids) cancelled += rpc::CancelCall(id) ? 1 : 0;
  return cancelled;
}

size_t ChunkServerClientImpl::CancelRpcCalls() { return rpc_calls_->CancelAll(); }

size_t ChunkServerClientImpl::AbandonRpcCalls() { return rpc_calls_->AbandonAll(); }

int ChunkServerClientImpl::Shutdown() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  // The disk table, the channels and the options stay until the destructor. This just allows Init
  // to run again.
  inited_ = false;
  return 0;
}

void ChunkServerClientImpl::GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) {
  address->disk_id = shard.vdisk_id;
  address->shard_idx = shard.shard_idx;
  // Cleared first because ParseControlAddress leaves its output alone when the list names no
  // control address; a reused `address` would otherwise keep its former server.
  address->addr.clear();
  ParseControlAddress(shard.io_address == nullptr ? nullptr : shard.io_address->c_str(), &address->addr);
  // Control calls go by RPC and use no peer sub-queue. Like the data form below, this leaves
  // shard_ver to the caller.
  address->sub_queue_id = 0;
}

void ChunkServerClientImpl::GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* address) {
  address->disk_id = shard.vdisk_id;
  address->shard_idx = shard.shard_idx;
  const std::vector<std::string> items =
      SplitItems(shard.io_address == nullptr ? nullptr : shard.io_address->c_str(), ',');
  // The first item is the data address. Without any item, addr and sub_queue_id keep what the
  // caller had put there, and an item without '@' leaves the sub-queue alone.
  if (!items.empty()) ParseDataAddress(items[0].c_str(), &address->addr, &address->sub_queue_id);
  TARN_LOG(chunkclient_logger, trace) << " DiskLocalAddress disk_id=" << shard.vdisk_id
                                      << " addr=" << (shard.io_address == nullptr ? "" : *shard.io_address);
}

void ChunkServerClientImpl::NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* cdmap) {
  // A response that carries no set of disks changes nothing, so the addresses already known stay
  // in use.
  if (cdmap == nullptr || !cdmap->has_cdmap() || !cdmap->cdmap().has_vdisks_set()) return;
  // Adds and updates only: a disk missing from the new map keeps its entry and its channels, and
  // calls for it still go to the last address known.
  for (const ::store::VDiskInfo& vdisk : cdmap->cdmap().vdisks_set().vdisks_set()) {
    const std::vector<std::string> items = SplitItems(vdisk.io_address().c_str(), ',');
    std::string data_addr;
    uint32_t sub_queue_id = 0;
    if (!items.empty()) ParseDataAddress(items[0].c_str(), &data_addr, &sub_queue_id);
    // Kept: a disk without a data address (the map always carries one) is skipped: it would name no server.
    if (data_addr.empty()) {
      TARN_LOG(chunkclient_logger, warning) << "cdmap vdisk without a data address skipped, disk_id="
                                            << vdisk.vdisk_id() << " io_address=\"" << vdisk.io_address() << "\"";
      continue;
    }
    auto it = disks_.find(vdisk.vdisk_id());
    if (it == disks_.end()) {
      DiskAddressInfo info;
      // If the list names no control address, cntl_addr stays empty, and CreateChannel later
      // refuses it. Opening no channel here keeps the refresh cheap; the lookups create one at the
      // first call for the disk.
      ParseControlAddress(vdisk.io_address().c_str(), &info.cntl_addr);
      info.data_addr = data_addr;
      info.sub_queue_id = sub_queue_id;
      TARN_LOG(chunkclient_logger, debug) << " disk_id=" << vdisk.vdisk_id() << " cntl_addr=" << info.cntl_addr
                                          << " data_addr=" << data_addr << " sub_queue_id=" << sub_queue_id;
      disks_.emplace(vdisk.vdisk_id(), std::move(info));
      continue;
    }
    DiskAddressInfo& info = it->second;
    // A list that names no control address (none, or three items and more) leaves the known one.
    std::string cntl_addr = info.cntl_addr;
    ParseControlAddress(vdisk.io_address().c_str(), &cntl_addr);
    if (info.cntl_addr != cntl_addr) {
      info.cntl_addr = cntl_addr;
      // Just the entry's pointer is dropped. The old channel stays in cs_channels_, where other
      // disks at that address may still use it. If a disk moves from server A to B, its next call
      // opens or finds B's channel, and a move back to A finds the old one again.
      info.cs_channel = nullptr;
    }
    if (info.data_addr != data_addr) {
      info.data_addr = data_addr;
      // The same rule for the RDMA side: the next lookup resolves the new data address, and the
      // former channel stays open in its map.
      info.rdma_channel = nullptr;
    }
    // A changed sub-queue needs no new channel, because the peer's sub-queue is passed with each
    // Send.
    info.sub_queue_id = sub_queue_id;
  }
}

const DiskAddressInfo* ChunkServerClientImpl::FindDisk(uint32_t disk_id) const {
  auto it = disks_.find(disk_id);
  return it == disks_.end() ? nullptr : &it->second;
}

// Keeps one channel per address, so ten disks behind one chunk server share a single connection
// setup and stub. `out` may be null for a caller that just wants the channel to exist.
int ChunkServerClientImpl::CreateChannel(const std::string& address, CSChannel** out) {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  auto it = cs_channels_.find(address);
  if (it != cs_channels_.end()) {
    if (out != nullptr) *out = it->second.get();
    return 0;
  }
  auto channel = std::make_unique<CSChannel>();
  channel->channel = std::make_unique<rpc::Channel>();
  // Without Init there are no options; an empty address has no server to call.
  if (channel_options_ == nullptr || address.empty() ||
      channel->channel->Init(address.c_str(), "", channel_options_.get()) != 0) {
    TARN_LOG(chunkclient_logger, warning) << "csbrpc_init :csbrpc init failed, csaddr=" << address;
    // Nothing has been put into the map at this point, so the half-built channel is freed and the
    // next call for the address tries again.
    return kConnectFail;
  }
  channel->stub = std::make_unique<::store::ChunkServerService_Stub>(channel->channel.get());
  // Each channel carries the client's shared list, through which ListedClosure finds where to
  // enter its call.
  channel->calls = rpc_calls_;
  // Taken before the move. The object itself stays where it is when the map grows, so the pointers
  // cached in the disk entries remain valid until the maps are cleared.
  CSChannel* raw = channel.get();
  cs_channels_.emplace(address, std::move(channel));
  ++channel_count_;
  if (out != nullptr) *out = raw;
  return 0;
}

// Resolves in two steps: the disk's entry gives a cached channel or a control address, and the
// address gives a channel that may be shared. The disk table is read without a lock, so this
// belongs on the owner's working thread.
CSChannel* ChunkServerClientImpl::GetOrCreateCSChannel(uint32_t disk_id) {
  // The map is outside input: a disk it never named has no channel (the callers answer -12308).
  auto it = disks_.find(disk_id);
  if (it == disks_.end()) return nullptr;
  DiskAddressInfo& info = it->second;
  TARN_LOG(chunkclient_logger, debug) << " disk id=" << disk_id << " cntl_addr=" << info.cntl_addr
                                      << " cs_channel=" << static_cast<const void*>(info.cs_channel);
  // The shortcut for the usual call: no lock and no lookup by address. NotifyCDMapChanged nulls
  // the pointer when the control address changes, which is what keeps it right.
  if (info.cs_channel != nullptr) return info.cs_channel;
  CSChannel* channel = nullptr;
  if (CreateChannel(info.cntl_addr, &channel) != 0) {
    TARN_LOG(chunkclient_logger, warning) << " CreateChannel failed address=" << info.cntl_addr;
    return nullptr;
  }
  info.cs_channel = channel;
  return channel;
}

// Does not consult the disk table, so it also reaches a server that no distribution map has named.
CSChannel* ChunkServerClientImpl::ChannelOfAddress(const std::string& address) {
  CSChannel* channel = nullptr;
  return CreateChannel(address, &channel) == 0 ? channel : nullptr;
}

int ChunkServerClientImpl::GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out) {
  auto it = rdma_channels_.find(address);
  if (it != rdma_channels_.end()) {
    *out = it->second.get();
    return 0;
  }
  auto channel = std::make_unique<RdmaChannel>();
  // Read when a channel is opened, so a later change of these options applies to channels opened
  // afterwards and not to those already in the map.
  const ChunkClientOptions* options = ChunkClientOptions::GetInstance();
  network::IoChannelOption option;
  option.conn_type = options->conn_type;
  option.net_type = options->channel_transport_type;
  option.rdma_mode = options->rdma_transport_mode;
  auto client = std::make_unique<network::ProtocolClient>(sub_queue_);
  TARN_LOG(chunkclient_logger, debug) << " rdma client begin open csaddr=" << address << " sub_queue=" << sub_queue_
                                      << " ep_type=" << option.conn_type
                                      << " c=" << static_cast<const void*>(channel.get());
  // The channel receives its client and its place in the map only after Open has succeeded. On
  // failure both objects are freed here, and the next request for the address opens afresh.
  const common::Error opened = client->Open(address, option);
  if (!opened.Ok()) {
    TARN_LOG(chunkclient_logger, warning) << " rdma open failed ret=" << opened << "endpoint=" << address;
    return kConnectFail;
  }
  channel->client = std::move(client);
  RdmaChannel* raw = channel.get();
  rdma_channels_.emplace(address, std::move(channel));
  *out = raw;
  return 0;
}

// `sub_queue_id` receives the peer's sub-queue and is written only when a channel is returned. It
// differs from sub_queue_, this client's own, on which the connection is opened.
RdmaChannel* ChunkServerClientImpl::GetOrCreateRdmaChannel(uint32_t disk_id, uint32_t* sub_queue_id) {
  auto it = disks_.find(disk_id);
  if (it == disks_.end()) {
    TARN_LOG(chunkclient_logger, warning) << " disk_id=" << disk_id
                                          << "not found in cdmap, amazing, cdmap may error";
    return nullptr;
  }
  DiskAddressInfo& info = it->second;
  if (info.rdma_channel == nullptr) {
    RdmaChannel* channel = nullptr;
    if (GetOrCreateRdmaChannel(info.data_addr, &channel) != 0) {
      TARN_LOG(chunkclient_logger, warning) << " CreateChannel failed address=" << info.data_addr;
      return nullptr;
    }
    info.rdma_channel = channel;
  }
  *sub_queue_id = info.sub_queue_id;
  return info.rdma_channel;
}

// Builds the RPC form of a plain read or an EC append. The replica append and the sparse read have
// request types of their own and are built elsewhere, so a new message field may have to be set in
// those places and in the RDMA senders too.
int ChunkServerClientImpl::CreateIORequest(::store::ChunkIORequest* out, SingleChunkIORequest* iorequest) const {
  TARN_ASSERT(iorequest != nullptr);
  TARN_ASSERT(iorequest->GetOp() == OP_READ || iorequest->GetOp() == OP_APPEND);
  out->set_chunk_id(iorequest->chunk_id);
  if (iorequest->GetOp() == OP_READ) {
    // The table is indexed by kind of operation: entry 0 is the plain read, 1 the append and 2 the
    // sparse read.
    out->set_type(static_cast<::store::ChunkIORequestType>(op_type_table_[0]));
    out->set_is_decode_in_ec(iorequest->IsDecodeInEC());
  } else {
    out->set_type(static_cast<::store::ChunkIORequestType>(op_type_table_[1]));
  }
  out->set_disk_id(static_cast<uint32_t>(iorequest->address.disk_id));
  out->set_offset(iorequest->offset);
  out->set_data_length(iorequest->GetDataLength());
  out->set_is_client(true);
  out->set_shard_ver(iorequest->address.shard_ver);
  out->set_io_flag(iorequest->io_flag);
  if (iorequest->GetOp() == OP_APPEND) {
    // The append sends both buffers whole as one attachment, and these lengths alone say where
    // data ends and meta begins. A mismatch would shift that border, so it stops here.
    TARN_ASSERT(iorequest->GetWritebuff()->size() == iorequest->GetDataLength());
    if (iorequest->GetMetaLength() != 0) {
      TARN_ASSERT(iorequest->GetWritemeta()->size() == iorequest->GetMetaLength());
    }
  }
  out->set_meta_length(iorequest->GetMetaLength());
  out->mutable_lc()->set_chunk_size(iorequest->logical_chunk_size);
  out->mutable_lc()->set_shard_idx(iorequest->GetShardIndex());
  // The extent fields go out for request type 3 only, the same test by which the RDMA messages set
  // has_tx_.
  if (iorequest->GetReqType() == 3) {
    out->mutable_tx()->set_chunk_offset(iorequest->GetExtentChunkOffset());
    out->mutable_tx()->set_length(iorequest->GetExtentLength());
  }
  return 0;
}

// One builder serves the four control operations. The fields are copied for each of them, whether
// it uses them or not; for a seal, data_length holds the length to seal at.
int ChunkServerClientImpl::CreateOPRequest(::store::ChunkIORequest* out, SingleChunkEventRequest* iorequest) const {
  TARN_ASSERT(iorequest != nullptr);
  out->set_chunk_id(iorequest->chunk_id);
  out->set_disk_id(static_cast<uint32_t>(iorequest->address.disk_id));
  out->set_offset(iorequest->offset);
  out->set_data_length(iorequest->GetDataLength());
  out->set_meta_length(iorequest->GetMetaLength());
  out->set_is_client(true);
  out->set_shard_ver(iorequest->address.shard_ver);
  out->mutable_lc()->set_shard_idx(iorequest->GetShardIndex());
  switch (iorequest->GetOp()) {
    case Chunk_Delete:
      out->set_type(::store::PURGE);
      break;
    case Chunk_Seal:
      out->set_type(::store::SEAL);
      break;
    case Chunk_Query:
      out->set_type(::store::QUERY);
      break;
    case Chunk_Attr:
      out->set_type(::store::ATTR);
      break;
    default:
      // A string literal negated is false, so this assertion fires for an unknown operation and
      // shows the text. A new control operation needs its own case above.
      TARN_ASSERT(!"upexpect optype");
  }
  return 0;
}

int ChunkServerClientImpl::CreateSparseIORequest(::store::ChunkIORequest* out, SparseChunkIORequest* request) const {
  TARN_ASSERT(request != nullptr);
  out->set_chunk_id(request->chunk_id);
  out->set_type(static_cast<::store::ChunkIORequestType>(op_type_table_[2]));
  out->set_is_decode_in_ec(request->decode_in_ec != 0);
  out->set_disk_id(static_cast<uint32_t>(request->address.disk_id));
  out->set_is_client(true);
  out->set_shard_ver(request->address.shard_ver);
  out->set_io_flag(request->io_flag);
  // Each pair becomes one segment, in the order of the list: (0, 4096) and (16384, 4096) give two
  // entries. They take the place of the single offset and data length of a plain read.
  for (const auto& [offset, length] : request->segments) {
    ::store::ReadSegment* segment = out->add_read_segs();
    segment->set_offset(offset);
    segment->set_length(length);
  }
  out->mutable_lc()->set_shard_idx(request->shard_id);
  return 0;
}

// The common start of the control calls: check the operation, find the channel, build the message.
// A null result means that nothing was built and nothing may be sent; callers turn it into connect
// fail.
CSChannel* ChunkServerClientImpl::PrepareControl(SingleChunkIORequest* chunkrequest, uint32_t op,
                                                ::store::ChunkIORequest* request) {
  TARN_ASSERT(chunkrequest != nullptr);
  TARN_ASSERT(chunkrequest->GetOp() == op);
  // Delete, seal and query reach the shard's disk; the attribute calls name their server by address.
  CSChannel* channel = op == Chunk_Attr ? ChannelOfAddress(chunkrequest->address.addr)
                                        : GetOrCreateCSChannel(static_cast<uint32_t>(chunkrequest->address.disk_id));
  // Built only when there is a channel to send it on, and before returning, so the caller's stack
  // request is no longer needed once the message exists.
  if (channel != nullptr) CreateOPRequest(request, chunkrequest);
  return channel;
}

int ChunkServerClientImpl::DeleteChunk(SingleChunkIORequest* chunkrequest) {
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Delete, &request);
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIOResponse response;
  // The version lands in the request, from where ChunkServerClient copies it to its caller.
  return SyncCall(channel, request, &response, "cs_clientimpl_delete :Fail to send ChunkEventRequest, ",
                  "cs_clientimpl_delete :delete failed, errorcode= ", &chunkrequest->cdmap_ver);
}

int ChunkServerClientImpl::SealChunk(SingleChunkIORequest* chunkrequest) {
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Seal, &request);
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIOResponse response;
  return SyncCall(channel, request, &response, "cs_clientimpl_seal :Fail to send ChunkEventRequest, ",
                  "cs_clientimpl_seal :seal failed, errorcode= ", &chunkrequest->cdmap_ver);
}

int ChunkServerClientImpl::QueryChunk(SingleChunkIORequest* chunkrequest, ChunkInfo* info) {
  TARN_ASSERT(info != nullptr);
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Query, &request);
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIOResponse response;
  const int ret = SyncCall(channel, request, &response, "cs_clientimpl_query :Fail to send ChunkEventRequest, ",
                           "cs_clientimpl_query :query failed, errorcode= ", &chunkrequest->cdmap_ver);
  // Three outcomes: without a reply `info` is untouched, an error answer sets the chunk id alone,
  // and success adds length and seal state.
  if (ret == kConnectFail) return ret;
  info->chunk_id = chunkrequest->chunk_id;
  if (ret == 0) {
    // The length comes from the reply's lc part and is 0 when the reply has none.
    info->length = response.has_lc() ? response.lc().chunk_size() : 0;
    info->is_sealed = response.is_sealed();
  }
  return ret;
}

int ChunkServerClientImpl::SetChunkAttr(SingleChunkIORequest* chunkrequest, const ChunkAttrMap& attrs) {
  TARN_ASSERT(chunkrequest != nullptr);
  // Decided before the channel is looked up, so a refused call does not even open a connection.
  if (RefuseAttributes(attrs, chunkrequest->chunk_id)) return -error::kIDontSupport;
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Attr, &request);
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIOResponse response;
  return SyncCall(channel, request, &response, "cs_clientimpl_setattr :Fail to send ChunkEventRequest, ",
                  "cs_clientimpl_setattr :setattr failed, errorcode= ", &chunkrequest->cdmap_ver);
}

int ChunkServerClientImpl::AioDeleteChunk(SingleChunkDeleteRequest* record, SingleChunkIORequest* chunkrequest,
                                          DeleteChunkCallback callback, void* context) {
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Delete, &request);
  if (channel == nullptr) return kConnectFail;
  // From here the outcome arrives through the callback alone. The 0 returned below says that the
  // call was issued, not that the chunk was deleted.
  IssueAsync<SingleChunkDeleteRequest, DeleteChunkCallback>(channel, request, &HandleAioDelete, std::move(callback),
                                                            record, context);
  return 0;
}

int ChunkServerClientImpl::AioSealChunk(SingleChunkSealRequest* record, SingleChunkIORequest* chunkrequest,
                                        SealChunkCallback callback, void* context) {
  return AioSealChunkWithBrpc(record, chunkrequest, std::move(callback), context);
}

int ChunkServerClientImpl::AioSealChunkWithBrpc(SingleChunkSealRequest* record, SingleChunkIORequest* chunkrequest,
                                                SealChunkCallback callback, void* context) {
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Seal, &request);
  if (channel == nullptr) return kConnectFail;
  IssueAsync<SingleChunkSealRequest, SealChunkCallback>(channel, request, &HandleAioSeal, std::move(callback),
                                                        record, context);
  return 0;
}

int ChunkServerClientImpl::AioQueryChunk(SingleChunkQueryRequest* record, SingleChunkIORequest* chunkrequest,
                                         QueryChunkCallback callback, void* context) {
  return AioQueryChunkWithBrpc(record, chunkrequest, std::move(callback), context);
}

int ChunkServerClientImpl::AioQueryChunkWithBrpc(SingleChunkQueryRequest* record,
                                                 SingleChunkIORequest* chunkrequest, QueryChunkCallback callback,
                                                 void* context) {
  TARN_ASSERT(chunkrequest != nullptr);
  TARN_LOG(chunkclient_logger, debug) << " chunkid=" << chunkrequest->chunk_id
                                      << " diskid=" << chunkrequest->address.disk_id
                                      << " csaddr=" << chunkrequest->address.addr;
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Query, &request);
  if (channel == nullptr) return kConnectFail;
  IssueAsync<SingleChunkQueryRequest, QueryChunkCallback>(channel, request, &HandleAioQuery, std::move(callback),
                                                          record, context);
  return 0;
}

int ChunkServerClientImpl::AioSetChunkAttr(SingleChunkIORequest* chunkrequest, const ChunkAttrMap& attrs,
                                           SetChunkAttrCallback callback, void* context) {
  TARN_ASSERT(chunkrequest != nullptr);
  // Takes ownership at once, so that the refusal and the missing channel free the request on their
  // early returns.
  std::unique_ptr<SingleChunkIORequest> owned(chunkrequest);
  if (RefuseAttributes(attrs, chunkrequest->chunk_id)) return -error::kIDontSupport;
  ::store::ChunkIORequest request;
  CSChannel* channel = PrepareControl(chunkrequest, Chunk_Attr, &request);
  if (channel == nullptr) return kConnectFail;
  // release() passes the request on to the completion, where HandleAioAttr deletes it. Without it
  // the request would be freed on return while the call is still in flight.
  IssueAsync<SingleChunkIORequest, SetChunkAttrCallback>(channel, request, &HandleAioAttr, std::move(callback),
                                                         owned.release(), context);
  return 0;
}

bool ChunkServerClientImpl::RdmaPriorityFits(uint32_t priority, uint64_t chunk_id, uint32_t shard_index) const {
  // 255 is still accepted and 256 is refused.
  if (priority <= UINT8_MAX) return true;
  TARN_LOG(chunkclient_logger, warning) << "chunk io priority out of range, nothing sent, priority=" << priority
                                        << " chunk_id=" << chunk_id << " shard_id=" << shard_index;
  return false;
}

void ChunkServerClientImpl::AddReadSample(uint64_t start_ns) {
  const uint64_t now = common::PerfClock::FioNow();
  // One second is used for both adds, so a sample's time and its count land in the same slot and
  // leave the window together. Reading the clock for each could split them at a second's edge.
  const uint32_t second = SecondWindow::NowSecond();
  // The subtraction is unsigned, so a start that is not before `now` is taken as 0 instead of
  // wrapping to a huge number. A start of 1000 and a now of 1600 add 600.
  read_latency_sum_.Add(now > start_ns ? now - start_ns : 0, second);
  read_latency_count_.Add(1, second);
}

void ChunkServerClientImpl::AddAppendSample(uint64_t start_ns) {
  const uint64_t now = common::PerfClock::FioNow();
  const uint32_t second = SecondWindow::NowSecond();
  append_latency_sum_.Add(now > start_ns ? now - start_ns : 0, second);
  append_latency_count_.Add(1, second);
}

int ChunkServerClientImpl::AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                        void* argument) {
  // Looked up at each read, so the transport follows the current option and is not fixed when the
  // client is created.
  if (ChunkClientOptions::GetInstance()->use_brpc) return AioReadChunkWithBrpc(iorequest, std::move(callback), argument);
  return AioReadChunkWithRDMA(iorequest, std::move(callback), argument);
}

int ChunkServerClientImpl::AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                                void* argument) {
  TARN_ASSERT(iorequest != nullptr);
  const uint64_t t0 = common::PerfClock::FioNow();
  // Checked before anything is looked up or built: the header's setter would end the process.
  if (!RdmaPriorityFits(iorequest->priority, iorequest->chunk_id, iorequest->shard_index)) return kWrongParameters;
  uint32_t peer_sub_queue = 0;
  RdmaChannel* channel = GetOrCreateRdmaChannel(static_cast<uint32_t>(iorequest->address.disk_id), &peer_sub_queue);
  if (channel == nullptr) return kConnectFail;
  const int msg_priority = static_cast<int>(iorequest->priority);
  const int channel_priority = network::GetChannelPriority(msg_priority);

  // Collects what the completion will need and goes along with the Send. After a successful Send
  // it belongs to the receiving side and must not be touched here; after a failed one it is
  // deleted below.
  auto* ctx = new AioReadIORequestContext();
  ctx->rdma_channel_ = channel->client.get();
  ctx->is_ec_ = iorequest->GetReqType() != 1;
  ctx->user_arg_ = argument;
  ctx->request_ = iorequest;
  ctx->callback_ = std::move(callback);
  TARN_LOG(chunkclient_logger, debug) << "ctx=" << static_cast<const void*>(ctx) << " chunk_id=" << iorequest->chunk_id
                                      << " shard_idx=" << iorequest->shard_index << " off=" << iorequest->offset
                                      << " type=" << ctx->type_ << " length=" << iorequest->data_length
                                      << " meta_length=" << iorequest->meta_length << " msg priority=" << msg_priority
                                      << " channel priority=" << channel_priority;

  network::ChunkIORequestMsg msg = network::MakeChunkIORequest(msg_priority, sub_queue_);
  const uint32_t req_type = iorequest->GetReqType();
  msg.io_type_ = network::kChunkIORead;
  msg.chunk_id_ = iorequest->chunk_id;
  msg.disk_id_ = static_cast<uint32_t>(iorequest->address.disk_id);
  msg.offset_ = iorequest->offset;
  msg.data_length_ = iorequest->data_length;
  msg.meta_length_ = iorequest->meta_length;
  msg.reserved_ = 0;
  // Request type 1 is sent without the lc part, the same test that clears is_ec_ above. The lc and
  // tx values are filled in regardless, and the has_ flags say whether they count.
  msg.has_lc_ = req_type != 1 ? 1 : 0;
  msg.lc_chunk_size_ = iorequest->logical_chunk_size;
  msg.lc_shard_idx_ = iorequest->shard_index;
  msg.shard_ver_ = iorequest->address.shard_ver;
  msg.has_tx_ = req_type == 3 ? 1 : 0;
  msg.tx_chunk_offset_ = iorequest->GetExtentChunkOffset();
  msg.tx_length_ = iorequest->GetExtentLength();
  msg.decode_in_ec_ = iorequest->IsDecodeInEC() ? 1 : 0;
  msg.io_flag_ = iorequest->io_flag;

  // The message struct itself is sent as raw bytes, so its layout is the wire format. A read has
  // no payload, hence the empty slice passed to Send.
  const iovec header{&msg, sizeof(msg)};
  const common::Error sent =
      channel->client->Send(channel_priority, static_cast<int>(peer_sub_queue), header, common::IOSlice(), ctx);
  if (!sent.Ok()) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, kSendFailLogIntervalS, kSendFailLogCount)
        << "rdma_client send failed, r=" << sent << ", chunk_id=" << iorequest->chunk_id
        << ", shard_id=" << iorequest->shard_index;
    // The context was not taken over, and the request's callback goes with it uncalled; the return
    // value is the only report of the failure.
    delete ctx;
    return kConnectFail;
  }
  iorequest->send_time_ns = t0;
  // Covers the whole path from entry through channel lookup and building up to the return of Send.
  // The RPC read takes its sample before issuing. A failed send adds none.
  AddReadSample(t0);
  return 0;
}

int ChunkServerClientImpl::AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                                void* argument) {
  const uint64_t t0 = common::PerfClock::FioNow();
  TARN_ASSERT(iorequest != nullptr);
  TARN_ASSERT(iorequest->GetOp() == OP_READ);
  CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->address.disk_id));
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIORequest request;
  CreateIORequest(&request, iorequest);
  // Taken before the issue, so the sample holds the lookup and the building but none of the call.
  // After IssueAsync the request is not touched again either, since its callback may already have
  // run on another thread.
  AddReadSample(t0);
  IssueAsync<SingleChunkIORequest, ReadChunkCallback>(channel, request, &HandleAioRead, std::move(callback),
                                                      iorequest, argument);
  return 0;
}

int ChunkServerClientImpl::AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                                      SparseReadChunkCallback callback, void* argument) {
  const uint64_t t0 = common::PerfClock::FioNow();
  TARN_ASSERT(iorequest != nullptr);
  CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(iorequest->address.disk_id));
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIORequest request;
  CreateSparseIORequest(&request, iorequest);
  AddReadSample(t0);
  // The reply goes to a handler of its own, because the sparse request stores its result, buffers
  // and extent length in different fields from the plain read.
  IssueAsync<SparseChunkIORequest, SparseReadChunkCallback>(channel, request, &HandleAioSparseRead,
                                                            std::move(callback), iorequest, argument);
  return 0;
}

// Called once per replica with the same request and another target. What differs between replicas,
// such as disk, address and shard version, is therefore taken from `target` and kept in the
// context, never written to the shared request.
int ChunkServerClientImpl::SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                                         const common::IOSlice& data, const common::IOSlice& meta,
                                                         const LocalDiskAddress& target) {
  TARN_ASSERT(replica_req != nullptr);
  const uint64_t t0 = common::PerfClock::FioNow();
  if (!RdmaPriorityFits(replica_req->priority, replica_req->chunk_id, replica_req->shard_index)) {
    return kWrongParameters;
  }
  uint32_t peer_sub_queue = 0;
  RdmaChannel* channel = GetOrCreateRdmaChannel(static_cast<uint32_t>(target.disk_id), &peer_sub_queue);
  if (channel == nullptr) return kConnectFail;
  const int msg_priority = static_cast<int>(replica_req->priority);
  const int channel_priority = network::GetChannelPriority(msg_priority);

  auto* ctx = new AioAppendIORequestContext();
  ctx->rdma_channel_ = channel->client.get();
  ctx->address_ = target.addr;
  ctx->disk_id_ = static_cast<uint32_t>(target.disk_id);
  ctx->request_ = replica_req;

  network::ChunkIORequestMsg msg = network::MakeChunkIORequest(msg_priority, sub_queue_);
  msg.io_type_ = network::kChunkIOAppend;
  msg.chunk_id_ = replica_req->chunk_id;
  msg.disk_id_ = static_cast<uint32_t>(target.disk_id);
  msg.offset_ = replica_req->offset;
  msg.data_length_ = replica_req->data_length;
  msg.meta_length_ = replica_req->meta_length;
  // Appends always carry the lc part, whereas a read leaves it out for request type 1.
  msg.has_lc_ = 1;
  msg.lc_chunk_size_ = replica_req->logical_chunk_size;
  msg.lc_shard_idx_ = replica_req->shard_index;
  msg.shard_ver_ = target.shard_ver;
  msg.io_flag_ = replica_req->io_flag;

  // The slice shares the caller's blocks instead of copying them, unlike the RPC append, which
  // copies both into its attachment.
  const common::IOSlice segments = AppendSegments(data, meta);
  const iovec header{&msg, sizeof(msg)};
  const common::Error sent =
      channel->client->Send(channel_priority, static_cast<int>(peer_sub_queue), header, segments, ctx);
  if (!sent.Ok()) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, kSendFailLogIntervalS, kSendFailLogCount)
        << " Send Write Request Failed, r=" << sent << ", chunk_id=" << replica_req->chunk_id;
    // Frees this replica's context alone. Sends already made to other replicas are not affected
    // and still complete.
    delete ctx;
    return kConnectFail;
  }
  TARN_LOG(chunkclient_logger, debug) << " Send Write Request success, peer_sub=" << peer_sub_queue
                                      << " disk_address=" << target.addr << " disk_id=" << target.disk_id
                                      << " local_sub_queue=" << sub_queue_ << " send_data.length=" << segments.size()
                                      << " msg priority=" << msg_priority << " channel priority=" << channel_priority;
  // Every replica's send writes it: the last successful one wins.
  replica_req->send_time_ns = t0;
  AddAppendSample(t0);
  return 0;
}

// Sends one shard: disk, address and shard version come from the request itself, so no target is
// passed as in the replica form, and each shard needs its own request.
int ChunkServerClientImpl::SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* argument) {
  TARN_ASSERT(ec_req != nullptr);
  if (!RdmaPriorityFits(ec_req->priority, ec_req->chunk_id, ec_req->shard_index)) return kWrongParameters;
  uint32_t peer_sub_queue = 0;
  RdmaChannel* channel = GetOrCreateRdmaChannel(static_cast<uint32_t>(ec_req->address.disk_id), &peer_sub_queue);
  if (channel == nullptr) {
    TARN_LOG(chunkclient_logger, warning) << " disk_id=" << ec_req->address.disk_id << " not found in cdmap";
    return kConnectFail;
  }
  const int msg_priority = static_cast<int>(ec_req->priority);
  const int channel_priority = network::GetChannelPriority(msg_priority);

  auto* ctx = new AioAppendECIORequestContext();
  ctx->rdma_channel_ = channel->client.get();
  ctx->address_ = ec_req->address.addr;
  ctx->disk_id_ = static_cast<uint32_t>(ec_req->address.disk_id);
  ctx->request_ = ec_req;
  ctx->chunk_arg_ = argument;

  network::ChunkIORequestMsg msg = network::MakeChunkIORequest(msg_priority, sub_queue_);
  msg.io_type_ = network::kChunkIOAppend;
  msg.chunk_id_ = ec_req->chunk_id;
  msg.disk_id_ = static_cast<uint32_t>(ec_req->address.disk_id);
  msg.offset_ = ec_req->offset;
  msg.data_length_ = ec_req->data_length;
  msg.meta_length_ = ec_req->meta_length;
  msg.has_lc_ = 1;
  msg.lc_chunk_size_ = ec_req->logical_chunk_size;
  msg.lc_shard_idx_ = ec_req->shard_index;
  msg.shard_ver_ = ec_req->address.shard_ver;
  msg.has_tx_ = ec_req->GetReqType() == 3 ? 1 : 0;
  msg.tx_chunk_offset_ = ec_req->GetExtentChunkOffset();
  msg.tx_length_ = ec_req->GetExtentLength();
  msg.io_flag_ = ec_req->io_flag;

  const common::IOSlice segments = AppendSegments(ec_req->data, ec_req->meta);
  const iovec header{&msg, sizeof(msg)};
  // Read just before Send, so both the send time and the append sample leave out the lookup and
  // the building. The replica form starts its clock on entry, and the two kinds of sample share
  // one window.
  const uint64_t t1 = common::PerfClock::FioNow();
  const common::Error sent =
      channel->client->Send(channel_priority, static_cast<int>(peer_sub_queue), header, segments, ctx);
  if (!sent.Ok()) {
    TARN_LOG_LIMIT(chunkclient_logger, warning, kSendFailLogIntervalS, kSendFailLogCount)
        << " Send Write Request Failed, r=" << sent << ", chunk_id=" << ec_req->chunk_id
        << ", shard_id=" << ec_req->shard_index;
    delete ctx;
    return kConnectFail;
  }
  TARN_LOG(chunkclient_logger, debug) << " Send Write Request success, peer_sub=" << peer_sub_queue
                                      << " disk_address=" << ec_req->address.addr
                                      << " disk_id=" << ec_req->address.disk_id << " local_sub_queue=" << sub_queue_
                                      << " send_data.length=" << segments.size() << " msg priority=" << msg_priority
                                      << " channel priority=" << channel_priority;
  ec_req->send_time_ns = t1;
  AddAppendSample(t1);
  return 0;
}

int ChunkServerClientImpl::SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                                                 const common::IOSlice& data,
                                                                 const common::IOSlice& meta,
                                                                 const LocalDiskAddress& target,
                                                                 AppendChunkCallback callback) {
  const uint64_t t0 = common::PerfClock::FioNow();
  TARN_ASSERT(replica_req != nullptr);
  TARN_ASSERT(replica_req->op_ == OP_APPEND);
  CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(target.disk_id));
  if (channel == nullptr) return kConnectFail;
  ::store::ChunkIORequest request;
  request.set_type(::store::WRITE);
  request.set_chunk_id(replica_req->chunk_id);
  request.set_disk_id(static_cast<uint32_t>(target.disk_id));
  request.set_offset(replica_req->offset);
  // The lengths come from the slices that are attached below, so they match the attachment
  // whatever the request's own fields say.
  request.set_data_length(static_cast<uint32_t>(data.size()));
  request.set_meta_length(static_cast<uint32_t>(meta.size()));
  request.set_shard_ver(target.shard_ver);
  request.set_io_flag(replica_req->io_flag);
  request.set_is_client(true);
  request.mutable_lc()->set_chunk_size(replica_req->logical_chunk_size);
  request.mutable_lc()->set_shard_idx(replica_req->shard_index);

  rpc::Controller* cntl = NewAppendController(data, meta);
  auto* response = new ::store::ChunkIOResponse();
  // The closure owns the callback but holds `replica_req` as a plain pointer, so the request must
  // live until the callbacks of all replicas sent with it have run.
  auto* done = new RunOnceClosure(cntl, response,
                                  [callback = std::move(callback), replica_req](rpc::Controller* c,
                                                                                ::store::ChunkIOResponse* r) {
                                    HandleAioAppend(c, r, callback, replica_req);
                                  });
  // The sample includes copying data and meta into the attachment, but not the call itself, which
  // is issued on the next line.
  AddAppendSample(t0);
  IssueListed(channel, cntl, request, response, done);
  return 0;
}

int ChunkServerClientImpl::SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                                            AppendECChunkCallback callback, void* argument) {
  const uint64_t t0 = common::PerfClock::FioNow();
  TARN_ASSERT(ec_req != nullptr);
  CSChannel* channel = GetOrCreateCSChannel(static_cast<uint32_t>(ec_req->address.disk_id));
  if (channel == nullptr) return kConnectFail;
  TARN_ASSERT(ec_req->GetOp() == OP_APPEND);
  ::store::ChunkIORequest request;
  // Also asserts that the buffers have the declared lengths, so it has to come before they are
  // attached.
  CreateIORequest(&request, ec_req);
  rpc::Controller* cntl = NewAppendController(ec_req->data, ec_req->meta);
  auto* response = new ::store::ChunkIOResponse();
  // Both appends wrap an overload of HandleAioAppend; the type of the captured callback selects
  // the right one.
  auto* done = new RunOnceClosure(cntl, response,
                                  [callback = std::move(callback), ec_req, argument](rpc::Controller* c,
                                                                                     ::store::ChunkIOResponse* r) {
                                    HandleAioAppend(c, r, callback, ec_req, argument);
                                  });
  AddAppendSample(t0);
  IssueListed(channel, cntl, request, response, done);
  return 0;
}

uint64_t ChunkServerClientImpl::CreateAppendReqLatency() const {
  return SecondWindow::Average(append_latency_sum_, append_latency_count_, SecondWindow::NowSecond());
}

uint64_t ChunkServerClientImpl::CreateReadReqLatency() const {
  return SecondWindow::Average(read_latency_sum_, read_latency_count_, SecondWindow::NowSecond());
}

void ChunkServerClientImpl::SetCreateReadIOReqLatency(uint64_t latency_ns) {
  const uint32_t second = SecondWindow::NowSecond();
  // Goes into the same windows as AddReadSample, so a latency measured elsewhere shifts the
  // average that CreateReadReqLatency returns.
  read_latency_sum_.Add(latency_ns, second);
  read_latency_count_.Add(1, second);
}

// ---- Reply handlers ----

void HandleAioDelete(rpc::Controller* cntl, ::store::ChunkIOResponse* response, DeleteChunkCallback callback,
                     SingleChunkDeleteRequest* chunkrequest, void* context) {
  // The control handlers share one order: judge the reply, store the version if there was one,
  // call back, then free controller and response. This holds equally for a call given up by
  // AbandonAll, whose stand-alone controller and response are freed here in the same way.
  TARN_ASSERT(chunkrequest != nullptr);
  const int ret = JudgeReply(*cntl, *response, "cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, ",
                             "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= ");
  if (ret != kConnectFail) chunkrequest->cdmap_ver = response->cdmap_ver();
  callback(ret, chunkrequest, context);
  delete cntl;
  delete response;
}

void HandleAioSeal(rpc::Controller* cntl, ::store::ChunkIOResponse* response, SealChunkCallback callback,
                   SingleChunkSealRequest* chunkrequest, void* context) {
  TARN_ASSERT(chunkrequest != nullptr);
  const int ret = JudgeReply(*cntl, *response, "cs_clientimpl_aioseal :Fail to send ChunkEventRequest, ",
                             "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= ",
                             " chunk_id=" + std::to_string(chunkrequest->chunk_id));
  if (ret != kConnectFail) chunkrequest->cdmap_ver = response->cdmap_ver();
  if (ret == -error::kCsChunkIsAlreadySealed12132) {
    // Compared before seal_length is replaced below. With 4096 expected and 8192 held, this logs,
    // the record then says 8192, and the callback still receives the already-sealed code. An
    // expected length of 0 makes no claim and is not compared.
    if (chunkrequest->seal_length != 0 && chunkrequest->seal_length != response->data_length()) {
      TARN_LOG(chunkclient_logger, warning) << "chunk id=" << chunkrequest->chunk_id
                                            << " is already sealed, sealed len=" << response->data_length()
                                            << ", expect seal len=" << chunkrequest->seal_length;
    }
  }
  // The length the chunk server holds the chunk sealed at, whoever sealed it.
  if (ret == 0 || ret == -error::kCsChunkIsAlreadySealed12132) chunkrequest->seal_length = response->data_length();
  callback(ret, chunkrequest, context);
  delete cntl;
  delete response;
}

void HandleAioQuery(rpc::Controller* cntl, ::store::ChunkIOResponse* response, QueryChunkCallback callback,
                    SingleChunkQueryRequest* chunkrequest, void* context) {
  TARN_ASSERT(chunkrequest != nullptr);
  // A shard without the chunk is an answer the pools expect while they walk the shards: not logged.
  const int ret = JudgeReply(*cntl, *response, "cs_clientimpl_aioquery :Fail to send ChunkEventRequest, ",
                             "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= ", std::string(),
                             error::kCsChunkIsNotExist);
  // Kept for a not-exist answer as well, so a caller walking the shards learns each chunk server's
  // map version.
  if (ret != kConnectFail) chunkrequest->cdmap_ver = response->cdmap_ver();
  // On an error the record's info keeps its former content, so callers must look at the result
  // first.
  if (ret == 0) {
    chunkrequest->info.chunk_id = chunkrequest->chunk_id;
    chunkrequest->info.length = response->has_lc() ? response->lc().chunk_size() : 0;
    chunkrequest->info.is_sealed = response->is_sealed();
  }
  callback(ret, chunkrequest, context);
  delete cntl;
  delete response;
}

void HandleAioAttr(rpc::Controller* cntl, ::store::ChunkIOResponse* response, SetChunkAttrCallback callback,
                   SingleChunkIORequest* chunkrequest, void* context) {
  TARN_ASSERT(chunkrequest != nullptr);
  const int ret = JudgeReply(*cntl, *response, "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, ",
                             "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= ");
  if (ret == 0) TARN_ASSERT(chunkrequest->GetOp() == Chunk_Attr);
  // The callback receives the version as an argument because it never sees the request, which is
  // freed a few lines below.
  callback(ret, ret == kConnectFail ? 0 : response->cdmap_ver(), context);
  delete cntl;
  delete response;
  // Ends the ownership that AioSetChunkAttr handed over. The handlers for caller-owned records
  // must not do this.
  delete chunkrequest;
}

void HandleAioRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response, ReadChunkCallback callback,
                   SingleChunkIORequest* iorequest, void* argument) {
  TARN_ASSERT(iorequest != nullptr);
  // Without a reply only `result` is set: `responded`, the latency and the version keep their
  // former values, which tells this case from an error that a chunk server answered.
  if (cntl->Failed()) {
    TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_aioread :Fail to send ChunkIORequest, "
                                          << cntl->ErrorText();
    iorequest->result = kConnectFail;
    callback(kConnectFail, iorequest, argument);
    delete cntl;
    delete response;
    return;
  }
  // A negative latency is raised to 0 before the cast to unsigned, where it would become a huge
  // number. 250 microseconds are stored as 250000 nanoseconds.
  const int64_t latency_us = std::max<int64_t>(cntl->latency_us(), 0);
  iorequest->rpc_latency_ns = static_cast<uint64_t>(latency_us) * 1000;
  // Set for an error answer as well: it says that the chunk server replied, not that the read
  // succeeded.
  iorequest->responded = 1;
  const int ret = FromChunkServerR(response->r());
  iorequest->result = ret;
  if (ret != 0) {
    TARN_LOG(chunkclient_logger, warning) << "AioRead failed, chunkid= " << iorequest->chunk_id
                                          << " errorcode= " << ret;
    iorequest->cdmap_ver = response->cdmap_ver();
    callback(ret, iorequest, argument);
    delete cntl;
    delete response;
    return;
  }
  TARN_ASSERT(iorequest->GetOp() == OP_READ);
  common::IOSlice attachment = common::buffer::RefFromIOBuf(cntl->response_attachment());
  const size_t attachment_length = attachment.size();
  // cutn moves at most what remains: a reply that overstates its lengths yields short buffers.
  if ((iorequest->io_flag & kIoFlagMetaOnly) == 0 && response->data_length() > 0) {
    // Data is cut first and meta from what is left. An attachment of 4160 bytes with data_length
    // 4096 and meta_length 64 gives 4096 and 64 bytes. For a meta-only read this step is skipped,
    // and the meta is taken from the front.
    attachment.cutn(iorequest->GetReadbuff(), response->data_length());
  }
  // Meta is stored only if the request asked for some, whatever the reply carries.
  if (iorequest->GetMetaLength() != 0 && response->meta_length() > 0) {
    attachment.cutn(iorequest->GetReadmeta(), response->meta_length());
  }
  // The length sent with the request is replaced by the one the chunk server reports.
  if (iorequest->GetReqType() == 3) iorequest->SetExtentLength(response->ex_length());
  iorequest->cdmap_ver = response->cdmap_ver();
  TARN_LOG(chunkclient_logger, debug) << "latency=" << latency_us << "us"
                                      << " chunkid=" << iorequest->chunk_id
                                      << " response attachment length=" << attachment_length
                                      << " response data_length=" << response->data_length()
                                      << " response meta_length=" << response->meta_length();
  callback(0, iorequest, argument);
  delete cntl;
  delete response;
}

void HandleAioSparseRead(rpc::Controller* cntl, ::store::ChunkIOResponse* response,
                         SparseReadChunkCallback callback, SparseChunkIORequest* iorequest, void* argument) {
  TARN_ASSERT(iorequest != nullptr);
  if (cntl->Failed()) {
    TARN_LOG(chunkclient_logger, warning) << "fail to send ChunkIORequest, " << cntl->ErrorText()
                                          << ", chunk_id=" << iorequest->chunk_id;
    // The callback still has to run on failure: the call returned 0 when it was issued, so this is
    // the caller's only notice.
    iorequest->result = kConnectFail;
    callback(kConnectFail, iorequest, argument);
    delete cntl;
    delete response;
    return;
  }
  iorequest->responded = true;
  const int ret = FromChunkServerR(response->r());
  iorequest->result = ret;
  if (ret != 0) {
    TARN_LOG(chunkclient_logger, warning) << "sparse read failed, chunk_id=" << iorequest->chunk_id
                                          << " ret=" << ret;
    callback(ret, iorequest, argument);
    delete cntl;
    delete response;
    return;
  }
  // Stored on success only, whereas the plain read also records the latency of an error answer.
  iorequest->rpc_latency_ns = static_cast<uint64_t>(std::max<int64_t>(cntl->latency_us(), 0)) * 1000;
  common::IOSlice attachment = common::buffer::RefFromIOBuf(cntl->response_attachment());
  const size_t attachment_length = attachment.size();
  // The bytes of all segments arrive in one run and go into a single buffer, without marks between
  // them. Meta follows in the attachment, so the order of the two cuts matters here as well.
  if ((iorequest->io_flag & kIoFlagMetaOnly) == 0) attachment.cutn(&iorequest->data, response->data_length());
  attachment.cutn(&iorequest->meta, response->meta_length());
  iorequest->extent_length = response->ex_length();
  TARN_LOG(chunkclient_logger, debug) << "chunk_id=" << iorequest->chunk_id
                                      << " response attachment length=" << attachment_length
                                      << " response data_length=" << response->data_length()
                                      << " response meta_length=" << response->meta_length()
                                      << " ex_length=" << response->ex_length();
  callback(0, iorequest, argument);
  delete cntl;
  delete response;
}

void HandleAioAppend(rpc::Controller* cntl, ::store::ChunkIOResponse* response, AppendChunkCallback callback,
                     ReplicaChunkIORequest* iorequest) {
  TARN_ASSERT(iorequest != nullptr);
  if (cntl->Failed()) {
    TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_aioappend :Fail to send ChunkIORequest, "
                                          << cntl->ErrorText();
    // Unlike the read and control handlers, this one frees nothing, on any of its paths, and
    // neither does the closure afterwards: controller and response pass to the callback, which has
    // to delete both.
    callback(kConnectFail, iorequest, cntl, response);
    return;
  }
  if (response->r() != 0) {
    const int ret = FromChunkServerR(response->r());
    TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_aioappend :AioAppend failed, errorcode= " << ret
                                          << ", ChunkID=" << iorequest->chunk_id;
    // The replicas share one field, so the version stored last stays. Relaxed order keeps the
    // single store whole but orders nothing else; the callback should not infer from it how far
    // other replicas have got.
    StoreRelaxed(&iorequest->cdmap_ver, response->cdmap_ver());
    callback(ret, iorequest, cntl, response);
    return;
  }
  TARN_ASSERT(iorequest->op_ == OP_APPEND);
  const int64_t latency_us = std::max<int64_t>(cntl->latency_us(), 0);
  StoreRelaxed(&iorequest->rpc_latency_ns, static_cast<uint64_t>(latency_us) * 1000);
  TARN_LOG(chunkclient_logger, debug) << "cs_clientimpl_aioappend :AioAppend  latency=" << latency_us << "us"
                                      << " ChunkID=" << iorequest->chunk_id;
  StoreRelaxed(&iorequest->cdmap_ver, response->cdmap_ver());
  callback(0, iorequest, cntl, response);
}

// Here plain stores are enough, in contrast to the replica overload: an EC request names one disk,
// so a single completion writes to it. The callback takes over the controller and the response in
// the same way.
void HandleAioAppend(rpc::Controller* cntl, ::store::ChunkIOResponse* response, AppendECChunkCallback callback,
                     SingleChunkIORequest* iorequest, void* argument) {
  TARN_ASSERT(iorequest != nullptr);
  if (cntl->Failed()) {
    TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_aioappend :Fail to send ChunkIORequest, "
                                          << cntl->ErrorText();
    callback(kConnectFail, cntl, iorequest, response, argument);
    return;
  }
  if (response->r() != 0) {
    const int ret = FromChunkServerR(response->r());
    TARN_LOG(chunkclient_logger, warning) << "cs_clientimpl_aioappend :AioAppend failed, errorcode= " << ret;
    // The version is kept for an error answer too; the transport failure above leaves it as it
    // was.
    iorequest->cdmap_ver = response->cdmap_ver();
    callback(ret, cntl, iorequest, response, argument);
    return;
  }
  TARN_ASSERT(iorequest->GetOp() == OP_APPEND);
  const int64_t latency_us = std::max<int64_t>(cntl->latency_us(), 0);
  iorequest->rpc_latency_ns = static_cast<uint64_t>(latency_us) * 1000;
  TARN_LOG(chunkclient_logger, debug) << "cs_clientimpl_aioappend :AioAppend  latency=" << latency_us << "us"
                                      << " ChunkID=" << iorequest->chunk_id;
  iorequest->cdmap_ver = response->cdmap_ver();
  callback(0, cntl, iorequest, response, argument);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
