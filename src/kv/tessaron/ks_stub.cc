// The master's client of one slot server's region service; see ks_stub.h.
#include "kv/tessaron/ks_stub.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "common/configs.h"
#include "kv/tessaron/peer_request.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Sends region requests to one slot server over a single channel, which Init must open before any
// other call because the stub is made there. DeleteRegion and GetRegionChunkResult pass no
// callback and wait for the answer; the batch calls and StartScanRegionChunk finish in a callback.
// Batch callbacks end in Complete, which records an error or folds the answer into a context that
// several calls may share, then counts the call off. The batch methods do not raise batch_count,
// so the caller counts each call in beforehand and keeps the context alive until the count is back
// at 0.
constexpr int32_t kConnectMarginMs = 200;
constexpr int32_t kRequestMarginMs = 500;
// Slot servers send their codes negative.
constexpr int32_t kRegionNotFound = -error::kKsSlotServerRegionNotFound;
constexpr int32_t kRegionBeingDeleted = -error::kKsSlotServerRegionIsBeingDeleted;

std::string Sides(const rpc::Controller& cntl) {
  return ", local:" + rpc::endpoint2str(cntl.local_side()) + ", remote:" + rpc::endpoint2str(cntl.remote_side());
}

// The completion of one batch call: records a transport failure or a header error (unless `tolerated`
// says the code is success), folds a good answer, frees the call's objects, and decrements
// batch_count last (the waiting caller may free the context as soon as it sees 0).
template <typename Response, typename Context>
void Complete(rpc::Controller* cntl, Response* response, Context* ctx, const char* what, int32_t slot_sn,
              const std::function<bool(int32_t)>& tolerated,
              const std::function<void(const Response&, Context*)>& fold) {
  std::unique_ptr<rpc::Controller> owned_cntl(cntl);
  std::unique_ptr<Response> owned_response(response);
  const pthread_t tid = pthread_self();
  // Checked before the header, because a call that failed in transport has no answer whose header
  // could be read.
  if (cntl->Failed()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << what << " thread:" << tid << ", slot:" << slot_sn << Sides(*cntl)
        << ", failed, code:" << cntl->ErrorCode() << ", text:" << cntl->ErrorText();
    ctx->RecordFailure(cntl->ErrorCode(), cntl->ErrorText());
  } else if (response->header().err().code() != 0 && !(tolerated && tolerated(response->header().err().code()))) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << what << " thread:" << tid << ", slot:" << slot_sn << Sides(*cntl)
        << ", err code:" << response->header().err().code() << ", err msg:" << response->header().err().msg();
    ctx->RecordFailure(response->header().err().code(), response->header().err().msg());
  } else {
    // A tolerated code ends up here too, so a fold would also run on such an answer. Create and
    // delete pass none, as their success adds nothing but the count.
    if (fold) {
      // Calls of one batch may complete at the same time on different threads, and the folds
      // update plain fields of the shared context. RecordFailure takes this same non-recursive
      // mutex, so a fold must not call it.
      std::lock_guard<std::mutex> lock(ctx->mutex);
      fold(*response, ctx);
    }
    // Logged before Finish, so the batch number still includes this call: the last one to complete
    // shows 1, not 0.
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << what << " thread:" << tid << ", slot:" << slot_sn << Sides(*cntl) << ", batch:" << ctx->batch_count.load()
        << ", errors:" << ctx->err_count.load() << " OK!";
  }
  // Released only now because the log lines above still read the controller, and before Finish so
  // that nothing of the call is left when the waiting caller goes on. No line may touch the
  // context after Finish.
  owned_cntl.reset();
  owned_response.reset();
  ctx->Finish();
}

}  // namespace

// Every failure is counted, but code and text are those of the latest: failures with -3 and then
// -5 leave err_count 2 and err_code -5. The lock keeps code and text a pair from the same call.
void BatchContextBase::RecordFailure(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  // Atomic although the mutex is held, since Complete reads the counter for its log line without
  // the lock.
  err_count.fetch_add(1);
  err_code = code;
  err_msg = text;
}

