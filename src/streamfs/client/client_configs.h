// ClientConfigs: the stream file-system client's process-wide settings: the configuration object of
// module "streamfs_client" (sections [global], then [streamfs_client]; later ones win), read once from
// the process's configuration file, and the chunk client's options singleton for the three chunk-client
// fields the client reads (chunk-master RPC time-out, file-system master list, RDMA switch). The chunk
// client's teardown (GlobalFinit) frees its options record and a later use makes a new one, so
// `cc_options` looks the record up on every use instead of keeping a pointer that would dangle.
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

// The chunk client's current options record, looked up at each use.
struct ChunkClientOptionsRef {
  store::cc::ChunkClientOptions* operator->() const { return store::cc::ChunkClientOptions::GetInstance(); }
  store::cc::ChunkClientOptions& operator*() const { return *operator->(); }
};

class ClientConfigs {
 public:
  static ClientConfigs* GetInstance();

  ChunkClientOptionsRef cc_options;
  std::shared_ptr<common::Configs> configs;

 private:
  ClientConfigs();
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
