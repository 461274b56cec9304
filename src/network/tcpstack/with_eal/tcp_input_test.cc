// TCP input and the TCP timers: crafted segments from the peer 198.18.0.2 through ProcessTCPPacket into the
// engine fixture's core, replies read back from the recording I/O module, timers driven by explicit times.
#include <random>

#include "network/tcpstack/with_eal/tcp_input_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

// ---- segment checks and replies without a stream ----

TEST_F(TcpInputTest, MalformedSegmentsAreCountedAndDroppedWithoutReply) {
  // Each row names the one counter that must move, as a pointer to member, so a single loop can
  // check different fields of the statistics.
  struct Case {
    const char* name;
    In in;
    uint64_t ustk_net_stats::*counter;
  };
  // The data offset counts 32-bit words: 4 claims 16 bytes, less than the 20 of a bare TCP header,
  // and 15 claims 60 bytes, more than this segment holds. The last two rows send an RST because an
  // RST without a stream draws no reply, so a segment that gets past the checksum test still
  // leaves the recorder empty.
  const Case cases[] = {
      {"data offset 4", {.doff = 4}, &ustk_net_stats::tcp_rx_hdr_err},
      {"header past the IP payload", {.options = Ts(1, 1), .doff = 15}, &ustk_net_stats::tcp_rx_hdr_err},
      {"fewer than 20 bytes", {.ip_len = 19}, &ustk_net_stats::tcp_rx_hdr_err},
      {"bad checksum", {.bad_checksum = true}, &ustk_net_stats::tcp_rx_csum_err},
      {"NIC says bad", {.ol_flags = RTE_MBUF_F_RX_L4_CKSUM_BAD}, &ustk_net_stats::tcp_rx_csum_err},
      {"NIC gave no verdict, software finds it bad",
       {.ol_flags = RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN, .bad_checksum = true},
       &ustk_net_stats::tcp_rx_csum_err},
      {"NIC vouches for the data, the field is partial (not rechecked)",
       {.flags = TCP_FLAG_RST, .ol_flags = RTE_MBUF_F_RX_L4_CKSUM_NONE, .bad_checksum = true},
       &ustk_net_stats::tcp_rx},
      {"NIC says good (not rechecked)",
       {.flags = TCP_FLAG_RST, .ol_flags = RTE_MBUF_F_RX_L4_CKSUM_GOOD, .bad_checksum = true},
       &ustk_net_stats::tcp_rx},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The expected statistics are a copy taken before the segment, with one counter raised.
    // Comparing the whole structure then also fails if a second counter moves, for example an
    // error counter next to tcp_rx.
    ustk_net_stats want = mgr_.nstat;
    want.*(k.counter) += 1;
    Feed(k.in);
    EXPECT_EQ(memcmp(&mgr_.nstat, &want, sizeof(want)), 0);
    EXPECT_TRUE(Recorder::sent.empty());
  }
}

