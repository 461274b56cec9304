// The fence on the master's coordinator writes; see leader_fence.h.
#include "kv/tessaron/election/leader_fence.h"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "common/coordinator/future.h"
#include "common/coordinator/op.h"
#include "kv/tessaron/coordinator_keys.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;
namespace future = coord::future;
using Bytes = coord::Slice<unsigned char>;

namespace {

// Lets a master's coordinator writes take effect only while it still holds the election it won. A
// write first takes a snapshot of the fence's stage from Admit: at start-up it goes to the backend
// unchanged, as candidate or deposed it is refused locally, and under a term it travels in one
// transaction with a compare on the election key. If that compare fails, the continuation in Send
// reports to Lost, which deposes the fence, so later writes are refused without a round trip.
// Reads and compaction go straight to the backend. BeginCampaign must come before Lead, and
// deposed is final.
bool WritesIn(const std::vector<coord::Op>& ops);

// Looks into both branches of a transaction, at any nesting depth, because which branch runs is
// known only to the backend. A transaction that gets in one branch and deletes in the other
// therefore counts as a write.
bool Writes(const coord::Op& op) {
  if (op.IsPut() || op.IsDelete()) return true;
  return op.IsTxn() && (WritesIn(op.ThenOps()) || WritesIn(op.ElseOps()));
}

bool WritesIn(const std::vector<coord::Op>& ops) {
  for (const coord::Op& op : ops) {
    if (Writes(op)) return true;
  }
  return false;
}

// Compares the create revision and not the value: a key that expired and was created again has a
// new one even if it holds the same name. Won at revision 57 and recreated at 90, the compare 90 =
// 57 fails; a missing key counts as revision 0 and fails too.
coord::Cmp HeldCompare(const LeaderFence::Term& term) {
  return coord::Compare(coord::Cmp::CreateRevision(ToBytes(term.election_key)), "=", term.revision);
}

// Goes into the same transaction as the write it accompanies, so both are stored or neither is. It
// must be the last operation of its branch: the code that rebuilds the caller's answer drops the
// last response or reads the first. The lease ties the key's life to that of the term.
coord::Op WriterPut(const LeaderFence::Term& term) {
  return coord::Op::OpPut(ToBytes(term.writer_key), ToBytes(term.name), {coord::OpOption::WithLease(term.lease)});
}

// The caller's transaction with the writer put added to each branch that writes, and which did.
struct MarkedTxn {
  coord::Op txn;
  // The two flags tell Unmark whether a branch's last response belongs to the writer put or to the
  // caller.
  bool then_marked = false;
  bool else_marked = false;
};

// Leaves the compares as they are, so the caller's own condition still picks the branch. A branch
// that only reads gets no put: then {Get, Put} grows to three operations while else {Get} stays at
// one. A write inside a nested transaction marks the outer branch that contains it.
MarkedTxn Mark(const coord::Op& txn, const LeaderFence::Term& term) {
  MarkedTxn marked;
  std::vector<coord::Op> then_ops = txn.ThenOps();
  std::vector<coord::Op> else_ops = txn.ElseOps();
  if (WritesIn(then_ops)) {
    then_ops.push_back(WriterPut(term));
    marked.then_marked = true;
  }
  if (WritesIn(else_ops)) {
    else_ops.push_back(WriterPut(term));
    marked.else_marked = true;
  }
  marked.txn = coord::Op::OpTxn(txn.Cmps(), then_ops, else_ops);
  return marked;
}

// The caller's transaction answer inside the fenced one's: its branch's writer put taken out, the
// revision as the backend reports one for a transaction of its own (etcd's stays 0).
coord::TxnResult Unmark(const coord::TxnResult& outer, const MarkedTxn& marked) {
  coord::TxnResult inner;
  // The caller's whole transaction was the single operation of the fenced branch, so its answer is
  // the first response.
  if (!outer.responses.empty() && outer.responses.front().HasTxnResult()) {
    inner = outer.responses.front().GetTxnResult();
  }
  // Drops a response only if the branch that ran was marked; otherwise a caller's own response
  // would be lost. With then marked, {get, put, writer put} becomes {get, put}; with a read-only
  // else branch taken, nothing is removed.
  if (((inner.succeeded && marked.then_marked) || (!inner.succeeded && marked.else_marked)) &&
      !inner.responses.empty()) {
    inner.responses.pop_back();
  }
  inner.error = outer.error;
  inner.revision = outer.revision;
  return inner;
}

// The answer of a write that did not go in.
template <typename Result>
Result Failed(const coord::Error& error, int64_t revision) {
  Result result;
  result.error = error;
  result.revision = revision;
  return result;
}
// An OpResult wraps a concrete answer, so a failed write comes back as a transaction result even
// where the caller gave Do a single put or delete. FencedTxn::Commit relies on this when it reads
// the transaction result of a refusal.
template <>
coord::OpResult Failed<coord::OpResult>(const coord::Error& error, int64_t revision) {
  auto* txn = new coord::TxnResult();
  txn->error = error;
  txn->revision = revision;
  return coord::OpResult(txn);
}

// Answers at once without contacting the backend; the revision is 0 because none was read.
template <typename Result>
future::Future<Result> Refused(const coord::Error& error) {
  return future::MakeReadyFuture(Failed<Result>(error, 0));
}

}  // namespace

