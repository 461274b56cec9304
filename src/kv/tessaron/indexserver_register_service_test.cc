// The index-server registry against the in-memory coordinator and an injected clock: the keep-alive
// timing and validity rules as tables of cases, registration failures, the restore on becoming leader
// (which leaves this leader's own registrations since its listing), Registers that change nothing
// (no write) and the per-address bound of those that write, Unregister of what the registry
// does not know (nothing written or queued), stream openings (one pending allocation per server, no
// unchanged write), the view's edits, the spreading of a leaving server's slots, the down-slot and missing-slot rules,
// slot-state reads and writes, the heartbeat pass declaring a silent server fault on every pass (also
// after a restore), and the load check against a served index server and raw peers that answer
// garbage or nothing.
#include "kv/tessaron/indexserver_register_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/coordinator/future.h"
#include "common/eventually_testutil.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/server.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using OpKind = testutil::FakeCoordinator::OpKind;
using std::chrono::milliseconds;
namespace coord = common::coordinator;

constexpr char kA[] = "127.0.0.2:9070";
constexpr char kB[] = "127.0.0.3:9070";
constexpr char kC[] = "127.0.0.4:9070";

using common::testutil::Eventually;

std::string Key(const std::string& address) { return keys::kRegisterIndexServer + address; }
std::string SlotKey(int slot) { return keys::kSlotStates + std::to_string(slot); }

std::string StoredView(const std::vector<SlotServerSlots>& view, int64_t version) {
  slotmasterpb::SlotSlotServerViewPb pb;
  pb.set_view_version(version);
  for (const SlotServerSlots& entry : view) {
    slotmasterpb::SlotServerSlotsPb* stored = pb.add_slotservers_slots();
    proto::HostFromText(entry.address, stored->mutable_host());
    for (int slot : entry.slots) stored->add_slot_sn(slot);
  }
  return pb.SerializeAsString();
}

std::string ViewText(const std::vector<SlotServerSlots>& view) {
  std::string text;
  for (const SlotServerSlots& entry : view) {
    text += entry.address + "[";
    for (int slot : entry.slots) text += std::to_string(slot) + " ";
    text += "] ";
  }
  return text;
}

// Holds `service`'s worker behind a task until released (at the latest when it goes): what is queued
// meanwhile waits, and QueuedTasks() counts the hold as one. The hold is queued once the tasks queued
// before have finished (a task counts until just after it ran, so a Drain alone leaves one counted).
class WorkerHold {
 public:
  explicit WorkerHold(IndexServerRegisterService* service) {
    EXPECT_TRUE(Eventually([service] { return service->QueuedTasks() == 0; }));
    std::shared_future<void> released = release_.get_future().share();
    EXPECT_TRUE(service->Queue([released] { released.wait(); }));
  }
  ~WorkerHold() { Release(); }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> released_{false};
};

// The client end of an index server's slot-exchange stream; counts the commands it receives. It must
// stay until its on_closed has run (Close).
class ExchangeEnd : public rpc::StreamInputHandler {
 public:
  ~ExchangeEnd() override { Close(); }
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t size) override {
    received += size;
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override { closed = true; }

  // Opens the stream over `channel` as index server `address`; the reply's code.
  int32_t Open(rpc::Channel* channel, const std::string& address) {
    return testutil::OpenExchangeStream(channel, slotmasterpb::index_server, address, true, this, &id_)
        .header()
        .err()
        .code();
  }
  void Close() {
    if (id_ == rpc::INVALID_STREAM_ID) return;
    if (rpc::StreamClose(id_) == 0) {
      EXPECT_TRUE(Eventually([this] { return closed.load(); }));
    }
    id_ = rpc::INVALID_STREAM_ID;
  }

  std::atomic<size_t> received{0};
  std::atomic<bool> closed{false};

 private:
  rpc::StreamId id_ = rpc::INVALID_STREAM_ID;
};

// An Unregister handed to the registry, and its answer once its reply is sent.
struct LeaveCall {
  slotmasterpb::UnregisterResponse response;
  std::promise<slotmasterpb::UnregisterResponse> sent;
};
void SendLeaveAnswer(std::shared_ptr<LeaveCall> call) { call->sent.set_value(call->response); }

class IndexRegistryTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    RegistryOverFakeTest::SetUp();
    configs_.qz_keepalive_ttl_ms = 12000;
    SlotServerRegisterService::all_slots_num_ = 8;
    Make(IndexServerRegisterService::Options());
  }
  void TearDown() override {
    if (service_) service_->HeartBeatCheckJoin();
    RegistryOverFakeTest::TearDown();
    if (registration_) Tessaron::ss_rg_service_ = nullptr;
  }

  void Make(IndexServerRegisterService::Options options) {
    if (service_) service_->HeartBeatCheckJoin();
    options.clock = [this] { return now_.load(); };
    // Tests that do not choose their own pause retry quickly.
    if (options.state_retry_pause == IndexServerRegisterService::Options().state_retry_pause) {
      options.state_retry_pause = milliseconds(10);
    }
    service_ = std::make_shared<IndexServerRegisterService>(&configs_, options);
    ASSERT_TRUE(service_->worker_ready());
    service_->set_client(fake_);
  }

  // The view in memory, loaded as if stored.
  void View(const std::vector<SlotServerSlots>& view, int64_t version = 1) {
    ASSERT_TRUE(service_->RenewEntireIndexServerViewInMem(StoredView(view, version)));
  }
  std::vector<SlotServerSlots> Current() const {
    std::vector<SlotServerSlots> view;
    service_->GetAllIndexServersView(view);
    return view;
  }
  void Drain() { ASSERT_TRUE(service_->Drain(milliseconds(60000))); }  // a safety net, never a pace

  // An Unregister of `address` as the registration service hands it over: its answer once the reply
  // is sent (before this returns, unless it joined a departure under way).
  std::future<slotmasterpb::UnregisterResponse> Leave(const std::string& address) {
    auto call = std::make_shared<LeaveCall>();
    std::future<slotmasterpb::UnregisterResponse> answer = call->sent.get_future();
    service_->Unregister(&call->response, address,
                         std::make_shared<rpc::ClosureGuard>(rpc::NewCallback(&SendLeaveAnswer, call)));
    return answer;
  }
  // The answer of a Leave that no departure under way holds back.
  slotmasterpb::UnregisterResponse Left(const std::string& address) {
    std::future<slotmasterpb::UnregisterResponse> answer = Leave(address);
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the Unregister of " << address << " waits for a departure under way";
      return slotmasterpb::UnregisterResponse();
    }
    return answer.get();
  }
  // An index server's Unregister over the registration service (ServeRegistration), from its own host.
  slotmasterpb::UnregisterResponse UnregisterOverRpc(const std::string& address) {
    slotmasterpb::UnregisterRequest request;
    request.set_role(slotmasterpb::index_server);
    proto::HostFromText(address, request.mutable_host());
    slotmasterpb::UnregisterResponse response;
    const std::optional<std::string> failed = CallFrom(&slotmasterpb::RegisterService_Stub::Unregister,
                                                       address.substr(0, address.find(':')), request, &response);
    EXPECT_FALSE(failed.has_value()) << *failed;
    return response;
  }

  using Reports = std::vector<std::pair<int, slotmasterpb::SlotStatus_State>>;
  slotmasterpb::KeepAliveResponse KeepAlive(const std::string& address, const Reports& reports = {}) {
    slotmasterpb::KeepAliveRequest request;
    for (const auto& [slot, state] : reports) {
      slotmasterpb::SlotStatus* status = request.add_server_slot_status();
      status->set_slot_sn(slot);
      status->set_state(state);
    }
    slotmasterpb::KeepAliveResponse response;
    service_->KeepAlive(&request, &response, address, now_.load(), configs_.qz_keepalive_ttl_ms);
    return response;
  }

  // The registration service in front of this registry, served on a leader whose stored view is
  // `view` (the path of a peer's calls), until TearDown.
  void ServeRegistration(const std::vector<SlotServerSlots>& view) {
    registration_ = std::make_shared<SlotServerRegisterService>();
    registration_->set_configs(&configs_);
    registration_->set_coordinator(fake_);
    registration_->set_idxs_rg_service(service_);
    service_->set_ss_rg_service(registration_.get());
    Tessaron::ss_rg_service_ = registration_.get();
    fake_->Set(std::string(keys::kDataPools) + "4", "4");
    fake_->Set(keys::kIndexServerView, StoredView(view, 1));
    // No slot balance: its thread's stop would wait for a cycle of real seconds.
    fake_->Set(keys::kAutoBalanceSwitch, "false");
    BecomeLeader();
    Serve(registration_.get());
  }

  common::Configs configs_{"tessaron"};
  std::atomic<int64_t> now_{1000};
  std::shared_ptr<IndexServerRegisterService> service_;
  std::shared_ptr<SlotServerRegisterService> registration_;
};

