// A TCP relay between a test's client and etcd that can lose etcd's answers: once cut, the relay
// keeps passing the client's bytes to etcd but drops what etcd sends back, and after a hold resets the
// client's connection (the client reads ECONNRESET). A request sent meanwhile reaches etcd and is
// applied; its answer never arrives. Connections opened after the cut are relayed normally. It can
// also stall etcd's answers for a while and pass them on afterwards.
//
// Threading: one thread accepts, one thread per connection relays; Cut may be called from any thread.
// Destruction closes everything and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testing {

class CutProxy {
 public:
  explicit CutProxy(int target_port);
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  ~CutProxy();

  // Listens on a free loopback port; false when that fails.
  bool Start();
  // "127.0.0.1:<port>".
  std::string endpoint() const;
  // Cuts every connection open now: etcd's bytes are dropped from here on, and after hold the
  // client's side is reset and both sides closed.
  void Cut(std::chrono::milliseconds hold);
  // Holds back what etcd sends on every connection for the next `stall`, then passes it on.
  void Stall(std::chrono::milliseconds stall);
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Link;

  void AcceptLoop();
  void Relay(const std::shared_ptr<Link>& link);

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> stall_until_ms_{0};
  std::thread acceptor_;

  std::mutex mutex_;
  // Protected by mutex_.
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> relays_;
};

}  // namespace testing
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
