/* The RDMA machinery both RDMA transports share: which device and port carry a configured address (a scan of
 * the GID tables under /sys/class/infiniband), opening and checking devices, completion-queue records,
 * memory registration (whole regions, or on-demand regions in 4 GiB windows registered lazily by the
 * connection thread), key and SGE lookups for the data path, asynchronous device events, the requests posted
 * to the connection thread, and the RDMA health checkpoints.
 *
 * Least access: nothing the library sends lets a peer write into our memory (keys travel only for RDMA
 * READ), so no registration asks for remote write.
 *
 * Threading: see rdma_internal.h. */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "network/transport/rdma_internal.h"
#include "network/transport/yv_eventfd.h"

/* ---- the verbs seam --------------------------------------------------------------------------------- */

/* Several verbs entry points are inline functions or macros in rdma-core's header: wrap them. */
static int rc_query_port(struct ibv_context *c, uint8_t port, struct ibv_port_attr *attr) {
  return ibv_query_port(c, port, attr);
}
static struct ibv_mr *rc_reg_mr(struct ibv_pd *pd, void *addr, size_t len, int access) {
  return ibv_reg_mr(pd, addr, len, access);
}
static int rc_poll_cq(struct ibv_cq *cq, int n, struct ibv_wc *wc) { return ibv_poll_cq(cq, n, wc); }
static struct ibv_qp *rc_create_qp_ex(struct ibv_context *c, struct ibv_qp_init_attr_ex *attr) {
  return ibv_create_qp_ex(c, attr);
}
static int rc_post_send(struct ibv_qp *qp, struct ibv_send_wr *wr, struct ibv_send_wr **bad) {
  return ibv_post_send(qp, wr, bad);
}
static int rc_post_recv(struct ibv_qp *qp, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  return ibv_post_recv(qp, wr, bad);
}
static struct ibv_srq *rc_create_srq_ex(struct ibv_context *c, struct ibv_srq_init_attr_ex *attr) {
  return ibv_create_srq_ex(c, attr);
}
static int rc_post_srq_recv(struct ibv_srq *srq, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  return ibv_post_srq_recv(srq, wr, bad);
}
static int rc_get_srq_num(struct ibv_srq *srq, uint32_t *num) { return ibv_get_srq_num(srq, num); }
static struct ibv_xrcd *rc_open_xrcd(struct ibv_context *c, struct ibv_xrcd_init_attr *attr) {
  return ibv_open_xrcd(c, attr);
}
static int rc_close_xrcd(struct ibv_xrcd *xrcd) { return ibv_close_xrcd(xrcd); }

/* Code here calls through this table without testing slots, so a slot left out of the initializer
   would be a NULL call. A new verb needs a slot in yv_verbs_ops and an entry here, plus a wrapper
   above when the header gives it as a macro or inline function. */
static const yv_verbs_ops g_rdma_core_verbs = {
    .get_device_list = ibv_get_device_list,
    .free_device_list = ibv_free_device_list,
    .get_device_name = ibv_get_device_name,
    .open_device = ibv_open_device,
    .close_device = ibv_close_device,
    .query_device = ibv_query_device,
    .query_port = rc_query_port,
    .query_gid = ibv_query_gid,
    .alloc_pd = ibv_alloc_pd,
    .dealloc_pd = ibv_dealloc_pd,
    .reg_mr = rc_reg_mr,
    .dereg_mr = ibv_dereg_mr,
    .create_cq = ibv_create_cq,
    .destroy_cq = ibv_destroy_cq,
    .poll_cq = rc_poll_cq,
    .get_async_event = ibv_get_async_event,
    .ack_async_event = ibv_ack_async_event,
    .create_qp = ibv_create_qp,
    .create_qp_ex = rc_create_qp_ex,
    .modify_qp = ibv_modify_qp,
    .query_qp = ibv_query_qp,
    .destroy_qp = ibv_destroy_qp,
    .post_send = rc_post_send,
    .post_recv = rc_post_recv,
    .create_srq_ex = rc_create_srq_ex,
    .destroy_srq = ibv_destroy_srq,
    .post_srq_recv = rc_post_srq_recv,
    .get_srq_num = rc_get_srq_num,
    .open_xrcd = rc_open_xrcd,
    .close_xrcd = rc_close_xrcd,
};

static const yv_verbs_ops *g_verbs = &g_rdma_core_verbs;

/* The acquire load pairs with the release store in yv_verbs_install, so a thread that sees a new
   table pointer also sees the table's contents. */
const yv_verbs_ops *yv_verbs(void) { return __atomic_load_n(&g_verbs, __ATOMIC_ACQUIRE); }

/* NULL puts the rdma-core table back. The pointer is stored, not the contents, so ops must stay
   valid for as long as it is installed. Objects are created and destroyed through whichever table
   is current at that moment, so swap tables while no device, queue or region is open. */
void yv_verbs_install(const yv_verbs_ops *ops) {
  __atomic_store_n(&g_verbs, ops != NULL ? ops : &g_rdma_core_verbs, __ATOMIC_RELEASE);
}

/* ---- finding the device of an address --------------------------------------------------------------- */

#define YV_IB_SYSFS "/sys/class/infiniband"
#define YV_SYSFS_LINE 1024

/* Entries of a directory below the sysfs root, without "." and ".."; -1 when it cannot be opened. */
static int count_dir_entries(const char *path) {
  char full[1024];
  /* yv_sys_path writes the path that is really opened into full, and its failure counts the same
     as a directory that cannot be opened. */
  if (yv_sys_path(full, sizeof(full), path) != 0) return -1;
  DIR *dir = opendir(full);
  if (dir == NULL) return -1;
  int n = 0;
  struct dirent *e;
  while ((e = readdir(dir)) != NULL)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(dir);
  return n;
}

/* The first line of a sysfs file without its last character (the newline); -1 when it cannot be read. */
static int read_sysfs_line(const char *path, char *out, size_t size) {
  char full[1024];
  if (yv_sys_path(full, sizeof(full), path) != 0) return -1;
  FILE *f = fopen(full, "r");
  if (f == NULL) return -1;
  char *line = fgets(out, (int)size, f);
  fclose(f);
  if (line == NULL) return -1;
  size_t len = strlen(out);
  if (len > 0) out[len - 1] = '\0';
  return 0;
}

/* Fills gid with the 16 raw bytes of one GID table entry. Sysfs prints the entry as eight groups
   of hex digits, which inet_pton reads as an IPv6 address. A missing file and text that does not
   parse both give -1. */
int get_gid(const char *devname, int port, int index, uint8_t gid[16]) {
  char path[512], line[YV_SYSFS_LINE];
  snprintf(path, sizeof(path), "%s/%s/%s/%d/%s/%d", YV_IB_SYSFS, devname, "ports", port, "gids", index);
  if (read_sysfs_line(path, line, sizeof(line)) != 0) return -1;
  return inet_pton(AF_INET6, line, gid) == 1 ? 0 : -1;
}

static bool gid_matches(const uint8_t gid[16], const uint8_t ip[16]) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint8_t key[16];
  if (memcmp(gid, mapped, sizeof(mapped)) == 0) {
    memset(key, 0, sizeof(key));
    memcpy(key, gid + 12, 4);
  } else {
    memcpy(key, gid, sizeof(key));
  }
  return memcmp(key, ip, sizeof(key)) == 0;
}

/* Searches one device for the RoCE v2 GID of ip. The lowest port wins, then the lowest index. port
   and gid_idx are written just on a match, so callers such as rdma_update_local_ibv_info can pass
   in their old values and keep them when the search fails. */
int get_gid_idx_by_ip_addr(const char *devname, uint32_t *port, uint32_t *gid_idx, const uint8_t ip[16]) {
  char path[512];
  snprintf(path, sizeof(path), "%s/%s/%s", YV_IB_SYSFS, devname, "ports");
  int ports = count_dir_entries(path);
  if (ports <= 0) return -1;
  /* Port directories are numbered from 1 and GID entries from 0, so the entry counts serve
     directly as loop bounds. An unreadable gids directory gives -1 and the inner loop does not
     run. */
  for (int p = 1; p <= ports; p++) {
    snprintf(path, sizeof(path), "%s/%s/%s/%d/%s", YV_IB_SYSFS, devname, "ports", p, "gids");
    int gids = count_dir_entries(path);
    for (int j = 0; j < gids; j++) {
      uint8_t gid[16];
      if (get_gid(devname, p, j, gid) != 0 || !gid_matches(gid, ip)) continue;
      /* The same address can stand in the table more than once with different RoCE types, so a
         match on the address alone does not end the scan; the type of this index has to fit as
         well. */
      char type[YV_SYSFS_LINE];
      snprintf(path, sizeof(path), "%s/%s/%s/%d/%s/%d", YV_IB_SYSFS, devname, "ports", p, "gid_attrs/types",
               j);
      if (read_sysfs_line(path, type, sizeof(type)) != 0) continue;
      /* Whole-string equality: "RoCE v2x" is not RoCE v2. */
      if (strcmp(type, "RoCE v2") != 0) continue;
      *port = (uint32_t)p;
      *gid_idx = (uint32_t)j;
      return 0;
    }
  }
  return -1;
}

/* Walks the devices in list order and takes the first one that carries ip. name must have room for
   YV_DEV_NAME_LEN bytes; it is zeroed and then filled with at most one byte less, so it ends in a
   NUL even when the device name is longer. On failure name, port and gid_idx stay untouched. */
int get_ib_device_by_ip_addr(char name[YV_DEV_NAME_LEN], uint32_t *port, uint32_t *gid_idx,
                             const uint8_t ip[16]) {
  const yv_verbs_ops *v = yv_verbs();
  int num = 0;
  struct ibv_device **list = v->get_device_list(&num);
  if (list == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to get IB devices list, errno.\n");
    return -1;
  }
  int ret = -1;
  for (int i = 0; i < num && list[i] != NULL; i++) {
    const char *dn = v->get_device_name(list[i]);
    if (dn == NULL || get_gid_idx_by_ip_addr(dn, port, gid_idx, ip) != 0) continue;
    memset(name, 0, YV_DEV_NAME_LEN);
    size_t len = strnlen(dn, YV_DEV_NAME_LEN - 1);
    memcpy(name, dn, len);
    ret = 0;
    break;
  }
  /* The names returned by get_device_name belong to the list entries, so the copy into name has to
     be done before the list is freed. */
  v->free_device_list(list);
  return ret;
}

/* ---- opening, checking and closing devices ---------------------------------------------------------- */

static int add_async_fd(yv_ctx *ctx, yv_rdma_dev_t *rdev) {
  if (ctx == NULL || ctx->epfd <= 0) return 0; /* no connection thread yet: nothing to hand over */
  /* The connection thread reads events under the exclusive control gate: a read must never block it. */
  int fd = rdev->context->async_fd;
  int fl = fcntl(fd, F_GETFL);
  int ret = fl < 0 ? fl : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  if (ret < 0) {
    int err = errno; /* the caller's record names it: the log call below may change errno */
    YV_LOG(YV_LOG_ERROR, "Failed to set async fd to non-blocking: %d.\n", ret);
    errno = err;
    return ret;
  }
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  /* The epoll word carries the context, encoded by yv_epoll_async_word, so that the thread waiting
     on epfd can tell which device the event belongs to. */
  ev.data.u64 = yv_epoll_async_word(rdev->context);
  ret = epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, fd, &ev);
  if (ret != 0) {
    int err = errno;
    YV_LOG(YV_LOG_ERROR, "Failed to add async to epoll: %d.\n", ret);
    errno = err;
    return ret;
  }
  /* Records that the descriptor is in the epoll set. yv_rdma_clean_dev removes it on the strength
     of this flag, so the flag is set after the add has succeeded. */
  rdev->async_in_epoll = true;
  return 0;
}

/* Opens devname and fills in context, path MTU, protection domain, LID and GID, then hands the
   event descriptor to the connection thread. The caller sets rdev->port and rdev->gid_idx
   beforehand, as yv_rdma_open_dev does through the address scan. Failures after the open go
   through yv_rdma_clean_dev, which copes with a partly built record. */
int yv_rdma_init_dev(yv_ctx *ctx, const char *devname, yv_rdma_dev_t *rdev) {
  const yv_verbs_ops *v = yv_verbs();
  int num = 0;
  struct ibv_device **list = v->get_device_list(&num);
  struct ibv_device *found = NULL;
  /* Cleared first because the test after the scan relies on it: no list, no device of that name
     and a failed open all end as a NULL context and share one error return. */
  rdev->context = NULL;
  if (list == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to get IB devices list, errno %d.\n", errno);
  } else {
    for (int i = 0; i < num && list[i] != NULL; i++) {
      const char *dn = v->get_device_name(list[i]);
      if (dn != NULL && strcmp(dn, devname) == 0) {
        found = list[i];
        break;
      }
    }
    if (found == NULL) {
      YV_LOG(YV_LOG_ERROR, "IB device %s not found\n", devname);
    } else {
      /* The device has to be opened while the list is still held. Once it is open, the context
         keeps working after the list is freed. */
      rdev->context = v->open_device(found);
      if (rdev->context == NULL)
        YV_LOG(YV_LOG_ERROR, "Couldn't get context for %s, errno %d.\n", devname, errno);
    }
    v->free_device_list(list);
  }
  if (rdev->context == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to open ibv device, ib_devname %s.\n", devname);
    return YV_ERR_IBV_OPEN;
  }
  struct ibv_port_attr pattr;
  /* This first port query serves the path MTU alone, and its failure is tolerated with a fallback
     of 1024 bytes. The second query below supplies the LID and its failure ends the open. */
  memset(&pattr, 0, sizeof(pattr));
  int ret = v->query_port(rdev->context, (uint8_t)rdev->port, &pattr);
  if (ret != 0) {
    YV_LOG(YV_LOG_WARNING, "ibv_query_port(devname %s ib_port %d) failed: %s, errno %d.\n", devname,
           (int)rdev->port, strerror(ret), errno);
    rdev->path_mtu = IBV_MTU_1024;
  } else {
    YV_LOG(YV_LOG_INFO, "ibv_query_port(devname %s ib_port %d) ok: max_mtu %d, active_mtu %d.\n", devname,
           (int)rdev->port, (int)pattr.max_mtu, (int)pattr.active_mtu);
    rdev->path_mtu = (uint32_t)pattr.active_mtu;
  }
  rdev->pd = v->alloc_pd(rdev->context);
  if (rdev->pd == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to allocate PD, errno %d.\n", errno);
    yv_rdma_clean_dev(ctx, rdev);
    return YV_ERR_ALLOC_PD;
  }
  memset(&pattr, 0, sizeof(pattr));
  ret = v->query_port(rdev->context, (uint8_t)rdev->port, &pattr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to query ibv port %d, device name %s, ret %d, errno %d.\n", (int)rdev->port,
           devname, ret, errno);
    yv_rdma_clean_dev(ctx, rdev);
    return YV_ERR_NOT_INIT;
  }
  rdev->lid = pattr.lid;
  ret = v->query_gid(rdev->context, (uint8_t)rdev->port, (int)rdev->gid_idx, &rdev->gid);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to query ibv port %d, gid %d, device name %s ret %d, errno %d.\n",
           (int)rdev->port, (int)rdev->gid_idx, devname, ret, errno);
    yv_rdma_clean_dev(ctx, rdev);
    return YV_ERR_NOT_INIT;
  }
  /* Registered last, after everything else in the record is ready, so that the connection thread
     gets no events for a device whose setup then fails at an earlier step. */
  ret = add_async_fd(ctx, rdev);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to add async fd to epoll, ret %d, errno %d.\n", ret, errno);
    yv_rdma_clean_dev(ctx, rdev);
    return YV_ERR_NOT_INIT;
  }
  YV_LOG(YV_LOG_INFO, "open ibv device %s success, ibv port %d, gid_idx %d.\n", devname, (int)rdev->port,
         (int)rdev->gid_idx);
  return 0;
}

