// tarn_sim's seeding of space 1; see sim_seed.h.
#include "tests/sim/sim_seed.h"

#include <cerrno>
#include <memory>
#include <set>

#include "kv/tessaron/cluster_bootstrap.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/pool_ids.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron_common.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace qz = kv::qz;

namespace {

// Takes the positive EINVAL, yet Code() reads back as -22, which is what the test of a second
// seeding checks.
common::Error Invalid(const std::string& why) { return common::Error(EINVAL, why.c_str()); }

// A read can fail with its code left at 0; -1 then stands in, so the error handed on does not
// carry the code of a success.
common::Error FromPoolRead(const qz::PoolRead& read) {
  return common::Error(read.code != 0 ? read.code : -1, read.message.c_str());
}

}  // namespace

// Everything that can be refused is checked before the slot allocator is touched, because numbers
// drawn from it are not given back here when a later write fails.
common::Error SeedSpace(common::coordinator::Client* client, const std::vector<std::string>& slot_servers,
                        std::string* report) {
  if (slot_servers.empty()) return Invalid("no slot server to seed");
  std::vector<qz::ServerAddress> servers;
  for (const std::string& text : slot_servers) {
    const qz::ServerAddress addr(text);
    // Printing the parsed address and comparing it with the input refuses text that parses into
    // something else than it says, beside a missing ip or port.
    if (addr.ip == 0 || addr.port == 0 || addr.as_str() != text) {
      return Invalid("slot server '" + text + "' is not ip:port");
    }
    servers.push_back(addr);
  }

  // The deleter does nothing, since the caller keeps ownership of the client; db lives no longer
  // than this call.
  auto db = std::make_shared<qz::MasterDB>(
      std::shared_ptr<common::coordinator::Client>(client, [](common::coordinator::Client*) {}));
  std::vector<qz::SpaceConfig> configs;
  common::Error err = db->ReadSpaceConfigs(&configs);
  if (!err.Ok()) return err;
  for (const qz::SpaceConfig& config : configs) {
    if (config.space_id == kSeededSpaceId) return Invalid("space 1 exists already");
  }

  int32_t slot_count = 0;
  if (qz::ReadSlotCount(client->kv(), "the coordinator", &slot_count) != 0) {
    return Invalid("no usable slot count under " + std::string(qz::keys::kAllSlotNum) +
                   "; run qz_seeder first");
  }
  qz::SpaceConfig config;
  config.space_id = kSeededSpaceId;
  config.space_name = kSeededSpaceName;
  config.meta_fs = "DBFS";
  qz::PoolRead read = qz::ReadMetaPoolId(client->kv(), &config.meta_pool_id);
  if (!read.ok()) return FromPoolRead(read);
  int64_t pool_version = 0;
  read = qz::ReadDataPools(client->kv(), &config.data_pools, &pool_version);
  if (!read.ok()) return FromPoolRead(read);
  config.create_init();

  int first = 0;
  int last = 0;
  // Draws slot_count numbers in a row: with 1 taken before and a count of 4, first is 2 and the
  // allocator then stands at 5.
  err = db->ApplyForSlotSn(slot_count, &first, &last, 0);
  if (!err.Ok()) return err;
  std::vector<qz::SlotServerSlots> dealt;
  std::vector<std::string> names;
  for (const qz::ServerAddress& addr : servers) names.push_back(addr.as_str());
  qz::InitAllocSlotToSlotServer(slot_count, names, dealt);

  qz::SlotViewData view;
  view.version = 1;
  // servers, names and dealt run in parallel, so index i means the same server in all three.
  for (size_t i = 0; i < servers.size(); ++i) {
    qz::ServerSlots entry;
    entry.server.addr = servers[i];
    // Dealt slots count from 1 within the space, hence first - 1: with first = 2, the dealt slots
    // 2 and 4 become 3 and 5.
    for (int slot : dealt[i].slots) entry.slots.insert(first - 1 + slot);
    *report += names[i] + ": " + std::to_string(entry.slots.size()) + " slots from " +
               std::to_string(entry.slots.empty() ? 0 : *entry.slots.begin()) + "\n";
    view.servers.push_back(std::move(entry));
  }
  // The view goes before the configuration. The check for an existing space looks at
  // configurations, so a failure here leaves no space 1 that would block another try.
  err = db->WriteSpaceSlotView(kSeededSpaceId, view);
  if (!err.Ok()) return err;
  return db->WriteSpaceConfig(config);
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
