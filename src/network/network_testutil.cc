// Helpers shared by the network layer's tests.
#include "network/network_testutil.h"

#include <thread>

namespace quarn {
namespace tarn {
namespace network {
namespace testutil {

std::string MakeHeader(uint8_t type, uint32_t header_len, uint32_t data_len) {
  std::string s(header_len, '\0');
  Message* m = HeaderOf(s);
  m->magic = kMessageMagic;
  m->version = kMessageVersion;
  m->type = type;
  m->SetHeaderLength(header_len);
  m->data_len = data_len;
  return s;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

void RunOnThread(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

}  // namespace testutil
}  // namespace network
}  // namespace tarn
}  // namespace quarn
