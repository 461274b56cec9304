// The memory bound of a body's parse; see parse_cost.h.
#include "rpc/parse_cost.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;

// Costs in memory per element, above what this protobuf's layouts take, container growth included.
constexpr uint64_t kUnknownFieldBytes = 32;    // an UnknownField and its share of the vector
constexpr uint64_t kUnknownGroupBytes = 48;    // the field set an unknown group's field holds
constexpr uint64_t kRepeatedElementBytes = 16;  // a scalar element (packed ones: per wire byte)
constexpr uint64_t kSlotBytes = 16;             // a repeated message's or string's pointer
constexpr uint64_t kStringBytes = 48;           // a std::string and its allocation's overhead
constexpr int kMaxDepth = 100;                  // protobuf's default recursion limit
// A message type this process cannot build a prototype of.
constexpr uint64_t kUnknownObjectBytes = 1024;

uint64_t ObjectBytes(const Descriptor* type) {
  if (type == nullptr) return 0;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return prototype != nullptr ? prototype->SpaceUsedLong() : kUnknownObjectBytes;
}

bool Walk(const Descriptor* type, CodedInputStream* in, int depth, uint64_t* bytes);

// A length-delimited body of `length` bytes for `type` (a submessage): walked within its limit.
bool WalkNested(const Descriptor* type, uint32_t length, CodedInputStream* in, int depth, uint64_t* bytes) {
  const CodedInputStream::Limit limit = in->PushLimit(static_cast<int>(std::min<uint32_t>(length, INT32_MAX)));
  const bool walked = Walk(type, in, depth + 1, bytes) && in->BytesUntilLimit() == 0;
  in->PopLimit(limit);
  return walked;
}

// A field that lands among the unknown fields (no such field, or not the wire type declared).
bool WalkUnknown(uint32_t tag, CodedInputStream* in, int depth, uint64_t* bytes) {
  *bytes += kUnknownFieldBytes;
  switch (WireFormatLite::GetTagWireType(tag)) {
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
      uint32_t length = 0;
      if (!in->ReadVarint32(&length)) return false;
      *bytes += length + kStringBytes;
      return in->Skip(static_cast<int>(std::min<uint32_t>(length, INT32_MAX)));
    }
    case WireFormatLite::WIRETYPE_START_GROUP:
      // An unknown group keeps its fields as unknown fields of its own.
      *bytes += kUnknownGroupBytes;
      return Walk(nullptr, in, depth + 1, bytes) &&
             in->LastTagWas(WireFormatLite::MakeTag(WireFormatLite::GetTagFieldNumber(tag),
                                                    WireFormatLite::WIRETYPE_END_GROUP));
    default:
      return WireFormatLite::SkipField(in, tag);
  }
}

bool WalkKnown(const FieldDescriptor* field, uint32_t tag, CodedInputStream* in, int depth, uint64_t* bytes) {
  const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
  const bool repeated = field->is_repeated();
  if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    uint32_t length = 0;
    if (!in->ReadVarint32(&length)) return false;
    if (repeated) *bytes += kSlotBytes;
    return WalkNested(field->message_type(), length, in, depth, bytes);
  }
  if (field->type() == FieldDescriptor::TYPE_GROUP) {
    if (repeated) *bytes += kSlotBytes;
    return Walk(field->message_type(), in, depth + 1, bytes) &&
           in->LastTagWas(WireFormatLite::MakeTag(field->number(), WireFormatLite::WIRETYPE_END_GROUP));
  }
  if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
    uint32_t length = 0;
    if (!in->ReadVarint32(&length)) return false;
    if (field->type() == FieldDescriptor::TYPE_STRING || field->type() == FieldDescriptor::TYPE_BYTES) {
      *bytes += length + kStringBytes + (repeated ? kSlotBytes : 0);
    } else {
      *bytes += static_cast<uint64_t>(length) * kRepeatedElementBytes;  // packed: a byte or more each
    }
    return in->Skip(static_cast<int>(std::min<uint32_t>(length, INT32_MAX)));
  }
  if (repeated) *bytes += kRepeatedElementBytes;
  return WireFormatLite::SkipField(in, tag);
}

// Whether `wire` is how `field` may arrive: its own wire type, or packed for a repeated scalar.
bool Expected(const FieldDescriptor* field, WireFormatLite::WireType wire) {
  if (wire == WireFormat::WireTypeForFieldType(field->type())) return true;
  return field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// The fields of one message of `type` (null: the fields of an unknown group), up to the end of the
// input, the limit in force or an end-group tag.
bool Walk(const Descriptor* type, CodedInputStream* in, int depth, uint64_t* bytes) {
  if (depth > kMaxDepth) return false;
  *bytes += ObjectBytes(type);
  while (true) {
    const uint32_t tag = in->ReadTag();
    if (tag == 0) return true;  // the end, of the input or of the limit in force
    const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
    if (wire == WireFormatLite::WIRETYPE_END_GROUP) return true;
    const FieldDescriptor* field =
        type != nullptr ? type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag)) : nullptr;
    const bool walked = field != nullptr && Expected(field, wire) ? WalkKnown(field, tag, in, depth, bytes)
                                                                   : WalkUnknown(tag, in, depth, bytes);
    if (!walked) return false;
  }
}

}  // namespace

uint64_t ParsedBytesBound(const Descriptor* type, const IOBuf& body) {
  const uint64_t size = body.length();
  if (type == nullptr || size == 0) return size;
  IOBufAsZeroCopyInputStream stream(body);
  CodedInputStream in(&stream);
  in.SetTotalBytesLimit(INT32_MAX);
  uint64_t bytes = 0;
  if (!Walk(type, &in, 0, &bytes)) return size;
  return std::max(bytes, size);
}

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
