// etcd authentication set-up and the shared, lazily renewed token.
#include "common/coordinator/etcd/etcd_auth_token.h"

#include <chrono>
#include <mutex>
#include <strings.h>

#include "common/coordinator/etcd/etcd_util.h"
#include "common/perf_clock.h"
#include "etcd_rpc.grpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {

namespace {

// Server answers that decide control flow below, recognised by message text because the status
// code alone doesn't tell them apart here. A change of wording on the server would turn an
// expected answer into a failure.
constexpr const char kUserNameEmpty[] = "etcdserver: user name is empty";
constexpr const char kUserNameExists[] = "etcdserver: user name already exists";
constexpr const char kRootHasNoRootRole[] = "etcdserver: root user does not have root role";

// Compares the whole message without regard to case; a message with extra text around the expected
// words does not match.
bool MessageIs(const Error& error, const char* text) {
  return strcasecmp(error.Message().c_str(), text) == 0;
}

// Keeps the numeric gRPC code, so INVALID_ARGUMENT arrives as 3 and PERMISSION_DENIED as 7.
Error ToError(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error(static_cast<int>(status.error_code()), status.error_message());
}

// The deadline is an absolute point in time, so it must be set anew on each call's own context,
// just before sending.
void SetAuthDeadline(grpc::ClientContext* context) {
  context->set_deadline(std::chrono::system_clock::now() + util::kAuthCallTimeout);
}

int64_t NowNs() { return static_cast<int64_t>(PerfClock::FioNow()); }

}  // namespace

// user and pass are views into the caller's strings and are copied here, so the caller may free
// them afterwards. checked_ttl_ is the period of use, not the lifetime: a ttl of 300 gives 100
// seconds, a ttl of 5 gives 1. An empty user or password is just logged, since neither matters
// while authentication stays off.
AuthToken::AuthToken(std::shared_ptr<grpc::Channel> channel, const Options& options)
    : user_(options.user),
      pass_(options.pass),
      checked_ttl_(CheckedTtl(options.ttl)),
      channel_(std::move(channel)),
      enable_(options.enable) {
  if (user_.empty()) {
    TARN_LOG(coordinator_logger, warning) << "user.empty()";
  } else if (pass_.empty()) {
    TARN_LOG(coordinator_logger, warning) << "pass.empty()";
  }
  TARN_LOG(coordinator_logger, info) << "checked_ttl=" << checked_ttl_;
}

std::pair<Error, bool> AuthToken::AuthStatus() const {
  // An AuthDisable without a token: a cluster without authentication accepts it and has nothing to turn
  // off; one with authentication refuses it for want of a user.
  auto stub = etcdserverpb::Auth::NewStub(channel_);
  grpc::ClientContext context;
  SetAuthDeadline(&context);
  etcdserverpb::AuthDisableRequest request;
  etcdserverpb::AuthDisableResponse response;
  const grpc::Status status = stub->AuthDisable(&context, request, &response);
  TARN_LOG(coordinator_logger, info) << "auth disable finish. code:" << static_cast<int>(status.error_code())
                                     << " msg:" << status.error_message();
  // The second value means something only when the first holds no error; a failed probe also
  // carries false there.
  if (status.ok()) return {Error(), false};
  const Error error = ToError(status);
  if (MessageIs(error, kUserNameEmpty)) {
    TARN_LOG(coordinator_logger, info) << "etcd auth already enabled.";
    return {Error(), true};
  }
  // GetState(false) reads the connection state without starting a connection attempt, so logging
  // has no effect on the channel.
  TARN_LOG(coordinator_logger, error)
      << "auth disable error. code:" << error.Code() << " msg:" << error.Message()
      << " channel_state:" << static_cast<int>(channel_->GetState(false));
  return {error, false};
}

Error AuthToken::UserAdd() const {
  auto stub = etcdserverpb::Auth::NewStub(channel_);
  grpc::ClientContext context;
  SetAuthDeadline(&context);
  etcdserverpb::AuthUserAddRequest request;
  request.set_name(user_);
  request.set_password(pass_);
  etcdserverpb::AuthUserAddResponse response;
  return ToError(stub->UserAdd(&context, request, &response));
}

