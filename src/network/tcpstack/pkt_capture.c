/* Packet capture sessions, their data-path copies and the dumper thread. */
#include "network/tcpstack/pkt_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <rte_cycles.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <rte_mempool.h>
#include <rte_pdump.h>
#include <rte_ring.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "network/tcpstack/config.h"
#include "network/tcpstack/core.h"
#include "network/tcpstack/dpdk_ext.h"
#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"
#include "network/tcpstack/log.h"

/* Copies packets on the worker cores and writes them to pcap files on one background thread.
   capture_pkt filters a burst, copies the hits into mbufs of the session's own pool and queues
   them on the session's ring, which the dumper thread drains. Cores read the session lists without
   locks, so destroying a session only raises a flag: the dumper unlinks it, waits until the cores
   are past it, drains once more and frees it. The dumper starts with the first session and leaves
   when none is left. init_pcap has to come first, since it sets up the clock base and the mbuf
   field that carries capture times. */
#define PCAP_LOG(level, ...) USTK_LOG_AT(level, __func__, __VA_ARGS__)
#define PCAP_BURST 32
#define PCAP_POOL_CACHE 512

/* Owns its pool, ring, pcap handle, dump file and compiled filter, all released by free_session.
   The cores update captured, dropped and filter.taken atomically; dropped_ring belongs to the
   dumper thread alone. */
struct capture_session {
  struct capture_session *next;
  /* Address of the pointer that leads here, a list head or a neighbour's next, so unlinking needs
     no special case for the first session. */
  struct capture_session **pprev;
  struct rte_mempool *pool;
  struct rte_ring *ring;
  pcap_t *pcap;
  pcap_dumper_t *dumper;
  uint32_t id;
  /* Set under g_pcap_mu and never cleared; the dumper polls it without the lock and acts on it in
     its next pass at the latest. */
  volatile uint8_t destroy;
  struct capture_filter filter;
  const char *point_name;
  /* Tells whether program holds compiled code that may be run and must be freed. */
  uint8_t has_bpf;
  struct bpf_program program;
  /* Copies accepted by the ring, not records written: one that the dumper later refuses as too
     long counts here and in dropped_ring. */
  uint64_t captured;
  uint64_t dropped;
  uint64_t dropped_ring;
  uint64_t skipped;
};

/* The index in this table is the capture point's id, as list_all_caps reports it. */
static const struct {
  const char *name;
  const char *help;
} kCapturePoints[] = {
    {"PKT_CAPTURE_DRIVER_TX", "capture pkts at dpdk driver tx side"},
    {"PKT_CAPTURE_DRIVER_RX", "capture pkts at dpdk driver rx side"},
};
#define KNOWN_POINTS (sizeof(kCapturePoints) / sizeof(kCapturePoints[0]))

/* Creation refuses a point whose head is set, so a list holds one session at most. The head stays
   set after destroy_pcap_session until the dumper has unlinked the session, and a new one is
   refused for that long. */
static struct capture_session *g_lists[PKT_CAPTURE_POINTS];
/* Over creation, the live count and the dumper's start and end: a creation never counts on a dumper that is
 * about to leave. */
static pthread_mutex_t g_pcap_mu = PTHREAD_MUTEX_INITIALIZER;
/* Counts sessions until they are freed, not just unlinked, so the dumper cannot leave between the
   two. */
static int32_t g_sessions;
static int g_dumper_running;
static pthread_t g_dumper;
/* Not reset by init_pcap, so a later start does not hand out the earlier ids again. */
static uint32_t g_next_id;
static struct timeval g_base_tv;
static uint64_t g_base_tsc;
static uint64_t g_tsc_hz;
static int g_tsc_offset = -1; /* dynamic mbuf field of a copy's capture time */

const char *capture_point_name(uint32_t point) { return point < KNOWN_POINTS ? kCapturePoints[point].name : NULL; }

int pcap_session_count(void) {
  pthread_mutex_lock(&g_pcap_mu);
  int n = g_sessions;
  pthread_mutex_unlock(&g_pcap_mu);
  return n;
}

/* Nonzero means a match. The program sees the first segment only, because BPF reads one contiguous
   buffer; both lengths are therefore data_len and not pkt_len. */
