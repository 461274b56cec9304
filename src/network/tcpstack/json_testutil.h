// Parsing helpers for the JSON tests: a text parsed twice (count, then into exactly that many records),
// from a heap buffer of exactly its size so that a read past the end is caught under AddressSanitizer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "network/tcpstack/json.h"

namespace quarn::tarn::tcpstack::testutil {

struct ParsedJson {
  std::vector<char> buf;  // the text; string records point into it
  ssize_t rc = 0;         // records, or a USTK_JSON_PARSE_* result
  size_t end = 0;         // offset of the end position
  std::vector<ustk_json_val> values;
};

// Counting pass, then (when it succeeds) the filling pass with `flags`. The buffer is only as long as the
// text: the text is never NUL-terminated.
ParsedJson ParseJson(const std::string& text, uint32_t flags = USTK_JSON_PARSE_DECODE_IN_PLACE);

// The record types in order, written as short names ("[", "]", "{", "}", "name", "str", "num", "true",
// "false", "null").
std::vector<std::string> Types(const std::vector<ustk_json_val>& values);

// A writer callback that appends to a std::string (its cb_ctx).
int AppendToString(void* cb_ctx, const void* data, size_t size);

}  // namespace quarn::tarn::tcpstack::testutil