/* Undoes yv_rdma_init_dev in reverse and may be called on a partly opened or already cleaned
   record, since each pointer is cleared once released. Queue pairs and memory regions made on the
   PD must be gone by now: verbs refuses to free a PD still in use, and here that refusal is logged
   and the pointer dropped. */
void yv_rdma_clean_dev(yv_ctx *ctx, yv_rdma_dev_t *rdev) {
  if (rdev == NULL) return;
  const yv_verbs_ops *v = yv_verbs();
  if (rdev->pd != NULL) {
    int ret = v->dealloc_pd(rdev->pd);
    if (ret != 0) YV_LOG(YV_LOG_WARNING, "Dealloc pd failed, ret %d, errno %d\n", ret, errno);
    rdev->pd = NULL;
  }
  if (rdev->context != NULL) {
    /* Taken out of epoll before close_device, which closes the descriptor. Afterwards the number
       could belong to an unrelated file. */
    if (rdev->async_in_epoll && ctx != NULL && ctx->epfd > 0)
      epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, rdev->context->async_fd, NULL);
    rdev->async_in_epoll = false;
    int ret = v->close_device(rdev->context);
    if (ret != 0) YV_LOG(YV_LOG_WARNING, "Close device failed, ret %d, errno %d\n", ret, errno);
    rdev->context = NULL;
  }
}

/* Work requests a device must offer per queue. It equals the highest receive depth
   balance_shared_pool can reach, which doubles a depth of at most 2048. */
enum { YV_RDMA_QUEUE_DEPTH = 4096 };

/* Compares the configured limits with what the device reports. A failed query returns the verbs
   error itself and a limit that is too small returns YV_ERR_DEV_CAP, so callers should test for
   non-zero and not for one code. */
int yv_rdma_check_dev_cap(yv_ctx *ctx, struct ibv_context *context) {
  struct ibv_device_attr a;
  memset(&a, 0, sizeof(a));
  int ret = yv_verbs()->query_device(context, &a);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Query device(0x%lx) %s cap failed, ret %d, errno %d.\n",
           (unsigned long)(uintptr_t)context,
           context != NULL && context->device != NULL ? yv_verbs()->get_device_name(context->device) : "",
           ret, errno);
    return ret;
  }
  if (a.max_sge < ctx->max_send_sge || a.max_sge < ctx->max_recv_sge || a.max_qp_wr < YV_RDMA_QUEUE_DEPTH ||
      a.max_cqe < (int)ctx->tx_cq_depth || a.max_cqe < (int)ctx->rx_cq_depth) {
    YV_LOG(YV_LOG_ERROR,
           "Cap exceed, send sge(%d, %d), recv sge(%d, %d), SQ depth(%d, %d), RQ depth(%d, %d), tx cq "
           "depth(%d, %d), rx cq depth(%d, %d).\n",
           (int)ctx->max_send_sge, a.max_sge, (int)ctx->max_recv_sge, a.max_sge, YV_RDMA_QUEUE_DEPTH,
           a.max_qp_wr, YV_RDMA_QUEUE_DEPTH, a.max_qp_wr, (int)ctx->tx_cq_depth, a.max_cqe,
           (int)ctx->rx_cq_depth, a.max_cqe);
    return YV_ERR_DEV_CAP;
  }
  /* A device that reports no shared receive queues passes this step, because max_srq of 0 makes
     the SRQ limits meaningless. When it has them, they must hold the same SGE count and depth as
     an ordinary receive queue. */
  if (a.max_srq != 0 && (a.max_srq_sge < ctx->max_recv_sge || a.max_srq_wr < YV_RDMA_QUEUE_DEPTH)) {
    YV_LOG(YV_LOG_ERROR, "Cap exceed, max_srq %d, srq sge(%d, %d), RQ depth(%d, %d).\n", a.max_srq,
           (int)ctx->max_recv_sge, a.max_srq_sge, YV_RDMA_QUEUE_DEPTH, a.max_srq_wr);
    return YV_ERR_DEV_CAP;
  }
  return 0;
}

/* Refreshes port, GID index, LID and GID after the GID table has changed; yv_rdma_refresh_gid
   calls it. When the sysfs scan finds no match, the old port and index are kept and queried again.
   On failure some fields may already be new, so the caller keeps its changed mark and tries again. */
int rdma_update_local_ibv_info(yv_rdma_dev_t *rdev) {
  yv_dev *dev = rdev->owner;
  const char *name = dev != NULL && dev->name != NULL ? dev->name : "";
  uint32_t port = rdev->port, idx = rdev->gid_idx;
  if (dev != NULL && get_gid_idx_by_ip_addr(name, &port, &idx, dev->addr) == 0) {
    rdev->port = port;
    rdev->gid_idx = idx;
  }
  const yv_verbs_ops *v = yv_verbs();
  struct ibv_port_attr pattr;
  memset(&pattr, 0, sizeof(pattr));
  int ret = v->query_port(rdev->context, (uint8_t)rdev->port, &pattr);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to query ibv port %d, device name %s, ret %d, errno %d.\n", (int)rdev->port,
           name, ret, errno);
    return -1;
  }
  rdev->lid = pattr.lid;
  ret = v->query_gid(rdev->context, (uint8_t)rdev->port, (int)rdev->gid_idx, &rdev->gid);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to query ibv port %d, gid %d, device name %s ret %d, errno %d.\n",
           (int)rdev->port, (int)rdev->gid_idx, name, ret, errno);
    return -1;
  }
  YV_LOG(YV_LOG_INFO, "update ibv device %s success, ibv port %d, gid_idx %d.\n", name, (int)rdev->port,
         (int)rdev->gid_idx);
  return 0;
}

/* ---- completion queues ------------------------------------------------------------------------------ */

static yv_rdma_cq_t *create_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev, bool tx) {
  yv_rdma_cq_t *cq = (yv_rdma_cq_t *)calloc(1, sizeof(*cq));
  if (cq == NULL) {
    YV_LOG(YV_LOG_ERROR,
           tx ? "Failed to allocate tx cq, errno %d.\n" : "Failed to allocate rx cq, errno %d.\n", errno);
    return NULL;
  }
  cq->owner = rdev->owner;
  cq->lock_init = pthread_spin_init(&cq->lock, PTHREAD_PROCESS_PRIVATE) == 0;
  yv_list_init(&cq->list);
  int depth = (int)(tx ? ctx->tx_cq_depth : ctx->rx_cq_depth);
  /* No completion channel is given, so this queue raises no events and completions are found by
     polling. */
  cq->cq = yv_verbs()->create_cq(rdev->context, depth, NULL, NULL, 0);
  if (cq->cq == NULL || !cq->lock_init) {
    YV_LOG(YV_LOG_ERROR,
           tx ? "Create tx cq failed, cq depth %d, errno %d.\n"
              : "Create rx cq failed, cq depth %d, errno %d.\n",
           depth, errno);
    /* Either half may have succeeded when this branch is taken, so each is undone on its own
       evidence. */
    if (cq->cq != NULL) yv_verbs()->destroy_cq(cq->cq);
    if (cq->lock_init) pthread_spin_destroy(&cq->lock);
    free(cq);
    return NULL;
  }
  return cq;
}

yv_rdma_cq_t *yv_rdma_create_tx_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev) { return create_cq(ctx, rdev, true); }
yv_rdma_cq_t *yv_rdma_create_rx_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev) { return create_cq(ctx, rdev, false); }

/* Frees the record whether or not verbs agrees to destroy the queue. Queue pairs using it must be
   destroyed first, since verbs reports a queue still in use as an error, and no poller ring or
   slot may still hold the pointer. */
static void destroy_cq(yv_rdma_cq_t *cq) {
  if (cq == NULL) return;
  cq->transport = NULL;
  if (cq->lock_init) pthread_spin_destroy(&cq->lock);
  cq->lock_init = false;
  cq->list_len = 0;
  yv_list_init(&cq->list);
  if (cq->cq != NULL) {
    int ret = yv_verbs()->destroy_cq(cq->cq);
    if (ret != 0) YV_LOG(YV_LOG_WARNING, "Destroy cq failed, ret %d, errno %d.\n", ret, errno);
  }
  free(cq);
}

void yv_rdma_destroy_tx_cq(yv_rdma_cq_t *cq) { destroy_cq(cq); }
void yv_rdma_destroy_rx_cq(yv_rdma_cq_t *cq) { destroy_cq(cq); }

/* ---- memory registration ---------------------------------------------------------------------------- */

/* Kept: no IBV_ACCESS_REMOTE_WRITE on buffer memory: peers only read it, and none may write into ours. */
int yv_rdma_mr_access(uint16_t f) {
  int access = 0;
  if (f & (YV_MR_FLAG_META_RX | YV_MR_FLAG_RAW_RX | YV_MR_FLAG_BUF)) access |= IBV_ACCESS_LOCAL_WRITE;
  if (f & (YV_MR_FLAG_RAW_TX | YV_MR_FLAG_BUF)) access |= IBV_ACCESS_REMOTE_READ;
  return access;
}

/* Wall-clock time, used for the cost figures in the registration logs. A clock step can distort
   those figures, so nothing else should be timed with it. */
