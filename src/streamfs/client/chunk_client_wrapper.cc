// The bridge maker and the chunk client's process-wide set-up; see chunk_client_wrapper.h.
#include "streamfs/client/chunk_client_wrapper.h"

#include <exception>
#include <mutex>

#include "common/configs.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

std::mutex g_maker_mu;
std::function<std::shared_ptr<ChunkClientWrapper>()>& Maker() {
  static auto* maker = new std::function<std::shared_ptr<ChunkClientWrapper>()>();
  return *maker;
}

}  // namespace

std::shared_ptr<ChunkClientWrapper> ChunkClientWrapper::CreateInstance() {
  std::function<std::shared_ptr<ChunkClientWrapper>()> maker;
  {
    std::lock_guard<std::mutex> lock(g_maker_mu);
    maker = Maker();
  }
  if (maker) {
    std::shared_ptr<ChunkClientWrapper> made = maker();
    if (made != nullptr) return made;
  }
  return std::make_shared<UnavailableChunkClientWrapper>();
}

void ChunkClientWrapper::SetInstanceMaker(std::function<std::shared_ptr<ChunkClientWrapper>()> maker) {
  std::lock_guard<std::mutex> lock(g_maker_mu);
  Maker() = std::move(maker);
}

void ChunkClientWrapper::GlobalInit(uint32_t /*n*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Configs global("global");
    common::Configs chunkclient("chunkclient");
    const std::string path = common::ProcessConfigPath();
    try {
      global.ReadConfFile(path);
      chunkclient.ReadConfFile(path);
    } catch (const std::exception& e) {
      // The defaults name a local file-system master; start-up goes on and says why.
      TARN_LOG(streamfsclient_logger, error) << "chunk client configuration not read from " << path
                                             << ", defaults kept: " << e.what();
      global = common::Configs("global");
      chunkclient = common::Configs("chunkclient");
    }
    store::cc::ChunkClientOptions::GetInstance()->Fill(global, chunkclient);
  });
}

void ChunkClientWrapper::GlobalFinit() {}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
