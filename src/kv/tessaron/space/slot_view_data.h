// The value records that carry slot views and view changes through the space model and to the
// persistence layer: ServerSlots, SlotViewData, SlotServerSlots, ModifiableServerView and
// ModifiableSlotViewData.
//
// Thread safety: plain values, copied between threads; they hold no pointers into a view.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kv/tessaron/space/server_address.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One server of a view with the slots it serves (ascending, no duplicates).
struct ServerSlots {
  ServerStatus server;
  std::set<int> slots;
};

// A whole view by value; also the form in which views are persisted and restored. The stored form
// carries version, servers (address, host name, slots) and nothing of the states.
struct SlotViewData {
  // Given to SlotView::AddView: > 0 is the version the view takes, <= 0 keeps the current one.
  int64_t version = 0;
  std::vector<ServerSlots> servers;
  // Slot number -> state; filled by the space table, never by the view itself.
  std::map<int, AdaptiveSlotState> slot_states;
};

// One server as "ip:port" text with its slot list, as slot lists are sent to servers and clients.
struct SlotServerSlots {
  std::string address;
  std::vector<int> slots;
};

// One server's change: a state other than undefined replaces the server's state; add_slots are
// applied before del_slots, so a slot in both ends up absent. server.hostname is not used.
struct ModifiableServerView {
  ServerStatus server;
  std::set<int> add_slots;
  std::set<int> del_slots;
};

// A change request for SlotView::ModifyView. version > 0 must be the current version or the next
// one; <= 0 keeps the version.
struct ModifiableSlotViewData {
  int64_t version = 0;
  std::vector<ModifiableServerView> servers;
};

// The stored form of one server (slotmasterpb::SlotServerSlotsPb): host.port, host.addr in network
// order, host.hostname, and the slots ascending. The state is not stored.
void ServerSlotsToPb(const ServerSlots& entry, slotmasterpb::SlotServerSlotsPb* pb);
// One stored server: the address from host.addr (network order) and the low 16 bits of host.port, the
// host name, the slots as a set (duplicates collapse); the state is undefined.
ServerSlots ServerSlotsFromPb(const slotmasterpb::SlotServerSlotsPb& pb);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