static uint64_t now_us(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

/* Each transport has its own slot in priv. The acquire load pairs with the release store in
   rdma_reg_mr, so a set that can be seen has its device and entry arrays in place. The callers
   check tidx before they get here. */
static yv_rdma_mr_set *mr_set(const yv_mr *mr, int tidx) {
  return (yv_rdma_mr_set *)__atomic_load_n(&mr->priv[tidx], __ATOMIC_ACQUIRE);
}

/* A non-NULL result means the entry's keys can be read: reg_one writes lkey and rkey first and
   publishes mr last. */
static struct ibv_mr *entry_mr(const yv_rdma_mr_entry *e) {
  return __atomic_load_n(&e->mr, __ATOMIC_ACQUIRE);
}

/* Number of 4 GiB windows the region touches, counted on absolute address boundaries and not from
   the region's start. For addr 0x1F0000000 and len 0x20000000, low is 0xF0000000, low + len - 1 is
   0x10FFFFFFF, and the shift gives 1, so there are two windows although the region is just 512 MiB
   long. */
static uint32_t window_count(const yv_mr *mr) {
  if (!(mr->flags & YV_MR_FLAG_ON_DEMAND)) return 1;
  uint64_t low = (uint64_t)(uintptr_t)mr->addr & 0xFFFFFFFFull;
  return (uint32_t)((low + mr->len - 1) >> YV_RDMA_WINDOW_SHIFT) + 1;
}

/* One allocation holds the set and, right behind it, the per-device array that devs points to; the
   entry arrays are separate. So freeing a set takes one free per device and one for the set, as in
   rdma_dereg_mr. The entries are zeroed, and a NULL mr means not registered yet. */
static yv_rdma_mr_set *alloc_mr_set(yv_ctx *ctx, uint32_t windows) {
  yv_rdma_mr_set *set =
      (yv_rdma_mr_set *)calloc(1, sizeof(yv_rdma_mr_set) + ctx->dev_num * sizeof(yv_rdma_dev_mrs));
  if (set == NULL) return NULL;
  set->devs = (yv_rdma_dev_mrs *)(set + 1);
  for (uint32_t d = 0; d < ctx->dev_num; d++) {
    set->devs[d].entries = (yv_rdma_mr_entry *)calloc(windows, sizeof(yv_rdma_mr_entry));
    if (set->devs[d].entries == NULL) {
      for (uint32_t k = 0; k < d; k++) free(set->devs[k].entries);
      free(set);
      return NULL;
    }
    set->devs[d].count = windows;
  }
  return set;
}

/* Registers one range on one device and publishes the result in e. window is the index shown in
   the on-demand log line, or -1 for a region registered whole. On failure the entry is left as it
   was. */
static int reg_one(yv_rdma_dev_t *rdev, yv_rdma_mr_entry *e, uint64_t addr, uint64_t len, int access,
                   const yv_mr *mr, int window) {
  if (rdev == NULL || rdev->pd == NULL) {
    YV_LOG(YV_LOG_ERROR, "ibv_reg_mr failed: addr=0x%lx len=%lu, flags %d errno %d.\n", (unsigned long)addr,
           (unsigned long)len, access, ENODEV);
    return YV_ERR_REG_MR;
  }
  uint64_t start = now_us();
  struct ibv_mr *m = yv_verbs()->reg_mr(rdev->pd, (void *)(uintptr_t)addr, len, access);
  if (m == NULL) {
    YV_LOG(YV_LOG_ERROR, "ibv_reg_mr failed: addr=0x%lx len=%lu, flags %d errno %d.\n", (unsigned long)addr,
           (unsigned long)len, access, errno);
    return YV_ERR_REG_MR;
  }
  uint64_t cost = now_us() - start;
  if (window < 0)
    YV_LOG(YV_LOG_INFO, "Register mr id %d for range <0x%lx %llu> cost %llu us.\n", (int)mr->id,
           (unsigned long)addr, (unsigned long long)len, (unsigned long long)cost);
  else
    YV_LOG(YV_LOG_INFO, "ondemand mr id %d register sub mr idx %d for range <0x%lx %llu> cost %llu us.\n",
           (int)mr->id, window, (unsigned long)addr, (unsigned long long)len, (unsigned long long)cost);
  /* The keys go in before the pointer. A lookup on another thread tests mr and then reads the keys
     without a lock, so the release store has to come last. */
  e->lkey = m->lkey;
  e->rkey = m->rkey;
  __atomic_store_n(&e->mr, m, __ATOMIC_RELEASE);
  return 0;
}

/* Window k of an on-demand region: its start and length. */
static void window_range(const yv_mr *mr, uint32_t k, uint32_t count, uint64_t *start, uint64_t *len) {
  uint64_t addr = (uint64_t)(uintptr_t)mr->addr;
  uint64_t end = addr + mr->len;
  if (k == 0) {
    uint64_t to_boundary = YV_RDMA_WINDOW_SIZE - (addr & (YV_RDMA_WINDOW_SIZE - 1));
    *start = addr;
    *len = mr->len < to_boundary ? mr->len : to_boundary;
    return;
  }
  *start = (addr & ~(YV_RDMA_WINDOW_SIZE - 1)) + (uint64_t)k * YV_RDMA_WINDOW_SIZE;
  *len = k == count - 1 ? end - *start : YV_RDMA_WINDOW_SIZE;
}

/* Works in two phases. The first call creates the entry table and, for an ordinary region,
   registers the whole range on each device. For an on-demand region it stops there, and later
   calls register the window named by mr->od_idx. A repeated call on an ordinary region does
   nothing and returns 0. */
int rdma_reg_mr(yv_ctx *ctx, yv_mr *mr, int tidx) {
  if (tidx != YV_RDMA_IDX_RC && tidx != YV_RDMA_IDX_XRC) {
    YV_LOG(YV_LOG_WARNING, "don't support to create rdma mr for transport %d.\n", tidx);
    return YV_ERR_NO_TRANSPORT;
  }
  bool on_demand = (mr->flags & YV_MR_FLAG_ON_DEMAND) != 0;
  yv_rdma_mr_set *set = mr_set(mr, tidx);
  if (set == NULL) {
    uint32_t windows = window_count(mr);
    set = alloc_mr_set(ctx, windows);
    if (set == NULL) {
      YV_LOG(YV_LOG_ERROR, "failed to allocate rdma mr, errno %d.\n", errno);
      return YV_ERR_NOMEM;
    }
    __atomic_store_n(&mr->priv[tidx], set, __ATOMIC_RELEASE);
    /* Nothing is pinned yet for an on-demand region. The first get_sub_mr that needs a window
       finds its entry empty and asks the connection thread to register it. */
    if (on_demand) return 0;
    int access = yv_rdma_mr_access(mr->flags);
    for (uint32_t d = 0; d < ctx->dev_num; d++) {
      int ret = reg_one(yv_rdma_dev_of(&ctx->devs[d], tidx), &set->devs[d].entries[0],
                        (uint64_t)(uintptr_t)mr->addr, mr->len, access, mr, -1);
      if (ret != 0) {
        /* One device without a registration makes the region unusable there, so the registrations
           made so far are undone and priv goes back to NULL; a later call then starts from the
           beginning. */
        rdma_dereg_mr(ctx, mr, tidx);
        return ret;
      }
    }
    return 0;
  }
  if (!on_demand) return 0;
  /* od_idx has to be set to the wanted window before this call. It is checked against the table
     size because it indexes the entry arrays directly. */
  uint32_t k = mr->od_idx;
  uint32_t count = set->devs[0].count;
  if (k >= count) {
    YV_LOG(YV_LOG_ERROR, "rdma register sub mr failed, current sub mr id %d, total sub mr cnt %d.\n", (int)k,
           (int)count);
    return YV_ERR_REG_MR;
  }
  uint64_t start, len;
  window_range(mr, k, count, &start, &len);
  for (uint32_t d = 0; d < ctx->dev_num; d++) {
    yv_rdma_mr_entry *e = &set->devs[d].entries[k];
    /* Skips devices that already have this window. Several senders may ask for the same window,
       and an earlier attempt may have stopped halfway through the devices, so a repeat fills the
       gaps and registers nothing twice. */
    if (entry_mr(e) != NULL) continue;
    /* On-demand windows get REMOTE_READ whatever the region's flags say. Without LOCAL_WRITE the
       device cannot place received data in them, so they serve as send memory. */
    int ret = reg_one(yv_rdma_dev_of(&ctx->devs[d], tidx), e, start, len, IBV_ACCESS_REMOTE_READ, mr, (int)k);
    if (ret != 0) return ret;
  }
  return 0;
}

/* Deregisters the entries that were registered and frees the table. The table goes away without
   waiting for readers, so lookups on this region and work requests using its keys must have ended
   before the call. A region with no table for this transport returns 0. A deregistration that
   fails is logged and the rest goes on. */
int rdma_dereg_mr(yv_ctx *ctx, yv_mr *mr, int tidx) {
  if (tidx != YV_RDMA_IDX_RC && tidx != YV_RDMA_IDX_XRC) return YV_ERR_NO_TRANSPORT;
  yv_rdma_mr_set *set = mr_set(mr, tidx);
  if (set == NULL) return 0;
  for (uint32_t d = 0; d < ctx->dev_num; d++) {
    for (uint32_t i = 0; i < set->devs[d].count; i++) {
      struct ibv_mr *m = entry_mr(&set->devs[d].entries[i]);
      if (m == NULL) continue;
      int ret = yv_verbs()->dereg_mr(m);
      if (ret != 0)
        YV_LOG(YV_LOG_WARNING, "Failed to dereg mr, i %d, ret %d, errno %d\n", (int)i, ret, errno);
    }
    free(set->devs[d].entries);
  }
  free(set);
  __atomic_store_n(&mr->priv[tidx], NULL, __ATOMIC_RELEASE);
  return 0;
}

/* ---- key lookups ------------------------------------------------------------------------------------ */

int get_sub_mr(yv_ctx *ctx, uint64_t addr, uint64_t len, int dev_id, int tidx, yv_rdma_mr_entry *out) {
  yv_mr *mr = get_mr_by_range(ctx, (const void *)(uintptr_t)addr, len);
  if (mr == NULL) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "No MR for range <0x%lx %d>, type %d.\n", (unsigned long)addr,
                (int)len, tidx);
    return YV_ERR_NO_MR;
  }
  yv_rdma_mr_set *set = tidx == YV_RDMA_IDX_RC || tidx == YV_RDMA_IDX_XRC ? mr_set(mr, tidx) : NULL;
  if (set == NULL || dev_id < 0 || (uint32_t)dev_id >= ctx->dev_num) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "No rdma MR for range <0x%lx %d>, type %d.\n",
                (unsigned long)addr, (int)len, tidx);
    return YV_ERR_NO_MR;
  }
  yv_rdma_dev_mrs *dm = &set->devs[dev_id];
  if (!(mr->flags & YV_MR_FLAG_ON_DEMAND)) {
    *out = dm->entries[0];
    return 1;
  }
  /* Window indexes count from the window holding the region's start. With the region at
     0x1F0000000 the base is 1; a range at 0x1FFFFF000 of 0x2000 bytes ends at 0x200000FFF, so
     first is 0, last is 1 and spanned is 2. */
  uint64_t base = (uint64_t)(uintptr_t)mr->addr >> YV_RDMA_WINDOW_SHIFT;
  uint32_t first = (uint32_t)((addr >> YV_RDMA_WINDOW_SHIFT) - base);
  uint32_t last = (uint32_t)(((addr + len - 1) >> YV_RDMA_WINDOW_SHIFT) - base);
  int spanned = (int)(((addr + len + YV_RDMA_WINDOW_SIZE - 1) >> YV_RDMA_WINDOW_SHIFT) -
                      (addr >> YV_RDMA_WINDOW_SHIFT));
  /* The first and last windows are checked, not those between them. get_sgl_from_iovs, the caller
     that builds SGEs from the count, refuses a range of more than two windows, so a window in the
     middle is not used there. */
  if (last < dm->count && entry_mr(&dm->entries[first]) != NULL && entry_mr(&dm->entries[last]) != NULL) {
    out->mr = entry_mr(&dm->entries[first]);
    out->lkey = dm->entries[first].lkey;
    out->rkey = dm->entries[first].rkey;
    return spanned;
  }
  YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_INFO,
              "ondemand mr id %d need register for range <0x%lx %d>, start_idx %d, end_idx %d type %d.\n",
              (int)mr->id, (unsigned long)addr, (int)len, (int)first, (int)last, tidx);
  /* The request names the first window and how many follow. The lookup does not wait for it, which
     keeps the data path from blocking on a registration. */
  yv_internal_mr_msg_notify(ctx, mr, tidx, (int)first, spanned);
  return YV_ERR_OD_PENDING;
}

/* Returns a single key for the whole range, or 0 when there is none. A range that crosses a window
   boundary also gives 0, since its two parts have different keys; use get_sgl_from_iovs for those. */
uint32_t get_mr_key_by_range(yv_ctx *ctx, uint64_t addr, uint64_t len, int dev_id, int tidx, int remote) {
  yv_rdma_mr_entry e;
  if (get_sub_mr(ctx, addr, len, dev_id, tidx, &e) != 1) return 0;
  return remote ? e.rkey : e.lkey;
}

/* The entry of the window after the one get_sub_mr answered for addr. */
static uint32_t next_window_key(yv_ctx *ctx, uint64_t addr, int dev_id, int tidx, int remote) {
  /* Setting all offset bits and adding 1 gives the start of the following window: 0x1FFFFF000
     becomes 0x200000000. One byte looked up there is enough to find that window's entry. */
  uint64_t boundary = (addr | (YV_RDMA_WINDOW_SIZE - 1)) + 1;
  yv_rdma_mr_entry e;
  if (get_sub_mr(ctx, boundary, 1, dev_id, tidx, &e) < 1) return 0;
  return remote ? e.rkey : e.lkey;
}

/* Turns iovs into SGEs and returns how many were written, or the lookup's error. One iov can yield
   two entries, so sgl needs room for twice iov_count. On an error the entries already written mean
   nothing and nothing has been posted. remote selects which key goes into the lkey field. */
int get_sgl_from_iovs(yv_ctx *ctx, struct ibv_sge *sgl, const struct iovec *iov, int iov_count, int dev_id,
                      int tidx, int remote) {
  int n = 0;
  for (int i = 0; i < iov_count; i++) {
    uint64_t addr = (uint64_t)(uintptr_t)iov[i].iov_base;
    uint64_t len = iov[i].iov_len;
    yv_rdma_mr_entry e;
    int windows = get_sub_mr(ctx, addr, len, dev_id, tidx, &e);
    if (windows < 0) return windows;
    uint32_t key = remote ? e.rkey : e.lkey;
    if (windows == 1) {
      sgl[n].addr = addr;
      sgl[n].length = (uint32_t)len;
      sgl[n].lkey = key;
      n++;
    } else if (windows == 2) {
      /* Splits at the window boundary because each side has its own key. For 0x2000 bytes at
         0x1FFFFF000, first_len is 0x1000, the second part starts at 0x200000000, and the low bits
         of the end address 0x200001000 give its length, 0x1000. */
      uint64_t first_len = YV_RDMA_WINDOW_SIZE - (addr & (YV_RDMA_WINDOW_SIZE - 1));
      sgl[n].addr = addr;
      sgl[n].length = (uint32_t)first_len;
      sgl[n].lkey = key;
      sgl[n + 1].addr = addr + first_len;
      sgl[n + 1].length = (uint32_t)((addr + len) & (YV_RDMA_WINDOW_SIZE - 1));
      sgl[n + 1].lkey = next_window_key(ctx, addr, dev_id, tidx, remote);
      n += 2;
    } else {
      return YV_ERR_SGL;
    }
  }
  return n;
}

/* Returns the verbs state number, or -1 for a NULL queue pair or a failed query.
   yv_rdma_post_send_wr uses it inside an error log, where the queue pair may be the NULL that
   caused the error. */
int query_qp_state(struct ibv_qp *qp) {
  struct ibv_qp_attr attr;
  struct ibv_qp_init_attr init;
  memset(&attr, 0, sizeof(attr));
  memset(&init, 0, sizeof(init));
  if (qp == NULL || yv_verbs()->query_qp(qp, &attr, IBV_QP_STATE, &init) != 0) return -1;
  return (int)attr.qp_state;
}

/* ---- requests to the connection thread -------------------------------------------------------------- */

void yv_internal_mr_msg_notify(yv_ctx *ctx, yv_mr *mr, int tidx, int first, int count) {
  yv_internal_mr_msg *m = (yv_internal_mr_msg *)calloc(1, sizeof(*m));
  if (m == NULL) return;
  m->kind = YV_INTERNAL_MSG_MR;
  m->mr = mr;
  m->transport = (uint8_t)tidx;
  /* The message carries the count in 8 bits and the first window in 16, so larger values are cut
     off here. */
  m->count = (uint8_t)count;
  m->first = (uint16_t)first;
  /* Once posted, the message belongs to the queue; a failed post leaves it with this function,
     which frees it. */
  if (yv_internal_msg_post(ctx, m) != 0) {
    /* The sender's next lookup posts it again. */
    YV_LOG(YV_LOG_WARNING, "Enqueue internal msg queue failed.\n");
    free(m);
  }
}

/* Asks the connection thread to act on a channel. It can be called from a polling thread, as
   yv_rdma_dispatch_tx_done does on a failed send, because it changes no channel state itself. When
   allocation or posting fails, a reset request survives as a flag on the channel; requests with
   other codes are dropped. */
void yv_internal_channel_msg_notify(yv_ctx *ctx, yv_channel *ch, uint32_t code) {
  yv_internal_channel_msg *m = (yv_internal_channel_msg *)calloc(1, sizeof(*m));
  if (m != NULL) {
    m->kind = YV_INTERNAL_MSG_CHANNEL;
    m->ch = ch;
    m->code = code;
    if (yv_internal_msg_post(ctx, m) == 0) return;
    free(m);
  }
  /* A reset that does not fit is not lost: the endpoint's next timer pass carries it out. */
  if (code == YV_CH_REQ_RESET_QP && ch != NULL)
    __atomic_or_fetch(&ch->flags, (uint8_t)YV_CH_FLAG_RESET_WANTED, __ATOMIC_ACQ_REL);
}

/* Carries out a reset that yv_internal_channel_msg_notify could not queue. The flag is tested and
   cleared in one atomic step, so one request causes one transition, and a request made just
   afterwards sets the flag again and is seen on the next call. */
void yv_rdma_take_reset_wanted(yv_channel *ch) {
  if (ch->kind != YV_CH_RC && ch->kind != YV_CH_XRC && ch->kind != YV_CH_XRC_SRQ) return;
  uint8_t old = __atomic_fetch_and(&ch->flags, (uint8_t)~YV_CH_FLAG_RESET_WANTED, __ATOMIC_ACQ_REL);
  if (!(old & YV_CH_FLAG_RESET_WANTED)) return;
  if (ch->ep != NULL)
    print_ep_ip(ch->ep, "channel 0x%lx occur ep error, need to reset QP\n", (unsigned long)(uintptr_t)ch);
  channel_transfer_state(ch, YV_RDMA_CH_EVENT_QP_ERROR, NULL);
}

/* ---- asynchronous events ---------------------------------------------------------------------------- */

static bool is_rdma_channel(const yv_channel *ch) { return ch->kind == YV_CH_RC || ch->kind == YV_CH_XRC; }

static bool is_rdma_ep(const yv_ep *ep) {
  return ep->transport_type == YV_TRANSPORT_RC || ep->transport_type == YV_TRANSPORT_XRC;
}

/* Finds the channel that uses qp and drives it into its queue-pair error handling. The search
   covers RC and XRC channels of the client endpoints; a queue pair that is not found there is
   ignored. */
