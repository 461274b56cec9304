/* The management service: method registry and dispatch, the listener, and the built-in methods. */
#include "network/tcpstack/rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "network/tcpstack/jsonrpc_internal.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/ustk_string.h"

struct ustk_rpc_method {
  char *name;
  ustk_rpc_method_handler func; /* null for an alias */
  struct ustk_rpc_method *next; /* registered before this one */
  uint32_t state_mask;
  bool is_deprecated;
  bool deprecation_warning_printed;
  struct ustk_rpc_method *is_alias_of;
};

/* Written by load-time constructors only. */
static struct ustk_rpc_method *g_rpc_methods = NULL;
static bool g_rpcs_correct = true;

/* Written by the start-up thread before polling starts. */
static uint32_t g_rpc_state = 0;

/* The listener: the start-up and shut-down thread's. */
static struct ustk_jsonrpc_server *g_jsonrpc_server = NULL;
static struct sockaddr_un g_rpc_listen_addr_unix;
static char g_rpc_lock_path[sizeof(g_rpc_listen_addr_unix.sun_path) + sizeof(".lock")];
static int g_rpc_lock_fd = -1;

static struct ustk_rpc_method *find_method(const char *name) {
  for (struct ustk_rpc_method *m = g_rpc_methods; m != NULL; m = m->next) {
    if (strcmp(m->name, name) == 0) return m;
  }
  return NULL;
}

static struct ustk_rpc_method *find_method_val(const struct ustk_json_val *name) {
  for (struct ustk_rpc_method *m = g_rpc_methods; m != NULL; m = m->next) {
    if (ustk_json_strequal(name, m->name)) return m;
  }
  return NULL;
}

static struct ustk_rpc_method *add_entry(const char *name) {
  struct ustk_rpc_method *m = calloc(1, sizeof(*m));
  char *copy = strdup(name);
  if (m == NULL || copy == NULL) {
    USTK_ERRLOG("no memory to register RPC %s\n", name);
    free(m);
    free(copy);
    g_rpcs_correct = false;
    return NULL;
  }
  m->name = copy;
  m->next = g_rpc_methods;
  g_rpc_methods = m;
  return m;
}

void ustk_rpc_register_method(const char *method, ustk_rpc_method_handler func, uint32_t state_mask) {
  if (find_method(method) != NULL) {
    USTK_ERRLOG("duplicate RPC %s registered...\n", method);
    g_rpcs_correct = false;
    return;
  }
  struct ustk_rpc_method *m = add_entry(method);
  if (m == NULL) return;
  m->func = func;
  m->state_mask = state_mask;
}

void ustk_rpc_register_alias_deprecated(const char *method, const char *alias) {
  struct ustk_rpc_method *target = find_method(method);
  if (target == NULL) {
    USTK_ERRLOG("cannot create alias %s - method %s does not exist\n", alias, method);
    g_rpcs_correct = false;
    return;
  }
  if (target->is_alias_of != NULL) {
    USTK_ERRLOG("cannot create alias %s of alias %s\n", alias, method);
    g_rpcs_correct = false;
    return;
  }
  struct ustk_rpc_method *m = add_entry(alias);
  if (m == NULL) return;
  m->state_mask = target->state_mask;
  m->is_deprecated = true;
  m->is_alias_of = target;
}

bool ustk_rpc_verify_methods(void) { return g_rpcs_correct; }

void ustk_rpc_set_state(uint32_t state) { g_rpc_state = state; }

uint32_t ustk_rpc_get_state(void) { return g_rpc_state; }

int ustk_rpc_is_method_allowed(const char *method, uint32_t state) {
  struct ustk_rpc_method *m = find_method(method);
  if (m == NULL) return -ENOENT;
  return (state & ~m->state_mask) == 0 ? 0 : -EPERM;
}