static int capture_ext_filter(const void *program, const struct rte_mbuf *pkt) {
  struct pcap_pkthdr hdr;
  memset(&hdr, 0, sizeof(hdr));
  hdr.caplen = hdr.len = pkt->data_len;
  return pcap_offline_filter(program, &hdr, rte_pktmbuf_mtod(pkt, const u_char *));
}

/* Call it only while no session and no dumper exist: the lists are cleared without freeing what
   they hold. */
int init_pcap(void) {
  pthread_mutex_lock(&g_pcap_mu);
  memset(g_lists, 0, sizeof(g_lists));
  g_sessions = 0;
  g_dumper_running = 0;
  pthread_mutex_unlock(&g_pcap_mu);
  /* Wall clock and cycle counter are read together; record_time later turns a copy's cycle count
     into a date from this pair. */
  gettimeofday(&g_base_tv, NULL);
  g_base_tsc = rte_rdtsc();
  g_tsc_hz = rte_get_tsc_hz();
  static const struct rte_mbuf_dynfield tsc_field = {
      .name = "ustk_pcap_tsc", .size = sizeof(uint64_t), .align = __alignof__(uint64_t)};
  /* Registering the same field again yields the offset it already has, so a second start works. */
  g_tsc_offset = rte_mbuf_dynfield_register(&tsc_field);
  if (g_tsc_offset < 0) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to register pcap timestamp field\n");
    return -1;
  }
  if (rte_pdump_init() != 0) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to init pdump\n");
    return -1;
  }
  /* The filter can be registered once per process; a second start finds it in place. */
  if (rte_pdump_get_ext_filter() != capture_ext_filter && rte_pdump_register_ext_filter(capture_ext_filter) != 0) {
    rte_pdump_uninit();
    PCAP_LOG(USTK_LOG_ERROR, "failed to register pacp filter\n");
    return -1;
  }
  return 0;
}

/* Blocks until the dumper has written and freed all sessions. The lock is dropped between polls
   because the dumper needs it to unlink them and to sign off. */
void uninit_pcap(void) {
  pthread_mutex_lock(&g_pcap_mu);
  for (int p = 0; p < PKT_CAPTURE_POINTS; p++) {
    for (struct capture_session *s = g_lists[p]; s != NULL; s = s->next) s->destroy = 1;
  }
  pthread_mutex_unlock(&g_pcap_mu);
  /* The dumper ends by itself once the last session is freed; it frees them only after the cores passed
   * a grace period, which needs no core running. */
  for (;;) {
    pthread_mutex_lock(&g_pcap_mu);
    int running = g_dumper_running;
    pthread_mutex_unlock(&g_pcap_mu);
    if (!running) break;
    usleep(1000);
  }
  rte_pdump_uninit();
}

/* ---- sessions ---- */

static void free_session(struct capture_session *s) {
  /* Also takes a half-built session: it was allocated zeroed, and the ring and pool functions
     accept NULL. Otherwise no core may still reach the session, and the ring should be drained
     first, as its mbufs live in the pool freed here. */
  if (s->has_bpf) pcap_freecode(&s->program);
  rte_ring_free(s->ring);
  rte_mempool_free(s->pool);
  if (s->dumper != NULL) pcap_dump_close(s->dumper);
  if (s->pcap != NULL) pcap_close(s->pcap);
  rte_free(s);
}

/* A plain new name inside pcap_dir: the name comes from the management plane and must not reach other paths. */
static int valid_file_name(const char *file) {
  /* Looking one byte past the limit tells a name of 256 bytes, which is accepted, from a longer
     one without scanning all of it. */
  size_t n = strnlen(file, 257);
  return n > 0 && n <= 256 && strchr(file, '/') == NULL && strcmp(file, ".") != 0 && strcmp(file, "..") != 0;
}

