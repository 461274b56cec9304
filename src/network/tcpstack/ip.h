/* The layer between the packet I/O module and TCP: received frames are classified, IPv4 headers validated,
 * TCP segments handed on and ICMP echo requests answered; outgoing packets get their output port, next hop,
 * Ethernet and IPv4 headers written straight into the I/O module's transmit buffers. IPv4 only, no
 * fragments, no IP options on output. Addresses are in network byte order throughout.
 *
 * Threading: everything runs on the core that owns the manager; CONFIG's tables, the ARP table and the
 * neighbour tables are read without locks (see arp.h and neighbour.h for how writers publish). Received
 * frames are never freed here: the I/O module frees them at its next receive. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_mbuf;
struct ustk_manager;

/* What a stream keeps to reach its peer: filled by IPOutput on first use, then reused for every segment. */
struct ustk_ip_route {
  uint32_t saddr;     /* local address */
  uint32_t daddr;     /* remote address */
  uint16_t tx_queue;  /* the stream's hardware queue */
  int8_t out_port;    /* DPDK port id; negative until resolved */
  uint8_t via_gateway; /* 1: nexthop is a gateway */
  uint32_t nexthop;
  const uint8_t *dst_mac; /* into the ARP or neighbour table; null until resolved */
  uint16_t ip_id;         /* identification of the next packet */
};
/* A route record that resolves on first use. */
void ustk_ip_route_init(struct ustk_ip_route *route, uint32_t saddr, uint32_t daddr, uint16_t tx_queue);


/* ---- input ---- */

/* One received frame of the port at port_index (position in CONFIG.eths). */
void ProcessPacket(struct ustk_manager *manager, int port_index, uint32_t cur_ts, struct rte_mbuf *buffer);
/* The IPv4 packet 14 bytes into buffer, of which ip_length bytes were received. */
void ProcessIPv4Packet(struct ustk_manager *manager, uint32_t cur_ts, int port_index, struct rte_mbuf *buffer,
                       int ip_length);
/* The ICMP message after ip_header, icmp_length bytes: echo requests to one of our addresses are answered.
 * Always 1. */
int ProcessICMPPacket(struct ustk_manager *manager, struct rte_mbuf *buffer, const void *ip_header,
                      int icmp_length);
/* Sends one echo request of length data bytes (id and sequence in host order). 0, or -1 when no packet
 * could be built (no route, no MAC, no buffer, too long). */
int RequestICMP(struct ustk_manager *manager, uint32_t saddr, uint32_t daddr, uint16_t id, uint16_t sequence,
                const uint8_t *data, int length);
/* An ICMP header at notice level. */
void DumpICMPPacket(const void *ip_header, const void *icmp_header);

/* ---- output ---- */

/* A transmit buffer of (port_id, queue) holding payload_length + 14 bytes with the Ethernet header written
 * (source: the port's MAC), tagged with queue; null when the port is negative or no buffer is free. */
struct rte_mbuf *EthernetOutput(struct ustk_manager *manager, uint16_t ether_type, int port_id, int queue,
                                const uint8_t *dst_mac, int payload_length);
/* The output port of daddr (routing table, then the kernel's routes, then the default route): port id, or
 * -1 (logged "No route to ..."). is_gateway_out: 1 when nexthop_out is a gateway. saddr 0 matches routes of
 * any port but not a default route of the routing table. */
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t *is_gateway_out, uint32_t *nexthop_out);
/* An IPv4 packet not tied to a stream, with payload_length bytes after its header still to be written
 * (20 bytes after the buffer's IPv4 header). Null without route, MAC (an ARP miss is counted; nothing is
 * asked) or buffer. */
struct rte_mbuf *IPOutputStandalone(struct ustk_manager *manager, uint8_t protocol, uint16_t ip_id,
                                    uint32_t saddr, uint32_t daddr, int payload_length, int queue);
/* The IPv4 header of a stream's segment of tcp_length bytes. Null without route or buffer, or when the next
 * hop's MAC is unknown: then an ARP request goes out and the caller retries later. */
struct rte_mbuf *IPOutput(struct ustk_manager *manager, struct ustk_ip_route *route, int tcp_length,
                          uint32_t cur_ts);

/* The queue a reply to a received packet goes out on (from its NIC hash and the steering mode). */
int ustk_rx_reply_queue(const struct ustk_manager *manager, const struct rte_mbuf *buffer);

#ifdef __cplusplus
}
#endif