TEST_F(TcpInputTest, SegmentsWithoutAStreamGetTheResetTheyCallFor) {
  struct Case {
    const char* name;
    In in;
    bool reply;
    uint8_t flags;
    uint32_t seq;
    uint32_t ack;
  };
  // The acknowledgement of a refused SYN covers the SYN itself and its data: 100 + 1 = 101 without
  // data, 100 + 1 + 10 = 111 with ten bytes. A segment that carries an ACK is reset at the number
  // it acknowledged, 777, and that reset has no ACK flag. An RST gets no answer, or two ends could
  // reset each other forever.
  const Case cases[] = {
      {"SYN, no listener", {.seq = 100, .flags = TCP_FLAG_SYN}, true, TCP_FLAG_RST | TCP_FLAG_ACK, 0, 101},
      {"SYN with data, no listener",
       {.seq = 100, .flags = TCP_FLAG_SYN, .payload = Bytes(10, 1)},
       true,
       TCP_FLAG_RST | TCP_FLAG_ACK,
       0,
       111},
      {"ACK", {.seq = 100, .ack = 777}, true, TCP_FLAG_RST, 777, 0},
      {"FIN without ACK", {.seq = 100, .flags = TCP_FLAG_FIN, .payload = Bytes(5, 1)}, true,
       TCP_FLAG_RST | TCP_FLAG_ACK, 0, 105},
      {"RST", {.seq = 100, .flags = TCP_FLAG_RST}, false, 0, 0, 0},
      {"RST|ACK", {.seq = 100, .ack = 5, .flags = TCP_FLAG_RST | TCP_FLAG_ACK}, false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder::Clear();
    Feed(k.in);
    // A refused segment must not leave a stream behind, whether or not it was answered.
    EXPECT_EQ(mgr_.flow_cnt, 0U);
    ASSERT_EQ(Recorder::sent.size(), k.reply ? 1U : 0U);
    if (!k.reply) continue;
    Segment s = Parse(Recorder::sent[0]);
    EXPECT_EQ(s.flags, k.flags);
    EXPECT_EQ(s.seq, k.seq);
    // Without the ACK flag the acknowledgement field means nothing, so the bare RST is not checked
    // for it.
    if (k.flags & TCP_FLAG_ACK) {
      EXPECT_EQ(s.ack, k.ack);
    }
    EXPECT_EQ(s.window, 0);
    EXPECT_TRUE(s.checksum_ok);
  }
  EXPECT_GE(log_.Count("Refusing SYN packet."), 2);
  // One failure is logged per row, the two silent RST rows included.
  EXPECT_EQ(log_.Count("new stream create failed."), 6);
}

TEST_F(TcpInputTest, ChecksumsMatchTheStandardOnesAndVerifyToZero) {
  // An odd length makes the sum deal with a last byte that has no partner.
  Bytes seg(41);
  for (size_t i = 0; i < seg.size(); i++) seg[i] = static_cast<uint8_t>(i * 13 + 5);
  // Bytes 16 and 17 are the checksum field, which must count as zero while the sum is computed.
  seg[16] = seg[17] = 0;
  uint32_t sa = Ip("10.0.0.1"), da = Ip("10.0.0.2");
  uint16_t c = TCPCalcChecksum(seg.data(), static_cast<uint16_t>(seg.size()), sa, da);
  rte_ipv4_hdr ip{};
  ip.version_ihl = 0x45;
  // DPDK's function derives the TCP length from this header: total length 61 less 20 bytes of IP
  // header gives the 41 bytes of seg.
  ip.total_length = htons(static_cast<uint16_t>(20 + seg.size()));
  ip.next_proto_id = IPPROTO_TCP;
  ip.src_addr = sa;
  ip.dst_addr = da;
  EXPECT_EQ(c, rte_ipv4_udptcp_cksum(&ip, seg.data()));
  // The same bytes are summed in two pieces and must give the same result. A split at 21 puts the
  // two halves of one 16-bit word into different pieces; splits at 20 and 24 leave the odd byte at
  // the end of the payload.
  for (uint16_t hdr : {20, 21, 24}) {
    EXPECT_EQ(TCPCalcChecksumNew(seg.data(), hdr, seg.data() + hdr, static_cast<uint16_t>(seg.size() - hdr), sa, da),
              c);
  }
  memcpy(&seg[16], &c, 2);
  // With the checksum in its field the sum over the segment comes to zero, which is how a receiver
  // verifies it.
  EXPECT_EQ(TCPCalcChecksum(seg.data(), static_cast<uint16_t>(seg.size()), sa, da), 0);
}

// ---- options ----

TEST_F(TcpInputTest, OptionWalkEndsOnBadLengthsAndClampsHostileValues) {
  struct Case {
    const char* name;
    Bytes opts;
    uint16_t mss;
    uint8_t wscale_peer;
    uint8_t wscale_mine;
    bool ts;
  };
  // SynOpts takes the MSS, the window scale (-1 for none) and the timestamp value. In the
  // hand-written rows the walk has to stop in time: after {30, 0} the MSS and scale that follow
  // stay unread, so the stream keeps 1460 and no scaling. In "length past the header" the scale is
  // taken first, then the timestamp claims 12 bytes where 8 are left and is ignored.
  const Case cases[] = {
      {"Linux SYN", SynOpts(1460, 7, 9), 1460, 7, 7, true},
      {"no window scale: neither side scales", SynOpts(1400, -1, 9), 1400, 0, 0, true},
      {"window scale 255 taken as 14", SynOpts(1460, 255, 9), 1460, 14, 7, true},
      {"MSS 0 taken as 88", SynOpts(0, 7, 9), 88, 7, 7, true},
      {"MSS above ours taken as ours", SynOpts(9000, 7, 9), 1460, 7, 7, true},
      {"length 0 ends the walk", {30, 0, 2, 4, 5, 0, 1, 3, 3, 7}, 1460, 0, 0, false},
      {"length 1 ends the walk", {1, 30, 1, 3, 3, 7, 0, 0}, 1460, 0, 0, false},
      {"length past the header", {1, 3, 3, 7, 8, 12, 0, 0, 0, 1, 0, 0}, 1460, 7, 7, false},
      {"wrong lengths do not count", {2, 3, 9, 3, 4, 7, 0, 0, 8, 8, 0, 0, 0, 1, 0, 0}, 1460, 0, 0, false},
      {"kind without length byte", {1, 1, 1, 2}, 1460, 0, 0, false},
      {"EOL", {0, 2, 4, 1, 0}, 1460, 0, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tcp_stream* s = NewStream();
    ASSERT_NE(s, nullptr);
    ParseTCPOptions(s, cur_ts_, k.opts.data(), static_cast<int>(k.opts.size()));
    EXPECT_EQ(s->sndvar->mss, k.mss);
    // Twelve bytes per segment are set aside for the timestamp option and its padding, even in
    // rows where the peer sent none: 1460 gives 1448, and the lower limit of 88 still leaves 76
    // for data.
    EXPECT_EQ(s->sndvar->eff_mss, k.mss - 12);
    EXPECT_EQ(s->sndvar->seg_limit, k.mss == 1460 && k.opts.size() < 12 ? 1448 : k.mss - 12);
    EXPECT_EQ(s->sndvar->wscale_peer, k.wscale_peer);
    // Our own scale is 7 only if the peer offered one. Scaling works in both directions or in
    // neither, so a missing offer must clear both fields.
    EXPECT_EQ(s->sndvar->wscale_mine, k.wscale_mine);
    EXPECT_EQ((s->flags & TCP_FL_SAW_TIMESTAMP) != 0, k.ts);
    tcp_timestamp ts{};
    // The timestamp has a parser of its own that walks the same bytes. It has to agree with
    // ParseTCPOptions on whether a valid timestamp is there.
    EXPECT_EQ(ParseTCPTimestamp(s, &ts, k.opts.data(), static_cast<int>(k.opts.size())), k.ts ? 1 : 0);
    if (k.ts) {
      EXPECT_EQ(ts.ts_val, 9U);
    }
    // The parsed values stay in the stream, so the next row needs a fresh one.
    DestroyTCPStream(&mgr_, s);
  }
}

// ---- passive open ----

TEST_F(TcpInputTest, PassiveOpenRepeatsTheSynAckAndCompletesIntoTheAcceptQueue) {
  listen_ctx* l = Listen(5000);
  Feed({.seq = 1000, .flags = TCP_FLAG_SYN, .window = 64240, .options = SynOpts(1460, 7, 5000)});
  tcp_stream* s = Find(5000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);
  EXPECT_EQ(s->rcvvar->irs, 1000U);
  // The SYN takes up one sequence number: 1000 + 1.
  EXPECT_EQ(s->rcv_nxt, 1001U);
  EXPECT_EQ(s->sndvar->peer_wnd, 64240U);  // a SYN's window is never scaled
  EXPECT_EQ(s->sndvar->wscale_peer, 7);
  EXPECT_EQ(s->rcvvar->ts_recent, 5000U);
  // The SYN/ACK is only queued by the input path and leaves with the flush, unlike resets, which
  // are recorded as soon as the segment is fed.
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  Segment synack = Parse(Recorder::sent[0]);
  EXPECT_EQ(synack.flags, TCP_FLAG_SYN | TCP_FLAG_ACK);
  EXPECT_EQ(synack.ack, 1001U);
  EXPECT_EQ(synack.seq, s->sndvar->iss);

  // The peer repeats its SYN: another SYN/ACK, rcv_nxt unchanged.
  Recorder::Clear();
  Feed({.seq = 1000, .flags = TCP_FLAG_SYN, .options = SynOpts(1460, 7, 5000)});
  EXPECT_EQ(s->rcv_nxt, 1001U);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).ack, 1001U);
  // cur_ts_ does not move between the two SYN/ACKs, so the options can be compared byte for byte.
  EXPECT_EQ(Parse(Recorder::sent[0]).options, synack.options);
  // A NOP for alignment, then window scale: kind 3, length 3, shift 7.
  const Bytes scale7 = {1, 3, 3, 7};
  EXPECT_EQ(Bytes(synack.options.end() - 4, synack.options.end()), scale7);

  // A wrong ACK leaves it; the right one completes it.
  Feed({.seq = 1001, .ack = s->sndvar->iss + 7, .options = Ts(5001, cur_ts_)});
  EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);
  EXPECT_EQ(log_.Count("weird ack_seq"), 1);
  Feed({.seq = 1001, .ack = s->sndvar->iss + 1, .window = 502, .options = Ts(5001, cur_ts_)});
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->sndvar->cwnd, 2U * 1460);
  // With ssthresh at 0 the window is above it from the start, so a passively opened stream begins
  // in congestion avoidance and not in slow start.
  EXPECT_EQ(s->sndvar->ssthresh, 0U);
  // From the completing ACK on the window is scaled: 502 << 7 = 64256 bytes.
  EXPECT_EQ(s->sndvar->peer_wnd, 502U << 7);
  EXPECT_EQ(StreamDequeue(l->acceptq), s);
  EXPECT_EQ(log_.Count("inserted into acceptq."), 1);
}

