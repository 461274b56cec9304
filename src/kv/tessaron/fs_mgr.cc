// The file-system-manager facade; see fs_mgr.h.
#include "kv/tessaron/fs_mgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace fs {

using communal::fsmgr::Factory;

FsMgr::FsMgr() : manager_(Factory::GetInstance()->Create()) {}

FsMgr::~FsMgr() { Factory::GetInstance()->Destroy(manager_); }

int FsMgr::Initialize() { return manager_->Init(); }

void FsMgr::Shutdown() { manager_->Shutdown(); }

int FsMgr::GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) {
  return manager_->GetFSInfo(fs_name, info);
}

}  // namespace fs
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
