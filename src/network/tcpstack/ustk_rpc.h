/* The stack's management methods (statistics, sessions, configuration, tables, tuning, packet capture and
 * two actions), registered at load time in the method registry (rpc.h). Handlers run on the management
 * polling thread (the master core's loop) and read the cores' state without locks; work that must not run
 * there goes to the control thread (ctl_thread.h). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Does nothing; the configuration loader calls it so a static link keeps the methods. */
void rpc_stub_init(void);

/* Sums over the active cores, in the order the methods report: ten TCP counters (tcp_in, tcp_out,
 * xmit_queue_empty, retransmits, no_snd_seg, invalid_tcp_hdr, invalid_tcp_cksum, invalid_tcp_seq,
 * full_peer_win, invalid_payload_len), nine IPv4 (ipv4_out, ipv4_in, no_dmac, invalid_ipv4_cksum,
 * invalid_ipv4_hdr, unknown_l4_pkts, fragments, arp_in, arp_out), four Ethernet (eth_in, eth_out, no_mbuf,
 * unknown_l3_pkts), added into caller-zeroed arrays. spare is not written. */
#define USTK_TCP_STATS_NUM 10
#define USTK_IPV4_STATS_NUM 9
#define USTK_ETH_STATS_NUM 4
void ustk_get_tcpip_stats(uint64_t *tcp, uint64_t *ipv4, uint64_t *eth, uint64_t *spare);

/* Core command of "rpc_debug" "close": closes the socket of the request on the core that runs it. */
#define USTK_DPCMD_DEBUG_CLOSE 1
struct ustk_debug_close_cmd {
  int32_t sockid;
  int32_t result;
};
void ustk_debug_close_cmd(void *arg);

#ifdef __cplusplus
}
#endif
