// Reply-header helpers of the master's services; see master_reply.h.
#include "kv/tessaron/proto/master_reply.h"

#include <arpa/inet.h>

#include <charconv>

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {

namespace {

// The octets of a dotted IPv4 address as the 32-bit value whose little-endian encoding (fixed32 on the
// wire) lists them in dotted order. Built arithmetically so that the wire form never depends on the
// host's byte order.
bool ParseAddr(const std::string& text, uint32_t* addr) {
  unsigned char octets[4];
  if (inet_pton(AF_INET, text.c_str(), octets) != 1) return false;
  *addr = static_cast<uint32_t>(octets[0]) | static_cast<uint32_t>(octets[1]) << 8 |
          static_cast<uint32_t>(octets[2]) << 16 | static_cast<uint32_t>(octets[3]) << 24;
  return true;
}

bool ParsePort(const std::string& text, int32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 1 || value > 65535) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool HostFromText(const std::string& text, slotmasterpb::Host* host) {
  const size_t colon = text.find(':');
  uint32_t addr = 0;
  int32_t port = 0;
  const bool addr_ok = ParseAddr(text.substr(0, colon), &addr);
  const bool port_ok = colon != std::string::npos && ParsePort(text.substr(colon + 1), &port);
  host->set_addr(addr_ok ? addr : 0);
  host->set_port(port_ok ? port : 0);
  return addr_ok && port_ok;
}

std::string HostToText(const slotmasterpb::Host& host) {
  const uint32_t addr = host.addr();
  std::string text;
  text.reserve(21);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string((addr >> (8 * i)) & 0xFF);
  }
  text += ':';
  text += std::to_string(static_cast<uint16_t>(host.port()));
  return text;
}

void SetError(int32_t code, const std::string& msg, slotmasterpb::ResponseHeader* header) {
  SetError(code, msg, header->mutable_err());
}

void SetError(int32_t code, const std::string& msg, slotmasterpb::Error* err) {
  if (code == error::kCoordWriteFenced || code == -error::kCoordWriteFenced) {
    err->set_code(kNotLeaderCode);
    err->set_msg(kNotLeaderMsg);
    return;
  }
  err->set_code(code);
  err->set_msg(msg);
}

void RefuseNotLeader(const std::string& leader_addr, slotmasterpb::ResponseHeader* header) {
  RefuseNotLeaderUnnamed(header);
  HostFromText(leader_addr, header->mutable_new_leader());
}

void RefuseNotLeaderUnnamed(slotmasterpb::ResponseHeader* header) {
  SetError(kNotLeaderCode, kNotLeaderMsg, header);
}

}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
