// The legitimate traffic beside the sweep's bursts; see retention_bystanders_testutil.h.
#include "tests/retention/retention_bystanders_testutil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <unistd.h>

#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/proto/master_reply.h"
#include "slotmasterrpc.pb.h"
#include "tarnconsole.pb.h"
#include "tests/sim/index_member_sim.h"
#include "tests/sim/sim_peer.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace retention {

namespace pb = slotmasterpb;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// These strings are keys as well as labels: Call files its tally under one, while Run records the
// ended round under the same string taken from kinds_. A Call with a name that kinds_ lacks would
// add a separate entry to the tallies.
constexpr char kSlotKeepAlive[] = "slot server keep-alive";
constexpr char kIndexKeepAlive[] = "index server keep-alive";
constexpr char kConsole[] = "console status";
constexpr char kLight[] = "light client";
// Shared through the header because the sweep compares tally names with it to skip this kind once
// the GC server has left.
constexpr const char* kGcPolls = Bystanders::kGcPollsKind;
constexpr char kReport[] = "real report";

// Every counter of `message` set to a value of a busy server's size; nested statistics likewise.
void SetEveryCounter(google::protobuf::Message* message) {
  // Walks the message by reflection. Values depend on the field's index, so neighbours differ: a
  // uint64 at index 2 gets 1000005, an int32 there 4323. Strings, bools, enums and floating-point
  // fields stay unset. The recursion needs message types that do not contain themselves through
  // singular fields, or it would not end.
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(f);
    // The setters below are for singular fields only; reflection aborts when one is used on a
    // repeated field.
    if (field->is_repeated()) continue;
    switch (field->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
        reflection->SetUInt64(message, field, 1000003ULL + static_cast<uint64_t>(f));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
        reflection->SetUInt32(message, field, 4321U + static_cast<uint32_t>(f));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(message, field, 1000003LL + f);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(message, field, 4321 + f);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        SetEveryCounter(reflection->MutableMessage(message, field));
        break;
      default:
        break;
    }
  }
}

}  // namespace

pb::ReportPerformanceRequest RealReport(const std::string& host, int threads, int slots, int first_slot) {
  pb::ReportPerformanceRequest report;
  kv::proto::HostFromText(host, report.mutable_host());
  for (int k = 0; k < threads; ++k) {
    pb::ServerThreadStat* thread = report.add_thread_stat();
    SetEveryCounter(thread);
    // Set after SetEveryCounter, which would otherwise overwrite the index with its filler value;
    // the slot number below follows the same order. With first_slot 0 and 128 slots the numbers
    // run from 0 to 127.
    thread->set_worker_index(k);
    thread->set_cpu_rate(87);
  }
  for (int k = 0; k < slots; ++k) {
    pb::SlotStat* slot = report.add_slot_stat();
    SetEveryCounter(slot);
    slot->set_slot_sn(first_slot + k);
  }
  return report;
}

Bystanders::Bystanders(SweepCluster* cluster)
    : cluster_(cluster), light_ip_(sim::OwnLoopbackIp(8)), console_ip_(sim::OwnLoopbackIp(9)) {
  // Filled once, here: the threads hold references to these elements, so the vector must not grow
  // or be reassigned while they run. The lambdas keep this, which fits a class that cannot be
  // copied.
  kinds_ = {
      {kSlotKeepAlive, milliseconds(100), [this] { SlotKeepAlive(); }},
      {kIndexKeepAlive, milliseconds(100), [this] { IndexKeepAlive(); }},
      {kConsole, milliseconds(200), [this] { ConsoleStatus(); }},
      {kLight, seconds(1), [this] { LightCycle(); }},
      {kGcPolls, milliseconds(250), [this] { GcPolls(); }},
      {kReport, seconds(1), [this] { RealReport(); }},
  };
  for (const Kind& kind : kinds_) tallies_[kind.name];
}

Bystanders::~Bystanders() { Stop(); }

bool Bystanders::Start(std::string* why) {
  // What the traffic keeps is there before the first burst: the report's table entry, the polled
  // region's full ring of task records.
  RealReport();
  for (size_t k = 0; k < 2 * kv::qz::GcTaskMgr::kRingSize; ++k) GcPolls();
  cluster_->Settle();
  const Figures before = cluster_->Read();
  // Runs on the caller's thread before the other kinds have threads, so the difference between the
  // two settled readings is what one cycle leaves.
  LightCycle();
  cluster_->Settle();
  const Figures after = cluster_->Read();
  cycle_growth_.keys = after.keys - before.keys;
  cycle_growth_.revision = after.revision - before.revision;
  cycle_growth_.leases = after.leases - before.leases;
  for (const auto& [table, entries] : after.tables) {
    const auto was = before.tables.find(table);
    // A table that appears only in the second reading counts from zero: absent before and 4 after
    // gives a growth of 4.
    cycle_growth_.tables[table] = entries - (was == before.tables.end() ? 0 : was->second);
  }
  // Negative growth means something else shrank between the readings. The sweep multiplies this
  // figure by the number of cycles, so a bad measurement would distort its later bounds.
  if (cycle_growth_.keys < 0 || cycle_growth_.revision < 0) {
    *why = "the cluster did not settle around the light client's first cycle";
    return false;
  }
  for (const Kind& kind : kinds_) threads_.emplace_back([this, &kind] { Run(kind); });
  return true;
}

