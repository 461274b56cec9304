/* The ulex TCP transport: the library's messages over TCP on the user-space stack, which runs on DPDK inside
 * this process. Here: the context start-up (the DPDK environment's arguments, the PCI allow list, the
 * stack's buffer memory and configuration) and shutdown, each worker's stack context and listening sockets,
 * the three pollers, accept and the socket steps of connect and close. Framing, the send queue, the receive
 * path, channel sets and teardown are shared with the POSIX transport (tcp_transport.c).
 *
 * Threading: a worker's stack context belongs to the worker's thread, which runs the stack core of its CPU
 * (the thread's lowest CPU, taken at worker initialisation, also its DPDK lcore id). Connects reach that
 * thread as jobs, closes from other threads too; a close made elsewhere (a worker that no longer polls, the
 * exit) takes the worker's lcore id for its duration. UlexInitCtx and UlexExitCtx run on the thread that
 * starts or ends the library. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_vfio.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/dpdk_ext.h"
#include "network/tcpstack/sock.h"
#include "network/tcpstack/ustk_phbuf.h"
#include "network/transport/tcp_internal.h"

/* Starts DPDK and the user-space stack once for the process, then runs channels over it from each
   worker's poll loop. UlexInitCtx must come first; UlexCreateSockCtx then ties a worker to one
   CPU, a stack context and, for servers, its listening sockets. Connect and accept make a
   TcpSock_t, store it in the stack socket's argument slot and put it in a domain's socket group;
   UlexRunStack drives the stack and notices finished handshakes, and UlexPollSockGroup turns group
   events back into channels to read, accept or close. UlexDestroySockCtx stops a worker but leaves
   its stack context, which UlexExitCtx drains and destroys. */
enum {
  ULEX_BDF_LEN = 34,          /* allow-list bytes per local device */
  ULEX_RDMA_LIST = 1024,      /* the RDMA PCI address list */
  ULEX_MAX_IFS = 32,          /* interfaces read by SIOCGIFCONF (1280 bytes) */
  ULEX_MAX_SLAVES = 16,       /* bond slaves looked at */
  ULEX_MIN_IOMMU_WIDTH = 48,  /* below this the EAL is asked for physical addresses */
  ULEX_EXIT_VISITS = 1000,    /* stack rounds the exit gives the contexts to drain */
  ULEX_EXIT_ROUND_US = 1000,  /* between those rounds */
};
/* 2 GiB of stack buffer memory, multiplied in UlexInitCtx by the number of PCI addresses found, or
   by the local device count when none was found. */
#define ULEX_PHBUF_PER_NIC 2147483648ull
#define ULEX_BASE_VIRTADDR 0x2000000000ul
#define ULEX_DEFAULT_CONF_DIR "/etc/tarn/ulex"

/* Marks a worker whose CPU is not known yet. It cannot clash with a real one, since lowest_cpu
   returns numbers below CPU_SETSIZE. While it stands, has_stack is false and enter_core leaves the
   lcore id alone. */
#define ULEX_NO_CORE 0xFFFF

/* Both tables are declared ahead of their definitions because the functions they list also store
   their addresses in the channels they make. */
static const yv_transport_ops g_ulex_ops;
static const tcp_io_ops g_ulex_io;

/* ---- the EAL argument vector ------------------------------------------------------------------------ */

void ulex_parse_core_list(const char *list, cpu_set_t *set) {
  /* The first character is passed over unread, as the opening bracket of a list: "[2,5]" sets CPUs
     2 and 5. A NULL or empty list gives an empty set, and then UlexCreateSockCtx finds no CPU
     valid and makes no stack context. */
  CPU_ZERO(set);
  if (list == NULL || list[0] == '\0') return;
  const char *p = list + 1;
  while (*p != '\0') {
    char *end = NULL;
    unsigned long cpu = strtoul(p, &end, 10);
    if (end == p) {
      p++; /* not a number (the closing "]"): skip it */
      continue;
    }
    /* CPU_SET must not be given a number beyond the set's size, so larger ones are dropped. */
    if (cpu < CPU_SETSIZE) CPU_SET((int)cpu, set);
    p = end;
    if (*p == ',') p++;
  }
}

/* Returns the narrowest address width among the machine's "dmar" IOMMU units, since a mapping has
   to fit all of them. Units that cannot be read or parsed are passed over, and 0 means that no
   width was found. */
int ulex_iommu_min_width(void) {
  char dir_path[256];
  if (yv_sys_path(dir_path, sizeof(dir_path), "/sys/devices/virtual/iommu/") != 0) return 0;
  DIR *dir = opendir(dir_path);
  if (dir == NULL) return 0;
  int min = 0;
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    if (strncmp(e->d_name, "dmar", 4) != 0) continue;
    char rel[64];
    int n = snprintf(rel, sizeof(rel), "/sys/devices/virtual/iommu/%s/intel-iommu/cap", e->d_name);
    if (n < 0 || (size_t)n >= sizeof(rel)) continue;
    char full[512];
    if (yv_sys_path(full, sizeof(full), rel) != 0) continue;
    FILE *f = fopen(full, "r");
    if (f == NULL) continue;
    char line[64];
    bool ok = fgets(line, sizeof(line), f) != NULL;
    fclose(f);
    if (!ok) continue;
    errno = 0;
    unsigned long long cap = strtoull(line, NULL, 16);
    if (errno == ERANGE) continue;
    /* The width less one is held in six bits from bit 16 up. A register of 0x2F0000 gives 0x2F,
       which is 47, so the width is 48; a field of 38 gives 39, which falls below
       ULEX_MIN_IOMMU_WIDTH. */
    int width = (int)((cap >> 16) & 0x3F) + 1;
    if (min == 0 || width < min) min = width;
  }
  closedir(dir);
  return min;
}

void ulex_free_argv(char **argv, int argc) {
  if (argv == NULL) return;
  for (int i = 0; i < argc; i++) free(argv[i]);
  free(argv);
}

/* Appends one formatted argument; false when it cannot be formatted. */
static bool push_arg(char ***argv, int *argc, int *cap, const char *fmt, ...) {
  /* Keeps one slot free for the NULL that ends the vector: with a capacity of 16, the sixteenth
     argument makes it grow to 32. If the growth fails, the old vector stays valid and still
     belongs to the caller, who frees it. */
  if (*argc + 1 >= *cap) {
    int ncap = *cap * 2;
    char **n = (char **)realloc(*argv, (size_t)ncap * sizeof(char *));
    if (n == NULL) return false;
    *argv = n;
    *cap = ncap;
  }
  va_list ap;
  va_start(ap, fmt);
  char *s = NULL;
  int r = vasprintf(&s, fmt, ap);
  va_end(ap);
  if (r < 0) return false;
  (*argv)[(*argc)++] = s;
  (*argv)[*argc] = NULL;
  return true;
}

/* Builds a heap vector that the caller releases with ulex_free_argv. Any failure returns NULL and
   leaves *argc untouched, so a partly built argument list never reaches the EAL. */
