// The in-memory coordinator of the master tests; see fake_coordinator_testutil.h.
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

#include <deque>
#include <utility>

#include "kv/tessaron/coordinator_keys.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

using coord::Cmp;
using coord::DeleteRangeResult;
using coord::Op;
using coord::OpResult;
using coord::PutResult;
using coord::RangeResult;
using coord::TxnResult;
using Bytes = coord::Slice<unsigned char>;
namespace future = coord::future;

namespace {

// One stored key with the counters etcd keeps for it. A key first put at revision 5 and put again
// at 8 has create_revision 5, mod_revision 8 and version 2. Deleting erases the whole record, so a
// later put starts over at version 1 with a new create_revision.
struct Record {
  // Raw bytes: the string may hold zero bytes and need not be text.
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// What happens to one request instead of its normal answer. The flags combine: applied alone runs
// the write and then reports `error`; held alone reports an error at release and writes nothing;
// held with applied runs the write at release, which puts and transactions support. With none of
// them set the request fails at once and the store stays as it was.
struct Fault {
  bool broken = false;
  coord::Error error;
  bool applied = false;  // the request takes effect all the same (a write whose answer was lost)
  bool held = false;     // no answer until ReleaseHeld (a stalled coordinator)
};

// The answer a held request gets when it is released.
constexpr char kReleasedText[] = "held request released";

// A keys-only read passes with_value false: the value stays empty while the revisions, version and
// lease are still filled in.
coord::KeyValue ToKeyValue(const std::string& key, const Record& record, bool with_value) {
  coord::KeyValue kv;
  kv.key = ToBytes(key);
  if (with_value) kv.value = ToBytes(record.value);
  kv.create_revision = record.create_revision;
  kv.mod_revision = record.mod_revision;
  kv.version = record.version;
  kv.lease = record.lease;
  return kv;
}

// The answer of a request that is refused without touching the store. The revision comes in as a
// parameter because reading it takes State::mu, which this function knows nothing about.
template <typename Result>
future::Future<Result> FaultFuture(const Fault& fault, int64_t revision) {
  // Checked first, so the error and revision of a broken fault never reach the caller.
  if (fault.broken) {
    future::Promise<Result> promise;
    return promise.GetFuture();  // the promise goes away unset: a broken future
  }
  Result result;
  result.error = fault.error;
  result.revision = revision;
  return future::MakeReadyFuture(std::move(result));
}

}  // namespace

// Everything the clients share: the KV, lease and transaction objects, and the closures of held
// writes, own it through a shared_ptr, so it outlives whichever of them goes first. Methods ending
// in Locked expect the caller to hold mu; Hold, Admit, Revision and RunTxn take it themselves and
// would deadlock if called with it held.
struct FakeCoordinator::State {
  mutable std::mutex mu;
  // Protected by mu.
  std::map<std::string, Record> store;
  // The revision of the last write. It starts at 1, as in an empty etcd, so the first write gets
  // 2.
  int64_t revision = 1;
  // Queued faults by request kind, used up from the front, one per admitted request.
  std::map<OpKind, std::deque<Fault>> faults;
  // Requests of one kind on one exact key that always fail.
  std::map<std::pair<OpKind, std::string>, coord::Error> key_faults;
  // Counts what passes through Admit, so failed and held requests are included. Set, Erase and the
  // lease calls do not show up here.
  std::map<OpKind, int> requests;
  // Reads made through FakeKV::Get, including those answered with an error at once. A held read
  // returns before it is recorded, and gets inside a transaction are not recorded.
  std::vector<Op> gets;
  // Called after a successful Get has read the store, and free to change the answer before the
  // caller sees it.
  std::function<void(const Op&, RangeResult*)> range_hook;
  // Called before a transaction's compares are evaluated, so a test can slip in a competing write
  // between a caller's read and its commit.
  std::function<void()> before_txn_hook;
  // Called after the transaction has taken effect: it can change the answer, not what was stored.
  std::function<void(TxnResult*)> txn_answer_hook;
  // The answers of the held requests, in the order they came.
  std::vector<std::function<void()>> held;