TEST_F(IndexRegistryTest, KeepAliveTimingFollowsTheTtl) {
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kA);
  ASSERT_EQ(registered.header().err().code(), 0);
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");
  struct Case {
    int64_t after_s;  // since the last accepted heartbeat
    int64_t ttl_ms;
    bool registered;
  };
  // 11 s with a 12000 ms TTL is on time; 12 s is late, and a late heartbeat refreshes nothing.
  for (const Case& c : {Case{11, 12000, true}, Case{12, 0, false}, Case{12, 0, false}}) {
    int64_t last = 0;
    ASSERT_TRUE(service_->HeartbeatTime(kA, &last));
    now_ = last + c.after_s;
    const slotmasterpb::KeepAliveResponse answer = KeepAlive(kA);
    EXPECT_EQ(answer.header().err().code(), 0);
    EXPECT_EQ(answer.ttl_ms(), c.ttl_ms) << c.after_s;
    EXPECT_EQ(answer.registered(), c.registered) << c.after_s;
    int64_t stored = 0;
    ASSERT_TRUE(service_->HeartbeatTime(kA, &stored));
    EXPECT_EQ(stored, c.registered ? now_.load() : last);
  }
  // Registering again refreshes the time.
  service_->Register(&registered, kA);
  EXPECT_EQ(KeepAlive(kA).ttl_ms(), 12000);
}

TEST_F(IndexRegistryTest, KeepAliveValidityByRecord) {
  struct Case {
    const char* name;
    const char* record;  // null: none
    std::function<void(const std::string& key)> fault;
    int32_t code;
    bool counted;  // the server's time was recorded and its report handed on
  };
  const Case cases[] = {
      {"no record", nullptr, nullptr, 0, false},
      {"out", "out", nullptr, 0, false},
      {"in", "in", nullptr, 0, false},
      {"normal", "normal", nullptr, 0, true},
      {"fault", "fault", nullptr, 0, true},
      {"out with more text", "outgoing", nullptr, 0, true},
      {"read fails", "normal",
       [this](const std::string& key) { fake_->FailKey(OpKind::kGet, key, coord::Error(-7, "injected")); }, -7,
       false},
      {"read throws", "normal", [this](const std::string&) { fake_->BreakNext(OpKind::kGet, 1); }, 13207, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "127.0.1." + std::to_string(++n) + ":9070";
    if (c.record != nullptr) fake_->Set(Key(address), c.record);
    if (c.fault) c.fault(Key(address));
    fake_->Set(SlotKey(3), "up");
    // The view gives the server slot 3 without starting its clock, as a loaded view would.
    service_->AddIndexServerToEntireView(address);
    service_->UpdateIndexServerViewInMem("", {{address, {3}}});
    const slotmasterpb::KeepAliveResponse answer = KeepAlive(address, {{3, slotmasterpb::SlotStatus_State_READY}});
    EXPECT_EQ(answer.header().err().code(), c.code);
    if (c.code == 13207) {
      EXPECT_EQ(answer.header().err().msg(), "coodinator exception.");
    }
    // The first heartbeat of a server missing from the table is counted, never answered with the TTL.
    EXPECT_EQ(answer.ttl_ms(), 0);
    EXPECT_FALSE(answer.registered());
    int64_t time = 0;
    EXPECT_EQ(service_->HeartbeatTime(address, &time), c.counted);
    Drain();
    EXPECT_EQ(fake_->Value(SlotKey(3)), c.counted ? "ready" : "up");
    if (c.counted) {
      EXPECT_EQ(KeepAlive(address).ttl_ms(), 12000);
    }
  }
}

TEST_F(IndexRegistryTest, RegisterFailuresKeepTheFaultMarkButRefreshTheTime) {
  fake_->Set(Key(kA), "fault");
  ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(now_));
  Drain();
  ASSERT_TRUE(service_->InFaultTable(kA));
  now_ = 1005;
  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error(-9, "no write"));
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kA);
  EXPECT_EQ(registered.header().err().code(), -9);
  EXPECT_EQ(registered.header().err().msg(), "no write");
  Drain();
  EXPECT_TRUE(service_->InFaultTable(kA));
  int64_t time = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kA, &time));
  EXPECT_EQ(time, 1005);

  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error());
  fake_->BreakNext(OpKind::kPut, 1);
  service_->Register(&registered, kA);
  EXPECT_EQ(registered.header().err().code(), 13207);
  EXPECT_EQ(registered.header().err().msg(), "coodinator exception.");
  service_->Register(&registered, kA);
  EXPECT_EQ(registered.header().err().code(), 0);
  Drain();
  EXPECT_FALSE(service_->InFaultTable(kA));
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");

  fake_->BreakNext(OpKind::kPut, 1);
  EXPECT_EQ(Left(kA).header().err().code(), 13207);
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");
}

// The registry's puts store the newest word whole: an answer of unknown outcome is settled by what
// the key holds. Applied, the registration stands; not applied, the server hears 11907 naming the key.
TEST_F(IndexRegistryTest, APutOfUnknownOutcomeIsSettledByReadingTheKeyBack) {
  const coord::Error unknown(11907, "outcome unknown");
  slotmasterpb::RegisterResponse registered;
  fake_->FailNext(OpKind::kPut, 1, unknown);
  service_->Register(&registered, kA);
  EXPECT_EQ(std::abs(registered.header().err().code()), 11907);
  EXPECT_NE(registered.header().err().msg().find(Key(kA)), std::string::npos) << registered.header().err().msg();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  fake_->ApplyThenFailNext(OpKind::kPut, 1, unknown);
  service_->Register(&registered, kA);
  EXPECT_EQ(registered.header().err().code(), 0) << registered.header().err().msg();
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");
}

TEST_F(IndexRegistryTest, BecomingLeaderRebuildsTheTables) {
  // No record: the tables stay as they were.
  View({{kC, {}}});
  EXPECT_TRUE(service_->RestoreIndexServerHeartBeatInfo(2000));
  Drain();
  int64_t time = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kC, &time));
  EXPECT_EQ(time, 1000);

  View({{kB, {1}}});
  fake_->Set(Key(kA), "normal");
  fake_->Set(Key(kB), "was fault once");
  fake_->Set(Key(kC), "out");
  EXPECT_TRUE(service_->RestoreIndexServerHeartBeatInfo(3000));
  Drain();
  ASSERT_TRUE(service_->HeartbeatTime(kA, &time));
  EXPECT_EQ(time, 3000);
  // In the view and recorded fault: in both tables.
  ASSERT_TRUE(service_->HeartbeatTime(kB, &time));
  EXPECT_EQ(time, 3000);
  EXPECT_TRUE(service_->InFaultTable(kB));
  EXPECT_FALSE(service_->HeartbeatTime(kC, &time));

  fake_->BreakNext(OpKind::kGet, 1);
  EXPECT_FALSE(service_->RestoreIndexServerHeartBeatInfo(4000));
}

TEST_F(IndexRegistryTest, ViewEdits) {
  // Absent key: -1, nothing changes; an empty record gives an empty view at version 0.
  View({{kA, {1, 2}}}, 7);
  EXPECT_EQ(service_->RenewEntireIndexServerViewFromCoordinatorInternal(), -1);
  EXPECT_EQ(service_->GetIndexViewVersion(), 7);
  fake_->Set(keys::kIndexServerView, "");
  EXPECT_EQ(service_->RenewEntireIndexServerViewFromCoordinatorInternal(), 0);
  EXPECT_EQ(service_->GetIndexViewVersion(), 0);
  EXPECT_TRUE(Current().empty());

  View({{kA, {1, 2}}, {kB, {}}}, 7);
  service_->AddIndexServerToEntireView(kA);
  EXPECT_EQ(service_->GetIndexViewVersion(), 7);
  service_->AddIndexServerToEntireView(kC);
  EXPECT_EQ(service_->GetIndexViewVersion(), 8);
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1, 2}}, {kB, {}}, {kC, {}}}));

  // A fault address that is not in the view still raises the version; slots for no entry are dropped.
  service_->UpdateIndexServerViewInMem("127.0.0.9:9070", {{kB, {5}}, {"127.0.0.8:9070", {6}}});
  EXPECT_EQ(service_->GetIndexViewVersion(), 9);
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1, 2}}, {kB, {5}}, {kC, {}}}));

  // Moving a slot to its own server puts it last.
  service_->MoveSlotInIndexServerViewInMem(kA, 1, {{kA, {1}}});
  EXPECT_EQ(service_->GetIndexViewVersion(), 10);
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {2, 1}}, {kB, {5}}, {kC, {}}}));

  std::vector<int> slots = {42};
  service_->GetSlotsBelongsToSomeOneIndexServer("127.0.0.9:9070", slots);
  EXPECT_EQ(slots, std::vector<int>{42});

  // The write-back stores what memory holds; a failed one leaves memory ahead.
  fake_->FailKey(OpKind::kPut, keys::kIndexServerView, coord::Error(-1, "down"));
  service_->UpdateIndexServerViewToDB();
  EXPECT_EQ(fake_->Value(keys::kIndexServerView), "");
  fake_->FailKey(OpKind::kPut, keys::kIndexServerView, coord::Error());
  service_->UpdateIndexServerViewToDB();
  slotmasterpb::SlotSlotServerViewPb stored;
  ASSERT_TRUE(stored.ParseFromString(fake_->Value(keys::kIndexServerView).value_or("")));
  EXPECT_EQ(stored.view_version(), 10);
  EXPECT_EQ(stored.slotservers_slots_size(), 3);
}

