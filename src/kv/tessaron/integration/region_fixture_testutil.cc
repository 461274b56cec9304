// The leading region service over etcd that the region service's etcd tests share; see
// region_fixture_testutil.h.
#include "kv/tessaron/integration/region_fixture_testutil.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/coordinator/builder.h"
#include "common/coordinator/future.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

namespace coord = common::coordinator;
using sim::SlotServerSim;
using Bytes = coord::Slice<unsigned char>;

namespace {

// `answer` passed on once `count` has seen it; a broken or invalid one passes on as it is.
template <typename Result>
coord::future::Future<Result> Counted(coord::future::Future<Result> answer, std::function<void(const Result&)> count) {
  // An invalid future has no answer to chain on, so it goes back uncounted and the caller sees it
  // just as the inner object gave it.
  if (!answer.Valid()) return answer;
  // Shared with the continuation below, which may run after this function has returned. If the
  // continuation ends without setting a value, the last reference goes and the waiting future
  // breaks instead of hanging.
  auto promise = std::make_shared<coord::future::Promise<Result>>();
  coord::future::Future<Result> counted = promise->GetFuture();
  answer.Then([promise, count = std::move(count)](coord::future::Future<Result> done) {
    Result result;
    try {
      result = done.Get();
    } catch (const std::exception&) {
      return;  // the promise goes unset: the caller's future breaks too
    }
    // Counting comes before SetResult for two reasons: a caller woken by the answer already finds
    // it in the counters, and the result is moved away on the next step.
    count(result);
    promise->SetResult(std::move(result));
  });
  return counted;
}

// Adds up the pairs of the range answers in one transaction. A transaction with two reads that
// brought 3 pairs and 1 pair, plus a put, adds 4.
void CountTxnReads(const coord::TxnResult& txn, CoordinatorRequests* counts) {
  for (const coord::OpResult& answer : txn.responses) {
    if (answer.HasRangeResult()) counts->pairs_read += static_cast<int64_t>(answer.GetRangeResult().kvs.size());
  }
}

class CountingKV;

// A transaction of the counting object: filled here and sent whole through its Do.
class CountingTxn : public coord::Txn {
 public:
  // The pointer is borrowed: a transaction must be committed while the object that opened it is
  // still alive.
  explicit CountingTxn(coord::KV* kv) : kv_(kv) {}
  coord::future::Future<coord::TxnResult> Commit() override;
  // The Fill calls append, so several calls before Commit build up one list in call order.
  void FillCmps(std::initializer_list<coord::Cmp> cmps) override { cmps_.insert(cmps_.end(), cmps); }
  void FillThenOps(std::initializer_list<coord::Op> ops) override { then_ops_.insert(then_ops_.end(), ops); }
  void FillElseOps(std::initializer_list<coord::Op> ops) override { else_ops_.insert(else_ops_.end(), ops); }

