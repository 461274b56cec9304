/* The ulex TCP transport over the user-space stack: its context start-up (the DPDK environment's arguments,
 * the PCI allow list, the stack's buffer memory and configuration) and shutdown.
 *
 * The data path over the stack's sockets is not carried by this build yet: the getter answers NULL, so the
 * library has no ulex table (endpoints asking for ulex go over POSIX) and the ulex pollers do nothing.
 *
 * Threading: UlexInitCtx and UlexExitCtx run on the thread that calls YvInit or the library exit. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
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

enum {
  ULEX_BDF_LEN = 34,          /* allow-list bytes per local device */
  ULEX_RDMA_LIST = 1024,      /* the RDMA PCI address list */
  ULEX_MAX_IFS = 32,          /* interfaces read by SIOCGIFCONF (1280 bytes) */
  ULEX_MAX_SLAVES = 16,       /* bond slaves looked at */
  ULEX_MIN_IOMMU_WIDTH = 48,  /* below this the EAL is asked for physical addresses */
  ULEX_EXIT_VISITS = 1000,    /* stack rounds the exit gives the contexts to drain */
};
#define ULEX_PHBUF_PER_NIC 2147483648ull
#define ULEX_BASE_VIRTADDR 0x2000000000ul
#define ULEX_DEFAULT_CONF_DIR "/etc/tarn/ulex"

const yv_transport_ops *get_ulex_tcp_transport(void) { return NULL; }

int UlexRunStack(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int UlexPollSockGroup(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }
int UlexThreadMsgRunBatch(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) { return 0; }

/* ---- the EAL argument vector ------------------------------------------------------------------------ */

void ulex_parse_core_list(const char *list, cpu_set_t *set) {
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
    if (cpu < CPU_SETSIZE) CPU_SET((int)cpu, set);
    p = end;
    if (*p == ',') p++;
  }
}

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

char **ulex_build_eal_argv(const char *corelist, const char *pci_allow, bool vfio_noiommu, int iommu_width,
                           int pid, int *argc) {
  int cap = 16, n = 0;
  char **argv = (char **)calloc((size_t)cap, sizeof(char *));
  if (argv == NULL || corelist == NULL) {
    free(argv);
    return NULL;
  }
  bool ok = push_arg(&argv, &n, &cap, "%s", "ulex") && push_arg(&argv, &n, &cap, "%s", "--no-shconf");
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
  if (ok && iommu_width < ULEX_MIN_IOMMU_WIDTH) ok = push_arg(&argv, &n, &cap, "%s", "--iova-mode=pa");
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
  char probe[128];
  int n = snprintf(probe, sizeof(probe), "%s,", entry);
  if (n < 0 || (size_t)n >= sizeof(probe) || strstr(list, probe) != NULL) return false;
  if (strlen(list) + (size_t)n >= limit) return false;
  strcat(list, probe);
  return true;
}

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
    target[len] = '\0';
    const char *bdf = strstr(target, "0000:");
    if (bdf != NULL) list_append(list, size, bdf);
  }
  closedir(dir);
}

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
  snprintf(out, size, "%.*s", (int)sizeof(info.bus_info), info.bus_info);
  return 0;
}

static ulex_bus_info_fn g_bus_info = ethtool_bus_info;

void ulex_set_bus_info_fn(ulex_bus_info_fn fn) { g_bus_info = fn != NULL ? fn : ethtool_bus_info; }

/* Adds the bus information of one interface when it is an RDMA device's; 1 when added. */
static int allow_one(const char *ifname, const char *rdma_list, char *allow, size_t cap) {
  char bus[64];
  if (g_bus_info(ifname, bus, sizeof(bus)) != 0 || bus[0] == '\0') return 0;
  char probe[80];
  snprintf(probe, sizeof(probe), "%s,", bus);
  if (strstr(rdma_list, probe) == NULL) return 0;
  return list_append(allow, cap, bus) ? 1 : 0;
}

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
    int count = ifc.ifc_len / (int)sizeof(struct ifreq);
    for (int i = 0; i < count; i++) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifs[i].ifr_addr;
      if (sin->sin_family != AF_INET || sin->sin_addr.s_addr != ip) continue;
      struct ifreq req;
      memset(&req, 0, sizeof(req));
      memcpy(req.ifr_name, ifs[i].ifr_name, IFNAMSIZ - 1);
      char *dot = strchr(req.ifr_name, '.');
      if (dot != NULL) *dot = '\0'; /* a VLAN counts as its parent */
      if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) continue;
      int r = ulex_allow_for_interface(req.ifr_name, (req.ifr_flags & IFF_MASTER) != 0, rdma, allow, cap);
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

static const yv_hook_t g_ulex_hooks[] = {{tcp_dump_worker_hook, YV_HOOK_TYPE_DUMP_WORKER_STAT, 2}};

