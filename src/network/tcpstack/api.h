/* The stack's socket API: BSD-like calls on the socket ids of one core, each taking the application's
 * context of that core (mctx). Connect, send, ACK and close requests go to the core's loop through its
 * hand-over queues with the wake-up flag set; reads and zero-copy reads take data straight from the stream's
 * receive queue. Failures return -1 with errno set.
 *
 * Also here: the small port and interface calls the socket layer passes through, and the core functions
 * over DPDK's lcores.
 *
 * Threading: the calls of one context are made from one application thread, which in this system is also
 * the thread that runs the core's loop; reads and writes touch the stream's queues directly and must never
 * run concurrently with that loop. A blocking connect or accept made on the core's own thread drives the
 * loop itself while it waits; made elsewhere, it waits for the loop thread. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "network/tcpstack/core.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_manager;

/* Zero-copy socket type for ustk_socket, and the completion-callback option (an ustk_zc_cb, 32 bytes). */
#define USTK_SOCK_STREAM_ZC (SOCK_STREAM | 4)
#define SO_ZC_CALLBACK 0x4000

/* The core's manager, or null with errno EINVAL (no context) or EPERM (the core is stopping). */
struct ustk_manager *GetUSTKManager(mctx_t mctx);

int ustk_socket(mctx_t mctx, int domain, int type, int protocol);
int ustk_bind(mctx_t mctx, int sockid, const struct sockaddr *addr, socklen_t addrlen);
int ustk_listen(mctx_t mctx, int sockid, int backlog);
/* Accepted sockets are always non-blocking and take the listener's zero-copy option. */
int ustk_accept(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen);
/* Non-blocking: -1 with EINPROGRESS once the SYN is queued. Blocking: 0 when established, else -1 with
 * ETIMEDOUT (no answer) or ECONNRESET (refused). */
int ustk_connect(mctx_t mctx, int sockid, const struct sockaddr *addr, socklen_t addrlen);
/* Frees the socket in every case; -1 (errno unchanged) while the stream is still connecting. */
int ustk_close(mctx_t mctx, int sockid);

/* Bytes copied (MSG_PEEK copies without consuming); 0 at the end of a stream the peer closed. */
ssize_t ustk_recv(mctx_t mctx, int sockid, char *buf, size_t len, int flags);
/* Ordinary socket: bytes copied. Zero-copy socket: iovecs handed over, each pointing into a received packet
 * buffer that the caller gives back with phtcp_phbuf_free. */
int ustk_readv(mctx_t mctx, int sockid, const struct iovec *iov, int iovcnt);
/* Bytes queued (at most the free send space; never waits). Fails with EOPNOTSUPP on a zero-copy socket. */
ssize_t ustk_write(mctx_t mctx, int sockid, const char *buf, size_t len);
/* Ordinary socket: bytes copied. Zero-copy socket: iovecs taken by reference; their memory belongs to the
 * stack until the stream's completion callback returns it. */
int ustk_writev(mctx_t mctx, int sockid, const struct iovec *iov, int iovcnt);

int ustk_sock_is_connected(mctx_t mctx, int sockid);
int ustk_getsockname(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen);
int ustk_getpeername(mctx_t mctx, int sockid, struct sockaddr *addr, socklen_t *addrlen);
/* Only SOL_SOCKET/SO_ERROR. */
int ustk_getsockopt(mctx_t mctx, int sockid, int level, int optname, void *optval, socklen_t *optlen);
/* Only SOL_SOCKET/SO_ZC_CALLBACK has an effect; other options are accepted and ignored. */
int ustk_setsockopt(mctx_t mctx, int sockid, int level, int optname, const void *optval, socklen_t optlen);
int ustk_setsock_nonblock(mctx_t mctx, int sockid);
int ustk_setsock_zerocopy(mctx_t mctx, int sockid);
/* FIONREAD and FIONBIO. */
int ustk_socket_ioctl(mctx_t mctx, int sockid, int request, void *argp);

int ustk_check_res_leak(mctx_t mctx);
int ustk_check_and_get_tport(mctx_t mctx, uint16_t *port);
void ustk_put_tport(mctx_t mctx, uint16_t port);
int ustk_get_tport_cfg_range(mctx_t mctx, uint16_t *min, uint16_t *max);
int ustk_check_port_link_status(uint32_t ip);
int ustk_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t *via_gateway, uint32_t *gateway);

int ustk_get_system_core_count(void);
int ustk_get_core_count(void);
int ustk_get_current_core(void);
int ustk_get_first_core(void);
int ustk_get_next_core(int core);
int ustk_get_last_core(void);
int ustk_get_socket_id(int core);
int ustk_thread_launch_pinned(int core, int (*fn)(void *), void *arg);

/* The core goes away: every stream and listening socket still open is closed (core.c's context teardown). */
void ustk_close_remaining_sockets(mctx_t mctx);

#ifdef __cplusplus
}
#endif
