// The setup of the space manager's tests against a real etcd: the outcome of a callback, a stream
// table that records the slot notices instead of sending them, a slot-server fault recorder that
// answers as told, and the fixture that brings the registry up with them over the suite's etcd and
// stores spaces and views as an earlier manager would have.
//
// Thread safety: Outcome, the stream table and the recorder are filled on the manager's pool threads
// and read on the test thread; each locks its state. The fixture is driven by the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

inline constexpr std::chrono::seconds kSafety{20};

// The value a callback delivers, with the thread it ran on; a safety timeout fails the test.
template <typename T>
class Outcome {
 public:
  Outcome() : state_(std::make_shared<State>()) {}

  void Set(T value) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->value = std::move(value);
    state_->thread = std::this_thread::get_id();
    state_->done = true;
    state_->cv.notify_all();
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done;
  }
  // Whether the callback ran within `limit`.
  bool WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }
  T Get() const {
    EXPECT_TRUE(WaitFor(kSafety)) << "no callback";
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->value;
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->thread;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    T value{};
    std::thread::id thread;
  };
  std::shared_ptr<State> state_;
};

// One update_slot_view as it would have gone out.
struct SlotNotice {
  std::string address;
  std::set<int> slots;
  int64_t view_version = 0;
  int32_t meta_pool_id = 0;
  std::string meta_fs;
};

class RecordingStreamTable : public StreamTable {
 public:
  // Records the notice and answers success.
  common::Error SendSlotsToSlotServer(const std::string& address, const std::set<int>& slots,
                                      int64_t view_version, int32_t meta_pool_id,
                                      const std::string& meta_fs) override;
  // The notices since the last call, in the order sent.
  std::vector<SlotNotice> Take();

 private:
  std::mutex mu_;
  std::vector<SlotNotice> notices_;  // protected by mu_
};

// Answers every fault with `result` and keeps what it was told.
class FakeFaultRecorder : public SlotServerFaultRecorder {
 public:
  struct Call {
    uint32_t space_id = 0;
    std::string address;
    std::string fault_text;
    int64_t value1 = 0;
    int64_t value2 = 0;
  };
  explicit FakeFaultRecorder(common::Error result) : result_(std::move(result)) {}
  common::Error HandleSpaceFaultSlotServer(uint32_t space_id, const std::string& address,
                                           const std::string& fault_text, int64_t value1,
                                           int64_t value2) override;
  std::vector<Call> calls();

 private:
  const common::Error result_;
  std::mutex mu_;
  std::vector<Call> calls_;  // protected by mu_
};

// An addition of pools: the result, the topology limit and the topology count.
using PoolResult = std::tuple<common::Error, uint32_t, uint32_t>;

class SpaceMgrFixture : public MasterOverEtcdTest {
 protected:
  // A file system "fs1" with metadata pool 11; the registry over the suite's etcd with a recording
  // stream table.
  void SetUp() override;
  void TearDown() override;

  // The registry's current manager and persistence layer (InitRegistry replaces both).
  SpaceMgr* spaces() const { return Tessaron::GetInstance()->space_mgr(); }
  MasterDB* db() const { return Tessaron::GetInstance()->master_db(); }

  // Stores a configuration as a manager's creation would have, bypassing the checks.
  void StoreConfig(SpaceID id, const std::string& name, std::vector<int32_t> pools = {},
                   int32_t topo_limit = 3);
  void StoreConfig(const SpaceConfig& config);
  // A region record of pool 1 in `slot`.
  void StoreRegion(int64_t sn, int32_t slot, int64_t size);
  // Servers "ip:port" with their slots; each server's host name is "host-" and its address.
  static SlotViewData ViewOf(int64_t version,
                             const std::vector<std::pair<std::string, std::set<int>>>& servers);
  // The space's view as stored (empty when none is).
  SlotViewData Stored(SpaceID space);
  // A new manager (as on a new leader) loads the store.
  common::Error Reload();

  // Adds pools and waits for the result.
  PoolResult AddPools(SpaceID space, const std::set<int>& pools, int requested_limit = 0);

  std::shared_ptr<RecordingStreamTable> notices_ = std::make_shared<RecordingStreamTable>();
};

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
