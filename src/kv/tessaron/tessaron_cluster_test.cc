// The cluster query service over this runtime's RPC, against the in-memory coordinator: pool ids and
// the pool version with their refusals, the leader query before the election exists, and the space
// configuration: the leader guard, the caller's table by role and port, the check of the caller's
// claimed address (peers connect from their own loopback addresses) and the space lookups' errors.
#include "kv/tessaron/tessaron_cluster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/registry_testutil.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

using OpKind = testutil::FakeCoordinator::OpKind;
namespace coord = common::coordinator;

// Each test talks to a real service instance over RPC, while the in-memory coordinator fake_
// supplies what it reads. Tests write keys into fake_, make this process the leader where the
// guard requires it, and then compare the reply and, in some tests, the log.
class ClusterServiceTest : public testutil::RegistryOverFakeTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since fake_ is handed to the service on the next line. The
    // client in turn is installed before Serve, because handlers read the pointer without a lock.
    RegistryOverFakeTest::SetUp();
    service_.set_client(fake_);
    Serve(&service_);
  }

  slotmasterpb::QueryPoolInfoResponse QueryPoolInfo() {
    slotmasterpb::QueryPoolInfoRequest request;
    proto::HostFromText("127.0.0.2:9050", request.mutable_host());
    slotmasterpb::QueryPoolInfoResponse response;
    Call(&slotmasterpb::QZClusterService_Stub::QueryPoolInfo, "127.0.0.2", request, &response);
    return response;
  }

  // `from` is the address the connection is made from and `host` the one claimed in the request.
  // They are separate so that a test can let them disagree.
  slotmasterpb::GetSpaceConfigResponse GetSpaceConfig(const std::string& from, const std::string& host,
                                                      slotmasterpb::RequestRole role) {
    slotmasterpb::GetSpaceConfigRequest request;
    proto::HostFromText(host, request.mutable_host());
    request.set_role(role);
    slotmasterpb::GetSpaceConfigResponse response;
    Call(&slotmasterpb::QZClusterService_Stub::GetSpaceConfig, from, request, &response);
    return response;
  }

  // The request and response types follow from the stub method, so one helper serves all three
  // calls. It returns void because ASSERT_FALSE needs that; after a failed assertion the caller
  // goes on with an unfilled response.
  template <typename Request, typename Response>
  void Call(void (slotmasterpb::QZClusterService_Stub::*method)(google::protobuf::RpcController*,
                                                                const Request*, Response*,
                                                                google::protobuf::Closure*),
            const std::string& from, const Request& request, Response* response) {
    // Only a failure of the call itself shows up here. A refusal by the service is a successful
    // call and must be looked for in header.err.
    const std::optional<std::string> failed = CallFrom(method, from, request, response);
    ASSERT_FALSE(failed.has_value()) << *failed;
  }

  // Space 1 with slot server 127.0.0.2:9050 and GC server 127.0.0.3:9060; space 2 has a view holding
  // 127.0.0.5:9050 but no configuration.
  SpaceConfig SeedSpaces() {
    // Tests that lead call this before BecomeLeader, since a new leader restores its spaces from
    // the coordinator.
    SlotViewData view;
    view.version = 1;
    view.servers.push_back(ServerSlots{ServerStatus{ServerAddress("127.0.0.2:9050")}, {1, 2, 3}});
    const SpaceConfig config = StoreSpaceOne(view);
    MasterDB db(fake_);
    SlotViewData orphan;
    orphan.version = 1;
    orphan.servers.push_back(ServerSlots{ServerStatus{ServerAddress("127.0.0.5:9050")}, {9}});
    EXPECT_TRUE(db.WriteSpaceSlotView(2, orphan).Ok());
    fake_->Set(std::string(keys::kSpaceGcServers) + "1/127.0.0.3:9060", "in");
    return config;
  }

  QZClusterServiceImpl service_;
};

