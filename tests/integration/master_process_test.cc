// Real `tessaron` processes against a real etcd seeded by qz_seeder (64 slots, slot server 127.0.0.1,
// pools "3 4,5"): the version line, failed start-ups, what one master writes and keeps across a
// restart, the pool query, three masters with one leader, fail-over after kill -9 with the entity locks
// gone, orderly stops, the console of a leader and a standby, a leader that loses etcd, and simulated
// peers asking for their space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/localcli_segment.h"
#include "errno.pb.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/proto/master_reply.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "slotmasterrpc.pb.h"
#include "tests/integration/master_process_testutil.h"
#include "tests/sim/slot_server_sim.h"

namespace quarn {
namespace tarn {
namespace integration {
namespace {

namespace keys = kv::qz::keys;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class MasterProcessTest : public MasterClusterTest {};

// The tests of the name "tessaron", a master's alone on the machine: ctest runs them one at a time, by
// this fixture's name (RESOURCE_LOCK, tests/integration/CMakeLists.txt), so a test that needs the name
// belongs here.
class LoneMasterNameTest : public MasterClusterTest {};

bool Contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST_F(MasterProcessTest, VersionLineBeforeAnythingIsRead) {
  const std::regex line("tessaron version: [0-9]+\\.[0-9]+\\.[0-9]+ \\(([0-9a-f]{40}|unknown)\\) \n");
  for (const char* arg : {"-v", "--version"}) {
    SCOPED_TRACE(arg);
    const ToolRun run = RunTool(TESSARON_PATH, {arg}, {"TARN_CONF=" + dir_ + "/missing.conf"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, line)) << run.out;
  }
  // Among other arguments it is no version request: the master starts, and its missing file fails it.
  const ToolRun run = RunTool(TESSARON_PATH, {"--version", "--conf=" + dir_ + "/missing.conf"});
  EXPECT_NE(run.status, 0);
  EXPECT_FALSE(Contains(run.out, "tessaron version:")) << run.out;
}

TEST_F(MasterProcessTest, FailedStartUpsExitNonZero) {
  struct Case {
    const char* name;
    const char* slot_num;  // null: not seeded
    std::vector<std::string> extra;
    const char* logged;
  };
  const Case cases[] = {
      {"no slot count", nullptr, {}, "Please init slot num para before starting Tessaron!"},
      {"a slot count that is no number", "abc", {}, "the value of /tarn/qz/all_slot_num is not a number"},
      {"a coordinator without elections", "64", {"qz_db_type = tarn"}, "qz_db_type tarn is not supported"},
      {"no data-network address among the masters",
       "64",
       {"data_network_addr = 10.9.9.9"},
       "local ip is not find"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->kv()->Delete(kv::qz::ToBytes("/tarn/"), {common::coordinator::OpOption::WithPrefix()}).Get();
    if (c.slot_num != nullptr) Put(keys::kAllSlotNum, c.slot_num);
    Put(std::string(keys::kInitSlotServers) + "127.0.0.1", "in");
    const int port = FreePort();
    MasterProcess* master = StartMaster(port, {port}, c.extra);
    const std::optional<int> status = master->WaitExit(seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(Contains(master->Logs(), c.logged)) << master->Logs();
    EXPECT_TRUE(Contains(master->Logs(), "tessaron: start-up failed with status")) << master->Logs();
  }

  // The master's port is taken: nothing starts.
  Put(keys::kAllSlotNum, "64");
  const int taken = FreePort();
  rpc::Server holder;
  ASSERT_EQ(holder.Start("127.0.0.1:" + std::to_string(taken), nullptr), 0);
  MasterProcess* master = StartMaster(taken, {taken});
  const std::optional<int> status = master->WaitExit(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(
      Contains(master->Logs(), "tessaron server 127.0.0.1:" + std::to_string(taken) + " start failed"));
  EXPECT_TRUE(GetPrefix(keys::kLeaderStatus).empty());
  holder.Stop();
  holder.Join();

  // A configuration file named on the command line that does not exist.
  const ToolRun run = RunTool(TESSARON_PATH, {"--conf=" + dir_ + "/missing.conf"});
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(Contains(run.err, dir_ + "/missing.conf")) << run.err;
}

TEST_F(LoneMasterNameTest, OneMasterWritesItsStateAndKeepsTheViewAcrossARestart) {
  if (const std::string held = HoldLoneMasterName(); !held.empty()) GTEST_SKIP() << held;
  Seed();
  const int port = FreePort();
  MasterProcess* master = StartMaster(port, {port});
  ASSERT_EQ(WaitForLeader({master}, seconds(20)), master->address()) << master->Logs();

  const std::optional<std::string> view_bytes = Get(keys::kIndexServerView);
  ASSERT_TRUE(view_bytes.has_value());
  slotmasterpb::SlotSlotServerViewPb view;
  ASSERT_TRUE(view.ParseFromString(*view_bytes));
  EXPECT_EQ(view.view_version(), 1);
  ASSERT_EQ(view.slotservers_slots_size(), 1);
  EXPECT_EQ(kv::proto::HostToText(view.slotservers_slots(0).host()), "127.0.0.1:9070");
  EXPECT_EQ(std::vector<int>(view.slotservers_slots(0).slot_sn().begin(),
                             view.slotservers_slots(0).slot_sn().end()),
            std::vector<int>{1});
  EXPECT_EQ(Get(keys::kViewVersion), "0");
  const std::vector<common::coordinator::KeyValue> status = GetPrefix(keys::kLeaderStatus);
  ASSERT_EQ(status.size(), 1u);
  const std::string lease = status[0].key.string().substr(std::string(keys::kLeaderStatus).size());
  EXPECT_TRUE(std::regex_match(lease, std::regex("[1-9][0-9]*"))) << lease;
  EXPECT_EQ(std::stoll(lease), status[0].lease);
  EXPECT_EQ(status[0].value.string(), master->address());

  int64_t data_pool_revision = 0;
  for (const auto& pair : GetPrefix(keys::kDataPools)) {
    data_pool_revision = std::max(data_pool_revision, pair.mod_revision);
  }
  const slotmasterpb::QueryPoolInfoResponse pools = QueryPoolInfo(*master);
  EXPECT_EQ(pools.header().err().code(), 0) << pools.header().err().msg();
  EXPECT_EQ(pools.meta_pool_id(), 3);
  EXPECT_EQ(std::vector<int>(pools.data_pool_id().begin(), pools.data_pool_id().end()),
            (std::vector<int>{4, 5}));
  EXPECT_EQ(pools.pool_version(), data_pool_revision);

  // Alone on its host, on any port, it takes its local commands as "tessaron".
  const ToolRun level = RunTool(TARN_CLI_PATH, {"tessaron", "log", "--get_level"});
  EXPECT_EQ(level.status, 0) << level.err;
  EXPECT_EQ(level.out, "info\n");
  const ToolRun tasks = RunTool(TARN_CLI_PATH, {"tessaron", "expand", "--query"});
  EXPECT_EQ(tasks.status, 0) << tasks.err;
  EXPECT_EQ(tasks.out.rfind("Query expand tasks success, get 0 tasks:\n", 0), 0u) << tasks.out;

  // The discovery service answers on the leader; GCService is not served.
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(master->address(), nullptr), 0);
  {
    slotmasterpb::DiscoveryService_Stub stub(&channel);
    rpc::Controller cntl;
    slotmasterpb::GetSingleSlotViewRequest request;
    slotmasterpb::GetSingleSlotViewResponse response;
    stub.GetSingleSlotView(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(response.header().err().code(), 0) << response.header().err().msg();
    EXPECT_TRUE(response.has_slotserver());
  }
  {
    slotmasterpb::GCService_Stub stub(&channel);
    rpc::Controller cntl;
    slotmasterpb::StartSpaceGCRequest request;
    slotmasterpb::StartSpaceGCResponse response;
    stub.StartSpaceGC(&cntl, &request, &response, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), rpc::ENOMETHOD) << cntl.ErrorText();
  }

  master->Signal(SIGTERM);
  ASSERT_EQ(master->WaitExit(seconds(5)), 0);
  MasterProcess* again = StartMaster(port, {port});
  ASSERT_EQ(WaitForLeader({again}, seconds(20)), again->address()) << again->Logs();
  EXPECT_EQ(Get(keys::kIndexServerView), view_bytes);
}

TEST_F(MasterProcessTest, ThreeMastersOneLeaderFailOverAndOrderlyStops) {
  Seed();
  const std::vector<int> ports = {FreePort(), FreePort(), FreePort()};
  std::vector<MasterProcess*> masters;
  for (int port : ports) masters.push_back(StartMaster(port, ports));
  const std::string leader = WaitForLeader(masters, seconds(30));
  ASSERT_FALSE(leader.empty());
  EXPECT_EQ(GetPrefix(keys::kLeaderStatus).size(), 3u);

  MasterProcess* old_leader = nullptr;
  std::vector<MasterProcess*> others;
  for (MasterProcess* master : masters) {
    if (master->address() == leader) {
      old_leader = master;
    } else {
      others.push_back(master);
    }
  }
  ASSERT_NE(old_leader, nullptr);
  for (MasterProcess* follower : others) {
    const slotmasterpb::GetSpaceConfigResponse refused =
        GetSpaceConfig(*follower, "127.0.0.1", "127.0.0.1:9050", slotmasterpb::slot_server);
    EXPECT_EQ(refused.header().err().code(), 13212);
    EXPECT_EQ(refused.header().err().msg(), "this tessaron is not leader, please contact leader tessaron.");
    EXPECT_EQ(kv::proto::HostToText(refused.header().new_leader()), leader);
    EXPECT_FALSE(refused.has_space_conf());
  }

  Put(std::string(keys::kEntityLock) + "3/entity-a", "held");
  Put(std::string(keys::kEntityLock) + "3/entity-b", "held");
  const auto killed = Clock::now();
  old_leader->Signal(SIGKILL);
  ASSERT_TRUE(old_leader->WaitExit(seconds(5)).has_value());
  // Another master leads once it answers for itself: the guard no longer refuses.
  std::string new_leader;
  while (Clock::now() - killed < seconds(11) && new_leader.empty()) {
    for (MasterProcess* master : others) {
      const slotmasterpb::GetSpaceConfigResponse answer =
          GetSpaceConfig(*master, "127.0.0.1", "127.0.0.1:9050", slotmasterpb::slot_server);
      if (answer.header().err().code() == 13248) new_leader = master->address();
    }
    if (new_leader.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_FALSE(new_leader.empty()) << "no master leads 11 s after the leader was killed";
  EXPECT_NE(new_leader, leader);
  EXPECT_TRUE(GetPrefix(keys::kEntityLock).empty());
  EXPECT_EQ(WaitForLeader(others, seconds(5)), new_leader);

  // SIGTERM: leader and standby stop in order.
  for (MasterProcess* master : others) master->Signal(SIGTERM);
  for (MasterProcess* master : others) {
    SCOPED_TRACE(master->address() == new_leader ? "leader" : "standby");
    EXPECT_EQ(master->WaitExit(seconds(5)), 0);
    EXPECT_TRUE(Contains(master->Logs(), "tessaron stopped.")) << master->Logs();
  }
}

TEST_F(MasterProcessTest, ConsoleOfALeaderAndAStandby) {
  Seed();
  const std::vector<int> ports = {FreePort(), FreePort()};
  std::vector<MasterProcess*> masters;
  for (int port : ports) masters.push_back(StartMaster(port, ports));
  const std::string leader = WaitForLeader(masters, seconds(30));
  ASSERT_FALSE(leader.empty());
  MasterProcess* lead = masters[0]->address() == leader ? masters[0] : masters[1];
  MasterProcess* standby = lead == masters[0] ? masters[1] : masters[0];
  ASSERT_TRUE(WaitUntilLeads(*lead, seconds(20))) << lead->Logs();
  auto console = [](const MasterProcess& master, const std::vector<std::string>& words) {
    std::vector<std::string> args = {master.address()};
    args.insert(args.end(), words.begin(), words.end());
    const ToolRun run = RunTool(TARN_SIM_CONSOLE_PATH, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  // Asked first, the standby names the leader, which the tool asks next and says so.
  const ToolRun followed = RunTool(TARN_SIM_CONSOLE_PATH, {standby->address() + "," + lead->address(), "status"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.err, "tarn_sim_console: " + standby->address() + " does not lead; leader: " + leader +
                              "\ntarn_sim_console: answered by " + leader + "\n");
  EXPECT_TRUE(Contains(followed.out, leader)) << followed.out;
  // A master that cannot be reached is passed over; the standby alone leads the tool to the leader too.
  const ToolRun passed_over = RunTool(TARN_SIM_CONSOLE_PATH, {"127.0.0.1:1," + standby->address(), "perf", "dump"});
  EXPECT_EQ(passed_over.status, 0) << passed_over.err;
  EXPECT_EQ(passed_over.out, "get perf stat info failed,has no perf data.\n");
  EXPECT_TRUE(Contains(passed_over.err, "answered by " + leader)) << passed_over.err;
  // What the process object hands the console: the performance store, the GC starter, and the local
  // command receiver of its own port.
  EXPECT_EQ(console(*lead, {"perf", "dump"}), "get perf stat info failed,has no perf data.\n");
  EXPECT_EQ(console(*lead, {"gc", "view", "get", "--format=json"}), "{\"gcservers\":[]}\n");
  EXPECT_EQ(console(*lead, {"log", "--set_level=info"}), "log level set to info\n");
  EXPECT_EQ(console(*lead, {"log", "--get_level"}), "info\n");
  const std::string status = console(*lead, {"status", "--format=json"});
  EXPECT_TRUE(Contains(status, "{\"address\":\"" + leader + "\",\"role\":\"leader\",\"status\":\"normal\"}"))
      << status;
}

// Local commands sent beside it hold up neither its exit nor anyone else's: neither those to "tessaron",
// the name of a master alone on the machine (which this one is not), nor its own, which wait on the
// paused etcd until the master stops.
TEST_F(MasterProcessTest, LeaderThatLosesEtcdPastItsLeaseExitsOne) {
  Seed();
  const int port = FreePort();
  MasterProcess* master = StartMaster(port, {port}, {"qz_keep_lease_for_election = 2"});
  ASSERT_TRUE(WaitUntilLeads(*master, seconds(20))) << master->Logs();
  QueryLoop queries({"tessaron", master->module()});
  ASSERT_TRUE(Eventually([&] { return queries.sent() >= 2; }, seconds(20)));
  etcd_->Pause();
  const std::optional<int> status = master->WaitExit(seconds(10));
  etcd_->Resume();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string logs = master->Logs();
  EXPECT_TRUE(Contains(logs, "tessaron keep leader lease Error: code=11904")) << logs;
  EXPECT_TRUE(Contains(logs, ", need exit and restart to choose leader")) << logs;
  EXPECT_TRUE(Contains(logs, "tessaron stopped.")) << logs;
}

// Two masters alone on the host, both "tessaron" (as two tests or two checkouts may start them): the
// second leaves the first's queue alone and says why it serves no local commands; the first still
// answers its own, also once the second has stopped.
TEST_F(LoneMasterNameTest, ASecondLoneMasterLeavesTheFirstOnesLocalCommandsAlone) {
  if (const std::string held = HoldLoneMasterName(); !held.empty()) GTEST_SKIP() << held;
  Seed();
  const int first_port = FreePort();
  MasterProcess* first = StartMaster(first_port, {first_port});
  ASSERT_EQ(first->module(), "tessaron");
  ASSERT_TRUE(Eventually([] { return LocalCommand("tessaron", {"log", "--get_level"}) == "0:info"; }, seconds(20)))
      << first->Logs();
  const std::string queue = common::cli::QueueFilePath("tarnlocalcli-tessaron");
  struct stat before;
  ASSERT_EQ(stat(queue.c_str(), &before), 0);

  const int second_port = FreePort();
  MasterProcess* second = StartMaster(second_port, {second_port});
  ASSERT_EQ(second->module(), "tessaron");
  const std::string why = "tessaron local command queue tarnlocalcli-tessaron not started: ";
  EXPECT_TRUE(Eventually([&] { return Contains(second->Logs(), why); }, seconds(20))) << second->Logs();
  EXPECT_TRUE(Contains(second->Logs(), "tarnlocalcli-tessaron is held by a running process")) << second->Logs();
  struct stat during;
  ASSERT_EQ(stat(queue.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino);
  EXPECT_EQ(LocalCommand("tessaron", {"log", "--get_level"}), "0:info");

  second->Signal(SIGTERM);
  EXPECT_EQ(second->WaitExit(seconds(5)), 0);
  EXPECT_EQ(LocalCommand("tessaron", {"log", "--get_level"}), "0:info");
  struct stat after;
  ASSERT_EQ(stat(queue.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  first->Signal(SIGTERM);
  // How soon a stopped master exits is AStopEndsALocalCommandThatWaitsOnAPausedEtcd's; here, that it
  // exits cleanly and takes its queue with it (beside another suite, the exit took more than 5 s once).
  EXPECT_EQ(first->WaitExit(seconds(15)), 0);
  EXPECT_NE(stat(queue.c_str(), &after), 0);
  EXPECT_NE(stat(common::cli::QueueLockPath("tarnlocalcli-tessaron").c_str(), &after), 0);
}

// Whoever outside the suite holds the name makes a test of it skip at once, saying who, and takes
// nothing from it: a local cluster under the lock (which it may keep for hours), or one started without
// it, whose first master holds the queue name. This process plays each holder through a file
// description of its own (flock locks conflict between descriptions, also of one process).
TEST_F(LoneMasterNameTest, AHolderFromOutsideTheSuiteMakesATestOfTheNameSkipAtOnce) {
  const int port = FreePort();
  {
    SCOPED_TRACE("the local cluster's lock");
    const int holder = open(kLocalClusterLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0) << kLocalClusterLock << ": " << strerror(errno);
    if (flock(holder, LOCK_EX | LOCK_NB) != 0) {
      close(holder);
      GTEST_SKIP() << kLocalClusterLock << " is held from outside the suite already";
    }
    const auto asked = Clock::now();
    const std::string why = HoldLoneMasterName();
    const auto took_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
    close(holder);
    EXPECT_TRUE(Contains(why, std::string(kLocalClusterLock) + " is held")) << why;
    // It used to wait up to a minute for the lock, a test of the suite for another through it.
    EXPECT_LT(took_ms, 5000);
    EXPECT_EQ(MasterList({port}).size(), 2u) << "a lone master would be \"tessaron\" without the lock";
  }
  {
    SCOPED_TRACE("the queue name");
    std::unique_ptr<common::cli::Queue> holder;
    const common::Error made = common::cli::CreateOwnQueue(common::cli::LocalCliName("tessaron"), &holder);
    if (!made.Ok()) GTEST_SKIP() << "the queue name is held from outside the suite already: " << made;
    const auto asked = Clock::now();
    const std::string why = HoldLoneMasterName();
    const auto took_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
    EXPECT_TRUE(Contains(why, "tarnlocalcli-tessaron is held by a running process")) << why;
    EXPECT_LT(took_ms, 5000);
    EXPECT_EQ(MasterList({port}).size(), 2u) << "a lone master would be \"tessaron\" beside the name's holder";
  }
  // With both free again, it takes the name.
  EXPECT_EQ(HoldLoneMasterName(), "");
  EXPECT_EQ(MasterList({port}).size(), 1u);
}

// A master stopped while a local command waits on a paused etcd does not wait for the coordinator's
// call time-out: it exits at once, and the command's sender gets the failure answer.
TEST_F(MasterProcessTest, AStopEndsALocalCommandThatWaitsOnAPausedEtcd) {
  Seed();
  const int port = FreePort();
  MasterProcess* master = StartMaster(port, {port});
  ASSERT_TRUE(Eventually([&] { return LocalCommand(master->module(), {"log", "--get_level"}) == "0:info"; },
                         seconds(20)))
      << master->Logs();
  // Leading first: a master still becoming leader when etcd pauses waits on it in other ways.
  ASSERT_TRUE(WaitUntilLeads(*master, seconds(20))) << master->Logs();
  etcd_->Pause();
  QueryInFlight query(master->module());
  ASSERT_TRUE(query.sent());
  ASSERT_TRUE(Eventually([&] { return query.Taken(); }, seconds(10)));
  master->Signal(SIGTERM);
  // Within two seconds: well short of the 15 s coordinator call time-out the exit used to wait for, and
  // some twenty times what it takes beside another suite.
  const auto stopped = std::chrono::steady_clock::now();
  const std::optional<int> status = master->WaitExit(seconds(2));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  const std::string answer = query.Answer(seconds(1));
  etcd_->Resume();
  ASSERT_TRUE(status.has_value()) << "the master did not exit within 2 s of its stop\n" << master->Logs();
  std::printf("the master exited %lld ms after its stop\n", static_cast<long long>(took.count()));
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(answer, "-1:Query expand tasks failed, get 0 tasks:\n");
}

TEST_F(MasterProcessTest, SimulatedPeersAskForTheirSpace) {
  Seed();
  const std::string endpoint = "--etcd=" + etcd_->endpoint();
  // Hosts of this process's own, so that the seeded member's port is free whatever else runs.
  const std::string member_address = sim::OwnLoopbackIp(1) + ":9050";
  const ToolRun seeded = RunTool(TARN_SIM_PATH, {"seed", "--slotservers=" + member_address, endpoint});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  EXPECT_TRUE(Contains(seeded.out, "space 1 \"default\" seeded")) << seeded.out;
  const int port = FreePort();
  MasterProcess* master = StartMaster(port, {port});

  sim::SlotServerSim member(member_address, {master->address()});
  sim::SlotServerSim stranger(sim::OwnLoopbackIp(2) + ":9050", {master->address()});
  ASSERT_TRUE(member.Start().Ok());
  ASSERT_TRUE(stranger.Start().Ok());
  slotmasterpb::SpaceConfig config;
  const auto end = Clock::now() + seconds(20);
  while (!member.space_config(&config) && Clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(member.space_config(&config)) << master->Logs();
  EXPECT_EQ(config.space_id(), 1u);
  EXPECT_EQ(config.space_name(), "default");
  EXPECT_EQ(config.meta_pool_id(), 3);
  EXPECT_EQ(std::vector<int>(config.data_pools().begin(), config.data_pools().end()),
            (std::vector<int>{4, 5}));
  // The peer on another host address is in no space.
  ASSERT_TRUE(stranger.WaitFor(
      [](const std::vector<sim::SimPeer::Received>& received) {
        for (const auto& r : received) {
          if (r.rpc_code == 0 && Contains(r.text, "slotserver not added to any space")) return true;
        }
        return false;
      },
      seconds(10)));
  member.Stop();
  stranger.Stop();

  slotmasterpb::GetSpaceConfigResponse answer =
      GetSpaceConfig(*master, "127.0.0.1", "127.0.0.1:9060", slotmasterpb::gc_server);
  EXPECT_EQ(answer.header().err().code(), 13248);
  EXPECT_EQ(answer.header().err().msg(), "gcserver not added to any space");
  answer = GetSpaceConfig(*master, "127.0.0.1", "10.9.9.9:9050", slotmasterpb::slot_server);
  EXPECT_EQ(answer.header().err().code(), 13203);
  EXPECT_EQ(answer.header().err().msg(), "host 10.9.9.9:9050 does not match the caller's address 127.0.0.1");
  EXPECT_FALSE(answer.has_space_conf());
}

}  // namespace
}  // namespace integration
}  // namespace tarn
}  // namespace quarn
