// The master's file-system manager, reached only through its abstract interface FsMgr: the identity
// of a stream file system by name (a space learns its metadata pool from it). Factory hands out the
// process's implementation; another creator and destroyer may be registered in its place.
//
// Until the stream file-system client is linked into the master, the Factory's default product is
// UnavailableFsMgr: Init succeeds and GetFSInfo answers -11004 ("Unimplemented").
//
// Thread safety: Factory's operations may be called from any thread; creators and destroyers are read
// under its shared lock and replaced under its exclusive lock. The thread safety of an FsMgr is that
// of its implementation; the stand-in keeps no state.
#pragma once

#include <functional>
#include <string>

#include "kv/communal/manager_factory.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {
namespace fsmgr {

class FsMgr {
 public:
  virtual ~FsMgr() = default;
  virtual int Init() = 0;
  virtual void Shutdown() = 0;
  // 0 with `info` filled; non-zero when the file system is unknown or the file-system masters do not
  // answer.
  virtual int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) = 0;
};

class UnavailableFsMgr : public FsMgr {
 public:
  int Init() override { return 0; }
  void Shutdown() override {}
  int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) override;
};

// The process's maker of FsMgr objects (see manager_factory.h).
class Factory : public ManagerFactory<FsMgr, UnavailableFsMgr> {
 public:
  static Factory* GetInstance();

 private:
  Factory() = default;
};

}  // namespace fsmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
