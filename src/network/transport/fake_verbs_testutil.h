// A fake RDMA device for the transport library's tests, installed behind the verbs seam: devices with ports
// and GID tables (and the sysfs tree the library scans for them), protection domains, memory regions with
// access flags and keys, completion queues, RC and XRC queue pairs with their state machine and recorded
// attributes, shared receive queues and XRC domains, SEND WITH IMMEDIATE into the peer's posted receive or
// SRQ, RDMA READ by rkey with access checks, completions with statuses, asynchronous events through an
// eventfd as the context's async_fd, and per-call faults.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/rdma_internal.h"
#include "network/transport/transport_testutil.h"

namespace quarn::tarn::transport::testutil {

class FakeVerbs {
 public:
  struct Gid {
    std::string text;  // the sysfs line without its newline, e.g. MappedGid("10.0.0.5")
    std::string type;  // "RoCE v2", "IB/RoCE v1"
  };
  struct Port {
    ibv_port_attr attr;  // GoodPort() unless a test changes it
    std::vector<Gid> gids;
  };
  // One recorded modify_qp.
  struct QpChange {
    int mask;
    ibv_qp_attr attr;
  };
  struct MrRecord {
    void* addr;
    size_t length;
    int access;
    uint32_t lkey;
    uint32_t rkey;
    std::string device;
  };

  FakeVerbs();   // installs its verbs table
  ~FakeVerbs();  // restores rdma-core's; frees every object the library left
  FakeVerbs(const FakeVerbs&) = delete;
  FakeVerbs& operator=(const FakeVerbs&) = delete;

  static ibv_device_attr GoodAttr();
  static ibv_port_attr GoodPort();
  // "0000:0000:0000:0000:0000:ffff:0a00:0005" for "10.0.0.5".
  static std::string MappedGid(const std::string& ipv4);
  // The full eight-group form of an IPv6 address.
  static std::string FullGid(const std::string& ipv6);

  void AddDevice(const std::string& name, const std::vector<Port>& ports,
                 const ibv_device_attr& attr = GoodAttr());
  // Writes /sys/class/infiniband/<device>/ports/<p>/{gids,gid_attrs/types}/<j> for every device.
  void WriteSysfs(SysTree& tree) const;

  // After `after` more successful calls, the next `times` calls of the named entry ("reg_mr", "query_port",
  // "alloc_pd", "open_device", ...) fail with errno err (entries answering int return err itself).
  // "async_fd": the next opened contexts get an asynchronous-event descriptor that epoll refuses.
  void Fail(const std::string& call, int err, int times = 1, int after = 0);
  // Runs hook(type) at the start of every create_qp_ex, outside the device's lock (null: none).
  void OnCreateQp(std::function<void(ibv_qp_type)> hook);
  int calls(const std::string& call) const;

  // Queues an asynchronous event on the device's open context (element: QP, CQ or SRQ handle, or port).
  bool PostEvent(const std::string& device, ibv_event_type type, void* element = nullptr, int port = 1);
  int acked_events() const;
  ibv_context* context_of(const std::string& device) const;

  std::vector<MrRecord> mrs() const;  // live registrations, in order
  int live_pds() const;
  int live_cqs() const;
  int open_contexts() const;
  int live_qps() const;

  // QP inspection by handle.
  ibv_qp_state qp_state(ibv_qp* qp) const;
  std::vector<QpChange> qp_changes(ibv_qp* qp) const;
  // Puts a completion into a CQ as if the device had produced it.
  void PushCompletion(ibv_cq* cq, const ibv_wc& wc);
  size_t pending_completions(ibv_cq* cq) const;
  size_t posted_receives(ibv_qp* qp) const;

  static FakeVerbs* current();
  const yv_verbs_ops* ops() const { return &ops_; }

  // The verbs entries (public so that the table's plain functions reach them).
  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
  yv_verbs_ops ops_;
};

}  // namespace quarn::tarn::transport::testutil