TEST_F(IndexRegistryTest, ALoadedViewStartsTheClockOfServersWithoutOne) {
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kA);
  now_ = 1500;
  View({{kA, {1}}, {kB, {}}});
  int64_t time = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kA, &time));
  EXPECT_EQ(time, 1000);
  ASSERT_TRUE(service_->HeartbeatTime(kB, &time));
  EXPECT_EQ(time, 1500);
  // A stored view that does not parse: the view takes what the parser produced.
  const std::string whole = StoredView({{kC, {2, 3}}, {kA, {1}}}, 9);
  const std::string cut = whole.substr(0, whole.size() - 3);
  slotmasterpb::SlotSlotServerViewPb produced;
  ASSERT_FALSE(produced.ParseFromString(cut));
  EXPECT_TRUE(service_->RenewEntireIndexServerViewInMem(cut));
  EXPECT_EQ(service_->GetIndexViewVersion(), produced.view_version());
  EXPECT_EQ(Current().size(), static_cast<size_t>(produced.slotservers_slots_size()));
  EXPECT_EQ(Current().front().address, kC);
  EXPECT_TRUE(service_->RenewEntireIndexServerViewInMem(std::string("\xff\xff\xff", 3)));
}

TEST_F(IndexRegistryTest, ALeavingServersSlotsAreSpreadOverTheOthers) {
  struct Case {
    const char* name;
    std::vector<SlotServerSlots> view;
    std::vector<SlotServerSlots> after;
    bool stored;
  };
  const Case cases[] = {
      {"five slots over holders of 0 and 1",
       {{kA, {1, 2, 3, 4, 5}}, {kB, {6}}, {kC, {}}},
       {{kB, {6, 2, 4}}, {kC, {1, 3, 5}}},
       true},
      {"two slots over holders of 2, 0 and 1",
       {{kA, {1, 2}}, {kB, {6, 7}}, {kC, {}}, {"127.0.0.5:9070", {8}}},
       {{kB, {6, 7}}, {kC, {1}}, {"127.0.0.5:9070", {8, 2}}},
       true},
      {"the only server keeps its slots", {{kA, {1, 2}}}, {{kA, {1, 2}}}, false},
      {"a server without slots just leaves", {{kA, {}}, {kB, {1}}}, {{kB, {1}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(IndexServerRegisterService::Options());
    fake_->Set(keys::kIndexServerView, "");
    View(c.view, 3);
    std::vector<int> slots;
    service_->GetSlotsBelongsToSomeOneIndexServer(kA, slots);
    service_->ReAllocSlotToIndexSlotServerAndUpdateView(kA, slots);
    EXPECT_EQ(ViewText(Current()), ViewText(c.after));
    EXPECT_EQ(service_->GetIndexViewVersion(), c.stored ? 4 : 3);
    EXPECT_EQ(fake_->Value(keys::kIndexServerView) != "", c.stored);
    int64_t time = 0;
    EXPECT_EQ(service_->HeartbeatTime(kA, &time), !c.stored);
  }
}

TEST_F(IndexRegistryTest, DownSlots) {
  View({{kA, {1, 2}}}, 3);
  fake_->Set(SlotKey(1), "ready");
  // Not held by the reporter: nothing changes.
  service_->HandleDownSlotInternal(kB, 1);
  EXPECT_EQ(fake_->Value(SlotKey(1)), "ready");
  EXPECT_EQ(service_->GetIndexViewVersion(), 3);
  // The only server: the slot goes back to it, last in its list.
  service_->HandleDownSlotInternal(kA, 1);
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {2, 1}}}));
  EXPECT_EQ(service_->GetIndexViewVersion(), 4);
  // With others it goes to the one with the fewest slots.
  View({{kA, {1, 2}}, {kB, {3}}, {kC, {}}}, 3);
  service_->HandleDownSlotInternal(kA, 2);
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1}}, {kB, {3}}, {kC, {2}}}));
}

TEST_F(IndexRegistryTest, SlotReportsAndMissingSlots) {
  View({{kA, {1, 2, 3, 4}}});
  fake_->Set(SlotKey(1), "up");
  fake_->Set(SlotKey(2), "READY");
  const int gets_before = fake_->Requests(OpKind::kGet);
  const int puts_before = fake_->Requests(OpKind::kPut);
  service_->HandleTimedReportSlotStatus(kA, [] {
    std::vector<slotmasterpb::SlotStatus> statuses(4);
    statuses[0].set_slot_sn(1);
    statuses[0].set_state(slotmasterpb::SlotStatus_State_READY);
    statuses[1].set_slot_sn(2);
    statuses[1].set_state(slotmasterpb::SlotStatus_State_READY);
    statuses[2].set_slot_sn(3);
    statuses[2].set_state(slotmasterpb::SlotStatus_State_UNDEFINED);
    statuses[3].set_slot_sn(100);  // not a slot of this cluster
    statuses[3].set_state(slotmasterpb::SlotStatus_State_UP);
    return statuses;
  }());
  // One read each for slots 1 and 2 (UNDEFINED and the foreign slot read nothing); one write, for 1.
  EXPECT_EQ(fake_->Requests(OpKind::kGet) - gets_before, 2);
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts_before, 1);
  EXPECT_EQ(fake_->Value(SlotKey(1)), "ready");
  EXPECT_FALSE(fake_->Value(SlotKey(100)).has_value());
  // Slot 4 was not reported: it is missing; 3 counts as reported.
  EXPECT_TRUE(service_->HasSlotNotFound(4));
  EXPECT_FALSE(service_->HasSlotNotFound(3));

  // A server that is not in the view has no missing slots.
  service_->HandleTimedReportSlotStatus(kB, {});
  Drain();
  EXPECT_FALSE(service_->HasSlotNotFound(1));

  // A slot beyond the count that the view gives the server (an index-server slot handed out after
  // slot servers were added) is its own: its record is written.
  View({{kA, {1, 20}}}, 2);
  service_->HandleTimedReportSlotStatus(kA, [] {
    std::vector<slotmasterpb::SlotStatus> statuses(1);
    statuses[0].set_slot_sn(20);
    statuses[0].set_state(slotmasterpb::SlotStatus_State_UP);
    return statuses;
  }());
  EXPECT_EQ(fake_->Value(SlotKey(20)), "up");
}

TEST_F(IndexRegistryTest, AMissingSlotGoesDownAtTheFirstObservationPastTheWindow) {
  View({{kA, {4}}, {kB, {}}}, 3);
  service_->Queue([this] { service_->HandleSlotNotFound(4, kA); });
  ASSERT_TRUE(service_->HasSlotNotFound(4));
  now_ = 1010;  // exactly 10 s: not yet
  service_->Queue([this] { service_->HandleSlotNotFound(4, kA); });
  Drain();
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {4}}, {kB, {}}}));
  now_ = 1011;
  service_->Queue([this] { service_->HandleSlotNotFound(4, kA); });
  Drain();
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {}}, {kB, {4}}}));
  EXPECT_FALSE(service_->HasSlotNotFound(4));
  EXPECT_EQ(fake_->Value(SlotKey(4)), "down");
}

TEST_F(IndexRegistryTest, SlotStateRecords) {
  std::unordered_map<int, std::string> states;
  common::Error read = service_->GetSlotsStatus(states);
  EXPECT_EQ(read.Code(), -1);
  EXPECT_STREQ(read.Message(), "slot not exist in etcd");
  fake_->Set(SlotKey(2), "up");
  fake_->Set(keys::kSlotStates + std::string("x"), "up");
  read = service_->GetSlotsStatus(states);
  EXPECT_EQ(read.Code(), -1);

  // Three failed writes, then nothing: the record stays.
  fake_->FailKey(OpKind::kPut, SlotKey(2), coord::Error(-3, "no"));
  const int puts = fake_->Requests(OpKind::kPut);
  service_->UpdateSlotState(2, slotmasterpb::SlotStatus_State_DOWN);
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts, 3);
  EXPECT_EQ(fake_->Value(SlotKey(2)), "up");
  service_->UpdateSlotState(3, static_cast<slotmasterpb::SlotStatus_State>(77));
  EXPECT_EQ(fake_->Value(SlotKey(3)), "undefined");
}

TEST_F(IndexRegistryTest, AHeartbeatPassWarnsThenDeclaresFaultEveryPassWhileItKeepsItsSlots) {
  View({{kA, {1}}}, 3);  // kA's clock starts at 1000
  const int puts = fake_->Requests(OpKind::kPut);
  service_->CheckHeartBeatsOnce(1014);  // 14 s: late, not yet fault
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  service_->CheckHeartBeatsOnce(1015);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "fault");
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts, 2);
  // Alone with its slots: every later pass records the fault and marks the slots down again.
  fake_->Set(SlotKey(1), "ready");
  const int after_fault = fake_->Requests(OpKind::kPut);
  service_->CheckHeartBeatsOnce(1016);
  Drain();
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - after_fault, 2);
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1}}}));
  // Another server appears: the next pass moves the slot.
  service_->AddIndexServerToEntireView(kB);
  service_->CheckHeartBeatsOnce(1021);
  Drain();
  EXPECT_EQ(ViewText(Current()), ViewText({{kB, {1}}}));
}

