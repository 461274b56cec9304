// The master's file-system manager, reached only through its abstract interface FsMgr: the identity
// of a stream file system by name (a space learns its metadata pool from it). Factory hands out the
// process's implementation; another creator and destroyer may be registered in its place.
//
// The Factory's default product is FsMgrImpl over the process's one stream file-system client: creating
// one replaces that client with a new facade; the first Init runs the client library's global set-up
// (once per process cycle, reference-counted), every Init starts the client if needed, and the Shutdown
// that releases the last hold stops and frees it.
//
// Thread safety: Factory's operations may be called from any thread; creators and destroyers are read
// under its shared lock and replaced under its exclusive lock. FsMgrImpl's operations may be called from
// any thread: the shared client is swapped under a mutex and each call holds its own reference.
#pragma once

#include <functional>
#include <memory>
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

class FsMgrImpl : public FsMgr {
 public:
  FsMgrImpl();
  int Init() override;
  void Shutdown() override;
  // -12529 when the client is gone (after the last Shutdown).
  int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) override;

  // The process's client facade (null after the last Shutdown).
  static std::shared_ptr<store::fc::StreamFSClient> SharedClient();
};

// The process's maker of FsMgr objects (see manager_factory.h).
class Factory : public ManagerFactory<FsMgr, FsMgrImpl> {
 public:
  // The process's one factory; it lives until the process ends (never destroyed).
  static Factory* GetInstance();

 private:
  Factory() = default;
};

}  // namespace fsmgr
}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