// RFC 7323: a SYN/ACK carries the window scale only when the peer's SYN did; the header keeps its length.
TEST_F(TcpInputTest, ASynAckOffersNoWindowScaleToAPeerThatOfferedNone) {
  Listen(5000);
  Feed({.seq = 1000, .flags = TCP_FLAG_SYN, .options = SynOpts(1460, -1, 5000)});
  tcp_stream* s = Find(5000);
  ASSERT_NE(s, nullptr);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  Segment synack = Parse(Recorder::sent[0]);
  ASSERT_EQ(synack.options.size(), 20U);
  // MSS option: kind 2, length 4, value 0x05b4 = 1460.
  EXPECT_EQ(Bytes(synack.options.begin(), synack.options.begin() + 4), (Bytes{2, 4, 0x05, 0xb4}));
  EXPECT_EQ(Bytes(synack.options.end() - 4, synack.options.end()), (Bytes{0, 0, 0, 0})) << "end of options";
  // The window field has 16 bits and a SYN/ACK's window is not scaled, so a larger receive window
  // is announced as 65535.
  EXPECT_EQ(synack.window, s->rcvvar->rcv_wnd > 65535 ? 65535 : s->rcvvar->rcv_wnd);
}

TEST_F(TcpInputTest, AFinOnTheCompletingAckIsTakenToo) {
  listen_ctx* l = Listen(5000);
  Feed({.seq = 1000, .flags = TCP_FLAG_SYN, .options = SynOpts(1460, 7, 5000)});
  tcp_stream* s = Find(5000);
  ASSERT_NE(s, nullptr);
  Flush();
  // One segment moves the stream through two transitions: the ACK completes the handshake, then
  // the FIN takes it on to CLOSE_WAIT. The FIN uses up sequence number 1001, hence 1002 below.
  Feed({.seq = 1001, .ack = s->sndvar->iss + 1, .flags = TCP_FLAG_ACK | TCP_FLAG_FIN, .options = Ts(5001, cur_ts_)});
  EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  EXPECT_EQ(s->rcv_nxt, 1002U);
  // The stream is queued for accept although the peer has already closed, so the application can
  // still take it and close its own side.
  EXPECT_EQ(StreamDequeue(l->acceptq), s);
}

TEST_F(TcpInputTest, FullBacklogOrGoneListenerDeniesWithReset) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "listener gone" : "backlog full");
    Recorder::Clear();
    listen_ctx* l = Listen(5000, 1);
    // The pointer only occupies the slot; it does not point to a tcp_stream.
    ASSERT_EQ(StreamEnqueue(l->acceptq, reinterpret_cast<tcp_stream*>(&socket_)), 0);  // the one slot taken
    Feed({.seq = 1000, .flags = TCP_FLAG_SYN, .options = SynOpts(1460, 7, 5000)});
    tcp_stream* s = Find(5000);
    ASSERT_NE(s, nullptr);
    Flush();
    Recorder::Clear();
    // The listener goes away between the SYN and the completing ACK, so the half-open stream finds
    // nobody to hand itself to. The placeholder is taken out of the queue first.
    if (gone) {
      (void)StreamDequeue(l->acceptq);
      TearDownListeners();
    }
    Feed({.seq = 1001, .ack = s->sndvar->iss + 1, .options = Ts(5001, cur_ts_)});
    // The stream can still be read here because it stays until its RST has been sent. After the
    // flush below s must not be used.
    EXPECT_EQ(s->state, TCP_ST_CLOSED);
    EXPECT_EQ(s->close_reason, TCP_NOT_ACCEPTED);
    Flush();
    ASSERT_EQ(Recorder::sent.size(), 1U);
    EXPECT_EQ(Parse(Recorder::sent[0]).flags & TCP_FLAG_RST, TCP_FLAG_RST);
    EXPECT_EQ(mgr_.flow_cnt, 0U);  // the RST went out and the stream with it
    TearDownListeners();
  }
}

TEST_F(TcpInputTest, SynFloodBeyondThePoolIsAnsweredWithResetsAndLeavesNothingBehind) {
  Listen(5000);
  // Taken before the flood, so that the last check can show that no stream was leaked.
  const unsigned free_flows = MPGetFreeChunks(mgr_.tcp->flow_pool);
  for (uint16_t p = 0; p < 40; p++) Feed({.seq = 7u * p, .flags = TCP_FLAG_SYN, .sport = static_cast<uint16_t>(1000 + p)});
  EXPECT_EQ(mgr_.flow_cnt, static_cast<uint32_t>(CONFIG.max_concurrency));
  // Only the SYNs that found no free stream are answered so far. The SYN/ACKs of the accepted ones
  // are still queued, since nothing has been flushed.
  EXPECT_EQ(Recorder::sent.size(), 40U - CONFIG.max_concurrency);
  for (rte_mbuf* m : Recorder::sent) EXPECT_EQ(Parse(m).flags, TCP_FLAG_RST | TCP_FLAG_ACK);
  // A flood of resets: streams in SYN_RCVD go only with the right acknowledgement number.
  Recorder::Clear();
  for (uint16_t p = 0; p < 40; p++) {
    // 12345 is not what the streams in SYN_RCVD expect, so these resets are ignored. Those for
    // refused ports meet no stream and get no reply either.
    Feed({.seq = 7u * p + 1, .ack = 12345, .flags = TCP_FLAG_RST | TCP_FLAG_ACK, .sport = static_cast<uint16_t>(1000 + p)});
  }
  EXPECT_EQ(mgr_.flow_cnt, static_cast<uint32_t>(CONFIG.max_concurrency));
  EXPECT_TRUE(Recorder::sent.empty());
  for (uint16_t p = 0; p < 40; p++) {
    // The peers refused above have no stream and are skipped.
    tcp_stream* s = Find(5000, static_cast<uint16_t>(1000 + p));
    if (s == nullptr) continue;
    Feed({.seq = 7u * p + 1, .ack = s->snd_nxt, .flags = TCP_FLAG_RST | TCP_FLAG_ACK, .sport = static_cast<uint16_t>(1000 + p)});
  }
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_EQ(MPGetFreeChunks(mgr_.tcp->flow_pool), free_flows);
}

