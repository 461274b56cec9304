// The setup of the space manager's tests; see space_mgr_testutil.h.
#include "kv/tessaron/integration/space_mgr_testutil.h"

#include "kv/tessaron/coordinator_keys.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

common::Error RecordingStreamTable::SendSlotsToSlotServer(const std::string& address,
                                                          const std::set<int>& slots, int64_t view_version,
                                                          int32_t meta_pool_id, const std::string& meta_fs) {
  std::lock_guard<std::mutex> lock(mu_);
  notices_.push_back(SlotNotice{address, slots, view_version, meta_pool_id, meta_fs});
  return common::Error();
}

std::vector<SlotNotice> RecordingStreamTable::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SlotNotice> taken;
  // The swap empties the member under the lock, so a notice goes to exactly one Take() call.
  taken.swap(notices_);
  return taken;
}

common::Error FakeFaultRecorder::HandleSpaceFaultSlotServer(uint32_t space_id, const std::string& address,
                                                            const std::string& fault_text, int64_t value1,
                                                            int64_t value2) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(Call{space_id, address, fault_text, value1, value2});
  return result_;
}

std::vector<FakeFaultRecorder::Call> FakeFaultRecorder::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void SpaceMgrFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(MasterOverEtcdTest::SetUp());
  files_->meta_pool_of["fs1"] = 11;
  std::shared_ptr<RecordingStreamTable> table = notices_;
  // The lambda holds its own reference and returns the same table at each call, so notices from
  // before and after a Reload() collect in one place.
  Tessaron::GetInstance()->set_stream_table_factory([table] { return table; });
  ASSERT_NO_FATAL_FAILURE(InitRegistry());
}

void SpaceMgrFixture::TearDown() {
  // The registry is a process-wide singleton, so a factory or recorder left here would carry over
  // into the next test.
  Tessaron::GetInstance()->set_stream_table_factory(nullptr);
  Tessaron::GetInstance()->set_slot_server_fault_recorder(nullptr);
  MasterOverEtcdTest::TearDown();
}

void SpaceMgrFixture::StoreConfig(SpaceID id, const std::string& name, std::vector<int32_t> pools,
                                  int32_t topo_limit) {
  SpaceConfig config;
  config.space_id = id;
  config.space_name = name;
  config.data_pools = std::move(pools);
  config.create_init();
  // Assigned after create_init(), so the caller's limit is the one that is stored.
  config.topo_limit = topo_limit;
  ASSERT_NO_FATAL_FAILURE(StoreConfig(config));
}

void SpaceMgrFixture::StoreConfig(const SpaceConfig& config) {
  ASSERT_TRUE(db()->WriteSpaceConfig(config).Ok());
}

void SpaceMgrFixture::StoreRegion(int64_t sn, int32_t slot, int64_t size) {
  slotmasterpb::RegionStatus record;
  record.set_region_id("r" + std::to_string(sn));
  record.set_region_sn(sn);
  record.set_slot_sn(slot);
  record.set_region_size(size);
  // Marks the host submessage as present although none of its fields is set.
  record.mutable_host();
  Put(std::string(keys::kRegions) + "1_r" + std::to_string(sn), record.SerializeAsString());
}

SlotViewData SpaceMgrFixture::ViewOf(int64_t version,
                                     const std::vector<std::pair<std::string, std::set<int>>>& servers) {
  SlotViewData view;
  view.version = version;
  for (const auto& [addr, slots] : servers) {
    ServerSlots entry;
    entry.server.addr = ServerAddress(addr);
    entry.server.hostname = "host-" + addr;
    entry.slots = slots;
    view.servers.push_back(entry);
  }
  return view;
}

SlotViewData SpaceMgrFixture::Stored(SpaceID space) {
  std::map<uint32_t, SlotViewData> views;
  EXPECT_TRUE(db()->ReadSpaceSlotViews(&views).Ok());
  // A space without a stored view gets a default entry from operator[], so callers need no
  // separate check.
  return views[space];
}

common::Error SpaceMgrFixture::Reload() {
  InitRegistry();
  // spaces() is asked again here because InitRegistry has replaced the manager; a pointer taken
  // earlier must not be used.
  return spaces()->Load();
}

PoolResult SpaceMgrFixture::AddPools(SpaceID space, const std::set<int>& pools, int requested_limit) {
  Outcome<PoolResult> outcome;
  spaces()->AddSpacePool(space, pools, requested_limit,
                         [outcome](common::Error err, uint32_t limit, uint32_t count) {
                           outcome.Set({err, limit, count});
                         });
  return outcome.Get();
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
