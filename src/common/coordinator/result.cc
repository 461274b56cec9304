// Status value, result records and the prefix range end of the coordinator API.
#include "common/coordinator/result.h"

#include <cstring>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {

namespace {
// Gives Error::Message() something to refer to when no text is held; the string lives for the
// whole process.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

// The code is kept even when the message is dropped, and a message given with code 0 is kept
// although the error still counts as success.
Error::Error(int code, const char* message) : code_(code) {
  if (message != nullptr && message[0] != '\0') message_ = std::make_shared<const std::string>(message);
}

Error::Error(const char* message) {
  if (message != nullptr && message[0] != '\0') {
    code_ = -1;
    message_ = std::make_shared<const std::string>(message);
  }
}

// The reference points into the shared text, so it must not be used after the last Error holding
// that text is cleared or destroyed.
const std::string& Error::Message() const { return message_ ? *message_ : EmptyText(); }

// The code alone decides whether the message is printed, so text held with code 0 stays hidden.
// Quotes inside the message are not escaped.
std::ostream& operator<<(std::ostream& os, const Error& error) {
  os << "{code: " << error.Code();
  if (error.Code() != 0) os << ", msg: \"" << error.Message() << "\"";
  return os << "}";
}

// Takes ownership of the raw pointer, which the caller must not delete. The other three
// constructors work the same way.
OpResult::OpResult(RangeResult* result) : holder_(std::make_shared<Holder>()) {
  holder_->result_case = kRange;
  holder_->range.reset(result);
}

OpResult::OpResult(PutResult* result) : holder_(std::make_shared<Holder>()) {
  holder_->result_case = kPut;
  holder_->put.reset(result);
}

OpResult::OpResult(DeleteRangeResult* result) : holder_(std::make_shared<Holder>()) {
  holder_->result_case = kDeleteRange;
  holder_->delete_range.reset(result);
}

OpResult::OpResult(TxnResult* result) : holder_(std::make_shared<Holder>()) {
  holder_->result_case = kTxn;
  holder_->txn.reset(result);
}

// The choice rests on the pointer held, not on result_case. The reference to a held record ends
// when that record is released and deleted, or when the last copy goes.
const RangeResult& OpResult::GetRangeResult() const {
  static const RangeResult kDefault;
  return HasRangeResult() ? *holder_->range : kDefault;
}

const PutResult& OpResult::GetPutResult() const {
  static const PutResult kDefault;
  return HasPutResult() ? *holder_->put : kDefault;
}

const DeleteRangeResult& OpResult::GetDeleteRangeResult() const {
  static const DeleteRangeResult kDefault;
  return HasDeleteRangeResult() ? *holder_->delete_range : kDefault;
}

const TxnResult& OpResult::GetTxnResult() const {
  static const TxnResult kDefault;
  return HasTxnResult() ? *holder_->txn : kDefault;
}

RangeResult* OpResult::ReleaseRangeResult() {
  if (!HasRangeResult()) return nullptr;
  // The holder is shared, so setting the case here makes every copy report kNone together with the
  // loss of the record.
  holder_->result_case = kNone;
  return holder_->range.release();
}

PutResult* OpResult::ReleasePutResult() {
  if (!HasPutResult()) return nullptr;
  holder_->result_case = kNone;
  return holder_->put.release();
}

DeleteRangeResult* OpResult::ReleaseDeleteRangeResult() {
  if (!HasDeleteRangeResult()) return nullptr;
  holder_->result_case = kNone;
  return holder_->delete_range.release();
}

TxnResult* OpResult::ReleaseTxnResult() {
  if (!HasTxnResult()) return nullptr;
  holder_->result_case = kNone;
  return holder_->txn.release();
}

// Both objects then use one holder, so a later Release*Result() through either empties both.
void OpResult::CopyFrom(const OpResult& other) {
  if (other.GetResultCase() == kNone) return;
  holder_ = other.holder_;
}

namespace op_util {

Slice<unsigned char> GetPrefix(const Slice<unsigned char>& key) {
  const unsigned char* bytes = key.data();
  // Trailing 0xFF bytes cannot be raised, so the scan skips them from the end. The index is signed
  // because an empty key starts at -1 and goes straight to the open end.
  for (int32_t i = key.size() - 1; i >= 0; --i) {
    if (bytes[i] == 0xFF) continue;
    // The key's buffer may be shared, so the byte is raised in a copy.
    auto buffer = std::make_shared<Slice<unsigned char>::Buffer>(bytes, bytes + key.size());
    (*buffer)[i] = static_cast<unsigned char>(bytes[i] + 1);
    // The length i + 1 cuts off the skipped bytes: for 61 62 FF, i is 1 and the slice shows 61 63.
    return Slice<unsigned char>::FromBuffer(std::move(buffer), 0, i + 1);
  }
  // The length must be given, since the constructor taking only text would stop at the zero byte
  // and give an empty slice.
  static const Slice<unsigned char> kOpenEnd("\0", 1);
  return kOpenEnd;
}

}  // namespace op_util

Slice<unsigned char> GetPrefixEnd(const Slice<unsigned char>& key) { return op_util::GetPrefix(key); }

}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