// ---- active open ----

TEST_F(TcpInputTest, ActiveOpenTakesTheSynAckOrResetsABadOne) {
  tcp_stream* s = NewStream();
  ASSERT_NE(s, nullptr);
  // A socket has to be attached, or the SYN/ACK would be answered with a reset and the stream
  // destroyed, as ResetOrMissingSocketEndsAnActiveOpen shows.
  s->socket = &socket_;
  s->state = TCP_ST_SYN_SENT;
  s->sndvar->cwnd = 1;
  AddtoControlList(&mgr_, s, cur_ts_);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  uint32_t iss = s->sndvar->iss;
  EXPECT_EQ(s->snd_nxt, iss + 1);
  // A non-negative index means the stream is on the retransmission wheel, so a lost SYN will be
  // repeated; -1 means that no timer runs.
  EXPECT_GE(s->on_rto_idx, 0);

  // An acknowledgement of something never sent: RST at that number, state unchanged.
  Recorder::Clear();
  Feed({.seq = 9000, .ack = iss + 5, .flags = TCP_FLAG_SYN | TCP_FLAG_ACK, .options = SynOpts(1400, 9, 77)});
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).flags, TCP_FLAG_RST);
  EXPECT_EQ(Parse(Recorder::sent[0]).seq, iss + 5);
  EXPECT_EQ(s->state, TCP_ST_SYN_SENT);

  // A bare ACK changes nothing either.
  Feed({.seq = 9000, .ack = iss + 1});
  EXPECT_EQ(s->state, TCP_ST_SYN_SENT);
  EXPECT_EQ(s->sndvar->snd_una, iss);

  Feed({.seq = 9000, .ack = iss + 1, .flags = TCP_FLAG_SYN | TCP_FLAG_ACK, .window = 29200,
        .options = SynOpts(1400, 9, 77)});
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->rcv_nxt, 9001U);
  EXPECT_EQ(s->sndvar->snd_una, iss + 1);
  EXPECT_EQ(s->sndvar->mss, 1400);
  EXPECT_EQ(s->sndvar->wscale_peer, 9);
  // The window of a SYN/ACK is taken as it stands: 29200, not 29200 << 9, although the scale of 9
  // is stored for later segments.
  EXPECT_EQ(s->sndvar->peer_wnd, 29200U);
  EXPECT_EQ(s->sndvar->cwnd, 2U * 1400);
  // Unlike a passive open, an active one starts in slow start: the window of 2 * 1400 = 2800 lies
  // below the threshold of 14000.
  EXPECT_EQ(s->sndvar->ssthresh, 10U * 1400);
  EXPECT_EQ(s->on_rto_idx, -1);
  Recorder::Clear();
  // The ACK that completes the handshake is queued, so the recorder is cleared first and the flush
  // must yield just this one segment.
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).flags, TCP_FLAG_ACK);
  EXPECT_EQ(Parse(Recorder::sent[0]).ack, 9001U);
}

TEST_F(TcpInputTest, ResetOrMissingSocketEndsAnActiveOpen) {
  struct Case {
    const char* name;
    bool socket;
    uint8_t flags;
    bool destroyed;
    uint8_t state;
    uint8_t reply;  // flags of the reply, 0 for none
  };
  const Case cases[] = {
      {"RST|ACK with socket", true, TCP_FLAG_RST | TCP_FLAG_ACK, false, TCP_ST_CLOSE_WAIT, 0},
      {"RST|ACK without socket", false, TCP_FLAG_RST | TCP_FLAG_ACK, true, 0, 0},
      {"SYN/ACK after the application closed", false, TCP_FLAG_SYN | TCP_FLAG_ACK, true, 0,
       TCP_FLAG_RST | TCP_FLAG_ACK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder::Clear();
    tcp_stream* s = NewStream();
    ASSERT_NE(s, nullptr);
    s->socket = k.socket ? &socket_ : nullptr;
    s->state = TCP_ST_SYN_SENT;
    // No SYN is really sent here. Moving snd_nxt past it makes the acknowledgement of iss + 1
    // below a valid one.
    s->snd_nxt = s->sndvar->iss + 1;
    // Kept in a local because the stream may be gone by the time the reply is checked.
    uint32_t iss = s->sndvar->iss;
    Feed({.seq = 9000, .ack = iss + 1, .flags = k.flags, .options = SynOpts(1460, 7, 1)});
    EXPECT_EQ(Find(5000) == nullptr, k.destroyed);
    // With a socket attached the stream outlives the reset, so that the application can learn the
    // reason and close it. The test then has to destroy it itself.
    if (!k.destroyed) {
      EXPECT_EQ(s->state, k.state);
      EXPECT_EQ(s->close_reason, TCP_RESET);
      DestroyTCPStream(&mgr_, s);
    }
    ASSERT_EQ(Recorder::sent.size(), k.reply ? 1U : 0U);
    if (k.reply) {
      Segment r = Parse(Recorder::sent[0]);
      EXPECT_EQ(r.flags, k.reply);
      EXPECT_EQ(r.seq, iss + 1);  // where the peer's half-open connection expects it
      EXPECT_EQ(r.ack, 9001U);
    }
    EXPECT_EQ(mgr_.flow_cnt, 0U);
  }
}

// ---- established streams ----

class TcpEstablishedTest : public TcpInputTest {
 protected:
  // A passively opened stream with timestamps; the peer's next sequence number is 1001.
  void SetUp() override {
    TcpInputTest::SetUp();
    Listen(5000);
    s_ = Taken();
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(s_->state, TCP_ST_ESTABLISHED);
    // With a scale of 0 the window values in the tests are plain byte counts; Ack(una, 5840) means
    // 5840 bytes.
    s_->sndvar->wscale_peer = 0;
    Recorder::Clear();
  }

  // A passive open that the application has taken from the accept queue.
  tcp_stream* Taken() {
    tcp_stream* s = Accept(5000);
    // Dequeuing alone does not clear the stream's own mark, so on_acceptq is reset by hand. It
    // would otherwise still claim to be in the accept queue.
    if (s != nullptr && StreamDequeue(listeners_.back()->acceptq) == s) s->on_acceptq = 0;
    return s;
  }

  // An in-order ACK without data. It reads rcv_nxt and the clock when it is built, so it must be
  // built anew after either has changed.
  In Ack(uint32_t ack, uint16_t window = 65535) {
    return {.seq = s_->rcv_nxt, .ack = ack, .window = window, .options = Ts(ts_val_, cur_ts_)};
  }

  tcp_stream* s_ = nullptr;
  // The peer's clock. It must not fall behind the stream's ts_recent, or the segments are dropped
  // as old duplicates.
  uint32_t ts_val_ = 6000;
};

TEST_F(TcpEstablishedTest, PawsRejectsAnOlderTimestampWhileTsRecentIsYoung) {
  struct Case {
    const char* name;
    uint32_t ts_val;
    int age_days;
    bool dropped;
  };
  // An older timestamp counts as an old duplicate only while ts_recent is itself recent; RFC 7323
  // sets the limit at 24 days, and the rows use 23 and 25. The last row is the largest step that
  // still counts as newer, because the signed 32-bit difference, 2147483647, is still positive.
  const Case cases[] = {
      {"one below ts_recent, fresh", 4999, 0, true},
      {"one below ts_recent, 23 days", 4999, 23, true},
      {"one below ts_recent, 25 days", 4999, 25, false},
      {"equal", 5001, 0, false},
      {"newer by 2^31 - 1", 5000u + 0x7FFFFFFFu, 0, false},
  };
  s_->sndvar->peer_wnd = 65535;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s_->rcvvar->ts_recent = 5000;
    // 25 days are 2,160,000,000 ms, which is above 2^31 and would be negative as a signed number.
    // The age therefore has to be handled unsigned, and the subtraction below wraps on purpose.
    const uint32_t age = static_cast<uint32_t>(k.age_days) * 86400000u;
    const int32_t stamp = s_->rcvvar->ts_recent_stamp;
    s_->rcvvar->ts_recent_stamp = static_cast<int32_t>(static_cast<uint32_t>(stamp) - age);
    uint64_t paws = s_->cnt.paws;
    // Clears an ACK left over from the row before, so that on_ack_list tells about this segment
    // only.
    RemoveFromACKList(&mgr_, s_);
    s_->sndvar->ack_state = 0;
    // The window of 1234 serves as a marker: it reaches peer_wnd only if the segment was processed
    // past the timestamp check.
    Feed({.seq = s_->rcv_nxt, .ack = s_->snd_nxt, .window = 1234, .options = Ts(k.ts_val, cur_ts_)});
    EXPECT_EQ(s_->cnt.paws - paws, k.dropped ? 1U : 0U);
    // A rejected segment is answered with an ACK, while an accepted one without data is not.
    EXPECT_EQ(s_->sndvar->on_ack_list, k.dropped ? 1 : 0);
    EXPECT_EQ(s_->sndvar->peer_wnd, k.dropped ? 65535U : 1234U);
    s_->sndvar->peer_wnd = 65535;
    // Without this the ages of the rows would add up.
    s_->rcvvar->ts_recent_stamp = stamp;
  }
  // A segment without a timestamp on a stream that uses them is dropped.
  Feed({.seq = s_->rcv_nxt, .ack = s_->snd_nxt, .window = 1});
  EXPECT_EQ(s_->cnt.no_timestamp, 1U);
  // The window of 1 was not taken over, so the drop came before the rest of the segment was looked
  // at.
  EXPECT_EQ(s_->sndvar->peer_wnd, 65535U);
}

