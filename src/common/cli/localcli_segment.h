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
// concurrent senders never meet in one entry. Malformed input is dropped without a trace; a sender that
// gets no answer finds out by its timeout.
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

  explicit SegmentReceiveCache(Completion completion) : completion_(std::move(completion)) {}
  SegmentReceiveCache(const SegmentReceiveCache&) = delete;
  SegmentReceiveCache& operator=(const SegmentReceiveCache&) = delete;

  // Takes in one queue message of `n` bytes, whatever it holds.
  void Receive(const char* data, size_t n) {
    ::cli::Segment segment;
    if (!segment.ParseFromArray(data, static_cast<int>(n))) return;
    if (segment.total() <= 1) {
      Deliver(segment.sn(), segment.payload());
      return;
    }
    if (segment.index() != 0) {
      AppendEntry(segment);
      return;
    }
    // A first segment under an sn already in reassembly is dropped; the older entry stays.
    const int64_t sn = segment.sn();
    entries_.try_emplace(sn, CacheEntry{std::move(segment), Clock::now()});
  }

  // Takes in a segment that is not the first of its message.
  void AppendEntry(const ::cli::Segment& segment) {
    auto it = entries_.find(segment.sn());
    if (it == entries_.end()) return;
    CacheEntry& entry = it->second;
    entry.segment.mutable_payload()->append(segment.payload());
    if (segment.index() >= segment.total() - 1) {
      // Out of the table before the completion runs: it may take long (a command handler).
      const int64_t sn = entry.segment.sn();
      std::string payload = std::move(*entry.segment.mutable_payload());
      entries_.erase(it);
      Deliver(sn, payload);
      return;
    }
    entry.segment.set_index(segment.index());
    entry.last_update = Clock::now();
  }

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

  const Completion completion_;
  std::unordered_map<int64_t, CacheEntry> entries_;
};

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