  // A future that completes only when ReleaseHeld runs `answer`'s result into it.
  template <typename Result>
  future::Future<Result> Hold(std::function<Result()> answer) {
    // A std::function must be copyable, so the promise is shared instead of moved into the
    // closure; any copy completes the same future.
    auto promise = std::make_shared<future::Promise<Result>>();
    std::lock_guard<std::mutex> lock(mu);
    // The answer is computed at release, not here. ReleaseHeld runs it without mu, so `answer` may
    // take the lock itself.
    held.push_back([promise, answer = std::move(answer)] { promise->SetResult(answer()); });
    return promise->GetFuture();
  }
  // For held requests that never take effect: the release completes them with an error and the
  // store is not touched.
  template <typename Result>
  future::Future<Result> HoldWithError() {
    return Hold<Result>([] {
      Result result;
      result.error = coord::Error(-1, kReleasedText);
      return result;
    });
  }

  // Counts the request and takes its fault: the key's own fault first, else one that is queued.
  std::optional<Fault> Admit(OpKind kind, const std::string& key = std::string()) {
    std::lock_guard<std::mutex> lock(mu);
    // Counted before any fault is looked up, so a retry loop's failed attempts can be counted too.
    ++requests[kind];
    // The match is on the request's own key, not on the keys it selects: a fault on "/a/" hits a
    // range read that starts at "/a/" but not a read of "/a/1". Commits pass no key, so a fault on
    // a named key does not reach them.
    auto keyed = key_faults.find({kind, key});
    // Returns without popping the queue: a request failed by its key leaves the queued faults for
    // later ones.
    if (keyed != key_faults.end()) return Fault{false, keyed->second};
    std::deque<Fault>& queue = faults[kind];
    if (queue.empty()) return std::nullopt;
    Fault fault = queue.front();
    queue.pop_front();
    return fault;
  }

  // Takes mu, so it must not be called from a Locked method or while a caller holds the lock.
  int64_t Revision() const {
    std::lock_guard<std::mutex> lock(mu);
    return revision;
  }

  // Keys selected by a key and a range end, as etcd reads them: no end is the key alone, the single
  // byte 00 is every key from the key on, anything else is [key, end).
  std::vector<std::string> KeysLocked(const std::string& key, const Bytes& end) const {
    // With keys "a/1", "a/2" and "b", key "a/" and end "a0" select the first two, since '0' is the
    // byte after '/'. The names are returned as copies, which lets DeleteLocked erase records
    // while it walks the list.
    std::vector<std::string> keys;
    if (end.empty()) {
      if (store.count(key) != 0) keys.push_back(key);
      return keys;
    }
    // The size is tested first, so a longer end that merely begins with a zero byte is still an
    // ordinary bound.
    const bool open_end = end.size() == 1 && end.data()[0] == 0;
    const std::string last = end.string();
    // The map is sorted by bytes, so the selected keys are contiguous and the loop can stop at the
    // first one past the end. An end at or before the key selects nothing.
    for (auto it = store.lower_bound(key); it != store.end(); ++it) {
      if (!open_end && it->first >= last) break;
      keys.push_back(it->first);
    }
    return keys;
  }

  // Reads the current store in ascending key order and changes nothing, so it is usable both for a
  // plain Get and inside a transaction.
  RangeResult RangeLocked(const Op& op) const {
    RangeResult result;
    result.revision = revision;
    const std::vector<std::string> keys = KeysLocked(op.Key().string(), op.Range());
    // Set before the limit cuts the list: five matching keys read with limit 2 give count 5, two
    // entries and more = true.
    result.count = static_cast<int64_t>(keys.size());
    if (op.IsCountOnly()) return result;
    size_t n = keys.size();
    // A limit of 0 means no limit. When the limit equals the number of keys nothing is cut, and
    // `more` is not set.
    if (op.Limit() > 0 && static_cast<size_t>(op.Limit()) < n) {
      n = static_cast<size_t>(op.Limit());
      result.more = true;
    }
    for (size_t i = 0; i < n; ++i) {
      result.kvs.push_back(ToKeyValue(keys[i], store.at(keys[i]), !op.IsKeysOnly()));
    }
    return result;
  }

  // Writes one key at the given revision but leaves State::revision alone. The caller advances it
  // under the same lock, which is how several puts of one transaction come to share a revision.
  PutResult PutLocked(const Op& op, int64_t write_revision) {
    PutResult result;
    const std::string key = op.Key().string();
    auto it = store.find(key);
    // The old record has to be copied before the write below overwrites it.
    if (it != store.end() && op.IsPrevKV()) result.prev_kv = ToKeyValue(key, it->second, true);
    Record& record = store[key];
    // Version 0 can only be a record the line above has just created, because every put raises it
    // to at least 1. An existing key therefore keeps its create_revision.
    if (record.version == 0) record.create_revision = write_revision;
    record.mod_revision = write_revision;
    record.version += 1;
    record.value = op.Value().string();
    // The lease is replaced on every put, so a put that carries lease 0 detaches the key from the
    // lease it had, and revoking that lease no longer deletes it.
    record.lease = op.Lease();
    result.revision = write_revision;
    return result;
  }

