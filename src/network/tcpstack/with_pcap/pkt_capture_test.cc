// Capture sessions end to end without a device: packets handed to capture_pkt as the driver calls would,
// the dumper writing the files, libpcap reading them back. Each session reserves its full pool (32768
// buffers of 65535 bytes), so this binary starts the EAL with memory for one session at a time.
#include "network/tcpstack/pkt_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>
#include <rte_udp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/testing/eal_env.h"

namespace quarn::tarn::tcpstack {
namespace {

// Builds Ethernet frames in memory, passes them to capture_pkt as mbufs and compares the records
// of the finished pcap file with the frames byte for byte. Bytes gives a Frame its wire form,
// Create opens a session and notes its id in live_, and Burst delivers the frames. Finish must
// come before ReadRecords, because the file is complete only once the session has been freed. The
// EAL and the mbuf pool serve the whole suite, while each test has its own directory, log capture
// and list of live sessions.
constexpr uint16_t kArp = RTE_ETHER_TYPE_ARP;
const uint32_t kPeer = inet_addr("198.18.0.2");
const uint32_t kOther = inet_addr("198.18.0.9");

struct Frame {
  uint16_t ether_type = RTE_ETHER_TYPE_IPV4;
  uint8_t proto = IPPROTO_TCP;
  uint32_t dst = kPeer;
  uint16_t sport = 40000;
  uint16_t dport = 5001;
  size_t payload = 10;
};

// A non-IPv4 frame is the 14-byte Ethernet header and 28 filler bytes. A default Frame gives 14 +
// 20 + 20 + 10 = 64 bytes. MAC addresses, IP total length and checksums stay zero, so a test must
// not depend on them.
std::string Bytes(const Frame& f) {
  std::string b(sizeof(rte_ether_hdr), '\0');
  auto* eth = reinterpret_cast<rte_ether_hdr*>(b.data());
  eth->ether_type = htons(f.ether_type);
  if (f.ether_type != RTE_ETHER_TYPE_IPV4) return b + std::string(28, '\x01');
  rte_ipv4_hdr ip{};
  ip.version_ihl = 0x45;
  ip.next_proto_id = f.proto;
  ip.src_addr = inet_addr("198.18.0.1");
  ip.dst_addr = f.dst;
  b.append(reinterpret_cast<const char*>(&ip), sizeof(ip));
  if (f.proto == IPPROTO_TCP) {
    rte_tcp_hdr tcp{};
    tcp.src_port = htons(f.sport);
    tcp.dst_port = htons(f.dport);
    // The upper four bits hold the header length in 32-bit words: 5 words are the 20 bytes of a
    // TCP header without options.
    tcp.data_off = 0x50;
    b.append(reinterpret_cast<const char*>(&tcp), sizeof(tcp));
  } else {
    rte_udp_hdr udp{};
    udp.src_port = htons(f.sport);
    udp.dst_port = htons(f.dport);
    b.append(reinterpret_cast<const char*>(&udp), sizeof(udp));
  }
  for (size_t i = 0; i < f.payload; i++) b.push_back(static_cast<char>('a' + i % 26));
  return b;
}

// The records of a capture file, in order.
std::vector<std::string> ReadRecords(const std::string& path) {
  std::vector<std::string> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return out;
  }
  pcap_pkthdr* hdr;
  const u_char* data;
  // pcap_next_ex returns 1 for a packet and other values at the end of the file or on an error, so
  // either one ends the loop.
  while (pcap_next_ex(p, &hdr, &data) == 1) {
    EXPECT_EQ(hdr->caplen, hdr->len);
    out.emplace_back(reinterpret_cast<const char*>(data), hdr->caplen);
  }
  pcap_close(p);
  return out;
}

// Zero means "not restricted" for each argument, and the flags are derived from that: Filter(0, 0,
// 10) sets limit_on but leaves filter_on false. dst must already be in network byte order, as
// inet_addr returns it, while dport is given in host order and converted here. proto is 6 (TCP) in
// either case.
capture_filter Filter(uint32_t dst = 0, uint16_t dport = 0, uint64_t limit = 0) {
  capture_filter f{};
  f.dst = dst;
  f.dport = htons(dport);
  f.proto = 6;
  f.filter_on = dst != 0 || dport != 0;
  f.limit_on = limit != 0;
  f.limit = limit;
  return f;
}

class PktCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::EalOptions options;
    // One session's pool takes 32768 * 65535 bytes, just under 2048 MiB. 2600 MiB covers that with
    // room for the rest, but not a second pool.
    options.memory_mib = 2600;
    ASSERT_EQ(testing::StartEal(options), 0);
    pool_ = rte_pktmbuf_pool_create("capture_test", 512, 0, 0, 2048, SOCKET_ID_ANY);
    ASSERT_NE(pool_, nullptr);
    pal_rcu_init();
    ASSERT_EQ(init_pcap(), 0);
  }

  void SetUp() override {
    snprintf(CONFIG.pcap_dir, sizeof(CONFIG.pcap_dir), "%s", dir_.File("captures").c_str());
  }

  // Ends the sessions a test left open, such as the one for again.pcap. Waiting matters because
  // the next test's session needs the memory that this one still holds.
  void TearDown() override {
    for (int id : live_) destroy_pcap_session(id);
    WaitDumperGone();
  }

  std::string File(const std::string& name) const { return dir_.File("captures/" + name); }

  int Create(uint32_t point, const std::string& file, const capture_filter& f, const char* bpf = nullptr) {
    int id = create_pcap_session(point, file.c_str(), &f, -1, bpf);
    if (id >= 0) live_.push_back(id);
    return id;
  }

  // Destroys the session and waits until the dumper freed it and left: its file is complete then.
  void Finish(int id) {
    ASSERT_EQ(destroy_pcap_session(id), 0);
    // Takes the id out of live_ so that TearDown does not destroy the same session again.
    live_.erase(std::remove(live_.begin(), live_.end(), id), live_.end());
    WaitDumperGone();
  }

  // Waits up to 20 seconds for the count of all sessions to reach zero, so a test can't finish one
  // session while it keeps another. A failed ASSERT leaves only this function, not its caller.
  void WaitDumperGone() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pcap_session_count() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pcap_session_count(), 0);
  }

  // The bytes must fit into the tailroom of a single mbuf; longer packets have to be chained by
  // the test.
  rte_mbuf* Mbuf(const std::string& bytes) {
    rte_mbuf* m = rte_pktmbuf_alloc(pool_);
    memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(bytes.size())), bytes.data(), bytes.size());
    return m;
  }

  // Hands the frames to the point as one burst and frees them, as the driver path does.
  void Burst(uint32_t point, const std::vector<std::string>& frames) {
    std::vector<rte_mbuf*> ms;
    for (const std::string& f : frames) ms.push_back(Mbuf(f));
    capture_pkt(point, ms.data(), static_cast<uint16_t>(ms.size()));
    for (rte_mbuf* m : ms) rte_pktmbuf_free(m);
  }

  static rte_mempool* pool_;
  testutil::TempDir dir_;
  testutil::SyslogCapture log_;
  std::vector<int> live_;
};
rte_mempool* PktCaptureTest::pool_ = nullptr;

