/* The local TCP ports of a core. Each core hands out ports of its own range (its nic_q_tcp_layout entry:
 * a block of its own, or the whole range when cores share it) to the connections it opens. With RSS the
 * NIC picks the receive queue by a hash of the 4-tuple, so a port is taken only when that hash brings the
 * answers back to the opening core's queue. A port may serve several connections whose 4-tuples differ.
 * Port 0 is never handed out.
 *
 * Ports are in host byte order; addresses in network byte order, as the stack keeps them.
 *
 * Threading: only the thread that runs the core calls these functions; no locks. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ustk_manager;
struct phtcp_bit_array;

struct lport {
  uint32_t min_port;
  uint32_t max_port;              /* inclusive */
  uint32_t num_ephemeral_used;    /* ports with at least one user: the set bits of in_use */
  struct phtcp_bit_array *in_use; /* bit k: port min_port + k has users */
  uint32_t refcnt[];              /* users per port of the range */
};

/* Creates the core's port state from the layout entry of its CPU ([0, 0] without one) and seeds DPDK's
 * random generator: 0, or -1 when memory is short. */
int ephemeral_port_init(struct ustk_manager *ustk);
/* Logs every port still in use (a stream leak) and frees the state. */
void ephemeral_port_fini(struct ustk_manager *ustk);
/* 1 when some port of the range is in use, else 0. */
int is_stream_leak(struct ustk_manager *ustk);
uint32_t get_local_ephemeral_port_num(const struct lport *lp);

/* A local port for a connection from saddr to daddr:dport that is opened on hardware queue `queue`, with
 * RSS prediction when rss_check is set (CONFIG's s_hash): a free port first, else one in use that no
 * connection to daddr:dport and no listener on saddr holds. The port's count is raised. -1 when none. */
int get_ephemeral_port(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue,
                       int rss_check);
/* 1 when the given local port may serve this 4-tuple on queue `queue`, else 0. Reserves nothing. */
int check_ephemeral_port(struct ustk_manager *ustk, uint32_t saddr, uint32_t daddr, uint16_t sport,
                         uint16_t dport, int queue, int rss_check);
/* A transport port: *port inside the range is accepted as it is (nothing reserved); otherwise a free port of
 * the range is reserved and stored in *port. 0, or -1 when there is none. */
int get_ephemeral_dport(struct ustk_manager *ustk, uint16_t *port);
/* Drops one user of port; the last one frees it. A port outside the range or not in use is ignored. */
void put_ephemeral_port(struct ustk_manager *ustk, uint16_t port);

#ifdef __cplusplus
}
#endif