  // Like PutLocked it leaves the revision to the caller, who uses `deleted` to tell whether
  // anything changed. Selecting no key is a success with deleted = 0.
  DeleteRangeResult DeleteLocked(const Op& op) {
    DeleteRangeResult result;
    for (const std::string& key : KeysLocked(op.Key().string(), op.Range())) {
      if (op.IsPrevKV()) result.prev_kvs.push_back(ToKeyValue(key, store.at(key), true));
      store.erase(key);
      ++result.deleted;
    }
    return result;
  }

  // Evaluates one compare against one record; null stands for a missing key. Both kinds of target
  // are reduced to a sign first, so the operator switch at the end serves them all. A stored
  // version 3 against operand 5 gives -1: LESS and NOT_EQUAL hold, EQUAL and GREATER do not.
  bool CompareOneLocked(const Cmp& cmp, const Record* record) const {
    int order = 0;  // <0, 0, >0: stored against the operand
    if (cmp.get_target() == Cmp::VALUE) {
      if (record == nullptr) return false;  // etcd: a value compare on a missing key fails
      const int c = record->value.compare(cmp.Value().string());
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      // A missing key compares as 0 for the numeric targets. This is what makes the usual "create
      // if absent" guard work: version or create revision equal to 0 holds exactly when the key
      // does not exist.
      int64_t stored = 0;
      if (record != nullptr) {
        switch (cmp.get_target()) {
          case Cmp::VERSION:
            stored = record->version;
            break;
          case Cmp::CREATE:
            stored = record->create_revision;
            break;
          case Cmp::MOD:
            stored = record->mod_revision;
            break;
          case Cmp::LEASE:
            stored = record->lease;
            break;
          default:
            return false;
        }
      }
      order = stored < cmp.Item() ? -1 : (stored > cmp.Item() ? 1 : 0);
    }
    switch (cmp.get_result()) {
      case Cmp::EQUAL:
        return order == 0;
      case Cmp::GREATER:
        return order > 0;
      case Cmp::LESS:
        return order < 0;
      case Cmp::NOT_EQUAL:
        return order != 0;
      default:
        return false;
    }
  }

  // Without an end the compare is about one key, which may be missing. With an end it covers a
  // range, and one selected key that fails it fails the whole compare.
  bool CompareLocked(const Cmp& cmp) const {
    const std::string key = cmp.Key().string();
    if (cmp.End().empty()) {
      auto it = store.find(key);
      return CompareOneLocked(cmp, it == store.end() ? nullptr : &it->second);
    }
    for (const std::string& k : KeysLocked(key, cmp.End())) {
      if (!CompareOneLocked(cmp, &store.at(k))) return false;
    }
    return true;
  }

  // Runs a whole transaction under the caller's lock, so nothing can come between its compares and
  // its writes.
  TxnResult TxnLocked(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                      const std::vector<Op>& else_ops) {
    // Reserved here but taken only if something is written. At revision 10, a transaction with two
    // puts stamps both with 11 and leaves the store at 11; one that only reads leaves it at 10.
    const int64_t write_revision = revision + 1;
    bool wrote = false;
    TxnResult result = BranchLocked(cmps, then_ops, else_ops, write_revision, &wrote);
    if (wrote) revision = write_revision;
    result.revision = revision;
    return result;
  }

