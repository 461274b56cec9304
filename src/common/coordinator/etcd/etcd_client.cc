// The etcd client factory: channel settings, endpoint shuffle and target, authentication set-up.
#include "common/coordinator/etcd/etcd_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <set>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"
#include "common/coordinator/etcd/etcd_watch.h"
#include "etcd_rpc.grpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which MakeChannelTarget relies on when it calls
// front().
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool IsIpv4Literal(const std::string& host) {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// Every IPv4 address of host, in resolver order, without repeats.
Error ResolveIpv4(const std::string& host, std::vector<std::string>* addresses) {
  // A literal needs no lookup, so an address list works without a name server.
  if (IsIpv4Literal(host)) {
    addresses->push_back(host);
    return Error();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Error(-1, "cannot resolve etcd host " + host + ": " + gai_strerror(rc));
  }
  // The set just spots repeats; the vector keeps the resolver's order, which the set's sorting
  // would lose.
  std::set<std::string> seen;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr && seen.insert(text).second) {
      addresses->push_back(text);
    }
  }
  freeaddrinfo(found);
  return Error();
}

bool EqualsIgnoreCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// gRPC's locks are absl mutexes, and the system's absl is built without NDEBUG: every lock taken in
// gRPC's threads would also record a stack trace and an edge in absl's process-wide lock-order graph,
// and a cycle it merely suspects would abort the whole process. Nothing here reads that graph, so it
// is switched off before the first channel exists (a process-wide setting, idempotent).
void SkipAbslLockOrderGraph() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace

// A method's own entry takes precedence over its service's entry. KV as a whole is retried, but
// Txn, Put and DeleteRange have an entry without a retryPolicy, so gRPC does not repeat a write
// that the server may already have applied. maxAttempts counts the first try, so 3 means two
// repeats, and the multiplier of 1 keeps the base pause at 1 second. LeaseKeepAlive is not listed
// and so gets no policy.
const char* ServiceConfigJson() {
  return R"json({
  "methodConfig": [
    {
      "name": [
        {"service": "etcdserverpb.KV"},
        {"service": "etcdserverpb.Watch"},
        {"service": "etcdserverpb.Lease", "method": "LeaseGrant"},
        {"service": "etcdserverpb.Lease", "method": "LeaseRevoke"},
        {"service": "etcdserverpb.Lease", "method": "LeaseLeases"},
        {"service": "etcdserverpb.Lease", "method": "LeaseTimeToLive"},
        {"service": "etcdserverpb.Auth"},
        {"service": "v3electionpb.Election"},
        {"service": "v3lockpb.Lock"}
      ],
      "retryPolicy": {
        "maxAttempts": 3,
        "initialBackoff": "1s",
        "maxBackoff": "3s",
        "backoffMultiplier": 1,
        "retryableStatusCodes": ["UNAVAILABLE", "UNAUTHENTICATED"]
      }
    },
    {
      "name": [
        {"service": "etcdserverpb.KV", "method": "Txn"},
        {"service": "etcdserverpb.KV", "method": "Put"},
        {"service": "etcdserverpb.KV", "method": "DeleteRange"}
      ]
    }
  ]
})json";
}

// Each comma-separated item must have two or three ":"-parts; anything else, an empty uri
// included, returns false and leaves out untouched. A scheme is taken off its item and put back
// once at the front, whichever address ends up first: "ipv4:a:1,b:2" may become "ipv4:b:2,a:1". If
// several items name a scheme, the last one is kept.
bool shuffle_etcd_uri(const std::string& uri, std::string* out) {
  std::string scheme;
  std::vector<std::string> addresses;
  for (const std::string& item : Split(uri, ',')) {
    const std::vector<std::string> parts = Split(item, ':');
    if (parts.size() == 3) {
      scheme = parts[0];
      addresses.push_back(parts[1] + ":" + parts[2]);
    } else if (parts.size() == 2) {
      addresses.push_back(parts[0] + ":" + parts[1]);
    } else {
      TARN_LOG(coordinator_logger, warning) << "uri format cannot be shuffled. uri:" << uri;
      return false;
    }
  }
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The remainder lies between 0 and 2147483646. A multiplicative generator in state 0 would stay
  // there, so 0 is replaced by 1. Seeding from the clock gives clients started at different
  // moments different orders, which spreads them over the endpoints.
  uint64_t seed = static_cast<uint64_t>(now_ns) % 2147483647ULL;
  if (seed == 0) seed = 1;
  std::minstd_rand0 generator(static_cast<std::minstd_rand0::result_type>(seed));
  std::shuffle(addresses.begin(), addresses.end(), generator);

  std::string result;
  if (!scheme.empty()) result = scheme + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) result += ",";
    result += addresses[i];
  }
  *out = std::move(result);
  return true;
}

