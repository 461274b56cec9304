// Text forms of IPv4 addresses and endpoints.
#include "rpc/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "rpc/string_util.h"

namespace quarn {
namespace tarn {
namespace rpc {

// Converts between text and IPv4 endpoints, each parser building on a stricter one.
// hostname2endpoint first tries str2endpoint, which splits off the port and hands the host to
// str2ip; the resolver is asked only when that fails. The public parsers write the caller's output
// after their checks pass, so a failed call leaves it as it was.
int str2ip(const char* text, ip_t* ip) {
  if (text == nullptr) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  ip_t parsed;
  if (inet_pton(AF_INET, text, &parsed) != 1) return -1;
  *ip = parsed;
  return 0;
}

std::string ip2str(ip_t ip) {
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &ip, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

std::string endpoint2str(const EndPoint& ep) { return ip2str(ep.ip) + ":" + std::to_string(ep.port); }

std::ostream& operator<<(std::ostream& os, const EndPoint& ep) { return os << endpoint2str(ep); }

namespace {

// Splits "host:port" at the last colon; false when the port is not a number in [0, 65535].
bool SplitHostPort(const char* text, std::string* host, int* port) {
  if (text == nullptr) return false;
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) return false;
  // The host is filled even when the port is then refused; both callers pass a local string.
  host->assign(text, colon - text);
  int value = 0;
  if (!StringToInt(colon + 1, &value) || value < 0 || value > 65535) return false;
  *port = value;
  return true;
}

}  // namespace

int str2endpoint(const char* ip_text, int port, EndPoint* ep) {
  if (port < 0 || port > 65535) return -1;
  ip_t ip;
  if (str2ip(ip_text, &ip) != 0) return -1;
  ep->ip = ip;
  ep->port = port;
  return 0;
}

int str2endpoint(const char* text, EndPoint* ep) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(text, &host, &port)) return -1;
  return str2endpoint(host.c_str(), port, ep);
}

int hostname2endpoint(const char* text, EndPoint* ep) {
  if (str2endpoint(text, ep) == 0) return 0;
  std::string host;
  int port = 0;
  // An empty host, as in ":80", is refused here and does not reach the resolver.
  if (!SplitHostPort(text, &host, &port) || host.empty()) return -1;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // Asking for AF_INET alone is what makes the cast of ai_addr to sockaddr_in valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // No service name is passed, so the port comes from the text and not from the result.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return -1;
  ep->ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  ep->port = port;
  freeaddrinfo(result);
  return 0;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
