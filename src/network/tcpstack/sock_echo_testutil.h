// An echo server written only on the socket layer (listen, group poll, accept, recv, writev, close), so one
// body of code runs over any implementation, and kernel clients that each send a pattern and check that it
// comes back whole.
//
// Thread safety: a server and its clients are driven from one thread (the one that owns the context).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "network/tcpstack/sock.h"

namespace quarn::tarn::tcpstack::testutil {

class SockEchoServer {
 public:
  SockEchoServer(const net_impl* impl, void* ctx) : impl_(impl), ctx_(ctx) {}
  ~SockEchoServer() { Close(); }
  SockEchoServer(const SockEchoServer&) = delete;
  SockEchoServer& operator=(const SockEchoServer&) = delete;

  // Listening socket and group: false when either cannot be made.
  bool Listen(const char* ip, uint16_t port);
  // One round: the implementation's stack, the group poll, accepts, reads, echoes and closes.
  void Step();
  // Closes the connections still open, the listener and the group.
  void Close();

  sock* listener() const { return listener_; }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }
  int open() const { return static_cast<int>(conns_.size()); }
  uint64_t echoed() const { return echoed_; }
  int errors() const { return errors_; }

 private:
  struct Conn {
    std::string pending;  // read and not yet written back
    bool readable = true;
  };
  void AcceptAll();
  // False when the connection ended (and was closed).
  bool Serve(sock* s, Conn& c);
  void Flush(sock* s, Conn& c);
  void Drop(sock* s);

  const net_impl* impl_;
  void* ctx_;
  sock* listener_ = nullptr;
  sock_group* group_ = nullptr;
  std::map<sock*, Conn> conns_;
  int accepted_ = 0;
  int closed_ = 0;
  int errors_ = 0;
  uint64_t echoed_ = 0;
};

// Kernel TCP clients (non-blocking sockets) that each send `bytes` of their own pattern to the server, read
// the echo, check each byte, and close once all of it came back.
class EchoClients {
 public:
  EchoClients(int count, uint64_t bytes) : count_(count), bytes_(bytes) {}
  ~EchoClients();
  EchoClients(const EchoClients&) = delete;
  EchoClients& operator=(const EchoClients&) = delete;

  // Starts the connections to to (in the calling thread's namespace): false when a socket cannot be made.
  bool Connect(const sockaddr_in& to);
  // Writes and reads what can be done now; true once every client got everything back and closed.
  bool Step();

  int done() const { return done_; }
  int bad() const { return bad_; }
  uint64_t received() const { return received_total_; }

 private:
  struct Client {
    int fd = -1;
    uint64_t sent = 0;
    uint64_t got = 0;
  };
  int count_;
  uint64_t bytes_;
  std::vector<Client> clients_;
  int done_ = 0;
  int bad_ = 0;
  uint64_t received_total_ = 0;
};

// The byte at offset i of client n's stream.
char EchoPattern(int n, uint64_t i);

}  // namespace quarn::tarn::tcpstack::testutil
