// Console printing of command results held as Boost.JSON values, in one of three forms chosen by a
// format word: "json" (the JSON text), "table" (a boxed table) or anything else (a compact line of
// values). Letter case of the format word is ignored.
//
// Failure: a JSON value of the wrong kind where an object, an int64 or a string is required makes
// Boost.JSON throw std::invalid_argument, and a bad double_format makes fmt throw its format error;
// both reach the caller, and what was already written stays written.
//
// Thread safety: no shared state beyond the constant default options; any thread may call.
#pragma once

#include <ostream>
#include <string_view>

#include <boost/json.hpp>

#include "common/console_table.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace util {

struct FormatPrintOptions {
  // fmt format applied to JSON doubles; empty means doubles print like every other value.
  std::string_view double_format = "{:.2f}";
};

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::object& obj,
                          const FormatPrintOptions& options);
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::object& obj);
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::array& arr,
                          const FormatPrintOptions& options);
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::array& arr);
// Prints {"err_code": error.Code(), "err_msg": error.Message()} in the object form.
std::ostream& FormatPrint(std::ostream& os, std::string_view format, const Error& error);

// A command result {"err_code": int64, "err_msg": string, "result": object or array}: "json" prints
// the whole object; otherwise a non-zero err_code is printed as an Error, then the result.
std::ostream& FormatPrintResult(std::ostream& os, std::string_view format, const boost::json::object& result,
                                const FormatPrintOptions& options);

// Three columns "#", "FIELD", "VALUE", one row per member.
std::ostream& PrintTable(std::ostream& os, const boost::json::object& obj, const FormatPrintOptions& options);
// One row per element (each must be an object); titles from the first element's keys. Columns are
// positional: later elements' keys are not compared with the titles.
std::ostream& PrintTable(std::ostream& os, const boost::json::array& arr, const FormatPrintOptions& options);
// Row 0: "#", then each key of `obj` with '-' and '_' turned into blanks, in upper case; centred.
void PrintTableHeader(const boost::json::object& obj, ConsoleTable* table);
// A string's characters, a formatted double, or any other value's compact JSON text.
void PrintTableCell(const boost::json::key_value_pair& kv, const FormatPrintOptions& options,
                    ConsoleString* cell);

}  // namespace util
}  // namespace common
}  // namespace tarn
}  // namespace quarn