void ustk_jsonrpc_handler(struct ustk_jsonrpc_request *request, const struct ustk_json_val *method,
                          const struct ustk_json_val *params) {
  struct ustk_rpc_method *m = find_method_val(method);
  if (m == NULL) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_METHOD_NOT_FOUND, "Method not found");
    return;
  }
  if (m->is_alias_of != NULL) {
    if (m->is_deprecated && !m->deprecation_warning_printed) {
      USTK_WARNLOG("RPC method %s is deprecated.  Use %s instead.\n", m->name, m->is_alias_of->name);
      m->deprecation_warning_printed = true;
    }
    m = m->is_alias_of;
  }
  if ((g_rpc_state & ~m->state_mask) != 0) {
    ustk_jsonrpc_send_error_response_fmt(request, -1,
                                         "Method is allowed in any state in the mask (%x), but current state "
                                         "is (%x)",
                                         m->state_mask, g_rpc_state);
    return;
  }
  m->func(request, params);
}

/* ---- listener ---- */

static void clear_listen_paths(void) {
  memset(&g_rpc_listen_addr_unix, 0, sizeof(g_rpc_listen_addr_unix));
  g_rpc_lock_path[0] = '\0';
}

/* The lock file must be our own regular file: a link or someone else's file planted at the path would
 * let another user decide which file we lock (and, at close, remove). */
static int open_lock_file(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return -errno;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = -errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = -EINVAL;
  } else if (st.st_uid != geteuid()) {
    err = -EPERM;
  }
  if (err != 0) {
    close(fd);
    return err;
  }
  return fd;
}

/* Only a socket left by an earlier run is removed; any other file at the path is not ours to delete. */
static int remove_stale_socket(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(st.st_mode)) {
    USTK_ERRLOG("RPC Unix domain socket path %s exists and is not a socket\n", path);
    return -1;
  }
  return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

static int listen_unix(const char *listen_addr) {
  if (strlen(listen_addr) >= sizeof(g_rpc_listen_addr_unix.sun_path)) {
    USTK_ERRLOG("RPC Listen address Unix socket path too long\n");
    return -1;
  }
  g_rpc_listen_addr_unix.sun_family = AF_UNIX;
  snprintf(g_rpc_listen_addr_unix.sun_path, sizeof(g_rpc_listen_addr_unix.sun_path), "%s", listen_addr);
  snprintf(g_rpc_lock_path, sizeof(g_rpc_lock_path), "%s.lock", listen_addr);

  g_rpc_lock_fd = open_lock_file(g_rpc_lock_path);
  if (g_rpc_lock_fd < 0) {
    USTK_ERRLOG("Cannot open lock file %s: %s\n", g_rpc_lock_path, ustk_strerror(-g_rpc_lock_fd));
    g_rpc_lock_fd = -1;
    clear_listen_paths();
    return -1;
  }
  if (flock(g_rpc_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    USTK_ERRLOG("RPC Unix domain socket path %s in use. Specify another.\n", listen_addr);
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
    clear_listen_paths();
    return -1;
  }

  if (remove_stale_socket(g_rpc_listen_addr_unix.sun_path) == 0) {
    g_jsonrpc_server = ustk_jsonrpc_server_listen(AF_UNIX, 0, (struct sockaddr *)&g_rpc_listen_addr_unix,
                                                  sizeof(g_rpc_listen_addr_unix), ustk_jsonrpc_handler);
  }
  if (g_jsonrpc_server == NULL) {
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
    unlink(g_rpc_lock_path);
    clear_listen_paths();
    USTK_ERRLOG("ustk_jsonrpc_server_listen() failed\n");
    return -1;
  }
  return 0;
}

/* The service has no authentication and its methods write files and close sockets: it never listens
 * where another host could reach it. */
static bool is_loopback(const struct sockaddr *addr) {
  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)addr;
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)addr;
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

static int listen_tcp(const char *listen_addr) {
  struct addrinfo *res = NULL;
  int gai_rc = 0;
  int rc = ustk_jsonrpc_resolve_tcp(listen_addr, AF_UNSPEC, &res, &gai_rc);
  if (rc != 0) {
    if (rc == -ENOMEM) {
      USTK_ERRLOG("Out of memory\n");
    } else if (rc == -EINVAL) {
      USTK_ERRLOG("Invalid listen address '%s'\n", listen_addr);
    } else {
      USTK_ERRLOG("Unable to look up RPC listen address '%s'\n", listen_addr);
    }
    if (res != NULL) freeaddrinfo(res);
    return -1;
  }
  rc = -1;
  if (!is_loopback(res->ai_addr)) {
    USTK_ERRLOG("RPC listen address %s is not a loopback address\n", listen_addr);
  } else {
    g_jsonrpc_server = ustk_jsonrpc_server_listen(res->ai_family, res->ai_protocol, res->ai_addr,
                                                  res->ai_addrlen, ustk_jsonrpc_handler);
    if (g_jsonrpc_server == NULL) {
      USTK_ERRLOG("ustk_jsonrpc_server_listen() failed\n");
    } else {
      rc = 0;
    }
  }
  freeaddrinfo(res);
  return rc;
}