// The process stood still past the election lease: the pass after it sees the server silent beyond
// the TTL and the grace, writes no fault and marks no slot down; confirmed, it restarts the clocks,
// and a silence from then on is judged as always.
TEST_F(IndexRegistryTest, APassAfterAPauseTakesNoFaultDecisionAndRestartsTheClocks) {
  View({{kA, {1}}}, 3);  // kA's clock starts at 1000
  int confirms = 0;
  service_->heartbeat_pause_guard().set_lease_seconds([] { return 6; });
  service_->heartbeat_pause_guard().set_confirm([&] {
    ++confirms;
    return common::Error();
  });
  const int puts = fake_->Requests(OpKind::kPut);
  service_->HeartBeatPass(1001);
  service_->HeartBeatPass(1030);
  Drain();
  EXPECT_EQ(confirms, 1);
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  EXPECT_EQ(fake_->Requests(OpKind::kPut), puts);
  int64_t restarted = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kA, &restarted));
  EXPECT_EQ(restarted, 1030);
  for (int64_t now = 1031; now < 1045; ++now) service_->HeartBeatPass(now);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  service_->HeartBeatPass(1045);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "fault");
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(confirms, 1);
}

// Time this master's RPC loops could not read is no silence of the server's: silent only while they
// were held, it is never judged and its slots stay; from when they read again it is judged as always.
TEST_F(IndexRegistryTest, TimeTheLoopsCouldNotReadIsNoSilence) {
  View({{kA, {1}}}, 3);  // kA's clock starts at 1000
  int64_t held_us = 0;
  service_->heartbeat_pause_guard().set_held_us([&] { return held_us; });
  service_->HeartBeatPass(1000);
  // Twenty seconds held, past the TTL and its grace (15 s).
  for (int64_t now = 1001; now <= 1020; ++now) {
    held_us += 1'000'000;
    service_->HeartBeatPass(now);
  }
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  int64_t clock = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kA, &clock));
  EXPECT_EQ(clock, 1020);
  for (int64_t now = 1021; now < 1035; ++now) service_->HeartBeatPass(now);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  service_->HeartBeatPass(1035);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "fault");
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
}

// A new leader finds the fault on record: the server is in the fault table from the restore, while
// its slots' records still say what it last reported. Its silence marks them down and moves them.
TEST_F(IndexRegistryTest, AFaultFoundByTheRestoreMarksTheSlotsDownWhenTheServerStaysSilent) {
  View({{kA, {1, 2}}, {kB, {}}}, 3);
  fake_->Set(Key(kA), "fault");
  fake_->Set(Key(kB), "normal");
  fake_->Set(SlotKey(1), "ready");
  fake_->Set(SlotKey(2), "ready");
  ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(2000));
  Drain();
  ASSERT_TRUE(service_->InFaultTable(kA));
  slotmasterpb::RegisterResponse registered;
  now_ = 2014;
  service_->Register(&registered, kB);  // kB keeps alive, kA does not
  fake_->Set(Key(kA), "out of date");
  service_->CheckHeartBeatsOnce(2015);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "fault");
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(fake_->Value(SlotKey(2)), "down");
  EXPECT_EQ(ViewText(Current()), ViewText({{kB, {1, 2}}}));
}

TEST_F(IndexRegistryTest, AFailedFaultWriteIsRetriedNextPass) {
  View({{kA, {1}}, {kB, {}}}, 3);
  now_ = 1019;
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kB);  // kB keeps alive, kA does not
  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error(-5, "no"));
  service_->CheckHeartBeatsOnce(1020);
  Drain();
  EXPECT_FALSE(service_->InFaultTable(kA));
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1}}, {kB, {}}}));
  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error());
  service_->CheckHeartBeatsOnce(1021);
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "fault");
  EXPECT_EQ(ViewText(Current()), ViewText({{kB, {1}}}));
}

// A stalled coordinator during a fault pass: the pass writes for two silent servers, one after the
// other, and both writes hang. One call deadline covers the whole pass: once the task clock passes it,
// the first write gives up and the second does not wait at all, so the worker is free again long
// before the pool's watchdog would end the process, and nothing is recorded as fault.
TEST_F(IndexRegistryTest, AFaultPassAgainstAStalledCoordinatorFailsWithinOneDeadline) {
  auto clock = std::make_shared<common::FakeClock>();
  Tessaron* tessaron = Tessaron::GetInstance();
  tessaron->set_task_clock_for_testing(clock);
  std::shared_ptr<void> restore(nullptr, [tessaron](void*) { tessaron->set_task_clock_for_testing(nullptr); });
  ASSERT_GT(tessaron->task_call_budget_ns(), 0);
  View({{kA, {1}}, {kB, {2}}}, 3);
  fake_->HoldNext(OpKind::kPut, 2);
  common::testutil::LogCapture capture;
  service_->CheckHeartBeatsOnce(1015);
  ASSERT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1; }));
  clock->AdvanceNs(tessaron->task_call_budget_ns());
  Drain();
  EXPECT_EQ(fake_->HeldRequests(), 2);
  EXPECT_EQ(capture.Count(std::string("update Index server ") + kA + " fault status to coordinator failed: " +
                          coord::future::kCallDeadlinePassed),
            1);
  EXPECT_EQ(capture.Count(std::string("update Index server ") + kB + " fault status to coordinator failed: " +
                          coord::future::kCallDeadlinePassed),
            1);
  EXPECT_FALSE(service_->InFaultTable(kA));
  EXPECT_FALSE(service_->InFaultTable(kB));
  fake_->ReleaseHeld();
  EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
  EXPECT_EQ(fake_->Value(SlotKey(1)), std::nullopt);
}

// One task of a slot report against a stalled coordinator: the first read hangs until the task's
// deadline passes; the rest of the report is not read at all, and none of the reported slots counts as
// missing.
TEST_F(IndexRegistryTest, ASlotReportAgainstAStalledCoordinatorEndsAtItsDeadline) {
  auto clock = std::make_shared<common::FakeClock>();
  Tessaron* tessaron = Tessaron::GetInstance();
  tessaron->set_task_clock_for_testing(clock);
  std::shared_ptr<void> restore(nullptr, [tessaron](void*) { tessaron->set_task_clock_for_testing(nullptr); });
  View({{kA, {1, 2, 3, 4}}});
  fake_->HoldNext(OpKind::kGet, 4);
  common::testutil::LogCapture capture;
  KeepAlive(kA, {{1, slotmasterpb::SlotStatus_State_DOWN},
                 {2, slotmasterpb::SlotStatus_State_DOWN},
                 {3, slotmasterpb::SlotStatus_State_DOWN},
                 {4, slotmasterpb::SlotStatus_State_DOWN}});
  ASSERT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1; }));
  clock->AdvanceNs(tessaron->task_call_budget_ns());
  Drain();
  EXPECT_EQ(fake_->HeldRequests(), 1);
  EXPECT_EQ(capture.Count("slot report cut short at slot 2"), 1);
  fake_->ReleaseHeld();
  for (int slot : {1, 2, 3, 4}) EXPECT_FALSE(service_->HasSlotNotFound(slot)) << slot;
}

// A write that keeps failing is retried after a pause, unless the pause would outlast the task's
// coordinator deadline: the worker's watchdog counts the sleep, and every call after it would fail.
TEST_F(IndexRegistryTest, AStateWriteIsNotRetriedPastTheTaskDeadline) {
  IndexServerRegisterService::Options options;
  options.state_retry_pause = std::chrono::seconds(120);
  Make(options);
  auto clock = std::make_shared<common::FakeClock>();
  Tessaron* tessaron = Tessaron::GetInstance();
  tessaron->set_task_clock_for_testing(clock);
  std::shared_ptr<void> restore(nullptr, [tessaron](void*) { tessaron->set_task_clock_for_testing(nullptr); });
  ASSERT_LT(tessaron->task_call_budget_ns(), std::chrono::nanoseconds(options.state_retry_pause).count());
  fake_->FailKey(OpKind::kPut, SlotKey(2), coord::Error(-3, "no"));
  const int puts = fake_->Requests(OpKind::kPut);
  service_->Queue([this] { service_->UpdateSlotState(2, slotmasterpb::SlotStatus_State_DOWN); });
  Drain();
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts, 1);
}