TEST_F(TcpEstablishedTest, SequenceTestAcceptsTheWindowEdgesAndAnswersTheRest) {
  struct Case {
    const char* name;
    int32_t seq_off;
    int payload;
    uint32_t rcv_wnd;
    uint8_t flags;
    bool accepted;
    bool acked;
  };
  // Offsets are relative to rcv_nxt. With a window of 100 the acceptable bytes are 0 to 99: data
  // at 90 with length 10 ends on the last one and passes, data at 100 lies wholly outside. A
  // rejected segment is answered with an ACK so that the peer can resynchronise, but a rejected
  // RST is not.
  const Case cases[] = {
      {"pure ACK at rcv_nxt, window 0", 0, 0, 0, TCP_FLAG_ACK, true, false},
      {"old duplicate", -100, 50, 65535, TCP_FLAG_ACK, false, true},
      {"beyond the window", 100, 10, 100, TCP_FLAG_ACK, false, true},
      {"RST out of window", -5, 0, 65535, TCP_FLAG_RST, false, false},
      {"ending at the window edge", 90, 10, 100, TCP_FLAG_ACK, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s_->rcvvar->rcv_wnd = k.rcv_wnd;
    RemoveFromACKList(&mgr_, s_);
    uint64_t invalid = s_->cnt.invalid_tcp_seq;
    uint64_t core_invalid = mgr_.tcp->stats.invalid_tcp_seq;
    uint32_t last = s_->last_active_ts;
    // The segment arrives one millisecond later than cur_ts_, so last_active_ts visibly moves if
    // it is accepted. A rejected segment must not keep an idle stream alive.
    Feed({.seq = s_->rcv_nxt + static_cast<uint32_t>(k.seq_off), .ack = s_->snd_nxt, .flags = k.flags,
          .options = Ts(ts_val_, cur_ts_), .payload = Bytes(static_cast<size_t>(k.payload), 0)},
         cur_ts_ + 1);
    EXPECT_EQ(s_->cnt.invalid_tcp_seq - invalid, k.accepted ? 0U : 1U);
    EXPECT_EQ(mgr_.tcp->stats.invalid_tcp_seq - core_invalid, k.accepted ? 0U : 1U) << "the core counts it too";
    EXPECT_EQ(s_->last_active_ts != last, k.accepted);
    // Accepted rows are left out here, since data that arrives out of order may call for an ACK of
    // its own.
    if (!k.accepted) {
      EXPECT_EQ(s_->sndvar->on_ack_list, k.acked ? 1 : 0);
    }
    EXPECT_EQ(s_->state, TCP_ST_ESTABLISHED);
    cur_ts_ += 1;
  }
}

TEST_F(TcpEstablishedTest, ThirdDuplicateAckRetransmitsAndHalvesTheWindow) {
  const uint32_t mss = s_->sndvar->mss;
  Write(s_, 10 * 1448);
  AddtoSendList(&mgr_, s_);
  // Both windows are opened wide so that all ten segments leave in one flush.
  s_->sndvar->cwnd = 100 * mss;
  s_->sndvar->peer_wnd = 1 << 20;
  Feed(Ack(s_->snd_nxt, 65535));
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 10U);
  uint32_t una = s_->sndvar->snd_una;
  Recorder::Clear();
  // The first segment was lost: the next one is acknowledged up to una again and again.
  s_->sndvar->cwnd = 10 * mss;
  // The peer's window of 4 mss is smaller than cwnd with its 10, and half of the smaller one
  // becomes ssthresh: 2 mss. cwnd is then set to ssthresh plus 3 mss, one for each duplicate,
  // which makes 5.
  for (int i = 1; i <= 3; i++) Feed(Ack(una, static_cast<uint16_t>(4 * mss)));
  EXPECT_EQ(s_->sndvar->ssthresh, 2 * mss);
  EXPECT_EQ(s_->sndvar->cwnd, 5 * mss);
  // Sending resumes from the lost byte. The third duplicate only moves snd_nxt back and queues the
  // stream; the data goes out with the next flush.
  EXPECT_EQ(s_->snd_nxt, una);
  EXPECT_EQ(s_->cnt.fast_retrans, 1U);
  EXPECT_EQ(s_->sndvar->on_send_list, 1);
  Flush();
  ASSERT_FALSE(Recorder::sent.empty());
  // A fourth duplicate, after the resend went out, inflates the window by one mss.
  Feed(Ack(una, static_cast<uint16_t>(4 * mss)));
  EXPECT_EQ(s_->sndvar->cwnd, 6 * mss);
  EXPECT_EQ(s_->cnt.fast_retrans, 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).seq, una);  // the lost segment again
}

