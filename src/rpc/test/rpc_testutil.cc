// Helpers of the RPC runtime's tests.
#include "rpc/test/rpc_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace test {

// Implements the test service and the raw socket peer, plus the framing and compression helpers
// that let a test check the runtime from outside. Echo takes its behaviour from the request, while
// Blocked parks its callers on a condition variable until a test releases them. RawConn moves
// bytes under deadlines, and the frame functions build or split what it carries. The frame header
// is 12 bytes: the "PRPC" tag and two big-endian sizes.
void EchoServiceImpl::Echo(google::protobuf::RpcController* cntl_base, const EchoRequest* request,
                           EchoResponse* response, google::protobuf::Closure* done) {
  ClosureGuard done_guard(done);
  Controller* cntl = static_cast<Controller*>(cntl_base);
  // Counted before the failure check, so failed calls are included.
  echo_calls.fetch_add(1);
  if (request->fail_code() != 0) {
    cntl->SetFailed(request->fail_code(), request->fail_text());
    // The guard still runs `done` on this path, which is how the failure gets answered.
    return;
  }
  // Done before the delayed branch, because the thread there does not capture the controller.
  if (request->echo_attachment()) cntl->response_attachment().append(cntl->request_attachment());
  if (request->done_later_ms() > 0) {
    int delay = request->done_later_ms();
    // Copied so the thread need not touch the request after this handler returns.
    std::string message = request->message();
    // Takes the closure away from the guard; otherwise `done` would run at return, and a second
    // time from the thread.
    google::protobuf::Closure* later = done_guard.release();
    std::thread([later, response, delay, message] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      response->set_message(message);
      later->Run();
    }).detach();
    return;
  }
  response->set_message(request->message());
}

void EchoServiceImpl::Blocked(google::protobuf::RpcController*, const EchoRequest* request,
                              EchoResponse* response, google::protobuf::Closure* done) {
  ClosureGuard done_guard(done);
  // Declared after the guard and so destroyed first: `done` runs with the mutex already released.
  std::unique_lock<std::mutex> lock(mu_);
  ++blocked_entered_;
  // The same condition variable serves WaitBlockedEntered and the parked handlers, so notifying
  // one waiter could wake the wrong one.
  cv_.notify_all();
  cv_.wait(lock, [this] { return released_; });
  response->set_message(request->message());
}

// The flag is not reset, so Blocked calls that arrive later pass straight through.
void EchoServiceImpl::ReleaseBlocked() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// The count is a running total that does not drop when a handler leaves, so `n` includes earlier
// calls. Gives up after 20 seconds.
bool EchoServiceImpl::WaitBlockedEntered(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_entered_ >= n; });
}

RawConn::~RawConn() { Close(); }

// Resetting to -1 makes a repeated call, or the destructor after it, harmless.
void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drops any earlier connection first. After a failed bind or connect the descriptor stays held
// until the next Close, Connect or destruction.
bool RawConn::Connect(const EndPoint& server, const char* local_ip) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  if (local_ip != nullptr) {
    // Zeroing leaves the local port at 0, so the system picks one and only the address is fixed.
    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_ip, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return false;
    }
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr = server.ip;
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  int one = 1;
  // Sends small writes at once instead of letting TCP hold them back to merge them.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return true;
}