  // One transaction, nested ones included, all of whose writes take `write_revision`.
  TxnResult BranchLocked(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                         const std::vector<Op>& else_ops, int64_t write_revision, bool* wrote) {
    TxnResult result;
    result.succeeded = true;
    // The compares are all settled before the first operation runs, so the writes below cannot
    // influence which branch was chosen. With no compares the then-branch runs.
    for (const Cmp& cmp : cmps) result.succeeded = result.succeeded && CompareLocked(cmp);
    const std::vector<Op>& ops = result.succeeded ? then_ops : else_ops;
    for (const Op& op : ops) {
      if (op.IsGet()) {
        // One response is appended per operation, in order, so callers can find an answer by the
        // operation's position.
        result.responses.emplace_back(new RangeResult(RangeLocked(op)));
      } else if (op.IsPut()) {
        result.responses.emplace_back(new PutResult(PutLocked(op, write_revision)));
        *wrote = true;
      } else if (op.IsDelete()) {
        // A delete that matched no key is not a write and must not move the revision, hence the
        // check on the count below.
        DeleteRangeResult deleted = DeleteLocked(op);
        *wrote = *wrote || deleted.deleted > 0;
        result.responses.emplace_back(new DeleteRangeResult(std::move(deleted)));
      } else if (op.IsTxn()) {
        // `wrote` is passed down so that a write made only in a nested transaction still advances
        // the revision of the outermost one.
        TxnResult nested = BranchLocked(op.Cmps(), op.ThenOps(), op.ElseOps(), write_revision, wrote);
        if (!nested.error.Ok()) {
          result.error = nested.error;
          return result;
        }
        result.responses.emplace_back(new TxnResult(std::move(nested)));
      } else {
        result.error = coord::Error(-1, "the fake answers only gets, puts, deletes and transactions");
        return result;
      }
    }
    return result;
  }

  // Applies a transaction together with its hooks. It must be entered without mu.
  TxnResult RunTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                   const std::vector<Op>& else_ops) {
    std::function<void()> before;
    std::function<void(TxnResult*)> answer_hook;
    {
      // The hooks are copied under the lock and called outside it, because they may call Set,
      // Value or other methods that take mu.
      std::lock_guard<std::mutex> lock(mu);
      before = before_txn_hook;
      answer_hook = txn_answer_hook;
    }
    if (before) before();
    TxnResult answer;
    {
      std::lock_guard<std::mutex> lock(mu);
      answer = TxnLocked(cmps, then_ops, else_ops);
    }
    // The store has already changed by now, so a hook that turns the answer into an error imitates
    // a commit whose outcome the caller cannot learn.
    if (answer_hook) answer_hook(&answer);
    return answer;
  }
};

namespace {

// A transaction being built. The Fill methods only buffer; the store is first looked at in Commit.
class FakeTxn : public coord::Txn {
 public:
  explicit FakeTxn(std::shared_ptr<FakeCoordinator::State> state) : state_(std::move(state)) {}

  // Takes the transaction's fault, if one is queued, and decides whether the transaction runs now,
  // at release or not at all.
  future::Future<TxnResult> Commit() override {
    if (std::optional<Fault> fault = state_->Admit(FakeCoordinator::OpKind::kTxn)) {
      if (fault->held && fault->applied) {
        // The closure takes the state and copies of the operations rather than `this`, since the
        // caller may drop the transaction object before the release.
        std::shared_ptr<FakeCoordinator::State> state = state_;
        return state_->Hold<TxnResult>(
            [state, cmps = cmps_, then_ops = then_ops_, else_ops = else_ops_] { return state->RunTxn(cmps, then_ops, else_ops); });
      }
      if (fault->held) return state_->HoldWithError<TxnResult>();
      if (!fault->applied) return FaultFuture<TxnResult>(*fault, state_->Revision());
      // The write happens and the caller is told it failed, which is what a retry has to cope with
      // when an answer is lost.
      TxnResult applied = state_->RunTxn(cmps_, then_ops_, else_ops_);
      applied.error = fault->error;
      return future::MakeReadyFuture(std::move(applied));
    }
    return future::MakeReadyFuture(state_->RunTxn(cmps_, then_ops_, else_ops_));
  }
  // Each Fill replaces what an earlier call gave; it does not append.
  void FillCmps(std::initializer_list<Cmp> cmps) override { cmps_.assign(cmps.begin(), cmps.end()); }
  void FillThenOps(std::initializer_list<Op> ops) override { then_ops_.assign(ops.begin(), ops.end()); }
  void FillElseOps(std::initializer_list<Op> ops) override { else_ops_.assign(ops.begin(), ops.end()); }

 private:
  std::shared_ptr<FakeCoordinator::State> state_;
  std::vector<Cmp> cmps_;
  std::vector<Op> then_ops_;
  std::vector<Op> else_ops_;
};

// The KV client over the shared state. Requests ask Admit for a fault before taking mu, because
// Admit locks it too.
class FakeKV : public coord::KV {
 public:
  explicit FakeKV(std::shared_ptr<FakeCoordinator::State> state) : state_(std::move(state)) {}

