// The cutting relay: a poll loop per connection that copies both ways until it is cut or closed.
#include "common/coordinator/etcd/integration/etcd_cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace testing {

namespace {

// Bounds how late an idle loop notices stop_, a due cut or the end of a stall, since nothing wakes
// a poll early: a hold of 700 ms resets the connection at about 700 to 710 ms.
constexpr int kPollMs = 10;

// A steady clock, so adjusting the wall clock moves no deadline; cut_at_ms and stall_until_ms_
// compare only with this value.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns a connected socket the caller must close, or -1 with nothing left open.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    // send may take part of the data, hence the loop; MSG_NOSIGNAL makes a vanished peer an error
    // instead of a SIGPIPE that would end the test process.
    const ssize_t written = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

// Shared by one relay thread and Cut. The sockets are set before the thread starts and closed by
// it alone, so just the cut time needs to be atomic.
struct CutProxy::Link {
  int client_fd = -1;
  int server_fd = -1;
  std::atomic<int64_t> cut_at_ms{0};  // 0: relaying normally
};

CutProxy::CutProxy(int target_port) : target_port_(target_port) {}

// The acceptor is joined first, so no relay can be added after the swap.
CutProxy::~CutProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relays.swap(relays_);
  }
  // Joined without mutex_: a relay takes it on its way out to unlist its link, and would deadlock
  // otherwise.
  for (std::thread& relay : relays) relay.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool CutProxy::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname reads the choice back for endpoint().
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

std::string CutProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void CutProxy::Cut(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Link>& link : links_) {
    int64_t expected = 0;
    // Set only from 0, so a second Cut does not move the deadline of a link already cut.
    link->cut_at_ms.compare_exchange_strong(expected, NowMs() + hold.count());
  }
}

// A later call replaces the earlier end, even with a sooner one.
void CutProxy::Stall(std::chrono::milliseconds stall) { stall_until_ms_ = NowMs() + stall.count(); }

void CutProxy::AcceptLoop() {
  while (!stop_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ConnectLoopback(target_port_);
    // With etcd unreachable the client is closed and not counted as accepted.
    if (server < 0) {
      close(client);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client_fd = client;
    link->server_fd = server;
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
    relays_.emplace_back([this, link] { Relay(link); });
  }
}

void CutProxy::Relay(const std::shared_ptr<Link>& link) {
  char buffer[16384];
  bool reset = false;
  while (!stop_) {
    const int64_t cut_at = link->cut_at_ms.load();
    if (cut_at != 0 && NowMs() >= cut_at) {
      reset = true;
      break;
    }
    // revents start at 0, so an unwatched server entry skips its branch below.
    pollfd fds[2] = {{link->client_fd, POLLIN, 0}, {link->server_fd, POLLIN, 0}};
    // Stalled: etcd's bytes stay in the socket until the stall ends.
    const nfds_t watched = NowMs() < stall_until_ms_.load() ? 1 : 2;
    if (poll(fds, watched, kPollMs) <= 0) continue;
    // A hang-up or error also lands here; recv then reports it and ends the relay.
    if (fds[0].revents != 0) {
      const ssize_t got = recv(link->client_fd, buffer, sizeof(buffer), 0);
      if (got <= 0 || !WriteAll(link->server_fd, buffer, got)) break;
    }
    if (fds[1].revents != 0) {
      // Read even after the cut, so dropped answers do not pile up in the socket.
      const ssize_t got = recv(link->server_fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      // Cut: etcd's answers are lost.
      if (link->cut_at_ms.load() == 0 && !WriteAll(link->client_fd, buffer, got)) break;
    }
  }
  if (reset) {
    // A zero linger turns the close into a reset.
    linger abort_close{1, 0};
    setsockopt(link->client_fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
  }
  close(link->client_fd);
  close(link->server_fd);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (*it == link) {
      links_.erase(it);
      break;
    }
  }
}

}  // namespace testing
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
