// Small system functions: thread id, IPv4 address text, interface lookups.
#include "common/sysutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>

namespace quarn {
namespace tarn {
namespace common {
namespace sysutils {

namespace {
thread_local int t_cached_tid = 0;
}  // namespace

int GetTid() {
  if (t_cached_tid > 0) return t_cached_tid;
  t_cached_tid = static_cast<int>(syscall(SYS_gettid));
  return t_cached_tid;
}

}  // namespace sysutils

namespace {

// Splits at every character of `separators`; empty tokens count, and "" is one empty token.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find_first_of(separators, start);
    if (pos == std::string::npos) {
      tokens.push_back(text.substr(start));
      return tokens;
    }
    tokens.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Reads an int as std::stoi does: leading white space, an optional sign, decimal digits; anything
// behind the digits is ignored. False when there are no digits or the value is out of int's range.
bool ParseLeadingInt(const std::string& text, int* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{std::numeric_limits<int>::max()} + 1) return false;
  }
  if (i == digits) return false;
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  *value = static_cast<int>(v);
  return true;
}

uint32_t PrefixMask(uint8_t bits) {
  if (bits == 0) return 0;
  uint32_t host_order = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return htonl(host_order);
}

// A dotted quad after optional leading white space, with nothing behind it.
bool ParseInAddr(const std::string& text, uint32_t* addr) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  if (start == text.size()) return false;
  // Kept stricter than a plain inet_pton of the C string, which stops at a NUL byte: "10.0.0.1\0junk"
  // from a peer would pass as 10.0.0.1.
  if (text.find('\0', start) != std::string::npos) return false;
  struct in_addr in;
  in.s_addr = 0;
  if (inet_pton(AF_INET, text.c_str() + start, &in) != 1) return false;
  *addr = in.s_addr;
  return true;
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

std::string InAddrToStr(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {0};
  struct in_addr in;
  in.s_addr = addr;
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

std::string InAddrToStr(uint32_t addr, uint16_t port) {
  return InAddrToStr(addr) + ":" + std::to_string(ntohs(port));
}

uint32_t StrToInAddr(const std::string& text) {
  uint32_t addr = 0;
  return ParseInAddr(text, &addr) ? addr : 0;
}

uint32_t StrToInAddr(const std::string& text, uint16_t* port) {
  *port = 0;
  size_t colon = text.find(':');
  if (colon == std::string::npos) return StrToInAddr(text);
  const uint32_t addr = StrToInAddr(text.substr(0, colon));
  int value = 0;
  if (ParseLeadingInt(text.substr(colon + 1), &value) && value >= 1 && value <= 65535) {
    *port = htons(static_cast<uint16_t>(value));
  }
  return addr;
}

int StrToInAddrs(const std::string& text, std::vector<std::pair<uint32_t, uint16_t>>* out) {
  for (const std::string& token : Split(text, ",;")) {
    uint16_t port = 0;
    uint32_t addr = StrToInAddr(token, &port);
    out->emplace_back(addr, port);
  }
  return 0;
}

bool ParseSubnetMask(const std::string& text, uint32_t* address, uint8_t* bits) {
  if (address != nullptr) *address = 0;
  if (bits != nullptr) *bits = 32;
  std::vector<std::string> tokens = Split(text, "/");
  if (tokens.size() != 2) return false;
  if (address != nullptr) *address = StrToInAddr(tokens[0]);
  if (bits == nullptr) return true;
  int prefix = 0;
  if (!ParseLeadingInt(tokens[1], &prefix)) return false;
  *bits = static_cast<uint8_t>(prefix);
  return true;
}

std::vector<InterfaceAddress> ReadSystemInterfaces() {
  std::vector<InterfaceAddress> result;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name == nullptr ? "" : it->ifa_name;
    if (it->ifa_addr != nullptr) {
      entry.family = it->ifa_addr->sa_family;
      if (entry.family == AF_INET) {
        entry.in_addr = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
      }
    }
    result.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return result;
}

uint32_t FindLocalInAddr(const std::vector<InterfaceAddress>& interfaces, uint32_t address, uint8_t bits) {
  const uint32_t mask = PrefixMask(bits);
  for (const InterfaceAddress& entry : interfaces) {
    if (entry.family != AF_INET) continue;
    if ((entry.in_addr & mask) != (address & mask)) continue;
    // The loopback address matches wide subnets (0.0.0.0/0, 127.0.0.0/8) but is a local address
    // only for a caller that asks for it by name.
    if (entry.in_addr == kLoopback && address != kLoopback) continue;
    return entry.in_addr;
  }
  return kNoLocalInAddr;
}

uint32_t GetLocalInAddr(uint32_t address, uint8_t bits) {
  return FindLocalInAddr(ReadSystemInterfaces(), address, bits);
}

LocalAddressInfo::LocalAddressInfo(InterfaceLister lister) : lister_(std::move(lister)) {
  char buf[256] = {0};
  if (gethostname(buf, sizeof(buf) - 1) < 0) return;
  hostname_ = buf;
  host_ip_ = FindLocalInAddr(lister_(), 0, 0);
  host_ip_str_ = InAddrToStr(host_ip_);
}

LocalAddressInfo& LocalAddressInfo::Instance() {
  static LocalAddressInfo instance(&ReadSystemInterfaces);
  return instance;
}

std::optional<LocalAddressInfo::SubnetValue> LocalAddressInfo::Lookup(uint32_t address, uint8_t bits) {
  const SubnetKey key(address, bits);
  if (std::optional<SubnetValue> cached = subnet_cache_.Find(key)) return cached;
  // The interface list is read outside the shard lock: it is a system call and the lock spins.
  uint32_t found = FindLocalInAddr(lister_(), address, bits);
  if (found == kNoLocalInAddr) return std::nullopt;
  SubnetValue value(found, InAddrToStr(found));
  // A racing thread may have stored the key meanwhile; its entry stays and is returned.
  return subnet_cache_.GetOrInsert(key, [&value] { return value; });
}

uint32_t LocalAddressInfo::GetSubnetIP(uint32_t address, uint8_t bits) {
  std::optional<SubnetValue> v = Lookup(address, bits);
  return v ? v->first : kNoLocalInAddr;
}

std::string LocalAddressInfo::GetSubnetIPStr(uint32_t address, uint8_t bits) {
  if (address == 0) return "";
  std::optional<SubnetValue> v = Lookup(address, bits);
  return v ? v->second : "";
}

uint32_t LocalAddressInfo::GetSubnetIP(const std::string& subnet, uint32_t fallback) {
  if (subnet.empty()) return fallback;
  uint32_t address = 0;
  uint8_t bits = 32;
  if (!ParseSubnetMask(subnet, &address, &bits)) return fallback;
  return GetSubnetIP(address, bits);
}

const std::string& GetHostname() { return LocalAddressInfo::Instance().hostname(); }
const std::string& GetHostIPStr() { return LocalAddressInfo::Instance().host_ip_str(); }
uint32_t GetHostIP() { return LocalAddressInfo::Instance().host_ip(); }

uint32_t GetSubnetIP(uint32_t address, uint8_t bits) {
  return LocalAddressInfo::Instance().GetSubnetIP(address, bits);
}

std::string GetSubnetIPStr(uint32_t address, uint8_t bits) {
  return LocalAddressInfo::Instance().GetSubnetIPStr(address, bits);
}

uint32_t GetSubnetIP(const std::string& subnet, uint32_t fallback) {
  return LocalAddressInfo::Instance().GetSubnetIP(subnet, fallback);
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
