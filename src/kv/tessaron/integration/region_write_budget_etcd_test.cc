// The budget of what clients make the region service write, against a leading master over a real etcd
// and raw clients on loopback addresses of their own: a flood of calls that write status keys for
// entities without regions (a rollback's start, a copy of no region) is refused with 2004 past its
// address's budget, and past the budget of all addresses together, with nothing written; a call at the
// limit passes, and the budget refills with time (an injected clock). Calls refused from reads cost
// nothing, a creation is charged only the regions it creates, a large version update is charged what
// it writes, and the slot servers' GC updates are not under the clients' budgets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/region_fixture_testutil.h"
#include "kv/tessaron/region_handlers.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using Stub = slotmasterpb::RegionService_Stub;

// The bytes a call's writes are charged: their keys and values, and each its revision's share.
uint64_t Bytes(const std::vector<std::pair<std::string, std::string>>& writes) {
  uint64_t bytes = 0;
  for (const auto& [key, value] : writes) bytes += key.size() + value.size() + region_rpc::WriteCharge::kRevisionBytes;
  return bytes;
}

// An entity id of fixed length, so that every call of a case writes as many bytes.
std::string Ghost(const char* kind, int n) {
  char id[32];
  std::snprintf(id, sizeof(id), "ghost%s%05d", kind, n);
  return id;
}

