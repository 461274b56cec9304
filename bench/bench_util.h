// Pieces the benchmark programs share: a free port on loopback for a peer process to listen on,
// percentiles of measured latencies, a slice append that must not fail, and the machine's load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Appends `bytes` to a slice. A benchmark that could not build its input would time a shorter one, so a
// failed append ends the program.
template <typename Slice>
void MustAppend(Slice* slice, const std::string& bytes) {
  if (slice->append(bytes) == 0) return;
  std::fprintf(stderr, "could not append %zu bytes to a slice\n", bytes.size());
  std::abort();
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