  future::Future<PutResult> Put(const Bytes& key, const Bytes& value,
                                std::initializer_list<coord::OpOption> options) override {
    std::optional<Fault> fault = state_->Admit(FakeCoordinator::OpKind::kPut, key.string());
    const Op op = Op::OpPut(key, value, options);
    if (fault && fault->held && fault->applied) {
      std::shared_ptr<FakeCoordinator::State> state = state_;
      return state_->Hold<PutResult>([state, op] {
        std::lock_guard<std::mutex> lock(state->mu);
        // The revision is taken at release: a put held at revision 4 while two other writes go
        // through is stored at 7, not at 5.
        PutResult result = state->PutLocked(op, state->revision + 1);
        state->revision += 1;
        return result;
      });
    }
    if (fault && fault->held) return state_->HoldWithError<PutResult>();
    if (fault && !fault->applied) return FaultFuture<PutResult>(*fault, state_->Revision());
    std::lock_guard<std::mutex> lock(state_->mu);
    // Computing the next revision and advancing it stay under one lock, so two concurrent puts
    // cannot get the same one.
    PutResult result = state_->PutLocked(op, state_->revision + 1);
    state_->revision += 1;
    if (fault) result.error = fault->error;
    return future::MakeReadyFuture(std::move(result));
  }

  future::Future<RangeResult> Get(const Bytes& key, std::initializer_list<coord::OpOption> options) override {
    const Op op = Op::OpGet(key, options);
    std::optional<Fault> fault = state_->Admit(FakeCoordinator::OpKind::kGet, key.string());
    // A held read never looks at the store; its release brings an error.
    if (fault && fault->held) return state_->HoldWithError<RangeResult>();
    std::function<void(const Op&, RangeResult*)> hook;
    RangeResult result;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->gets.push_back(op);
      hook = state_->range_hook;
      // With a fault there is nothing to read. `applied` has no meaning for a read, so such a
      // fault ends as a plain error below.
      if (!fault) result = state_->RangeLocked(op);
    }
    // Done after the lock is released, because Revision takes mu again.
    if (fault) return FaultFuture<RangeResult>(*fault, state_->Revision());
    // Called without mu, so the hook may read or write the coordinator. The answer was read before
    // it, so its own writes do not appear in `result`.
    if (hook) hook(op, &result);
    return future::MakeReadyFuture(std::move(result));
  }

  future::Future<RangeResult> GetKeyRevisions(const Bytes& /*key*/, int /*count*/,
                                              std::initializer_list<coord::OpOption> /*options*/) override {
    RangeResult result;
    result.error = coord::Error(-1, "Not Support");
    return future::MakeReadyFuture(std::move(result));
  }

  future::Future<DeleteRangeResult> Delete(const Bytes& key,
                                           std::initializer_list<coord::OpOption> options) override {
    std::optional<Fault> fault = state_->Admit(FakeCoordinator::OpKind::kDelete, key.string());
    // A held delete fails at release and removes nothing.
    if (fault && fault->held) return state_->HoldWithError<DeleteRangeResult>();
    if (fault && !fault->applied) return FaultFuture<DeleteRangeResult>(*fault, state_->Revision());
    const Op op = Op::OpDelete(key, options);
    std::lock_guard<std::mutex> lock(state_->mu);
    DeleteRangeResult result = state_->DeleteLocked(op);
    // One step however many keys went, and none if no key matched.
    if (result.deleted > 0) state_->revision += 1;
    result.revision = state_->revision;
    if (fault) result.error = fault->error;
    return future::MakeReadyFuture(std::move(result));
  }

  future::Future<coord::CompactResult> Compact(
      int /*revision*/, std::initializer_list<coord::CompactOption> /*options*/) override {
    // Succeeds without doing anything: the store keeps just the latest record of a key, so there
    // is no history to drop.
    return future::MakeReadyFuture(coord::CompactResult{});
  }

