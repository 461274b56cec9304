// The stream file-system client's chunk-store request coroutines; see co_store.h.
#include "streamfs/client/coroutines/co_store.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/perf.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// Keeps the coroutine alive while its request is in flight; the callback frees it.
struct CompletionToken {
  // The coroutine's own ctx_ points back at this token, so the two keep each other alive until
  // AioCallBack or the refused-submission branch of CoEntry deletes the token.
  std::shared_ptr<common::coroutine::CoroutineBase> co;
  // Identifies the suspension that the completion is meant to end.
  unsigned sign = 0;
};

// Read from the configuration for each request, so a changed setting applies from the next read or
// append onwards.
uint64_t BackgroundFlag() {
  return ClientConfigs::GetInstance()->configs->sfs_client_use_backgroud_io ? kIoBackground : 0;
}

// A request counted in flight on its bridge, from its submission until its coroutine resumes or is
// unwound. Holds the bridge: a coroutine destroyed while suspended unwinds after its members are gone.
class RequestInFlight {
 public:
  explicit RequestInFlight(cc_wrapper_ref_t bridge) : bridge_(std::move(bridge)) { bridge_->RequestStarted(); }
  ~RequestInFlight() { bridge_->RequestEnded(); }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

 private:
  cc_wrapper_ref_t bridge_;
};

void Count(const char* counter, uint64_t value) {
  // The counters belong to the current thread's ThreadPerf. A name without a counter there is
  // skipped, so a missing counter loses the sample but does not fail the request.
  if (PerfCounter<uint64_t>* c = ThreadPerf::GetInstance()->GetCounter(counter)) c->Put(value);
}

}  // namespace

// Carries one request from preparation to result. The chunk client's codes are negative, and each
// failing return flips the sign: a completion with ret -12310 ends as 12310. The log lines print
// the code before it is flipped.
template <typename Ctx, int (ChunkClientWrapper::*kSubmit)(Ctx*)>
int CoChunkClientFuncBase<Ctx, kSubmit>::CoEntry(std::weak_ptr<CoroutineBase> self) {
  const auto start = std::chrono::steady_clock::now();
  result_ = SetRequestParams(&ctx_);
  if (result_ != 0) {
    TARN_LOG(streamfsclient_logger, warning) << "Failed to prepare '" << name_ << "' request for ChunkClient with r="
                                             << result_ << ".(args: " << LogArguments() << ")";
    return -result_;
  }
  // The same value goes into the token and into Suspend below, which ties the completion to this
  // particular suspension. It has to be taken before submission, because the token must be
  // complete by then.
  sign_ = common::coroutine::GetSign();
  std::shared_ptr<CoroutineBase> owner = self.lock();
  // Without an owning reference the token could not keep ctx_ alive while the chunk client writes
  // to it, so nothing is submitted.
  if (owner == nullptr) throw std::bad_weak_ptr();
  ctx_.user_data = new CompletionToken{std::move(owner), sign_};
  ctx_.callback = &CoChunkClientFuncBase::AioCallBack;
  TARN_LOG(streamfsclient_logger, trace) << "Submit '" << name_ << "' request to ChunkClient. (args: "
                                         << LogArguments() << ")";
  // Counted before submission, so that a completion can never belong to a request the bridge has
  // not yet counted. As a local object it ends the count on both the refused and the completed
  // path.
  const RequestInFlight in_flight(bridge_);
  result_ = ((*bridge_).*kSubmit)(&ctx_);
  if (result_ != 0) {
    TARN_LOG(streamfsclient_logger, warning) << "Failed to submit '" << name_ << "' request to ChunkClient with r="
                                             << result_ << ".(args: " << LogArguments() << ")";
    // A refused submission gets no callback, so the token is freed here. Left in place, it would
    // keep the coroutine alive for good.
    delete static_cast<CompletionToken*>(ctx_.user_data);
    ctx_.user_data = nullptr;
    return -result_;
  }
  Suspend(sign_);
  // Measured from the start of CoEntry, so it covers filling the request and waiting in the resume
  // queue as well as the chunk client's work. It comes before the result is examined, so failed
  // completions are timed too.
  if (record_latency_ && latency_counter_ != nullptr) {
    Count(latency_counter_, static_cast<uint64_t>(
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count()));
  }
  result_ = ctx_.ret;
  // Called before the result is checked, so the overrides also run for failed completions and must
  // cope with a record that holds no useful data.
  DealResponse(&ctx_);
  if (result_ == 0) return 0;
  TARN_LOG(streamfsclient_logger, warning) << "Failed to call ChunkClient interface '" << name_
                                           << "' with r=" << result_ << ".(args: " << LogArguments() << ")";
  return -result_;
}