bool RawConn::SendAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// On failure `*out` keeps the bytes that did arrive. With n = 0 it succeeds without looking at the
// socket or the clock.
bool RawConn::ReadExactly(size_t n, std::string* out, int timeout_ms) {
  out->clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (out->size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (::poll(&pfd, 1, left) <= 0) continue;
    // Capped at what is still missing, so the bytes of a following frame stay in the socket for
    // the next read.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out->size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

// The timeout applies to the header and the rest separately, so a call can last up to about twice
// `timeout_ms`. The tag is not checked here; ParseRpcFrame does that.
bool RawConn::ReadFrame(std::string* frame, int timeout_ms) {
  std::string header;
  if (!ReadExactly(12, &header, timeout_ms)) return false;
  const unsigned char* h = reinterpret_cast<const unsigned char*>(header.data());
  // The first size counts everything after the header, meta included, so one more read completes
  // the frame.
  uint32_t body = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
  std::string rest;
  if (!ReadExactly(body, &rest, timeout_ms)) return false;
  *frame = header + rest;
  return true;
}

bool RawConn::WaitClosedByPeer(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (true) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, left) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero is an orderly close; a receive error such as a reset counts as closed too.
    if (r <= 0) return true;
  }
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reports; it must therefore
  // run after bind.
  addr.sin_port = 0;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(fd_, 128);
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  endpoint_ = EndPoint(addr.sin_addr, ntohs(addr.sin_port));
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

RawConn RawListener::Accept(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return RawConn();
  // A failed accept returns -1, so the caller sees the same empty connection as on a timeout.
  return RawConn(::accept(fd_, nullptr, nullptr));
}

std::string MakeRpcFrame(const RpcMeta& meta, const std::string& body) {
  // The partial form does not insist on required fields, so a test can send an incomplete meta.
  std::string meta_bytes = meta.SerializePartialAsString();
  // Covers meta and body together. With 5 meta bytes and 3 body bytes the sizes are 8 and 5, and
  // the frame is 20 bytes long.
  uint32_t body_size = static_cast<uint32_t>(meta_bytes.size() + body.size());
  uint32_t meta_size = static_cast<uint32_t>(meta_bytes.size());
  std::string frame = "PRPC";
  for (uint32_t v : {body_size, meta_size}) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return frame + meta_bytes + body;
}

// The body is whatever follows the meta: in a 20-byte frame with a 5-byte meta it starts at offset
// 17 and has 3 bytes. `*body` is written only on success.
bool ParseRpcFrame(const std::string& frame, RpcMeta* meta, std::string* body) {
  if (frame.size() < 12 || frame.compare(0, 4, "PRPC") != 0) return false;
  const unsigned char* h = reinterpret_cast<const unsigned char*>(frame.data());
  uint32_t meta_size = (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
  if (12 + meta_size > frame.size()) return false;
  if (!meta->ParseFromArray(frame.data() + 12, static_cast<int>(meta_size))) return false;
  *body = frame.substr(12 + meta_size);
  return true;
}

// The `rpc::` prefix is needed because this function hides the two-argument one of the enclosing
// namespace.
std::string HexEncode(const std::string& bytes) { return rpc::HexEncode(bytes.data(), bytes.size()); }

namespace {

// zlib's window bits for the gzip (2) or zlib (3) format.
int WindowBits(int compress_type) { return compress_type == 2 ? 15 + 16 : 15; }

}  // namespace

bool LibraryCompress(int compress_type, const std::string& in, std::string* out) {
  if (compress_type == 1) {
    snappy::Compress(in.data(), in.size(), out);
    return true;
  }
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper; plain 15 gives the zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, WindowBits(compress_type), 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  // The bound depends on the settings above, so it is asked for after the init. It makes room for
  // the whole result, letting a single Z_FINISH call reach the end of the stream.
  out->resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  // Trims the buffer from the bound to the bytes really produced.
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool LibraryDecompress(int compress_type, const std::string& in, std::string* out) {
  if (compress_type == 1) return snappy::Uncompress(in.data(), in.size(), out);
  z_stream zs{};
  if (inflateInit2(&zs, WindowBits(compress_type)) != Z_OK) return false;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Goes on in 4096-byte pieces while inflate makes progress. Truncated input ends the loop with
  // an error code rather than spinning.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  // Leftover input means bytes after the end of the stream, which counts as failure.
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

EndPoint UnusedEndpoint() {
  RawListener listener;  // bound and released: nothing listens there afterwards
  return listener.endpoint();
}

}  // namespace test
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
