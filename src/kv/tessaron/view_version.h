// ViewVersion: the holder of the cluster view version, one signed 64-bit counter stored as decimal
// text under "/tarn/qz/view/version". Init makes sure the key exists; UpdateViewVersion raises the
// stored value by one with a compare-and-put, so two masters never write the same successor.
//
// Thread safety: Init and GetViewVersion(int64_t*) keep no state and may run on any thread.
// UpdateViewVersion refreshes the cache view_version_ without a lock: callers in one process
// serialise their updates. set_client runs before any coordinator operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class ViewVersion {
 public:
  static ViewVersion& GetInstance();

  ViewVersion() = default;
  ViewVersion(const ViewVersion&) = delete;
  ViewVersion& operator=(const ViewVersion&) = delete;

  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }
  // The pause after a lost compare (200 ms); tests shorten it.
  void set_conflict_pause(std::chrono::milliseconds pause) { conflict_pause_ = pause; }

  // Creates the key with "0" when it is absent; 0 when the key exists afterwards, -1 on failure.
  int Init();
  // Reads the stored version (std::strtoll's reading of the text). -1 "view version key not exist!"
  // when the key is absent; the coordinator's error when the read fails.
  common::Error GetViewVersion(int64_t* version);
  // The cached version; 0 until UpdateViewVersion ran in this process.
  int64_t GetViewVersion() const { return view_version_; }
  // Raises the stored version by one: reads it, then puts its successor if the key still holds
  // exactly the text read, else reads and tries again after a pause, without limit: every lost
  // compare is another writer's raise. 13215 when the read fails; the commit's error when the commit
  // fails; 13216 for an answer of an unexpected shape.
  common::Error UpdateViewVersion();

 private:
  common::Error ReadVersion(std::string* text, int64_t* version);

  std::shared_ptr<common::coordinator::Client> client_;
  std::chrono::milliseconds conflict_pause_{200};
  int64_t view_version_ = 0;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
