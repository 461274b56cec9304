// The etcd key-value object: Put, Get, Delete, Do, the revision walk and the completion thread.
#include "common/coordinator/etcd/etcd_kv.h"

#include <cstring>

#include "common/assertion.h"
#include "common/coordinator/etcd/etcd_txn.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

using Bytes = Slice<unsigned char>;
using KVStub = etcdserverpb::KV::Stub;

// gRPC's OUT_OF_RANGE: etcd's answer for a revision that is compacted or in the future.
constexpr int kOutOfRange = 11;

// Delete and Do record only the id of each call they start.
UnaryCallHooks CallIdRecord() {
  // Fills only before_send, so after_send stays unset for Delete and Do; Put and Get build fuller
  // hooks of their own that also name the key.
  UnaryCallHooks hooks;
  hooks.before_send = [](uint64_t call_id) { TARN_LOG(coordinator_logger, debug) << "call_id:" << call_id; };
  return hooks;
}

}  // namespace

// The window takes over the stub and is held by shared pointer because BeginTxn hands the same
// window, and the same token, to the transactions it makes.
EtcdKV::EtcdKV(std::unique_ptr<KVStub> stub, std::shared_ptr<AuthToken> token)
    : call_window_(std::make_shared<KVWindow>(std::move(stub))), auth_token_(std::move(token)) {
  TARN_LOG(coordinator_logger, info) << "this:" << static_cast<const void*>(this);
  // Started in the body, once the initializer list has set call_window_, since the new thread
  // enters the window's loop through this object at once. Started earlier, it could meet a null
  // window.
  completion_thread_ = std::thread(&EtcdKV::AsyncCompletionRPC, this);
}

EtcdKV::~EtcdKV() {
  // Close has to come first: it ends the loop that the join waits for. The join in turn has to
  // finish before the members go away, because the completion callbacks hold a raw `this` and use
  // its window, token and retry methods. Destroying a std::thread that is still joinable would
  // also terminate the process.
  call_window_->Close();
  if (completion_thread_.joinable()) completion_thread_.join();
}

// Body of completion_thread_. The on_done callbacks below run inside this loop, so code in them
// must chain with Then and not block on another call of this object.
void EtcdKV::AsyncCompletionRPC() { call_window_->RunCompletionLoop(); }

// ---- Put ----

future::Future<PutResult> EtcdKV::Put(const Bytes& key, const Bytes& value,
                                      std::initializer_list<OpOption> options) {
  // The options are copied into a vector because the array behind an initializer_list lives only
  // until the caller's expression ends, while a retry needs them again later. CallAttempt::First()
  // starts a new operation, whose deadline its retries then share.
  return Put(key, value, std::vector<OpOption>(options), CallAttempt::First());
}

future::Future<PutResult> EtcdKV::Put(const Bytes& key, const Bytes& value,
                                      const std::vector<OpOption>& options) {
  return Put(key, value, options, CallAttempt::First());
}

