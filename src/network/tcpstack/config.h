/* The stack's process-wide configuration record, CONFIG, and what fills it: the start parameters, the main
 * file "phtcp.conf", the port table (registration in io_module.h), the static routing table ("route.conf")
 * and the static ARP table ("arp.conf"). All four files are libconfig files in one directory.
 *
 * Threading: only the thread that starts the stack writes CONFIG (LoadConfiguration, port registration,
 * SetRoutingTable, SetARPTable, UnloadConfiguration, in that order); the cores started later read it without
 * locks. Afterwards only the run-time settings call, device set-up (num_queues, mtu) and ARP learning write
 * it. Addresses are in network byte order throughout. */
#pragma once

#include <sched.h> /* cpu_set_t: the library and its users build with _GNU_SOURCE */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USTK_MAX_ETH_ENTRY 32
#define MAX_ROUTE_ENTRY 256
#define MAX_ARP_ENTRY 1024
#define USTK_CONF_PATH_SIZE 256
#define USTK_ETH_NAME_SIZE 128
#define USTK_RPC_ADDR_SIZE 256

/* eth_entry flags */
#define ETH_TSO (1U << 0)           /* the NIC offers TSO and "tso" is enabled */
#define ETH_ACTIVE (1U << 1)        /* polled, transmitted on, gets an interface route */
#define ETH_KERNEL_SHARED (1U << 2) /* the kernel keeps an interface for the same NIC */
#define ETH_PING_SENT (1U << 3)     /* the one-time kernel ping was started */

/* Handed to the stack's start-up by its embedder. */
struct ustk_init_params {
  const char *conf_dir; /* null: defaults only, no file is read */
  cpu_set_t cpu_set;    /* at least one CPU */
  const char *devices;  /* a port is selected when its device name occurs in this text; null selects all */
  uint8_t no_tx_data_pool;
};

/* One registered DPDK port. */
struct eth_entry {
  char name[USTK_ETH_NAME_SIZE];
  uint8_t haddr[6];
  uint16_t vlan_id;
  int32_t ifindex; /* the DPDK port id */
  uint32_t netmask;
  uint32_t ip_addr;
  uint16_t flags;
};

struct route_entry {
  uint32_t src_ip; /* address of the output port */
  uint32_t daddr;
  uint32_t gateway; /* 0 for a directly connected network */
  uint32_t mask;
  uint32_t masked; /* daddr & mask */
  int32_t prefix;
  int32_t nif; /* DPDK port id of the output port */
};

struct arp_entry {
  uint32_t ip;
  uint8_t prefix; /* 0..32; 1 asks for an exact match of ip */
  uint32_t mask;
  uint32_t masked; /* ip & mask */
  uint8_t haddr[6];
};

/* One core's share of the hardware queues and local TCP ports (num_cores records, in core order). */
struct nic_q_tcp_layout {
  uint16_t *queues; /* hardware-queue ids */
  uint16_t cpu;     /* written when a context takes the record */
  uint16_t queue_cnt;
  uint16_t port_min; /* host byte order */
  uint16_t port_max; /* inclusive */
};

struct ustk_config {
  struct eth_entry eths[USTK_MAX_ETH_ENTRY]; /* the ethernet port init table */
  int32_t eths_num;
  struct route_entry *rtable; /* MAX_ROUTE_ENTRY entries */
  struct route_entry *default_route;
  int32_t routes_num;
  struct arp_entry *arp_table; /* MAX_ARP_ENTRY entries */
  struct arp_entry *gateway_arp;
  int32_t arp_num;
  int32_t num_cores;
  int32_t max_concurrency;
  cpu_set_t cpu_mask;
  int32_t max_num_buffers;
  int32_t rcvbuf_size;
  int32_t sndbuf_size;
  int32_t rcvbuf_max;
  int32_t sndbuf_max;
  int32_t tcp_timewait; /* ms */
  int32_t tcp_timeout;  /* ms; 0 or less disables the idle timeout */
  int32_t num_queues;
  char rpc_addr[USTK_RPC_ADDR_SIZE];
  int32_t rpc_cpu;
  char pcap_dir[USTK_RPC_ADDR_SIZE]; /* where packet captures are written */
  char *route_file;
  char *arp_file;
  char *port_file;
  int32_t port_min;
  int32_t port_max;
  int32_t sock_tx_ring_size;
  int32_t sock_rx_ring_size;
  int32_t rxmbuf_pool_size;
  int32_t txmbuf_pool_size;
  int32_t sock_snd_seg;
  int32_t sock_rcv_seg;
  int32_t nb_descs;
  int32_t nb_tx_mbufs;
  int32_t cycle_num;
  int32_t mtu;
  int32_t tso;
  uint8_t no_tx_data_pool;
  uint8_t s_hash;
  uint8_t yivan_hash;
  struct nic_q_tcp_layout *nic_q_tcp_layout;
};

extern struct ustk_config CONFIG;

/* Resets CONFIG to its defaults (releasing what a previous load held), applies the start parameters and
 * reads "phtcp.conf": 0 or -1. On failure CONFIG keeps the keys applied before the failing one. */
int LoadConfiguration(const struct ustk_init_params *params);
/* Interface routes of the active ports, then "route.conf": 0, or -1 when the table cannot be allocated. */
int SetRoutingTable(void);
int SetRoutingTableFromFile(void);
int EnrollRouteTableEntry(const char *ifname, const char *daddr, const char *gwaddr, int prefix);
/* A fresh ARP table filled from "arp.conf": 0 or -1 (arp_num stays 0 when the file is refused). */
int SetARPTable(void);
/* Frees the file paths, the routing table and the ARP table. Safe to call more than once. */
void UnloadConfiguration(void);

/* The first prefix bits set, in network byte order; 0 for prefix <= 0, all ones above 32. */
uint32_t ustk_prefix_to_mask(int prefix);

#ifdef __cplusplus
}
#endif
