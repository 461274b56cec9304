// The built qz_seeder against a real etcd: each test runs the program as a child process with TARN_CONF
// naming a configuration whose qz_db_addr_list is the test's etcd, and checks its standard output,
// standard error, exit status and the keys it left (read back with etcdctl and the coordinator client).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/tool_runner_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/initcli/initcli_testutil.h"
#include "kv/tessaron/space/server_address.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using common::coordinator::etcd::testing::EtcdServer;
using initcli::testutil::RegionRecord;

// The usage text as operators see it.
const char kUsage[] =
    "usage:\n"
    "  if you want to init slot num to 10, input like this:\n"
    "      ./qz_seeder slot_num --slot_num=10\n"
    "  if you want to init slotserver ip: 127.0.0.1,127.0.0.2, input like this:\n"
    "      ./qz_seeder  slotserver --slotservers=127.0.0.1,127.0.0.2\n"
    "if you want to update region version:meta pool id:1, region_id:xxx, version:666, input like this:\n"
    "      ./qz_seeder  update_region_version --update_region=\"1 xxx 666\"\n"
    "if you want to get entity id's region_sn. , input pool id:1, entity_id:xxx,like this:\n"
    "      ./qz_seeder  scan_regions --scan=\"1 xxx\"\n"
    "if need update cluster to space feature, can input like this:\n"
    "      ./qz_seeder  cluster --update=space\n";

using Outcome = common::testutil::ToolRun;

// The etcd server, the directory and the configuration file are static and shared by the tests of
// a suite, while the client is made anew for each test. The tests share one store, so they depend
// on SetUp wiping it.
class QzSeederTest : public ::testing::Test {
 protected:
  // gtest runs this once for each suite, and QzSeederMoveTest inherits it, so that suite starts a
  // server of its own. TearDownTestSuite therefore resets the pointers to null.
  static void SetUpTestSuite() {
    Logger::SetCoreSeverityLvl(5);
    server_ = new EtcdServer();
    ASSERT_TRUE(server_->Start()) << server_->last_error();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("qz-seeder-test-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    conf_ = new std::string(*dir_ + "/tarn.conf");
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before anything reads it.
    std::ofstream(*conf_) << "[tessaron]\nqz_db_type = etcd\nqz_db_addr_list = " << server_->endpoint()
                          << "\n";
    // The test's own client reads the same file.
    common::SetProcessConfigPath(*conf_);
  }

  static void TearDownTestSuite() {
    // The path is a setting of the whole process and must not outlive the file, which is removed
    // below.
    common::SetProcessConfigPath("");
    delete server_;
    server_ = nullptr;
    // Null if the server did not start, because the ASSERT there leaves the setup before the
    // directory is named.
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete conf_;
    dir_ = nullptr;
    conf_ = nullptr;
  }

  // Some tests call this again between two runs to start from an empty store.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = coord::Builder("etcd", server_->endpoint()).NewClient();
    ASSERT_NE(client_, nullptr);
    const coord::DeleteRangeResult wiped =
        client_->kv()->Delete(ToBytes("/"), {coord::OpOption::WithPrefix()}).Get();
    ASSERT_TRUE(wiped.error.Ok()) << wiped.error;
  }

  // Runs qz_seeder with `args` after the program name and TARN_CONF set to `conf`.
  static Outcome Run(const std::vector<std::string>& args, const std::string& conf = *conf_) {
    return common::testutil::RunTool(QZ_SEEDER_PATH, args, {"TARN_CONF=" + conf});
  }

  // etcdctl's answer to `command` against the test's etcd.
  static std::string Etcdctl(const std::string& command) {
    // The line goes through a shell, which the leading variable assignment needs. A key with
    // spaces or shell characters would therefore need quoting.
    const std::string line = "ETCDCTL_API=3 etcdctl --endpoints=" + server_->endpoint() + " " + command;
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    // A text and not an empty string, so that a check for an empty store fails instead of passing.
    if (pipe == nullptr) return "<popen failed>";
    char buf[256];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
  }

