// Backend-neutral descriptions of coordinator operations: Op (get, put, delete, watch, transaction)
// with its options (OpOption), the transaction comparison Cmp, and the abstract transaction builder
// Txn.
//
// All of them are values built and used on the caller's thread; the backends copy what they need
// before a call returns. Misuse is reported at build time by exceptions, before anything is sent:
// std::invalid_argument for WithPrefix together with WithFromKey in a get or delete and for an
// unknown relation text, std::runtime_error ("Invalid compare type: <target>") for a number compared
// with a value target or a value with a number target.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "common/coordinator/future.h"
#include "common/coordinator/result.h"
#include "common/coordinator/slice.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

class Op;

// How a get orders its keys; the numbers are those of the etcd range API.
struct SortOption {
  enum Target : int32_t { KEY = 0, VERSION = 1, CREATE = 2, MOD = 3, VALUE = 4 };
  enum Order : int32_t { NONE = 0, ASCEND = 1, DESCEND = 2 };
  Target target = KEY;
  Order order = NONE;
};

// One option of an operation: sets fields of the Op it is applied to. An empty option does nothing.
// Options are applied in list order, and a later one overwrites what an earlier one set.
class OpOption : public std::function<void(Op&)> {
 public:
  using std::function<void(Op&)>::function;
  OpOption() = default;

  void operator()(Op& op) const {
    if (*this) std::function<void(Op&)>::operator()(op);
  }

  static OpOption WithLimit(int64_t n);
  static OpOption WithRev(int64_t rev);
  // Ascending key order is the store's natural order and is stored as "no sort".
  static OpOption WithSort(SortOption::Target target, SortOption::Order order);
  // Range end = GetPrefixEnd(key): every key that begins with the key. On an empty key: every key.
  static OpOption WithPrefix();
  // Every key from the key on. On an empty key: every key.
  static OpOption WithFromKey();
  static OpOption WithRange(Slice<unsigned char> end);
  static OpOption WithSerializable();
  static OpOption WithKeysOnly();
  static OpOption WithCountOnly();
  static OpOption WithMinModRev(int64_t rev);
  static OpOption WithMaxModRev(int64_t rev);
  static OpOption WithMinCreateRev(int64_t rev);
  static OpOption WithMaxCreateRev(int64_t rev);
  static OpOption WithPrevKV();
  static OpOption WithFragment();
  static OpOption WithIgnoreValue();
  static OpOption WithIgnoreLease();
  static OpOption WithProgressNotify();
  static OpOption WithCreatedNotify();
  static OpOption WithFilterPut();
  static OpOption WithFilterDelete();
  static OpOption WithLease(int64_t id);
  static OpOption WithCheckWatch();
  // WithPrefix(), WithSort(target, order), WithLimit(1).
  static std::vector<OpOption> WithTop(SortOption::Target target, SortOption::Order order);
  static std::vector<OpOption> WithFirstKey();
  static std::vector<OpOption> WithLastKey();
  static std::vector<OpOption> WithFirstCreate();
  static std::vector<OpOption> WithLastCreate();
  static std::vector<OpOption> WithFirstRev();
  static std::vector<OpOption> WithLastRev();
};

// One comparison of a transaction. The relation and target numbers are those of the etcd compare
// API; both are -1 until given.
class Cmp {
 public:
  enum Result : int32_t { UNSET_RESULT = -1, EQUAL = 0, GREATER = 1, LESS = 2, NOT_EQUAL = 3 };
  enum Target : int32_t { UNSET_TARGET = -1, VERSION = 0, CREATE = 1, MOD = 2, VALUE = 3, LEASE = 4 };

  Cmp() = default;

  static Cmp Version(Slice<unsigned char> key) { return Cmp(VERSION, std::move(key)); }
  static Cmp CreateRevision(Slice<unsigned char> key) { return Cmp(CREATE, std::move(key)); }
  static Cmp ModRevision(Slice<unsigned char> key) { return Cmp(MOD, std::move(key)); }
  static Cmp Value(Slice<unsigned char> key) { return Cmp(VALUE, std::move(key)); }
  static Cmp Lease(Slice<unsigned char> key) { return Cmp(LEASE, std::move(key)); }

