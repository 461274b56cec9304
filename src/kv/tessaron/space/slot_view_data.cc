// Conversions of the slot-view records; see slot_view_data.h.
#include "kv/tessaron/space/slot_view_data.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

void ServerSlotsToPb(const ServerSlots& entry, slotmasterpb::SlotServerSlotsPb* pb) {
  slotmasterpb::Host* host = pb->mutable_host();
  host->set_port(entry.server.addr.port);
  // Network byte order, as MasterDB stores every Host.addr and docs/coordinator-keys.md pins it.
  host->set_addr(entry.server.addr.n_ip());
  host->set_hostname(entry.server.hostname);
  for (int slot : entry.slots) pb->add_slot_sn(slot);
}

ServerSlots ServerSlotsFromPb(const slotmasterpb::SlotServerSlotsPb& pb) {
  ServerSlots entry;
  entry.server.addr.set_n_ip(pb.host().addr());
  entry.server.addr.port = static_cast<uint16_t>(pb.host().port());
  entry.server.hostname = pb.host().hostname();
  entry.slots.insert(pb.slot_sn().begin(), pb.slot_sn().end());
  return entry;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