Error AuthToken::GrantRole() const {
  auto stub = etcdserverpb::Auth::NewStub(channel_);
  grpc::ClientContext context;
  SetAuthDeadline(&context);
  etcdserverpb::AuthUserGrantRoleRequest request;
  request.set_user(user_);
  request.set_role("root");
  etcdserverpb::AuthUserGrantRoleResponse response;
  return ToError(stub->UserGrantRole(&context, request, &response));
}

Error AuthToken::AuthEnable() const {
  auto stub = etcdserverpb::Auth::NewStub(channel_);
  grpc::ClientContext context;
  SetAuthDeadline(&context);
  etcdserverpb::AuthEnableRequest request;
  etcdserverpb::AuthEnableResponse response;
  return ToError(stub->AuthEnable(&context, request, &response));
}

// Probes first, then runs add user, grant role, enable, in that order, because the account has to
// exist with its role before authentication is switched on. Without enable_ the probe's answer is
// simply accepted. Several clients may run this sequence at once, so answers showing that another
// one got there first count as success.
Error AuthToken::EnableAuth() {
  // An earlier attempt may have set the flag and then failed, and the factory calls again after a
  // timeout, so each run starts from false.
  auth_enabled_ = false;
  const std::pair<Error, bool> status = AuthStatus();
  if (status.first) {
    TARN_LOG(coordinator_logger, error) << "auto status failed: err=" << status.first;
    return status.first;
  }
  if (status.second) {
    auth_enabled_ = true;
    TARN_LOG(coordinator_logger, info) << "cluster auth enabled.";
    return Error();
  }
  if (!enable_) {
    TARN_LOG(coordinator_logger, info) << "cluster auth disabled.";
    return Error();
  }
  // An account without a password would be open to anyone who can reach the cluster.
  if (pass_.empty()) {
    Error error(-1, "refusing to enable etcd authentication with an empty password");
    TARN_LOG(coordinator_logger, error) << "auth enable refused: err=" << error;
    return error;
  }
  auth_enabled_ = true;

  Error error = UserAdd();
  // An existing user is no obstacle: the sequence goes on to the role. The "user name is empty"
  // answer is the one the probe reads as "authentication on", so it means someone enabled it after
  // our probe, and the remaining steps are skipped.
  if (error && !MessageIs(error, kUserNameExists)) {
    if (MessageIs(error, kUserNameEmpty)) {
      TARN_LOG(coordinator_logger, debug) << "etcd auth already enabled.";
      return Error();
    }
    TARN_LOG(coordinator_logger, error) << "add user failed: err=" << error;
    return error;
  }
  error = GrantRole();
  if (error && !MessageIs(error, kRootHasNoRootRole)) {
    if (MessageIs(error, kUserNameEmpty)) {
      TARN_LOG(coordinator_logger, debug) << "etcd auth already enabled.";
      return Error();
    }
    TARN_LOG(coordinator_logger, error) << "grant user role failed: err=" << error;
    return error;
  }
  error = AuthEnable();
  if (error && !MessageIs(error, kUserNameEmpty)) {
    TARN_LOG(coordinator_logger, error) << "auth enable failed: err=" << error;
    return error;
  }
  TARN_LOG(coordinator_logger, info) << "etcd auth enabled.";
  return Error();
}

// Fast path under the shared lock, renewal under the exclusive one. The output is cleared first,
// so on error, or without authentication, the caller holds an empty string and not a leftover
// token.
Error AuthToken::GetTokenRenewed(std::string* token) {
  token->clear();
  if (!auth_enabled_) {
    TARN_LOG(coordinator_logger, debug) << "auth not enabled.";
    return Error();
  }
  {
    std::shared_lock<std::shared_mutex> lock(token_mutex_);
    if (!token_value_.empty() && NowNs() < expire_time_ns_) {
      TARN_LOG(coordinator_logger, debug) << "token not timeout yet.";
      *token = token_value_;
      return Error();
    }
  }
  std::unique_lock<std::shared_mutex> lock(token_mutex_);
  // The shared lock had to be released before taking this one, and another caller may have renewed
  // in between. Without this second check, ten callers meeting an expired token would run ten
  // exchanges one after the other.
  if (!token_value_.empty() && NowNs() < expire_time_ns_) {
    TARN_LOG(coordinator_logger, debug) << "token not timeout yet.";
    *token = token_value_;
    return Error();
  }
  // The exchange writes to a local string, so a failure leaves the stored token and its expiry as
  // they were and the next caller tries again.
  std::string fresh;
  Error error = util::RenewToken(channel_, user_, pass_, &fresh);
  if (error) {
    TARN_LOG(coordinator_logger, warning) << "renew auth failed: err=" << error;
    return error;
  }
  token_value_ = std::move(fresh);
  *token = token_value_;
  // Counted from the end of the exchange, in nanoseconds: a ttl of 300 gives 100 seconds, or
  // 100000000000 ns.
  expire_time_ns_ = NowNs() + checked_ttl_ * 1000000000LL;
  return Error();
}