coord::Error FencedError(const std::string& why) {
  return coord::Error(error::kCoordWriteFenced,
                      std::string(error::GetErrorMessage(error::kCoordWriteFenced)) + " (" + why + ")");
}

// Accepts the code with either sign.
bool IsFenced(int code) { return std::abs(code) == error::kCoordWriteFenced; }

// ---- the stages ----

void LeaderFence::BeginCampaign() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ends the unfenced period. In any later stage the call does nothing, so it cannot revive a
  // deposed fence.
  if (stage_ == Stage::kStartUp) stage_ = Stage::kCandidate;
}

// Returns false and changes nothing unless the fence is a candidate, for instance when Depose ran
// before the win was reported. The term is filled in before the lock is taken and not modified
// once published, so writers can read it without the mutex.
bool LeaderFence::Lead(const coord::LeaderKey& won, const std::string& name) {
  auto term = std::make_shared<Term>();
  term->election_key = won.key;
  term->revision = won.revision;
  term->lease = won.lease;
  term->name = name;
  term->writer_key = keys::kLeaderWriter + std::to_string(won.lease);
  std::lock_guard<std::mutex> lock(mu_);
  if (stage_ != Stage::kCandidate) return false;
  stage_ = Stage::kLeading;
  term_ = std::move(term);
  return true;
}

// Works from any stage and does not call on_lost_. Writes already sent keep their own reference to
// the term, and their compare still decides whether they go in.
void LeaderFence::Depose() {
  std::lock_guard<std::mutex> lock(mu_);
  stage_ = Stage::kDeposed;
  term_.reset();
}

LeaderFence::Stage LeaderFence::stage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stage_;
}

// Sets exactly one of `unfenced`, `term` and `refused`. The answer can be outdated as soon as the
// lock is released, which is why an admitted write under a term still carries the compare to the
// backend.
LeaderFence::Admission LeaderFence::Admit() const {
  Admission admission;
  std::lock_guard<std::mutex> lock(mu_);
  switch (stage_) {
    case Stage::kStartUp:
      admission.unfenced = true;
      break;
    case Stage::kCandidate:
      admission.refused = FencedError("this master has not won its election");
      break;
    case Stage::kLeading:
      admission.term = term_;
      break;
    case Stage::kDeposed:
      admission.refused = FencedError("this master no longer holds its election");
      break;
  }
  return admission;
}

void LeaderFence::Lost(const std::shared_ptr<const Term>& term, const std::string& why) {
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Several writes in flight can fail on the same term. Only the first finds it current; the
    // others see a deposed fence and return below, so the loss is logged and reported once.
    current = stage_ == Stage::kLeading && term_ == term;
    stage_ = Stage::kDeposed;
    term_.reset();
  }
  if (!current) return;
  TARN_LOG(qz_logger, error) << "tessaron lost its election: " << why;
  // Runs after mu_ is released, so the callback may call stage() or Depose() without deadlocking
  // on the non-recursive mutex.
  if (on_lost_) on_lost_(why);
}

