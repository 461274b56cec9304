// The chunk-master client; see chunk_master_client.h.
#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <algorithm>
#include <climits>

#include "common/assertion.h"
#include "common/error.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

// The log id of the management calls, per thread; the leader asks do not use it.
thread_local uint64_t cm_rpc_log_id_ = 0;

// Already negative (-12308), so it is returned as it stands. A missing stub and a failed RPC give
// the same code.
constexpr int kConnectFail = -error::kCcConnectFail;
// Handed to the channel options in Init; no code here loops over a failed call.
constexpr uint64_t kMaxRetry = 3;

// The chunk master's r as this client's result: its negative. A peer that sends a negative r still
// yields a failure (never a positive number a caller could take for a count).
int FromChunkMasterR(int32_t r) {
  // 12208 becomes -12208, while -3 stays -3. Only positive values are negated, so the lowest
  // int32_t, which has no positive counterpart, is never negated.
  if (r > 0) return -r;
  return r;
}


// The completion of one asynchronous management call: owns its controller and its copy of the
// callback, reads the caller's response, runs once on an RPC worker and deletes itself.
template <typename Rsp>
class ManagementCompletion : public google::protobuf::Closure {
 public:
  using Callback = std::function<void(int, Rsp*, void*)>;
  // The two texts are kept as pointers and not copied, so they must outlive the call; the callers
  // here pass string literals.
  ManagementCompletion(const char* fail_text, const char* r_text, Rsp* rsp, Callback callback, void* user_data)
      : fail_text_(fail_text), r_text_(r_text), rsp_(rsp), callback_(std::move(callback)), user_data_(user_data) {}

  // The RPC holds this pointer while the call is in flight. The controller is a member, so it
  // lives exactly as long as the completion.
  rpc::Controller* controller() { return &cntl_; }

  // Turns the outcome into one result: -12308 if the transport failed, the negated r if the chunk
  // master refused, otherwise 0. The callback is called in all three cases.
  void Run() override {
    int ret = 0;
    // Must come before the look at r: after a transport failure the response may still hold
    // whatever the caller had put in it.
    if (cntl_.Failed()) {
      TARN_LOG(chunkclient_logger, warning) << fail_text_ << cntl_.ErrorText();
      ret = kConnectFail;
    } else if (rsp_->r() != 0) {
      ret = FromChunkMasterR(rsp_->r());
      TARN_LOG(chunkclient_logger, warning) << r_text_ << ret;
    }
    // The response pointer is passed on failure too, so the callback has to check the result
    // before it reads the response. The callback must not be empty, as calling an empty
    // std::function throws.
    callback_(ret, rsp_, user_data_);
    // Has to be the last statement, since the controller and the callback go with the object. It
    // also means that the object must come from new.
    delete this;
  }

 private:
  const char* const fail_text_;
  const char* const r_text_;
  // The caller's object: it is not deleted here and must still exist when Run is called.
  Rsp* const rsp_;
  const Callback callback_;
  // Passed back to the callback untouched; it is never dereferenced or freed here.
  void* const user_data_;
  rpc::Controller cntl_;
};

// Issues an asynchronous management call on `stub`; the completion reports through `callback`.
template <typename Req, typename Rsp, typename Method>
int AsyncCall(::store::ChunkMasterService_Stub* stub, Method method, const Req& request, Rsp* rsp,
              const char* fail_text, const char* r_text, std::function<void(int, Rsp*, void*)> callback,
              void* user_data) {
  // Checked before the stub, so a null response trips the assertion even on a client that has no
  // channel.
  TARN_ASSERT(rsp != nullptr);
  // On this path the callback is never called. A non-zero return is therefore the whole answer,
  // while 0 means that the result will come through the callback.
  if (stub == nullptr) {
    TARN_LOG(chunkclient_logger, warning) << fail_text << "no chunk master channel (client not initialised)";
    return kConnectFail;
  }
  // From the call below on, the completion owns itself. It may already have run and deleted itself
  // when the stub returns, so it must not be touched after that.
  auto* done = new ManagementCompletion<Rsp>(fail_text, r_text, rsp, std::move(callback), user_data);
  // Taken on the calling thread, not on the worker that runs the completion. Synchronous and
  // asynchronous calls share the counter: the first call of a thread carries 0, the next 1.
  done->controller()->set_log_id(cm_rpc_log_id_++);
  // The request is serialised before the call returns, so a stack request is enough.
  (stub->*method)(done->controller(), &request, rsp, done);
  // Says only that the call was issued; a refusal by the chunk master or a time-out is still to
  // come through the callback.
  return 0;
}