  // Every key, as etcdctl lists them.
  static std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    std::istringstream lines(Etcdctl("get --prefix --keys-only /"));
    for (std::string line; std::getline(lines, line);) {
      // etcdctl prints blank lines between the keys.
      if (!line.empty()) keys.push_back(line);
    }
    return keys;
  }

  // Takes off the one newline that etcdctl adds after the value. A missing key gives "", the same
  // as an empty value; use Bytes where the difference matters or the value is binary.
  static std::string Value(const std::string& key) {
    std::string value = Etcdctl("get --print-value-only " + key);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  void Put(const std::string& key, const std::string& value) {
    const coord::PutResult put = client_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
    // A failed ASSERT leaves only this helper; the test is marked failed but goes on.
    ASSERT_TRUE(put.error.Ok()) << put.error;
  }

  // The stored bytes of `key`; nothing when it does not exist.
  std::optional<std::string> Bytes(const std::string& key) {
    const coord::RangeResult got = client_->kv()->Get(ToBytes(key), {}).Get();
    EXPECT_TRUE(got.error.Ok()) << got.error;
    if (got.kvs.empty()) return std::nullopt;
    return got.kvs.front().value.string();
  }

  static EtcdServer* server_;
  static std::string* dir_;
  static std::string* conf_;
  std::shared_ptr<coord::Client> client_;
};

EtcdServer* QzSeederTest::server_ = nullptr;
std::string* QzSeederTest::dir_ = nullptr;
std::string* QzSeederTest::conf_ = nullptr;

TEST_F(QzSeederTest, BadCommandLinesPrintTheUsageAndExit22) {
  // The program wants exactly two arguments, the second containing "--". LocalCli::ExecuteCommand
  // alone is less strict: it takes a key and its value as separate words, which the program
  // refuses here as one argument too many.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"slot_num"},
                                             {"slot_num", "--slot_num=10", "x"},
                                             {"slot_num", "10"},
                                             {"x", "-"}}) {
    // back() on an empty vector is undefined, so the case without arguments gets its own label.
    SCOPED_TRACE(args.empty() ? "no arguments" : args.back());
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 22);
    EXPECT_EQ(outcome.out, std::string(kUsage) + "\n");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_TRUE(Keys().empty());
}

