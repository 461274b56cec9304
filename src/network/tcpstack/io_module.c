/* Registration of DPDK ports: their names, addresses and flags in CONFIG's port table. */
#include "network/tcpstack/io_module.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libconfig.h>
#include <net/if.h>
#include <rte_ethdev.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/log.h"

#define SETUP_FN "setup_device"

int load_port_conf_info(uint16_t *vlan_id, uint32_t *ip, uint32_t *mask, char *ifname) {
  if (CONFIG.port_file == NULL) {
    USTK_ERRLOG("Failed to get the port configuration file.\n");
    return -1;
  }
  config_t cfg;
  config_init(&cfg);
  int rc = 0;
  if (config_read_file(&cfg, CONFIG.port_file) != CONFIG_TRUE) {
    USTK_ERRLOG("Failed to read configuration file: %s\n", CONFIG.port_file);
    rc = -1;
    goto out;
  }
  const config_setting_t *list = config_lookup(&cfg, "portinfo");
  if (list == NULL || !config_setting_is_list(list)) {
    USTK_ERRLOG("port info section not found in %s\n", CONFIG.port_file);
    rc = -1;
    goto out;
  }
  int n = config_setting_length(list);
  for (int i = 0; i < n; i++) {
    const config_setting_t *e = config_setting_get_elem(list, (unsigned)i);
    const char *s = NULL;
    int v;
    struct in_addr addr;
    if (config_setting_lookup_int(e, "vlan_id", &v) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing vlan id.\n", i);
      break;
    }
    *vlan_id = (uint16_t)v;
    if (config_setting_lookup_string(e, "ip", &s) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing IP address.\n", i);
      break;
    }
    if (inet_pton(AF_INET, s, &addr) != 1) {
      USTK_ERRLOG("port info\tidx:%d Invalid IP address:%s\n", i, s);
      break;
    }
    *ip = addr.s_addr;
    if (config_setting_lookup_int(e, "prefix", &v) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing ip prefix.\n", i);
      break;
    }
    *mask = ustk_prefix_to_mask(v);
    if (config_setting_lookup_string(e, "ifname", &s) != CONFIG_TRUE) {
      USTK_ERRLOG("port info idx:%d missing ifname.\n", i);
      break;
    }
    snprintf(ifname, USTK_ETH_NAME_SIZE, "%s", s);
  }
out:
  config_destroy(&cfg);
  return rc;
}

/* The kernel's IPv4 interface list; grows the buffer until the list fits with room to spare. */
static struct ifreq *list_kernel_addresses(int fd, int *count) {
  size_t cap = 16 * sizeof(struct ifreq);
  for (int tries = 0; tries < 16; tries++, cap *= 2) {
    struct ifreq *buf = malloc(cap);
    if (buf == NULL) return NULL;
    struct ifconf ifc = {.ifc_len = (int)cap, .ifc_req = buf};
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
      free(buf);
      return NULL;
    }
    if ((size_t)ifc.ifc_len + sizeof(struct ifreq) <= cap) {
      *count = ifc.ifc_len / (int)sizeof(struct ifreq);
      return buf;
    }
    free(buf);
  }
  return NULL;
}

int ustk_kernel_port_info(uint16_t port, const uint8_t mac[6], uint32_t *ip, uint32_t *mask, char *name,
                          size_t name_size, int *mtu) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "sock fd for nic port<%u> create failed.<errno:%u>\n", port,
                (unsigned)errno);
    return -1;
  }
  int count = 0;
  int rc = 0;
  struct ifreq *list = list_kernel_addresses(fd, &count);
  if (list == NULL) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "kernel nic port info query failed.\n");
    close(fd);
    return -1;
  }
  for (int i = 0; i < count; i++) {
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, list[i].ifr_name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0 || memcmp(req.ifr_hwaddr.sa_data, mac, 6) != 0) continue;
    if (list[i].ifr_addr.sa_family != AF_INET || ioctl(fd, SIOCGIFNETMASK, &req) < 0) {
      USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "kernel nic port info query failed.\n");
      rc = -1;
      break;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &list[i].ifr_addr, sizeof(sin));
    *ip = sin.sin_addr.s_addr;
    memcpy(&sin, &req.ifr_netmask, sizeof(sin));
    *mask = sin.sin_addr.s_addr;
    snprintf(name, name_size, "%.*s", IFNAMSIZ, list[i].ifr_name);
    *mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : -1;
    rc = 1;
    break;
  }
  free(list);
  close(fd);
  return rc;
}

int setup_dpdk_device(uint16_t port, int selected, const struct rte_eth_dev_info *dev_info) {
  if (dev_info == NULL) {
    USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN, "port %d info is null.\n", port);
    return -1;
  }
  struct rte_ether_addr mac;
  memset(&mac, 0, sizeof(mac));
  (void)rte_eth_macaddr_get(port, &mac);
  if (rte_is_zero_ether_addr(&mac)) {
    USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN, "port %d mac is 0x00.\n", port);
    return 0;
  }
  if (CONFIG.eths_num >= USTK_MAX_ETH_ENTRY) {
    USTK_LOG_AT(USTK_LOG_ERROR, SETUP_FN, "ethernet port init table is full (%d), port %d skipped\n",
                USTK_MAX_ETH_ENTRY, port);
    return selected ? -1 : 0;
  }

  bool kernel_shared = dev_info->driver_name != NULL && strstr(dev_info->driver_name, "mlx") != NULL;
  char name[USTK_ETH_NAME_SIZE] = "";
  uint16_t vlan_id = 0;
  uint32_t ip = 0, mask = 0;
  if (kernel_shared) {
    int mtu = -1;
    int rc = ustk_kernel_port_info(port, mac.addr_bytes, &ip, &mask, name, sizeof(name), &mtu);
    if (rc < 0) return -1;
    if (rc == 1 && mtu >= 0 && mtu != CONFIG.mtu) CONFIG.mtu = mtu;
  } else {
    int rc = load_port_conf_info(&vlan_id, &ip, &mask, name);
    if (rc != 0) return rc;
  }

  struct eth_entry *eth = &CONFIG.eths[CONFIG.eths_num];
  memset(eth, 0, sizeof(*eth));
  snprintf(eth->name, sizeof(eth->name), "%s", name);
  eth->vlan_id = vlan_id;
  eth->ifindex = port;
  eth->ip_addr = ip;
  eth->netmask = mask;
  memcpy(eth->haddr, mac.addr_bytes, sizeof(eth->haddr));
  if (selected) eth->flags |= ETH_ACTIVE;
  if ((dev_info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) && CONFIG.tso) eth->flags |= ETH_TSO;
  if (kernel_shared) eth->flags |= ETH_KERNEL_SHARED;
  CONFIG.eths_num++;

  const uint8_t *a = (const uint8_t *)&eth->ip_addr;
  const uint8_t *m = (const uint8_t *)&eth->netmask;
  const uint8_t *h = eth->haddr;
  USTK_LOG_AT(USTK_LOG_NOTICE, SETUP_FN,
              "Setup dpdk device, name:%s, ifidx:%u, ip:%u.%u.%u.%u, netmask:%u.%u.%u.%u, "
              "mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
              eth->name, (unsigned)eth->ifindex, a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3], h[0], h[1],
              h[2], h[3], h[4], h[5]);
  return 0;
}
