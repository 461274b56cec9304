// A space's status snapshot and its renderings; see space_status.h.
#include "kv/tessaron/space/space_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/array.hpp>
#include <map>
#include <set>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Uses find instead of operator[], so a slot the snapshot has no state for gives a
// default-constructed state and the map gains no entry.
AdaptiveSlotState StateOf(const SlotViewData& view, int slot) {
  auto it = view.slot_states.find(slot);
  return it == view.slot_states.end() ? AdaptiveSlotState() : it->second;
}

}  // namespace

void SpaceStatus::DumpToJson(boost::json::object* out) const {
  (*out)["space_name"] = space_name;
  (*out)["slot_view_version"] = view_data.version;
  boost::json::array servers;
  for (const ServerSlots& entry : view_data.servers) {
    boost::json::object server;
    server["address"] = entry.server.addr.as_str();
    server["status"] = ServerStateToString(entry.server.state);
    server["slot_num"] = entry.slots.size();
    boost::json::array slots;
    for (int slot : entry.slots) {
      boost::json::object item;
      // The slot number goes out as a string while slot_num stays a number: slot 1 of three gives
      // "slot":"1" beside "slot_num":3.
      item["slot"] = std::to_string(slot);
      item["status"] = StateOf(view_data, slot).name();
      slots.emplace_back(std::move(item));
    }
    server["slots"] = std::move(slots);
    servers.emplace_back(std::move(server));
  }
  (*out)["slotservers"] = std::move(servers);
  boost::json::array gcs;
  for (const ServerStatus& gc : gc_servers) {
    boost::json::object item;
    item["address"] = gc.addr.as_str();
    item["status"] = ServerStateToString(gc.state);
    gcs.emplace_back(std::move(item));
  }
  (*out)["gcservers"] = std::move(gcs);
}

std::ostream& SpaceStatus::DumpToStream(std::ostream& os) const {
  os << fmt::format("\n space {}:\n", space_name);
  os << fmt::format("\n  slot server list, view version: {}\n", view_data.version);
  for (const ServerSlots& entry : view_data.servers) {
    os << fmt::format("    {:<10} {:<10} {:>6} slots:\n", entry.server.addr,
                      ServerStateToString(entry.server.state), entry.slots.size());
    // The map orders the groups by state and the set orders the slots inside a group, so the text
    // doesn't depend on the order in which slots were added. Slots 1, 2 and 3 with states for 1
    // and 3 only give two lines: undefined {2}, then ready {1, 3}.
    std::map<AdaptiveSlotState, std::set<int>> groups;
    for (int slot : entry.slots) groups[StateOf(view_data, slot)].insert(slot);
    for (const auto& [state, slots] : groups) {
      os << fmt::format("     {:<6} {:>6} slots: {}\n", state.name(), slots.size(), slots);
    }
  }
  os << "\n  gc server list:\n";
  for (const ServerStatus& gc : gc_servers) {
    // The state is padded to 10 here as well, so a line for "normal" ends in four spaces before
    // the line break.
    os << fmt::format("    {:<10} {:<10}\n", gc.addr, ServerStateToString(gc.state));
  }
  return os;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