int ustk_rpc_listen(const char *listen_addr) {
  clear_listen_paths();
  if (listen_addr[0] == '/') return listen_unix(listen_addr);
  return listen_tcp(listen_addr);
}

void ustk_rpc_server_poll(void) {
  if (g_jsonrpc_server != NULL) ustk_jsonrpc_server_poll(g_jsonrpc_server);
}

void ustk_rpc_close(void) {
  if (g_jsonrpc_server == NULL) return;
  if (g_rpc_listen_addr_unix.sun_path[0] != '\0') {
    unlink(g_rpc_listen_addr_unix.sun_path);
    memset(&g_rpc_listen_addr_unix, 0, sizeof(g_rpc_listen_addr_unix));
  }
  ustk_jsonrpc_server_shutdown(g_jsonrpc_server);
  g_jsonrpc_server = NULL;
  if (g_rpc_lock_fd != -1) {
    close(g_rpc_lock_fd);
    g_rpc_lock_fd = -1;
  }
  if (g_rpc_lock_path[0] != '\0') {
    unlink(g_rpc_lock_path);
    g_rpc_lock_path[0] = '\0';
  }
}

/* ---- built-in methods ---- */

struct rpc_get_methods_params {
  bool current;
  bool include_aliases;
};

static const struct ustk_json_object_decoder g_rpc_get_methods_decoders[] = {
    {"current", offsetof(struct rpc_get_methods_params, current), ustk_json_decode_bool, true},
    {"include_aliases", offsetof(struct rpc_get_methods_params, include_aliases), ustk_json_decode_bool,
     true},
};

static void rpc_get_methods(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct rpc_get_methods_params req = {false, false};
  if (params != NULL && ustk_json_decode_object(params, g_rpc_get_methods_decoders, 2, &req) != 0) {
    USTK_ERRLOG("ustk_json_decode_object failed\n");
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (struct ustk_rpc_method *m = g_rpc_methods; m != NULL; m = m->next) {
    if (m->is_alias_of != NULL && !req.include_aliases) continue;
    if (req.current && (g_rpc_state & m->state_mask) != g_rpc_state) continue;
    ustk_json_write_string(w, m->name);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void ustk_get_version(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (params != NULL) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS,
                                     "ustk_get_version method requires no parameters");
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "version", "USTK v20.01-pre");
  ustk_json_write_named_object_begin(w, "fields");
  ustk_json_write_named_uint32(w, "major", 20);
  ustk_json_write_named_uint32(w, "minor", 1);
  ustk_json_write_named_uint32(w, "patch", 0);
  ustk_json_write_named_string(w, "suffix", "-pre");
  ustk_json_write_object_end(w);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static const char *const g_log_level_names[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
enum { NUM_LOG_LEVELS = sizeof(g_log_level_names) / sizeof(g_log_level_names[0]) };

static int parse_log_level(const char *name) {
  for (int level = 0; level < NUM_LOG_LEVELS; level++) {
    if (strcasecmp(name, g_log_level_names[level]) == 0) return level;
  }
  return -1;
}

/* The one string member params must hold ({"level": ...}, {"flag": ...}); null once the request has been
 * answered with the decode failure. The caller frees the string. */
static char *decode_name_param(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params,
                               const char *member) {
  char *value = NULL;
  const struct ustk_json_object_decoder decoder = {member, 0, ustk_json_decode_string, false};
  if (params == NULL || ustk_json_decode_object(params, &decoder, 1, &value) != 0) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR,
                                     "ustk_json_decode_object failed");
    free(value);
    return NULL;
  }
  return value;
}

static void answer_true(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_bool(w, true);
  ustk_jsonrpc_end_result(request, w);
}

static void set_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params,
                      void (*setter)(int)) {
  char *name = decode_name_param(request, params, "level");
  if (name == NULL) return;
  int level = parse_log_level(name);
  free(name);
  if (level < 0) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "invalid log level");
    return;
  }
  setter(level);
  answer_true(request);
}