// Turns the shuffled list into a target gRPC accepts. Several hosts without a scheme, or with
// "dns", become one "ipv4:" list, since a DNS target names a single host. If a resolves to two
// addresses and b to one, "a:1,b:2" yields three entries. Names are looked up once, here, so the
// channel does not follow later DNS changes for such a list.
Error MakeChannelTarget(const std::string& shuffled, std::string* target) {
  std::string scheme;
  std::string list = shuffled;
  // A scheme stands once at the front: "ipv4:a:1,b:2" has three ":"-parts in its first item.
  const std::vector<std::string> first = Split(Split(shuffled, ',').front(), ':');
  if (first.size() == 3) {
    scheme = first[0];
    // Skips the scheme and its colon, so "ipv4:a:1,b:2" leaves "a:1,b:2".
    list = shuffled.substr(scheme.size() + 1);
  }
  const std::vector<std::string> items = Split(list, ',');
  const bool plain = scheme.empty() || EqualsIgnoreCase(scheme, "dns");
  const bool ipv4 = EqualsIgnoreCase(scheme, "ipv4");
  // A single plain or "dns" host is left for gRPC to resolve, and an unknown scheme passes through
  // as it is. An "ipv4" target goes on even with one host, because that scheme takes literal
  // addresses and the host may be a name.
  if ((plain && items.size() <= 1) || (!plain && !ipv4)) {
    *target = shuffled;
    return Error();
  }
  std::string result = "ipv4:";
  bool first_address = true;
  for (const std::string& item : items) {
    // The last colon separates the port.
    const size_t colon = item.rfind(':');
    const std::string host = item.substr(0, colon);
    const std::string port = item.substr(colon + 1);
    std::vector<std::string> resolved;
    Error error = ResolveIpv4(host, &resolved);
    // One host that can't be resolved fails the whole list, and target stays unchanged.
    if (error) return error;
    for (const std::string& address : resolved) {
      if (!first_address) result += ",";
      result += address + ":" + port;
      first_address = false;
    }
  }
  *target = std::move(result);
  return Error();
}

// The body must use the members: both parameters were moved from and are empty by now. Each
// sub-object gets a stub of its own, but all stubs share one channel and one token, so a renewal
// made for one serves the others. EtcdLock also receives this client and is therefore built last,
// when kv_, watcher_ and lease_ are in place.
EtcdClient::EtcdClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<AuthToken> token)
    : channel_(std::move(channel)), auth_token_(std::move(token)) {
  kv_ = std::make_unique<EtcdKV>(etcdserverpb::KV::NewStub(channel_), auth_token_);
  watcher_ = std::make_unique<EtcdWatcher>(etcdserverpb::Watch::NewStub(channel_), auth_token_);
  lease_ = std::make_unique<EtcdLease>(etcdserverpb::Lease::NewStub(channel_), auth_token_);
  lock_ = std::make_unique<EtcdLock>(v3lockpb::Lock::NewStub(channel_), auth_token_, this);
}

// Gives up the client's own references before the sub-objects are destroyed; the token and the
// channel live on while anyone else holds them.
EtcdClient::~EtcdClient() {
  auth_token_.reset();
  channel_.reset();
}

// Each call builds a separate object with its own stub, on the client's channel and token.
std::shared_ptr<Election> EtcdClient::NewElection(const std::string& name, int64_t lease) {
  return std::make_shared<EtcdElection>(v3electionpb::Election::NewStub(channel_), auth_token_, name, lease);
}

