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
//
// Threads that must never wait for etcd (the completion threads, which also deliver keep-alive
// answers, and the keep-alive schedule; see MustNotWait) do not renew the token themselves: they
// check Fresh() and otherwise hand their work to RenewThen, which renews on the token's own thread.
// An Authenticate that hangs up to its deadline then delays only that work, never the answers of
// other calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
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
  ~AuthToken();

  // Settles whether tokens are in use and, if asked, turns authentication on. Refuses to turn it on
  // with an empty password.
  Error EnableAuth();
  // Whether the cluster has authentication on, probed with an AuthDisable that carries no token (refused
  // for want of a user when authentication is on, a no-op when it is off).
  std::pair<Error, bool> AuthStatus() const;
  Error UserAdd() const;
  Error GrantRole() const;
  Error AuthEnable() const;

  // The token to attach; empty when authentication is not in use. Renews it when its check period
  // has passed or after Reset().
  Error GetTokenRenewed(std::string* token);
  // Forgets the current token, so the next GetTokenRenewed authenticates again.
  void Reset();
  // Whether GetTokenRenewed would answer now without a server exchange (no authentication, or a
  // token that is still fresh). Never waits: false while a renewal is under way.
  bool Fresh();
  // Runs done(error) once the token is fresh or its renewal failed with error: at once on the calling
  // thread when Fresh(), otherwise on the token's own thread after one renewal. done must not block;
  // it may start calls (their token step then finds the fresh token). Callbacks still waiting when
  // the object goes hear code 1.
  void RenewThen(std::function<void(const Error&)> done);

  // Marks the calling thread as one that must never wait for etcd, for the rest of its life.
  static void MarkMustNotWait();
  static bool MustNotWait();

  bool auth_enabled() const { return auth_enabled_; }
  int64_t checked_ttl() const { return checked_ttl_; }

  // 1 for a ttl of 5 seconds or less, else ttl / 3.
  static int64_t CheckedTtl(int ttl) { return ttl <= 5 ? 1 : ttl / 3; }

 private:
  // The renewal thread's queue; shared with the thread, which may outlive the object by the time it
  // takes to finish the callbacks it is running.
  struct Renewer {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;                                       // protected by mutex
    std::deque<std::function<void(const Error&)>> waiting;  // protected by mutex
  };
  static void RenewLoop(AuthToken* token, std::shared_ptr<Renewer> renewer);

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

  const std::shared_ptr<Renewer> renewer_ = std::make_shared<Renewer>();
  std::once_flag renewer_started_;
  std::thread renewer_thread_;  // started by the first RenewThen that has to wait
};

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
