// Pieces the benchmark programs share: a free port on loopback for a peer process to listen on,
// percentiles of measured latencies, and the machine's load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quarn {
namespace tarn {
namespace bench {

// A port on 127.0.0.1 that nobody listens on right now.
inline uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The value below which `per_mille` thousandths of `sorted` (ascending) lie: the sample at
// size * per_mille / 1000, the last one at most; T{} for no sample.
template <typename T>
T Percentile(const std::vector<T>& sorted, size_t per_mille) {
  if (sorted.empty()) return T{};
  return sorted[std::min(sorted.size() - 1, sorted.size() * per_mille / 1000)];
}

// The load averages from /proc/loadavg, labelled: a figure of a loaded machine means little without them.
inline void PrintLoad(const char* when) {
  char line[128] = {0};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    if (std::fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
    std::fclose(f);
  }
  std::printf("load average %s: %s", when, line[0] != '\0' ? line : "unknown\n");
}

}  // namespace bench
}  // namespace tarn
}  // namespace quarn
