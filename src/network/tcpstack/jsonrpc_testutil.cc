// Helpers for the JSON-RPC tests.
#include "network/tcpstack/jsonrpc_testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack::testutil {

// Drives tests of the JSON-RPC code from three sides: a polling thread, a raw socket and client
// calls. The thread repeats a callback and counts finished passes under one mutex, and one
// condition variable wakes both it and those waiting for a count. Socket reads go through a single
// poll-then-receive step that tells data, closure and silence apart, usually inside a deadline
// loop. A client call builds a request, sends it and polls for the response, whose values become
// text before it is freed.
PollThread::PollThread(std::function<void()> poll) : poll_(std::move(poll)), thread_([this] { Run(); }) {}

PollThread::~PollThread() { Stop(); }

// The flag is set under the mutex so that Run cannot miss the wakeup between testing stop_ and
// going to sleep. A pass in progress finishes before the join returns, and a second call finds
// nothing to join.
void PollThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PollThread::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // The callback runs without the mutex, so Stop and WaitPasses can take it during a long pass.
    lock.unlock();
    poll_();
    lock.lock();
    passes_++;
    cv_.notify_all();
    // A short rest between passes keeps the thread from spinning a core; Stop cuts it short.
    cv_.wait_for(lock, std::chrono::microseconds(200), [this] { return stop_; });
  }
}

void PollThread::WaitPasses(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  // The pass running now may have started before the call: it does not count.
  uint64_t target = passes_ + static_cast<uint64_t>(n) + 1;
  // With passes_ at 5 and n at 2 the target is 8: pass 6 may already be running, so 7 and 8 are
  // the ones that count. Stopping also ends the wait.
  cv_.wait(lock, [&] { return stop_ || passes_ >= target; });
}

RawConn::RawConn(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) close(fd_);
  // Without the reset, the destructor could close a descriptor number that had been reused since.
  fd_ = -1;
}

bool RawConn::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE. After a short
    // send, off makes the next round continue with the rest.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// One read after waiting up to timeout_ms: bytes read, 0 when the peer closed (or reset), -1 when nothing
// came in time.
ssize_t ReadOnce(int fd, std::string* out, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n > 0) out->append(buf, static_cast<size_t>(n));
  // A reset counts as closure; other errors read as silence, so callers with a deadline try again.
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  return n;
}

// Never negative, since poll would take that as no limit. Fractions are dropped: 0.9 ms left gives
// 0 and ends the callers' loops.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string RawConn::ReadLines(int lines, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto complete = [&] {
    int seen = 0;
    for (char c : out) seen += c == '\n';
    return seen >= lines;
  };
  while (!complete()) {
    int left = RemainingMs(deadline);
    if (left == 0) break;
    // Whole reads are kept, so asking for one line can return two that arrived together.
    if (ReadOnce(fd_, &out, left) == 0) break;
  }
  return out;
}

std::string RawConn::ReadAvailable() {
  std::string out;
  while (ReadOnce(fd_, &out, 0) > 0) {
  }
  return out;
}

bool RawConn::WaitClosed(std::string* received, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int left = RemainingMs(deadline); left > 0; left = RemainingMs(deadline)) {
    if (ReadOnce(fd_, received, left) == 0) return true;
  }
  return false;
}

std::string RequestText(const std::string& method, int id, const std::string& params) {
  // Both strings go in unescaped, so method must need no JSON escaping and params must already be
  // valid JSON.
  std::string text = R"({"jsonrpc":"2.0","method":")" + method + "\"";
  if (!params.empty()) text += ",\"params\":" + params;
  if (id >= 0) text += ",\"id\":" + std::to_string(id);
  return text + "}";
}

std::string JsonText(const ustk_json_val* val) {
  if (val == nullptr) return "";
  std::string out;
  ustk_json_write_ctx* w = ustk_json_write_begin(AppendToString, &out, 0);
  ustk_json_write_val(w, val);
  ustk_json_write_end(w);
  return out;
}

void AnswerWithParams(ustk_jsonrpc_request* request, const ustk_json_val* params) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  if (params != nullptr) {
    ustk_json_write_val(w, params);
  } else {
    ustk_json_write_null(w);
  }
  ustk_jsonrpc_end_result(request, w);
}

std::string ErrorText(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}";
}

RpcReply Call(ustk_jsonrpc_client* client, const std::string& method, const std::string& params, int32_t id,
              std::chrono::milliseconds timeout) {
  ustk_jsonrpc_client_request* request = ustk_jsonrpc_client_create_request();
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(request, id, method.c_str());
  if (!params.empty()) {
    ustk_json_write_name(w, "params");
    ustk_json_write_val_raw(w, params.data(), params.size());
  }
  ustk_jsonrpc_end_request(request, w);
  return Exchange(client, request, timeout);
}

RpcReply Exchange(ustk_jsonrpc_client* client, ustk_jsonrpc_client_request* request,
                  std::chrono::milliseconds timeout) {
  RpcReply reply;
  reply.rc = ustk_jsonrpc_client_send_request(client, request);
  if (reply.rc != 0) {
    // After a failed send the request still belongs to this function.
    ustk_jsonrpc_client_free_request(request);
    return reply;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // -ENOTCONN: a TCP connect still on its way.
  do {
    // Runs at least once, even with a zero timeout.
    reply.rc = ustk_jsonrpc_client_poll(client, 20);
  } while ((reply.rc == 0 || reply.rc == -ENOTCONN) && std::chrono::steady_clock::now() < deadline);
  if (reply.rc != 1) return reply;
  ustk_jsonrpc_client_response* resp = ustk_jsonrpc_client_get_response(client);
  reply.id = JsonText(resp->id);
  reply.result = JsonText(resp->result);
  reply.error = JsonText(resp->error);
  ustk_jsonrpc_client_free_response(resp);
  return reply;
}

}  // namespace quarn::tarn::tcpstack::testutil
