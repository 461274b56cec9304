// What a leader knows of the registration records it writes; see known_records.h.
#include "kv/tessaron/known_records.h"

#include <iterator>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Tracks, per server address, the word its record is known to hold, the writes under way and a
// small write budget, all in one map behind mu_. WriteStarts and WriteEnds bracket a write, Holds
// then vouches for the word, and TakeWrite rations the calls. They share entries made by
// StateLocked, which sweeps stale ones before it inserts: first at 16 entries, and after a sweep
// that leaves 100, at 216. Holds only looks up, so asking about an unknown address adds nothing.
KnownRecords::State& KnownRecords::StateLocked(const std::string& address) {
  auto found = states_.find(address);
  if (found != states_.end()) return found->second;
  if (states_.size() >= 2 * size_after_sweep_ + 16) {
    const int64_t now = clock_();
    for (auto it = states_.begin(); it != states_.end();) {
      const State& state = it->second;
      const bool tells_nothing =
          state.word.empty() && state.writes_in_flight == 0 && now - state.window_start_s >= kWindowS;
      it = tells_nothing ? states_.erase(it) : std::next(it);
    }
    size_after_sweep_ = states_.size();
  }
  return states_[address];
}

void KnownRecords::WriteStarts(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  State& state = StateLocked(address);
  ++state.writes_in_flight;
  // Until it ends, the record may hold either word.
  state.word.clear();
}

void KnownRecords::WriteEnds(const std::string& address, const std::string* word, int64_t revision) {
  std::lock_guard<std::mutex> lock(mu_);
  State& state = StateLocked(address);
  // Relies on an earlier WriteStarts; the sweep spares entries with writes in flight, so the count
  // is still there.
  --state.writes_in_flight;
  if (word == nullptr || revision <= 0) {
    // A failed write may still have landed, after or before the others under way with it.
    state.word.clear();
    state.uncertain = true;
  } else if (!state.uncertain && revision > state.revision) {
    state.word = *word;
    state.revision = revision;
  }
  if (state.writes_in_flight == 0) state.uncertain = false;
}

void KnownRecords::Listed(const std::string& address, const std::string& word, int64_t revision) {
  std::lock_guard<std::mutex> lock(mu_);
  State& state = StateLocked(address);
  // Equality counts here, unlike in WriteEnds: ForgetWords keeps the revision, so a listing at the
  // same revision, say 9, must be able to bring the word back.
  if (revision >= state.revision) {
    state.word = word;
    state.revision = revision;
  }
}

void KnownRecords::ForgetWords() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [address, state] : states_) state.word.clear();
}

bool KnownRecords::Holds(const std::string& address, const std::string& word) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = states_.find(address);
  return found != states_.end() && found->second.writes_in_flight == 0 && !found->second.word.empty() &&
         found->second.word == word;
}

bool KnownRecords::TakeWrite(const std::string& address) {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  State& state = StateLocked(address);
  // The window opens with its first write, not at fixed times: five writes at second 1000 block
  // the address through 1009, and 1010 opens a new window.
  if (state.window_writes == 0 || now - state.window_start_s >= kWindowS) {
    state.window_start_s = now;
    state.window_writes = 0;
  }
  if (state.window_writes >= kWritesPerWindow) return false;
  ++state.window_writes;
  return true;
}

size_t KnownRecords::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return states_.size();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
