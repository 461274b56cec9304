// Console printing of JSON results: JSON text, boxed tables and value lines.
#include "common/format_print.h"

#include <locale>
#include <string>

#include <fmt/format.h>

namespace quarn {
namespace tarn {
namespace common {
namespace util {

namespace {

// Uses the global locale of the moment. The two-argument std::toupper from <locale> takes a plain
// char, negative values included. It maps one char at a time, so the length stays the same.
std::string ToUpper(std::string_view text) {
  std::locale locale;
  std::string out(text);
  for (char& c : out) c = std::toupper(c, locale);
  return out;
}

bool FormatIs(std::string_view format, std::string_view word) { return ToUpper(format) == ToUpper(word); }

// Built on first use and kept until the program ends, so the reference stays valid for callers.
const FormatPrintOptions& DefaultOptions() {
  static const FormatPrintOptions s_default_options;
  return s_default_options;
}

// fmt::runtime is needed because the format is known only at run time; a bad one throws here
// instead of failing to compile. With "{:.2f}", 3.14159 gives "3.14".
std::string FormatDouble(double d, const FormatPrintOptions& options) {
  return fmt::format(fmt::runtime(options.double_format), d);
}

// A value of the value line: a double through double_format, anything else as JSON text.
std::string ValueText(const boost::json::value& v, const FormatPrintOptions& options) {
  // Only JSON doubles are formatted: the integer 3 stays "3" while 3.0 becomes "3.00". Strings
  // keep their JSON quotes here, unlike in a table cell.
  if (v.is_double() && !options.double_format.empty()) return FormatDouble(v.get_double(), options);
  return boost::json::serialize(v);
}

std::ostream& PrintValueLine(std::ostream& os, const boost::json::object& obj,
                             const FormatPrintOptions& options) {
  // {"a": 1, "b": "x", "c": 2.5} prints as 1, "x", 2.50 without the keys. An empty object prints
  // just the line end.
  bool first = true;
  for (const auto& kv : obj) {
    if (!first) os << ", ";
    first = false;
    os << ValueText(kv.value(), options);
  }
  return os << '\n';
}

}  // namespace

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::object& obj,
                          const FormatPrintOptions& options) {
  // Neither the options nor a line end apply to the JSON text.
  if (FormatIs(format, "json")) return os << boost::json::serialize(obj);
  if (FormatIs(format, "table")) return PrintTable(os, obj, options);
  return PrintValueLine(os, obj, options);
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::object& obj) {
  return FormatPrint(os, format, obj, DefaultOptions());
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::array& arr,
                          const FormatPrintOptions& options) {
  if (FormatIs(format, "json")) return os << boost::json::serialize(arr);
  if (FormatIs(format, "table")) return PrintTable(os, arr, options);
  // Objects get a line each, while other elements share one: [1, 2, 3] prints as 1, 2, 3 with no
  // line end.
  bool first = true;
  for (const boost::json::value& v : arr) {
    if (v.is_object()) {
      PrintValueLine(os, v.get_object(), options);
    } else {
      if (!first) os << ", ";
      // Plain elements are always JSON text; double_format reaches only doubles inside objects.
      os << boost::json::serialize(v);
    }
    first = false;
  }
  return os;
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const boost::json::array& arr) {
  return FormatPrint(os, format, arr, DefaultOptions());
}

std::ostream& FormatPrint(std::ostream& os, std::string_view format, const Error& error) {
  boost::json::object obj;
  obj["err_code"] = error.Code();
  obj["err_msg"] = error.Message();
  return FormatPrint(os, format, obj);
}

std::ostream& FormatPrintResult(std::ostream& os, std::string_view format, const boost::json::object& result,
                                const FormatPrintOptions& options) {
  // Returns before any member is looked at, so members of an unexpected kind can't throw in this
  // form.
  if (FormatIs(format, "json")) return os << boost::json::serialize(result);
  // A missing err_code counts as success, and a missing err_msg leaves the message empty.
  if (const boost::json::value* code = result.if_contains("err_code")) {
    int64_t err_code = code->as_int64();
    if (err_code != 0) {
      std::string msg;
      if (const boost::json::value* text = result.if_contains("err_msg")) {
        msg = std::string(text->as_string());
      }
      // No return after the error: a result that comes with it is still printed below. The error
      // goes through the overload with default options.
      FormatPrint(os, format, Error(static_cast<int>(err_code), msg.c_str()));
    }
  }
  // A result that is neither array nor object, such as null or a string, prints nothing.
  if (const boost::json::value* body = result.if_contains("result")) {
    if (body->is_array()) {
      FormatPrint(os, format, body->get_array(), options);
    } else if (body->is_object()) {
      FormatPrint(os, format, body->get_object(), options);
    }
  }
  return os;
}

void PrintTableCell(const boost::json::key_value_pair& kv, const FormatPrintOptions& options,
                    ConsoleString* cell) {
  const boost::json::value& v = kv.value();
  if (v.is_string()) {
    // Taken directly, since serializing would add quotes and escapes.
    cell->SetText(std::string_view(v.get_string()));
  } else if (v.is_double() && !options.double_format.empty()) {
    cell->SetText(FormatDouble(v.get_double(), options));
  } else {
    cell->SetText(boost::json::serialize(v));
  }
}

std::ostream& PrintTable(std::ostream& os, const boost::json::object& obj,
                         const FormatPrintOptions& options) {
  ConsoleTable table;
  ConsoleRow& header = table[0];
  header.SetAlignment(Alignment::kCentre);
  header[0] = "#";
  header[1] = "FIELD";
  header[2] = "VALUE";
  // Row 0 is the header, so `i` serves both as row index and as the number shown in column "#".
  size_t i = 1;
  for (const auto& kv : obj) {
    ConsoleRow& row = table[i];
    row[0].SetAlignment(Alignment::kRight) = std::to_string(i);
    row[1] = std::string_view(kv.key());
    PrintTableCell(kv, options, &row[2]);
    ++i;
  }
  return os << table;
}

void PrintTableHeader(const boost::json::object& obj, ConsoleTable* table) {
  ConsoleRow& header = (*table)[0];
  header.SetAlignment(Alignment::kCentre);
  header[0] = "#";
  // Column 0 holds "#", so the keys start at 1, as do the cells in the array form of PrintTable.
  size_t j = 1;
  for (const auto& kv : obj) {
    std::string title(kv.key());
    for (char& c : title) {
      // The key "err_code" gets the title "ERR CODE".
      if (c == '-' || c == '_') c = ' ';
    }
    header[j++] = ToUpper(title);
  }
}

std::ostream& PrintTable(std::ostream& os, const boost::json::array& arr, const FormatPrintOptions& options) {
  ConsoleTable table;
  // Prints nothing, not even a header. It must stand before front(), which needs a non-empty
  // array.
  if (arr.empty()) return os;
  PrintTableHeader(arr.front().as_object(), &table);
  for (const boost::json::value& element : arr) {
    // Throws for an element that isn't an object. The table is written only at the end, so nothing
    // has reached `os` by then.
    const boost::json::object& obj = element.as_object();
    // The header already takes row 0, so the first element gets index 1, which is also its number
    // in column "#".
    size_t index = table.row_count();
    ConsoleRow& row = table[index];
    row[0].SetAlignment(Alignment::kRight) = std::to_string(index);
    size_t j = 1;
    // Cells are filled by position: after a first element {"a": 1, "b": 2}, an element {"b": 3}
    // puts its 3 under "A".
    for (const auto& kv : obj) {
      ConsoleString& cell = row[j++];
      PrintTableCell(kv, options, &cell);
      const boost::json::value& v = kv.value();
      // Numbers are aligned right; strings, booleans, null and nested values keep the cell's own
      // alignment.
      if (v.is_int64() || v.is_uint64() || v.is_double()) cell.SetAlignment(Alignment::kRight);
    }
  }
  return os << table;
}

}  // namespace util
}  // namespace common
}  // namespace tarn
}  // namespace quarn
