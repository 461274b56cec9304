// The chunk-manager facade; see chunk_mgr.h.
#include "kv/tessaron/chunk_mgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace chunk {

using communal::chunkmgr::Factory;

// The creator registered at this moment decides which manager is made; a later RegisterFactor or
// ResetFactor leaves this facade on the object it already holds.
ChunkMgr::ChunkMgr() : manager_(Factory::GetInstance()->Create()) {}

// Goes through the destroyer registered now, not at construction, so that one must suit the object
// made then. Shutdown is not called here.
ChunkMgr::~ChunkMgr() { Factory::GetInstance()->Destroy(manager_); }

int ChunkMgr::Initialize() { return manager_->Init(); }

void ChunkMgr::Shutdown() { manager_->Shutdown(); }

void ChunkMgr::QueryPool(int pool_id, const std::function<void(int, const store::cc::PoolInfo*)>& callback) {
  manager_->QueryPool(pool_id, callback);
}

void ChunkMgr::UpdatePoolInfoCache(unsigned int max_age_ms, const std::function<void(int)>& callback) {
  manager_->UpdatePoolInfoCache(max_age_ms, callback);
}

int ChunkMgr::GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<store::cc::PoolInfo>* out) {
  return manager_->GetCachedPoolInfos(pool_ids, out);
}

void ChunkMgr::QueryPoolCap(const std::set<int>& pool_ids,
                            const std::function<void(int, const store::cc::CapicityInfo*)>& callback) {
  manager_->QueryPoolCap(pool_ids, callback);
}

int ChunkMgr::ListPoolInfos(std::set<int>& pool_ids, std::vector<store::cc::PoolInfo>* out) {
  const int result = manager_->ListPoolSync(out);
  // Walks the whole of `out`, including entries the caller left there if the manager appends. With
  // `pool_ids` {1, 7} and pools 3, 1, 3 listed, the set becomes {1, 3, 7} while `out` keeps the
  // duplicate.
  for (const store::cc::PoolInfo& info : *out) pool_ids.insert(static_cast<int>(info.pool_id));
  return result;
}

}  // namespace chunk
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
