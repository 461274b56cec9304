// Event polling on the socket API fixture's core: epoll sockets, their queues, registration, the wait, and
// the loop's delivery step, with the peer's segments fed through TCP input.
#include "network/tcpstack/eventpoll.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/tcpstack/with_eal/socket_api_fixture.h"

namespace quarn::tarn::tcpstack {
namespace {

// Drives epoll over the user-space stack from both ends: segments fed to TCP input or direct
// AddEpollEvent calls raise events, and ustk_epoll_wait collects them. Events raised by the stack
// enter stack_queue, FlushEpollEvents moves them to usr_queue, and the wait empties usr_queue
// before usr_shadow_queue, which registration fills. Each socket entry carries its registration
// (epoll, ep_id, ep_data) and a mask of pending events that keeps one event from being queued
// twice. A test that raises events on the stack side therefore has to flush before it waits.
class EventPollTest : public SocketApiTest {
 protected:
  int Epoll() {
    int ep = ustk_epoll_create1(&mctx_, 0);
    EXPECT_GE(ep, 0);
    return ep;
  }
  ustk_epoll* Record(int ep) { return Entry(ep)->ep; }

  int Add(int ep, int id, uint32_t events, uint64_t data) {
    ustk_epoll_event ev{events, data};
    return ustk_epoll_ctl(&mctx_, ep, USTK_EPOLL_CTL_ADD, id, &ev);
  }

