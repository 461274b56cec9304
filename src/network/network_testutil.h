// Helpers shared by the network layer's tests.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "network/messages/message.h"

namespace quarn {
namespace tarn {
namespace network {
namespace testutil {

// A zero-filled header segment of `header_len` bytes stamped as a sender does: magic, version 2, type,
// header_len and data_len.
std::string MakeHeader(uint8_t type, uint32_t header_len, uint32_t data_len);
inline Message* HeaderOf(std::string& segment) { return reinterpret_cast<Message*>(&segment[0]); }
inline iovec IovOf(std::string& s) { return iovec{&s[0], s.size()}; }
// n bytes with byte i = i & 0xff.
std::string Pattern(size_t n);
// Runs f on a new thread and waits for it (and its thread-exit clean-up) to end.
void RunOnThread(const std::function<void()>& f);

}  // namespace testutil
}  // namespace network
}  // namespace tarn
}  // namespace quarn