// Writes both time-outs into the caller's options and leaves the other fields as given. On failure
// the channel's own code is returned and stub_ is not set, so the object must not be used for
// calls.
common::Error KsStub::Init(const std::string& address, rpc::ChannelOptions& options) {
  // The process's one configuration file: the one the master was started with.
  common::Configs configs("tessaron");
  // A configuration that cannot be read does not stop the master from connecting; the time-outs
  // then come from the values configs already holds.
  try {
    configs.ReadConfFile(common::ProcessConfigPath());
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "slot server time-outs from the defaults: " << e.what();
  }
  // Stays below the configured time by the margin and never under 1 ms: a configured 1000 gives
  // 800, while 150 would give -50 and becomes 1. The request time-out is derived the same way with
  // its own margin, so 1000 gives 500 there.
  options.connect_timeout_ms = std::max<int32_t>(1, configs.connect_timeout_ms - kConnectMarginMs);
  options.timeout_ms = std::max<int32_t>(1, configs.timeout_ms - kRequestMarginMs);
  TARN_LOG(qz_logger, info) << "set connect slotserver " << address << "[ , timeout_ms: " << options.timeout_ms
                            << ", connect_timeout_ms: " << options.connect_timeout_ms << " ]";
  const int opened = channel_.Init(address, &options);
  if (opened != 0) return common::Error(opened, ("channel to " + address + " not opened").c_str());
  // The stub works through a pointer to channel_, so the channel must live at least as long as any
  // use of the stub.
  stub_ = std::make_shared<slotserverpb::RegionService_Stub>(&channel_);
  return common::Error();
}

// Deletes a single region and waits. Unlike DeleteRegionBatch it tolerates no code: a region that
// is already gone comes back as an error, and the caller decides what that means.
common::Error KsStub::DeleteRegion(int32_t pool_id, int64_t region_sn, int32_t slot_sn) {
  slotserverpb::DeleteRegionRequest request;
  request.set_region_sn(region_sn);
  request.set_slot_sn(slot_sn);
  request.set_pool_id(pool_id);
  slotserverpb::DeleteRegionResponse response;
  rpc::Controller cntl;
  // The null callback makes the call block until it is answered or has failed, which is why
  // request, response and controller can live on the stack.
  stub_->DeleteRegion(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    TARN_LOG(qz_logger, debug) << "delete region failed, region sn: " << region_sn;
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  TARN_LOG(qz_logger, debug) << "Received response from " << rpc::endpoint2str(cntl.remote_side()) << " to "
                             << rpc::endpoint2str(cntl.local_side()) << " latency=" << cntl.latency_us() << "us";
  const slotserverpb::Error& err = response.header().err();
  if (err.code() != 0) {
    TARN_LOG(qz_logger, error) << "delete region failed, region sn: " << region_sn;
  } else {
    TARN_LOG(qz_logger, debug) << "delete region success, region sn: " << region_sn;
  }
  // Carries the server's code and text either way; on success the code is 0.
  return common::Error(err.code(), err.msg().c_str());
}

// Fetches the outcome of a scan begun with StartScanRegionChunk. The answer goes straight into the
// caller's response, whose state means something only when the returned error is Ok.
common::Error KsStub::GetRegionChunkResult(slotserverpb::GetResultOfRegionChunkAmountResponse* response) {
  slotserverpb::GetResultOfRegionChunkAmountRequest request;
  rpc::Controller cntl;
  stub_->GetRegionChunkAmount(&cntl, &request, response, nullptr);
  // Built before the outcome is looked at, so that the failure lines name both ends as well.
  const std::string sides = ", remote: " + rpc::endpoint2str(cntl.remote_side()) +
                            ", local: " + rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    TARN_LOG(kc_logger, warning) << " get scan region chunk result failed," << cntl.ErrorText() << sides;
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  const slotserverpb::Error& err = response->header().err();
  if (err.code() != 0) {
    TARN_LOG(kc_logger, warning) << " get scan region chunk result error: " << err.code() << sides;
    return common::Error(err.code(), err.msg().c_str());
  }
  TARN_LOG(kc_logger, info) << "get scan region chunk result success" << sides << " latency="
                                  << cntl.latency_us() << "us, status:"
                                  << slotserverpb::ScanRegionChunkAmountState_Name(response->state());
  return common::Error();
}

// Asks one slot server to create all the given regions with the same size and initial version. An
// empty list still sends a call, so the count the caller made for it is still taken down.
void KsStub::CreateRegionBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, int64_t region_size,
                               int64_t initial_version, RegionBatchOpContext* ctx) {
  slotserverpb::CreateSlotRegionRequest request;
  request.set_slot_sn(slot_sn);
  for (int64_t sn : region_sns) {
    auto* param = request.add_region_params();
    param->set_region_sn(sn);
    param->set_region_size(region_size);
    param->set_initial_version(initial_version);
  }
  // Response and controller outlive this method, since the callback needs them later; Complete
  // takes ownership and frees them. The request is not passed to the callback and can stay on the
  // stack.
  auto* response = new slotserverpb::CreateSlotRegionResponse();
  auto* cntl = new rpc::Controller();
  // Made now and bound by value, because the initial version is not passed to the callback and the
  // label could not be put together there.
  const std::string what = "CreateRegionBatch entity id:" + ctx->entity_id + " initial_version:" +
                           std::to_string(initial_version);
  // The plus sign turns the lambda into a plain function pointer. It can capture nothing, so all
  // that the callback needs is bound as an argument.
  stub_->CreateSlotRegion(cntl, &request, response, rpc::NewCallback(+[](rpc::Controller* c,
                                                                         slotserverpb::CreateSlotRegionResponse* r,
                                                                         RegionBatchOpContext* x, std::string w,
                                                                         int32_t s) {
    // With no tolerated codes, any non-zero header code counts as a failure.
    Complete<slotserverpb::CreateSlotRegionResponse, RegionBatchOpContext>(c, r, x, w.c_str(), s, nullptr, nullptr);
  }, cntl, response, ctx, what, slot_sn));
}