// "--" anywhere in the second argument passes the command line; one that does not begin with it names
// no key, so nothing is done and the result is an empty line.
TEST_F(QzSeederTest, ADashDashInsideTheArgumentNamesNoKey) {
  const Outcome outcome = Run({"x", "a--b"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(Keys().empty());
}

TEST_F(QzSeederTest, AnEmptyKeyIsNoAction) {
  const Outcome outcome = Run({"x", "--"});
  // The action returns -1, and an exit status keeps only the low eight bits, which makes 255.
  EXPECT_EQ(outcome.status, 255);
  // The echo of the key goes to standard output, the failure message to standard error.
  EXPECT_EQ(outcome.out, "key: , value:\n");
  EXPECT_EQ(outcome.err, "Not support this command\n  " + std::string(kUsage) + "\n");
  EXPECT_TRUE(Keys().empty());
}

TEST_F(QzSeederTest, SlotNum) {
  Outcome outcome = Run({"slot_num", "--slot_num=010"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "key: slot_num, value:010\nInit slot_num success!\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(Value(keys::kAllSlotNum), "10");

  // A count of 0 is stored as any other; a value that is no number is refused.
  SetUp();
  outcome = Run({"slot_num", "--slot_num=0"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Value(keys::kAllSlotNum), "0");
  SetUp();
  outcome = Run({"slot_num", "--slot_num=abc"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "key: slot_num, value:abc\n");
  EXPECT_EQ(outcome.err, "Init slot num failed: input slot_num invalid\n");
  EXPECT_TRUE(Keys().empty());
}

TEST_F(QzSeederTest, SlotServersAndPools) {
  Outcome outcome = Run({"slotserver", "--slotservers=1.2.3.4,5.6.7"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.err, "Init slotserver ips failed: input invalid, not ip\n");
  // The good address in front of the bad one stays stored even though the run failed.
  EXPECT_EQ(Keys(), std::vector<std::string>{"/tarn/qz/init/ks/1.2.3.4"});
  EXPECT_EQ(Value("/tarn/qz/init/ks/1.2.3.4"), "in");

  SetUp();
  outcome = Run({"pool", "--pool=1 2,3"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "key: pool, value:1 2,3\nInit pool success!\n");
  // In key order, not in the order of writing: the meta pool key sorts after the data pool keys.
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"/tarn/qz/data_pool/2", "/tarn/qz/data_pool/3", keys::kMetaPoolId}));
  EXPECT_EQ(Value(keys::kMetaPoolId), "1");
  EXPECT_EQ(Value("/tarn/qz/data_pool/2"), "2");
  EXPECT_EQ(Value("/tarn/qz/data_pool/3"), "3");
}

TEST_F(QzSeederTest, UpdateRegion) {
  Outcome outcome = Run({"update_region_version", "--update_region=1 r1 666"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "key: update_region, value:1 r1 666\n");
  EXPECT_EQ(outcome.err, "UpdateRegion version failed: GetRegionInfoFromEtcd failed \n");
  EXPECT_TRUE(Keys().empty());

  const std::string key = "/tarn/qz/regions/1_r1";
  // Stored with the helper's default id "r"; the check for "r1" at the end shows that the id comes
  // from the command line.
  Put(key, RegionRecord(42, 17));
  outcome = Run({"update_region_version", "--update_region=1 r1 666"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      outcome.out,
      "key: update_region, value:1 r1 666\n"
      "Get region info success, key:/tarn/qz/regions/1_r1, region_id:r1, region_size:4096, object_size:512, "
      "region_sn:42, origin region_version:3\n"
      "Init update_region success!\n");
  slotmasterpb::RegionStatus record;
  // value_or avoids dereferencing an empty optional if the key is missing.
  ASSERT_TRUE(record.ParseFromString(Bytes(key).value_or("")));
  EXPECT_EQ(record.region_version(), 666);
  EXPECT_EQ(record.state(), slotmasterpb::RegionStatus::READY);
  EXPECT_EQ(record.region_sn(), 42);
  EXPECT_EQ(record.region_size(), 4096);
  EXPECT_EQ(record.object_size(), 512);
  EXPECT_EQ(record.slot_sn(), 17);
  EXPECT_EQ(record.region_id(), "r1");
}

TEST_F(QzSeederTest, ScanListsOneEntity) {
  Put("/tarn/qz/regions/1_1_e_1", RegionRecord(7, 1));
  Put("/tarn/qz/regions/1_1_e_2", RegionRecord(9, 1));
  Put("/tarn/qz/regions/1_1_e2_1", RegionRecord(11, 1));
  Put("/tarn/qz/regions/1_1_e_lease", "lease");
  const Outcome outcome = Run({"scan_regions", "--scan=1 e"});
  EXPECT_EQ(outcome.status, 0);
  const std::string rule(54, '=');
  // The seven newlines before the last line are the end of the rule's own line and the six of the
  // gap. The region of "e2" and the lease key must not appear in the list.
  EXPECT_EQ(outcome.out,
            "key: scan, value:1 e\n"
            "Received ScanRegionSns request , entity_id:e, entity_key:/tarn/qz/regions/1_1_e_\n"
            "\n\n\n\n\n\n" +
                rule + "\n{\"count\":\"2\",\"region_sns\":[7,9]}\n" + rule +
                "\n\n\n\n\n\n\nInit scan success!\n");
  EXPECT_EQ(outcome.err, "");
}

class QzSeederMoveTest : public QzSeederTest {
 protected:
  // An older cluster: one normal slot server with slots 1..4096, the slot count, one GC server and a
  // region without slot.
  void SeedOlderCluster() {
    Put("/tarn/qz/register/ks/10.0.0.1:9050", "normal");
    Put(keys::kSlotSlotServerView,
        initcli::testutil::OlderView(7, {{"10.0.0.1:9050", initcli::testutil::Range(1, 4096)}}));
    Put(keys::kAllSlotNum, "4096");
    Put("/tarn/qz/register/gcs/10.0.1.1:9070", "normal");
    Put("/tarn/qz/regions/1_1_e_1", RegionRecord(1000, 0));
  }
};

TEST_F(QzSeederMoveTest, MovesOnceToTheDefaultSpace) {
  SeedOlderCluster();
  Outcome outcome = Run({"cluster", "--update=space"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The two lines are searched as one text, so the result must follow directly after the last line
  // the move prints.
  EXPECT_NE(outcome.out.find("Transfer meta data for space feature success.\nInit update success!\n"),
            std::string::npos)
      << outcome.out;

  slotmasterpb::SpaceConfig config;
  ASSERT_TRUE(config.ParseFromString(Bytes("/tarn/qz/space/config/1").value_or("")));
  EXPECT_EQ(config.space_id(), 1u);
  EXPECT_EQ(config.space_name(), "default");
  slotmasterpb::SlotSlotServerViewPb view;
  ASSERT_TRUE(view.ParseFromString(Bytes("/tarn/qz/space/view/1").value_or("")));
  EXPECT_EQ(view.view_version(), 7);
  ASSERT_EQ(view.slotservers_slots_size(), 1);
  EXPECT_EQ(ServerAddress("10.0.0.1:9050").n_ip(), view.slotservers_slots(0).host().addr());
  EXPECT_EQ(view.slotservers_slots(0).host().port(), 9050);
  EXPECT_EQ(view.slotservers_slots(0).slot_sn_size(), 4096);
  EXPECT_EQ(Value(keys::kMaxSlot), "4096");
  EXPECT_EQ(Value("/tarn/qz/space/gcs/1/10.0.1.1:9070"), "normal");
  slotmasterpb::RegionStatus region;
  ASSERT_TRUE(region.ParseFromString(Bytes("/tarn/qz/regions/1_1_e_1").value_or("")));
  // 1000 modulo 4096, plus 1.
  EXPECT_EQ(region.slot_sn(), 1001);

  // The second run must add and remove no key. Only the names are compared, not the values.
  const std::vector<std::string> keys_after = Keys();
  outcome = Run({"cluster", "--update=space"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.err, "Prepare Update for space failed: current cluster already is space feature.\n");
  EXPECT_EQ(Keys(), keys_after);
}

TEST_F(QzSeederMoveTest, WithoutTheOlderViewTheRunIsUndone) {
  SeedOlderCluster();
  // The view is needed after the space configuration has been written, so this run has something
  // to undo.
  client_->kv()->Delete(ToBytes(keys::kSlotSlotServerView), {}).Get();
  Put("/tarn/qz/space/view/9", "unrelated");
  const std::vector<std::string> keys_before = Keys();
  const Outcome outcome = Run({"cluster", "--update=space"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.err, "Prepare Update for space failed: key /tarn/qz/view/slot_slotserver not exist\n");
  EXPECT_NE(outcome.out.find("Handle update for space error success...\n"), std::string::npos) << outcome.out;
  // No space configuration may remain, or the next attempt would be refused as already moved.
  EXPECT_EQ(Keys(), keys_before);
  EXPECT_EQ(Value("/tarn/qz/space/view/9"), "unrelated");
}

TEST_F(QzSeederMoveTest, AFaultySlotServerIsNamedAndNothingIsWritten) {
  SeedOlderCluster();
  Put("/tarn/qz/register/ks/10.0.0.2:9050", "fault");
  const std::vector<std::string> keys_before = Keys();
  const Outcome outcome = Run({"cluster", "--update=space"});
  EXPECT_EQ(outcome.status, 255);
  // The address is named only on standard output; the message on standard error is the general
  // one.
  EXPECT_NE(outcome.out.find("current cluster has fault slotserver(s):10.0.0.2:9050, , please fix it!\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.err,
            "Prepare Update for space failed: current cluster has fault slotserver(s), please fix it!\n");
  EXPECT_EQ(Keys(), keys_before);
}

TEST_F(QzSeederTest, ConfigurationFailuresEndTheRunBeforeAnyAction) {
  const std::string missing = *dir_ + "/missing.conf";
  Outcome outcome = Run({"slot_num", "--slot_num=10"}, missing);
  EXPECT_EQ(outcome.status, 255);
  // Not even the echo of the key is printed, so the run ended before the command line was carried
  // out.
  EXPECT_EQ(outcome.out, "");
  // Only the beginning is compared, because the reason after the colon is left open; the next
  // check holds the message to a single line.
  EXPECT_EQ(outcome.err.rfind("cannot read configuration file " + missing + ": ", 0), 0u) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;

  const std::string other_backend = *dir_ + "/unknown-backend.conf";
  // The address is that of the running etcd, so the backend type is the only thing wrong with this
  // file.
  std::ofstream(other_backend) << "[tessaron]\nqz_db_type = zookeeper\nqz_db_addr_list = " << server_->endpoint()
                               << "\n";
  outcome = Run({"slot_num", "--slot_num=10"}, other_backend);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "unknown coordinator backend type: zookeeper\n");
  EXPECT_TRUE(Keys().empty());
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