// Pool 5 is written before pool 4, so the newest revision sits on the key that sorts first. A
// version taken from the last key in order, or from the highest id, would fail the test.
TEST_F(ClusterServiceTest, PoolInfoAnswersTheIdsAndTheLargestDataPoolRevision) {
  fake_->Set(keys::kMetaPoolId, "3");
  fake_->Set(std::string(keys::kDataPools) + "5", "5");
  fake_->Set(std::string(keys::kDataPools) + "4", "4");
  // Read directly after pool 4 is stored, so it is that key's modification revision; the write
  // below moves the coordinator's revision on.
  const int64_t pool_4_revision = fake_->revision();
  // In ASCII '0' comes right after '/', so this key is the first one beyond a prefix that ends in
  // '/'. A range that included its end would read a value that is not a number and turn the reply
  // into 13207.
  fake_->Set("/tarn/qz/data_pool0", "past the prefix");
  // Answered alike by every master: this one does not lead.
  const slotmasterpb::QueryPoolInfoResponse response = QueryPoolInfo();
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_EQ(response.meta_pool_id(), 3);
  // The ids come in key order, 4 then 5, although they were written the other way round.
  EXPECT_EQ(std::vector<int32_t>(response.data_pool_id().begin(), response.data_pool_id().end()),
            (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(response.pool_version(), pool_4_revision);
  // The method has no leader guard, so a master that does not lead answers fully and names nobody
  // else.
  EXPECT_FALSE(response.header().has_new_leader());
}

TEST_F(ClusterServiceTest, PoolInfoRefusals) {
  struct Case {
    const char* name;
    const char* meta;  // null: no key
    const char* data;  // null: no key
    int32_t code;
    const char* msg;
    int32_t meta_pool_id;
    const char* log;  // "severity|" and the line's text
  };
  // `log` is "severity|text".
  auto lines = [](common::testutil::LogCapture& logs, const std::string& log) {
    // The part before the bar is the severity and the rest the text: "error|abc" is split at index
    // 5 into "error" and "abc". The check thus fails when the right line is logged at the wrong
    // level.
    const size_t bar = log.find('|');
    return testutil::LinesAt(logs, log.substr(0, bar), log.substr(bar + 1));
  };
  // The cases keep a c_str() pointer into this string, so it must stay unchanged and outlive them.
  const std::string exception = "error|127.0.0.2:9050 get pool info from coordinator exception: ";
  // The expected meta_pool_id shows how far the handler got: 3 where the metadata read succeeded
  // and the data pools failed, 0 where the metadata read itself failed. 4294967296 is 2^32; cut
  // down to 32 bits it would become 0 and pass for a valid id, so the row proves that the range is
  // checked.
  const Case cases[] = {
      {"no meta pool", nullptr, "4", 13223, "No meta pool in coordinator.", 0,
       "warning|slotserver:127.0.0.2:9050query pool info, but no META pool info in coordnator"},
      {"no data pool", "3", nullptr, 13223, "No date pool in coordinator.", 3,
       "warning|slotserver:127.0.0.2:9050query pool info, but no DATA pool info in coordnator"},
      {"meta pool of letters", "abc", "4", 13207, "tessaron get data from coodinator exception.", 0,
       exception.c_str()},
      {"data pool of letters", "3", "x4", 13207, "tessaron get data from coodinator exception.", 3,
       exception.c_str()},
      {"meta pool past 32 bits", "4294967296", "4", 13207, "tessaron get data from coodinator exception.", 0,
       exception.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null in a case means that the key is absent, which holds only if the keys of the previous
    // case are gone.
    for (const std::string& key : fake_->Keys()) fake_->kv()->Delete(ToBytes(key), {}).Get();
    if (c.meta != nullptr) fake_->Set(keys::kMetaPoolId, c.meta);
    if (c.data != nullptr) fake_->Set(std::string(keys::kDataPools) + "4", c.data);
    // Made anew for each case and after the keys are stored, so the counts below belong to this
    // one call.
    common::testutil::LogCapture logs;
    const slotmasterpb::QueryPoolInfoResponse response = QueryPoolInfo();
    EXPECT_EQ(response.header().err().code(), c.code);
    EXPECT_EQ(response.header().err().msg(), c.msg);
    EXPECT_EQ(response.meta_pool_id(), c.meta_pool_id);
    EXPECT_EQ(response.pool_version(), 0);
    EXPECT_EQ(lines(logs, c.log), 1);
    // An absent key or a bad value has its own log line; the line for a read that the coordinator
    // failed must not appear beside it.
    EXPECT_EQ(logs.Count("failed, Error: code="), 0);
  }

  // The last case left a metadata value that cannot be parsed. Both keys are made valid again, so
  // that the failures below come from the reads alone.
  fake_->Set(keys::kMetaPoolId, "3");
  fake_->Set(std::string(keys::kDataPools) + "4", "4");
  {
    common::testutil::LogCapture logs;
    // One broken read is enough, as the metadata pool is read first and its failure ends the call.
    // A read that ends in an exception is reported like a bad value: 13207 in the reply, the
    // exception's text only in the log.
    fake_->BreakNext(OpKind::kGet, 1);
    EXPECT_EQ(QueryPoolInfo().header().err().code(), 13207);
    EXPECT_EQ(lines(logs, exception + "Broken promise"), 1);
  }
  // Here the coordinator answers with an error of its own, and its code 14 and message reach the
  // caller untranslated. The failure is tied to the data pool keys, so the metadata id 3 has
  // already been stored in the reply.
  fake_->FailKey(OpKind::kGet, keys::kDataPools, coord::Error(14, "unavailable"));
  const slotmasterpb::QueryPoolInfoResponse response = QueryPoolInfo();
  EXPECT_EQ(response.header().err().code(), 14);
  EXPECT_EQ(response.header().err().msg(), "unavailable");
  EXPECT_EQ(response.meta_pool_id(), 3);
}

// The fixture sets no election, so the handler takes its null branch. The reply must say 13213,
// not the not-leader code that the handler builds internally for this case.
TEST_F(ClusterServiceTest, LeaderQueryBeforeTheElectionExists) {
  slotmasterpb::QueryLeaderRequest request;
  slotmasterpb::QueryLeaderResponse response;
  Call(&slotmasterpb::QZClusterService_Stub::QueryLeader, "127.0.0.2", request, &response);
  EXPECT_EQ(response.header().err().code(), 13213);
  EXPECT_EQ(response.header().err().msg(), "tessaron not finish init, please wait..");
  ASSERT_TRUE(response.has_qz_leader());
  EXPECT_EQ(response.qz_leader().addr(), 0u);
  EXPECT_EQ(response.qz_leader().port(), 0);
}

TEST_F(ClusterServiceTest, FollowerRefusesSpaceConfigNamingTheLastObservedLeader) {
  // The spaces exist, so the refusal can only come from the leader guard and not from a failed
  // lookup.
  SeedSpaces();
  slotmasterpb::GetSpaceConfigResponse response =
      GetSpaceConfig("127.0.0.2", "127.0.0.2:9050", slotmasterpb::slot_server);
  EXPECT_EQ(response.header().err().code(), 13212);
  EXPECT_EQ(response.header().err().msg(), "this tessaron is not leader, please contact leader tessaron.");
  // Before any leader has been observed the field is present but holds address 0, so a caller must
  // check the address and not just the field's presence.
  ASSERT_TRUE(response.header().has_new_leader());
  EXPECT_EQ(response.header().new_leader().addr(), 0u);
  EXPECT_FALSE(response.has_space_conf());

  // Stands in for an observation by the election. This process still does not lead, so the second
  // call is refused as well, now with a leader to go to.
  Tessaron::GetInstance()->SetLeaderValue("10.0.0.7:9010");
  response = GetSpaceConfig("127.0.0.2", "127.0.0.2:9050", slotmasterpb::slot_server);
  EXPECT_EQ(response.header().err().code(), 13212);
  const uint32_t addr = response.header().new_leader().addr();
  const unsigned char* octets = reinterpret_cast<const unsigned char*>(&addr);
  EXPECT_EQ(std::vector<int>(octets, octets + 4), (std::vector<int>{10, 0, 0, 7}));
  EXPECT_EQ(response.header().new_leader().port(), 9010);
}

TEST_F(ClusterServiceTest, LeaderAnswersEachCallerFromItsTable) {
  // The configuration is converted the way the handler does it, which lets the replies be compared
  // byte for byte.
  const slotmasterpb::SpaceConfig space_1 = ToProtobuf(SeedSpaces());
  BecomeLeader();
  // A role that is neither slot_server nor index_server, so the port decides: 9050 leads to the
  // slot server table, 9060 to the GC server table.
  constexpr auto kUnset = static_cast<slotmasterpb::RequestRole>(0);
  struct Case {
    const char* name;
    const char* from;
    const char* host;
    slotmasterpb::RequestRole role;
    int32_t code;
    const char* msg;
  };
  const Case cases[] = {
      {"slot server by role", "127.0.0.2", "127.0.0.2:9050", slotmasterpb::slot_server, 0, ""},
      {"slot server by its port", "127.0.0.2", "127.0.0.2:9050", kUnset, 0, ""},
      {"GC server by role 6", "127.0.0.3", "127.0.0.3:9060", slotmasterpb::gc_server, 0, ""},
      {"GC server by role 5", "127.0.0.3", "127.0.0.3:9060", slotmasterpb::index_server, 0, ""},
      {"GC server by its port", "127.0.0.3", "127.0.0.3:9060", kUnset, 0, ""},
      {"role 5 on port 9050 is looked up as a GC server", "127.0.0.2", "127.0.0.2:9050",
       slotmasterpb::index_server, 13248, "gcserver not added to any space"},
      {"role 6 on port 9050 is looked up as a slot server", "127.0.0.2", "127.0.0.2:9050", slotmasterpb::gc_server,
       0, ""},
      {"role 6 outside every space", "127.0.0.1", "127.0.0.1:9060", slotmasterpb::gc_server, 13248,
       "gcserver not added to any space"},
      {"slot server outside every space", "127.0.0.4", "127.0.0.4:9050", slotmasterpb::slot_server, 13248,
       "slotserver not added to any space"},
      {"a GC server asking as a slot server", "127.0.0.3", "127.0.0.3:9060", slotmasterpb::slot_server, 13248,
       "slotserver not added to any space"},
      {"a space without configuration", "127.0.0.5", "127.0.0.5:9050", slotmasterpb::slot_server, -13242,
       "space not found"},
      {"an address that is not the caller's", "127.0.0.2", "10.9.9.9:9050", slotmasterpb::slot_server, 13203,
       "host 10.9.9.9:9050 does not match the caller's address 127.0.0.2"},
      {"another member's address", "127.0.0.4", "127.0.0.2:9050", slotmasterpb::slot_server, 13203,
       "host 127.0.0.2:9050 does not match the caller's address 127.0.0.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const slotmasterpb::GetSpaceConfigResponse response = GetSpaceConfig(c.from, c.host, c.role);
    EXPECT_EQ(response.header().err().code(), c.code);
    EXPECT_EQ(response.header().err().msg(), c.msg);
    EXPECT_FALSE(response.header().has_new_leader());
    if (c.code == 0) {
      // Serialized bytes cover every field at once, so a field added to the configuration is
      // compared without touching the test.
      EXPECT_EQ(response.space_conf().SerializeAsString(), space_1.SerializeAsString());
    } else {
      EXPECT_FALSE(response.has_space_conf());
    }
  }
}

// A server calling at full speed cannot flood the log: each line a call writes passes at most
// kRequestLogLines times per window on each handler thread, and the lines that pass carry the
// limiter's marker.
TEST_F(ClusterServiceTest, LinesOfRepeatedCallsAreRateLimited) {
  // The four floods need different states: the pool line is written only when both pool reads
  // succeed, the finish line needs a member of space 1, and the failure line needs space 2 without
  // its configuration. Leading is required as well, or the GetSpaceConfig calls would end at the
  // guard.
  SeedSpaces();
  fake_->Set(keys::kMetaPoolId, "3");
  fake_->Set(std::string(keys::kDataPools) + "4", "4");
  BecomeLeader();
  const std::vector<testutil::Flood> cases = {
      {" query pool info, pool version:", testutil::Repeated([this] { QueryPoolInfo(); })},
      {" finish GetSpaceConfig",
       testutil::Repeated([this] { GetSpaceConfig("127.0.0.2", "127.0.0.2:9050", slotmasterpb::slot_server); })},
      {"slotserver(ip:port):127.0.0.4:9050 Not added to any space!",
       testutil::Repeated([this] { GetSpaceConfig("127.0.0.4", "127.0.0.4:9050", slotmasterpb::slot_server); })},
      {" get space conf failed, err msg:",
       testutil::Repeated([this] { GetSpaceConfig("127.0.0.5", "127.0.0.5:9050", slotmasterpb::slot_server); })},
  };
  for (const testutil::Flood& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testutil::RateLimitedFlood(c.line, c.calls), "");
  }
}

TEST_F(ClusterServiceTest, PeerAddressCheckCanBeSwitchedOff) {
  SeedSpaces();
  BecomeLeader();
  const std::string path = ::testing::TempDir() + "cluster_service_test.conf";
  {
    // The inner block closes the stream, so the text is in the file before Init reads it.
    std::ofstream conf(path);
    conf << "[tessaron]\nqz_check_peer_address = false\n";
  }
  // The configuration is one object for the whole process, so the changed value would carry over
  // to later tests if the end of this test did not set it back.
  MasterConfig* config = MasterConfig::GetInstance();
  ASSERT_TRUE(config->Init("tessaron", &path).Ok());
  std::remove(path.c_str());
  slotmasterpb::GetSpaceConfigResponse response =
      GetSpaceConfig("127.0.0.4", "127.0.0.2:9050", slotmasterpb::slot_server);
  EXPECT_EQ(response.header().err().code(), 0);
  EXPECT_TRUE(response.has_space_conf());
  // The console cannot switch the check (it is refused while the master runs): set as a restart would.
  {
    // Handler threads may read the configuration meanwhile, so the change is made under the
    // exclusive lock. The block releases it before the next call; a handler wanting the same lock
    // would otherwise wait for this thread, which is itself waiting for the reply.
    std::unique_lock<std::shared_mutex> guard(config->lock());
    config->configs()->qz_check_peer_address = true;
  }
  // The same request as before is now refused, so the earlier success was due to the switch alone.
  response = GetSpaceConfig("127.0.0.4", "127.0.0.2:9050", slotmasterpb::slot_server);
  EXPECT_EQ(response.header().err().code(), 13203);
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