char **ulex_build_eal_argv(const char *corelist, const char *pci_allow, bool vfio_noiommu, int iommu_width,
                           int pid, int *argc) {
  int cap = 16, n = 0;
  char **argv = (char **)calloc((size_t)cap, sizeof(char *));
  if (argv == NULL || corelist == NULL) {
    free(argv);
    return NULL;
  }
  bool ok = push_arg(&argv, &n, &cap, "%s", "ulex") && push_arg(&argv, &n, &cap, "%s", "--no-shconf");
  /* The core list comes in three forms. One that starts with "-" is already an option and is
     passed through; "[2,4]" loses its brackets and becomes "-l 2,4"; anything else is taken as a
     mask for "-c". The option and its value share one vector element. */
  if (ok && corelist[0] == '-') {
    ok = push_arg(&argv, &n, &cap, "%s", corelist);
  } else if (ok && corelist[0] == '[') {
    const char *list = corelist + 1;
    size_t len = strlen(list);
    if (len > 0 && list[len - 1] == ']') len--;
    ok = push_arg(&argv, &n, &cap, "-l %.*s", (int)len, list);
  } else if (ok) {
    ok = push_arg(&argv, &n, &cap, "-c %s", corelist);
  }
  /* Makes one --allow option for each comma-separated address. Empty pieces are skipped, so the
     trailing comma that list_append leaves adds no argument. With a NULL list there is no --allow
     at all, and DPDK then probes the PCI devices without that restriction. */
  for (const char *p = pci_allow; ok && p != NULL && *p != '\0';) {
    const char *comma = strchr(p, ',');
    size_t len = comma != NULL ? (size_t)(comma - p) : strlen(p);
    if (len > 0) ok = push_arg(&argv, &n, &cap, "%s=%.*s", "--allow", (int)len, p);
    p += len + (comma != NULL ? 1 : 0);
  }
  ok = ok && push_arg(&argv, &n, &cap, "%s", "--log-level=lib.eal:6") &&
       push_arg(&argv, &n, &cap, "%s", "--log-level=lib.cryptodev:5") &&
       push_arg(&argv, &n, &cap, "%s", "--log-level=user1:6");
  if (ok && vfio_noiommu) ok = push_arg(&argv, &n, &cap, "%s", "--iova-mode=pa");
  /* A width of 0, when no IOMMU was found, is also below the minimum and so selects physical
     addresses too. */
  if (ok && iommu_width < ULEX_MIN_IOMMU_WIDTH) ok = push_arg(&argv, &n, &cap, "%s", "--iova-mode=pa");
  /* The process id in the file prefix keeps the hugepage files of several processes on one host
     apart. --match-allocations makes DPDK give hugepages back exactly as they were allocated. */
  ok = ok && push_arg(&argv, &n, &cap, "--base-virtaddr=0x%lx", ULEX_BASE_VIRTADDR) &&
       push_arg(&argv, &n, &cap, "%s", "--match-allocations") &&
       push_arg(&argv, &n, &cap, "--file-prefix=ulex_pid%d", pid);
  if (!ok) {
    ulex_free_argv(argv, n);
    return NULL;
  }
  *argc = n;
  return argv;
}

/* ---- the PCI allow list ----------------------------------------------------------------------------- */

/* Appends "entry," to list unless it is there already or the list would reach limit characters. */
static bool list_append(char *list, size_t limit, const char *entry) {
  /* The comma is part of the text searched for, so an address is not taken as present just because
     a longer one begins with it. An entry too long for the probe is refused. */
  char probe[128];
  int n = snprintf(probe, sizeof(probe), "%s,", entry);
  if (n < 0 || (size_t)n >= sizeof(probe) || strstr(list, probe) != NULL) return false;
  /* Leaves room for the terminating NUL. An address such as 0000:3b:00.0 takes 13 characters with
     its comma, so the 34 bytes counted for one local device hold two of them (26) and refuse a
     third (39). */
  if (strlen(list) + (size_t)n >= limit) return false;
  strcat(list, probe);
  return true;
}

/* Fills list with the PCI addresses of the host's RDMA devices, each followed by a comma, taken
   from the "device" link of each entry under /sys/class/infiniband. The list is emptied first, so
   a host without that directory yields an empty string, and allow_one then matches nothing. Only
   addresses in PCI domain 0000 are recognised. */
void ulex_rdma_bdf_list(char *list, size_t size) {
  list[0] = '\0';
  char root[256];
  if (yv_sys_path(root, sizeof(root), "/sys/class/infiniband") != 0) return;
  DIR *dir = opendir(root);
  if (dir == NULL) return;
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[800], target[512];
    snprintf(path, sizeof(path), "%s/%s", root, e->d_name);
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    snprintf(path, sizeof(path), "%s/%s/device", root, e->d_name);
    ssize_t len = readlink(path, target, sizeof(target) - 1);
    if (len <= 0) continue;
    /* readlink does not terminate what it writes; the call above kept one byte back for this. */
    target[len] = '\0';
    const char *bdf = strstr(target, "0000:");
    if (bdf != NULL) list_append(list, size, bdf);
  }
  closedir(dir);
}

/* Asks the interface's driver for its bus information, which is the PCI address for a PCI device.
   The socket serves only as a handle for the ioctl. Returns -1 when the socket or the ioctl fails. */
static int ethtool_bus_info(const char *ifname, char *out, size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ethtool_drvinfo info;
  memset(&info, 0, sizeof(info));
  info.cmd = ETHTOOL_GDRVINFO;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%.*s", IFNAMSIZ - 1, ifname);
  ifr.ifr_data = (char *)&info;
  int r = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (r != 0) return -1;
  /* The precision bounds the read to the field's own size, in case the driver filled it without a
     terminator. */
  snprintf(out, size, "%.*s", (int)sizeof(info.bus_info), info.bus_info);
  return 0;
}

static ulex_bus_info_fn g_bus_info = ethtool_bus_info;

/* Replaces the lookup that allow_one uses; NULL puts the ethtool one back. The pointer is a plain
   global without a lock, so set it before UlexInitCtx runs. */
void ulex_set_bus_info_fn(ulex_bus_info_fn fn) { g_bus_info = fn != NULL ? fn : ethtool_bus_info; }

/* Adds the bus information of one interface when it is an RDMA device's; 1 when added. */
static int allow_one(const char *ifname, const char *rdma_list, char *allow, size_t cap) {
  char bus[64];
  /* Interfaces without bus information are passed over quietly. Together with the 0 for non-RDMA
     devices, duplicates and a full list, this makes the result a count of addresses newly added,
     not of interfaces seen. */
  if (g_bus_info(ifname, bus, sizeof(bus)) != 0 || bus[0] == '\0') return 0;
  char probe[80];
  snprintf(probe, sizeof(probe), "%s,", bus);
  if (strstr(rdma_list, probe) == NULL) return 0;
  return list_append(allow, cap, bus) ? 1 : 0;
}

/* A plain interface is looked up directly. A bond master has no PCI device of its own, so its
   slaves are read from /proc/net/bonding and each one is looked up. Returns how many addresses
   were added, or -1 when the bond's file cannot be opened. */
int ulex_allow_for_interface(const char *ifname, bool master, const char *rdma_list, char *allow, size_t cap) {
  if (!master) return allow_one(ifname, rdma_list, allow, cap);
  char rel[128];
  snprintf(rel, sizeof(rel), "/proc/net/bonding/%s", ifname);
  char full[512];
  FILE *f = yv_sys_path(full, sizeof(full), rel) == 0 ? fopen(full, "r") : NULL;
  if (f == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to open the file about bond configure.<%s>\n", rel);
    return -1;
  }
  int added = 0, slaves = 0;
  char line[256];
  while (slaves < ULEX_MAX_SLAVES && fgets(line, sizeof(line), f) != NULL) {
    /* Matches lines such as "Slave Interface: eth0", from which "eth0" is left once the blanks and
       the newline are gone. */
    char *p = strstr(line, "Interface:");
    if (p == NULL) continue;
    p += strlen("Interface:");
    while (*p == ' ' || *p == '\t') p++;
    size_t len = strlen(p);
    if (len > 0) p[len - 1] = '\0'; /* the line's end */
    slaves++;
    added += allow_one(p, rdma_list, allow, cap);
  }
  fclose(f);
  return added;
}

/* Appends the PCI addresses behind the local device's IPv4 address; how many were added. */
static int UlexGetBdfByIp(const yv_dev *dev, char *allow, size_t cap) {
  char *rdma = (char *)calloc(1, ULEX_RDMA_LIST);
  if (rdma == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to calloc memory.\n");
    return 0;
  }
  /* The RDMA addresses act as a filter: an interface that carries the local IP but is not an RDMA
     device's never reaches the allow list. */
  ulex_rdma_bdf_list(rdma, ULEX_RDMA_LIST);
  int added = 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifs[ULEX_MAX_IFS];
  struct ifconf ifc = {.ifc_len = (int)sizeof(ifs), .ifc_req = ifs};
  if (fd < 0 || ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to set SIOCGIFCONF by ioctl.\n");
  } else {
    uint32_t ip;
    memcpy(&ip, dev->addr, sizeof(ip));
    /* The kernel sets ifc_len to the bytes it filled in. One interface can appear several times,
       once per address, and is picked by the address that equals the device's, both in network
       byte order. */
    int count = ifc.ifc_len / (int)sizeof(struct ifreq);
    for (int i = 0; i < count; i++) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifs[i].ifr_addr;
      if (sin->sin_family != AF_INET || sin->sin_addr.s_addr != ip) continue;
      struct ifreq req;
      memset(&req, 0, sizeof(req));
      /* Copying one byte less than the field into a zeroed request keeps the name terminated for
         strchr. */
      memcpy(req.ifr_name, ifs[i].ifr_name, IFNAMSIZ - 1);
      char *dot = strchr(req.ifr_name, '.');
      if (dot != NULL) *dot = '\0'; /* a VLAN counts as its parent */
      if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
      int r = ulex_allow_for_interface(req.ifr_name, (req.ifr_flags & IFF_MASTER) != 0, rdma, allow, cap);
      /* A bond file that could not be opened ends the search for this address; what was added
         before still counts. */
      if (r < 0) break;
      added += r;
    }
  }
  if (fd >= 0) close(fd);
  free(rdma);
  return added;
}