// Checks leadership by reading the election key, without writing. Success holds for the moment of
// the read only; it does not replace the compare sent with a write.
common::Error LeaderFence::Confirm(coord::KV* kv) {
  const Admission admission = Admit();
  if (!admission.term) {
    // Start-up counts as a refusal here, unlike for writes: without a term there is no election to
    // confirm.
    const coord::Error refused =
        admission.unfenced ? FencedError("this master has not begun its election") : admission.refused;
    return common::Error(refused.Code(), refused.Message().c_str());
  }
  const std::shared_ptr<const Term>& term = admission.term;
  coord::RangeResult read;
  try {
    read = kv->Get(ToBytes(term->election_key), {}).Get();
  } catch (const std::exception& e) {
    // A read that throws or answers an error leaves the stage alone, since it proves nothing about
    // who holds the election.
    return common::Error(error::kQzTessaronGetWriteDataFromCoodinatorException, e.what());
  }
  if (!read.error.Ok()) return common::Error(read.error.Code(), read.error.Message().c_str());
  // A key that exists with another create revision belongs to a different win, so finding the key
  // is not enough.
  if (read.kvs.empty() || read.kvs.front().create_revision != term->revision) {
    const std::string why = "its election key " + term->election_key + " (revision " +
                            std::to_string(term->revision) + ") is " + (read.kvs.empty() ? "gone" : "another's");
    Lost(term, why);
    const coord::Error fenced = FencedError(why);
    return common::Error(fenced.Code(), fenced.Message().c_str());
  }
  return common::Error();
}

// ---- the fenced key-value object ----

class FencedKV : public coord::KV {
 public:
  // Opens one transaction and discards it to learn whether the backend has them. This relies on
  // inner_ being declared before has_txn_: members are initialised in declaration order, and the
  // parameter `inner` is already moved from by then.
  FencedKV(std::shared_ptr<LeaderFence> fence, std::unique_ptr<coord::KV> inner)
      : fence_(std::move(fence)), inner_(std::move(inner)), has_txn_(inner_->BeginTxn() != nullptr) {}

  future::Future<coord::PutResult> Put(const Bytes& key, const Bytes& value,
                                       std::initializer_list<coord::OpOption> options) override {
    const LeaderFence::Admission admission = fence_->Admit();
    if (admission.unfenced) return inner_->Put(key, value, options);
    if (!admission.term) return Refused<coord::PutResult>(admission.refused);
    // The caller's put comes first, so its result is the first response.
    return Send<coord::PutResult>(admission.term, {coord::Op::OpPut(key, value, options), WriterPut(*admission.term)},
                                  [](const coord::TxnResult& outer) {
                                    coord::PutResult put;
                                    if (!outer.responses.empty() && outer.responses.front().HasPutResult()) {
                                      put = outer.responses.front().GetPutResult();
                                    }
                                    // A result inside a transaction may carry no revision of its
                                    // own; the transaction's is then the right one, as both were
                                    // stored together. With 0 inside and 120 outside, the caller
                                    // sees 120.
                                    if (put.revision == 0) put.revision = outer.revision;
                                    return put;
                                  });
  }

  future::Future<coord::BatchPutResult> BatchPut(const std::vector<coord::KeyValue>& kvs,
                                                 std::initializer_list<coord::OpOption> options) override {
    const LeaderFence::Admission admission = fence_->Admit();
    if (admission.unfenced) return inner_->BatchPut(kvs, options);
    if (!admission.term) return Refused<coord::BatchPutResult>(admission.refused);
    std::vector<coord::Op> puts;
    for (const coord::KeyValue& kv : kvs) puts.push_back(coord::Op::OpPut(kv.key, kv.value, options));
    puts.push_back(WriterPut(*admission.term));
    // Captures a copy of `kvs`, because the answer can arrive after the caller's vector is gone.
    // The result is rebuilt from that copy and not from the responses: one transaction commits at
    // one revision, so two keys stored at 88 both report mod_revision 88.
    return Send<coord::BatchPutResult>(admission.term, std::move(puts), [kvs](const coord::TxnResult& outer) {
      coord::BatchPutResult batch;
      batch.revision = outer.revision;
      for (const coord::KeyValue& kv : kvs) {
        coord::KeyValue written;
        written.key = kv.key;
        written.value = kv.value;
        written.mod_revision = outer.revision;
        batch.kvs.push_back(std::move(written));
      }
      return batch;
    });
  }

