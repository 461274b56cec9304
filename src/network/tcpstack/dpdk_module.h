/* Device set-up: the I/O module's load step. Creates every packet pool of the stack, configures and starts
 * each active DPDK port with its queues, offloads, MTU and RSS, installs the flow rules that tie local TCP
 * port ranges to cores, and waits for the links.
 *
 * Threading: dpdk_load_module runs once, from ustk_init, before any core context exists; it writes CONFIG
 * (num_queues, mtu, the layout) and the tables below, which the cores only read afterwards. Each core takes
 * buffers from its own CPU's pools only. */
#pragma once

#include <rte_ethdev.h>
#include <rte_mempool.h>
#include <stdint.h>

#include "network/tcpstack/core.h"
#include "network/tcpstack/io_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one send-segment or receive-segment record (the zero-copy queues' records). */
#define USTK_SEG_RECORD_SIZE 48
#define USTK_RX_MBUF_SIZE 2304
#define USTK_RX_JUMBO_MBUF_SIZE 9472
#define USTK_TX_HDR_MBUF_SIZE 330
#define USTK_TX_DATA_ROOM 9216
#define USTK_TX_DATA_PRIV 128

/* Receive pools by DPDK port id and hardware queue. */
extern struct rte_mempool *pktmbuf_rx_pool[USTK_MAX_PORT_ID][USTK_MAX_QUEUE_ID];
/* Per CPU: transmit headers, transmit data (unless no_tx_data_pool), zero-copy payloads (no data room),
 * send segments and receive segments. */
extern struct rte_mempool *pktmbuf_tx_hdr_pool[USTK_MAX_CPUS];
extern struct rte_mempool *pktmbuf_tx_data_pool[USTK_MAX_CPUS];
extern struct rte_mempool *pktmbuf_tx_payload_pool[USTK_MAX_CPUS];
extern struct rte_mempool *pktmbuf_tx_snd_seg_pool[USTK_MAX_CPUS];
extern struct rte_mempool *pktmbuf_rx_rcv_seg_pool[USTK_MAX_CPUS];

/* The device information of every set-up port, by port id (valid once its port was loaded). */
extern struct rte_eth_dev_info ustk_dev_info[USTK_MAX_PORT_ID];

/* Pools, every active port, the link check: 0 or -1 (logged; the pools are released, the ports stopped). */
int dpdk_load_module(void);
/* Frees every pool of the tables and clears its entry. */
void release_dpdk_pools(void);
/* Logs the link of every active port after waiting up to 9 s for all to come up; always 0. */
int check_all_ports_link_status(void);

/* Test seam: whether a port offers DPDK's flow API; by default, whether flushing its rules is supported. */
typedef int (*ustk_port_has_flow_api_fn)(uint16_t port);
extern ustk_port_has_flow_api_fn ustk_port_has_flow_api;
/* Test seam: the link check's pause between looks (ms). */
extern unsigned ustk_link_check_interval_ms;

#ifdef __cplusplus
}
#endif
