/* The RDMA RC transport's operations table. This build carries no RDMA RC transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_rdma_rc_transport(void) { return NULL; }