// A registered index server's keep-alive over the wire, as a hostile host would send it: a report is
// folded to one entry per slot and kept to the slots the view gives the sender, so neither its size
// nor the slots it names decide the work or the records it causes.
TEST_F(IndexRegistryTest, AKeepAliveSpeaksOnlyForTheSendersOwnSlotsOncePerSlot) {
  fake_->Set(Key(kA), "normal");
  ServeRegistration({{kA, {1}}, {kB, {2}}});
  View({{kA, {1}}, {kB, {2}}});
  struct Case {
    const char* name;
    int slot;
    int entries;
    int reads;
    int writes;
    std::string record;  // of `slot` afterwards
  };
  const Case cases[] = {
      {"its own slot, many times", 1, 10000, 1, 1, "down"},
      {"another server's slot", 2, 10000, 0, 0, "ready"},
      {"a slot the cluster does not have", 99999, 100000, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Set(SlotKey(1), "ready");
    fake_->Set(SlotKey(2), "ready");
    common::testutil::LogCapture capture;
    slotmasterpb::KeepAliveRequest request;
    request.set_role(slotmasterpb::index_server);
    proto::HostFromText(kA, request.mutable_host());
    for (int i = 0; i < c.entries; ++i) {
      slotmasterpb::SlotStatus* status = request.add_server_slot_status();
      status->set_slot_sn(c.slot);
      status->set_state(slotmasterpb::SlotStatus_State_DOWN);
    }
    const int gets = fake_->Requests(OpKind::kGet);
    const int puts = fake_->Requests(OpKind::kPut);
    slotmasterpb::KeepAliveResponse response;
    const std::optional<std::string> failed =
        CallFrom(&slotmasterpb::RegisterService_Stub::KeepAlive, "127.0.0.2", request, &response);
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(response.header().err().code(), 0);
    Drain();
    EXPECT_EQ(fake_->Requests(OpKind::kGet) - gets, c.reads);
    EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts, c.writes);
    EXPECT_EQ(fake_->Value(SlotKey(c.slot)).value_or(""), c.record);
    EXPECT_EQ(capture.Count("slot states for slots the view does not give it, ignored."), c.reads == 0 ? 1 : 0);
  }
}

// A server's keep-alives share one pending slot report, which carries the newest of their reports: a
// server calling at full speed would otherwise queue a report task per call on the registry's one
// worker, ahead of every other server's work.
TEST_F(IndexRegistryTest, KeepAlivesOfAServerShareOnePendingSlotReport) {
  fake_->Set(Key(kA), "normal");
  fake_->Set(Key(kB), "normal");
  View({{kA, {1}}, {kB, {2}}});
  fake_->Set(SlotKey(1), "ready");
  fake_->Set(SlotKey(2), "ready");
  const slotmasterpb::SlotStatus_State states[] = {slotmasterpb::SlotStatus_State_UP,
                                                   slotmasterpb::SlotStatus_State_DOWN};
  const int puts = fake_->Requests(OpKind::kPut);
  {
    WorkerHold hold(service_.get());
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(KeepAlive(kA, {{1, states[i % 2]}}).header().err().code(), 0);
      EXPECT_EQ(KeepAlive(kB, {{2, states[(i + 1) % 2]}}).header().err().code(), 0);
    }
    EXPECT_EQ(service_->QueuedTasks(), 3);  // the hold and one report per server
  }
  Drain();
  // Each server's last report (kA: DOWN, kB: UP) is what was written, once.
  EXPECT_EQ(fake_->Value(SlotKey(1)), "down");
  EXPECT_EQ(fake_->Value(SlotKey(2)), "up");
  EXPECT_EQ(fake_->Requests(OpKind::kPut) - puts, 2);
  // Once it has run, the next keep-alive reports again.
  KeepAlive(kA, {{1, slotmasterpb::SlotStatus_State_READY}});
  Drain();
  EXPECT_EQ(fake_->Value(SlotKey(1)), "ready");
}

// An index server calling at full speed cannot flood the log, also with the lines its calls write on
// the registry's worker: each passes at most kRequestLogLines times per window on each thread, and the
// lines that pass carry the limiter's marker.
TEST_F(IndexRegistryTest, LinesOfRepeatedCallsAreRateLimited) {
  // Recorded fault, so that a Register has something to write.
  fake_->Set(Key(kA), "fault");
  ServeRegistration({{kA, {1}}, {kB, {2}}});
  View({{kA, {1}}, {kB, {2}}});
  auto repeat = [this](auto method, auto request, auto response) {
    request.set_role(slotmasterpb::index_server);
    proto::HostFromText(kA, request.mutable_host());
    return [this, method, request, response]() mutable {
      for (uint64_t i = 0; i < testutil::kFloodCalls; ++i) {
        ASSERT_FALSE(CallFrom(method, "127.0.0.2", request, &response));
      }
      Drain();
    };
  };
  struct Case {
    const char* line;
    std::function<void()> flood;
    coord::Error put;  // of every write of kA's record during the flood
  };
  const Case cases[] = {
      {" register it to tessaron failed, Error: code=-9",
       repeat(&slotmasterpb::RegisterService_Stub::Register, slotmasterpb::RegisterRequest(),
              slotmasterpb::RegisterResponse()),
       coord::Error(-9, "no write")},
      {"Now indexserver:127.0.0.2:9070 Unregister",
       repeat(&slotmasterpb::RegisterService_Stub::Unregister, slotmasterpb::UnregisterRequest(),
              slotmasterpb::UnregisterResponse()),
       coord::Error()},
      // The first case's calls took every write of the window: the clock stands still.
      {"refused, it registered 5 times in 10 seconds",
       repeat(&slotmasterpb::RegisterService_Stub::Register, slotmasterpb::RegisterRequest(),
              slotmasterpb::RegisterResponse()),
       coord::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_->FailKey(OpKind::kPut, Key(kA), c.put);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.flood), "");
  }
}

// A server registers again and again (every start, every retry of its client): a Register that finds
// the record saying "normal", as this leader wrote or listed it, writes nothing and answers as before;
// one that changes the record writes it once, and the calls after it nothing.
// A host that repeats a server's departure, while its "out" is being written and after, writes what
// one departure writes. The first call's write is held, then fails: the calls meanwhile hear that
// failure; the next one writes.
TEST_F(IndexRegistryTest, RepeatedUnregistersWriteWhatOneDepartureWrites) {
  std::map<int, int64_t> revisions;  // by calls beside the held one
  for (const int calls : {1, 601}) {
    SCOPED_TRACE(std::to_string(calls) + " calls beside the held one");
    fake_->Erase(Key(kA));
    Make(IndexServerRegisterService::Options());
    slotmasterpb::RegisterResponse registered;
    service_->Register(&registered, kA);
    ASSERT_EQ(registered.header().err().code(), 0);
    Drain();
    const int64_t revision = fake_->revision();
    fake_->HoldNext(OpKind::kPut, 1);
    // The first call's thread waits in its write.
    std::future<slotmasterpb::UnregisterResponse> first = std::async(std::launch::async, [this] { return Left(kA); });
    ASSERT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1; }));
    std::vector<std::future<slotmasterpb::UnregisterResponse>> meanwhile;
    for (int call = 0; call < calls / 2; ++call) meanwhile.push_back(Leave(kA));
    fake_->ReleaseHeld();
    EXPECT_EQ(first.get().header().err().code(), -1);
    for (std::future<slotmasterpb::UnregisterResponse>& answer : meanwhile) {
      EXPECT_EQ(answer.get().header().err().code(), -1);
    }
    for (int call = calls / 2; call < calls; ++call) {
      const slotmasterpb::UnregisterResponse left = Left(kA);
      EXPECT_EQ(left.header().err().code(), 0) << left.header().err().msg();
    }
    Drain();
    EXPECT_EQ(fake_->Value(Key(kA)), std::nullopt);
    revisions[calls] = fake_->revision() - revision;
  }
  EXPECT_GT(revisions[1], 0);
  EXPECT_EQ(revisions[601], revisions[1]);
}

