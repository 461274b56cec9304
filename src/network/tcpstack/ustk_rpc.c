/* The stack's management methods. */
#include "network/tcpstack/ustk_rpc.h"

#include <inttypes.h>
#include <rte_ethdev.h>
#include <rte_malloc.h>
#include <rte_mempool.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/tcpstack/api.h"
#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/ctl_thread.h"
#include "network/tcpstack/dpdk_module.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/pkt_capture.h"
#include "network/tcpstack/rpc.h"
#include "network/tcpstack/tcp_in.h"
#include "network/tcpstack/tcp_stream.h"
#include "network/tcpstack/tcp_zc_buffer.h"

/* Answers JSON-RPC requests that tune, inspect and debug the running stack. A handler first checks
   its params with no_params or decode, which send the error reply themselves, and then writes its
   result between ustk_jsonrpc_begin_result and ustk_jsonrpc_end_result. Statistics and session
   handlers reach the cores' managers straight from the calling thread through active_core. Work
   for the control thread is packed into a ctl_task and passed to hand_over; a task that carries
   the request takes over the duty to answer, so the handler must not touch the request again. The
   registrations at the end tie each handler to its method name. */
#define RPC_LOG(level, ...) ustk_log(level, "ustk_rpc", __LINE__, __func__, __VA_ARGS__)

/* Does no work. A reference to it is enough to make a linker take this object, with the
   registrations below, out of a static archive. */
void rpc_stub_init(void) {}

/* ---- shared helpers ---- */

static void invalid_params(struct ustk_jsonrpc_request *request, bool logs) {
  if (logs) RPC_LOG(USTK_LOG_ERROR, "ustk_json_decode_object failed\n");
  ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
}

/* For methods without params: false (answered) when any were given. */
static bool no_params(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params, bool logs) {
  /* Only the pointer is tested, not the content, so any params value that arrives here is refused,
     whatever it holds. */
  if (params == NULL) return true;
  invalid_params(request, logs);
  return false;
}

/* Null params are refused just like undecodable ones, so a method that uses this cannot be called
   without params, even if its whole table is flagged true as kDumpSession is. After false the
   error reply has been sent: the caller may only release what it holds and return. n has to match
   the table's length. */
static bool decode(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params,
                   const struct ustk_json_object_decoder *decoders, size_t n, void *out, bool logs) {
  if (params != NULL && ustk_json_decode_object(params, decoders, n, out) == 0) return true;
  invalid_params(request, logs);
  return false;
}

