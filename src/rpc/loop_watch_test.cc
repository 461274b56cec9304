// The watchdog's looks: which loops are handed over and when the watchdog may sleep, look by look.
#include "rpc/loop_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

struct Step {
  std::vector<uint64_t> seqs;   // the loops' task counters at this look
  std::vector<uint64_t> armed;  // the counter each loop had when its task set the timer
  std::vector<size_t> overdue;  // loops to hand over
  bool running;                 // look again one period on
};

struct Case {
  std::string name;
  std::vector<Step> looks;
};

TEST(LoopWatchTest, HandsOverLongTasksAndSleepsWhenNoneRuns) {
  const std::vector<Case> cases = {
      // The timer's look finds the task done: nothing is left to watch, however many tasks ran.
      {"task done before the timer's look", {{{2, 0}, {1, 0}, {}, false}}},
      {"many tasks done since the last look", {{{0, 0}, {0, 0}, {}, false}, {{40, 6}, {1, 0}, {}, false}}},
      // The task that set the timer has run a whole period when it runs out.
      {"task that set the timer still runs", {{{1, 0}, {1, 0}, {0}, true}}},
      // A task that started while the timer was already set is seen first at the timer's look.
      {"task started after the timer was set",
       {{{2, 1}, {1, 0}, {}, true}, {{2, 1}, {1, 0}, {1}, true}}},
      // A new task between two looks on the same loop is not the one seen before.
      {"one task ended and another began", {{{1}, {1}, {0}, true}, {{3}, {1}, {}, true}, {{3}, {1}, {0}, true}}},
      // The hand-over closes the counter: the loop's next owner starts afresh.
      {"handed over loop", {{{1}, {1}, {0}, true}, {{2}, {1}, {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopWatch watch(c.looks.front().seqs.size());
    for (size_t i = 0; i < c.looks.size(); ++i) {
      SCOPED_TRACE("look " + std::to_string(i));
      const Step& step = c.looks[i];
      const LoopWatch::Verdict verdict = watch.Look(step.seqs, step.armed);
      EXPECT_EQ(step.overdue, verdict.overdue);
      EXPECT_EQ(step.running, verdict.running);
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
