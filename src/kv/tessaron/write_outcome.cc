// Settling coordinator writes of unknown outcome; see write_outcome.h.
#include "kv/tessaron/write_outcome.h"

#include <cstdlib>
#include <exception>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/tessaron_common.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

// Decides what became of a write whose answer left its outcome open, by reading the keys back and
// comparing them with what the write should have left. The single-key and put forms both end in
// SettleUnknownWrites, which gives success only if every key matches. The sign of a code is
// ignored, because common::Error reports as negative a code that coord::Error holds as positive.
bool OutcomeUnknown(int code) { return std::abs(code) == error::kCoordOutcomeUnknown; }

common::Error SettleUnknownWrite(coord::KV* kv, const std::string& key, const std::optional<std::string>& expected) {
  return SettleUnknownWrites(kv, {{key, expected}});
}

// A known answer, success or failure, passes through without a read; only an unknown one is
// replaced by what the read-back shows.
coord::Error SettlePutAnswer(coord::KV* kv, const std::string& key, const std::string& value,
                             const coord::Error& answer) {
  if (!OutcomeUnknown(answer.Code())) return answer;
  const common::Error settled = SettleUnknownWrite(kv, key, value);
  return settled.Ok() ? coord::Error() : coord::Error(settled.Code(), settled.Message());
}

common::Error SettleUnknownWrites(coord::KV* kv, const WrittenKeys& written) {
  std::string failure;
  const std::string* missing = nullptr;
  for (const auto& [key, expected] : written) {
    try {
      const coord::RangeResult read = kv->Get(ToBytes(key), {}).Get();
      if (!read.error.Ok()) {
        // An absent key reads as nullopt, so an expected nullopt confirms a delete, while a key
        // holding an empty string does not match it.
        failure = "code " + std::to_string(read.error.Code()) + " " + read.error.Message();
      } else if ((read.kvs.empty() ? std::nullopt : std::optional<std::string>(read.kvs.front().value.string())) !=
                 expected) {
        missing = &key;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed read names its key through the same pointer as a mismatch; whether failure is empty
    // tells the two apart in the message.
    if (!failure.empty() && missing == nullptr) missing = &key;
    if (missing != nullptr) break;
  }
  const std::string first = written.empty() ? std::string() : written.front().first;
  const std::string keys_text = written.size() > 1 ? first + " and " + std::to_string(written.size() - 1) + " more" : first;
  if (missing == nullptr) {
    TARN_LOG(qz_logger, warning) << "write of key: " << keys_text << " had an unknown outcome, read back: applied";
    return common::Error();
  }
  const std::string text = "write of key " + *missing + " had an unknown outcome and " +
                           (failure.empty() ? "was not applied" : "could not be read back: " + failure);
  TARN_LOG(qz_logger, error) << text;
  // Both cases keep the unknown-outcome code, so a caller testing it with OutcomeUnknown still
  // recognises it.
  return common::Error(error::kCoordOutcomeUnknown, text.c_str());
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