// Deletes many regions of one slot with one call, and may be repeated for regions that an earlier
// attempt has already dealt with.
void KsStub::DeleteRegionBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, RegionBatchOpContext* ctx) {
  slotserverpb::DeleteSlotRegionRequest request;
  request.set_slot_sn(slot_sn);
  for (int64_t sn : region_sns) request.add_region_sn(sn);
  auto* response = new slotserverpb::DeleteSlotRegionResponse();
  auto* cntl = new rpc::Controller();
  stub_->DeleteSlotRegion(cntl, &request, response, rpc::NewCallback(+[](rpc::Controller* c,
                                                                         slotserverpb::DeleteSlotRegionResponse* r,
                                                                         RegionBatchOpContext* x, int32_t s) {
    // Regions already gone or on their way out are what the caller wanted, so these two codes
    // count as success. The header has one code for the whole call: a failure raises err_count by
    // 1, however many regions were listed.
    Complete<slotserverpb::DeleteSlotRegionResponse, RegionBatchOpContext>(
        c, r, x, ("DeleteSlotRegionResponse entity id:" + x->entity_id).c_str(), s,
        [](int32_t code) { return code == kRegionNotFound || code == kRegionBeingDeleted; }, nullptr);
  }, cntl, response, ctx, slot_sn));
}

// Asks for one version to be copied for each pair and gathers which copies have finished. A copy
// still running is no error; the caller sees it only as a region missing from the finished count.
void KsStub::CopyRegionsVersion(int32_t slot_sn, const std::vector<RegionSnInfo>& pairs, int64_t copy_version,
                                CopyRegionsVersionContext* ctx) {
  slotserverpb::CopyRegionsVersionRequest request;
  request.set_slot_sn(slot_sn);
  for (const RegionSnInfo& pair : pairs) {
    // The src half of the pair fills the source fields, and the plain region_sn is the target
    // region.
    auto* param = request.add_copy_paremeters();
    param->set_source_slot_sn(pair.src_slot_sn);
    param->set_source_region_sn(pair.src_region_sn);
    param->set_source_slot_addr(pair.src_slot_addr);
    param->set_copy_version(copy_version);
    param->set_region_sn(pair.tgt_region_sn);
    param->set_only_copy_index(false);
  }
  auto* response = new slotserverpb::CopyRegionsVersionResponse();
  auto* cntl = new rpc::Controller();
  stub_->CopyRegionsVersion(cntl, &request, response, rpc::NewCallback(+[](rpc::Controller* c,
                                                                           slotserverpb::CopyRegionsVersionResponse* r,
                                                                           CopyRegionsVersionContext* x, int32_t s) {
    using Response = slotserverpb::CopyRegionsVersionResponse;
    // The label is a temporary that lives until Complete returns. It is built before Complete
    // runs, while the context is certain to exist; after Finish its ids could no longer be read.
    Complete<Response, CopyRegionsVersionContext>(
        c, r, x, ("CopyRegionsVersion src_entity_id:" + x->src_entity_id + " tgt_entity_id:" + x->tgt_entity_id).c_str(),
        s, nullptr, [](const Response& answer, CopyRegionsVersionContext* context) {
          for (const auto& result : answer.results()) {
            if (result.status() == slotserverpb::kFinish_Copy) {
              // Runs under the context's mutex, which Complete holds around the fold.
              context->CountFinished(result.region_sn());
            } else {
              TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
                  << "CopyRegionsVersion slot_sn:" << result.slot_sn() << " region_sn:" << result.region_sn()
                  << " NOT finish, copy status:" << result.status();
            }
          }
        });
  }, cntl, response, ctx, slot_sn));
}

