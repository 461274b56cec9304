// The fake RDMA device behind the verbs seam. Every object the library sees is a verbs struct at the start of
// a record of ours, so handles are plain pointers; all state sits under one mutex.
#include "network/transport/fake_verbs_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

namespace quarn::tarn::transport::testutil {

namespace {

// Emulates an RDMA device in process memory, so that code written against the verbs table runs
// without hardware. The constructor fills a table of free functions and installs it; those
// functions reach the instance's state through this pointer. A typical call takes the mutex,
// counts itself and looks for an armed fault, then works on the records. Posting a send does the
// whole transfer at once: bytes move between local buffers, and completions land in queues that
// poll_cq drains later. Tests script devices, faults and events from the outside. One instance may
// exist at a time, since a second would overwrite the pointer.
FakeVerbs* g_current = nullptr;

struct FDevice {
  ibv_device dev;  // first: the handle
  std::vector<FakeVerbs::Port> ports;
  ibv_device_attr attr;
};

// Events queue here, while the context's async_fd only signals that the queue has something in it.
// PostEvent and f_get_async_event keep the two in step.
struct FContext {
  ibv_context ctx;  // first
  FDevice* device;
  std::deque<ibv_async_event> events;
};

struct FPd {
  ibv_pd pd;
};

struct FMr {
  ibv_mr mr;
  int access;
  // A copy of the name taken at registration, so mrs() can report it without following the context
  // pointer.
  std::string device;
};

struct FCq {
  ibv_cq cq;
  int cqe;
  // Completions in arrival order. QPs and SRQs hold plain pointers to this record, so a CQ must
  // outlive whatever still completes to it.
  std::deque<ibv_wc> wcs;
};

// A posted receive. The scatter list is copied because the poster may reuse its work request once
// the post returns; the buffers it points at are not copied and must stay valid until completion.
struct FRecv {
  uint64_t wr_id;
  std::vector<ibv_sge> sges;
};

// A shared receive queue with its own number, by which an XRC send names it, and its own CQ, to
// which receives taken from it complete.
struct FSrq {
  ibv_srq srq;
  uint32_t num;
  FCq* cq;
  std::deque<FRecv> recvs;
};

struct FXrcd {
  ibv_xrcd xrcd;
};

struct FQp {
  ibv_qp qp;  // first
  bool sig_all;
  // Zero until modify_qp sets it. QP numbers start at 0x10, so a send on an unconnected QP finds
  // no peer and fails with a retry error.
  uint32_t dest_qpn = 0;
  std::deque<FRecv> recvs;
  // Accepted modify_qp calls in order; a rejected or fault-injected call leaves no entry.
  std::vector<FakeVerbs::QpChange> changes;
};

// Turns a verbs handle back into its record. This works because the verbs struct sits at offset
// zero; a member placed before it would make every such cast point at the wrong bytes.
template <typename T>
T* rec(void* p) {
  return reinterpret_cast<T*>(p);
}

}  // namespace

struct FakeVerbs::Impl {
  mutable std::mutex mu;
  // Held by pointer so that an FDevice keeps its address when the vector grows: device handles and
  // open contexts point into it.
  std::vector<std::unique_ptr<FDevice>> devices;
  // This and the lists below own live objects as raw pointers. Create functions append, destroy
  // functions remove and delete, and the destructor frees what is left.
  std::vector<FContext*> contexts;
  std::vector<FPd*> pds;
  std::vector<FMr*> mrs;
  std::vector<FCq*> cqs;
  std::vector<FQp*> qps;
  std::vector<FSrq*> srqs;
  std::vector<FXrcd*> xrcds;
  // An armed failure: let `after` calls through, then fail the next `times` with err. With times 1
  // and after 2, calls one and two pass, the third fails and the fourth passes again.
  struct FaultKnob {
    int err;
    int times;
    int after;
  };
  std::map<std::string, FaultKnob> faults;
  std::map<std::string, int> calls;
  std::function<void(ibv_qp_type)> on_create_qp;
  // The counters only go up, so a destroyed object's key or number is not handed out again and a
  // stale one finds nothing.
  uint32_t next_key = 0x100;
  uint32_t next_qpn = 0x10;
  uint32_t next_srqn = 0x800;
  int acked = 0;

  // Counts the call; true (errno set) when a fault is armed for it. Caller holds mu.
  bool Fault(const char* call) {
    calls[call]++;
    auto it = faults.find(call);
    if (it == faults.end() || it->second.times <= 0) return false;
    if (it->second.after > 0) {
      it->second.after--;
      return false;
    }
    it->second.times--;
    errno = it->second.err;
    return true;
  }
  // For verbs that return the error code instead of setting errno. Call it after Fault returned
  // true for the same name; otherwise the map lookup would insert an empty entry.
  int FaultErr(const char* call) { return faults[call].err; }

