// BytesForLog: bytes that come from callers or peers (keys, attachments, texts), written so that they
// cannot forge or break a log line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace quarn {
namespace tarn {
namespace common {

// The first `max_bytes` bytes of `bytes` with printable ASCII kept, '\\' doubled and every other byte
// as \xNN; longer texts end in "...(<n> bytes)".
inline std::string BytesForLog(std::string_view bytes, size_t max_bytes = 256) {
  const size_t shown = bytes.size() < max_bytes ? bytes.size() : max_bytes;
  std::string text;
  text.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      text += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      text += hex;
    }
  }
  if (bytes.size() > max_bytes) text += "...(" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn
