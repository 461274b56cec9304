// LoopWatch: what one look of the runtime's watchdog concludes from the task counters of the event
// loops: which loops have run one task for too long, and whether anything is left to look after.
//
// A loop's counter is odd while its thread runs a task and is bumped at the task's start and end, so
// the same odd value at two looks in a row means one task ran all that time. A task that started while
// the watchdog slept and set its timer counts as seen at its start: the timer's look is its second.
//
// Thread safety: none; the watchdog's thread owns it.
#pragma once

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

}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
