/* The POSIX TCP transport's operations table. This build carries no POSIX TCP transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_posix_tcp_transport(void) { return NULL; }
