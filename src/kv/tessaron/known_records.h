// KnownRecords: what a leader knows of the registration records that it writes itself (one word per
// server address, such as "normal", "out" or "fault"), so that a call that would store the word a
// record holds already writes nothing; and the writes that each address's calls made lately, so that
// the calls that do write are bounded per address.
//
// Per address it keeps the word that the leader's own last write, or its restore's listing, left in
// the record, with the revision it was stored at. The word is not known while a write of the record
// is under way, after a write that failed or whose outcome is unknown (it may have landed after or
// before the others under way with it) until every write under way has ended, and after ForgetWords.
// Of two known outcomes the word of the higher revision stands.
//
// Thread safety: every member may be called from any thread; mu_ is a leaf lock, so callers may hold
// locks of their own around these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class KnownRecords {
 public:
  // Whole monotonic seconds: the window of the calls' writes, and when an entry is old enough to drop.
  using SecondsClock = std::function<int64_t()>;

  // The writes of one address's calls: at most this many in a window of this many seconds. A real
  // server registers once at start and after a fault, and leaves once.
  static constexpr uint32_t kWritesPerWindow = 5;
  static constexpr int64_t kWindowS = 10;

  explicit KnownRecords(SecondsClock clock) : clock_(std::move(clock)) {}
  KnownRecords(const KnownRecords&) = delete;
  KnownRecords& operator=(const KnownRecords&) = delete;

  // Set-up only (before any other call): replaces the clock.
  void set_clock(SecondsClock clock) { clock_ = std::move(clock); }

  // A write of the record of `address` starts; it ends with `word` stored at `revision`, or with null
  // or revision 0 when it failed, its outcome is unknown, or it may have deleted the record.
  void WriteStarts(const std::string& address);
  void WriteEnds(const std::string& address, const std::string* word, int64_t revision);
  // The restore's listing found `word` at `revision` (stands unless this leader stored a newer one).
  void Listed(const std::string& address, const std::string& word, int64_t revision);
  // Every word becomes unknown (a new leadership: another leader may have written since); the
  // revisions and the windows stay.
  void ForgetWords();

  // Whether the record of `address` is known to hold `word`, with no write of it under way.
  bool Holds(const std::string& address, const std::string& word) const;
  // Takes one of the writes `address` may make in the current window; false past the bound.
  bool TakeWrite(const std::string& address);

  size_t size() const;

 private:
  struct State {
    std::string word;  // empty: not known
    int64_t revision = 0;
    int writes_in_flight = 0;
    bool uncertain = false;  // a write under way ended without a known outcome
    int64_t window_start_s = 0;
    uint32_t window_writes = 0;
  };

  // The entry of `address`, made when missing; entries that tell nothing any more (no word, no write
  // under way, their window over) are dropped when the map has doubled since the last sweep (mu_ held).
  State& StateLocked(const std::string& address);

  SecondsClock clock_;  // set before use

  mutable std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // guarded by mu_
  size_t size_after_sweep_ = 0;                     // guarded by mu_
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
