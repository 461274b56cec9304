// Streams, their hand-over queues, the output lists and the segment builder, and the run loop's request
// handling: a core's manager with its TCP engine, one port (198.18.0.1/24) with a static ARP entry for the
// peer, and an I/O module that records the frames it is given (no device checksums).
#include "network/tcpstack/eventpoll.h"
#include "network/tcpstack/socket.h"
#include "network/tcpstack/with_eal/tcp_engine_fixture.h"

#include <sys/wait.h>

namespace quarn::tarn::tcpstack {
namespace {

// ---- streams and queues ----

TEST_F(TcpEngineTest, AStreamQueueOfSizeNHoldsNStreams) {
  // Only the addresses matter here, since the queues store pointers. dummy[3] is the one stream
  // too many in each round, for both sizes.
  tcp_stream dummy[4];
  for (int n : {1, 3}) {
    stream_queue* q = CreateStreamQueue(n);
    ASSERT_NE(q, nullptr);
    for (int round = 0; round < 3; round++) {  // around the ring more than once
      for (int i = 0; i < n; i++) ASSERT_EQ(StreamEnqueue(q, &dummy[i]), 0);
      EXPECT_EQ(StreamEnqueue(q, &dummy[3]), -1);
      for (int i = 0; i < n; i++) EXPECT_EQ(StreamDequeue(q), &dummy[i]);
      EXPECT_TRUE(StreamQueueIsEmpty(q));
      EXPECT_EQ(StreamDequeue(q), nullptr);
    }
    DestroyStreamQueue(q);
  }
  EXPECT_EQ(log_.Count("Exceed capacity of stream queue!"), 6);

  stream_queue_int* qi = CreateInternalStreamQueue(2);
  EXPECT_EQ(StreamInternalEnqueue(qi, &dummy[0]), 0);
  EXPECT_EQ(StreamInternalEnqueue(qi, &dummy[1]), 0);
  EXPECT_EQ(StreamInternalEnqueue(qi, &dummy[2]), -1);
  EXPECT_EQ(log_.Count("Queue overflow. Set larger queue size! count: 2, size: 2"), 1);
  EXPECT_EQ(StreamInternalDequeue(qi), &dummy[0]);
  EXPECT_EQ(StreamInternalEnqueue(qi, &dummy[2]), 0);
  EXPECT_EQ(StreamInternalDequeue(qi), &dummy[1]);
  EXPECT_EQ(StreamInternalDequeue(qi), &dummy[2]);
  EXPECT_EQ(StreamInternalDequeue(qi), nullptr);
  DestroyInternalStreamQueue(qi);
}

TEST_F(TcpEngineTest, StreamsTakeRecordsAndAFailedSendQueueLeavesTheCountAlone) {
  tcp_stream* a = NewStream(5000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(mgr_.flow_cnt, 1U);
  EXPECT_EQ(a->id, 0U);
  EXPECT_EQ(a->state, TCP_ST_LISTEN);
  EXPECT_EQ(a->tx_queue, -1);
  EXPECT_EQ(a->sndvar->mss, 1460);
  // The MSS of 1460 less the 12 bytes that the timestamp option and its two NOPs take in each data
  // segment.
  EXPECT_EQ(a->sndvar->seg_limit, 1448);
  EXPECT_EQ(a->sndvar->nif_out, 0);
  EXPECT_EQ(a->snd_nxt, a->sndvar->iss);
  EXPECT_EQ(a->sndvar->sndq->init_seq, a->sndvar->iss + 1);
  EXPECT_EQ(a->rcvvar->rcv_wnd, 14600U);
  phtcp_flow_key key;
  // Flow keys are built the way the peer's segments name the flow, with the peer's address and
  // port first, hence daddr before saddr.
  phtcp_flow_key_make(&key, a->daddr, a->saddr, a->dport, a->sport);
  EXPECT_EQ(phtcp_flow_lookup_establish(&mgr_, &key), a);

  // No send queue: nothing stays behind, but the id counter moved on.
  pktmbuf_tx_snd_seg_pool[0] = nullptr;
  // Without its pool the send queue cannot be created, and the stream already set up around it has
  // to be undone: the count, the flow table entry and the record.
  EXPECT_EQ(NewStream(5001), nullptr);
  pktmbuf_tx_snd_seg_pool[0] = snd_seg_pool_;
  EXPECT_EQ(log_.Count("Cannot allocate memory for the stream sndbuf."), 1);
  EXPECT_EQ(mgr_.flow_cnt, 1U);
  phtcp_flow_key_make(&key, a->daddr, a->saddr, a->dport, htons(5001));
  EXPECT_EQ(phtcp_flow_lookup_establish(&mgr_, &key), nullptr);
  tcp_stream* b = NewStream(5002);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, 2U);

  // A TSO port raises the segment limit.
  CONFIG.eths[0].flags |= ETH_TSO;
  tcp_stream* c = NewStream(5003);
  EXPECT_EQ(c->sndvar->seg_limit, 65407);
  EXPECT_EQ(c->sndvar->tso, 1);

  // The pools hold max_concurrency streams; a refusal there uses no id.
  std::vector<tcp_stream*> more;
  while (tcp_stream* s = NewStream(static_cast<uint16_t>(6000 + more.size()))) more.push_back(s);
  EXPECT_EQ(mgr_.flow_cnt, 8U);
  EXPECT_GE(log_.Count("Cannot allocate memory for the stream. CONFIG.max_concurrency: 8"), 1);
  DestroyTCPStream(&mgr_, a);
  tcp_stream* d = NewStream(7000);
  ASSERT_NE(d, nullptr);
  // Ids 0 to 3 went to a, the failed stream, b and c, and 4 to 8 to the five streams in more, so d
  // gets 9. The refused stream that ended the loop left no gap.
  EXPECT_EQ(d->id, 4U + more.size());

  for (tcp_stream* s : more) DestroyTCPStream(&mgr_, s);
  DestroyTCPStream(&mgr_, b);
  DestroyTCPStream(&mgr_, c);
  DestroyTCPStream(&mgr_, d);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  // Destroying a stream does not free its send queue but leaves it for tcp_free_session_resource.
  // The four named streams and the five in more make 9; the stream that failed never got a queue
  // and is not counted. No frame holds any of their data, so one call releases them all.
  EXPECT_EQ(mgr_.tcp->release_cnt, 4U + more.size());  // every stream created had a queue
  tcp_free_session_resource(&mgr_);
  EXPECT_EQ(mgr_.tcp->release_cnt, 0U);
}

// The connect queue still holds a pointer to the stream, so freeing the record at once would leave
// that pointer dangling. DestroyTCPStream sets destroy_pending instead, and the flow stays counted
// until HandleApplicationCalls takes the stream off the queue and finishes the job.
TEST_F(TcpEngineTest, DestroyingAStreamOnTheConnectQueueOnlyMarksIt) {
  tcp_stream* s = NewStream();
  s->state = TCP_ST_SYN_SENT;
  s->sndvar->on_connectq = 1;
  ASSERT_EQ(StreamEnqueue(mgr_.tcp->connectq, s), 0);
  DestroyTCPStream(&mgr_, s);
  EXPECT_EQ(log_.Count("delay free tcp stream 0:0"), 1);
  EXPECT_EQ(mgr_.flow_cnt, 1U);
  EXPECT_EQ(s->destroy_pending, 1);
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_EQ(Sender()->control_list_cnt, 0) << "no SYN for a destroyed stream";
}

TEST_F(TcpEngineTest, InitialSequenceNumbersFollowA4MicrosecondClockAndAProcessSecret) {
  uint32_t s = Ip("198.18.0.1"), d = Ip("198.18.0.2");
  uint64_t t = 1700000000ULL * 1000000ULL;
  uint32_t a = ustk_tcp_isn_at(s, htons(5000), d, htons(80), t);
  uint32_t b = ustk_tcp_isn_at(s, htons(5000), d, htons(80), t + 1000000);
  // One second is 250,000 ticks of 4 microseconds. Only the clock differs between the two calls,
  // so the hashed part cancels out, and the unsigned difference holds even if the number wraps.
  EXPECT_EQ(b - a, 250000U);
  EXPECT_NE(ustk_tcp_isn_at(s, htons(5001), d, htons(80), t), a) << "the four-tuple is hashed";
  // Processes started together (same clock) get unrelated numbers for the same four-tuple.
  std::vector<uint32_t> seen;
  for (int i = 0; i < 2; i++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The parent has already used its secret above, so a child that went on with an inherited one
    // would return a; the checks below demand a different secret in each process. The number comes
    // back through a pipe because the child's memory is its own, and _exit keeps the child from
    // running the rest of the test or the exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
      uint32_t v = ustk_tcp_isn_at(s, htons(5000), d, htons(80), t);
      _exit(write(fds[1], &v, sizeof(v)) == sizeof(v) ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without writing yields end of file
    // instead of a read that hangs.
    close(fds[1]);
    uint32_t v = 0;
    ASSERT_EQ(read(fds[0], &v, sizeof(v)), static_cast<ssize_t>(sizeof(v)));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    seen.push_back(v);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], a);
  // The seam for tests fixes the next one.
  ustk_tcp_set_next_isn(12345);
  tcp_stream* st = NewStream();
  EXPECT_EQ(st->sndvar->iss, 12345U);
  // The fixed number serves one stream only; the next one is computed again, not counted up from
  // it.
  EXPECT_NE(NewStream(5001)->sndvar->iss, 12346U);
}

// ---- output ----

TEST_F(TcpEngineTest, ASynCarriesFortyHeaderBytesAndAnUnshiftedWindow) {
  ustk_tcp_set_next_isn(1000);
  tcp_stream* s = NewStream();
  s->state = TCP_ST_SYN_SENT;
  s->rcvvar->rcv_wnd = 100000;
  AddtoControlList(&mgr_, s, cur_ts_);
  WriteTCPLists(&mgr_, cur_ts_);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 1U);
  // 20 fixed bytes plus 20 of options: MSS 4, two NOPs, timestamps 10, one NOP and window scale 3.
  // In the bytes expected below, 0x05b4 is the MSS 1460 and the closing 7 is our window shift.
  EXPECT_EQ(out[0].header_len, 40);
  EXPECT_EQ(out[0].flags, TCP_FLAG_SYN);
  EXPECT_EQ(out[0].seq, 1000U);
  EXPECT_EQ(out[0].window, 65535) << "no shift on a SYN, and the largest value above 65534";
  Bytes ts = {8, 10, 0, 1, 0x86, 0xa0, 0, 0, 0, 0};  // TSval = cur_ts 100000, TSecr 0
  Bytes expect = {2, 4, 0x05, 0xb4, 1, 1};
  expect.insert(expect.end(), ts.begin(), ts.end());
  expect.insert(expect.end(), {1, 3, 3, 7});
  EXPECT_EQ(out[0].options, expect);
  EXPECT_TRUE(out[0].checksum_ok);
  EXPECT_EQ(s->snd_nxt, 1001U);
  EXPECT_EQ(Sender()->control_list_cnt, 0);
}

TEST_F(TcpEngineTest, WindowsAreShiftedByOurScale) {
  tcp_stream* s = Established();
  s->rcvvar->rcv_wnd = 100000;
  EXPECT_EQ(SendTCPPacket(&mgr_, s, cur_ts_, TCP_FLAG_ACK, nullptr, 0), 0);
  s->rcvvar->rcv_wnd = 100;
  EXPECT_EQ(SendTCPPacket(&mgr_, s, cur_ts_, TCP_FLAG_ACK, nullptr, 0), 0);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 2U);
  // 100000 >> 7 is 781, so the peer sees 99,968 bytes. The window of 100 shifts to 0: the peer is
  // told to stop although some room is left, and need_wnd_adv records that it must hear of a
  // larger window later.
  EXPECT_EQ(out[0].window, 781);
  EXPECT_EQ(out[0].header_len, 32);
  EXPECT_EQ(out[0].ack, 7000U);
  EXPECT_TRUE(out[0].checksum_ok);
  EXPECT_EQ(out[1].window, 0);
  EXPECT_EQ(s->need_wnd_adv, 1);
  EXPECT_EQ(s->sndvar->ts_lastack_sent, cur_ts_);
}

