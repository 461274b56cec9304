// Operations, options and comparisons of the coordinator API.
#include "common/coordinator/op.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

namespace {

using Bytes = Slice<unsigned char>;

// The single byte 00: as a key, the lowest key; as a range end, "no upper end".
Bytes ZeroByte() { return Bytes("\0", 1); }

}  // namespace

// Like the other factories, this returns a closure that changes nothing until ApplyOpts() runs it
// on an Op. One option may be run several times, since the get and delete builders first try the
// list on scratch operations, so a closure should touch nothing but the Op it is given. The number
// is stored unchecked.
OpOption OpOption::WithLimit(int64_t n) {
  return [n](Op& op) { op.limit_ = n; };
}

OpOption OpOption::WithRev(int64_t rev) {
  return [rev](Op& op) { op.rev_ = rev; };
}

OpOption OpOption::WithSort(SortOption::Target target, SortOption::Order order) {
  // With NONE stored, IsSortOptionValid() answers false and the operation counts as unsorted, with
  // SortTarget() KEY.
  if (target == SortOption::KEY && order == SortOption::ASCEND) order = SortOption::NONE;
  // Every Op this option is applied to shares the one SortOption; it is const, so none of them can
  // change it for the others.
  auto sort = std::make_shared<const SortOption>(SortOption{target, order});
  return [sort](Op& op) { op.sort_ = sort; };
}

// Reads the key at the time it is applied, so the key must be in the Op before its options run; a
// key set later with WithKey() keeps the range end of the old one.
OpOption OpOption::WithPrefix() {
  return [](Op& op) {
    if (op.key_.empty()) {
      // An empty prefix matches every key: from the lowest key to the open end.
      TARN_LOG(coordinator_logger, debug) << "WithPrefix, empty key: every key";
      op.key_ = ZeroByte();
      op.range_end_ = ZeroByte();
    } else {
      TARN_LOG(coordinator_logger, debug) << "WithPrefix";
      op.range_end_ = GetPrefixEnd(op.key_);
    }
    // Records the choice apart from range_end_, which a later WithRange() may overwrite;
    // CheckRangeOptions() relies on this flag.
    op.prefix_chosen_ = true;
  };
}

OpOption OpOption::WithFromKey() {
  return [](Op& op) {
    // etcd refuses an empty key, so the lowest possible key takes its place. A key that is not
    // empty stays as the inclusive start of the range.
    if (op.key_.empty()) {
      TARN_LOG(coordinator_logger, debug) << "WithFromKey, empty key: every key";
      op.key_ = ZeroByte();
    } else {
      TARN_LOG(coordinator_logger, debug) << "WithFromKey";
    }
    op.range_end_ = ZeroByte();
    op.from_key_chosen_ = true;
  };
}

OpOption OpOption::WithRange(Slice<unsigned char> end) {
  // The end is copied out of the closure, not moved, so the option still holds it when it is
  // applied again.
  return [end = std::move(end)](Op& op) { op.range_end_ = end; };
}

OpOption OpOption::WithSerializable() {
  return [](Op& op) { op.serializable_ = true; };
}

OpOption OpOption::WithKeysOnly() {
  return [](Op& op) { op.keys_only_ = true; };
}

OpOption OpOption::WithCountOnly() {
  return [](Op& op) { op.count_only_ = true; };
}

OpOption OpOption::WithMinModRev(int64_t rev) {
  return [rev](Op& op) { op.min_mod_rev_ = rev; };
}

OpOption OpOption::WithMaxModRev(int64_t rev) {
  return [rev](Op& op) { op.max_mod_rev_ = rev; };
}

OpOption OpOption::WithMinCreateRev(int64_t rev) {
  return [rev](Op& op) { op.min_create_rev_ = rev; };
}

OpOption OpOption::WithMaxCreateRev(int64_t rev) {
  return [rev](Op& op) { op.max_create_rev_ = rev; };
}

OpOption OpOption::WithPrevKV() {
  return [](Op& op) { op.prev_kv_ = true; };
}

OpOption OpOption::WithFragment() {
  return [](Op& op) { op.fragment_ = true; };
}

OpOption OpOption::WithIgnoreValue() {
  return [](Op& op) { op.ignore_value_ = true; };
}

OpOption OpOption::WithIgnoreLease() {
  return [](Op& op) { op.ignore_lease_ = true; };
}

OpOption OpOption::WithProgressNotify() {
  return [](Op& op) { op.progress_notify_ = true; };
}

