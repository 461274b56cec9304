// Process and thread set-up of the network layer, polling, sub-queue ids, the transport's hooks and the
// dispatcher queue.
#include "network/network.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "common/assertion.h"
#include "common/perf_clock.h"
#include "common/sysutils.h"
#include "network/common.h"
#include "network/mempool/block_pool.h"
#include "network/mempool/memory_register.h"
#include "network/mempool/proxy_pool.h"
#include "network/protocol/env.h"
#include "network/protocol/protocol_client.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

// Brings the network layer up and down, for the process and for each thread, and carries traffic
// between the transport and the rest of the program. GlobalInit records the options here, sizes
// and creates the memory pool, starts the transport and registers the pool with it; GlobalClear
// undoes this in the opposite order. A thread then calls ThreadLocalInit with its sub-queue id,
// PollCompletion in a loop, and ThreadLocalClear at the end. The transport calls back through
// TransportHealthCallback and NetLogHandler, which are installed while it is being started.
NetOption g_net_option;

namespace {

constexpr uint64_t kSlowPollNs = 1000000000;  // polls and gaps above 1 s are reported

// Turned on as the last step of GlobalInit and off near the end of GlobalClear, both under
// InitMutex. Readers need no lock.
std::atomic<bool> global_inited{false};
std::mutex& InitMutex() {
  // Allocated and never freed, so the mutex stays usable while static objects are being destroyed.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Empty until RegisterExceptionHandler stores one; TransportHealthCallback skips an empty handler.
std::function<void(int)> exception_handler;
// Per-thread buffer hooks, set by the first successful transport set-up and kept.
void (*g_env_init)() = nullptr;
void (*g_env_poll)() = nullptr;
void (*g_env_shut)() = nullptr;

// ---- sub-queue ids ----

// Ids handed out and ids given back; the lowest free id goes out first.
class SubQueueIds {
 public:
  // Reuses the smallest returned id before making a new one, which keeps the numbers dense. After
  // 0, 1 and 2 are out and 1 comes back, the next calls give 1 and then 3.
  int Acquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      const int id = *free_.begin();
      free_.erase(free_.begin());
      return id;
    }
    return next_++;
  }
  // The caller must have stopped using the id, since the next Acquire may hand it to another
  // thread. Giving back an id that is already free changes nothing, as the set holds it once.
  void Release(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.insert(id);
  }

 private:
  std::mutex mu_;
  std::set<int> free_;  // guarded by mu_
  int next_ = 0;        // guarded by mu_
};

// Lives until the process ends: threads may give ids back during the process's exit.
SubQueueIds& Ids() {
  static SubQueueIds* ids = new SubQueueIds;
  return *ids;
}

// The worker id this thread runs as; -1 while it is none. Trivially destructible: read by the sub-queue
// holder's destructor at thread exit.
thread_local int tls_worker = -1;

struct TlsSubQueue {
  int id = -1;
  ~TlsSubQueue() {
    // A worker's id stays taken: the transport still binds it.
    if (id >= 0 && tls_worker < 0) Ids().Release(id);
  }
};
// Its destructor runs at thread exit and returns the id, unless the thread is still a worker then.
// ThreadLocalClear resets tls_worker, so a thread that was cleared properly does give its id back.
thread_local TlsSubQueue tls_sub_queue;

// ---- polling ----

thread_local uint64_t tls_last_poll_ns = 0;

// ---- GlobalInit steps ----

common::Error SetGlobalOption(const InitNetOption& option) {
  // Scaled by a million, so 3 seconds are stored as 3000000. The cast comes first so that the
  // product is computed in 64 bits.
  g_net_option.timeout = static_cast<uint64_t>(option.io_conn_timeout_s) * 1000000;
  g_net_option.max_rndv_sge = option.max_rndv_sge;
  g_net_option.crc_info.head_crc_enabled = option.enable_head_crc;
  g_net_option.crc_info.data_crc_enabled = option.enable_data_crc;
  // The method name is checked even when data CRC is off, so an unknown name always stops
  // GlobalInit.
  if (option.data_crc_method == "sample") {
    g_net_option.crc_info.method = kCrcMethodSample;
  } else if (option.data_crc_method == "full") {
    g_net_option.crc_info.method = kCrcMethodFull;
  } else {
    TARN_LOG(network_logger, error) << "not support crc method: " << option.data_crc_method;
    return common::Error(error::kNetParameterIsWrong);
  }
  return common::Error();
}

