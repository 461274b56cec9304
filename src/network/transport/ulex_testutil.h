// Helpers for tests of the ulex transport: a thread pinned to one CPU (a ulex worker's stack context belongs
// to the thread that drives it), and what a process needs before YvInit can start the stack: DPDK's EAL
// over virtual devices (no hugepages) and a stack configuration directory named by YV_ULEX_CONF_DIR.
//
// The EAL starts once per process: each test that uses UlexStackEnv needs a process of its own (ctest gives
// every test one).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::tarn::tcpstack::testutil {
class StackConfDir;
}

namespace quarn::tarn::transport::testutil {

// The CPUs this process may run on, from one that depends on the process (tcpstack::testing::SpreadCpus):
// the first one or two are where a test pins its pollers.
std::vector<int> AllowedCpus();

// Pins the calling thread to one CPU: true on success.
bool PinTo(int cpu);

// A thread of its own, pinned to `cpu`, that runs what Run hands it, one closure at a time.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu);
  ~PinnedThread();  // joins
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  bool pinned() const { return pinned_; }
  // Runs fn on the thread and waits for it.
  void Run(const std::function<void()>& fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  bool done_ = false;          // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  bool pinned_ = false;        // written by the thread before its first job
  std::thread thread_;
};

// The EAL over `vdevs` and a configuration directory for the stack at ip/24 on its port named `ifname`;
// YV_ULEX_CONF_DIR names the directory while the object lives. `extra` are more "global" lines of
// phtcp.conf (see StackConfDir).
class UlexStackEnv {
 public:
  UlexStackEnv(const std::vector<std::string>& vdevs, const std::string& ip, const std::string& ifname,
               const std::string& extra = "", unsigned memory_mib = 256);
  ~UlexStackEnv();
  UlexStackEnv(const UlexStackEnv&) = delete;
  UlexStackEnv& operator=(const UlexStackEnv&) = delete;

  // 0 when the EAL runs with these devices; its error otherwise.
  int eal() const { return eal_; }

 private:
  int eal_ = -1;
  std::unique_ptr<tcpstack::testutil::StackConfDir> conf_;
};

// YvInit for one worker (both domains of io_depth 256), one device at dev_ip and the ulex core list `cores`
// ("[3]") or the one CPU `cpu`; transport: the mask of transports. YvInit's result.
int UlexYvInit(uint8_t transport, const std::string& cores, const char* dev_ip, uint32_t extra_mask = 0);
int UlexYvInit(uint8_t transport, int cpu, const char* dev_ip, uint32_t extra_mask = 0);

// Stack settings for traffic tests: pools for long streams, 256 KiB socket buffers (and no TIME_WAIT, the
// stack's default, so that a closed connection gives its port back at once).
extern const char kUlexTrafficConf[];

}  // namespace quarn::tarn::transport::testutil
