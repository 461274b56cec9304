// NewCallback over functions and member functions, and ClosureGuard.
#include "rpc/closure.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Checks that closures from NewCallback pass on their bound arguments and that ClosureGuard runs
// what it holds once. The targets overwrite this shared string with what they received, so each
// test reads it right after Run. The guard test counts runs through a pointer instead.
std::string g_trace;

void F0() { g_trace = "f0"; }
// Mixes values, a const reference, a pointer and a non-const reference, as each is bound
// differently.
void F5(int a, const std::string& b, char c, int* out, std::string& ref) {
  g_trace = std::to_string(a) + b + c;
  *out = a * 2;
  ref = "written";
}

struct Base {
  virtual ~Base() = default;
  virtual void Visit(int a, int b) { g_trace = "base " + std::to_string(a + b); }
  void Const(const std::string& s) const { g_trace = "const " + s; }
};
struct Derived : Base {
  void Visit(int a, int b) override { g_trace = "derived " + std::to_string(a * b); }
  void Five(int a, int b, int c, int d, int e) { g_trace = std::to_string(a + b + c + d + e); }
};

TEST(ClosureTest, FunctionsWithZeroToFiveBoundArguments) {
  NewCallback(&F0)->Run();
  EXPECT_EQ("f0", g_trace);
  int out = 0;
  std::string ref;
  std::string temp = "x";
  google::protobuf::Closure* done = NewCallback(&F5, 21, temp, 'y', &out, ref);
  temp = "changed";  // the closure kept its own copy for a const reference
  done->Run();
  EXPECT_EQ("21xy", g_trace);
  EXPECT_EQ(42, out);
  EXPECT_EQ("written", ref);  // a non-const reference binds to the caller's object
}

TEST(ClosureTest, MemberFunctionsDispatchVirtually) {
  Derived d;
  // Bound through Base, yet the override runs: 3 * 4 records 12, where Base would record 7.
  NewCallback(static_cast<Base*>(&d), &Base::Visit, 3, 4)->Run();
  EXPECT_EQ("derived 12", g_trace);
  NewCallback(&d, &Derived::Five, 1, 2, 3, 4, 5)->Run();
  EXPECT_EQ("15", g_trace);
  const Derived& cd = d;
  NewCallback(&cd, &Base::Const, std::string("s"))->Run();
  EXPECT_EQ("const s", g_trace);
}

TEST(ClosureTest, GuardRunsOnceUnlessReleased) {
  int runs = 0;
  struct Count {
    static void Run(int* n) { ++*n; }
  };
  { ClosureGuard guard(NewCallback(&Count::Run, &runs)); }
  EXPECT_EQ(1, runs);
  google::protobuf::Closure* kept;
  {
    ClosureGuard guard(NewCallback(&Count::Run, &runs));
    // The emptied guard runs nothing at scope exit, so the count stays 1 until the next guard
    // takes this closure.
    kept = guard.release();
    EXPECT_TRUE(guard.empty());
  }
  EXPECT_EQ(1, runs);
  {
    ClosureGuard guard(kept);
    guard.reset(NewCallback(&Count::Run, &runs));  // runs the first now
    EXPECT_EQ(2, runs);
  }
  // The closure passed to reset ran at scope exit, taking the count from 2 to 3.
  EXPECT_EQ(3, runs);
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