// An Unregister that comes over the registration service while the same server's "out" is being
// written is that departure: its reply waits for the write's outcome and carries it, and it writes
// nothing. Answered 0 at once, its caller would take a departure that failed for done.
TEST_F(IndexRegistryTest, AnUnregisterWhileTheDepartureIsWrittenGetsItsOutcome) {
  ServeRegistration({{kA, {1}}});
  struct Case {
    const char* name;
    const char* address;
    bool lands;          // the held write takes effect when released; else it fails
    int32_t code;        // of both calls
    const char* record;  // the server's record once both are answered
  };
  const Case cases[] = {
      {"the write fails", kA, false, -1, "normal"},
      {"the write lands", kB, true, 0, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slotmasterpb::RegisterResponse registered;
    service_->Register(&registered, c.address);
    ASSERT_EQ(registered.header().err().code(), 0);
    Drain();
    WorkerHold hold(service_.get());  // the departure's handling waits: what is written is the departure
    const int64_t revision = fake_->revision();
    if (c.lands) {
      fake_->HoldThenApplyNextPuts(1);
    } else {
      fake_->HoldNext(OpKind::kPut, 1);
    }
    common::testutil::LogCapture capture;
    slotmasterpb::UnregisterResponse first;
    slotmasterpb::UnregisterResponse again;
    std::atomic<bool> answered{false};
    std::thread leaving([&] { first = UnregisterOverRpc(c.address); });
    EXPECT_TRUE(Eventually([&] { return fake_->HeldRequests() == 1; }));
    std::thread repeating([&] {
      again = UnregisterOverRpc(c.address);
      answered = true;
    });
    EXPECT_TRUE(Eventually(
        [&] { return answered.load() || capture.Count("while its departure is written: answered with it") == 1; }));
    EXPECT_FALSE(answered.load()) << "answered " << again.header().err().code() << " before the write's outcome";
    fake_->ReleaseHeld();
    leaving.join();
    repeating.join();
    EXPECT_EQ(first.header().err().code(), c.code);
    EXPECT_EQ(again.header().err().code(), c.code);
    EXPECT_EQ(again.header().err().msg(), first.header().err().msg());
    EXPECT_EQ(fake_->Value(Key(c.address)), c.record);
    EXPECT_EQ(fake_->revision() - revision, c.lands ? 1 : 0);
  }
}

TEST_F(IndexRegistryTest, RegistersThatChangeNothingWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;  // of kA's record and the tables
    int64_t writes;               // of 300 Registers
  };
  auto registered = [this] {
    slotmasterpb::RegisterResponse answer;
    service_->Register(&answer, kA);
    ASSERT_EQ(answer.header().err().code(), 0);
  };
  auto listed = [this](const char* word) {
    fake_->Set(Key(kA), word);
    ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(now_));
  };
  const Case cases[] = {
      {"never registered", [] {}, 1},
      {"registered by this leader", registered, 0},
      {"listed normal by the restore", [&] { listed("normal"); }, 0},
      {"listed fault by the restore", [&] { listed("fault"); }, 1},
      {"listed out by the restore", [&] { listed("out"); }, 1},
      {"declared fault by this leader",
       [&] {
         registered();
         service_->CheckHeartBeatsOnce(now_ + 12 + 3);
         Drain();
         ASSERT_EQ(fake_->Value(Key(kA)), "fault");
       },
       1},
      {"its last write failed",
       [this] {
         fake_->FailKey(OpKind::kPut, Key(kA), coord::Error(-9, "no write"));
         slotmasterpb::RegisterResponse answer;
         service_->Register(&answer, kA);
         ASSERT_EQ(answer.header().err().code(), -9);
         fake_->FailKey(OpKind::kPut, Key(kA), coord::Error());
       },
       1},
      {"written by this leader, then changed by another and listed so",
       [&] {
         registered();
         listed("out");
       },
       1},
      {"written by this leader, then listed as it wrote it",
       [&] {
         registered();
         ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(now_));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Erase(Key(kA));
    Make(IndexServerRegisterService::Options());
    c.setup();
    Drain();
    const int64_t revision = fake_->revision();
    const int puts = fake_->Requests(OpKind::kPut);
    for (int call = 0; call < 300; ++call) {
      slotmasterpb::RegisterResponse answer;
      service_->Register(&answer, kA);
      ASSERT_EQ(answer.header().err().code(), 0) << call << ": " << answer.header().err().msg();
    }
    Drain();
    EXPECT_EQ(fake_->revision(), revision + c.writes);
    EXPECT_EQ(fake_->Requests(OpKind::kPut), puts + c.writes);
    EXPECT_EQ(fake_->Value(Key(kA)), "normal");
    EXPECT_FALSE(service_->InFaultTable(kA));
    int64_t time = 0;
    ASSERT_TRUE(service_->HeartbeatTime(kA, &time));
    EXPECT_EQ(time, now_.load());
  }
}

// Registers that write (here each one, its put failing) are bounded per address: the limit's calls
// in one window are made, the next is refused 2004 and changes nothing, another address of the host is
// not counted against it, and the next window allows as many again.
TEST_F(IndexRegistryTest, RegisterWritesAreBoundedPerAddress) {
  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error(-9, "no write"));
  const std::string neighbour = "127.0.0.2:9071";
  auto call = [this](const std::string& address) {
    slotmasterpb::RegisterResponse answer;
    service_->Register(&answer, address);
    return answer.header().err();
  };
  const int64_t start = now_;
  for (uint32_t i = 0; i < IndexServerRegisterService::kRegisterWritesPerWindow; ++i) {
    now_ = start + i;  // within the window
    EXPECT_EQ(call(kA).code(), -9) << i;
  }
  const int64_t last = now_;
  const int puts = fake_->Requests(OpKind::kPut);
  now_ = start + IndexServerRegisterService::kRegisterWindowS - 1;
  const slotmasterpb::Error refused = call(kA);
  EXPECT_EQ(refused.code(), 2004);
  EXPECT_EQ(refused.msg(), "index server 127.0.0.2:9070 registers more than 5 times in 10 seconds");
  EXPECT_EQ(fake_->Requests(OpKind::kPut), puts);
  int64_t time = 0;
  ASSERT_TRUE(service_->HeartbeatTime(kA, &time));
  EXPECT_EQ(time, last);
  EXPECT_EQ(call(neighbour).code(), 0);

  now_ = start + IndexServerRegisterService::kRegisterWindowS;
  fake_->FailKey(OpKind::kPut, Key(kA), coord::Error());
  EXPECT_EQ(call(kA).code(), 0);
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");
}

TEST_F(IndexRegistryTest, AHostRegistersAtMostTheConfiguredNumberOfServers) {
  configs_.qz_max_index_servers_per_host = 2;
  const std::string first = "127.0.0.2:9070";
  const std::string second = "127.0.0.2:9071";
  const std::string third = "127.0.0.2:9072";
  struct Case {
    std::string address;
    int32_t code;
  };
  // At the limit and one past it; a known address and another host are not counted against it.
  for (const Case& c : {Case{first, 0}, Case{second, 0}, Case{third, 13203}, Case{first, 0},
                        Case{"127.0.0.3:9072", 0}}) {
    slotmasterpb::RegisterResponse registered;
    service_->Register(&registered, c.address);
    EXPECT_EQ(registered.header().err().code(), c.code) << c.address;
    EXPECT_EQ(fake_->Value(Key(c.address)).has_value(), c.code == 0) << c.address;
  }
  int64_t time = 0;
  EXPECT_FALSE(service_->HeartbeatTime(third, &time));

  // A server that leaves gives its place back, and its record goes once its slots have moved.
  ASSERT_EQ(Left(second).header().err().code(), 0);
  Drain();
  EXPECT_EQ(fake_->Value(Key(second)), std::nullopt);
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, third);
  EXPECT_EQ(registered.header().err().code(), 0);
}

TEST_F(IndexRegistryTest, ALeftRecordIsKeptWhenTheServerRegisteredAgain) {
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kA);
  // The registration lands before the queued unregister handling runs.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ASSERT_TRUE(service_->Queue([released] { released.wait(); }));
  ASSERT_EQ(Left(kA).header().err().code(), 0);
  fake_->Set(Key(kA), "normal");
  release->set_value();
  Drain();
  EXPECT_EQ(fake_->Value(Key(kA)), "normal");
}

// Unregister undoes what the registry knows of a server: in a table or the view, or by its record,
// with one queued handling however often it is called meanwhile. An address it knows nothing of is
// answered 0 with no write and nothing queued.
TEST_F(IndexRegistryTest, UnregisterWritesOutOnlyForAServerTheRegistryKnows) {
  struct Case {
    const char* name;
    std::function<void(const std::string& address)> setup;
    int32_t code;
    bool writes;  // "out", and the unregister handling queued
  };
  const Case cases[] = {
      {"never registered", nullptr, 0, false},
      {"registered",
       [this](const std::string& address) {
         slotmasterpb::RegisterResponse registered;
         service_->Register(&registered, address);
         ASSERT_EQ(registered.header().err().code(), 0);
       },
       0, true},
      {"in the view", [this](const std::string& address) { View({{address, {}}}); }, 0, true},
      {"recorded fault, in no table", [this](const std::string& address) { fake_->Set(Key(address), "fault"); },
       0, true},
      {"recorded out, its removal pending", [this](const std::string& address) { fake_->Set(Key(address), "out"); },
       0, true},
      {"its record unreadable",
       [this](const std::string& address) {
         fake_->FailKey(OpKind::kGet, Key(address), coord::Error(-7, "injected"));
       },
       -7, false},
  };
  int port = 9100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(IndexServerRegisterService::Options());
    const std::string address = "127.0.0.2:" + std::to_string(++port);
    if (c.setup) c.setup(address);
    Drain();
    const std::optional<std::string> record = fake_->Value(Key(address));
    const int64_t revision = fake_->revision();
    const int64_t version = service_->GetIndexViewVersion();
    WorkerHold hold(service_.get());
    // Repeated while the first one's handling waits: they share it.
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(Left(address).header().err().code(), c.code);
    }
    EXPECT_EQ(fake_->Value(Key(address)), c.writes ? std::optional<std::string>("out") : record);
    EXPECT_EQ(service_->QueuedTasks(), c.writes ? 2 : 1);
    hold.Release();
    Drain();
    if (!c.writes) {
      EXPECT_EQ(fake_->revision(), revision);
      EXPECT_EQ(service_->GetIndexViewVersion(), version);
    }
  }
}

