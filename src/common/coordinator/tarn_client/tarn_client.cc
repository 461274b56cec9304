// The native coordinator client and its factory.
#include "common/coordinator/tarn_client/tarn_client.h"

#include "common/coordinator/tarn_client/tarn_kv.h"
#include "common/coordinator/tarn_client/tarn_watch.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

TarnClient::TarnClient(std::shared_ptr<TarnServiceStub> stub) : stub_(std::move(stub)) {
  kv_ = std::make_unique<TarnKV>(stub_);
  watcher_ = std::make_unique<TarnWatch>(stub_);
}

TarnClient::~TarnClient() {
  TARN_LOG(indexclient_logger, info) << "Destroy TarnClient Instance!";
  // The watcher goes first: it closes its streams while the stub still runs.
  watcher_.reset();
  kv_.reset();
  stub_.reset();
}

std::shared_ptr<Election> TarnClient::NewElection(const std::string& /*name*/, int64_t /*lease*/) { return nullptr; }

int TarnClient::Completion(int n) { return stub_->Completion(n); }

std::shared_ptr<Client> NewClient(const ClientConf& conf) {
  auto stub = std::make_shared<TarnServiceStub>();
  const ::quarn::tarn::common::Error err = stub->Init(conf.endpoints);
  if (!err.Ok()) {
    TARN_LOG(indexclient_logger, error) << "fail to init stub, error=" << err.Code() << " , message=" << err.Message();
    return nullptr;
  }
  return std::make_shared<TarnClient>(std::move(stub));
}

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
