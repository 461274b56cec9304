// The status value and the result records with which every coordinator operation completes.
//
// All types here are values, copied and moved freely; copies share byte buffers (Slice) and message
// text instead of duplicating them, with atomic counts, so a result built on a backend's completion
// thread may be read on the caller's thread. A single object must not be written by two threads at
// once. Every record begins with `error` and `revision` (the store revision of the backend's reply
// header, 0 where the backend supplies none).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/coordinator/slice.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

// Status of a coordinator operation: code 0 is success, anything else a failure. The message is
// shared by all copies; an error without one reports "" (never null). Note the sense of the bool:
// `if (err)` is true for a failure.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): success
  explicit Error(int code) : code_(code) {}
  // Keeps the message only when it is non-null and non-empty.
  Error(int code, const char* message);
  Error(int code, const std::string& message) : Error(code, message.c_str()) {}
  // A non-empty message gives code -1 with it; a null or empty one gives success.
  explicit Error(const char* message);

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&& other) noexcept : code_(other.code_), message_(std::move(other.message_)) {
    other.code_ = 0;
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      code_ = other.code_;
      message_ = std::move(other.message_);
      other.code_ = 0;
    }
    return *this;
  }

  // Success again; the message is released (copies made before keep theirs).
  void Clear() {
    code_ = 0;
    message_.reset();
  }
  bool HasError() const { return code_ != 0; }
  explicit operator bool() const { return HasError(); }
  bool Ok() const { return code_ == 0; }
  int32_t Code() const { return code_; }
  const std::string& Message() const;

 private:
  int32_t code_ = 0;
  std::shared_ptr<const std::string> message_;
};

// "{code: 0}" for success, else "{code: 11834, msg: \"text\"}".
std::ostream& operator<<(std::ostream& os, const Error& error);

// One stored key with its metadata.
struct KeyValue {
  Slice<unsigned char> key;
  Slice<unsigned char> value;
  int64_t create_revision = 0;  // store revision at which the key was created
  int64_t mod_revision = 0;     // store revision of its last modification
  int64_t version = 0;          // modifications since creation
  int64_t lease = 0;            // attached lease, 0 for none
};

struct PutResult {
  Error error;
  int64_t revision = 0;
  KeyValue prev_kv;  // empty unless the put asked for it
};

struct RangeResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;
  bool more = false;  // the reply was cut by a limit
  // Keys in the range (not only those returned); kept 64-bit, not cut to 32: 2^32 + 1 keys must not read as 1.
  int64_t count = 0;
};

struct DeleteRangeResult {
  Error error;
  int64_t revision = 0;
  int64_t deleted = 0;  // kept 64-bit, not cut to 32: 2^32 + 1 deleted keys must not read as 1
  std::vector<KeyValue> prev_kvs;
};

class OpResult;

struct TxnResult {
  Error error;
  int64_t revision = 0;
  bool succeeded = false;  // the comparisons held and the then-branch ran
  std::vector<OpResult> responses;  // one per executed operation, in request order
};

struct CompactResult {
  Error error;
  int64_t revision = 0;
};

struct BatchPutResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;
};

struct BatchGetResult {
  Error error;
  int64_t revision = 0;
  std::vector<KeyValue> kvs;
};

struct LeaseGrantResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;  // granted, seconds
};

struct LeaseRevokeResult {
  Error error;
  int64_t revision = 0;
};

struct LeaseTimeToLiveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;          // remaining, seconds
  int64_t granted_ttl = 0;  // seconds
  std::vector<Slice<unsigned char>> keys;  // attached keys
};

struct LeaseStatus {
  int64_t id = 0;
};

struct LeaseLeasesResult {
  Error error;
  int64_t revision = 0;
  std::vector<LeaseStatus> leases;
};

struct LeaseKeepAliveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds
};

struct LockResult {
  Error error;
  int64_t revision = 0;
  Slice<unsigned char> key;  // the key that represents ownership of the lock
};