// The public overloads enter here with the first attempt and a retry enters with the next one. An
// OK answer does not yet complete the promise: on_done passes it to CheckPutData, which does so
// after the read-back. Other answers go to CompleteOrRetry.
future::Future<PutResult> EtcdKV::Put(const Bytes& key, const Bytes& value,
                                      const std::vector<OpOption>& options, const CallAttempt& attempt) {
  auto request =
      std::make_shared<etcdserverpb::PutRequest>(util::ToPutRequest(Op::OpPut(key, value, options)));
  // Taken from the built request, not from the options, so on_done judges by what goes out. As a
  // plain bool it also spares on_done from holding the request.
  const bool wants_prev_kv = request->prev_kv();
  auto on_done = [this, key, value, options, attempt, wants_prev_kv](
                     const std::shared_ptr<AsyncResponse<etcdserverpb::PutResponse, PutResult>>& response,
                     uint64_t call_id) {
    PutResult result = util::FromEtcd(response->status, response->response);
    // A put whose fate is unknown (cut off, timed out, etcd's leader changed under it) is resent: the
    // key then holds this value either way, and the read-back below confirms it. Only when no attempt
    // is left does the caller hear 11907, never a plain failure for a write that may have applied.
    // Kept apart: a put that asks for the previous value is not resent on doubt, since a second
    // attempt would report its own first write as the previous value.
    const bool doubt = !util::IsWorthRetry(result.error) && util::MayHaveApplied(response->status);
    if (doubt) result.error = util::OutcomeUnknown(response->status);
    // Three cases lead to a resend: an error worth a retry, a doubtful put that wants no previous
    // value, and a call that never left, which cannot have written anything and so may be repeated
    // even with prev_kv. Example: a time-out that leaves the fate open gives doubt = true; a plain
    // put is resent, while one with WithPrevKV answers 11907.
    const bool retry = util::IsWorthRetry(result.error) || (doubt && !wants_prev_kv) ||
                       util::NeverSent(response->status);
    if (result.error.Ok()) {
      TARN_LOG(coordinator_logger, debug) << "Put ok. call_id:" << call_id << " revision:" << result.revision;
      // The promise is still open at this point, so this path must skip CompleteOrRetry, which
      // would answer the caller before the read-back has confirmed the value.
      CheckPutData(key, value, result, response);
      return;
    }
    if (retry) {
      TARN_LOG(coordinator_logger, warning)
          << "Put retry. call_id:" << call_id << " revision:" << result.revision
          << " errcode:" << result.error.Code() << " errmsg:" << result.error.Message();
    } else {
      TARN_LOG(coordinator_logger, warning)
          << "Put fail. call_id:" << call_id << " revision:" << result.revision
          << " errcode:" << result.error.Code() << " errmsg:" << result.error.Message();
    }
    // The lambda runs the whole Put anew for the next attempt, with a new request, new hooks and,
    // on success, its own read-back.
    CompleteOrRetry<KVStub, etcdserverpb::PutResponse, PutResult>(
        call_window_, auth_token_, response, std::move(result), retry, attempt,
        [this, key, value, options](const CallAttempt& next) { return Put(key, value, options, next); });
  };
  UnaryCallHooks hooks;
  // The hook captures the size and not the value, so the records made around the send cannot print
  // the value's bytes.
  hooks.before_send = [key, size = value.size()](uint64_t call_id) {
    TARN_LOG(coordinator_logger, debug) << "Put. call_id:" << call_id << " key:" << key.string()
                                        << " value_size:" << size;
    TARN_LOG(coordinator_logger, debug) << "Put before send. call_id:" << call_id << " key:" << key.string()
                                        << " value_size:" << size;
  };
  hooks.after_send = [key, size = value.size()](uint64_t call_id) {
    TARN_LOG(coordinator_logger, debug) << "Put after send. call_id:" << call_id << " key:" << key.string()
                                        << " value_size:" << size;
  };
  // The deadline is the attempt's, not one counted from now, so resends cannot stretch the
  // operation. The nullptr stands where EtcdLease::Revoke passes a flag to learn whether the call
  // was sent; Put asks util::NeverSent about the status instead.
  return StartUnaryCall<KVStub, etcdserverpb::PutResponse, PutResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](KVStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncPut(context, *request, cq);
      },
      std::move(on_done), nullptr, std::move(hooks));
}

void EtcdKV::CheckPutData(const Bytes& key, const Bytes& value, const PutResult& result,
                          const std::shared_ptr<AsyncResponse<etcdserverpb::PutResponse, PutResult>>& response) {
  // This Get starts with a first attempt of its own, so the read-back has its own deadline and
  // retries, apart from the Put's. It is chained and not waited for, because this code runs on the
  // completion thread, which must stay free to complete that very read. The captured response
  // keeps the Put's promise alive until then.
  Get(key, std::vector<OpOption>()).Then([key, value, result, response](future::Future<RangeResult> done) {
    const RangeResult read = GetOrError(done);
    // The order of the tests matters: error, count and kvs guard kvs[0], and the size test keeps
    // memcmp inside both buffers. Stored "v1x" against written "v1" stops at sizes 3 and 2; stored
    // "v2" passes the size test and differs in the second byte. An empty value matches an empty
    // stored one.
    const bool same = read.error.Ok() && read.count == 1 && !read.kvs.empty() &&
                      read.kvs[0].value.size() == value.size() &&
                      std::memcmp(read.kvs[0].value.data(), value.data(), static_cast<size_t>(value.size())) == 0;
    if (same) {
      TARN_LOG(coordinator_logger, debug) << "Put data check success, key:" << key.string()
                                          << " value_size:" << value.size();
      // The write's own result is delivered, so the revision is the put's even when a later write
      // of the same bytes has moved the key on.
      response->promise.SetResult(result);
      return;
    }
    TARN_LOG(coordinator_logger, warning)
        << "Put data check failure, get count:" << read.count << ",get key:" << key.string()
        << ",get val:" << (read.count == 1 && !read.kvs.empty() ? read.kvs[0].value.string() : std::string())
        << ",put val:" << value.string();
    // This error says only that the key could not be shown to hold the value. A failed read or
    // another writer in between also ends here, although the put itself was applied, so a caller
    // must not take -1 as proof that nothing was written.
    response->promise.SetResult(MakeErrorResult<PutResult>(Error(-1, "Put data check failure.")));
  });
}

// ---- Get ----

future::Future<RangeResult> EtcdKV::Get(const Bytes& key, std::initializer_list<OpOption> options) {
  return Get(key, std::vector<OpOption>(options), CallAttempt::First());
}