// May be called twice, as the destructor does after an explicit Stop: the second call finds no
// threads to join. stop_ stays true, so threads started afterwards would leave without running a
// round.
void Bystanders::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Run looks at stop_ only between rounds, so each join lasts until the round under way has had
  // its calls answered or failed.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Bystanders::Kick() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A count rather than a flag, so each thread can compare it with the value it last saw and
    // none uses up the signal for the others. Two kicks during one round lead to a single further
    // round.
    ++kicks_;
  }
  cv_.notify_all();
}

std::map<std::string, Bystanders::Tally> Bystanders::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, Tally> taken;
  taken.swap(tallies_);
  // Every kind gets a fresh zero entry, so one that makes no call before the next Take still shows
  // up with 0 calls.
  for (const Kind& kind : kinds_) tallies_[kind.name];
  for (const Kind& kind : kinds_) taken[kind.name];
  return taken;
}

void Bystanders::Run(const Kind& kind) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The traffic's own pace, or at once when a burst begins.
      cv_.wait_for(lock, kind.period, [&] { return stop_ || kicks_ != seen; });
      if (stop_) return;
      // Read before the round starts: a kick that arrives during the round leaves kicks_ different
      // from seen, and the next wait returns at once.
      seen = kicks_;
    }
    // Runs without mu_, because Call locks it to record the result and std::mutex cannot be locked
    // twice by one thread.
    kind.round();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stores the count from the round's beginning, not the current one. If kick 4 comes during a
      // round begun at 3, this writes 3 and WaitRound keeps waiting for the next round.
      rounds_done_[kind.name] = seen;
    }
    cv_.notify_all();
  }
}

bool Bystanders::WaitRound(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const Kind& kind : kinds_) {
      const auto done = rounds_done_.find(kind.name);
      // A kind without an entry has not ended a threaded round yet, so even with no kick so far
      // each kind must complete one.
      if (done == rounds_done_.end() || done->second < kicks_) return false;
    }
    return true;
  });
}

void Bystanders::Call(const std::string& kind, const std::string& what, const std::string& ip,
                      const std::string& method, const google::protobuf::Message& request,
                      google::protobuf::Message* response, const std::string& expected) {
  const auto start = std::chrono::steady_clock::now();
  // Connections of their own, apart from those a burst from the same host uses.
  const std::string code = cluster_->Call(ip, method, request, response, "bystander");
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string text;
  // Replies differ in type and some have no header, so the field is looked up by name. The cast
  // below relies on a message field of that name being a ResponseHeader.
  if (const google::protobuf::FieldDescriptor* header = response->GetDescriptor()->FindFieldByName("header");
      header != nullptr && header->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
      response->GetReflection()->HasField(*response, header)) {
    text = static_cast<const pb::ResponseHeader&>(response->GetReflection()->GetMessage(*response, header)).err().msg();
  }
  // Taken only after the answer is in, so a slow call does not hold up the other kinds, Kick or
  // Take.
  std::lock_guard<std::mutex> lock(mu_);
  Tally& tally = tallies_[kind];
  ++tally.calls;
  if (code != expected) {
    // Keeps the first refusal since the last Take, its text cut to 200 characters. Refused and
    // late are counted independently, so one call can be both.
    if (tally.refused++ == 0) tally.first_refusal = what + ": " + code + " " + text.substr(0, 200);
  }
  if (taken > std::chrono::duration<double>(kAnswerBound).count()) ++tally.late;
  if (taken > tally.slowest_s) {
    tally.slowest_s = taken;
    tally.slowest_call = what;
  }
}

void Bystanders::SlotKeepAlive() {
  pb::KeepAliveRequest request;
  AsFirstSlotServer(*cluster_, &request);
  pb::KeepAliveResponse response;
  Call(kSlotKeepAlive, "KeepAlive", cluster_->slot_ip(), "slotmasterpb.RegisterService.KeepAlive", request, &response);
}

void Bystanders::IndexKeepAlive() {
  pb::KeepAliveRequest request;
  AsIndexServer(*cluster_, &request);
  pb::KeepAliveResponse response;
  // Leaves from slot_ip() like the slot server's keep-alive; the two differ in the request's
  // content.
  Call(kIndexKeepAlive, "KeepAlive", cluster_->slot_ip(), "slotmasterpb.RegisterService.KeepAlive", request, &response);
}

