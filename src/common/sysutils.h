// Small system functions shared by every module: the calling thread's kernel id, IPv4 address and
// port text conversions, address lists, the host name and the local address inside a subnet.
//
// Addresses are uint32 in network byte order (as in sockaddr_in::sin_addr.s_addr: 1.2.3.4 is
// 0x04030201 on x86-64); 0 means no address, and 0xFFFFFFFF (kNoLocalInAddr) is what the interface
// lookups return when no local address matches. Ports are uint16 in network byte order; 0 means no
// port. Parsing is lenient in the port and prefix parts (read as std::stoi reads a number); callers
// that need a strictly written setting check the text themselves.
//
// Thread safety: every function may be called from any thread. GetTid touches only thread-local
// state; the host facts are gathered once per process and subnet lookups are cached (see
// LocalAddressInfo).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sharded_map.h"

namespace quarn {
namespace tarn {
namespace common {
namespace sysutils {

// Kernel id of the calling thread. The system call runs once per thread; later calls return the
// cached value.
int GetTid();

}  // namespace sysutils

constexpr uint32_t kNoLocalInAddr = 0xFFFFFFFFu;

// Dotted text of an address ("0.0.0.0" for 0).
std::string InAddrToStr(uint32_t addr);
// "a.b.c.d:port", the port printed in host order.
std::string InAddrToStr(uint32_t addr, uint16_t port);

// The address of a dotted quad (leading white space skipped, nothing allowed behind it); 0 for an
// empty or invalid text.
uint32_t StrToInAddr(const std::string& text);
// "ip" or "ip:port": the address of the text before the first ':'. *port (required) gets the port
// read from the text behind it as std::stoi reads it ("80x" is 80); a port part without digits or
// outside 1..65535 leaves *port 0 and still returns the address.
uint32_t StrToInAddr(const std::string& text, uint16_t* port);
// Splits at every ',' and ';' (empty tokens count) and appends StrToInAddr(token, &port) of each
// token to *out. Returns 0.
int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out);

// "address/bits". The outputs (where given) start at address 0 and prefix length 32. False unless the
// text has exactly one '/'; then *address = StrToInAddr(text before it). The prefix is read as
// std::stoi reads it (false when that fails, the address already stored) and kept modulo 256: a
// prefix of 32 or more is the full mask. With `bits` null the prefix text is not examined.
bool ParseSubnetMask(const std::string& text, uint32_t* address, uint8_t* bits);

// One entry of the host's interface address list, as getifaddrs reports it.
struct InterfaceAddress {
  std::string name;
  int family = 0;        // AF_INET, AF_INET6, ...; 0 for an entry without an address
  uint32_t in_addr = 0;  // the IPv4 address when family is AF_INET
};

// Reads the interface address list; empty when it cannot be read.
using InterfaceLister = std::function<std::vector<InterfaceAddress>()>;
std::vector<InterfaceAddress> ReadSystemInterfaces();

// The first AF_INET entry of `interfaces` inside the subnet (address, bits), or kNoLocalInAddr.
// 127.0.0.1 is taken only when `address` is exactly 127.0.0.1. A prefix of 32 or more is the full
// mask, 0 the empty one.
uint32_t FindLocalInAddr(const std::vector<InterfaceAddress>& interfaces, uint32_t address, uint8_t bits);
// FindLocalInAddr over the system's list, read afresh on every call.
uint32_t GetLocalInAddr(uint32_t address, uint8_t bits);

// Host facts gathered once, and a cache of subnet lookups. Only successful lookups are cached and
// they are never refreshed: an address added or removed later is not seen. The process instance
// (Instance()) reads the system's interfaces; tests build their own over a fake list.
class LocalAddressInfo {
 public:
  explicit LocalAddressInfo(InterfaceLister lister);
  LocalAddressInfo(const LocalAddressInfo&) = delete;
  LocalAddressInfo& operator=(const LocalAddressInfo&) = delete;

  static LocalAddressInfo& Instance();

  // Empty (and host IP 0) when gethostname fails.
  const std::string& hostname() const { return hostname_; }
  const std::string& host_ip_str() const { return host_ip_str_; }
  // The first IPv4 interface address other than 127.0.0.1, or kNoLocalInAddr.
  uint32_t host_ip() const { return host_ip_; }

  uint32_t GetSubnetIP(uint32_t address, uint8_t bits);
  // "" for address 0 (without a lookup) and when nothing matches.
  std::string GetSubnetIPStr(uint32_t address, uint8_t bits);
  // The local address inside a subnet written as text ("10.0.0.0/8"); `fallback` when the text is
  // empty or malformed, but kNoLocalInAddr for a well-formed subnet without a matching interface.
  uint32_t GetSubnetIP(const std::string& subnet, uint32_t fallback);

 private:
  using SubnetKey = std::pair<uint32_t, uint8_t>;
  using SubnetValue = std::pair<uint32_t, std::string>;
  struct SubnetKeyHash {
    size_t operator()(const SubnetKey& k) const { return (static_cast<size_t>(k.first) << 8) | k.second; }
  };

  // Looks up (address, bits) and caches a hit; nullopt when nothing matches.
  std::optional<SubnetValue> Lookup(uint32_t address, uint8_t bits);

  // Constant after construction.
  const InterfaceLister lister_;
  std::string hostname_;
  std::string host_ip_str_;
  uint32_t host_ip_ = 0;

  // Internally synchronised; entries are only added.
  ShardedMap<SubnetKey, SubnetValue, SubnetKeyHash> subnet_cache_;
};

// The process instance's facts and lookups. The references stay valid until the process exits.
const std::string& GetHostname();
const std::string& GetHostIPStr();
uint32_t GetHostIP();
uint32_t GetSubnetIP(uint32_t address, uint8_t bits);
std::string GetSubnetIPStr(uint32_t address, uint8_t bits);
uint32_t GetSubnetIP(const std::string& subnet, uint32_t fallback);

}  // namespace common
}  // namespace tarn
}  // namespace quarn