TEST_F(TcpEstablishedTest, RttSamplesSetRtoAndAcksGrowTheWindow) {
  const uint32_t mss = s_->sndvar->mss;
  Write(s_, 2 * 1448);
  AddtoSendList(&mgr_, s_);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 2U);
  // Echoed back in the peer's timestamp option; the sample is the time since then, 30 ms.
  uint32_t sent_at = cur_ts_;
  cur_ts_ += 30;
  // A passive stream starts in congestion avoidance (ssthresh 0): one full segment adds mss / 2... per the
  // segments counted, here 1448 acknowledged bytes.
  s_->rcvvar->srtt = 0;
  uint32_t cwnd = s_->sndvar->cwnd;
  Feed({.seq = s_->rcv_nxt, .ack = s_->sndvar->snd_una + 1448, .options = Ts(ts_val_, sent_at)});
  // srtt is kept times eight: 30 ms gives 240. The timeout is srtt / 8 + rttvar = 30 + 200 = 230
  // ms.
  EXPECT_EQ(s_->rcvvar->srtt, 240U);
  EXPECT_EQ(s_->rcvvar->rttvar, 200U);
  EXPECT_EQ(s_->sndvar->rto, 230U);
  // With mss 1460 and a window of two segments this adds 1460 * 1460 / 2920 = 730 bytes.
  EXPECT_EQ(s_->sndvar->cwnd, cwnd + mss * mss / cwnd);
  EXPECT_EQ(s_->sndvar->snd_una, s_->sndvar->iss + 1 + 1448);
  EXPECT_GE(s_->on_rto_idx, 0);  // one segment still in flight
  // Acknowledging the rest stops the retransmission timer; an ACK for unsent data is refused.
  Feed({.seq = s_->rcv_nxt, .ack = s_->snd_nxt + 1, .options = Ts(ts_val_, sent_at)});
  EXPECT_EQ(s_->cnt.invalid_ack, 1U);
  Feed({.seq = s_->rcv_nxt, .ack = s_->snd_nxt, .options = Ts(ts_val_, sent_at)});
  EXPECT_EQ(s_->sndvar->snd_una, s_->snd_nxt);
  EXPECT_EQ(s_->on_rto_idx, -1);
  // Slow start below ssthresh adds mss per segment.
  s_->sndvar->ssthresh = 1 << 20;
  Write(s_, 1448);
  AddtoSendList(&mgr_, s_);
  Flush();
  cwnd = s_->sndvar->cwnd;
  Feed({.seq = s_->rcv_nxt, .ack = s_->snd_nxt, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->sndvar->cwnd, cwnd + mss);
}

