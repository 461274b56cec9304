// Stored records for qz_seeder's tests; see initcli_testutil.h.
#include "kv/tessaron/initcli/initcli_testutil.h"

#include "kv/tessaron/space/server_address.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace initcli {
namespace testutil {

// Leaves the host unset. A slot of 0 makes a region without a slot, which the move then has to
// fill in.
std::string RegionRecord(int64_t sn, int32_t slot, const std::string& region_id) {
  slotmasterpb::RegionStatus record;
  record.set_region_id(region_id);
  record.set_region_sn(sn);
  record.set_region_size(4096);
  record.set_object_size(512);
  record.set_region_version(3);
  record.set_state(slotmasterpb::RegionStatus::UP);
  record.set_slot_sn(slot);
  return record.SerializeAsString();
}

// Servers and slots are stored in the order given, and an empty slot list still yields an entry
// for its server. Only the address is in network order; the port is stored as a plain number.
std::string OlderView(int64_t version, const std::vector<std::pair<std::string, std::vector<int>>>& servers) {
  slotmasterpb::SlotSlotServerViewPb view;
  view.set_view_version(version);
  for (const auto& [address, slots] : servers) {
    slotmasterpb::SlotServerSlotsPb* entry = view.add_slotservers_slots();
    const ServerAddress server(address);
    entry->mutable_host()->set_addr(server.n_ip());
    entry->mutable_host()->set_port(server.port);
    for (int slot : slots) entry->add_slot_sn(slot);
  }
  return view.SerializeAsString();
}

// Both ends are included, so Range(2049, 4096) has 2048 entries; it is empty if first is above
// last.
std::vector<int> Range(int first, int last) {
  std::vector<int> slots;
  for (int slot = first; slot <= last; ++slot) slots.push_back(slot);
  return slots;
}

}  // namespace testutil
}  // namespace initcli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