  future::Future<OpResult> Do(const Op& op) override {
    // These bypass Admit, so they are neither counted nor given queued faults, and the transaction
    // hooks do not run for them.
    if (!op.IsTxn()) {
      // One get, put or delete, answered as the same operation inside a transaction would be.
      TxnResult wrapped;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        wrapped = state_->TxnLocked({}, {op}, {});
      }
      // The operation's own answer is unwrapped from the transaction. An operation of an
      // unsupported kind leaves no response, and an empty OpResult is returned.
      return future::MakeReadyFuture(wrapped.responses.empty() ? OpResult() : wrapped.responses.front());
    }
    if (std::optional<Fault> fault = state_->Admit(FakeCoordinator::OpKind::kTxn)) {
      if (fault->held && fault->applied) {
        std::shared_ptr<FakeCoordinator::State> state = state_;
        return state_->Hold<OpResult>([state, op] {
          return OpResult(new TxnResult(state->RunTxn(op.Cmps(), op.ThenOps(), op.ElseOps())));
        });
      }
      if (fault->held) {
        // The error is wrapped in a TxnResult, the type a caller of a transaction expects to find
        // inside the OpResult.
        return state_->Hold<OpResult>([] {
          auto* failed = new TxnResult();
          failed->error = coord::Error(-1, kReleasedText);
          return OpResult(failed);
        });
      }
      // An applied fault keeps the real outcome of the transaction and only overlays the error;
      // otherwise the result is empty and the store untouched.
      auto* failed = fault->applied ? new TxnResult(state_->RunTxn(op.Cmps(), op.ThenOps(), op.ElseOps()))
                                    : new TxnResult();
      failed->error = fault->error;
      return future::MakeReadyFuture(OpResult(failed));
    }
    return future::MakeReadyFuture(
        OpResult(new TxnResult(state_->RunTxn(op.Cmps(), op.ThenOps(), op.ElseOps()))));
  }

  std::unique_ptr<coord::Txn> BeginTxn() override { return std::make_unique<FakeTxn>(state_); }

 private:
  std::shared_ptr<FakeCoordinator::State> state_;
};

// Leases that never run out by themselves: Grant hands out ids, Revoke deletes the keys attached to
// one (as its end would), the rest answer "Not Support".
class FakeLease : public coord::Lease {
 public:
  explicit FakeLease(std::shared_ptr<FakeCoordinator::State> state) : state_(std::move(state)) {}

  // Ids count up from 7001. The ttl is echoed back and not tracked, and granting does not advance
  // the revision.
  future::Future<coord::LeaseGrantResult> Grant(int64_t ttl) override {
    coord::LeaseGrantResult result;
    std::lock_guard<std::mutex> lock(state_->mu);
    result.id = next_id_++;
    result.ttl = ttl;
    result.revision = state_->revision;
    return future::MakeReadyFuture(std::move(result));
  }
  future::Future<coord::LeaseRevokeResult> Revoke(int64_t id) override {
    coord::LeaseRevokeResult result;
    std::lock_guard<std::mutex> lock(state_->mu);
    bool deleted = false;
    // erase returns the next position, so the iterator is advanced by hand only when the record
    // stays.
    for (auto it = state_->store.begin(); it != state_->store.end();) {
      if (it->second.lease == id) {
        it = state_->store.erase(it);
        deleted = true;
      } else {
        ++it;
      }
    }
    // All the keys go in one revision: a lease with three keys moves it by 1, and one with none
    // leaves it.
    if (deleted) ++state_->revision;
    result.revision = state_->revision;
    return future::MakeReadyFuture(std::move(result));
  }
  future::Future<coord::LeaseTimeToLiveResult> TimeToLive(int64_t /*id*/) override {
    coord::LeaseTimeToLiveResult result;
    result.error = coord::Error(-1, "Not Support");
    return future::MakeReadyFuture(std::move(result));
  }
  future::Future<coord::LeaseLeasesResult> Leases() override {
    coord::LeaseLeasesResult result;
    result.error = coord::Error(-1, "Not Support");
    return future::MakeReadyFuture(std::move(result));
  }
  // The callback is dropped without being called; the refusal is in the return value.
  coord::Error KeepAlive(int64_t /*id*/, std::function<void(const coord::LeaseKeepAliveResult&)>) override {
    return coord::Error(-1, "Not Support");
  }
  coord::Error Close() override { return coord::Error(); }

 private:
  std::shared_ptr<FakeCoordinator::State> state_;
  int64_t next_id_ = 7001;  // guarded by state_->mu
};

}  // namespace

// The state is built first, in the initializer list, because both clients take a share of it.
FakeCoordinator::FakeCoordinator() : state_(std::make_shared<State>()) {
  kv_ = std::make_unique<FakeKV>(state_);
  lease_ = std::make_unique<FakeLease>(state_);
}

FakeCoordinator::~FakeCoordinator() = default;