void Bystanders::ConsoleStatus() {
  console::CommandRequest request;
  request.add_command("status");
  console::CommandResponse response;
  // This reply carries no header, so its code at rest is "ok" instead of the default "0".
  Call(kConsole, "status", console_ip_, "console.CommandService.DealCommand", request, &response, "ok");
}

void Bystanders::LightCycle() {
  // Counted before the first write, while cycles_done_ rises after the last. The sweep subtracts
  // done before a burst from begun after it, so a cycle that overlaps either edge is included:
  // done 7, begun 9 allows for 2.
  const int64_t cycle = cycles_begun_++;
  // Process id and cycle number make a new entity each time, such as light4242x3, whose first
  // region is then read as 1_light4242x3_0. No step here deletes it, so each cycle adds to what
  // the master keeps.
  const std::string entity = "light" + std::to_string(getpid()) + "x" + std::to_string(cycle);
  pb::CreateRegionBatchRequest create;
  create.set_pool_id(-1);
  create.set_entity_id(entity);
  create.set_region_size(1 << 20);
  create.set_initial_version(1);
  pb::UpdateEntityVersionForSnapshotRequest snapshot;
  snapshot.set_pool_id(1);
  snapshot.set_entity_id(entity);
  for (int k = 0; k < kLightRegions; ++k) {
    create.add_region_index(k);
    snapshot.add_region_indexs(k);
  }
  pb::CreateRegionBatchResponse created;
  Call(kLight, "CreateRegionBatch", light_ip_, "slotmasterpb.RegionService.CreateRegionBatch", create, &created);
  if (created.header().err().code() == 0) {
    // Read back from the leader's memory, as a client opens the regions it made.
    for (int k = 0; k < kLightRegions; ++k) {
      pb::GetRegionRequest get;
      get.set_pool_id(1);
      get.set_region_id("1_" + entity + "_" + std::to_string(k));
      pb::GetRegionResponse got;
      Call(kLight, "GetRegion", light_ip_, "slotmasterpb.RegionService.GetRegion", get, &got);
    }
    pb::UpdateEntityVersionForSnapshotResponse taken;
    Call(kLight, "UpdateEntityVersionForSnapshot", light_ip_,
         "slotmasterpb.RegionService.UpdateEntityVersionForSnapshot", snapshot, &taken);
    pb::ReleaseUpdateEntityVersionLockRequest release;
    release.set_entity_id(entity);
    pb::ReleaseUpdateEntityVersionLockResponse released;
    // Sent from light_ip_, as the snapshot was, since the snapshot's lock is refused to other
    // hosts while its grant holds.
    Call(kLight, "ReleaseUpdateEntityVersionLock", light_ip_,
         "slotmasterpb.RegionService.ReleaseUpdateEntityVersionLock", release, &released);
  }
  ++cycles_done_;
}

void Bystanders::GcPolls() {
  pb::GCServerKeepAliveRequest alive;
  kv::proto::HostFromText(cluster_->gc_server(), alive.mutable_host());
  pb::GCServerKeepAliveResponse alive_answer;
  Call(kGcPolls, "KeepAlive", cluster_->gc_ip(), "slotmasterpb.GCServerService.KeepAlive", alive, &alive_answer);
  pb::GetRegionStatusRequest status;
  kv::proto::HostFromText(cluster_->gc_server(), status.mutable_host());
  // The last known region; the repeated bursts that ask for a GC server name region 0.
  status.set_region_sn(cluster_->known_region_sn(SweepCluster::kKnownRegions - 1));
  pb::GetRegionStatusResponse status_answer;
  Call(kGcPolls, "GetRegionStatus", cluster_->gc_ip(), "slotmasterpb.GCServerService.GetRegionStatus", status,
       &status_answer);
  // A region of its own, so that the ring it fills is apart from those the bursts fill.
  pb::GetGCServerInfoRequest asked;
  kv::proto::HostFromText(cluster_->slot_server(0), asked.mutable_host());
  asked.set_region_sn(cluster_->known_region_sn(SweepCluster::kKnownRegions - 1));
  pb::GetGCServerInfoResponse handed;
  Call(kGcPolls, "GetGCServerInfo", cluster_->slot_ip(), "slotmasterpb.GCServerDiscovery.GetGCServerInfo", asked,
       &handed);
}

void Bystanders::RealReport() {
  // Slots the slot server would hold; their numbers are only the report's.
  const pb::ReportPerformanceRequest report =
      retention::RealReport(cluster_->slot_server(0), kReportThreads, kReportSlots, 0);
  pb::ReportPerformanceResponse response;
  Call(kReport, "ReportPerformance", cluster_->slot_ip(), "slotmasterpb.RegisterService.ReportPerformance", report,
       &response);
}

}  // namespace retention
}  // namespace tarn
}  // namespace quarn
