/* The stack's only way to the NIC: the packet I/O module over DPDK, a table of functions that receive bursts
 * for one hardware queue and hand the packets out one by one, give out empty transmit buffers and send what
 * was filled, and answer small device questions. Each core owns a private context with buffer tables per
 * (port, queue) of its own, filled up front, so nothing is allocated or locked per packet. Also here: the
 * registration of DPDK ports in CONFIG's port table (see config.h for its threading contract).
 *
 * Threading: every slot but load_module and check_link_status runs only on the thread of the core that owns
 * the thread context. The queue tag's field offset is set once at start-up, before any core runs. */
#pragma once

#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_eth_dev_info;
struct thread_context;

/* DPDK port ids and hardware-queue ids the stack can serve: a selected port or a queue beyond them is
 * refused at start-up. */
#define USTK_MAX_PORT_ID 32
#define USTK_MAX_QUEUE_ID 128
/* Packets per burst and transmit buffers kept per (port, queue). */
#define USTK_MAX_PKT_BURST 512
/* Transmit bursts in a row that the device may refuse entirely before send_pkts gives the rest up. */
#define USTK_TX_MAX_STALLED_BURSTS 64

/* dev_ioctl commands */
#define CMD_TX_IP_CKSUM 1
#define CMD_TX_TCP_CKSUM 2
#define CMD_TX_TCPIP_CKSUM 4
#define CMD_RX_IP_CKSUM_CAPA 5
#define CMD_RX_TCP_CKSUM_CAPA 6
#define CMD_TX_IP_CKSUM_SW 7
#define CMD_DRIVER_NAME 8

struct dpdk_module_func {
  int (*load_module)(void);
  int (*init_handle)(struct thread_context *ctx);
  void (*link_devices)(void);
  /* The next empty transmit buffer of (port, queue) with length bytes of data, or null (512 given out since
   * the last send, or a port or queue the core does not serve). */
  struct rte_mbuf *(*get_wptr)(struct thread_context *ctx, int port, int queue, uint16_t length);
  /* Sends what get_wptr gave out: the number the device took. */
  int (*send_pkts)(struct thread_context *ctx, int port, int queue);
  /* Packet index of the last burst; it stays the module's until the next recv_pkts of (port, queue). */
  struct rte_mbuf *(*get_rptr)(struct thread_context *ctx, int port, int index, int queue);
  /* Frees the previous burst of (port, queue) and receives the next: its size. */
  int (*recv_pkts)(struct thread_context *ctx, int port, int queue);
  int (*select)(struct thread_context *ctx);
  void (*destroy_handle)(struct thread_context *ctx);
  int (*dev_ioctl)(struct thread_context *ctx, int port, int queue, int cmd, void *arg);
  /* 1 when the port owning the IPv4 address (network byte order) has its link up, else 0. */
  int (*check_link_status)(uint32_t ip);
};

extern const struct dpdk_module_func ustk_dpdk_iomodule;
/* The module every core uses: the DPDK module. */
extern const struct dpdk_module_func *current_iomodule_func;

/* Bytes a transmit buffer of the core on cpu holds in itself (headers and whatever is copied after them;
 * larger packets carry their data in buffers of their own). 0 before the pools exist. */
int ustk_io_tx_room(int cpu);

/* Transmit buffers and packets sent per (port, queue) of a core that the device never took. */
uint64_t ustk_io_tx_dropped(const struct thread_context *ctx, int port, int queue);

/* Test seam: a predicate asked for every packet of a receive burst (tx 0) and of a transmit burst (tx 1)
 * before it reaches the stack or the device; true drops (frees) the packet. Null (the default): nothing is
 * dropped. Set before the cores run. */
typedef bool (*ustk_io_drop_fn)(int tx, const struct rte_mbuf *m);
void ustk_io_set_drop(ustk_io_drop_fn drop);

/* ---- queue tag ---- */

/* Every transmit buffer carries the hardware queue it was prepared for in a dynamic mbuf field of this
 * name; received buffers carry their queue in the RSS hash when the NIC gave none. */
#define USTK_QUEUE_DYNFIELD_NAME "ustk_dynfield_queue"
/* The field's offset, -1 until registered. */
extern int ustk_queue_dynfield_offset;
/* Registers the field (again: the same offset): 0, or -1 (logged). */
int ustk_queue_dynfield_register(void);
static inline uint32_t ustk_mbuf_queue(const struct rte_mbuf *m) {
  return *RTE_MBUF_DYNFIELD(m, ustk_queue_dynfield_offset, const uint32_t *);
}
static inline void ustk_mbuf_set_queue(struct rte_mbuf *m, uint32_t queue) {
  *RTE_MBUF_DYNFIELD(m, ustk_queue_dynfield_offset, uint32_t *) = queue;
}

/* ---- port registration ---- */

/* Registers one port: 0 (also when the port is skipped: zero MAC, or a full table and not selected) or -1.
 * A port whose driver name contains "mlx" takes its name and addresses from the kernel's interface with the
 * same MAC; any other port takes them from "port.conf". selected sets ETH_ACTIVE. */
int setup_dpdk_device(uint16_t port, int selected, const struct rte_eth_dev_info *dev_info);

/* Reads "port.conf": the last complete entry of "portinfo" gives the outputs. 0, or -1 when the file or
 * the list is missing or unreadable; an incomplete entry stops reading with 0. ifname has 128 bytes. */
int load_port_conf_info(uint16_t *vlan_id, uint32_t *ip, uint32_t *mask, char *ifname);

/* The kernel interface with an IPv4 address whose hardware address is mac (that of DPDK port `port`): 1
 * and its address, netmask (network byte order), name and MTU (-1 when unreadable); 0 when there is none;
 * -1 (logged) when the kernel cannot be asked or the interface's address or netmask cannot be read. */
int ustk_kernel_port_info(uint16_t port, const uint8_t mac[6], uint32_t *ip, uint32_t *mask, char *name,
                          size_t name_size, int *mtu);

#ifdef __cplusplus
}
#endif