  // Polls with timeout 0, so it returns at once. A failed wait is recorded as a test failure and
  // gives an empty vector.
  std::vector<ustk_epoll_event> Wait(int ep, int max = 16) {
    std::vector<ustk_epoll_event> out(static_cast<size_t>(max));
    int n = ustk_epoll_wait(&mctx_, ep, out.data(), max, 0);
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // Bytes from the peer on the stream of socket id.
  void PeerSends(int id, size_t len) {
    // The segment is built from the stream's present state: it starts at the next byte expected
    // and acknowledges all that was sent. Repeated calls therefore deliver data in order. The
    // stream keeps its port in network order, hence the ntohs.
    tcp_stream* s = Entry(id)->stream;
    Feed({.seq = s->rcv_nxt,
          .ack = s->snd_nxt,
          .options = Ts(5002, cur_ts_),
          .payload = Bytes(len, 9),
          .dport = ntohs(s->sport)});
  }
};

TEST_F(EventPollTest, CreateSizesTheQueuesAndRefusesBadArguments) {
  int ep = ustk_epoll_create1(&mctx_, EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  ASSERT_EQ(Entry(ep)->type, USTK_SOCK_EPOLL);
  ustk_epoll* rec = Record(ep);
  ASSERT_NE(rec, nullptr);
  for (epoll_event_queue* q : {rec->usr_queue, rec->usr_shadow_queue, rec->stack_queue}) {
    EXPECT_EQ(q->size, 3 * CONFIG.max_concurrency);
  }
  // The loop finds epolls through ep_map within ep_min to ep_max, so the new id must lie inside
  // that range.
  EXPECT_EQ(mgr_.ep_map[ep], rec);
  EXPECT_LE(mgr_.ep_min, ep);
  EXPECT_GE(mgr_.ep_max, ep);

  errno = 0;
  // EPOLL_CLOEXEC was accepted above; a flag value of 1 is not.
  EXPECT_EQ(ustk_epoll_create1(&mctx_, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(log_.Count("[CPU 0] Invalid flags for ustk_epoll_create1 set!"), 1);
  EXPECT_EQ(ustk_epoll_create1(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ustk_epoll_create(&mctx_, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  // Closing gives the record and its descriptors back and narrows the loop's range.
  int fd = rec->event_fd;
  // The descriptor number was copied beforehand because the record must not be read after the
  // close.
  ASSERT_EQ(ustk_close(&mctx_, ep), 0);
  EXPECT_EQ(Entry(ep)->type, USTK_SOCK_UNUSED);
  EXPECT_EQ(mgr_.ep_map[ep], nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the eventfd is closed";
}

TEST_F(EventPollTest, EveryEpollEndsUpInTheSocketTableAndIsFreedWhenTheTableIsFull) {
  std::vector<int> eps;
  int ep;
  while ((ep = ustk_epoll_create(&mctx_, 4)) >= 0) eps.push_back(ep);
  // Epolls take entries of the same table as sockets, so max_concurrency of them fill it and the
  // next one fails with ENFILE.
  EXPECT_EQ(static_cast<int>(eps.size()), CONFIG.max_concurrency);
  EXPECT_EQ(errno, ENFILE);
  for (int e : eps) EXPECT_EQ(ustk_close(&mctx_, e), 0);
  // An empty range is expressed as a minimum above the maximum, so a walk from ep_min to ep_max
  // visits nothing.
  EXPECT_GT(mgr_.ep_min, mgr_.ep_max) << "the loop's range is empty again";
}

// Each failure of ctl and wait, from one table.
TEST_F(EventPollTest, CtlAndWaitFailWithTheErrnoOfTheirCheck) {
  int ep = Epoll();
  int sock = Socket();
  int free_id = Socket();
  // Closing a socket that has no stream returns -1, yet its entry is free afterwards: the cases
  // below expect EBADF for this id, which is within the table but unused.
  ASSERT_EQ(ustk_close(&mctx_, free_id), -1);
  ustk_epoll_event ev{EPOLLIN, 1};
  ustk_epoll_event out[4];
  struct Case {
    const char* name;
    std::function<int()> call;
    int err;
  };
  // The bare op numbers are 1 for ADD, 2 for DEL and 3 for MOD, as the case names tell. Each case
  // breaks one condition and keeps the other arguments valid, so the errno points to a single
  // check.
  const Case cases[] = {
      {"epoll id below the table", [&] { return ustk_epoll_ctl(&mctx_, -1, 1, sock, &ev); }, EBADF},
      {"epoll id past the table", [&] { return ustk_epoll_ctl(&mctx_, CONFIG.max_concurrency, 1, sock, &ev); }, EBADF},
      {"socket id past the table", [&] { return ustk_epoll_ctl(&mctx_, ep, 1, CONFIG.max_concurrency, &ev); }, EBADF},
      {"free epoll id", [&] { return ustk_epoll_ctl(&mctx_, free_id, 1, sock, &ev); }, EBADF},
      {"not an epoll", [&] { return ustk_epoll_ctl(&mctx_, sock, 1, sock, &ev); }, EINVAL},
      {"ADD without an event", [&] { return ustk_epoll_ctl(&mctx_, ep, 1, sock, nullptr); }, EINVAL},
      {"free socket", [&] { return ustk_epoll_ctl(&mctx_, ep, 1, free_id, &ev); }, EBADF},
      {"MOD of an unregistered socket", [&] { return ustk_epoll_ctl(&mctx_, ep, 3, sock, &ev); }, ENOENT},
      {"DEL of an unregistered socket", [&] { return ustk_epoll_ctl(&mctx_, ep, 2, sock, nullptr); }, ENOENT},
      {"no context", [&] { return ustk_epoll_ctl(nullptr, ep, 1, sock, &ev); }, EINVAL},
      {"wait on a socket", [&] { return ustk_epoll_wait(&mctx_, sock, out, 4, 0); }, EINVAL},
      {"wait without room", [&] { return ustk_epoll_wait(&mctx_, ep, out, 0, 0); }, EINVAL},
      {"wait without an array", [&] { return ustk_epoll_wait(&mctx_, ep, nullptr, 4, 0); }, EINVAL},
      {"wait on a free id", [&] { return ustk_epoll_wait(&mctx_, free_id, out, 4, 0); }, EBADF},
      {"wait past the table", [&] { return ustk_epoll_wait(&mctx_, -1, out, 4, 0); }, EBADF},
  };
  for (const Case& c : cases) {
    // Cleared before each call so that the errno of the previous case cannot satisfy this one.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  EXPECT_EQ(ustk_epoll_ctl(&mctx_, ep, 7, sock, &ev), 0) << "an unknown op does nothing";
  EXPECT_EQ(Entry(sock)->epoll, 0u);
}

TEST_F(EventPollTest, RegistrationsCarryErrAndHupAndAreAddedOnce) {
  int ep = Epoll();
  int sock = Socket();
  ASSERT_EQ(Add(ep, sock, EPOLLIN, 77), 0);
  // ERR and HUP are reported whether asked for or not, so they are merged into the stored mask.
  EXPECT_EQ(Entry(sock)->epoll, static_cast<uint32_t>(EPOLLIN | EPOLLERR | EPOLLHUP));
  EXPECT_EQ(Entry(sock)->ep_id, ep);
  EXPECT_EQ(Entry(sock)->ep_data, 77u);
  errno = 0;
  // A second ADD fails even though it asks for other events; changing a registration takes MOD.
  EXPECT_EQ(Add(ep, sock, EPOLLOUT, 78), -1);
  EXPECT_EQ(errno, EEXIST);
  ustk_epoll_event mod{EPOLLOUT | EPOLLET, 79};
  ASSERT_EQ(ustk_epoll_ctl(&mctx_, ep, USTK_EPOLL_CTL_MOD, sock, &mod), 0);
  // MOD replaces the mask instead of adding to it: EPOLLIN from the first registration is gone,
  // while ERR and HUP are merged in again.
  EXPECT_EQ(Entry(sock)->epoll, static_cast<uint32_t>(EPOLLOUT | EPOLLET | EPOLLERR | EPOLLHUP));
  EXPECT_EQ(Entry(sock)->ep_data, 79u);
  ASSERT_EQ(ustk_epoll_ctl(&mctx_, ep, USTK_EPOLL_CTL_DEL, sock, nullptr), 0);
  EXPECT_EQ(Entry(sock)->epoll, 0u);
  EXPECT_EQ(Add(ep, sock, EPOLLIN, 80), 0) << "registered again after DEL";
}

TEST_F(EventPollTest, AStreamWithUnreadDataIsReadableAtRegistration) {
  int id = Accepted(6000);
  ASSERT_GE(id, 0);
  PeerSends(id, 100);
  int ep = Epoll();
  // The 100 bytes came before the registration, so no later segment would announce them. ADD
  // therefore looks at the stream's state and queues what already holds.
  ASSERT_EQ(Add(ep, id, EPOLLIN | EPOLLOUT, 0xABCDEF0123ULL), 0);
  // Readable and writable are queued as two entries of one bit each, so the wait below returns two
  // events with the same data.
  EXPECT_EQ(Record(ep)->usr_shadow_queue->num_events, 2);
  std::vector<ustk_epoll_event> got = Wait(ep);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data, 0xABCDEF0123ULL);
  EXPECT_EQ(got[1].events, static_cast<uint32_t>(EPOLLOUT));
  EXPECT_EQ(Entry(id)->events, 0u) << "nothing pending after the wait";

  // A stream still connecting has nothing to report yet; a socket without a stream neither.
  ASSERT_EQ(ustk_close(&mctx_, id), 0);
  int c = Connecting();
  EXPECT_EQ(Add(ep, c, EPOLLIN | EPOLLOUT, 1), 0);
  EXPECT_EQ(Record(ep)->usr_shadow_queue->num_events, 0);
  EXPECT_EQ(RaisePendingStreamEvents(Record(ep), Entry(c)), -1);
}

// The peer's reset reached the stream while it waited in the accept queue, with no socket to tell: the
// registration of the accepted socket is the only news of it its owner gets. A hang-up, or the read hang-up
// when the owner asked for that, as a reset of a registered stream raises it.
TEST_F(EventPollTest, AStreamResetBeforeItsAcceptHangsUpAtRegistration) {
  for (uint32_t extra : {0u, static_cast<uint32_t>(EPOLLRDHUP)}) {
    SCOPED_TRACE(extra);
    // Each round gets its own port, as the listener of the first round is not closed.
    const uint16_t port = extra == 0 ? 5000 : 5001;
    int l = Listener(port);
    tcp_stream* s = Accept(port);
    ASSERT_NE(s, nullptr);
    // Makes sure the reset arrives before the accept, while no socket is tied to the stream.
    ASSERT_EQ(s->on_acceptq, 1);
    Feed({.seq = s->rcv_nxt, .flags = TCP_FLAG_RST, .dport = port});
    ASSERT_EQ(s->state, TCP_ST_CLOSED);
    // The accept still hands out the reset stream, so the owner gets a valid id for a closed
    // connection.
    int id = ustk_accept(&mctx_, l, nullptr, nullptr);
    ASSERT_GE(id, 0);
    int ep = Epoll();
    ASSERT_EQ(Add(ep, id, EPOLLIN | extra, 9), 0);
    std::vector<ustk_epoll_event> got = Wait(ep);
    ASSERT_EQ(got.size(), 1u);
    // Just one of the two is raised. Without EPOLLRDHUP in the mask it is EPOLLHUP, which the
    // owner did not ask for but which every registration includes.
    EXPECT_EQ(got[0].events, extra != 0 ? extra : static_cast<uint32_t>(EPOLLHUP));
    EXPECT_EQ(got[0].data, 9u);
    char b;
    errno = 0;
    EXPECT_EQ(ustk_recv(&mctx_, id, &b, 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_EQ(ustk_close(&mctx_, id), 0);
    // A pass of the loop runs between the close and the check of the flow count.
    Loop(cur_ts_);
    EXPECT_EQ(mgr_.flow_cnt, 0U) << "the close released the stream";
  }
}

TEST_F(EventPollTest, AnEventIsQueuedOnceWhilePendingAndAgainAfterTheWait) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  int ep = Epoll();
  ASSERT_EQ(Add(ep, id, EPOLLIN | EPOLLET, 5), 0);
  ustk_epoll* rec = Record(ep);
  // The first segment queues EPOLLIN and marks it pending in the entry. The second finds the mark
  // and is counted in issued_cnt but not in queued_cnt, giving 2 and 1.
  PeerSends(id, 10);
  PeerSends(id, 10);
  EXPECT_EQ(rec->stack_queue->num_events, 1) << "the second EPOLLIN found the first one pending";
  EXPECT_EQ(rec->issued_cnt, 2u);
  EXPECT_EQ(rec->queued_cnt, 1u);
  EXPECT_TRUE(Wait(ep).empty()) << "still on the stack queue until the loop moves it";
  // Moves the event to usr_queue, where the wait looks; the wait before this call found nothing.
  FlushEpollEvents(&mgr_, cur_ts_);
  EXPECT_EQ(rec->stack_queue->num_events, 0);
  EXPECT_EQ(rec->usr_queue->num_events, 1);
  std::vector<ustk_epoll_event> got = Wait(ep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(got[0].data, 5u);
  // The wait cleared the pending mark, so new data queues the event again. Were the mark left set,
  // the socket would never report EPOLLIN again.
  PeerSends(id, 10);
  EXPECT_EQ(rec->stack_queue->num_events, 1) << "queued again once the wait returned the first";
  EXPECT_EQ(rec->returned_cnt, 1u);
}

TEST_F(EventPollTest, EventsOfADeregisteredOrChangedSocketAreDroppedAndCounted) {
  int a = Accepted(5000);
  int b = Accepted(5001);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int ep = Epoll();
  ASSERT_EQ(Add(ep, a, EPOLLIN | EPOLLET, 1), 0);
  ASSERT_EQ(Add(ep, b, EPOLLIN | EPOLLET, 2), 0);
  ustk_epoll* rec = Record(ep);
  // Placed straight on the user queue, so no flush is needed before the wait.
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(a), EPOLLIN), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(b), EPOLLIN), 0);
  ASSERT_EQ(ustk_epoll_ctl(&mctx_, ep, USTK_EPOLL_CTL_DEL, a, nullptr), 0);
  ustk_epoll_event out_only{EPOLLOUT, 2};
  ASSERT_EQ(ustk_epoll_ctl(&mctx_, ep, USTK_EPOLL_CTL_MOD, b, &out_only), 0);
  // Neither queued EPOLLIN matches its socket any more: a has no registration, and b now asks for
  // EPOLLOUT. Both are dropped, and invalidated_cnt rises by two.
  EXPECT_TRUE(Wait(ep).empty());
  EXPECT_EQ(rec->invalidated_cnt, 2u);
  EXPECT_EQ(log_.Count("event IN invalidated"), 0) << "info messages only with the epoll flag";
  // A dropped event must clear its mark as well, or the socket could not queue that event after a
  // new registration.
  EXPECT_EQ(Entry(a)->events, 0u);
  EXPECT_EQ(Entry(b)->events, 0u);

  // A socket freed with an event queued: the wait drops it, and only then may the entry be handed out.
  ASSERT_EQ(Add(ep, a, EPOLLIN, 3), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(a), EPOLLIN), 0);
  ASSERT_EQ(ustk_close(&mctx_, a), 0);
  // The mark outlives the close because a queue still refers to this entry. Reusing the id now
  // could bring the old event to the new owner.
  EXPECT_NE(Entry(a)->events, 0u);
  EXPECT_TRUE(Wait(ep).empty());
  EXPECT_EQ(rec->invalidated_cnt, 3u);
  EXPECT_EQ(Entry(a)->events, 0u);
}

// Closing an epoll with events queued clears their pending marks and ends its registrations: the sockets can
// be told again by another epoll, and their ids are handed out again once freed.
TEST_F(EventPollTest, ClosingAnEpollReleasesItsQueuedEventsAndRegistrations) {
  int ep = Epoll();
  int a = Socket(), b = Socket();
  ASSERT_EQ(Add(ep, a, EPOLLIN | EPOLLOUT, 1), 0);
  ASSERT_EQ(Add(ep, b, EPOLLIN, 2), 0);
  ustk_epoll* rec = Record(ep);
  // One event goes on each of the three queues, so the close has to go through all of them. Socket
  // a has two events pending at once, which works because marks are kept per event bit.
  ASSERT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(a), EPOLLIN), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER_SHADOW, Entry(a), EPOLLOUT), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(b), EPOLLIN), 0);
  ASSERT_EQ(ustk_close(&mctx_, ep), 0);
  EXPECT_EQ(Entry(a)->events, 0u);
  EXPECT_EQ(Entry(b)->events, 0u);
  EXPECT_EQ(Entry(a)->epoll, 0u);
  // An ep_id of -1 stands for no registration; 0 could not serve, being a possible table index.
  EXPECT_EQ(Entry(a)->ep_id, -1);
  EXPECT_EQ(ustk_socket_epoll(&mgr_, Entry(b)), nullptr);
  int again = Epoll();
  // A leftover registration would make this ADD fail with EEXIST.
  EXPECT_EQ(Add(again, a, EPOLLIN, 3), 0) << "no registration left behind";
  ASSERT_EQ(AddEpollEvent(Record(again), EVQ_USER, Entry(a), EPOLLIN), 0);
  ASSERT_EQ(Wait(again).size(), 1u);
}

TEST_F(EventPollTest, WaitTakesTheUserQueueFirstUpToMaxevents) {
  int ep = Epoll();
  ustk_epoll* rec = Record(ep);
  int ids[3];
  for (int i = 0; i < 3; i++) {
    ids[i] = Socket();
    // These sockets have no stream, so registering them queues nothing and the order below depends
    // on the three direct calls alone.
    ASSERT_EQ(Add(ep, ids[i], EPOLLIN | EPOLLOUT, static_cast<uint64_t>(i)), 0);
  }
  // Queued first but returned last, since the shadow queue is read after the user queue.
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER_SHADOW, Entry(ids[0]), EPOLLOUT), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(ids[1]), EPOLLIN), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_USER, Entry(ids[2]), EPOLLIN), 0);
  // Room for two takes the events of ids[1] and ids[2] from the user queue. The shadow entry of
  // ids[0] stays queued for the next call.
  std::vector<ustk_epoll_event> got = Wait(ep, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, 1u);
  EXPECT_EQ(got[1].data, 2u);
  got = Wait(ep, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, 0u);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLOUT));
}

