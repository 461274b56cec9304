// The pool-metadata service of the master, reached only through its abstract interface ChunkMgr:
// the pool list, one pool's description, the capacities of a set of pools, and a cache of pool
// descriptions that the space model reads without waiting. Factory hands out the process's
// implementation; another creator and destroyer may be registered in its place (tests do).
//
// The Factory's default product is ChunkMgrImpl: every request goes to the chunk store through one
// SafeChunkClient that the object owns (its working thread runs the callbacks); the process's chunk
// client set-up (ChunkClient::GlobalInit, over RPC) is shared by all objects through one InitOnce.
// UnavailableChunkMgr stays as a stand-in that tests register: Init succeeds and every pool call
// answers -11004 ("Unimplemented").
//
// Results are 0 or a negative error code. Callbacks may run on the caller's thread (at once: a fresh
// cache, a refused request, QueryPool of an id below 1) or on the client's working thread; the objects
// they receive live only during the call. Callbacks that run on the working thread must not wait for
// the chunk manager (ListPoolSync), and an UpdatePoolInfoCache callback runs under the cache's lock, so
// it must not call UpdatePoolInfoCache or GetCachedPoolInfos itself.
//
// Thread safety: Factory's operations may be called from any thread; creators and destroyers are read
// under its shared lock and replaced under its exclusive lock. ChunkMgrImpl's operations may be called
// from any thread after Init; PoolInfoCache::mutex_ guards the cache.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "common/initonce.h"
#include "kv/communal/manager_factory.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/safechunkclientimpl.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace chunkmgr {

using store::cc::CapicityInfo;
using store::cc::PoolInfo;

class ChunkMgr {
 public:
  virtual ~ChunkMgr() = default;
  virtual int Init() = 0;
  virtual void Shutdown() = 0;
  virtual void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) = 0;
  virtual int ListPoolSync(std::vector<PoolInfo>* infos) = 0;
  // max_age_ms: the cache still counts as fresh when it was refreshed at most that many milliseconds
  // ago; the callback gets 0 for a fresh cache (at once or after a refresh), else the refresh's code.
  virtual void UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback) = 0;
  // 0 when every requested pool was cached (or none was named), else -1.
  virtual int GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<PoolInfo>* infos) = 0;
  virtual void QueryPool(int pool_id, const std::function<void(int, const PoolInfo*)>& callback) = 0;
  virtual void QueryPoolCap(const std::set<int>& pool_ids,
                            const std::function<void(int, const CapicityInfo*)>& callback) = 0;
};

// A base for chunk managers that answers every pool operation but the two listings with -11004.
class ChunkMgrMockBase : public ChunkMgr {
 public:
  int Init() override { return 0; }
  void Shutdown() override {}
  void UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback) override;
  int GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<PoolInfo>* infos) override;
  void QueryPool(int pool_id, const std::function<void(int, const PoolInfo*)>& callback) override;
  void QueryPoolCap(const std::set<int>& pool_ids,
                    const std::function<void(int, const CapicityInfo*)>& callback) override;
};

// A stand-in whose listings answer -11004 as well.
class UnavailableChunkMgr : public ChunkMgrMockBase {
 public:
  void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) override;
  int ListPoolSync(std::vector<PoolInfo>* infos) override;
};

// The cache of pool descriptions: entries are inserted and overwritten by successful listings, never
// removed; at most one listing is in flight, and every refresh request that arrives meanwhile waits
// for its result.
class PoolInfoCache {
 public:
  // Takes a listing's result: on success every listed pool's entry is replaced whole and the refresh
  // time set; then every waiting callback gets `ret`, in arrival order.
  void receive(int ret, const std::vector<PoolInfo>& infos);
  // Replaces *infos with the cached descriptions of `ids` (all of them for an empty set); true when
  // `ids` is empty or every id was cached.
  bool list_pool_info(const std::set<int>& ids, std::vector<PoolInfo>* infos) const;
  // The same without locking; the caller holds mutex_.
  std::vector<PoolInfo> unsafe_filter(const std::set<int>& ids) const;

  mutable boost::shared_mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<int, PoolInfo> pool_infos_;
  std::chrono::steady_clock::time_point update_time_{};  // of the last successful refresh
  std::vector<std::function<void(int)>> callbacks_;       // not empty exactly while a refresh is in flight
};

// The master's pool-metadata service over the chunk store.
class ChunkMgrImpl : public ChunkMgr {
 public:
  ChunkMgrImpl();
  ~ChunkMgrImpl() override;
  ChunkMgrImpl(const ChunkMgrImpl&) = delete;
  ChunkMgrImpl& operator=(const ChunkMgrImpl&) = delete;

  // Forces RPC for chunk I/O, joins the process's chunk client set-up (run by the first holder) and
  // starts the client without waiting for any chunk master: 0, or the set-up's saved failure. A client
  // that cannot start (an empty cm_addr_list) answers every request with -12308. Once per object.
  int Init() override;
  // Stops this object's client (its callbacks in flight complete first), then releases the object's
  // hold on the process set-up; the last holder tears it down. No request may follow; one that does
  // anyway is answered with -1.
  void Shutdown() override;
  void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) override;
  int ListPoolSync(std::vector<PoolInfo>* infos) override;
  void UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback) override;
  int GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<PoolInfo>* infos) override;
  // A pool id below 1 is answered at once with -22 and a null description.
  void QueryPool(int pool_id, const std::function<void(int, const PoolInfo*)>& callback) override;
  void QueryPoolCap(const std::set<int>& pool_ids,
                    const std::function<void(int, const CapicityInfo*)>& callback) override;

  // The process's chunk client set-up: ChunkClient::GlobalInit(12) / GlobalFinit.
  static common::InitOnceFunctional s_init_once_;

 private:
  // Made by the constructor, dropped by Shutdown: the process set-up must outlive every client thread.
  std::unique_ptr<store::cc::SafeChunkClient> client_;
  // A refresh in flight holds a copy, so the cache outlives the object until its listing completed.
  std::shared_ptr<PoolInfoCache> cache_;
};

// The completion functions stored in the contexts of ListPool, QueryPool and QueryPoolCap: each calls
// the caller's callback with the context's result and frees the record.
void CompleteListPoolFunctor(store::cc::AioListPoolsInfoContext* context);
void CompleteQueryPoolFunctor(store::cc::AioOpenPoolContext* context);
void CompleteQueryPoolCapFunctor(store::cc::AioGetPoolsCapContext* context);

// The process's maker of ChunkMgr objects (see manager_factory.h).
class Factory : public ManagerFactory<ChunkMgr, ChunkMgrImpl> {
 public:
  // The process's one factory; it lives until the process ends (never destroyed).
  static Factory* GetInstance();

 private:
  Factory() = default;
};

}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