OpOption OpOption::WithCreatedNotify() {
  return [](Op& op) { op.created_notify_ = true; };
}

OpOption OpOption::WithFilterPut() {
  return [](Op& op) { op.filter_put_ = true; };
}

OpOption OpOption::WithFilterDelete() {
  return [](Op& op) { op.filter_delete_ = true; };
}

OpOption OpOption::WithLease(int64_t id) {
  return [id](Op& op) {
    TARN_LOG(coordinator_logger, debug) << "WithLease, lease id:" << id;
    op.lease_ = id;
  };
}

OpOption OpOption::WithCheckWatch() {
  return [](Op& op) {
    TARN_LOG(coordinator_logger, debug) << "WithCheckWatch";
    op.check_watch_ = true;
  };
}

// The prefix comes from the key of the Op the list is applied to. For example, OpGet("a",
// WithLastRev()) covers the keys that begin with "a", sorts them by modification revision
// downwards and keeps one: the key changed last.
std::vector<OpOption> OpOption::WithTop(SortOption::Target target, SortOption::Order order) {
  return {WithPrefix(), WithSort(target, order), WithLimit(1)};
}

// Ascending key order is stored as no sort, so this one relies on the store's own key order and
// the limit of 1.
std::vector<OpOption> OpOption::WithFirstKey() { return WithTop(SortOption::KEY, SortOption::ASCEND); }
std::vector<OpOption> OpOption::WithLastKey() { return WithTop(SortOption::KEY, SortOption::DESCEND); }
std::vector<OpOption> OpOption::WithFirstCreate() {
  return WithTop(SortOption::CREATE, SortOption::ASCEND);
}
std::vector<OpOption> OpOption::WithLastCreate() {
  return WithTop(SortOption::CREATE, SortOption::DESCEND);
}
std::vector<OpOption> OpOption::WithFirstRev() { return WithTop(SortOption::MOD, SortOption::ASCEND); }
std::vector<OpOption> OpOption::WithLastRev() { return WithTop(SortOption::MOD, SortOption::DESCEND); }

// ---- Cmp ----

Cmp& Cmp::WithPrefix() {
  // Works from the key held now, so WithKey() has to come before this call. An empty key is
  // replaced by the zero byte, and Key() then returns that byte.
  if (key_.empty()) {
    key_ = ZeroByte();
    range_end_ = ZeroByte();
  } else {
    range_end_ = GetPrefixEnd(key_);
  }
  return *this;
}

void Cmp::set_item(int64_t item) {
  // A comparison without a target is refused too: a default Cmp gives "Invalid compare type: -1",
  // and one on VALUE gives 3 as the number.
  if (target_ != VERSION && target_ != CREATE && target_ != MOD && target_ != LEASE) {
    throw std::runtime_error("Invalid compare type: " + std::to_string(target_));
  }
  item_ = item;
}

void Cmp::set_value(Slice<unsigned char> value) {
  // Thrown before anything is assigned, so value_ keeps its old content; a Version() comparison
  // gives "Invalid compare type: 0".
  if (target_ != VALUE) throw std::runtime_error("Invalid compare type: " + std::to_string(target_));
  value_ = std::move(value);
}

namespace op_util {

Cmp::Result CmpResult(const char* relation) {
  // Must come before the string is built, since a std::string may not be constructed from a null
  // pointer.
  if (relation == nullptr) throw std::invalid_argument("compare result_ is null.");
  const std::string text(relation);
  if (text == "=") return Cmp::EQUAL;
  if (text == ">") return Cmp::GREATER;
  if (text == "<") return Cmp::LESS;
  if (text == "!=" || text == "!") return Cmp::NOT_EQUAL;
  // Only exact texts match, without trimming: "==" or " =" ends up here.
  throw std::invalid_argument("Unknown compare result_: " + text);
}

}  // namespace op_util

Cmp& Compare(Cmp& cmp, const char* relation, int64_t item) {
  // The relation is checked first, so an unknown text throws std::invalid_argument even where the
  // target would not take a number either.
  cmp.set_result(op_util::CmpResult(relation));
  cmp.set_item(item);
  return cmp;
}

Cmp Compare(Cmp&& cmp, const char* relation, int64_t item) {
  // Inside the function cmp is a named variable and thus an lvalue, so this picks the Cmp&
  // overload and does not call itself. The result is returned by value, so a chain begun on a
  // temporary leaves no dangling reference.
  Compare(cmp, relation, item);
  return std::move(cmp);
}

