// LoopWatch: what one look of the runtime's watchdog concludes from the task counters of the event
// loops: which loops have run one task for too long, and whether anything is left to look after.
// HeldClock: the time during which at least one loop was held, summed over the watchdog's looks.
//
// A loop's counter is odd while its thread runs a task and is bumped at the task's start and end, so
// the same odd value at two looks in a row means one task ran all that time. A task that started while
// the watchdog slept and set its timer counts as seen at its start: the timer's look is its second.
//
// Thread safety: none; the watchdog's thread owns a LoopWatch, and the runtime locks its HeldClock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {

class LoopWatch {
 public:
  explicit LoopWatch(size_t loops) : seen_(loops, 0) {}

  struct Verdict {
    std::vector<size_t> overdue;  // loops whose task has run since the previous look: hand them over
    bool running = false;         // a task runs on some loop: look again one period on
  };

  // `seqs[i]`: loop i's counter now; `armed[i]`: the counter loop i had when its task set the
  // watchdog's timer (any even value when it did not).
  Verdict Look(const std::vector<uint64_t>& seqs, const std::vector<uint64_t>& armed) {
    Verdict verdict;
    for (size_t i = 0; i < seqs.size() && i < seen_.size(); ++i) {
      const uint64_t seq = seqs[i];
      if ((seq & 1) != 0) {
        verdict.running = true;
        if (seq == seen_[i] || seq == armed[i]) verdict.overdue.push_back(i);
      }
      seen_[i] = seq;
    }
    return verdict;
  }

 private:
  std::vector<uint64_t> seen_;  // each loop's counter at the previous look
};

// One span is open from the look that finds some loop held until the look that finds none held; the
// total is the closed spans plus the open one up to the time asked for (never less than before).
class HeldClock {
 public:
  void Look(int64_t now_us, bool any_held) {
    if (any_held && since_us_ < 0) since_us_ = now_us;
    if (!any_held && since_us_ >= 0) {
      closed_us_ += std::max<int64_t>(0, now_us - since_us_);
      since_us_ = -1;
    }
  }
  int64_t TotalUs(int64_t now_us) const {
    return closed_us_ + (since_us_ >= 0 ? std::max<int64_t>(0, now_us - since_us_) : 0);
  }

 private:
  int64_t closed_us_ = 0;
  int64_t since_us_ = -1;  // the open span's start; -1 while no loop is held
};

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