// Runs inside the chunk client's completion and does no more than queue the resumption. The
// unique_ptr takes over the token and frees it on return, by which time the queued job or the
// timer holds its own reference to the coroutine.
template <typename Ctx, int (ChunkClientWrapper::*kSubmit)(Ctx*)>
void CoChunkClientFuncBase<Ctx, kSubmit>::AioCallBack(Ctx* ctx) {
  std::unique_ptr<CompletionToken> token(static_cast<CompletionToken*>(ctx->user_data));
  ctx->user_data = nullptr;
  common::coroutine::CoroutineEnv* env = token->co->env();
  const unsigned sign = token->sign;
  // A copy is handed over, because AsyncResume may have consumed its argument even when it
  // refuses. The token's reference is then still there for the timer.
  std::shared_ptr<CoroutineBase> co = token->co;
  if (env->AsyncResume(std::move(co), sign) != 0) {
    // The queue refused the hand-over: a timer never refuses, and the resumption stays a job.
    std::shared_ptr<CoroutineBase> held = token->co;
    env->AddTimer([held, sign] { held->Resume(sign); }, 0);
  }
}

// `info` may be null when the caller just wants the pool opened. Otherwise it is written on
// completion and must stay valid until then.
CoOpenPool_Store::CoOpenPool_Store(const cc_wrapper_ref_t& bridge, uint32_t pool_id, store::cc::PoolInfo* info)
    : CoChunkClientFuncBase(bridge, "OpenPool"), pool_id_(pool_id), info_(info) {
  record_latency_ = true;
  latency_counter_ = "cc_open_pool_lat";
}

int CoOpenPool_Store::SetRequestParams(store::cc::AioOpenPoolContext* ctx) {
  ctx->pool_id = pool_id_;
  return 0;
}

void CoOpenPool_Store::DealResponse(store::cc::AioOpenPoolContext* ctx) {
  if (info_ != nullptr) *info_ = ctx->pool_info;
}

CoAllocChunk_Store::CoAllocChunk_Store(const cc_wrapper_ref_t& bridge, uint32_t pool_id, uint32_t count)
    : CoChunkClientFuncBase(bridge, "AllocChunk"), pool_id_(pool_id), count_(count) {
  record_latency_ = true;
  latency_counter_ = "cc_alloc_lat";
}

int CoAllocChunk_Store::SetRequestParams(store::cc::AioAllocChunkContext* ctx) {
  ctx->pool_id = pool_id_;
  ctx->count = count_;
  return 0;
}

void CoAllocChunk_Store::DealResponse(store::cc::AioAllocChunkContext* ctx) {
  // Appended after any ids already held. The number received is not compared with count_, so
  // callers take the actual number from chunk_ids().
  chunk_ids_.insert(chunk_ids_.end(), ctx->chunk_ids.begin(), ctx->chunk_ids.end());
}

std::string CoAllocChunk_Store::LogArguments() {
  return "pool_id=" + std::to_string(pool_id_) + ", alloc_num=" + std::to_string(count_);
}

CoSealChunk_Store::CoSealChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t length,
                                     uint32_t* sealed_length)
    : CoChunkClientFuncBase(bridge, "SealChunk"), chunk_id_(chunk_id), length_(length), sealed_length_(sealed_length) {
  record_latency_ = true;
  latency_counter_ = "cc_seal_lat";
}

int CoSealChunk_Store::SetRequestParams(store::cc::AioSealChunkContext* ctx) {
  ctx->chunk_id = chunk_id_;
  ctx->length = length_;
  return 0;
}

void CoSealChunk_Store::DealResponse(store::cc::AioSealChunkContext* ctx) {
  // The record's length field serves both ways: it carries the requested length out and is read
  // back here. If the chunk client leaves it alone, the caller gets the requested length.
  if (sealed_length_ != nullptr) *sealed_length_ = ctx->length;
}

std::string CoSealChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_);
}

CoQueryChunk_Store::CoQueryChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t known_length,
                                       uint32_t* length, bool* sealed)
    : CoChunkClientFuncBase(bridge, "QueryChunk"), chunk_id_(chunk_id), known_length_(known_length), length_(length),
      sealed_(sealed) {
  record_latency_ = true;
  latency_counter_ = "cc_query_lat";
}

int CoQueryChunk_Store::SetRequestParams(store::cc::AioQueryChunkContext* ctx) {
  ctx->chunk_id = chunk_id_;
  return 0;
}