TEST_F(EventPollTest, AFullQueueDropsTheEventAndLeavesItUnmarked) {
  // The size passed to ustk_epoll_create becomes the capacity of the queues, so a single event
  // fills one.
  int ep = ustk_epoll_create(&mctx_, 1);
  ASSERT_GE(ep, 0);
  ustk_epoll* rec = Record(ep);
  int a = Socket(), b = Socket();
  ASSERT_EQ(Add(ep, a, EPOLLIN, 1), 0);
  ASSERT_EQ(Add(ep, b, EPOLLIN, 2), 0);
  ASSERT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(a), EPOLLIN), 0);
  // The event is lost, so its pending mark must not be set. A mark without a queue entry would
  // suppress every later EPOLLIN of b.
  EXPECT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(b), EPOLLIN), -1);
  EXPECT_EQ(log_.Count("Exceeded epoll event queue! num_events: 1, size: 1"), 1);
  EXPECT_EQ(Entry(b)->events, 0u) << "a later occurrence can still be queued";
  EXPECT_EQ(AddEpollEvent(rec, 9, Entry(b), EPOLLIN), -1);
  EXPECT_EQ(log_.Count("Non-existing event queue type!"), 1);
  EXPECT_EQ(AddEpollEvent(nullptr, EVQ_STACK, Entry(b), EPOLLIN), -1);
  EXPECT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(b), 0), -1);
  // The ring wraps: take one, queue one, many times over.
  for (int i = 0; i < 5; i++) {
    // Each round moves the one stack event to the user queue, takes it out, and queues the other
    // socket's event in the freed slot: b, a, b, a, b. With a single slot, the position has to
    // wrap every time.
    FlushEpollEvents(&mgr_, cur_ts_);
    ASSERT_EQ(Wait(ep).size(), 1u) << i;
    ASSERT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(i % 2 ? a : b), EPOLLIN), 0) << i;
  }
}