static void get_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params,
                      const char *no_params_msg, int level) {
  if (params != NULL) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, no_params_msg);
    return;
  }
  if (level < 0 || level >= NUM_LOG_LEVELS) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "invalid log level");
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_string(w, g_log_level_names[level]);
  ustk_jsonrpc_end_result(request, w);
}

static void log_set_print_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  set_level(request, params, ustk_log_set_print_level);
}

static void log_get_print_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  get_level(request, params, "log_get_print_level requires no parameters", ustk_log_get_print_level());
}

static void log_set_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  set_level(request, params, ustk_log_set_level);
}

static void log_get_level(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  get_level(request, params, "log_get_level requires no parameters", ustk_log_get_level());
}

/* An unknown flag is refused: answering true would report a change that did not happen. */
static void change_flag(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params,
                        int (*change)(const char *)) {
  char *flag = decode_name_param(request, params, "flag");
  if (flag == NULL) return;
  int rc = change(flag);
  free(flag);
  if (rc != 0) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
    return;
  }
  answer_true(request);
}

static void log_set_flag(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  change_flag(request, params, ustk_log_set_flag);
}

static void log_clear_flag(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  change_flag(request, params, ustk_log_clear_flag);
}

static void log_get_flags(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (params != NULL) {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS,
                                     "log_get_flags requires no parameters");
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  for (struct ustk_log_flag *f = ustk_log_get_first_flag(); f != NULL; f = ustk_log_get_next_flag(f)) {
    ustk_json_write_named_bool(w, f->name, f->enabled);
  }
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

struct builtin_method {
  const char *name;
  ustk_rpc_method_handler func;
};

static const struct builtin_method g_log_methods[] = {
    {"log_set_print_level", log_set_print_level},
    {"log_get_print_level", log_get_print_level},
    {"log_set_level", log_set_level},
    {"log_get_level", log_get_level},
    {"log_set_flag", log_set_flag},
    {"log_clear_flag", log_clear_flag},
    {"log_get_flags", log_get_flags},
};

static const struct builtin_method g_rpc_builtin_methods[] = {
    {"rpc_get_methods", rpc_get_methods},
    {"ustk_get_version", ustk_get_version},
};

/* Old names kept for tools written against them: {method, alias}. */
static const char *const g_builtin_aliases[][2] = {
    {"log_set_print_level", "set_log_print_level"},
    {"log_get_print_level", "get_log_print_level"},
    {"log_set_level", "set_log_level"},
    {"log_get_level", "get_log_level"},
    {"log_set_flag", "set_log_flag"},
    {"log_clear_flag", "clear_log_flag"},
    {"log_get_flags", "get_log_flags"},
    {"rpc_get_methods", "get_rpc_methods"},
    {"ustk_get_version", "get_ustk_version"},
};

/* One constructor per group, each registering its table in order: the registry's order is then fixed by
 * the priorities alone, whatever order a compiler emits constructors of one file in. */
__attribute__((constructor(USTK_RPC_CTOR_LOG_METHODS))) static void register_log_methods(void) {
  for (size_t i = 0; i < sizeof(g_log_methods) / sizeof(g_log_methods[0]); i++) {
    ustk_rpc_register_method(g_log_methods[i].name, g_log_methods[i].func, USTK_RPC_STATE_MASK_ALL);
  }
}

__attribute__((constructor(USTK_RPC_CTOR_RPC_METHODS))) static void register_rpc_methods(void) {
  for (size_t i = 0; i < sizeof(g_rpc_builtin_methods) / sizeof(g_rpc_builtin_methods[0]); i++) {
    ustk_rpc_register_method(g_rpc_builtin_methods[i].name, g_rpc_builtin_methods[i].func,
                             USTK_RPC_STATE_MASK_ALL);
  }
}

__attribute__((constructor(USTK_RPC_CTOR_ALIASES))) static void register_builtin_aliases(void) {
  for (size_t i = 0; i < sizeof(g_builtin_aliases) / sizeof(g_builtin_aliases[0]); i++) {
    ustk_rpc_register_alias_deprecated(g_builtin_aliases[i][0], g_builtin_aliases[i][1]);
  }
}
