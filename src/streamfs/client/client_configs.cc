// The stream file-system client's settings; see client_configs.h.
#include "streamfs/client/client_configs.h"

#include <exception>

#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

ClientConfigs* ClientConfigs::GetInstance() {
  // Never freed: readers on any thread may outlive static destruction order.
  static ClientConfigs* instance = new ClientConfigs();
  return instance;
}

ClientConfigs::ClientConfigs() : configs(std::make_shared<common::Configs>("streamfs_client")) {
  // The process's configuration file (the one TARN_CONF or --conf names), like every other reader; a
  // file that cannot be read or a bad value leaves the defaults and says why.
  try {
    configs->ReadConfFile(common::ProcessConfigPath());
  } catch (const std::exception& e) {
    TARN_LOG(streamfsclient_logger, error) << "streamfs_client configuration not read, defaults kept: "
                                           << e.what();
    configs = std::make_shared<common::Configs>("streamfs_client");
  }
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
