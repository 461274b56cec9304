// What a coordinator write answered with 11907 "outcome unknown" did: the coordinator lost track of
// the request after sending it, so it may or may not have been applied. A plain put or delete is
// settled by reading its key back; a compare-and-put is settled the same way, since repeating it
// would find its own write and report a conflict.
//
// Thread safety: free functions over the caller's client; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// The answer says the write may or may not have been applied (either sign of 11907).
bool OutcomeUnknown(int code);

// Reads `key` back after a write of unknown outcome: success when it holds `expected` (is absent for
// nullopt), else 11907 with a message that names the key and says whether it was not applied or could
// not be read. Both outcomes are logged.
common::Error SettleUnknownWrite(common::coordinator::KV* kv, const std::string& key,
                                 const std::optional<std::string>& expected);

// The answer to report for a put of `key` = `value` answered `answer`: itself unless it is 11907, then
// what SettleUnknownWrite finds (success, or 11907 naming the key).
common::coordinator::Error SettlePutAnswer(common::coordinator::KV* kv, const std::string& key,
                                           const std::string& value, const common::coordinator::Error& answer);

// The same for one transaction's writes (it went in whole or not at all): success when every key
// holds what it wrote, else 11907 naming the first key that does not. Logged once for the batch.
using WrittenKeys = std::vector<std::pair<std::string, std::optional<std::string>>>;
common::Error SettleUnknownWrites(common::coordinator::KV* kv, const WrittenKeys& written);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
