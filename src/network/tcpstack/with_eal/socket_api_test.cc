// The socket API and the socket table on the input fixture's core: calls made through a context of CPU 0,
// the peer's segments fed through TCP input, the loop's steps run by hand with explicit times.
#include "network/tcpstack/with_eal/socket_api_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

// Every call's failure as errno, from one table: the call, and the errno it must leave.
TEST_F(SocketApiTest, CallsFailWithTheErrnoOfTheirCheck) {
  // Ids come out in order from 0 here: plain is 0, zc 1, the listener 2 and free_id 3.
  int plain = Socket();
  int zc = Socket(USTK_SOCK_STREAM_ZC);
  int listener = Listener(7000);
  // Opened and closed at once, to have an id that lies inside the table but belongs to no socket.
  int free_id = Socket();
  ASSERT_EQ(ustk_close(&mctx_, free_id), -1);  // no stream yet: ENOTCONN, but the id is free again
  EXPECT_EQ(errno, ENOTCONN);
  ASSERT_EQ(Entry(free_id)->type, USTK_SOCK_UNUSED);
  sockaddr_in a = Addr("198.18.0.1", 7000);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  char buf[16];
  int value = 0;
  socklen_t len = sizeof(value);
  ustk_zc_cb cb{};
  // The fixture fills slot 0 of g_ustk and g_pctx only, so a context of CPU 3 names a core that is
  // not running, which is EPERM and not EINVAL.
  ustk_context stranger{};
  stranger.cpu = 3;

  // The call returns long so that int and ssize_t results both fit and compare with -1.
  struct Case {
    const char* name;
    std::function<long()> call;
    int err;
  };
  // The cases share four sockets and run in order. Each must fail without changing plain, because
  // later ones count on it being unbound and without a stream. The accept case makes the listener
  // non-blocking first, since an accept on an empty queue would otherwise wait; the listener stays
  // that way for the cases after it.
  const Case cases[] = {
      {"no context", [&] { return ustk_socket(nullptr, AF_INET, SOCK_STREAM, 0); }, EINVAL},
      {"a core that is not running", [&] { return ustk_socket(&stranger, AF_INET, SOCK_STREAM, 0); }, EPERM},
      {"not IPv4", [&] { return ustk_socket(&mctx_, AF_INET6, SOCK_STREAM, 0); }, EAFNOSUPPORT},
      {"datagram socket", [&] { return ustk_socket(&mctx_, AF_INET, SOCK_DGRAM, 0); }, EINVAL},
      {"id below the table", [&] { return ustk_listen(&mctx_, -1, 1); }, EBADF},
      {"id past the table", [&] { return ustk_listen(&mctx_, CONFIG.max_concurrency, 1); }, EBADF},
      {"free id", [&] { return ustk_listen(&mctx_, free_id, 1); }, EBADF},
      {"backlog 0", [&] { return ustk_listen(&mctx_, plain, 0); }, EINVAL},
      {"backlog past max_concurrency", [&] { return ustk_listen(&mctx_, plain, CONFIG.max_concurrency + 1); }, EINVAL},
      {"listening twice", [&] { return ustk_listen(&mctx_, listener, 4); }, EADDRINUSE},
      {"binding a listener's address", [&] { return ustk_bind(&mctx_, plain, sa, sizeof(a)); }, EADDRINUSE},
      {"binding twice", [&] { return ustk_bind(&mctx_, listener, sa, sizeof(a)); }, EINVAL},
      {"bind without address", [&] { return ustk_bind(&mctx_, plain, nullptr, sizeof(a)); }, EINVAL},
      {"bind with a short address", [&] { return ustk_bind(&mctx_, plain, sa, 8); }, EINVAL},
      {"accept on a stream socket", [&] { return ustk_accept(&mctx_, plain, nullptr, nullptr); }, EINVAL},
      {"accept on a free id", [&] { return ustk_accept(&mctx_, free_id, nullptr, nullptr); }, EINVAL},
      {"nothing to accept", [&] { ustk_setsock_nonblock(&mctx_, listener); return ustk_accept(&mctx_, listener, nullptr, nullptr); }, EAGAIN},
      {"connect a listener", [&] { return ustk_connect(&mctx_, listener, sa, sizeof(a)); }, ENOTSOCK},
      {"connect without address", [&] { return ustk_connect(&mctx_, plain, nullptr, sizeof(a)); }, EFAULT},
      {"connect to a short address", [&] { return ustk_connect(&mctx_, plain, sa, 4); }, EAFNOSUPPORT},
      {"recv on a zero-copy socket", [&] { return ustk_recv(&mctx_, zc, buf, sizeof(buf), 0); }, EOPNOTSUPP},
      {"write on a zero-copy socket", [&] { return ustk_write(&mctx_, zc, buf, sizeof(buf)); }, EOPNOTSUPP},
      {"recv before connect", [&] { return ustk_recv(&mctx_, plain, buf, sizeof(buf), 0); }, ENOTCONN},
      {"write before connect", [&] { return ustk_write(&mctx_, plain, buf, sizeof(buf)); }, ENOTCONN},
      {"recv on a listener", [&] { return ustk_recv(&mctx_, listener, buf, sizeof(buf), 0); }, ENOTSOCK},
      {"SO_RCVBUF is not read", [&] { return ustk_getsockopt(&mctx_, plain, SOL_SOCKET, SO_RCVBUF, &value, &len); }, ENOSYS},
      {"SO_ERROR of a listener", [&] { return ustk_getsockopt(&mctx_, listener, SOL_SOCKET, SO_ERROR, &value, &len); }, ENOTSOCK},
      {"SO_ERROR without stream", [&] { return ustk_getsockopt(&mctx_, plain, SOL_SOCKET, SO_ERROR, &value, &len); }, EBADF},
      {"callback of 31 bytes", [&] { return ustk_setsockopt(&mctx_, zc, SOL_SOCKET, SO_ZC_CALLBACK, &cb, 31); }, EINVAL},
      {"callback on a copying socket", [&] { return ustk_setsockopt(&mctx_, plain, SOL_SOCKET, SO_ZC_CALLBACK, &cb, sizeof(cb)); }, EOPNOTSUPP},
      {"callback before connect", [&] { return ustk_setsockopt(&mctx_, zc, SOL_SOCKET, SO_ZC_CALLBACK, &cb, sizeof(cb)); }, EINVAL},
      {"ioctl without argument", [&] { return ustk_socket_ioctl(&mctx_, plain, FIONREAD, nullptr); }, EFAULT},
      {"FIONREAD without stream", [&] { return ustk_socket_ioctl(&mctx_, plain, FIONREAD, &value); }, EBADF},
      {"unknown ioctl", [&] { return ustk_socket_ioctl(&mctx_, plain, FIOASYNC, &value); }, EINVAL},
      {"peer of a listener", [&] { return ustk_getpeername(&mctx_, listener, sa, &len); }, ENOTCONN},
      {"peer before connect", [&] { return ustk_getpeername(&mctx_, plain, sa, &len); }, ENOTCONN},
      {"zero-copy on a listener", [&] { return ustk_setsock_zerocopy(&mctx_, listener); }, ENOTSOCK},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so the errno of the case before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name << ": " << strerror(errno);
  }
  // The id past the table is logged with its own number, so only the call with -1 counts here.
  EXPECT_EQ(log_.Count("Socket id -1 out of range."), 1);
  // Two cases use free_id, but only the listen logs it; accept turns it down with EINVAL and
  // without this message.
  EXPECT_EQ(log_.Count("Invalid socket id: " + std::to_string(free_id)), 1);
  // One message from the recv and one from the write on zc.
  EXPECT_EQ(log_.Count("Please use callback model with zerocopy socket"), 2);
  // Options other than the callback are taken and ignored.
  int size = 1 << 20;
  EXPECT_EQ(ustk_setsockopt(&mctx_, plain, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
  // Must come after the table: it turns plain into a zero-copy socket, and the cases above need a
  // copying one.
  EXPECT_EQ(ustk_setsock_zerocopy(&mctx_, plain), 0);
  EXPECT_EQ(Entry(plain)->opts & USTK_SOCK_ZEROCOPY, USTK_SOCK_ZEROCOPY);
}

// Free ids form a queue: a freed id goes to the back, and one with events left is passed over but
// kept. The table has 8 entries in this configuration, ids 0 to 7.
TEST_F(SocketApiTest, TheTableHandsOutEveryIdOnceAndReusesFreedOnesLast) {
  std::vector<int> ids;
  for (int i = 0; i < CONFIG.max_concurrency; i++) ids.push_back(Socket());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  errno = 0;
  EXPECT_EQ(Socket(), -1);
  EXPECT_EQ(errno, ENFILE);
  EXPECT_EQ(log_.Count("The concurrent sockets are at maximum."), 1);
  // 2 and 5 come back; 2 still has an event nobody took, so 5 is handed out first and 2 moves behind it.
  FreeSocket(&mctx_, 2, 1);
  FreeSocket(&mctx_, 5, 1);
  FreeSocket(&mctx_, 5, 1);  // a second free changes nothing
  Entry(2)->events = EPOLLIN;
  EXPECT_EQ(Socket(), 5);
  EXPECT_EQ(log_.Count("There are still not invalidate events remaining."), 1);
  // The only free id is 2, which still has its event. Had the second free queued 5 again, this
  // call would return 5 instead of failing.
  EXPECT_EQ(Socket(), -1) << "2 is never handed out with its events";
  Entry(2)->events = 0;
  // Being passed over did not lose the id: with its events cleared it is handed out as usual.
  EXPECT_EQ(Socket(), 2);
  errno = 0;
  // Id 8 is the first one past the table, so this checks the upper bound exactly.
  EXPECT_EQ(GetSocket(&mctx_, CONFIG.max_concurrency), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(GetSocket(&mctx_, 3)->id, 3);
}

TEST_F(SocketApiTest, AcceptedSocketsAreNonBlockingAndCarryThePeer) {
  int l = Listener(5000);
  ASSERT_EQ(Entry(l)->type, USTK_SOCK_LISTENER);
  EXPECT_EQ(log_.Count("listen ok"), 1);
  tcp_stream* s = Accept(5000);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state, TCP_ST_ESTABLISHED);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  // The listener still blocks, but the handshake is complete and the stream queued, so accept
  // returns at once.
  int id = ustk_accept(&mctx_, l, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(id, 0);
  EXPECT_EQ(len, sizeof(peer));
  EXPECT_EQ(peer.sin_addr.s_addr, Ip("198.18.0.2"));
  EXPECT_EQ(ntohs(peer.sin_port), 80);
  EXPECT_EQ(Entry(id)->opts & USTK_SOCK_NONBLOCK, USTK_SOCK_NONBLOCK) << "the listener blocks, the socket does not";
  // Socket and stream point at each other; input finds the socket through the stream, and calls
  // find the stream through the entry.
  EXPECT_EQ(Entry(id)->stream, s);
  EXPECT_EQ(s->socket, Entry(id));
  // While this flag is set a release of the stream is put off, because the queue still points at
  // it; accept has to clear it.
  EXPECT_EQ(s->on_acceptq, 0);
  EXPECT_EQ(ustk_sock_is_connected(&mctx_, id), 1);
  sockaddr_in me{};
  len = sizeof(me);
  ASSERT_EQ(ustk_getsockname(&mctx_, id, reinterpret_cast<sockaddr*>(&me), &len), 0);
  EXPECT_EQ(ntohs(me.sin_port), 5000);
  EXPECT_EQ(me.sin_addr.s_addr, Ip("198.18.0.1"));
  len = 8;  // a short buffer gets what fits
  sockaddr_in small{};
  ASSERT_EQ(ustk_getpeername(&mctx_, id, reinterpret_cast<sockaddr*>(&small), &len), 0);
  // The length reported is that of the whole address, not of the 8 bytes copied, so a caller can
  // tell that its buffer was short.
  EXPECT_EQ(len, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(small.sin_port), 80);
  EXPECT_EQ(small.sin_addr.s_addr, Ip("198.18.0.2")) << "the first 8 bytes hold family, port and address";
  // The only connection has been taken, so a blocking accept would wait here.
  ustk_setsock_nonblock(&mctx_, l);
  errno = 0;
  EXPECT_EQ(ustk_accept(&mctx_, l, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A zero-copy listener passes its option on.
  int zl = ustk_socket(&mctx_, AF_INET, USTK_SOCK_STREAM_ZC, 0);
  sockaddr_in a = Addr("198.18.0.1", 5001);
  ASSERT_EQ(ustk_bind(&mctx_, zl, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(ustk_listen(&mctx_, zl, 2), 0);
  Accept(5001);
  int zid = ustk_accept(&mctx_, zl, nullptr, nullptr);
  ASSERT_GE(zid, 0);
  EXPECT_EQ(Entry(zid)->opts, USTK_SOCK_NONBLOCK | USTK_SOCK_ZEROCOPY);
}

TEST_F(SocketApiTest, PeekCopiesWithoutConsumingAndReadsReopenTheWindow) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  tcp_stream* s = Entry(id)->stream;
  // Kept from before the feeds, because rcv_nxt moves on with each segment accepted.
  uint32_t seq = s->rcv_nxt;
  Bytes a(60), b(60);
  // The two segments hold 0 to 59 and 100 to 159, so a byte's value tells which segment it came
  // from and where it stood: byte 99 of the stream is b[39], which is 139.
  for (int i = 0; i < 60; i++) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(100 + i);
  }
  Feed({.seq = seq, .ack = s->snd_nxt, .options = Ts(5002, cur_ts_), .payload = a});
  Feed({.seq = seq + 60, .ack = s->snd_nxt, .options = Ts(5003, cur_ts_), .payload = b});
  ASSERT_EQ(s->rcvvar->rcvq->merged_len, 120U);
  int n = 0;
  ASSERT_EQ(ustk_socket_ioctl(&mctx_, id, FIONREAD, &n), 0);
  EXPECT_EQ(n, 120);

  char buf[200] = {};
  // 100 bytes take all of the first segment and 40 of the second, so the peek has to cross the
  // boundary at byte 60.
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, 100, MSG_PEEK), 100);
  EXPECT_EQ(s->rcvvar->rcvq->merged_len, 120U) << "nothing consumed";
  // Compared as unsigned, since 139 and 159 would be negative in a signed char.
  EXPECT_EQ(static_cast<uint8_t>(buf[59]), 59);
  EXPECT_EQ(static_cast<uint8_t>(buf[60]), 100);
  EXPECT_EQ(static_cast<uint8_t>(buf[99]), 139);
  errno = 0;
  // A peek is all or nothing: 121 of 120 bytes fails. The plain read below asks for 200 and gets
  // the 120 there are.
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, 121, MSG_PEEK), -1) << "fewer bytes than asked";
  EXPECT_EQ(errno, EAGAIN);
  // errno still holds EAGAIN from the peek, so EINVAL can only come from this call.
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, 10, MSG_OOB), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, sizeof(buf), 0), 120);
  EXPECT_EQ(static_cast<uint8_t>(buf[119]), 159);
  errno = 0;
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A window advertised closed is announced again once a read frees more than one segment.
  s->need_wnd_adv = 1;
  Feed({.seq = seq + 120, .ack = s->snd_nxt, .options = Ts(5004, cur_ts_), .payload = Bytes(100, 7)});
  // The read puts the stream on the ACK queue and sets app_request, and clears need_wnd_adv so the
  // window is announced once.
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, 50, 0), 50);
  EXPECT_EQ(s->sndvar->on_ackq, 1);
  EXPECT_EQ(s->need_wnd_adv, 0);
  EXPECT_EQ(mgr_.tcp->app_request, 1);
  // Takes the stream off by hand, as the loop would when sending the ACK. Without this and the
  // cleared flag the next check would see the first read's request.
  EXPECT_EQ(StreamDequeue(mgr_.tcp->ackq), s);
  s->sndvar->on_ackq = 0;
  s->need_wnd_adv = 1;
  s->rcvvar->rcvq->size = 50 + 1000;  // the window left after the read is below one segment
  // 50 bytes are unread before this read and 40 after it, so the window is 1050 - 40 = 1010 bytes,
  // less than a full segment. It is still updated in rcv_wnd, only not announced.
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, 10, 0), 10);
  EXPECT_EQ(s->sndvar->on_ackq, 0) << "a window of " << s->rcvvar->rcv_wnd << " is not worth announcing";
  EXPECT_EQ(s->rcvvar->rcv_wnd, 1050U - 40);
}