  future::Future<coord::DeleteRangeResult> Delete(const Bytes& key,
                                                  std::initializer_list<coord::OpOption> options) override {
    const LeaderFence::Admission admission = fence_->Admit();
    if (admission.unfenced) return inner_->Delete(key, options);
    if (!admission.term) return Refused<coord::DeleteRangeResult>(admission.refused);
    // The writer put goes in even if the delete matches no key.
    return Send<coord::DeleteRangeResult>(
        admission.term, {coord::Op::OpDelete(key, options), WriterPut(*admission.term)},
        [](const coord::TxnResult& outer) {
          coord::DeleteRangeResult deleted;
          if (!outer.responses.empty() && outer.responses.front().HasDeleteRangeResult()) {
            deleted = outer.responses.front().GetDeleteRangeResult();
          }
          if (deleted.revision == 0) deleted.revision = outer.revision;
          return deleted;
        });
  }

  // Passes in every stage, so a deposed master can still read. A successful read therefore says
  // nothing about leadership; Confirm does.
  future::Future<coord::RangeResult> Get(const Bytes& key, std::initializer_list<coord::OpOption> options) override {
    return inner_->Get(key, options);
  }
  future::Future<coord::RangeResult> GetKeyRevisions(const Bytes& key, int count,
                                                     std::initializer_list<coord::OpOption> options) override {
    return inner_->GetKeyRevisions(key, count, options);
  }
  future::Future<coord::BatchGetResult> BatchGet(const std::vector<Bytes>& keys,
                                                 std::initializer_list<coord::OpOption> options) override {
    return inner_->BatchGet(keys, options);
  }
  // Compaction drops old history; it changes no key and nothing in the master asks for it.
  future::Future<coord::CompactResult> Compact(int revision,
                                               std::initializer_list<coord::CompactOption> options) override {
    return inner_->Compact(revision, options);
  }

  future::Future<coord::OpResult> Do(const coord::Op& op) override {
    // Tested before admission, so a read-only transaction works for a candidate or a deposed
    // master too.
    if (!Writes(op)) return inner_->Do(op);
    const LeaderFence::Admission admission = fence_->Admit();
    if (admission.unfenced) return inner_->Do(op);
    if (!admission.term) return Refused<coord::OpResult>(admission.refused);
    if (!op.IsTxn()) {
      // A single put or delete, answered with its own result as a backend answers it.
      return Send<coord::OpResult>(admission.term, {op, WriterPut(*admission.term)},
                                   [](const coord::TxnResult& outer) {
                                     return outer.responses.empty() ? coord::OpResult() : outer.responses.front();
                                   });
    }
    if (op.Cmps().empty() && op.ElseOps().empty()) {
      // A plain batch always runs its one branch: its operations go into the fenced transaction
      // itself, which spares etcd the nesting.
      std::vector<coord::Op> then_ops = op.ThenOps();
      then_ops.push_back(WriterPut(*admission.term));
      return Send<coord::OpResult>(admission.term, std::move(then_ops), [](const coord::TxnResult& outer) {
        auto* batch = new coord::TxnResult(outer);
        // The last response is the writer put's: three caller operations give four responses and
        // go back as three.
        if (!batch->responses.empty()) batch->responses.pop_back();
        return coord::OpResult(batch);
      });
    }
    // Two compares are now nested. The outer `succeeded` says whether the election is held, the
    // inner one whether the caller's own condition was met; a false inner result is a normal
    // answer and must not depose the fence.
    const MarkedTxn marked = Mark(op, *admission.term);
    return Send<coord::OpResult>(admission.term, {marked.txn}, [marked](const coord::TxnResult& outer) {
      return coord::OpResult(new coord::TxnResult(Unmark(outer, marked)));
    });
  }

  std::unique_ptr<coord::Txn> BeginTxn() override;

