// String helpers of the RPC runtime: exact integer conversions and hexadecimal encoding.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {
namespace tarn {
namespace rpc {

// True only for an exact decimal integer: an optional "+" (or "-" for the signed forms) and one or
// more digits, nothing before or after, within the type's range. `*output` is always written: on
// failure it holds the best-effort value (leading white space skipped, the value of the longest run
// of leading digits, the type's bound on overflow, 0 for an empty text).
bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToInt64(std::string_view input, int64_t* output);
bool StringToUint64(std::string_view input, uint64_t* output);

// Two upper-case hexadecimal digits per byte, nothing between bytes.
std::string HexEncode(const void* bytes, size_t size);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
