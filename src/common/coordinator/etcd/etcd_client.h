// The etcd backend's factory (NewClient, registered as backend "etcd") and the client it returns.
//
// NewClient makes one plaintext gRPC channel per client with fixed message-size, keep-alive,
// reconnect and retry settings, puts the endpoints into a random order of its own, sets up
// authentication through one AuthToken shared by every sub-object, and builds the EtcdClient, whose
// sub-objects start their own threads. NewClient blocks the calling thread for the authentication
// set-up (each exchange has a deadline) and never throws for a bad configuration: every failure
// gives an empty pointer and an error record. Its first step switches off, for the whole process,
// absl's lock-order bookkeeping under gRPC's mutexes (see etcd_client.cc).
//
// The backend's public header (the builder includes it): it names gRPC types only by declaration, so
// that its includers do not compile gRPC's headers. The other headers of this folder are the backend's
// own.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

// Client-side HTTP/2 keep-alive ping interval. etcd (default --grpc-keepalive-min-time 5s) answers
// pings that come more often than every 5 seconds with GOAWAY "too_many_pings" once three of them
// have come too early, which drops every call on the connection; 10 seconds stays well clear.
constexpr int kKeepAliveTimeMs = 10000;
constexpr int kKeepAliveTimeoutMs = 1000;

class AuthToken;

class EtcdClient : public Client {
 public:
  EtcdClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<AuthToken> token);
  ~EtcdClient() override;

  // A new election object with its own stub on this client's channel.
  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease) override;
  int Completion(int n) override;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::shared_ptr<AuthToken>& auth_token() const { return auth_token_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<AuthToken> auth_token_;
};

// The factory of backend "etcd": an empty pointer on every failure.
std::shared_ptr<Client> NewClient(const ClientConf& conf);

// Puts the addresses of the endpoint list ("host:port" or "scheme:host:port" items, separated by
// ",") into a random order; a scheme, if any item has one, stands once at the front
// ("ipv4:a:1,b:2"). False, with *out untouched, when an item has neither two nor three ":"-parts.
bool shuffle_etcd_uri(const std::string& uri, std::string* out);

// The channel target of a shuffled endpoint list. gRPC reads a plain "a:1,b:2" as one DNS name, so a
// list of several addresses without a scheme (or with "dns") becomes "ipv4:" with every host
// resolved to its IPv4 addresses; so does an "ipv4:" list that names hosts. A single address stays as
// it is, for gRPC's own resolver. Fails when a host cannot be resolved.
Error MakeChannelTarget(const std::string& shuffled, std::string* target);

// The service config of the channel: gRPC-level retries of UNAVAILABLE and UNAUTHENTICATED for the
// listed services, except the writes KV.Txn, KV.Put and KV.DeleteRange, which must not be resent
// when they may have been applied (gRPC resends a call whose answer has not begun, even one the
// server has applied).
const char* ServiceConfigJson();

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