static void write_ip(struct ustk_json_write_ctx *w, const char *name, uint32_t ip) {
  const uint8_t *b = (const uint8_t *)&ip;
  ustk_json_write_named_string_fmt(w, name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

static void write_mac(struct ustk_json_write_ctx *w, const char *name, const uint8_t *m) {
  ustk_json_write_named_string_fmt(w, name, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

/* The manager of an active core, or null. */
static struct ustk_manager *active_core(int cpu) {
  if (!CPU_ISSET(cpu, &CONFIG.cpu_mask)) return NULL;
  /* Null as well when the core is in the mask but has no manager at this moment, so callers must
     test the result. The acquire load keeps reads through the pointer from being moved ahead of
     the load of the pointer itself. */
  return __atomic_load_n(&g_ustk[cpu], __ATOMIC_ACQUIRE);
}

/* Queues a control task; answers the hand-over errors itself. */
static bool hand_over(struct ustk_jsonrpc_request *request, struct ctl_task *task) {
  /* Null is accepted so that callers can pass the result of an allocation straight in and leave
     the reply to this function. */
  if (task == NULL) {
    RPC_LOG(USTK_LOG_ERROR, "failed to allocate task\n");
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
    return false;
  }
  if (send_ctl_cmd(task) != 0) {
    /* A task that could not be queued still belongs to this side. It is freed and the request
       answered here, so the caller must do neither after false. */
    free_ctl_task(task);
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "operation failed");
    return false;
  }
  /* From here on the task is out of this thread's hands; callers must not read or change it any
     more. */
  return true;
}

static void answer_int32(struct ustk_jsonrpc_request *request, int32_t v) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_int32(w, v);
  ustk_jsonrpc_end_result(request, w);
}

/* ---- tuning ---- */

struct proc_tun_params {
  uint16_t init_cwnd;
  uint16_t syn_max_retry;
  uint16_t rcv_buf_sz;
  uint16_t snd_buf_sz;
};

static const struct ustk_json_object_decoder kProcTun[] = {
    {"init_cwnd", offsetof(struct proc_tun_params, init_cwnd), ustk_json_decode_uint16, false},
    {"syn_max_retry", offsetof(struct proc_tun_params, syn_max_retry), ustk_json_decode_uint16, false},
    {"rcv_buf_sz", offsetof(struct proc_tun_params, rcv_buf_sz), ustk_json_decode_uint16, false},
    {"snd_buf_sz", offsetof(struct proc_tun_params, snd_buf_sz), ustk_json_decode_uint16, false},
};

static void rpc_proc_tun(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  /* Zero means "leave this setting alone", so a client can change one value by sending 0 for the
     others, and no setting can be asked to become 0 with a plain 0. */
  struct proc_tun_params p = {0, 0, 0, 0};
  if (!decode(request, params, kProcTun, 4, &p, false)) return;
  /* The engine's settings are 8-bit: their low 8 bits are stored. */
  if (p.init_cwnd != 0) tcp_init_cwnd = (uint8_t)p.init_cwnd;
  if (p.syn_max_retry != 0) tcp_max_syn_retry = (uint8_t)p.syn_max_retry;
  if (p.rcv_buf_sz != 0) CONFIG.rcvbuf_size = p.rcv_buf_sz;
  if (p.snd_buf_sz != 0) CONFIG.sndbuf_size = p.snd_buf_sz;
  /* The reply reports what is stored now, not what was asked for. A syn_max_retry of 300 is stored
     as 300 - 256 = 44, and 44 is what the client reads back. */
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_uint32(w, "init_cwnd", tcp_init_cwnd);
  ustk_json_write_named_uint32(w, "syn_max_retry", tcp_max_syn_retry);
  /* The reply keys end in _size while the request keys end in _sz; clients depend on both
     spellings. */
  ustk_json_write_named_uint32(w, "rcv_buf_size", (uint32_t)CONFIG.rcvbuf_size);
  ustk_json_write_named_uint32(w, "snd_buf_size", (uint32_t)CONFIG.sndbuf_size);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

/* ---- hardware statistics ---- */

struct port_params {
  /* Shared by two decoder tables. kPortOnly fills port_id alone, so max_q_number keeps the 0 it
     was initialised with. */
  uint16_t port_id;
  uint16_t max_q_number;
};

static const struct ustk_json_object_decoder kPortOnly[] = {
    {"port_id", offsetof(struct port_params, port_id), ustk_json_decode_uint16, false},
};
static const struct ustk_json_object_decoder kMonitor[] = {
    {"port_id", offsetof(struct port_params, port_id), ustk_json_decode_uint16, false},
    {"max_q_number", offsetof(struct port_params, max_q_number), ustk_json_decode_uint16, false},
};

static void method_failed(struct ustk_jsonrpc_request *request) {
  ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
}

/* prefix lets two methods share the list: rpc_get_hw_stats passes "" and gets "ipackets",
   rpc_monitor_stats passes "driver_" and gets "driver_ipackets". */
static void write_basic_stats(struct ustk_json_write_ctx *w, const struct rte_eth_stats *st, const char *prefix) {
  static const char *const names[] = {"ipackets", "opackets", "ibytes", "obytes",
                                      "imissed",  "ierrors",  "oerrors", "rx_nombuf"};
  /* Paired with names by position, and the loop bound comes from this array: a counter added here
     needs its name at the same place above. */
  const uint64_t values[] = {st->ipackets, st->opackets, st->ibytes,  st->obytes,
                             st->imissed,  st->ierrors,  st->oerrors, st->rx_nombuf};
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
    char name[64];
    snprintf(name, sizeof(name), "%s%s", prefix, names[i]);
    ustk_json_write_named_uint64(w, name, values[i]);
  }
}

static void rpc_get_hw_stats(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct port_params p = {0, 0};
  if (!decode(request, params, kPortOnly, 1, &p, true)) return;
  struct rte_eth_stats st;
  /* The port number comes from the client, so it is checked before the driver is asked. Both
     failures give the same "Method failed" reply. */
  if (!rte_eth_dev_is_valid_port(p.port_id) || rte_eth_stats_get(p.port_id, &st) != 0) {
    method_failed(request);
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  write_basic_stats(w, &st, "");
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

/* Two parallel arrays of n entries: names[i] labels values[i]. After get_xstats has returned 0 the
   caller owns both and must call free_xstats; after -1 there is nothing to free. */
struct xstats {
  int n;
  struct rte_eth_xstat_name *names;
  struct rte_eth_xstat *values;
};

static void free_xstats(struct xstats *x) {
  free(x->names);
  free(x->values);
}

/* The port's extended statistics: 0, or -1 when the driver fails, the count changes or memory is short. */
static int get_xstats(uint16_t port, struct xstats *x) {
  memset(x, 0, sizeof(*x));
  if (!rte_eth_dev_is_valid_port(port)) return -1;
  /* With a null array and size 0 the call only returns how many entries there are, which sizes the
     two arrays below. */
  int n = rte_eth_xstats_get_names(port, NULL, 0);
  if (n < 0) return -1;
  x->n = n;
  /* One spare entry keeps the size above zero. calloc may return null for zero bytes, and a port
     without extended statistics would then look like a shortage of memory. */
  x->names = calloc((size_t)n + 1, sizeof(*x->names));
  x->values = calloc((size_t)n + 1, sizeof(*x->values));
  /* Both fills must return the count learned first. If the set of statistics changed in between,
     names and values would no longer line up, so the result is dropped and the request fails. The
     null tests come first, so the driver never gets a missing array. */
  if (x->names == NULL || x->values == NULL || rte_eth_xstats_get_names(port, x->names, (unsigned)n) != n ||
      rte_eth_xstats_get(port, x->values, (unsigned)n) != n) {
    free_xstats(x);
    return -1;
  }
  return 0;
}

static void rpc_get_hw_xstats(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct port_params p = {0, 0};
  if (!decode(request, params, kPortOnly, 1, &p, true)) return;
  struct xstats x;
  if (get_xstats(p.port_id, &x) != 0) {
    method_failed(request);
    return;
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  for (int i = 0; i < x.n; i++) ustk_json_write_named_uint64(w, x.names[i].name, x.values[i].value);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
  /* The names are handed to the JSON writer by pointer, so they are released only after the result
     has been ended. */
  free_xstats(&x);
}

/* ---- the stack's counters ---- */

void ustk_get_tcpip_stats(uint64_t *tcp, uint64_t *ipv4, uint64_t *eth, uint64_t *spare) {
  (void)spare;
  /* Adds to the caller's arrays and does not clear them, so they must be zeroed beforehand. The
     managers are read without a lock while their cores may be counting, so the totals are a
     snapshot and related counters can be slightly out of step. */
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    const struct ustk_manager *m = active_core(cpu);
    if (m == NULL) continue;
    const struct ustk_net_stats *n = &m->nstat;
    struct tcp_core_stats t;
    memset(&t, 0, sizeof(t));
    /* Copied into a zeroed local, so that a manager without a TCP part adds 0 for these counters
       while its nstat values still count. */
    if (m->tcp != NULL) t = m->tcp->stats;
    /* Counters no layer keeps (arp_in, arp_out) add 0. */
    const uint64_t tcp_v[USTK_TCP_STATS_NUM] = {
        n->tcp_rx,          t.data_segments,   t.xmit_queue_empty, t.retransmits,        t.no_snd_seg,
        n->tcp_rx_hdr_err,  n->tcp_rx_csum_err, t.invalid_tcp_seq, t.window_limited,     t.invalid_payload_len};
    const uint64_t ip_v[USTK_IPV4_STATS_NUM] = {n->tx_ip,          n->rx_ip,           n->tx_arp_miss,
                                                n->rx_ip_csum_err, n->rx_ip_hdr_err,   n->rx_ip_unsupported,
                                                n->rx_ip_frag,     0,                  0};
    const uint64_t eth_v[USTK_ETH_STATS_NUM] = {n->rx_frames, n->tx_frames, n->tx_no_buffer, n->rx_other_types};
    /* Position i means the same counter on every core; the T_ and I_ enums below name these
       positions. */
    for (int i = 0; i < USTK_TCP_STATS_NUM; i++) tcp[i] += tcp_v[i];
    for (int i = 0; i < USTK_IPV4_STATS_NUM; i++) ipv4[i] += ip_v[i];
    for (int i = 0; i < USTK_ETH_STATS_NUM; i++) eth[i] += eth_v[i];
  }
}

/* Positions in tcp_v of ustk_get_tcpip_stats. The order here has to follow that array, or values
   appear under the wrong key. */
enum { T_IN, T_OUT, T_XMIT_EMPTY, T_RTX, T_NO_SEG, T_HDR, T_CKSUM, T_SEQ, T_PEER_WIN, T_PAYLOAD };
/* Positions in ip_v, under the same rule. I_FRAG is summed, but neither statistics reply has a key
   for it. */
enum { I_OUT, I_IN, I_NO_DMAC, I_CKSUM, I_HDR, I_UNKNOWN_L4, I_FRAG, I_ARP_IN, I_ARP_OUT };

struct named_counter {
  const char *name;
  int index;
};

/* The table's order is the order of the keys in the reply, and index picks the counter, so entries
   can be moved without changing what they report. */
static const struct named_counter kTcpKeys[] = {
    {"tcp_in", T_IN},
    {"tcp_out", T_OUT},
    {"invalid_tcp_hdr", T_HDR},
    {"invalid_tcp_cksum", T_CKSUM},
    {"invalid_tcp_seq", T_SEQ},
    {"full_peer_win", T_PEER_WIN},
    {"invalid_payload_len", T_PAYLOAD},
    {"retransmits", T_RTX},
    {"xmit_queue_empty", T_XMIT_EMPTY},
    {"no_snd_seg", T_NO_SEG},
};
static const struct named_counter kIpKeys[] = {
    {"ipv4_out", I_OUT},      {"ipv4_in", I_IN},
    {"no_dmac", I_NO_DMAC},   {"invalid_ipv4_cksum", I_CKSUM},
    {"invalid_ipv4_hdr", I_HDR}, {"unknown_l4_pkts", I_UNKNOWN_L4},
    {"arp_in", I_ARP_IN},     {"arp_out", I_ARP_OUT},
};
/* No index here: the key's position is the counter's position in eth_v. */
static const char *const kEthKeys[USTK_ETH_STATS_NUM] = {"eth_in", "eth_out", "no_mbuf", "unknown_l3_pkts"};
/* The monitoring names of the same counters, in the same order. */
static const char *const kMonTcpKeys[] = {
    "net_tcp_in",          "net_tcp_out",         "net_tcp_invalid_hdr",         "net_tcp_invalid_cksum",
    "net_tcp_invalid_seq", "net_tcp_full_peer_win", "net_tcp_invalid_payload_len", "net_tcp_retransmits",
    "net_tcp_xmit_queue_empty", "net_tcp_no_snd_seg"};
static const char *const kMonIpKeys[] = {"net_ipv4_out",           "net_ipv4_in",          "net_ipv4no_dmac",
                                         "net_ipv4_invalid_cksum", "net_ipv4_invalid_hdr", "net_ipv4_unknown_l4_pkts",
                                         "net_ipv4_arp_in",        "net_ipv4_arp_out"};
static const char *const kMonEthKeys[] = {"net_eth_in", "net_eth_out", "net_eth_no_mbuf", "net_eth_unknown_l3_pkts"};

static void rpc_tcp_stats(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  /* ustk_get_tcpip_stats accumulates into these arrays, so the zero initialisers are needed for
     correct totals. */
  uint64_t tcp[USTK_TCP_STATS_NUM] = {0}, ip[USTK_IPV4_STATS_NUM] = {0}, eth[USTK_ETH_STATS_NUM] = {0};
  ustk_get_tcpip_stats(tcp, ip, eth, NULL);
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_object_begin(w, "tcp");
  for (size_t i = 0; i < sizeof(kTcpKeys) / sizeof(kTcpKeys[0]); i++) {
    ustk_json_write_named_uint64(w, kTcpKeys[i].name, tcp[kTcpKeys[i].index]);
  }
  ustk_json_write_object_end(w);
  ustk_json_write_named_object_begin(w, "ipv4");
  for (size_t i = 0; i < sizeof(kIpKeys) / sizeof(kIpKeys[0]); i++) {
    ustk_json_write_named_uint64(w, kIpKeys[i].name, ip[kIpKeys[i].index]);
  }
  ustk_json_write_object_end(w);
  ustk_json_write_named_object_begin(w, "eth");
  for (int i = 0; i < USTK_ETH_STATS_NUM; i++) ustk_json_write_named_uint64(w, kEthKeys[i], eth[i]);
  ustk_json_write_object_end(w);
  ustk_json_write_named_object_begin(w, "debug statistics");
  /* Always written as 0; the key keeps its place in the reply but no counter stands behind it. */
  ustk_json_write_named_uint32(w, "nr delay freed sessions", 0);
  ustk_json_write_object_end(w);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void write_heap_stats(struct ustk_json_write_ctx *w, int socket, const char *prefix) {
  struct rte_malloc_socket_stats st;
  /* The result of the query is ignored, so the struct is zeroed first: a query that fails without
     filling it is reported as zeros and not as stack garbage. */
  memset(&st, 0, sizeof(st));
  (void)rte_malloc_get_socket_stats(socket, &st);
  char name[64];
  /* The socket number is part of the key: socket 1 with prefix "mem_" gives
     "mem_total_sz_numa[1]". That keeps keys apart when rpc_monitor_stats writes several sockets
     into one flat object. */
  snprintf(name, sizeof(name), "%stotal_sz_numa[%d]", prefix, socket);
  ustk_json_write_named_uint64(w, name, st.heap_totalsz_bytes);
  snprintf(name, sizeof(name), "%salloc_sz_numa[%d]", prefix, socket);
  ustk_json_write_named_uint64(w, name, st.heap_allocsz_bytes);
  snprintf(name, sizeof(name), "%sfree_sz_numa[%d]", prefix, socket);
  ustk_json_write_named_uint64(w, name, st.heap_freesz_bytes);
  snprintf(name, sizeof(name), "%salloc_cnt_numa[%d]", prefix, socket);
  ustk_json_write_named_uint32(w, name, st.alloc_count);
  snprintf(name, sizeof(name), "%sfree_cnt_numa[%d]", prefix, socket);
  ustk_json_write_named_uint32(w, name, st.free_count);
}

static void rpc_monitor_stats(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct port_params p = {0, 0};
  if (!decode(request, params, kMonitor, 2, &p, true)) return;
  struct rte_eth_stats st;
  struct xstats x;
  /* get_xstats comes last because it alone allocates: if any part of this test fails, there is
     nothing to free on the error path. */
  if (!rte_eth_dev_is_valid_port(p.port_id) || rte_eth_stats_get(p.port_id, &st) != 0 ||
      get_xstats(p.port_id, &x) != 0) {
    method_failed(request);
    return;
  }
  uint64_t tcp[USTK_TCP_STATS_NUM] = {0}, ip[USTK_IPV4_STATS_NUM] = {0}, eth[USTK_ETH_STATS_NUM] = {0};
  ustk_get_tcpip_stats(tcp, ip, eth, NULL);
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  for (int i = 0; i < USTK_TCP_STATS_NUM; i++) ustk_json_write_named_uint64(w, kMonTcpKeys[i], tcp[i]);
  /* Gives the counter position for each entry of kMonIpKeys, in that table's order. It jumps from
     I_UNKNOWN_L4 (5) to I_ARP_IN (7), which leaves out I_FRAG (6); the two lists must be changed
     together. */
  static const int ip_order[] = {I_OUT, I_IN, I_NO_DMAC, I_CKSUM, I_HDR, I_UNKNOWN_L4, I_ARP_IN, I_ARP_OUT};
  for (int i = 0; i < 8; i++) ustk_json_write_named_uint64(w, kMonIpKeys[i], ip[ip_order[i]]);
  for (int i = 0; i < USTK_ETH_STATS_NUM; i++) ustk_json_write_named_uint64(w, kMonEthKeys[i], eth[i]);
  ustk_json_write_named_uint32(w, "net_nr delay freed sessions", 0);
  write_basic_stats(w, &st, "driver_");
  int rx_q = 0, tx_q = 0;
  for (int i = 0; i < x.n; i++) {
    const char *n = x.names[i].name;
    /* Caps the per-queue entries by counting matches, not by reading the queue number in the name:
       three entries are allowed per queue here and two for tx_q below. With max_q_number 2, the
       first 6 rx_q entries and the first 4 tx_q entries pass and the rest are skipped; with 0 none
       pass. The counter moves only when the prefix matches, so other names are never dropped. */
    if (strncmp(n, "rx_q", 4) == 0 && rx_q++ >= 3 * p.max_q_number) continue;
    if (strncmp(n, "tx_q", 4) == 0 && tx_q++ >= 2 * p.max_q_number) continue;
    char name[64];
    /* The prefix takes 7 of the 63 usable characters, so a driver name is cut after 56. */
    snprintf(name, sizeof(name), "driver_%s", n);
    ustk_json_write_named_uint64(w, name, x.values[i].value);
  }
  for (unsigned s = 0; s < rte_socket_count(); s++) write_heap_stats(w, (int)s, "mem_");
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
  free_xstats(&x);
}

static void rpc_get_mem_stats(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  /* One object per socket in an array, so unlike the monitoring reply the keys carry no prefix. */
  for (unsigned s = 0; s < rte_socket_count(); s++) {
    ustk_json_write_object_begin(w);
    write_heap_stats(w, (int)s, "");
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void rpc_get_flow_cnt(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, false)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    const struct ustk_manager *m = active_core(cpu);
    if (m == NULL) continue;
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, "flow cnt", m->flow_cnt);
    /* The configured limit, repeated unchanged in every core's object next to that core's own
       count. */
    ustk_json_write_named_int32(w, "max flow", CONFIG.max_concurrency);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

/* ---- sessions ---- */

struct dump_session_params {
  /* Negative selects all sessions in short form; zero or more selects the one stream with that id
     and adds its details. */
  int32_t session_id;
  int32_t level;
};

static const struct ustk_json_object_decoder kDumpSession[] = {
    {"session_id", offsetof(struct dump_session_params, session_id), ustk_json_decode_int32, true},
    {"level", offsetof(struct dump_session_params, level), ustk_json_decode_int32, true},
};

/* State handed through the flow-table walk to dump_one_session. cpu is the core whose table is
   being walked, which is needed to read that core's segment and buffer pools. */
struct dump_walk {
  struct ustk_json_write_ctx *w;
  int32_t session_id;
  int cpu;
};

static uint32_t pool_free(const struct rte_mempool *mp) {
  /* A pool that does not exist reads as 0, the same as one that is used up. */
  return mp != NULL ? rte_mempool_avail_count(mp) : 0;
}

/* q is taken from s->rcvvar, and s->rcvvar is read again below for the window, so it must be
   called only for a stream whose rcvvar is set. The free segment count describes the whole core
   and not this stream. */
static void write_recv_socket(struct ustk_json_write_ctx *w, const struct tcp_stream *s,
                              const struct zsock_rcv_queue *q, int cpu) {
  ustk_json_write_named_object_begin(w, "RecvSocket");
  ustk_json_write_named_uint64(w, "queue drop seq err", q->stats.drop_seq_err);
  ustk_json_write_named_uint64(w, "queue drop no seg", q->stats.drop_no_seg);
  ustk_json_write_named_uint64(w, "queue drop no mem", q->stats.drop_no_mem);
  ustk_json_write_named_uint64(w, "queue ooo", q->stats.queue_ooo);
  ustk_json_write_named_uint64(w, "fast retransmission", s->cnt.fast_retrans);
  ustk_json_write_named_uint64(w, "invalid ack", s->cnt.invalid_ack);
  ustk_json_write_named_uint64(w, "free rcv seg", pool_free(pktmbuf_rx_rcv_seg_pool[cpu]));
  ustk_json_write_named_uint64(w, "paws", s->cnt.paws);
  ustk_json_write_named_uint64(w, "no timestamp", s->cnt.no_timestamp);
  ustk_json_write_named_uint64(w, "shrink ooo", q->stats.shrink_ooo);
  ustk_json_write_named_uint64(w, "rcv wnd", s->rcvvar->rcv_wnd);
  ustk_json_write_named_uint64(w, "queue drop dup_pkts", q->stats.drop_dup_pkts);
  ustk_json_write_object_end(w);
}

static void write_send_socket(struct ustk_json_write_ctx *w, const struct tcp_stream *s,
                              const struct zsock_snd_queue *q, int cpu) {
  ustk_json_write_named_object_begin(w, "SendSocket");
  ustk_json_write_named_uint64(w, "tx queue snd seg error", q->stats.tx_snd_seg_error);
  ustk_json_write_named_uint64(w, "tx queue snd data pool no nbuf", q->stats.tx_no_nbuf);
  /* Goes through int64_t so that a negative queue number is sign-extended: -1 appears as
     18446744073709551615, not as 4294967295. */
  ustk_json_write_named_uint64(w, "tx queue hash", (uint64_t)(int64_t)s->tx_queue);
  ustk_json_write_named_uint64(w, "tx split snd seg", q->stats.tx_split_snd_seg);
  ustk_json_write_named_uint64(w, "tx split rtx seg", q->stats.tx_split_rtx_seg);
  ustk_json_write_named_uint64(w, "tx no send window", q->stats.tx_no_send_window);
  ustk_json_write_named_uint64(w, "tx from backlog queue", q->stats.tx_from_backlog);
  ustk_json_write_named_uint64(w, "tx oustanding", q->stats.tx_outstanding);
  ustk_json_write_named_uint64(w, "tx ring empty", q->stats.tx_ring_empty);
  ustk_json_write_named_uint64(w, "tx length error", q->stats.tx_length_error);
  /* The core's own pools: a closing stream may be handing its queue back meanwhile. */
  ustk_json_write_named_uint32(w, "tx free mbufs", pool_free(pktmbuf_tx_data_pool[cpu]));
  ustk_json_write_named_uint32(w, "tx free snd seg", pool_free(pktmbuf_tx_snd_seg_pool[cpu]));
  ustk_json_write_named_uint32(w, "tx snd queue len", (uint32_t)q->sndq_len);
  ustk_json_write_named_uint32(w, "tx rtx queue len", (uint32_t)q->rtxq_len);
  ustk_json_write_named_uint32(w, "tx snd buf size", q->size);
  ustk_json_write_object_end(w);
}

static void dump_one_session(void *value, void *user_data) {
  /* Called once per stream in a core's flow table. It writes one complete object into the array
     rpc_dump_session has opened, or nothing for a stream that was not asked for. */
  const struct tcp_stream *s = value;
  struct dump_walk *walk = user_data;
  struct ustk_json_write_ctx *w = walk->w;
  /* The sign is tested before the cast, since -1 cast to uint32_t would be compared as 4294967295. */
  if (walk->session_id >= 0 && s->id != (uint32_t)walk->session_id) return;
  ustk_json_write_object_begin(w);
  /* Splits the id into its top 8 bits and its low 24 bits: 0x03000010 prints as "3:16". The
     session_id parameter takes the unsplit number, here 50331664. */
  ustk_json_write_named_string_fmt(w, "session id", "%u:%u", s->id >> 24, s->id & 0xFFFFFFU);
  write_ip(w, "saddr", s->saddr);
  write_ip(w, "daddr", s->daddr);
  /* Ports are kept in network byte order in the stream and swapped for display; write_ip above
     needs no swap because it prints byte by byte. */
  ustk_json_write_named_uint32(w, "sport", rte_be_to_cpu_16(s->sport));
  ustk_json_write_named_uint32(w, "dport", rte_be_to_cpu_16(s->dport));
  ustk_json_write_named_string(w, "state", TCPStateToString(s));
  if (walk->session_id >= 0) {
    const struct tcp_rcv_vars *rv = s->rcvvar;
    const struct tcp_snd_vars *sv = s->sndvar;
    /* Either part, or the queue in it, may be absent. Such a stream still gets its details: the
       queue's own object is left out and the plain keys below are written as 0, so clients find
       them in every detailed entry. */
    const struct zsock_rcv_queue *rq = rv != NULL ? rv->rcvq : NULL;
    const struct zsock_snd_queue *sq = sv != NULL ? sv->sndq : NULL;
    if (rq != NULL) write_recv_socket(w, s, rq, walk->cpu);
    if (sq != NULL) write_send_socket(w, s, sq, walk->cpu);
    ustk_json_write_named_uint64(w, "Recv-Q", rq != NULL ? rq->merged_len : 0);
    ustk_json_write_named_uint64(w, "Recv-Total-Q", rq != NULL ? rq->total_len : 0);
    /* Bytes waiting to be sent plus bytes waiting for retransmission. The first length is widened
       before the addition, so the sum is not formed in a narrower type. */
    ustk_json_write_named_uint64(w, "Send-Q", sq != NULL ? (uint64_t)((int64_t)sq->sndq_len + sq->rtxq_len) : 0);
    ustk_json_write_named_uint32(w, "snd_nxt", s->snd_nxt);
    ustk_json_write_named_uint32(w, "rcv_nxt", s->rcv_nxt);
    ustk_json_write_named_string_fmt(w, "wscale", "%d,%d", sv != NULL ? sv->wscale_mine : 0,
                                     sv != NULL ? sv->wscale_peer : 0);
    ustk_json_write_named_uint32(w, "rto", sv != NULL ? sv->rto : 0);
    ustk_json_write_named_uint32(w, "mss", sv != NULL ? sv->mss : 0);
    ustk_json_write_named_uint32(w, "cwnd", sv != NULL ? sv->cwnd : 0);
    ustk_json_write_named_uint32(w, "ssthresh", sv != NULL ? sv->ssthresh : 0);
    /* This and the following per-stream counters are reported with their low 32 bits only, so a
       reader must expect them to wrap to 0 after 4294967295. */
    ustk_json_write_named_uint32(w, "tcp_in", (uint32_t)s->cnt.tcp_in);
    ustk_json_write_named_uint32(w, "tcp_out", (uint32_t)s->cnt.tcp_out);
    ustk_json_write_named_uint32(w, "invalid_tcp_seq", (uint32_t)s->cnt.invalid_tcp_seq);
    ustk_json_write_named_uint32(w, "invalid_payload_len", (uint32_t)s->cnt.invalid_payload_len);
    ustk_json_write_named_uint32(w, "full_peer_win", (uint32_t)s->cnt.full_peer_win);
    ustk_json_write_named_uint32(w, "xmit_queue_empty", (uint32_t)s->cnt.xmit_queue_empty);
    ustk_json_write_named_uint32(w, "no_snd_seg", (uint32_t)s->cnt.no_snd_seg);
    ustk_json_write_named_uint32(w, "retransmits", (uint32_t)s->cnt.retransmits);
  }
  ustk_json_write_object_end(w);
}

static void rpc_dump_session(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  /* Preset to "all sessions", which is what remains when the client sends an object without
     session_id. */
  struct dump_session_params p = {-1, 0};
  if (!decode(request, params, kDumpSession, 2, &p, false)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    struct ustk_manager *m = active_core(cpu);
    if (m == NULL) continue;
    /* A fresh walk per core, as cpu differs; the writer is shared, so all cores add to one array.
       When no stream matches, the reply is an empty array and not an error. */
    struct dump_walk walk = {w, p.session_id, cpu};
    (void)phtcp_flow_for_each(m->tcp_flow_table, dump_one_session, &walk);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

struct log_stream_params {
  uint32_t id;
  bool enable;
};

static const struct ustk_json_object_decoder kLogStream[] = {
    {"id", offsetof(struct log_stream_params, id), ustk_json_decode_uint32, false},
    {"enable", offsetof(struct log_stream_params, enable), ustk_json_decode_bool, false},
};

/* What mark_stream looks for and what it stores on a match; it is only read during the walk, so
   one copy serves all cores. */
struct log_mark_walk {
  uint32_t id;
  uint8_t mark;
};

static void mark_stream(void *value, void *user_data) {
  struct tcp_stream *s = value;
  const struct log_mark_walk *walk = user_data;
  /* The walk does not stop at a match, so every stream with this id on any active core is marked. */
  if (s->id == walk->id) s->log_mark = walk->mark;
}

static void rpc_log_stream(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct log_stream_params p = {0, false};
  if (!decode(request, params, kLogStream, 2, &p, true)) return;
  /* The stored mark is the inverse of the parameter: enable true writes 0, enable false writes 1. */
  struct log_mark_walk walk = {p.id, p.enable ? 0 : 1};
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    struct ustk_manager *m = active_core(cpu);
    if (m != NULL) (void)phtcp_flow_for_each(m->tcp_flow_table, mark_stream, &walk);
  }
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  /* Says only that the tables were walked; the answer is true as well when no stream had the given
     id. */
  ustk_json_write_bool(w, true);
  ustk_jsonrpc_end_result(request, w);
}

/* ---- configuration and tables ---- */

static void rpc_ifconfig(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  for (int i = 0; i < CONFIG.eths_num; i++) {
    const struct eth_entry *e = &CONFIG.eths[i];
    ustk_json_write_object_begin(w);
    ustk_json_write_named_string(w, "name", e->name);
    ustk_json_write_named_uint32(w, "ifidx", (uint32_t)e->ifindex);
    /* Taken from the global configuration, so every interface shows the same value. */
    ustk_json_write_named_uint32(w, "mtu", (uint32_t)CONFIG.mtu);
    write_mac(w, "hwaddr", e->haddr);
    write_ip(w, "netmask", e->netmask);
    write_ip(w, "ipaddr", e->ip_addr);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void rpc_dump_global_config(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_object_begin(w);
  ustk_json_write_named_uint32(w, "ustk core number", (uint32_t)CONFIG.num_cores);
  ustk_json_write_named_array_begin(w, "cpus");
  for (int cpu = 0; cpu < USTK_MAX_CPUS; cpu++) {
    /* Lists the cores set in the mask, whether or not a manager is running there. active_core
       applies the same mask test before it looks for a manager. */
    if (CPU_ISSET(cpu, &CONFIG.cpu_mask)) ustk_json_write_uint32(w, (uint32_t)cpu);
  }
  ustk_json_write_array_end(w);
  ustk_json_write_named_uint32(w, "max flows", (uint32_t)CONFIG.max_concurrency);
  ustk_json_write_named_uint32(w, "tcp wait time", (uint32_t)CONFIG.tcp_timewait);
  ustk_json_write_named_uint32(w, "tcp timeout", (uint32_t)CONFIG.tcp_timeout);
  ustk_json_write_named_uint32(w, "snd buf size", (uint32_t)CONFIG.sndbuf_size);
  ustk_json_write_named_uint32(w, "rcv buf size", (uint32_t)CONFIG.rcvbuf_size);
  ustk_json_write_named_string(w, "rpc address", CONFIG.rpc_addr);
  ustk_json_write_named_uint32(w, "rpc core", (uint32_t)CONFIG.rpc_cpu);
  /* The three file names may be unset; their keys are then missing from the reply, so clients must
     treat them as optional. */
  if (CONFIG.route_file != NULL) ustk_json_write_named_string(w, "route configuraion file", CONFIG.route_file);
  if (CONFIG.arp_file != NULL) ustk_json_write_named_string(w, "arp configuraion file", CONFIG.arp_file);
  if (CONFIG.port_file != NULL) ustk_json_write_named_string(w, "port configuraion file", CONFIG.port_file);
  ustk_json_write_named_uint32(w, "number of rx mbufs pool size", (uint32_t)CONFIG.rxmbuf_pool_size);
  ustk_json_write_named_uint32(w, "number of tx mbufs pool size", (uint32_t)CONFIG.txmbuf_pool_size);
  ustk_json_write_named_uint32(w, "snd seg number", (uint32_t)CONFIG.sock_snd_seg);
  ustk_json_write_named_uint32(w, "rcv seg number", (uint32_t)CONFIG.sock_rcv_seg);
  ustk_json_write_named_uint32(w, "sock tx ring size", (uint32_t)CONFIG.sock_tx_ring_size);
  ustk_json_write_named_uint32(w, "sock rx ring size", (uint32_t)CONFIG.sock_rx_ring_size);
  ustk_json_write_named_uint32(w, "number of driver descriptor", (uint32_t)CONFIG.nb_descs);
  ustk_json_write_named_uint32(w, "number of driver tx mbufs", (uint32_t)CONFIG.nb_tx_mbufs);
  ustk_json_write_object_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void rpc_dump_route_table(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  /* The null test is part of the loop condition, so a missing table gives an empty array even if
     the count is not zero. */
  for (int i = 0; CONFIG.rtable != NULL && i < CONFIG.routes_num; i++) {
    const struct route_entry *r = &CONFIG.rtable[i];
    ustk_json_write_object_begin(w);
    /* The position in the table, which is the only thing that tells two otherwise equal routes
       apart in the reply. */
    ustk_json_write_named_uint32(w, "location", (uint32_t)i);
    write_ip(w, "destination", r->daddr);
    write_ip(w, "getway", r->gateway);
    write_ip(w, "source", r->src_ip);
    write_ip(w, "netmask", r->mask);
    ustk_json_write_named_uint32(w, "out_if", (uint32_t)r->nif);
    ustk_json_write_named_uint32(w, "prefix", (uint32_t)r->prefix);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

static void rpc_dump_arp_table(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_array_begin(w);
  /* Cores append learned entries; an entry is complete before the count covers it. */
  int n = __atomic_load_n(&CONFIG.arp_num, __ATOMIC_ACQUIRE);
  /* n is read once, ahead of the loop. Entries added while the reply is being written lie beyond
     it and show up in the next call. */
  for (int i = 0; CONFIG.arp_table != NULL && i < n; i++) {
    const struct arp_entry *a = &CONFIG.arp_table[i];
    const uint8_t *b = (const uint8_t *)&a->ip;
    ustk_json_write_object_begin(w);
    ustk_json_write_named_string_fmt(w, "ip", "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    write_mac(w, "hwaddr", a->haddr);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

/* ---- control-thread methods ---- */

static void queue_task(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params, int type) {
  /* Common path of the methods whose reply comes from the control thread. The request travels in
     the task, so after a successful hand-over nothing may be written to it here; if queuing fails,
     hand_over has answered already. */
  if (!no_params(request, params, true)) return;
  (void)hand_over(request, alloc_and_init_ctl_task(type, request));
}

static void rpc_get_cpu_usage(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  queue_task(request, params, CTL_TASK_CPU_USAGE);
}

static void rpc_echo(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  queue_task(request, params, CTL_TASK_ECHO);
}

static void rpc_dump_neigh(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  queue_task(request, params, CTL_TASK_DUMP_NEIGH);
}

static void rpc_sync_arp(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, true)) return;
  /* The task writes no answer: the request is answered here, and the task carries none. */
  if (hand_over(request, alloc_and_init_ctl_task(CTL_TASK_SYNC_ARP, NULL))) {
    struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
    /* 0 confirms that the task was queued, not that the synchronisation has run or succeeded.
       Answering is allowed after the hand-over only because this task was created without the
       request. */
    ustk_json_write_uint32(w, 0);
    ustk_jsonrpc_end_result(request, w);
  }
}

/* ---- packet capture ---- */

struct pcap_create_params {
  /* The three strings are allocated during decoding and released by rpc_pcap_create on every path;
     whatever has to outlive the request must be copied. */
  char *capture_point;
  char *file;
  uint32_t count;
  uint32_t src;
  uint32_t dst;
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t cpu;
  char *bpf_str;
};

/* Only bpf_str is flagged true. The code below matches that: bpf_str is tested for null, while
   capture_point and file are used directly once decoding has succeeded. */
static const struct ustk_json_object_decoder kPcapCreate[] = {
    {"capture_point", offsetof(struct pcap_create_params, capture_point), ustk_json_decode_string, false},
    {"file", offsetof(struct pcap_create_params, file), ustk_json_decode_string, false},
    {"count", offsetof(struct pcap_create_params, count), ustk_json_decode_uint32, false},
    {"src", offsetof(struct pcap_create_params, src), ustk_json_decode_uint32, false},
    {"dst", offsetof(struct pcap_create_params, dst), ustk_json_decode_uint32, false},
    {"src_port", offsetof(struct pcap_create_params, src_port), ustk_json_decode_uint16, false},
    {"dst_port", offsetof(struct pcap_create_params, dst_port), ustk_json_decode_uint16, false},
    {"cpu", offsetof(struct pcap_create_params, cpu), ustk_json_decode_uint32, false},
    {"bpf_str", offsetof(struct pcap_create_params, bpf_str), ustk_json_decode_string, true},
};

static void pcap_create(struct ustk_jsonrpc_request *request, const struct pcap_create_params *p) {
  /* Turns decoded parameters into a control task. Each way out answers the request exactly once or
     leaves the answer to the queued task. It only borrows the strings in p. */
  uint32_t point;
  /* The names are compared exactly, including case. An unknown one is refused before a task is
     allocated, so that path has nothing to free. */
  if (strcmp(p->capture_point, "PKT_CAPTURE_DRIVER_TX") == 0) {
    point = PKT_CAPTURE_DRIVER_TX;
  } else if (strcmp(p->capture_point, "PKT_CAPTURE_DRIVER_RX") == 0) {
    point = PKT_CAPTURE_DRIVER_RX;
  } else {
    ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INVALID_PARAMS, "Unsupported capture point");
    return;
  }
  RPC_LOG(USTK_LOG_NOTICE, "create pcap session at:%s, file:%s, count:%d (%s)\n", p->capture_point, p->file,
          (int)p->count, p->count != 0 ? "enabled" : "disabled");
  /* The null case is handled here and not left to the call at the end, because the payload is
     filled in first. */
  struct ctl_task *task = alloc_and_init_ctl_task(CTL_TASK_PCAP_CREATE, request);
  if (task == NULL) {
    (void)hand_over(request, NULL);
    return;
  }
  struct ctl_pcap_request *c = ctl_task_payload(task);
  c->capture_point = point;
  c->filter.src = p->src;
  c->filter.dst = p->dst;
  /* The filter takes ports in network byte order, while the client sends them as plain numbers.
     src and dst are copied as they come, so the client has to supply addresses already in the byte
     order the filter uses. */
  c->filter.sport = rte_cpu_to_be_16(p->src_port);
  c->filter.dport = rte_cpu_to_be_16(p->dst_port);
  /* Always set, but not part of the filter_on test below. */
  c->filter.proto = 6;
  /* The filter is switched on as soon as one address or port is given; a 0 stands for "not given".
     With only dst_port 80 set it is on, with all four at 0 it is off. limit_on follows the same
     idea: a count of 0 means no limit. */
  c->filter.filter_on = p->src != 0 || p->dst != 0 || p->src_port != 0 || p->dst_port != 0;
  c->filter.limit_on = p->count != 0;
  c->filter.limit = p->count;
  /* Sent unsigned but stored signed, so a client that sends 4294967295 gets -1 in the task. */
  c->cpu = (int32_t)p->cpu;
  /* A path too long for the fixed buffer in the payload is cut, not refused. */
  snprintf(c->file, sizeof(c->file), "%s", p->file);
  if (p->bpf_str != NULL) {
    /* The task can still be waiting when rpc_pcap_create frees the decoded string, so it needs its
       own copy. */
    c->bpf = strdup(p->bpf_str);
    if (c->bpf == NULL) {
      /* The task was never queued, so it is still ours to free, and the request is still ours to
         answer. */
      free_ctl_task(task);
      ustk_jsonrpc_send_error_response(request, USTK_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
      return;
    }
  }
  /* Views the addresses as bytes in memory order for the log line, the same way write_ip does. */
  const uint8_t *s = (const uint8_t *)&p->src, *d = (const uint8_t *)&p->dst;
  RPC_LOG(USTK_LOG_NOTICE, "set pdump%u.%u.%u.%u->%u.%u.%u.%u srcport=%d dport=%d count=%lu\n", s[0], s[1], s[2],
          s[3], d[0], d[1], d[2], d[3], p->src_port, p->dst_port, (unsigned long)p->count);
  (void)hand_over(request, task);
}

static void rpc_pcap_create(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct pcap_create_params p;
  /* Zeroed before decoding so that the three free calls below get null for strings that were never
     filled, also when decoding stops half-way. */
  memset(&p, 0, sizeof(p));
  if (decode(request, params, kPcapCreate, sizeof(kPcapCreate) / sizeof(kPcapCreate[0]), &p, false)) {
    pcap_create(request, &p);
  }
  /* Runs after success and failure alike. A queued task is not affected, since pcap_create copied
     what it needs. */
  free(p.capture_point);
  free(p.file);
  free(p.bpf_str);
}

struct pcap_destroy_params {
  uint32_t session_id;
};
static const struct ustk_json_object_decoder kPcapDestroy[] = {
    {"session_id", offsetof(struct pcap_destroy_params, session_id), ustk_json_decode_uint32, false},
};

static void rpc_pcap_destroy(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct pcap_destroy_params p = {0};
  if (!decode(request, params, kPcapDestroy, 1, &p, false)) return;
  RPC_LOG(USTK_LOG_NOTICE, "destroy pcap session %u\n", p.session_id);
  /* Done on the calling thread and not through a control task, unlike creation. Its return value
     is the reply, so a failure reaches the client as a number in a normal result and not as a
     JSON-RPC error. */
  answer_int32(request, destroy_pcap_session((int)p.session_id));
}

static void rpc_pcap_list_caps(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, false)) return;
  RPC_LOG(USTK_LOG_NOTICE, "list pcap point\n");
  /* The request is passed on and not used again here; the reply is left to the function called. */
  list_all_caps(request);
}

static void rpc_pcap_list_sessions(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  if (!no_params(request, params, false)) return;
  RPC_LOG(USTK_LOG_NOTICE, "list pcap sessions\n");
  list_all_sessions(request);
}

/* ---- actions ---- */

struct debug_params {
  char *cmd;
  /* For "close" this is the core number, and arg is the socket id on that core. */
  uint32_t ctx;
  int32_t arg;
};
static const struct ustk_json_object_decoder kDebug[] = {
    {"cmd", offsetof(struct debug_params, cmd), ustk_json_decode_string, false},
    {"ctx", offsetof(struct debug_params, ctx), ustk_json_decode_uint32, false},
    {"arg", offsetof(struct debug_params, arg), ustk_json_decode_int32, false},
};

/* Must run on the thread of the core that owns the socket, because the context is built from the
   current core. arg is the caller's struct and receives the result, so it has to stay valid until
   this returns. */
void ustk_debug_close_cmd(void *arg) {
  struct ustk_debug_close_cmd *c = arg;
  struct ustk_context mctx;
  memset(&mctx, 0, sizeof(mctx));
  mctx.cpu = ustk_current_core();
  c->result = ustk_close(&mctx, c->sockid);
}

/* A socket is closed only by the thread of the core that owns it: directly when that is this thread, else
 * through that core's mailbox, which the control thread waits on. */
static void debug_close(struct ustk_jsonrpc_request *request, uint32_t cpu, int32_t sockid) {
  /* The range is tested on the unsigned value first: 4294967295 is refused here and never reaches
     the cast, where it would turn into -1. A core that is not running cannot serve its mailbox, so
     the answer is -1 at once. */
  if (cpu >= USTK_MAX_CPUS || ustk_cpu_running((int)cpu) != 1) {
    answer_int32(request, -1);
    return;
  }
  if (ustk_current_core() == (int)cpu) {
    /* The result starts at -1, so it reads as a failure until the close has stored its own value. */
    struct ustk_debug_close_cmd c = {sockid, -1};
    ustk_debug_close_cmd(&c);
    answer_int32(request, c.result);
    return;
  }
  struct ctl_task *task = alloc_and_init_ctl_task(CTL_TASK_DEBUG_CLOSE, request);
  /* The payload is filled only if there is a task; the null case falls through to hand_over, which
     sends the "no memory" reply. */
  if (task != NULL) {
    task->payload.cpu = (int32_t)cpu;
    task->payload.sockid = sockid;
  }
  (void)hand_over(request, task);
}

static void rpc_debug(struct ustk_jsonrpc_request *request, const struct ustk_json_val *params) {
  struct debug_params p;
  /* Makes the final free valid when decoding fails before cmd is set. */
  memset(&p, 0, sizeof(p));
  if (decode(request, params, kDebug, 3, &p, false)) {
    RPC_LOG(USTK_LOG_NOTICE, "debug req:%s\n", p.cmd);
    /* debug_close gets only the two numbers, never the command string, so the string can be freed
       below even while a queued close is still pending. */
    if (strcmp(p.cmd, "close") == 0) {
      debug_close(request, p.ctx, p.arg);
    } else {
      /* An unknown command gets a normal result of -1, the same value as a close on a core that is
         not running, so a client cannot tell the two apart by the reply. */
      answer_int32(request, -1);
    }
  }
  free(p.cmd);
}

/* ---- registration, in the order rpc_get_methods lists them back to front ---- */

USTK_RPC_REGISTER("rpc_proc_tun", rpc_proc_tun, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_get_hw_stats", rpc_get_hw_stats, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_ifconfig", rpc_ifconfig, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_get_hw_xstats", rpc_get_hw_xstats, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_tcp_stats", rpc_tcp_stats, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_dump_session", rpc_dump_session, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_dump_global_config", rpc_dump_global_config, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_dump_route_table", rpc_dump_route_table, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_dump_arp_table", rpc_dump_arp_table, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_get_cpu_usage", rpc_get_cpu_usage, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_log_stream", rpc_log_stream, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_echo", rpc_echo, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_sync_arp", rpc_sync_arp, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_get_mem_stats", rpc_get_mem_stats, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_dump_neigh", rpc_dump_neigh, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_pcap_create", rpc_pcap_create, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_pcap_destroy", rpc_pcap_destroy, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_pcap_list_caps", rpc_pcap_list_caps, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_pcap_list_sessions", rpc_pcap_list_sessions, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_debug", rpc_debug, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_get_flow_cnt", rpc_get_flow_cnt, USTK_RPC_STATE_MASK_ALL)
USTK_RPC_REGISTER("rpc_monitor_stats", rpc_monitor_stats, USTK_RPC_STATE_MASK_ALL)