/* The capture directory, made 0700 (with missing parents) when absent: a directory descriptor, or -1. */
static int open_capture_dir(void) {
  /* A private copy, because the loop cuts the path at each slash for a moment. */
  char path[sizeof(CONFIG.pcap_dir)];
  snprintf(path, sizeof(path), "%s", CONFIG.pcap_dir);
  /* Starts after the first character, so a leading slash is not taken for an empty parent. For
     /a/b/c the loop makes /a and /a/b, and the call after it makes /a/b/c. */
  for (char *p = path + 1; *p != '\0'; p++) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
  /* mkdir also reports EEXIST for a plain file of that name; O_DIRECTORY makes that case fail
     here. */
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/* A new file in the capture directory, given to libpcap; false when the name is refused, exists or cannot
 * be made. */
static int open_dump_file(struct capture_session *s, const char *file, int *dirfd_out) {
  if (!valid_file_name(file)) {
    PCAP_LOG(USTK_LOG_ERROR, "invalid capture file name\n");
    return 0;
  }
  int dirfd = open_capture_dir();
  if (dirfd < 0) {
    PCAP_LOG(USTK_LOG_ERROR, "capture directory %s unusable: %s\n", CONFIG.pcap_dir, strerror(errno));
    return 0;
  }
  /* Resolved against the open directory, and O_EXCL keeps a capture from overwriting an earlier
     file. */
  int fd = openat(dirfd, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to create capture file %s: %s\n", file, strerror(errno));
    close(dirfd);
    return 0;
  }
  FILE *f = fdopen(fd, "wb");
  if (f != NULL) s->dumper = pcap_dump_fopen(s->pcap, f);
  if (s->dumper == NULL) {
    if (f != NULL) fclose(f); else close(fd);
    /* The caller removes the file only when s->dumper is set, so this path has to do it itself. */
    unlinkat(dirfd, file, 0);
    close(dirfd);
    PCAP_LOG(USTK_LOG_ERROR, "failed to create pcap dumper\n");
    return 0;
  }
  *dirfd_out = dirfd;
  return 1;
}

static void *dumper_thread(void *arg);

/* Returns the session id or -1. The filter is copied, bpf may be NULL, and cpu matters only when
   this call has to start the dumper. */
int create_pcap_session(uint32_t capture_point, const char *file, const struct capture_filter *filter, int cpu,
                        const char *bpf) {
  if (capture_point >= PKT_CAPTURE_POINTS || file == NULL || filter == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "invalid argument\n");
    return -1;
  }
  pthread_mutex_lock(&g_pcap_mu);
  if (g_lists[capture_point] != NULL) {
    pthread_mutex_unlock(&g_pcap_mu);
    PCAP_LOG(USTK_LOG_ERROR, "capture point %d already active\n", (int)capture_point);
    return -1;
  }
  /* Set before the first goto so the cleanup can tell what has been acquired. */
  int dirfd = -1;
  struct capture_session *s = rte_zmalloc("pcap_session", sizeof(*s), 0);
  if (s == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to allocate session\n");
    goto fail;
  }
  /* A handle without a device; it supplies the link type and snapshot length for the file header
     and the filter compiler. */
  s->pcap = pcap_open_dead(DLT_EN10MB, PCAP_MAX_PKT_LEN);
  if (s->pcap == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to create pcap context\n");
    goto fail;
  }
  if (!open_dump_file(s, file, &dirfd)) goto fail;
  char name[RTE_MEMPOOL_NAMESIZE];
  /* DPDK finds pools and rings by name and refuses duplicates; the address is unique among live
     sessions. */
  snprintf(name, sizeof(name), "pcap-session-%p", (void *)s);
  s->pool = rte_pktmbuf_pool_create(name, PCAP_SESSION_BUFFERS, PCAP_POOL_CACHE, 0, PCAP_MAX_PKT_LEN,
                                    (int)rte_socket_id());
  if (s->pool == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to create pcap mbuf pool\n");
    goto fail;
  }
  /* Only the dumper dequeues, hence the single-consumer flag; enqueueing stays multi-producer
     since several cores may share the session. */
  s->ring = rte_ring_create(name, PCAP_SESSION_BUFFERS, (int)rte_socket_id(), RING_F_SC_DEQ);
  if (s->ring == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to create pcap ring buffer\n");
    goto fail;
  }
  s->filter = *filter;
  /* The count starts at zero whatever the caller's struct held. */
  s->filter.taken = 0;
  s->point_name = capture_point_name(capture_point);
  if (bpf != NULL) {
    if (pcap_compile(s->pcap, &s->program, bpf, 1, 0) != 0) {
      PCAP_LOG(USTK_LOG_ERROR, "failed to compile tcpdump str\n");
      goto fail;
    }
    /* Set only after a successful compile, so free_session does not free a program that was never
       built. */
    s->has_bpf = 1;
  }
  s->id = g_next_id++;
  /* Whole before it is reachable: the cores read the list without locks. */
  s->pprev = &g_lists[capture_point];
  s->next = NULL;
  /* From here on cores may queue copies, even before a dumper exists; they wait in the ring. */
  __atomic_store_n(&g_lists[capture_point], s, __ATOMIC_RELEASE);
  if (g_dumper_running) {
    g_sessions++;
  } else {
    g_sessions = 1;
    int rc = pthread_create(&g_dumper, NULL, dumper_thread, (void *)(intptr_t)cpu);
    if (rc != 0) {
      PCAP_LOG(USTK_LOG_ERROR, "failed to create dumper thread\n");
      /* A core may have picked up the session already, so it is taken off the list first and freed
         only after the grace period. */
      __atomic_store_n(&g_lists[capture_point], NULL, __ATOMIC_RELEASE);
      g_sessions = 0;
      __rcu_wait(&g_worker_rcu_lock);
      goto fail;
    }
    /* Nobody joins the thread; uninit_pcap watches g_dumper_running instead. */
    pthread_detach(g_dumper);
    /* The new thread needs g_pcap_mu, still held here, to clear this flag, so it cannot do so
       before it is set. */
    g_dumper_running = 1;
  }
  pthread_mutex_unlock(&g_pcap_mu);
  close(dirfd);
  return (int)s->id;

fail:
  if (s != NULL) {
    /* Noted now because free_session releases s. */
    int had_file = s->dumper != NULL;
    free_session(s);
    /* A refused session leaves no file behind. */
    if (had_file) unlinkat(dirfd, file, 0);
  }
  if (dirfd >= 0) close(dirfd);
  pthread_mutex_unlock(&g_pcap_mu);
  return -1;
}

