/* The stack's management service: a process-wide registry of named JSON-RPC methods (with deprecated alias
 * names for old clients) checked against a state mask, the one listening endpoint (a Unix socket guarded by
 * a lock file, or a loopback TCP address), and the built-in methods: method listing, version, log controls.
 *
 * Threading: methods and aliases register from load-time constructors, before any thread starts; the
 * registry is read-only afterwards. ustk_rpc_listen, ustk_rpc_set_state and ustk_rpc_close belong to the
 * start-up and shut-down thread; ustk_rpc_server_poll, dispatch and the built-in methods run on the one
 * thread that polls (the master core's run loop). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* States 1 and 2: every method of the stack may be called in both. The start-up sets state 1 once the
 * listener is up; before that the state is 0, which every mask allows. */
#define USTK_RPC_STATE_MASK_ALL 0x3u

/* Finishes the request exactly once (see jsonrpc.h); params is null when the request had none. */
typedef void (*ustk_rpc_method_handler)(struct ustk_jsonrpc_request *request,
                                        const struct ustk_json_val *params);

/* Adds a method at the head of the registry; a duplicate name is logged and refused, and makes
 * ustk_rpc_verify_methods false. */
void ustk_rpc_register_method(const char *method, ustk_rpc_method_handler func, uint32_t state_mask);
/* Adds alias as a deprecated name of method, with its state mask; warns once per process when called. The
 * method must exist and must not be an alias itself, else as above. */
void ustk_rpc_register_alias_deprecated(const char *method, const char *alias);
/* False once any registration failed: the start-up then refuses to serve. */
bool ustk_rpc_verify_methods(void);

void ustk_rpc_set_state(uint32_t state);
uint32_t ustk_rpc_get_state(void);
/* For the first entry named exactly so: 0 when every bit of state is in its mask, -EPERM otherwise;
 * -ENOENT when there is none. */
int ustk_rpc_is_method_allowed(const char *method, uint32_t state);

/* The server's request handler: looks the method up and calls it, or answers with an error. */
void ustk_jsonrpc_handler(struct ustk_jsonrpc_request *request, const struct ustk_json_val *method,
                          const struct ustk_json_val *params);

/* "/path" (107 characters at most) listens on a Unix socket of mode 0600, guarded by the lock file
 * "/path.lock" against a second process; a stale socket at the path is replaced, any other file is not.
 * Otherwise "host[:port]" (port 5260 by default), which must resolve to a loopback address: the service has
 * no authentication. 0, or -1 with the reason logged. Called once. */
int ustk_rpc_listen(const char *listen_addr);
/* One non-blocking pass of the server; only after a successful ustk_rpc_listen. */
void ustk_rpc_server_poll(void);
/* Removes the socket file, shuts the server down and removes the lock file; nothing without a server. */
void ustk_rpc_close(void);

/* Load-time registration. Constructor priorities order the registry across files: the built-in log methods
 * first, then methods registered with USTK_RPC_REGISTER, then the listing and version methods, then every
 * alias; rpc_get_methods reports the reverse (newest first). A file that only registers must be referred
 * to from code that is linked anyway, or a static link drops it. */
#define USTK_RPC_CTOR_LOG_METHODS 1001
#define USTK_RPC_CTOR_METHODS 1002
#define USTK_RPC_CTOR_RPC_METHODS 1003
#define USTK_RPC_CTOR_ALIASES 1004

#define USTK_RPC_REGISTER(method, func, state_mask)                                                \
  __attribute__((constructor(USTK_RPC_CTOR_METHODS))) static void ustk_rpc_register_##func(void) { \
    ustk_rpc_register_method(method, func, state_mask);                                            \
  }

#ifdef __cplusplus
}
#endif
