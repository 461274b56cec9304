// The process-wide options and the transport's limits.
#include "network/network.h"

#include "network/common.h"

namespace quarn {
namespace tarn {
namespace network {

NetOption g_net_option;

int GetTransportInfo(TransInfo* info) {
  TransportInterface* t = TransportInterface::Get();
  return t == nullptr ? -1 : t->GetTransInfo(info);
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
