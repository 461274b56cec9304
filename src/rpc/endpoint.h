// IPv4 addresses and endpoints of the RPC runtime, with their text forms ("ip:port").
// Plain values; every function is thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace quarn {
namespace tarn {
namespace rpc {

using ip_t = struct in_addr;  // network byte order in s_addr

inline ip_t IP_ANY() {
  ip_t ip;
  ip.s_addr = INADDR_ANY;
  return ip;
}

// The 32-bit address as stored (network byte order), unchanged.
inline uint32_t ip2int(ip_t ip) { return ip.s_addr; }
inline ip_t int2ip(uint32_t v) {
  ip_t ip;
  ip.s_addr = v;
  return ip;
}

// Leading blanks are skipped, then a dotted IPv4 address as inet_pton reads it. 0 on success, -1
// otherwise (`*ip` unchanged).
int str2ip(const char* text, ip_t* ip);
std::string ip2str(ip_t ip);

struct EndPoint {
  EndPoint() : ip(IP_ANY()), port(0) {}
  EndPoint(ip_t ip_in, int port_in) : ip(ip_in), port(port_in) {}

  ip_t ip;
  int port;
};

inline bool operator==(const EndPoint& a, const EndPoint& b) {
  return a.ip.s_addr == b.ip.s_addr && a.port == b.port;
}
inline bool operator!=(const EndPoint& a, const EndPoint& b) { return !(a == b); }
inline bool operator<(const EndPoint& a, const EndPoint& b) {
  return a.ip.s_addr != b.ip.s_addr ? a.ip.s_addr < b.ip.s_addr : a.port < b.port;
}

// "ip:port".
std::string endpoint2str(const EndPoint& ep);
std::ostream& operator<<(std::ostream& os, const EndPoint& ep);

// "ip:port" with a dotted IPv4 address and a port in [0, 65535]; 0 on success, -1 otherwise.
int str2endpoint(const char* text, EndPoint* ep);
int str2endpoint(const char* ip_text, int port, EndPoint* ep);
// Like str2endpoint, but the host part may also be a host name (resolved to its first IPv4 address).
int hostname2endpoint(const char* text, EndPoint* ep);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