  // Finds the region that has this key and covers the whole range. For a region at 0x1000 of
  // length 0x100, 0x10 bytes at 0x10f0 end exactly at 0x1100 and match, while 0x11 bytes do not. A
  // deregistered region is off the list, so its keys stop matching.
  FMr* FindMr(uint32_t key, bool remote, uint64_t addr, uint64_t len) {
    for (FMr* m : mrs) {
      if ((remote ? m->mr.rkey : m->mr.lkey) != key) continue;
      uint64_t a = reinterpret_cast<uint64_t>(m->mr.addr);
      if (addr >= a && addr + len <= a + m->mr.length) return m;
    }
    return nullptr;
  }
  FQp* QpByNum(uint32_t n) {
    for (FQp* q : qps)
      if (q->qp.qp_num == n) return q;
    return nullptr;
  }
  FSrq* SrqByNum(uint32_t n) {
    for (FSrq* s : srqs)
      if (s->num == n) return s;
    return nullptr;
  }
  // A null CQ drops the completion, which lets QPs without a CQ, such as XRC receive QPs, share
  // the same code.
  static void Complete(ibv_cq* cq, const ibv_wc& wc) {
    if (cq != nullptr) rec<FCq>(cq)->wcs.push_back(wc);
  }
  static ibv_wc Wc(uint64_t wr_id, ibv_wc_status st, ibv_wc_opcode op, uint32_t qpn) {
    ibv_wc wc;
    memset(&wc, 0, sizeof(wc));
    wc.wr_id = wr_id;
    wc.status = st;
    wc.opcode = op;
    wc.qp_num = qpn;
    return wc;
  }
  // Moves a QP to the error state and flushes its posted receives.
  void ToError(FQp* q) {
    q->qp.state = IBV_QPS_ERR;
    while (!q->recvs.empty()) {
      Complete(q->qp.recv_cq, Wc(q->recvs.front().wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, q->qp.qp_num));
      q->recvs.pop_front();
    }
  }
  // The local buffers of a work request are covered by MRs; with write, they must allow local write.
  bool LocalOk(const ibv_sge* sg, int n, bool write) {
    for (int i = 0; i < n; i++) {
      FMr* m = FindMr(sg[i].lkey, false, sg[i].addr, sg[i].length);
      if (m == nullptr || (write && !(m->access & IBV_ACCESS_LOCAL_WRITE))) return false;
    }
    return true;
  }
  static uint64_t Total(const ibv_sge* sg, int n) {
    uint64_t t = 0;
    for (int i = 0; i < n; i++) t += sg[i].length;
    return t;
  }
  static std::string Gather(const ibv_sge* sg, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out.append(reinterpret_cast<const char*>(sg[i].addr), sg[i].length);
    return out;
  }
  // Fills the buffers in order and stops when the data runs out: 6 bytes into buffers of 4 and 8
  // put 4 in the first and 2 in the second, leaving the rest untouched. Callers compare lengths
  // beforehand, as excess data would be dropped without notice.
  static void Scatter(const std::vector<ibv_sge>& sg, const std::string& data) {
    size_t off = 0;
    for (const ibv_sge& s : sg) {
      if (off >= data.size()) break;
      size_t n = std::min<size_t>(s.length, data.size() - off);
      memcpy(reinterpret_cast<void*>(s.addr), data.data() + off, n);
      off += n;
    }
  }

