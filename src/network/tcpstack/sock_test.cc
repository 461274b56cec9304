// The socket layer: the registry, dispatch through a table of the test's own (with and without operations),
// groups, and the "posix" table on loopback, including the echo server written on the layer alone.
#include "network/tcpstack/sock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "network/tcpstack/log_testutil.h"
#include "network/tcpstack/sock_echo_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::SyslogCapture;

// A table of the test's own: sockets carry an id, and every call is counted.
struct FakeSock {
  // First field, so that a sock pointer can be cast to FakeSock and freed as the whole allocation.
  sock base;
  int id;
};
struct FakeGroup {
  // No fields of its own; the type only gives GroupCreate a size to allocate.
  sock_group base;
};

// The slots of net_impl are plain function pointers and cannot carry an object, so results and
// counters are static. They outlive each test: one that changes a result has to put it back, and
// one that reads polls has to zero it first.
struct Fake {
  static inline int next_id = 100;
  static inline int polls = 0;
  static inline int add_result = 0;
  static inline int close_result = 0;
  static inline int inits = 0;
  static inline void* init_arg = nullptr;
  static inline int init_result = 0;

  // calloc leaves base.net null, so a test that finds the table there knows that the socket layer
  // stored it.
  static sock* NewSock() {
    auto* s = static_cast<FakeSock*>(calloc(1, sizeof(FakeSock)));
    s->id = next_id++;
    return &s->base;
  }
  static int GetFd(sock* s) { return reinterpret_cast<FakeSock*>(s)->id; }
  static sock* Listen(const char*, uint16_t, void*) { return NewSock(); }
  static sock* Connect(const char*, uint16_t, const char*, void*) { return NewSock(); }
  static sock* Accept(sock*) { return NewSock(); }
  static int Close(sock* s) {
    free(s);
    return 0;
  }
  static sock_group* GroupCreate(void*) { return static_cast<sock_group*>(calloc(1, sizeof(FakeGroup))); }
  static int GroupAdd(sock_group*, sock*) { return add_result; }
  static int GroupRemove(sock_group*, sock*) { return 0; }
  // Returns the running count and leaves the events untouched, so the result itself shows whether
  // the layer called: after a reset to 0 the first real call gives 1.
  static int GroupPoll(sock_group*, int, epoll_event*) { return ++polls; }
  // Does not free the group, as a real table must not either; sock_group_close does it.
  static int GroupClose(sock_group*) { return close_result; }
  static int Init(void* arg) {
    inits++;
    init_arg = arg;
    return init_result;
  }

  // Operations not set here stay null. Init is among them, so a test that wants it adds it to its
  // own table.
  static net_impl Table(const char* name) {
    net_impl t{};
    t.name = name;
    t.get_fd = GetFd;
    t.listen = Listen;
    t.connect = Connect;
    t.accept = Accept;
    t.close = Close;
    t.group_impl_create = GroupCreate;
    t.group_impl_add_sock = GroupAdd;
    t.group_impl_remove_sock = GroupRemove;
    t.group_impl_poll = GroupPoll;
    t.group_impl_close = GroupClose;
    return t;
  }
};

TEST(SockRegistryTest, FindsBothBuiltInTablesAndInitialisesByExactName) {
  SyslogCapture log;
  const net_impl* posix = sock_impl_find("posix");
  ASSERT_NE(posix, nullptr);
  ASSERT_NE(sock_impl_find("phtcp"), nullptr);
  EXPECT_EQ(posix->init, nullptr);
  int arg = 0;
  EXPECT_EQ(sock_library_init("posix", &arg), posix) << "no init to call";
  // A shortened name and one with a trailing space have to fail alike: the lookup takes no prefix
  // and trims nothing.
  EXPECT_EQ(sock_library_init("posi", &arg), nullptr);
  EXPECT_EQ(sock_library_init("posix ", &arg), nullptr);
  EXPECT_EQ(log.Count("sock impl posi not found"), 1);
  EXPECT_EQ(sock_library_init(nullptr, &arg), nullptr);
  EXPECT_EQ(sock_library_fini(nullptr), -1);
  // "posix" has no fini, and having nothing to call counts as success.
  EXPECT_EQ(sock_library_fini(posix), 0);
}

