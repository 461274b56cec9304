/* The socket table of a core: one entry per socket id (0 .. max_concurrency - 1), handed out by the socket
 * API. An entry is a stream socket (with the stream it connected or accepted), a listening socket (with its
 * listen_ctx) or an epoll socket; free entries wait on a free list, oldest first, so an id freed now is the
 * last one handed out again.
 *
 * Threading: the entries belong to the application thread that drives the core (the one that makes the
 * socket calls, which is also the loop's thread here). The free list may be guarded by the core's smap_lock
 * when a caller asks for it. */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/queue.h>

#include "network/tcpstack/core.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_stream;
struct listen_ctx;
struct ustk_epoll;

enum ustk_socket_type {
  USTK_SOCK_UNUSED = 0,
  USTK_SOCK_STREAM = 1,
  USTK_SOCK_LISTENER = 3,
  USTK_SOCK_EPOLL = 4,
};

/* ustk_socket_entry.opts */
#define USTK_SOCK_NONBLOCK (1U << 0)
#define USTK_SOCK_BOUND (1U << 1)
#define USTK_SOCK_ZEROCOPY (1U << 2)

struct ustk_socket_entry {
  int32_t id;
  int32_t type;
  uint32_t opts;
  struct sockaddr_in saddr; /* bound address, or the peer of an accepted socket; network byte order */
  union {
    struct tcp_stream *stream;
    struct listen_ctx *listener;
    struct ustk_epoll *ep;
    void *obj;
  };
  int32_t ep_id;   /* the epoll watching this socket, -1 for none */
  uint32_t epoll;  /* the event mask asked for (EPOLLET included) */
  uint32_t events; /* events queued and not yet returned */
  uint64_t ep_data;
  /* How the stream ended when the engine released it while still attached (a tcp_close_reason). */
  uint8_t gone_reason;
  TAILQ_ENTRY(ustk_socket_entry) free_link;
};
TAILQ_HEAD(ustk_socket_list, ustk_socket_entry);

struct ustk_socket_table {
  int32_t size;
  struct ustk_socket_entry *entries;
  struct ustk_socket_list free_list;
};

/* The table of a core's manager, size entries (ids in order on the free list): 0, or -1 (logged). */
int ustk_socket_table_init(struct ustk_manager *ustk, int size);
void ustk_socket_table_fini(struct ustk_manager *ustk);

/* A fresh entry of the given type from the head of the free list (entries that still have queued events are
 * passed over and moved to the tail), or null (logged) when every socket is taken. */
struct ustk_socket_entry *AllocateSocket(mctx_t mctx, int type, int need_lock);
/* Back to the tail of the free list; an entry already free is left alone. */
void FreeSocket(mctx_t mctx, int id, int need_lock);
/* The entry of id, or null with errno EBADF for an id outside the table. */
struct ustk_socket_entry *GetSocket(mctx_t mctx, int id);

/* The engine releases a stream that a socket still holds: the socket forgets it and keeps its close reason. */
void ustk_socket_stream_released(struct tcp_stream *stream);

#ifdef __cplusplus
}
#endif