  // One send-side work request; returns false when the QP went to error.
  bool Send(FQp* q, const ibv_send_wr* wr) {
    // Success is reported only for signaled requests; the fail path below completes regardless, so
    // an error on an unsignaled send is still visible.
    bool signaled = q->sig_all || (wr->send_flags & IBV_SEND_SIGNALED);
    uint32_t qpn = q->qp.qp_num;
    auto fail = [&](ibv_wc_status st, ibv_wc_opcode op) {
      Complete(q->qp.send_cq, Wc(wr->wr_id, st, op, qpn));
      ToError(q);
      return false;
    };
    // A read involves no receive and no peer QP lookup: the rkey alone decides access. The local
    // side needs write permission because the data lands there.
    if (wr->opcode == IBV_WR_RDMA_READ) {
      if (!LocalOk(wr->sg_list, wr->num_sge, true)) return fail(IBV_WC_LOC_PROT_ERR, IBV_WC_RDMA_READ);
      uint64_t len = Total(wr->sg_list, wr->num_sge);
      FMr* m = FindMr(wr->wr.rdma.rkey, true, wr->wr.rdma.remote_addr, len);
      if (m == nullptr || !(m->access & IBV_ACCESS_REMOTE_READ))
        return fail(IBV_WC_REM_ACCESS_ERR, IBV_WC_RDMA_READ);
      // Both ends live in this process, so the remote address is an ordinary pointer. The bytes go
      // through a temporary copy, which keeps overlapping source and target buffers from
      // mattering.
      std::string data(reinterpret_cast<const char*>(wr->wr.rdma.remote_addr), len);
      Scatter(std::vector<ibv_sge>(wr->sg_list, wr->sg_list + wr->num_sge), data);
      ibv_wc wc = Wc(wr->wr_id, IBV_WC_SUCCESS, IBV_WC_RDMA_READ, qpn);
      wc.byte_len = static_cast<uint32_t>(len);
      if (signaled) Complete(q->qp.send_cq, wc);
      return true;
    }
    // What remains are the operations that consume a receive on the other side; any other opcode
    // ends in a local operation error.
    bool with_imm = wr->opcode == IBV_WR_SEND_WITH_IMM || wr->opcode == IBV_WR_RDMA_WRITE_WITH_IMM;
    if (wr->opcode != IBV_WR_SEND && !with_imm) return fail(IBV_WC_LOC_QP_OP_ERR, IBV_WC_SEND);
    bool write_imm = wr->opcode == IBV_WR_RDMA_WRITE_WITH_IMM;
    if (!write_imm && !LocalOk(wr->sg_list, wr->num_sge, false))
      return fail(IBV_WC_LOC_PROT_ERR, IBV_WC_SEND);
    // The receiver: the peer QP, or for an XRC send QP the SRQ the request names.
    FQp* peer = QpByNum(q->dest_qpn);
    // An attached SRQ replaces the peer's own queue. For XRC both are required: the peer QP must
    // be ready to receive and the SRQ named in the request must exist.
    FSrq* srq = nullptr;
    if (q->qp.qp_type == IBV_QPT_XRC_SEND)
      srq = SrqByNum(wr->qp_type.xrc.remote_srqn);
    else if (peer != nullptr && peer->qp.srq != nullptr)
      srq = rec<FSrq>(peer->qp.srq);
    if (peer == nullptr || (peer->qp.state != IBV_QPS_RTR && peer->qp.state != IBV_QPS_RTS) ||
        (q->qp.qp_type == IBV_QPT_XRC_SEND && srq == nullptr))
      return fail(IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND);
    std::deque<FRecv>& queue = srq != nullptr ? srq->recvs : peer->recvs;
    ibv_cq* rcq = srq != nullptr ? &srq->cq->cq : peer->qp.recv_cq;
    // No receive posted counts as retries exhausted at once; nothing waits for a later post.
    if (queue.empty()) return fail(IBV_WC_RNR_RETRY_EXC_ERR, IBV_WC_SEND);
    // Copied before the pop, which destroys the queued entry. The receive is used up from here on,
    // even if the checks below fail.
    FRecv r = queue.front();
    queue.pop_front();
    // A write with immediate delivers just the immediate value here, so its receive completes with
    // a byte_len of 0 and cannot fail on length.
    std::string data = write_imm ? std::string() : Gather(wr->sg_list, wr->num_sge);
    ibv_wc rwc =
        Wc(r.wr_id, IBV_WC_SUCCESS, write_imm ? IBV_WC_RECV_RDMA_WITH_IMM : IBV_WC_RECV, peer->qp.qp_num);
    rwc.src_qp = qpn;
    if (!LocalOk(r.sges.data(), static_cast<int>(r.sges.size()), true)) {
      // A receive buffer larger than the message is fine; a smaller one fails without a partial
      // copy.
      rwc.status = IBV_WC_LOC_PROT_ERR;
    } else if (Total(r.sges.data(), static_cast<int>(r.sges.size())) < data.size()) {
      rwc.status = IBV_WC_LOC_LEN_ERR;
    } else {
      Scatter(r.sges, data);
      rwc.byte_len = static_cast<uint32_t>(data.size());
      if (with_imm) {
        rwc.wc_flags = IBV_WC_WITH_IMM;
        rwc.imm_data = wr->imm_data;
      }
    }
    // The receiver's completion is queued before the sender's, and on a receive-side error both
    // ends get one: the specific cause at the receiver, a remote operation error at the sender.
    Complete(rcq, rwc);
    if (rwc.status != IBV_WC_SUCCESS) return fail(IBV_WC_REM_OP_ERR, IBV_WC_SEND);
    ibv_wc wc = Wc(wr->wr_id, IBV_WC_SUCCESS, write_imm ? IBV_WC_RDMA_WRITE : IBV_WC_SEND, qpn);
    if (signaled) Complete(q->qp.send_cq, wc);
    return true;
  }
};

namespace {

// Dereferences g_current, so an instance must exist. The pointer itself is not under the mutex;
// create and destroy the fake while no other thread is making verbs calls.
FakeVerbs::Impl* I() { return g_current->impl(); }

// Holds the mutex to the end of the enclosing scope. It is not recursive, so a function that uses
// this must not call another that does; shared helpers such as new_qp rely on the caller's lock
// instead.
#define FAKE_LOCK std::lock_guard<std::mutex> lock_(I()->mu)

ibv_device** f_get_device_list(int* num) {
  FAKE_LOCK;
  if (I()->Fault("get_device_list")) return nullptr;
  // One extra zeroed slot leaves the list null-terminated. It comes from calloc to match the free
  // in f_free_device_list, which releases the array but not the devices.
  auto** list = static_cast<ibv_device**>(calloc(I()->devices.size() + 1, sizeof(ibv_device*)));
  for (size_t i = 0; i < I()->devices.size(); i++) list[i] = &I()->devices[i]->dev;
  if (num != nullptr) *num = static_cast<int>(I()->devices.size());
  return list;
}
void f_free_device_list(ibv_device** list) { free(list); }
const char* f_get_device_name(ibv_device* d) { return d->name; }

ibv_context* f_open_device(ibv_device* d) {
  FAKE_LOCK;
  if (I()->Fault("open_device")) return nullptr;
  // The parentheses matter here and in the other create functions: they zero the verbs struct, so
  // fields not set below read as zero or null.
  auto* c = new FContext();
  c->ctx.device = d;
  c->device = rec<FDevice>(d);
  // Blocking, as rdma-core opens it; the "async_fd" fault gives one that epoll refuses (EPERM).
  c->ctx.async_fd = I()->Fault("async_fd") ? open("/dev/null", O_RDONLY | O_CLOEXEC) : eventfd(0, EFD_CLOEXEC);
  c->ctx.cmd_fd = -1;
  I()->contexts.push_back(c);
  return &c->ctx;
}
int f_close_device(ibv_context* ctx) {
  FAKE_LOCK;
  // An injected failure returns before anything is released, so the context stays open and
  // counted. The other destroy functions behave the same way.
  if (I()->Fault("close_device")) return I()->FaultErr("close_device");
  auto& v = I()->contexts;
  auto* c = rec<FContext>(ctx);
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  close(c->ctx.async_fd);
  delete c;
  return 0;
}
int f_query_device(ibv_context* ctx, ibv_device_attr* attr) {
  FAKE_LOCK;
  if (I()->Fault("query_device")) return I()->FaultErr("query_device");
  *attr = rec<FContext>(ctx)->device->attr;
  return 0;
}
int f_query_port(ibv_context* ctx, uint8_t port, ibv_port_attr* attr) {
  FAKE_LOCK;
  if (I()->Fault("query_port")) return I()->FaultErr("query_port");
  auto& ports = rec<FContext>(ctx)->device->ports;
  // Verbs ports count from 1 and the vector from 0: port 1 reads ports[0], and port 0 is rejected
  // before the subtraction could wrap.
  if (port < 1 || port > ports.size()) return EINVAL;
  *attr = ports[port - 1].attr;
  return 0;
}
int f_query_gid(ibv_context* ctx, uint8_t port, int index, ibv_gid* gid) {
  FAKE_LOCK;
  if (I()->Fault("query_gid")) return I()->FaultErr("query_gid");
  auto& ports = rec<FContext>(ctx)->device->ports;
  if (port < 1 || port > ports.size() || index < 0 ||
      static_cast<size_t>(index) >= ports[port - 1].gids.size())
    return EINVAL;
  memset(gid, 0, sizeof(*gid));
  // Parses the same text that WriteSysfs writes out, so both views of a GID agree.
  inet_pton(AF_INET6, ports[port - 1].gids[index].text.c_str(), gid->raw);
  return 0;
}
ibv_pd* f_alloc_pd(ibv_context* ctx) {
  FAKE_LOCK;
  if (I()->Fault("alloc_pd")) return nullptr;
  auto* p = new FPd();
  p->pd.context = ctx;
  I()->pds.push_back(p);
  return &p->pd;
}
int f_dealloc_pd(ibv_pd* pd) {
  FAKE_LOCK;
  if (I()->Fault("dealloc_pd")) return I()->FaultErr("dealloc_pd");
  auto& v = I()->pds;
  v.erase(std::remove(v.begin(), v.end(), rec<FPd>(pd)), v.end());
  delete rec<FPd>(pd);
  return 0;
}
ibv_mr* f_reg_mr(ibv_pd* pd, void* addr, size_t len, int access) {
  FAKE_LOCK;
  if (I()->Fault("reg_mr")) return nullptr;
  auto* m = new FMr();
  m->mr.context = pd->context;
  m->mr.pd = pd;
  m->mr.addr = addr;
  m->mr.length = len;
  // Local and remote keys share one counter and so always differ: the first region gets 0x100 and
  // 0x101. Passing an lkey where an rkey belongs therefore fails the lookup.
  m->mr.lkey = I()->next_key++;
  m->mr.rkey = I()->next_key++;
  m->access = access;
  m->device = pd->context->device->name;
  I()->mrs.push_back(m);
  return &m->mr;
}
int f_dereg_mr(ibv_mr* mr) {
  FAKE_LOCK;
  if (I()->Fault("dereg_mr")) return I()->FaultErr("dereg_mr");
  auto& v = I()->mrs;
  v.erase(std::remove(v.begin(), v.end(), rec<FMr>(mr)), v.end());
  delete rec<FMr>(mr);
  return 0;
}
ibv_cq* f_create_cq(ibv_context* ctx, int cqe, void* cq_ctx, ibv_comp_channel* ch, int vec) {
  FAKE_LOCK;
  if (I()->Fault("create_cq")) return nullptr;
  // Checked against the attributes given to AddDevice; with GoodAttr, 4194304 entries are accepted
  // and 4194305 are not.
  if (cqe > rec<FContext>(ctx)->device->attr.max_cqe) {
    errno = EINVAL;
    return nullptr;
  }
  auto* c = new FCq();
  c->cq.context = ctx;
  c->cq.cq_context = cq_ctx;
  c->cq.channel = ch;
  c->cq.cqe = cqe;
  c->cqe = cqe;
  I()->cqs.push_back(c);
  return &c->cq;
}
int f_destroy_cq(ibv_cq* cq) {
  FAKE_LOCK;
  if (I()->Fault("destroy_cq")) return I()->FaultErr("destroy_cq");
  auto& v = I()->cqs;
  v.erase(std::remove(v.begin(), v.end(), rec<FCq>(cq)), v.end());
  delete rec<FCq>(cq);
  return 0;
}
int f_poll_cq(ibv_cq* cq, int n, ibv_wc* wc) {
  FAKE_LOCK;
  if (I()->Fault("poll_cq")) return -1;
  auto& q = rec<FCq>(cq)->wcs;
  int got = 0;
  // Takes at most n completions, oldest first, and leaves the rest for the next poll. An empty
  // queue gives 0, not an error.
  while (got < n && !q.empty()) {
    wc[got++] = q.front();
    q.pop_front();
  }
  return got;
}
int f_get_async_event(ibv_context* ctx, ibv_async_event* ev) {
  FAKE_LOCK;
  if (I()->Fault("get_async_event")) return -1;
  auto* c = rec<FContext>(ctx);
  // An empty queue answers EAGAIN here instead of blocking on the descriptor.
  if (c->events.empty()) {
    errno = EAGAIN;
    return -1;
  }
  *ev = c->events.front();
  c->events.pop_front();
  // The eventfd adds up its writes, and one read resets it. After three posts it holds 3 and stays
  // readable until the third event is taken, when this read clears it. Reading earlier would hide
  // the events still queued.
  if (c->events.empty()) {
    uint64_t v;
    ssize_t n = read(c->ctx.async_fd, &v, sizeof(v));
    (void)n;
  }
  return 0;
}
void f_ack_async_event(ibv_async_event*) {
  FAKE_LOCK;
  I()->acked++;
}

// Shared by both create calls; the caller holds mu. The QP starts in RESET and must be walked
// through INIT and RTR to RTS before it can send.
FQp* new_qp(ibv_context* ctx, ibv_pd* pd, ibv_qp_type type, ibv_cq* scq, ibv_cq* rcq, ibv_srq* srq,
            bool sig_all) {
  auto* q = new FQp();
  q->qp.context = ctx;
  q->qp.pd = pd;
  q->qp.send_cq = scq;
  q->qp.recv_cq = rcq;
  q->qp.srq = srq;
  q->qp.qp_type = type;
  q->qp.state = IBV_QPS_RESET;
  q->qp.qp_num = I()->next_qpn++;
  q->sig_all = sig_all;
  I()->qps.push_back(q);
  return q;
}

ibv_qp* f_create_qp(ibv_pd* pd, ibv_qp_init_attr* a) {
  FAKE_LOCK;
  if (I()->Fault("create_qp")) return nullptr;
  // XRC types go through f_create_qp_ex, which can carry the XRC domain.
  if (a->qp_type != IBV_QPT_RC) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return &new_qp(pd->context, pd, a->qp_type, a->send_cq, a->recv_cq, a->srq, a->sq_sig_all != 0)->qp;
}
ibv_qp* f_create_qp_ex(ibv_context* ctx, ibv_qp_init_attr_ex* a) {
  std::function<void(ibv_qp_type)> hook;
  {
    std::lock_guard<std::mutex> lock(I()->mu);
    // The hook is copied under the lock but run without it, so it may call back into the fake
    // without deadlock. It runs before the fault check, so it can even arm a failure for this very
    // call.
    hook = I()->on_create_qp;
  }
  if (hook) hook(a->qp_type);
  FAKE_LOCK;
  if (I()->Fault("create_qp_ex")) return nullptr;
  if (a->qp_type != IBV_QPT_RC && a->qp_type != IBV_QPT_XRC_SEND && a->qp_type != IBV_QPT_XRC_RECV) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  // An XRC receive QP belongs to a domain, so both the mask bit and the pointer have to be
  // present.
  if (a->qp_type == IBV_QPT_XRC_RECV && (!(a->comp_mask & IBV_QP_INIT_ATTR_XRCD) || a->xrcd == nullptr)) {
    errno = EINVAL;
    return nullptr;
  }
  return &new_qp(ctx, a->pd, a->qp_type, a->send_cq, a->recv_cq, a->srq, a->sq_sig_all != 0)->qp;
}

// RESET and ERR can be reached from any state. Otherwise the path is RESET, INIT, RTR, RTS, with
// INIT and RTS also allowed to repeat; from ERR the way back starts with RESET.
bool legal_transition(ibv_qp_state from, ibv_qp_state to) {
  if (to == IBV_QPS_RESET || to == IBV_QPS_ERR) return true;
  switch (from) {
    case IBV_QPS_RESET:
      return to == IBV_QPS_INIT;
    case IBV_QPS_INIT:
      return to == IBV_QPS_INIT || to == IBV_QPS_RTR;
    case IBV_QPS_RTR:
      return to == IBV_QPS_RTS;
    case IBV_QPS_RTS:
      return to == IBV_QPS_RTS;
    default:
      return false;
  }
}

int f_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  FAKE_LOCK;
  if (I()->Fault("modify_qp")) return I()->FaultErr("modify_qp");
  FQp* q = rec<FQp>(qp);
  // Both checks come before any change, so a rejected call leaves the QP and its history as they
  // were.
  if ((mask & IBV_QP_STATE) && !legal_transition(q->qp.state, attr->qp_state)) return EINVAL;
  // A device takes only the path MTUs of the verbs enumeration.
  if ((mask & IBV_QP_PATH_MTU) && (attr->path_mtu < IBV_MTU_256 || attr->path_mtu > IBV_MTU_4096)) return EINVAL;
  // Keeps the whole attribute struct; the mask tells which of its fields the caller meant.
  q->changes.push_back({mask, *attr});
  if (mask & IBV_QP_DEST_QPN) q->dest_qpn = attr->dest_qp_num;
  if (mask & IBV_QP_STATE) {
    if (attr->qp_state == IBV_QPS_ERR) {
      I()->ToError(q);
    } else {
      q->qp.state = attr->qp_state;
      // A reset discards posted receives silently, whereas the error state completes them as
      // flushed.
      if (attr->qp_state == IBV_QPS_RESET) q->recvs.clear();
    }
  }
  return 0;
}
int f_query_qp(ibv_qp* qp, ibv_qp_attr* attr, int, ibv_qp_init_attr* init) {
  FAKE_LOCK;
  if (I()->Fault("query_qp")) return I()->FaultErr("query_qp");
  // Fields the fake does not track read as zero, whatever the mask asked for.
  memset(attr, 0, sizeof(*attr));
  attr->qp_state = qp->state;
  attr->cur_qp_state = qp->state;
  attr->dest_qp_num = rec<FQp>(qp)->dest_qpn;
  if (init != nullptr) {
    memset(init, 0, sizeof(*init));
    init->send_cq = qp->send_cq;
    init->recv_cq = qp->recv_cq;
    init->srq = qp->srq;
    init->qp_type = qp->qp_type;
  }
  return 0;
}
int f_destroy_qp(ibv_qp* qp) {
  FAKE_LOCK;
  if (I()->Fault("destroy_qp")) return I()->FaultErr("destroy_qp");
  auto& v = I()->qps;
  v.erase(std::remove(v.begin(), v.end(), rec<FQp>(qp)), v.end());
  delete rec<FQp>(qp);
  return 0;
}
int f_post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  FAKE_LOCK;
  if (I()->Fault("post_send")) {
    if (bad != nullptr) *bad = wr;
    return I()->FaultErr("post_send");
  }
  FQp* q = rec<FQp>(qp);
  for (; wr != nullptr; wr = wr->next) {
    // The state is looked at again for each request because Send may have broken the QP. If the
    // second of three fails, the first succeeds, the third is flushed, and the call still returns
    // 0.
    if (q->qp.state == IBV_QPS_ERR) {
      FakeVerbs::Impl::Complete(
          q->qp.send_cq, FakeVerbs::Impl::Wc(wr->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, q->qp.qp_num));
      continue;
    }
    if (q->qp.state != IBV_QPS_RTS) {
      // Requests earlier in the chain have already been handled; bad points at the first one
      // refused.
      if (bad != nullptr) *bad = wr;
      return EINVAL;
    }
    I()->Send(q, wr);
  }
  return 0;
}
// Appends the chain in order; the caller holds mu.
int post_recv_into(std::deque<FRecv>* queue, ibv_recv_wr* wr) {
  for (; wr != nullptr; wr = wr->next)
    queue->push_back({wr->wr_id, std::vector<ibv_sge>(wr->sg_list, wr->sg_list + wr->num_sge)});
  return 0;
}
int f_post_recv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  FAKE_LOCK;
  if (I()->Fault("post_recv")) {
    if (bad != nullptr) *bad = wr;
    return I()->FaultErr("post_recv");
  }
  FQp* q = rec<FQp>(qp);
  // Receives are accepted from INIT on, ahead of the connection. A QP attached to an SRQ has to be
  // fed through the SRQ instead.
  if (q->qp.state == IBV_QPS_RESET || q->qp.srq != nullptr) {
    if (bad != nullptr) *bad = wr;
    return EINVAL;
  }
  post_recv_into(&q->recvs, wr);
  // On a broken QP the new receives are queued and flushed straight away, so their owner still
  // gets each wr_id back.
  if (q->qp.state == IBV_QPS_ERR) I()->ToError(q);
  return 0;
}
ibv_srq* f_create_srq_ex(ibv_context* ctx, ibv_srq_init_attr_ex* a) {
  FAKE_LOCK;
  if (I()->Fault("create_srq_ex")) return nullptr;
  auto* s = new FSrq();
  s->srq.context = ctx;
  s->srq.pd = a->pd;
  s->srq.srq_context = a->srq_context;
  s->num = I()->next_srqn++;
  s->cq = (a->comp_mask & IBV_SRQ_INIT_ATTR_CQ) ? rec<FCq>(a->cq) : nullptr;
  I()->srqs.push_back(s);
  return &s->srq;
}
int f_destroy_srq(ibv_srq* srq) {
  FAKE_LOCK;
  if (I()->Fault("destroy_srq")) return I()->FaultErr("destroy_srq");
  auto& v = I()->srqs;
  v.erase(std::remove(v.begin(), v.end(), rec<FSrq>(srq)), v.end());
  delete rec<FSrq>(srq);
  return 0;
}
int f_post_srq_recv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  FAKE_LOCK;
  if (I()->Fault("post_srq_recv")) {
    if (bad != nullptr) *bad = wr;
    return I()->FaultErr("post_srq_recv");
  }
  return post_recv_into(&rec<FSrq>(srq)->recvs, wr);
}
int f_get_srq_num(ibv_srq* srq, uint32_t* num) {
  FAKE_LOCK;
  if (I()->Fault("get_srq_num")) return I()->FaultErr("get_srq_num");
  *num = rec<FSrq>(srq)->num;
  return 0;
}
ibv_xrcd* f_open_xrcd(ibv_context* ctx, ibv_xrcd_init_attr*) {
  FAKE_LOCK;
  if (I()->Fault("open_xrcd")) return nullptr;
  auto* x = new FXrcd();
  x->xrcd.context = ctx;
  I()->xrcds.push_back(x);
  return &x->xrcd;
}
int f_close_xrcd(ibv_xrcd* xrcd) {
  FAKE_LOCK;
  if (I()->Fault("close_xrcd")) return I()->FaultErr("close_xrcd");
  auto& v = I()->xrcds;
  v.erase(std::remove(v.begin(), v.end(), rec<FXrcd>(xrcd)), v.end());
  delete rec<FXrcd>(xrcd);
  return 0;
}

}  // namespace

