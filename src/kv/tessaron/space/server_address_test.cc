// Server addresses (parsing, text, order, hash, network order) and the server and slot state names.
#include "kv/tessaron/space/server_address.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Checks ServerAddress and the state-name functions against fixed expected values. Parsing is
// judged through as_str, so one string comparison covers both ip and port. The remaining tests pin
// byte order, ordering, hash, formatting and the name lookups in both directions.
TEST(ServerAddressTest, ParsesByTheMastersRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The ip and the port fail separately: a bad ip leaves a good port in place, and the reverse.
  // The port text starts after the first colon, so "1:2" reads as 1. White space is accepted
  // before the ip or the port, but not between the ip and the colon.
  const std::vector<Case> cases = {
      {"10.0.0.1:8000", "10.0.0.1:8000"},
      {"10.0.0.1", "10.0.0.1:0"},
      {"", "0.0.0.0:0"},
      {"myhost:80", "0.0.0.0:80"},
      {"  10.0.0.1:80", "10.0.0.1:80"},
      {"10.0.0.1 :80", "0.0.0.0:80"},
      {"10.0.0.1:65534", "10.0.0.1:65534"},
      {"10.0.0.1:65535", "10.0.0.1:0"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1:-5", "10.0.0.1:0"},
      {"10.0.0.1:70000", "10.0.0.1:0"},
      {"10.0.0.1:abc", "10.0.0.1:0"},
      {"10.0.0.1:99999999999", "10.0.0.1:0"},
      {"10.0.0.1:80x", "10.0.0.1:80"},
      {"10.0.0.1: 80", "10.0.0.1:80"},
      {"10.0.0.1:1:2", "10.0.0.1:1"},
      {"10.0.0.256:1", "0.0.0.0:1"},
  };
  // The input is quoted in the failure message so that empty text and leading blanks stay visible.
  for (const Case& c : cases) EXPECT_EQ(ServerAddress(c.text).as_str(), c.want) << "'" << c.text << "'";
}

TEST(ServerAddressTest, HostOrderInsideNetworkOrderOutside) {
  const ServerAddress addr("10.0.0.1:8000");
  EXPECT_EQ(addr.ip, 0x0A000001u);
  EXPECT_EQ(addr.port, 8000);
  EXPECT_EQ(addr.get_ip_str(), "10.0.0.1");

  // Copying the raw memory shows the byte order itself, so the check holds on little-endian and
  // big-endian hosts alike.
  unsigned char bytes[4];
  const uint32_t n_ip = addr.n_ip();
  std::memcpy(bytes, &n_ip, 4);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{10, 0, 0, 1}));
  const uint16_t n_port = addr.n_port();
  std::memcpy(bytes, &n_port, 2);
  // 8000 is 31 * 256 + 64, or 0x1F40, and the high byte comes first.
  EXPECT_EQ(bytes[0], 0x1F);
  EXPECT_EQ(bytes[1], 0x40);

  ServerAddress back;
  back.set_n_ip(n_ip);
  back.set_n_port(n_port);
  EXPECT_EQ(back, addr);
}

TEST(ServerAddressTest, OrdersNumericallyNotByText) {
  EXPECT_LT(ServerAddress("10.0.0.2:9000"), ServerAddress("10.0.0.10:1000"));
  EXPECT_LT(ServerAddress("10.0.0.2:80"), ServerAddress("10.0.1.1:80"));
  EXPECT_LT(ServerAddress("10.0.0.1:80"), ServerAddress("10.0.0.1:81"));
  EXPECT_FALSE(ServerAddress("10.0.0.1:81") < ServerAddress("10.0.0.1:80"));
}

TEST(ServerAddressTest, HashValues) {
  // Exact values are pinned, so a change to the mixing steps or to the order of ip and port shows
  // up here.
  EXPECT_EQ(ServerAddress().hash_value(), 0xcb34c5ae03d8f098ULL);
  EXPECT_EQ(ServerAddress("10.0.0.1:8000").hash_value(), 0xd51eed055d37d9f1ULL);
}

TEST(ServerAddressTest, FormatsLikeAString) {
  const ServerAddress addr("10.0.0.1:80");
  EXPECT_EQ(fmt::format("[{}]", addr), "[10.0.0.1:80]");
  // The text is 11 characters long, so width 14 adds three blanks.
  EXPECT_EQ(fmt::format("[{:<14}]", addr), "[10.0.0.1:80   ]");
  EXPECT_EQ(fmt::format("[{:*>13}]", addr), "[**10.0.0.1:80]");
}

TEST(ServerStateTest, NamesBothWays) {
  EXPECT_EQ(ServerStateToString(kServerState_Fault), "fault");
  // 7 is the first value past the table.
  EXPECT_EQ(ServerStateToString(static_cast<ServerState>(7)), "undefined");
  EXPECT_EQ(ServerStateToString(static_cast<ServerState>(-1)), "undefined");
  EXPECT_EQ(StringToServerState("FAULT"), kServerState_Fault);
  EXPECT_EQ(StringToServerState("Online"), kServerState_Online);
  EXPECT_EQ(StringToServerState("faulty"), kServerState_Undefined);
  EXPECT_EQ(StringToServerState(""), kServerState_Undefined);
  EXPECT_EQ(GetServerStateMap().size(), 7u);
}

TEST(SlotStateTest, NamesBothWays) {
  // The position in this list is the numeric enumerator value, so the order matters.
  const std::vector<std::string> names = {
      "undefined", "down",           "up",      "ready",     "read_only_db",
      "pre_ready", "final_load_log", "closing", "repairing", "stopped"};
  const auto map = MakeSlotStateMap();
  ASSERT_EQ(map.size(), names.size());
  for (int value = 0; value < 10; ++value) {
    const auto state = static_cast<slotmasterpb::SlotStatus_State>(value);
    EXPECT_EQ(map.at(state), names[value]);
    EXPECT_EQ(SlotStateToString(state), names[value]);
    EXPECT_EQ(StringToSlotState(names[value]), state);
  }
  EXPECT_EQ(SlotStateToString(static_cast<slotmasterpb::SlotStatus_State>(42)), "undefined");
  EXPECT_EQ(StringToSlotState("Read_Only_DB"), slotmasterpb::SlotStatus_State_READ_ONLY_DB);
  EXPECT_EQ(StringToSlotState("ready "), slotmasterpb::SlotStatus_State_UNDEFINED);
  // By name "ready" would sort before "up", so this passes only with numeric order.
  EXPECT_LT(AdaptiveSlotState(slotmasterpb::SlotStatus_State_UP),
            AdaptiveSlotState(slotmasterpb::SlotStatus_State_READY));
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