  const Slice<unsigned char>& Key() const { return key_; }
  Cmp& WithKey(Slice<unsigned char> key) {
    key_ = std::move(key);
    return *this;
  }
  const Slice<unsigned char>& Value() const { return value_; }
  Cmp& WithValue(Slice<unsigned char> value) {
    value_ = std::move(value);
    return *this;
  }
  Cmp& WithRange(Slice<unsigned char> end) {
    range_end_ = std::move(end);
    return *this;
  }
  // Every key that begins with the key; on an empty key, every key.
  Cmp& WithPrefix();
  const Slice<unsigned char>& End() const { return range_end_; }
  int64_t Item() const { return item_; }
  Result get_result() const { return result_; }
  Target get_target() const { return target_; }
  void set_result(Result result) { result_ = result; }
  // Accepts the number targets (version, create, mod, lease); throws std::runtime_error
  // "Invalid compare type: <target>" otherwise.
  void set_item(int64_t item);
  // Accepts only the value target; throws the same otherwise.
  void set_value(Slice<unsigned char> value);

 private:
  Cmp(Target target, Slice<unsigned char> key) : target_(target), key_(std::move(key)) {}

  Result result_ = UNSET_RESULT;
  Target target_ = UNSET_TARGET;
  Slice<unsigned char> key_;
  int64_t item_ = 0;
  Slice<unsigned char> value_;
  Slice<unsigned char> range_end_;
};

// Sets the relation ("=", ">", "<", "!=" or "!") and the operand; returns the comparison.
Cmp& Compare(Cmp& cmp, const char* relation, int64_t item);
Cmp Compare(Cmp&& cmp, const char* relation, int64_t item);
Cmp& Compare(Cmp& cmp, const char* relation, Slice<unsigned char> value);
Cmp Compare(Cmp&& cmp, const char* relation, Slice<unsigned char> value);

namespace op_util {
// The relation of a text: "=" 0, ">" 1, "<" 2, "!=" and "!" 3. Throws std::invalid_argument
// "Unknown compare result_: <text>" for any other text and "compare result_ is null." for null.
Cmp::Result CmpResult(const char* relation);
}  // namespace op_util

// One coordinator operation with its key, range, value and options.
class Op {
 public:
  // The kinds; Type() answers these numbers.
  enum Kind : int32_t { kNone = 0, kGet = 1, kPut = 2, kDelete = 3, kTxn = 4, kWatch = 5 };

  struct TxnLists {
    std::vector<Cmp> cmps;
    std::vector<Op> then_ops;
    std::vector<Op> else_ops;
  };

  Op() = default;