static void reset_qp_owner(yv_ctx *ctx, struct ibv_qp *qp) {
  for (yv_list *p = ctx->client_eps.next; p != NULL && p != &ctx->client_eps; p = p->next) {
    yv_ep *ep = YV_CONTAINER_OF(p, yv_ep, head.link);
    if (!is_rdma_ep(ep)) continue;
    for (yv_list *c = ep->channels.next; c != NULL && c != &ep->channels; c = c->next) {
      yv_channel *ch = YV_CONTAINER_OF(c, yv_channel, link);
      if (!is_rdma_channel(ch) || ch->ops == NULL || ch->ops->ch_ctrl == NULL) continue;
      /* The control call can report up to two queue pairs for one channel, and an error on either
         resets the channel. Both start as NULL, so a slot the channel does not fill cannot match a
         real queue pair. */
      struct ibv_qp *qps[2] = {NULL, NULL};
      if (ch->ops->ch_ctrl(ctx, YV_RDMA_CH_CTRL_QUERY_QP, ch, qps) != 0) continue;
      if (qps[0] != qp && qps[1] != qp) continue;
      print_ep_ip(ep, "channel 0x%lx recv qp error event, need to reset QP\n", (unsigned long)(uintptr_t)ch);
      if (ch->ops->transfer_ch_state != NULL) ch->ops->transfer_ch_state(ch, YV_RDMA_CH_EVENT_QP_ERROR, NULL);
      return;
    }
  }
}

/* Runs after a fatal device event: moves each RC and XRC channel on dev to its error state and
   sends its peer a reset. YV_DEV_FATAL must already be set on dev, because the check at the end
   would otherwise count it as a working device. */
static void fail_device_channels(yv_ctx *ctx, yv_dev *dev) {
  for (yv_list *p = ctx->client_eps.next; p != NULL && p != &ctx->client_eps; p = p->next) {
    yv_ep *ep = YV_CONTAINER_OF(p, yv_ep, head.link);
    if (!is_rdma_ep(ep)) continue;
    for (yv_list *c = ep->channels.next; c != NULL && c != &ep->channels; c = c->next) {
      yv_channel *ch = YV_CONTAINER_OF(c, yv_channel, link);
      if (!is_rdma_channel(ch) || ch->dev != dev) continue;
      print_ep_ip(ep, "channel 0x%lx occur device wrong, channel change state to error\n",
                  (unsigned long)(uintptr_t)ch);
      if (ch->ops != NULL && ch->ops->transfer_ch_state != NULL)
        ch->ops->transfer_ch_state(ch, YV_RDMA_CH_EVENT_ERROR, NULL);
      /* The peer has to be told explicitly: in the connected state an ERROR event, unlike
         QP_ERROR, sends no reset by itself in yv_rdma_channel_step. */
      yv_send_channel_msg(ctx, ch, YV_CTRL_CH_RESET);
    }
  }
  /* One device of type 0 without the fatal flag is enough to carry on. Otherwise the loop runs out
     and the total loss is logged. */
  for (uint32_t i = 0; i < ctx->dev_num; i++)
    if (ctx->devs[i].type == 0 && !(__atomic_load_n(&ctx->devs[i].flags, __ATOMIC_ACQUIRE) & YV_DEV_FATAL))
      return;
  YV_LOG(YV_LOG_FATAL, "All devices are abnormal.\n");
}

/* Matches by device name and not by context pointer, so it does not matter which record opened the
   context. NULL means that no configured device has that name. */
static yv_dev *dev_of_context(yv_ctx *ctx, struct ibv_context *context) {
  if (context == NULL || context->device == NULL) return NULL;
  const char *name = yv_verbs()->get_device_name(context->device);
  if (name == NULL) return NULL;
  for (uint32_t i = 0; i < ctx->dev_num; i++)
    if (ctx->devs[i].name != NULL && strcmp(ctx->devs[i].name, name) == 0) return &ctx->devs[i];
  return NULL;
}

/* Takes one event from a device and acts on it. Queue-pair errors reset the owning channel, a
   fatal event fails the device's channels, and CQ errors and GID changes leave a flag on the
   device for later; the other events are logged. It handles one event per call, and further ones
   are picked up by later calls. */
void yv_proc_async_event(yv_ctx *ctx, struct ibv_context *context) {
  const yv_verbs_ops *v = yv_verbs();
  struct ibv_async_event ev;
  memset(&ev, 0, sizeof(ev));
  int ret = v->get_async_event(context, &ev);
  if (ret != 0) {
    YV_LOG(YV_LOG_WARNING, "Failed to get async event: ret %d, errno %d, ctx 0x%lx.\n", ret, errno,
           (unsigned long)(uintptr_t)context);
    return;
  }
  yv_dev *dev = dev_of_context(ctx, context);
  if (dev == NULL) {
    YV_LOG(YV_LOG_WARNING, "Recv async event, could not find device\n");
    /* An event that was fetched has to be acknowledged even when nobody uses it. Destroying the
       queue pair, CQ or SRQ it refers to waits until its events are acknowledged, so a return
       without this would leave that wait hanging. */
    v->ack_async_event(&ev);
    return;
  }
  const char *name = ibv_event_type_str(ev.event_type);
  /* element is a union, so just the member that fits the event type is meaningful. The others hold
     the same bytes and must not be used; each case below logs the one that applies. */
  void *qp = ev.element.qp, *cq = ev.element.cq, *srq = ev.element.srq;
  int port = ev.element.port_num;
  switch (ev.event_type) {
    case IBV_EVENT_CQ_ERR:
      __atomic_or_fetch(&dev->flags, (uint32_t)YV_DEV_CQ_ERROR, __ATOMIC_ACQ_REL);
      YV_LOG(YV_LOG_WARNING, "%s: CQ wrong for CQ with handle %p for device %s\n", name, cq, dev->name);
      break;
    case IBV_EVENT_QP_FATAL:
      YV_LOG(YV_LOG_WARNING, "%s: QP critical event for QP with handle %p\n", name, qp);
      reset_qp_owner(ctx, ev.element.qp);
      break;
    case IBV_EVENT_QP_REQ_ERR:
      YV_LOG(YV_LOG_WARNING, "%s: QP Requestor wrong for QP with handle %p\n", name, qp);
      reset_qp_owner(ctx, ev.element.qp);
      break;
    case IBV_EVENT_QP_ACCESS_ERR:
      YV_LOG(YV_LOG_WARNING, "%s: QP access wrong event for QP with handle %p\n", name, qp);
      reset_qp_owner(ctx, ev.element.qp);
      break;
    case IBV_EVENT_COMM_EST:
      YV_LOG(YV_LOG_WARNING, "%s: QP communication established event for QP with handle %p\n", name, qp);
      break;
    case IBV_EVENT_SQ_DRAINED:
      YV_LOG(YV_LOG_WARNING, "%s: QP Send Queue drained event for QP with handle %p\n", name, qp);
      break;
    case IBV_EVENT_PATH_MIG:
      YV_LOG(YV_LOG_WARNING, "%s: QP Path migration loaded event for QP with handle %p\n", name, qp);
      break;
    case IBV_EVENT_PATH_MIG_ERR:
      YV_LOG(YV_LOG_WARNING, "%s: QP Path migration wrong event for QP with handle %p\n", name, qp);
      break;
    case IBV_EVENT_DEVICE_FATAL:
      __atomic_or_fetch(&dev->flags, (uint32_t)YV_DEV_FATAL, __ATOMIC_ACQ_REL);
      YV_LOG(YV_LOG_WARNING, "%s: Fatal wrong event for device %s\n", name, dev->name);
      fail_device_channels(ctx, dev);
      break;
    case IBV_EVENT_PORT_ACTIVE:
      YV_LOG(YV_LOG_WARNING, "%s: Port active event for port number %d\n", name, port);
      break;
    case IBV_EVENT_PORT_ERR:
      YV_LOG(YV_LOG_WARNING, "%s: Port wrong event for port number %d\n", name, port);
      break;
    case IBV_EVENT_LID_CHANGE:
      YV_LOG(YV_LOG_WARNING, "%s: LID change event for port number %d\n", name, port);
      break;
    case IBV_EVENT_PKEY_CHANGE:
      YV_LOG(YV_LOG_WARNING, "%s: P_Key table change event for port number %d\n", name, port);
      break;
    case IBV_EVENT_SM_CHANGE:
      YV_LOG(YV_LOG_WARNING, "%s: SM change event for port number %d\n", name, port);
      break;
    case IBV_EVENT_SRQ_ERR:
      YV_LOG(YV_LOG_WARNING, "%s: SRQ wrong for SRQ with handle %p\n", name, srq);
      break;
    case IBV_EVENT_SRQ_LIMIT_REACHED:
      YV_LOG(YV_LOG_WARNING, "%s: SRQ limit reached event for SRQ with handle %p\n", name, srq);
      break;
    case IBV_EVENT_QP_LAST_WQE_REACHED:
      YV_LOG(YV_LOG_WARNING, "%s: QP last WQE reached event for QP with handle %p\n", name, qp);
      break;
    case IBV_EVENT_CLIENT_REREGISTER:
      YV_LOG(YV_LOG_WARNING, "%s: Client reregister event for port number %d\n", name, port);
      break;
    case IBV_EVENT_GID_CHANGE:
      /* The LID and GID are not refreshed here. The flag makes yv_rdma_refresh_gid do it when a
         channel calls it, and that function clears the flag once the refresh has worked. */
      __atomic_or_fetch(&dev->flags, (uint32_t)YV_DEV_GID_CHANGED, __ATOMIC_ACQ_REL);
      YV_LOG(YV_LOG_WARNING, "%s: GID table change event for device %s port number %d\n\n", name, dev->name,
             port);
      break;
    default:
      YV_LOG(YV_LOG_INFO, "Unknown event (%d)\n", (int)ev.event_type);
      break;
  }
  v->ack_async_event(&ev);
}

/* ---- health checkpoints ----------------------------------------------------------------------------- */

static void yv_rdma_device_probe(yv_ctx *ctx, void *state, void *object) {
  /* state must hold 2 * dev_num words: word i tells whether device i is fatal, and word dev_num +
     i is set to 1 when its address is found on a device again. With 2 devices, device 1 uses words
     1 and 3. The second word is not cleared here. */
  uint32_t *words = (uint32_t *)state;
  for (uint32_t i = 0; i < ctx->dev_num; i++) {
    yv_dev *dev = &ctx->devs[i];
    if (dev->state != 0) continue;
    words[i] = (__atomic_load_n(&dev->flags, __ATOMIC_ACQUIRE) & YV_DEV_FATAL) ? 1 : 0;
    if (!words[i]) continue;
    char name[YV_DEV_NAME_LEN];
    uint32_t port, idx;
    /* A device that went away can come back under another name, so it is searched for by address
       and the new name is stored. The full YV_DEV_NAME_LEN is copied, so dev->name must point to a
       buffer of that size. */
    if (get_ib_device_by_ip_addr(name, &port, &idx, dev->addr) == 0) {
      if (dev->name != NULL) memcpy(dev->name, name, YV_DEV_NAME_LEN);
      words[ctx->dev_num + i] = 1;
    }
  }
}

/* Here object is an endpoint, and state is a yv_health_ch_state whose second byte receives the
   transport type. The count is cleared before the type check, so an endpoint of another transport
   reports an empty list and not what the last run left. */
static void yv_rdma_channel_probe(yv_ctx *ctx, void *state, void *object) {
  yv_ep *ep = (yv_ep *)object;
  uint8_t *bytes = (uint8_t *)state;
  yv_health_ch_state *st = (yv_health_ch_state *)state;
  st->count = 0;
  bytes[1] = ep->transport_type;
  if (!is_rdma_ep(ep)) return;
  uint64_t now = get_current_time(ctx);
  for (yv_list *c = ep->channels.next; c != &ep->channels; c = c->next) {
    yv_channel *ch = YV_CONTAINER_OF(c, yv_channel, link);
    if (!is_rdma_channel(ch)) continue;
    /* Stops at the size of the entry array and before the counter would pass UINT8_MAX, so an
       endpoint with more channels is reported in part. */
    if (st->count >= YV_HEALTH_MAX_CH_ENTRIES || st->count == UINT8_MAX) break;
    st->entries[st->count].ch = ch;
    /* A loss_time of 0 means the channel is healthy and gives 0. Otherwise this is the time since
       the loss: with loss_time 5000000 and now 7500000 it is 2500000. */
    st->entries[st->count].abnormal_us = ch->loss_time == 0 ? 0 : now - ch->loss_time;
    st->count++;
  }
}

/* Registration and removal both walk this table, so a checkpoint added here is also taken off
   again by yv_rdma_health_check_clean. */
static const struct {
  uint32_t id;
  yv_health_collector fn;
} g_rdma_checkpoints[] = {
    {0, yv_rdma_device_probe},       {1, yv_lb_device_probe},  {4, yv_rdma_channel_probe},
    {6, yv_lb_tx_outstanding_probe}, {7, yv_lb_rx_held_probe},
};

/* Does nothing when no health module is loaded or it offers no registration hook, so RDMA runs
   without health checks in that case. */
void yv_rdma_health_check_init(yv_ctx *ctx) {
  if (ctx->health == NULL || ctx->health->checkpoint_register == NULL) return;
  for (size_t i = 0; i < sizeof(g_rdma_checkpoints) / sizeof(g_rdma_checkpoints[0]); i++)
    ctx->health->checkpoint_register(ctx, g_rdma_checkpoints[i].id, g_rdma_checkpoints[i].fn);
}

void yv_rdma_health_check_clean(yv_ctx *ctx) {
  if (ctx->health == NULL || ctx->health->checkpoint_unregister == NULL) return;
  for (size_t i = 0; i < sizeof(g_rdma_checkpoints) / sizeof(g_rdma_checkpoints[0]); i++)
    ctx->health->checkpoint_unregister(ctx, g_rdma_checkpoints[i].id, g_rdma_checkpoints[i].fn);
}

/* ---- receive work-request pools ----------------------------------------------------------------------- */

enum { YV_RX_MAX_DEPTH = 4096, YV_RX_GROW_LIMIT = 2048, YV_RX_IDLE_ROUNDS = 8, YV_RX_MOVE_BATCH = 256 };
/* The period test uses a strict greater-than, so the summary in balance_shared_pool is due from
   60000000 us, which is 60 seconds. */
#define YV_RX_PERIOD_US 59999999ull

/* Starting receive depth by device mode: 80 for mode 0, 192 for mode 1, 256 for mode 2. A mode
   beyond the table falls back to 80. */
uint16_t yv_rdma_rx_depth(const yv_ctx *ctx) {
  static const uint16_t depths[3] = {80, 192, 256};
  return depths[ctx->dev_mode < 3 ? ctx->dev_mode : 0];
}

/* held_list records each descriptor taken from the shared pool, whether it now sits in the private
   ring, is posted to the device or is with the application. recycle_wr relies on it to give them
   back, so a descriptor has to be linked when it comes in and unlinked when it leaves. held is the
   length of the list and changes under the same lock. */
