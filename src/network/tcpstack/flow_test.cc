// What of the flow module needs no DPDK environment: the bit array, the listener key comparison and hashes,
// RSS queue prediction and the flow rules as they are built before DPDK sees them.
#include "network/tcpstack/flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_byteorder.h>
#include <rte_ethdev.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quarn::tarn::tcpstack {
namespace {

// ---- bit array ----

struct BitArray {
  explicit BitArray(uint32_t count) : array(phtcp_bit_array_create(count)) {}
  // Frees whatever block `array` points to at that time, so a test may resize through &array. The
  // struct must not be copied, or two destructors would free one block.
  ~BitArray() { phtcp_bit_array_free(&array); }
  // Sets from..to-1; `to` itself is left alone.
  void SetRange(uint32_t from, uint32_t to) {
    for (uint32_t b = from; b < to; b++) EXPECT_EQ(phtcp_bit_array_set(array, b), 0) << b;
  }
  std::vector<uint32_t> SetBits() const {
    std::vector<uint32_t> bits;
    // After the last possible bit, b + 1 equals the count, for which the search gives
    // PHTCP_BIT_NONE and the loop ends.
    for (uint32_t b = phtcp_bit_array_find_first_set(array, 0); b != PHTCP_BIT_NONE;
         b = phtcp_bit_array_find_first_set(array, b + 1)) {
      bits.push_back(b);
    }
    return bits;
  }
  phtcp_bit_array* array;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t b = from; b < to; b++) v.push_back(b);
  return v;
}

TEST(BitArrayTest, FullArraysScanToTheirEnd) {
  // With 64 and 128 bits the last data word is full, so the scan for a clear bit has to stop at
  // the sentinel. With 70 and 1 it stops at an unused bit of the last word.
  for (uint32_t count : {64U, 70U, 128U, 1U}) {
    SCOPED_TRACE(count);
    BitArray a(count);
    ASSERT_NE(a.array, nullptr);
    a.SetRange(0, count);
    EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 0), count);
    EXPECT_EQ(phtcp_bit_array_find_first_set(a.array, count), PHTCP_BIT_NONE);
    EXPECT_EQ(phtcp_bit_array_find_first_set(a.array, count - 1), count - 1);
  }
}

TEST(BitArrayTest, BitsAtOrAboveTheCountDoNotExist) {
  BitArray a(64);
  EXPECT_EQ(phtcp_bit_array_set(a.array, 64), -EINVAL);
  EXPECT_EQ(phtcp_bit_array_get(a.array, 64), 0);
  phtcp_bit_array_clear(a.array, 64);  // ignored, and must not touch the sentinel
  // The scan does hit the sentinel's set bit, which would be bit 65, and must not report it.
  EXPECT_EQ(phtcp_bit_array_find_first_set(a.array, 0), PHTCP_BIT_NONE);
  EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 64), 64U);
  EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 1000), 64U);
  EXPECT_EQ(phtcp_bit_array_capacity(a.array), 64U);
}

TEST(BitArrayTest, ScansStartWhereTheyAreTold) {
  // 200 bits take four words. Bit 130 is in word 2, so the search from 4 has to cross the full
  // word 1, and the one from 131 has to stop at the unused bit 200 in word 3.
  BitArray a(200);
  a.SetRange(0, 200);
  phtcp_bit_array_clear(a.array, 3);
  phtcp_bit_array_clear(a.array, 130);
  EXPECT_EQ(phtcp_bit_array_get(a.array, 3), 0);
  EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 0), 3U);
  EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 4), 130U);
  EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 131), 200U);

  BitArray b(200);
  // Bit 65 is bit 1 of its word, the same place as the sentinel's set bit, but here it is data and
  // must be found. The search from 66 must mask it off and go on to word 3.
  b.SetRange(65, 66);
  b.SetRange(199, 200);
  EXPECT_EQ(phtcp_bit_array_find_first_set(b.array, 0), 65U);
  EXPECT_EQ(phtcp_bit_array_find_first_set(b.array, 66), 199U);
}