// A synchronous management call: 0, -12308 on a transport failure (the reply is not read), or the
// chunk master's r negated. `r_text` null: a failing r is not logged.
template <typename Req, typename Rsp, typename Method>
int SyncCall(::store::ChunkMasterService_Stub* stub, Method method, const Req& request, Rsp* rsp,
             const char* fail_text, const char* r_text) {
  TARN_ASSERT(rsp != nullptr);
  if (stub == nullptr) {
    TARN_LOG(chunkclient_logger, warning) << fail_text << "no chunk master channel (client not initialised)";
    return kConnectFail;
  }
  // A stack controller is enough here: with a null completion the stub call returns only when the
  // RPC has ended.
  rpc::Controller cntl;
  cntl.set_log_id(cm_rpc_log_id_++);
  (stub->*method)(&cntl, &request, rsp, nullptr);
  // Decides whether the response may be read at all. If the caller left r = 77 in it and the call
  // fails, the result is -12308 and not -77.
  if (cntl.Failed()) {
    TARN_LOG(chunkclient_logger, warning) << fail_text << cntl.ErrorText();
    return kConnectFail;
  }
  if (rsp->r() == 0) return 0;
  const int ret = FromChunkMasterR(rsp->r());
  // The text only controls the log line; the negated r is returned either way.
  if (r_text != nullptr) TARN_LOG(chunkclient_logger, warning) << r_text << ret;
  return ret;
}

// The completion of one asynchronous leader ask: owns its controller and its reply until the reply
// goes to the callback.
class AskCompletion : public google::protobuf::Closure {
 public:
  // The address is copied, so the completion does not depend on the client's map key. The reply
  // object is created up front because the RPC needs a place to decode into.
  AskCompletion(std::string address, AskChunkMasterCallback callback)
      : address_(std::move(address)), callback_(std::move(callback)), rsp_(new ::store::AskChunkMasterResponse()) {}

  rpc::Controller* controller() { return &cntl_; }
  ::store::AskChunkMasterResponse* response() { return rsp_.get(); }

  // Failed asks and replies without success end silently: the callback is not told, and the reply
  // is freed with the completion.
  void Run() override {
    // release() gives the reply to the callback, which must delete it, and leaves rsp_ null so
    // that the delete below does not free it again.
    if (!cntl_.Failed() && rsp_->success()) callback_(rsp_.release(), address_);
    delete this;
  }

 private:
  const std::string address_;
  const AskChunkMasterCallback callback_;
  std::unique_ptr<::store::AskChunkMasterResponse> rsp_;
  rpc::Controller cntl_;
};

}  // namespace

// Does not wait for calls in flight; their completions use only their own members and the caller's
// objects.
ChunkMasterClient::~ChunkMasterClient() { ClearChannels(); }

// The map goes first because it holds bare pointers to the channels that the vector owns. With the
// lists empty and the index 0, CurrentMaster gives "" and CurrentStub gives null.
void ChunkMasterClient::ClearChannels() {
  cm_channel_map_.clear();
  cm_channels_.clear();
  cm_addrs_.clear();
  cur_cm_idx_ = 0;
}

// Needs channel_options_ to be set: Init creates it before its loop, and SetCMCurMaster checks it
// before calling.
std::unique_ptr<CMhannel> ChunkMasterClient::NewChannel(const std::string& address) const {
  auto channel = std::make_unique<CMhannel>();
  if (channel->channel_.Init(address.c_str(), "", channel_options_.get()) != 0) return nullptr;
  // The stub keeps a pointer to channel_, so the struct lives on the heap, where moving the
  // unique_ptr does not move the channel. stub_ is declared after channel_ and so is destroyed
  // before it.
  channel->stub_ = std::make_unique<::store::ChunkMasterService_Stub>(&channel->channel_);
  return channel;
}