/* Returns as soon as the session is flagged. Packets may still be captured and written until the
   dumper gets to it, so the file is not complete yet at that point. */
int destroy_pcap_session(int id) {
  if (id < 0) {
    PCAP_LOG(USTK_LOG_ERROR, "invalid session id:%d\n", id);
    return -1;
  }
  pthread_mutex_lock(&g_pcap_mu);
  for (int p = 0; p < PKT_CAPTURE_POINTS; p++) {
    for (struct capture_session *s = g_lists[p]; s != NULL; s = s->next) {
      if (s->id == (uint32_t)id) {
        s->destroy = 1;
        pthread_mutex_unlock(&g_pcap_mu);
        return 0;
      }
    }
  }
  pthread_mutex_unlock(&g_pcap_mu);
  PCAP_LOG(USTK_LOG_ERROR, "session %d not found\n", id);
  return -1;
}

/* ---- data path ---- */

static int matches_filter(const struct capture_filter *f, const struct rte_mbuf *m) {
  /* An Ethernet header of 14 bytes and a minimal IPv4 header of 20 need 34 bytes in the first
     segment. Without them the packet does not match. */
  if (m->data_len <= 33) return 0;
  const uint8_t *data = rte_pktmbuf_mtod(m, const uint8_t *);
  const struct rte_ether_hdr *eth = (const struct rte_ether_hdr *)data;
  /* A VLAN-tagged frame shows the tag's type here and does not match. */
  if (eth->ether_type != rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4)) return 0;
  const struct rte_ipv4_hdr *ip = (const struct rte_ipv4_hdr *)(data + sizeof(*eth));
  if (ip->next_proto_id != IPPROTO_TCP) return 0;
  /* Drops every fragment: a first one has the more-fragments bit, later ones a nonzero offset and
     no ports. */
  if ((rte_be_to_cpu_16(ip->fragment_offset) & (RTE_IPV4_HDR_OFFSET_MASK | RTE_IPV4_HDR_MF_FLAG)) != 0) return 0;
  /* The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24, and then 14 + 24 + 4
     = 42 bytes must be present. */
  uint32_t ihl = (uint32_t)(ip->version_ihl & 0x0F) * 4;
  /* The ports are read too, so they must lie in the segment as well. */
  if (sizeof(*eth) + ihl + 4 > m->data_len) return 0;
  const uint16_t *ports = (const uint16_t *)(data + sizeof(*eth) + ihl);
  /* Zero matches anything. Packet fields are compared unconverted, so the filter's addresses and
     ports must be in network byte order. */
  if (f->src != 0 && f->src != ip->src_addr) return 0;
  if (f->dst != 0 && f->dst != ip->dst_addr) return 0;
  if (f->sport != 0 && f->sport != ports[0]) return 0;
  if (f->dport != 0 && f->dport != ports[1]) return 0;
  return 1;
}