FakeVerbs::FakeVerbs() : impl_(new Impl()) {
  ops_ = yv_verbs_ops{};
  ops_.get_device_list = f_get_device_list;
  ops_.free_device_list = f_free_device_list;
  ops_.get_device_name = f_get_device_name;
  ops_.open_device = f_open_device;
  ops_.close_device = f_close_device;
  ops_.query_device = f_query_device;
  ops_.query_port = f_query_port;
  ops_.query_gid = f_query_gid;
  ops_.alloc_pd = f_alloc_pd;
  ops_.dealloc_pd = f_dealloc_pd;
  ops_.reg_mr = f_reg_mr;
  ops_.dereg_mr = f_dereg_mr;
  ops_.create_cq = f_create_cq;
  ops_.destroy_cq = f_destroy_cq;
  ops_.poll_cq = f_poll_cq;
  ops_.get_async_event = f_get_async_event;
  ops_.ack_async_event = f_ack_async_event;
  ops_.create_qp = f_create_qp;
  ops_.create_qp_ex = f_create_qp_ex;
  ops_.modify_qp = f_modify_qp;
  ops_.query_qp = f_query_qp;
  ops_.destroy_qp = f_destroy_qp;
  ops_.post_send = f_post_send;
  ops_.post_recv = f_post_recv;
  ops_.create_srq_ex = f_create_srq_ex;
  ops_.destroy_srq = f_destroy_srq;
  ops_.post_srq_recv = f_post_srq_recv;
  ops_.get_srq_num = f_get_srq_num;
  ops_.open_xrcd = f_open_xrcd;
  ops_.close_xrcd = f_close_xrcd;
  // Set before the install, so a call arriving through the table already finds its state.
  g_current = this;
  yv_verbs_install(&ops_);
}

