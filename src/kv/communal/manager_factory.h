// ManagerFactory: the process-wide maker of one kind of manager object (chunk manager, file-system
// manager). It hands out a new Default unless a creator was registered, and takes objects back
// through the registered destroyer or delete. Registration may race with creation safely.
//
// Thread safety: every member may be called from any thread. Creators and destroyers run under the
// factory's shared lock, so they must not register or reset the factory themselves.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn {
namespace tarn {
namespace kv {
namespace communal {

template <typename Mgr, typename Default>
class ManagerFactory {
 public:
  ManagerFactory(const ManagerFactory&) = delete;
  ManagerFactory& operator=(const ManagerFactory&) = delete;

  // The registered creator's object, else a new Default.
  Mgr* Create() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (creator_) return creator_();
    return new Default();
  }
  // The registered destroyer, else delete (nothing for null).
  void Destroy(Mgr* mgr) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (destroyer_) {
      destroyer_(mgr);
      return;
    }
    delete mgr;
  }
  // Replaces both; an empty function brings back the default of its side.
  void RegisterFactor(std::function<Mgr*()> creator, std::function<void(Mgr*)> destroyer) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    creator_ = std::move(creator);
    destroyer_ = std::move(destroyer);
  }
  void ResetFactor() { RegisterFactor(nullptr, nullptr); }

 protected:
  ManagerFactory() = default;

 private:
  mutable std::shared_mutex mutex_;
  // Protected by mutex_.
  std::function<Mgr*()> creator_;
  std::function<void(Mgr*)> destroyer_;
};

}  // namespace communal
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
