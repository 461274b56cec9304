// EtcdTxn: the etcd transaction (one etcdserverpb.KV Txn call), made by EtcdKV::BeginTxn.
//
// Filled and committed once by one thread. Commit() does not wait for the server; the future
// completes on the key-value object's completion thread. A commit is resent only when etcd refused
// it for an invalid token; an answer that leaves open whether it committed (a time-out, a broken
// connection) goes to the caller as 11907 "outcome unknown" (never as a plain failure), so a
// create-if-absent never reports "exists" for its own write.
// The transaction may be destroyed right after Commit(); the call keeps what it needs.
#pragma once

#include <memory>

#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/op.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

class EtcdTxn : public Txn {
 public:
  using Window = AsyncCallWindow<etcdserverpb::KV::Stub>;

  EtcdTxn(std::shared_ptr<Window> window, std::shared_ptr<AuthToken> token);
  EtcdTxn(const EtcdTxn&) = delete;
  EtcdTxn& operator=(const EtcdTxn&) = delete;
  ~EtcdTxn() override = default;

  // A second Commit() after a call was started returns an invalid future and sends nothing. A
  // commit whose token step fails sends nothing and leaves the transaction uncommitted.
  future::Future<TxnResult> Commit() override;
  // Each appends to what is there.
  void FillCmps(std::initializer_list<Cmp> cmps) override;
  void FillThenOps(std::initializer_list<Op> ops) override;
  void FillElseOps(std::initializer_list<Op> ops) override;

  const etcdserverpb::TxnRequest& request() const { return request_; }

 private:
  // Sends request; *sent tells whether a call was started.
  static future::Future<TxnResult> Send(const std::shared_ptr<Window>& window,
                                        const std::shared_ptr<AuthToken>& token,
                                        std::shared_ptr<const etcdserverpb::TxnRequest> request,
                                        const CallAttempt& attempt, bool* sent);

  const std::shared_ptr<Window> call_window_;
  const std::shared_ptr<AuthToken> auth_token_;
  etcdserverpb::TxnRequest request_;
  bool committed_ = false;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