future::Future<RangeResult> EtcdKV::Get(const Bytes& key, const std::vector<OpOption>& options) {
  return Get(key, options, CallAttempt::First());
}

future::Future<RangeResult> EtcdKV::Get(const Bytes& key, const std::vector<OpOption>& options,
                                        const CallAttempt& attempt) {
  auto request = std::make_shared<etcdserverpb::RangeRequest>(util::ToRangeRequest(Op::OpGet(key, options)));
  auto on_done = [this, key, options, attempt](
                     const std::shared_ptr<AsyncResponse<etcdserverpb::RangeResponse, RangeResult>>& response,
                     uint64_t call_id) {
    RangeResult result = util::FromEtcd(response->status, response->response);
    // A read changes nothing in etcd, so the doubt that Put weighs does not arise: the error alone
    // decides, and one not worth a retry reaches the caller as it came.
    const bool retry = util::IsWorthRetry(result.error);
    if (retry) {
      TARN_LOG(coordinator_logger, warning) << "Get retry. call_id:" << call_id << " key=" << key.string()
                                            << " op size=" << options.size();
    } else {
      TARN_LOG(coordinator_logger, debug)
          << "Get value. call_id:" << call_id << " ret:" << result.error.Code()
          << " msg:" << result.error.Message();
    }
    CompleteOrRetry<KVStub, etcdserverpb::RangeResponse, RangeResult>(
        call_window_, auth_token_, response, std::move(result), retry, attempt,
        [this, key, options](const CallAttempt& next) { return Get(key, options, next); });
  };
  UnaryCallHooks hooks;
  hooks.before_send = [key](uint64_t call_id) {
    TARN_LOG(coordinator_logger, debug) << "Get. call_id:" << call_id << ",key:" << key.string();
    TARN_LOG(coordinator_logger, debug) << "Get before send. call_id:" << call_id << " key:" << key.string();
  };
  hooks.after_send = [key](uint64_t call_id) {
    TARN_LOG(coordinator_logger, debug) << "Get after send. call_id:" << call_id << " key:" << key.string();
  };
  return StartUnaryCall<KVStub, etcdserverpb::RangeResponse, RangeResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](KVStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncRange(context, *request, cq);
      },
      std::move(on_done), nullptr, std::move(hooks));
}

// ---- GetKeyRevisions ----

future::Future<RangeResult> EtcdKV::GetKeyRevisions(const Bytes& key, int limit,
                                                    std::initializer_list<OpOption> /*options*/) {
  TARN_LOG(coordinator_logger, info) << "GetKeyRevisions. " << " key:" << key.string() << " limit:" << limit;
  if (std::this_thread::get_id() == completion_thread_.get_id()) {
    // Its reads complete on this very thread: waiting here would never end.
    return future::MakeReadyFuture(
        MakeErrorResult<RangeResult>(Error(-1, "GetKeyRevisions called on the completion thread")));
  }
  // With a limit of 0 or less the loop is not entered and this empty result is returned without a
  // read.
  RangeResult versions;
  int64_t revision = 0;
  while (limit >= 1) {
    // Revision 0 asks etcd for the current state, so the first pass finds the newest version;
    // later passes read the key as it stood just before the version found last. Each pass blocks
    // until its answer is there.
    RangeResult read = GetOrError(Get(key, {OpOption::WithRev(revision)}));
    // An error other than kOutOfRange drops the versions gathered so far and returns the failed
    // read alone. kOutOfRange passes this test and ends the walk on the next line, keeping what
    // was found, since a compacted history has no older version to offer.
    if (read.error && read.error.Code() != kOutOfRange) return future::MakeReadyFuture(std::move(read));
    // A count of 0 means the key did not exist at that revision. The walk therefore ends at the
    // key's latest creation and does not reach back across a deletion to an earlier life of the
    // same key.
    if (read.error || read.count != 1 || read.kvs.empty()) break;
    versions.kvs.push_back(read.kvs.front());
    versions.count += 1;
    versions.error = read.error;
    if (versions.count >= limit) break;
    // Example: the key was written at revisions 5, 9 and 12, and limit is 10. The read at 0 finds
    // 12, at 11 finds 9, at 8 finds 5, and at 4 nothing, so the walk ends with count 3. With limit
    // 2 the check above leaves after 9 and saves a read.
    revision = read.kvs.front().mod_revision - 1;
    // Revision 0 would read the latest version again.
    if (revision <= 0) break;
  }
  TARN_LOG(coordinator_logger, debug) << "GetKeyRevisions finish. " << " key:" << key.string()
                                      << " limit:" << limit << " count:" << versions.count;
  return future::MakeReadyFuture(std::move(versions));
}

// ---- Delete ----

future::Future<DeleteRangeResult> EtcdKV::Delete(const Bytes& key, std::initializer_list<OpOption> options) {
  return Delete(key, std::vector<OpOption>(options), CallAttempt::First());
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Bytes& key, const std::vector<OpOption>& options) {
  return Delete(key, options, CallAttempt::First());
}