// Passes null to the install function before any record is freed. Objects the code under test left
// behind are released here, including each open context's descriptor.
FakeVerbs::~FakeVerbs() {
  yv_verbs_install(nullptr);
  g_current = nullptr;
  for (auto* c : impl_->contexts) {
    close(c->ctx.async_fd);
    delete c;
  }
  for (auto* p : impl_->pds) delete p;
  for (auto* m : impl_->mrs) delete m;
  for (auto* c : impl_->cqs) delete c;
  for (auto* q : impl_->qps) delete q;
  for (auto* s : impl_->srqs) delete s;
  for (auto* x : impl_->xrcds) delete x;
  delete impl_;
}

FakeVerbs* FakeVerbs::current() { return g_current; }

ibv_device_attr FakeVerbs::GoodAttr() {
  ibv_device_attr a;
  memset(&a, 0, sizeof(a));
  a.max_qp = 1 << 16;
  a.max_qp_wr = 32768;
  a.max_sge = 30;
  a.max_cq = 1 << 16;
  a.max_cqe = 1 << 22;
  a.max_mr = 1 << 20;
  a.max_pd = 1 << 16;
  a.max_srq = 1 << 16;
  a.max_srq_wr = 32767;
  a.max_srq_sge = 31;
  a.phys_port_cnt = 1;
  return a;
}