/* Copies the data segment by segment, so the result does not depend on the source's lifetime.
   Returns NULL, with the partial copy freed, when the pool runs dry or a segment does not fit. */
static struct rte_mbuf *copy_packet(struct rte_mempool *pool, const struct rte_mbuf *src) {
  struct rte_mbuf *head = NULL, *tail = NULL;
  for (const struct rte_mbuf *seg = src; seg != NULL; seg = seg->next) {
    struct rte_mbuf *c = rte_pktmbuf_alloc(pool);
    if (c == NULL) goto fail;
    if (head == NULL) {
      head = c;
    } else {
      tail->next = c;
      head->nb_segs++;
    }
    /* The new mbuf is linked into the chain before its size check, so freeing head on failure
       releases it too. */
    tail = c;
    /* A fresh mbuf reserves headroom, so it takes less than the pool's full data room. */
    if (rte_pktmbuf_tailroom(c) < seg->data_len) {
      USTK_LOG_AT(USTK_LOG_ERROR, "pcap_pktmbuf_copy_data", "User mempool: insufficient data_len of mbuf: %u, %u\n",
                  (unsigned)rte_pktmbuf_tailroom(c), (unsigned)seg->data_len);
      goto fail;
    }
    memcpy(rte_pktmbuf_mtod(c, void *), rte_pktmbuf_mtod(seg, const void *), seg->data_len);
    c->data_len = seg->data_len;
  }
  if (head == NULL) return NULL;
  head->port = src->port;
  head->ol_flags = src->ol_flags;
  head->packet_type = src->packet_type;
  head->pkt_len = src->pkt_len;
  head->vlan_tci = src->vlan_tci;
  head->vlan_tci_outer = src->vlan_tci_outer;
  head->hash = src->hash;
  head->tx_offload = src->tx_offload;
  return head;
fail:
  rte_pktmbuf_free(head);
  return NULL;
}

static void capture_into(struct capture_session *s, struct rte_mbuf **packets, uint16_t count) {
  /* The count must not be zero for this array; capture_pkt returns early in that case. */
  struct rte_mbuf *burst[count];
  unsigned n = 0;
  for (uint16_t i = 0; i < count; i++) {
    struct rte_mbuf *m = packets[i];
    if (m == NULL) continue;
    if (s->filter.filter_on && !matches_filter(&s->filter, m)) continue;
    if (s->has_bpf && !capture_ext_filter(&s->program, m)) continue;
    /* Claimed before the copy, so cores sharing the session never take more than the limit together. */
    if (s->filter.limit_on) {
      /* With a limit of 10 and 9 taken, the first core to add gets 9 and goes on, while the next
         gets 10, takes its claim back and skips the packet. */
      uint64_t taken = __atomic_fetch_add(&s->filter.taken, 1, __ATOMIC_RELAXED);
      if (taken >= s->filter.limit) {
        __atomic_fetch_sub(&s->filter.taken, 1, __ATOMIC_RELAXED);
        continue;
      }
    } else {
      __atomic_fetch_add(&s->filter.taken, 1, __ATOMIC_RELAXED);
    }
    struct rte_mbuf *c = copy_packet(s->pool, m);
    if (c == NULL) {
      __atomic_fetch_add(&s->dropped, 1, __ATOMIC_RELAXED);
      /* Gives the claim back, so a failed copy does not use up the limit. */
      if (s->filter.limit_on) __atomic_fetch_sub(&s->filter.taken, 1, __ATOMIC_RELAXED);
      continue;
    }
    *RTE_MBUF_DYNFIELD(c, g_tsc_offset, uint64_t *) = rte_rdtsc();
    burst[n++] = c;
  }
  if (n == 0) return;
  /* Takes as many as fit. Those now belong to the dumper, which frees them; the rest still belong
     to this function. */
  unsigned queued = rte_ring_mp_enqueue_burst(s->ring, (void **)burst, n, NULL);
  __atomic_fetch_add(&s->captured, queued, __ATOMIC_RELAXED);
  for (unsigned i = queued; i < n; i++) rte_pktmbuf_free(burst[i]);
}

