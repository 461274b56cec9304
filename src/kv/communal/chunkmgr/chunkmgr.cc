// The chunk-manager stand-ins and factory; see chunkmgr.h.
#include "kv/communal/chunkmgr/chunkmgr.h"

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace chunkmgr {

namespace {

constexpr int kUnimplemented = -error::kUnimplemented;

}  // namespace

void ChunkMgrMockBase::UpdatePoolInfoCache(unsigned int /*max_age_ms*/,
                                           const std::function<void(int)>& callback) {
  callback(kUnimplemented);
}

int ChunkMgrMockBase::GetCachedPoolInfos(const std::set<int>& /*pool_ids*/,
                                         std::vector<PoolInfo>* /*infos*/) {
  return kUnimplemented;
}

void ChunkMgrMockBase::QueryPool(int /*pool_id*/, const std::function<void(int, const PoolInfo*)>& callback) {
  const PoolInfo empty;
  callback(kUnimplemented, &empty);
}

void ChunkMgrMockBase::QueryPoolCap(const std::set<int>& /*pool_ids*/,
                                    const std::function<void(int, const CapicityInfo*)>& callback) {
  callback(kUnimplemented, nullptr);
}

void UnavailableChunkMgr::ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) {
  callback(kUnimplemented, std::vector<PoolInfo>());
}

int UnavailableChunkMgr::ListPoolSync(std::vector<PoolInfo>* /*infos*/) { return kUnimplemented; }

Factory* Factory::GetInstance() {
  static Factory instance;
  return &instance;
}

}  // namespace chunkmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
