// EtcdKV: the key-value interface of the etcd backend (service etcdserverpb.KV).
//
// Every operation is one asynchronous unary call with a 15-second deadline through the object's call
// window, completed on the object's completion thread (which also completes the transactions that
// BeginTxn made). A read that fails with an error worth a retry (etcd_util.h) is repeated after a
// growing pause for as long as the first attempt's deadline allows. A Put is repeated the same way,
// also when its fate is unknown (it may have been applied; not a put that asks for the previous value,
// which answers 11907 then), and succeeds only when the key read back
// afterwards holds exactly the bytes written (else -1 "Put data check failure."). A Delete or a
// transaction is resent only when etcd refused it for an invalid token: a time-out or a broken
// connection may follow its application, and a second attempt would count nothing deleted or fail its
// compare, so such a failure answers 11907 "outcome unknown" (util::OutcomeUnknown).
//
// Thread safety: every operation may be called from any thread. Futures of this object complete on
// its completion thread, so neither Future::Get on them nor GetKeyRevisions may be called from a
// continuation running there. Destruction cancels the calls in flight (their callers get a
// cancelled result) and joins the completion thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "etcd_rpc.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

using KVWindow = AsyncCallWindow<etcdserverpb::KV::Stub>;

class EtcdKV : public KV {
 public:
  EtcdKV(std::unique_ptr<etcdserverpb::KV::Stub> stub, std::shared_ptr<AuthToken> token);
  EtcdKV(const EtcdKV&) = delete;
  EtcdKV& operator=(const EtcdKV&) = delete;
  ~EtcdKV() override;

  // Writes one key (options: WithLease, WithPrevKV, WithIgnoreValue, WithIgnoreLease). The result
  // is etcd's answer to the write.
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                std::initializer_list<OpOption> options) override;
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                const std::vector<OpOption>& options);
  // Reads a key or a range (WithPrefix, WithRange, WithLimit, WithRev, WithKeysOnly, ...).
  future::Future<RangeResult> Get(const Slice<unsigned char>& key,
                                  std::initializer_list<OpOption> options) override;
  future::Future<RangeResult> Get(const Slice<unsigned char>& key, const std::vector<OpOption>& options);
  // The versions of one key, newest first, at most limit of them; blocks the calling thread and
  // returns a completed future. Options are not used.
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int limit,
                                              std::initializer_list<OpOption> options) override;
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           std::initializer_list<OpOption> options) override;
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           const std::vector<OpOption>& options);
  // Answers code 1 "Do not implement"; nothing is sent.
  future::Future<CompactResult> Compact(int revision, std::initializer_list<CompactOption> options) override;
  // One transaction operation (Op::OpTxn) as one etcd Txn call; op.IsTxn() must hold.
  future::Future<OpResult> Do(const Op& op) override;
  // A transaction that shares this object's window, token and completion thread.
  std::unique_ptr<Txn> BeginTxn() override;

 private:
  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                const std::vector<OpOption>& options, const CallAttempt& attempt);
  future::Future<RangeResult> Get(const Slice<unsigned char>& key, const std::vector<OpOption>& options,
                                  const CallAttempt& attempt);
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           const std::vector<OpOption>& options, const CallAttempt& attempt);
  future::Future<OpResult> Do(const Op& op, const CallAttempt& attempt);
  // Reads the key written by a successful Put and completes the Put's promise with `result` when it
  // holds exactly `value`, else with -1 "Put data check failure.".
  void CheckPutData(const Slice<unsigned char>& key, const Slice<unsigned char>& value, const PutResult& result,
                    const std::shared_ptr<AsyncResponse<etcdserverpb::PutResponse, PutResult>>& response);
  void AsyncCompletionRPC();

  // Constant after construction.
  const std::shared_ptr<KVWindow> call_window_;
  const std::shared_ptr<AuthToken> auth_token_;
  std::thread completion_thread_;
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
