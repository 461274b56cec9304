/*
 * Runs both ends of an echo over TCP from one thread: a server that goes through the socket layer
 * alone, and kernel clients that send and check a computed pattern. Each server round runs the
 * stack, polls the group, marks the reported connections readable, serves every connection and
 * then drops the ended ones. A connection holds at most one read chunk, which has to be written
 * back before the next read. The caller alternates the two Step calls, since neither side waits
 * for the other.
 */
#include "network/tcpstack/sock_echo_testutil.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quarn::tarn::tcpstack::testutil {

namespace {
constexpr int kPollMax = 128;
constexpr size_t kReadChunk = 65536;
}  // namespace

// The shifted term keeps the stream from repeating every 256 bytes, so data lost or moved by such
// a multiple still shows. For n = 1 and i = 2048 the sum is 268288 + 1 + 7 = 268296, whose low
// byte is 8, while offset 0 gives 7.
char EchoPattern(int n, uint64_t i) {
  return static_cast<char>((i * 131 + (i >> 11) + static_cast<uint64_t>(n) * 7) & 0xFF);
}

bool SockEchoServer::Listen(const char* ip, uint16_t port) {
  listener_ = sock_listen(impl_, ip, port, ctx_);
  if (listener_ == nullptr) return false;
  group_ = sock_group_create(impl_, ctx_);
  if (group_ == nullptr) return false;
  return sock_group_add_sock(group_, listener_) == 0;
}

void SockEchoServer::AcceptAll() {
  sock* s;
  while ((s = sock_accept(listener_)) != nullptr) {
    accepted_++;
    if (sock_group_add_sock(group_, s) != 0) {
      // A socket the group refuses counts as accepted and closed, so the two totals can still
      // meet.
      errors_++;
      sock_close(s);
      closed_++;
      continue;
    }
    conns_[s] = Conn{};
  }
}

void SockEchoServer::Flush(sock* s, Conn& c) {
  while (!c.pending.empty()) {
    iovec iov{c.pending.data(), c.pending.size()};
    ssize_t w = sock_writev(s, &iov, 1);
    if (w <= 0) return;
    echoed_ += static_cast<uint64_t>(w);
    // A short write leaves the unsent tail at the front, where the next round's Flush starts.
    c.pending.erase(0, static_cast<size_t>(w));
  }
}

void SockEchoServer::Drop(sock* s) {
  if (sock_group_remove_sock(group_, s) != 0) errors_++;
  sock_close(s);
  closed_++;
  conns_.erase(s);
}

bool SockEchoServer::Serve(sock* s, Conn& c) {
  Flush(s, c);
  // Nothing more is read while an echo waits: the peer's sending is held back by its own window.
  while (c.pending.empty() && c.readable) {
    char buf[kReadChunk];
    ssize_t r = sock_recv(s, buf, sizeof(buf), 0);
    if (r > 0) {
      c.pending.assign(buf, static_cast<size_t>(r));
      Flush(s, c);
      continue;
    }
    if (r < 0 && errno == EAGAIN) {
      c.readable = false;
      return true;
    }
    if (r < 0) errors_++;
    // Serve only reports the end; Step does the closing.
    return false;  // the end of the peer's stream, or a failure
  }
  return true;
}

void SockEchoServer::Step() {
  if (group_ == nullptr) return;
  sock_run_stack(impl_, ctx_);
  epoll_event events[kPollMax];
  int n = sock_group_impl_poll(group_, kPollMax, events);
  for (int i = 0; i < n; i++) {
    sock* s = static_cast<sock*>(events[i].data.ptr);
    if (s == listener_) {
      AcceptAll();
      continue;
    }
    auto it = conns_.find(s);
    if (it != conns_.end()) it->second.readable = true;
  }
  // Drop erases from conns_, which would invalidate the iterator of the loop below, so ended
  // sockets are collected first.
  std::vector<sock*> ended;
  for (auto& [s, c] : conns_) {
    if (!Serve(s, c)) ended.push_back(s);
  }
  for (sock* s : ended) Drop(s);
}

// Drop needs the group, so connections go first and the group last. Cleared pointers make a second
// call, such as the destructor's, do nothing.
void SockEchoServer::Close() {
  while (!conns_.empty()) Drop(conns_.begin()->first);
  if (group_ != nullptr && listener_ != nullptr) sock_group_remove_sock(group_, listener_);
  if (listener_ != nullptr) sock_close(listener_);
  listener_ = nullptr;
  if (group_ != nullptr) sock_group_close(group_);
  group_ = nullptr;
}

EchoClients::~EchoClients() {
  for (Client& c : clients_) {
    if (c.fd >= 0) close(c.fd);
  }
}

bool EchoClients::Connect(const sockaddr_in& to) {
  for (int i = 0; i < count_; i++) {
    Client c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return false;
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
      close(c.fd);
      return false;
    }
    clients_.push_back(c);
  }
  return true;
}

bool EchoClients::Step() {
  char buf[16384];
  for (size_t n = 0; n < clients_.size(); n++) {
    Client& c = clients_[n];
    if (c.fd < 0) continue;
    while (c.sent < bytes_) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), bytes_ - c.sent));
      for (size_t i = 0; i < len; i++) buf[i] = EchoPattern(static_cast<int>(n), c.sent + i);
      ssize_t w = send(c.fd, buf, len, MSG_NOSIGNAL);
      // Also the way out while the connection is still being set up; the pattern is computed again
      // from c.sent next time, so nothing unsent has to be kept.
      if (w <= 0) break;
      c.sent += static_cast<uint64_t>(w);
    }
    ssize_t r;
    while ((r = recv(c.fd, buf, sizeof(buf), 0)) > 0) {
      for (ssize_t i = 0; i < r; i++) {
        if (buf[i] != EchoPattern(static_cast<int>(n), c.got + static_cast<uint64_t>(i))) {
          bad_++;
          break;
        }
      }
      c.got += static_cast<uint64_t>(r);
      received_total_ += static_cast<uint64_t>(r);
    }
    // r is the last recv result: 0 means the server ended the stream, and with too few bytes that
    // counts as bad.
    if (c.got >= bytes_ || r == 0) {
      close(c.fd);
      c.fd = -1;
      if (c.got == bytes_) {
        done_++;
      } else {
        bad_++;
      }
    }
  }
  return done_ + bad_ == count_;
}

}  // namespace quarn::tarn::tcpstack::testutil
