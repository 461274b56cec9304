// Tests of the coroutine core: states, sign matching, sleeps, child calls, refusal by the environment,
// exceptions and destruction. The environment is driven by hand on the test thread with a fake clock.
#include "common/coroutine.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/coroutine_testutil.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coroutine {
namespace {

using testutil::FnCoroutine;
using testutil::MakeCo;
using testutil::ManualEnv;
using common::testutil::LogCapture;

// Records are compared as whole strings, a severity word, a bar and then this text, so it must
// match the logged message character for character.
const char kAbnormal[] = "Coroutine destruct with abnormal state which may cause a potential memleak.";

// Consecutive draws differ by exactly one. A sign belongs to a single wait, which lets the tests
// below tell a stale wake-up from a current one.
TEST(CoroutineSignTest, SignsAreFreshAndIncreasing) {
  unsigned a = GetSign();
  unsigned b = GetSign();
  EXPECT_EQ(b, a + 1);
}

TEST(CoroutineTest, RunsThroughTheStatesAndCallsTheCallbackOnce) {
  ManualEnv env;
  std::vector<int> seen;
  auto co = MakeCo([](CoroutineBase*) { return 5; });
  EXPECT_EQ(co->state(), CoroutineBase::kCreated);
  CoroutineBase* raw = co.get();
  // Spawn takes its own shared pointer and only prepares the coroutine. The explicit copy leaves
  // `co` usable for the state checks, and the body first runs inside RunPending.
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co),
                      [&](CoroutineBase* c, int r) {
                        EXPECT_EQ(c, raw);
                        // Still on the coroutine's stack, after the state moved on.
                        EXPECT_EQ(c->state(), CoroutineBase::kFinished);
                        seen.push_back(r);
                      }),
            0);
  EXPECT_EQ(co->state(), CoroutineBase::kPrepared);
  EXPECT_EQ(co->env(), &env);
  // RunPending returns the number of jobs it ran. A body that never waits needs just one, its
  // start.
  EXPECT_EQ(env.RunPending(), 1);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  EXPECT_EQ(co->result(), 5);
  EXPECT_EQ(seen, std::vector<int>{5});
  co->Run();  // the body has ended: nothing more happens
  EXPECT_EQ(seen, std::vector<int>{5});
}

