// What both ends of the local command channel share: queue names and parameters, the cutting of a
// serialised cli::Command or cli::Result into cli::Segment messages (SegmentSend), and the reassembly
// table of a receiving end (SegmentReceiveCache). The byte-level format is in
// docs/local-command-channel.md.
//
// Threading: SegmentSend keeps no state. A SegmentReceiveCache is not synchronised and belongs to the
// one thread that reads its queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

// Every queue of the channel is named kLocalCliPrefix followed by its owner's name.
inline constexpr char kLocalCliPrefix[] = "tarnlocalcli-";
// Payload bytes per segment; the largest serialised segment (225 bytes) then fits one queue message.
inline constexpr int32_t kSegmentPayloadSize = 200;
inline constexpr size_t kQueueMaxMessages = 128;
inline constexpr size_t kQueueMaxMessageSize = 256;
// Owner read and write only: a command queue takes commands from processes of the same user alone.
inline constexpr unsigned kQueuePermissions = 0600;

// What one reassembly table may hold: a sender of the same user must not make a receiving end grow
// without bound.
struct ReassemblyLimits {
  size_t max_message_bytes;  // longest message; a first segment announcing more is dropped
  size_t max_open_entries;   // messages in reassembly at once; a first segment beyond them is dropped
  std::chrono::steady_clock::duration max_idle;  // an entry is dropped this long after its last segment
};
// A receiver's commands are command lines; a sender's results may be long texts (dumps).
inline constexpr ReassemblyLimits kCommandLimits{64 * 1024, 64, std::chrono::seconds(10)};
inline constexpr ReassemblyLimits kResultLimits{4 * 1024 * 1024, 8, std::chrono::seconds(10)};

// "tarnlocalcli-" followed by `name`, unchanged.
std::string LocalCliName(const std::string& name);

// Writes one serialised segment; may throw, and what it throws reaches SegmentSend's caller.
using SegmentWriter = std::function<void(const char* data, int32_t len)>;

// Cuts `len` bytes at `data` into segments of at most `max_payload` bytes (a non-positive
// `max_payload` means one segment) and calls `write` once per serialised segment, in index order.
// An absent or empty message still travels as one segment with an empty payload. Nothing is sent
// when `sn` is not positive or `write` is empty.
void SegmentSend(int64_t sn, const char* data, int32_t len, int32_t max_payload, const SegmentWriter& write);

// Reassembly of messages of type T (cli::Command or cli::Result) from the segments of one queue.
//
// Payloads are joined in arrival order; the queue keeps one writer's messages in order, and the entry
// table is keyed by `sn`, which a sender makes unique to itself (see LocalCliSender), so segments of
// concurrent senders never meet in one entry. A segment whose index is not the one after its entry's
// last, or whose total differs from the first segment's, means a segment was lost or two writers share
// the sn: the entry is dropped. The table stays within its ReassemblyLimits, and every intake first drops
// the entries idle for longer than max_idle, so they expire however busy the queue is. Malformed input is
// dropped without a trace; a sender that gets no answer finds out by its timeout.
template <typename T>
class SegmentReceiveCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the sequence number and the message once a message is complete and parses.
  using Completion = std::function<void(int64_t sn, T&& message)>;

  struct CacheEntry {
    // Copied from the first segment; `payload` grows with every later segment and `index` is the
    // index of the last segment taken in.
    ::cli::Segment segment;
    Clock::time_point last_update;
  };

  explicit SegmentReceiveCache(Completion completion, const ReassemblyLimits& limits = kCommandLimits)
      : completion_(std::move(completion)), limits_(limits) {}
  SegmentReceiveCache(const SegmentReceiveCache&) = delete;
  SegmentReceiveCache& operator=(const SegmentReceiveCache&) = delete;

  // Takes in one queue message of `n` bytes, whatever it holds, received at `now`.
  void Receive(const char* data, size_t n, Clock::time_point now = Clock::now()) {
    ExpireIdle(now);
    ::cli::Segment segment;
    if (!segment.ParseFromArray(data, static_cast<int>(n))) return;
    if (segment.sn() <= 0 || segment.total() < 1 || segment.index() < 0 ||
        segment.index() >= segment.total()) {
      return;
    }
    if (static_cast<uint64_t>(segment.total()) > MaxSegments()) return;
    if (segment.total() == 1) {
      Deliver(segment.sn(), segment.payload());
      return;
    }
    if (segment.index() != 0) {
      AppendEntry(segment, now);
      return;
    }
    // A first segment under an sn already in reassembly is dropped; the older entry stays.
    if (entries_.size() >= limits_.max_open_entries) return;
    const int64_t sn = segment.sn();
    entries_.try_emplace(sn, CacheEntry{std::move(segment), now});
  }

  // Takes in a segment that is not the first of its message.
  void AppendEntry(const ::cli::Segment& segment, Clock::time_point now = Clock::now()) {
    auto it = entries_.find(segment.sn());
    if (it == entries_.end()) return;
    CacheEntry& entry = it->second;
    if (segment.total() != entry.segment.total() || segment.index() != entry.segment.index() + 1 ||
        entry.segment.payload().size() + segment.payload().size() > limits_.max_message_bytes) {
      entries_.erase(it);
      return;
    }
    entry.segment.mutable_payload()->append(segment.payload());
    if (segment.index() == segment.total() - 1) {
      // Out of the table before the completion runs: it may take long (a command handler).
      const int64_t sn = entry.segment.sn();
      std::string payload = std::move(*entry.segment.mutable_payload());
      entries_.erase(it);
      Deliver(sn, payload);
      return;
    }
    entry.segment.set_index(segment.index());
    entry.last_update = now;
  }

  // Drops every entry idle for longer than the table's max_idle at `now`; returns how many.
  size_t ExpireIdle(Clock::time_point now) { return ExpireIdle(now, limits_.max_idle); }

  // Drops every entry whose last update is more than `max_idle` before `now`; returns how many.
  size_t ExpireIdle(Clock::time_point now, Clock::duration max_idle) {
    size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.last_update > max_idle) {
        it = entries_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }

  const std::unordered_map<int64_t, CacheEntry>& entries() const { return entries_; }

 private:
  void Deliver(int64_t sn, const std::string& bytes) {
    T message;
    if (!message.ParseFromString(bytes)) return;
    if (completion_) completion_(sn, std::move(message));
  }

  // Segments a message of the longest allowed size is cut into by SegmentSend.
  uint64_t MaxSegments() const {
    return (limits_.max_message_bytes + kSegmentPayloadSize - 1) / kSegmentPayloadSize;
  }

  const Completion completion_;
  const ReassemblyLimits limits_;
  std::unordered_map<int64_t, CacheEntry> entries_;
};

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
