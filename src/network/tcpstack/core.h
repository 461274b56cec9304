/* A core of the stack: the per-CPU manager that owns the core's flow tables and local ports, and the thread
 * context it points back to. A manager is created by the thread that runs the core and touched only by it;
 * the management plane reads it without locks.
 *
 * The records hold what the flow tables and the local-port allocator use; the core's queues, pools, socket
 * map and TCP engine state join them as those parts are built. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_hash;
struct lport;

struct thread_context {
  int32_t cpu;
};

struct ustk_manager {
  struct rte_hash *tcp_flow_table; /* established streams by 4-tuple */
  struct lport *lport;             /* local ports in use (ephemeral_port_init) */
  struct thread_context *ctx;
  struct rte_hash *listener_table; /* listening sockets by bound address and port */
};

#ifdef __cplusplus
}
#endif
