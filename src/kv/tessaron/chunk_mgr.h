// The master's facade over the chunk manager (communal::chunkmgr): pool descriptions and capacities
// for the space model. It owns one manager obtained from the chunk-manager Factory and hands it back
// to the Factory when it goes; every operation forwards unchanged, so the manager's codes and
// callbacks reach the caller as they are.
//
// Thread safety: that of the manager; the facade holds nothing but the pointer.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "kv/communal/chunkmgr/chunkmgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace chunk {

class ChunkMgr {
 public:
  ChunkMgr();
  ~ChunkMgr();
  ChunkMgr(const ChunkMgr&) = delete;
  ChunkMgr& operator=(const ChunkMgr&) = delete;

  int Initialize();
  void Shutdown();
  void QueryPool(int pool_id, const std::function<void(int, const store::cc::PoolInfo*)>& callback);
  // max_age_ms: milliseconds, as the manager takes it.
  void UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback);
  int GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<store::cc::PoolInfo>* out);
  void QueryPoolCap(const std::set<int>& pool_ids,
                    const std::function<void(int, const store::cc::CapicityInfo*)>& callback);
  // Lists every pool into `out` and adds each listed pool's id to `pool_ids` (whatever the listing's
  // result); returns the listing's result.
  int ListPoolInfos(std::set<int>& pool_ids, std::vector<store::cc::PoolInfo>* out);

 private:
  communal::chunkmgr::ChunkMgr* const manager_;  // owned; handed back to the Factory
};

}  // namespace chunk
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
