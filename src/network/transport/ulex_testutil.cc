// The helpers of ulex_testutil.h.
#include "network/transport/ulex_testutil.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include "network/tcpstack/core_testutil.h"
#include "network/tcpstack/testing/eal_env.h"
#include "network/transport/yv_transport.h"

#include <arpa/inet.h>

namespace quarn::tarn::transport::testutil {

// Each setting ends in its own newline, so the text can be passed whole as the `extra` lines of
// UlexStackEnv.
const char kUlexTrafficConf[] =
    "  txmbuf_pool_size = 8192;\n  sock_rcv_seg = 8192;\n  rxmbuf_pool_size = 4096;\n"
    "  sndbuf = 262144;\n  rcvbuf = 262144;\n";

std::vector<int> AllowedCpus() { return tcpstack::testing::SpreadCpus(); }

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Returns only once the new thread has tried to pin itself; a failed pin still leaves a running
// thread, so callers check pinned().
PinnedThread::PinnedThread(int cpu) {
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  thread_ = std::thread([&, cpu] {
    {
      // Writing pinned_ under the mutex the constructor waits on makes it visible to pinned(),
      // which takes no lock.
      std::lock_guard<std::mutex> l(started_mu);
      pinned_ = PinTo(cpu);
      started = true;
    }
    started_cv.notify_all();
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || job_ != nullptr; });
      // A job still queued when stop_ is set runs first; the loop ends only with the slot empty.
      if (job_ == nullptr) return;
      std::function<void()> job = std::move(job_);
      // A moved-from std::function has an unspecified value, so the slot is cleared explicitly or
      // the wait could see the same job again.
      job_ = nullptr;
      l.unlock();
      job();
      l.lock();
      done_ = true;
      cv_.notify_all();
    }
  });
  std::unique_lock<std::mutex> l(started_mu);
  started_cv.wait(l, [&] { return started; });
}

PinnedThread::~PinnedThread() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// There is one job slot and one done_ flag, so calls must not overlap, and fn must be non-empty
// and must not call Run on this object.
void PinnedThread::Run(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> l(mu_);
  job_ = fn;
  // Without this reset, the true left by the previous job would end the wait below at once.
  done_ = false;
  cv_.notify_all();
  cv_.wait(l, [&] { return done_; });
}

UlexStackEnv::UlexStackEnv(const std::vector<std::string>& vdevs, const std::string& ip, const std::string& ifname,
                           const std::string& extra, unsigned memory_mib) {
  tcpstack::testing::EalOptions options;
  options.memory_mib = memory_mib;
  options.vdevs = vdevs;
  // memif's devices talk through the EAL's multi-process channel.
  options.shared_config = !vdevs.empty() && vdevs[0].rfind("net_memif", 0) == 0;
  eal_ = tcpstack::testing::StartEal(options);
  conf_ = std::make_unique<tcpstack::testutil::StackConfDir>(ip, 24, ifname, extra);
  setenv("YV_ULEX_CONF_DIR", conf_->dir().c_str(), 1);
}

// The body runs before conf_ is destroyed, so the variable is gone before the object that supplied
// its directory.
UlexStackEnv::~UlexStackEnv() { unsetenv("YV_ULEX_CONF_DIR"); }

int UlexYvInit(uint8_t transport, const std::string& cores, const char* dev_ip, uint32_t extra_mask) {
  InitOptions o{};
  o.worker_num = 1;
  o.domain_num = 2;
  o.domains[0] = yv_domain_opt_t{0, 0, YV_SERVICE_CLIENT, 0, 256};
  o.domains[1] = yv_domain_opt_t{0, 0, YV_SERVICE_SERVER, 0, 256};
  o.transport = transport;
  o.ip_addr_num = 1;
  inet_pton(AF_INET, dev_ip, o.ip_addr[0]);
  o.cpu = cores.c_str();  // the library keeps a copy
  o.init_dpdk = 1;
  // An extra_mask bit whose field is not set above passes the zero from `o{}`, not the library's
  // default.
  return YvInit(&o, YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_IP_ADDR_NUM | YV_OPT_IP_ADDR |
                        YV_OPT_ULEX_CPU | YV_OPT_ULEX_INIT_DPDK | extra_mask);
}

int UlexYvInit(uint8_t transport, int cpu, const char* dev_ip, uint32_t extra_mask) {
  // CPU 3 becomes the core list "[3]".
  return UlexYvInit(transport, "[" + std::to_string(cpu) + "]", dev_ip, extra_mask);
}

}  // namespace quarn::tarn::transport::testutil