ibv_port_attr FakeVerbs::GoodPort() {
  ibv_port_attr p;
  memset(&p, 0, sizeof(p));
  p.state = IBV_PORT_ACTIVE;
  p.max_mtu = IBV_MTU_4096;
  p.active_mtu = IBV_MTU_4096;
  p.lid = 0;
  p.gid_tbl_len = 16;
  return p;
}

std::string FakeVerbs::MappedGid(const std::string& ipv4) {
  in_addr a{};
  inet_pton(AF_INET, ipv4.c_str(), &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  char buf[64];
  snprintf(buf, sizeof(buf), "0000:0000:0000:0000:0000:ffff:%02x%02x:%02x%02x", b[0], b[1], b[2], b[3]);
  return buf;
}

// Expands a short address to eight four-digit groups: fe80::1 becomes fe80, six groups of 0000,
// then 0001.
std::string FakeVerbs::FullGid(const std::string& ipv6) {
  uint8_t b[16] = {};
  inet_pton(AF_INET6, ipv6.c_str(), b);
  std::string out;
  char buf[8];
  for (int i = 0; i < 16; i += 2) {
    snprintf(buf, sizeof(buf), "%02x%02x", b[i], b[i + 1]);
    if (i != 0) out += ":";
    out += buf;
  }
  return out;
}

void FakeVerbs::AddDevice(const std::string& name, const std::vector<Port>& ports,
                          const ibv_device_attr& attr) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto d = std::make_unique<FDevice>();
  memset(&d->dev, 0, sizeof(d->dev));
  snprintf(d->dev.name, sizeof(d->dev.name), "%s", name.c_str());
  // Numbered by order of addition: uverbs0, then uverbs1.
  snprintf(d->dev.dev_name, sizeof(d->dev.dev_name), "uverbs%zu", impl_->devices.size());
  d->dev.node_type = IBV_NODE_CA;
  d->dev.transport_type = IBV_TRANSPORT_IB;
  d->ports = ports;
  d->attr = attr;
  // Overrides the caller's count, so the attribute matches the ports that f_query_port accepts.
  d->attr.phys_port_cnt = static_cast<uint8_t>(ports.size());
  impl_->devices.push_back(std::move(d));
}