int ChunkMasterClient::Init(ChunkClientOptions* ccoptions) {
  TARN_ASSERT(ccoptions != nullptr);
  // Tested before inited_, so an empty list is an error even on a client that is already running,
  // and the running client is left as it was.
  if (ccoptions->cm_addr_list.empty()) {
    TARN_LOG(chunkclient_logger, error) << "empty master list";
    return -error::kCcWrongParameters;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (inited_) {
    TARN_LOG(chunkclient_logger, info) << "cm_clientimpl already init ";
    return 0;
  }
  // A client that failed or was shut down starts again from the configured list.
  ClearChannels();
  // The upper bound keeps the tripled connect time-out within int32_t: 715827882 * 3 = 2147483646.
  // Zero and negative settings become 1 ms; a setting of 300 is kept and gives 900 ms for
  // connecting.
  timeout_ms_ = static_cast<uint64_t>(std::clamp<int64_t>(ccoptions->cm_rpc_timeout_ms, 1, INT32_MAX / 3));
  connect_timeout_ms_ = 3 * timeout_ms_;
  max_retry_ = kMaxRetry;
  // Copied whole before any channel exists. The loop below walks it in order, so channel i belongs
  // to address i.
  cm_addrs_ = ccoptions->cm_addr_list;
  TARN_LOG(chunkclient_logger, debug) << "cm_clientimpl_init, master_list.size= " << cm_addrs_.size();

  // Must be filled in before the loop, because NewChannel passes these options to every channel it
  // builds.
  channel_options_ = std::make_unique<rpc::ChannelOptions>();
  channel_options_->protocol = "baidu_std";
  channel_options_->timeout_ms = static_cast<int32_t>(timeout_ms_);
  channel_options_->connect_timeout_ms = static_cast<int32_t>(connect_timeout_ms_);
  channel_options_->max_retry = static_cast<int>(max_retry_);

  for (const std::string& address : cm_addrs_) {
    std::unique_ptr<CMhannel> channel = NewChannel(address);
    if (!channel) {
      TARN_LOG(chunkclient_logger, warning)
          << "cm_clientimpl_init : chunkmasterclientimpl init failed (address \"" << address << "\")";
      // inited_ is still false here, so the next Init clears what was built so far and starts
      // over.
      return kConnectFail;
    }
    // The bare pointer is taken before the move below empties `channel`; it stays valid because
    // the object itself does not move.
    cm_channel_map_[address] = channel.get();  // a repeated address is asked once, on its later channel
    cm_channels_.push_back(std::move(channel));
  }
  // Set only once every address has its channel; an earlier return leaves the client open to
  // another Init.
  inited_ = true;
  return 0;
}

int ChunkMasterClient::Shutdown() {
  // Only the flag changes. The lists stay filled until the next successful check in Init clears
  // them, so CurrentMaster still answers after a shutdown.
  std::lock_guard<std::mutex> lock(mutex_);
  inited_ = false;
  return 0;
}

// The range check covers the empty list, where index 0 is already out of range.
std::string ChunkMasterClient::CurrentMaster() const {
  return cur_cm_idx_ < cm_addrs_.size() ? cm_addrs_[cur_cm_idx_] : std::string();
}

::store::ChunkMasterService_Stub* ChunkMasterClient::CurrentStub() const {
  const size_t index = static_cast<size_t>(GetCMChannel_(static_cast<int>(cur_cm_idx_)));
  // After an Init that stopped at a bad address there can be fewer channels than addresses. The
  // null returned here becomes -12308 in SyncCall and AsyncCall.
  if (index >= cm_channels_.size()) return nullptr;
  return cm_channels_[index]->stub_.get();
}

bool ChunkMasterClient::SetCMCurMaster(const std::string& address) {
  const bool valid = cur_cm_idx_ < cm_addrs_.size();
  // The usual case when a leader is confirmed again: no log line and no search.
  if (valid && cm_addrs_[cur_cm_idx_] == address) return true;
  if (valid) TARN_LOG(chunkclient_logger, info) << " chunkmaster addr update, new_addr=" << address;
  // For a repeated address the earliest entry wins, although cm_channel_map_ points at the channel
  // of the latest one; both lead to the same address.
  for (size_t i = 0; i < cm_addrs_.size(); ++i) {
    if (cm_addrs_[i] == address) {
      cur_cm_idx_ = static_cast<uint32_t>(i);
      return true;
    }
  }
  if (!channel_options_) return false;  // never initialised: no settings to build a channel with
  std::unique_ptr<CMhannel> channel = NewChannel(address);
  if (!channel) {
    TARN_LOG(chunkclient_logger, warning)
        << "cm_clientimpl_init : chunkmasterclientimpl init failed (address \"" << address << "\")";
    return false;
  }
  // The map and both vectors grow together, and only after the channel was set up. With two
  // configured addresses the new one gets index 2 in both vectors and becomes current.
  cm_channel_map_[address] = channel.get();
  cm_channels_.push_back(std::move(channel));
  cm_addrs_.push_back(address);
  cur_cm_idx_ = static_cast<uint32_t>(cm_addrs_.size() - 1);
  return true;
}

void ChunkMasterClient::AskChunkMaster(AskChunkMasterCallback callback) {
  const ::store::AskChunkMasterRequest request;
  for (const auto& [address, channel] : cm_channel_map_) {
    // Each ask gets its own copy of the callback and its own reply, so the completions share
    // nothing here and may run in parallel on different workers.
    auto* done = new AskCompletion(address, callback);
    // Uses the stub of the address being asked, not CurrentStub, and sets no log id, so asks leave
    // no gap in the numbering of the management calls.
    channel->stub_->DealAskRequest(done->controller(), &request, done->response(), done);
  }
}

void ChunkMasterClient::AskChunkMasterSync() {
  const ::store::AskChunkMasterRequest request;
  for (const auto& [address, channel] : cm_channel_map_) {
    // New for every address, so the failure or reply of one master cannot be mistaken for that of
    // the next.
    rpc::Controller cntl;
    ::store::AskChunkMasterResponse response;
    // The null completion makes this wait, so a silent master holds up the walk until its call has
    // failed.
    channel->stub_->DealAskRequest(&cntl, &request, &response, nullptr);
    if (!cntl.Failed() && response.success()) {
      TARN_LOG(chunkclient_logger, info) << " Leader ChunkMaster Address=" << address;
      // Every key of the map is also in cm_addrs_, so this only moves the index and inserts
      // nothing into the map being walked.
      SetCMCurMaster(address);
      return;
    }
    // An empty reason means that the master did answer, but without success.
    TARN_LOG(chunkclient_logger, info) << " Ask leader Failed, Reason=" << (cntl.Failed() ? cntl.ErrorText() : "")
                                       << " address=" << address;
  }
  TARN_LOG(chunkclient_logger, warning) << " No leader ChunkMaster Found";
}

int ChunkMasterClient::ListPoolsInfo(::store::PoolListResponse* rsp) {
  const ::store::PoolListRequest request;
  // The pointer names a method of the service base class; called through the stub, it dispatches
  // virtually to the stub's override, which sends the request.
  return SyncCall(CurrentStub(), &::store::ChunkMasterService::DealPoolListRequest, request, rsp,
                  "cm_clientimpl_listpool :Fail to send PoolListRequest ",
                  "cm_clientimpl_listpool :listpool failed, errorcode= ");
}

int ChunkMasterClient::AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback callback,
                                        void* user_data) {
  const ::store::PoolListRequest request;
  return AsyncCall(CurrentStub(), &::store::ChunkMasterService::DealPoolListRequest, request, rsp,
                   "cm_clientimpl_listpoolinfo :Fail to send PoolListRequest, ",
                   "cm_clientimpl_listpoolinfo :listpoolinfo failed, errorcode= ", std::move(callback), user_data);
}