// The region size in bytes, or a negative code.
int64_t GetMem(const InitNetOption& option) {
  int64_t size = 0;
  // RDMA is tested first, so when the type text names several networks the RDMA size decides and
  // tcp_mem is not looked at.
  if (IsSupportRDMA(option.data_network_type)) {
    if (option.rc_mem <= 0 || option.xrc_mem <= 0) {
      TARN_LOG(network_logger, error)
          << "wrong mem, rc_mem: " << option.rc_mem << ", xrc_mem" << option.xrc_mem;
      return -error::kNetParameterIsWrong;
    }
    if (IsRdmaModeRc(option.rdma_transport_mode)) {
      size = option.rc_mem;
    } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
      size = option.xrc_mem;
    } else {
      TARN_LOG(network_logger, error) << "no support transport mode: " << option.rdma_transport_mode;
      return -error::kNetNoSupportNetworkType;
    }
  } else if (IsSupportDpdk(option.data_network_type) || IsSupportTcp(option.data_network_type)) {
    // A size below 1 would reach an allocation of nothing.
    if (option.tcp_mem <= 0) {
      TARN_LOG(network_logger, error) << "wrong mem, tcp_mem: " << option.tcp_mem;
      return -error::kNetParameterIsWrong;
    }
    size = option.tcp_mem;
  } else {
    TARN_LOG(network_logger, error)
        << "data_network_type is not support. can't get memory info. data network type: "
        << option.data_network_type;
    return -error::kNetNoSupportNetworkType;
  }
  if (option.enable_high_priority_channel) {
    // Tested before doubling, as signed overflow would be undefined and a wrapped size could look
    // like an error code to the caller. With the high priority channel on, a size of 1000 becomes
    // 2000.
    if (size > INT64_MAX / 2) {
      TARN_LOG(network_logger, error) << "wrong mem, too large to double: " << size;
      return -error::kNetParameterIsWrong;
    }
    size *= 2;
  }
  TARN_LOG(network_logger, info) << "get mem: " << size;
  return size;
}

// The address list split at ',' and ';': runs of separators count as one, a leading or trailing one
// leaves an empty element, and an empty text is one empty element.
std::vector<std::string> SplitAddresses(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_separators = false;
  // The element is pushed only at the first separator of a run. So "a,;b" gives "a" and "b", "a,"
  // gives "a" and an empty one, and "," gives two empty ones.
  for (char c : text) {
    const bool separator = c == ',' || c == ';';
    if (separator) {
      if (!in_separators) out.push_back(cur);
      cur.clear();
      in_separators = true;
    } else {
      cur.push_back(c);
      in_separators = false;
    }
  }
  out.push_back(cur);
  return out;
}

