/* The stack's per-module debug flags, registered before main in name order whatever the order here. */
#include "network/tcpstack/log.h"

/* Referenced by the flag lookups of log.c so that this file, which only registers, stays in every link. */
const int ustk_log_flags_linked = 1;

USTK_LOG_REGISTER_FLAG("api", USTK_LOG_API)
USTK_LOG_REGISTER_FLAG("state", USTK_LOG_STATE)
USTK_LOG_REGISTER_FLAG("epoll", USTK_LOG_EPOLL)
USTK_LOG_REGISTER_FLAG("flow", USTK_LOG_FLOW)
USTK_LOG_REGISTER_FLAG("rpc_client", USTK_LOG_RPC_CLIENT)
USTK_LOG_REGISTER_FLAG("rpc", USTK_LOG_RPC)
USTK_LOG_REGISTER_FLAG("json_util", USTK_LOG_JSON_UTIL)
USTK_LOG_REGISTER_FLAG("log", USTK_LOG_LOG)
USTK_LOG_REGISTER_FLAG("lport", USTK_LOG_LPORT)
USTK_LOG_REGISTER_FLAG("neighbour", USTK_LOG_NEIGHBOUR)
USTK_LOG_REGISTER_FLAG("tcpin", USTK_LOG_TCPIN)
USTK_LOG_REGISTER_FLAG("tcpout", USTK_LOG_TCPOUT)
USTK_LOG_REGISTER_FLAG("fstat", USTK_LOG_FSTAT)
USTK_LOG_REGISTER_FLAG("zcbuf", USTK_LOG_ZC_BUF)
USTK_LOG_REGISTER_FLAG("round", USTK_LOG_ROUND)