TEST_F(TcpEngineTest, DataSegmentsCarryTheOwedAcks) {
  tcp_stream* s = Established();
  Write(s, 2896);
  // Three ACKs are owed and two data segments will go out. Each segment carries an ACK and settles
  // one, which leaves one owed.
  EnqueueACK(&mgr_, s, cur_ts_, ACK_IMMEDIATE);
  EnqueueACK(&mgr_, s, cur_ts_, ACK_IMMEDIATE);
  EnqueueACK(&mgr_, s, cur_ts_, ACK_IMMEDIATE);
  AddtoSendList(&mgr_, s);
  EXPECT_EQ(WriteTCPDataList(&mgr_, Sender(), cur_ts_, 8), 1);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(TCP_ACK_CNT(s->sndvar), 1U);
  uint32_t first = s->sndvar->iss + 1;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(out[i].flags, TCP_FLAG_ACK | TCP_FLAG_PSH);
    EXPECT_EQ(out[i].seq, first + 1448U * static_cast<uint32_t>(i));
    ASSERT_EQ(out[i].payload.size(), 1448U);
    EXPECT_EQ(out[i].payload[1], static_cast<uint8_t>((1448 * i + 1) * 7));
    EXPECT_TRUE(out[i].checksum_ok);
  }
  EXPECT_EQ(s->snd_nxt, first + 2896);
  EXPECT_EQ(s->sndvar->sndq->rtxq_len, 2896);
  EXPECT_EQ(s->cnt.tcp_out, 2U);
  EXPECT_EQ(s->sndvar->on_send_list, 0);

  // A rewind resends from the retransmission list, by reference to the same mbufs.
  s->snd_nxt = s->sndvar->snd_una;
  Recorder::Clear();
  // Moving snd_nxt back to snd_una is what makes the sender repeat data. It returns the number of
  // segments sent, and those taken from the retransmission list are also counted in retransmits.
  EXPECT_EQ(SendStreamData(&mgr_, s, cur_ts_), 2);
  EXPECT_EQ(s->cnt.retransmits, 2U);
  out = Sent();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[1].seq, first + 1448);
  EXPECT_EQ(out[1].payload[1], static_cast<uint8_t>((1448 + 1) * 7));

  // A rewind into the middle of a segment resends from there on.
  s->snd_nxt = first + 2000;
  Recorder::Clear();
  // Offset 2000 lies in the second segment, bytes 1448 to 2895, so that entry is split there and
  // the remaining 2896 - 2000 = 896 bytes go out as one segment.
  EXPECT_EQ(SendStreamData(&mgr_, s, cur_ts_), 1);
  out = Sent();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].seq, first + 2000);
  ASSERT_EQ(out[0].payload.size(), 896U);
  EXPECT_EQ(out[0].payload[0], static_cast<uint8_t>(2000 * 7));
  EXPECT_EQ(s->sndvar->sndq->rtxq_len, 2896) << "nothing was lost by the split";
}