int InitTransport(const InitNetOption& option) {
  LoggerInterface* log = LoggerInterface::Get();
  // The log level, switch and handler are set before YvInit, so that lines written during the
  // transport's start already pass through NetLogHandler.
  log->SetNetLogLevels(Logger::GetCoreSeverityLvl());
  log->EnableNetLog(Logger::Enabled());
  log->SetNetLogHandler(&NetLogHandler);

  InitOptions opts = {};
  const std::string& types = option.data_network_type;
  // The transport bits are OR-ed together, so one process can run several transports when the type
  // text names them. RDMA adds either the RC or the XRC bit, never both.
  if (IsSupportRDMA(types)) {
    if (IsRdmaModeRc(option.rdma_transport_mode)) {
      opts.transport |= YV_TRANSPORT_RC_MASK;
    } else if (IsRdmaModeXrc(option.rdma_transport_mode)) {
      opts.transport |= YV_TRANSPORT_XRC_MASK;
    } else {
      TARN_LOG(network_logger, fatal) << "no support transport mode: " << option.rdma_transport_mode;
      return -error::kNetNoSupportNetworkType;
    }
  }
  if (IsSupportDpdk(types)) opts.transport |= YV_TRANSPORT_ULEX_MASK;
  if (IsSupportTcp(types)) opts.transport |= YV_TRANSPORT_POSIX_MASK;
  opts.worker_num = option.max_io_worker_num;

  const std::vector<std::string> addrs = SplitAddresses(option.ip_addr);
  // An empty list arrives as one empty element, hence the second test. The count is checked before
  // the loop below writes into the fixed array of address slots.
  if (addrs.size() > YV_MAX_IP_ADDRS || (addrs.size() == 1 && addrs[0].empty())) {
    TARN_LOG(network_logger, fatal) << "ip numbers is wrong. num: " << addrs.size()
                                    << ", list: " << option.ip_addr;
    return -error::kNetParameterIsWrong;
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    TARN_LOG(network_logger, info) << "seq: " << i << ", ip: " << addrs[i];
    // Not an IPv4 address (a trailing separator gives an empty one): its slot stays zero, and whether a
    // device answers for it is the transport's to say.
    if (inet_pton(AF_INET, addrs[i].c_str(), opts.ip_addr[i]) != 1) {
      memset(opts.ip_addr[i], 0, sizeof(opts.ip_addr[i]));
    }
  }
  opts.ip_addr_num = static_cast<uint32_t>(addrs.size());

  uint32_t mask = YV_OPT_WORKER_NUM | YV_OPT_DOMAINS | YV_OPT_TRANSPORT | YV_OPT_MAX_SEND_SGE |
                  YV_OPT_IP_ADDR_NUM | YV_OPT_IP_ADDR | YV_OPT_HEALTH_CB | YV_OPT_ULEX_CPU |
                  YV_OPT_ULEX_INIT_DPDK;
  // Without a positive limit the field stays 0 and its mask bit stays off.
  if (option.max_mr_num > 0) {
    opts.max_mr_num = static_cast<uint16_t>(option.max_mr_num);
    mask |= YV_OPT_MAX_MR_NUM;
  }
  opts.max_send_sge = static_cast<uint8_t>(option.max_send_sge);
  opts.health_cb = &TransportHealthCallback;
  opts.init_dpdk = option.init_dpdk;
  opts.cpu = option.cpu;

  // At least one domain is required, and the upper bound protects the fixed domain array that the
  // loop fills by index.
  if (option.domains.empty() || option.domains.size() > YV_MAX_DOMAINS) {
    TARN_LOG(network_logger, fatal) << "domain num is wrong! mum: " << option.domains.size();
    return -error::kNetParameterIsWrong;
  }
  opts.domain_num = static_cast<uint32_t>(option.domains.size());
  for (size_t i = 0; i < option.domains.size(); ++i) {
    const DomainOption& d = option.domains[i];
    opts.domains[i].priority = d.priority;
    opts.domains[i].fc_enable = d.fc_enable;
    opts.domains[i].service_type = static_cast<uint8_t>(d.service_type);
    opts.domains[i].io_depth = d.io_depth;
    TARN_LOG(network_logger, info) << "get domain parameter. seq: " << i
                                   << ", priority: " << static_cast<int>(d.priority)
                                   << ", fc_enable: " << static_cast<int>(d.fc_enable)
                                   << ", service_type: " << d.service_type << ", io_depth: " << d.io_depth;
  }
  if (option.enable_tcp_cross_comm) mask |= YV_OPT_TCP_CROSS_COMM;

  TARN_LOG(network_logger, info) << "init parameter. max_io_worker_num: " << option.max_io_worker_num
                                 << ", ip_addr: " << option.ip_addr << ", ip_nums: " << addrs.size()
                                 << ", data network type: " << option.data_network_type
                                 << ", rdma transport mode: " << option.rdma_transport_mode
                                 << ", max_send_sge: " << option.max_send_sge
                                 << ", max_rndv_sge: " << option.max_rndv_sge
                                 << ", enable_high_priority_channel: " << option.enable_high_priority_channel
                                 << ", enable_tcp_cross_comm: " << option.enable_tcp_cross_comm
                                 << ", cpu: " << (option.cpu == nullptr ? "" : option.cpu);

  const int ret = TransportInterface::Get()->YvInit(&opts, mask);
  if (ret != 0) {
    TARN_LOG(network_logger, fatal) << "init transport failed! ret: " << ret;
    return -error::kNetFailedToInitNetwork;
  }
  TARN_LOG(network_logger, info) << "init transport success! ";
  // Reached only once the transport runs. A failed YvInit returns earlier and leaves the
  // per-thread hooks as they were.
  protocol::GlobalRdmaInitialize();
  // A lambda without captures converts to the plain function pointer that g_env_init holds.
  g_env_init = [] { protocol::ThreadInitialize(); };
  g_env_poll = &protocol::ThreadPoll;
  g_env_shut = &protocol::ThreadShutdown;
  return 0;
}

}  // namespace