class RegionWriteBudgetEtcdTest : public testutil::RegionServiceOverEtcdTest {
 protected:
  // Leads and serves, the budget on the test's clock.
  void LeadAndServe() {
    ASSERT_NO_FATAL_FAILURE(Lead());
    service_->set_client_write_clock_for_testing([this] { return now_ns_.load(); });
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // One writing call for entities without regions, and the bytes it writes.
  struct Method {
    const char* name;
    std::function<slotmasterpb::Error(const std::string& ip, int n)> call;
    uint64_t bytes;
  };

  std::vector<Method> Methods() {
    const std::string status = keys::kEntityStatus;
    const std::string gc = keys::kEntityGcStatus;
    // Both entities of a copy are stopped and then made normal again, status and GC status.
    std::vector<std::pair<std::string, std::string>> copy;
    for (const std::string& entity : {Ghost("src", 0), Ghost("tgt", 0)}) {
      for (const std::string& key : {status + entity, gc + entity}) {
        copy.emplace_back(key, "gc_stopped");
        copy.emplace_back(key, "normal");
      }
    }
    return {
        {"StartEntityRollback",
         [this](const std::string& ip, int n) {
           slotmasterpb::StartEntityRollbackRequest request;
           request.set_entity_id(Ghost("rol", n));
           const slotmasterpb::StartEntityRollbackResponse answer =
               CallFrom(ip, &Stub::StartEntityRollback, request);
           if (answer.header().err().code() == 0) {
             EXPECT_EQ(answer.entity_version(), 1);
           }
           return answer.header().err();
         },
         Bytes({{status + Ghost("rol", 0), "rollbacking"}})},
        {"CopyEntityVersion",
         [this](const std::string& ip, int n) {
           slotmasterpb::CopyEntityVersionRequest request;
           request.set_source_entity_id(Ghost("src", n));
           request.set_target_entity_id(Ghost("tgt", n));
           const slotmasterpb::CopyEntityVersionResponse answer = CallFrom(ip, &Stub::CopyEntityVersion, request);
           if (answer.header().err().code() == 0) {
             EXPECT_EQ(answer.success_region_indexs_num(), 0);
             EXPECT_EQ(answer.region_indexs_num(), 0);
           }
           return answer.header().err();
         },
         Bytes(copy)},
    };
  }

  // The code of a rollback start of the entity without regions Ghost("rol", n) from `ip`.
  int32_t StartFrom(const std::string& ip, int n) {
    slotmasterpb::StartEntityRollbackRequest request;
    request.set_entity_id(Ghost("rol", n));
    return CallFrom(ip, &Stub::StartEntityRollback, request).header().err().code();
  }

  void Advance(int64_t ms) { now_ns_ += ms * 1'000'000; }

  // Runs `meanwhile` while a rollback start of "vol7" (stored with one region) naming two regions from
  // `ip` holds its turn at the version lock; the start is then refused for its count and charged nothing.
  void WhileTheTurnIsHeld(const std::string& ip, const std::function<void()>& meanwhile) {
    common::SyncPointScope points;
    int passes = 0;
    common::SyncPoint::Get()->SetCallback("RegionServiceImpl::VersionTurn:Held", [&](void*) {
      if (++passes == 1) meanwhile();
    });
    slotmasterpb::StartEntityRollbackRequest holder;
    holder.set_entity_id("vol7");
    holder.add_region_indexs(0);
    holder.add_region_indexs(1);
    EXPECT_EQ(CallFrom(ip, &Stub::StartEntityRollback, holder).header().err().code(), 13258);
    EXPECT_EQ(passes, 1);
  }

  std::atomic<int64_t> now_ns_{1'000'000'000};
};

// Past its address's budget a client is refused before anything is written, other addresses keep
// theirs, and a second later its budget is whole again (a burst of one second's worth).
TEST_F(RegionWriteBudgetEtcdTest, OneAddressIsRefusedPastItsBudgetAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  int n = 0;
  for (const Method& m : Methods()) {
    SCOPED_TRACE(m.name);
    // Three calls' worth a second for each address; all addresses together far more.
    SetSetting("qz_client_write_bytes_per_sec", std::to_string(3 * m.bytes));
    SetSetting("qz_client_total_write_bytes_per_sec", std::to_string(1000 * m.bytes));
    Advance(10'000);
    const std::string own_refusal = "client 127.0.33.1 writes to the coordinator faster than " +
                                    std::to_string(3 * m.bytes) +
                                    " bytes per second (qz_client_write_bytes_per_sec)";
    struct Step {
      int64_t advance_ms;
      const char* ip;
      int32_t code;
    };
    const Step steps[] = {
        {0, "127.0.33.1", 0},     {0, "127.0.33.1", 0},    {0, "127.0.33.1", 0},  // the third at the limit
        {0, "127.0.33.1", 2004},  {0, "127.0.33.2", 0},                           // another address has its own
        {1000, "127.0.33.1", 0},  {0, "127.0.33.1", 0},    {0, "127.0.33.1", 0},
        {0, "127.0.33.1", 2004},  {10'000, "127.0.33.1", 0},                      // a pause refills one burst
        {0, "127.0.33.1", 0},     {0, "127.0.33.1", 0},    {0, "127.0.33.1", 2004},
    };
    for (const Step& step : steps) {
      Advance(step.advance_ms);
      const int64_t revision = Revision();
      const slotmasterpb::Error err = m.call(step.ip, ++n);
      ASSERT_EQ(err.code(), step.code) << step.ip << " call " << n << ": " << err.msg();
      if (step.code == 2004) {
        EXPECT_EQ(err.msg(), own_refusal);
        EXPECT_EQ(Revision(), revision);
      } else {
        EXPECT_GT(Revision(), revision);
      }
    }
  }
  EXPECT_TRUE(KeysUnder(keys::kEntityLock).empty());
}

// Many addresses, each within its own budget, are held to the budget of all clients together; a call
// refused by its own budget is charged to neither.
TEST_F(RegionWriteBudgetEtcdTest, ManyAddressesAreRefusedPastTheBudgetOfAll) {
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  int n = 0;
  int subnet = 34;
  for (const Method& m : Methods()) {
    SCOPED_TRACE(m.name);
    // One call's worth a second for each address, eight for all of them together: forty new addresses
    // asking at once are past their fair share, so they draw on the shared half of the budget of all
    // alone (four calls' worth), the other half kept for clients within theirs.
    SetSetting("qz_client_write_bytes_per_sec", std::to_string(m.bytes));
    SetSetting("qz_client_total_write_bytes_per_sec", std::to_string(8 * m.bytes));
    Advance(10'000);
    const std::string total_refusal = "clients write to the coordinator faster than " + std::to_string(8 * m.bytes) +
                                      " bytes per second over all clients (qz_client_total_write_bytes_per_sec)";
    const std::string prefix = "127.0." + std::to_string(subnet) + ".";
    subnet += 10;
    auto address = [&prefix](int k) { return prefix + std::to_string(k); };
    // Returns the error of one call from address k, checking that a refusal wrote nothing.
    auto call = [&](int k) {
      const int64_t revision = Revision();
      const slotmasterpb::Error err = m.call(address(k), ++n);
      if (err.code() != 0) {
        EXPECT_EQ(Revision(), revision) << address(k);
      }
      return err;
    };
    struct Round {
      int64_t advance_ms;
      int first, last;  // addresses <prefix><first..last>, each once
      int written;      // how many of them pass (the first ones); the budget of all refuses the rest
    };
    const Round rounds[] = {
        {0, 1, 40, 4},     // four calls' worth in the shared half, the fourth at the limit
        {1000, 5, 40, 4},  // a second refills it; the addresses refused above were charged nothing
    };
    for (const Round& r : rounds) {
      Advance(r.advance_ms);
      for (int k = r.first; k <= r.last; ++k) {
        const slotmasterpb::Error err = call(k);
        if (k < r.first + r.written) {
          EXPECT_EQ(err.code(), 0) << address(k) << ": " << err.msg();
        } else {
          EXPECT_EQ(err.code(), 2004) << address(k);
          EXPECT_EQ(err.msg(), total_refusal) << address(k);
        }
      }
    }

    // An address past its own budget takes nothing from the budget of all.
    Advance(1000);
    EXPECT_EQ(call(1).code(), 0);
    EXPECT_EQ(call(1).msg(), "client " + address(1) + " writes to the coordinator faster than " + std::to_string(m.bytes) +
                                 " bytes per second (qz_client_write_bytes_per_sec)");
    for (int k : {2, 3, 4}) EXPECT_EQ(call(k).code(), 0) << address(k);
    EXPECT_EQ(call(5).msg(), total_refusal);
  }
}

// A client polls a rollback as long as it answers ROLLBACKING, and such polls write nothing: each
// is charged what a poll may write, and given back what it did not write, so polls of a rollback under
// way and of a finished one are never refused while the budget holds one poll's worth.
TEST_F(RegionWriteBudgetEtcdTest, RollbackPollsAreChargedOnlyWhatTheyWrite) {
  PutRecord("vol9", 0, 12, 5);  // slot 1, a_
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  // One poll's whole charge (the finish's region record and status keys among it, some 1500 bytes)
  // fits, two do not.
  SetSetting("qz_client_write_bytes_per_sec", "2500");
  SetSetting("qz_client_total_write_bytes_per_sec", "100000");
  const std::string ip = "127.0.35.1";
  slotmasterpb::StartEntityRollbackRequest start;
  start.set_entity_id("vol9");
  start.add_region_indexs(0);
  ASSERT_EQ(CallFrom(ip, &Stub::StartEntityRollback, start).entity_version(), 6);
  Advance(10'000);
  slotmasterpb::GetEntityRollbackStatusRequest poll;
  poll.set_entity_id("vol9");
  poll.add_region_indexs(0);
  poll.set_rollback_version(4);
  poll.set_new_version(6);
  auto polled = [&](slotmasterpb::EntityStatus status) {
    const slotmasterpb::GetEntityRollbackStatusResponse answer = CallFrom(ip, &Stub::GetEntityRollbackStatus, poll);
    EXPECT_EQ(answer.header().err().code(), 0) << answer.header().err().msg();
    EXPECT_EQ(answer.status(), status);
  };
  // The clock stands still: nothing refills the budget between the polls.
  ASSERT_TRUE(a_->SetKnob("status=12:2").Ok());  // still processing
  for (int i = 0; i < 10; ++i) polled(slotmasterpb::ROLLBACKING);
  ASSERT_TRUE(a_->SetKnob("status=12:3").Ok());
  polled(slotmasterpb::ROLLBACK_FINISH);
  EXPECT_EQ(Record("vol9", 0)->region_version(), 7);
  // The finish wrote what it was charged; a second later the budget holds a poll again.
  Advance(1000);
  for (int i = 0; i < 10; ++i) polled(slotmasterpb::ROLLBACK_FINISH);
}

// A rollback's finish refused its turn at the version lock (the one call the lock lets wait is there)
// writes no region and is charged none of the finish: the next poll, on the same budget, finishes.
TEST_F(RegionWriteBudgetEtcdTest, AFinishRefusedItsTurnAtTheVersionLockCostsNothingOfIt) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  PutRecord("vol9", 0, 12, 5);  // slot 1, a_
  PutRecord("vol7", 0, 21, 5);
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  // As above: one poll's whole charge fits, two do not; one call at the version lock.
  SetSetting("qz_client_write_bytes_per_sec", "2500");
  SetSetting("qz_client_total_write_bytes_per_sec", "100000");
  SetSetting("qz_region_version_max_waiting_calls", "1");
  const std::string ip = "127.0.35.2";
  slotmasterpb::StartEntityRollbackRequest start;
  start.set_entity_id("vol9");
  start.add_region_indexs(0);
  ASSERT_EQ(CallFrom(ip, &Stub::StartEntityRollback, start).entity_version(), 6);
  Advance(10'000);
  ASSERT_TRUE(a_->SetKnob("status=12:3").Ok());  // the slot server has rolled back
  slotmasterpb::GetEntityRollbackStatusRequest poll;
  poll.set_entity_id("vol9");
  poll.add_region_indexs(0);
  poll.set_rollback_version(4);
  poll.set_new_version(6);

  slotmasterpb::GetEntityRollbackStatusResponse refused;
  WhileTheTurnIsHeld(ip, [&] { refused = CallFrom(ip, &Stub::GetEntityRollbackStatus, poll); });
  EXPECT_EQ(refused.header().err().code(), 2004);
  EXPECT_EQ(refused.header().err().msg(),
            "Reached 1 calls waiting for the entity version lock (qz_region_version_max_waiting_calls)");
  EXPECT_EQ(Record("vol9", 0)->region_version(), 5);

  const slotmasterpb::GetEntityRollbackStatusResponse finished = CallFrom(ip, &Stub::GetEntityRollbackStatus, poll);
  EXPECT_EQ(finished.header().err().code(), 0) << finished.header().err().msg();
  EXPECT_EQ(finished.status(), slotmasterpb::ROLLBACK_FINISH);
  EXPECT_EQ(Record("vol9", 0)->region_version(), 7);
}

// Each call refused its turn at the version lock (the one call it lets wait is there) is answered 2004 with
// nothing written or charged and nothing left held: afterwards each passes on the same budget.
TEST_F(RegionWriteBudgetEtcdTest, CallsRefusedTheirTurnAtTheVersionLockWriteAndHoldNothing) {
  if (!common::SyncPoint::Compiled()) GTEST_SKIP() << "built without sync points";
  PutRecord("vol9", 0, 12, 5);
  PutRecord("vol8", 0, 13, 5);
  PutRecord("vol7", 0, 21, 5);
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  SetSetting("qz_region_version_max_waiting_calls", "1");
  const std::string ip = "127.0.35.3";
  google::protobuf::RepeatedField<int32_t> index_zero;
  index_zero.Add(0);
  const struct {
    const char* name;
    std::function<slotmasterpb::Error()> call;
    uint64_t bytes;
  } calls[] = {
      {"StartEntityRollback",
       [&] {
         slotmasterpb::StartEntityRollbackRequest request;
         request.set_entity_id("vol9");
         request.add_region_indexs(0);
         return CallFrom(ip, &Stub::StartEntityRollback, request).header().err();
       },
       Bytes({{keys::kEntityStatus + std::string("vol9"), "rollbacking"}})},
      {"UpdateEntityVersion",
       [&] {
         slotmasterpb::UpdateEntityVersionRequest request;
         request.set_entity_id("vol8");
         request.add_region_indexs(0);
         return CallFrom(ip, &Stub::UpdateEntityVersion, request).header().err();
       },
       region_rpc::RegionRecordsCharge("vol8", index_zero).bytes()},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // One call's charge and a half: a refused call that kept its charge would leave too little.
    SetSetting("qz_client_write_bytes_per_sec", std::to_string(c.bytes * 3 / 2));
    Advance(10'000);
    slotmasterpb::Error refused;
    WhileTheTurnIsHeld(ip, [&] {
      const int64_t revision = Revision();
      refused = c.call();
      EXPECT_EQ(Revision(), revision);
    });
    EXPECT_EQ(refused.code(), 2004);
    EXPECT_NE(refused.msg().find("waiting for the entity version lock"), std::string::npos) << refused.msg();
    EXPECT_EQ(service_->GetUpdateVersionState(), 0);
    const slotmasterpb::Error served = c.call();
    EXPECT_EQ(served.code(), 0) << served.msg();
  }
  EXPECT_EQ(Record("vol8", 0)->region_version(), 6);
}

// Calls refused from what the master reads write nothing and are charged nothing: a flood of them
// from one address leaves that address's budget whole for the calls that write.
TEST_F(RegionWriteBudgetEtcdTest, RefusalsThatWriteNothingCostNothing) {
  PutRecord("vol7", 0, 21, 5);  // an entity of one region
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  const uint64_t rollback = Bytes({{keys::kEntityStatus + Ghost("rol", 0), "rollbacking"}});
  // Two starts' worth, and the clock stands still.
  SetSetting("qz_client_write_bytes_per_sec", std::to_string(2 * rollback));
  SetSetting("qz_client_total_write_bytes_per_sec", "100000000");
  const std::string ip = "127.0.36.1";
  struct Refusal {
    const char* name;
    std::function<slotmasterpb::Error(int n)> call;
    int32_t code;
  };
  const Refusal refusals[] = {
      {"a snapshot of an entity without regions",
       [&](int n) {
         slotmasterpb::UpdateEntityVersionForSnapshotRequest request;
         request.set_entity_id(Ghost("snp", n));
         request.add_region_indexs(0);
         return CallFrom(ip, &Stub::UpdateEntityVersionForSnapshot, request).header().err();
       },
       13201},
      {"a version update of an entity without regions",
       [&](int n) {
         slotmasterpb::UpdateEntityVersionRequest request;
         request.set_entity_id(Ghost("upd", n));
         for (int i = 0; i < 100; ++i) request.add_region_indexs(i);
         return CallFrom(ip, &Stub::UpdateEntityVersion, request).header().err();
       },
       13201},
      {"a rollback naming more regions than the entity has",
       [&](int) {
         slotmasterpb::StartEntityRollbackRequest request;
         request.set_entity_id("vol7");
         request.add_region_indexs(0);
         request.add_region_indexs(1);
         return CallFrom(ip, &Stub::StartEntityRollback, request).header().err();
       },
       13258},
      {"a version deletion of an entity without regions",
       [&](int n) {
         slotmasterpb::DeleteEntityVersionRequest request;
         request.set_entity_id(Ghost("del", n));
         request.set_entity_version(3);
         return CallFrom(ip, &Stub::DeleteEntityVersion, request).header().err();
       },
       13201},
      {"a deletion of an entity without regions",
       [&](int n) {
         slotmasterpb::DeleteRegionBatchRequest request;
         request.set_entity_id(Ghost("drb", n));
         return CallFrom(ip, &Stub::DeleteRegionBatch, request).header().err();
       },
       0},
      {"a version set of a region without a record",
       [&](int n) {
         slotmasterpb::SetRegionVersionRequest request;
         request.set_region_id("5_" + Ghost("set", n) + "_0");
         request.set_region_version(3);
         return CallFrom(ip, &Stub::SetRegionVersion, request).header().err();
       },
       13201},
      {"a copy of regions without records",
       [&](int n) {
         slotmasterpb::CopyEntityVersionRequest request;
         request.set_source_entity_id(Ghost("cps", n));
         request.set_target_entity_id(Ghost("cpt", n));
         request.add_region_indexs(0);
         return CallFrom(ip, &Stub::CopyEntityVersion, request).header().err();
       },
       -13201},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < 5; ++i) {
      const int64_t revision = Revision();
      const slotmasterpb::Error err = r.call(++n);
      EXPECT_EQ(err.code(), r.code) << err.msg();
      EXPECT_EQ(Revision(), revision);
    }
  }
  // The address's budget is as it was: two starts pass, the third is past it.
  auto start = [&](int k) { return StartFrom(ip, k); };
  EXPECT_EQ(start(1), 0);
  EXPECT_EQ(start(2), 0);
  EXPECT_EQ(start(3), 2004);
}

// A creation is charged the regions it creates: an index listed many times once, the indexes that are
// stored already not at all, and those that a creation refused before placing them does not reach are
// given back. So creations that write no region (an existing entity listing one index 65,536 times,
// re-creating an existing entity, an unknown space) leave their address its budget, but for a creation
// of new regions the serial numbers' bound, and a bystander is served.
TEST_F(RegionWriteBudgetEtcdTest, ACreationIsChargedOnlyTheRegionsItCreates) {
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  std::vector<int32_t> stored;
  for (int32_t i = 0; i < 64; ++i) stored.push_back(i);
  ASSERT_TRUE(Create(1, "vol4", stored).Ok());
  const uint64_t bound =
      region_rpc::WriteCharge().Put(keys::kCurrentMaxRegionSn, std::to_string(INT64_MAX).size()).bytes();
  const std::vector<int32_t> four = {0, 1, 2, 3};
  const uint64_t creation = region_rpc::RegionCreationsCharge("vol5", four).bytes() + bound;
  const uint64_t rollback = Bytes({{keys::kEntityStatus + Ghost("rol", 0), "rollbacking"}});
  // The clock stands still: of the three creations that write nothing the one of new regions keeps its
  // bound, and then one creation of four regions and one rollback start fit, exactly.
  SetSetting("qz_client_write_bytes_per_sec", std::to_string(bound + creation + rollback));
  SetSetting("qz_client_total_write_bytes_per_sec", "100000000");
  const std::string ip = "127.0.39.1";
  auto creation_of = [](const std::string& entity, int64_t space, const std::vector<int32_t>& indexes) {
    slotmasterpb::CreateRegionBatchRequest request;
    request.set_pool_id(space);
    request.set_entity_id(entity);
    request.set_region_size(4096);
    for (const int32_t index : indexes) request.add_region_index(index);
    return request;
  };
  std::vector<int32_t> new_indexes;
  for (int32_t i = 0; i < 100; ++i) new_indexes.push_back(i);
  struct NoWrite {
    const char* name;
    slotmasterpb::CreateRegionBatchRequest request;
    int32_t code;
  };
  const NoWrite calls[] = {
      {"index 0 of an existing entity 65,536 times",
       creation_of("vol4", 1, std::vector<int32_t>(RegionServiceImpl::kMaxBatchRegions, 0)), 0},
      {"every region of an existing entity", creation_of("vol4", 1, stored), 0},
      {"100 regions in an unknown space", creation_of("vol6", 99, new_indexes), -13242},
  };
  for (const NoWrite& call : calls) {
    SCOPED_TRACE(call.name);
    const int64_t revision = Revision();
    const slotmasterpb::CreateRegionBatchResponse answer = CallFrom(ip, &Stub::CreateRegionBatch, call.request);
    EXPECT_EQ(answer.header().err().code(), call.code) << answer.header().err().msg();
    EXPECT_EQ(Revision(), revision);
  }
  EXPECT_EQ(KeysUnder(keys::kRegions).size(), stored.size());
  const slotmasterpb::CreateRegionBatchResponse created =
      CallFrom(ip, &Stub::CreateRegionBatch, creation_of("vol5", 1, four));
  ASSERT_EQ(created.header().err().code(), 0) << created.header().err().msg();
  EXPECT_TRUE(Record("vol5", 3));
  auto start = [&](int k) { return StartFrom(ip, k); };
  EXPECT_EQ(start(1), 0);
  EXPECT_EQ(start(2), 2004);
  // Another address creates as it would have.
  EXPECT_EQ(CallFrom("127.0.39.2", &Stub::CreateRegionBatch, creation_of("vol7", 1, four)).header().err().code(), 0);
}

// A re-creation of an existing entity writes nothing, so it is neither charged nor refused: an address
// in debt for the creation of its entity re-creates it, whole or in part, and is answered 0, while a
// creation of one new region from it is refused with the budget's own answer and writes nothing.
TEST_F(RegionWriteBudgetEtcdTest, AReCreationIsServedPastTheBudget) {
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  const std::vector<int32_t> stored = {0, 1, 2, 3};
  const uint64_t rollback = Bytes({{keys::kEntityStatus + Ghost("rol", 0), "rollbacking"}});
  // Two starts' worth, and the clock stands still.
  SetSetting("qz_client_write_bytes_per_sec", std::to_string(2 * rollback));
  SetSetting("qz_client_total_write_bytes_per_sec", "100000000");
  const std::string ip = "127.0.40.1";
  auto creation_of = [](int64_t space, const std::vector<int32_t>& indexes) {
    slotmasterpb::CreateRegionBatchRequest request;
    request.set_pool_id(space);
    request.set_entity_id("vol3");
    request.set_region_size(4096);
    for (const int32_t index : indexes) request.add_region_index(index);
    return request;
  };
  // The creation passes on the whole budget and leaves it in debt.
  ASSERT_GT(region_rpc::RegionCreationsCharge("vol3", stored).bytes(), 2 * rollback);
  const slotmasterpb::Error created = CallFrom(ip, &Stub::CreateRegionBatch, creation_of(1, stored)).header().err();
  ASSERT_EQ(created.code(), 0) << created.msg();
  ASSERT_EQ(StartFrom(ip, 1), 2004);
  struct Case {
    const char* name;
    int64_t space;
    std::vector<int32_t> indexes;
    int32_t code;
  };
  const Case cases[] = {
      {"every region", 1, stored, 0},
      {"one region, listed many times", 1, std::vector<int32_t>(1000, 2), 0},
      {"every region, the space left to the master", -1, stored, 0},
      {"the stored regions and one new", 1, {0, 1, 2, 3, 4}, 2004},
      {"one new region, the space left to the master", -1, {9}, 2004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t revision = Revision();
    const slotmasterpb::Error err =
        CallFrom(ip, &Stub::CreateRegionBatch, creation_of(c.space, c.indexes)).header().err();
    EXPECT_EQ(err.code(), c.code) << err.msg();
    if (c.code == 2004) {
      EXPECT_EQ(err.msg(), "client " + ip + " writes to the coordinator faster than " + std::to_string(2 * rollback) +
                               " bytes per second (qz_client_write_bytes_per_sec)");
    }
    EXPECT_EQ(Revision(), revision);
  }
  EXPECT_EQ(KeysUnder(keys::kRegions).size(), stored.size());
}

// A version update of many regions is charged what it writes, though that is many times the burst:
// it passes on a whole budget and leaves it in debt, which its address repays at its rate before its
// next writing call passes.
TEST_F(RegionWriteBudgetEtcdTest, ALargeVersionUpdateIsChargedWhatItWrites) {
  constexpr int kRegions = 50;
  for (int i = 0; i < kRegions; ++i) PutRecord("vol8", i, 100 + i, 3);
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  constexpr uint64_t kRate = 2000;
  SetSetting("qz_client_write_bytes_per_sec", std::to_string(kRate));
  SetSetting("qz_client_total_write_bytes_per_sec", "100000000");
  const std::string ip = "127.0.37.1";
  slotmasterpb::UpdateEntityVersionRequest update;
  update.set_entity_id("vol8");
  for (int i = 0; i < kRegions; ++i) update.add_region_indexs(i);
  const uint64_t charged = region_rpc::RegionRecordsCharge("vol8", update.region_indexs()).bytes();
  ASSERT_GT(charged, 5 * kRate);
  const slotmasterpb::UpdateEntityVersionResponse updated = CallFrom(ip, &Stub::UpdateEntityVersion, update);
  ASSERT_EQ(updated.header().err().code(), 0) << updated.header().err().msg();
  EXPECT_EQ(Record("vol8", kRegions - 1)->region_version(), 4);
  int n = 0;
  auto start = [&] { return StartFrom(ip, ++n); };
  // The debt is what the update was charged beyond the burst; the start fits once it is repaid.
  const int64_t repaid_ms = static_cast<int64_t>((charged - kRate) * 1000 / kRate);
  Advance(repaid_ms - 500);
  EXPECT_EQ(start(), 2004);
  Advance(1000);
  EXPECT_EQ(start(), 0);
}

// A version update that lists one index many times is charged the one record it writes: beside a
// budget that holds a few records, it passes and leaves no debt.
TEST_F(RegionWriteBudgetEtcdTest, ARepeatedIndexIsChargedOnce) {
  PutRecord("vol8", 0, 100, 3);
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  slotmasterpb::UpdateEntityVersionRequest once;
  once.set_entity_id("vol8");
  once.add_region_indexs(0);
  const uint64_t record = region_rpc::RegionRecordsCharge("vol8", once.region_indexs()).bytes();
  SetSetting("qz_client_write_bytes_per_sec", std::to_string(4 * record));
  SetSetting("qz_client_total_write_bytes_per_sec", "100000000");
  slotmasterpb::UpdateEntityVersionRequest update = once;
  for (int i = 1; i < 10000; ++i) update.add_region_indexs(0);
  EXPECT_EQ(region_rpc::RegionRecordsCharge("vol8", update.region_indexs()).bytes(), record);
  const std::string ip = "127.0.37.2";
  for (int64_t version : {4, 5, 6}) {
    const slotmasterpb::UpdateEntityVersionResponse updated = CallFrom(ip, &Stub::UpdateEntityVersion, update);
    ASSERT_EQ(updated.header().err().code(), 0) << updated.header().err().msg();
    EXPECT_EQ(Record("vol8", 0)->region_version(), version);
  }
}

// The slot servers' GC version updates are charged to a budget of their own, whatever host they come
// from: while the clients are past the budget of all of them, an update passes from a slot server's
// host and from elsewhere alike; past the updates' own total, the next is refused and writes nothing.
TEST_F(RegionWriteBudgetEtcdTest, GcVersionUpdatesHaveABudgetOfTheirOwn) {
  PutRecord("vol6", 0, 31, 2);
  ASSERT_NO_FATAL_FAILURE(LeadAndServe());
  // A few GC updates' worth for all clients, which one client's starts use up.
  const uint64_t update = region_rpc::WriteCharge().Lease().Unsized(3).bytes();
  SetSetting("qz_client_write_bytes_per_sec", "100000000");
  SetSetting("qz_client_total_write_bytes_per_sec", std::to_string(4 * update));
  int k = 0;
  for (int32_t code = 0; code == 0 && k < 100;) {
    slotmasterpb::StartEntityRollbackRequest request;
    request.set_entity_id(Ghost("rol", ++k));
    code = CallFrom("127.0.38.1", &Stub::StartEntityRollback, request).header().err().code();
    ASSERT_TRUE(code == 0 || code == 2004) << code;
  }
  ASSERT_LT(k, 100);
  slotmasterpb::UpdateRegionVersionForGcRequest gc;
  gc.set_region_sn(31);
  gc.set_version_inc(0);
  int64_t version = 3;
  for (const std::string& ip : {a_->ip(), std::string("127.0.38.2")}) {
    const slotmasterpb::UpdateRegionVersionForGcResponse answer = CallFrom(ip, &Stub::UpdateRegionVersionForGc, gc);
    ASSERT_EQ(answer.header().err().code(), 0) << ip << ": " << answer.header().err().msg();
    EXPECT_EQ(answer.region_version(), version++);
  }
  // Four updates' worth, and its burst: the updates' own total runs out within a few more.
  int refused = 0;
  for (int i = 0; i < 20 && refused == 0; ++i) {
    const slotmasterpb::UpdateRegionVersionForGcResponse answer =
        CallFrom("127.0.38.4", &Stub::UpdateRegionVersionForGc, gc);
    if (answer.header().err().code() == 2004) {
      ++refused;
      EXPECT_NE(answer.header().err().msg().find("GC version updates write to the coordinator faster than"),
                std::string::npos)
          << answer.header().err().msg();
    } else {
      ASSERT_EQ(answer.header().err().code(), 0) << answer.header().err().msg();
      EXPECT_EQ(answer.region_version(), version++);
    }
  }
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