/* ---- context start-up and shutdown ------------------------------------------------------------------ */

typedef struct UlexCtxPriv {
  uint8_t dev_rr; /* the local device of the next connect */
  char *pci_allow;
  const struct net_impl *impl;
  TcpWrkPriv_t *workers;
} UlexCtxPriv;

static const yv_hook_t g_ulex_hooks[] = {{ulex_dump_worker_hook, YV_HOOK_TYPE_DUMP_WORKER_STAT, 2}};

/* The stack's configuration directory: YV_ULEX_CONF_DIR, or the default. */
static const char *ulex_conf_dir(void) {
  const char *dir = getenv("YV_ULEX_CONF_DIR");
  return dir != NULL && dir[0] != '\0' ? dir : ULEX_DEFAULT_CONF_DIR;
}

/* Logs the vector as one line and starts the EAL: 0, or the negative rte_errno. */
static int start_eal(char **argv, int argc) {
  /* Room for the prefix with its NUL, and for each argument with the space before it. The closing
     bracket comes from the log format and needs none. If this allocation fails, only the log line
     is lost. */
  size_t len = strlen("[DPDK EAL parameters: ") + 1;
  for (int i = 0; i < argc; i++) len += strlen(argv[i]) + 1;
  char *line = (char *)malloc(len);
  if (line != NULL) {
    strcpy(line, "[DPDK EAL parameters: ");
    for (int i = 0; i < argc; i++) {
      strcat(line, " ");
      strcat(line, argv[i]);
    }
    YV_LOG(YV_LOG_INFO, "%s]\n", line);
    free(line);
  }
  /* rte_eal_init may reorder its argument array: it gets a copy, the strings stay ours. */
  char **copy = (char **)calloc((size_t)argc + 1, sizeof(char *));
  /* The extra zeroed slot keeps the copy NULL-terminated like the original. */
  if (copy == NULL) return YV_ERR_NOMEM;
  memcpy(copy, argv, (size_t)argc * sizeof(char *));
  int r = rte_eal_init(argc, copy);
  free(copy);
  if (r >= 0) return 0;
  /* An EAL that something else in the process has started already is good enough: the stack goes
     on with that one, and the arguments built here have no effect. */
  if (rte_errno == EALREADY) {
    YV_LOG(YV_LOG_INFO, "DPDK already initialized\n");
    return 0;
  }
  YV_LOG(YV_LOG_ERROR, "Failed to initialize DPDK\n");
  return -rte_errno;
}

/* Frees only the allow list and the record. The worker array must be gone by then, since its
   entries point to the same allow list. Clearing the slot makes a later UlexExitCtx return at
   once. */
static void free_ctx_priv(yv_ctx *ctx, UlexCtxPriv *cp) {
  if (cp == NULL) return;
  free(cp->pci_allow);
  free(cp);
  ctx->priv[YV_PRIV_USER_TCP] = NULL;
}