std::shared_ptr<coord::Election> FakeCoordinator::NewElection(const std::string& /*name*/,
                                                              int64_t /*lease*/) {
  // The fake holds no elections: a caller gets a null pointer and must not use it as an election.
  return nullptr;
}

// Faults line up behind those already queued for the kind. After ApplyThenFailNext(kPut, 1) and
// FailNext(kPut, 2), the first put is stored but reports an error, and the next two are not
// stored.
void FakeCoordinator::FailNext(OpKind kind, int count, coord::Error error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->faults[kind].push_back(Fault{false, error});
}

// Meant for writes. A Get ignores the applied flag and fails as it would after FailNext.
void FakeCoordinator::ApplyThenFailNext(OpKind kind, int count, coord::Error error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->faults[kind].push_back(Fault{false, error, true});
}

// The requests stall until ReleaseHeld and then fail; they never reach the store.
void FakeCoordinator::HoldNext(OpKind kind, int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->faults[kind].push_back(Fault{false, coord::Error(), false, true});
}

void FakeCoordinator::HoldThenApplyNextTxns(int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The compares are evaluated at release, against the store as it is then, so a write made in the
  // meantime can turn the transaction to its else-branch.
  for (int i = 0; i < count; ++i) state_->faults[OpKind::kTxn].push_back(Fault{false, coord::Error(), true, true});
}

void FakeCoordinator::HoldThenApplyNextPuts(int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->faults[OpKind::kPut].push_back(Fault{false, coord::Error(), true, true});
}

void FakeCoordinator::ClearQueuedFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Faults set with FailKey stay, and so do requests already held, which still need ReleaseHeld.
  state_->faults.clear();
}

int FakeCoordinator::HeldRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Lets a test wait until a request has really stalled before it goes on.
  return static_cast<int>(state_->held.size());
}

void FakeCoordinator::ReleaseHeld() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The list is taken out under the lock and run outside it, because the answers of held writes
    // lock mu themselves. A request held while they run lands in the emptied list and waits for
    // the next call.
    answers.swap(state_->held);
  }
  for (const auto& answer : answers) answer();
}

void FakeCoordinator::FailKey(OpKind kind, const std::string& key, coord::Error error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Passing an error that is Ok lifts the fault; otherwise it lasts, replacing an earlier one for
  // the same kind and key.
  if (error.Ok()) {
    state_->key_faults.erase({kind, key});
  } else {
    state_->key_faults[{kind, key}] = std::move(error);
  }
}

void FakeCoordinator::BreakNext(OpKind kind, int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->faults[kind].push_back(Fault{true, coord::Error()});
}

void FakeCoordinator::SetRangeHook(std::function<void(const Op&, RangeResult*)> hook) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // An empty function removes the hook. A Get that has already copied the old one still calls it.
  state_->range_hook = std::move(hook);
}

void FakeCoordinator::SetBeforeTxnHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->before_txn_hook = std::move(hook);
}

void FakeCoordinator::SetTxnAnswerHook(std::function<void(TxnResult*)> hook) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->txn_answer_hook = std::move(hook);
}

// Writes behind the clients' back: no count, no fault and no hook, but the versions and the
// revision advance as for a real put, so compares notice the change.
void FakeCoordinator::Set(const std::string& key, const std::string& value) {
  const Op op = Op::OpPut(ToBytes(key), ToBytes(value));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->PutLocked(op, state_->revision + 1);
  state_->revision += 1;
}

void FakeCoordinator::Erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Erasing a missing key is no change and leaves the revision alone.
  if (state_->store.erase(key) != 0) state_->revision += 1;
}

std::optional<std::string> FakeCoordinator::Value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->store.find(key);
  // A missing key gives nullopt, which keeps it apart from a key stored with an empty value.
  if (it == state_->store.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::string> FakeCoordinator::Keys() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> keys;
  for (const auto& entry : state_->store) keys.push_back(entry.first);
  return keys;
}

int64_t FakeCoordinator::revision() const { return state_->Revision(); }

int FakeCoordinator::Requests(OpKind kind) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->requests.find(kind);
  // Looked up with find, since operator[] would insert an entry for a kind that was never
  // requested.
  return it == state_->requests.end() ? 0 : it->second;
}

std::vector<Op> FakeCoordinator::GetRequests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returned as a copy, so the caller can go through it while other threads keep reading.
  return state_->gets;
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