TEST_F(TcpEngineTest, EventsGoToTheSocketsEpollByItsMask) {
  static std::vector<uint32_t> events;
  static uint32_t mask;
  events.clear();
  ustk_tcp_hooks.socket_epoll_mask = [](void*) { return mask; };
  ustk_tcp_hooks.add_epoll_event = [](ustk_manager*, void*, uint32_t e) { events.push_back(e); };
  tcp_stream* s = NewStream();
  ustk_socket_entry sock{};
  s->socket = &sock;
  // Both close events are in the mask, yet one is raised: EPOLLRDHUP is preferred, and EPOLLHUP is
  // used when the mask lacks it, as in the next call.
  mask = EPOLLRDHUP | EPOLLHUP | EPOLLIN;
  RaiseCloseEvent(&mgr_, s);
  mask = EPOLLHUP | EPOLLIN | EPOLLOUT;
  RaiseCloseEvent(&mgr_, s);
  RaiseReadEvent(&mgr_, s);
  RaiseWriteEvent(&mgr_, s);
  RaiseErrorEvent(&mgr_, s);  // no EPOLLERR in the mask: nothing
  mask = EPOLLERR;
  ustk_tcp_hooks.socket_epoll = [](ustk_manager*, void*, int* ep_fd) -> void* {
    *ep_fd = 7;
    return reinterpret_cast<void*>(uintptr_t{0x1234});
  };
  RaiseErrorEvent(&mgr_, s);
  EXPECT_EQ(log_.Count(",ep:0x1234,ep fd:7\n"), 1) << "the notice names the socket's epoll";
  RaiseReadEvent(&mgr_, s);
  EXPECT_EQ(events, (std::vector<uint32_t>{EPOLLRDHUP, EPOLLHUP, EPOLLIN, EPOLLOUT, EPOLLERR}));
  // Without a socket nothing is raised.
  s->socket = nullptr;
  RaiseReadEvent(&mgr_, s);
  EXPECT_EQ(events.size(), 5U);
  ustk_tcp_hooks = {};

  DumpStream(&mgr_, s);
  EXPECT_EQ(log_.Count("========== Stream 0:0: 198.18.0.1(5000) -> 198.18.0.2(80) =========="), 1);
  EXPECT_EQ(log_.Count("Socket: (null)"), 1);
  EXPECT_EQ(log_.Count("Receive buffer: (null)"), 1);
  EXPECT_EQ(log_.Count("wscale (me, peer): (7, 0), nif_out: 0"), 1);
  // With a socket: its id, type and options, then its epoll mask and pending events bit by bit.
  ustk_epoll_attach_engine();
  ustk_socket_entry dumped{};
  dumped.id = 3;
  dumped.epoll = EPOLLIN | EPOLLET;
  dumped.events = EPOLLOUT;
  s->socket = &dumped;
  DumpStream(&mgr_, s);
  // EPOLLET is bit 31 and EPOLLIN bit 0, which gives 2147483648 + 1. The pending events are
  // EPOLLOUT alone, which is 4.
  EXPECT_EQ(log_.Count("Socket id: 3, type: 0, opts: 0\nepoll: 2147483649 (IN: 1, OUT: 0, ERR: 0, RDHUP: 0, ET: 1)\n"
                       "events: 4 (IN: 0, OUT: 1, ERR: 0, RDHUP: 0, ET: 0)\n"),
            1);
  s->socket = nullptr;
  ustk_tcp_hooks = {};
}