int UlexInitCtx(yv_ctx *ctx) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  /* rte_eal_init pins the calling thread to DPDK's main core. The mask is taken before that and
     put back as the last step of a successful start, so that the caller's thread, and threads it
     creates later, are not confined to that core. */
  if (pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get the main thread cpu affinity.<errno:%u>\n", (unsigned)errno);
    return YV_ERR_NOT_INIT;
  }
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<ctx:%p>\n", (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  if (ctx->ulex_cpu == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<corelist:%p>\n", (void *)ctx->ulex_cpu);
    return YV_ERR_INVALID_PARAM;
  }
  /* Checked before DPDK starts: a failure here leaves no EAL and no reserved memory behind, and the library
   * may go on over POSIX. */
  const char *conf_dir = ulex_conf_dir();
  char conf[512];
  struct stat st;
  if (snprintf(conf, sizeof(conf), "%s/phtcp.conf", conf_dir) >= (int)sizeof(conf) || stat(conf, &st) != 0) {
    YV_LOG(YV_LOG_INFO, "The configuration file of ulex is missing.\n");
    return YV_ERR_INVALID_PARAM;
  }
  UlexCtxPriv *cp = (UlexCtxPriv *)calloc(1, sizeof(*cp));
  if (cp == NULL) {
    YV_LOG(YV_LOG_ERROR, "ulex failed to calloc ctx_priv.\n");
    return YV_ERR_NOMEM;
  }
  /* Space for two addresses per local device, and for at least one device so that the allocation
     is never of zero bytes. */
  size_t allow_cap = (size_t)ULEX_BDF_LEN * (ctx->dev_num > 0 ? ctx->dev_num : 1);
  cp->pci_allow = (char *)calloc(1, allow_cap);
  if (cp->pci_allow == NULL) {
    free(cp);
    YV_LOG(YV_LOG_ERROR, "Failed to calloc pci allow array.\n");
    return YV_ERR_NOMEM;
  }
  ctx->priv[YV_PRIV_USER_TCP] = cp;
  int nics = 0;
  for (int i = 0; i < ctx->dev_num; i++) nics += UlexGetBdfByIp(&ctx->devs[i], cp->pci_allow, allow_cap);
  /* With no address found, the list becomes NULL so that no --allow option is built, and the
     buffer memory is sized by the local devices instead. Otherwise nics counts distinct addresses:
     two local devices behind one PCI function count once. */
  if (cp->pci_allow[0] == '\0') {
    free(cp->pci_allow);
    cp->pci_allow = NULL;
    nics = ctx->dev_num;
  }

  /* When the flag is off, the EAL is not started here, yet the buffer and process-type calls below
     still rely on one. */
  if (ctx->ulex_init_dpdk) {
    int r = mlx5_glue_constructor();
    /* A failure here is only logged and does not stop the start. */
    if (r != 0) YV_LOG(YV_LOG_WARNING, "ulex fork safety switch failed.<%d>\n", r);
    int argc = 0;
    char **argv = ulex_build_eal_argv(ctx->ulex_cpu, cp->pci_allow, rte_vfio_noiommu_is_enabled() == 1,
                                      ulex_iommu_min_width(), (int)getpid(), &argc);
    if (argv == NULL) {
      /* Never start the EAL with no arguments: that takes every device and core. */
      YV_LOG(YV_LOG_ERROR, "Failed to build the DPDK EAL parameters.\n");
      free_ctx_priv(ctx, cp);
      return YV_ERR_NOMEM;
    }
    r = start_eal(argv, argc);
    ulex_free_argv(argv, argc);
    if (r != 0) {
      free_ctx_priv(ctx, cp);
      return r;
    }
  }

  /* Two NICs ask for 4 GiB. The count is kept at one or more so that the size is never zero. The
     buffers have to exist before the stack library is initialised. */
  if (phtcp_phbuf_init(ULEX_PHBUF_PER_NIC * (uint64_t)(nics > 0 ? nics : 1), NULL) < 0) {
    YV_LOG(YV_LOG_ERROR, "Error initializing phbuf.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }
  /* Only a DPDK primary process does the second step, which is given the same allow list as the
     EAL; a secondary process skips it. */
  if (rte_eal_process_type() == RTE_PROC_PRIMARY && phtcp_phbuf_post_init(cp->pci_allow) < 0) {
    YV_LOG(YV_LOG_ERROR, "Error post initializing phbuf.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }

  struct ustk_init_params params;
  memset(&params, 0, sizeof(params));
  params.conf_dir = conf_dir;
  /* The same set is copied into each worker's cores below, where UlexCreateSockCtx checks the
     worker's CPU against it. */
  ulex_parse_core_list(ctx->ulex_cpu, &params.cpu_set);
  params.devices = cp->pci_allow;
  tcp_registry_init();
  cp->impl = sock_library_init("phtcp", &params);
  if (cp->impl == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to initialize phtcp lib.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }

  /* Asks for at least one element, because calloc of zero may return NULL and would look like a
     lack of memory. */
  cp->workers = (TcpWrkPriv_t *)calloc(ctx->worker_num > 0 ? ctx->worker_num : 1, sizeof(TcpWrkPriv_t));
  if (cp->workers == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to calloc TcpWrkPriv_t array.\n");
    sock_library_fini(cp->impl);
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOMEM;
  }
  for (uint32_t w = 0; w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &cp->workers[w];
    tp->net_impl = cp->impl;
    /* Borrowed, not copied: the string belongs to the context's record and is freed after the
       worker array. */
    tp->pci_allow = cp->pci_allow;
    ctx->workers[w].priv[YV_PRIV_USER_TCP] = tp;
    for (int d = 0; d < YV_MAX_DOMAINS; d++) yv_list_init(&tp->completed[d]);
    yv_list_init(&tp->tx_list);
    yv_list_init(&tp->done_list);
    yv_list_init(&tp->connecting);
    yv_list_init(&tp->reconnects);
    yv_list_init(&tp->overflow);
    pthread_spin_init(&tp->inflight_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&tp->overflow_lock, PTHREAD_PROCESS_PRIVATE);
    yv_list_init(&tp->inflight);
    tp->cores = params.cpu_set;
    tp->core = ULEX_NO_CORE;
    tp->msg_ring = yv_ring_create(TCP_JOB_RING);
    if (tp->msg_ring == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to create msg queue for each work%u.\n", (unsigned)w);
      UlexExitCtx(ctx);
      return YV_ERR_NOT_INIT;
    }
  }
  int ret = yv_hooks_register(g_ulex_hooks, 1);
  if (ret != 0) {
    UlexExitCtx(ctx);
    return ret;
  }
  if (pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to recover the main thread cpu affinity.<errno:%u>\n", (unsigned)errno);
    UlexExitCtx(ctx);
    return YV_ERR_NOT_INIT;
  }
  YV_LOG(YV_LOG_INFO, "ulex context init successfully.<ulex_wrk_priv:%p>\n", (void *)cp->workers);
  return 0;
}

/* Changes the id DPDK keeps for the calling thread alone, in thread-local storage. It does not
   move the thread to that CPU. */
static void set_lcore(unsigned cpu) { RTE_PER_LCORE(_lcore_id) = cpu; }

static TcpWrkPriv_t *ulex_priv(const yv_worker *wk) { return tcp_wrk_priv(wk, YV_PRIV_USER_TCP); }

/* False for a worker that UlexCreateSockCtx accepted without giving it a context, because its
   thread had no CPU or one outside the core list. Such a worker's pollers then do nothing and its
   connects are dropped. */
static bool has_stack(const TcpWrkPriv_t *tp) {
  return tp != NULL && tp->sock_ctx != NULL && tp->net_impl != NULL && tp->core != ULEX_NO_CORE;
}

/* Makes the worker's CPU the current stack core; the lcore id it replaced. */
static unsigned enter_core(const TcpWrkPriv_t *tp) {
  /* Pair every call with set_lcore of the returned value on each way out, or the thread goes on
     under another worker's core id. Without a known core nothing changes, and the pairing call is
     harmless. */
  unsigned prev = rte_lcore_id();
  if (tp != NULL && tp->core != ULEX_NO_CORE) set_lcore(tp->core);
  return prev;
}

static void run_stack(TcpWrkPriv_t *tp) {
  if (has_stack(tp)) sock_run_stack(tp->net_impl, tp->sock_ctx);
}

/* The slot is the only way back from a stack event to its channel. It is cleared before a close so
   that an event still naming the socket is ignored rather than led to a record that may be freed. */
static void set_app_arg(struct sock *sock, void *arg) {
  void **slot = sock_get_app_argaddr(sock);
  if (slot != NULL) *slot = arg;
}

/* Closes a listen channel and frees it. */
static void close_listen(TcpWrkPriv_t *tp, TcpSock_t *ls) {
  /* The group is used only while the worker still holds it. Once the worker has closed its groups,
     ls->group points to a closed one, and the comparison then fails. */
  if (ls->group != NULL && tp->groups[ls->head.domain] == ls->group) sock_group_remove_sock(ls->group, ls->sock);
  set_app_arg(ls->sock, NULL);
  sock_close(ls->sock);
  free(ls);
}

static void close_listens(TcpWrkPriv_t *tp) {
  for (int i = 0; i < TCP_MAX_DEVS; i++) {
    if (tp->listen[i] == NULL) continue;
    close_listen(tp, tp->listen[i]);
    tp->listen[i] = NULL;
  }
}

int UlexExitCtx(yv_ctx *ctx) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  UlexCtxPriv *cp = (UlexCtxPriv *)ctx->priv[YV_PRIV_USER_TCP];
  /* The slot is cleared at the end of an exit, so a second call, or one after a failed start,
     finds nothing to do. */
  if (cp == NULL) return 0;
  cpu_set_t affinity;
  bool have_affinity = pthread_getaffinity_np(pthread_self(), sizeof(affinity), &affinity) == 0;
  unsigned saved_lcore = rte_lcore_id();
  int live = 0;
  /* First pass: drop queued work and reconnects, close the listening sockets and give back the
     port, so that nothing new can appear while the contexts drain. live counts the contexts left
     to destroy. */
  for (uint32_t w = 0; cp->workers != NULL && w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &cp->workers[w];
    if (tp->msg_ring != NULL) tcp_wrk_priv_release(tp);
    tcp_drop_reconnects(tp);
    if (tp->sock_ctx != NULL && tp->net_impl != NULL) {
      set_lcore(tp->core);
      sock_run_stack(cp->impl, tp->sock_ctx);
      /* A worker that never exited still listens: its sockets and port would keep the context from
       * draining. */
      close_listens(tp);
      if (tp->listen_port != 0) sock_release_tcp_port(cp->impl, tp->sock_ctx, tp->listen_port);
      tp->listen_port = 0;
      live++;
    }
  }
  /* Channel sockets are closed before the groups below, because ulex_close_sock still takes each
     socket out of a group the worker holds. */
  tcp_registry_close_socks(&g_ulex_io);
  for (uint32_t w = 0; cp->workers != NULL && w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &cp->workers[w];
    for (int d = 0; d < YV_MAX_DOMAINS; d++) {
      if (tp->groups[d] == NULL) continue;
      set_lcore(tp->core);
      sock_group_close(tp->groups[d]);
      tp->groups[d] = NULL;
    }
  }
  /* Each context drains on its own CPU's stack: visit them in turn until each holds no socket. A close's
   * last segments need the peer's answer: rounds after the first are a millisecond apart, so the exit waits
   * about a second at most. */
  for (int visits = 0; live > 0 && visits <= ULEX_EXIT_VISITS;) {
    if (visits > 0) usleep(ULEX_EXIT_ROUND_US);
    for (uint32_t w = 0; w < ctx->worker_num && visits <= ULEX_EXIT_VISITS; w++) {
      TcpWrkPriv_t *tp = &cp->workers[w];
      if (tp->sock_ctx == NULL) continue;
      visits++;
      set_lcore(tp->core);
      sock_run_stack(cp->impl, tp->sock_ctx);
      /* Zero means that the context holds no socket any more, so it can be destroyed without
         waiting for the others. */
      if (check_sock_res_leak(cp->impl, tp->sock_ctx) == 0) {
        destroy_sock_context(cp->impl, tp->sock_ctx);
        tp->sock_ctx = NULL;
        live--;
      }
    }
  }
  /* What has not drained by then (a connect that never got an answer keeps its port for many seconds) goes
   * with the stack all the same: nobody can use it once the library is gone. */
  if (live > 0) YV_LOG(YV_LOG_WARNING, "ulex exit destroys %d stack contexts that still hold sockets.\n", live);
  for (uint32_t w = 0; live > 0 && w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &cp->workers[w];
    if (tp->sock_ctx == NULL) continue;
    set_lcore(tp->core);
    destroy_sock_context(cp->impl, tp->sock_ctx);
    tp->sock_ctx = NULL;
  }
  set_lcore(saved_lcore);
  /* Every stack context has been destroyed by now; the library they were created from goes after
     them. */
  if (cp->impl != NULL) sock_library_fini(cp->impl);
  tcp_registry_exit(&g_ulex_io);
  /* The workers' slots are cleared before the array is freed, so none is left pointing into it. */
  for (uint32_t w = 0; cp->workers != NULL && w < ctx->worker_num; w++)
    ctx->workers[w].priv[YV_PRIV_USER_TCP] = NULL;
  free(cp->workers);
  yv_hooks_deregister(g_ulex_hooks, 1);
  free_ctx_priv(ctx, cp);
  if (have_affinity) pthread_setaffinity_np(pthread_self(), sizeof(affinity), &affinity);
  YV_LOG(YV_LOG_INFO, "ulex context exit successfully.\n");
  return 0;
}

static void UlexExitCtxOp(yv_ctx *ctx) { UlexExitCtx(ctx); }

/* ---- socket calls ----------------------------------------------------------------------------------- */

static ssize_t ulex_writev(TcpSock_t *s, struct iovec *iov, int cnt) { return sock_writev(s->sock, iov, cnt); }

static ssize_t ulex_recv(TcpSock_t *s, void *buf, size_t len) { return sock_recv(s->sock, buf, len, 0); }

static ssize_t ulex_readv(TcpSock_t *s, struct iovec *iov, int cnt) { return sock_readv(s->sock, iov, cnt); }

static void ulex_close_io(yv_ctx *ctx, TcpSock_t *s) { UlexCloseChannel(ctx, s); }

/* Closes only the stack socket and leaves the channel record to the caller; ulex_close_io is the
   full close. Setting sock to NULL makes UlexPollSockGroup and UlexRunStack pass over the channel
   if they still meet it. */
static void ulex_close_sock(TcpSock_t *s) {
  TcpWrkPriv_t *tp = ulex_priv(s->worker);
  unsigned prev = enter_core(tp);
  /* A group the worker closed at its exit no longer lists the socket. */
  if (tp != NULL && s->group != NULL && tp->groups[s->head.domain] == s->group)
    sock_group_remove_sock(s->group, s->sock);
  set_app_arg(s->sock, NULL);
  sock_close(s->sock);
  s->sock = NULL;
  s->group = NULL;
  set_lcore(prev);
}

/* The socket group of domain d, created on first use. */
static struct sock_group *worker_group(TcpWrkPriv_t *tp, int d) {
  /* The listening sockets and the channels of one domain share this group, and UlexPollSockGroup
     polls it as one. A failed creation leaves the slot NULL, so the next call tries again. */
  if (tp->groups[d] == NULL) tp->groups[d] = sock_group_create(tp->net_impl, tp->sock_ctx);
  return tp->groups[d];
}

static void connecting_add(TcpWrkPriv_t *tp, TcpSock_t *s) { yv_list_add_tail(&tp->connecting, &s->connecting); }

/* A record that was never put in the list has next still NULL from calloc and must not be
   unlinked. */
static void connecting_del(TcpSock_t *s) {
  if (s->connecting.next != NULL) yv_list_del(&s->connecting);
}

/* ---- per-worker socket context ---------------------------------------------------------------------- */

static int lowest_cpu(void) {
  /* For a thread bound to CPUs 6 and 7 this gives 6. The result is -1 when the affinity cannot be
     read or is empty. */
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

/* Listens on every local device; 0, or the failure's code with the listens made so far undone by the
 * caller. */
static int listen_all(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, uint16_t port) {
  /* All listens share one port and go into the group of the server domain, so UlexCreateSockCtx
     has to set server_domain before this call. */
  int d = tp->server_domain;
  for (uint32_t i = 0; i < ctx->dev_num && i < TCP_MAX_DEVS; i++) {
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, ctx->devs[i].addr, ip, sizeof(ip)) == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to conversion server ip from net to string.\n");
      return YV_ERR_SOCK_CTX;
    }
    /* Until the socket is stored in tp->listen it belongs to this loop turn, which closes it on
       failure. Those stored by earlier turns are closed by the caller through close_listens. */
    struct sock *sock = sock_listen(tp->net_impl, ip, port, tp->sock_ctx);
    if (sock == NULL) {
      YV_LOG(YV_LOG_ERROR, "server phtcp listen sock allocation failed.<%s:%u>\n", ip, (unsigned)port);
      return YV_ERR_LISTEN;
    }
    struct sock_group *group = worker_group(tp, d);
    if (group == NULL || sock_group_add_sock(group, sock) != 0) {
      YV_LOG(YV_LOG_ERROR, "server phtcp listen sock allocation failed.<%s:%u>\n", ip, (unsigned)port);
      sock_close(sock);
      return YV_ERR_LISTEN;
    }
    TcpSock_t *ls = (TcpSock_t *)calloc(1, sizeof(*ls));
    if (ls == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to calloc memory for ulex listen sock.\n");
      sock_group_remove_sock(group, sock);
      sock_close(sock);
      return YV_ERR_NOMEM;
    }
    ls->sock = sock;
    ls->group = group;
    /* The socket lives in the user-space stack, so there is no kernel descriptor or epoll instance
       for this record. */
    ls->fd = -1;
    ls->epfd = -1;
    ls->worker = wk;
    ls->head.dev = &ctx->devs[i];
    ls->head.domain = (uint8_t)d;
    ls->head.ops = &g_ulex_ops;
    ls->io = &g_ulex_io;
    ls->tcp_flags = TCPF_LISTEN;
    ls->remote_wrk = 0xFFFF;
    ls->local_wrk = wk->id;
    tp->listen[i] = ls;
    set_app_arg(sock, ls);
    YV_LOG(YV_LOG_INFO, "ulex sock %p<%p> successful listening on wrk%u, %s:%u<%u><ulex_wrk_priv:%p>.\n",
           (void *)ls, (void *)sock, (unsigned)wk->id, ip, (unsigned)port, (unsigned)d, (void *)tp);
  }
  return 0;
}

static int UlexCreateSockCtx(yv_worker *wk, WorkerInitOptions *options) {
  yv_ctx *ctx = get_yv_ctx();
  TcpWrkPriv_t *tp = ulex_priv(wk);
  if (wk == NULL || options == NULL || ctx == NULL || tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", (void *)wk, (void *)options);
    return YV_ERR_INVALID_PARAM;
  }
  int cpu = lowest_cpu();
  /* Reported as success: the worker starts without a stack context, and has_stack keeps the ulex
     pollers idle for it. */
  if (cpu < 0) {
    YV_LOG(YV_LOG_ERROR, "ulex work id %u doesn't bind any core.\n", (unsigned)wk->id);
    return 0;
  }
  unsigned origin = rte_lcore_id();
  /* A worker initialised again keeps the stack context of its CPU; one context per CPU. */
  if (tp->sock_ctx != NULL && tp->core != (uint16_t)cpu) {
    YV_LOG(YV_LOG_ERROR, "Failed to create ulex mctx for wrk %u cpu %u.\n", (unsigned)wk->id, (unsigned)cpu);
    return YV_ERR_SOCK_CTX;
  }
  /* Not put back on return: this is the worker's own thread, and its pollers and sends call the
     stack without entering the core themselves. */
  set_lcore((unsigned)cpu);
  tp->core = (uint16_t)cpu;
  if (!CPU_ISSET(cpu, &tp->cores)) {
    YV_LOG(YV_LOG_ERROR, "ulex work id %u isn't bind the valid core <%u>.\n", (unsigned)wk->id, (unsigned)cpu);
    return 0;
  }
  /* A context left by an earlier UlexDestroySockCtx is used again; only UlexExitCtx destroys it. */
  if (tp->sock_ctx == NULL) tp->sock_ctx = create_sock_context(tp->net_impl, cpu);
  if (tp->sock_ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to create ulex mctx for wrk %u cpu %u.\n", (unsigned)wk->id, (unsigned)cpu);
    return YV_ERR_SOCK_CTX;
  }
  int reserved = 0;
  /* Picks the normal-priority server and client domains, the last match winning, and sets up the
     buffer pool of each domain. */
  for (int d = 0; d < ctx->domain_num; d++) {
    const yv_domain *dom = &ctx->domains[d];
    if (dom->priority == YV_PRIORITY_NORMAL && dom->service_type == YV_SERVICE_SERVER)
      tp->server_domain = (uint8_t)d;
    if (dom->priority == YV_PRIORITY_NORMAL && dom->service_type == YV_SERVICE_CLIENT)
      tp->client_domain = (uint8_t)d;
    reserved += tcp_pool_setup(ctx, tp, d);
  }
  YV_LOG(YV_LOG_INFO, "ulex wrk %u cpu %u<origin_cpu:%u> context create ok, reserve %d wrs.\n", (unsigned)wk->id,
         (unsigned)cpu, origin, reserved);
  /* A worker without the server service needs no port and stays without listening sockets. */
  if (!(options->service_type & YV_SERVICE_SERVER)) return 0;
  uint16_t port = 0;
  if (sock_check_and_get_tport(tp->net_impl, tp->sock_ctx, &port) != 0) {
    YV_LOG(YV_LOG_ERROR, "failed to get valid tcp listen port<%u>.\n", (unsigned)port);
    for (int d = 0; d < ctx->domain_num; d++) tcp_pool_release(ctx, tp, d);
    return YV_ERR_NO_LISTEN_PORT;
  }
  int ret = listen_all(ctx, wk, tp, port);
  /* The port is given back here because listen_port is set only after every listen succeeded. It
     is still 0 at this point, so neither UlexDestroySockCtx nor UlexExitCtx releases the port
     again. The stack context is kept. */
  if (ret != 0) {
    sock_release_tcp_port(tp->net_impl, tp->sock_ctx, port);
    for (int d = 0; d < ctx->domain_num; d++) tcp_pool_release(ctx, tp, d);
    close_listens(tp);
    return ret;
  }
  tp->listen_port = port;
  return 0;
}

int UlexPollSockGroup(yv_ctx *ctx, yv_worker *wk, int d, void *arg, int budget);

static void UlexDestroySockCtx(yv_worker *wk) {
  yv_ctx *ctx = get_yv_ctx();
  TcpWrkPriv_t *tp = ulex_priv(wk);
  if (wk == NULL || ctx == NULL || tp == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)wk);
    return;
  }
  /* Queued jobs run first, since closes posted by other threads may be among them, and the stack
     is then driven once before the listening sockets go. The stack context itself survives, for a
     new initialisation or for UlexExitCtx to drain. */
  unsigned prev = enter_core(tp);
  tcp_run_jobs(tp);
  /* A worker that no longer polls would never run them. */
  tcp_drop_reconnects(tp);
  run_stack(tp);
  close_listens(tp);
  if (tp->listen_port != 0 && has_stack(tp)) sock_release_tcp_port(tp->net_impl, tp->sock_ctx, tp->listen_port);
  tp->listen_port = 0;
  for (int d = 0; d < ctx->domain_num; d++) {
    /* One last poll reads and delivers what has already arrived, and so has to come before the
       pool and the group are released. With the slot NULL afterwards, later closes see that their
       group is gone and do not touch it. */
    if (tp->groups[d] != NULL) UlexPollSockGroup(ctx, wk, d, NULL, TCP_POLL_EVENTS);
    tcp_pool_release(ctx, tp, d);
    if (tp->groups[d] != NULL) sock_group_close(tp->groups[d]);
    tp->groups[d] = NULL;
  }
  YV_LOG(YV_LOG_INFO, "ulex wrk %u inflight %d wrs,drop them.\n", (unsigned)wk->id, (int)tp->inflight_rx_wr);
  tcp_inflight_release(ctx, tp);
  set_lcore(prev);
}

