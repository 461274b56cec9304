// The etcd authentication token of one client, shared by all its sub-objects.
//
// At client creation EnableAuth() finds out whether the cluster has authentication on and, when the
// configuration asks for it, turns it on (user, role "root", enable). Afterwards every etcd call asks
// GetTokenRenewed() for the token to attach: the token is fetched lazily, used for a third of its
// assumed lifetime and then fetched again; a call answered "invalid auth token" calls Reset() before
// it is resent.
//
// Thread safety: EnableAuth runs on the creating thread before the object is shared; afterwards
// GetTokenRenewed and Reset may be called from any thread (a reader-writer lock guards the token;
// concurrent callers of an expired token wait for one Authenticate exchange). Every server exchange
// has a deadline. The password and the token never reach a log record.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/result.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

class AuthToken {
 public:
  struct Options {
    bool enable = false;    // turn authentication on when the cluster has it off
    int ttl = 300;          // assumed token lifetime, seconds
    std::string_view user;  // borrowed for the constructor only
    std::string_view pass;  // borrowed for the constructor only
  };

  AuthToken(std::shared_ptr<grpc::Channel> channel, const Options& options);
  AuthToken(const AuthToken&) = delete;
  AuthToken& operator=(const AuthToken&) = delete;

  // Settles whether tokens are in use and, if asked, turns authentication on. Refuses to turn it on
  // with an empty password.
  Error EnableAuth();
  // Whether the cluster has authentication on, probed with an unauthenticated read-only request.
  std::pair<Error, bool> AuthStatus() const;
  Error UserAdd() const;
  Error GrantRole() const;
  Error AuthEnable() const;

  // The token to attach; empty when authentication is not in use. Renews it when its check period
  // has passed or after Reset().
  Error GetTokenRenewed(std::string* token);
  // Forgets the current token, so the next GetTokenRenewed authenticates again.
  void Reset();

  bool auth_enabled() const { return auth_enabled_; }
  int64_t checked_ttl() const { return checked_ttl_; }

  // 1 for a ttl of 5 seconds or less, else ttl / 3.
  static int64_t CheckedTtl(int ttl) { return ttl <= 5 ? 1 : ttl / 3; }

 private:
  // Constant after construction.
  const std::string user_;
  const std::string pass_;
  const int64_t checked_ttl_;
  const std::shared_ptr<grpc::Channel> channel_;
  const bool enable_;
  // Written only by EnableAuth, before the object is shared.
  bool auth_enabled_ = false;

  // Protects token_value_ and expire_time_ns_.
  std::shared_mutex token_mutex_;
  std::string token_value_;
  int64_t expire_time_ns_ = 0;  // monotonic clock; the token is fresh while now < this
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
