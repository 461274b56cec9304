// Stored records of an older cluster for qz_seeder's tests: region records and the cluster-wide slot
// view, encoded as the master stores them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace initcli {
namespace testutil {

// A RegionStatus in state UP with region size 4096, object size 512 and version 3.
std::string RegionRecord(int64_t sn, int32_t slot, const std::string& region_id = "r");

// A SlotSlotServerViewPb: per server its "ip:port" (address in network order, as stored) and slots.
std::string OlderView(int64_t version, const std::vector<std::pair<std::string, std::vector<int>>>& servers);

// first, first + 1, ..., last.
std::vector<int> Range(int first, int last);

}  // namespace testutil
}  // namespace initcli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