TEST_F(TcpEngineTest, TheDataSenderStopsAtTheWindowAndProbesAZeroPeerWindow) {
  tcp_stream* s = Established();
  tcp_snd_vars* sv = s->sndvar;
  Write(s, 1448 * 3);
  sv->cwnd = 1448;
  sv->peer_wnd = 3 * 1448;
  sv->mss = 1460;
  uint32_t start = s->snd_nxt;
  // Three segments are queued and cwnd admits one. The result -3 says that a window stopped the
  // sender, even though a segment went out; without such a stop the result is the number of
  // segments.
  EXPECT_EQ(SendStreamData(&mgr_, s, cur_ts_), -3) << "one congestion window's worth, then limited";
  EXPECT_EQ(s->snd_nxt, start + 1448);
  AddtoSendList(&mgr_, s);
  // 600 ms since the last ACK would be long enough for a probe, so its absence below is due to the
  // peer's window being open.
  sv->ts_lastack_sent = cur_ts_ - 600;
  EXPECT_EQ(WriteTCPDataList(&mgr_, Sender(), cur_ts_, 8), 1);
  EXPECT_EQ(sv->on_send_list, 1) << "window-limited streams stay";
  EXPECT_EQ(sv->ack_state & TCP_ACK_IS_WACK, 0) << "the congestion window, not the peer, is the limit";
  EXPECT_EQ(sv->on_ack_list, 0);
  EXPECT_EQ(mgr_.tcp->stats.window_limited, 2U);
  EXPECT_EQ(s->cnt.full_peer_win, 2U);

  // A zero peer window: a probe once no ACK went out for more than 500 ms.
  sv->peer_wnd = 0;
  sv->ts_lastack_sent = cur_ts_ - 500;
  // Exactly 500 ms is not yet enough; at 501 the stream is put on the ACK list for a window probe.
  EXPECT_EQ(SendStreamData(&mgr_, s, cur_ts_), -3);
  EXPECT_EQ(sv->on_ack_list, 0);
  sv->ts_lastack_sent = cur_ts_ - 501;
  EXPECT_EQ(SendStreamData(&mgr_, s, cur_ts_), -3);
  EXPECT_EQ(sv->ack_state, TCP_ACK_IS_WACK);
  EXPECT_EQ(sv->on_ack_list, 1);
  Recorder::Clear();
  EXPECT_EQ(WriteTCPACKList(&mgr_, Sender(), cur_ts_, 8), 1);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 1U);
  // The probe repeats a sequence number from before snd_nxt, so it offers nothing new. A TCP that
  // gets such an old segment answers with an ACK, and that ACK shows its current window.
  EXPECT_EQ(out[0].seq, s->snd_nxt - 1);
  EXPECT_EQ(out[0].flags, TCP_FLAG_ACK);
  EXPECT_EQ(sv->on_ack_list, 0);
  EXPECT_EQ(sv->ack_state, 0);
}

