// ParsedBytesBound: how much memory a message parsed from a body may take, found by walking the body's
// wire format against the message's descriptor without building anything. A body of many tiny fields
// (empty submessages, unknown fields, one-byte packed elements) parses to many times its own size, and
// compressed it costs its sender next to nothing; a server charges a request what it will take before
// parsing it, so that such a body is refused instead of allocated.
//
// The bound is generous (every occurrence counts a whole object, every field its share of a growing
// container) and never below the body's own size. A body that does not walk (truncated, bad tags,
// nested past protobuf's recursion limit) gets its own size: the parse that follows fails on it.
//
// Thread safety: a plain function over constant descriptors.
#pragma once

#include <cstdint>

#include <google/protobuf/descriptor.h>

#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace rpc {

uint64_t ParsedBytesBound(const google::protobuf::Descriptor* type, const IOBuf& body);

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
