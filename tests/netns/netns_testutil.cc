// Two network namespaces joined by a veth pair.
#include "tests/netns/netns_testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::tarn::testing::netns {
namespace {

// Builds two network namespaces joined by a veth pair by running ip, sysctl and ethtool as child
// processes, and deletes them in the destructor. Create and AddLink hand command lists to
// RunSteps, which runs them through RunProgram. RunIn starts a thread that calls Enter, so
// programs started there inherit the namespace. Create caches the starting namespace first, which
// Enter needs for an empty name.
std::string NsPath(const std::string& ns) { return "/var/run/netns/" + ns; }

// The namespace the process started in, opened once before any thread moved.
int OriginalNs() {
  // Only the first call opens it, so that call must come while the main thread is still in the
  // starting namespace.
  static int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}

std::string ReadMac(const std::string& ns, const std::string& ifname) {
  std::string mac;
  // Any failure in here leaves mac empty, so callers get six bytes or none.
  VethPair::RunIn(ns, [&] {
    std::string out;
    if (RunProgram({"ip", "-o", "link", "show", "dev", ifname}, &out) != 0) return;
    size_t at = out.find("link/ether ");
    if (at == std::string::npos) return;
    unsigned b[6];
    // 11 is the length of "link/ether "; a field such as 0a is read as hex and becomes byte 10.
    if (sscanf(out.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return;
    for (unsigned v : b) mac.push_back(static_cast<char>(v));
  });
  return mac;
}

}  // namespace

// Runs each program in turn: false at the first that fails, with its command line in *error.
static bool RunSteps(const std::vector<std::vector<std::string>>& steps, std::string* error) {
  for (const auto& step : steps) {
    if (RunProgram(step) == 0) continue;
    std::ostringstream text;
    for (const std::string& a : step) text << a << ' ';
    *error = "failed: " + text.str();
    return false;
  }
  return true;
}

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2] = {-1, -1};
  // The executed program loses both pipe ends through O_CLOEXEC but keeps the copy dup2 puts on
  // standard output.
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out != nullptr) dup2(pipefd[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      if (out == nullptr) dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, so a program missing from PATH reports 127, not -1.
    _exit(127);
  }
  if (out != nullptr) {
    // read sees the end only when all write ends are closed, this one included. Draining comes
    // before waitpid, since a child blocked on a full pipe would never exit.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Available(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return false;
  }
  if (RunProgram({"ip", "-V"}) != 0) {
    *why = "the ip program (iproute2) is missing";
    return false;
  }
  if (RunProgram({"ethtool", "--version"}) != 0) {
    *why = "the ethtool program is missing";
    return false;
  }
  return true;
}

std::unique_ptr<VethPair> VethPair::Create(const std::string& kernel_cidr, std::string* error) {
  OriginalNs();
  std::unique_ptr<VethPair> pair(new VethPair());
  std::string id = std::to_string(getpid());
  // Process id 4242 gives tarn_4242_k and tk4242, so one process can hold only one pair at a time.
  // Names are set before the steps run, so the destructor can clean up after a failed one.
  pair->kernel_ns_ = "tarn_" + id + "_k";
  pair->stack_ns_ = "tarn_" + id + "_s";
  pair->kernel_if_ = "tk" + id;
  pair->stack_if_ = "ts" + id;
  const std::string& k = pair->kernel_ns_;
  const std::string& s = pair->stack_ns_;
  // The pair is made inside the namespaces: it never exists in the host's.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", k},
      {"ip", "netns", "add", s},
      {"ip", "-n", k, "link", "add", pair->kernel_if_, "type", "veth", "peer", "name", pair->stack_if_, "netns", s},
      {"ip", "netns", "exec", k, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
      {"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
      {"ip", "-n", k, "addr", "add", kernel_cidr, "dev", pair->kernel_if_},
      {"ip", "netns", "exec", k, "ethtool", "-K", pair->kernel_if_, "tx", "off", "tso", "off", "gso", "off"},
      {"ip", "-n", k, "link", "set", "lo", "up"},
      {"ip", "-n", k, "link", "set", pair->kernel_if_, "up"},
      {"ip", "-n", s, "link", "set", pair->stack_if_, "up"},
  };
  // Namespaces come first because later steps name them; IPv6 and the offloads go off before the
  // pair comes up, so no frame leaves the kernel end with them still on.
  if (!RunSteps(steps, error)) return nullptr;  // the destructor removes what exists
  return pair;
}

bool VethPair::AddLink(const std::string& stack_cidr, const std::string& kernel_cidr, std::string* error) {
  std::string id = std::to_string(getpid());
  kernel_link_ = "kc" + id;
  stack_link_ = "sc" + id;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", stack_ns_, "link", "add", stack_link_, "type", "veth", "peer", "name", kernel_link_, "netns",
       kernel_ns_},
      {"ip", "-n", stack_ns_, "addr", "add", stack_cidr, "dev", stack_link_},
      {"ip", "-n", kernel_ns_, "addr", "add", kernel_cidr, "dev", kernel_link_},
      {"ip", "-n", stack_ns_, "link", "set", stack_link_, "up"},
      {"ip", "-n", kernel_ns_, "link", "set", kernel_link_, "up"},
  };
  return RunSteps(steps, error);  // on failure, what exists goes with the namespaces
}

// After a failed Create either namespace may not exist; its deletion then fails and is ignored.
VethPair::~VethPair() {
  if (!kernel_ns_.empty()) RunProgram({"ip", "netns", "del", kernel_ns_});
  if (!stack_ns_.empty()) RunProgram({"ip", "netns", "del", stack_ns_});
}

std::string VethPair::KernelMac() const { return ReadMac(kernel_ns_, kernel_if_); }
std::string VethPair::StackMac() const { return ReadMac(stack_ns_, stack_if_); }

int VethPair::Enter(const std::string& ns) {
  // The cached descriptor is duplicated because fd is closed below, and later calls still need the
  // original.
  int fd = ns.empty() ? dup(OriginalNs()) : open(NsPath(ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = setns(fd, CLONE_NEWNET) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

bool VethPair::RunIn(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  // setns moves a single thread, so the caller stays where it is and needs no way back. The join
  // keeps the captured references valid for the whole run of fn.
  std::thread t([&] {
    entered = Enter(ns) == 0;
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace quarn::tarn::testing::netns
