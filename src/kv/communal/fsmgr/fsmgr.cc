// The file-system manager over the stream file-system client, and its factory; see fsmgr.h.
#include "kv/communal/fsmgr/fsmgr.h"

#include <cstdlib>
#include <mutex>

#include "common/error.h"
#include "common/initonce.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace fsmgr {

namespace {

std::mutex g_client_mu;

// Guarded by g_client_mu. The holder itself is never destroyed (no static destructor may run while a
// caller still reaches it); its client is stopped and released at exit by a handler that runs before
// the loggers the client's teardown writes to are gone (they are made first). Released rather than only
// stopped: a client left to the end of the process keeps its polling thread's queues for good.
std::shared_ptr<store::fc::StreamFSClient>& FsMgrClient() {
  static std::shared_ptr<store::fc::StreamFSClient>* client = [] {
    common_logger::get();
    streamfsclient_logger::get();
    auto* holder = new std::shared_ptr<store::fc::StreamFSClient>();
    std::atexit([] {
      std::shared_ptr<store::fc::StreamFSClient> current;
      {
        std::lock_guard<std::mutex> lock(g_client_mu);
        current.swap(FsMgrClient());
      }
      if (current != nullptr) current->UnInit();
    });
    return holder;
  }();
  return *client;
}

common::InitOnceFunctional& InitOnceOfClient() {
  static auto* once = new common::InitOnceFunctional(
      [] { return store::fc::StreamFSClient::GlobalInitOpt(); },
      [] {
        std::shared_ptr<store::fc::StreamFSClient> gone;
        {
          std::lock_guard<std::mutex> lock(g_client_mu);
          gone.swap(FsMgrClient());
        }
        // Stopped and freed here, outside the lock; a call in flight keeps its own reference.
        if (gone != nullptr) gone->UnInit();
      });
  return *once;
}

}  // namespace

FsMgrImpl::FsMgrImpl() {
  auto fresh = std::make_shared<store::fc::StreamFSClient>();
  std::lock_guard<std::mutex> lock(g_client_mu);
  FsMgrClient() = std::move(fresh);
}

std::shared_ptr<store::fc::StreamFSClient> FsMgrImpl::SharedClient() {
  std::lock_guard<std::mutex> lock(g_client_mu);
  return FsMgrClient();
}

int FsMgrImpl::Init() {
  const int r = InitOnceOfClient().Initialize();
  if (r != 0) return r;
  std::shared_ptr<store::fc::StreamFSClient> client = SharedClient();
  if (client == nullptr) return -error::kFscClientIsAlreadyReleased;
  return client->Init();
}

void FsMgrImpl::Shutdown() { InitOnceOfClient().Shutdown(); }

int FsMgrImpl::GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) {
  std::shared_ptr<store::fc::StreamFSClient> client = SharedClient();
  if (client == nullptr) return -error::kFscClientIsAlreadyReleased;
  return client->GetFSInfo(fs_name, info);
}

Factory* Factory::GetInstance() {
  // Never destroyed: managers held by static objects hand themselves back during static destruction.
  static Factory* instance = new Factory();
  return instance;
}

}  // namespace fsmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
