// The stack's own one's-complement sums against DPDK's: every length and alignment of a flat buffer, and
// packets cut into segments at every kind of place (odd and even lengths, a header alone in its segment).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstring>
#include <random>
#include <vector>

#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

TEST(TcpChecksumTest, FlatSumsEqualDpdksAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(9100 + 8);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; n++) lengths.push_back(n);
  for (size_t n : {1459, 1460, 1461, 4095, 4096, 8999, 9000, 9100}) lengths.push_back(n);
  for (size_t len : lengths) {
    for (size_t off = 0; off < 8; off++) {
      EXPECT_EQ(ustk_raw_cksum(buf.data() + off, len), rte_raw_cksum(buf.data() + off, len))
          << "length " << len << " at offset " << off;
    }
  }
  // Sums that carry the most: every byte 0xFF, and a buffer of zeros.
  std::vector<uint8_t> ones(9000, 0xFF), zeros(9000, 0);
  for (size_t len : {1, 2, 3, 4, 5, 1460, 9000}) {
    EXPECT_EQ(ustk_raw_cksum(ones.data(), len), rte_raw_cksum(ones.data(), len)) << len;
    EXPECT_EQ(ustk_raw_cksum(zeros.data(), len), rte_raw_cksum(zeros.data(), len)) << len;
  }
}

class TcpChecksumMbufTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(testutil::StartNullPorts(), 0);
    pool_ = rte_pktmbuf_pool_create("cksum_test", 63, 0, 0, RTE_PKTMBUF_HEADROOM + 2048, SOCKET_ID_ANY);
    ASSERT_NE(pool_, nullptr);
  }
  static rte_mempool* pool_;
};
rte_mempool* TcpChecksumMbufTest::pool_ = nullptr;

// Ethernet + IPv4 + TCP header and payload of `total` bytes after the Ethernet header, cut after each of
// `cuts` bytes into a chain (the IP header stays in the first segment, as the stack builds its packets); the
// same bytes flat in *flat.
rte_mbuf* BuildChain(rte_mempool* pool, uint16_t total, const std::vector<uint16_t>& cuts, std::mt19937* rng,
                     std::vector<uint8_t>* flat) {
  flat->assign(14 + total, 0);
  for (auto& b : *flat) b = static_cast<uint8_t>((*rng)());
  auto* iph = reinterpret_cast<rte_ipv4_hdr*>(flat->data() + 14);
  iph->version_ihl = 0x45;
  iph->total_length = htons(total);
  iph->next_proto_id = IPPROTO_TCP;
  iph->src_addr = inet_addr("198.18.2.1");
  iph->dst_addr = inet_addr("198.18.2.2");
  rte_mbuf* head = nullptr;
  rte_mbuf* last = nullptr;
  size_t at = 0;
  std::vector<uint16_t> sizes = cuts;
  size_t cut_total = 0;
  for (uint16_t c : cuts) cut_total += c;
  sizes.push_back(static_cast<uint16_t>(flat->size() - cut_total));
  for (uint16_t n : sizes) {
    rte_mbuf* m = rte_pktmbuf_alloc(pool);
    if (m == nullptr) return head;
    memcpy(rte_pktmbuf_append(m, n), flat->data() + at, n);
    at += n;
    if (head == nullptr) {
      head = m;
    } else {
      last->next = m;
      head->nb_segs++;
      head->pkt_len += n;
    }
    last = m;
  }
  return head;
}

TEST_F(TcpChecksumMbufTest, ChainsSumAsTheirBytesDoFlat) {
  struct Case {
    uint16_t total;
    std::vector<uint16_t> cuts;
  };
  const Case cases[] = {
      {20 + 32 + 1448, {}},            // one segment
      {20 + 32 + 1448, {14 + 20 + 32}},  // headers alone, then the payload
      {20 + 32 + 1447, {14 + 20 + 33}},  // a payload segment that starts at an odd byte
      {20 + 32 + 1000, {14 + 20 + 5, 301, 2}},  // odd and even pieces
      {20 + 20, {14 + 20 + 1}},         // a header cut in its middle
      {20 + 20 + 1, {14 + 20, 20}},     // an odd last segment of one byte
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<uint8_t> flat;
    rte_mbuf* m = BuildChain(pool_, c.total, c.cuts, &rng, &flat);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->pkt_len, flat.size());
    const auto* iph = reinterpret_cast<const rte_ipv4_hdr*>(flat.data() + 14);
    uint16_t l4_len = static_cast<uint16_t>(c.total - 20);
    uint32_t sum = rte_ipv4_phdr_cksum(iph, 0) + rte_raw_cksum(flat.data() + 34, l4_len);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t want = static_cast<uint16_t>(~sum);
    EXPECT_EQ(ustk_ipv4_tcp_cksum_mbuf(m, rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14), 34), want)
        << "total " << c.total << ", " << c.cuts.size() << " cuts";
    rte_pktmbuf_free(m);
  }
}

TEST_F(TcpChecksumMbufTest, APacketShorterThanItsHeaderSaysHasNoSum) {
  std::mt19937 rng(3);
  std::vector<uint8_t> flat;
  rte_mbuf* m = BuildChain(pool_, 20 + 20 + 100, {}, &rng, &flat);
  ASSERT_NE(m, nullptr);
  rte_pktmbuf_trim(m, 10);
  EXPECT_EQ(ustk_ipv4_tcp_cksum_mbuf(m, rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, 14), 34), 0);
  rte_pktmbuf_free(m);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
