// DPDK's EAL for tests of the user-space stack and of what runs over it.
//
// The EAL can be started once per process and never again, so every test of a process shares one start:
// no hugepages (unless asked for), no PCI bus, no shared configuration, a file prefix unique to the process
// (parallel test processes never meet), and the virtual devices named by the first caller. The main lcore
// may run on every CPU the process may use, so parallel test processes are not all pinned to one CPU. The
// EAL is cleaned up and its runtime directory removed when the process exits.
//
// Threading: call StartEal from the test thread (typically in SetUpTestSuite); it is not reentrant.
#pragma once

#include <string>
#include <vector>

namespace quarn::tarn::tcpstack::testing {

struct EalOptions {
  unsigned memory_mib = 128;       // "-m": memory without hugepages
  std::string huge_dir;            // set: hugepages of this hugetlbfs, taken as needed and kept in memory
                                   // only (no files), instead of "--no-huge"
  bool single_file_segments = false;  // with huge_dir: one memory file per segment list, so that a
                                      // vhost-user backend maps the memory in a few regions
  std::vector<std::string> vdevs;  // one "--vdev" each, in order (port ids follow this order)
  std::string lcores;              // "--lcores"; empty: lcore 0 on every CPU the process may use
  bool shared_config = false;      // true: without "--no-shconf" (memif needs the multi-process channel; the
                                   // runtime directory is the process's own all the same)
};

// 0 when the EAL runs with exactly these devices and memory (started now, or earlier with the same options);
// -EALREADY when an earlier start named others; the EAL's negative error when it fails to start (a failed
// start cannot be retried in this process).
int StartEal(const EalOptions& options);

// A net_pcap device that reads an empty capture file and writes what it sends to another, both in a
// directory of this process: "<name>,rx_pcap=...,tx_pcap=...". name must start with "net_pcap".
std::string PcapVdev(const std::string& name);

// Where a PcapVdev's transmitted packets are written.
std::string PcapTxFile(const std::string& name);

// The port id of a started device, or -1.
int PortOf(const std::string& name);

// Every CPU the process may run on, once each, starting at one chosen by the process id and wrapping
// around. Tests that pin busy-polling threads take the first one or two: parallel test processes then
// spread over the machine instead of all polling on its lowest CPUs, where each starves the others.
std::vector<int> SpreadCpus();

}  // namespace quarn::tarn::tcpstack::testing
