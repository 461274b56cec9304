// ShardedMap: a concurrent hash map made of 16 independent shards, each a std::unordered_map under
// its own SharedSpinLock. Readers of one shard run in parallel; a writer holds only its shard.
//
// Thread safety: every member may be called from any thread. No call holds two shard locks at once.
// Callbacks run under a shard lock (shared for the const ones, exclusive otherwise): they must be
// short, must not block and must not call back into the same map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/shared_spin_lock.h"

namespace quarn {
namespace tarn {
namespace common {

// Values are node-allocated (std::unordered_map), so an entry keeps its address until it is erased;
// callers that hand out pointers into values rely on that and never erase those entries.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class ShardedMap {
 public:
  static constexpr size_t kShardCount = 16;
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value stored under `key`.
  std::optional<V> Find(const K& key) const {
    const Shard& s = ShardOf(key);
    SharedLock<SharedSpinLock> guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const K& key) const {
    const Shard& s = ShardOf(key);
    SharedLock<SharedSpinLock> guard(s.lock);
    return s.map.find(key) != s.map.end();
  }

  // Calls f(const V&) under the shard's shared lock when the key is present; false when absent.
  template <class F>
  bool IfContains(const K& key, F&& f) const {
    const Shard& s = ShardOf(key);
    SharedLock<SharedSpinLock> guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Calls f(V&) under the shard's exclusive lock when the key is present; false when absent.
  template <class F>
  bool Modify(const K& key, F&& f) {
    Shard& s = ShardOf(key);
    std::lock_guard<SharedSpinLock> guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Inserts V(args...) when the key is absent; true when it inserted.
  template <class... Args>
  bool TryEmplace(const K& key, Args&&... args) {
    Shard& s = ShardOf(key);
    std::lock_guard<SharedSpinLock> guard(s.lock);
    return s.map.try_emplace(key, std::forward<Args>(args)...).second;
  }

  template <class VV>
  void InsertOrAssign(const K& key, VV&& value) {
    Shard& s = ShardOf(key);
    std::lock_guard<SharedSpinLock> guard(s.lock);
    s.map.insert_or_assign(key, std::forward<VV>(value));
  }

  // Get-or-insert. Looks the key up under the shared lock and returns visit(value) on a hit. On a
  // miss it takes the exclusive lock and looks again, because another thread may have inserted the
  // key in between; only when still absent does it store make() (called under the exclusive lock, so
  // it must be cheap). Returns visit() of the value found or stored: the first insertion wins.
  template <class Make, class Visit>
  auto GetOrInsert(const K& key, Make&& make, Visit&& visit) -> decltype(visit(std::declval<const V&>())) {
    Shard& s = ShardOf(key);
    {
      SharedLock<SharedSpinLock> guard(s.lock);
      auto it = s.map.find(key);
      if (it != s.map.end()) return visit(static_cast<const V&>(it->second));
    }
    std::lock_guard<SharedSpinLock> guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, std::forward<Make>(make)()).first;
    return visit(static_cast<const V&>(it->second));
  }

  // Get-or-insert returning a copy of the stored value.
  template <class Make>
  V GetOrInsert(const K& key, Make&& make) {
    return GetOrInsert(key, std::forward<Make>(make), [](const V& v) { return v; });
  }

  bool Erase(const K& key) {
    Shard& s = ShardOf(key);
    std::lock_guard<SharedSpinLock> guard(s.lock);
    return s.map.erase(key) > 0;
  }

  // Erases the entry when pred(const V&) holds; true when it erased.
  template <class Pred>
  bool EraseIf(const K& key, Pred&& pred) {
    Shard& s = ShardOf(key);
    std::lock_guard<SharedSpinLock> guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::forward<Pred>(pred)(static_cast<const V&>(it->second))) return false;
    s.map.erase(it);
    return true;
  }

  // Sum of the shard sizes, each read under its lock: not a snapshot while writers run.
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      SharedLock<SharedSpinLock> guard(s.lock);
      n += s.map.size();
    }
    return n;
  }

  bool Empty() const { return Size() == 0; }

  void Clear() {
    for (Shard& s : shards_) {
      std::lock_guard<SharedSpinLock> guard(s.lock);
      s.map.clear();
    }
  }

  // Per-shard iteration: f(const K&, const V&) for every entry, one shard at a time under that
  // shard's shared lock. Entries of different shards are seen at different moments.
  template <class F>
  void ForEach(F&& f) const {
    for (const Shard& s : shards_) {
      SharedLock<SharedSpinLock> guard(s.lock);
      for (const auto& kv : s.map) f(kv.first, kv.second);
    }
  }

  // As ForEach, with f(const K&, V&) under each shard's exclusive lock.
  template <class F>
  void ForEachMutable(F&& f) {
    for (Shard& s : shards_) {
      std::lock_guard<SharedSpinLock> guard(s.lock);
      for (auto& kv : s.map) f(kv.first, kv.second);
    }
  }

  // f(const Map&) on shard `index` (below kShardCount) under its shared lock.
  template <class F>
  void WithShard(size_t index, F&& f) const {
    const Shard& s = shards_[index];
    SharedLock<SharedSpinLock> guard(s.lock);
    std::forward<F>(f)(static_cast<const Map&>(s.map));
  }

  // f(Map&) on shard `index` (below kShardCount) under its exclusive lock.
  template <class F>
  void WithShardMutable(size_t index, F&& f) {
    Shard& s = shards_[index];
    std::lock_guard<SharedSpinLock> guard(s.lock);
    std::forward<F>(f)(s.map);
  }

  // The shard that holds `key`.
  static size_t ShardIndex(const K& key) {
    // Mix the hash first: std::hash of an integer is the integer itself, and its low bits also pick
    // the bucket inside the shard.
    uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h >> 60);
  }

 private:
  struct alignas(64) Shard {
    mutable SharedSpinLock lock;
    Map map;
  };

  Shard& ShardOf(const K& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardOf(const K& key) const { return shards_[ShardIndex(key)]; }

  Shard shards_[kShardCount];
};

}  // namespace common
}  // namespace tarn
}  // namespace quarn
