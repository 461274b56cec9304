// The cluster view version; see view_version.h.
#include "kv/tessaron/view_version.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/write_outcome.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

// Keeps one counter in the coordinator and raises it by optimistic concurrency. A raise reads the
// stored text through ReadVersion, commits a put of the successor guarded by a compare on that
// text, and starts over when the compare is lost. The same read serves plain lookups, which leave
// the cached view_version_ alone. The coordinator client must be set before the key is created,
// read or raised, and exceptions from the futures come back as error values.
ViewVersion& ViewVersion::GetInstance() {
  static ViewVersion instance;
  return instance;
}

int ViewVersion::Init() {
  // At start-up, before the campaign (the write fence lets it pass): creates the key only when absent.
  try {
    std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
    if (!txn) {
      TARN_LOG(qz_logger, error) << "Tessaron init view version: the coordinator has no transactions";
      return -1;
    }
    // In etcd a key's version is 0 only while the key does not exist, so the put cannot overwrite
    // a counter that is already there.
    txn->If(coord::Compare(coord::Cmp::Version(keys::kViewVersion), "=", 0))
        .Then(coord::Op::OpPut(keys::kViewVersion, "0"));
    const coord::TxnResult result = txn->Commit().Get();
    if (result.error) {
      TARN_LOG(qz_logger, error) << "Tessaron init view version: " << keys::kViewVersion << ", value:" << 0
                                 << " failed, Error: code=" << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return -1;
    }
    // A compare that did not hold is no failure: the key was already there, so nothing is logged
    // and the result is still 0.
    if (result.succeeded) {
      TARN_LOG(qz_logger, debug) << "Tessaron init view version: " << keys::kViewVersion << ", value:" << 0
                                 << " success";
    }
    return 0;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Tessaron init view version exception: " << e.what();
    return -1;
  }
}

// Both outputs are written only after the key was found, so on an error the caller's values stay
// as they were. The text goes out beside the number because the two may differ in form: "007"
// gives 7, and "abc" gives 0 without an error.
common::Error ViewVersion::ReadVersion(std::string* text, int64_t* version) {
  coord::RangeResult result;
  try {
    result = client_->kv()->Get(ToBytes(keys::kViewVersion), {}).Get();
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get view version exception: " << e.what();
    return common::Error(-1, e.what());
  }
  if (result.error) {
    TARN_LOG(qz_logger, error) << "Get view version failed Error: code=" << result.error.Code()
                               << ", msg=" << result.error.Message();
    return common::Error(result.error.Code(), result.error.Message().c_str());
  }
  if (result.kvs.empty()) {
    TARN_LOG(qz_logger, error) << "View version key not exist, may init failed or be deleted by someone.";
    return common::Error(-1, "view version key not exist!");
  }
  *text = result.kvs.front().value.string();
  *version = std::strtoll(text->c_str(), nullptr, 10);
  TARN_LOG(qz_logger, debug) << "Get view version: " << *text;
  return common::Error();
}

common::Error ViewVersion::GetViewVersion(int64_t* version) {
  std::string text;
  return ReadVersion(&text, version);
}

common::Error ViewVersion::UpdateViewVersion() {
  for (;;) {
    std::string text;
    // The number read goes straight into the cache, so an attempt that fails later still leaves
    // the cache at the stored value it saw, such as 3 after a refused raise from 3 to 4.
    if (!ReadVersion(&text, &view_version_).Ok()) {
      return common::Error(error::kQzGetViewVersionFailed, "Tessaron get view version failed");
    }
    const int64_t next = view_version_ + 1;
    coord::TxnResult result;
    try {
      std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
      if (!txn)
        return common::Error(error::kQzUpdateViewVersionFailed, "the coordinator has no transactions");
      // Against the text as stored, not the number printed again: a value such as "041" would never
      // equal "41", and every attempt would be a conflict, retried for ever.
      txn->If(coord::Compare(coord::Cmp::Value(keys::kViewVersion), "=", ToBytes(text)))
          .Then(coord::Op::OpPut(keys::kViewVersion, ToBytes(std::to_string(next))));
      result = txn->Commit().Get();
    } catch (const std::exception& e) {
      TARN_LOG(qz_logger, error) << "Update view version to etcd exception: " << e.what();
      return common::Error(-1, e.what());
    }
    // Tested before the general error branch, since this answer is an error too but the put may
    // have taken effect.
    if (OutcomeUnknown(result.error.Code())) {
      // The key decides whether the raise went in: repeating it would find its own write and raise
      // the version once more for one change.
      const common::Error settled = SettleUnknownWrite(client_->kv(), keys::kViewVersion, std::to_string(next));
      if (!settled.Ok()) return settled;
      view_version_ = next;
      TARN_LOG(qz_logger, info) << "Update view version to etcd success, view version:" << next;
      return common::Error();
    }
    if (result.error) {
      TARN_LOG(qz_logger, error) << "Update view version to etcd txn failed, error code:"
                                 << result.error.Code() << ", msg=" << result.error.Message();
      return common::Error(result.error.Code(), result.error.Message().c_str());
    }
    if (result.succeeded) {
      // The then-branch holds a single put, so a committed answer must carry exactly one put
      // result; the size test also keeps front() off an empty list.
      if (result.responses.size() != 1 || !result.responses.front().HasPutResult()) {
        TARN_LOG(qz_logger, error) << "Update view version to etcd: unexpected answer with "
                                   << result.responses.size() << " results";
        return common::Error(error::kQzUpdateViewVersionFailed,
                             "unexpected answer to the view version update");
      }
      view_version_ = next;
      TARN_LOG(qz_logger, info) << "Update view version to etcd success, view version:" << next;
      return common::Error();
    }
    // Only a lost compare gets here. With "41" read and another writer storing "42" first, this
    // attempt changes nothing and the next one reads 42 and writes "43".
    TARN_LOG(qz_logger, warning) << "Update view version to etcd conflict, version:" << view_version_
                                 << ", will retry later";
    std::this_thread::sleep_for(conflict_pause_);
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