TEST_F(EventPollTest, LevelTriggeredReadsReArmAndEdgeTriggeredOnesDoNot) {
  for (uint32_t et : {0u, static_cast<uint32_t>(EPOLLET)}) {
    SCOPED_TRACE(et ? "EPOLLET" : "level-triggered");
    int id = Accepted(static_cast<uint16_t>(et ? 5001 : 5000));
    ASSERT_GE(id, 0);
    int ep = Epoll();
    ASSERT_EQ(Add(ep, id, EPOLLIN | et, 1), 0);
    PeerSends(id, 100);
    FlushEpollEvents(&mgr_, cur_ts_);
    ASSERT_EQ(Wait(ep).size(), 1u);
    char buf[40];
    ASSERT_EQ(ustk_recv(&mctx_, id, buf, sizeof(buf), 0), 40);
    // Reading 40 of 100 bytes leaves 60. In level-triggered mode the event is raised again and
    // seen without a flush; in edge-triggered mode it takes new data.
    EXPECT_EQ(Wait(ep).size(), et ? 0u : 1u) << "60 bytes are still unread";
    char rest[100];
    ASSERT_EQ(ustk_recv(&mctx_, id, rest, sizeof(rest), 0), 60);
    // Nothing is left to read, so even the level-triggered registration stays silent.
    EXPECT_TRUE(Wait(ep).empty()) << "all read";
  }
}