TEST_F(TcpEngineTest, AcksWaitingBehindAReceivedFinAreDropped) {
  tcp_stream* s = Established();
  s->rcv_nxt = 7001;  // past the queue: a FIN was taken
  EnqueueACK(&mgr_, s, cur_ts_, ACK_IMMEDIATE);
  // The empty receive queue still starts at 7000 while rcv_nxt is 7001, and this gap is what stops
  // the ACK. The stream counts as served although nothing was sent.
  EXPECT_EQ(WriteTCPACKList(&mgr_, Sender(), cur_ts_, 8), 1);
  EXPECT_TRUE(Recorder::sent.empty());
  EXPECT_EQ(s->sndvar->on_ack_list, 0);
  // Wrong state: logged and dropped.
  s->state = TCP_ST_SYN_SENT;
  // EnqueueACK only logs the state and queues the ACK all the same; WriteTCPACKList is where it is
  // dropped and ack_state cleared.
  EnqueueACK(&mgr_, s, cur_ts_, ACK_IMMEDIATE);
  EXPECT_EQ(log_.Count("Enqueueing ack at state TCP_ST_SYN_SENT"), 1);
  WriteTCPACKList(&mgr_, Sender(), cur_ts_, 8);
  EXPECT_EQ(log_.Count("ack at not proper state<2>"), 1);
  EXPECT_EQ(s->sndvar->ack_state, 0);
}

