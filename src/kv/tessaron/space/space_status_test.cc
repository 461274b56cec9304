// The two renderings of a space's status, byte for byte.
#include "kv/tessaron/space/space_status.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <sstream>
#include <string>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// One server with three slots and one GC server. Slot 2 has no state entry on purpose, so both
// renderings must show the fallback state next to the two ready slots.
SpaceStatus Example() {
  SpaceStatus status;
  status.space_id = 1;
  status.space_name = "data";
  status.view_data.version = 5;
  ServerSlots server;
  server.server.addr = ServerAddress("10.0.0.1:8000");
  server.server.state = kServerState_Normal;
  server.slots = {1, 2, 3};
  status.view_data.servers.push_back(server);
  status.view_data.slot_states[1] = slotmasterpb::SlotStatus_State_READY;
  status.view_data.slot_states[3] = slotmasterpb::SlotStatus_State_READY;
  ServerStatus gc;
  gc.addr = ServerAddress("10.0.0.9:7000");
  gc.state = kServerState_Normal;
  status.gc_servers.push_back(gc);
  return status;
}

// Renders into a string so that a test compares the whole table, padding and blank lines included.
std::string Text(const SpaceStatus& status) {
  std::ostringstream os;
  status.DumpToStream(os);
  return os.str();
}

// Slot 2 is printed before slots 1 and 3 because groups follow the state order, not the slot
// order. The address is wider than its column, so a single space follows it, and the GC line keeps
// its trailing padding.
TEST(SpaceStatusTest, TextTable) {
  EXPECT_EQ(Text(Example()),
            "\n"
            " space data:\n"
            "\n"
            "  slot server list, view version: 5\n"
            "    10.0.0.1:8000 normal          3 slots:\n"
            "     undefined      1 slots: {2}\n"
            "     ready       2 slots: {1, 3}\n"
            "\n"
            "  gc server list:\n"
            "    10.0.0.9:7000 normal    \n");
}

// Here the slots are listed one by one, 1, 2, 3, without grouping, and their numbers are strings.
// The expected text also fixes the order of members, which is the order DumpToJson first sets them
// in an empty object.
TEST(SpaceStatusTest, Json) {
  boost::json::object out;
  Example().DumpToJson(&out);
  EXPECT_EQ(
      boost::json::serialize(out),
      "{\"space_name\":\"data\",\"slot_view_version\":5,\"slotservers\":[{\"address\":\"10.0.0.1:8000\","
      "\"status\":\"normal\",\"slot_num\":3,\"slots\":[{\"slot\":\"1\",\"status\":\"ready\"},"
      "{\"slot\":\"2\",\"status\":\"undefined\"},{\"slot\":\"3\",\"status\":\"ready\"}]}],"
      "\"gcservers\":[{\"address\":\"10.0.0.9:7000\",\"status\":\"normal\"}]}");
}

// The object starts with "gcservers" ahead of "space_name" and with a number where an array
// belongs. Both keep their position and get the new value; the two members that were absent are
// appended behind "other", in the order DumpToJson sets them.
TEST(SpaceStatusTest, JsonReplacesItsMembersInPlaceAndKeepsOthers) {
  boost::json::object out;
  out["gcservers"] = 1;
  out["space_name"] = "old";
  out["other"] = true;
  SpaceStatus status;
  status.space_name = "fresh";
  status.DumpToJson(&out);
  EXPECT_EQ(boost::json::serialize(out),
            "{\"gcservers\":[],\"space_name\":\"fresh\",\"other\":true,\"slot_view_version\":0,"
            "\"slotservers\":[]}");
}

// With no servers both list headings still appear. A server without slots prints its own line with
// a count of 0 and no group lines, and its 21-character address overruns the column.
TEST(SpaceStatusTest, EmptyViewAndServerWithoutSlots) {
  SpaceStatus status;
  status.space_name = "s";
  EXPECT_EQ(Text(status), "\n space s:\n\n  slot server list, view version: 0\n\n  gc server list:\n");

  ServerSlots idle;
  idle.server.addr = ServerAddress("192.168.100.200:18000");
  idle.server.state = kServerState_Fault;
  status.view_data.servers.push_back(idle);
  EXPECT_EQ(Text(status),
            "\n space s:\n\n  slot server list, view version: 0\n"
            "    192.168.100.200:18000 fault           0 slots:\n\n  gc server list:\n");
  // In JSON the idle server keeps an empty "slots" array, so a reader can rely on the member being
  // there.
  boost::json::object out;
  status.DumpToJson(&out);
  EXPECT_EQ(boost::json::serialize(out.at("slotservers")),
            "[{\"address\":\"192.168.100.200:18000\",\"status\":\"fault\",\"slot_num\":0,\"slots\":[]}]");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