// ---- process ----------------------------------------------------------------------------------------

common::Error GlobalInit(const InitNetOption& option) {
  if (global_inited.load()) {
    TARN_LOG(network_logger, info) << "network global init success already. please do not init repeatly.";
    return common::Error();
  }
  std::lock_guard<std::mutex> lock(InitMutex());
  // Checked again under the lock: a thread that waited here while another finished the set-up must
  // not repeat it.
  if (global_inited.load()) return common::Error();
  common::PerfClock::Init();
  // The three interfaces come first, because later steps fetch them through Get, InitTransport
  // among them.
  TransportInterface::Init();
  BufInterface::Init();
  LoggerInterface::Init();

  common::Error err = SetGlobalOption(option);
  if (!err.Ok()) return err;
  // A negative size is an error code and is passed on as it is; otherwise it is the byte count for
  // the pool.
  const int64_t size = GetMem(option);
  if (size < 0) return common::Error(static_cast<int>(size));
  mempool::ProxyPool* pool = mempool::ProxyPool::Get();
  // The pool must exist before the transport starts, but it can be registered only afterwards.
  // That is why pool set-up is split in two around InitTransport, and why a transport failure has
  // to clear the pool.
  int ret = pool->Init(size);
  if (ret != 0) return common::Error(ret);
  ret = InitTransport(option);
  if (ret != 0) {
    pool->Clear();
    return common::Error(ret);
  }
  ret = pool->RegisterMemory();
  if (ret != 0) {
    // Leave nothing behind: a retry calls YvInit again, which a running transport refuses.
    ExitTransport();
    pool->Clear();
    return common::Error(ret);
  }
  // Set last, so GlobalInited answers true only when every step has succeeded. After any failure
  // it is still false and GlobalInit may be called again.
  global_inited.exchange(true);
  TARN_LOG(network_logger, info) << "network global init success!";
  return common::Error();
}

void GlobalClear() {
  if (!global_inited.load()) {
    TARN_LOG(network_logger, info) << "network global clear already or not init yet.";
    return;
  }
  std::lock_guard<std::mutex> lock(InitMutex());
  if (!global_inited.load()) return;
  mempool::ProxyPool* pool = mempool::ProxyPool::Get();
  // The order matters: memory is unregistered while the transport still runs, the transport stops
  // before the pool it uses is cleared, and the interfaces go last because ExitTransport still
  // needs TransportInterface::Get.
  pool->UnRegisterMemory();
  ExitTransport();
  pool->Clear();
  TransportInterface::Clear();
  BufInterface::Clear();
  LoggerInterface::Clear();
  global_inited.store(false);
  TARN_LOG(network_logger, info) << "network global clear success!";
}

bool GlobalInited() { return global_inited.load(); }

// ---- threads ----------------------------------------------------------------------------------------

common::Error ThreadLocalInit(const ThreadInitNetOption& option) {
  // A second call on the same thread returns success without looking at `option`, so it can't move
  // the thread to another sub-queue.
  if (tls_worker >= 0) {
    TARN_LOG(network_logger, info)
        << "network local thread init success already. please do not init repeatly.";
    return common::Error();
  }
  int ret = mempool::BlockPool::GetHeadPool()->Init();
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "init head pool failed: ret: " << ret
                                    << ", sub_queue: " << option.sub_queue;
    return common::Error(ret);
  }
  ret = mempool::BlockPool::GetDataPool()->Init();
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "init data pool failed: ret: " << ret
                                    << ", sub_queue: " << option.sub_queue;
    return common::Error(ret);
  }
  WorkerInitOptions opts = {};
  for (size_t i = 0; i < option.service_types.size(); ++i) {
    // The service types are combined into one bit set: 1 and 4 together give 5.
    opts.service_type |= option.service_types[i];
    TARN_LOG(network_logger, info) << "get worker init option, seq: " << i
                                   << ", sub_queue: " << option.sub_queue
                                   << ", service type: " << static_cast<int>(option.service_types[i]);
  }
  ret = TransportInterface::Get()->YvWorkerInit(static_cast<uint16_t>(option.sub_queue), &opts);
  if (ret != 0) {
    TARN_LOG(network_logger, error) << "network local thread init failed. ret: " << ret;
    return common::Error(ret);
  }
  if (g_env_init != nullptr) g_env_init();
  // Set only after the worker start has succeeded. Until then the thread doesn't count as a
  // worker, and ThreadLocalClear would return at once.
  tls_worker = option.sub_queue;
  TARN_LOG(network_logger, info) << "network local thread init success. sub_queue: " << option.sub_queue
                                 << ", tid: " << common::sysutils::GetTid();
  return common::Error();
}