TEST_F(TcpEngineTest, StandaloneSegments) {
  // Timestamps leave 1460 - 12 = 1448 bytes for data, so 1449 is one too many. A SYN has 20 bytes
  // of options and room for 1440, hence 1441 below. The payload pointer is null, so the length has
  // to be checked before anything is copied.
  EXPECT_EQ(SendTCPPacketStandalone(&mgr_, Ip("198.18.0.1"), htons(80), Ip("198.18.0.2"), htons(4000), 0, 0, 0,
                                    TCP_FLAG_RST, nullptr, 1449, cur_ts_, 0),
            -1);
  EXPECT_EQ(log_.Count("Payload size exceeds MSS."), 1);
  EXPECT_EQ(SendTCPPacketStandalone(&mgr_, Ip("198.18.0.1"), htons(80), Ip("198.18.0.2"), htons(4000), 0, 0, 0,
                                    TCP_FLAG_SYN, nullptr, 1441, cur_ts_, 0),
            -1);
  EXPECT_TRUE(Recorder::sent.empty());
  EXPECT_EQ(SendTCPPacketStandalone(&mgr_, Ip("198.18.0.1"), htons(80), Ip("198.18.0.2"), htons(4000), 77, 88, 9,
                                    TCP_FLAG_RST | TCP_FLAG_ACK, nullptr, 0, cur_ts_, 4242),
            0);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].seq, 77U);
  EXPECT_EQ(out[0].ack, 88U);
  EXPECT_EQ(out[0].window, 9);
  EXPECT_EQ(out[0].header_len, 32);
  // Two NOPs, kind, length and TSval fill option bytes 0 to 7, so TSecr sits in 8 to 11; 4242 is
  // 0x1092 and its last byte 0x92.
  EXPECT_EQ(out[0].options[11], 4242 & 0xff);
  EXPECT_TRUE(out[0].checksum_ok);
  // No route: nothing.
  EXPECT_EQ(SendTCPPacketStandalone(&mgr_, Ip("198.18.0.1"), htons(80), Ip("203.0.113.9"), htons(4000), 0, 0, 0,
                                    TCP_FLAG_RST, nullptr, 0, cur_ts_, 0),
            -1);
}

// A device that offers IPv4 and TCP checksum offload: command 4 must be given the packet's IPv4 header, which
// it completes with the pseudo-header sum the NIC starts from. Anything else given to it is recorded and
// refused, so the segment still leaves with a software checksum.
struct OffloadDevice {
  static int Ioctl(thread_context*, int, int, int cmd, void* arg) {
    if (cmd != CMD_TX_TCPIP_CKSUM || Recorder::sent.empty()) return -1;
    rte_mbuf* m = Recorder::sent.back();
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
    args.push_back(arg == iph);
    if (arg != iph) return -1;
    // The NIC finds the IP and TCP headers by these lengths. Returning 0 tells the engine that the
    // device takes over the checksums.
    m->l2_len = 14;
    m->l3_len = 20;
    m->ol_flags |= RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_TCP_CKSUM;
    rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, 34)->cksum = rte_ipv4_phdr_cksum(iph, m->ol_flags);
    return 0;
  }
  static inline std::vector<bool> args;
};