future::Future<DeleteRangeResult> EtcdKV::Delete(const Bytes& key, const std::vector<OpOption>& options,
                                                 const CallAttempt& attempt) {
  auto request = std::make_shared<etcdserverpb::DeleteRangeRequest>(
      util::ToDeleteRangeRequest(Op::OpDelete(key, options)));
  auto on_done = [this, key, options, attempt](
                     const std::shared_ptr<
                         AsyncResponse<etcdserverpb::DeleteRangeResponse, DeleteRangeResult>>& response,
                     uint64_t call_id) {
    DeleteRangeResult result = util::FromEtcd(response->status, response->response);
    // Resent only when etcd refused it: a second attempt after an applied one finds nothing to delete.
    const bool retry = util::IsWorthResend(result.error);
    // Replaced only when no resend follows. A status that rules out that the delete was applied
    // keeps its own error, so the caller can tell a certain failure from an open one.
    if (!retry && util::MayHaveApplied(response->status)) result.error = util::OutcomeUnknown(response->status);
    if (retry) {
      TARN_LOG(coordinator_logger, warning) << "Delete retry. call_id:" << call_id;
    } else if (result.error) {
      TARN_LOG(coordinator_logger, warning) << "Delete fail. call_id:" << call_id << " err=" << result.error;
    }
    CompleteOrRetry<KVStub, etcdserverpb::DeleteRangeResponse, DeleteRangeResult>(
        call_window_, auth_token_, response, std::move(result), retry, attempt,
        [this, key, options](const CallAttempt& next) { return Delete(key, options, next); });
  };
  return StartUnaryCall<KVStub, etcdserverpb::DeleteRangeResponse, DeleteRangeResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](KVStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncDeleteRange(context, *request, cq);
      },
      std::move(on_done), nullptr, CallIdRecord());
}

// ---- Compact ----

future::Future<CompactResult> EtcdKV::Compact(int /*revision*/,
                                              std::initializer_list<CompactOption> /*options*/) {
  // Nothing is sent: the token step alone, on a context of its own, answers as a call would.
  grpc::ClientContext context;
  // Filled by AddTokenToContext when it returns false, so a token failure reaches the caller in
  // place of code 1.
  future::Future<CompactResult> future;
  if (!AddTokenToContext<CompactResult>(auth_token_, &context, &future)) return future;
  return future::MakeReadyFuture(MakeErrorResult<CompactResult>(Error(1, "Do not implement")));
}

// ---- Do ----

future::Future<OpResult> EtcdKV::Do(const Op& op) { return Do(op, CallAttempt::First()); }

future::Future<OpResult> EtcdKV::Do(const Op& op, const CallAttempt& attempt) {
  // Other kinds of Op have no path here: the request, the response type and the result conversion
  // below are all those of a transaction.
  TARN_ASSERT(op.IsTxn());
  auto request = std::make_shared<etcdserverpb::TxnRequest>(util::ToTxnRequest(op));
  auto on_done = [this, op, attempt](
                     const std::shared_ptr<AsyncResponse<etcdserverpb::TxnResponse, OpResult>>& response,
                     uint64_t call_id) {
    TxnResult txn = util::FromEtcd(response->status, response->response);
    // The narrower test is needed here. Take a transaction that puts a key if it is absent: when
    // the first attempt was applied but its answer got lost, a second would find the key present
    // and report a failed compare for a transaction that succeeded.
    const bool resend = util::IsWorthResend(txn.error);
    if (resend) {
      TARN_LOG(coordinator_logger, warning) << "Do(op) retry. call_id:" << call_id;
    } else if (util::MayHaveApplied(response->status)) {
      txn.error = util::OutcomeUnknown(response->status);
      TARN_LOG(coordinator_logger, warning) << "Do(op) outcome unknown, not resent. call_id:" << call_id
                                            << " err=" << txn.error;
    }
    CompleteOrRetry<KVStub, etcdserverpb::TxnResponse, OpResult>(
        call_window_, auth_token_, response, OpResult(new TxnResult(std::move(txn))), resend, attempt,
        [this, op](const CallAttempt& next) { return Do(op, next); });
  };
  return StartUnaryCall<KVStub, etcdserverpb::TxnResponse, OpResult>(
      call_window_, auth_token_, attempt.deadline,
      [request](KVStub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
        return stub->AsyncTxn(context, *request, cq);
      },
      std::move(on_done), nullptr, CallIdRecord());
}

// The transaction shares the window and the token, but its calls complete on this object's thread,
// so it should be finished before this EtcdKV is destroyed.
std::unique_ptr<Txn> EtcdKV::BeginTxn() { return std::make_unique<EtcdTxn>(call_window_, auth_token_); }

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
