// The region records the benchmarks that start from a seeded etcd write: what CreateRegionBatch stores
// for each region, built by the region service's own RegionServiceImpl::CreationRecords, and written in
// the order and the transactions its creation writes them.
//
// Regions come in entities of `entity_regions` (ids "<name><k>", indexes 0 upwards), serial numbers
// 1..R in entity order, each record READY, of `region_size` bytes, version 1, on the slot `slot_of`
// gives its serial number. Per entity, as one creation call does: the serial-number bound
// "/tarn/qz/current_max_region_sn" raised by RegionServiceImpl::kRegionSnStep and written whenever a
// number reaches it (under one lock, as the service hands numbers out), then the entity's records in
// transactions of RegionServiceImpl::kMaxTxnOps puts, then its index entries "/tarn/qz/region_sn/<sn>"
// the same way, both in the random order the placement leaves the batch in (it shuffles it before
// dealing it over the slots), so that etcd's revisions follow the keys as little as a creation's do. `writers` threads take whole entities, as that many clients calling at once would.
// What it does not do of a creation: the placement (slot_of stands for it), the existence read of the
// entity's records and the slot servers' calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/region_service.h"

namespace quarn {
namespace tarn {
namespace bench {

struct RegionSeed {
  std::string entity_name;     // entity k is entity_name + k
  int64_t regions = 0;         // R
  int entity_regions = 64;     // regions per entity (the last one may hold fewer)
  int64_t region_size = 1LL << 30;
  int writers = 8;
  std::function<int32_t(int64_t sn)> slot_of;
  const std::atomic<bool>* stop = nullptr;  // when set and true, the writers stop (the seed fails)
};

inline int64_t SeededEntities(const RegionSeed& seed) {
  return (seed.regions + seed.entity_regions - 1) / seed.entity_regions;
}

inline std::string SeededEntityId(const RegionSeed& seed, int64_t entity) {
  return seed.entity_name + std::to_string(entity);
}

// The stored region id of index `index` of seeded entity `entity`.
inline std::string SeededRegionId(const RegionSeed& seed, int64_t entity, int index) {
  return kv::qz::RegionIdOf(SeededEntityId(seed, entity), index);
}

// Writes the seed; true when every write succeeded, else false with the first failure in *failure.
inline bool WriteRegionSeed(common::coordinator::Client* client, const RegionSeed& seed, std::string* failure) {
  namespace coord = common::coordinator;
  namespace keys = kv::qz::keys;
  using kv::qz::RegionServiceImpl;
  const int64_t entities = SeededEntities(seed);
  std::atomic<int64_t> next_entity{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  int64_t bound = 0;  // guarded by mu: the serial-number bound last written
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failed.exchange(true)) *failure = why;
  };
  auto commit = [&](const std::vector<coord::Op>& ops) {
    try {
      const coord::OpResult result = client->Do(coord::Op::OpTxn(ops)).Get();
      if (result.HasTxnResult() && result.GetTxnResult().error.Ok()) return true;
      fail(result.HasTxnResult() ? result.GetTxnResult().error.Message() : "no transaction answer");
    } catch (const std::exception& e) {
      fail(e.what());
    }
    return false;
  };
  auto put_all = [&](const std::vector<kv::qz::KeyValue>& kvs) {
    std::vector<coord::Op> ops;
    for (size_t at = 0; at < kvs.size(); at += RegionServiceImpl::kMaxTxnOps) {
      ops.clear();
      for (size_t i = at; i < std::min(kvs.size(), at + RegionServiceImpl::kMaxTxnOps); ++i) {
        ops.push_back(coord::Op::OpPut(kv::qz::ToBytes(kvs[i].key), kv::qz::ToBytes(kvs[i].value)));
      }
      if (!commit(ops)) return false;
    }
    return true;
  };
  auto writer = [&] {
    std::mt19937_64 rng(std::random_device{}());
    std::vector<kv::qz::RegionInfo> infos;
    std::vector<kv::qz::KeyValue> records;
    std::vector<kv::qz::KeyValue> index;
    while (!failed.load() && !(seed.stop != nullptr && seed.stop->load())) {
      const int64_t entity = next_entity.fetch_add(1);
      if (entity >= entities) return;
      const int64_t first_sn = entity * seed.entity_regions + 1;
      const int64_t last_sn = std::min(seed.regions, first_sn + seed.entity_regions - 1);
      {
        std::lock_guard<std::mutex> lock(mu);
        while (bound <= last_sn && !failed.load()) {
          bound += RegionServiceImpl::kRegionSnStep;
          try {
            const coord::PutResult put =
                client->kv()
                    ->Put(kv::qz::ToBytes(keys::kCurrentMaxRegionSn), kv::qz::ToBytes(std::to_string(bound)), {})
                    .Get();
            if (!put.error.Ok()) {
              failed.store(true);
              *failure = "the serial-number bound: " + put.error.Message();
            }
          } catch (const std::exception& e) {
            failed.store(true);
            *failure = std::string("the serial-number bound: ") + e.what();
          }
        }
      }
      infos.clear();
      records.clear();
      index.clear();
      for (int64_t sn = first_sn; sn <= last_sn; ++sn) {
        kv::qz::RegionInfo info;
        info.region_id = SeededRegionId(seed, entity, static_cast<int>(sn - first_sn));
        info.region_sn = sn;
        info.region_size = seed.region_size;
        info.slot_sn = seed.slot_of(sn);
        infos.push_back(std::move(info));
      }
      std::shuffle(infos.begin(), infos.end(), rng);
      RegionServiceImpl::CreationRecords(infos, 0, &records, &index);
      if (!put_all(records) || !put_all(index)) return;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, seed.writers); ++i) threads.emplace_back(writer);
  for (std::thread& t : threads) t.join();
  if (!failed.load() && seed.stop != nullptr && seed.stop->load()) *failure = "stopped";
  return !failed.load() && !(seed.stop != nullptr && seed.stop->load());
}

}  // namespace bench
}  // namespace tarn
}  // namespace quarn