/* ---- send ------------------------------------------------------------------------------------------- */

int UlexSendMessage(yv_ctx *ctx, yv_worker *wk, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg, Mode *mode) {
  TcpSock_t *s = (TcpSock_t *)ch;
  TcpWrkPriv_t *tp = ulex_priv(wk);
  /* A connection that completed a moment ago can carry this message at once. */
  if (s != NULL && !(s->tcp_flags & TCPF_CONNECTED) && has_stack(tp)) {
    sock_run_stack(tp->net_impl, tp->sock_ctx);
    if (s->sock != NULL && sock_is_connected((struct sock *)s->sock)) tcp_mark_connected(ctx, s);
  }
  return tcp_post_send(ctx, wk, s, desc, msg, mode);
}

/* ---- pollers ---------------------------------------------------------------------------------------- */

int UlexRunStack(yv_ctx *ctx, yv_worker *wk, int domain, void *arg, int budget) {
  (void)domain;
  (void)arg;
  (void)budget;
  TcpWrkPriv_t *tp = ulex_priv(wk);
  if (ctx == NULL || !has_stack(tp)) return 0;
  /* Due reconnects are started before the stack runs, so the same run can already work on their
     handshakes. */
  tcp_run_reconnects(ctx, tp, &g_ulex_io);
  sock_run_stack(tp->net_impl, tp->sock_ctx);
  yv_list *p = tp->connecting.next;
  while (p != &tp->connecting) {
    /* Read before the entry is handled, because connecting_del may unlink it. */
    yv_list *next = p->next;
    TcpSock_t *s = YV_CONTAINER_OF(p, TcpSock_t, connecting);
    if (!(s->tcp_flags & TCPF_CONNECTED) && s->sock != NULL && sock_is_connected((struct sock *)s->sock))
      tcp_mark_connected(ctx, s);
    /* Connected, here or by the send path's own check: nothing more to wait for. */
    if (s->tcp_flags & TCPF_CONNECTED) connecting_del(s);
    p = next;
  }
  return 0;
}

