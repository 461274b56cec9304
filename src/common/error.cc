// Error values, the program's error text table and the cache of C library error texts.
#include "common/error.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <google/protobuf/descriptor.h>

#include "common/sharded_map.h"
#include "errno.pb.h"

namespace quarn {
namespace tarn {
namespace error {

namespace {

struct TableEntry {
  int32_t code;
  const char* text;
};

// Sorted by code (the list is written in ascending order); read-only and lock-free. Being a constant
// array it is usable from any static initialiser, before or after main.
constexpr TableEntry kErrorMessageTable[] = {
#define TARN_ERROR_CODE(name, number, text) {number, text},
#include "common/error_codes.inc"
#undef TARN_ERROR_CODE
};

constexpr bool TableIsSorted() {
  for (size_t i = 1; i < sizeof(kErrorMessageTable) / sizeof(kErrorMessageTable[0]); ++i) {
    if (kErrorMessageTable[i - 1].code >= kErrorMessageTable[i].code) return false;
  }
  return true;
}
static_assert(TableIsSorted(), "error codes must be listed in strictly ascending order");
static_assert(sizeof(kErrorMessageTable) / sizeof(kErrorMessageTable[0]) == 447, "447 error codes");

const TableEntry* FindEntry(int32_t code) {
  const TableEntry* end = std::end(kErrorMessageTable);
  const TableEntry* it = std::lower_bound(std::begin(kErrorMessageTable), end, code,
                                          [](const TableEntry& e, int32_t c) { return e.code < c; });
  return (it != end && it->code == code) ? it : nullptr;
}

constexpr int32_t kTarnErrorMin = 11000;
constexpr int32_t kTarnErrorMax = 13999;

// |code| as a non-negative 64-bit number, so that the most negative int has one.
int64_t Magnitude(int code) { return code < 0 ? -static_cast<int64_t>(code) : code; }

// C library texts, one per number, built on first use. The strings are never removed or moved, so a
// text handed out once stays valid; the cache is deliberately never destroyed, so that code running
// during process exit (static destructors, late log statements) still finds its texts.
using ErrnoTextCache = common::ShardedMap<int64_t, std::unique_ptr<const std::string>>;

ErrnoTextCache& GetErrnoTextCache() {
  static ErrnoTextCache* cache = new ErrnoTextCache();
  return *cache;
}

const char* CachedErrnoText(int64_t m) {
  return GetErrnoTextCache().GetOrInsert(
      m,
      [m] {
        int number = m > INT32_MAX ? INT32_MIN : static_cast<int>(m);
        return std::make_unique<const std::string>(std::generic_category().message(number));
      },
      [](const std::unique_ptr<const std::string>& text) { return text->c_str(); });
}

}  // namespace

const char* GetErrorMessage(ErrorCode code) {
  const TableEntry* entry = FindEntry(code);
  return entry == nullptr ? "" : entry->text;
}

bool IsTarnError(int code) {
  int64_t m = Magnitude(code);
  if (m < kTarnErrorMin || m > kTarnErrorMax) return false;
  return FindEntry(static_cast<int32_t>(m)) != nullptr;
}

const char* GetErrorMessage(int code) {
  if (code == 0) return "";
  int64_t m = Magnitude(code);
  if (IsTarnError(code)) return FindEntry(static_cast<int32_t>(m))->text;
  if (m <= INT32_MAX && rpc::Errno_IsValid(static_cast<int>(m))) {
    // Descriptor names live as long as the generated pool, i.e. until the process ends.
    const google::protobuf::EnumValueDescriptor* value =
        rpc::Errno_descriptor()->FindValueByNumber(static_cast<int>(m));
    if (value != nullptr) return value->name().c_str();
  }
  return CachedErrnoText(m);
}

}  // namespace error

namespace common {

Error::Error(int code, const char* text)
    : code_(Negate(code)),
      msg_(new Holder(std::make_shared<std::string>(text == nullptr ? "" : text))) {}

Error::Error(const Error& other) : code_(other.code_), msg_(other.msg_ ? new Holder(*other.msg_) : nullptr) {}

Error::Error(Error&& other) noexcept : code_(other.code_), msg_(other.msg_) {
  other.code_ = 0;
  other.msg_ = nullptr;
}

Error& Error::operator=(const Error& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (other.msg_ == nullptr) {
    delete msg_;
    msg_ = nullptr;
  } else if (msg_ != nullptr) {
    *msg_ = *other.msg_;
  } else {
    msg_ = new Holder(*other.msg_);
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this == &other) return *this;
  delete msg_;
  code_ = other.code_;
  msg_ = other.msg_;
  other.code_ = 0;
  other.msg_ = nullptr;
  return *this;
}

void Error::Clear() {
  code_ = 0;
  if (msg_ != nullptr) (*msg_)->clear();
}

const char* Error::Message() const {
  if (code_ == 0) return "";
  if (msg_ == nullptr) {
    msg_ = new Holder(std::make_shared<std::string>(error::GetErrorMessage(static_cast<int>(code_))));
  }
  return (*msg_)->c_str();
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  os << "{code: " << error.Code();
  const char* message = error.Message();
  if (*message != '\0') os << ", message: \"" << message << '"';
  return os << '}';
}

}  // namespace common
}  // namespace tarn
}  // namespace quarn

bool IsTarnError(int code) { return quarn::tarn::error::IsTarnError(code); }

const char* ErrorMessage(int code) { return quarn::tarn::error::GetErrorMessage(code); }