struct UnlockResult {
  Error error;
  int64_t revision = 0;
};

// A won leadership.
struct LeaderKey {
  std::string name;      // the election name
  std::string key;       // the leader's own key in the election
  int64_t revision = 0;  // creation revision of that key
  int64_t lease = 0;     // the lease the key is bound to
};

struct CampaignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;
};

struct ProclaimResult {
  Error error;
  int64_t revision = 0;
};

struct ResignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;
};

struct LeaderResult {
  Error error;
  int64_t revision = 0;
  KeyValue kv;  // the key and value the current leader holds
};

struct WatchEvent {
  enum EventType : int32_t { kOther = 0, kPut = 1, kDelete = 2 };
  EventType type = kOther;
  KeyValue kv;       // after the event
  KeyValue prev_kv;  // empty unless asked for
};

// One delivery of a watch. A delivery with `reset` set carries no events: the history the watch
// followed is gone (compacted past what was delivered, or etcd came back with an older history, e.g.
// after a restart with an empty data directory), so changes may have been missed. `error` is then
// 11908 with the reason, `compact_revision` the compaction revision when compaction was the cause, and
// `revision` the store revision from which the watch goes on: the caller reads its range again at
// that revision (Get with WithRev(revision)) and applies the deliveries that follow, which hold every
// change after it.
struct WatchResult {
  Error error;
  int64_t revision = 0;
  std::vector<WatchEvent> events;
  int64_t compact_revision = 0;
  bool canceled = false;
  bool created = false;
  bool reset = false;
  Error watch_error;  // left at success by the etcd backend
  std::string cancel_reason;
};

// Per-watcher acknowledgement gathered by the native backend's NotifyKeyWatcher.
struct NotifyResult {
  std::string text;
  int32_t status = 0;
};

// The result of one operation inside a transaction (or of KV::Do). Copies share the held record;
// the last copy frees it. Release*() hands the record over to the caller, which then owns it, and
// leaves every copy empty.
class OpResult {
 public:
  enum ResultCase : int32_t { kNone = 0, kRange = 1, kPut = 2, kDeleteRange = 3, kTxn = 4 };

  OpResult() = default;
  explicit OpResult(RangeResult* result);
  explicit OpResult(PutResult* result);
  explicit OpResult(DeleteRangeResult* result);
  explicit OpResult(TxnResult* result);
  OpResult(const OpResult&) = default;
  OpResult& operator=(const OpResult&) = default;
  OpResult(OpResult&&) noexcept = default;
  OpResult& operator=(OpResult&&) noexcept = default;

  int32_t GetResultCase() const { return holder_ ? holder_->result_case : kNone; }
  bool HasRangeResult() const { return holder_ && holder_->range; }
  bool HasPutResult() const { return holder_ && holder_->put; }
  bool HasDeleteRangeResult() const { return holder_ && holder_->delete_range; }
  bool HasTxnResult() const { return holder_ && holder_->txn; }

  // The held record, or an empty successful process-wide default of that type.
  const RangeResult& GetRangeResult() const;
  const PutResult& GetPutResult() const;
  const DeleteRangeResult& GetDeleteRangeResult() const;
  const TxnResult& GetTxnResult() const;

  // Null when the kind does not match.
  RangeResult* ReleaseRangeResult();
  PutResult* ReleasePutResult();
  DeleteRangeResult* ReleaseDeleteRangeResult();
  TxnResult* ReleaseTxnResult();

  // Shares other's record; an empty other leaves this unchanged.
  void CopyFrom(const OpResult& other);
  // Drops this copy's reference.
  void Release() { holder_.reset(); }

 private:
  struct Holder {
    int32_t result_case = kNone;
    std::unique_ptr<RangeResult> range;
    std::unique_ptr<PutResult> put;
    std::unique_ptr<DeleteRangeResult> delete_range;
    std::unique_ptr<TxnResult> txn;
  };

  std::shared_ptr<Holder> holder_;
};

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