static void UlexAcceptChannel(yv_ctx *ctx, yv_worker *wk, TcpWrkPriv_t *tp, TcpSock_t *ls, int d) {
  struct sock *sock = sock_accept((struct sock *)ls->sock);
  if (sock == NULL) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "ulex on worker%u accept failed.\n", (unsigned)wk->id);
    return;
  }
  TcpSock_t *s = (TcpSock_t *)calloc(1, sizeof(*s));
  if (s == NULL) {
    sock_close(sock);
    YV_LOG(YV_LOG_ERROR, "new client sock calloc failed on worker%u.\n", (unsigned)wk->id);
    return;
  }
  /* An accepted channel begins with no endpoint and generation 0, unlike one from ulex_connect,
     which knows both. Its local device is that of the listening socket. */
  tcp_sock_fill(s, &g_ulex_io, ls->head.dev, NULL, 0, wk, d, 1);
  s->sock = sock;
  s->group = ls->group;
  /* The peer's address, for an endpoint whose client sends over kernel TCP (its control connection's). */
  char local[INET_ADDRSTRLEN], peer[INET_ADDRSTRLEN];
  uint16_t lport = 0, pport = 0;
  /* If the addresses cannot be read, peer stays all zero and the accept still goes on. */
  if (sock_getaddr(sock, local, sizeof(local), &lport, peer, sizeof(peer), &pport) == 0) {
    s->peer.sin_family = AF_INET;
    s->peer.sin_port = htons(pport);
    inet_pton(AF_INET, peer, &s->peer.sin_addr);
  }
  /* Until this succeeds nothing else refers to the record, so closing the socket and freeing the
     memory undoes everything. The argument slot, the flow count and the two lists follow only
     afterwards. */
  if (sock_group_add_sock((struct sock_group *)s->group, sock) != 0) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "ulex on worker%u accept failed.\n", (unsigned)wk->id);
    sock_close(sock);
    free(s);
    return;
  }
  set_app_arg(sock, s);
  __atomic_add_fetch(&tp->tcp_flow, 1, __ATOMIC_ACQ_REL);
  s->created = yv_mono_ns();
  /* An accepted channel waits in the same list as an outgoing one, and UlexRunStack marks it
     connected. */
  connecting_add(tp, s);
  tcp_registry_add(s);
  YV_LOG(YV_LOG_INFO,
         "ulex sock ch %p is accepted successfully, new ch<%p,epoll:%p> is created for local wrk %u.<listen_ch:%p>\n",
         (void *)s, (void *)sock, s->group, (unsigned)wk->id, (void *)ls);
}

static void close_on_event(yv_ctx *ctx, TcpSock_t *s, int idx, uint32_t ev) {
  /* The flag lets the reason be logged once per channel, however many events follow. A channel
     without an endpoint is closed without that line. */
  if (!(s->tcp_flags & TCPF_CLOSE_LOGGED)) {
    s->tcp_flags |= TCPF_CLOSE_LOGGED;
    if (s->head.ep != NULL)
      print_ep_ip(s->head.ep, "ulex io sock %p:%p,need to close.<events[%d].events:0x%x>\n", (void *)s, s->sock, idx,
                  ev);
  }
  UlexCloseChannel(ctx, s);
}

