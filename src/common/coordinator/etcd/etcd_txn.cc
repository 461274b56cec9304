// The etcd transaction: request building, commit and the resend on an invalid token.
#include "common/coordinator/etcd/etcd_txn.h"

#include "common/coordinator/etcd/etcd_util.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

using TxnResponseRecord = AsyncResponse<etcdserverpb::TxnResponse, TxnResult>;

EtcdTxn::EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token)
    : call_window_(std::move(window)), auth_token_(std::move(token)) {}

// add_compare() appends an empty entry to request_ and returns a pointer to it, which CmpToCompare
// fills in place. With no comparisons at all, etcd runs the success branch.
void EtcdTxn::FillCmps(std::initializer_list<Cmp> cmps) {
  for (const Cmp& cmp : cmps) util::CmpToCompare(cmp, request_.add_compare());
}

void EtcdTxn::FillThenOps(std::initializer_list<Op> ops) {
  for (const Op& op : ops) util::OpToRequestOp(op, request_.add_success());
}

void EtcdTxn::FillElseOps(std::initializer_list<Op> ops) {
  for (const Op& op : ops) util::OpToRequestOp(op, request_.add_failure());
}

future::Future<TxnResult> EtcdTxn::Commit() {
  if (committed_) return future::Future<TxnResult>();
  bool sent = false;
  // A copy that the first call and its resends share, so neither destroying the transaction nor a
  // later Fill call changes what is sent.
  auto request = std::make_shared<const etcdserverpb::TxnRequest>(request_);
  future::Future<TxnResult> future =
      Send(call_window_, auth_token_, std::move(request), CallAttempt::First(), &sent);
  // Taken from what Send reports: after a failed token step it stays false, and another Commit()
  // tries again with the same contents.
  committed_ = sent;
  return future;
}

// Static, with everything passed in, because the completion handler may run after the EtcdTxn is
// destroyed. A resend comes back here with the next attempt and the same request.
future::Future<TxnResult> EtcdTxn::Send(const std::shared_ptr<Window>& window,
                                        const std::shared_ptr<AuthToken>& token,
                                        std::shared_ptr<const etcdserverpb::TxnRequest> request,
                                        const CallAttempt& attempt, bool* sent) {
  // Weak, so that a pending handler does not itself keep the window alive.
  std::weak_ptr<Window> weak_window = window;
  auto on_done = [weak_window, token, request, attempt](const std::shared_ptr<TxnResponseRecord>& record,
                                                          uint64_t call_id) {
    TxnResult result = util::FromEtcd(record->status, record->response);
    // On success neither test below holds: the result has no error, and MayHaveApplied is false
    // for an OK status.
    const bool resend = util::IsWorthResend(result.error);
    if (resend) {
      TARN_LOG(coordinator_logger, warning) << "Commit retry. call_id:" << call_id << " err=" << result.error;
    } else if (util::MayHaveApplied(record->status)) {
      // The request may have committed before the connection or the server gave up.
      result.error = util::OutcomeUnknown(record->status);
      TARN_LOG(coordinator_logger, warning) << "Commit outcome unknown, not resent. call_id:" << call_id
                                            << " err=" << result.error;
    }
    // Without a window nothing can be resent, so the promise is fulfilled with the result at hand;
    // otherwise the caller's future would stay pending.
    std::shared_ptr<Window> window = weak_window.lock();
    if (!window) {
      record->promise.SetResult(std::move(result));
      return;
    }
    CompleteOrRetry<etcdserverpb::KV::Stub, etcdserverpb::TxnResponse, TxnResult>(
        window, token, record, std::move(result), resend, attempt,
        [weak_window, token, request](const CallAttempt& next) {
          std::shared_ptr<Window> window = weak_window.lock();
          // A plain closed error is accurate here: the attempt before was refused for its token,
          // so nothing was applied.
          if (!window) return future::MakeReadyFuture(MakeErrorResult<TxnResult>(ClosedError()));
          // Send needs somewhere to report to; committed_ was already settled by the first call.
          bool resent = false;
          return Send(window, token, request, next, &resent);
        });
  };
  future::Future<TxnResult> future =
      StartUnaryCall<etcdserverpb::KV::Stub, etcdserverpb::TxnResponse, TxnResult>(
          window, token, attempt.deadline,
          [request](etcdserverpb::KV::Stub* stub, grpc::ClientContext* context, grpc::CompletionQueue* cq) {
            return stub->AsyncTxn(context, *request, cq);
          },
          std::move(on_done), sent);
  return future;
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