 private:
  // Sends `then_ops` under `term`; `finish` makes the caller's answer of a write that went in. A
  // failed send answers its error, a failed compare the fence's refusal. A broken answer breaks the
  // caller's future too.
  template <typename Result>
  future::Future<Result> Send(const std::shared_ptr<const LeaderFence::Term>& term, std::vector<coord::Op> then_ops,
                              std::function<Result(const coord::TxnResult&)> finish) {
    auto promise = std::make_shared<future::Promise<Result>>();
    future::Future<Result> answer = promise->GetFuture();
    // The else branch is empty, so a lost election changes nothing in the store.
    const coord::Op fenced = coord::Op::OpTxn({HeldCompare(*term)}, then_ops, {});
    // The continuation captures neither `this` nor an owning pointer to the fence, so a pending
    // write does not keep them alive. If the fence is gone, the caller still gets the refusal and
    // only the Lost call is skipped.
    std::weak_ptr<LeaderFence> fence = fence_;
    inner_->Do(fenced).Then([fence, term, promise, finish = std::move(finish)](future::Future<coord::OpResult> done) {
      coord::OpResult op_result;
      try {
        op_result = done.Get();
      } catch (const std::exception&) {
        return;  // the promise goes with this continuation, unset: the caller's future breaks too
      }
      const coord::TxnResult& outer = op_result.GetTxnResult();
      // Checked before `succeeded`, so that a backend error is not mistaken for a failed compare
      // and does not depose the master.
      if (!outer.error.Ok()) {
        promise->SetResult(Failed<Result>(outer.error, outer.revision));
      } else if (!outer.succeeded) {
        const std::string why = "its election key " + term->election_key + " (revision " +
                                std::to_string(term->revision) + ") is gone or another's";
        // Comes before the caller's answer is set, so whoever sees the refusal also finds the
        // fence deposed. on_lost_ therefore runs on the thread that completes the backend's
        // future.
        if (std::shared_ptr<LeaderFence> held = fence.lock()) held->Lost(term, why);
        promise->SetResult(Failed<Result>(FencedError(why), outer.revision));
      } else {
        promise->SetResult(finish(outer));
      }
    });
    return answer;
  }

 private:
  const std::shared_ptr<LeaderFence> fence_;
  const std::unique_ptr<coord::KV> inner_;
  const bool has_txn_;  // the backend has transactions (BeginTxn gives one)
};

namespace {

// A transaction of the fenced object: filled here and sent whole through the object's Do, which
// fences it when it writes.
class FencedTxn : public coord::Txn {
 public:
  // Keeps a plain pointer, so the transaction must not be committed after its FencedKV is
  // destroyed.
  explicit FencedTxn(FencedKV* kv) : kv_(kv) {}

  future::Future<coord::TxnResult> Commit() override {
    // A second Commit sends nothing and returns a default-constructed future.
    if (committed_) return future::Future<coord::TxnResult>();
    committed_ = true;
    auto promise = std::make_shared<future::Promise<coord::TxnResult>>();
    future::Future<coord::TxnResult> answer = promise->GetFuture();
    // Admission happens here and not in BeginTxn: a transaction begun while leading but committed
    // after the fence is deposed is refused if it writes.
    kv_->Do(coord::Op::OpTxn(cmps_, then_ops_, else_ops_)).Then([promise](future::Future<coord::OpResult> done) {
      coord::OpResult result;
      try {
        result = done.Get();
      } catch (const std::exception&) {
        return;  // the promise goes with this continuation, unset: the caller's future breaks too
      }
      promise->SetResult(result.GetTxnResult());
    });
    return answer;
  }
  // Appends, as do the two below, so repeated calls add up in call order.
  void FillCmps(std::initializer_list<coord::Cmp> cmps) override { cmps_.insert(cmps_.end(), cmps); }
  void FillThenOps(std::initializer_list<coord::Op> ops) override { then_ops_.insert(then_ops_.end(), ops); }
  void FillElseOps(std::initializer_list<coord::Op> ops) override { else_ops_.insert(else_ops_.end(), ops); }

 private:
  FencedKV* const kv_;
  bool committed_ = false;
  std::vector<coord::Cmp> cmps_;
  std::vector<coord::Op> then_ops_;
  std::vector<coord::Op> else_ops_;
};

}  // namespace

std::unique_ptr<coord::Txn> FencedKV::BeginTxn() {
  // Passes on a backend's lack of transactions, so callers can test for null as they would on the
  // backend itself.
  if (!has_txn_) return nullptr;
  return std::make_unique<FencedTxn>(this);
}

// The wrapper becomes sole owner of `inner` but shares the fence. Several wrapped objects can use
// one fence, and a loss noticed through one then stops the writes of all.
std::unique_ptr<coord::KV> LeaderFence::Wrap(std::shared_ptr<LeaderFence> fence, std::unique_ptr<coord::KV> inner) {
  return std::make_unique<FencedKV>(std::move(fence), std::move(inner));
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