void CoQueryChunk_Store::DealResponse(store::cc::AioQueryChunkContext* ctx) {
  // Each output is optional, so a caller can ask for the length or the sealed state alone.
  if (length_ != nullptr) *length_ = ctx->info.length;
  if (sealed_ != nullptr) *sealed_ = ctx->info.is_sealed;
}

// `dest` is written when the request completes, not when it is submitted, so the buffer must hold
// at least `length` bytes and stay valid until the coroutine ends.
CoReadChunk_Store::CoReadChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t offset,
                                     uint32_t length, void* dest, uint32_t* read_length)
    : CoChunkClientFuncBase(bridge, "ReadChunk"), chunk_id_(chunk_id), offset_(offset), length_(length), dest_(dest),
      read_length_(read_length) {
  record_latency_ = true;
  latency_counter_ = "cc_read_lat";
}

int CoReadChunk_Store::SetRequestParams(store::cc::AioReadChunkContext* ctx) {
  ctx->chunk_id = chunk_id_;
  ctx->offset = offset_;
  ctx->length = length_;
  // OR-ed in, so flags already set in the record survive.
  ctx->io_flag |= BackgroundFlag();
  return 0;
}

void CoReadChunk_Store::DealResponse(store::cc::AioReadChunkContext* ctx) {
  Count("cc_read", length_);
  const uint64_t got = ctx->data.size();
  if (dest_ != nullptr) {
    // Keeps the copy within the caller's buffer. For a request of 4096 bytes, 100 returned bytes
    // are copied as 100 and the rest of the buffer is left as it was; 5000 returned bytes are cut
    // to 4096.
    const uint64_t copy = std::min<uint64_t>(got, length_);
    ctx->data.copy_to(dest_, copy);
  }
  // Reports what arrived, not what was copied, so in the 5000-byte case the caller sees 5000. The
  // cap keeps the narrowing to 32 bits from wrapping round to a small number.
  if (read_length_ != nullptr) *read_length_ = static_cast<uint32_t>(std::min<uint64_t>(got, UINT32_MAX));
}

std::string CoReadChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_) +
         ", ofs=" + std::to_string(offset_);
}

// `data` is read when CoEntry fills the request, not here, so the buffer must still be intact when
// the coroutine starts.
CoAppendChunk_Store::CoAppendChunk_Store(const cc_wrapper_ref_t& bridge, uint64_t chunk_id, uint32_t offset,
                                         uint32_t length, const void* data)
    : CoChunkClientFuncBase(bridge, "AppendChunk"), chunk_id_(chunk_id), offset_(offset), length_(length), data_(data) {
  record_latency_ = true;
  latency_counter_ = "cc_append_lat";
}

int CoAppendChunk_Store::SetRequestParams(store::cc::AioAppendChunkContext* ctx) {
  ctx->chunk_id = chunk_id_;
  // Only all of the bytes may go: a prefix would land in the chunk while the file counts the whole length.
  if (ctx->data.append(data_, length_) != 0) return -error::kCcNewObjectMemError;
  ctx->offset = offset_;
  ctx->io_flag |= BackgroundFlag();
  return 0;
}

void CoAppendChunk_Store::DealResponse(store::cc::AioAppendChunkContext* /*ctx*/) { Count("cc_append", length_); }

std::string CoAppendChunk_Store::LogArguments() {
  return "chunk_id=" + std::to_string(chunk_id_) + ", length=" + std::to_string(length_) +
         ", ofs=" + std::to_string(offset_);
}

// The template's member bodies live in this file, so other translation units link against these
// instantiations. A new request type needs its own line here, placed after the definitions of
// CoEntry and AioCallBack.
template class CoChunkClientFuncBase<store::cc::AioOpenPoolContext, &ChunkClientWrapper::AioOpenPool>;
template class CoChunkClientFuncBase<store::cc::AioAllocChunkContext, &ChunkClientWrapper::AioAllocChunk>;
template class CoChunkClientFuncBase<store::cc::AioSealChunkContext, &ChunkClientWrapper::AioSealChunk>;
template class CoChunkClientFuncBase<store::cc::AioQueryChunkContext, &ChunkClientWrapper::AioQueryChunk>;
template class CoChunkClientFuncBase<store::cc::AioReadChunkContext, &ChunkClientWrapper::AioReadChunk>;
template class CoChunkClientFuncBase<store::cc::AioAppendChunkContext, &ChunkClientWrapper::AioAppendChunk>;

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