TEST(CoroutineTest, SecondCallbackDoesNotReplaceTheFirst) {
  ManualEnv env;
  std::vector<std::string> seen;
  auto co = MakeCo([](CoroutineBase*) { return 1; });
  co->SetCallback([&](CoroutineBase*, int) { seen.push_back("first"); });
  co->SetCallback([&](CoroutineBase*, int) { seen.push_back("second"); });
  // The callback handed to Spawn follows the same rule as SetCallback: with one already set it is
  // dropped, so neither "second" nor "spawn" shows up.
  ASSERT_EQ(env.Spawn(std::move(co), [&](CoroutineBase*, int) { seen.push_back("spawn"); }), 0);
  env.RunPending();
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

TEST(CoroutineTest, ResumeTakesEffectOnlyWithTheCurrentSign) {
  ManualEnv env;
  std::function<void()> first_wake;
  unsigned first_sign = 0;
  unsigned second_sign = 0;
  int steps = 0;
  auto co = MakeCo([&](CoroutineBase* self) {
    // The sign has to exist before the suspension, because the callable and Suspend must name the
    // same number. GenResumeCallback draws it and reports it through the pointer.
    first_wake = self->GenResumeCallback(&first_sign);
    self->Suspend(first_sign);
    ++steps;
    // Only the sign of this callable is used; the test resumes the second wait by passing that
    // number to Resume directly.
    std::function<void()> ignored = self->GenResumeCallback(&second_sign);
    self->Suspend(second_sign);
    ++steps;
    return 0;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  ASSERT_EQ(co->state(), CoroutineBase::kSuspended);
  EXPECT_EQ(co->sign(), first_sign);

  // Signs grow by one per draw, so a number 1000 ahead has not been handed out yet and cannot
  // match the current wait.
  co->Resume(first_sign + 1000);  // a sign it is not waiting for
  EXPECT_EQ(steps, 0);
  // Resumption is synchronous: by the time the callable returns, the body has run on to its next
  // Suspend and taken a new sign.
  first_wake();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
  EXPECT_EQ(co->sign(), second_sign);

  // The coroutine is suspended again, so the state alone would allow a resume. Only the comparison
  // of first_sign with second_sign keeps a duplicate delivery from ending the wrong wait.
  first_wake();  // repeated wake-up of the earlier suspension
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);

  co->Resume(second_sign);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  co->Resume(second_sign);  // finished: nothing happens
}

TEST(CoroutineTest, ResumeBeforeTheFirstRunDoesNothing) {
  ManualEnv env;
  bool ran = false;
  auto co = MakeCo([&](CoroutineBase*) {
    ran = true;
    return 0;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  // The sign passed is the coroutine's own, so it matches; the state check alone has to turn this
  // call away. Otherwise the body would start outside the environment's queue.
  co->Resume(co->sign());  // prepared, not suspended
  EXPECT_FALSE(ran);
  env.RunPending();
  EXPECT_TRUE(ran);
}

TEST(CoroutineTest, SleepZeroDoesNotSuspend) {
  ManualEnv env;
  uint32_t state_after = 0;
  auto co = MakeCo([&](CoroutineBase* self) {
    self->SleepMs(0);
    state_after = self->state();
    return 3;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  // One job covers the whole body. A sleep that suspended would leave the coroutine waiting here
  // and a delay in TimerDelays.
  EXPECT_EQ(env.RunPending(), 1);
  EXPECT_EQ(state_after, CoroutineBase::kRunning);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  EXPECT_EQ(env.TimerDelays().size(), 0u);
}

TEST(CoroutineTest, SleepSuspendsUntilTheTimerFires) {
  ManualEnv env;
  auto co = MakeCo([&](CoroutineBase* self) {
    self->SleepMs(10);
    return 4;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
  EXPECT_EQ(env.TimerDelays(), std::vector<unsigned>{10});
  // Nine of the ten milliseconds leave the timer pending, and the one after that reaches the due
  // time exactly, which pins the boundary: due at 10, not before and not later.
  env.AdvanceMs(9);
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
  env.AdvanceMs(1);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  EXPECT_EQ(co->result(), 4);
}

TEST(CoroutineTest, LateSleepTimerDoesNothing) {
  ManualEnv env;
  int steps = 0;
  unsigned wait_sign = 0;
  auto co = MakeCo([&](CoroutineBase* self) {
    self->SleepMs(10);
    ++steps;
    std::function<void()> wake = self->GenResumeCallback(&wait_sign);
    self->Suspend(wait_sign);
    ++steps;
    return 0;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  // While the coroutine sleeps, sign() is the sleep's own sign, so this counts as a valid wake-up.
  // The timer is not cancelled by it and still fires later.
  co->Resume(co->sign());  // something else wakes the sleeper first
  EXPECT_EQ(steps, 1);
  env.AdvanceMs(10);  // the sleep's timer now finds it waiting under another sign
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(co->state(), CoroutineBase::kSuspended);
  co->Resume(wait_sign);
  EXPECT_EQ(steps, 2);
}

TEST(CoroutineTest, CallReturnsTheChildsResultAfterSuspending) {
  ManualEnv env;
  std::vector<std::string> order;
  int got = -1;
  auto parent = MakeCo([&](CoroutineBase* self) {
    order.push_back("parent calls");
    // The lambda writes to variables in the test's frame, which outlives both coroutines. Call
    // returns to the parent only when the child has ended, so `got` is 7 before the next line runs
    // and the parent's own result becomes 8.
    got = self->Call<FnCoroutine>([&](CoroutineBase* child) {
      order.push_back("child runs");
      child->SleepMs(5);
      order.push_back("child returns");
      return 7;
    });
    order.push_back("parent continues");
    return got + 1;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(parent), nullptr), 0);
  // This runs the parent's start and the child's start as well. The child then sleeps, which
  // leaves the parent suspended inside Call.
  env.RunPending();
  EXPECT_EQ(parent->state(), CoroutineBase::kSuspended);
  env.AdvanceMs(5);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(parent->result(), 8);
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
  EXPECT_EQ(order, (std::vector<std::string>{"parent calls", "child runs", "child returns",
                                             "parent continues"}));
}

TEST(CoroutineTest, RefusedChildReturnsTheCodeWithoutSuspendingAndIsNotFatal) {
  LogCapture capture;
  ManualEnv env;
  bool child_ran = false;
  uint32_t state_after = 0;
  int got = 0;
  auto parent = MakeCo([&](CoroutineBase* self) {
    // The refusal is switched on from inside the body because the parent itself had to be accepted
    // first. From here on a spawn in this environment yields 12530.
    env.Refuse(12530);
    got = self->Call<FnCoroutine>([&](CoroutineBase*) {
      child_ran = true;
      return 0;
    });
    state_after = self->state();
    return 0;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(parent), nullptr), 0);
  env.RunPending();
  // A refusal comes back through the same return value as a child's result, so the caller sees the
  // code as an ordinary int and carries on.
  EXPECT_EQ(got, 12530);
  EXPECT_EQ(state_after, CoroutineBase::kRunning);
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
  EXPECT_FALSE(child_ran);
  // The child was prepared and never run: reported at fatal severity, as every abnormal state.
  EXPECT_EQ(capture.Records(), std::vector<std::string>{std::string("fatal|") + kAbnormal});
}

// Counts its own destruction; lives on a coroutine's stack.
struct Witness {
  // The counter belongs to the test and must outlive the coroutine's stack, since the destructor
  // writes to it during unwinding.
  explicit Witness(int* destroyed) : destroyed_(destroyed) {}
  ~Witness() { ++*destroyed_; }
  int* destroyed_;
};

TEST(CoroutineTest, DestroyingASuspendedCoroutineUnwindsItsStackAndLogs) {
  // Declared outside the inner block, so it is still capturing when the coroutine is destroyed at
  // the end of that block.
  LogCapture capture;
  int destroyed = 0;
  {
    ManualEnv env;
    auto co = MakeCo([&](CoroutineBase* self) {
      Witness on_stack(&destroyed);
      self->Suspend(GetSign());  // nobody will resume this sign
      // Destruction has to unwind from inside Suspend. Had the body simply been resumed to reach
      // its end, the witness would be destroyed too, and only this line would reveal the
      // difference.
      ADD_FAILURE() << "resumed";
      return 0;
    });
    ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
    env.RunPending();
    ASSERT_EQ(co->state(), CoroutineBase::kSuspended);
    // Suspending leaves the frame intact: locals on the coroutine's stack live on until it is
    // resumed to the end or destroyed.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(capture.Records(), std::vector<std::string>{std::string("fatal|") + kAbnormal});
}

TEST(CoroutineTest, CoroutinesThatNeverStartedOrThatFinishedLogNothing) {
  LogCapture capture;
  {
    // One coroutine stays in the created state and the other reaches the finished state. These two
    // states end without a record, whereas the tests around this one show that prepared, suspended
    // and running ones are logged.
    auto never = MakeCo([](CoroutineBase*) { return 0; });
    ManualEnv env;
    ASSERT_EQ(env.Spawn(MakeCo([](CoroutineBase*) { return 0; }), nullptr), 0);
    env.RunPending();
  }
  EXPECT_EQ(capture.Records().size(), 0u);
}

TEST(CoroutineTest, ExceptionLeavingTheBodyIsThrownFromTheEnteringCall) {
  LogCapture capture;
  ManualEnv env;
  bool callback_called = false;
  auto co = MakeCo([](CoroutineBase* self) -> int {
    // The sleep makes the timer, not the first start, the call that enters the body for the throw.
    // The exception therefore has to surface from AdvanceMs, after RunPending has returned
    // normally.
    self->SleepMs(1);
    throw std::runtime_error("boom");
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co),
                      [&](CoroutineBase*, int) { callback_called = true; }),
            0);
  env.RunPending();
  EXPECT_THROW(env.AdvanceMs(1), std::runtime_error);
  EXPECT_FALSE(callback_called);
  // The throw skips both the callback and the move to the finished state. The coroutine is left in
  // kRunning, which its destructor counts as abnormal, hence the single record below.
  EXPECT_EQ(co->state(), CoroutineBase::kRunning);
  co.reset();
  EXPECT_EQ(capture.Count("fatal|Coroutine destruct with abnormal state "), 1);
}

TEST(CoroutineTest, CoroutinesNotOwnedBySharedPointersAreRefused) {
  // A plain local has no owning shared pointer, so obtaining one from inside the object throws
  // std::bad_weak_ptr.
  FnCoroutine loose([](CoroutineBase*) { return 0; });
  unsigned sign = 0;
  EXPECT_THROW(loose.Prepare(), std::bad_weak_ptr);
  EXPECT_THROW(loose.GenResumeCallback(&sign), std::bad_weak_ptr);
  // Without a place to store the sign the result is an empty callable, and nothing is thrown even
  // on this unowned object. The null check therefore comes before the shared pointer is taken.
  EXPECT_FALSE(loose.GenResumeCallback(nullptr));
  EXPECT_FALSE(loose.GenResumeCallback(nullptr, nullptr));
}

TEST(CoroutineTest, ResumeCallablesKeepTheCoroutineAlive) {
  ManualEnv env;
  std::function<void()> wake;
  unsigned sign = 0;
  std::weak_ptr<CoroutineBase> weak;
  {
    auto co = MakeCo([&](CoroutineBase* self) {
      wake = self->GenResumeCallback(&sign);
      self->Suspend(sign);
      return 9;
    });
    weak = co;
    // Moving `co` gives up the test's ownership. Once the start has run, the callable stored in
    // `wake` is what keeps the suspended coroutine alive.
    ASSERT_EQ(env.Spawn(std::move(co), nullptr), 0);
    env.RunPending();
  }
  ASSERT_FALSE(weak.expired());
  // The callable may be dropped by whatever the coroutine does once woken; running it from a copy
  // that is then released must still be safe.
  std::function<void()> once = std::move(wake);
  once();
  // lock() still succeeds here because `once` owns the coroutine although its body has ended;
  // clearing `once` drops that last owner.
  EXPECT_EQ(weak.lock()->result(), 9);
  once = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(CoroutineTest, AsyncResumeFromAnotherThreadRunsOnTheEnvironmentThread) {
  ManualEnv env;
  std::thread::id body_thread;
  // Kept outside the body because the thread may still be running when the coroutine ends;
  // destroying a joinable std::thread terminates the process.
  std::thread deliverer;
  auto co = MakeCo([&](CoroutineBase* self) {
    unsigned sign = GetSign();
    std::shared_ptr<CoroutineBase> strong = self->shared_from_this();
    // Sign and owner are both fixed before the thread starts, so it never touches the coroutine's
    // changing state. If it delivers early, the job just waits in the queue: this thread is busy
    // with the body until Suspend returns control. `mutable` is needed to move out of the captured
    // pointer.
    deliverer = std::thread([&env, strong, sign]() mutable { env.AsyncResume(std::move(strong), sign); });
    self->Suspend(sign);
    // Read after the suspension, so it names the thread that resumed the body rather than the one
    // that started it.
    body_thread = std::this_thread::get_id();
    return 2;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  // One job at a time: the start, then the resumption (which may be queued before the start returns).
  ASSERT_TRUE(env.WaitAndRunOne());
  ASSERT_TRUE(env.WaitAndRunOne());
  deliverer.join();
  EXPECT_EQ(co->result(), 2);
  EXPECT_EQ(body_thread, std::this_thread::get_id());
}

TEST(CoroutineTest, AnonymousCoroutineRunsItsEntry) {
  LogCapture capture;
  ManualEnv env;
  // The entry receives a weak pointer, so keeping it does not make the coroutine own itself. It
  // can be locked here since the test holds `co` while the body runs.
  auto co = std::make_shared<AnonymousCoroutine>([](std::weak_ptr<CoroutineBase> self) {
    EXPECT_FALSE(self.expired());
    return 11;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  EXPECT_EQ(co->result(), 11);

  // A null entry is not rejected when the coroutine is built or spawned. It is called only at the
  // first run, so std::bad_function_call comes out of RunPending.
  auto empty = std::make_shared<AnonymousCoroutine>(nullptr);
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(empty), nullptr), 0);
  EXPECT_THROW(env.RunPending(), std::bad_function_call);
}

// Touches `depth` frames of about 1 KiB each; the sum keeps every frame live (no tail call).
__attribute__((noinline)) int DeepFrames(int depth) {
  // `volatile` forces the writes to happen; otherwise the compiler could drop the array and the
  // recursion would use far less stack.
  volatile char frame[1024];
  // Steps of 64 bytes over 1024 touch the frame 16 times, so consecutive touches lie much closer
  // together than a 4096-byte page and the recursion cannot jump across a guard page unnoticed.
  for (size_t i = 0; i < sizeof(frame); i += 64) frame[i] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return DeepFrames(depth - 1) + frame[depth % sizeof(frame)];
}

// Dead by SIGSEGV, or by a sanitizer's report of it (its handler exits non-zero).
bool DiedOfOverflow(int status) {
  // `status` is a raw wait status, so the macros have to tell a signal from an exit. A clean exit
  // with 0 yields false, which is how a body that survived fails the death tests.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

TEST(CoroutineDeathTest, StackOverflowFaultsAtTheGuardPage) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A little more than the whole stack: without a guard page the last frames land on the memory
  // below the stack and the body returns as if nothing happened.
  const int depth = static_cast<int>(CoroutineBase::kStackSize / 1024) + 16;
  // The statement runs in a child process. std::_Exit(0) is reached only when the deep recursion
  // did not fault, and the predicate turns that status down.
  EXPECT_EXIT(
      {
        ManualEnv env;
        auto co = MakeCo([depth](CoroutineBase*) { return DeepFrames(depth); });
        env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
        env.RunPending();
        std::_Exit(0);
      },
      DiedOfOverflow, "");
}

// Whether the pages right below the mapping that holds `addr` are mapped without any access.
bool GuardPageBelow(uintptr_t addr) {
  // Each line begins with a hexadecimal range and the permissions, such as "7000-9000 rw-p". The
  // end is exclusive, so address 8fff belongs to that mapping and 9000 does not.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<std::pair<uintptr_t, uintptr_t>> none;  // ranges mapped ---p
  // Stays 0 when no mapping holds `addr`. No range ends at 0, so the function then returns false,
  // which the reuse tests rely on for stacks already unmapped.
  uintptr_t stack_start = 0;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range;
    std::string perms;
    in >> range >> perms;
    const size_t dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (start <= addr && addr < end) stack_start = start;
    // Only the first three characters count; the fourth tells private from shared mappings and has
    // no bearing on access.
    if (perms.compare(0, 3, "---") == 0) none.emplace_back(start, end);
  }
  for (const auto& r : none) {
    // The inaccessible range must end exactly where the stack's mapping starts. With a stack at
    // 9000, a range 8000-9000 qualifies (0x1000 is 4096 bytes), while 7000-8000 leaves a gap and
    // does not.
    if (r.second == stack_start && r.second - r.first >= 4096) return true;
  }
  return false;
}

TEST(CoroutineTest, StackHasAnInaccessiblePageBelowIt) {
  ManualEnv env;
  bool guarded = false;
  auto co = MakeCo([&guarded](CoroutineBase*) {
    // A local's address is a point on the coroutine's own stack, which is how the lookup finds the
    // right mapping.
    volatile char here = 0;
    guarded = GuardPageBelow(reinterpret_cast<uintptr_t>(&here));
    return 0;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  EXPECT_TRUE(guarded);
}

TEST(CoroutineTest, DeepButFittingBodyRuns) {
  // Half the stack is usable by the body without a fault.
  ManualEnv env;
  // Frames take about 1 KiB each, so this depth uses roughly half the stack and leaves room for
  // the frames beneath the body.
  const int depth = static_cast<int>(CoroutineBase::kStackSize / 1024) / 2;
  auto co = MakeCo([depth](CoroutineBase*) {
    (void)DeepFrames(depth);
    return 1;
  });
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  EXPECT_EQ(co->result(), 1);
}

// Runs `body` on a thread of its own, which starts with no kept stacks and unmaps what it kept as it ends.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  // Joining before returning lets `body` capture the caller's locals by reference, and guarantees
  // that the thread's cleanup of kept stacks is over when the caller looks.
  thread.join();
}

// A coroutine parked in its body, with the address of one of its locals in *local.
std::shared_ptr<CoroutineBase> Parked(ManualEnv& env, uintptr_t* local) {
  auto co = MakeCo([local](CoroutineBase* self) {
    volatile char here = 1;
    *local = reinterpret_cast<uintptr_t>(&here);
    // The sign is not stored anywhere, so the coroutine stays parked until its last owner lets go.
    // That destruction is the abnormal kind and leaves a fatal record.
    self->Suspend(GetSign());
    return 0;
  });
  // A fatal ASSERT can only be used in a function returning void, so a helper with a return value
  // has to use EXPECT.
  EXPECT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  return co;
}

TEST(CoroutineStackReuseTest, AStackFreedOnAThreadServesItsNextCoroutineGuardedAndWhole) {
  OnFreshThread([] {
    ManualEnv env;
    uintptr_t first = 0;
    {
      LogCapture quiet;  // destroying a parked coroutine logs its abnormal state
      auto parked = Parked(env, &first);
      // A stack in use is not counted; it joins the kept ones when its coroutine is destroyed, as
      // the check after the block shows.
      EXPECT_EQ(KeptStacks(), 0u);
    }
    EXPECT_EQ(KeptStacks(), 1u);
    // The next coroutine runs on the same mapping: deep frames, a suspension, a resumption.
    uintptr_t second = 0;
    bool guarded = false;
    const int depth = static_cast<int>(CoroutineBase::kStackSize / 1024) / 2;
    // Drawn outside the body so that the test can pass the same number to Resume.
    unsigned sign = GetSign();
    auto co = MakeCo([&](CoroutineBase* self) {
      volatile char here = 0;
      second = reinterpret_cast<uintptr_t>(&here);
      guarded = GuardPageBelow(second);
      const int before = DeepFrames(depth);
      self->Suspend(sign);
      return DeepFrames(depth) == before ? 7 : -1;
    });
    ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
    // The count drops before the body has run, so the kept stack is taken while spawning, not at
    // the first entry.
    EXPECT_EQ(KeptStacks(), 0u);
    env.RunPending();
    ASSERT_EQ(co->state(), CoroutineBase::kSuspended);
    co->Resume(sign);
    EXPECT_EQ(co->state(), CoroutineBase::kFinished);
    EXPECT_EQ(co->result(), 7);
    EXPECT_TRUE(guarded);
    // The addresses are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
    // Two locals on one stack are less than kStackSize apart, although their exact offsets may
    // differ.
    const uintptr_t distance = first > second ? first - second : second - first;
    EXPECT_LT(distance, CoroutineBase::kStackSize) << "not the freed stack";
  });
}

TEST(CoroutineStackReuseTest, AThreadKeepsAFewStacksAndUnmapsThemAsItEnds) {
  // Three more coroutines than a thread keeps stacks for, so the limit is really exceeded. The
  // vector lives outside the thread because the addresses are checked again after it ends.
  std::vector<uintptr_t> locals(kCachedStacks + 3);
  OnFreshThread([&locals] {
    ManualEnv env;
    LogCapture quiet;
    std::vector<std::shared_ptr<CoroutineBase>> parked;
    // All of them stay parked at the same time, so each needs a stack of its own and none can be
    // reused within the loop.
    for (uintptr_t& local : locals) parked.push_back(Parked(env, &local));
    // Frees every stack at once: kCachedStacks of them are kept and the remaining three are
    // unmapped.
    parked.clear();
    EXPECT_EQ(KeptStacks(), kCachedStacks);
    // The kept ones are still mapped with their guard pages, the others are gone; the kept ones go
    // with the thread.
    size_t still_guarded = 0;
    for (uintptr_t local : locals) still_guarded += GuardPageBelow(local) ? 1 : 0;
    EXPECT_EQ(still_guarded, kCachedStacks);
  });
  for (uintptr_t local : locals) EXPECT_FALSE(GuardPageBelow(local)) << "a stack outlived its thread";
}

TEST(CoroutineDeathTest, StackOverflowFaultsAtTheGuardPageOfAReusedStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int depth = static_cast<int>(CoroutineBase::kStackSize / 1024) + 16;
  // The child process must build up its own kept stack, so a first coroutine is run to its end and
  // dropped in the inner block. The deep one after it then gets that stack, and its guard page has
  // to work still.
  EXPECT_EXIT(
      {
        ManualEnv env;
        {
          auto ended = MakeCo([](CoroutineBase*) { return 0; });
          env.Spawn(std::shared_ptr<CoroutineBase>(ended), nullptr);
          env.RunPending();
        }
        if (KeptStacks() == 0) std::_Exit(0);  // nothing kept: the test fails
        auto co = MakeCo([depth](CoroutineBase*) { return DeepFrames(depth); });
        env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
        env.RunPending();
        std::_Exit(0);
      },
      DiedOfOverflow, "");
}

// A child that sleeps `ms` on the fake clock (not at all for 0) and returns `code`.
std::shared_ptr<CoroutineBase> Sleeper(unsigned ms, int code) {
  // With `ms` at 0 the child ends within its first run; otherwise it needs the clock to be
  // advanced by the test.
  return MakeCo([ms, code](CoroutineBase* self) {
    self->SleepMs(ms);
    return code;
  });
}

// The outcome of one Collect: the child's code and tag as written through the references, and the
// returned number of results still to come.
struct Taken {
  int ret;
  std::string tag;
  int left;
  bool operator==(const Taken& o) const { return ret == o.ret && tag == o.tag && left == o.left; }
};

// GoogleTest uses this operator to print the values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Taken& t) {
  return os << "{" << t.ret << ", " << t.tag << ", " << t.left << "}";
}

// Runs `body` as a parent coroutine in `env` and returns it.
std::shared_ptr<CoroutineBase> StartParent(ManualEnv& env, FnCoroutine::Body body) {
  auto parent = MakeCo(std::move(body));
  EXPECT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(parent), nullptr), 0);
  // On return the parent has either finished or stopped at its first wait; the test moves it on
  // with the clock.
  env.RunPending();
  return parent;
}

TEST(CollectorTest, ResultsComeInCompletionOrderThenEmpty) {
  ManualEnv env;
  std::vector<Taken> taken;
  auto parent = StartParent(env, [&](CoroutineBase* self) {
    auto collector = Collector<std::string>::Create(self->shared_from_this());
    EXPECT_EQ(collector->AddTarget(Sleeper(30, 1), "first", 0), 0);
    EXPECT_EQ(collector->AddTarget(Sleeper(10, 2), "second", 0), 0);
    EXPECT_EQ(collector->AddTarget(Sleeper(20, 3), "third", 0), 0);
    // One call more than there are targets, to see what an exhausted collector returns: code
    // -11201, nothing left, and the tag not written.
    for (int i = 0; i < 4; ++i) {
      Taken t{0, "untouched", 0};
      t.left = collector->Collect(t.ret, t.tag);
      taken.push_back(t);
    }
    return 0;
  });
  EXPECT_EQ(parent->state(), CoroutineBase::kSuspended);
  // Each step lets one child end, at 10, 20 and 30 ms. The order of results is therefore second,
  // third, first, with 2, 1 and 0 left, whatever the order of adding.
  env.AdvanceMs(10);
  env.AdvanceMs(10);
  env.AdvanceMs(10);
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
  EXPECT_EQ(taken, (std::vector<Taken>{{2, "second", 2}, {3, "third", 1}, {1, "first", 0},
                                      {-11201, "untouched", 0}}));
}

TEST(CollectorTest, EmptyCollectorDoesNotSuspend) {
  ManualEnv env;
  // The starting values differ from the expected ones, so the check proves that the code and the
  // count are written while the tag is left alone.
  Taken t{5, "untouched", 9};
  unsigned sign_before = 0;
  unsigned sign_after = 0;
  auto parent = StartParent(env, [&](CoroutineBase* self) {
    auto collector = Collector<std::string>::Create(self->shared_from_this());
    sign_before = self->sign();
    t.left = collector->Collect(t.ret, t.tag);
    sign_after = self->sign();
    return 0;
  });
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
  EXPECT_EQ(t, (Taken{-11201, "untouched", 0}));
  // A suspension would have given the parent a new sign, so an unchanged one shows that Collect
  // returned at once.
  EXPECT_EQ(sign_after, sign_before);
}

TEST(CollectorTest, ResultsThatArrivedEarlyWaitAndCountAsStillToCome) {
  ManualEnv env;
  std::vector<Taken> taken;
  unsigned sign_before_collect = 0;
  unsigned sign_after_collect = 0;
  auto parent = StartParent(env, [&](CoroutineBase* self) {
    auto collector = Collector<std::string>::Create(self->shared_from_this());
    collector->AddTarget(Sleeper(0, 4), "quick", 0);
    collector->AddTarget(Sleeper(0, 5), "also quick", 0);
    collector->AddTarget(Sleeper(50, 6), "slow", 0);
    self->SleepMs(1);  // both quick children end meanwhile
    sign_before_collect = self->sign();
    Taken t{0, "", 0};
    // Returns 2 although one of those two results is already waiting: the count covers whatever
    // has not been collected yet, arrived or not.
    t.left = collector->Collect(t.ret, t.tag);
    sign_after_collect = self->sign();
    taken.push_back(t);
    t.left = collector->Collect(t.ret, t.tag);
    taken.push_back(t);
    t.left = collector->Collect(t.ret, t.tag);
    taken.push_back(t);
    return 0;
  });
  env.AdvanceMs(1);
  EXPECT_EQ(sign_after_collect, sign_before_collect);  // taken without suspending
  EXPECT_EQ(taken, (std::vector<Taken>{{4, "quick", 2}, {5, "also quick", 1}}));
  // The slow child started at time 0 and is due at 50. The clock goes from 1 to 51, which passes
  // that point and wakes the third Collect.
  env.AdvanceMs(50);
  EXPECT_EQ(taken.back(), (Taken{6, "slow", 0}));
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
}

TEST(CollectorTest, RefusedStartIsAResultWithItsTag) {
  LogCapture capture;
  ManualEnv env;
  std::vector<Taken> taken;
  std::vector<int> added;
  auto parent = StartParent(env, [&](CoroutineBase* self) {
    auto collector = Collector<std::string>::Create(self->shared_from_this());
    added.push_back(collector->AddTarget(Sleeper(10, 1), "a", 0));
    env.Refuse(12530);
    added.push_back(collector->AddTarget(Sleeper(10, 2), "b", 0));
    // Zero lifts the refusal, so the third child is accepted again.
    env.Refuse(0);
    added.push_back(collector->AddTarget(Sleeper(20, 3), "c", 0));
    for (int i = 0; i < 4; ++i) {
      Taken t{0, "", 0};
      t.left = collector->Collect(t.ret, t.tag);
      taken.push_back(t);
    }
    return 0;
  });
  env.AdvanceMs(20);
  EXPECT_EQ(added, (std::vector<int>{0, 12530, 0}));
  // The refused child comes first although it was added second, as its result exists without any
  // waiting. The 2 beside it counts "a" and "c", which end at 10 and 20 ms.
  EXPECT_EQ(taken, (std::vector<Taken>{{12530, "b", 2}, {1, "a", 1}, {3, "c", 0}, {-11201, "", 0}}));
  // The refused child was destroyed in its prepared state: the one fatal record.
  EXPECT_EQ(capture.Count("fatal|"), 1);
  EXPECT_EQ(capture.Count(std::string("fatal|") + kAbnormal), 1);
}

TEST(CollectorTest, ChildrenAndCollectorAreReleasedOnceAllReported) {
  ManualEnv env;
  std::weak_ptr<Collector<int>> weak_collector;
  std::weak_ptr<CoroutineBase> weak_child;
  std::weak_ptr<CoroutineBase> weak_parent;
  {
    auto parent = StartParent(env, [&](CoroutineBase* self) {
      auto collector = Collector<int>::Create(self->shared_from_this());
      weak_collector = collector;
      auto child = Sleeper(5, 1);
      weak_child = child;
      // Moving the child in leaves the body with no reference to it, so its lifetime depends on
      // the environment and the collector alone.
      collector->AddTarget(std::move(child), 1, 0);
      int ret = 0;
      int tag = 0;
      collector->Collect(ret, tag);
      return ret;
    });
    weak_parent = parent;
  }
  EXPECT_FALSE(weak_parent.expired());  // held by the child's handler while it runs
  env.AdvanceMs(5);
  // All three must be gone after the last result. A surviving one would point to an ownership
  // cycle, for example a handler still holding the parent whose stack holds the collector.
  EXPECT_TRUE(weak_child.expired());
  EXPECT_TRUE(weak_collector.expired());
  EXPECT_TRUE(weak_parent.expired());
}

TEST(CoroutineTest, CutSleepEndsASleepAndNothingElse) {
  ManualEnv env;
  int steps = 0;
  unsigned wait_sign = 0;
  std::function<void()> wake;
  auto co = MakeCo([&](CoroutineBase* self) {
    self->SleepMs(1000);
    ++steps;
    wake = self->GenResumeCallback(&wait_sign);
    self->Suspend(wait_sign);  // not a sleep: CutSleep must leave it alone
    ++steps;
    return 0;
  });
  EXPECT_FALSE(co->CutSleep());  // never started
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env.RunPending();
  ASSERT_EQ(co->state(), CoroutineBase::kSuspended);
  // True means that a sleep was cut. The body has by then run on to its second wait, so the same
  // call right afterwards finds no sleep and returns false.
  EXPECT_TRUE(co->CutSleep());
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(co->CutSleep());
  EXPECT_EQ(steps, 1);
  env.AdvanceMs(1000);  // the cut sleep's timer finds its sign stale
  EXPECT_EQ(steps, 1);
  // The wait that CutSleep left alone still answers to its own callable.
  wake();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  EXPECT_FALSE(co->CutSleep());
}

// An environment owned through a shared pointer that hands out holds to itself.
class HeldEnv : public ManualEnv, public std::enable_shared_from_this<HeldEnv> {
 public:
  // Locking the weak pointer gives null when no shared pointer owns the environment, where
  // shared_from_this would throw.
  std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }
};

TEST(CoroutineTest, BoundCoroutinesKeepAHoldingEnvironment) {
  auto env = std::make_shared<HeldEnv>();
  std::weak_ptr<HeldEnv> weak_env = env;
  std::shared_ptr<CoroutineBase> co = MakeCo([](CoroutineBase* self) {
    self->SleepMs(5);
    return 0;
  });
  ASSERT_EQ(env->Spawn(std::shared_ptr<CoroutineBase>(co), nullptr), 0);
  env->RunPending();
  // The plain pointer does not extend the environment's life; it stays valid below only because
  // the coroutine holds the environment.
  HeldEnv* raw = env.get();
  env.reset();
  EXPECT_FALSE(weak_env.expired());  // the suspended coroutine holds it
  raw->AdvanceMs(5);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
  // Finishing does not release the hold. It goes with the coroutine object, so dropping `co` is
  // what finally destroys the environment.
  EXPECT_FALSE(weak_env.expired());
  co.reset();
  EXPECT_TRUE(weak_env.expired());
}

}  // namespace
}  // namespace coroutine
}  // namespace common
}  // namespace tarn
}  // namespace quarn
