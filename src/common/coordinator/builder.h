// The Builder that turns a coordinator backend name and an endpoint list into a Client. The backends
// are known only to builder.cc, so the API headers (client.h and the rest) name none of them.
//
// Thread safety: a Builder is used by one thread; HasBackend may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

// Builds clients: Builder("etcd", "10.0.0.1:2379,10.0.0.2:2379").NewClient(). The constructor reads
// the coordinator account and the enable-auth switch from section "coordinator" of the process's
// configuration file (common::ProcessConfigPath()).
class Builder {
 public:
  Builder(std::string type, std::string endpoints);

  Builder& UserAuth(std::string user, std::string password);
  Builder& AuthTokenTTL(int seconds);
  Builder& LoadBalancer(std::string policy);

  // Whether NewClient knows the backend type (exact, case-sensitive names).
  static bool HasBackend(const std::string& type);

  // An empty pointer when the backend type is unknown (exact, case-sensitive names), when the
  // configuration file was named explicitly and could not be read, or when the backend cannot be
  // set up.
  std::shared_ptr<Client> NewClient();

  const ClientConf& conf() const { return conf_; }

 private:
  std::string type_;
  ClientConf conf_;
  Error config_error_;  // the configuration file could not be read
};

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
