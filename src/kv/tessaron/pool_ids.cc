// Pool ids and the pool version from the coordinator; see pool_ids.h.
#include "kv/tessaron/pool_ids.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log/bytes_for_log.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/tessaron_common.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

constexpr char kBadValueMessage[] = "tessaron get data from coodinator exception.";

PoolRead Failed(PoolRead::Failure failure, int32_t code, std::string message) {
  PoolRead read;
  read.failure = failure;
  read.code = code;
  read.message = std::move(message);
  return read;
}

// An exception during the read and a value that is no number share one code and message; only
// detail tells them apart.
PoolRead BadValue(std::string detail) {
  PoolRead read = Failed(PoolRead::Failure::kBadValue, error::kQzTessaronGetWriteDataFromCoodinatorException,
                         kBadValueMessage);
  read.detail = std::move(detail);
  return read;
}

// A stored value that std::stoi would refuse (where it throws, this reads none), named for the log.
PoolRead NotANumber(const coord::KeyValue& pair) {
  return BadValue("stoi: " + common::BytesForLog(pair.key.string(), 64) + " holds no 32-bit number: '" +
                  common::BytesForLog(pair.value.string(), 64) + "'");
}

// One read of `key` (a prefix read when `prefix`); a failed read comes back in *failure.
bool ReadKeys(coord::KV* kv, const char* key, bool prefix, const char* absent_message,
              coord::RangeResult* result, PoolRead* failure) {
  // Both the request and the wait for its reply sit inside the try, so an exception from either
  // becomes a kBadValue result and does not reach the caller.
  try {
    *result = prefix ? kv->Get(ToBytes(key), {coord::OpOption::WithPrefix()}).Get()
                     : kv->Get(ToBytes(key), {}).Get();
  } catch (const std::exception& e) {
    *failure = BadValue(e.what());
    return false;
  }
  // Tested before the empty case, so that a failed read without keys is not reported as kAbsent.
  if (!result->error.Ok()) {
    *failure = Failed(PoolRead::Failure::kCoordinator, result->error.Code(), result->error.Message());
    return false;
  }
  if (result->kvs.empty()) {
    *failure = Failed(PoolRead::Failure::kAbsent, error::kQzNoPoolInfoInCoordinator, absent_message);
    return false;
  }
  // True means that result->kvs holds at least one pair, which ReadMetaPoolId relies on when it
  // takes front().
  return true;
}

}  // namespace

PoolRead ReadMetaPoolId(coord::KV* kv, int32_t* meta_pool_id) {
  coord::RangeResult result;
  PoolRead failure;
  if (!ReadKeys(kv, keys::kMetaPoolId, false, "No meta pool in coordinator.", &result, &failure)) {
    return failure;
  }
  const std::optional<int> id = StoiValue(result.kvs.front().value.string());
  // Tests whether a number was read, not its value: a stored 0 is accepted as an id.
  if (!id) return NotANumber(result.kvs.front());
  *meta_pool_id = *id;
  return PoolRead();
}

PoolRead ReadDataPools(coord::KV* kv, std::vector<int32_t>* data_pool_ids, int64_t* pool_version) {
  coord::RangeResult result;
  PoolRead failure;
  if (!ReadKeys(kv, keys::kDataPools, true, "No date pool in coordinator.", &result, &failure)) {
    return failure;
  }
  int64_t version = 0;
  // Ids are appended without clearing the vector first, and a bad value ends the read at once:
  // with the values 4, x, 6 the caller gets 4 and a kBadValue result, and *pool_version stays as
  // it was.
  for (const coord::KeyValue& pair : result.kvs) {
    const std::optional<int> id = StoiValue(pair.value.string());
    if (!id) return NotANumber(pair);
    data_pool_ids->push_back(*id);
    // Key order need not follow write order, so the maximum is kept: revisions 5, 9 and 7 give
    // version 9.
    if (pair.mod_revision > version) version = pair.mod_revision;
  }
  *pool_version = version;
  return PoolRead();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