int ChunkMasterClient::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp) {
  ::store::PoolCapacityRequest request;
  // Ids go out in the order given, duplicates included; an empty vector sends a request without
  // ids.
  request.mutable_pool_ids()->Add(pool_ids.begin(), pool_ids.end());
  // The null text means that a failing r is returned but not logged; AioGetPoolsCap does log it.
  return SyncCall(CurrentStub(), &::store::ChunkMasterService::DealPoolCapRequest, request, rsp,
                  "Fail to send GetCapicityInfo, ", nullptr);
}

int ChunkMasterClient::AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp,
                                      GetPoolsCapCallback callback, void* user_data) {
  ::store::PoolCapacityRequest request;
  // The ids are copied into the request, so the caller's vector need not outlive this call.
  request.mutable_pool_ids()->Add(pool_ids.begin(), pool_ids.end());
  return AsyncCall(CurrentStub(), &::store::ChunkMasterService::DealPoolCapRequest, request, rsp,
                   "Fail to send PoolCapacityRequest, ", "get pools capacity info failed, ret=", std::move(callback),
                   user_data);
}

int ChunkMasterClient::AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                                  ::store::ChunkAllocResponse* rsp) {
  ::store::ChunkAllocRequest request;
  // The version is set even when it is 0, and pool and count are sent unchecked; refusing them is
  // left to the chunk master, whose r comes back negated.
  request.set_pool_cdmap_ver(cdmap_ver);
  request.set_pool_id(pool_id);
  request.set_chunk_cnt(count);
  return SyncCall(CurrentStub(), &::store::ChunkMasterService::DealChunkAllocRequest, request, rsp,
                  "cm_clientimpl_alloc_chunk :Fail to send ChunkAllocRequest ",
                  "cm_clientimpl_alloc_chunk :allockchunk failed, errorcode= ");
}

