// RawPeer: a hostile peer for the store clients' tests, listening on 127.0.0.1 (any free port). Each
// connection gets garbage (a frame header that claims a huge body, then noise), an at-once close, or
// silence (held open, never answered). A client must end every call within its channel time-out and
// keep nothing of such a peer.
//
// Thread safety: construct and destroy on one thread; the accept loop runs on its own thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

class RawPeer {
 public:
  enum class Mode { kGarbage, kClose, kSilent };
  explicit RawPeer(Mode mode);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;  // accept thread only, until it is joined
  std::thread thread_;
};

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