static void held_link(rdma_rx_info *info, yv_rx_desc *wr) {
  pthread_spin_lock(&info->lock);
  yv_list_add_tail(&info->held_list, &wr->link);
  info->held++;
  pthread_spin_unlock(&info->lock);
}

static void held_unlink(rdma_rx_info *info, yv_rx_desc *wr) {
  pthread_spin_lock(&info->lock);
  yv_list_del(&wr->link);
  info->held--;
  pthread_spin_unlock(&info->lock);
}

uint32_t rdma_rx_free_count(const rdma_rx_info *info) {
  return info != NULL && info->pool != NULL ? yv_ring_count(info->pool->ring) : 0;
}

/* Receives posted and not yet completed. Both counters only grow and the subtraction is done in 32
   bits, so it survives wraparound: posted 0x100000002 and completed 0xFFFFFFFE give 2 -
   0xFFFFFFFE, which is 4. */
static uint32_t outstanding(const rdma_rx_info *info) {
  return (uint32_t)__atomic_load_n(&info->posted, __ATOMIC_ACQUIRE) -
         (uint32_t)__atomic_load_n(&info->completed, __ATOMIC_ACQUIRE);
}

/* True when each held descriptor is either free in the private ring or still posted, so none is
   waiting for delivery or with the application. An rx info without a pool has nothing outstanding
   and also counts as true. */
bool rdma_rx_all_back(const rdma_rx_info *info) {
  if (info == NULL || info->pool == NULL) return true;
  return (uint64_t)rdma_rx_free_count(info) + outstanding(info) == __atomic_load_n(&info->held, __ATOMIC_ACQUIRE);
}

void dump_wr_stat(const rdma_rx_info *info) {
  YV_LOG(YV_LOG_INFO, "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n",
         (unsigned long)(uintptr_t)info, (int)info->held, (int)rdma_rx_free_count(info), (int)outstanding(info),
         (int)__atomic_load_n(&info->received, __ATOMIC_RELAXED),
         (int)__atomic_load_n(&info->app_hold, __ATOMIC_RELAXED));
}

/* Prepares the receive bookkeeping of one channel. No descriptors are taken yet; fill_wr or
   balance_shared_pool brings them in. After a failure info->pool is NULL and the lock has not been
   created, which clean_rdma_rx_info recognizes by the NULL pool. */
int init_rdma_rx_info(yv_ctx *ctx, rdma_rx_info *info, int domain, uint16_t depth) {
  memset(info, 0, sizeof(*info));
  info->max_depth = YV_RX_MAX_DEPTH;
  info->base_depth = info->depth = info->quantum = depth;
  uint32_t total = yv_wr_total_num(ctx, domain);
  yv_rx_pool *pool = (yv_rx_pool *)calloc(1, sizeof(*pool));
  /* The private ring is sized for the domain's whole descriptor count, so it has room even if this
     channel ends up holding all of them. */
  if (pool != NULL) pool->ring = yv_ring_create(total);
  if (pool == NULL || pool->ring == NULL) {
    YV_LOG(YV_LOG_ERROR, "Failed to create free_rx_wr pool, wr num %d, domain %d.\n",
           (int)ctx->domains[domain].io_depth, domain);
    free(pool);
    return YV_ERR_WR_POOL;
  }
  /* Watermarks for the free ring: balance_shared_pool borrows below low and returns at high, each
     on top of what is missing from the queue. A depth of 80 gives 80 and 240, and the distance
     between them keeps descriptors from moving back and forth each round. */
  pool->low = depth;
  pool->high = 3u * depth;
  pool->parent = ctx->wr_pools[domain];
  info->pool = pool;
  pthread_spin_init(&info->lock, PTHREAD_PROCESS_PRIVATE);
  yv_list_init(&info->held_list);
  return 0;
}

/* Tops the private ring up to wanted descriptors and returns how many are free there afterwards,
   which is less than wanted when the shared pool runs out. It does not take descriptors away when
   there are already more. */
uint32_t fill_wr(yv_ctx *ctx, rdma_rx_info *info, uint32_t wanted) {
  if (info->pool == NULL || info->pool->parent == NULL) {
    YV_LOG(YV_LOG_WARNING, "rx info has no parent pool.\n");
    return 0;
  }
  yv_ring *priv = info->pool->ring, *shared = info->pool->parent->ring;
  uint32_t free_cnt = yv_ring_count(priv);
  if (free_cnt >= wanted) return free_cnt;
  uint32_t need = wanted - free_cnt;
  uint32_t avail = yv_ring_count(shared);
  YV_LOG(YV_LOG_INFO, "Record rx(0x%lx): num %d old_free_cnt %d fill_cnt %d global wr pool %d.\n",
         (unsigned long)(uintptr_t)info, (int)wanted, (int)free_cnt, (int)(need < avail ? need : avail),
         (int)avail);
  if (avail == 0) return free_cnt;
  while (need > 0) {
    void *e;
    if (yv_ring_dequeue(shared, &e) != 0) break;
    yv_rx_desc *wr = (yv_rx_desc *)e;
    /* Linked before it enters the private ring, so a descriptor that can be taken from that ring
       is already accounted for. If the ring refuses it, the link is undone before the descriptor
       returns to the shared pool, where another channel may take it and use the same link field. */
    held_link(info, wr);
    if (yv_ring_enqueue(priv, wr) != 0) {
      YV_LOG(YV_LOG_WARNING, "rx_info %p free_rx_wr_pool is full.\n", (void *)info);
      held_unlink(info, wr);
      yv_ring_enqueue(shared, wr);
      break;
    }
    need--;
  }
  return yv_ring_count(priv);
}

/* May hand out fewer than n descriptors, so use the returned count. They stay on held_list while
   they are out; the ring just lists the free ones. */
uint32_t get_free_wr(rdma_rx_info *info, uint32_t n, yv_rx_desc **out) {
  if (info == NULL || info->pool == NULL) return 0;
  return yv_ring_dequeue_burst(info->pool->ring, (void **)out, n);
}

/* Puts descriptors back into this channel's private ring, not the shared pool. held is unchanged,
   because the channel goes on owning them. */
int return_wr(rdma_rx_info *info, uint32_t n, yv_rx_desc **wrs) {
  if (info == NULL || info->pool == NULL) return -1;
  return yv_ring_enqueue_bulk(info->pool->ring, (void *const *)wrs, n);
}

/* Gives all descriptors back to the shared pool by draining held_list, not the private ring. Those
   still posted or with the application go back too, and an incomplete state is just logged, so the
   queue must have stopped using them before this is called. */
void recycle_wr(yv_ctx *ctx, rdma_rx_info *info) {
  (void)ctx;
  if (info->pool == NULL || info->pool->parent == NULL) {
    YV_LOG(YV_LOG_WARNING, "rx info has no parent pool.\n");
    return;
  }
  yv_ring *shared = info->pool->parent->ring;
  YV_LOG(YV_LOG_INFO, "clean rx(0x%lx) info, check recycle rx wr is completed\n", (unsigned long)(uintptr_t)info);
  dump_wr_stat(info);
  if (!rdma_rx_all_back(info))
    YV_LOG(YV_LOG_INFO, "recycle rx wr is not complete free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt %d\n",
           (int)rdma_rx_free_count(info), (int)outstanding(info), (int)info->held);
  /* The lock covers the removal of one descriptor and is dropped before the enqueue, so other
     threads are not kept waiting while a long list drains. */
  for (;;) {
    pthread_spin_lock(&info->lock);
    if (yv_list_empty(&info->held_list)) {
      pthread_spin_unlock(&info->lock);
      break;
    }
    yv_rx_desc *wr = YV_CONTAINER_OF(info->held_list.next, yv_rx_desc, link);
    yv_list_del(&wr->link);
    info->held--;
    pthread_spin_unlock(&info->lock);
    if (yv_ring_enqueue(shared, wr) != 0) {
      YV_LOG(YV_LOG_WARNING, "global wr pool(0x%lx) is full(%d).\n", (unsigned long)(uintptr_t)info->pool->parent,
             (int)yv_ring_count(shared));
      break;
    }
  }
  YV_LOG(YV_LOG_INFO, "ctx wr pool cnt %u\n", yv_ring_count(shared));
}

/* The private ring still lists the recycled descriptors when it is freed, but it holds pointers,
   not the descriptors themselves. The final memset leaves pool NULL, so a second call returns at
   once and the count helpers treat the record as empty. */
void clean_rdma_rx_info(yv_ctx *ctx, rdma_rx_info *info) {
  if (info == NULL || info->pool == NULL) return;
  recycle_wr(ctx, info);
  yv_ring_free(info->pool->ring);
  free(info->pool);
  pthread_spin_destroy(&info->lock);
  memset(info, 0, sizeof(*info));
}

/* Starts a reporting period unless one is running. It has to be called before depth changes,
   because orig records the depth the period began with. A start of 0 means no period, so a clock
   reading of 0 is stored as 1. */
static void period_begin(yv_ctx *ctx, rdma_rx_info *info) {
  if (info->period_start != 0) return;
  info->period_start = get_current_time(ctx);
  if (info->period_start == 0) info->period_start = 1;
  info->orig = info->depth;
}

/* Moves up to amount WRs from one ring to the other in batches; returns how many moved and whether the source
 * ran dry. */
static uint32_t move_wrs(yv_ctx *ctx, rdma_rx_info *info, yv_channel *ch, bool borrow, uint32_t amount,
                         bool *dry) {
  yv_ring *priv = info->pool->ring, *shared = info->pool->parent->ring;
  yv_ring *src = borrow ? shared : priv, *dst = borrow ? priv : shared;
  /* A batch is one quantum, capped by the size of the local array; the minimum of 1 keeps the loop
     moving when the quantum is 0. */
  uint32_t batch_max = info->quantum < YV_RX_MOVE_BATCH ? info->quantum : YV_RX_MOVE_BATCH;
  if (batch_max == 0) batch_max = 1;
  void *batch[YV_RX_MOVE_BATCH];
  uint32_t moved = 0;
  *dry = false;
  while (moved < amount) {
    uint32_t want = amount - moved < batch_max ? amount - moved : batch_max;
    uint32_t n = yv_ring_dequeue_burst(src, batch, want);
    if (n == 0) {
      *dry = true;
      break;
    }
    period_begin(ctx, info);
    for (uint32_t i = 0; i < n; i++) {
      yv_rx_desc *wr = (yv_rx_desc *)batch[i];
      /* The list is updated before the batch enters the target ring. A returned descriptor must be
         off held_list by then, since another channel could take it from the shared pool and link
         it into its own list through the same field. */
      if (borrow) {
        wr->ch = ch;
        held_link(info, wr);
      } else {
        held_unlink(info, wr);
      }
    }
    if (yv_ring_enqueue_bulk(dst, batch, n) != 0) {
      YV_LOG(YV_LOG_ERROR, "wr pool %p enqueue failed, count is %d, wr num %d.\n", (void *)dst,
             (int)yv_ring_count(dst), (int)n);
      /* The target refused the batch, so the list changes are reversed and the batch goes back to
         its source. moved then counts just the batches that went through. */
      for (uint32_t i = 0; i < n; i++) {
        yv_rx_desc *wr = (yv_rx_desc *)batch[i];
        if (borrow)
          held_unlink(info, wr);
        else
          held_link(info, wr);
      }
      yv_ring_enqueue_bulk(src, batch, n);
      break;
    }
    moved += n;
    if (borrow) {
      info->borrowed += n;
      info->last_received = __atomic_load_n(&info->received, __ATOMIC_RELAXED);
      info->last_app_hold = __atomic_load_n(&info->app_hold, __ATOMIC_RELAXED);
    } else {
      info->returned += n;
    }
  }
  return moved;
}

/* One round of tuning for a channel's receive side. It compares completions since the last round
   with the current depth, doubles or halves the depth, then borrows from or returns to the shared
   pool. With depth, quantum and low all 80 and 50 completions, 80 is below 2 * 50, so the depth
   becomes 160. The target depth changes here; yv_rdma_refill_rx does the posting. */
void balance_shared_pool(yv_ctx *ctx, rdma_rx_info *info, yv_channel *ch) {
  if (info == NULL || info->pool == NULL || info->pool->parent == NULL) return;
  uint64_t posted = __atomic_load_n(&info->posted, __ATOMIC_ACQUIRE);
  uint64_t completed = __atomic_load_n(&info->completed, __ATOMIC_ACQUIRE);
  uint32_t p = (uint32_t)posted, c = (uint32_t)completed, s = info->completed_snap;
  info->completed_snap = c;
  uint32_t f = rdma_rx_free_count(info);
  bool changed = false;
  if (c == s) {
    info->idle_rounds++;
    /* Shrinking needs nine rounds without a completion, and each halving starts the count again.
       The test against twice base_depth keeps the result from falling below the starting depth. */
    if (info->idle_rounds > YV_RX_IDLE_ROUNDS && info->depth >= 2u * info->base_depth) {
      period_begin(ctx, info);
      info->idle_rounds = 0;
      info->depth /= 2;
      if (info->depth < info->min || info->min == 0) info->min = info->depth;
      info->changes++;
      changed = true;
    }
  } else {
    info->idle_rounds = 0;
    /* Grows when the completions of one round exceed half the depth, a sign that the queue could
       run empty between rounds. A depth above 2048 is not doubled: starting from 80 it stops at
       2560, and from 256 it stops at 4096. */
    if (info->depth < 2u * (c - s) && info->depth <= YV_RX_GROW_LIMIT) {
      period_begin(ctx, info);
      if (c == p) info->used_up++;
      info->depth *= 2;
      if (info->depth > info->max) info->max = info->depth;
      info->changes++;
      changed = true;
    }
  }
  /* How many receives must still be posted to reach the new depth, in wraparound-tolerant 32-bit
     arithmetic. With depth 160 and 30 still posted this is 130. */
  uint32_t missing = p - c < info->depth ? c + info->depth - p : 0;
  uint32_t q = info->quantum != 0 ? info->quantum : 1;
  uint32_t moved = 0;
  bool dry = false;
  if (f < missing + info->pool->low) {
    /* Borrows in whole quanta, rounded up. With 130 missing, low 80 and 10 free, the gap is 200,
       and a quantum of 80 gives 80 * 3 = 240. When there is plenty, just one quantum is returned
       per round, so the surplus drains slowly. */
    uint32_t gap = missing + info->pool->low - f;
    moved = move_wrs(ctx, info, ch, true, q * ((gap + q - 1) / q), &dry);
    /* The shared pool is empty and this channel had no free descriptor when the round began, so
       the flow-control timer is forced to run. pool_tick limits this to once per clock reading. */
    if (dry && f == 0 && ctx->fc != NULL && ctx->fc->force_timer != NULL) {
      uint64_t tick = get_current_time(ctx);
      if (tick != info->pool_tick) {
        info->pool_tick = tick;
        ctx->fc->force_timer(ctx);
      }
    }
  } else if (f >= missing + info->pool->high) {
    moved = move_wrs(ctx, info, ch, false, q, &dry);
  }
  /* The summary waits for a round in which nothing changed or moved, at least 60 seconds after the
     period began. Clearing period_start closes the period, and the next change opens a new one
     with fresh counters. */
  if (!changed && moved == 0 && info->period_start != 0 &&
      get_current_time(ctx) - info->period_start > YV_RX_PERIOD_US) {
    YV_LOG(YV_LOG_INFO,
           "rx_info %p: rx_depth (changes %d, orig %d, cur %d, max %d, min %d), rqe used up %d, borrowed %d, "
           "returned %d, last received %d, last app_hold %d.\n",
           (void *)info, (int)info->changes, (int)info->orig, (int)info->depth, (int)info->max, (int)info->min,
           (int)info->used_up, (int)info->borrowed, (int)info->returned, (int)info->last_received,
           (int)info->last_app_hold);
    info->period_start = 0;
    info->changes = info->max = info->min = info->orig = info->used_up = 0;
    info->borrowed = info->returned = info->last_received = info->last_app_hold = 0;
  }
}

