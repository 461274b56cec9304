// The pool-metadata service of the master, reached only through its abstract interface ChunkMgr:
// the pool list, one pool's description, the capacities of a set of pools, and a cache of pool
// descriptions that the space model reads without waiting. Factory hands out the process's
// implementation; another creator and destroyer may be registered in its place (tests do).
//
// Until the chunk client is linked into the master, the Factory's default product is
// UnavailableChunkMgr: Init succeeds and every pool call answers -11004 ("Unimplemented"), so a
// master starts and refuses pool work with a clear code.
//
// Results are 0 or a negative error code. Callbacks may run on the caller's thread (at once) or on the
// implementation's working thread; the objects they receive live only during the call.
//
// Thread safety: Factory's operations may be called from any thread; creators and destroyers are read
// under its shared lock and replaced under its exclusive lock. The thread safety of a ChunkMgr is that
// of its implementation; the stand-ins keep no state.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "kv/communal/manager_factory.h"
#include "store/client/chunkclient/libchunkclient.h"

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

// The default product while no chunk client is linked in: the listings answer -11004 as well.
class UnavailableChunkMgr : public ChunkMgrMockBase {
 public:
  void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) override;
  int ListPoolSync(std::vector<PoolInfo>* infos) override;
};

// The process's maker of ChunkMgr objects (see manager_factory.h).
class Factory : public ManagerFactory<ChunkMgr, UnavailableChunkMgr> {
 public:
  static Factory* GetInstance();

 private:
  Factory() = default;
};

}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