// Writes the devices known at this moment, so add them first. Port directories count from 1 and
// GID entries from 0, as in the verbs queries.
void FakeVerbs::WriteSysfs(SysTree& tree) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& d : impl_->devices) {
    std::string base = std::string("/sys/class/infiniband/") + d->dev.name + "/ports/";
    for (size_t p = 0; p < d->ports.size(); p++) {
      std::string port = base + std::to_string(p + 1);
      for (size_t j = 0; j < d->ports[p].gids.size(); j++) {
        tree.Write(port + "/gids/" + std::to_string(j), d->ports[p].gids[j].text + "\n");
        tree.Write(port + "/gid_attrs/types/" + std::to_string(j), d->ports[p].gids[j].type + "\n");
      }
    }
  }
}

// Replaces an earlier setting for the same call, and times 0 disarms it. The name is the verb
// without a prefix, or "async_fd" for the descriptor made in f_open_device.
void FakeVerbs::Fail(const std::string& call, int err, int times, int after) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[call] = {err, times, after};
}

// Applies to f_create_qp_ex alone. An empty function removes the hook.
void FakeVerbs::OnCreateQp(std::function<void(ibv_qp_type)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_create_qp = std::move(hook);
}

// Zero for a name not seen yet. Verbs that do not pass through Fault, such as ack_async_event, are
// not counted.
int FakeVerbs::calls(const std::string& call) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->calls.find(call);
  return it == impl_->calls.end() ? 0 : it->second;
}