TEST_F(TcpEngineTest, TheChecksumOffloadIsGivenTheIpv4HeaderOfEverySegment) {
  OffloadDevice::args.clear();
  module_.dev_ioctl = OffloadDevice::Ioctl;
  tcp_stream* s = Established();
  Write(s, 1448);
  AddtoSendList(&mgr_, s);
  EXPECT_EQ(WriteTCPDataList(&mgr_, Sender(), cur_ts_, 8), 1);
  EXPECT_EQ(SendTCPPacketStandalone(&mgr_, Ip("198.18.0.1"), htons(80), Ip("198.18.0.2"), htons(4000), 77, 88, 9,
                                    TCP_FLAG_RST | TCP_FLAG_ACK, nullptr, 0, cur_ts_, 0),
            0);
  ASSERT_EQ(Recorder::sent.size(), 2U);
  EXPECT_EQ(OffloadDevice::args, std::vector<bool>({true, true}));
  const uint16_t segs[] = {2, 1};  // a data segment is a header and a payload buffer
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    rte_mbuf* m = Recorder::sent[i];
    EXPECT_EQ(m->nb_segs, segs[i]);
    EXPECT_EQ(m->data_off, RTE_PKTMBUF_HEADROOM) << "the buffer's own fields are left alone";
    EXPECT_EQ(rte_mbuf_refcnt_read(m), 1);
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
    auto* th = rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, 34);
    // The field must still hold only the pseudo-header sum. Recomputing it from the finished
    // header gives the same value only if no address, protocol or length changed after the offload
    // call and no software checksum was written over it.
    EXPECT_EQ(th->cksum, rte_ipv4_phdr_cksum(iph, m->ol_flags)) << "the NIC completes the sum";
  }
}

TEST_F(TcpEngineTest, TeardownReleasesEveryResidueStreamAlsoOnesThatNeverReceived) {
  tcp_stream* quiet = NewStream(5000);  // a connect that never heard back: no receive queue
  ASSERT_NE(quiet, nullptr);
  ASSERT_EQ(quiet->rcvvar->rcvq, nullptr);
  ASSERT_NE(Established(5001), nullptr);
  ASSERT_EQ(mgr_.flow_cnt, 2U);
  EXPECT_EQ(DestroyResidueFlows(&mgr_), 0);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_EQ(log_.Count("Destroying residue stream"), 2);
}

// ---- the loop's request handling ----

TEST_F(TcpEngineTest, AClosedStreamWithoutABufferForItsRstStaysAtTheHead) {
  tcp_stream* a = Established(5000);
  tcp_stream* b = Established(5001);
  a->state = TCP_ST_CLOSED;
  b->state = TCP_ST_CLOSED;
  AddtoControlList(&mgr_, a, cur_ts_);
  AddtoControlList(&mgr_, b, cur_ts_);
  Recorder::refuse = true;
  // The first stream is tried, gets no buffer and keeps its place at the head; the second is not
  // tried, so the result is 1 and the order survives. Taking the first off the list here would
  // lose its RST.
  EXPECT_EQ(WriteTCPControlList(&mgr_, Sender(), cur_ts_, 8), 1) << "the walk ends at the first refusal";
  EXPECT_EQ(TAILQ_FIRST(&Sender()->control_list), a);
  EXPECT_EQ(a->sndvar->on_control_list, 1);
  EXPECT_EQ(Sender()->control_list_cnt, 2);
  Recorder::refuse = false;
  EXPECT_EQ(WriteTCPControlList(&mgr_, Sender(), cur_ts_, 8), 2);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].flags, TCP_FLAG_RST);
  EXPECT_EQ(mgr_.flow_cnt, 0U) << "each stream is destroyed once its RST went out";
}

TEST_F(TcpEngineTest, ACloseWaitsUntilTheStreamLeftTheControlList) {
  tcp_stream* s = Established();
  Write(s, 100);
  AddtoControlList(&mgr_, s, cur_ts_);
  s->sndvar->on_closeq = 1;
  ASSERT_EQ(StreamEnqueue(mgr_.tcp->closeq, s), 0);
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  // The request has moved from closeq to closeq_int, which is gone through again on later calls
  // until the stream has left the control list. Acting sooner would change the state under a
  // segment that is still waiting to go out.
  EXPECT_EQ(mgr_.tcp->closeq_int->count, 1);
  EXPECT_EQ(s->sndvar->fss, s->sndvar->iss + 1 + 100) << "the FIN follows every byte written";
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED) << "still on the control list";
  EXPECT_EQ(mgr_.tcp->closeq_int->count, 1);

  WriteTCPControlList(&mgr_, Sender(), cur_ts_, 8);  // its ACK goes out
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  EXPECT_EQ(mgr_.tcp->closeq_int->count, 0);
  EXPECT_EQ(s->sndvar->on_control_list, 1);
  // Data first, then the FIN.
  AddtoSendList(&mgr_, s);
  Recorder::Clear();
  // Two passes, because the FIN has sequence number iss + 101 and is held back until the 100 bytes
  // before it have been sent.
  WriteTCPLists(&mgr_, cur_ts_);
  WriteTCPLists(&mgr_, cur_ts_);
  std::vector<Segment> out = Sent();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].payload.size(), 100U);
  EXPECT_EQ(out[1].flags, TCP_FLAG_FIN | TCP_FLAG_ACK);
  EXPECT_EQ(out[1].seq, s->sndvar->iss + 1 + 100);
}

