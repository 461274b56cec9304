// The network layer's per-thread performance recorder: latency histograms of the polling loop, the send
// path and the receive path, in nanoseconds of PerfClock.
//
// Thread safety: the recorder is thread-local and recorded only by its own thread, without locks.
#pragma once

#include <cstdint>

#include "common/perf_logger.h"

namespace quarn {
namespace tarn {
namespace network {

// Points of the recorder.
enum NetPerfPoint : int32_t {
  kPerfSend = 0,            // Send: opened at entry; duration of Send
  kPerfSendMsg = 1,         // posting one request
  kPerfSendCompletion = 2,  // post to the transport's send completion
  kPerfReply = 3,           // opened at the post; post to the successful reply
  kPerfDispatch = 4,        // processing of one received message
  kPerfUpperHandler = 5,    // the dispatcher's call
  kPerfReplyNet = 11,       // post to reply less the peer's processing time
  kPerfPoll = 12,           // one poll
  kPerfPollInterval = 13,   // between the starts of two polls
};

// The calling thread's recorder, made on its first use (name: pthread_self() in decimal; ids 0..13,
// bound 15; enabled) and destroyed when the thread ends.
common::PerfLogger& perf_logger();
// True when the calling thread has made its recorder.
bool perf_logger_created();

}  // namespace network
}  // namespace tarn
}  // namespace quarn
