// The seeding of tarn_sim: space 1 with the given slot servers, written as the master's space model
// stores a space (its configuration record and its slot view through MasterDB), on top of what
// qz_seeder wrote (the slot count and the pools). The space takes slot numbers from the cluster's
// slot allocator as many as the slot count, dealt over the servers in turn, so they never meet the
// index servers' slot; its configuration names the seeded metadata pool and data pools.
//
// Thread safety: a plain function; it waits for its coordinator requests on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace sim {

inline constexpr uint32_t kSeededSpaceId = 1;
inline constexpr char kSeededSpaceName[] = "default";

// `slot_servers`: "ip:port" each. Refused (EINVAL) without servers, for an address that is not
// "ip:port", or when space 1 exists already; the failure of a read or write otherwise. *report gets
// one line per server with its slots.
common::Error SeedSpace(common::coordinator::Client* client, const std::vector<std::string>& slot_servers,
                        std::string* report);

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