 private:
  coord::KV* const kv_;
  std::vector<coord::Cmp> cmps_;
  std::vector<coord::Op> then_ops_;
  std::vector<coord::Op> else_ops_;
};

// Counts every request into `counts` and passes it on to the real object.
class CountingKV : public coord::KV {
 public:
  // Takes over the real object but shares the counters, which the fixture keeps reading while the
  // coordinator client owns this wrapper.
  CountingKV(std::unique_ptr<coord::KV> inner, std::shared_ptr<CoordinatorRequests> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  coord::future::Future<coord::PutResult> Put(const Bytes& key, const Bytes& value,
                                              std::initializer_list<coord::OpOption> options) override {
    // Counted before the request is passed on, so a request that fails still counts as one.
    ++counts_->writes;
    return inner_->Put(key, value, options);
  }
  coord::future::Future<coord::BatchPutResult> BatchPut(const std::vector<coord::KeyValue>& kvs,
                                                        std::initializer_list<coord::OpOption> options) override {
    // One request whatever the size of the batch: 50 pairs add 1 to writes.
    ++counts_->writes;
    return inner_->BatchPut(kvs, options);
  }
  coord::future::Future<coord::RangeResult> Get(const Bytes& key,
                                                std::initializer_list<coord::OpOption> options) override {
    // The request counts at once, its pairs when the answer arrives. A prefix read that finds 4
    // records adds 1 to gets and later 4 to pairs_read.
    ++counts_->gets;
    // The callback holds its own reference to the counters, so an answer that arrives late still
    // has somewhere to count.
    return Counted<coord::RangeResult>(inner_->Get(key, options), [counts = counts_](const coord::RangeResult& got) {
      counts->pairs_read += static_cast<int64_t>(got.kvs.size());
    });
  }
  coord::future::Future<coord::RangeResult> GetKeyRevisions(const Bytes& key, int count,
                                                            std::initializer_list<coord::OpOption> options) override {
    ++counts_->gets;
    return inner_->GetKeyRevisions(key, count, options);
  }
  coord::future::Future<coord::BatchGetResult> BatchGet(const std::vector<Bytes>& keys,
                                                        std::initializer_list<coord::OpOption> options) override {
    ++counts_->gets;
    return inner_->BatchGet(keys, options);
  }
  coord::future::Future<coord::DeleteRangeResult> Delete(const Bytes& key,
                                                         std::initializer_list<coord::OpOption> options) override {
    ++counts_->writes;
    return inner_->Delete(key, options);
  }
  coord::future::Future<coord::CompactResult> Compact(int revision,
                                                      std::initializer_list<coord::CompactOption> options) override {
    return inner_->Compact(revision, options);
  }
  coord::future::Future<coord::OpResult> Do(const coord::Op& op) override {
    // The conditional yields the chosen counter itself, not a copy, so the increment lands in the
    // shared counts.
    ++(op.IsTxn() ? counts_->txns : counts_->writes);
    return Counted<coord::OpResult>(inner_->Do(op), [counts = counts_](const coord::OpResult& done) {
      if (done.HasTxnResult()) CountTxnReads(done.GetTxnResult(), counts.get());
    });
  }
  std::unique_ptr<coord::Txn> BeginTxn() override {
    // Opened just to learn whether the real object can give a transaction, then dropped without a
    // commit. Handing it out instead would let its Commit go past this object and leave the
    // transaction uncounted.
    std::unique_ptr<coord::Txn> probe = inner_->BeginTxn();
    if (!probe) return nullptr;
    // Built on this object rather than on inner_, so that Commit comes back through Do above and
    // is counted there.
    return std::make_unique<CountingTxn>(this);
  }

 private:
  const std::unique_ptr<coord::KV> inner_;
  const std::shared_ptr<CoordinatorRequests> counts_;
};

// Packs the collected comparisons and both branches into one operation and sends it through Do,
// which adds 1 to txns and counts the pairs read. Do answers with a general operation result, so
// the continuation takes the transaction result out of it for the caller.
coord::future::Future<coord::TxnResult> CountingTxn::Commit() {
  auto promise = std::make_shared<coord::future::Promise<coord::TxnResult>>();
  coord::future::Future<coord::TxnResult> answer = promise->GetFuture();
  kv_->Do(coord::Op::OpTxn(cmps_, then_ops_, else_ops_)).Then([promise](coord::future::Future<coord::OpResult> done) {
    coord::OpResult result;
    try {
      result = done.Get();
    } catch (const std::exception&) {
      return;  // the promise goes unset: the caller's future breaks too
    }
    promise->SetResult(result.GetTxnResult());
  });
  return answer;
}

}  // namespace

// Prepares etcd and the two simulated servers but leaves service_ and migration_ null. A test
// calls Lead before it uses the service, and can change settings ahead of that.
void RegionServiceOverEtcdTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(MasterOverEtcdTest::SetUp());
  // The two servers sit on different loopback addresses because their names serve as their
  // addresses in the slot view.
  a_ = ServingSlotServer("127.0.26.11");
  b_ = ServingSlotServer("127.0.26.12");
}

