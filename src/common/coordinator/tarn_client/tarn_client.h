// TarnClient: the coordinator client of backend type "tarn", which keeps coordinator data in the
// key-value layer itself. It offers key-value operations (TarnKV) and key watches with cancel, list and
// notify (TarnWatch), both over one shared TarnServiceStub; it has no leases, locks, elections or
// transactions (those forwarders answer "Not Support", NewElection answers an empty pointer).
//
// Watch and notify callbacks run only inside Completion(n), on the caller's thread: a user of watches
// keeps calling it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/coordinator/tarn_client/tarn_stub.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

class TarnClient : public Client {
 public:
  explicit TarnClient(std::shared_ptr<TarnServiceStub> stub);
  ~TarnClient() override;

  std::shared_ptr<Election> NewElection(const std::string& name, int64_t lease) override;
  // Runs up to n queued watch and notify callbacks; how many ran.
  int Completion(int n) override;

  const std::shared_ptr<TarnServiceStub>& stub() const { return stub_; }

 private:
  std::shared_ptr<TarnServiceStub> stub_;
};

// The factory of backend "tarn": finds the leading master among `conf.endpoints`, loads the first slot
// view and starts the refresh. Empty when that fails (no leader within 1.1 times the request time-out:
// -13213 is logged) or when the named configuration file cannot be read.
std::shared_ptr<Client> NewClient(const ClientConf& conf);

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
