// Parsing helpers for the JSON tests.
#include "network/tcpstack/json_testutil.h"

namespace quarn::tarn::tcpstack::testutil {

ParsedJson ParseJson(const std::string& text, uint32_t flags) {
  ParsedJson p;
  p.buf.assign(text.begin(), text.end());
  void* end = nullptr;
  // The counting pass leaves out in-place decoding, which would overwrite text the second pass
  // still has to read: a decoded newline, for one, is invalid inside a string.
  p.rc =
      ustk_json_parse(p.buf.data(), p.buf.size(), nullptr, 0, &end, flags & ~USTK_JSON_PARSE_DECODE_IN_PLACE);
  p.end = static_cast<size_t>(static_cast<char*>(end) - p.buf.data());
  // On failure values stays empty and end keeps the failing position.
  if (p.rc <= 0) return p;
  p.values.resize(static_cast<size_t>(p.rc));
  ssize_t again = ustk_json_parse(p.buf.data(), p.buf.size(), p.values.data(), p.values.size(), &end, flags);
  // A second pass that disagrees is reported through rc, so a caller's check on the count catches
  // it.
  if (again != p.rc) p.rc = again;
  p.end = static_cast<size_t>(static_cast<char*>(end) - p.buf.data());
  // The records point into p.buf: moving the result keeps them valid, while a copy's records still
  // point into the first buffer.
  return p;
}

std::vector<std::string> Types(const std::vector<ustk_json_val>& values) {
  std::vector<std::string> out;
  for (const ustk_json_val& v : values) {
    switch (v.type) {
      case USTK_JSON_VAL_ARRAY_BEGIN:
        out.push_back("[");
        break;
      case USTK_JSON_VAL_ARRAY_END:
        out.push_back("]");
        break;
      case USTK_JSON_VAL_OBJECT_BEGIN:
        out.push_back("{");
        break;
      case USTK_JSON_VAL_OBJECT_END:
        out.push_back("}");
        break;
      case USTK_JSON_VAL_NAME:
        out.push_back("name");
        break;
      case USTK_JSON_VAL_STRING:
        out.push_back("str");
        break;
      case USTK_JSON_VAL_NUMBER:
        out.push_back("num");
        break;
      case USTK_JSON_VAL_TRUE:
        out.push_back("true");
        break;
      case USTK_JSON_VAL_FALSE:
        out.push_back("false");
        break;
      case USTK_JSON_VAL_NULL:
        out.push_back("null");
        break;
      default:
        out.push_back("invalid");
        break;
    }
  }
  return out;
}

// Appends by size, so zero bytes are kept, and returns 0 every time.
int AppendToString(void* cb_ctx, const void* data, size_t size) {
  static_cast<std::string*>(cb_ctx)->append(static_cast<const char*>(data), size);
  return 0;
}

}  // namespace quarn::tarn::tcpstack::testutil
