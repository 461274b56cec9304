// The network layer's process-wide options read by the send and receive paths (g_net_option with the
// CRC settings) and the transport's message limits.
//
// Thread safety: g_net_option is written during process set-up, before polling threads run, and only
// read afterwards.
#pragma once

#include <cstdint>

#include "network/transport/yv_transport.h"

namespace quarn {
namespace tarn {
namespace network {

constexpr uint32_t kCrcMethodSample = 0;
constexpr uint32_t kCrcMethodFull = 1;

// Whether head_crc and data_crc are computed on send and checked on receive, and how data_crc is
// computed. Both ends of a connection must use the same settings.
struct CrcInfo {
  bool head_crc_enabled = false;
  bool data_crc_enabled = false;
  uint32_t method = kCrcMethodSample;  // kCrcMethodSample or kCrcMethodFull
};

struct NetOption {
  uint64_t timeout = 5000000;  // request time-out, microseconds
  uint32_t max_rndv_sge = 0;   // segments of a rendezvous message; 0: the transport's count
  CrcInfo crc_info;
};

extern NetOption g_net_option;

// GetTransInfo through the transport facade; -1 when there is no facade.
int GetTransportInfo(TransInfo* info);

}  // namespace network
}  // namespace tarn
}  // namespace quarn