// Unregisters claiming ports that never registered, from many source addresses, leave the coordinator,
// the view and the worker's queue as they were: each would otherwise leave a record "out" and a view
// rewrite behind, and a backlog ahead of the real servers' work.
TEST_F(IndexRegistryTest, UnregistersOfPortsNeverRegisteredLeaveNothing) {
  fake_->Set(Key(kA), "normal");
  ServeRegistration({{kA, {1}}});
  Drain();
  const std::vector<std::string> keys = fake_->Keys();
  const int64_t revision = fake_->revision();
  const int64_t version = service_->GetIndexViewVersion();
  const size_t heartbeats = service_->heartbeat_table_size();
  WorkerHold hold(service_.get());
  for (int host = 0; host < 8; ++host) {
    const std::string ip = "127.0.1." + std::to_string(10 + host);
    for (int i = 0; i < 16; ++i) {
      slotmasterpb::UnregisterRequest request;
      request.set_role(slotmasterpb::index_server);
      proto::HostFromText(ip + ":" + std::to_string(20000 + host * 16 + i), request.mutable_host());
      slotmasterpb::UnregisterResponse response;
      const std::optional<std::string> failed =
          CallFrom(&slotmasterpb::RegisterService_Stub::Unregister, ip, request, &response);
      ASSERT_FALSE(failed.has_value()) << *failed;
      EXPECT_EQ(response.header().err().code(), 0);
    }
  }
  EXPECT_EQ(service_->QueuedTasks(), 1);  // the hold alone
  hold.Release();
  Drain();
  EXPECT_EQ(fake_->Keys(), keys);
  EXPECT_EQ(fake_->revision(), revision);
  EXPECT_EQ(service_->GetIndexViewVersion(), version);
  EXPECT_EQ(service_->heartbeat_table_size(), heartbeats);
}

// A registered server's stream openings share one pending allocation, which serves the newest stream;
// an allocation that leaves the view as stored writes nothing. Opened without limit, each would
// otherwise queue a task that rewrites the unchanged view.
TEST_F(IndexRegistryTest, StreamOpeningsShareOnePendingAllocationAndWriteNothingUnchanged) {
  fake_->Set(Key(kA), "normal");
  fake_->Set(Key(kB), "normal");
  ServeRegistration({{kA, {1}}});
  Drain();
  std::unique_ptr<rpc::Channel> from_a = ChannelFrom("127.0.0.2");
  std::unique_ptr<rpc::Channel> from_b = ChannelFrom("127.0.0.3");
  ASSERT_TRUE(from_a && from_b);
  struct Case {
    const char* name;
    rpc::Channel* channel;
    const char* address;
    int64_t writes;  // of the view, once the openings' work has run
    size_t commands;  // sent on the newest stream (the others get none)
  };
  // kA holds slot 1 in the stored view; kB is registered and not in the view until its first opening.
  const Case cases[] = {
      {"the view's owner", from_a.get(), kA, 0, 1},
      {"a newcomer", from_b.get(), kB, 1, 0},
      {"the newcomer again", from_b.get(), kB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t revision = fake_->revision();
    const int64_t version = service_->GetIndexViewVersion();
    std::vector<std::unique_ptr<ExchangeEnd>> ends;
    {
      WorkerHold hold(service_.get());
      for (int i = 0; i < 64; ++i) {
        ends.push_back(std::make_unique<ExchangeEnd>());
        ASSERT_EQ(ends.back()->Open(c.channel, c.address), 0);
      }
      EXPECT_EQ(service_->QueuedTasks(), 2);  // the hold and one allocation
    }
    Drain();
    EXPECT_EQ(fake_->revision(), revision + c.writes);
    EXPECT_EQ(service_->GetIndexViewVersion(), version + c.writes);
    if (c.commands != 0) {
      EXPECT_TRUE(Eventually([&] { return ends.back()->received.load() == c.commands; }));
    }
    // Commands of one connection arrive in order: any for an older stream would be here by now.
    size_t older = 0;
    for (size_t i = 0; i + 1 < ends.size(); ++i) older += ends[i]->received.load();
    EXPECT_EQ(older, 0u);
    for (auto& end : ends) end->Close();
  }
  EXPECT_EQ(ViewText(Current()), ViewText({{kA, {1}}, {kB, {}}}));
}

// A leader lists the registration records when it takes leadership and rebuilds its tables from them
// later, on the worker: a registration this leader answered in between is newer than the listing, and
// the server must not hear 13208 "not registered" when it opens its stream next.
TEST_F(IndexRegistryTest, ARestoreNeverUndoesARegistrationThisLeaderAnswered) {
  struct Case {
    const char* name;
    const char* listed;  // kA's record in the listing (null: none)
    // The restore runs between the registration's table entry and its answer, not after the answer.
    bool restore_before_answer;
  };
  const Case cases[] = {
      {"registered after the listing", nullptr, false},
      {"registered after a listing that has it fault", "fault", false},
      {"the restore runs while its record is written", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(IndexServerRegisterService::Options());
    fake_->Erase(Key(kA));
    fake_->Set(Key(kB), "normal");
    if (c.listed != nullptr) fake_->Set(Key(kA), c.listed);
    WorkerHold hold(service_.get());
    ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(now_));
    if (c.restore_before_answer) {
      // Its write is applied but its answer lost: the settling read of the key is where the restore runs.
      fake_->ApplyThenFailNext(OpKind::kPut, 1, coord::Error(11907, "outcome unknown"));
      fake_->SetRangeHook([&](const coord::Op& request, coord::RangeResult*) {
        if (request.Key().string() != Key(kA)) return;
        hold.Release();
        ASSERT_TRUE(service_->Drain(milliseconds(60000)));
      });
    }
    slotmasterpb::RegisterResponse registered;
    service_->Register(&registered, kA);
    ASSERT_EQ(registered.header().err().code(), 0) << registered.header().err().msg();
    fake_->SetRangeHook(nullptr);
    hold.Release();
    Drain();
    int64_t time = 0;
    EXPECT_TRUE(service_->HeartbeatTime(kA, &time));
    EXPECT_FALSE(service_->InFaultTable(kA));
    EXPECT_TRUE(service_->HeartbeatTime(kB, &time));
  }
  // Once the restore has run, the next one rebuilds from its own listing as before.
  fake_->Erase(Key(kA));
  ASSERT_TRUE(service_->RestoreIndexServerHeartBeatInfo(now_));
  Drain();
  int64_t time = 0;
  EXPECT_FALSE(service_->HeartbeatTime(kA, &time));
}

TEST_F(IndexRegistryTest, APassQueuesOneTaskAndNoneWhileTheLastIsPending) {
  std::vector<SlotServerSlots> view;
  for (int i = 0; i < 300; ++i) view.push_back({"127.0.2." + std::to_string(i % 250) + ":" + std::to_string(9070 + i / 250), {}});
  View(view, 2);  // every clock starts at 1000
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ASSERT_TRUE(service_->Queue([released] { released.wait(); }));
  common::testutil::LogCapture capture;
  // The one pass that ran warns of each silent server in a line of its own, as far as the call site's
  // limit lets them through (peers register as many as they like), and names the first of them in one
  // summary line that counts the rest; the skipped passes warn of none.
  EXPECT_EQ(testutil::RateLimitedFlood("Index server 127.0.2.",
                                       [this] {
                                         for (int64_t now = 1020; now < 1023; ++now) {
                                           service_->CheckHeartBeatsOnce(now);
                                         }
                                       }),
            "");
  EXPECT_EQ(service_->QueuedTasks(), 2);
  const std::regex warned(R"(Index server 127\.0\.2\.\d+:\d+ lose heartbeat:12000 ms\.$)");
  const std::vector<std::string> messages = capture.Messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [&warned](const std::string& m) { return std::regex_search(m, warned); }));
  EXPECT_EQ(capture.Count("300 index server(s) lose heartbeat:12000 ms.: 127.0.2."), 1);
  EXPECT_EQ(capture.Count(" and " + std::to_string(300 - kLoggedNames) + " more"), 1);
  release->set_value();
  Drain();
  for (const SlotServerSlots& entry : view) EXPECT_TRUE(service_->InFaultTable(entry.address)) << entry.address;
  EXPECT_EQ(capture.Count("300 index server(s) handled as fault this pass: 127.0.2."), 1);
  // Once the pass has run, the next one is queued again.
  const int puts = fake_->Requests(OpKind::kPut);
  slotmasterpb::RegisterResponse registered;
  service_->Register(&registered, kB);  // its clock starts at 1000
  ASSERT_EQ(registered.header().err().code(), 0);
  service_->CheckHeartBeatsOnce(1040);
  Drain();
  EXPECT_TRUE(service_->InFaultTable(kB));
  EXPECT_GT(fake_->Requests(OpKind::kPut), puts);
}

TEST_F(IndexRegistryTest, StopAndJoinEndTheThread) {
  // Joining a thread never started only sets the stop; a start after a stop runs again.
  service_->HeartBeatCheckJoin();
  std::atomic<int> passes{0};
  IndexServerRegisterService::Options options;
  options.pass_period = milliseconds(10);
  Make(options);
  service_->set_leading([&passes] {
    ++passes;
    return false;
  });
  service_->HeartBeatCheckStop();
  service_->HeartBeatCheckStart();
  EXPECT_TRUE(Eventually([&] { return passes.load() >= 3; }));
  service_->HeartBeatCheckJoin();
  const int seen = passes.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(passes.load(), seen);
}

