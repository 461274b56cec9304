// CoClientOP: the base of every coroutine that carries out one operation of the stream file-system
// client (mount, namespace and file operations). A derived class supplies one attempt (Entry); the base
// runs it in a retry loop that stops at once when the client is dead (12537), refreshes the mounted file
// system's map before the next attempt when a metadata server found it stale (12607, 12613, 12615),
// retries the transient codes after a pause, gives up after MaxRetries failed attempts (0: no limit)
// and reports the final result through Done.
//
// It also seals or queries the unsealed chunks of an inode in parallel, one child coroutine per chunk.
// Those collect every child before they return, so no child outlives the records it writes into.
//
// Thread safety: runs on the client's polling thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/coroutine.h"
#include "streamfs/client/chunk_client_wrapper.h"
#include "streamfs/client/filesystem.h"
#include "streamfs/client/records.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

class Client;

using err_t = int32_t;

class CoClientOP : public common::coroutine::CoroutineBase {
 public:
  // `client` is the owning instance (its dead flag is tested before each attempt); `map_fs` the file
  // system whose map a stale answer refreshes (may be empty).
  CoClientOP(std::shared_ptr<Client> client, std::weak_ptr<FileSystem> map_fs);
  ~CoClientOP() override;

  int CoEntry(std::weak_ptr<CoroutineBase> self) override;

  virtual err_t Entry(std::weak_ptr<CoroutineBase> self) = 0;
  virtual err_t Done(err_t result) { return result; }
  virtual uint64_t WantMapVer() { return 0; }
  virtual uint32_t RetryPeriodMs();
  virtual uint32_t MaxRetries();
  virtual void OnReachedMaxRetry(err_t /*result*/) {}

  static bool NeedUpdateMapAndRetry(err_t result);
  // (pause in ms, retry?)
  std::pair<uint32_t, bool> NeedRetry(err_t result);

  err_t SubmitUpdateMapAndWait();
  err_t SealChunk(const cc_wrapper_ref_t& cc, FileChunkInfo* chunk, uint32_t length, bool take_sealed_len);
  err_t SealChunkParallel(const cc_wrapper_ref_t& cc, const std::vector<FileChunkInfo*>& chunks,
                          bool take_sealed_len);
  err_t SealAllUnsealedChunks(const cc_wrapper_ref_t& cc, Inode& inode, bool take_sealed_len);
  err_t QueryChunkParallel(const cc_wrapper_ref_t& cc, const std::vector<FileChunkInfo*>& chunks);
  err_t QueryMetaForUnsealedChunks(const cc_wrapper_ref_t& cc, Inode& inode);

  const std::shared_ptr<Client>& owner_client() const { return owner_client_; }

 protected:
  std::weak_ptr<FileSystem> map_fs_;

 private:
  uint32_t map_wait_sign_ = 0;
  FileSystem::WaitMapUpdateCtx map_wait_ctx_;
  err_t map_wait_result_ = 0;
  std::shared_ptr<Client> owner_client_;
  bool need_update_map_ = false;
  std::weak_ptr<CoroutineBase> self_;
};

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