void ThreadLocalClear() {
  if (tls_worker < 0) {
    TARN_LOG(network_logger, info) << "network local thread clear already or not init yet.";
    return;
  }
  // The buffer hook shuts down first, while the worker and both block pools still exist.
  if (g_env_shut != nullptr) g_env_shut();
  // The worker this thread was made, which is its own sub-queue in every caller that follows the contract.
  if (TransportInterface* t = TransportInterface::Get()) t->YvWorkerExit(static_cast<uint16_t>(tls_worker));
  mempool::BlockPool::GetDataPool()->Clear();
  mempool::BlockPool::GetHeadPool()->Clear();
  ProtocolClient::ClearPool();
  common::LocalTimer::Destroy();
  // Kept for the log line, since tls_worker is reset before it is written.
  const int worker = tls_worker;
  tls_worker = -1;
  TARN_LOG(network_logger, info) << "network local thread clear success. tid: " << common::sysutils::GetTid()
                                 << ", subqueue: " << worker;
}

int PollCompletion(uint16_t local_sub_queue, int service_type, int channel_priority, int num) {
  // On a thread's first poll the clock starts now, so the first interval is close to 0 and not the
  // whole time since the clock's origin.
  if (tls_last_poll_ns == 0) tls_last_poll_ns = NetNowNs();
  common::PerfLogger& perf = perf_logger();
  const bool measure = perf.enabled && tls_last_poll_ns != 0;
  uint64_t start = 0;
  if (measure) {
    start = NetNowNs();
    // Runs from the end of the previous call to the start of this one, that is, the time the
    // caller spent elsewhere. A gap of 1500000000 ns is over the limit and is reported as 1500 ms.
    const uint64_t gap = start - tls_last_poll_ns;
    perf.Record(kPerfPollInterval, gap);
    if (gap > kSlowPollNs) {
      TARN_LOG(network_logger, info) << "poll interval time is too long. interval(ms): " << gap / 1000000
                                     << ", local_sub_queue: " << local_sub_queue
                                     << ", service_type: " << service_type
                                     << ", channel_priority: " << channel_priority << ", num: " << num;
    }
  }
  // After GlobalClear there is nothing to poll; the thread's timers still run.
  TransportInterface* t = TransportInterface::Get();
  const int result = t == nullptr ? 0 : t->PollCompletion(local_sub_queue, service_type, channel_priority, num);
  if (measure) {
    // Covers the transport's poll alone; the timers and the buffer hook run after this reading.
    const uint64_t took = NetNowNs() - start;
    perf.Record(kPerfPoll, took);
    if (took > kSlowPollNs) {
      TARN_LOG(network_logger, info) << "PollCompletion too long. interval(ms): " << took / 1000000
                                     << ", local_sub_queue: " << local_sub_queue
                                     << ", service_type: " << service_type
                                     << ", channel_priority: " << channel_priority << ", num: " << num;
    }
  }
  common::LocalTimer::GetInstance()->Process();
  if (g_env_poll != nullptr) g_env_poll();
  // Taken after the timers and the hook, so their time isn't counted as a gap between polls. It is
  // updated even when measuring is off, so switching it on later doesn't report a false long gap.
  tls_last_poll_ns = NetNowNs();
  return result;
}

// ---- sub-queues and priorities ------------------------------------------------------------------------

int AcquireSubQueueId() { return Ids().Acquire(); }