int UlexPollSockGroup(yv_ctx *ctx, yv_worker *wk, int d, void *arg, int budget) {
  (void)arg;
  TcpWrkPriv_t *tp = ulex_priv(wk);
  /* High-priority domains are not polled here, and neither is a domain that has no group because
     no socket was opened in it. */
  if (ctx == NULL || !has_stack(tp) || d < 0 || d >= ctx->domain_num ||
      ctx->domains[d].priority == YV_PRIORITY_HIGH || tp->groups[d] == NULL)
    return 0;
  /* Queued output and finished sends are dealt with before input is looked at, on every call, even
     when no socket has an event. */
  tcp_tx_flush(ctx, wk, tp);
  tcp_tx_done_dispatch(ctx, wk, tp);
  struct epoll_event events[TCP_POLL_EVENTS];
  int n = sock_group_impl_poll((struct sock_group *)tp->groups[d], TCP_POLL_EVENTS, events);
  /* Every event names a socket the stack still has; a close further down frees the socket object, so each
   * is mapped to its channel (whose record outlives the close) before any is handled. */
  TcpSock_t *chs[TCP_POLL_EVENTS];
  for (int i = 0; i < n; i++) {
    void **slot = sock_get_app_argaddr((struct sock *)events[i].data.ptr);
    chs[i] = slot != NULL ? (TcpSock_t *)*slot : NULL;
  }
  for (int i = 0; i < n; i++) {
    TcpSock_t *s = chs[i];
    uint32_t ev = events[i].events;
    if (s == NULL) continue;
    /* An error on a listening socket is only logged and the socket stays open; any other event
       accepts one connection. */
    if (s->tcp_flags & TCPF_LISTEN) {
      if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "listen ulex sock detect error.<events[%d].events:0x%x>\n", i,
                    ev);
      else
        UlexAcceptChannel(ctx, wk, tp, s, d);
      continue;
    }
    /* An earlier event of the same batch may have closed this channel; the record is still there,
       but its socket is not. */
    if (s->sock == NULL || tcp_state(s) >= YV_CH_STATE_DISCONNECTED) continue;
    if (ev & EPOLLERR) {
      close_on_event(ctx, s, i, ev);
    } else if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
      /* A hang-up may come ahead of the input event of the bytes before the peer's FIN: those are still
       * read, and the end of the stream closes the channel. */
      tcp_read_channel(ctx, wk, tp, s);
    } else {
      YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO, "other msg detected,num_events:%d, idx:%d, sock:%p\n", n, i,
                  s->sock);
    }
  }
  /* The budget goes to the delivery alone; the socket events taken in one call are limited by
     TCP_POLL_EVENTS. */
  return tcp_deliver(ctx, wk, tp, d, budget);
}

/* Runs the connects and closes that other threads queued for this worker, on its own thread. The
   result is always 0, whatever was run. */
int UlexThreadMsgRunBatch(yv_ctx *ctx, yv_worker *wk, int domain, void *arg, int budget) {
  (void)ctx;
  (void)domain;
  (void)arg;
  (void)budget;
  tcp_run_jobs(ulex_priv(wk));
  return 0;
}

/* ---- connect ---------------------------------------------------------------------------------------- */

static bool link_up_cb(yv_dev *dev, void *tp) {
  uint32_t ip;
  memcpy(&ip, dev->addr, sizeof(ip));
  /* Only the low eight bits of the status count: 0x100 is link down, 0x101 is link up. */
  return (sock_check_port_link_status(((TcpWrkPriv_t *)tp)->net_impl, ip) & 0xFF) != 0;
}

static bool route_cb(const yv_dev *dev, uint32_t remote, void *tp) {
  uint32_t local;
  memcpy(&local, dev->addr, sizeof(local));
  uint8_t via = 0;
  uint32_t gateway = 0;
  /* Only whether a route exists matters for choosing the target; the outgoing interface and
     gateway are required outputs and are dropped. */
  return sock_get_route_outif(((TcpWrkPriv_t *)tp)->net_impl, remote, local, &via, &gateway) >= 0;
}

/* Serves both queued connects and, through the operations table, reconnects. It returns nothing:
   on failure it logs or simply gives up, and in each case leaves no channel behind. The request
   stays the caller's. */
static void ulex_connect(yv_ctx *ctx, TcpConnReq_t *r) {
  yv_ep *ep = r->ep;
  if (ctx == NULL || ep == NULL || r->local_wrk >= ctx->worker_num) return;
  /* A connect still queued when the library goes makes no channel: the exit is closing them all. */
  if (__atomic_load_n(&ctx->exit_flags, __ATOMIC_ACQUIRE) & (YV_EXIT_REQUESTED | YV_EXIT_DESTROYING)) return;
  yv_worker *wk = &ctx->workers[r->local_wrk];
  TcpWrkPriv_t *tp = ulex_priv(wk);
  const uint8_t *setup = tcp_remote_setup(ep, r->primary);
  /* The endpoint may have begun to close, or its setup data may be missing, by the time a queued
     request runs, so both are checked again here. */
  if (!has_stack(tp) || setup == NULL || (yv_ep_flags(ep) & YV_EP_CLOSING)) return;
  UlexCtxPriv *cp = (UlexCtxPriv *)ctx->priv[YV_PRIV_USER_TCP];
  /* dev_rr is shared by all workers of the context and remembers where the choice of local device
     goes on. Only a device whose link is up qualifies. */
  yv_dev *dev = tcp_pick_dev(ctx, cp != NULL ? &cp->dev_rr : NULL, r->dev, link_up_cb, tp);
  if (dev == NULL) {
    YV_LOG(YV_LOG_ERROR, "ulex, no link eth port to find.\n");
    return;
  }
  uint32_t remote = 0;
  uint16_t port = 0, remote_wrk = 0;
  if (!tcp_connect_target(ep, setup, r->remote_idx, route_cb, dev, tp, &remote, &port, &remote_wrk)) {
    YV_LOG(YV_LOG_ERROR, "ulex, no vaild server ip to find.\n");
    return;
  }
  char rip[INET_ADDRSTRLEN], lip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &remote, rip, sizeof(rip)) == NULL || inet_ntop(AF_INET, dev->addr, lip, sizeof(lip)) == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to conversion server ip from net to string.\n");
    return;
  }
  TcpSock_t *s = (TcpSock_t *)calloc(1, sizeof(*s));
  if (s == NULL) {
    YV_LOG(YV_LOG_ERROR, "failed to calloc memory for ulex sock.\n");
    return;
  }
  tcp_sock_fill(s, &g_ulex_io, dev, ep, r->generation, wk, r->domain, r->primary);
  s->remote_wrk = remote_wrk;
  /* The attempts made so far carry over to the new channel, so a reconnect does not start counting
     from zero. */
  s->retries = r->retries;
  unsigned prev = enter_core(tp);
  /* A remote worker that does not listen has port 0: nothing to connect to. */
  struct sock *sock = port != 0 ? sock_connect(tp->net_impl, rip, port, lip, tp->sock_ctx) : NULL;
  struct sock_group *group = sock != NULL ? worker_group(tp, r->domain) : NULL;
  /* Up to here no shared structure knows the channel, so closing the socket and freeing the record
     is a complete undo. Port 0 also ends here, through a NULL socket. */
  if (sock == NULL || group == NULL || sock_group_add_sock(group, sock) != 0) {
    YV_LOG(YV_LOG_ERROR, "client ulex connect sock allocation failed<%s:%u>.\n", rip, (unsigned)port);
    YV_LOG(YV_LOG_ERROR, "ulex failed to connect the server.<%s:%u>\n", rip, (unsigned)port);
    if (sock != NULL) sock_close(sock);
    free(s);
    set_lcore(prev);
    return;
  }
  set_app_arg(sock, s);
  s->sock = sock;
  s->group = group;
  print_ep_ip(ep,
              "[UlexConnectChannel]ulex lwrk%d rwrk%d io ch<%p epoll[%u]:%p> connecting remote node %s:%u "
              "successfully.\n",
              (int)r->local_wrk, (int)remote_wrk, (void *)s, (unsigned)r->domain, (void *)group, rip, (unsigned)port);
  int ret = tcp_chset_update(s, true);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "ulex io channel can't update lb cache,ret:%d.\n", ret);
    sock_group_remove_sock(group, sock);
    sock_close(sock);
    free(s);
    set_lcore(prev);
    return;
  }
  /* The channel is in the endpoint's channel set by now, so a plain free would leave a dangling
     entry there; tcp_discard_channel takes over the cleanup. */
  if (tcp_ch_join(ctx, s) != 0) {
    YV_LOG(YV_LOG_ERROR, "ulex io ch %p could not ask to join ep %p.\n", (void *)s, (void *)ep);
    tcp_discard_channel(ctx, s);
    set_lcore(prev);
    return;
  }
  /* Last of all, the channel becomes visible to the exit, through the registry, and to
     UlexRunStack, through the connecting list. Doing this earlier would force the failure paths
     above to undo it. */
  tcp_registry_add(s);
  s->created = yv_mono_ns();
  __atomic_add_fetch(&tp->tcp_flow, 1, __ATOMIC_ACQ_REL);
  connecting_add(tp, s);
  set_lcore(prev);
}