TEST_F(PktCaptureTest, ALimitHoldsWithinOneBurstAndThePointIsFreeAfterTheSessionEnds) {
  int id = Create(PKT_CAPTURE_DRIVER_RX, "limit.pcap", Filter(0, 0, 10));
  ASSERT_GE(id, 0);
  struct stat st;
  ASSERT_EQ(stat(File("limit.pcap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_RX, "second.pcap", Filter()), -1);
  EXPECT_EQ(log_.Count("capture point 1 already active"), 1);
  EXPECT_NE(access(File("second.pcap").c_str(), F_OK), 0);

  std::vector<std::string> frames;
  for (int i = 0; i < 16; i++) {
    Frame f;
    // Payloads of 10 to 25 bytes make every frame different, so the comparison below also shows
    // that the first ten were kept, in order.
    f.payload = 10 + i;
    frames.push_back(Bytes(f));
  }
  Burst(PKT_CAPTURE_DRIVER_TX, frames);  // no session there
  Burst(PKT_CAPTURE_DRIVER_RX, frames);
  // The limit of 10 is used up within the first burst of 16, so this one must add nothing.
  Burst(PKT_CAPTURE_DRIVER_RX, frames);
  Finish(id);
  EXPECT_EQ(log_.Count("no pcap sessions, exit..."), 1);
  std::vector<std::string> records = ReadRecords(File("limit.pcap"));
  ASSERT_EQ(records.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(records[i], frames[i]) << i;

  int again = Create(PKT_CAPTURE_DRIVER_RX, "again.pcap", Filter());
  EXPECT_GE(again, 0);
}

TEST_F(PktCaptureTest, FiltersKeepOnlyMatchingTcp) {
  int id = Create(PKT_CAPTURE_DRIVER_TX, "dst.pcap", Filter(kPeer));
  ASSERT_GE(id, 0);
  Frame arp;
  arp.ether_type = kArp;
  Frame udp;
  udp.proto = IPPROTO_UDP;
  Frame other;
  other.dst = kOther;
  Frame tcp;
  Frame shortframe;
  shortframe.payload = 0;
  // Ethernet and IPv4 headers take 14 + 20 = 34 bytes, so a cut at 36 leaves two bytes of the TCP
  // header and no destination port.
  std::string truncated = Bytes(tcp).substr(0, 36);  // the ports lie beyond the segment
  Burst(PKT_CAPTURE_DRIVER_TX, {Bytes(arp), Bytes(udp), Bytes(other), Bytes(tcp), truncated});
  Finish(id);
  std::vector<std::string> records = ReadRecords(File("dst.pcap"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Bytes(tcp));

  // Filter() leaves filter_on false, so the choice rests on the expression. "tcp port" matches
  // source or destination, which is why neither port of the frame below may be 5001.
  id = Create(PKT_CAPTURE_DRIVER_TX, "bpf.pcap", Filter(), "tcp port 5001");
  ASSERT_GE(id, 0);
  Frame elsewhere;
  elsewhere.dport = 6000;
  elsewhere.sport = 6001;
  Burst(PKT_CAPTURE_DRIVER_TX, {Bytes(elsewhere), Bytes(tcp), Bytes(arp)});
  Finish(id);
  records = ReadRecords(File("bpf.pcap"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Bytes(tcp));

  EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_TX, "badbpf.pcap", Filter(), "tcp port nonsense ((("), -1);
  EXPECT_EQ(log_.Count("failed to compile tcpdump str"), 1);
  EXPECT_EQ(pcap_session_count(), 0);
  EXPECT_NE(access(File("badbpf.pcap").c_str(), F_OK), 0) << "a refused session leaves no file";
}

TEST_F(PktCaptureTest, ATwoSegmentPacketIsOneRecordOfItsTotalLength) {
  int id = Create(PKT_CAPTURE_DRIVER_TX, "chain.pcap", Filter());
  ASSERT_GE(id, 0);
  std::string first = Bytes(Frame{});
  std::string second(300, 'z');
  rte_mbuf* head = Mbuf(first);
  rte_mbuf* tail = Mbuf(second);
  ASSERT_EQ(rte_pktmbuf_chain(head, tail), 0);
  capture_pkt(PKT_CAPTURE_DRIVER_TX, &head, 1);
  // Chaining made the tail part of the head's packet, so this one call frees both segments.
  rte_pktmbuf_free(head);
  Finish(id);
  std::vector<std::string> records = ReadRecords(File("chain.pcap"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], first + second);
}

TEST_F(PktCaptureTest, FileNamesStayInTheCaptureDirectoryAndExistingFilesAreKept) {
  ASSERT_GE(Create(PKT_CAPTURE_DRIVER_TX, "first.pcap", Filter()), 0);
  Finish(live_.back());
  std::ofstream(File("kept")) << "precious";
  for (const char* name : {"../x", "a/b", "..", ".", "", "kept", "first.pcap"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_TX, name, Filter()), -1);
  }
  // "../x" seen from the captures directory would be this path, one level up.
  EXPECT_NE(access(dir_.File("x").c_str(), F_OK), 0);
  std::ifstream kept(File("kept"));
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "precious");
  // A link planted under a new name is not followed.
  ASSERT_EQ(symlink(dir_.File("target").c_str(), File("link").c_str()), 0);
  EXPECT_EQ(Create(PKT_CAPTURE_DRIVER_TX, "link", Filter()), -1);
  // The link's target does not exist, so opening through the link with creation would have made it
  // appear here.
  EXPECT_NE(access(dir_.File("target").c_str(), F_OK), 0);
  EXPECT_EQ(Create(PKT_CAPTURE_POINTS, "y.pcap", Filter()), -1);
  // The log covers the whole test, so a count of one also shows that the names refused above did
  // not produce this message.
  EXPECT_EQ(log_.Count("invalid argument"), 1);
}

// A negative id is reported as invalid, while a plausible id that no session has is reported as
// not found.
TEST_F(PktCaptureTest, DestroyNamesWhatItCannotFind) {
  EXPECT_EQ(destroy_pcap_session(-1), -1);
  EXPECT_EQ(log_.Count("invalid session id:-1"), 1);
  EXPECT_EQ(destroy_pcap_session(4242), -1);
  EXPECT_EQ(log_.Count("session 4242 not found"), 1);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