struct ResizeCase {
  const char* name;
  uint32_t count;
  uint32_t set_from, set_to;  // bits set before resizing
  // Applied one after the other, so {95, 100} shrinks first and then grows.
  std::vector<uint32_t> counts;
  std::vector<uint32_t> want;  // set bits afterwards
};

TEST(BitArrayTest, ResizeKeepsLowBitsAndClearsWhatWasCutOff) {
  // Cutting 100 bits to 60 turns word 1 into the sentinel, and growing back must zero it. Cutting
  // to 64 must leave word 0 whole, which is why bits 60 to 63 survive in the third case.
  const ResizeCase cases[] = {
      {"shrink into a word and grow back", 100, 90, 100, {95, 100}, Range(90, 95)},
      {"shrink to a word boundary and grow back", 100, 60, 100, {60, 100}, {}},
      {"shrink to a whole word and grow back", 100, 60, 100, {64, 100}, Range(60, 64)},
      {"grow over the old sentinel", 64, 0, 64, {129}, Range(0, 64)},
      {"shrink to nothing and grow back", 10, 0, 10, {0, 10}, {}},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitArray a(c.count);
    a.SetRange(c.set_from, c.set_to);
    // The address is passed because resizing may move the block; the destructor then frees the new
    // one.
    for (uint32_t n : c.counts) ASSERT_EQ(phtcp_bit_array_resize(&a.array, n), 0);
    uint32_t count = c.counts.back();
    EXPECT_EQ(phtcp_bit_array_capacity(a.array), count);
    EXPECT_EQ(a.SetBits(), c.want);
    // Counts how many wanted bits run unbroken from bit 0: 64 for Range(0, 64), but 0 for
    // Range(90, 95) or an empty list.
    uint32_t first_clear = 0;
    while (first_clear < c.want.size() && c.want[first_clear] == first_clear) first_clear++;
    EXPECT_EQ(phtcp_bit_array_find_first_clear(a.array, 0), first_clear);
  }
  // Both a null reference and a reference to a null array are refused by resize, while free
  // accepts both.
  EXPECT_EQ(phtcp_bit_array_resize(nullptr, 10), -EINVAL);
  phtcp_bit_array* none = nullptr;
  EXPECT_EQ(phtcp_bit_array_resize(&none, 10), -EINVAL);
  phtcp_bit_array_free(&none);
  phtcp_bit_array_free(nullptr);
}

// ---- listener keys ----

uint32_t Ip(const char* text) { return inet_addr(text); }

