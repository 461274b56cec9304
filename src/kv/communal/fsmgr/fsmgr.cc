// The file-system-manager stand-in and factory; see fsmgr.h.
#include "kv/communal/fsmgr/fsmgr.h"

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace fsmgr {

int UnavailableFsMgr::GetFSInfo(const std::string& /*fs_name*/, store::fc::FSInfo* /*info*/) {
  return -error::kUnimplemented;
}

Factory* Factory::GetInstance() {
  static Factory instance;
  return &instance;
}

}  // namespace fsmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
