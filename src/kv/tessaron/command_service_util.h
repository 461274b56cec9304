// The argument readers and answer builders that the console command members share (command_service*.cc
// only; not a public interface).
//
// Thread safety: plain functions without state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kv/tessaron/command_service.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace console_util {

// The value of `key` when the key is present with a non-empty value; null otherwise (an empty value
// counts as missing).
const std::string* Given(const CommandArgs& args, const char* key);

// Outcome of a numeric option's conversion: util::IsAllNumeric first, then the type's range.
enum class Number { kOk, kNotNumber, kOutOfRange };
Number ToInt32(const std::string& text, int32_t* value);
Number ToInt64(const std::string& text, int64_t* value);

// Every part between `separator`s, empty ones kept ("a,,b" has three, "" has one).
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator);

// {"code":<code>,"err_msg":<message>} in compact form.
std::string CodeMessageJson(int64_t code, const std::string& message);

}  // namespace console_util
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