TEST_F(TcpEngineTest, ClosingAClosedStreamOnlyLogs) {
  tcp_stream* s = Established();
  s->state = TCP_ST_CLOSED;
  s->sndvar->on_closeq = 1;
  ASSERT_EQ(StreamEnqueue(mgr_.tcp->closeq, s), 0);
  // The request is taken off the queue and dropped: the stream is neither put on the control list
  // for a RST nor destroyed.
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(log_.Count("Already closed connection!"), 1);
  EXPECT_EQ(s->sndvar->on_control_list, 0);
  EXPECT_EQ(mgr_.flow_cnt, 1U);

  // A reset stream closes with reason RESET and goes at once.
  tcp_stream* r = Established(5001);
  r->flags |= TCP_FL_HAVE_RESET;
  r->sndvar->on_resetq = 1;
  ASSERT_EQ(StreamEnqueue(mgr_.tcp->resetq, r), 0);
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(mgr_.flow_cnt, 1U);
  // A reset of a stream on a list waits; then it closes and its RST goes out.
  AddtoControlList(&mgr_, s, cur_ts_);
  // Set back by hand so that the waiting control list entry sends an ACK; in the closed state it
  // would send a RST and destroy the stream before the reset is handled.
  s->state = TCP_ST_ESTABLISHED;
  s->sndvar->on_resetq = 1;
  ASSERT_EQ(StreamEnqueue(mgr_.tcp->resetq, s), 0);
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(mgr_.tcp->resetq_int->count, 1);
  // This takes the stream off the control list, so the next HandleApplicationCalls can act on the
  // reset. The last write then sends the RST and destroys the stream.
  WriteTCPControlList(&mgr_, Sender(), cur_ts_, 8);
  HandleApplicationCalls(&mgr_, cur_ts_);
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, TCP_ACTIVE_CLOSE);
  WriteTCPControlList(&mgr_, Sender(), cur_ts_, 8);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

// The completion of a destroyed stream runs once its own buffer is back, with the record it had, while the
// stream record already serves another stream and other buffers of the core stay busy.
TEST_F(TcpEngineTest, ADestroyedStreamsQueueIsReleasedWithItsOwnCallback) {
  PHBUF_EXPECT_CHILD_PASSES([this] {
    ASSERT_EQ(phtcp_phbuf_init(testutil::kGiB, nullptr), 0);
    static std::vector<std::pair<void*, void*>> done;
    auto cb = [](void* addr, int, void* user) { done.emplace_back(addr, user); };
    tcp_stream* a = Established(5000);
    a->zc_cb.cb = cb;
    a->zc_cb.user_data = reinterpret_cast<void*>(0xA);
    auto* buf = static_cast<uint8_t*>(phbuf_malloc(1000));
    // SEG_PHBUF queues the caller's memory itself, not a copy, so the callback may hand it back
    // only when no frame refers to it any more.
    ASSERT_EQ(queue_snd_buf(a->sndvar->sndq, buf, 1000, 1448, SEG_PHBUF), 0);
    ASSERT_EQ(SendStreamData(&mgr_, a, cur_ts_), 1);
    // This buffer and those of the other stream keep the data pool partly in use throughout, so
    // the release has to go by the queue's own buffers and cannot wait for the pool to fill up
    // again.
    rte_mbuf* busy = rte_pktmbuf_alloc(data_pool_);
    tcp_stream* other = Established(5001);
    Write(other, 500);
    // The send queue leaves the stream here, together with the callback and user data set at this
    // moment, which is why overwriting the record below has no effect on it.
    DestroyTCPStream(&mgr_, a);
    // The record serves another stream now (pool memory stays mapped).
    a->zc_cb.cb = nullptr;
    a->zc_cb.user_data = reinterpret_cast<void*>(0xB);
    // The recorded frame still refers to buf, so this call must leave the queue waiting and a
    // later call must try it again.
    tcp_free_session_resource(&mgr_);
    EXPECT_TRUE(done.empty()) << "the frame over the caller's memory has not been sent";
    Recorder::Clear();  // the driver frees the frame
    tcp_free_session_resource(&mgr_);
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].first, buf);
    EXPECT_EQ(done[0].second, reinterpret_cast<void*>(0xA));
    EXPECT_EQ(mgr_.tcp->release_cnt, 0U);
    rte_pktmbuf_free(busy);
  });
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
