// Two network namespaces joined by a veth pair, for tests that put a user-space stack on one end and the
// kernel on the other without any frame reaching the host's interfaces.
//
// The kernel end lives in its own namespace with an address (198.18.0.0/24 is the benchmarking range, never
// routed) and with transmit checksumming, TSO and GSO off, so that its frames leave with finished checksums
// (a packet socket on the other end sees them as the wire would). The stack's end lives in a second
// namespace, up, without an address: whatever opens a packet socket on it must enter that namespace first.
// Names carry the process id, so parallel test processes never meet; the destructor deletes both
// namespaces, which removes the pair.
//
// Needs root and the "ip" and "ethtool" programs (iproute2, ethtool); Available() says why not.
// Thread safety: create and destroy on one thread. Enter() moves only the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn::tarn::testing::netns {

// Whether namespaces can be made here; otherwise false and the reason.
bool Available(std::string* why);

// Runs a program (argv[0] looked up in PATH) and waits: its exit status, or -1 when it could not run.
// Standard output goes to *out when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

class VethPair {
 public:
  // kernel_cidr: the kernel end's address with its prefix, e.g. "198.18.0.2/24". Null (and *error) when
  // any step fails; what was made is removed again.
  static std::unique_ptr<VethPair> Create(const std::string& kernel_cidr, std::string* error);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& kernel_ns() const { return kernel_ns_; }
  const std::string& stack_ns() const { return stack_ns_; }
  const std::string& kernel_if() const { return kernel_if_; }
  const std::string& stack_if() const { return stack_if_; }
  // The interface's MAC address as six bytes, read inside its namespace ("" when unreadable).
  std::string KernelMac() const;
  std::string StackMac() const;

  // A second veth pair between the same two namespaces, up, with an address at each end (e.g. for control
  // connections over the kernel beside a stack that owns the first pair): true, or false and *error.
  bool AddLink(const std::string& stack_cidr, const std::string& kernel_cidr, std::string* error);
  const std::string& kernel_link() const { return kernel_link_; }
  const std::string& stack_link() const { return stack_link_; }

  // Moves the calling thread into namespace ns (one of the two, or "" for the one the process started in):
  // 0, or a negative errno value.
  static int Enter(const std::string& ns);
  // Runs fn on a thread of its own inside ns and waits for it; false when the namespace cannot be entered.
  static bool RunIn(const std::string& ns, const std::function<void()>& fn);

 private:
  VethPair() = default;

  std::string kernel_ns_;
  std::string stack_ns_;
  std::string kernel_if_;
  std::string stack_if_;
  std::string kernel_link_;
  std::string stack_link_;
};

}  // namespace quarn::tarn::testing::netns