// The wildcard is tried on either side, so the result must not depend on whether the stored key or
// the one looked up comes first.
TEST(ListenerKeyTest, WildcardAddressMatchesEveryAddressOfThePort) {
  struct Case {
    const char* a;
    uint16_t a_port;
    const char* b;
    uint16_t b_port;
    bool equal;
  } cases[] = {
      {"0.0.0.0", 80, "10.0.0.1", 80, true},  {"10.0.0.1", 80, "0.0.0.0", 80, true},
      {"10.0.0.1", 80, "10.0.0.1", 80, true}, {"10.0.0.1", 80, "10.0.0.2", 80, false},
      {"0.0.0.0", 80, "10.0.0.1", 81, false}, {"0.0.0.0", 80, "0.0.0.0", 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    phtcp_listener_key a, b;
    // inet_addr and htons both give network byte order, the order the keys hold.
    phtcp_listener_key_make(&a, Ip(c.a), htons(c.a_port));
    phtcp_listener_key_make(&b, Ip(c.b), htons(c.b_port));
    EXPECT_EQ(phtcp_listerner_cmp(&a, &b, sizeof(a)) == 0, c.equal);
    if (c.equal) {
      // Keys the comparison calls equal must land in the same bucket.
      EXPECT_EQ(phtcp_listener_hash_fn(&a, sizeof(a), 0), phtcp_listener_hash_fn(&b, sizeof(b), 0));
    }
  }
}

TEST(FlowHashTest, IsLookup3HashLittle) {
  // The published values of lookup3's self-test.
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(phtcp_flow_hash_fn("", 0, 0), 0xdeadbeefU);
  EXPECT_EQ(phtcp_flow_hash_fn("", 0, 0xdeadbeef), 0xbd5b7ddeU);
  // 30 is not a multiple of 4, so the last word is partly padding, and the result still has to
  // match. The next line changes only the initial value.
  EXPECT_EQ(phtcp_flow_hash_fn(text, 30, 0), 0x17770551U);
  EXPECT_EQ(phtcp_flow_hash_fn(text, 30, 1), 0xcd628161U);
}

TEST(FlowHashTest, ValueDoesNotDependOnWhereTheKeyLies) {
  phtcp_flow_key key;
  phtcp_flow_key_make(&key, Ip("10.0.0.1"), Ip("10.0.0.2"), htons(80), htons(30000));
  const uint32_t want = phtcp_flow_hash_fn(&key, sizeof(key), 7);
  // The array starts at a multiple of 8, so offsets 0 to 3 cover every alignment a 32-bit load can
  // meet.
  alignas(8) uint8_t buf[4 + sizeof(key)];
  for (size_t offset = 0; offset < 4; ++offset) {
    memcpy(buf + offset, &key, sizeof(key));  // then the key ends where the buffer may end
    EXPECT_EQ(phtcp_flow_hash_fn(buf + offset, sizeof(key), 7), want) << offset;
  }
}

TEST(FlowHashTest, KeysArePackedInWireOrder) {
  phtcp_flow_key key;
  // The filler exposes any byte that phtcp_flow_key_make leaves unwritten, above all the last one,
  // which must be 0.
  memset(&key, 0xAB, sizeof(key));
  phtcp_flow_key_make(&key, Ip("10.0.0.1"), Ip("10.0.0.2"), htons(80), htons(30000));
  // Port 80 is 0x0050 and port 30000 is 0x7530, high byte first.
  const uint8_t want[13] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 80, 0x75, 0x30, 0};
  EXPECT_EQ(memcmp(&key, want, sizeof(want)), 0);
}

// ---- RSS ----

// Key bits i..i+31, bit 0 being the most significant bit of the first key byte.
uint32_t KeyWindow(int i) {
  uint32_t w = 0;
  // Appends one key bit per step, most significant first, so window 0 is 0x6D5A6D5A. The last
  // window used, 95, ends at key bit 126.
  for (int b = i; b < i + 32; b++) w = w << 1 | ((ustk_rss_key[b / 8] >> (7 - b % 8)) & 1);
  return w;
}

TEST(RssTest, HashIsToeplitzOverSourceDestinationAndPorts) {
  // Toeplitz is linear: input bit i alone gives key window i, and the hash of any input is the XOR of its
  // bits' windows. Input bits: sip 0-31, dip 32-63, sport 64-79, dport 80-95, most significant first.
  for (int i = 0; i < 96; i++) {
    uint32_t sip = i < 32 ? 1U << (31 - i) : 0;
    uint32_t dip = i >= 32 && i < 64 ? 1U << (63 - i) : 0;
    uint16_t sport = i >= 64 && i < 80 ? uint16_t(1U << (79 - i)) : 0;
    uint16_t dport = i >= 80 ? uint16_t(1U << (95 - i)) : 0;
    EXPECT_EQ(rss_toeplitz_hash(sip, dip, sport, dport), KeyWindow(i)) << "input bit " << i;
  }
  // Sets input bits 0 and 31 together, which checks that the contributions of single bits are
  // combined by XOR.
  EXPECT_EQ(rss_toeplitz_hash(0x80000001U, 0, 0, 0), KeyWindow(0) ^ KeyWindow(31));
}

// The key repeats every 16 bits. Swapping the addresses moves their bits by 32 positions and
// swapping the ports by 16, so each bit meets the same key window as before. The fixed seed makes
// a failure repeatable.
TEST(RssTest, SwappingTheEndsKeepsTheHash) {
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; i++) {
    uint32_t a = rng(), b = rng();
    uint16_t p = uint16_t(rng()), q = uint16_t(rng());
    ASSERT_EQ(rss_toeplitz_hash(a, b, p, q), rss_toeplitz_hash(b, a, q, p));
    ASSERT_EQ(GetRSSQueue(a, b, p, q, 4), GetRSSQueue(b, a, q, p, 4));
  }
}