void RegionServiceOverEtcdTest::TearDown() {
  // The RPC server goes first, and Join waits for it to finish, so no served call is still running
  // in service_ while the parts it uses are taken away below.
  if (server_.IsRunning()) {
    server_.Stop();
    server_.Join();
  }
  if (settings_changed_) {
    // The configuration is one object for the whole process, so it is reset under its exclusive
    // lock; a key left changed would carry over into later tests.
    std::unique_lock<std::shared_mutex> guard(MasterConfig::GetInstance()->lock());
    MasterConfig::GetInstance()->configs()->SetDefaultVal();
  }
  registration_.DeleteRegionsThreadStop();
  // The Tessaron instance outlives the fixture, while both services hold the address of the member
  // registration_. Clearing them here keeps the next test from reaching a registration that is
  // gone. Leadership itself is not ended here; the next Lead does that.
  Tessaron::GetInstance()->set_region_service(nullptr);
  Tessaron::GetInstance()->set_migrate_slots_service(nullptr);
  a_.reset();
  b_.reset();
  MasterOverEtcdTest::TearDown();
}

// Stores the space, slot view and registration, then builds the services, and takes leadership
// last, when all of them are in place. The steps assert, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop at a failed set-up.
void RegionServiceOverEtcdTest::Lead() {
  MasterDB db(client_);
  ASSERT_NO_FATAL_FAILURE(WriteSpace(1, "default", "fs1", 3, {4}));
  SlotViewData view;
  view.version = 1;
  // Together the two servers own slots 1 to 6 without a gap. PutRecord and PutRecords spread their
  // records over the same range, so a change here must be matched there.
  for (const auto& [sim, slots] :
       std::vector<std::pair<SlotServerSim*, std::set<int>>>{{a_.get(), {1, 2, 3}}, {b_.get(), {4, 5, 6}}}) {
    ServerSlots entry;
    entry.server.addr = ServerAddress(sim->name());
    entry.server.state = kServerState_Normal;
    entry.slots = slots;
    view.servers.push_back(entry);
  }
  ASSERT_TRUE(db.WriteSpaceSlotView(1, view).Ok());
  Put(keys::kRegisterSlotServer + a_->name(), "normal");
  {
    // Pool and cluster carry different figures, 300 of 1000 free against 3000 of 9000, so an
    // answer shows which level it was taken from.
    std::lock_guard<std::mutex> lock(chunks_->mu);
    store::cc::PoolCapacityInfo pool;
    pool.pool_id = 4;
    pool.available_capacity = 300;
    pool.total_capacity = 1000;
    pool.topo_id = 1;
    chunks_->capacities[4] = pool;
    chunks_->cluster_available = 3000;
    chunks_->cluster_total = 9000;
    chunks_->topology_of[4] = 1;
  }
  InitRegistry();
  Tessaron* tessaron = Tessaron::GetInstance();
  // Installed ahead of StopOnFault, so that a stop signal raised by it does nothing to the test
  // process.
  tessaron->set_stop_signal([] {});
  // The instance is shared by all tests of the process and may still lead from the one before. It
  // has to step down before BecomeLeader can start this test's leadership.
  if (tessaron->IsLeader()) tessaron->StopOnFault("test set-up: the previous test's leadership ends");
  // The service gets a client of its own. What the fixture writes and reads through client_
  // therefore stays out of service_requests_.
  std::shared_ptr<coord::Client> service_client = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  // Wrapped before the service is built on it, so the service's first requests count too. Lead
  // does not clear the counters: a test that measures one call clears them after Lead.
  service_client->WrapKV([counts = service_requests_](std::unique_ptr<coord::KV> kv) {
    return std::make_unique<CountingKV>(std::move(kv), counts);
  });
  service_ = std::make_shared<RegionServiceImpl>(service_client);
  registration_.set_coordinator(client_);
  registration_.set_delete_pause(std::chrono::milliseconds(20));
  service_->set_register_service(&registration_);
  tessaron->set_region_service(service_);
  migration_ = std::make_shared<MigrateSlotsService>(40, 45, 20, 20, 128);
  migration_->set_register_service(&registration_);
  migration_->set_region_service(service_);
  tessaron->set_migrate_slots_service(migration_);
  ASSERT_EQ(tessaron->BecomeLeader("127.0.0.1:1"), 0);
  ASSERT_TRUE(registration_.UpdateSlotServerHeartBeatTimeInMem(1));
  // Region queries are refused with 13205 until every slot server is registered, so a set-up that
  // misses this fails here and not in some later expectation.
  ASSERT_TRUE(registration_.all_slotservers_registered());
}

