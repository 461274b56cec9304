// The region record the benchmarks that start from a seeded etcd write for each region: ready, 1 GiB,
// version 1, no objects, no host yet (the masters' own restore fills in the rest).
#pragma once

#include <cstdint>
#include <string>

#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace bench {

inline std::string SeededRegionStatus(const std::string& region_id, int64_t sn, int slot_sn) {
  slotmasterpb::RegionStatus status;
  status.set_region_id(region_id);
  status.set_region_sn(sn);
  status.set_region_size(1LL << 30);
  status.set_object_size(0);
  status.set_region_version(1);
  status.set_state(slotmasterpb::RegionStatus::READY);
  status.set_slot_sn(slot_sn);
  status.mutable_host()->set_port(0);
  status.mutable_host()->set_addr(0);
  return status.SerializeAsString();
}

}  // namespace bench
}  // namespace tarn
}  // namespace quarn