int EtcdClient::Completion(int /*n*/) { return 0; }

// Prepares the channel arguments, shuffles the endpoints, builds the target, opens the channel and
// settles authentication. Any failure is logged and gives nullptr, so a caller that gets a client
// knows that EnableAuth has succeeded.
std::shared_ptr<Client> NewClient(const ClientConf& conf) {
  SkipAbslLockOrderGraph();
  grpc::ChannelArguments args;
  // gRPC refuses incoming messages above 4 MB by default, which a large range answer could exceed.
  args.SetMaxSendMessageSize(INT_MAX);
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetInt("grpc.keepalive_time_ms", kKeepAliveTimeMs);
  args.SetInt("grpc.keepalive_timeout_ms", kKeepAliveTimeoutMs);
  // With 0 here, a channel without running calls sends no keep-alive pings.
  args.SetInt("grpc.keepalive_permit_without_calls", 0);
  // Bounds the pause between connection attempts to roughly 100 to 200 ms, where gRPC's default
  // backoff grows to two minutes.
  args.SetInt("grpc.max_reconnect_backoff_ms", 200);
  args.SetInt("grpc.min_reconnect_backoff_ms", 100);
  args.SetInt("grpc.initial_reconnect_backoff_ms", 100);
  if (!conf.load_balancer.empty()) {
    TARN_LOG(coordinator_logger, info) << "load_balancer:" << conf.load_balancer;
    args.SetLoadBalancingPolicyName(conf.load_balancer);
  }
  args.SetServiceConfigJSON(ServiceConfigJson());

  const bool enable = conf.enable_auth;
  TARN_LOG(coordinator_logger, info) << "url=" << conf.endpoints << " enable auth=" << enable;
  std::string shuffled;
  // Shuffling comes first because MakeChannelTarget keeps the order it is given.
  if (!shuffle_etcd_uri(conf.endpoints, &shuffled)) {
    TARN_LOG(coordinator_logger, error)
        << "url format error. url=" << conf.endpoints << " enable auth=" << enable;
    return nullptr;
  }
  std::string target;
  Error error = MakeChannelTarget(shuffled, &target);
  if (error) {
    TARN_LOG(coordinator_logger, error) << "url resolve error. url=" << shuffled << " enable auth=" << enable
                                        << " err=" << error;
    return nullptr;
  }
  TARN_LOG(coordinator_logger, info) << "after shuffle. url=" << target << " enable auth=" << enable;

  // Creating a channel does not connect it, so an unreachable cluster shows up in EnableAuth below
  // and not here.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    TARN_LOG(coordinator_logger, error)
        << "grpc create channel error. url=" << target << " enable auth=" << enable;
    return nullptr;
  }

  AuthToken::Options options;
  options.enable = conf.enable_auth;
  options.ttl = conf.token_ttl;
  // user and password are views into conf, which outlives the constructor call that copies them.
  options.user = conf.user;
  options.pass = conf.password;
  auto token = std::make_shared<AuthToken>(channel, options);

  // The token is handed to a client after EnableAuth has succeeded, as that call writes state
  // other threads later read without a lock. Two messages count as a busy cluster and are tried
  // again at once, giving counts 0, 1 and 2; the error code plays no part in the choice.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TARN_LOG(coordinator_logger, info) << "start enable auth";
    error = token->EnableAuth();
    if (error.Ok()) return std::make_shared<EtcdClient>(channel, token);
    const std::string& message = error.Message();
    if (EqualsIgnoreCase(message, "etcdserver: request timed out") ||
        EqualsIgnoreCase(message, "keepalive watchdog timeout")) {
      TARN_LOG(coordinator_logger, warning)
          << "retry enable auth, errcode:" << error.Code() << " errmsg:" << message << " count:" << attempt;
      continue;
    }
    TARN_LOG(coordinator_logger, error)
        << "enable auth error, errcode:" << error.Code() << " errmsg:" << message << " count:" << attempt;
    return nullptr;
  }
  // Reached when the third attempt was also answered with a timeout; its warning is the last
  // record.
  return nullptr;
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
