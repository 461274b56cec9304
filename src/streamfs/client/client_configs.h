// ClientConfigs: the stream file-system client's process-wide settings: the configuration object of
// module "streamfs_client" (sections [global], then [streamfs_client]; later ones win), read once from
// the process's configuration file, and the chunk client's options singleton for the three chunk-client
// fields the client reads (chunk-master RPC time-out, file-system master list, RDMA switch).
//
// Thread safety: GetInstance constructs once under a static guard; afterwards values are only read.
#pragma once

#include <memory>

#include "common/configs.h"
#include "store/client/chunkclient/libchunkclient.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class ClientConfigs {
 public:
  static ClientConfigs* GetInstance();

  store::cc::ChunkClientOptions* cc_options = nullptr;  // not owned
  std::shared_ptr<common::Configs> configs;

 private:
  ClientConfigs();
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