// After the peer's FIN an empty queue means the end of the stream, so reads return 0, where an
// open stream gives -1 with EAGAIN.
TEST_F(SocketApiTest, ReadsAtTheEndOfAClosedStreamReturnZero) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  tcp_stream* s = Entry(id)->stream;
  Feed({.seq = s->rcv_nxt, .ack = s->snd_nxt, .options = Ts(5002, cur_ts_), .payload = Bytes(30, 1)});
  // rcv_nxt is read again here, so the FIN follows directly on the 30 bytes.
  Feed({.seq = s->rcv_nxt, .ack = s->snd_nxt, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(5003, cur_ts_)});
  ASSERT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  char buf[64];
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, sizeof(buf), 0), 30) << "the data before the FIN first";
  EXPECT_EQ(ustk_recv(&mctx_, id, buf, sizeof(buf), 0), 0);
  iovec iov{buf, sizeof(buf)};
  EXPECT_EQ(ustk_readv(&mctx_, id, &iov, 1), 0);
  // Our close: LAST_ACK, and the stream goes once the peer acknowledges the FIN.
  EXPECT_EQ(ustk_close(&mctx_, id), 0);
  EXPECT_EQ(Entry(id)->type, USTK_SOCK_UNUSED);
  Recorder::Clear();
  Loop(cur_ts_);
  Loop(cur_ts_);  // a close behind a pending ACK waits one round
  EXPECT_EQ(s->state, TCP_ST_LAST_ACK);
  ASSERT_FALSE(Recorder::sent.empty());
  Segment fin = Parse(Recorder::sent.back());
  EXPECT_EQ(fin.flags & TCP_FLAG_FIN, TCP_FLAG_FIN);
  // A FIN takes one sequence number, so fin.seq + 1 acknowledges it. This releases the stream, so
  // s must not be used afterwards; the checks go through the lookup and the flow count.
  Feed({.seq = s->rcv_nxt, .ack = fin.seq + 1, .options = Ts(5004, cur_ts_)});
  EXPECT_EQ(Find(5000), nullptr);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