void RegionServiceOverEtcdTest::SetSetting(const std::string& key, const std::string& value) {
  // Init runs for the first key of a test only; running it again would put the keys set earlier
  // back to their defaults.
  if (!settings_changed_) {
    const std::string none;
    MasterConfig::GetInstance()->Init("tessaron", &none);  // the defaults (that path may be absent)
    // Marked before the value is set, so TearDown restores the defaults even when the value is
    // refused.
    settings_changed_ = true;
  }
  std::string err;
  ASSERT_TRUE(MasterConfig::GetInstance()->ConfigSetValue(key, value, &err)) << err;
}

void RegionServiceOverEtcdTest::Serve() {
  // The fixture and the registry share ownership of service_, so the RPC server must not delete
  // it. Lead has to come first, as service_ is null until then.
  ASSERT_EQ(server_.AddService(service_.get(), rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  ASSERT_EQ(server_.Start("127.0.0.1:0", nullptr), 0);
}

std::unique_ptr<rpc::Channel> RegionServiceOverEtcdTest::ChannelFrom(const std::string& local_ip) {
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  // Without retries one call is at most one request, which keeps what the service receives
  // countable.
  options.max_retry = 0;
  // Port 0 leaves the source port to the system; only the source address is fixed. The server
  // address comes from listen_address, so Serve must have run.
  rpc::str2endpoint(local_ip.c_str(), 0, &options.local_side);
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(rpc::endpoint2str(server_.listen_address()), &options) != 0) return nullptr;
  return channel;
}

int64_t RegionServiceOverEtcdTest::Revision() {
  // etcd reports the revision of the whole store, which writes advance and reads do not. Equal
  // values before and after a call show that it wrote nothing.
  return client_->kv()->Get(ToBytes("/tarn/"), {coord::OpOption::WithPrefix()}).Get().revision;
}

size_t RegionServiceOverEtcdTest::LiveLeases() {
  const coord::LeaseLeasesResult listed = client_->Leases().Get();
  EXPECT_TRUE(listed.error.Ok()) << listed.error;
  return listed.leases.size();
}

std::vector<std::string> RegionServiceOverEtcdTest::KeysUnder(const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& key : Keys()) {
    // Searching backwards from position 0 can match only at the start, so a key that holds the
    // prefix further on is not taken.
    if (key.rfind(prefix, 0) == 0) found.push_back(key);
  }
  return found;
}

std::vector<std::string> RegionServiceOverEtcdTest::Requests(const sim::SimPeer& peer, const std::string& method) {
  std::vector<std::string> texts;
  for (const sim::SimPeer::Received& r : peer.received()) {
    if (r.kind == sim::SimPeer::Received::Kind::kRequest && r.method == method) texts.push_back(r.text);
  }
  return texts;
}