/* ---- pollers -------------------------------------------------------------------------------------------- */

enum { YV_REFILL_BURST = 4, YV_TX_CQ_BURST = 16, YV_WC_BATCH = 64, YV_DELIVER_MAX = 64 };

/* This cast requires yv_channel to be the first member of yv_rdma_channel, so that both pointers
   name the same address. */
static yv_rdma_channel *rdma_ch(yv_channel *ch) { return (yv_rdma_channel *)ch; }

/* Walks the refill rings of all domains once and drops the channels marked as detached; the others
   go back into their ring. yv_poller_refill_rx_buffer calls it when a purge has been requested. */
int yv_poller_refill_rx_buffer_slowpath(yv_ctx *ctx, yv_worker *worker, yv_refill_list *list, int domain) {
  (void)worker;
  (void)domain;
  for (int d = 0; d < ctx->domain_num; d++) {
    yv_ring *ring = list->rings[d];
    if (ring == NULL) continue;
    uint32_t n = yv_ring_count(ring);
    /* Bounded by the count taken at the start. Channels are put back into the same ring, so a loop
       until empty would not end. */
    for (uint32_t done = 0; done < n;) {
      void *chs[YV_REFILL_BURST];
      uint32_t want = n - done < YV_REFILL_BURST ? n - done : YV_REFILL_BURST;
      uint32_t k = yv_ring_dequeue_burst(ring, chs, want);
      if (k == 0) break;
      done += k;
      for (uint32_t i = 0; i < k; i++) {
        yv_channel *ch = (yv_channel *)chs[i];
        if (__atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE) & YV_CH_FLAG_REFILL_DETACHED) {
          /* Clearing refill shows that this ring no longer holds the channel. It happens after the
             dequeue and in place of the enqueue, so the ring keeps no pointer to it. */
          __atomic_store_n(&rdma_ch(ch)->refill, NULL, __ATOMIC_RELEASE);
          continue;
        }
        if (yv_ring_enqueue(ring, ch) != 0)
          YV_LOG(YV_LOG_ERROR, "channel %p failed to re-attach to refill poller, channel num %d.\n", (void *)ch,
                 (int)yv_ring_count(ring));
      }
    }
  }
  return 0;
}

int yv_poller_refill_rx_buffer(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  (void)budget;
  yv_refill_list *list = (yv_refill_list *)arg;
  if (list == NULL || domain < 0 || domain >= YV_MAX_DOMAINS) return 0;
  uint32_t gen = __atomic_load_n(&list->purge_gen, __ATOMIC_ACQUIRE);
  /* Each purge request raises purge_gen, and a poll catches up by one step. Three requests in a
     row therefore lead to three passes over three calls, and a request that arrives during a pass
     still gets its own. */
  if (gen != list->purge_seen) {
    if (list->slowpath != NULL) list->slowpath(ctx, worker, list, domain);
    list->purge_seen++;
  }
  yv_ring *ring = list->rings[domain];
  if (ring == NULL) return 0;
  void *chs[YV_REFILL_BURST];
  /* Takes up to four channels from the front and puts them back at the end, so all channels get
     their turn over successive calls. With ten channels the third call serves the ninth, the tenth
     and then the first two again. */
  uint32_t k = yv_ring_dequeue_burst(ring, chs, YV_REFILL_BURST);
  if (k == 0) return 0;
  for (uint32_t i = 0; i < k; i++) {
    yv_channel *ch = (yv_channel *)chs[i];
    if (ch->ops != NULL && ch->ops->refill_rx_buffer != NULL) ch->ops->refill_rx_buffer(ctx, NULL, ch);
  }
  if (yv_ring_enqueue_bulk(ring, chs, k) != 0)
    YV_LOG(YV_LOG_ERROR, "channels failed to return to refill poller, channels num %d, num %d.\n",
           (int)yv_ring_count(ring), (int)k);
  return 0;
}

int yv_poller_poll_rx_cq(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  (void)budget;
  yv_rx_slot *slots = (yv_rx_slot *)arg;
  if (slots == NULL || domain < 0 || domain >= YV_MAX_DOMAINS) return 0;
  yv_rx_slot *slot = &slots[domain];
  /* The slot is read as a packed array: the first empty or transport-less entry ends the scan, so
     queues have to be filled in from the front without gaps. */
  for (uint32_t i = 0; i < slot->count && i < YV_SCHED_SLOT_CQS; i++) {
    yv_rdma_cq_t *cq = (yv_rdma_cq_t *)slot->cqs[i];
    if (cq == NULL || cq->transport == NULL) break;
    if (cq->transport->dispatch_rx_done != NULL) cq->transport->dispatch_rx_done(ctx, worker, cq, 0);
  }
  return 0;
}

/* One received message on its way to the callback: iov[0] is the meta part and iov[1] the raw
   part. */
typedef struct rx_entry {
  struct iovec iov[2];
  yv_rx_desc *wr;
} rx_entry;

/* Passes a run of messages from one channel to the endpoint's callback for this worker. The
   endpoint is taken from the first entry, so the caller must not mix channels in a batch. An empty
   batch returns at once, which lets yv_poller_process_rx_done flush without checking. */
static void deliver_rdma_batch(yv_ctx *ctx, yv_worker *worker, int domain, rx_entry *e, int count) {
  if (count == 0) return;
  yv_ep *ep = e[0].wr->ch != NULL ? e[0].wr->ch->ep : NULL;
  worker->stat_rx += (uint64_t)count;
  yv_recv_cb cb = NULL;
  void *user = NULL;
  if (ep != NULL && ep->rx != NULL) {
    cb = __atomic_load_n(&ep->rx[worker->id].cb, __ATOMIC_ACQUIRE);
    user = __atomic_load_n(&ep->rx[worker->id].ctx, __ATOMIC_ACQUIRE);
  }
  BufVectorT msgs[YV_DELIVER_MAX];
  for (int i = 0; i < count; i++) {
    /* The iov points into the entry array on yv_poller_process_rx_done's stack, so that array has
       to stay alive until the callback has returned. A message without a raw part is shown with
       one iov. */
    msgs[i].iov = e[i].iov;
    msgs[i].iov_num = e[i].wr->raw_len != 0 ? 2 : 1;
  }
  if (cb != NULL) {
    cb((uint64_t)(uintptr_t)ep, worker->id, ctx->domains[domain].priority, msgs, count, user);
    return;
  }
  /* Nobody can take the batch: it is given back at once, as if the application had returned it. */
  YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_WARNING,
              "ep 0x%lx has no receive callback for worker %u, %d messages returned.\n",
              (unsigned long)(uintptr_t)ep, (unsigned)worker->id, count);
  for (int i = 0; i < count; i++) ReturnMem(&msgs[i]);
}

/* Takes queued messages from the worker's own ring and delivers them in runs. Messages of channels
   A, A, B cause two callbacks, one with two messages and one with one. The result counts messages
   handed on for delivery, without those a hook kept. */
int yv_poller_process_rx_done(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  if (arg != worker) {
    YV_LOG(YV_LOG_ERROR, "process_rx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
           (unsigned long)(uintptr_t)worker, (unsigned long)(uintptr_t)arg);
    return 0;
  }
  if (domain < 0 || domain >= ctx->domain_num || worker->events[domain].rx_events == NULL) return 0;
  rndv_poll_retries(ctx, worker, domain);
  /* At most YV_DELIVER_MAX messages per call, because the local arrays have that size; a zero or
     negative budget takes none. */
  uint32_t want = budget < YV_DELIVER_MAX ? (budget > 0 ? (uint32_t)budget : 0) : YV_DELIVER_MAX;
  yv_rx_desc *wrs[YV_DELIVER_MAX];
  uint32_t n = yv_ring_dequeue_burst(worker->events[domain].rx_events, (void **)wrs, want);
  rx_entry e[YV_DELIVER_MAX];
  int batch = 0, delivered = 0;
  for (uint32_t i = 0; i < n; i++) {
    yv_rx_desc *wr = wrs[i];
    /* Any answer but YV_HOOK_CONTINUE means the hook has dealt with the message, so it enters no
       batch and is not touched again here. */
    if (yv_hook_run(YV_HOOK_TYPE_PRE_RECV_DONE, ctx, worker, wr, NULL, NULL) != YV_HOOK_CONTINUE) continue;
    /* A change of channel flushes the batch first, since one callback serves one endpoint. This
       also keeps messages in the order in which they left the ring. */
    if (batch > 0 && e[0].wr->ch != wr->ch) {
      deliver_rdma_batch(ctx, worker, domain, e, batch);
      delivered += batch;
      batch = 0;
    }
    rx_entry *x = &e[batch++];
    x->wr = wr;
    x->iov[0].iov_base = wr->meta;
    x->iov[0].iov_len = wr->meta_len;
    x->iov[1].iov_base = wr->raw;
    x->iov[1].iov_len = wr->raw_len;
    yv_hook_run(YV_HOOK_TYPE_POST_RECV_DONE, ctx, worker, wr, NULL, NULL);
  }
  deliver_rdma_batch(ctx, worker, domain, e, batch);
  delivered += batch;
  return delivered;
}

/* Polls each send completion queue in the domain's ring once per call. The count is taken up front
   because attached queues are put back into the ring they came from. */
int yv_poller_poll_tx_cq(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  (void)budget;
  yv_ring **rings = (yv_ring **)arg;
  if (rings == NULL || domain < 0 || domain >= YV_MAX_DOMAINS || rings[domain] == NULL) return 0;
  yv_ring *ring = rings[domain];
  uint32_t total = yv_ring_count(ring), done = 0;
  while (done < total) {
    void *cqs[YV_TX_CQ_BURST];
    uint32_t want = total - done < YV_TX_CQ_BURST ? total - done : YV_TX_CQ_BURST;
    uint32_t k = yv_ring_dequeue_burst(ring, cqs, want);
    if (k == 0) break;
    done += k;
    for (uint32_t i = 0; i < k; i++) {
      yv_rdma_cq_t *cq = (yv_rdma_cq_t *)cqs[i];
      if (cq->transport != NULL && cq->transport->dispatch_tx_done != NULL)
        cq->transport->dispatch_tx_done(ctx, worker, cq, 0);
      /* Checked after the poll, so a queue being detached is still drained one last time. Leaving
         it out of the ring and then clearing YV_RDMA_CQ_OWNED shows that this poller has let go;
         after that just the pointer's value is logged and the record is not read. */
      if (__atomic_load_n(&cq->attached, __ATOMIC_ACQUIRE) != 0) {
        if (yv_ring_enqueue(ring, cq) != 0)
          YV_LOG(YV_LOG_ERROR, "tx cq failed to return to tx poller, cq num %d.\n", (int)yv_ring_count(ring));
      } else {
        __atomic_and_fetch(&cq->flags, (uint8_t)~YV_RDMA_CQ_OWNED, __ATOMIC_ACQ_REL);
        YV_LOG(YV_LOG_INFO, "tx cq 0x%lx detach from tx worker %d success.\n", (unsigned long)(uintptr_t)cq,
               (int)worker->id);
      }
    }
  }
  return 0;
}

/* Drains a send completion queue and marks the finished descriptors; yv_poller_process_tx_done
   later runs the callbacks. The low part of wr_id tells what completed: bit 0 set is skipped,
   YV_WR_ID_RNDV marks a rendezvous request, and anything else is a yv_send_desc pointer, which
   needs an alignment that leaves these bits clear. */
int yv_rdma_dispatch_tx_done(yv_ctx *ctx, yv_worker *worker, void *arg, int count) {
  (void)worker;
  (void)count;
  yv_rdma_cq_t *cq = (yv_rdma_cq_t *)arg;
  if (cq == NULL || cq->cq == NULL) return 0;
  struct ibv_wc wc[YV_WC_BATCH];
  int n;
  do {
    n = yv_verbs()->poll_cq(cq->cq, YV_WC_BATCH, wc);
    if (n < 0) return n;
    for (int i = 0; i < n; i++) {
      if (wc[i].wr_id & 1) continue;
      if (wc[i].wr_id & YV_WR_ID_RNDV) {
        if (wc[i].status != IBV_WC_SUCCESS)
          YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "rendezvous wr 0x%lx done with wrong status %d, opcode %d.\n",
                      (unsigned long)wc[i].wr_id, (int)wc[i].status, (int)wc[i].opcode);
        /* The tag bits are removed to get back the pointer that was stored when the request was
           posted. Failures are passed on too, so that the rendezvous code can finish its side. */
        rndv_tx_complete(ctx, (void *)(uintptr_t)(wc[i].wr_id & ~(YV_WR_ID_RNDV | 1ull)), (int)wc[i].status);
        continue;
      }
      yv_send_desc *desc = (yv_send_desc *)(uintptr_t)wc[i].wr_id;
      yv_channel *ch = desc->ch;
      /* The status is tested before the opcode, because verbs leaves the opcode undefined in a
         failed completion. */
      if (wc[i].status != IBV_WC_SUCCESS) {
        yv_send_desc_set_status(desc, (uint16_t)-YV_ERR_HW_SEND);
        YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "ch 0x%lx tx_done with wrong status %d, opcode %d.\n",
                    (unsigned long)(uintptr_t)ch, (int)wc[i].status, (int)wc[i].opcode);
        /* These three statuses mean that the queue pair has gone into its error state and can send
           nothing more, so a reset is requested. When one send fails, those behind it come back
           flushed, and the request may be made once for each of them. */
        if ((wc[i].status == IBV_WC_WR_FLUSH_ERR || wc[i].status == IBV_WC_RETRY_EXC_ERR ||
             wc[i].status == IBV_WC_RNR_RETRY_EXC_ERR) &&
            ch != NULL)
          yv_internal_channel_msg_notify(ctx, ch, YV_CH_REQ_RESET_QP);
      } else if (wc[i].opcode > IBV_WC_RDMA_READ) {
        if (ch != NULL && yv_rdma_log_allowed(ch))
          YV_LOG(YV_LOG_WARNING, "rdma_tx_cq wc opcode %d not recognized, status %d.\n", (int)wc[i].opcode,
                 (int)wc[i].status);
        continue;
      } else {
        yv_send_desc_set_status(desc, 0);
      }
      if (ctx->debug_flags & 0x1)
        YV_LOG(YV_LOG_DEBUG, "worker %d send result <%d>\n", (int)desc->worker_id, (int)wc[i].status);
      /* Done last and with release order: once another thread reads a non-zero tp_word32 with
         acquire, the status set above is visible to it. */
      __atomic_add_fetch(&desc->tp_word32, 1, __ATOMIC_RELEASE);
    }
  } while (n == YV_WC_BATCH);
  return n;
}

