// The pool ids that slot servers and GC servers ask the master for, read straight from the
// coordinator: the metadata pool ("/tarn/qz/meta_pool_id") and the data pools (every key under
// "/tarn/qz/data_pool/") with the pool version, the largest modification revision among the data-pool
// keys, so that the version grows whenever any data-pool key is written again. The cluster query and
// the slot-server registration read them through these functions alone.
//
// Failures come back as a PoolRead, with the reply code the peers see (not negated) and which step
// failed, so that each caller logs in its own words. Stored values are not trusted: a value that is not
// a number (std::stoi's reading) fails the read.
//
// Thread safety: plain functions; each waits for its coordinator requests on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/coordinator/client.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

struct PoolRead {
  enum class Failure : int {
    kNone = 0,
    kCoordinator,  // the coordinator failed the read: its code and message
    kAbsent,       // no such key: 13223 with the caller's text
    kBadValue,     // a value that is not a 32-bit number, or an exception while waiting: 13207
  };
  Failure failure = Failure::kNone;
  int32_t code = 0;
  std::string message;
  // kBadValue: what went wrong, for the log (the exception's text, or the key and the value, bounded).
  std::string detail;

  bool ok() const { return failure == Failure::kNone; }
};

// The metadata pool id into *meta_pool_id (left alone on failure). kAbsent: 13223 "No meta pool in
// coordinator.".
PoolRead ReadMetaPoolId(common::coordinator::KV* kv, int32_t* meta_pool_id);

// The data pool ids in key order and the pool version. On failure the outputs hold what was read before
// it. kAbsent: 13223 "No date pool in coordinator.".
PoolRead ReadDataPools(common::coordinator::KV* kv, std::vector<int32_t>* data_pool_ids,
                       int64_t* pool_version);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
