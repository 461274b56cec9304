// Space configuration records: creation and change bookkeeping, named attributes, the stored and
// JSON forms.
#include "kv/tessaron/space/space_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Pins down the behaviour of configuration records that stored data and console output depend on:
// the exact JSON text, the version and time bookkeeping, the results of named writes, and the
// protobuf round trip. Each test builds its own records, so none depends on another. Time checks
// compare against clock readings taken around the call rather than fixed values. The default
// architecture comes from common::GetCPUArch(), and the expected texts hold where that is x86_64.
TEST(SpaceConfigTest, DefaultRecordAsJson) {
  EXPECT_EQ(boost::json::serialize(ToJson(SpaceConfig())),
            "{\"space_name\":\"\",\"space_id\":0,\"create_time\":\"1970-01-01 00:00:00\","
            "\"modify_time\":\"1970-01-01 00:00:00\",\"version\":0,\"arch\":\"x86_64\",\"cpu_model\":\"\","
            "\"topo_limit\":3,\"ss_worker_slot\":24,\"ss_slot_limit\":48,\"meta_fs\":\"\",\"meta_pool\":0,"
            "\"data_pools\":[]}");
}

TEST(SpaceConfigTest, FilledRecordAsJsonAndStream) {
  SpaceConfig config;
  config.space_id = 7;
  // The embedded quote checks that names are escaped in the JSON output.
  config.space_name = "da\"ta";
  config.create_time = 1709647629;  // 2024-03-05 14:07:09 UTC
  // A year this far out does not fit, so the field must read "Invalid Time" while the rest of the
  // record still prints.
  config.modify_time = INT64_MAX;
  // Descending on purpose of the check: the output must keep the list's order, [4,2], and not sort
  // it.
  config.data_pools = {4, 2};
  std::ostringstream text;
  text << config;
  EXPECT_EQ(text.str(),
            "{\"space_name\":\"da\\\"ta\",\"space_id\":7,\"create_time\":\"2024-03-05 14:07:09\","
            "\"modify_time\":\"Invalid Time\",\"version\":0,\"arch\":\"x86_64\",\"cpu_model\":\"\","
            "\"topo_limit\":3,\"ss_worker_slot\":24,\"ss_slot_limit\":48,\"meta_fs\":\"\",\"meta_pool\":0,"
            "\"data_pools\":[4,2]}");
}

TEST(SpaceConfigTest, CreateInitFillsTimesVersionAndDefaults) {
  SpaceConfig config;
  // Two settings below 1, one negative and one zero, must get their defaults; the valid 100 below
  // must survive.
  config.topo_limit = -2;
  config.ss_worker_slot = 0;
  config.ss_slot_limit = 100;
  // Read before the call, so that create_time has to lie between this reading and the one taken
  // afterwards.
  const int64_t before = time(nullptr);
  config.create_init();
  EXPECT_EQ(config.version, 1);
  EXPECT_GE(config.create_time, before);
  EXPECT_LE(config.create_time, time(nullptr));
  EXPECT_EQ(config.modify_time, config.create_time);
  EXPECT_EQ(config.topo_limit, 3);
  EXPECT_EQ(config.ss_worker_slot, 24);
  EXPECT_EQ(config.ss_slot_limit, 100);
}

TEST(SpaceConfigTest, ModifyIncCountsChanges) {
  SpaceConfig config;
  config.create_init();
  // Moves the creation time far into the past. Without this, a modify_inc that overwrote it could
  // go unnoticed within the same second.
  config.create_time = 1000;
  config.modify_inc();
  config.modify_inc();
  // Version 1 from create_init plus two changes.
  EXPECT_EQ(config.version, 3);
  EXPECT_EQ(config.create_time, 1000);
  EXPECT_GE(config.modify_time, config.create_time);

  // A record stored without create_init (the seeding tool's default space) gets a creation time.
  SpaceConfig seeded;
  seeded.version = 0;
  const int64_t before = time(nullptr);
  seeded.modify_inc();
  EXPECT_EQ(seeded.version, 1);
  // create_time started at 0, so modify_inc must have set it.
  EXPECT_GE(seeded.create_time, before);
  EXPECT_EQ(seeded.modify_time, seeded.create_time);
}

TEST(SpaceConfigDeathTest, CreateInitOnACreatedRecordIsAProgrammingError) {
  // The threadsafe style runs the child by starting the test binary again, rather than continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SpaceConfig config;
  config.create_init();
  // EXPECT_DEATH matches only the child's standard error, so dup2 first sends standard output
  // there; the assertion text is then found on whichever of the two it is printed. The second
  // create_init stops at the create_time check, before the version check.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        config.create_init();
      },
      "create_time == 0");
}

