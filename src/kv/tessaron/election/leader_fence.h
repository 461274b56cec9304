// LeaderFence: a master writes to the coordinator only while it holds its election. Every put, delete
// and writing transaction that goes through a fenced key-value object (Wrap) is sent as one
// transaction whose compare holds this master's own election key at the revision its campaign won
// with:
//
//   If(create_revision(<election key>) == <won revision>)
//   Then(<the write, a plain batch's operations, or the caller's whole transaction nested>,
//        put <writer key> = <master name>)
//
// so that a master whose lease ran out or whose key another election took (it was stopped, stalled or
// cut off and has not noticed yet) changes nothing, whatever it had queued. The writer key
// ("/tarn/qz/status/writer/" + election lease id, bound to that lease) rides along in the branch that
// writes and says which master made each revision; no peer reads it and no stored record changes.
// Reads pass unchanged. The master's writes were plain puts, deletes and transactions, with which a
// deposed master that had not noticed yet could overwrite its successor's state; the added compare
// mends that, and nothing a peer or a stored record sees changes. etcd counts a nested transaction's
// operations against what its parent leaves of its 128: a caller's transaction may hold at most 126
// in a list (the writer key takes one more).
//
// A fenced write answers error 11909 (kCoordWriteFenced) when:
//   - the master campaigns and has not won (stage kCandidate): nothing is sent;
//   - the compare failed: the election key is gone or is another's; the fence then deposes itself and
//     calls the lost callback once (the master stops as a lost election stops it);
//   - it was deposed: nothing is sent.
// Before the campaign begins (stage kStartUp) writes pass unchanged: the start-up writes of a master
// (the view version and the index-server view, each created only when absent, and the election's own
// status key, bound to its lease) are no leader's state, and the election key they would be fenced on
// does not exist yet.
//
// Stages only move forward: kStartUp -> kCandidate -> kLeading -> kDeposed (kDeposed from any stage).
//
// What cannot carry a compare is not fenced, by design of etcd's API: lease grants, revokes and
// keep-alives (the lease service takes no conditions) and the lock service's lock and unlock calls.
// The master's entity locks are therefore taken by a fenced transaction on a granted lease, and a lease
// granted by a deposed master only times out.
//
// Thread safety: every member may be called from any thread; the stage and the won key are guarded by
// mu_. The lost callback runs on the thread that completed the refused write (a coordinator thread, or
// the caller's with a fake) without the fence's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/result.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class FencedKV;

class LeaderFence {
 public:
  enum class Stage : int { kStartUp = 0, kCandidate, kLeading, kDeposed };

  // The election key a leading master writes under, and its writer key.
  struct Term {
    std::string election_key;
    int64_t revision = 0;  // the election key's create revision
    int64_t lease = 0;     // the election lease
    std::string name;      // the master's name, the writer key's value
    std::string writer_key;
  };

  LeaderFence() = default;
  LeaderFence(const LeaderFence&) = delete;
  LeaderFence& operator=(const LeaderFence&) = delete;

  // Called at most once, with the reason, when a write finds that this master lost its election; set
  // before the fence is shared.
  void set_on_lost(std::function<void(const std::string&)> on_lost) { on_lost_ = std::move(on_lost); }

  // kStartUp -> kCandidate; later stages stay.
  void BeginCampaign();
  // kCandidate -> kLeading with the won election key and this master's name; false, and nothing
  // changes, in any other stage (a master that stopped itself meanwhile never leads).
  bool Lead(const common::coordinator::LeaderKey& won, const std::string& name);
  // Any stage -> kDeposed, for good.
  void Depose();
  Stage stage() const;

  // Decorates `inner` (which it takes over) with this fence; the fence lives as long as the result.
  static std::unique_ptr<common::coordinator::KV> Wrap(std::shared_ptr<LeaderFence> fence,
                                                       std::unique_ptr<common::coordinator::KV> inner);

  // Reads the election key through `kv`: success while it is the key this master won with; 11909
  // (and the fence deposed, the lost callback called) when it is gone or another's or the fence is
  // not leading; the read's own error (nothing changes) when the coordinator did not answer.
  common::Error Confirm(common::coordinator::KV* kv);

 private:
  friend class FencedKV;

  // What a write gets: sent as it is (start-up), sent under a term, or refused.
  struct Admission {
    bool unfenced = false;
    std::shared_ptr<const Term> term;
    common::coordinator::Error refused;
  };

  Admission Admit() const;
  // A write sent under `term` found the election key gone or another's: deposes the fence and, when
  // that term was still the fence's, calls the lost callback with `why`.
  void Lost(const std::shared_ptr<const Term>& term, const std::string& why);

  // Constant once the fence is shared.
  std::function<void(const std::string&)> on_lost_;

  mutable std::mutex mu_;
  Stage stage_ = Stage::kStartUp;     // guarded by mu_
  std::shared_ptr<const Term> term_;  // guarded by mu_; set while kLeading
};

// Error 11909 "coordinator: write fenced, ..." with the stage's reason, as the fence answers it.
common::coordinator::Error FencedError(const std::string& why);
// The code is the fence's refusal (either sign).
bool IsFenced(int code);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