TEST_F(SocketApiTest, ConnectReportsProgressThenTheOutcomeThroughSoError) {
  // Connecting: EINPROGRESS while the caller's errno says so, 0 otherwise.
  int id = Connecting();
  tcp_stream* s = Entry(id)->stream;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, TCP_ST_SYN_SENT);
  EXPECT_EQ(s->sndvar->cwnd, 1U);
  EXPECT_EQ(s->sndvar->ssthresh, 10U * s->sndvar->mss);
  // connect only queues the stream; the SYN leaves with the loop's next output.
  EXPECT_EQ(s->sndvar->on_connectq, 1);
  int value = -1;
  errno = EINPROGRESS;
  EXPECT_EQ(SoError(id, &value), -1);
  EXPECT_EQ(value, EINPROGRESS);
  errno = 0;
  EXPECT_EQ(SoError(id, &value), 0);
  EXPECT_EQ(value, 0);
  sockaddr_in peer = Addr("198.18.0.2", 80);
  EXPECT_EQ(ustk_connect(&mctx_, id, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EALREADY);

  // Refused: the peer's RST|ACK; SO_ERROR says ECONNRESET, and the close releases the stream without a FIN.
  Loop(cur_ts_);
  // The SYN has to be out before this. In SYN_SENT a reset counts only if it acknowledges the SYN,
  // hence iss + 1.
  Feed({.seq = 0, .ack = s->sndvar->iss + 1, .flags = TCP_FLAG_RST | TCP_FLAG_ACK});
  // The stream is not released yet: the socket still points at it and has to be able to read the
  // reason.
  EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  EXPECT_EQ(SoError(id, &value), 0);
  EXPECT_EQ(value, ECONNRESET);
  Recorder::Clear();
  EXPECT_EQ(ustk_close(&mctx_, id), 0);
  Loop(cur_ts_);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  EXPECT_TRUE(Recorder::sent.empty()) << "nothing goes to a peer that refused";

  // Unanswered: after the SYN retries SO_ERROR says ETIMEDOUT, and the stream waits for the close.
  id = Connecting();
  s = Entry(id)->stream;
  // Time advances by 10 per round: the timeout check queues a retry and the next Loop sends it.
  // The limit of 200000 only keeps the test from running on if the stream never gives up.
  for (uint32_t t = cur_ts_; t <= cur_ts_ + 200000 && s->state == TCP_ST_SYN_SENT; t += 10) {
    Loop(t);
    CheckRtmTimeout(&mgr_, t, 8);
  }
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, TCP_CONN_FAIL);
  // Set on purpose: once the stream has left SYN_SENT the caller's errno no longer matters, and
  // the real outcome is reported.
  errno = EINPROGRESS;
  EXPECT_EQ(SoError(id, &value), 0);
  EXPECT_EQ(value, ETIMEDOUT);
  EXPECT_EQ(ustk_close(&mctx_, id), 0);
  // Later than the retry rounds above, so time does not run backwards for the loop.
  Loop(cur_ts_ + 200000);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