/* Runs the send callbacks for descriptors whose tp_word32 shows them finished and leaves the rest
   on the list. The list has no lock of its own, so it must be handled by the worker it belongs to,
   which the first check enforces. */
int yv_poller_process_tx_done(yv_ctx *ctx, yv_worker *worker, int domain, void *arg, int budget) {
  (void)budget;
  if (arg != worker) {
    YV_LOG(YV_LOG_ERROR, "process_tx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
           (unsigned long)(uintptr_t)worker, (unsigned long)(uintptr_t)arg);
    return 0;
  }
  if (domain < 0 || domain >= ctx->domain_num) return 0;
  yv_list *head = &worker->events[domain].tx_events;
  if (head->next == NULL) return 0;
  for (yv_list *p = head->next; p != head;) {
    yv_list *next = p->next;
    yv_send_desc *desc = YV_CONTAINER_OF(p, yv_send_desc, link);
    yv_channel *ch = desc->ch;
    /* On a closed channel no hardware completion is expected any more, so a descriptor still
       waiting is finished here with YV_ERR_CONN_CLOSED. One that already has a result keeps it,
       because tp_word32 is then not 0. */
    if (ch != NULL && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CLOSED &&
        __atomic_load_n(&desc->tp_word32, __ATOMIC_ACQUIRE) == 0) {
      yv_send_desc_set_status(desc, (uint16_t)-YV_ERR_CONN_CLOSED);
      __atomic_add_fetch(&desc->tp_word32, 1, __ATOMIC_RELEASE);
    }
    if (__atomic_load_n(&desc->tp_word32, __ATOMIC_ACQUIRE) != 0) {
      /* Unlinked before the hook and the callback run, since either may reuse or release the
         descriptor. For the same reason next was read at the top of the loop. */
      yv_list_del(p);
      worker->events[domain].tx_event_count--;
      int d = domain;
      /* A hook that does not answer YV_HOOK_CONTINUE has taken the completion over: no counter
         moves and the application's callback is not called. */
      if (yv_hook_run(YV_HOOK_TYPE_PRE_SEND_DONE, ctx, worker, desc, &d, NULL) == YV_HOOK_CONTINUE) {
        yv_ep *ep = ch != NULL ? ch->ep : NULL;
        if (ep != NULL && ep->counters[domain] != NULL)
          __atomic_add_fetch(&ep->counters[domain][worker->id].tx_done, 1, __ATOMIC_RELAXED);
        worker->stat_tx_done++;
        worker->counters[domain].tx_done++;
        yv_send_cb cb = ep != NULL ? __atomic_load_n(&ep->send_cb, __ATOMIC_ACQUIRE) : NULL;
        if (cb != NULL) cb((uint64_t)(uintptr_t)ep, desc->send_ctx, yv_send_desc_status(desc));
      }
    }
    p = next;
  }
  rndv_process_tx_done(ctx, worker, domain);
  return 0;
}

/* ---- the shared send path ------------------------------------------------------------------------------- */

int yv_rdma_build_send(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, yv_send_desc *desc, BufVectorT *msg,
                       int tidx, yv_temp_buf_t *t) {
  /* A window boundary may split an iov in two: the scratch holds two SGEs per iov. */
  if (msg->iov_num > ctx->max_send_sge || msg->iov_num > YV_RDMA_SCRATCH_SGES / 2) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "iov num %d exceed max_send_sge %d.\n", (int)msg->iov_num,
                (int)ctx->max_send_sge);
    return YV_ERR_IOV_NUM;
  }
  /* The immediate carries the meta length in 4-byte steps up to the receiver's meta area. */
  size_t meta_len = msg->iov[0].iov_len;
  if (meta_len == 0 || meta_len > (size_t)ctx->user_meta_len || meta_len > 128 || meta_len % 4 != 0) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "meta length %zu is not a multiple of 4 from 4 to %d.\n", meta_len,
                ctx->user_meta_len < 128 ? (int)ctx->user_meta_len : 128);
    return YV_ERR_INVALID_PARAM;
  }
  int n = get_sgl_from_iovs(ctx, t->sge, msg->iov, msg->iov_num, ch->dev->idx, tidx, 0);
  /* An on-demand window that is not registered yet comes back here as YV_ERR_OD_PENDING. Nothing
     has been posted, so the same message can be sent again later. */
  if (n < 0) return n;
  /* Counted again because window splits can raise the number: four iovs with one crossing a
     boundary need five SGEs. */
  if (n > ctx->max_send_sge) {
    YV_LOG_RATE(ctx, 1000000, 8, YV_LOG_ERROR, "iov num %d, sge_num %d exceed max_send_sge %d.\n",
                (int)msg->iov_num, n, (int)ctx->max_send_sge);
    return YV_ERR_IOV_NUM;
  }
  /* The whole meta area goes on the wire, not just the bytes in use. The receiver's first SGE has
     that size too, and the raw part lands in the second one just because the first is filled
     exactly. The sender's meta buffer must therefore have user_meta_len registered bytes. */
  t->sge[0].length = (uint32_t)ctx->user_meta_len;
  /* Bits 0 to 3 hold the message kind and bits 4 to 8 the meta length as length / 4 - 1. Kind 1
     with 64 bytes gives 15 << 4 | 1, which is 0xF1, and yv_rdma_accept_rx turns it back with 15 *
     4 + 4. */
  uint32_t imm = (uint32_t)(desc->kind & 0xF) | (uint32_t)(((meta_len / 4) - 1) & 0x1F) << 4;
  /* Cleared because t is reused between sends; a stale next pointer would make the device post an
     old request as well. */
  memset(&t->wr, 0, sizeof(t->wr));
  t->wr.wr_id = (uint64_t)(uintptr_t)desc;
  t->wr.sg_list = t->sge;
  t->wr.num_sge = n;
  t->wr.opcode = IBV_WR_SEND_WITH_IMM;
  /* Each send asks for a completion. The descriptor is finished from that completion, so an
     unsignaled send would stay on the worker's list. */
  t->wr.send_flags = IBV_SEND_SIGNALED;
  t->wr.imm_data = htonl(imm);
  if (ctx->debug_flags & 0x1) {
    static const char *const labels[2] = {"meta", "raw"};
    for (int i = 0; i < n && i < 2; i++)
      YV_LOG(YV_LOG_DEBUG, "worker %d conn=0x%lx %s <addr=0x%lx len=%u, lkey=0x%x>.\n", (int)worker->id,
             (unsigned long)(uintptr_t)ch->ep, labels[i], (unsigned long)t->sge[i].addr, t->sge[i].length,
             t->sge[i].lkey);
  }
  return 0;
}

/* Posts the request and then puts the descriptor on the worker's list of unfinished sends. After
   an error it is on no list and still belongs to the caller. The list is changed without a lock,
   so the call must come from the worker's own thread. */
int yv_rdma_post_send_wr(yv_ctx *ctx, yv_worker *worker, yv_channel *ch, struct ibv_qp *qp, yv_send_desc *desc,
                         struct ibv_send_wr *wr) {
  (void)ctx;
  struct ibv_send_wr *bad = NULL;
  int ret = qp != NULL ? yv_verbs()->post_send(qp, wr, &bad) : EINVAL;
  if (ret != 0) {
    if (yv_rdma_log_allowed(ch))
      YV_LOG(YV_LOG_ERROR, "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n",
             (unsigned long)(uintptr_t)ch, (unsigned long)(uintptr_t)qp, query_qp_state(qp), ret, errno);
    return yv_rdma_post_error(ret);
  }
  int d = ch->domain;
  yv_list_add_tail(&worker->events[d].tx_events, &desc->link);
  worker->events[d].tx_event_count++;
  return 0;
}

/* Translates the errno value returned by a verbs post. ENOMEM becomes YV_ERR_SQ_FULL, as providers
   report a full send queue that way; a caller can tell this passing condition from a broken queue
   pair. */
int yv_rdma_post_error(int ret) {
  return ret == EINVAL ? YV_ERR_INVALID_PARAM
         : ret == EOPNOTSUPP ? YV_ERR_NOT_SUPPORTED
         : ret == ENOMEM     ? YV_ERR_SQ_FULL
                             : YV_ERR_POST_SEND;
}

/* ---- the shared receive path ---------------------------------------------------------------------------- */

enum { YV_RECV_CHAIN = 64 };

/* Fills in a received descriptor from its completion and queues it for worker target, which the
   caller must have checked against the worker count. On -1 nothing was queued, the counters are
   back where they were, and the descriptor is still the caller's to return. */
int yv_rdma_accept_rx(yv_ctx *ctx, yv_channel *ch, yv_rx_desc *wr, const struct ibv_wc *wc, uint32_t target,
                      rdma_rx_info *rx) {
  uint32_t imm = ntohl(wc->imm_data);
  if (rndv_is_local_kind((int)(imm & 0xF))) {
    if (yv_rdma_log_allowed(ch))
      YV_LOG(YV_LOG_WARNING, "channel 0x%lx peer sent message kind %d, which only this side sets.\n",
             (unsigned long)(uintptr_t)ch, (int)(imm & 0xF));
    return -1;
  }
  /* The immediate is kept in host byte order, so later readers of tp need no conversion. */
  memcpy(wr->tp, &imm, sizeof(imm));
  /* Just the low four bits come from the peer; the high four are local and are preserved. */
  wr->kind = (uint8_t)((wr->kind & 0xF0) | (imm & 0xF));
  if (wc->opcode == IBV_WC_RECV_RDMA_WITH_IMM) {
    wr->raw_len = 0;
    wr->meta_len = 0;
  } else {
    /* A peer's numbers never reach beyond the receive areas: the meta length stops at the meta area, and a
     * send no longer than the meta area has no raw part. */
    uint32_t meta_area = (uint32_t)ctx->user_meta_len;
    /* Reverses the packing of yv_rdma_build_send. The five bits can say at most 128 bytes. With a
       meta area of 128, a byte_len of 4224 leaves 4096 raw bytes and a byte_len of 128 leaves
       none. */
    uint32_t meta = ((imm >> 4) & 0x1F) * 4 + 4;
    wr->meta_len = (uint16_t)(meta < meta_area ? meta : meta_area);
    wr->raw_len = wc->byte_len > meta_area ? wc->byte_len - meta_area : 0;
  }
  wr->ch = ch;
  wr->worker_id = (uint8_t)target;
  int d = yv_rx_desc_domain(wr);
  yv_worker *tw = &ctx->workers[target];
  yv_io_counters *epc = ch->ep != NULL && ch->ep->counters[d] != NULL ? &ch->ep->counters[d][target] : NULL;
  /* Counted before the enqueue, because the target worker can take the message the moment it is in
     the ring and would otherwise find it uncounted. A full ring takes the three increments back. */
  __atomic_add_fetch(&tw->counters[d].received, 1, __ATOMIC_ACQ_REL);
  if (epc != NULL) __atomic_add_fetch(&epc->received, 1, __ATOMIC_ACQ_REL);
  __atomic_add_fetch(&rx->received, 1, __ATOMIC_ACQ_REL);
  if (yv_ring_enqueue(tw->events[d].rx_events, wr) == 0) return 0;
  if (yv_rdma_log_allowed(ch))
    YV_LOG(YV_LOG_ERROR, "worker (id=%d) rx_evq is full (%d).\n", (int)target,
           (int)yv_ring_count(tw->events[d].rx_events));
  __atomic_sub_fetch(&tw->counters[d].received, 1, __ATOMIC_ACQ_REL);
  if (epc != NULL) __atomic_sub_fetch(&epc->received, 1, __ATOMIC_ACQ_REL);
  __atomic_sub_fetch(&rx->received, 1, __ATOMIC_ACQ_REL);
  return -1;
}

/* Posts up to 64 free descriptors as one linked chain and returns how many the device took; err
   tells whether the post failed. post hides whether queue is a queue pair or a shared receive
   queue. */
static uint32_t post_rx_chain(yv_ctx *ctx, rdma_rx_info *rx, int dev, int tidx, uint32_t want,
                              int (*post)(void *queue, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad),
                              void *queue, int *err) {
  *err = 0;
  if (want > YV_RECV_CHAIN) want = YV_RECV_CHAIN;
  yv_rx_desc *wrs[YV_RECV_CHAIN];
  uint32_t k = get_free_wr(rx, want, wrs);
  if (k == 0) return 0;
  uint32_t meta_len = (uint32_t)ctx->user_meta_len;
  struct ibv_recv_wr rw[YV_RECV_CHAIN];
  struct ibv_sge sge[YV_RECV_CHAIN][2];
  for (uint32_t i = 0; i < k; i++) {
    uint64_t meta = (uint64_t)(uintptr_t)wrs[i]->meta, raw = (uint64_t)(uintptr_t)wrs[i]->raw;
    /* Two SGEs per receive, meta first and raw second. The device fills them in order, so the
       first length has to equal the meta area the sender transmits, or the raw data would begin in
       the wrong buffer. */
    sge[i][0].addr = meta;
    sge[i][0].length = meta_len;
    sge[i][0].lkey = get_mr_key_by_range(ctx, meta, meta_len, dev, tidx, 0);
    sge[i][1].addr = raw;
    sge[i][1].length = ctx->raw_len;
    sge[i][1].lkey = get_mr_key_by_range(ctx, raw, ctx->raw_len, dev, tidx, 0);
    /* The completion hands this pointer back, which is how a finished receive is matched to its
       descriptor. */
    rw[i].wr_id = (uint64_t)(uintptr_t)wrs[i];
    rw[i].sg_list = sge[i];
    rw[i].num_sge = 2;
    rw[i].next = i + 1 < k ? &rw[i + 1] : NULL;
  }
  struct ibv_recv_wr *bad = NULL;
  int ret = post(queue, rw, &bad);
  if (ret != 0) {
    /* On failure bad points to the first request that was refused; those before it are in the
       queue and belong to the device. With 64 in the chain and bad at index 10, 10 count as posted
       and 54 go back to the ring. A pointer outside the array counts as none accepted. */
    uint32_t accepted = bad != NULL && bad >= rw && bad < rw + k ? (uint32_t)(bad - rw) : 0;
    __atomic_add_fetch(&rx->posted, accepted, __ATOMIC_ACQ_REL);
    return_wr(rx, k - accepted, wrs + accepted);
    *err = ret;
    return accepted;
  }
  __atomic_add_fetch(&rx->posted, k, __ATOMIC_ACQ_REL);
  return k;
}

