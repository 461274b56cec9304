// Stand-ins of the master's outside world; see master_fakes_testutil.h.
#include "kv/tessaron/integration/master_fakes_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/builder.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

namespace {

using store::cc::CapicityInfo;
using store::cc::PoolInfo;

// Lets a test run the master with a real etcd but with pool and file system managers that answer
// from memory. The fakes read state objects that the test also holds, so a change there shows in
// the next answer; the registration objects put them into process-wide factories and take them out
// again. PutFailingClient wraps a real client and fails or holds chosen puts. MasterOverEtcdTest
// joins these: one etcd per test suite, with the keys wiped and the fakes registered before each
// test, after which InitRegistry can start the master.
class FakeChunkMgr : public communal::chunkmgr::ChunkMgr {
 public:
  explicit FakeChunkMgr(std::shared_ptr<FakeChunkState> state) : state_(std::move(state)) {}

  int Init() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->init_result;
  }
  void Shutdown() override {}
  // Listing pools is not supported here: the callback gets a failure and an empty list before the
  // call returns.
  void ListPool(const std::function<void(int, const std::vector<PoolInfo>&)>& callback) override {
    callback(-1, {});
  }
  int ListPoolSync(std::vector<PoolInfo>*) override { return -1; }

  void UpdatePoolInfoCache(unsigned int, const std::function<void(int)>& callback) override {
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Counted also when the refresh is set to fail, so a test can count attempts.
      ++state_->refreshes;
      result = state_->refresh_result;
    }
    // Called with the mutex released: a callback that came back into this fake would otherwise
    // lock a std::mutex its own thread already holds.
    callback(result);
  }

  int GetCachedPoolInfos(const std::set<int>& pool_ids, std::vector<PoolInfo>* infos) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    int result = 0;
    for (int id : pool_ids) {
      auto it = state_->topology_of.find(id);
      if (it == state_->topology_of.end()) {
        // An unknown pool makes the result -1 but does not stop the loop. With only pool 2 in
        // topology_of, asking for 1 and 2 returns -1 and still appends pool 2.
        result = -1;
        continue;
      }
      PoolInfo info;
      info.pool_id = static_cast<uint32_t>(id);
      info.topo_id = it->second;
      infos->push_back(info);
    }
    return result;
  }

  void QueryPool(int, const std::function<void(int, const PoolInfo*)>& callback) override {
    callback(-1, nullptr);
  }

  void QueryPoolCap(const std::set<int>& pool_ids,
                    const std::function<void(int, const CapicityInfo*)>& callback) override {
    CapicityInfo info;
    int failure = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // The set is walked in rising order, so of several failing pools the lowest id gives the
      // error. An empty set asks for no pool by name and cannot fail here.
      for (int id : pool_ids) {
        auto it = state_->failing_pools.find(id);
        if (it != state_->failing_pools.end()) {
          failure = it->second;
          break;
        }
      }
      info.available_cluster_capacity = state_->cluster_available;
      info.total_cluster_capacity = state_->cluster_total;
      for (const auto& [id, cap] : state_->capacities) {
        // An empty set of ids means all pools.
        if (pool_ids.empty() || pool_ids.count(id) != 0) info.pool_cap_infos.push_back(cap);
      }
    }
    // info is captured by value, so a held answer outlives this call and reports the capacities as
    // they were at the query, not at the release. The pointer passed on refers to the lambda's own
    // copy and must not be kept after the callback.
    auto answer = [callback, failure, info] { callback(failure, failure != 0 ? nullptr : &info); };
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Testing the flag and queueing happen under one lock, the same that ReleaseHeldAnswers
      // takes. An answer is thus either queued before the release picks up the queue or given
      // directly; none is left behind.
      if (state_->hold_answers) {
        state_->held_answers.push_back(answer);
        return;
      }
    }
    answer();
  }

 private:
  std::shared_ptr<FakeChunkState> state_;
};

class FakeFsMgr : public communal::fsmgr::FsMgr {
 public:
  explicit FakeFsMgr(std::shared_ptr<FakeFsState> state) : state_(std::move(state)) {}
  int Init() override { return 0; }
  void Shutdown() override {}
  int GetFSInfo(const std::string& fs_name, store::fc::FSInfo* info) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->meta_pool_of.find(fs_name);
    // An unknown name gives -2 and leaves info untouched.
    if (it == state_->meta_pool_of.end()) return -2;
    info->fs_name = fs_name;
    info->meta_pool_id = it->second;
    return 0;
  }

 private:
  std::shared_ptr<FakeFsState> state_;
};

class PutFailingKV : public coord::KV {
 public:
  PutFailingKV(coord::KV* inner, std::shared_ptr<PutFailingClient::Faults> faults)
      : inner_(inner), faults_(std::move(faults)) {}