int GetTlsSubQueueId() {
  // The id is taken on first use and stays the same for the thread's life, so threads that never
  // ask use up no id.
  if (tls_sub_queue.id < 0) tls_sub_queue.id = AcquireSubQueueId();
  return tls_sub_queue.id;
}

// Priorities 5 to 9 go to channel 1. All others, including negative ones and 10 upwards, go to
// channel 0.
int GetChannelPriority(int priority) { return priority >= 5 && priority <= 9 ? 1 : 0; }

// ---- memory and transport -------------------------------------------------------------------------------

common::Error RegisterMemory(void* addr, int64_t len, int access_flags) {
  return common::Error(mempool::Register(addr, len, access_flags));
}

common::Error UnRegisterMemory(void* addr, int64_t len) {
  return common::Error(mempool::UnRegister(addr, len));
}

int GetTransportInfo(TransInfo* info) {
  TransportInterface* t = TransportInterface::Get();
  // Without a transport the result is -1 and `info` is left as it was.
  return t == nullptr ? -1 : t->GetTransInfo(info);
}

void ExitTransport() {
  // Does nothing when the interface is gone, so calling it after GlobalClear has no effect.
  if (TransportInterface* t = TransportInterface::Get()) t->YvExit();
}

// ---- transport hooks ----------------------------------------------------------------------------------

void RegisterExceptionHandler(std::function<void(int)> handler) { exception_handler = std::move(handler); }

void TransportHealthCallback(int event, void* /*context*/) {
  // Event 0 alone is treated as fatal; other events are ignored without a log line.
  if (event != 0) return;
  if (exception_handler) exception_handler(0);
  TARN_LOG(network_logger, error) << "The process will be force reboot for event: " << event;
  // Flushed before Fail, so that the record above is written out first.
  Logger::Flush();
  common::assertion::Fail("transport fatal!", logger::BaseName(__FILE__), __FILE__, __LINE__,
                          __PRETTY_FUNCTION__, __func__);
}

int NetLogHandler(const char* function, const char* file, int line, int level, const char* format,
                  va_list args) {
  // Filtered before any formatting, so suppressed lines cost little. A null format can't be
  // formatted and is dropped as well.
  if (level < Logger::GetCoreSeverityLvl() || !Logger::Enabled() || format == nullptr) return 0;
  int result = 0;
  std::string text;
  // Formatting consumes an argument list: each attempt works on its own copy, so the syslog fallback
  // still has the caller's list whole.
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // Returns the length the full text needs without its terminator, even when it was cut short. The
  // buffer therefore holds at most 511 characters, and 512 already takes the second pass below.
  const int n = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) {
    vsyslog(LOG_NOTICE, format, args);
    result = 1;
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n));
    va_copy(copy, args);
    // The extra byte is for the terminator, which lands on the string's own closing null. For 600
    // characters the string is sized 600 and 601 is passed.
    vsnprintf(&text[0], text.size() + 1, format, copy);
    va_end(copy);
  }
  const char* f = file == nullptr ? "" : file;
  logger::Statement stmt(network_logger::get(), static_cast<boost::log::trivial::severity_level>(level),
                         logger::SourceLocation{f, line, f, function == nullptr ? "" : function}, 0, 0);
  if (stmt.Open()) {
    stmt.stream() << text;
    stmt.Push();
  }
  return result;
}

// ---- dispatchers ----------------------------------------------------------------------------------------

DispatcherQueue* DispatcherQueue::GetDispatcherQueue() {
  // Built on the first call and shared by the whole process; the language makes that first
  // construction thread-safe.
  static DispatcherQueue queue;
  return &queue;
}

// The queue takes ownership, since Clear deletes what is stored. A dispatcher must come from `new`
// and be added only once.
void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) { dispatchers_.push_back(dispatcher); }

Dispatcher* DispatcherQueue::GetDispatcher(int type) {
  // Searched in the order of adding, so when two dispatchers accept the same type the earlier one
  // gets it. Null means that none does.
  for (Dispatcher* d : dispatchers_) {
    if (d->MsgCanDispatch(type)) return d;
  }
  return nullptr;
}

void DispatcherQueue::Clear() {
  for (Dispatcher* d : dispatchers_) delete d;
  // Emptied after the deletes, so no dangling pointer is left for GetDispatcher and a second Clear
  // finds nothing to delete.
  dispatchers_.clear();
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
