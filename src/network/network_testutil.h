// Helpers shared by the network layer's tests: header segments, a process set up over the fake transport,
// a polling worker, a dispatcher that records what it receives, and replies of a simulated peer.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/messages/message.h"
#include "network/network.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testutil {

// A zero-filled header segment of `header_len` bytes stamped as a sender does: magic, version 2, type,
// header_len and data_len.
std::string MakeHeader(uint8_t type, uint32_t header_len, uint32_t data_len);
inline Message* HeaderOf(std::string& segment) { return reinterpret_cast<Message*>(&segment[0]); }
inline const Message* HeaderOf(const std::string& segment) {
  return reinterpret_cast<const Message*>(segment.data());
}
inline iovec IovOf(std::string& s) { return iovec{&s[0], s.size()}; }
// n bytes with byte i = i & 0xff.
std::string Pattern(size_t n);
// Runs f on a new thread and waits for it (and its thread-exit clean-up) to end.
void RunOnThread(const std::function<void()>& f);

// The peer every client test talks to, and a good process option over kernel TCP: 4 workers, one client
// domain, both CRCs on with the sampled method, 1 MiB region.
constexpr const char* kPeer = "10.0.0.9:8001";
InitNetOption TcpOption();

// While it lives, the process runs the network layer over a fake transport (GlobalInit of `option`,
// which must succeed). Its end clears the layer and the dispatchers, and puts the IOSlice allocator and
// the clock offset back.
class FakeNetworkProcess {
 public:
  explicit FakeNetworkProcess(const InitNetOption& option = TcpOption());
  ~FakeNetworkProcess();
  FakeNetworkProcess(const FakeNetworkProcess&) = delete;
  FakeNetworkProcess& operator=(const FakeNetworkProcess&) = delete;

  testing::FakeTransport* transport() const { return fake_->transport; }
  testing::FakeBuf* buf() const { return fake_->buf; }

 private:
  std::unique_ptr<testing::ScopedFakeNetwork> fake_;
};

// Makes the calling thread a client worker of its own sub-queue; clears it again when it goes.
class ScopedWorker {
 public:
  ScopedWorker();
  ~ScopedWorker();
  ScopedWorker(const ScopedWorker&) = delete;
  ScopedWorker& operator=(const ScopedWorker&) = delete;

  int sub_queue() const { return sub_queue_; }
  // One poll of the worker's sub-queue.
  int Poll() const;

 private:
  int sub_queue_;
};

// A thread that is a client worker of its own sub-queue while it lives and runs the functions given to
// Run, one at a time; Run returns once its function has run.
class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Run(const std::function<void()>& f);
  int sub_queue() const { return sub_queue_; }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;  // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
  int sub_queue_ = -1;                           // set before the constructor returns
  std::thread thread_;
};

// Moves the layer's clock (the request timers') forward.
inline void AdvanceUs(uint64_t us) { common::LocalTimer::AdvanceForTest(us * 1000); }

// One end of a request as a dispatcher received it.
struct Ended {
  int type = 0;
  int ret = 0;
  uint64_t conn = 0;
  int priority = 0;
  void* ctx = nullptr;
  std::string header;      // the reply header segment when ret is 0
  std::string attachment;  // the response attachment's bytes
};

// Takes the types it is given and records every request end. `on_dispatch` may act from inside the call.
class RecordingDispatcher : public Dispatcher {
 public:
  explicit RecordingDispatcher(std::vector<int> types) : types_(std::move(types)) {}
  bool MsgCanDispatch(int type) override;
  void MsgDispatch(Controller* cntl, const iovec* header, void* context) override;
  using Dispatcher::MsgDispatch;

  std::vector<Ended> ended;
  std::function<void(Controller*, const iovec*, void*)> on_dispatch;

 private:
  std::vector<int> types_;
};

// Registers a RecordingDispatcher of `types` with the process's queue (which owns it).
RecordingDispatcher* AddRecordingDispatcher(std::vector<int> types);

// A reply to `request`: a 44-byte header of `type` carrying the request's seq and the `ret` byte, then
// `data` as one segment (none when empty), with both CRCs filled by the process's settings.
testing::Segments MakeReply(const testing::FakeMessage& request, uint8_t type, const std::string& data,
                            uint8_t ret = 0);
// A peer that answers every request with MakeReply(request, reply_type, data).
testing::PeerHandler EchoPeer(uint8_t reply_type, const std::string& data);

}  // namespace testutil
}  // namespace network
}  // namespace tarn
}  // namespace quarn