namespace {

// One flag per thread and shared by all token objects; it starts as false and nothing here sets it
// back.
thread_local bool must_not_wait = false;

}  // namespace

void AuthToken::MarkMustNotWait() { must_not_wait = true; }

bool AuthToken::MustNotWait() { return must_not_wait; }

// Setting stop under the mutex keeps the renewal thread from missing it between its check and its
// wait. Joining keeps this object alive until that thread has finished with it.
AuthToken::~AuthToken() {
  {
    std::lock_guard<std::mutex> lock(renewer_->mutex);
    renewer_->stop = true;
  }
  renewer_->wake.notify_all();
  if (!renewer_thread_.joinable()) return;
  // The last owner may be a callback running on the renewal thread itself.
  if (renewer_thread_.get_id() == std::this_thread::get_id()) {
    renewer_thread_.detach();
  } else {
    renewer_thread_.join();
  }
}

bool AuthToken::Fresh() {
  if (!auth_enabled_) return true;
  // A renewal holds the lock for its whole exchange: not fresh, and not worth waiting for here.
  std::shared_lock<std::shared_mutex> lock(token_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return !token_value_.empty() && NowNs() < expire_time_ns_;
}

// The freshness check is just a shortcut: the token may expire right after it. Queued callbacks
// are run in batches, one renewal for the whole batch, so five waiting callers cost one exchange.
void AuthToken::RenewThen(std::function<void(const Error&)> done) {
  if (Fresh()) {
    done(Error());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(renewer_->mutex);
    if (!renewer_->stop) {
      renewer_->waiting.push_back(std::move(done));
      // A moved-from std::function has no specified content, so it is emptied explicitly; a
      // non-empty done below then means that the queue refused it.
      done = nullptr;
    }
  }
  if (done) {
    done(Error(1, "etcd client object is shutting down"));
    return;
  }
  // The thread starts with the first callback that has to wait. The callback is queued before the
  // wake-up, and the loop checks the queue before sleeping, so a notification sent before the
  // thread waits loses nothing.
  std::call_once(renewer_started_, [this] { renewer_thread_ = std::thread(RenewLoop, this, renewer_); });
  renewer_->wake.notify_one();
}

void AuthToken::RenewLoop(AuthToken* token, std::shared_ptr<Renewer> renewer) {
  while (true) {
    std::deque<std::function<void(const Error&)>> waiting;
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(renewer->mutex);
      renewer->wake.wait(lock, [&] { return renewer->stop || !renewer->waiting.empty(); });
      // Takes the whole queue in one step, so the mutex is free during the exchange and callbacks
      // can themselves call RenewThen.
      waiting.swap(renewer->waiting);
      stop = renewer->stop;
    }
    Error error(1, "etcd client object is shutting down");
    if (!stop) {
      std::string ignored;
      error = token->GetTokenRenewed(&ignored);
    }
    // The token object may go while these run (a callback may hold its last reference): from here
    // on only the shared queue is touched.
    for (auto& done : waiting) done(error);
    waiting.clear();
    if (stop) return;
    // Read through the shared queue, as the token may be gone by now. If callbacks were added
    // before stop was set, the loop goes round once more and answers them with code 1 without
    // touching the token.
    std::lock_guard<std::mutex> lock(renewer->mutex);
    if (renewer->stop && renewer->waiting.empty()) return;
  }
}

void AuthToken::Reset() {
  if (!auth_enabled_) return;
  std::unique_lock<std::shared_mutex> lock(token_mutex_);
  token_value_.clear();
  expire_time_ns_ = 0;
}

}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
