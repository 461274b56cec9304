// A hostile raw peer; see raw_peer_testutil.h.
#include "store/client/common/raw_peer_testutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

// Binds a loopback socket to port 0 so that the kernel picks a free port, reads that port back for
// address(), and only then starts the thread that accepts connections one at a time and answers
// each by mode_.
RawPeer::RawPeer(Mode mode) : mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd_, 16), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawPeer::~RawPeer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // On Linux the shutdown makes a blocked accept fail, which ends Serve. conns_ is walked only
  // after the join, when nothing can append to it.
  thread_.join();
  for (int c : conns_) ::close(c);
}

void RawPeer::Serve() {
  while (!stop_) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    if (mode_ == Mode::kClose) {
      ::close(c);
      continue;
    }
    (void)::recv(c, buf, sizeof(buf), 0);
    if (mode_ == Mode::kGarbage) {
      // The zero bytes inside the literal are sent; the NUL that closes it is not, hence sizeof -
      // 1.
      const char garbage[] = "PRPC\x7f\xff\xff\xff\x00\x00\x00\x04junkjunkjunk";
      (void)::send(c, garbage, sizeof(garbage) - 1, MSG_NOSIGNAL);
    }
    conns_.push_back(c);
  }
}

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
