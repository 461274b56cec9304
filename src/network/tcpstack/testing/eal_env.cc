// DPDK's EAL for tests: one start per process.
#include "network/tcpstack/testing/eal_env.h"

#include <errno.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarn::tarn::tcpstack::testing {
namespace {

// Starts DPDK's EAL at most once per process and hands later callers the outcome of that one
// start. StartEal turns the options into an argument list, records the result in g_state and, on
// success, keeps the device and hugepage options so that a repeated call can be compared with
// them. PcapVdev has to run before StartEal, since it creates the capture file and returns the
// device string to put in vdevs; PortOf finds ports only once the EAL is running. An exit handler
// shuts the EAL down and deletes the directories.
enum class State { kNotStarted, kRunning, kFailed };

State g_state = State::kNotStarted;
int g_start_error = 0;
// Built on first use: a program may start the EAL from a constructor, before this file's objects would be.
struct Started {
  std::vector<std::string> vdevs;
  std::string huge_dir;
  bool single_file_segments = false;
  std::string temp_dir;
  std::string runtime_dir;
};
// The object is never deleted, so CleanUp can still read it while the process exits, whatever the
// order of static destructors.
Started& S() {
  static Started* s = new Started();
  return *s;
}

const std::string& TempDir() {
  // The directory is made once and cached, so PcapVdev and PcapTxFile give paths in the same
  // place. If mkdtemp fails, the shared /tmp is used, and CleanUp must then not remove it.
  if (S().temp_dir.empty()) {
    char tmpl[] = "/tmp/tarn_eal_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    S().temp_dir = dir != nullptr ? dir : "/tmp";
  }
  return S().temp_dir;
}

// Every CPU the process may run on, lowest first.
std::vector<int> Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Every CPU the process may run on, as an EAL CPU list: "(0,1,5)".
std::string AllowedCpus() {
  std::string list;
  for (int cpu : Affinity()) {
    if (!list.empty()) list += ",";
    list += std::to_string(cpu);
  }
  // The parentheses make the CPUs one set for a single lcore: StartEal's "0@" prefix gives
  // "0@(0,1,5)". If the affinity can't be read, the result is "0@0".
  return list.empty() ? "0" : "(" + list + ")";
}

void CleanUp() {
  if (g_state == State::kRunning) {
    rte_eal_cleanup();
    std::error_code ec;
    if (!S().runtime_dir.empty()) std::filesystem::remove_all(S().runtime_dir, ec);
  }
  if (!S().temp_dir.empty() && S().temp_dir != "/tmp") {
    std::error_code ec;
    std::filesystem::remove_all(S().temp_dir, ec);
  }
}

}  // namespace

std::vector<int> SpreadCpus() {
  std::vector<int> allowed = Affinity();
  if (allowed.empty()) return allowed;
  // With CPUs {0, 1, 5} and process id 100, first is 100 % 3 = 1 and the result is {1, 5, 0}.
  const size_t first = static_cast<size_t>(getpid()) % allowed.size();
  std::rotate(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(first), allowed.end());
  return allowed;
}

int StartEal(const EalOptions& options) {
  if (g_state == State::kRunning) {
    // The vdevs comparison includes order, because port ids follow it: the same devices listed
    // differently give -EALREADY.
    return options.vdevs == S().vdevs && options.huge_dir == S().huge_dir &&
                   options.single_file_segments == S().single_file_segments
               ? 0
               : -EALREADY;
  }
  if (g_state == State::kFailed) return g_start_error;

  std::vector<std::string> args = {"tarn_test"};
  if (options.huge_dir.empty()) {
    args.insert(args.end(), {"--no-huge", "-m", std::to_string(options.memory_mib)});
  } else {
    args.insert(args.end(), {"--huge-dir=" + options.huge_dir, "--in-memory"});
    if (options.single_file_segments) args.push_back("--single-file-segments");
  }
  args.insert(args.end(), {"--no-pci", "--no-telemetry"});
  if (!options.shared_config) args.push_back("--no-shconf");
  args.insert(args.end(), {
      "--file-prefix=tarn_test_" + std::to_string(getpid()),
      "--lcores=" + (options.lcores.empty() ? "0@" + AllowedCpus() : options.lcores),
  });
  for (const std::string& vdev : options.vdevs) args.push_back("--vdev=" + vdev);
  // argv points into the strings of args, so args must be complete before this loop and stay alive
  // through rte_eal_init.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  atexit(CleanUp);
  int rc = rte_eal_init(static_cast<int>(args.size()), argv.data());
  if (rc < 0) {
    g_state = State::kFailed;
    // Falls back to -EINVAL so that a failed start never reports 0, which would mean success.
    g_start_error = rte_errno > 0 ? -rte_errno : -EINVAL;
    return g_start_error;
  }
  g_state = State::kRunning;
  S().vdevs = options.vdevs;
  S().huge_dir = options.huge_dir;
  S().single_file_segments = options.single_file_segments;
  S().runtime_dir = rte_eal_get_runtime_dir();
  return 0;
}

std::string PcapTxFile(const std::string& name) { return TempDir() + "/" + name + "_tx.pcap"; }

std::string PcapVdev(const std::string& name) {
  std::string rx = TempDir() + "/" + name + "_rx.pcap";
  // An empty capture: the libpcap global header alone (microsecond stamps, Ethernet links).
  struct {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2;
    uint16_t minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 65535;
    uint32_t linktype = 1;
  } header;
  // The fields add up to 24 bytes without padding, so the struct can be written as it is. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // device opens it.
  std::ofstream(rx, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof(header));
  return name + ",rx_pcap=" + rx + ",tx_pcap=" + PcapTxFile(name);
}

int PortOf(const std::string& name) {
  uint16_t port = 0;
  if (g_state != State::kRunning || rte_eth_dev_get_port_by_name(name.c_str(), &port) != 0) return -1;
  return port;
}

}  // namespace quarn::tarn::tcpstack::testing
