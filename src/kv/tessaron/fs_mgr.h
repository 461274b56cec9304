// The master's facade over the file-system manager (communal::fsmgr): a file system's identity when a
// space is created. It owns one manager obtained from the file-system-manager Factory and hands it
// back to the Factory when it goes; every operation forwards unchanged.
//
// Thread safety: that of the manager; the facade holds nothing but the pointer.
#pragma once

#include <string>

#include "kv/communal/fsmgr/fsmgr.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace fs {

class FsMgr {
 public:
  FsMgr();
  ~FsMgr();
  FsMgr(const FsMgr&) = delete;
  FsMgr& operator=(const FsMgr&) = delete;

  int Initialize();
  void Shutdown();
  int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info);

 private:
  communal::fsmgr::FsMgr* const manager_;  // owned; handed back to the Factory
};

}  // namespace fs
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
