/* The ulex TCP transport's operations table. This build carries no ulex TCP transport: the getter answers
 * NULL, and YvInit refuses a transport mask that asks for it. */
#include "network/transport/internal.h"

const yv_transport_ops *get_ulex_tcp_transport(void) { return NULL; }