/* The job that runs a connect on the worker's own thread and core. */
static void UlexConnectIoChannel(void *arg) {
  /* The job owns the request and the hold on the endpoint, and gives up both whether or not the
     connect worked. */
  TcpConnReq_t *r = (TcpConnReq_t *)arg;
  ulex_connect(r->ctx, r);
  tcp_ep_release(r->ctx, r->ep);
  free(r);
}

static void UlexEachWrkCreatFullConnCh(yv_ctx *ctx, yv_ep *ep, uint16_t wrk, int domain, int primary) {
  const uint8_t *setup = tcp_remote_setup(ep, primary);
  /* Queues one connect from this worker to each remote worker that offers the server service.
     Without setup data none can be ruled out, so all are queued, and ulex_connect looks the data
     up again. */
  for (uint16_t i = 0; i < ep->remote_worker_num && i < YV_MAX_WORKERS; i++) {
    if (setup != NULL) {
      uint16_t service;
      /* The per-worker records start at byte 256 and are 6 bytes long, with the service bits in
         the last two: for remote worker 3 that is byte 256 + 18 + 4 = 278. memcpy avoids an
         unaligned read. */
      memcpy(&service, setup + 256 + 6 * i + 4, 2);
      if (!(service & YV_SERVICE_SERVER)) continue;
    }
    TcpConnReq_t *r = (TcpConnReq_t *)calloc(1, sizeof(*r));
    if (r == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to alloc msg memory.\n");
      return;
    }
    r->ctx = ctx;
    r->ep = ep;
    r->generation = yv_ep_generation(ep);
    r->local_wrk = wrk;
    r->remote_idx = i;
    r->domain = (uint8_t)domain;
    r->primary = (uint8_t)primary;
    /* Taken before the job is posted, because the worker may run it and drop the hold before
       tcp_post_job returns. If the job was not queued, the hold and the request are given back
       here. */
    tcp_ep_hold(ep);
    if (tcp_post_job(&ctx->workers[wrk], YV_PRIV_USER_TCP, UlexConnectIoChannel, r) <= 0) {
      tcp_ep_release(ctx, ep);
      free(r);
    }
  }
}

static yv_channel *UlexCreateChannel(yv_ctx *ctx, yv_dev *dev, yv_ep *ep, int domain, int primary) {
  (void)dev;
  return tcp_create_channel(ctx, ep, domain, primary, true, UlexEachWrkCreatFullConnCh);
}

/* ---- close ------------------------------------------------------------------------------------------ */

void UlexCloseChannel(yv_ctx *ctx, TcpSock_t *s) {
  if (ctx == NULL || s == NULL) return;
  TcpWrkPriv_t *tp = ulex_priv(s->worker);
  uint32_t state = tcp_state(s);
  /* A channel that is already down is not closed twice; the call only gives the stack a turn. */
  if (state == YV_CH_STATE_DISCONNECTED || state == YV_CH_STATE_CLOSED) {
    run_stack(tp);
    return;
  }
  /* The caller may be on another thread, so the worker's core id is borrowed for the duration. The
     channel leaves the connecting list before its teardown, and the stack then runs once so that
     the close gets under way without waiting for the next poll. */
  unsigned prev = enter_core(tp);
  connecting_del(s);
  tcp_close_channel(ctx, s);
  run_stack(tp);
  set_lcore(prev);
}

static int UlexDestroyChannel(yv_ctx *ctx, yv_channel *ch) { return tcp_destroy_channel(ctx, ch, &g_ulex_io); }

/* ---- operations table ------------------------------------------------------------------------------- */

/* A client endpoint to this very host runs over kernel TCP: its control connection found the peer at its own
 * address, and the stack cannot reach the host it runs on. */
static int UlexSetupMsg(yv_ctx *ctx, int msg_type, void *body, void *obj) {
  yv_ep *ep = (yv_ep *)obj;
  /* This message never reaches tcp_setup_msg on the connecting side. A loopback endpoint stays on
     this transport when the context has no POSIX one to move to. */
  if (ep != NULL && msg_type == YV_CTRL_LB && !ep->accepted) {
    if ((yv_ep_flags(ep) & YV_EP_LOOPBACK) && ctx != NULL && ctx->transports[YV_TRANSPORT_POSIX] != NULL)
      ep->transport_type = YV_TRANSPORT_POSIX;
    return 0;
  }
  return tcp_setup_msg(ctx, &g_ulex_io, msg_type, body, ep);
}

static int UlexProcessMsg(yv_ctx *ctx, int msg_type, void *body, void *obj, int type, int ch_type) {
  (void)type;
  (void)ch_type;
  return tcp_process_msg(ctx, msg_type, body, (yv_ep *)obj);
}

/* Succeeds without doing anything: data passes through the stack's socket calls as plain pointers,
   so this transport has no registration to make or undo. */
static int ulex_reg_mr(yv_ctx *ctx, yv_mr *mr) {
  (void)ctx;
  (void)mr;
  return 0;
}

static int ulex_dereg_mr(yv_ctx *ctx, yv_mr *mr) {
  (void)ctx;
  (void)mr;
  return 0;
}

static int UlexTtransferChState(yv_channel *ch, int event, void *arg) { return tcp_transfer_ch_state(ch, event, arg); }

/* A queued close drives the stack on its worker's core itself (UlexCloseChannel); a queued connect is refused
 * once the exit is requested. */
static void UlexExitRunJobs(yv_ctx *ctx) { tcp_exit_run_jobs(ctx, YV_PRIV_USER_TCP); }

static const yv_transport_ops g_ulex_ops = {
    .type = YV_TRANSPORT_ULEX,
    .post_send = UlexSendMessage,
    .return_rx = tcp_return_rx,
    .create_channel = UlexCreateChannel,
    .destroy_channel = UlexDestroyChannel,
    .setup_msg = UlexSetupMsg,
    .process_msg = UlexProcessMsg,
    .init_ctx = UlexInitCtx,
    .exit_ctx = UlexExitCtxOp,
    .reg_mr = ulex_reg_mr,
    .dereg_mr = ulex_dereg_mr,
    .transfer_ch_state = UlexTtransferChState,
    .ch_ctrl = tcp_ch_ctrl,
    .create_sock_ctx = UlexCreateSockCtx,
    .destroy_sock_ctx = UlexDestroySockCtx,
    .select_channel = tcp_select_channel,
    .exit_run_jobs = UlexExitRunJobs,
};

/* What the shared TCP code calls for a ulex channel. close is the whole channel teardown,
   close_sock only the socket step of it, and connect is how a due reconnect gets back to
   ulex_connect. */
static const tcp_io_ops g_ulex_io = {
    .type = YV_TRANSPORT_ULEX,
    .kind = YV_CH_ULEX,
    .priv = YV_PRIV_USER_TCP,
    .rx_kind = 9,
    .name = "ulex",
    .ops = &g_ulex_ops,
    .free_wait_ms = 5000,
    .writev = ulex_writev,
    .recv = ulex_recv,
    .readv = ulex_readv,
    .close = ulex_close_io,
    .close_sock = ulex_close_sock,
    .connect = ulex_connect,
};

const yv_transport_ops *get_ulex_tcp_transport(void) { return &g_ulex_ops; }
