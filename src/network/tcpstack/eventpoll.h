/* Event polling over a core's sockets. An epoll is itself a socket of the core (USTK_SOCK_EPOLL) with three
 * bounded event queues: the stack queue, which the core's loop fills when streams become readable, writable,
 * closed or failed; the user queue, into which the loop moves those; and the user shadow queue, which the
 * application's own calls fill (level-triggered re-arming, and conditions already true when a socket is
 * registered). ustk_epoll_wait drains the user queue and then the shadow queue. A Linux eventfd in a kernel
 * epoll lets a waiting application sleep until the loop has events for it.
 *
 * An event is queued at most once while it is pending on its socket (the socket entry's `events`); the wait
 * clears the bit whether it delivers the entry or finds it stale (deregistered socket, changed mask, freed
 * socket), so stale entries are counted and dropped there rather than purged at deregistration.
 *
 * Threading: no locks. The stack queue is written and moved by the core's loop; the user queue is filled by
 * the loop and the shadow queue by the application's calls, and both are drained by the wait. The calls of a
 * core must therefore not run concurrently with its loop, except for the sleep in the kernel epoll, which
 * the loop ends through the eventfd. */
#pragma once

#include <stdint.h>
#include <sys/epoll.h>

#include "network/tcpstack/core.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_socket_entry;

enum ustk_event_queue_type {
  EVQ_USER = 0,
  EVQ_USER_SHADOW = 1,
  EVQ_STACK = 2,
};

/* The platform's epoll_event layout: packed, 12 bytes. */
struct ustk_epoll_event {
  uint32_t events;
  uint64_t data;
} __attribute__((packed));

struct epoll_event_entry {
  uint32_t events; /* one event bit */
  uint64_t data;   /* the user data of the socket's registration */
  int32_t sockid;
};

/* A ring of size entries: start is the oldest entry, end the next free one. */
struct epoll_event_queue {
  struct epoll_event_entry *entries;
  int32_t start;
  int32_t end;
  int32_t size;
  int32_t num_events;
};

struct ustk_epoll {
  struct epoll_event_queue *usr_queue;
  struct epoll_event_queue *usr_shadow_queue;
  struct epoll_event_queue *stack_queue;
  volatile uint8_t waiting; /* the application sleeps in ustk_epoll_wait */
  uint64_t wait_cnt;
  uint64_t blocking_wait_cnt;
  uint64_t wakeup_cnt; /* eventfd writes by the loop */
  uint64_t issued_cnt; /* AddEpollEvent calls */
  uint64_t queued_cnt;
  uint64_t invalidated_cnt;
  uint64_t returned_cnt;
  int32_t event_fd;
  int32_t ep_fd; /* the kernel epoll the eventfd is registered in */
};

#define USTK_EPOLL_CTL_ADD 1
#define USTK_EPOLL_CTL_DEL 2
#define USTK_EPOLL_CTL_MOD 3

/* The epoll's socket id; -1 with errno (EINVAL, EPERM for a core that is not running, ENFILE, ENOMEM), or
 * minus the errno of a failed eventfd or kernel epoll creation. */
int ustk_epoll_create(mctx_t mctx, int size);
/* As ustk_epoll_create with 3 x max_concurrency entries per queue; flags 0 or EPOLL_CLOEXEC. */
int ustk_epoll_create1(mctx_t mctx, int flags);
/* 0, or -1 with errno. Every registration also carries EPOLLERR and EPOLLHUP. */
int ustk_epoll_ctl(mctx_t mctx, int epid, int op, int sockid, struct ustk_epoll_event *event);
/* Events delivered (0 when none), or -1 with errno. timeout 0 never enters the kernel; otherwise the call
 * sleeps at most timeout ms (negative: without limit) until the loop signals events. */
int ustk_epoll_wait(mctx_t mctx, int epid, struct ustk_epoll_event *events, int maxevents, int timeout);
/* Frees the epoll record of an epoll socket (ustk_close frees the socket): 0, or -1 with errno. */
int CloseEpollSocket(mctx_t mctx, int epid);

/* Queues one event bit of socket on the queue of that type: 0 (also when it is already pending), or -1. */
int AddEpollEvent(struct ustk_epoll *ep, int queue_type, struct ustk_socket_entry *socket, uint32_t event);
/* Conditions already true of a stream socket being registered, onto the shadow queue (a stream reset before
 * it had a socket among them): 0, or -1 when the socket has no stream yet established. */
int RaisePendingStreamEvents(struct ustk_epoll *ep, struct ustk_socket_entry *socket);
/* "NONE", "IN", "PRI", "OUT", "ERR", "HUP", "RDHUP" for one event bit (0 is "NONE"); null for anything else. */
const char *EventToString(uint32_t event);

/* The epoll watching socket on this core, or null. */
struct ustk_epoll *ustk_socket_epoll(struct ustk_manager *ustk, const struct ustk_socket_entry *socket);

/* Run-loop step: moves every epoll's stack events to its user queue and wakes a waiting application. */
void FlushEpollEvents(struct ustk_manager *ustk, uint32_t cur_ts);

/* Connects the TCP engine's event hooks to the sockets' epolls (idempotent). */
void ustk_epoll_attach_engine(void);

#ifdef __cplusplus
}
#endif