  coord::future::Future<coord::PutResult> Put(const coord::Slice<unsigned char>& key,
                                              const coord::Slice<unsigned char>& value,
                                              std::initializer_list<coord::OpOption> options) override {
    {
      std::unique_lock<std::mutex> lock(faults_->mu);
      auto it = faults_->keys.find(key.string());
      if (it != faults_->keys.end()) {
        // The fault is used up by this put, which never reaches the store. For a key both failed
        // and held, this check comes first: one put fails and the following one is held.
        faults_->keys.erase(it);
        coord::PutResult failed;
        failed.error = coord::Error(-1, "injected put failure");
        return coord::future::MakeReadyFuture(failed);
      }
      auto held = faults_->held_keys.find(key.string());
      if (held != faults_->held_keys.end()) {
        faults_->held_keys.erase(held);
        ++faults_->waiting;
        // Wakes WaitUntilHeld, which waits on the same condition variable for waiting to rise
        // above zero.
        faults_->cv.notify_all();
        // Waiting gives up the lock, so other puts and the release can go on meanwhile. If no
        // release comes, the put proceeds after 30 seconds instead of hanging the test.
        faults_->cv.wait_for(lock, std::chrono::seconds(30), [this] { return faults_->released; });
        --faults_->waiting;
      }
    }
    // Reached with the lock released. A held put is only delayed: it still goes to the store.
    return inner_->Put(key, value, options);
  }
  coord::future::Future<coord::RangeResult> Get(const coord::Slice<unsigned char>& key,
                                                std::initializer_list<coord::OpOption> options) override {
    return inner_->Get(key, options);
  }
  coord::future::Future<coord::RangeResult> GetKeyRevisions(
      const coord::Slice<unsigned char>& key, int count,
      std::initializer_list<coord::OpOption> options) override {
    return inner_->GetKeyRevisions(key, count, options);
  }
  coord::future::Future<coord::DeleteRangeResult> Delete(
      const coord::Slice<unsigned char>& key, std::initializer_list<coord::OpOption> options) override {
    return inner_->Delete(key, options);
  }
  coord::future::Future<coord::CompactResult> Compact(
      int revision, std::initializer_list<coord::CompactOption> options) override {
    return inner_->Compact(revision, options);
  }
  // Faults apply to plain Put calls only; puts inside an operation or a transaction pass through
  // here and in BeginTxn.
  coord::future::Future<coord::OpResult> Do(const coord::Op& op) override { return inner_->Do(op); }
  std::unique_ptr<coord::Txn> BeginTxn() override { return inner_->BeginTxn(); }

 private:
  coord::KV* inner_;
  std::shared_ptr<PutFailingClient::Faults> faults_;
};

}  // namespace

// The factory's lambda shares ownership of the state, and each manager it makes works on that same
// state.
FakeChunkMgrRegistration::FakeChunkMgrRegistration(std::shared_ptr<FakeChunkState> state) {
  communal::chunkmgr::Factory::GetInstance()->RegisterFactor(
      [state] { return new FakeChunkMgr(state); }, [](communal::chunkmgr::ChunkMgr* mgr) { delete mgr; });
}

// Without the reset, the factory would go on making fakes over this test's state after the
// registration is gone.
FakeChunkMgrRegistration::~FakeChunkMgrRegistration() {
  communal::chunkmgr::Factory::GetInstance()->ResetFactor();
}

FakeFsMgrRegistration::FakeFsMgrRegistration(std::shared_ptr<FakeFsState> state) {
  communal::fsmgr::Factory::GetInstance()->RegisterFactor([state] { return new FakeFsMgr(state); },
                                                          [](communal::fsmgr::FsMgr* mgr) { delete mgr; });
}

FakeFsMgrRegistration::~FakeFsMgrRegistration() { communal::fsmgr::Factory::GetInstance()->ResetFactor(); }

PutFailingClient::PutFailingClient(std::shared_ptr<coord::Client> inner)
    : inner_(std::move(inner)), faults_(std::make_shared<Faults>()) {
  // The wrapper and this client share faults_: the methods below set the faults that Put then
  // looks up.
  kv_ = std::make_unique<PutFailingKV>(inner_->kv(), faults_);
}

std::shared_ptr<coord::Election> PutFailingClient::NewElection(const std::string& name, int64_t lease) {
  return inner_->NewElection(name, lease);
}

// Wakes a put that is still held, which would otherwise wait out its time limit.
PutFailingClient::~PutFailingClient() { ReleaseHeldPuts(); }

void PutFailingClient::FailNextPut(const std::string& key) {
  std::lock_guard<std::mutex> lock(faults_->mu);
  faults_->keys.insert(key);
}

void PutFailingClient::HoldNextPut(const std::string& key) {
  std::lock_guard<std::mutex> lock(faults_->mu);
  faults_->held_keys.insert(key);
  // Needed after an earlier release: with released still true, the next held put would go straight
  // through.
  faults_->released = false;
}