/* Leaves the packets themselves to the caller. Calling cores must be ones that __rcu_wait on
   g_worker_rcu_lock waits for, since nothing else keeps a session alive during the walk. */
void capture_pkt(uint32_t capture_point, struct rte_mbuf **packets, uint16_t count) {
  if (capture_point >= PKT_CAPTURE_POINTS || count == 0) return;
  for (struct capture_session *s = __atomic_load_n(&g_lists[capture_point], __ATOMIC_ACQUIRE); s != NULL;
       s = __atomic_load_n(&s->next, __ATOMIC_ACQUIRE)) {
    capture_into(s, packets, count);
  }
}

/* ---- dumper ---- */

static void record_time(uint64_t tsc, struct timeval *tv) {
  /* Whole seconds are split off first, so only the remainder is scaled. At 2 GHz, 5000000000
     cycles give 2 s and 500000 us; with a base of 700000 us the sum is 1200000, which carries to 3
     s and 200000 us. */
  uint64_t d = tsc - g_base_tsc;
  tv->tv_sec = g_base_tv.tv_sec + (time_t)(d / g_tsc_hz);
  uint64_t usec = (uint64_t)g_base_tv.tv_usec + (uint64_t)((double)(d % g_tsc_hz) * 1000000.0 / (double)g_tsc_hz);
  /* Both parts are below one million, so a single carry is enough. */
  if (usec > 999999) {
    tv->tv_sec++;
    usec -= 1000000;
  }
  tv->tv_usec = (suseconds_t)usec;
}

static void finish_pcap(struct capture_session *s) {
  /* The dumper polls without sleeping; this spares idle passes the scratch allocation. */
  if (rte_ring_empty(s->ring)) return;
  uint8_t *scratch = calloc(1, PCAP_MAX_PKT_LEN);
  if (scratch == NULL) return;
  void *batch[PCAP_BURST];
  unsigned n;
  while ((n = rte_ring_sc_dequeue_burst(s->ring, batch, PCAP_BURST, NULL)) > 0) {
    for (unsigned i = 0; i < n; i++) {
      struct rte_mbuf *m = batch[i];
      /* Keeps the scratch buffer from overflowing when a chain is joined below. */
      if (m->pkt_len > PCAP_MAX_PKT_LEN) {
        PCAP_LOG(USTK_LOG_ERROR, "mbuf %u len exceeds the maximum len\n", m->pkt_len);
        rte_pktmbuf_free(m);
        s->dropped_ring++;
        continue;
      }
      const uint8_t *data;
      if (m->nb_segs == 1) {
        data = rte_pktmbuf_mtod(m, const uint8_t *);
      } else {
        uint32_t off = 0;
        for (const struct rte_mbuf *seg = m; seg != NULL && off < m->pkt_len; seg = seg->next) {
          uint32_t len = seg->data_len;
          /* Clamped so that the segments together never fill more than pkt_len, the length the
             record announces. */
          if (len > m->pkt_len - off) len = m->pkt_len - off;
          memcpy(scratch + off, rte_pktmbuf_mtod(seg, const void *), len);
          off += len;
        }
        data = scratch;
      }
      struct pcap_pkthdr hdr;
      memset(&hdr, 0, sizeof(hdr));
      hdr.caplen = hdr.len = m->pkt_len;
      /* The time the core made the copy, not the time of writing. */
      record_time(*RTE_MBUF_DYNFIELD(m, g_tsc_offset, uint64_t *), &hdr.ts);
      pcap_dump((u_char *)s->dumper, &hdr, data);
      rte_pktmbuf_free(m);
    }
    /* Flushed after each batch, so the file can be followed while the capture runs. */
    pcap_dump_flush(s->dumper);
  }
  free(scratch);
}

static void bind_cpu(int cpu) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int ok = 0;
  if (cpu < 0 || cpu >= online) {
    PCAP_LOG(USTK_LOG_ERROR, "cpu number %d exceeds %zu\n", cpu, (size_t)online);
  } else {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ok = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
  }
  /* A failed binding is only reported; the dumper carries on unbound. */
  if (!ok) PCAP_LOG(USTK_LOG_WARN, "failed to bind dumper to cpu %d, performance may be degraded\n", cpu);
}