// ---- the load check ----

// An index server's discovery service answering from a script.
class ShardDiscovery : public indexserverpb::ShardDiscoveryService {
 public:
  void GetShardStatus(google::protobuf::RpcController*, const indexserverpb::ShardStatusRequest* request,
                      indexserverpb::ShardStatusResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    ++calls;
    response->mutable_header()->mutable_err()->set_code(code);
    for (int32_t shard : request->shard_id()) {
      if (known.count(shard) == 0) continue;
      indexserverpb::ShardStatus* status = response->add_shard_status();
      status->set_shard_id(shard);
      status->set_status(indexserverpb::ShardStatus_Status_DOWN);
    }
  }
  std::atomic<int> calls{0};
  std::set<int> known;
  int32_t code = 0;
};

// A raw TCP peer on `ip`: `behaviour` runs on every accepted connection's socket.
class RawPeer {
 public:
  RawPeer(const std::string& ip, std::function<void(int)> behaviour) : behaviour_(std::move(behaviour)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = ip + ":" + std::to_string(ntohs(addr.sin_port));
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        conns_.push_back(conn);
        behaviour_(conn);
      }
    });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int conn : conns_) close(conn);
  }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
  std::function<void(int)> behaviour_;
  std::vector<int> conns_;
  std::thread thread_;
};

class LoadCheckTest : public IndexRegistryTest {
 protected:
  void SetUp() override {
    IndexRegistryTest::SetUp();
    // A healthy peer's answer may take long on a loaded machine: only the refusing peers below need
    // a call that ends on its own.
    Make(Patient());
    ASSERT_EQ(peer_.AddService(&discovery_, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
    ASSERT_EQ(peer_.Start("127.0.0.2:0", nullptr), 0);
    address_ = rpc::endpoint2str(peer_.listen_address());
  }
  void TearDown() override {
    peer_.Stop();
    peer_.Join();
    IndexRegistryTest::TearDown();
  }
  static IndexServerRegisterService::Options Patient() {
    IndexServerRegisterService::Options options;
    options.load_check_timeout_ms = 300000;
    return options;
  }
  // Calls of the load check that have ended, answered or failed.
  int Ended() { return capture_.Count(" shards status from ") + capture_.Count("can't get shard status"); }
  // One pass. The pass itself never waits for a peer, so the worker is free at once; then, when the
  // pass made a call (`calls`), until that call has ended.
  void Pass(bool calls = true) {
    const int ended = Ended();
    service_->Queue([this] { service_->CheckSlotsLoaded(); });
    Drain();
    if (calls) {
      ASSERT_TRUE(Eventually([&] { return Ended() > ended; }, std::chrono::seconds(120)));
    }
    Drain();
  }
  // The slots of `slots` marked missing reach `count`: an answer's missing slots are queued to the
  // worker right after the answer is logged.
  bool MissingReach(const std::vector<int>& slots, int count) {
    return Eventually([&] {
      Drain();
      return Missing(slots) == count;
    });
  }
  int Missing(const std::vector<int>& slots) {
    int count = 0;
    for (int slot : slots) count += service_->HasSlotNotFound(slot) ? 1 : 0;
    return count;
  }

  common::testutil::LogCapture capture_;
  ShardDiscovery discovery_;
  rpc::Server peer_;
  std::string address_;
};

TEST_F(LoadCheckTest, AnswersDecideWhichSlotsAreMissing) {
  View({{address_, {1, 2, 3}}});
  struct Case {
    const char* name;
    std::set<int> known;
    int32_t code;
    int missing;
  };
  for (const Case& c : {Case{"every slot listed", {1, 2, 3}, 0, 0}, Case{"code 5", {}, 5, 0},
                        Case{"none listed", {}, 0, 3}}) {
    SCOPED_TRACE(c.name);
    for (int slot : {1, 2, 3}) fake_->Set(SlotKey(slot), "up");
    discovery_.known = c.known;
    discovery_.code = c.code;
    const int calls = discovery_.calls.load();
    const int refused = capture_.Count("can't get shard status. err: ");
    Pass();
    EXPECT_EQ(discovery_.calls.load(), calls + 1);
    EXPECT_TRUE(MissingReach({1, 2, 3}, c.missing)) << Missing({1, 2, 3});
    const std::vector<std::string> messages = capture_.Messages();
    EXPECT_EQ(capture_.Count("can't get shard status. err: "), refused + (c.code != 0 ? 1 : 0));
    if (c.code != 0) {
      // The line ends with the code: nothing is appended to it.
      const std::string line = "can't get shard status. err: " + std::to_string(c.code);
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&line](const std::string& m) {
        return m.size() >= line.size() && m.compare(m.size() - line.size(), line.size(), line) == 0;
      }));
    }
  }
  // Every slot ready: no call, and the records go.
  for (int slot : {1, 2, 3}) fake_->Set(SlotKey(slot), "ready");
  const int calls = discovery_.calls.load();
  Pass(false);
  EXPECT_EQ(discovery_.calls.load(), calls);
  EXPECT_EQ(Missing({1, 2, 3}), 0);
}

TEST_F(LoadCheckTest, OnlyDownAndUpInLowerCaseAreAsked) {
  View({{address_, {1, 2, 3, 4}}});
  fake_->Set(SlotKey(1), "down");
  fake_->Set(SlotKey(2), "UP");
  fake_->Set(SlotKey(3), "up");
  // Slot 4 has no record: neither asked nor cleared.
  Pass();
  EXPECT_EQ(discovery_.calls.load(), 1);
  EXPECT_TRUE(MissingReach({1, 2, 3, 4}, 2)) << Missing({1, 2, 3, 4});
  EXPECT_TRUE(service_->HasSlotNotFound(1));
  EXPECT_TRUE(service_->HasSlotNotFound(3));
}

TEST_F(LoadCheckTest, ASlotWithoutStateIsReportedOnceUntilAStateAppears) {
  common::testutil::LogCapture capture;
  View({{address_, {4}}});
  Pass(false);
  Pass(false);
  EXPECT_EQ(capture.Count("Slot:4 status not found"), 1);
  fake_->Set(SlotKey(4), "ready");
  Pass(false);
  ASSERT_TRUE(fake_->kv()->Delete(ToBytes(SlotKey(4)), {}).Get().error.Ok());
  Pass(false);
  EXPECT_EQ(capture.Count("Slot:4 status not found"), 2);
  EXPECT_EQ(discovery_.calls.load(), 0);
}

TEST_F(LoadCheckTest, PeersThatAnswerGarbageOrNothingMarkNothing) {
  struct Case {
    const char* name;
    std::function<void(int)> behaviour;
  };
  const Case cases[] = {
      {"garbage", [](int fd) { (void)!write(fd, "HTTP/1.1 200 OK\r\n\r\nnot a frame at all", 36); }},
      {"a header that lies", [](int fd) {
         const unsigned char frame[12] = {'P', 'R', 'P', 'C', 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 4};
         (void)!write(fd, frame, sizeof(frame));
       }},
      {"reset", [](int fd) { shutdown(fd, SHUT_RDWR); }},
      {"never answers", [](int) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int ended = Ended();
    {
      RawPeer raw("127.0.0.3", c.behaviour);
      // The call's time-out is far longer than Drain's: the worker is free again only because the
      // pass never waits for the peer.
      Make(Patient());
      View({{raw.address(), {5}}});
      fake_->Set(SlotKey(5), "down");
      Pass(false);
    }
    // The peer is gone and its connections closed: the call has failed, if its peer had not ended it.
    ASSERT_TRUE(Eventually([&] { return Ended() > ended; }, std::chrono::seconds(120)));
    Drain();
    EXPECT_EQ(Missing({5}), 0);
  }
  // A view entry that is no endpoint (stored, it reads 0.0.0.0:0) marks nothing.
  View({{"not-an-address", {5}}});
  Pass(false);
  EXPECT_EQ(Missing({5}), 0);
  // A failed call is logged with its code alone.
  const std::regex failed_call(R"(can't get shard status\. err: 0$)");
  int failed_calls = 0;
  for (const std::string& m : capture_.Messages()) {
    if (m.find("can't get shard status") == std::string::npos) continue;
    ++failed_calls;
    EXPECT_TRUE(std::regex_search(m, failed_call)) << m;
  }
  EXPECT_GE(failed_calls, 1);
}

TEST_F(IndexRegistryTest, RoleFiveExchangeWithoutSlotStatusIsRefusedBeforeAnyStream) {
  ServeRegistration({});
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(slotmasterpb::index_server);
  slotmasterpb::ExchangeSlotsResponse response;
  const std::optional<std::string> failed =
      CallFrom(&slotmasterpb::RegisterService_Stub::ExchangeSlots, "127.0.0.2", request, &response);
  ASSERT_FALSE(failed.has_value()) << *failed;
  EXPECT_EQ(response.header().err().code(), 13203);
  EXPECT_EQ(registration_->stream_handler_count(), 0u);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