// Queues an event on the first open context of the device, in order of opening, and returns false
// if there is none.
bool FakeVerbs::PostEvent(const std::string& device, ibv_event_type type, void* element, int port) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (FContext* c : impl_->contexts) {
    if (device != c->device->dev.name) continue;
    ibv_async_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event_type = type;
    // The element is a union, so the event type decides which member is filled; types not listed
    // carry the port number.
    switch (type) {
      case IBV_EVENT_CQ_ERR:
        ev.element.cq = static_cast<ibv_cq*>(element);
        break;
      case IBV_EVENT_SRQ_ERR:
      case IBV_EVENT_SRQ_LIMIT_REACHED:
        ev.element.srq = static_cast<ibv_srq*>(element);
        break;
      case IBV_EVENT_QP_FATAL:
      case IBV_EVENT_QP_REQ_ERR:
      case IBV_EVENT_QP_ACCESS_ERR:
      case IBV_EVENT_COMM_EST:
      case IBV_EVENT_SQ_DRAINED:
      case IBV_EVENT_PATH_MIG:
      case IBV_EVENT_PATH_MIG_ERR:
      case IBV_EVENT_QP_LAST_WQE_REACHED:
        ev.element.qp = static_cast<ibv_qp*>(element);
        break;
      default:
        ev.element.port_num = port;
        break;
    }
    c->events.push_back(ev);
    uint64_t one = 1;
    // The event is queued before this wakes a poller, and both happen under mu. The write fails on
    // the read-only descriptor of the "async_fd" fault; the event remains queued all the same.
    ssize_t n = write(c->ctx.async_fd, &one, sizeof(one));
    (void)n;
    return true;
  }
  return false;
}

int FakeVerbs::acked_events() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->acked;
}

ibv_context* FakeVerbs::context_of(const std::string& device) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (FContext* c : impl_->contexts)
    if (device == c->device->dev.name) return &c->ctx;
  return nullptr;
}

std::vector<FakeVerbs::MrRecord> FakeVerbs::mrs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<MrRecord> out;
  for (FMr* m : impl_->mrs)
    out.push_back({m->mr.addr, m->mr.length, m->access, m->mr.lkey, m->mr.rkey, m->device});
  return out;
}

// The live counts cover objects created and not yet destroyed, so a test can compare them with
// zero to find leaks.
int FakeVerbs::live_pds() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->pds.size());
}
int FakeVerbs::live_cqs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->cqs.size());
}
int FakeVerbs::open_contexts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->contexts.size());
}
int FakeVerbs::live_qps() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->qps.size());
}

ibv_qp_state FakeVerbs::qp_state(ibv_qp* qp) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return qp->state;
}
std::vector<FakeVerbs::QpChange> FakeVerbs::qp_changes(ibv_qp* qp) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return rec<FQp>(qp)->changes;
}
// Adds a completion directly, with no QP or posted request behind it, for results the fake would
// not produce by itself.
void FakeVerbs::PushCompletion(ibv_cq* cq, const ibv_wc& wc) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  rec<FCq>(cq)->wcs.push_back(wc);
}
size_t FakeVerbs::pending_completions(ibv_cq* cq) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return rec<FCq>(cq)->wcs.size();
}
// Counts the QP's own queue; receives posted to an attached SRQ do not appear.
size_t FakeVerbs::posted_receives(ibv_qp* qp) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return rec<FQp>(qp)->recvs.size();
}

}  // namespace quarn::tarn::transport::testutil
