// SpaceStatus: a snapshot of one space for operators (id, name, slot view with server and slot
// states, GC servers) and its two renderings, JSON and an indented text table. Operators and scripts
// read both, so their letters and layout are fixed here.
//
// Thread safety: a plain value filled by the space table under its locks; the renderings only read it
// and may run on any thread.
#pragma once

#include <boost/json/object.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_types.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

struct SpaceStatus {
  SpaceID space_id = 0;
  std::string space_name;
  SlotViewData view_data;
  std::vector<ServerStatus> gc_servers;

  // Sets "space_name", "slot_view_version", "slotservers" and "gcservers" in *out, replacing members
  // of those names in place and leaving every other member alone. A slot without a state entry shows
  // as "undefined".
  void DumpToJson(boost::json::object* out) const;
  // The text table: servers in view order, each with its slots grouped by state (ascending state
  // value), then the GC servers.
  std::ostream& DumpToStream(std::ostream& os) const;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