int ChunkMasterClient::AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t count,
                                     ::store::ChunkAllocResponse* rsp, AllocChunkCallback callback, void* user_data) {
  ::store::ChunkAllocRequest request;
  request.set_pool_cdmap_ver(cdmap_ver);
  request.set_pool_id(pool_id);
  request.set_chunk_cnt(count);
  // Failure to allocate shows up in two places: -12308 from here if there is no channel, otherwise
  // the callback's result.
  return AsyncCall(CurrentStub(), &::store::ChunkMasterService::DealChunkAllocRequest, request, rsp,
                   "cm_clientimpl_allocchunk :Fail to send ChunkAllocRequest, ",
                   "cm_clientimpl_allocchunk :allocchunk failed, errorcode= ", std::move(callback), user_data);
}

int ChunkMasterClient::GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp) {
  ::store::ChunkDistributionMapRequest request;
  request.set_pool_cdmap_ver(cdmap_ver);
  request.set_pool_id(pool_id);
  return SyncCall(CurrentStub(), &::store::ChunkMasterService::DealChunkDistributionMapRequest, request, rsp,
                  "cm_clientimpl_getcdmap :Fail to send ChunkDistributionMapRequest ",
                  "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ");
}

int ChunkMasterClient::AioGetCDMAP(uint64_t /*cdmap_ver*/, uint32_t pool_id,
                                   ::store::ChunkDistributionMapResponse* rsp, GetCDMAPCallback callback,
                                   void* user_data) {
  // The whole map is always asked for: the version the caller holds does not reach the wire.
  ::store::ChunkDistributionMapRequest request;
  // Only the pool is set, so the version field is absent from the request rather than sent as a
  // number.
  request.set_pool_id(pool_id);
  return AsyncCall(CurrentStub(), &::store::ChunkMasterService::DealChunkDistributionMapRequest, request, rsp,
                   "cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ",
                   "cm_clientimpl_getcdmap :getcdmap failed, errorcode= ", std::move(callback), user_data);
}

int ChunkMasterClient::AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback callback,
                                         void* user_data) {
  // Carries no fields; the cluster is simply the one that the current chunk master belongs to.
  const ::store::ClusterInfoRequest request;
  return AsyncCall(CurrentStub(), &::store::ChunkMasterService::DealClusterInfoRequest, request, rsp,
                   "Fail to send ClusterInfoRequest, ", "get cluster info failed, ret=", std::move(callback),
                   user_data);
}

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