TEST(RssTest, QueueReductions) {
  EXPECT_EQ(GetHwRSSQueue(300, 127, 3), 2);  // 300 & 127 = 44
  EXPECT_EQ(GetHwRSSQueue(0xFFFFFFFF, 511, 6), 511 % 6);
  // 4 * 0x40000000 is exactly 2^32, so the upper half is 1; with 0xC0000000 it is 3.
  EXPECT_EQ(rss_phdpu_queue(0x40000000, 4), 1);
  EXPECT_EQ(rss_phdpu_queue(0xC0000000, 4), 3);
  // 300 * 0xFFFFFFFF has 299 as its upper half, and 299 & 0xFF is 43.
  EXPECT_EQ(rss_phdpu_queue(0xFFFFFFFF, 300), (299 & 0xFF) % 300);  // only the low 8 bits are kept
  uint32_t h = rss_toeplitz_hash(1, 2, 3, 4);
  EXPECT_EQ(GetRSSQueue(1, 2, 3, 4, 5), int((h & 127) % 5));
  EXPECT_EQ(GetRSSQueuePHDPU(1, 2, 3, 4, 5), rss_phdpu_queue(h, 5));
  for (int n : {0, -1}) {
    EXPECT_EQ(GetHwRSSQueue(300, 127, n), 0);
    EXPECT_EQ(rss_phdpu_queue(300, n), 0);
  }
}

// ---- flow rules ----

constexpr uint16_t kNoSuchPort = 1000;  // no DPDK port: the rule takes the default hash types

TEST(FlowRuleTest, PerCoreBlocksMatchTheirDestinationPorts) {
  struct Core {
    uint16_t queue;
    // The blocks start at 0x7800 and 0x7C00 and hold 1024 ports each. Both get the mask 0xFC00,
    // under which the bit 0x0400 tells them apart.
    uint16_t port_min, port_max;
  } cores[] = {{0, 30720, 31743}, {1, 31744, 32767}};
  for (const Core& core : cores) {
    SCOPED_TRACE(core.port_min);
    phtcp_flow_rule rule;
    ASSERT_EQ(phtcp_flow_rule_tcp_dst(&rule, kNoSuchPort, &core.queue, 1, core.port_min, core.port_max), 0);
    EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_spec.hdr.dst_port), core.port_min);
    EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_last.hdr.dst_port), core.port_max);
    EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_mask.hdr.dst_port), 0xFC00);
    // A zero mask leaves the source port open.
    EXPECT_EQ(rule.tcp_mask.hdr.src_port, 0);
    ASSERT_EQ(rule.rss.queue_num, 1U);
    // For the second core this must be queue 1, which shows that the caller's list is used and not
    // the default numbering from 0.
    EXPECT_EQ(rule.rss.queue[0], core.queue);
    phtcp_flow_rule_release(&rule);
  }
  phtcp_flow_rule one_core;
  uint16_t queues[] = {0, 1, 2};
  ASSERT_EQ(phtcp_flow_rule_tcp_dst(&one_core, kNoSuchPort, queues, 3, 30720, 32767), 0);
  // 2048 ports leave 11 low bits free, so one bit fewer is compared than for the 1024-port blocks.
  EXPECT_EQ(rte_be_to_cpu_16(one_core.tcp_mask.hdr.dst_port), 0xF800);
  EXPECT_EQ(std::vector<uint16_t>(one_core.rss.queue, one_core.rss.queue + 3),
            std::vector<uint16_t>({0, 1, 2}));
  phtcp_flow_rule_release(&one_core);
}