  // Get and delete throw std::invalid_argument when the options hold both WithPrefix and
  // WithFromKey.
  static Op OpGet(Slice<unsigned char> key);
  static Op OpGet(Slice<unsigned char> key, std::initializer_list<OpOption> options);
  static Op OpGet(Slice<unsigned char> key, const std::vector<OpOption>& options);
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value);
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value,
                  std::initializer_list<OpOption> options);
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value,
                  const std::vector<OpOption>& options);
  template <typename... More>
  static Op OpPut(Slice<unsigned char> key, Slice<unsigned char> value, OpOption option,
                  More... more) {
    return OpPut(std::move(key), std::move(value), {std::move(option), OpOption(std::move(more))...});
  }
  static Op OpDelete(Slice<unsigned char> key);
  static Op OpDelete(Slice<unsigned char> key, std::initializer_list<OpOption> options);
  static Op OpDelete(Slice<unsigned char> key, const std::vector<OpOption>& options);
  static Op OpWatch(Slice<unsigned char> key, const std::vector<OpOption>& options);
  static Op OpTxn(const std::vector<Op>& then_ops);
  static Op OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
                  const std::vector<Op>& else_ops);

  // Whether the options, applied to a scratch Op, choose a prefix or from-key range.
  static bool IsOptsWithPrefix(const std::vector<OpOption>& options);
  static bool IsOptsWithFromKey(const std::vector<OpOption>& options);

  int32_t Type() const { return type_; }
  bool IsGet() const { return type_ == kGet; }
  bool IsPut() const { return type_ == kPut; }
  bool IsDelete() const { return type_ == kDelete; }
  bool IsTxn() const { return type_ == kTxn; }
  bool IsWatch() const { return type_ == kWatch; }

  const Slice<unsigned char>& Key() const { return key_; }
  const Slice<unsigned char>& Range() const { return range_end_; }
  const Slice<unsigned char>& Value() const { return value_; }
  void WithKey(Slice<unsigned char> key) { key_ = std::move(key); }
  void WithRange(Slice<unsigned char> end) { range_end_ = std::move(end); }
  void WithValue(Slice<unsigned char> value) { value_ = std::move(value); }

  int64_t Limit() const { return limit_; }
  int64_t Rev() const { return rev_; }
  int64_t Lease() const { return lease_; }
  bool IsSerializable() const { return serializable_; }
  bool IsKeysOnly() const { return keys_only_; }
  bool IsCountOnly() const { return count_only_; }
  int64_t MinModRev() const { return min_mod_rev_; }
  int64_t MaxModRev() const { return max_mod_rev_; }
  int64_t MinCreateRev() const { return min_create_rev_; }
  int64_t MaxCreateRev() const { return max_create_rev_; }
  bool IsPrevKV() const { return prev_kv_; }
  bool IsCheckWatchKV() const { return check_watch_; }
  bool IsWithFragment() const { return fragment_; }
  bool IsIgnoreValue() const { return ignore_value_; }
  bool IsIgnoreLease() const { return ignore_lease_; }
  bool IsWithProgressNotify() const { return progress_notify_; }
  bool IsWithFilterPut() const { return filter_put_; }
  bool IsWithFilterDelete() const { return filter_delete_; }

  // A sort option is held and its order is not NONE.
  bool IsSortOptionValid() const { return sort_ && sort_->order != SortOption::NONE; }
  SortOption::Order SortOrder() const { return IsSortOptionValid() ? sort_->order : SortOption::NONE; }
  SortOption::Target SortTarget() const { return IsSortOptionValid() ? sort_->target : SortOption::KEY; }

  const TxnLists& Txn() const { return txn_; }
  const std::vector<Cmp>& Cmps() const { return txn_.cmps; }
  const std::vector<Op>& ThenOps() const { return txn_.then_ops; }
  const std::vector<Op>& ElseOps() const { return txn_.else_ops; }

  void ApplyOpts(std::initializer_list<OpOption> options) {
    for (const OpOption& option : options) option(*this);
  }
  void ApplyOpts(const std::vector<OpOption>& options) {
    for (const OpOption& option : options) option(*this);
  }

 private:
  friend class OpOption;

  static void CheckRangeOptions(const std::vector<OpOption>& options);

  Kind type_ = kNone;
  Slice<unsigned char> key_;
  Slice<unsigned char> range_end_;
  Slice<unsigned char> value_;
  int64_t limit_ = 0;
  std::shared_ptr<const SortOption> sort_;
  bool serializable_ = false;
  bool keys_only_ = false;
  bool count_only_ = false;
  int64_t min_mod_rev_ = 0;
  int64_t max_mod_rev_ = 0;
  int64_t min_create_rev_ = 0;
  int64_t max_create_rev_ = 0;
  int64_t rev_ = 0;
  bool prev_kv_ = false;
  bool check_watch_ = false;
  bool fragment_ = false;
  bool ignore_value_ = false;
  bool ignore_lease_ = false;
  bool progress_notify_ = false;
  bool created_notify_ = false;
  bool filter_put_ = false;
  bool filter_delete_ = false;
  int64_t lease_ = 0;
  TxnLists txn_;
  bool prefix_chosen_ = false;
  bool from_key_chosen_ = false;
};

// The abstract transaction: If(comparisons...), Then(operations...), Commit(). A transaction is
// obtained from KV::BeginTxn(), filled and committed by one thread.
class Txn {
 public:
  virtual ~Txn() = default;
  // Sends the transaction; the result says whether the comparisons held and holds one OpResult per
  // executed operation.
  virtual future::Future<TxnResult> Commit() = 0;
  virtual void FillCmps(std::initializer_list<Cmp> cmps) = 0;
  virtual void FillThenOps(std::initializer_list<Op> ops) = 0;
  virtual void FillElseOps(std::initializer_list<Op> ops) = 0;

  // Only the first If, and only before Then, has an effect.
  template <typename... Cmps>
  Txn& If(Cmps&&... cmps) {
    if (!cmps_given_ && !then_given_ && !else_given_) {
      cmps_given_ = true;
      FillCmps({Cmp(std::forward<Cmps>(cmps))...});
    }
    return *this;
  }
  // Only the first Then has an effect.
  template <typename... Ops>
  Txn& Then(Ops&&... ops) {
    if (!then_given_ && !else_given_) {
      then_given_ = true;
      FillThenOps({Op(std::forward<Ops>(ops))...});
    }
    return *this;
  }

 protected:
  bool cmps_given_ = false;
  bool then_given_ = false;
  bool else_given_ = false;
};

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
