// FakeCoordinator: an in-memory coordinator client for master tests. Its key-value object keeps keys
// in byte order with etcd's revision bookkeeping (create and mod revisions, versions, one revision per
// write request or writing transaction) and answers at once through ready futures:
// - gets by key, by prefix, by [key, end) and from a key on, with limit, `more` and `count`;
// - puts (with lease and previous value), single and range deletes;
// - transactions comparing version, create or mod revision, lease or value (a value compared on a
//   missing key is false, as etcd does), with then- and else-branches of gets, puts and deletes.
// Faults are injected per request kind: an error answer (for the next requests, or for every request
// on one key), a broken promise (the future's Get() throws "Broken promise"), an answer held back
// until the test releases it (as an error, or evaluated then: a slow coordinator), hooks that rewrite
// a range or transaction answer (a page that says `more` without pairs, an answer of another shape),
// and a hook that runs before each transaction is evaluated (another writer's change in between).
//
// Leases are granted and revoked (a revoke deletes the keys attached, as the lease's end would); they
// never run out by themselves, and keep-alives are not offered. It offers no locks, elections or
// watches (those objects are null).
//
// Thread safety: every member may be called from any thread. Hooks run outside the store's lock and
// may call back into the fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/coordinator/client.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

namespace coord = common::coordinator;

class FakeCoordinator : public coord::Client {
 public:
  enum class OpKind : int { kGet = 0, kPut = 1, kDelete = 2, kTxn = 3 };

  FakeCoordinator();
  ~FakeCoordinator() override;

  std::shared_ptr<coord::Election> NewElection(const std::string& name, int64_t lease) override;

  // The next `count` requests of `kind` answer `error` and change nothing.
  void FailNext(OpKind kind, int count, coord::Error error);
  // The next `count` puts, deletes or transactions take effect and then answer `error` (a write whose
  // outcome the coordinator could not report, 11907).
  void ApplyThenFailNext(OpKind kind, int count, coord::Error error);
  // The next `count` requests of `kind` get no answer and change nothing until ReleaseHeld, which
  // answers each with error -1 "held request released" (a coordinator that stalls).
  void HoldNext(OpKind kind, int count);
  // The next `count` transactions get no answer and change nothing until ReleaseHeld, which then
  // evaluates each and answers its outcome (a coordinator that is slow, not lost).
  void HoldThenApplyNextTxns(int count);
  // The next `count` puts get no answer and change nothing until ReleaseHeld, which then applies
  // each and answers it (a slow coordinator's write).
  void HoldThenApplyNextPuts(int count);
  // Drops every queued fault that no request has taken yet (FailNext, HoldNext and the like).
  void ClearQueuedFaults();
  // Requests held and not released yet.
  int HeldRequests() const;
  void ReleaseHeld();
  // Every later get, put or delete of `kind` whose key is exactly `key` answers `error` and changes
  // nothing (a prefix or range request counts by its start key); a success `error` ends that fault.
  void FailKey(OpKind kind, const std::string& key, coord::Error error);
  // The next `count` requests of `kind` complete as broken promises and change nothing.
  void BreakNext(OpKind kind, int count);
  // Called with every get request and its computed answer, which it may change.
  void SetRangeHook(std::function<void(const coord::Op& request, coord::RangeResult* answer)> hook);
  // Called before every transaction is evaluated.
  void SetBeforeTxnHook(std::function<void()> hook);
  // Called with every transaction's computed answer, which it may change.
  void SetTxnAnswerHook(std::function<void(coord::TxnResult* answer)> hook);

  // Direct store access for setting up and checking, past any decorator of kv(); Set, and Erase of a
  // key that exists, count as one write revision.
  void Set(const std::string& key, const std::string& value);
  void Erase(const std::string& key);
  std::optional<std::string> Value(const std::string& key) const;
  std::vector<std::string> Keys() const;
  int64_t revision() const;

  // Requests seen per kind (failed and broken ones included), and every get request in order.
  int Requests(OpKind kind) const;
  std::vector<coord::Op> GetRequests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