TEST(SpaceConfigTest, AttributesByNameAndAlias) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string read_as;  // the member's text form afterwards, read through "meta_pool_id" etc.
    std::string read_name;
  };
  // A failed integer write still changes the member: "5x" and " 5" both leave 5, and 99999999999
  // is clamped to 2147483647. Names are case-sensitive, so "Space_Name" leaves space_name empty.
  const std::vector<Case> cases = {
      {"meta-pool", "7", true, "7", "meta_pool_id"},
      {"meta_pool_id", "7", true, "7", "meta-pool-id"},
      {"meta_pool", "7", false, "0", "meta_pool_id"},  // a JSON key, no attribute
      {"topo_limit", "5x", false, "5", "topo_limit"},
      {"topo_limit", " 5", false, "5", "topo-limit"},
      {"topo_limit", "99999999999", false, "2147483647", "topo_limit"},
      {"topo_limit", "+5", true, "5", "topo_limit"},
      {"ss-worker-slot", "-3", true, "-3", "ss_worker_slot"},
      {"space-name", "alpha", true, "alpha", "space_name"},
      {"cpu-model", "Xeon", true, "Xeon", "cpu_model"},
      {"meta-fs", "fs1", true, "fs1", "meta_fs"},
      {"arch", "AARCH64", true, "AARCH64", "cpu_arch"},
      {"cpu-arch", "riscv", true, "riscv", "arch"},
      {"Space_Name", "x", false, "", "space_name"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so a rejected name shows the default, such as 0 for
    // meta_pool_id.
    SpaceConfig config;
    EXPECT_EQ(config.write_attribute(c.name, c.text), c.ok) << c.name << "=" << c.text;
    std::string out;
    // Reads through a different spelling than the write in many cases, which shows that both lead
    // to the same member.
    ASSERT_TRUE(config.read_attribute(c.read_name, &out)) << c.read_name;
    EXPECT_EQ(out, c.read_as) << c.name << "=" << c.text;
  }
}

TEST(SpaceConfigTest, ArchitectureKeepsItsTextAndItsValue) {
  SpaceConfig config;
  ASSERT_TRUE(config.write_attribute("arch", "AARCH64"));
  EXPECT_EQ(config.cpu_arch.arch, common::CPUArch::kAArch64);
  EXPECT_EQ(ToProtobuf(config).cpu_arch(), "AARCH64");
  ASSERT_TRUE(config.write_attribute("cpu-arch", "riscv"));
  // The unknown name gives kNone, replacing the earlier kAArch64, yet the JSON below still shows
  // the written text.
  EXPECT_EQ(config.cpu_arch.arch, common::CPUArch::kNone);
  EXPECT_EQ(boost::json::serialize(ToJson(config).at("arch")), "\"riscv\"");
}

TEST(SpaceConfigTest, UnknownNamesChangeNothing) {
  SpaceConfig config;
  std::string out = "untouched";
  EXPECT_FALSE(config.has_attribute("Space_Name"));
  EXPECT_FALSE(config.read_attribute("Space_Name", &out));
  EXPECT_EQ(out, "untouched");
  // space_id and version are real members but not attributes, so operators cannot change them by
  // name.
  EXPECT_FALSE(config.has_attribute("space_id"));
  EXPECT_FALSE(config.write_attribute("version", "9"));
  EXPECT_EQ(config.version, 0);
  EXPECT_TRUE(config.has_attribute("meta-pool"));
  EXPECT_TRUE(config.has_attribute("ss_slot_limit"));
}

TEST(SpaceConfigTest, StoredFormRoundTrip) {
  SpaceConfig config;
  config.space_id = 3;
  config.space_name = "alpha";
  config.create_init();
  // A non-empty text is needed for the equality below, since an empty one would come back filled
  // in.
  config.cpu_arch = {common::CPUArch::kAArch64, "AArch64"};
  config.cpu_model = "Kunpeng";
  config.topo_limit = 2;
  config.ss_worker_slot = 12;
  config.ss_slot_limit = 30;
  config.meta_fs = "metafs";
  config.meta_pool_id = 9;
  // The repeated 5 and the unsorted order must both survive storage.
  config.data_pools = {5, 1, 5};
  EXPECT_EQ(FromProtobuf(ToProtobuf(config)), config);

  // An empty architecture text travels as the value's name and comes back as that text.
  SpaceConfig plain;
  const SpaceConfig back = FromProtobuf(ToProtobuf(plain));
  EXPECT_EQ(back.cpu_arch.arch, common::GetCPUArch());
  EXPECT_EQ(back.cpu_arch.text, "x86_64");
}

TEST(SpaceConfigTest, AbsentStoredFieldsTakeTheProtobufDefaults) {
  slotmasterpb::SpaceConfig pb;
  pb.set_space_id(4);
  pb.set_space_name("beta");
  const SpaceConfig config = FromProtobuf(pb);
  EXPECT_EQ(config.space_id, 4u);
  // The protobuf default of 0 replaces the member's initial 3; create_init's defaults are not
  // applied on loading.
  EXPECT_EQ(config.topo_limit, 0);
  EXPECT_EQ(config.ss_worker_slot, 0);
  EXPECT_EQ(config.cpu_arch.arch, common::CPUArch::kNone);
  EXPECT_TRUE(config.cpu_arch.text.empty());
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
