/* Registration of DPDK ports in CONFIG's port table (see config.h for the threading contract). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rte_eth_dev_info;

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