TEST_F(EventPollTest, AWaitWithoutTimeoutNeverEntersTheKernel) {
  int ep = Epoll();
  ustk_epoll* rec = Record(ep);
  uint64_t one = 1;
  // Makes the eventfd readable by hand. A wait that went into the kernel would notice this and
  // consume it.
  ASSERT_EQ(write(rec->event_fd, &one, sizeof(one)), 8);
  ustk_epoll_event out[4];
  EXPECT_EQ(ustk_epoll_wait(&mctx_, ep, out, 4, 0), 0);
  EXPECT_EQ(rec->wait_cnt, 1u);
  EXPECT_EQ(rec->blocking_wait_cnt, 0u);
  uint64_t value = 0;
  // Besides proving that the value is still there, this read sets the counter back to 0, so the
  // wait with a timeout below has nothing to wake it.
  EXPECT_EQ(read(rec->event_fd, &value, sizeof(value)), 8) << "the wake-up was left unread";
  EXPECT_EQ(value, 1u);
  // With a timeout the kernel epoll is asked; nothing arrives within it.
  EXPECT_EQ(ustk_epoll_wait(&mctx_, ep, out, 4, 5), 0);
  EXPECT_EQ(rec->blocking_wait_cnt, 1u);
  // The flag has to be cleared on a timeout too, since the loop decides by it whether to write the
  // eventfd.
  EXPECT_EQ(rec->waiting, 0) << "the loop does not write for a waiter that left";
}