TEST(SockRegistryTest, InitGetsTheArgumentAndAFailedInitGivesNull) {
  // Static because the registry keeps the pointer and has no way to remove it: a local table would
  // leave a dangling entry for lookups in later tests.
  static net_impl table = Fake::Table("fake_init");
  table.init = Fake::Init;
  net_impl_register(&table);
  // A second table of a taken name is never found: lookups see registration order.
  static net_impl shadow = Fake::Table("fake_init");
  net_impl_register(&shadow);
  EXPECT_EQ(sock_impl_find("fake_init"), &table);
  int arg = 0;
  Fake::init_result = 0;
  EXPECT_EQ(sock_library_init("fake_init", &arg), &table);
  EXPECT_EQ(Fake::init_arg, &arg);
  // The implementation's own code does not reach the caller, who sees only null.
  Fake::init_result = -3;
  EXPECT_EQ(sock_library_init("fake_init", &arg), nullptr);
  // One successful and one failed call; finding the table by name ran no init.
  EXPECT_EQ(Fake::inits, 2);
  Fake::init_result = 0;
}

TEST(SockDispatchTest, SocketsCarryTheirTableAndAcceptedOnesTheListenersTable) {
  // Not registered: connect and listen take the table pointer directly, so the registry plays no
  // part here.
  static net_impl table = Fake::Table("fake_dispatch");
  EXPECT_EQ(sock_listen(nullptr, "1.2.3.4", 1, nullptr), nullptr);
  EXPECT_EQ(sock_connect(nullptr, "1.2.3.4", 1, nullptr, nullptr), nullptr);
  sock* l = sock_listen(&table, "1.2.3.4", 1, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->net, &table);
  sock* a = sock_accept(l);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->net, &table);
  // Ids are handed out in sequence, so the accepted socket has the one right after its listener,
  // for example 100 and 101. This shows that get_fd reached the fake table with the right object.
  EXPECT_EQ(sock_get_fd(a), sock_get_fd(l) + 1);
  void** arg = sock_get_app_argaddr(a);
  // The result points into the socket object itself, so the write below has to show up in
  // a->app_arg.
  ASSERT_EQ(arg, &a->app_arg);
  *arg = &table;
  EXPECT_EQ(a->app_arg, &table);
  EXPECT_EQ(sock_close(a), 0);
  EXPECT_EQ(sock_close(l), 0);
}