TEST_F(TcpEstablishedTest, ResetsEndTheStreamByState) {
  struct Case {
    const char* name;
    uint8_t state;
    bool destroyed;
  };
  // In CLOSE_WAIT and ESTABLISHED the application still holds the connection, so the stream is
  // kept as CLOSED with its reason. In the other three states our side has already closed and the
  // stream is freed at once.
  const Case cases[] = {
      {"CLOSE_WAIT", TCP_ST_CLOSE_WAIT, false},
      {"FIN_WAIT_2", TCP_ST_FIN_WAIT_2, true},
      {"TIME_WAIT", TCP_ST_TIME_WAIT, true},
      {"LAST_ACK", TCP_ST_LAST_ACK, true},
      {"ESTABLISHED", TCP_ST_ESTABLISHED, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The row before has used up its stream, so a new one is opened through the same listener.
    if (s_ == nullptr) {
      s_ = Taken();
      ASSERT_NE(s_, nullptr);
    }
    s_->state = k.state;
    // The RST carries no timestamp although the stream uses them. It still takes effect, while an
    // ACK without one would be dropped.
    Feed({.seq = s_->rcv_nxt, .flags = TCP_FLAG_RST});
    if (k.destroyed) {
      EXPECT_EQ(Find(5000), nullptr);
      s_ = nullptr;
    } else {
      EXPECT_EQ(s_->state, TCP_ST_CLOSED);
      EXPECT_EQ(s_->close_reason, TCP_RESET);
      DestroyTCPStream(&mgr_, s_);
      s_ = nullptr;
    }
  }
  EXPECT_EQ(log_.Count("Notifying connection reset."), 2);
}

TEST_F(TcpEstablishedTest, PeerClosesFirst) {
  // A FIN ahead of missing data changes nothing.
  Feed({.seq = s_->rcv_nxt + 10, .ack = s_->snd_nxt, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_ESTABLISHED);
  // The early FIN is answered with an ACK for the data that is still missing.
  EXPECT_EQ(s_->sndvar->on_ack_list, 1);
  uint32_t fin_seq = s_->rcv_nxt;
  Feed({.seq = fin_seq, .ack = s_->snd_nxt, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_CLOSE_WAIT);
  EXPECT_EQ(s_->rcv_nxt, fin_seq + 1);
  Flush();
  Recorder::Clear();
  // Our close: LAST_ACK, FIN out, its acknowledgement ends the stream.
  s_->sndvar->fss = s_->snd_nxt;
  s_->state = TCP_ST_LAST_ACK;
  AddtoControlList(&mgr_, s_, cur_ts_);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).flags, TCP_FLAG_FIN | TCP_FLAG_ACK);
  // Acknowledging fss covers everything before the FIN but not the FIN itself, so the stream has
  // to stay until fss + 1 arrives.
  Feed({.seq = fin_seq + 1, .ack = s_->sndvar->fss, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_NE(Find(5000), nullptr);
  Feed({.seq = fin_seq + 1, .ack = s_->sndvar->fss + 1, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(Find(5000), nullptr);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

TEST_F(TcpEstablishedTest, WeCloseFirstThroughTimeWait) {
  s_->sndvar->fss = s_->snd_nxt;
  s_->state = TCP_ST_FIN_WAIT_1;
  AddtoControlList(&mgr_, s_, cur_ts_);
  Flush();
  ASSERT_EQ(Recorder::sent.size(), 1U);
  uint32_t fss = s_->sndvar->fss;
  Feed({.seq = s_->rcv_nxt, .ack = fss + 1, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_FIN_WAIT_2);
  // Our FIN was the last thing in flight, so its timer has to stop.
  EXPECT_EQ(s_->on_rto_idx, -1);
  uint32_t peer_fin = s_->rcv_nxt;
  Feed({.seq = peer_fin, .ack = fss + 1, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_TIME_WAIT);
  EXPECT_EQ(s_->rcv_nxt, peer_fin + 1);
  EXPECT_EQ(s_->on_timewait_list, 1);
  // TIME_WAIT lasts 1000 ms here, counted from the peer's FIN.
  EXPECT_EQ(s_->rcvvar->ts_tw_expire, cur_ts_ + 1000);
  // The ACK is still owed: the stream outlives its expiry until it went out.
  CheckTimewaitExpire(&mgr_, cur_ts_ + 2000, 8);
  ASSERT_NE(Find(5000), nullptr);
  Flush();
  // A repeated FIN (our ACK was lost) restarts TIME_WAIT and is answered.
  Recorder::Clear();
  // The FIN lies below rcv_nxt by now, yet it must be answered, or the peer would go on repeating
  // it. The expiry moves to 500 + 1000 = 1500.
  Feed({.seq = peer_fin, .ack = fss + 1, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(ts_val_, cur_ts_ + 500)},
       cur_ts_ + 500);
  EXPECT_EQ(s_->rcvvar->ts_tw_expire, cur_ts_ + 1500);
  Flush(cur_ts_ + 500);
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).ack, peer_fin + 1);
  // The expiry is inclusive: at 1499 the stream is still there, at 1500 it goes.
  CheckTimewaitExpire(&mgr_, cur_ts_ + 1499, 8);
  EXPECT_NE(Find(5000), nullptr);
  CheckTimewaitExpire(&mgr_, cur_ts_ + 1500, 8);
  EXPECT_EQ(Find(5000), nullptr);
  EXPECT_EQ(mgr_.tcp->timewait_list_cnt, 0U);
}

TEST_F(TcpEstablishedTest, BothCloseAtOnceThroughClosing) {
  s_->sndvar->fss = s_->snd_nxt;
  s_->state = TCP_ST_FIN_WAIT_1;
  AddtoControlList(&mgr_, s_, cur_ts_);
  Flush();
  uint32_t fss = s_->sndvar->fss;
  uint32_t peer_fin = s_->rcv_nxt;
  // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
  Feed({.seq = peer_fin, .ack = fss, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_CLOSING);
  Flush();
  Feed({.seq = peer_fin + 1, .ack = fss + 1, .options = Ts(ts_val_, cur_ts_)});
  EXPECT_EQ(s_->state, TCP_ST_TIME_WAIT);
  EXPECT_EQ(s_->on_timewait_list, 1);
}

TEST_F(TcpEstablishedTest, HostileSegmentsLeaveEverythingBoundedAndReleasable) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(7);
  // Taken while s_ is alive and holds one chunk, hence the + 1 in the last check.
  const unsigned free_flows = MPGetFreeChunks(mgr_.tcp->flow_pool);
  for (int i = 0; i < 20000; i++) {
    In in;
    // About half the sequence numbers fall within -100 to +99 of rcv_nxt and about half the
    // acknowledgements within 2 of snd_nxt. Purely random values would nearly all fail the first
    // checks and never reach the code behind them.
    in.seq = (rng() & 1) ? s_ != nullptr ? s_->rcv_nxt + (rng() % 200) - 100 : rng() : rng();
    in.ack = (rng() & 1) && s_ != nullptr ? s_->snd_nxt + (rng() % 5) - 2 : rng();
    in.flags = static_cast<uint8_t>(rng() & 0x3F);
    in.window = static_cast<uint16_t>(rng());
    in.sport = (rng() & 3) == 0 ? static_cast<uint16_t>(rng()) : 80;
    size_t optlen = (rng() % 11) * 4;
    // Small values make known option kinds and short or zero lengths frequent.
    for (size_t j = 0; j < optlen; j++) in.options.push_back(static_cast<uint8_t>(rng() % 12));
    if (rng() & 1) {
      // A plausible timestamp in front gets about half of the segments past the timestamp checks,
      // one tick older and newer included.
      Bytes t = Ts(ts_val_ + (rng() % 3) - 1, cur_ts_);
      in.options.insert(in.options.begin(), t.begin(), t.end());
    }
    in.payload.resize(rng() % 64);
    if ((rng() & 15) == 0) in.doff = static_cast<int>(rng() % 16);
    Feed(in);
    // Now and then the queued output and the timers get their turn, so that they too run on the
    // states these segments have produced.
    if ((i & 63) == 0) {
      Flush();
      CheckRtmTimeout(&mgr_, cur_ts_, 64);
      CheckTimewaitExpire(&mgr_, cur_ts_, 64);
      Recorder::Clear();
      cur_ts_ += 7;
    }
    // The segment may have destroyed the stream, or a SYN may have opened another, so the old
    // pointer cannot be kept.
    s_ = Find(5000);
  }
  EXPECT_LE(mgr_.flow_cnt, static_cast<uint32_t>(CONFIG.max_concurrency));
  DestroyAll();
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_EQ(mgr_.tcp->rto_list_cnt, 0U);
  EXPECT_EQ(mgr_.tcp->timewait_list_cnt, 0U);
  EXPECT_EQ(MPGetFreeChunks(mgr_.tcp->flow_pool), free_flows + 1);  // s_ too
  s_ = nullptr;
}

// ---- timers ----

TEST_F(TcpInputTest, UnansweredSynBacksOffAndFailsAfterTheRetries) {
  tcp_stream* s = NewStream();
  ASSERT_NE(s, nullptr);
  s->state = TCP_ST_SYN_SENT;
  s->sndvar->cwnd = 1;
  const uint32_t t0 = cur_ts_;
  AddtoControlList(&mgr_, s, t0);
  std::vector<uint32_t> syn_at;
  // The clock advances by single milliseconds, so the recorded times are exact. The stream is
  // looked up by port in every step because the final failure destroys it and s would then dangle.
  for (uint32_t t = t0; t <= t0 + 200000 && Find(5000) != nullptr; t++) {
    // The timeout check comes before the write, so a SYN queued by a timeout at t is also sent at
    // t.
    CheckRtmTimeout(&mgr_, t, 8);
    if (Find(5000) == nullptr) {
      syn_at.push_back(t - t0);  // the failure
      break;
    }
    size_t before = Recorder::sent.size();
    WriteTCPControlList(&mgr_, Sender(), t, 8);
    if (Recorder::sent.size() > before) syn_at.push_back(t - t0);
  }
  // The gaps double from 1000 to 64000 ms and stay there: the first SYN, seven repeats up to
  // 127000, and the failure another 64000 later.
  const std::vector<uint32_t> want = {0, 1000, 3000, 7000, 15000, 31000, 63000, 127000, 191000};
  EXPECT_EQ(syn_at, want);
  EXPECT_EQ(log_.Count("SYN retries<8> exceed maximum retries<7>"), 1);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_EQ(mgr_.tcp->rto_list_cnt, 0U);
}

TEST_F(TcpInputTest, RetransmissionsBackOffToTimes128AndGiveUpAfterSixteen) {
  struct Case {
    const char* name;
    uint32_t srtt, rttvar, rto;  // rto: the one before the first timeout
    uint32_t base;               // what later timeouts double
  };
  const Case cases[] = {
      {"measured round trip", 240, 200, 230, 230},
      {"no round trip measured yet", 0, 0, 1000, 1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tcp_stream* s = Established();
    ASSERT_NE(s, nullptr);
    // The socket keeps the stream readable after the engine has given up.
    s->socket = &socket_;
    s->rcvvar->srtt = k.srtt;
    s->rcvvar->rttvar = k.rttvar;
    s->sndvar->rto = k.rto;
    Write(s, 1000);
    const uint32_t t0 = cur_ts_;
    SendStreamData(&mgr_, s, t0);
    std::vector<uint32_t> gaps;
    uint32_t last = t0;
    // The bound leaves room for the slower row: its sixteen gaps add up to 127 * 1000 + 9 * 128000
    // = 1279000 ms.
    for (uint32_t t = t0 + 1; t < t0 + 2000000 && gaps.size() < 16; t++) {
      CheckRtmTimeout(&mgr_, t, 8);
      // A timeout only puts the stream on the send list. The test plays the part of the send loop,
      // so that the resend happens at exactly t.
      if (!s->sndvar->on_send_list) continue;
      RemoveFromSendList(&mgr_, s);
      SendStreamData(&mgr_, s, t);
      gaps.push_back(t - last);
      last = t;
    }
    ASSERT_EQ(gaps.size(), 16U);
    std::vector<uint32_t> want;
    // The shift stops at 7, so the longest gap is 128 times the base: 230 << 7 = 29440 ms in the
    // first row, 128000 in the second.
    for (int n = 0; n < 16; n++) want.push_back(n == 0 ? k.rto : k.base << (n < 7 ? n : 7));
    EXPECT_EQ(gaps, want);
    // The seventeenth timeout finds all sixteen retransmissions used up.
    CheckRtmTimeout(&mgr_, last + (k.base << 7), 8);
    EXPECT_EQ(log_.Count("exceed TCP_MAX_RTX<16>"), 1);
    EXPECT_NE(Find(5000), nullptr);  // with a socket, the application closes
    EXPECT_EQ(s->close_reason, TCP_CONN_LOST) << "the application learns why (SO_ERROR ETIMEDOUT)";
    EXPECT_EQ(s->state, TCP_ST_CLOSED);
    DestroyAll();
    // The log is counted per row, so the message from this one must not carry over.
    log_.Clear();
  }
}

TEST_F(TcpInputTest, FarExpiriesWaitInTheOverflowBucket) {
  tcp_stream* a = NewStream(5000);
  tcp_stream* b = NewStream(5001);
  ASSERT_NE(b, nullptr);
  a->sndvar->ts_rto = 1000;  // starts the wheel at 1000 ms, index 0
  AddtoRTOList(&mgr_, a);
  b->sndvar->ts_rto = 6000;
  AddtoRTOList(&mgr_, b);
  EXPECT_EQ(a->on_rto_idx, 0);
  // 6000 is 5000 ms ahead of the wheel's start, more than it spans, so the stream waits in the
  // extra bucket behind the regular ones.
  EXPECT_EQ(b->on_rto_idx, RTO_HASH);
  RemoveFromRTOList(&mgr_, a);
  a->sndvar->ts_rto = 10000;  // keeps the wheel busy without firing
  AddtoRTOList(&mgr_, a);
  // Index 2000 (3000 ms: b still 3000 ahead) keeps it; index 0 (4000 ms, 2000 ahead) moves it.
  // The wheel reaches a tick once the bucket before it is empty.
  CheckRtmTimeout(&mgr_, 2999, 8);
  EXPECT_EQ(b->on_rto_idx, RTO_HASH);
  CheckRtmTimeout(&mgr_, 3999, 8);
  // The wheel has 3000 buckets of 1 ms: 1000 ms is index 0, 4000 ms is index 0 again, and 6000 ms
  // lies 2000 further on.
  EXPECT_EQ(b->on_rto_idx, 2000);
  RemoveFromRTOList(&mgr_, a);
  RemoveFromRTOList(&mgr_, b);
  EXPECT_EQ(mgr_.tcp->rto_list_cnt, 0U);
}

TEST_F(TcpInputTest, IdleStreamsTimeOut) {
  CONFIG.tcp_timeout = 500;
  tcp_stream* a = Established(5000);
  tcp_stream* b = Established(5001);
  a->socket = &socket_;
  a->last_active_ts = cur_ts_;
  // The streams are added in the order of their last activity, with b 100 ms behind a.
  b->last_active_ts = cur_ts_ + 100;
  AddtoTimeoutList(&mgr_, a);
  AddtoTimeoutList(&mgr_, b);
  CheckConnectionTimeout(&mgr_, cur_ts_ + 499, 8);
  EXPECT_EQ(a->close_reason, TCP_NOT_CLOSED);
  // At 500 a has been idle for the full limit and ends, while b has been idle for 400 and stays on
  // the list until 600.
  CheckConnectionTimeout(&mgr_, cur_ts_ + 500, 8);
  EXPECT_EQ(a->state, TCP_ST_CLOSED);
  EXPECT_EQ(a->close_reason, TCP_TIMEDOUT);  // with a socket: left for the application's close
  EXPECT_EQ(mgr_.tcp->timeout_list_cnt, 1U);
  CheckConnectionTimeout(&mgr_, cur_ts_ + 600, 8);
  EXPECT_EQ(Find(5001), nullptr);  // without one: destroyed
  EXPECT_EQ(mgr_.tcp->timeout_list_cnt, 0U);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