TEST(FlowRuleTest, PatternAndActionAreTcpOverIpv4SpreadBySymmetricRss) {
  phtcp_flow_rule rule;
  // With no queue list the rule must number the queues itself; the check of rss->queue below
  // expects 0 to 3.
  ASSERT_EQ(phtcp_flow_rule_tcp_dst(&rule, kNoSuchPort, nullptr, 4, 30720, 32767), 0);
  EXPECT_EQ(rule.attr.ingress, 1U);
  EXPECT_EQ(rule.attr.egress, 0U);
  EXPECT_EQ(rule.attr.group, 0U);
  EXPECT_EQ(rule.attr.priority, 0U);
  const rte_flow_item_type types[] = {RTE_FLOW_ITEM_TYPE_ETH, RTE_FLOW_ITEM_TYPE_IPV4, RTE_FLOW_ITEM_TYPE_TCP,
                                      RTE_FLOW_ITEM_TYPE_END};
  for (int i = 0; i < 4; i++) EXPECT_EQ(rule.pattern[i].type, types[i]) << i;
  EXPECT_EQ(rule.pattern[0].spec, nullptr);  // any Ethernet frame
  auto* ip_spec = static_cast<const rte_flow_item_ipv4*>(rule.pattern[1].spec);
  auto* ip_mask = static_cast<const rte_flow_item_ipv4*>(rule.pattern[1].mask);
  // 6 is TCP's protocol number in the IPv4 header.
  EXPECT_EQ(ip_spec->hdr.next_proto_id, 6);
  EXPECT_EQ(ip_mask->hdr.next_proto_id, 0xFF);
  EXPECT_EQ(rule.pattern[2].spec, &rule.tcp_spec);
  EXPECT_EQ(rule.pattern[2].last, &rule.tcp_last);
  EXPECT_EQ(rule.pattern[2].mask, &rule.tcp_mask);

  ASSERT_EQ(rule.actions[0].type, RTE_FLOW_ACTION_TYPE_RSS);
  EXPECT_EQ(rule.actions[1].type, RTE_FLOW_ACTION_TYPE_END);
  auto* rss = static_cast<const rte_flow_action_rss*>(rule.actions[0].conf);
  EXPECT_EQ(rss->func, RTE_ETH_HASH_FUNCTION_DEFAULT);
  EXPECT_EQ(rss->level, 0U);
  EXPECT_EQ(rss->types, RTE_ETH_RSS_IPV4 | RTE_ETH_RSS_FRAG_IPV4 | RTE_ETH_RSS_NONFRAG_IPV4_TCP |
                            RTE_ETH_RSS_NONFRAG_IPV4_UDP);
  ASSERT_EQ(rss->key_len, 40U);
  for (int i = 0; i < 40; i++) EXPECT_EQ(rss->key[i], i % 2 == 0 ? 0x6D : 0x5A) << i;
  EXPECT_EQ(std::vector<uint16_t>(rss->queue, rss->queue + rss->queue_num),
            std::vector<uint16_t>({0, 1, 2, 3}));
  phtcp_flow_rule_release(&rule);
}

TEST(FlowRuleTest, SourcePortRuleAndRefusals) {
  phtcp_flow_rule rule;
  ASSERT_EQ(phtcp_flow_rule_tcp_src(&rule, kNoSuchPort, 2, 6379), 0);
  EXPECT_EQ(rte_be_to_cpu_16(rule.tcp_spec.hdr.src_port), 6379);
  EXPECT_EQ(rule.tcp_mask.hdr.src_port, 0xFFFF);
  EXPECT_EQ(rule.tcp_mask.hdr.dst_port, 0);
  // Without a `last` the item matches the one source port and no range.
  EXPECT_EQ(rule.pattern[2].last, nullptr);
  phtcp_flow_rule_release(&rule);

  // A queue count of 0 is refused before anything is allocated, so there is nothing to release.
  EXPECT_EQ(phtcp_flow_rule_tcp_dst(&rule, kNoSuchPort, nullptr, 0, 1, 2), -1);
  // The null list is refused before any DPDK call, so this needs no device. The builder itself
  // accepts a null list, as the test above shows.
  EXPECT_EQ(per_cpu_port_flow_tcp_add_dst(kNoSuchPort, nullptr, 1, 1, 2), -1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