static void *dumper_thread(void *arg) {
  int cpu = (int)(intptr_t)arg;
  /* The count takes g_pcap_mu, so the thread waits here until the creating call has finished. */
  PCAP_LOG(USTK_LOG_NOTICE, "pkt capture thread running, number sessions:%u\n", (unsigned)pcap_session_count());
  bind_cpu(cpu);
  for (;;) {
    for (int p = 0; p < PKT_CAPTURE_POINTS; p++) {
      struct capture_session *s = __atomic_load_n(&g_lists[p], __ATOMIC_ACQUIRE);
      while (s != NULL) {
        /* Read before the session may be freed below. */
        struct capture_session *next = s->next;
        finish_pcap(s);
        if (s->destroy) {
          pthread_mutex_lock(&g_pcap_mu);
          if (next != NULL) next->pprev = s->pprev;
          /* The session's own next stays intact, so a core standing on it can still walk on. */
          __atomic_store_n(s->pprev, next, __ATOMIC_RELEASE);
          pthread_mutex_unlock(&g_pcap_mu);
          PCAP_LOG(USTK_LOG_NOTICE, "pcap: captured:%lu dropped:%lu for session:%d\n", s->captured,
                   s->dropped + s->dropped_ring, (int)s->id);
          /* Waits without holding g_pcap_mu, so sessions can be created and listed meanwhile. */
          __rcu_wait(&g_worker_rcu_lock);
          /* A core may have queued more after the last drain; every core is past the session now. */
          finish_pcap(s);
          PCAP_LOG(USTK_LOG_NOTICE, "destory session ps:%p\n", (void *)s);
          free_session(s);
          pthread_mutex_lock(&g_pcap_mu);
          /* Lowered only after the free, so uninit_pcap cannot return while a session still holds
             its resources. */
          g_sessions--;
          pthread_mutex_unlock(&g_pcap_mu);
        }
        s = next;
      }
      pthread_mutex_lock(&g_pcap_mu);
      /* Test and flag change share one critical section: a creation either raises the count before
         it or finds no dumper and starts a new one. */
      if (g_sessions == 0) {
        g_dumper_running = 0;
        pthread_mutex_unlock(&g_pcap_mu);
        PCAP_LOG(USTK_LOG_NOTICE, "no pcap sessions, exit...\n");
        return NULL;
      }
      pthread_mutex_unlock(&g_pcap_mu);
    }
    sched_yield();
  }
}

/* ---- listings ---- */

void list_all_caps(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  if (w == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to get json object\n");
    return;
  }
  ustk_json_write_array_begin(w);
  for (uint32_t p = 0; p < KNOWN_POINTS; p++) {
    ustk_json_write_object_begin(w);
    ustk_json_write_named_int32(w, "id", (int32_t)p);
    ustk_json_write_named_string(w, "name", kCapturePoints[p].name);
    ustk_json_write_named_string(w, "help", kCapturePoints[p].help);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void list_all_sessions(struct ustk_jsonrpc_request *request) {
  struct ustk_json_write_ctx *w = ustk_jsonrpc_begin_result(request);
  if (w == NULL) {
    PCAP_LOG(USTK_LOG_ERROR, "failed to get json object\n");
    return;
  }
  ustk_json_write_array_begin(w);
  /* Under the lock: the dumper frees nothing it has not unlinked under it. */
  pthread_mutex_lock(&g_pcap_mu);
  for (int p = 0; p < PKT_CAPTURE_POINTS; p++) {
    /* The head is enough with one session per point. A session flagged for destruction is still
       listed until it is unlinked. */
    const struct capture_session *s = g_lists[p];
    if (s == NULL) continue;
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, "id", s->id);
    ustk_json_write_named_string(w, "capture point", s->point_name != NULL ? s->point_name : "");
    /* The lock does not stop the cores, so the counters may move between one field and the next. */
    ustk_json_write_named_uint64(w, "captured", s->captured);
    ustk_json_write_named_uint64(w, "dropped", s->dropped);
    ustk_json_write_named_uint64(w, "dropped ring", s->dropped_ring);
    ustk_json_write_named_uint64(w, "skipped", s->skipped);
    ustk_json_write_object_end(w);
  }
  pthread_mutex_unlock(&g_pcap_mu);
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}