// Returns true at once if a put is already held, and false if none arrives within 20 seconds. That
// is less than the 30 seconds a put is held.
bool PutFailingClient::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(faults_->mu);
  return faults_->cv.wait_for(lock, std::chrono::seconds(20), [this] { return faults_->waiting > 0; });
}

void PutFailingClient::ReleaseHeldPuts() {
  std::lock_guard<std::mutex> lock(faults_->mu);
  // Stays true until the next HoldNextPut, so a key marked but not yet written passes without a
  // wait.
  faults_->released = true;
  faults_->cv.notify_all();
}

void LeaderAnswer::QueryLeader(google::protobuf::RpcController*, const slotmasterpb::QueryLeaderRequest*,
                               slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  response->mutable_header()->mutable_err()->set_code(0);
  proto::HostFromText(leader, response->mutable_qz_leader());
}

void FakeChunkState::ReleaseHeldAnswers() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard<std::mutex> lock(mu);
    hold_answers = false;
    // The queue is taken and the flag cleared in one step, but the answers run after the lock is
    // released, since a callback may send another query and that locks mu. They run on the calling
    // thread in the order of their queries.
    answers.swap(held_answers);
  }
  for (const auto& answer : answers) answer();
}

int FreePort(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
  // getsockname then reads the choice. The result is 0 if any step fails.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

std::string Etcdctl(const std::string& endpoint, const std::string& key) {
  // Error output is merged into the result, so when the command fails a comparison in a test shows
  // the reason. Line ends are stripped from the result, and a key that does not exist gives an
  // empty string.
  const std::string command =
      "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint + " get --print-value-only '" + key + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buf[256];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

common::coordinator::etcd::testing::EtcdServer* MasterOverEtcdTest::etcd_ = nullptr;

void MasterOverEtcdTest::SetUpTestSuite() {
  etcd_ = new common::coordinator::etcd::testing::EtcdServer();
  // The result is not examined here; SetUp asserts that the server is running, so a failed start
  // is reported by each test with the server's last error.
  etcd_->Start();
}

void MasterOverEtcdTest::TearDownTestSuite() {
  delete etcd_;
  etcd_ = nullptr;
}

void MasterOverEtcdTest::SetUp() {
  Logger::SetCoreSeverityLvl(3);
  ASSERT_TRUE(etcd_->running()) << etcd_->last_error();
  client_ = coord::Builder("etcd", etcd_->endpoint()).NewClient();
  ASSERT_NE(client_, nullptr);
  // An ASSERT inside Wipe returns only from Wipe; this macro makes its failure end SetUp too.
  ASSERT_NO_FATAL_FAILURE(Wipe());
  chunk_registration_ = std::make_unique<FakeChunkMgrRegistration>(chunks_);
  fs_registration_ = std::make_unique<FakeFsMgrRegistration>(files_);
}

void MasterOverEtcdTest::TearDown() {
  // gtest calls TearDown even when SetUp stopped early; resetting an empty pointer then does
  // nothing.
  chunk_registration_.reset();
  fs_registration_.reset();
}

void MasterOverEtcdTest::InitRegistry(std::shared_ptr<coord::Client> client) {
  // The registry is a single instance for the process. A test passes its own client, such as a
  // PutFailingClient, to put faults under the master; null selects the plain one.
  ASSERT_TRUE(Tessaron::GetInstance()->Init(client ? client : client_));
}

void MasterOverEtcdTest::Put(const std::string& key, const std::string& value) {
  const coord::PutResult put = client_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
  ASSERT_TRUE(put.error.Ok()) << put.error;
}

void MasterOverEtcdTest::WriteSpace(uint32_t id, const std::string& name, const std::string& meta_fs,
                                    int32_t meta_pool, std::vector<int32_t> data_pools) {
  SpaceConfig config;
  config.space_id = id;
  config.space_name = name;
  config.meta_fs = meta_fs;
  config.meta_pool_id = meta_pool;
  config.data_pools = std::move(data_pools);
  config.create_init();
  // Written through MasterDB, so the record has the form the master itself stores.
  ASSERT_TRUE(MasterDB(client_).WriteSpaceConfig(config).Ok());
}

void MasterOverEtcdTest::Wipe() {
  // Tests of a suite share one server, so keys left by an earlier test would otherwise be found by
  // the next.
  const coord::DeleteRangeResult wiped =
      client_->kv()->Delete(ToBytes("/tarn/"), {coord::OpOption::WithPrefix()}).Get();
  ASSERT_TRUE(wiped.error.Ok()) << wiped.error;
}

std::string MasterOverEtcdTest::Etcdctl(const std::string& key) const {
  return testutil::Etcdctl(etcd_->endpoint(), key);
}

std::vector<std::string> MasterOverEtcdTest::Keys() const {
  const coord::RangeResult all = client_->kv()->Get(ToBytes("/tarn/"), {coord::OpOption::WithPrefix()}).Get();
  std::vector<std::string> keys;
  for (const coord::KeyValue& kv : all.kvs) keys.push_back(kv.key.string());
  return keys;
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
