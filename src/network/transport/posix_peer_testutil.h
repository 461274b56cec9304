// A transport server in a process of its own, for tests and benchmarks that need the two sides of a data
// channel in different processes (or network namespaces): kernel TCP (POSIX), or the ulex transport over a
// user-space stack of its own. The child checks every message it receives against the pattern
// FillPatternMeta and PatternData give, optionally echoes each back, and reports its counts when asked.
//
// The child is the peer program (peer/transport_peer.cc, its path compiled in as TARN_TRANSPORT_PEER), started
// afresh, so the parent's state (a context, DPDK) never reaches it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "network/transport/yv_transport.h"

namespace quarn::tarn::transport::testutil {

struct PeerOptions {
  std::string ip = "127.0.0.1";  // StartServer's address (the control connections')
  uint16_t port = 0;             // StartServer's port
  int workers = 3;
  bool echo = false;  // send every message back on its connection to the worker it came from
  uint8_t transport = YV_TRANSPORT_POSIX_MASK;
  bool cross = false;   // YV_OPT_TCP_CROSS_COMM: a TCP client of either type is served over what is here
  std::string dev_ip;   // the context's one device address ("": ip)
  // The ulex transport's stack: its DPDK device (e.g. "net_af_packet0,iface=veth0"), its address (/24) and
  // the CPU the child's one thread runs on (ulex needs workers == 1).
  std::string vdev;
  std::string stack_ip;
  int cpu = -1;
};

struct PeerReport {
  uint64_t ok = 0;      // messages that matched their pattern, in order per (connection, worker pair)
  uint64_t bad = 0;     // anything else, failed echoes included
  uint64_t echoed = 0;  // echoes whose send completed with 0
  uint16_t ulex_port = 0;   // worker 0's ulex listen port
  uint32_t ulex_flows = 0;  // worker 0's open ulex data channels
};

class ServerPeer {
 public:
  // Forks the child; in_child runs first there (entering a namespace, say). pid() is -1 on failure.
  ServerPeer(const PeerOptions& options, const std::function<void()>& in_child = nullptr);
  ~ServerPeer();  // ends the child (killed if it does not end) and reaps it
  ServerPeer(const ServerPeer&) = delete;
  ServerPeer& operator=(const ServerPeer&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the child listens (true) or fails or timeout_ms pass.
  bool WaitReady(int timeout_ms = 10000);
  // Asks the child for its counts; false when it does not answer within timeout_ms.
  bool Report(PeerReport* report, int timeout_ms = 10000);
  // Kills the child at once (a crash, as the peers see it) and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int cmd_ = -1;  // parent -> child
  int out_ = -1;  // child -> parent
};

// The peer program's main: the server ServerPeer asked for in the environment (it never returns); 2 when
// the program was not started by a ServerPeer.
int RunPeerMain();

// The message SendPatterned builds for seq: kPeerMetaLen bytes of meta naming seq, the sending worker and the
// remote worker, then `len` bytes of a pattern that depends on seq.
constexpr uint32_t kPeerMetaLen = 40;
void FillPatternMeta(char* meta, uint32_t seq, uint16_t worker, uint16_t remote);
const char* PatternData(uint32_t seq);  // at least 65536 bytes
// Checks a received message; the seq it carries into *seq.
// Checks a received message against the pattern of the seq it carries, with CycleLen(seq) bytes of data.
bool CheckPatterned(const BufVectorT& msg, uint32_t* seq, uint16_t* worker, uint16_t* remote);
// The data length of message seq in the size cycle 0, 1, 16896, 16897, 65536.
uint32_t CycleLen(uint32_t seq);

}  // namespace quarn::tarn::transport::testutil
