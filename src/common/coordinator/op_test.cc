// Tests of operations, options, comparisons and the transaction front.
#include "common/coordinator/op.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace {

using Bytes = Slice<unsigned char>;

// Runs the action and turns its outcome into text, so that a table can compare throwing and
// non-throwing cases with one EXPECT_EQ. Only exceptions derived from std::exception are turned
// into text; anything else passes through to the test framework. The exception's type is lost
// here, so tests that care about it need their own EXPECT_THROW.
std::string ExceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

const char kConflict[] = "`WithPrefix` and `WithFromKey` cannot be set at the same time, choose one";

// The two options exclude each other for get and delete, and for get in either order. Put and
// watch accept the same pair without throwing, so the check depends on the kind of operation and
// not on the options alone.
TEST(OpTest, OptionConflicts) {
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string text;
  };
  const Case cases[] = {
      {"get prefix+fromkey",
       [] { Op::OpGet("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }, kConflict},
      {"get fromkey+prefix",
       [] { Op::OpGet("k", {OpOption::WithFromKey(), OpOption::WithPrefix()}); }, kConflict},
      {"delete prefix+fromkey",
       [] { Op::OpDelete("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }, kConflict},
      {"put prefix+fromkey",
       [] { Op::OpPut("k", "v", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }, "(no exception)"},
      {"watch prefix+fromkey",
       [] { Op::OpWatch("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}); }, "(no exception)"},
      {"get prefix only", [] { Op::OpGet("k", {OpOption::WithPrefix()}); }, "(no exception)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionText(c.build), c.text) << c.name;
  // ExceptionText keeps only the message, so the exception type is checked separately.
  EXPECT_THROW(Op::OpGet("k", {OpOption::WithPrefix(), OpOption::WithFromKey()}), std::invalid_argument);
}

TEST(OpTest, RangeOptions) {
  // The range end is the prefix with its last byte raised by one: '/' is 0x2F and '0' is 0x30, so
  // "a/" ends at "a0".
  EXPECT_EQ(Op::OpGet("a/", {OpOption::WithPrefix()}).Range().string(), "a0");
  EXPECT_TRUE(Op::OpGet("a/", {}).Range().empty());
  const Op from = Op::OpGet("a", {OpOption::WithFromKey()});
  // The expected value is built by count, because a string made from the literal "\0" would stop
  // at the zero byte and be empty.
  EXPECT_EQ(from.Range().string(), std::string(1, '\0'));
  // Later options overwrite earlier ones.
  EXPECT_EQ(Op::OpGet("a/", {OpOption::WithPrefix(), OpOption::WithRange("zz")}).Range().string(), "zz");
  // The same two options in the opposite order: now the prefix end replaces "zz".
  EXPECT_EQ(Op::OpGet("a/", {OpOption::WithRange("zz"), OpOption::WithPrefix()}).Range().string(), "a0");
  EXPECT_EQ(Op::OpGet("a", {OpOption::WithLimit(3), OpOption::WithLimit(7)}).Limit(), 7);
}

// With an empty key the operation's key is rewritten too, not just its range end: both become the
// single byte 00.
TEST(OpTest, EmptyKeyWithPrefixOrFromKeySelectsEveryKey) {
  for (const Op& op : {Op::OpGet("", {OpOption::WithPrefix()}), Op::OpGet("", {OpOption::WithFromKey()}),
                       Op::OpDelete("", {OpOption::WithPrefix()})}) {
    EXPECT_EQ(op.Key().string(), std::string(1, '\0'));
    EXPECT_EQ(op.Range().string(), std::string(1, '\0'));
  }
}

// The check looks at target and order together. KEY with ASCEND counts as no sort, just like
// giving no option, while ASCEND with MOD is a valid sort.
TEST(OpTest, SortValidity) {
  EXPECT_FALSE(Op::OpGet("k", {OpOption::WithSort(SortOption::KEY, SortOption::ASCEND)}).IsSortOptionValid());
  EXPECT_FALSE(Op::OpGet("k", {}).IsSortOptionValid());
  const Op desc = Op::OpGet("k", {OpOption::WithSort(SortOption::KEY, SortOption::DESCEND)});
  EXPECT_TRUE(desc.IsSortOptionValid());
  EXPECT_EQ(desc.SortOrder(), SortOption::DESCEND);
  const Op mod = Op::OpGet("k", {OpOption::WithSort(SortOption::MOD, SortOption::ASCEND)});
  EXPECT_TRUE(mod.IsSortOptionValid());
  EXPECT_EQ(mod.SortTarget(), SortOption::MOD);
}

TEST(OpTest, WithTop) {
  const std::vector<OpOption> top = OpOption::WithTop(SortOption::MOD, SortOption::DESCEND);
  // WithTop expands to three separate options, whose effects are checked below: the prefix range
  // ("x" to "y"), the sort, and a limit of 1.
  ASSERT_EQ(top.size(), 3u);
  const Op op = Op::OpGet("x", top);
  EXPECT_EQ(op.Range().string(), "y");
  EXPECT_EQ(op.SortTarget(), SortOption::MOD);
  EXPECT_EQ(op.SortOrder(), SortOption::DESCEND);
  EXPECT_EQ(op.Limit(), 1);
}

// Options may also follow the value as plain arguments instead of a braced list.
TEST(OpTest, PutOptionsAndVariadicForm) {
  const Op op = Op::OpPut("k", "v", OpOption::WithLease(9), OpOption::WithPrevKV());
  EXPECT_TRUE(op.IsPut());
  EXPECT_EQ(op.Lease(), 9);
  EXPECT_TRUE(op.IsPrevKV());
  EXPECT_EQ(op.Value().string(), "v");
}

TEST(OpTest, EmptyOptionDoesNothing) {
  const Op op = Op::OpGet("k", {OpOption()});
  EXPECT_TRUE(op.Range().empty());
}

// The type of the third argument, a number or Bytes, must fit the compare target. The number that
// ends the "Invalid compare type" texts is the target's own value, from 0 for Version to 4 for
// Lease.
TEST(CmpTest, CompareTypeErrors) {
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string text;
  };
  const Case cases[] = {
      {"version with number", [] { Compare(Cmp::Version("k"), "=", 0); }, "(no exception)"},
      {"value with number", [] { Compare(Cmp::Value("k"), "=", 5); }, "Invalid compare type: 3"},
      {"version with value", [] { Compare(Cmp::Version("k"), "=", Bytes("v")); }, "Invalid compare type: 0"},
      {"create with value", [] { Compare(Cmp::CreateRevision("k"), ">", Bytes("v")); },
       "Invalid compare type: 1"},
      {"mod with value", [] { Compare(Cmp::ModRevision("k"), "<", Bytes("v")); }, "Invalid compare type: 2"},
      {"lease with value", [] { Compare(Cmp::Lease("k"), "!=", Bytes("v")); }, "Invalid compare type: 4"},
      {"value with value", [] { Compare(Cmp::Value("k"), "=", Bytes("v")); }, "(no exception)"},
      {"double equals", [] { Compare(Cmp::Version("k"), "==", 0); }, "Unknown compare result_: =="},
      {"unknown one char", [] { Compare(Cmp::Version("k"), "~", 0); }, "Unknown compare result_: ~"},
      {"empty relation", [] { Compare(Cmp::Version("k"), "", 0); }, "Unknown compare result_: "},
      {"null relation", [] { Compare(Cmp::Version("k"), nullptr, 0); }, "compare result_ is null."},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionText(c.build), c.text) << c.name;
  // The two kinds of failure have different types: a value that does not fit the target gives
  // runtime_error, an unknown relation invalid_argument.
  EXPECT_THROW(Compare(Cmp::Value("k"), "=", 5), std::runtime_error);
  EXPECT_THROW(Compare(Cmp::Version("k"), "==", 0), std::invalid_argument);
}

TEST(CmpTest, Relations) {
  struct Case {
    const char* text;
    Cmp::Result result;
  };
  // A lone "!" is accepted as NOT_EQUAL, although "==" is rejected in the table of
  // CompareTypeErrors.
  const Case cases[] = {{"=", Cmp::EQUAL}, {">", Cmp::GREATER}, {"<", Cmp::LESS}, {"!=", Cmp::NOT_EQUAL},
                        {"!", Cmp::NOT_EQUAL}};
  for (const Case& c : cases) EXPECT_EQ(op_util::CmpResult(c.text), c.result) << c.text;
  // In etcd a key that does not exist has version 0, so this comparison asks whether "k" is
  // absent.
  const Cmp absent = Compare(Cmp::Version("k"), "=", 0);
  EXPECT_EQ(absent.get_result(), Cmp::EQUAL);
  EXPECT_EQ(absent.get_target(), Cmp::VERSION);
  EXPECT_EQ(absent.Item(), 0);
  // A named object is needed here, because Compare changes its argument and the change is read
  // after the throw.
  Cmp failing = Cmp::Value("k");
  EXPECT_THROW(Compare(failing, ">", 1), std::runtime_error);
  EXPECT_EQ(failing.get_result(), Cmp::GREATER);  // the relation is stored before the check
}

TEST(CmpTest, Prefix) {
  EXPECT_EQ(Cmp::Version("a/").WithPrefix().End().string(), "a0");
  Cmp all = Cmp::Version("");
  // The returned value is dropped on purpose: WithPrefix changes the object it is called on, as
  // the checks on `all` show.
  all.WithPrefix();
  EXPECT_EQ(all.Key().string(), std::string(1, '\0'));
  EXPECT_EQ(all.End().string(), std::string(1, '\0'));
}

// Records what the front hands to the fill operations.
class RecordingTxn : public Txn {
 public:
  future::Future<TxnResult> Commit() override { return future::Future<TxnResult>(); }
  void FillCmps(std::initializer_list<Cmp> cmps) override { cmp_calls.push_back(cmps.size()); }
  void FillThenOps(std::initializer_list<Op> ops) override { then_calls.push_back(ops.size()); }
  void FillElseOps(std::initializer_list<Op> ops) override { else_calls.push_back(ops.size()); }
  // One entry per call, holding the number of items passed. An empty vector therefore means that
  // the fill operation was never reached.
  std::vector<size_t> cmp_calls, then_calls, else_calls;
};

// The second If and the second Then are dropped without an error. Had they passed through,
// cmp_calls would be {2, 1} and then_calls {1, 2}.
TEST(TxnTest, IfAndThenTakeEffectOnce) {
  RecordingTxn txn;
  txn.If(Compare(Cmp::Version("k"), "=", 0), Compare(Cmp::Version("j"), "=", 0))
      .Then(Op::OpPut("k", "v"))
      .If(Compare(Cmp::Version("x"), "=", 0))
      .Then(Op::OpPut("x", "y"), Op::OpDelete("z"));
  // The braces make a vector with one element of value 2, not one with two elements.
  EXPECT_EQ(txn.cmp_calls, std::vector<size_t>{2});
  EXPECT_EQ(txn.then_calls, std::vector<size_t>{1});
  // An If that comes after Then is dropped even when it is the first If of the transaction.
  RecordingTxn then_first;
  then_first.Then(Op::OpPut("k", "v")).If(Compare(Cmp::Version("k"), "=", 0));
  EXPECT_TRUE(then_first.cmp_calls.empty());
  EXPECT_EQ(then_first.then_calls, std::vector<size_t>{1});
}

}  // namespace
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