// The id is free at once, while the stream lives on without a socket until the peer's answer
// arrives and is reset.
TEST_F(SocketApiTest, ClosingWhileConnectingFreesTheSocketAndResetsALateSynAck) {
  int id = Connecting();
  tcp_stream* s = Entry(id)->stream;
  Loop(cur_ts_);
  // A value no call sets, so it shows that close returns -1 without touching errno.
  errno = 1234;
  EXPECT_EQ(ustk_close(&mctx_, id), -1);
  EXPECT_EQ(errno, 1234) << "errno is left alone";
  EXPECT_EQ(Entry(id)->type, USTK_SOCK_UNUSED);
  // Must be cleared, or later segments would reach an entry that may already belong to another
  // socket.
  EXPECT_EQ(s->socket, nullptr);
  Recorder::Clear();
  Feed({.seq = 9000, .ack = s->sndvar->iss + 1, .flags = TCP_FLAG_SYN | TCP_FLAG_ACK, .options = SynOpts(1460, 7, 9)});
  // One segment only: the handshake is not completed first and then reset.
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).flags, TCP_FLAG_RST | TCP_FLAG_ACK);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

TEST_F(SocketApiTest, WritesQueueForTheLoopUpToTheFreeSpace) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  tcp_stream* s = Entry(id)->stream;
  // Both windows are opened to 1 MiB, so the send buffer is the only limit on the write.
  s->sndvar->peer_wnd = 1 << 20;
  s->sndvar->cwnd = 1 << 20;
  std::string data(70000, 'x');
  ssize_t n = ustk_write(&mctx_, id, data.data(), data.size());
  EXPECT_EQ(n, CONFIG.sndbuf_size) << "at most the free space";
  // snd_wnd is the free space in the send buffer, and the write has used it up.
  EXPECT_EQ(s->sndvar->snd_wnd, 0U);
  EXPECT_EQ(s->sndvar->on_sendq, 1);
  EXPECT_EQ(log_.Count("Sending buffer became full!!"), 1);
  errno = 0;
  EXPECT_EQ(ustk_write(&mctx_, id, data.data(), 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  Recorder::Clear();
  Loop(cur_ts_);
  EXPECT_EQ(s->sndvar->on_sendq, 0);
  size_t payload = 0;
  for (const Segment& g : Sent()) payload += g.payload.size();
  // Only that something was sent: how much goes out in one round is left open.
  EXPECT_GT(payload, 0U);
  errno = 0;
  EXPECT_EQ(ustk_write(&mctx_, id, data.data(), 0), -1) << "an accepted socket does not block";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SocketApiTest, ZeroCopySocketsTakeBuffersByReferenceAndHandOutReceivedOnes) {
  int l = ustk_socket(&mctx_, AF_INET, USTK_SOCK_STREAM_ZC, 0);
  sockaddr_in a = Addr("198.18.0.1", 5000);
  ASSERT_EQ(ustk_bind(&mctx_, l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(ustk_listen(&mctx_, l, 2), 0);
  tcp_stream* s = Accept(5000);
  int id = ustk_accept(&mctx_, l, nullptr, nullptr);
  ASSERT_GE(id, 0);
  ustk_zc_cb cb{};
  // The structure's own address serves as a value that is easy to recognise in the stream's copy.
  cb.user_data = &cb;
  ASSERT_EQ(ustk_setsockopt(&mctx_, id, SOL_SOCKET, SO_ZC_CALLBACK, &cb, sizeof(cb)), 0);
  EXPECT_EQ(s->zc_cb.user_data, &cb);

  // Static because the queue refers to these bytes instead of copying them. They must outlive the
  // test body, since the stream is destroyed only in TearDown.
  static char memory[3000];
  iovec out[2] = {{memory, 1000}, {memory + 1000, 2000}};
  // On a zero-copy socket writev returns the number of buffers taken, here 2, while sndq_len
  // counts the 3000 bytes.
  EXPECT_EQ(ustk_writev(&mctx_, id, out, 2), 2);
  EXPECT_EQ(s->sndvar->sndq->sndq_len, 3000);
  tcp_snd_seg* first = TAILQ_FIRST(&s->sndvar->sndq->unsent_list);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data, reinterpret_cast<uint8_t*>(memory)) << "by reference";
  EXPECT_EQ(first->kind, SEG_EXTERN);

  Feed({.seq = s->rcv_nxt, .ack = s->snd_nxt, .options = Ts(5002, cur_ts_), .payload = Bytes(40, 9)});
  iovec in[4] = {};
  // readv also counts buffers: one segment was received, so one of the four entries is filled.
  ASSERT_EQ(ustk_readv(&mctx_, id, in, 4), 1);
  EXPECT_EQ(in[0].iov_len, 40U);
  EXPECT_EQ(static_cast<uint8_t*>(in[0].iov_base)[39], 9);
  // The received buffer now belongs to the caller, who has to give it back to its pool.
  phtcp_phbuf_free(in[0].iov_base);
  errno = 0;
  EXPECT_EQ(ustk_readv(&mctx_, id, in, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SocketApiTest, ClosingAListenerResetsWhatWasNeverAccepted) {
  int l = Listener(5000);
  tcp_stream* s = Accept(5000);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->on_acceptq, 1);
  ASSERT_EQ(ustk_close(&mctx_, l), 0);
  EXPECT_EQ(Entry(l)->type, USTK_SOCK_UNUSED);
  phtcp_listener_key key;
  phtcp_listener_key_make(&key, Ip("198.18.0.1"), htons(5000));
  // The listener is out of the lookup as soon as close returns, before the loop has run; only the
  // reset of the waiting stream is left to the loop.
  EXPECT_EQ(phtcp_flow_lookup_listener(&mgr_, &key), nullptr);
  Recorder::Clear();
  Loop(cur_ts_);
  Loop(cur_ts_);
  // Exactly one segment over both rounds, so the reset goes out alone, with no FIN before it.
  ASSERT_EQ(Recorder::sent.size(), 1U);
  EXPECT_EQ(Parse(Recorder::sent[0]).flags & TCP_FLAG_RST, TCP_FLAG_RST);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
  // The port is free for a new listener.
  EXPECT_GE(Listener(5000), 0);
}

// A timeout cannot free a stream that the accept queue still points at. It only marks it, and the
// accept that takes it off the queue finishes the release.
TEST_F(SocketApiTest, AStreamReleasedInTheAcceptQueueIsNeverHandedOut) {
  CONFIG.tcp_timeout = 1000;
  int l = Listener(5000);
  tcp_stream* s = Accept(5000);
  ASSERT_NE(s, nullptr);
  // 5000 past the last activity against a timeout of 1000, so the stream is clearly overdue.
  CheckConnectionTimeout(&mgr_, cur_ts_ + 5000, 8);
  EXPECT_EQ(s->destroy_pending, 1) << "the queue still points at it";
  EXPECT_EQ(mgr_.flow_cnt, 1U);
  ustk_setsock_nonblock(&mctx_, l);
  errno = 0;
  // The queue held only the marked stream; accept drops it and then finds nothing, which is EAGAIN
  // and not an error of its own.
  EXPECT_EQ(ustk_accept(&mctx_, l, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

// close only leaves a request for the loop. If the peer's reset arrives first, the request finds
// the stream already CLOSED and must still release it, or the flow would stay in the table.
TEST_F(SocketApiTest, APeerResetBetweenCloseAndTheLoopStillReleasesTheStream) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  tcp_stream* s = Entry(id)->stream;
  ASSERT_EQ(ustk_close(&mctx_, id), 0);
  Feed({.seq = s->rcv_nxt, .flags = TCP_FLAG_RST});
  ASSERT_EQ(s->state, TCP_ST_CLOSED);
  Loop(cur_ts_);
  EXPECT_EQ(mgr_.flow_cnt, 0U);
}

TEST_F(SocketApiTest, AnEngineReleaseLeavesTheSocketItsReason) {
  int id = Connecting();
  tcp_stream* s = Entry(id)->stream;
  Loop(cur_ts_);
  s->close_reason = TCP_CONN_FAIL;
  // Frees the stream under an open socket, so s is not used after this and the entry's pointer has
  // to be cleared.
  DestroyTCPStream(&mgr_, s);
  EXPECT_EQ(Entry(id)->stream, nullptr);
  int value = 0;
  // The reason outlives the stream. A socket that never had a stream fails the same call with
  // EBADF.
  EXPECT_EQ(SoError(id, &value), 0);
  EXPECT_EQ(value, ETIMEDOUT);
  // With the stream gone close reports ENOTCONN, yet it still frees the id, as it does for a
  // socket that was never connected.
  EXPECT_EQ(ustk_close(&mctx_, id), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(Entry(id)->type, USTK_SOCK_UNUSED);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