/* The stack's configuration directory: YV_ULEX_CONF_DIR, or the default. */
static const char *ulex_conf_dir(void) {
  const char *dir = getenv("YV_ULEX_CONF_DIR");
  return dir != NULL && dir[0] != '\0' ? dir : ULEX_DEFAULT_CONF_DIR;
}

/* Logs the vector as one line and starts the EAL: 0, or the negative rte_errno. */
static int start_eal(char **argv, int argc) {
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
  if (copy == NULL) return YV_ERR_NOMEM;
  memcpy(copy, argv, (size_t)argc * sizeof(char *));
  int r = rte_eal_init(argc, copy);
  free(copy);
  if (r >= 0) return 0;
  if (rte_errno == EALREADY) {
    YV_LOG(YV_LOG_INFO, "DPDK already initialized\n");
    return 0;
  }
  YV_LOG(YV_LOG_ERROR, "Failed to initialize DPDK\n");
  return -rte_errno;
}

static void free_ctx_priv(yv_ctx *ctx, UlexCtxPriv *cp) {
  if (cp == NULL) return;
  free(cp->pci_allow);
  free(cp);
  ctx->priv[YV_PRIV_USER_TCP] = NULL;
}

int UlexInitCtx(yv_ctx *ctx) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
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
  if (cp->pci_allow[0] == '\0') {
    free(cp->pci_allow);
    cp->pci_allow = NULL;
    nics = ctx->dev_num;
  }

  if (ctx->ulex_init_dpdk) {
    int r = mlx5_glue_constructor();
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

  if (phtcp_phbuf_init(ULEX_PHBUF_PER_NIC * (uint64_t)(nics > 0 ? nics : 1), NULL) < 0) {
    YV_LOG(YV_LOG_ERROR, "Error initializing phbuf.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }
  if (rte_eal_process_type() == RTE_PROC_PRIMARY && phtcp_phbuf_post_init(cp->pci_allow) < 0) {
    YV_LOG(YV_LOG_ERROR, "Error post initializing phbuf.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }

  struct ustk_init_params params;
  memset(&params, 0, sizeof(params));
  params.conf_dir = conf_dir;
  ulex_parse_core_list(ctx->ulex_cpu, &params.cpu_set);
  params.devices = cp->pci_allow;
  cp->impl = sock_library_init("phtcp", &params);
  if (cp->impl == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to initialize phtcp lib.\n");
    free_ctx_priv(ctx, cp);
    return YV_ERR_NOT_INIT;
  }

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
    tp->core = 0xFFFF;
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

static void set_lcore(unsigned cpu) { RTE_PER_LCORE(_lcore_id) = cpu; }

int UlexExitCtx(yv_ctx *ctx) {
  if (ctx == NULL) {
    YV_LOG(YV_LOG_ERROR, "Invalid entry parameter.<%p>\n", (void *)ctx);
    return YV_ERR_INVALID_PARAM;
  }
  UlexCtxPriv *cp = (UlexCtxPriv *)ctx->priv[YV_PRIV_USER_TCP];
  if (cp == NULL) return 0;
  unsigned saved_lcore = rte_lcore_id();
  int live = 0;
  for (uint32_t w = 0; cp->workers != NULL && w < ctx->worker_num; w++) {
    TcpWrkPriv_t *tp = &cp->workers[w];
    if (tp->msg_ring != NULL) tcp_wrk_priv_release(tp);
    if (tp->sock_ctx != NULL && tp->net_impl != NULL) {
      set_lcore(tp->core);
      sock_run_stack(cp->impl, tp->sock_ctx);
      live++;
    }
  }
  /* Each context drains on its own CPU's stack: visit them in turn until each holds no socket. */
  for (int visits = 0; live > 0 && visits <= ULEX_EXIT_VISITS;) {
    for (uint32_t w = 0; w < ctx->worker_num && visits <= ULEX_EXIT_VISITS; w++) {
      TcpWrkPriv_t *tp = &cp->workers[w];
      if (tp->sock_ctx == NULL) continue;
      visits++;
      set_lcore(tp->core);
      sock_run_stack(cp->impl, tp->sock_ctx);
      if (check_sock_res_leak(cp->impl, tp->sock_ctx) == 0) {
        destroy_sock_context(cp->impl, tp->sock_ctx);
        tp->sock_ctx = NULL;
        live--;
      }
    }
  }
  set_lcore(saved_lcore);
  if (cp->impl != NULL) sock_library_fini(cp->impl);
  for (uint32_t w = 0; cp->workers != NULL && w < ctx->worker_num; w++)
    ctx->workers[w].priv[YV_PRIV_USER_TCP] = NULL;
  free(cp->workers);
  yv_hooks_deregister(g_ulex_hooks, 1);
  free_ctx_priv(ctx, cp);
  YV_LOG(YV_LOG_INFO, "ulex context exit successfully.\n");
  return 0;
}
