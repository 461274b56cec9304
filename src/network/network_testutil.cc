// Helpers shared by the network layer's tests.
#include "network/network_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/buffer/ioslice.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testutil {

// Builds wire messages as plain strings and wraps the process, thread and dispatcher state that a
// network test needs in objects whose destructors undo it. A FakeNetworkProcess comes first and
// goes last: workers set up their thread state inside its lifetime and hand their blocks back
// before it ends. Request ends reach a RecordingDispatcher through the process's dispatcher queue,
// while MakeReply and EchoPeer supply the peer's side.
std::string MakeHeader(uint8_t type, uint32_t header_len, uint32_t data_len) {
  std::string s(header_len, '\0');
  // m points into s, so header_len must be at least sizeof(Message) for the writes below to stay
  // inside the string.
  Message* m = HeaderOf(s);
  m->magic = kMessageMagic;
  m->version = kMessageVersion;
  m->type = type;
  m->SetHeaderLength(header_len);
  m->data_len = data_len;
  return s;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The values repeat every 256 bytes: byte 300 holds 44, the same as byte 44.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

void RunOnThread(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

InitNetOption TcpOption() {
  InitNetOption o;
  o.ip_addr = "10.0.0.5";
  o.data_network_type = "kernel-tcp";
  o.max_io_worker_num = 4;
  o.enable_head_crc = true;
  o.enable_data_crc = true;
  o.data_crc_method = "sample";
  o.max_send_sge = 6;
  o.domains.push_back(DomainOption{YV_SERVICE_CLIENT, 0, 0, 128});
  o.tcp_mem = 1 << 20;
  return o;
}

FakeNetworkProcess::FakeNetworkProcess(const InitNetOption& option)
    : fake_(std::make_unique<testing::ScopedFakeNetwork>()) {
  // fake_ is built in the initialiser list, so the fake transport is in place before GlobalInit
  // runs.
  common::Error err = GlobalInit(option);
  EXPECT_TRUE(err.Ok()) << err;
}

FakeNetworkProcess::~FakeNetworkProcess() {
  // The queue owns the recorders, so pointers from AddRecordingDispatcher must not be used from
  // here on.
  DispatcherQueue::GetDispatcherQueue()->Clear();
  GlobalClear();
  fake_.reset();  // the facades are gone already; nothing left to delete
  common::ioslice::reset_block_allocator();
  common::LocalTimer::ResetTestOffset();
}

ScopedWorker::ScopedWorker() : sub_queue_(GetTlsSubQueueId()) {
  ThreadInitNetOption option;
  option.sub_queue = sub_queue_;
  option.service_types = {YV_SERVICE_CLIENT};
  common::Error err = ThreadLocalInit(option);
  EXPECT_TRUE(err.Ok()) << err;
}

ScopedWorker::~ScopedWorker() {
  // The thread's slice cache holds blocks of its transport domain: they go back while the thread still
  // holds the domain, before the next test's fake transport takes its place.
  common::ioslice::remove_tls_block_chain();
  ThreadLocalClear();
}

int ScopedWorker::Poll() const {
  return PollCompletion(static_cast<uint16_t>(sub_queue_), YV_SERVICE_CLIENT, 0, 64);
}

WorkerThread::WorkerThread() {
  std::promise<int> started;
  std::future<int> id = started.get_future();
  thread_ = std::thread([this, &started] {
    // Lives on the new thread's stack, so set-up and clean-up both run on that thread, the latter
    // once Loop returns.
    ScopedWorker worker;
    started.set_value(worker.sub_queue());
    Loop();
  });
  // Blocks until the worker is set up, which makes sub_queue() valid as soon as the constructor
  // returns.
  sub_queue_ = id.get();
}

WorkerThread::~WorkerThread() {
  {
    // Setting stop_ under the lock keeps Loop from missing the wake-up between its check and its
    // wait.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WorkerThread::Run(const std::function<void()>& f) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the address is stored; f stays alive because Run waits until Loop has reset task_.
  task_ = &f;
  cv_.notify_all();
  cv_.wait(lock, [this] { return task_ == nullptr; });
}

void WorkerThread::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || task_ != nullptr; });
    // Checked before stopping, so a task already handed over still runs. It runs with mu_ held and
    // must not call Run on the same WorkerThread.
    if (task_ != nullptr) {
      (*task_)();
      task_ = nullptr;
      cv_.notify_all();
      continue;
    }
    return;
  }
}

bool RecordingDispatcher::MsgCanDispatch(int type) {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

void RecordingDispatcher::MsgDispatch(Controller* cntl, const iovec* header, void* context) {
  Ended e;
  e.ret = cntl->ErrorCode();
  e.conn = cntl->Conn();
  e.priority = cntl->Priority();
  e.ctx = context;
  // A failed request keeps type 0 and an empty header.
  if (e.ret == 0 && header != nullptr && header->iov_base != nullptr) {
    e.header.assign(static_cast<const char*>(header->iov_base), header->iov_len);
    e.type = HeaderOf(e.header)->type;
  }
  const common::IOSlice& a = cntl->ResponseAttachment();
  e.attachment.resize(a.size());
  if (!a.empty()) a.copy_to(&e.attachment[0], a.size(), 0);
  // Recorded before the hook runs, so on_dispatch finds its own request end in ended.
  ended.push_back(e);
  if (on_dispatch) on_dispatch(cntl, header, context);
}

RecordingDispatcher* AddRecordingDispatcher(std::vector<int> types) {
  auto* d = new RecordingDispatcher(std::move(types));
  DispatcherQueue::GetDispatcherQueue()->AddDispatch(d);
  return d;
}

testing::Segments MakeReply(const testing::FakeMessage& request, uint8_t type, const std::string& data,
                            uint8_t ret) {
  testing::Segments reply;
  reply.push_back(MakeHeader(type, sizeof(Message), static_cast<uint32_t>(data.size())));
  Message* m = HeaderOf(reply[0]);
  m->seq = HeaderOf(request.segments[0])->seq;
  m->ret = ret;
  if (!data.empty()) reply.push_back(data);
  std::vector<iovec> iov;
  // The iovecs point into the strings, so reply must not grow after this.
  for (std::string& s : reply) iov.push_back(IovOf(s));
  // Comes last, once seq, ret and data are final.
  CalcCrc32Io(g_net_option.crc_info, BufVectorT{iov.data(), static_cast<int32_t>(iov.size())});
  return reply;
}

testing::PeerHandler EchoPeer(uint8_t reply_type, const std::string& data) {
  // data is captured by value, so the handler can outlive the caller's string.
  return [reply_type, data](const testing::FakeMessage& request) {
    return std::vector<testing::Segments>{MakeReply(request, reply_type, data)};
  };
}

}  // namespace testutil
}  // namespace network
}  // namespace tarn
}  // namespace quarn
