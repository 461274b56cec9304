// Readers of the master's coordinator keys and values, the region-lease key test and the slot
// allocation functions.
#include "kv/tessaron/tessaron_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using common::testutil::LogCapture;

// The readers cut their prefix by its length and never look at what they cut: a key of another prefix
// gives whatever follows that many characters.
TEST(KeyReadersTest, RegistrationKeysAreCutByThePrefixLengthOnly) {
  // `want` is an optional so that a bare prefix, which gives "", and a key shorter than the
  // prefix, which gives nothing, stay distinct results.
  struct Case {
    std::optional<std::string> (*reader)(const std::string&);
    std::string key;
    std::optional<std::string> want;
  };
  // The slot-server prefix has 21 characters, the GC-server one 22 and the index-server one 23. A
  // GC key cut at 21 therefore keeps its slash, and a slot-server key cut at 22 or 23 loses one or
  // two characters of its address.
  const std::vector<Case> cases = {
      {get_ip_port_from_key, "/tarn/qz/register/ks/10.1.2.3:9050", "10.1.2.3:9050"},
      {get_ip_port_from_key, "/tarn/qz/register/ks/", ""},
      {get_ip_port_from_key, "/tarn/qz/r", std::nullopt},
      {get_ip_port_from_key, "/tarn/qz/register/gcs/10.1.2.3:9050", "/10.1.2.3:9050"},
      {get_gcserver_ip_port_from_key, "/tarn/qz/register/gcs/10.0.0.9:7000", "10.0.0.9:7000"},
      {get_gcserver_ip_port_from_key, "/tarn/qz/register/ks/10.0.0.9:7000", "0.0.0.9:7000"},
      {get_gcserver_ip_port_from_key, "/tarn/qz/register/ks/", std::nullopt},
      {get_indexserver_ip_port_from_key, "/tarn/qz/register/idxs/10.0.0.5:9100", "10.0.0.5:9100"},
      {get_indexserver_ip_port_from_key, "/tarn/qz/register/ks/10.1.2.3:9050", ".1.2.3:9050"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reader(c.key), c.want) << c.key;
}

// Covers both ways to get nothing, a key shorter than the prefix and a tail without a usable
// number, next to the lenient readings that succeed.
TEST(KeyReadersTest, NumbersAfterAPrefixReadLikeStoiWithoutThrowing) {
  struct Case {
    std::string key;
    std::string prefix;
    std::optional<int> want;
  };
  // "/tarn/qz/region_sn/" has 19 characters. "/tarn/qz/otherkeys/" has as many, so its 42 is read,
  // while "/tarn/qz/other/42" has 17 in all and gives nothing. The values around the 32-bit limits
  // pin the last number that fits and the first that does not.
  const std::vector<Case> cases = {
      {"/tarn/qz/region_sn/42", "/tarn/qz/region_sn/", 42},
      {"/tarn/qz/region_sn/ 12abc", "/tarn/qz/region_sn/", 12},
      {"/tarn/qz/region_sn/-7", "/tarn/qz/region_sn/", -7},
      {"/tarn/qz/region_sn/2147483647", "/tarn/qz/region_sn/", 2147483647},
      {"/tarn/qz/region_sn/2147483648", "/tarn/qz/region_sn/", std::nullopt},
      {"/tarn/qz/region_sn/-2147483649", "/tarn/qz/region_sn/", std::nullopt},
      {"/tarn/qz/region_sn/x1", "/tarn/qz/region_sn/", std::nullopt},
      {"/tarn/qz/region_sn/", "/tarn/qz/region_sn/", std::nullopt},
      {"/tarn/qz/otherkeys/42", "/tarn/qz/region_sn/", 42},
      {"/tarn/qz/other/42", "/tarn/qz/region_sn/", std::nullopt},
      {"/tarn", "/tarn/qz/region_sn/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(get_slot_sn_from_key(c.key, c.prefix), c.want) << c.key;

  EXPECT_EQ(get_slot_sn_from_slot_state_key("/tarn/qz/state/slots/17"), 17);
  EXPECT_EQ(get_slot_sn_from_slot_state_key("/tarn/qz/state/slots/a"), std::nullopt);
  // The slot-state and slot-server prefixes both have 21 characters, so the foreign key still
  // gives 17; the key on the next line is only 17 characters long and is too short to cut.
  EXPECT_EQ(get_slot_sn_from_slot_state_key("/tarn/qz/register/ks/17"), 17);
  EXPECT_EQ(get_slot_sn_from_slot_state_key("/tarn/qz/state/17"), std::nullopt);
}

TEST(ValueReadersTest, EntityStatusWords) {
  // The capture must exist before the readers run, since the count at the end is over what they
  // log.
  LogCapture capture;
  const std::vector<std::pair<std::string, int>> cases = {
      {"normal", 0},           {"", 0},
      {"gc_stopping", 1},      {"gc_stopped", 2},
      {"rollbacking", 3},      {"rollback_finish", 4},
      {"gc_stop", 2147483647}, {"Normal", 2147483647},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(get_entity_status_from_value(word), want) << word;
  // The two lines come from "gc_stop" and "Normal": a partial word and a wrong case are both
  // unknown. The empty word logs nothing, as it reads as normal.
  EXPECT_EQ(capture.Count("Get status from value:"), 2);
}

// Checks the words together with the log count, because a bad word returns 5 just as "shrink" does
// and the value alone would not show which path was taken.
TEST(ValueReadersTest, RegistrationStateWords) {
  LogCapture capture;
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"normal", 0}, {"in", 1},     {"fault", 2},  {"fault@2024-03-05T14:07:09", 2},
      {"out", 3},    {"expand", 4}, {"shrink", 5}, {"fau", 5},
      {"Normal", 5}, {"", 5},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(get_state_uint32_from_value(word), want) << word;
  // The three bad words are "fau", "Normal" and "". "fau" shows that a word shorter than "fault"
  // does not match the prefix test.
  EXPECT_EQ(capture.Count("NOT right, please check slotserver status"), 3);
}

TEST(IpPortTest, PortField) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:9050", 9050u},    {"10.1.2.3::9050", 9050u},  {":9050", 9050u},
      {"10.1.2.3:9050:7", 9050u},  {"10.1.2.3:80x", 80u},      {"10.1.2.3:-1", 4294967295u},
      {"10.1.2.3:", std::nullopt}, {"10.1.2.3", std::nullopt}, {"10.1.2.3:port", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(get_port_uint32_from_ip_port(c.text), c.want) << c.text;
}

TEST(IpPortTest, AddressFieldIsNetworkOrder) {
  const uint32_t addr = get_ipv4_uint32_from_ip_port("10.1.2.3:9050");
  unsigned char bytes[4];
  // Copying the bytes out tests their order in memory, so the expectations hold on little-endian
  // and big-endian machines alike; comparing with an integer constant would not.
  std::memcpy(bytes, &addr, 4);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(get_ipv4_uint32_from_ip_port("  10.1.2.3:1"), addr);
  // Unlike the port reader, the address reader needs no colon: the whole text is then the first
  // field.
  EXPECT_EQ(get_ipv4_uint32_from_ip_port("10.1.2.3"), addr);
  // A host name, three octets and an empty text all give 0, so a caller sees one value for each
  // kind of unreadable address.
  EXPECT_EQ(get_ipv4_uint32_from_ip_port("myhost:9050"), 0u);
  EXPECT_EQ(get_ipv4_uint32_from_ip_port("10.1.2:9050"), 0u);
  EXPECT_EQ(get_ipv4_uint32_from_ip_port(""), 0u);
}

TEST(IpPortTest, FromRegistrationKey) {
  EXPECT_EQ(get_port_uint32_from_key("/tarn/qz/register/ks/10.1.2.3:9050"), 9050u);
  // The expected value comes from the direct reader, whose byte order is checked in the test
  // above, so this line tests only the cutting of the key.
  EXPECT_EQ(get_ipv4_uint32_from_key("/tarn/qz/register/ks/10.1.2.3:9050"),
            get_ipv4_uint32_from_ip_port("10.1.2.3:9050"));
  EXPECT_EQ(get_port_uint32_from_key("/tarn/qz/register/ks/10.1.2.3"), std::nullopt);
  // Another prefix is cut by the same length: "/10.1.2.3:9050" and "s/10.1.2.3:9050".
  EXPECT_EQ(get_port_uint32_from_key("/tarn/qz/register/gcs/10.1.2.3:9050"), 9050u);
  EXPECT_EQ(get_ipv4_uint32_from_key("/tarn/qz/register/idxs/10.1.2.3:9050"), 0u);
  EXPECT_EQ(get_ipv4_uint32_from_key("/tarn/qz/r"), std::nullopt);
  EXPECT_EQ(get_ipv4_uint32_from_key("/tarn/qz/register/ks/bad:9050"), 0u);
}

// The fault stamps are fixed texts and compared whole; the current time depends on the clock, so
// only its length and separators are checked.
TEST(TimeStampTest, FaultTimeAndCurrentTime) {
  EXPECT_EQ(getFaultTime("fault@2024-03-05T14:07:09"), "2024-03-05T14:07:09");
  EXPECT_EQ(getFaultTime("fault@@x"), "x");
  EXPECT_EQ(getFaultTime("fault@"), "");
  EXPECT_EQ(getFaultTime("fault"), "");
  EXPECT_EQ(getFaultTime(""), "");

  const std::string now = getCurrentTime();
  // ASSERT rather than EXPECT, because the lines below index fixed positions and must not run on a
  // shorter text.
  ASSERT_EQ(now.size(), 19u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[7], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now[16], ':');
}

TEST(RegionLeaseKeyTest, OnlyLeaseRecordsArePassedOver) {
  // A key is a lease when it contains "lease" and fails the record shape: "1_1_e_lease" and
  // "1_1_lease_x" do not end in a number, "1__lease_3" has an empty second number, and "lease" has
  // no underscore. "1_1__3" fails the shape too, but without the word it is no lease.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tarn/qz/regions/1_1_release1_0", false},  // an entity whose name holds "lease"
      {"/tarn/qz/regions/1_7_my_lease_vol_12", false},
      {"/tarn/qz/regions/1_3_vol_2", false},
      {"/tarn/qz/regions/1_1_e_lease", true},
      {"/tarn/qz/regions/lease", true},
      {"/tarn/qz/regions/1_1_lease_x", true},
      {"/tarn/qz/regions/1__lease_3", true},
      {"/tarn/qz/regions/1_1__3", false},     // no "lease" at all
      {"/tarn/qz/other/1_1_e_lease", false},  // not a region key
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsRegionLeaseKey(key), want) << key;
}

// Together with NamesOf this splits a list into plain vectors, so a test can check the order of
// the servers and their slots separately.
std::vector<std::vector<int>> SlotsOf(const std::vector<SlotServerSlots>& list) {
  std::vector<std::vector<int>> slots;
  for (const SlotServerSlots& entry : list) slots.push_back(entry.slots);
  return slots;
}

std::vector<std::string> NamesOf(const std::vector<SlotServerSlots>& list) {
  std::vector<std::string> names;
  for (const SlotServerSlots& entry : list) names.push_back(entry.address);
  return names;
}

// Besides the uneven deal, covers no slots, a single server and more servers than slots; servers
// that get nothing still keep an entry with an empty list.
TEST(InitAllocTest, DealsSlotIToServerIModN) {
  struct Case {
    int count;
    std::vector<std::string> servers;
    std::vector<std::vector<int>> want;
  };
  // In the first case slots 3 and 6 go to index 0, slots 1, 4 and 7 to index 1, and slots 2 and 5
  // to index 2. With 2 slots and 4 servers, index 0 stays empty because the deal starts at index
  // 1.
  const std::vector<Case> cases = {
      {7, {"A", "B", "C"}, {{3, 6}, {1, 4, 7}, {2, 5}}},
      {0, {"A", "B"}, {{}, {}}},
      {4, {"A"}, {{1, 2, 3, 4}}},
      {2, {"A", "B", "C", "D"}, {{}, {1}, {2}, {}}},
  };
  for (const Case& c : cases) {
    // The stale entry would show up in both comparisons if the function appended to `out` instead
    // of clearing it.
    std::vector<SlotServerSlots> out{{"stale", {9}}};
    InitAllocSlotToSlotServer(c.count, c.servers, out);
    EXPECT_EQ(NamesOf(out), c.servers);
    EXPECT_EQ(SlotsOf(out), c.want) << c.count;
  }
}

TEST(InitAllocTest, NoServerDealsNothing) {
  LogCapture capture;
  std::vector<SlotServerSlots> out{{"stale", {9}}};
  // `out` is cleared before the server list is looked at, so the stale entry goes even though
  // nothing is dealt. The warning depends on a count above 0, hence the 5.
  InitAllocSlotToSlotServer(5, {}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(capture.Count("no slotserever to take them"), 1);
}

TEST(InitAllocTest, IndexServerTakesTheSlotAfterTheDataSlots) {
  std::vector<SlotServerSlots> out;
  InitAllocSlotToIndexServer(1024, {"X", "Y"}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].address, "X");
  EXPECT_EQ(out[0].slots, std::vector<int>{1025});

  // `out` still holds the entry for X from the call above, so an empty result shows that it is
  // cleared without a server too.
  InitAllocSlotToIndexServer(1024, {}, out);
  EXPECT_TRUE(out.empty());
}

TEST(NewServerAllocTest, TakesFromTheMostLoadedServersFirst) {
  // `out_before` is what `out` holds at the call, which must survive it; `want_order` checks the
  // sort that the function leaves behind in the caller's list.
  struct Case {
    int all_slot_num;
    std::vector<SlotServerSlots> servers;
    std::vector<int> out_before;
    std::vector<int> want_out;
    std::vector<std::string> want_order;
    std::vector<std::vector<int>> want_left;
  };
  // First case: 9 / 4 = 2, the order becomes B, C, A, and B gives 6 and C gives 9. Second: 12 / 4
  // = 3 with equal loads, so the stable sort keeps A, B, C and each gives its last slot. Third: 10
  // / 2 = 5, taken from the back of A's list and added after the 42.
  const std::vector<Case> cases = {
      {9,
       {{"A", {1, 2}}, {"B", {3, 4, 5, 6}}, {"C", {7, 8, 9}}},
       {},
       {6, 9},
       {"B", "C", "A"},
       {{3, 4, 5}, {7, 8}, {1, 2}}},
      {12,
       {{"A", {3, 6, 9, 12}}, {"B", {1, 4, 7, 10}}, {"C", {2, 5, 8, 11}}},
       {},
       {12, 10, 11},
       {"A", "B", "C"},
       {{3, 6, 9}, {1, 4, 7}, {2, 5, 8}}},
      {10, {{"A", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, {42}, {42, 10, 9, 8, 7, 6}, {"A"}, {{1, 2, 3, 4, 5}}},
      // per = 0: nothing taken.
      {3, {{"A", {1}}, {"B", {2}}, {"C", {3}}}, {}, {}, {"A", "B", "C"}, {{1}, {2}, {3}}},
      // A server with no slot left gives nothing rather than taking from an empty list.
      {6, {{"A", {1, 2, 3, 4, 5, 6}}, {"B", {}}}, {}, {6}, {"A", "B"}, {{1, 2, 3, 4, 5}, {}}},
  };
  for (const Case& c : cases) {
    // The function sorts and shortens the list in place, so it works on a copy of the constant
    // case.
    std::vector<SlotServerSlots> servers = c.servers;
    std::vector<int> out = c.out_before;
    AllocSlotsToNewSlotServer(c.all_slot_num, servers, out);
    EXPECT_EQ(out, c.want_out) << c.all_slot_num;
    EXPECT_EQ(NamesOf(servers), c.want_order) << c.all_slot_num;
    EXPECT_EQ(SlotsOf(servers), c.want_left) << c.all_slot_num;
  }
}

// The two calls reach different early returns: no server at all, then 3 / (3 + 1) = 0 slots to
// move. A count of 1 for each message shows that neither call logs both.
TEST(NewServerAllocTest, WarnsWhenThereIsNothingToTake) {
  LogCapture capture;
  std::vector<SlotServerSlots> none;
  std::vector<int> out;
  AllocSlotsToNewSlotServer(9, none, out);
  std::vector<SlotServerSlots> three{{"A", {1}}, {"B", {2}}, {"C", {3}}};
  AllocSlotsToNewSlotServer(3, three, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(capture.Count("and no slotserever in cluster"), 1);
  EXPECT_EQ(capture.Count("No need so many slotservers"), 1);
}

TEST(FaultAllocTest, SpreadsOverTheLeastLoadedServers) {
  struct Case {
    std::vector<int> fault_slots;
    std::vector<SlotServerSlots> servers;
    std::vector<SlotServerSlots> out_before;
    std::vector<std::string> want_names;
    std::vector<std::vector<int>> want_slots;
  };
  // First case: the loads put B, C and A ahead of D, and three slots need only three takers, so D
  // gets no entry. Second: five slots alternate between B and A, so B, the less loaded, also gets
  // the odd one. With no fault slots no entry is made.
  const std::vector<Case> cases = {
      {{5, 9, 13},
       {{"A", {1, 2, 3}}, {"B", {4}}, {"C", {6, 7}}, {"D", {8, 10, 11, 12}}},
       {},
       {"B", "C", "A"},
       {{5}, {9}, {13}}},
      {{5, 9, 13, 14, 15}, {{"A", {1, 2, 3}}, {"B", {4}}}, {}, {"B", "A"}, {{5, 13, 15}, {9, 14}}},
      {{}, {{"A", {1, 2}}, {"B", {3}}}, {}, {}, {}},
      // Entries already in `out` take part in the deal.
      {{7, 8, 9}, {{"A", {1}}}, {{"old", {2}}}, {"old", "A"}, {{2, 7, 9}, {8}}},
  };
  for (const Case& c : cases) {
    std::vector<SlotServerSlots> servers = c.servers;
    std::vector<SlotServerSlots> out = c.out_before;
    AllocFaultSlotServerSlotsToAnotherSlotServer(c.fault_slots, servers, out);
    EXPECT_EQ(NamesOf(out), c.want_names);
    EXPECT_EQ(SlotsOf(out), c.want_slots);
  }
}

// The sort runs even when there are no slots to deal, and A and C, both with two slots, keep their
// order. Without servers `out` is left as the caller passed it, unlike in
// InitAllocSlotToSlotServer, which clears it.
TEST(FaultAllocTest, SortsServersShortestFirstAndDealsNothingWithoutServers) {
  std::vector<SlotServerSlots> servers{{"A", {1, 2}}, {"B", {3}}, {"C", {4, 5}}};
  std::vector<SlotServerSlots> out;
  AllocFaultSlotServerSlotsToAnotherSlotServer({}, servers, out);
  EXPECT_EQ(NamesOf(servers), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_TRUE(out.empty());

  LogCapture capture;
  std::vector<SlotServerSlots> none;
  // The old entry could take slots in a deal, so finding it unchanged shows that the function
  // returns before dealing.
  std::vector<SlotServerSlots> kept{{"old", {2}}};
  AllocFaultSlotServerSlotsToAnotherSlotServer({7, 8}, none, kept);
  EXPECT_EQ(SlotsOf(kept), (std::vector<std::vector<int>>{{2}}));
  EXPECT_EQ(capture.Count("no slotserver to take them"), 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
