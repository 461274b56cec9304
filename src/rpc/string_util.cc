// Exact integer conversions and hexadecimal encoding.
#include "rpc/string_util.h"

#include <limits>
#include <type_traits>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Parses decimal text into integers through one template and turns bytes into hexadecimal text.
// The parser keeps a running verdict beside the value, so it can fail and still store what it
// read. The four public conversions differ only in the type they instantiate, and nothing is kept
// between calls.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

template <typename T>
bool ToInteger(std::string_view input, T* output) {
  bool valid = true;
  size_t i = 0;
  while (i < input.size() && IsSpace(input[i])) {
    valid = false;
    ++i;
  }
  bool negative = false;
  if (i < input.size() && (input[i] == '+' || input[i] == '-')) {
    negative = input[i] == '-';
    ++i;
  }
  // Refuses a minus for unsigned types before any digit is read, so even "-0" fails.
  if (negative && !std::is_signed<T>::value) {
    *output = 0;
    return false;
  }
  T value = 0;
  bool any_digit = false;
  for (; i < input.size(); ++i) {
    char c = input[i];
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    any_digit = true;
    T digit = static_cast<T>(c - '0');
    if (!negative) {
      // Checked before multiplying, because signed overflow is undefined. For int, 214748364
      // followed by 7 passes (2147483640 / 10 is 214748364), but 8 lowers the limit to 214748363
      // and stores the maximum.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        *output = std::numeric_limits<T>::max();
        return false;
      }
      value = value * 10 + digit;
    } else {
      // Negative values are built downwards, since the minimum has no positive counterpart.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        *output = std::numeric_limits<T>::min();
        return false;
      }
      value = value * 10 - digit;
    }
  }
  *output = value;
  // The digit check fails "" and "-", which leave `valid` true.
  return valid && any_digit;
}

}  // namespace

bool StringToInt(std::string_view input, int* output) { return ToInteger(input, output); }
bool StringToUint(std::string_view input, unsigned* output) { return ToInteger(input, output); }
bool StringToInt64(std::string_view input, int64_t* output) { return ToInteger(input, output); }
bool StringToUint64(std::string_view input, uint64_t* output) { return ToInteger(input, output); }

std::string HexEncode(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up cannot give a negative table index.
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return out;
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