// Adds the capacity of the given regions to ctx->capacity. The versions apply to all regions of
// the call alike, whereas GetRegionsVersionCapacity takes them per region.
void KsStub::QueryCapacityBatch(int32_t slot_sn, const std::vector<int64_t>& region_sns, QueryCapacityContext* ctx,
                                const std::string& capacity_type, const std::vector<int64_t>& versions) {
  slotserverpb::GetRegionsCapacityRequest request;
  request.set_slot_sn(slot_sn);
  for (int64_t sn : region_sns) request.add_region_sns(sn);
  for (int64_t version : versions) request.add_versions(version);
  // Only the exact words "valid" and "total" are told apart; any other text, a misspelt one
  // included, asks for the chunk capacity.
  request.set_capacity_type(capacity_type == "valid"   ? slotserverpb::kValidCapacity
                            : capacity_type == "total" ? slotserverpb::kTotalCapacity
                                                       : slotserverpb::kChunkCapacity);
  auto* response = new slotserverpb::GetRegionsCapacityResponse();
  auto* cntl = new rpc::Controller();
  // Replaces, for this call alone, the request time-out that Init set on the channel.
  cntl->set_timeout_ms(kCapacityTimeoutMs);
  stub_->GetRegionsCapacity(cntl, &request, response, rpc::NewCallback(+[](rpc::Controller* c,
                                                                           slotserverpb::GetRegionsCapacityResponse* r,
                                                                           QueryCapacityContext* x, int32_t s) {
    using Response = slotserverpb::GetRegionsCapacityResponse;
    Complete<Response, QueryCapacityContext>(c, r, x, ("QueryCapacityBatch entity id:" + x->entity_id).c_str(), s,
                                             nullptr, [](const Response& answer, QueryCapacityContext* context) {
                                               for (const auto& result : answer.results()) {
                                                 // Adds to what the context already holds: results of
                                                 // 3 and 5 on top of 10 give 18. A failed call adds
                                                 // nothing, so the sum is partial whenever err_count
                                                 // is not 0.
                                                 context->capacity += result.capacity();
                                               }
                                             });
  }, cntl, response, ctx, slot_sn));
}

// Rolls the given regions of one slot back to rollback_version, sending the same new_version for
// each of them.
void KsStub::RollbackRegions(int32_t slot_sn, const std::vector<int64_t>& region_sns, int64_t rollback_version,
                             int64_t new_version, RollbackRegionsContext* ctx) {
  slotserverpb::RollbackRegionsVersionRequest request;
  request.set_slot_sn(slot_sn);
  for (int64_t sn : region_sns) {
    auto* param = request.add_rollback_paremeters();
    param->set_region_sn(sn);
    param->set_rollback_version(rollback_version);
    param->set_new_version(new_version);
  }
  auto* response = new slotserverpb::RollbackRegionsVersionResponse();
  auto* cntl = new rpc::Controller();
  stub_->RollbackRegionsVersion(cntl, &request, response, rpc::NewCallback(+[](rpc::Controller* c,
                                                                               slotserverpb::RollbackRegionsVersionResponse* r,
                                                                               RollbackRegionsContext* x, int32_t s) {
    using Response = slotserverpb::RollbackRegionsVersionResponse;
    Complete<Response, RollbackRegionsContext>(c, r, x, ("HandleRollbackRegions entity_id:" + x->entity_id).c_str(), s,
                                               nullptr, [](const Response& answer, RollbackRegionsContext* context) {
                                                 for (const auto& result : answer.results()) {
                                                   // Regions in any other state are passed over without
                                                   // a log line or an error, so the caller must compare
                                                   // the finished count with the number of regions it
                                                   // asked for.
                                                   if (result.status() == slotserverpb::kFinish_Rollback) {
                                                     context->CountFinished(result.region_sn());
                                                   }
                                                 }
                                               });
  }, cntl, response, ctx, slot_sn));
}

