// Error: the result value of operations and completion callbacks across the servers and client
// libraries, and the functions that turn any code into a readable text.
//
// A code of 0 is success; every constructor stores a failure as the negative of the absolute value it
// is given, so Error(13212) and Error(-13212) are the same value. Texts come from the program's own
// table (error_codes.inc), from the RPC runtime's error names, or from the C library.
//
// Thread safety: an Error is a plain value and is not synchronised. Message() may fill a lazily built
// text on its first call although it is const, so a value must not be read on several threads while
// one of them may call Message() for the first time, assign to it or clear it. Independent copies may
// be used on different threads (they share an immutable text through an atomic reference count).
// The free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/ostream.h>

namespace quarn {
namespace tarn {
namespace error {

enum ErrorCode : int32_t {
  kErrorOK = 0,
#define TARN_ERROR_CODE(name, number, text) name = number,
#include "common/error_codes.inc"
#undef TARN_ERROR_CODE
};

// The table text of exactly `code`; "" when the table has no entry for it. No sign correction: a
// negative number is never found.
const char* GetErrorMessage(ErrorCode code);
// A text for any number, by its absolute value: "" for 0; the table text for the program's own codes;
// the RPC runtime's error name (1008 gives "ERPCTIMEDOUT"); otherwise the C library's text for that
// error number. The pointer stays valid until the process exits.
const char* GetErrorMessage(int code);
// True when |code| lies in 11000..13999 and is one of the program's own codes.
bool IsTarnError(int code);

}  // namespace error

namespace common {

// A code and an optional text. Two machine words: success values and bare codes allocate nothing
// until Message() is asked for. The text lives in a separately allocated holder owned by this value;
// copies get their own holder sharing the same string, so characters are never copied. Only Clear()
// changes a shared string: it must not run while a copy that shares the text is read on another thread.
// An explicitly given text, an empty one included, always wins over the table text.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean success
  Error(error::ErrorCode code) : code_(Negate(code)) {}  // NOLINT: codes convert implicitly
  explicit Error(int code) : code_(Negate(code)) {}
  // A null `text` gives an empty text; the holder is always created.
  Error(int code, const char* text);

  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error() { delete msg_; }

  static Error NoError() { return Error(0); }
  static Error NewError(error::ErrorCode code) { return Error(code); }
  static Error NewError(int code) { return Error(code); }
  static Error WithMessage(int code, const char* text) { return Error(code, text); }

  // Success; a text this value holds is emptied in place, so copies that share it read "" from then on
  // (their codes stay).
  void Clear();

  // "" for success; else the value's own text; else the text for the code, which is then kept in
  // this value, so later calls return the same pointer. Valid until this value is cleared, assigned
  // to or destroyed.
  const char* Message() const;
  bool Ok() const { return code_ == 0; }
  int32_t Code() const { return code_; }

 private:
  using Holder = std::shared_ptr<std::string>;

  // The most negative int has no positive counterpart and is kept as it is.
  static int32_t Negate(int code) { return code == INT32_MIN ? code : (code < 0 ? code : -code); }

  int32_t code_ = 0;
  // Never holds an empty shared pointer. Filled lazily by Message(), hence mutable.
  mutable Holder* msg_ = nullptr;
};

// "{code: -13212, message: \"current tessaron is not leader\"}"; the message part only when
// Message() is not empty. No newline.
std::ostream& operator<<(std::ostream& os, const Error& error);

}  // namespace common
}  // namespace tarn
}  // namespace quarn

// Global forms kept for callers outside the namespaces.
bool IsTarnError(int code);
const char* ErrorMessage(int code);

template <>
struct fmt::formatter<quarn::tarn::common::Error> : fmt::ostream_formatter {};