Cmp& Compare(Cmp& cmp, const char* relation, Slice<unsigned char> value) {
  cmp.set_result(op_util::CmpResult(relation));
  cmp.set_value(std::move(value));
  return cmp;
}

Cmp Compare(Cmp&& cmp, const char* relation, Slice<unsigned char> value) {
  Compare(cmp, relation, std::move(value));
  return std::move(cmp);
}

// ---- Op ----

void Op::CheckRangeOptions(const std::vector<OpOption>& options) {
  // Looks at the two flags, so the order in the list does not matter: {WithPrefix(),
  // WithFromKey()} and the reverse both throw. Each question applies the whole list to a scratch
  // Op of its own.
  if (IsOptsWithPrefix(options) && IsOptsWithFromKey(options)) {
    throw std::invalid_argument("`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one");
  }
}

// The scratch operation gets a key so that the options take their ordinary path (and log it).
bool Op::IsOptsWithPrefix(const std::vector<OpOption>& options) {
  Op scratch;
  scratch.key_ = Bytes("scratch");
  scratch.ApplyOpts(options);
  return scratch.prefix_chosen_;
}

bool Op::IsOptsWithFromKey(const std::vector<OpOption>& options) {
  Op scratch;
  scratch.key_ = Bytes("scratch");
  scratch.ApplyOpts(options);
  return scratch.from_key_chosen_;
}

Op Op::OpGet(Slice<unsigned char> key) { return OpGet(std::move(key), std::vector<OpOption>{}); }

Op Op::OpGet(Slice<unsigned char> key, std::initializer_list<OpOption> options) {
  return OpGet(std::move(key), std::vector<OpOption>(options));
}

Op Op::OpGet(Slice<unsigned char> key, const std::vector<OpOption>& options) {
  // Done before the operation is built, so a conflicting list never yields an Op.
  CheckRangeOptions(options);
  Op op;
  op.type_ = kGet;
  op.key_ = std::move(key);
  // Has to follow the key: WithPrefix() and WithFromKey() derive the range from key_ and would
  // take a key not yet set for an empty one, selecting every key.
  op.ApplyOpts(options);
  return op;
}

Op Op::OpPut(Slice<unsigned char> key, Slice<unsigned char> value) {
  return OpPut(std::move(key), std::move(value), std::vector<OpOption>{});
}

Op Op::OpPut(Slice<unsigned char> key, Slice<unsigned char> value,
             std::initializer_list<OpOption> options) {
  return OpPut(std::move(key), std::move(value), std::vector<OpOption>(options));
}

// No check for WithPrefix() together with WithFromKey() is made here, unlike for get and delete.
Op Op::OpPut(Slice<unsigned char> key, Slice<unsigned char> value, const std::vector<OpOption>& options) {
  Op op;
  op.type_ = kPut;
  op.key_ = std::move(key);
  op.value_ = std::move(value);
  op.ApplyOpts(options);
  return op;
}

Op Op::OpDelete(Slice<unsigned char> key) { return OpDelete(std::move(key), std::vector<OpOption>{}); }

Op Op::OpDelete(Slice<unsigned char> key, std::initializer_list<OpOption> options) {
  return OpDelete(std::move(key), std::vector<OpOption>(options));
}

Op Op::OpDelete(Slice<unsigned char> key, const std::vector<OpOption>& options) {
  CheckRangeOptions(options);
  Op op;
  op.type_ = kDelete;
  op.key_ = std::move(key);
  op.ApplyOpts(options);
  return op;
}

// The option list is not checked for a range conflict: with both WithPrefix() and WithFromKey(),
// the later one decides the range end.
Op Op::OpWatch(Slice<unsigned char> key, const std::vector<OpOption>& options) {
  Op op;
  op.type_ = kWatch;
  op.key_ = std::move(key);
  op.ApplyOpts(options);
  return op;
}

Op Op::OpTxn(const std::vector<Op>& then_ops) {
  Op op;
  op.type_ = kTxn;
  // Comparisons and else operations stay empty; etcd takes a transaction without comparisons as
  // successful, so these operations run.
  op.txn_.then_ops = then_ops;
  return op;
}

Op Op::OpTxn(const std::vector<Cmp>& cmps, const std::vector<Op>& then_ops,
             const std::vector<Op>& else_ops) {
  Op op;
  op.type_ = kTxn;
  // The lists are copied, so the caller may change or reuse its own afterwards. An entry may
  // itself be a transaction, as Op holds its lists by value.
  op.txn_.cmps = cmps;
  op.txn_.then_ops = then_ops;
  op.txn_.else_ops = else_ops;
  return op;
}

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