// Asks for the capacity of regions that each bring their own versions and clone source. One call
// may stand for several equal ones: entries says how many, and each result is then counted that
// many times.
void KsStub::GetRegionsVersionCapacity(int32_t slot_sn, const std::vector<RegionCapacityParameter>& params,
                                       GetRegionsVersionCapacityContext* ctx, int32_t entries) {
  slotserverpb::GetRegionsVersionCapacityRequest request;
  request.set_slot_sn(slot_sn);
  for (const RegionCapacityParameter& param : params) {
    auto* entry = request.add_capacity_paremeters();
    entry->set_region_sn(param.region_sn);
    for (int64_t version : param.versions) entry->add_versions(version);
    entry->set_clone(param.clone);
    entry->set_clone_version(param.clone_version);
    entry->set_clone_slot_addr(param.clone_slot_addr);
    entry->set_clone_slot_sn(param.clone_slot_sn);
    entry->set_clone_region_sn(param.clone_region_sn);
  }
  auto* response = new slotserverpb::GetRegionsVersionCapacityResponse();
  auto* cntl = new rpc::Controller();
  stub_->GetRegionsVersionCapacity(
      cntl, &request, response,
      rpc::NewCallback(+[](rpc::Controller* c, slotserverpb::GetRegionsVersionCapacityResponse* r,
                           GetRegionsVersionCapacityContext* x, int32_t s, int32_t n) {
        using Response = slotserverpb::GetRegionsVersionCapacityResponse;
        // The entry count is captured by the fold, since Complete knows nothing of it and hands
        // over only the answer and the context.
        Complete<Response, GetRegionsVersionCapacityContext>(
            c, r, x, ("HandleGetRegionsVersionCapacity entity id:" + x->entity_id).c_str(), s, nullptr,
            [n](const Response& answer, GetRegionsVersionCapacityContext* context) {
              // With entries 3, a finished result of 100 adds 300 to the capacity and 3 to the
              // finish count. The sum is done unsigned because signed overflow would be undefined
              // behaviour.
              for (const auto& result : answer.results()) {
                // As n results of their own would add up, wrapping as their sum would.
                context->capacity = static_cast<int64_t>(static_cast<uint64_t>(context->capacity) +
                                                         static_cast<uint64_t>(result.capacity()) *
                                                             static_cast<uint64_t>(n));
                // Only the count depends on the status; the capacity of an unfinished result has
                // been added all the same.
                if (result.status() == slotserverpb::kFinish_Capacity) context->region_finish_count.fetch_add(n);
              }
            });
      }, cntl, response, ctx, slot_sn, entries));
}

// Starts a scan without a context to report to: the outcome is only logged, and the caller learns
// nothing of a failure here. The scan's state is read later with GetRegionChunkResult.
void KsStub::StartScanRegionChunk(const std::string& address, int64_t region_chunk_limit) {
  slotserverpb::StartScanRegionChunkAmountRequest request;
  request.set_region_chunk_limit(region_chunk_limit);
  auto* response = new slotserverpb::StartScanRegionChunkAmountResponse();
  auto* cntl = new rpc::Controller();
  // The address is bound as a string of its own, so the log lines can name the server even after
  // the caller's string is gone.
  stub_->StartScanRegionChunkAmount(
      cntl, &request, response,
      rpc::NewCallback(+[](rpc::Controller* c, slotserverpb::StartScanRegionChunkAmountResponse* r, std::string addr) {
        // This callback does not go through Complete, so it frees the controller and the response
        // itself, on every path.
        std::unique_ptr<rpc::Controller> owned_cntl(c);
        std::unique_ptr<slotserverpb::StartScanRegionChunkAmountResponse> owned(r);
        if (c->Failed()) {
          TARN_LOG(qz_logger, warning) << "StartScanRegionChunk on slotserver:" << addr << " failed,"
                                       << c->ErrorText();
        } else if (r->header().err().code() != 0) {
          TARN_LOG(qz_logger, warning) << "StartScanRegionChunk on slotserver:" << addr
                                       << ", failed err code:" << r->header().err().code()
                                       << ",err msg:" << r->header().err().msg();
        } else {
          TARN_LOG(qz_logger, info) << "StartScanRegionChunk on slotserver:" << addr << " success, response state:"
                                    << slotserverpb::ScanRegionChunkAmountState_Name(r->state())
                                    << " latency=" << c->latency_us() << "us";
        }
      }, cntl, response, address));
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