TEST_F(EventPollTest, ABlockingWaitWakesWhenTheLoopWritesTheEventfd) {
  int ep = Epoll();
  int id = Socket();
  ASSERT_EQ(Add(ep, id, EPOLLIN, 42), 0);
  ustk_epoll* rec = Record(ep);
  FlushEpollEvents(&mgr_, cur_ts_);
  EXPECT_EQ(rec->wakeup_cnt, 0u) << "nobody waits";
  // The wait returns -1 or a count, so -2 can be told apart from a result.
  std::atomic<int> got{-2};
  ustk_epoll_event out[4] = {};
  std::thread waiter([&] { got = ustk_epoll_wait(&mctx_, ep, out, 4, 20000); });
  while (!__atomic_load_n(&rec->waiting, __ATOMIC_SEQ_CST)) std::this_thread::yield();
  // Runs after the waiter has set its flag. With empty queues the loop must leave it asleep, or it
  // would return with no event.
  FlushEpollEvents(&mgr_, cur_ts_);
  EXPECT_EQ(rec->wakeup_cnt, 0u) << "nothing to deliver yet";
  ASSERT_EQ(AddEpollEvent(rec, EVQ_STACK, Entry(id), EPOLLIN), 0);
  auto start = std::chrono::steady_clock::now();
  // The later timestamp lets the check of last_epoll_ts tell this delivery from the flushes before
  // it.
  FlushEpollEvents(&mgr_, cur_ts_ + 3);
  // The join comes before out and the counters are read, since the waiter writes the array from
  // its own thread.
  waiter.join();
  // The wait itself lasts up to 20 seconds, so a missed wake-up would exceed the 10-second bound
  // instead of passing by timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "woken, not timed out";
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(out[0].data, 42u);
  EXPECT_EQ(rec->wakeup_cnt, 1u);
  EXPECT_EQ(mgr_.epoll_broadcast_cnt, 1u);
  EXPECT_EQ(mgr_.last_epoll_ts, cur_ts_ + 3);
}