// A table without the operation: -1 with EOPNOTSUPP (false for predicates), never a call through the slot.
TEST(SockDispatchTest, MissingOperationsFailWithEopnotsupp) {
  static net_impl empty{};
  empty.name = "fake_empty";
  // Lives on the stack, so the close case also demands that a refused sock_close frees nothing.
  sock s{};
  s.net = &empty;
  char buf[8];
  iovec iov{buf, sizeof(buf)};
  int v = 0;
  socklen_t vl = sizeof(v);
  struct Case {
    const char* name;
    // The calls return int or ssize_t; long holds both, so one table can drive them all.
    std::function<long()> call;
  };
  const Case cases[] = {
      {"getaddr", [&] { return sock_getaddr(&s, buf, 8, nullptr, buf, 8, nullptr); }},
      {"close", [&] { return sock_close(&s); }},
      {"recv", [&] { return sock_recv(&s, buf, 8, 0); }},
      {"send", [&] { return sock_send(&s, buf, 8); }},
      {"readv", [&] { return sock_readv(&s, &iov, 1); }},
      {"writev", [&] { return sock_writev(&s, &iov, 1); }},
      {"getsockopt", [&] { return sock_getsockopt(&s, SOL_SOCKET, SO_ERROR, &v, &vl); }},
      {"setsockopt", [&] { return sock_setsockopt(&s, SOL_SOCKET, SO_ERROR, &v, vl); }},
      {"set_recvlowat", [&] { return sock_set_recvlowat(&s, 1); }},
      {"set_recvbuf", [&] { return sock_set_recvbuf(&s, 1); }},
      {"set_sendbuf", [&] { return sock_set_sendbuf(&s, 1); }},
      {"set_zerocopy", [&] { return sock_set_zerocopy(&s); }},
      {"set_cb", [&] { return sock_set_cb(&s, 1, 2, nullptr, nullptr); }},
  };
  for (const Case& c : cases) {
    // Cleared each time, or the EOPNOTSUPP left by the previous case would satisfy the check for a
    // call that never set it.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, EOPNOTSUPP) << c.name;
  }
  errno = 0;
  EXPECT_FALSE(sock_is_connected(&s));
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(sock_is_ipv4(&s));
  EXPECT_FALSE(sock_is_ipv6(&s));
  // The exception among the socket calls: without get_fd the answer is 0, not -1, so 0 cannot be
  // taken as proof of a real descriptor.
  EXPECT_EQ(sock_get_fd(&s), 0);
  EXPECT_EQ(sock_accept(&s), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(sock_listen(&empty, "1.2.3.4", 1, nullptr), nullptr);
  EXPECT_EQ(sock_group_create(&empty, nullptr), nullptr);

  // The table-level calls: -1 where a result is needed, 0 otherwise; a null table differs for a few.
  uint16_t port = 0, lo = 0, hi = 0;
  // These two fail without the operation, whereas the port and route calls further down answer 0
  // and leave the outputs to their initial values.
  EXPECT_EQ(sock_run_stack(&empty, nullptr), -1);
  EXPECT_EQ(check_sock_res_leak(&empty, nullptr), -1);
  EXPECT_EQ(create_sock_context(&empty, 0), nullptr);
  // Nothing to check but that it returns instead of calling through a null slot.
  destroy_sock_context(&empty, nullptr);
  EXPECT_EQ(sock_check_and_get_tport(&empty, nullptr, &port), 0);
  EXPECT_EQ(sock_release_tcp_port(&empty, nullptr, 1), 0);
  EXPECT_EQ(sock_get_tport_range(&empty, nullptr, &lo, &hi), 0);
  EXPECT_EQ(sock_get_route_outif(&empty, 1, 2, nullptr, nullptr), 0);
  EXPECT_EQ(sock_check_port_link_status(&empty, 1), 0);
  EXPECT_EQ(sock_run_stack(nullptr, nullptr), -1);
  EXPECT_EQ(check_sock_res_leak(nullptr, nullptr), -1);
  EXPECT_EQ(sock_check_and_get_tport(nullptr, nullptr, &port), -1);
  // Without a table the link counts as 1, while a table that lacks the operation gave 0 above;
  // callers see two different answers.
  EXPECT_EQ(sock_check_port_link_status(nullptr, 1), 1);
  // The epoll calls find their table in the handle, not in a socket, so the handle needs its own
  // path to the empty slots.
  sock_epoll_handle h{&empty, nullptr, 0};
  epoll_event ev{};
  EXPECT_EQ(sock_epoll_create(&h, 4), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(sock_epoll_wait(&h, &ev, 1, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// The table pointer sits inside the object, so a null object has to be caught before any dispatch.
TEST(SockDispatchTest, ANullSocketGroupOrHandleIsRefused) {
  char buf[8];
  iovec iov{buf, sizeof(buf)};
  struct Case {
    const char* name;
    std::function<long()> call;
    // Differs by call: sockets, epoll handles and closing a group give EBADF, while adding,
    // removing and polling on a null group give EINVAL.
    int err;
  };
  const Case cases[] = {
      {"getaddr", [&] { return sock_getaddr(nullptr, buf, 8, nullptr, buf, 8, nullptr); }, EBADF},
      {"get_fd", [&] { return sock_get_fd(nullptr); }, EBADF},
      {"close", [&] { return sock_close(nullptr); }, EBADF},
      {"recv", [&] { return sock_recv(nullptr, buf, 8, 0); }, EBADF},
      {"writev", [&] { return sock_writev(nullptr, &iov, 1); }, EBADF},
      {"set_zerocopy", [&] { return sock_set_zerocopy(nullptr); }, EBADF},
      {"group add", [&] { return sock_group_add_sock(nullptr, nullptr); }, EINVAL},
      {"group remove", [&] { return sock_group_remove_sock(nullptr, nullptr); }, EINVAL},
      {"group poll", [&] { return sock_group_impl_poll(nullptr, 1, nullptr); }, EINVAL},
      {"group close", [&] { return sock_group_close(nullptr); }, EBADF},
      {"epoll create", [&] { return sock_epoll_create(nullptr, 1); }, EBADF},
      {"epoll ctl", [&] { return sock_epoll_ctl(nullptr, 1, nullptr, nullptr); }, EBADF},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  errno = 0;
  EXPECT_FALSE(sock_is_connected(nullptr));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sock_get_app_argaddr(nullptr), nullptr);
  EXPECT_EQ(sock_accept(nullptr), nullptr);
}

TEST(SockGroupTest, TheListFollowsOnlyWhatTheImplementationAccepted) {
  SyslogCapture log;
  static net_impl table = Fake::Table("fake_group");
  sock_group* g = sock_group_create(&table, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->net, &table);
  epoll_event ev[4];
  Fake::polls = 0;
  // The fake poll would have returned 1, so this 0 can only come from the layer itself.
  EXPECT_EQ(sock_group_impl_poll(g, 4, ev), 0);
  EXPECT_EQ(Fake::polls, 0) << "an empty group is not polled";

  sock* a = sock_connect(&table, "1.2.3.4", 1, nullptr, nullptr);
  sock* b = sock_connect(&table, "1.2.3.4", 1, nullptr, nullptr);
  // An arbitrary error from the table: it has to come back as it is, and the socket must not land
  // on the list.
  Fake::add_result = -17;
  EXPECT_EQ(sock_group_add_sock(g, a), -17) << "the implementation's error unchanged";
  EXPECT_TRUE(TAILQ_EMPTY(&g->socks));
  Fake::add_result = 0;
  ASSERT_EQ(sock_group_add_sock(g, a), 0);
  ASSERT_EQ(sock_group_add_sock(g, b), 0);
  EXPECT_EQ(TAILQ_FIRST(&g->socks), a);
  // Sockets are appended, so the list keeps the order in which they were added.
  EXPECT_EQ(TAILQ_NEXT(a, link), b);
  // The first call to reach the fake since the counter was zeroed, hence 1.
  EXPECT_EQ(sock_group_impl_poll(g, 4, ev), 1);
  ASSERT_EQ(sock_group_remove_sock(g, a), 0);
  EXPECT_EQ(TAILQ_FIRST(&g->socks), b);
  // The fake accepts every removal, so only the layer can notice that a is off the list already.
  // Unlinking it again through stale links would damage the entry of b.
  EXPECT_EQ(sock_group_remove_sock(g, a), 0) << "a second removal leaves the list alone";
  EXPECT_EQ(TAILQ_FIRST(&g->socks), b);
  EXPECT_EQ(TAILQ_NEXT(b, link), nullptr);

  // A failing close in the table is only logged: the group is freed all the same and the caller
  // gets 0.
  Fake::close_result = -1;
  EXPECT_EQ(sock_group_close(g), 0);
  EXPECT_EQ(log.Count("group_impl_close for net(fake_group) failed."), 1);
  Fake::close_result = 0;
  // b was still in the group when it closed. Its link has to be cleared, because the list head it
  // pointed to was freed with the group, while b itself lives on and is closed by the test.
  EXPECT_EQ(b->link.tqe_prev, nullptr) << "the closed group let its sockets go";
  sock_close(a);
  sock_close(b);
}

// ---- "posix" on loopback ----

const net_impl* Posix() { return sock_impl_find("posix"); }

// A listening "posix" socket on 127.0.0.1 at a port the kernel chose.
sock* PosixListener(uint16_t* port) {
  // Between closing the probe and listening another process can take the port, so a failed attempt
  // starts over with a fresh one.
  for (int tries = 0; tries < 20; tries++) {
    // Ask the kernel for a free port first, since the table's listen takes a port number.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, which makes bind pick a free port; getsockname then tells which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(probe);
      continue;
    }
    // Closed before the listen below, which needs the same address and port for itself.
    close(probe);
    *port = ntohs(a.sin_port);
    sock* l = sock_listen(Posix(), "127.0.0.1", *port, create_sock_context(Posix(), 0));
    if (l != nullptr) return l;
  }
  return nullptr;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(PosixSockTest, KernelSocketsBehindTheTable) {
  const net_impl* posix = Posix();
  void* ctx = create_sock_context(posix, 3);
  EXPECT_EQ(ctx, reinterpret_cast<void*>(0x78901234));
  EXPECT_EQ(sock_run_stack(posix, ctx), 0);
  uint16_t port = 0;
  sock* l = PosixListener(&port);
  ASSERT_NE(l, nullptr);
  // -95 is -EOPNOTSUPP on Linux: the table has this operation, and its own result passes through
  // unchanged.
  EXPECT_EQ(sock_set_zerocopy(l), -95);
  EXPECT_TRUE(sock_is_ipv4(l));
  EXPECT_FALSE(sock_is_ipv6(l));
  EXPECT_FALSE(sock_is_connected(l)) << "the table has no is_connected";
  // The listener is non-blocking, so an empty queue gives null at once instead of hanging the
  // test.
  EXPECT_EQ(sock_accept(l), nullptr) << "nothing pending";

  sock* c = sock_connect(posix, "127.0.0.1", port, "127.0.0.1", ctx);
  ASSERT_NE(c, nullptr);
  sock* a = nullptr;
  // The connect may still be in progress when it returns, so accept is retried every millisecond,
  // up to 1000 times.
  for (int i = 0; i < 1000 && a == nullptr; i++) {
    a = sock_accept(l);
    if (a == nullptr) usleep(1000);
  }
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->net, posix);
  EXPECT_GT(sock_get_fd(a), 0);
  char local[64] = "", peer[64] = "";
  ASSERT_EQ(sock_getaddr(a, local, sizeof(local), nullptr, peer, sizeof(peer), nullptr), 0);
  EXPECT_STREQ(local, "127.0.0.1");
  EXPECT_STREQ(peer, "127.0.0.1");
  // Without a buffer for the local address the call fails before it gets to the peer.
  EXPECT_EQ(sock_getaddr(a, nullptr, 0, nullptr, peer, sizeof(peer), nullptr), -1);
  EXPECT_EQ(sock_set_recvbuf(a, 65536), 0);
  EXPECT_EQ(sock_set_recvlowat(a, 1), 0);
  char buf[8];
  errno = 0;
  // The client is connected but has sent nothing, so the answer is EAGAIN; a 0 would mean that it
  // had closed.
  EXPECT_EQ(sock_recv(a, buf, sizeof(buf), 0), -1) << "never blocks";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(sock_close(a), 0);
  EXPECT_EQ(sock_close(c), 0);
  EXPECT_EQ(sock_close(l), 0);
  // Text that is not an IPv4 address fails in inet_pton, and the null address below is refused
  // before a socket is even created.
  EXPECT_EQ(sock_listen(posix, "not an address", port, ctx), nullptr);
  EXPECT_EQ(sock_connect(posix, nullptr, port, nullptr, ctx), nullptr);
}

TEST(PosixSockTest, AGroupPollTakesAtMostThirtyTwoEvents) {
  uint16_t port = 0;
  sock* l = PosixListener(&port);
  ASSERT_NE(l, nullptr);
  sock_group* g = sock_group_create(Posix(), nullptr);
  ASSERT_NE(g, nullptr);
  std::vector<int> clients;
  std::vector<sock*> accepted;
  sockaddr_in to = Loopback(port);
  // 40 is more than the 32 events one poll takes, so the cap has to show.
  for (int i = 0; i < 40; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A blocking connect returns before anything is accepted, because the kernel completes the
    // handshake and queues the connection; the backlog of 512 holds all 40.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // The byte is never read, so every accepted socket stays ready for all the polls below.
    ASSERT_EQ(write(fd, "x", 1), 1);
    clients.push_back(fd);
  }
  while (accepted.size() < clients.size()) {
    sock* a = sock_accept(l);
    if (a == nullptr) {
      usleep(1000);
      continue;
    }
    ASSERT_EQ(sock_group_add_sock(g, a), 0);
    accepted.push_back(a);
  }
  std::vector<epoll_event> ev(100);
  int n = 0;
  // The bytes may reach their sockets at different moments, so the poll is repeated until the full
  // 32 are ready together.
  for (int i = 0; i < 1000 && n < 32; i++) {
    n = sock_group_impl_poll(g, 100, ev.data());
    if (n < 32) usleep(1000);
  }
  EXPECT_EQ(n, 32);
  for (int i = 0; i < n; i++) {
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), static_cast<sock*>(ev[i].data.ptr)), accepted.end());
    EXPECT_TRUE(ev[i].events & EPOLLIN);
  }
  // A caller's limit below the cap is kept, and the same sockets are reported again since their
  // data is still unread.
  EXPECT_EQ(sock_group_impl_poll(g, 5, ev.data()), 5);
  for (sock* a : accepted) {
    // Taken off before closing: sock_close frees the object, and the group's list would otherwise
    // still link to it.
    ASSERT_EQ(sock_group_remove_sock(g, a), 0);
    sock_close(a);
  }
  // The group is empty now, so the layer answers 0 without asking epoll.
  EXPECT_EQ(sock_group_impl_poll(g, 100, ev.data()), 0);
  EXPECT_EQ(sock_group_close(g), 0);
  sock_close(l);
  for (int fd : clients) close(fd);
}

// The echo server of the socket layer over kernel sockets: 50 clients, 1 MB each way, every byte checked.
TEST(PosixSockTest, TheEchoServerServesFiftyClients) {
  uint16_t port = 0;
  // Used only to learn a free port; it is closed again so that the server can listen there itself.
  sock* probe = PosixListener(&port);
  ASSERT_NE(probe, nullptr);
  sock_close(probe);
  testutil::SockEchoServer server(Posix(), create_sock_context(Posix(), 0));
  ASSERT_TRUE(server.Listen("127.0.0.1", port));
  // Each client sends 1 << 20 = 1048576 bytes and expects the same number back.
  testutil::EchoClients clients(50, 1 << 20);
  ASSERT_TRUE(clients.Connect(Loopback(port)));
  // A bound on the whole exchange: a stalled connection ends in failed checks instead of a test
  // that never returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool done = false;
  // The clients finishing is not enough. Each one closes first, and the server learns of it only
  // from a later read of 0, so the rounds go on until it has dropped every connection.
  while (!(done && server.open() == 0) && std::chrono::steady_clock::now() < deadline) {
    server.Step();
    done = clients.Step();
  }
  EXPECT_EQ(clients.done(), 50);
  EXPECT_EQ(clients.bad(), 0);
  EXPECT_EQ(server.accepted(), 50);
  EXPECT_EQ(server.closed(), 50) << "every connection closed at its client's end";
  // 50 times 1048576 is 52428800: each byte counts once, when it is written back, however the
  // writes were split.
  EXPECT_EQ(server.echoed(), 50ull << 20);
  EXPECT_EQ(server.errors(), 0);
  // The "posix" table has no check_res_leak, so -1 here means that there is nothing to ask, not
  // that something leaked.
  EXPECT_EQ(check_sock_res_leak(Posix(), nullptr), -1) << "kernel sockets keep no stack resources";
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