int yv_rdma_refill_rx(yv_ctx *ctx, rdma_rx_info *rx, int dev, int tidx,
                      int (*post)(void *queue, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad), void *queue) {
  uint32_t outstanding = (uint32_t)rx->posted - (uint32_t)__atomic_load_n(&rx->completed, __ATOMIC_ACQUIRE);
  /* Posts until the queue holds depth receives, at most 64 per pass: an empty queue with depth 80
     takes 64 and then 16. The count is kept locally, so completions that arrive meanwhile are made
     up for by the next call. */
  while (outstanding < rx->depth) {
    int err = 0;
    uint32_t k = post_rx_chain(ctx, rx, dev, tidx, rx->depth - outstanding, post, queue, &err);
    if (err != 0) return err;
    if (k == 0) {
      /* hunger counts the worst case: nothing is posted and no descriptor is free, so the peer's
         sends find no receive buffer. Running short with some still posted is not counted. */
      if (outstanding == 0) rx->hunger++;
      return 0;
    }
    outstanding += k;
  }
  return 0;
}

/* ---- the shared channel life ---------------------------------------------------------------------------- */

void yv_rdma_enter(yv_channel *ch, uint32_t state) {
  uint32_t old = __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE);
  channel_enter_state(ch, state);
  channel_notify_state_change(ch, old, state);
}

/* The state machine both transports share; steps supplies what differs. The usual path is INIT,
   CONNECTED, DISCONNECTED, CLOSED and back to INIT on REINIT. An event that the current state does
   not list is ignored, so a late or repeated event does no harm. It returns -1 just when there is
   no context. */
int yv_rdma_channel_step(yv_channel *ch, int event, const yv_rdma_ch_steps *steps) {
  yv_ctx *ctx = get_yv_ctx();
  if (ctx == NULL) return -1;
  switch (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE)) {
    case YV_CH_STATE_INIT:
      switch (event) {
        case YV_RDMA_EV_CREATE:
          ch->loss_time = get_current_time(ctx);
          steps->connect(ctx, ch);
          break;
        case YV_RDMA_EV_TIMER:
          /* Connecting is retried while the channel stays in INIT, but not before
             YV_RDMA_CONNECT_RETRY_MS has passed since state_time. */
          if (is_state_timeout(ch->state_time, YV_RDMA_CONNECT_RETRY_MS)) steps->connect(ctx, ch);
          break;
        case YV_RDMA_EV_REINIT:
          steps->reconnect(ctx, ch);
          break;
        case YV_RDMA_EV_CONNECTED:
          /* A new connection starts with a full log budget, so errors on it are logged even if the
             previous one had used its budget up. */
          __atomic_store_n(&((yv_rdma_channel *)ch)->log_budget, YV_RDMA_LOG_BUDGET, __ATOMIC_RELEASE);
          yv_rdma_enter(ch, YV_CH_STATE_CONNECTED);
          break;
        case YV_RDMA_EV_CLOSE:
          /* A transport can handle a close during connection setup by itself. Without that step a
             close is treated like an error: the channel becomes DISCONNECTED and is torn down. */
          if (steps->close_in_init != NULL) {
            steps->close_in_init(ctx, ch);
            break;
          }
          /* fall through */
        case YV_RDMA_EV_ERROR:
          yv_rdma_enter(ch, YV_CH_STATE_DISCONNECTED);
          steps->teardown(ctx, ch);
          break;
        default:
          break;
      }
      break;
    case YV_CH_STATE_CONNECTED:
      /* Sent before the teardown starts. After a queue-pair error the peer may not have noticed
         anything, so it is told; a plain ERROR or CLOSE sends nothing here. */
      if (event == YV_RDMA_EV_QP_ERROR) yv_send_channel_msg(ctx, ch, YV_CTRL_CH_RESET);
      if (event == YV_RDMA_EV_ERROR || event == YV_RDMA_EV_CLOSE || event == YV_RDMA_EV_QP_ERROR) {
        /* The state changes before teardown runs, so anything that looks at the channel during
           teardown no longer sees it as connected. */
        yv_rdma_enter(ch, YV_CH_STATE_DISCONNECTED);
        steps->teardown(ctx, ch);
      }
      break;
    case YV_CH_STATE_DISCONNECTED:
      if (event == YV_RDMA_EV_SPARE_7 || event == YV_RDMA_EV_SPARE_8) {
        steps->teardown(ctx, ch);
      } else if (event == YV_RDMA_EV_RESET_DONE) {
        yv_rdma_enter(ch, YV_CH_STATE_CLOSED);
        steps->start_recycle(ch);
      }
      break;
    case YV_CH_STATE_CLOSED:
      if (event == YV_RDMA_EV_RESET_DONE) {
        steps->start_recycle(ch);
      } else if (event == YV_RDMA_EV_REINIT) {
        yv_rdma_enter(ch, YV_CH_STATE_INIT);
        steps->reconnect(ctx, ch);
      }
      break;
    default:
      break;
  }
  return 0;
}

/* Sets up the common fields and then links the channel into its endpoint. The link comes last and
   under the endpoint's lock, so whoever walks the list finds a channel whose device, kind and ops
   are already set. next_ch_id is read but not advanced here. */
void yv_rdma_channel_init(yv_channel *ch, yv_dev *dev, yv_ep *ep, uint8_t kind, int domain,
                          const yv_transport_ops *ops) {
  ch->dev = dev;
  ch->ep = ep;
  ch->ep_generation = yv_ep_generation(ep);
  ch->kind = kind;
  ch->domain = (uint8_t)domain;
  ch->ops = ops;
  ch->state = YV_CH_STATE_INIT;
  ch->state_time = yv_mono_ns();
  ch->id = ep->next_ch_id;
  ((yv_rdma_channel *)ch)->log_budget = YV_RDMA_LOG_BUDGET;
  pthread_spin_lock(&ep->lock);
  yv_list_add_tail(&ep->channels, &ch->link);
  ep->channel_count++;
  pthread_spin_unlock(&ep->lock);
}

/* Handles the control messages that are the same for both transports and returns true when the
   message needs nothing more. False is returned for YV_CTRL_CH_NEGO alone, which the transport has
   to process itself. */
bool yv_rdma_process_other_msg(yv_channel *ch, int msg_type) {
  unsigned long id = (unsigned long)(uintptr_t)ch;
  if (msg_type == YV_CTRL_CH_RESET) {
    YV_LOG(YV_LOG_INFO, "channel 0x%lx recv reset msg\n", id);
    /* Raises ERROR and not QP_ERROR, because QP_ERROR would send a reset back and the two sides
       could go on resetting each other. A channel that is not connected has nothing to take down
       and ignores the message. */
    if (__atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == YV_CH_STATE_CONNECTED)
      ch->ops->transfer_ch_state(ch, YV_RDMA_EV_ERROR, NULL);
    return true;
  }
  if (msg_type == YV_CTRL_CH_NOT_FOUND) {
    YV_LOG(YV_LOG_INFO, "channel 0x%lx recv err msg, stop sending init nego message to peer\n", id);
    __atomic_or_fetch(&ch->flags, (uint8_t)YV_RDMA_FLAG_PEER_LOST, __ATOMIC_ACQ_REL);
    return true;
  }
  if (msg_type != YV_CTRL_CH_NEGO) {
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx recv wrong type %d msg\n", id, msg_type);
    return true;
  }
  return false;
}

/* Refreshes the local address data when an event has marked the device's GID table as changed. The
   mark is cleared after a successful update, so a failure is tried again by the next call. */
int yv_rdma_refresh_gid(yv_channel *ch, yv_rdma_dev_t *rdev) {
  if (!(ch->dev->flags & YV_DEV_GID_CHANGED)) return 0;
  int ret = rdma_update_local_ibv_info(rdev);
  if (ret != 0) {
    YV_LOG(YV_LOG_WARNING, "channel 0x%lx update local ibv info failed\n", (unsigned long)(uintptr_t)ch);
    return ret;
  }
  __atomic_and_fetch(&ch->dev->flags, ~(uint32_t)YV_DEV_GID_CHANGED, __ATOMIC_ACQ_REL);
  return 0;
}

/* Looks at the second half of the GID, bytes 8 to 15. An IPv4-mapped GID has its ff ff marker and
   address there, so it counts as global; a GID with this half all zero is treated as absent. */
static bool gid_is_global(const uint8_t gid[16]) {
  for (int i = 8; i < 16; i++)
    if (gid[i] != 0) return true;
  return false;
}

/* Fills in the path to the peer. attr must have been zeroed by the caller, as yv_rdma_qp_to_rtr
   does: without a usable GID the function returns early, and is_global has to be 0 for the path to
   rest on the LID alone. */
void yv_rdma_fill_av(yv_ctx *ctx, yv_channel *ch, const yv_rdma_dev_t *rdev, uint32_t lid, const uint8_t gid[16],
                     struct ibv_qp_attr *attr) {
  attr->ah_attr.dlid = (uint16_t)lid;
  attr->ah_attr.port_num = (uint8_t)rdev->port;
  attr->ah_attr.sl = 0;
  if (!gid_is_global(gid)) return;
  attr->ah_attr.is_global = 1;
  memcpy(attr->ah_attr.grh.dgid.raw, gid, 16);
  attr->ah_attr.grh.sgid_index = (uint8_t)rdev->gid_idx;
  attr->ah_attr.grh.hop_limit = 5;
  /* High-priority domains get traffic class 128 and all others 96, so the network can tell the two
     apart. The upper six bits are the DSCP value, which makes them 32 and 24. */
  attr->ah_attr.grh.traffic_class = ctx->domains[ch->domain].priority == YV_PRIORITY_HIGH ? 128 : 96;
  attr->ah_attr.grh.flow_label = 0;
}

/* Finds the device for dev->addr, opens it and checks its limits. The scan writes the device name
   into dev->name and the port and GID index into rdev, and yv_rdma_init_dev needs all three. owner
   is set before the open, because queues created later copy it from rdev. */
int yv_rdma_open_dev(yv_ctx *ctx, yv_dev *dev, yv_rdma_dev_t *rdev) {
  int ret = get_ib_device_by_ip_addr(dev->name, &rdev->port, &rdev->gid_idx, dev->addr);
  if (ret != 0) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, dev->addr, text, sizeof(text));
    YV_LOG(YV_LOG_ERROR, "Failed to get ib device by ip addr %s.\n", text);
    return ret;
  }
  rdev->owner = dev;
  ret = yv_rdma_init_dev(ctx, dev->name, rdev);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "Failed to init rdma dev.\n");
    rdev->context = NULL;
    return ret;
  }
  ret = yv_rdma_check_dev_cap(ctx, rdev->context);
  if (ret != 0) {
    YV_LOG(YV_LOG_ERROR, "exceed device capability dev name %s.\n", dev->name);
    /* A device that is too small is closed again, so a non-zero result leaves no open context
       behind. */
    yv_rdma_clean_dev(ctx, rdev);
    rdev->context = NULL;
  }
  return ret;
}

/* Returns NULL for a missing device as well as for a failed creation, so the caller has one case
   to check. transport is set here because the pollers dispatch completions through it. */
yv_rdma_cq_t *yv_rdma_make_cq(yv_ctx *ctx, yv_rdma_dev_t *rdev, const yv_transport_ops *ops, int domain, bool tx) {
  yv_rdma_cq_t *cq = rdev == NULL ? NULL : tx ? yv_rdma_create_tx_cq(ctx, rdev) : yv_rdma_create_rx_cq(ctx, rdev);
  if (cq != NULL) {
    cq->transport = ops;
    cq->domain = (uint16_t)domain;
  }
  return cq;
}

/* Appends one line at buf + *used and moves *used on. A buffer that is already full is left alone,
   so several dump functions can be called in a row without checking between them. */
void yv_rdma_dump_rx_line(const rdma_rx_info *rx, char *buf, int size, int *used) {
  if (rx == NULL || rx->pool == NULL || *used >= size) return;
  int n = snprintf(buf + *used, (size_t)(size - *used),
                   "max_rx_depth = %u virt_rx_depth = %u rx = %u rx_return = %u rx_buf_hunger = %u, wr stat: all "
                   "%ld(freed %d, posted %ld, received %d, app_hold %d).\n",
                   (unsigned)rx->max_depth, (unsigned)rx->depth, rx->spare[0], rx->spare[1], rx->hunger,
                   (long)rx->held, (int)rdma_rx_free_count(rx), (long)((uint32_t)rx->posted - (uint32_t)rx->completed),
                   (int)rx->received, (int)rx->app_hold);
  /* snprintf returns the length the full text would have had. With size 256, used 200 and n 100
     the sum of 300 is cut to 256, which marks the buffer as full. */
  if (n < 0) return;
  *used = *used + n < size ? *used + n : size;
}

enum {
  /* modify_qp looks just at the fields named in its mask. These are the ones verbs requires for a
     reliable connected queue pair on its way to RTR and, in the next mask, to RTS; a missing bit
     makes the call fail. */
  YV_RTR_MASK = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_MIN_RNR_TIMER |
                IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_DEST_QPN,
  YV_RTS_MASK = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC |
                IBV_QP_SQ_PSN
};

/* Prepares the queue pair to receive from the peer. It must be in the INIT state, and peer must
   hold the values received in negotiation. rq_psn has to equal the peer's own starting sq_psn, or
   the first packets would be out of sequence. */
int yv_rdma_qp_to_rtr(yv_ctx *ctx, yv_channel *ch, const yv_rdma_dev_t *rdev, struct ibv_qp *qp,
                      const yv_rdma_peer *peer, struct ibv_qp_attr *attr) {
  memset(attr, 0, sizeof(*attr));
  attr->qp_state = IBV_QPS_RTR;
  attr->path_mtu = (enum ibv_mtu)peer->mtu;
  attr->dest_qp_num = peer->qpn;
  attr->rq_psn = peer->psn;
  /* The number of RDMA reads we serve for the peer at one time. It should not be lower than the
     max_rd_atomic the peer uses, and both are set to 16 here. */
  attr->max_dest_rd_atomic = 16;
  attr->min_rnr_timer = 12;
  yv_rdma_fill_av(ctx, ch, rdev, peer->lid, peer->gid, attr);
  return yv_verbs()->modify_qp(qp, attr, YV_RTR_MASK);
}

/* Allows sending; the queue pair must have reached RTR first. sq_psn must be the number that was
   given to the peer, which expects it as its rq_psn. */
int yv_rdma_qp_to_rts(struct ibv_qp *qp, uint32_t sq_psn, struct ibv_qp_attr *attr) {
  memset(attr, 0, sizeof(*attr));
  attr->qp_state = IBV_QPS_RTS;
  /* The acknowledgment timeout is 4.096 us * 2^14, about 67 ms per attempt. retry_cnt 7 is the
     largest value its field can hold, and 7 in rnr_retry means retry without limit, so a peer that
     is briefly out of receive buffers does not break the connection. */
  attr->timeout = 14;
  attr->retry_cnt = 7;
  attr->rnr_retry = 7;
  attr->sq_psn = sq_psn;
  attr->max_rd_atomic = 16;
  return yv_verbs()->modify_qp(qp, attr, YV_RTS_MASK);
}
