// Stand-ins of the master's outside world for tests against a real etcd: a chunk manager and a
// file-system manager registered through their factories (so that Tessaron::Init picks them up), a
// coordinator client that fails chosen puts of a real client, the etcdctl view of a key, and a
// fixture with one etcd per test suite that brings the process's registry up over it.
//
// Thread safety: the fakes' settings may be changed from the test thread while the master's threads
// call them; each fake locks its state. The fixture is driven by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/eventually_testutil.h"
#include "kv/communal/chunkmgr/chunkmgr.h"
#include "kv/communal/fsmgr/fsmgr.h"
#include "rpc/closure.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

namespace coord = common::coordinator;

// What the fake chunk manager answers; shared by the test and every fake the factory makes.
struct FakeChunkState {
  std::mutex mu;
  int init_result = 0;
  int refresh_result = 0;
  int refreshes = 0;
  // The pool cache: pool id -> topology id.
  std::map<int, uint32_t> topology_of;
  // Capacity answers: a query answers with every listed pool that it asked for (all of them for an
  // empty query), in pool order, and the cluster figures below.
  std::map<int, store::cc::PoolCapacityInfo> capacities;
  uint64_t cluster_available = 0;
  uint64_t cluster_total = 0;
  // Pool id -> the code a query that asks for it answers (the lowest such pool's code wins).
  std::map<int, int> failing_pools;
  // While set, answers wait here (as from a chunk master that is slow to answer) until the test runs
  // them with ReleaseHeldAnswers.
  bool hold_answers = false;
  std::vector<std::function<void()>> held_answers;

  // Runs the held answers on the calling thread and stops holding.
  void ReleaseHeldAnswers();
};

// Registers a chunk manager over `state` with the chunk-manager factory; resets it when it goes.
class FakeChunkMgrRegistration {
 public:
  explicit FakeChunkMgrRegistration(std::shared_ptr<FakeChunkState> state);
  ~FakeChunkMgrRegistration();
  FakeChunkMgrRegistration(const FakeChunkMgrRegistration&) = delete;
  FakeChunkMgrRegistration& operator=(const FakeChunkMgrRegistration&) = delete;
};

struct FakeFsState {
  std::mutex mu;
  // File-system name -> metadata pool id; other names are unknown (-2).
  std::map<std::string, uint32_t> meta_pool_of;
};

class FakeFsMgrRegistration {
 public:
  explicit FakeFsMgrRegistration(std::shared_ptr<FakeFsState> state);
  ~FakeFsMgrRegistration();
  FakeFsMgrRegistration(const FakeFsMgrRegistration&) = delete;
  FakeFsMgrRegistration& operator=(const FakeFsMgrRegistration&) = delete;
};

// A client over a real one whose key-value object fails the next put of a chosen key (error -1
// "injected put failure", nothing written), or holds it (the putting thread waits, as on a slow
// coordinator, until the test lets it go); everything else goes to the real client.
class PutFailingClient : public coord::Client {
 public:
  explicit PutFailingClient(std::shared_ptr<coord::Client> inner);
  ~PutFailingClient() override;
  std::shared_ptr<coord::Election> NewElection(const std::string& name, int64_t lease) override;
  // The next put of `key` fails; later ones go through.
  void FailNextPut(const std::string& key);
  // The next put of `key` waits in the client until ReleaseHeldPuts (or the destructor).
  void HoldNextPut(const std::string& key);
  // Waits until a held put is waiting; false after a safety timeout.
  bool WaitUntilHeld();
  void ReleaseHeldPuts();

  struct Faults {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<std::string> keys;
    // Protected by mu: keys whose next put waits, how many wait, and whether they may go.
    std::multiset<std::string> held_keys;
    int waiting = 0;
    bool released = false;
  };

 private:
  std::shared_ptr<coord::Client> inner_;
  std::shared_ptr<Faults> faults_;
};

// Names `leader` as the leading master, for the simulated peers' master finder.
class LeaderAnswer : public slotmasterpb::QZClusterService {
 public:
  void QueryLeader(google::protobuf::RpcController*, const slotmasterpb::QueryLeaderRequest*,
                   slotmasterpb::QueryLeaderResponse* response, google::protobuf::Closure* done) override;
  std::string leader;
};

// A port on `ip` that nobody listens on right now.
int FreePort(const std::string& ip);

// The tests' one wait for what peers on other threads do.
using common::testutil::Eventually;

// The value etcdctl prints for `key` at `endpoint`, without its line end.
std::string Etcdctl(const std::string& endpoint, const std::string& key);

// One etcd for the whole suite, emptied of "/tarn/" before each test; a new client and freshly
// registered fake managers per test.
class MasterOverEtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Initialises the process's registry (Tessaron::GetInstance()) over `client`, client_ when null:
  // a new SpaceMgr over the fakes, the same worker pool.
  void InitRegistry(std::shared_ptr<coord::Client> client = nullptr);
  void Put(const std::string& key, const std::string& value);
  // Stores the configuration of space `id` (its other settings at their defaults).
  void WriteSpace(uint32_t id, const std::string& name, const std::string& meta_fs, int32_t meta_pool,
                  std::vector<int32_t> data_pools);
  // Deletes every key under "/tarn/".
  void Wipe();
  std::string Etcdctl(const std::string& key) const;
  // Every key under "/tarn/".
  std::vector<std::string> Keys() const;

  static common::coordinator::etcd::testing::EtcdServer* etcd_;
  std::shared_ptr<coord::Client> client_;
  std::shared_ptr<FakeChunkState> chunks_ = std::make_shared<FakeChunkState>();
  std::shared_ptr<FakeFsState> files_ = std::make_shared<FakeFsState>();

 private:
  std::unique_ptr<FakeChunkMgrRegistration> chunk_registration_;
  std::unique_ptr<FakeFsMgrRegistration> fs_registration_;
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