size_t RegionServiceOverEtcdTest::RegionsSent(const SlotServerSim& sim, const std::string& method) {
  size_t count = 0;
  for (const sim::SimPeer::Received& r : sim.received()) {
    if (r.kind != sim::SimPeer::Received::Kind::kRequest || r.method != method) continue;
    // Counts regions, not requests: one request that lists serial numbers 42 and 43 adds 2. Moving
    // on by one character finds the next occurrence without meeting the same one again.
    for (size_t at = r.text.find("region_sn: "); at != std::string::npos; at = r.text.find("region_sn: ", at + 1)) {
      ++count;
    }
  }
  return count;
}

std::optional<slotmasterpb::RegionStatus> RegionServiceOverEtcdTest::Record(const std::string& entity, int index) {
  // The key is the space, the pool, the entity and the index: region 3 of "E" is stored under
  // "1_1_E_3".
  const coord::RangeResult got =
      client_->kv()->Get(ToBytes(keys::kRegions + std::string("1_1_") + entity + "_" + std::to_string(index)), {}).Get();
  slotmasterpb::RegionStatus status;
  if (got.kvs.empty() || !status.ParseFromString(got.kvs[0].value.string())) return std::nullopt;
  return status;
}

void RegionServiceOverEtcdTest::PutRecord(const std::string& entity, int index, int64_t sn, int64_t version,
                                          int64_t object_size) {
  const std::string region_id = "1_" + entity + "_" + std::to_string(index);
  slotmasterpb::RegionStatus status;
  // The slot is derived from the serial number and stays within 1 to 6: 42 gives slot 1, owned by
  // a_, and 45 gives slot 4, owned by b_.
  RegionServiceImpl::ToRegionStatus(region_id, sn, 4096, object_size, slotmasterpb::RegionStatus::READY, &status,
                                    static_cast<int32_t>(1 + sn % 6), version);
  Put(keys::kRegions + std::string("1_") + region_id, status.SerializeAsString());
  // Serial-number queries start from this entry, whose value is the region id without the leading
  // space: 42 leads to "1_E_3", not to "1_1_E_3".
  Put(keys::kRegionSn + std::to_string(sn), region_id);
}

void RegionServiceOverEtcdTest::PutRecords(const std::string& entity, int count, int64_t first_sn) {
  constexpr int kPerTxn = 60;  // two puts a region, within etcd's 128 operations
  // For 150 regions this makes three transactions of 60, 60 and 30 regions, or 120, 120 and 60
  // puts. A count of 0 sends nothing.
  for (int from = 0; from < count; from += kPerTxn) {
    std::vector<coord::Op> puts;
    for (int index = from; index < std::min(count, from + kPerTxn); ++index) {
      const std::string region_id = "1_" + entity + "_" + std::to_string(index);
      const int64_t sn = first_sn + index;
      slotmasterpb::RegionStatus status;
      RegionServiceImpl::ToRegionStatus(region_id, sn, 4096, 0, slotmasterpb::RegionStatus::READY, &status,
                                        static_cast<int32_t>(1 + sn % 6), 1);
      puts.push_back(coord::Op::OpPut(ToBytes(keys::kRegions + std::string("1_") + region_id),
                                      ToBytes(status.SerializeAsString())));
      puts.push_back(coord::Op::OpPut(ToBytes(keys::kRegionSn + std::to_string(sn)), ToBytes(region_id)));
    }
    // There are no comparisons, so the puts apply unconditionally and a batch is stored whole or
    // not at all.
    const coord::OpResult done = client_->Do(coord::Op::OpTxn(puts)).Get();
    ASSERT_TRUE(done.HasTxnResult() && done.GetTxnResult().error.Ok()) << done.GetTxnResult().error;
  }
}

common::Error RegionServiceOverEtcdTest::Create(int64_t space, const std::string& entity,
                                                const std::vector<int32_t>& indexes, int64_t initial_version) {
  // The count is taken from the list, so the two arguments cannot disagree.
  return service_->HandleCreateRegions(space, entity, 4096, static_cast<int32_t>(indexes.size()), initial_version,
                                       indexes);
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