TEST_F(EventPollTest, TheEngineRaisesItsEventsOnTheStackQueue) {
  int id = Accepted();
  ASSERT_GE(id, 0);
  int ep = Epoll();
  ASSERT_EQ(Add(ep, id, EPOLLIN | EPOLLRDHUP, 1), 0);
  tcp_stream* s = Entry(id)->stream;
  // The FIN carries the next expected sequence number, so it is processed at once and not held as
  // out of order.
  Feed({.seq = s->rcv_nxt, .ack = s->snd_nxt, .flags = TCP_FLAG_FIN | TCP_FLAG_ACK, .options = Ts(5003, cur_ts_)});
  FlushEpollEvents(&mgr_, cur_ts_);
  std::vector<ustk_epoll_event> got = Wait(ep);
  ASSERT_FALSE(got.empty());
  bool rdhup = false;
  // The FIN may raise other events besides the read hang-up, so the whole result is searched.
  // Entries carry one bit each, which makes the plain comparison enough.
  for (const ustk_epoll_event& e : got) rdhup = rdhup || e.events == EPOLLRDHUP;
  EXPECT_TRUE(rdhup);
}

TEST(EventToStringTest, NamesEachEventBit) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "NONE"},          {EPOLLIN, "IN"},   {EPOLLPRI, "PRI"},
                                                    {EPOLLOUT, "OUT"},    {EPOLLERR, "ERR"}, {EPOLLHUP, "HUP"},
                                                    {EPOLLRDHUP, "RDHUP"}};
  for (const auto& [event, name] : cases) EXPECT_STREQ(EventToString(event), name) << event;
  // Names exist for single event bits and for 0. A combination or a mode flag such as EPOLLET
  // gives a null pointer, which a caller must not print as a string.
  EXPECT_EQ(EventToString(EPOLLIN | EPOLLOUT), nullptr);
  EXPECT_EQ(EventToString(EPOLLET), nullptr);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
