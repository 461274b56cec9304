// Tests of the configuration object: key table, defaults, text conversions, INI reading with section
// precedence, the process configuration path, dumps and secret masking.
#include "common/configs.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <boost/json.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace {

// The key vocabulary of the storage product plus the coordinator account (user, password), the
// master's check of peers' addresses, its cap on performance reporters, its limits on index-server
// registrations, RegionList answers, region service calls running at once and waiting for the entity
// version lock, client keys and client writes through the region service, and the file-system client's
// start-up wait.
constexpr size_t kKeyCount = 445;

// Every newline-terminated line gives one element, and the newline after the last one adds no
// empty element, so "a\nb\n" yields two. Blank lines in the middle are kept as empty strings. The
// dump tests rely on this when they compare the line count with the key count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- key table ----

TEST(ConfigsKeyTable, SizeKindsAndDeclarationOrder) {
  // Both sizes are fatal assertions because the checks further down index declared from its end;
  // with a shorter list, declared[kKeyCount - 3] would read outside the vector.
  Configs cfg("global");
  const Configs::AttrMap& table = cfg.ValAttrMap();
  ASSERT_EQ(table.size(), kKeyCount);
  const auto& declared = Configs::DeclaredKeys();
  ASSERT_EQ(declared.size(), kKeyCount);

  // The map starts each kind at zero, so a kind that never occurs compares as 0. The set drops
  // repeated names, which is how a key declared twice shows up: the list would still have 445
  // entries but the set fewer.
  std::map<int, int> kinds;
  std::set<std::string> names;
  for (const auto* key : declared) {
    ++kinds[key->second.opt_type];
    names.insert(key->first);
    // which() counts the alternatives of the member variant from 0 while the kind constants start
    // at 1. The variant's type order and the order of the kind constants must therefore change
    // together.
    EXPECT_EQ(key->second.opt_type, static_cast<int>(key->second.member.which()) + 1) << key->first;
    // Compares addresses, not contents: a declared entry has to be the very element stored in the
    // table. A list of copies would pass a comparison by value and fail here.
    EXPECT_EQ(&table.at(key->first), &key->second) << key->first;
  }
  EXPECT_EQ(names.size(), kKeyCount);
  // The five counts add up to the table size: 205 + 163 + 1 + 32 + 44 = 445. A new key has to
  // raise kKeyCount and the count of its own kind, while a key that changes its kind moves one
  // from one count to another.
  EXPECT_EQ(kinds[Configs::kInt], 205);
  // 143 + qz_perf_max_reporters + sfs_client_init_wait_ms + the master's limits on index servers, RegionList,
  // region service calls running (in all and per address) and queued (in all and per address), the GC
  // version updates running, the calls waiting for the entity version lock, client keys (per address and
  // in all), the region service's client writes (per address and in all) and performance reports
  EXPECT_EQ(kinds[Configs::kUint], 163);
  EXPECT_EQ(kinds[Configs::kFloat], 1);
  EXPECT_EQ(kinds[Configs::kBool], 32);  // 31 + qz_check_peer_address
  EXPECT_EQ(kinds[Configs::kString], 44);  // 42 + coordinator_user + coordinator_password

  // Order is part of the contract, since the dumps print keys in declaration order. The two ends
  // are pinned here and the joints between blocks below, so a block that is moved as a whole is
  // noticed too.
  const std::vector<std::string> first = {"test_int",   "test_uint",       "test_float", "test_bool",
                                          "test_str",   "config_file",     "log_config_file",
                                          "log_dir",    "cluster_id",      "cluster_network",
                                          "connect_timeout_ms", "timeout_ms"};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(declared[i]->first, first[i]);
  EXPECT_EQ(declared[kKeyCount - 3]->first, "sfs_client_use_backgroud_io");
  EXPECT_EQ(declared[kKeyCount - 2]->first, "sfs_client_seal_at_close");
  EXPECT_EQ(declared[kKeyCount - 1]->first, "sfs_client_perf_collect_period_sec");

  // Block boundaries: the first key of each block follows the last key of the one before.
  const std::vector<std::pair<std::string, std::string>> seams = {
      {"coordinator_password", "qz_addr_list"},      {"migrate_total_timeout", "ks_cntl_port"},
      {"ks_data_network_type", "kc_poll_task_num"},  {"kc_direct_read_chunk_size", "db_fs_type"},
      {"db_bg_thread_low", "gc_port"},               {"gc_chunk_rate_shift4", "fm_idle_timeout_s"},
      {"fm_timout_retry", "cm_log_conf"},            {"cm_cluster_used_threshold", "cs_cpu_set"},
      {"cs_purge_chunk_log_count", "cma_brpc_default_timeout_secs"},
      {"cma_check_prev_len", "cc_data_network_type"}, {"cc_check_chunk_cnt_intervel_s", "index_cntl_port"},
      {"index_tcp_mem", "sfs_mds_watchdog_wakeup_interval_mesc"},
      {"coordinator_enable_auth", "coordinator_user"}};
  // Turns the list into name to index, so that each seam becomes a check of neighbours: the second
  // key must sit exactly one place after the first. A key added at the end or the start of a block
  // breaks its seam and the pair has to be updated.
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < declared.size(); ++i) pos[declared[i]->first] = i;
  for (const auto& seam : seams) {
    // The presence check must come before the lookups, because operator[] would insert an absent
    // name with index 0 and the comparison would then work on a made-up position.
    ASSERT_TRUE(pos.count(seam.first) && pos.count(seam.second)) << seam.first << " " << seam.second;
    EXPECT_EQ(pos[seam.first] + 1, pos[seam.second]) << seam.first;
  }
}

TEST(ConfigsKeyTable, NamesAreExactAndCaseSensitive) {
  Configs cfg("global");
  const auto& table = cfg.ValAttrMap();
  // These spellings are the ones a configuration file has to use. Keys are matched letter by
  // letter, so tidying up a name in the table would turn the existing setting into an unknown key,
  // which a read skips while the default stays in force.
  for (const char* name : {"sava_block_perf_time", "ks_slot_copy_woker", "ks_gc_normal_triger_shift1",
                           "cs_tick_intervel", "fm_link_timout", "sfs_mds_watchdog_wakeup_interval_mesc",
                           "sfs_mds_CP_logseq_interval"}) {
    EXPECT_EQ(table.count(name), 1u) << name;
  }
  EXPECT_EQ(table.count("TEST_INT"), 0u);
  EXPECT_EQ(table.count("sfs_mds_cp_logseq_interval"), 0u);
}

TEST(ConfigsKeyTable, DescriptionsAndEntryPrinting) {
  Configs cfg("global");
  std::set<std::string> empty;
  for (const auto* key : Configs::DeclaredKeys()) {
    if (key->second.description.empty()) empty.insert(key->first);
    // The annotated dump writes one line for the value and one for the description. A line break
    // inside a description would shift every later pair and break the count of two lines per key.
    EXPECT_EQ(key->second.description.find('\n'), std::string::npos) << key->first;
  }
  // Compared as a whole set, so the check works both ways: a new key without a description fails,
  // and so does giving one of these ten a description without removing it from the list.
  const std::set<std::string> expected = {"fm_addr_list",      "fm_db_addr_list",     "cm_addr_list",
                                          "cm_db_addr_list",   "cm_rpc_timeout_ms",   "root_rpc_timeout_ms",
                                          "cs_data_endpoint",  "cs_mgt_endpoint",     "cs_cma_endpoint",
                                          "cs_rpc_timeout_ms"};
  EXPECT_EQ(empty, expected);
  std::ostringstream os;
  os << cfg.ValAttrMap().at("test_int");
  EXPECT_EQ(os.str(), "1, 1, used for test type int");
}

TEST(ConfigsKeyTable, FirstUseFromManyThreadsBuildsOneTable) {
  // A fresh process, so that the threads race for the first use of the table.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child runs the test binary again from the start. A child that is merely
  // forked would inherit a table already built by earlier tests, and there would be no first use
  // left to race for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
          threads.emplace_back([&] {
            // Threads spin here until the flag is set, so that they reach the constructor at
            // nearly the same moment. Without the gate, the first thread could finish building the
            // table before the last one has been started.
            while (!go.load()) {
            }
            Configs cfg("global");
            // Failures are counted in an atomic and passed on through the exit code, because the
            // parent judges the child by its exit status. A thread that sees a half-filled table
            // or list finds a size below 445 and counts as bad.
            if (cfg.ValAttrMap().size() != kKeyCount || Configs::DeclaredKeys().size() != kKeyCount) ++bad;
          });
        }
        go = true;
        for (auto& t : threads) t.join();
        _exit(bad.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// ---- defaults ----

TEST(ConfigsDefaults, FreshObjectHoldsTheTableDefaults) {
  // Defaults are compared in their text form, so one list covers all kinds: a bool reads as true
  // or false, an int switch such as ks_use_rpc_chunk as 0, and an empty string as nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"test_int", "-1"},
      {"test_uint", "0"},
      {"test_float", "0"},
      {"test_bool", "false"},
      {"test_str", "str test"},
      {"config_file", "/etc/tarn/tarn.conf"},
      {"log_config_file", "/etc/tarn/tarn_log.conf"},
      {"cluster_id", "520b8c48-3988-4075-9a28-8fd2027c5421"},
      {"thread_timeout_secs", "20"},
      {"enable_high_priority_channel", "true"},
      {"coordinator_enable_auth", "false"},
      {"coordinator_user", "root"},
      {"coordinator_password", ""},
      {"qz_addr_list", "127.0.0.1:9001"},
      {"qz_local_ip", ""},
      {"migrate_total_timeout", "128"},
      {"ks_cpu_set", "[30:41:1]"},
      {"ks_full_cache_rs_table_cap", "171798691840"},
      {"ks_rc_mem", "12884901888"},
      {"ks_use_rpc_chunk", "0"},
      {"ks_data_network_type", "rdma"},
      {"kc_conn_type", "SHARED"},
      {"db_env_type", "StreamFsEnv"},
      {"gc_chunk_rate_shift4", "90"},
      {"fm_idle_timeout_s", "-1"},
      {"cm_idle_timeout_s", "-1"},
      {"cm_topo_load_from_etcd", "0"},
      {"cm_max_pg_recover_cma_bw", "2147483648"},
      {"cs_cpu_set", "[2,3,4,5,6,7,8,9,10,11,12,13]"},
      {"cs_max_journal_size", "214748364800"},
      {"cma_check_prev_len", "true"},
      {"cc_check_chunk_cnt_intervel_s", "120"},
      {"index_tcp_mem", "2147483648"},
      {"sfs_mds_fm_rpc_link_type", ""},
      {"sfs_mds_free_inode_max_time", "5000000"},
      {"sfs_mds_truncate_log_msecs", "86400000"},
      {"sfs_mds_wal_max_retry", "0"},
      {"sfs_client_perf_collect_period_sec", "60"},
  };
  // A plain name, a dotted name and the empty name must all start from the same values: the name
  // selects sections when a file is read and has no influence on defaults.
  for (const char* name : {"tessaron", "a.b", ""}) {
    Configs cfg(name);
    for (const auto& c : cases) EXPECT_EQ(cfg.GetRawValUnmasked(c.first), c.second) << name << " " << c.first;
  }
  // Comparing two full dumps extends the same check to the keys that are not in the list above.
  Configs a("tessaron"), b("kvclient");
  std::ostringstream da, db;
  a.DumpSimpleConfigs(da);
  b.DumpSimpleConfigs(db);
  EXPECT_EQ(da.str(), db.str());
}

TEST(ConfigsDefaults, SetDefaultValRestoresEveryKeyAndKeepsTheName) {
  Configs fresh("x");
  Configs cfg("tessaron");
  // Gives every key a value that differs from its default, so that a key missed by SetDefaultVal
  // cannot go unnoticed.
  for (const auto* key : Configs::DeclaredKeys()) {
    switch (key->second.opt_type) {
      case Configs::kInt: cfg.SetRawVal(key->first, "77"); break;
      case Configs::kUint: cfg.SetRawVal(key->first, "77"); break;
      case Configs::kFloat: cfg.SetRawVal(key->first, "7.5"); break;
      // A bool has just two values, so no fixed text would differ from the default of every bool
      // key. The current value is read and flipped: true is set to 0, false to 1.
      case Configs::kBool: cfg.SetRawVal(key->first, cfg.GetRawVal(key->first) == "true" ? "0" : "1"); break;
      default: cfg.SetRawVal(key->first, "changed"); break;
    }
    // Proves that the change took effect. A key whose default happened to be 77, 7.5 or "changed"
    // would otherwise pass the restore check below without having been tested.
    EXPECT_NE(cfg.GetRawValUnmasked(key->first), fresh.GetRawValUnmasked(key->first)) << key->first;
  }
  cfg.SetDefaultVal();
  EXPECT_EQ(cfg.module_name(), "tessaron");
  for (const auto* key : Configs::DeclaredKeys()) {
    // The unmasked read compares real contents; through the masked one, two different non-empty
    // secrets would look equal.
    EXPECT_EQ(cfg.GetRawValUnmasked(key->first), fresh.GetRawValUnmasked(key->first)) << key->first;
  }
}

TEST(ConfigsCopy, CopyTakesValuesAndNotTheName) {
  Configs src("tessaron");
  src.SetRawVal("qz_port", "1234");
  src.SetRawVal("test_str", "copied");
  // The copy constructor leaves the name empty and assignment keeps the name the target already
  // had. This matters for a later file read: a copy no longer picks up the section of the module
  // it was copied from.
  Configs copy(src);
  EXPECT_EQ(copy.module_name(), "");
  EXPECT_EQ(copy.qz_port, 1234);
  EXPECT_EQ(copy.test_str, "copied");
  Configs target("kvclient");
  target = src;
  EXPECT_EQ(target.module_name(), "kvclient");
  EXPECT_EQ(target.qz_port, 1234);
  EXPECT_EQ(target.test_str, "copied");
}

// ---- text conversions ----

struct TextCase {
  const char* key;
  const char* text;
  // Expected answer of ChkOptVal, and at the same time whether SetRawVal stores the text or
  // throws. The two must agree, so that a caller can check first and then set.
  bool accepted;
  const char* raw;  // GetRawVal afterwards when accepted
};

// Floats read back with 17 significant digits, enough to restore the same double, so 0.1 comes
// back as 0.10000000000000001. The text 4294967396 is 2^32 + 100: cut down to 32 bits it would
// turn into a plausible 100, so connect_timeout_ms has to refuse it.
TEST(ConfigsText, SetRawValChkOptValAndGetRawValAgree) {
  const TextCase cases[] = {
      {"test_int", "-9223372036854775808", true, "-9223372036854775808"},
      {"test_int", "9223372036854775807", true, "9223372036854775807"},
      {"test_int", "9223372036854775808", false, nullptr},
      {"test_int", "+7", true, "7"},
      {"test_int", "0x10", false, nullptr},
      {"test_int", "", false, nullptr},
      {"test_int", "-", false, nullptr},
      {"test_int", " 7", false, nullptr},
      {"test_int", "7 ", false, nullptr},
      {"test_int", "5 ; comment", false, nullptr},
      {"test_int", "1.5", false, nullptr},
      {"test_uint", "-1", false, nullptr},
      {"test_uint", "18446744073709551615", true, "18446744073709551615"},
      {"test_uint", "18446744073709551616", false, nullptr},
      {"test_uint", "+3", true, "3"},
      {"test_uint", "abc", false, nullptr},
      {"test_float", "1e3", true, "1000"},
      {"test_float", "0.1", true, "0.10000000000000001"},
      {"test_float", ".5", true, "0.5"},
      {"test_float", "-2", true, "-2"},
      {"test_float", "1e20", true, "1e+20"},
      {"test_float", "INF", true, "inf"},
      {"test_float", "-infinity", true, "-inf"},
      {"test_float", "nan", true, "nan"},
      {"test_float", "1e", false, nullptr},
      {"test_float", "1e+", false, nullptr},
      {"test_float", "1.5x", false, nullptr},
      {"test_float", "", false, nullptr},
      {"test_bool", "YES", true, "true"},
      {"test_bool", "y", true, "true"},
      {"test_bool", "On", true, "true"},
      {"test_bool", "1", true, "true"},
      {"test_bool", "TRUE", true, "true"},
      {"test_bool", "No", true, "false"},
      {"test_bool", "n", true, "false"},
      {"test_bool", "OFF", true, "false"},
      {"test_bool", "0", true, "false"},
      {"test_bool", "2", false, nullptr},
      {"test_bool", "enabled", false, nullptr},
      {"test_bool", "", false, nullptr},
      {"test_str", "\"quoted\"", true, "quoted"},
      {"test_str", "\"\"", true, ""},
      {"test_str", "\"", true, "\""},  // one quote alone is that character
      {"test_str", "\"half", true, "\"half"},
      {"test_str", "half\"", true, "half\""},
      {"test_float", "1e-400", true, "0"},  // too small for a double: what the stream reads
      {"test_float", "-1e-400", true, "-0"},
      {"test_float", "0e-400", true, "0"},
      {"test_float", "1e-310", true, "9.9999999999999694e-311"},  // subnormal, not zero
      // Keys held in 32 bits by their users take 32-bit values only.
      {"connect_timeout_ms", "2147483647", true, "2147483647"},
      {"connect_timeout_ms", "-2147483648", true, "-2147483648"},
      {"connect_timeout_ms", "2147483648", false, nullptr},
      {"connect_timeout_ms", "-2147483649", false, nullptr},
      {"connect_timeout_ms", "4294967396", false, nullptr},
      {"timeout_ms", "2147483648", false, nullptr},
      {"test_str", "\"a \"b\" c\"", true, "a \"b\" c"},
      {"test_str", "a = b ; c # d", true, "a = b ; c # d"},
      {"test_str", "", true, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- [" + c.text + "]");
    // A new object per case keeps one case from hiding another: before always holds the default,
    // not what the previous row stored.
    Configs cfg("global");
    const std::string before = cfg.GetRawVal(c.key);
    EXPECT_EQ(cfg.ChkOptVal(c.key, c.text), c.accepted);
    if (c.accepted) {
      cfg.SetRawVal(c.key, c.text);
      EXPECT_EQ(cfg.GetRawVal(c.key), c.raw);
      // Text round-trips by key name.
      Configs again("global");
      // Comparing text rather than numbers lets the row with nan take part, since a nan never
      // compares equal to itself.
      again.SetRawVal(c.key, cfg.GetRawVal(c.key));
      EXPECT_EQ(again.GetRawVal(c.key), cfg.GetRawVal(c.key));
    } else {
      EXPECT_ANY_THROW(cfg.SetRawVal(c.key, c.text));
      // A refused text must leave the old value in place; a conversion that wrote into the member
      // before noticing trailing characters would fail here.
      EXPECT_EQ(cfg.GetRawVal(c.key), before);
    }
  }
}

TEST(ConfigsText, FailuresHaveTheirTypes) {
  Configs cfg("global");
  EXPECT_THROW(cfg.SetRawVal("test_int", "x"), boost::bad_lexical_cast);
  EXPECT_THROW(cfg.SetRawVal("test_uint", "x"), boost::bad_lexical_cast);
  EXPECT_THROW(cfg.SetRawVal("test_float", "x"), boost::bad_lexical_cast);
  // For a bool the promise is just std::bad_cast, the base class of boost::bad_lexical_cast.
  // Callers that want to catch a bad value of any kind should therefore catch the base.
  EXPECT_THROW(cfg.SetRawVal("test_bool", "x"), std::bad_cast);
  // An int switch is not a bool: the bool words do not parse for it.
  EXPECT_THROW(cfg.SetRawVal("ks_use_rpc_chunk", "true"), boost::bad_lexical_cast);
  try {
    // The same input was already shown to throw above, so this block is about the wording of the
    // message, which is compared in full.
    cfg.SetRawVal("test_int", "x");
  } catch (const boost::bad_lexical_cast& e) {
    EXPECT_STREQ(e.what(), "bad lexical cast: source type value could not be interpreted as target");
  }
}

TEST(ConfigsText, UnknownKeysAndTypedReads) {
  Configs cfg("global");
  // An unknown key reads as an empty string, the same answer as for a string key that is empty.
  // Code that must tell the two apart can use the typed read with true, which throws for a missing
  // key.
  EXPECT_EQ(cfg.GetRawVal("no_such_key"), "");
  EXPECT_FALSE(cfg.ChkOptVal("no_such_key", "1"));
  EXPECT_FALSE(cfg.ChkOptVal("Test_Int", "1"));
  std::ostringstream before, after;
  cfg.DumpSimpleConfigs(before);
  // Setting an unknown key does nothing and reports nothing. Equal dumps before and after show
  // that no other key was touched and that no entry was added.
  cfg.SetRawVal("no_such_key", "1");
  cfg.DumpSimpleConfigs(after);
  EXPECT_EQ(before.str(), after.str());

  try {
    // The second template argument selects strictness. With true, a missing key throws
    // std::invalid_argument and a wrong type boost::bad_get; with false, both cases give an empty
    // value of the requested type, such as 0 or "".
    cfg.GetVal<long, true>("no_such_key");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "config has no key: no_such_key");
  }
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma between the template arguments.
  EXPECT_THROW((cfg.GetVal<long, true>("cm_addr_list")), boost::bad_get);
  EXPECT_EQ((cfg.GetVal<std::string, true>("cm_addr_list")), "127.0.0.1:9210");
  EXPECT_EQ((cfg.GetVal<long, true>("cs_rpc_timeout_ms")), 5000);
  EXPECT_EQ((cfg.GetVal<long, false>("cm_addr_list")), 0);
  EXPECT_EQ((cfg.GetVal<std::string, false>("no_such_key")), "");
}

// ---- reading the file ----

class ConfigsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a string literal.
    char tmpl[] = "/tmp/configs_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The process path and TARN_CONF outlive a single test. Both are cleared so that each test
    // starts from the built-in default path, whatever the shell or an earlier test has set.
    SetProcessConfigPath("");
    // Copied into a string before unsetenv, since the pointer from getenv need not stay valid once
    // the environment changes.
    saved_env_ = getenv("TARN_CONF") ? getenv("TARN_CONF") : "";
    had_env_ = getenv("TARN_CONF") != nullptr;
    unsetenv("TARN_CONF");
  }
  void TearDown() override {
    SetProcessConfigPath("");
    if (had_env_) {
      setenv("TARN_CONF", saved_env_.c_str(), 1);
    } else {
      unsetenv("TARN_CONF");
    }
    // rmdir removes nothing but an empty directory, so the files have to go first. Tests should
    // create their files through Write, which records them; any other file would leave the
    // directory behind.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // The running number keeps paths within a test distinct. The stream is a temporary that is
  // destroyed at the end of its statement, so the text is flushed and the file closed before the
  // path is returned. Text is written by length, which keeps embedded NUL bytes.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/tarn" + std::to_string(files_.size()) + ".conf";
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
  std::string saved_env_;
  // Tells an unset variable from one set to the empty string; saved_env_ is empty in both cases,
  // and TearDown has to restore the right one.
  bool had_env_ = false;
};

TEST_F(ConfigsFile, SectionPrecedenceGlobalPrefixFullName) {
  // The module's own section comes first in the file: precedence does not follow file order.
  const std::string path = Write(
      "[a.b]\nqz_port = 3\ntest_str = full\n"
      "[b]\nqz_port = 98\ntimeout_ms = 98\n"
      "[A.B]\nqz_port = 99\ntimeout_ms = 99\n"
      "[a]\nqz_port = 2\ntest_int = 2\nconnect_timeout_ms = 2\n"
      "[global]\nqz_port = 1\ntest_int = 1\ntest_uint = 1\n");
  Configs cfg("a.b");
  // Sections are laid over each other from general to specific: [global], then [a], the part of
  // the name before the dot, then [a.b]. For qz_port this gives 1, then 2, then 3; test_int is not
  // in [a.b] and stays at 2.
  cfg.ReadConfFile(path);
  EXPECT_EQ(cfg.qz_port, 3);               // full name wins
  EXPECT_EQ(cfg.test_int, 2);              // prefix over global
  EXPECT_EQ(cfg.connect_timeout_ms, 2);    // prefix only
  EXPECT_EQ(cfg.test_uint, 1u);            // global only
  EXPECT_EQ(cfg.test_str, "full");
  EXPECT_EQ(cfg.timeout_ms, 10000);        // [b] and [A.B] never apply

  Configs plain("a");
  // A name without a dot has no longer form to look for, so the value 3 from [a.b] does not reach
  // module a.
  plain.ReadConfFile(path);
  EXPECT_EQ(plain.qz_port, 2);
  Configs global("global");
  global.ReadConfFile(path);
  EXPECT_EQ(global.qz_port, 1);
  Configs other("tessaron");
  // No section is called tessaron in this file. That is no error; [global] alone supplies the
  // values.
  other.ReadConfFile(path);
  EXPECT_EQ(other.qz_port, 1);
  EXPECT_EQ(other.test_str, "str test");  // a key in no applied section keeps its default
}

TEST_F(ConfigsFile, ValueSyntax) {
  const std::string path = Write(
      "test_int = 42\n"  // before any section: never applied
      "; a comment\n# another\n\n"
      "[global]\n"
      "  test_str = \"  spaced value \"  \n"
      "cluster_network = 10.0.0.0/8 ; not a comment\n"
      "qz_addr_list = \"\"\n"
      "log_dir = /var/log/x\"\n"
      "log_config_file = \"/etc/tarn/half\n"
      "coordinator_user = \"\n"
      "data_network_addr = a=b\n"
      "test_bool = Yes\n");
  Configs cfg("global");
  cfg.ReadConfFile(path);
  EXPECT_EQ(cfg.test_int, -1);
  // Blanks around the value are trimmed first and the pair of quotes removed afterwards, so blanks
  // inside the quotes survive. Quoting is thus the way to keep leading or trailing blanks.
  EXPECT_EQ(cfg.test_str, "  spaced value ");
  // Comments are recognised as whole lines. A semicolon after a value belongs to the value, which
  // is harmless for a string but makes a number unreadable.
  EXPECT_EQ(cfg.cluster_network, "10.0.0.0/8 ; not a comment");
  EXPECT_EQ(cfg.qz_addr_list, "");
  EXPECT_EQ(cfg.log_dir, "/var/log/x\"");  // a quote at one end only is kept, as written
  EXPECT_EQ(cfg.log_config_file, "\"/etc/tarn/half");
  EXPECT_EQ(cfg.coordinator_user, "\"");  // one quote alone is that character
  // The line is split at its first equals sign, so later ones remain part of the value.
  EXPECT_EQ(cfg.data_network_addr, "a=b");
  EXPECT_TRUE(cfg.test_bool);
}

TEST_F(ConfigsFile, SyntaxErrorsChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[global]\nqz_port = 5\nqz_port = 6\n", "duplicate key name"},
      {"[global]\nqz_port = 5\n[global]\ntimeout_ms = 1\n", "duplicate section name"},
      {"[global\nqz_port = 5\n", "unmatched '['"},
      {"[global]\nqz_port = 5\njust words\n", "'=' character not found in line"},
      {"[global]\nqz_port = 5\n= 7\n", "key expected"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.first);
    Configs cfg("global");
    try {
      cfg.ReadConfFile(path);
      ADD_FAILURE() << "no error for " << c.second;
    } catch (const boost::property_tree::ini_parser_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
      EXPECT_EQ(e.filename(), path);
    }
    // In each text a good qz_port = 5 stands before the error, yet the default 9001 remains. The
    // whole file has to be parsed before the first value is applied.
    EXPECT_EQ(cfg.qz_port, 9001) << c.second;
  }
  // The same key in two sections is fine.
  Configs cfg("tessaron");
  // Duplicates are judged within one section. Across sections, repeating a key is the normal way
  // to override it: 5 from [global] is replaced by 6.
  cfg.ReadConfFile(Write("[global]\nqz_port = 5\n[tessaron]\nqz_port = 6\n"));
  EXPECT_EQ(cfg.qz_port, 6);
}

TEST_F(ConfigsFile, BadValueStopsAtTheFailingKey) {
  const std::string path = Write(
      "[global]\ntest_uint = 9\n"
      "[tessaron]\ntest_str = applied\ntest_int = 5 ; comment\ntimeout_ms = 1\n");
  Configs cfg("tessaron");
  // Unlike a syntax error, a bad value does not undo what came before it. [global] and test_str
  // are already applied when "5 ; comment" fails to parse as an int, and timeout_ms after it is
  // not reached. After such an exception the object holds a mixture, and a caller should not go on
  // using it as if it were complete.
  EXPECT_THROW(cfg.ReadConfFile(path), boost::bad_lexical_cast);
  EXPECT_EQ(cfg.test_uint, 9u);
  EXPECT_EQ(cfg.test_str, "applied");
  EXPECT_EQ(cfg.test_int, -1);
  EXPECT_EQ(cfg.timeout_ms, 10000);

  Configs b("global");
  EXPECT_THROW(b.ReadConfFile(Write("[global]\ntest_bool = enabled\n")), std::bad_cast);
}

// A value the key does not accept fails the read with the key, the section and what is wrong, and never
// with the value itself (it may be a secret).
TEST_F(ConfigsFile, RefusedValuesNameKeyAndSection) {
  struct Case {
    // A std::string rather than a char pointer, because two of the texts contain a NUL byte in the
    // middle and would be cut off there.
    std::string text;
    const char* key;
    const char* section;
    const char* reason;
  };
  // Two kinds of refusal for numbers: 2147483648 fits in 64 bits and fails the 32-bit limit of its
  // key, so it is out of range, while 9223372036854775808 does not fit in a signed 64-bit value at
  // all and is reported as not a valid int.
  const Case cases[] = {
      {"[tessaron]\nconnect_timeout_ms = 4294967396\n", "connect_timeout_ms", "tessaron", "out of range"},
      {"[global]\ntimeout_ms = 2147483648\n", "timeout_ms", "global", "out of range"},
      {"[global]\ntimeout_ms = -2147483649\n", "timeout_ms", "global", "out of range"},
      {"[global]\ntest_int = 9223372036854775808\n", "test_int", "global", "not a valid int"},
      {std::string("[global]\ntest_str = a") + '\0' + "b\n", "test_str", "global", "NUL byte"},
      {std::string("[global]\ntest_bool = yes") + '\0' + "no\n", "test_bool", "global", "NUL byte"},
      {"[global]\ntest_bool = enabled\n", "test_bool", "global", "not a valid bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Module tessaron reads both [global] and [tessaron], so the message has to name the section
    // in which the bad value stands, not simply the module.
    Configs cfg("tessaron");
    const std::string before = cfg.GetRawValUnmasked(c.key);
    try {
      cfg.ReadConfFile(Write(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const std::bad_cast& e) {
      const std::string what = e.what();
      // Matched with its quotes, and the section below with its brackets, so that a key or section
      // whose name merely contains the expected one does not satisfy the check.
      EXPECT_NE(what.find(std::string("\"") + c.key + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("[") + c.section + "]"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    }
    EXPECT_EQ(cfg.GetRawValUnmasked(c.key), before);
  }
  // The limits themselves are fine.
  Configs cfg("global");
  // Both limits are inclusive; one step further in either direction is refused by the cases above.
  cfg.ReadConfFile(Write("[global]\ntimeout_ms = 2147483647\nconnect_timeout_ms = -2147483648\n"));
  EXPECT_EQ(cfg.timeout_ms, 2147483647);
  EXPECT_EQ(cfg.connect_timeout_ms, -2147483648L);
}

// An unsigned key refuses a number with a minus sign rather than wrapping it ("-1" would store the
// largest value and lift the bound the key keeps), and one past 64 bits, by name (as the console checks
// and sets) and in a file, naming the key.
TEST_F(ConfigsFile, UnsignedKeysRefuseNegativeAndOutOfRangeNumbers) {
  const std::string out_of_range = "value out of range 0..18446744073709551615";
  struct Case {
    std::string text;
    std::string by_name;  // stored when set by name; empty: refused
    std::string in_file;  // stored when read from a file; empty: refused for `reason`
    std::string reason;
  };
  // The minus sign itself is refused, which is why -0 fails although its value would fit. A plus
  // sign and leading zeros are accepted and do not survive the conversion: +5 reads back as 5 and
  // 007 as 7, still decimal.
  const Case cases[] = {
      {"-1", "", "", out_of_range},
      {" -1", "", "", out_of_range},  // by name a blank is refused anyway; a file's value loses it
      {"-0", "", "", out_of_range},
      {"-18446744073709551615", "", "", out_of_range},  // would wrap to 1
      {"18446744073709551616", "", "", out_of_range},
      {"99999999999999999999999", "", "", out_of_range},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615", ""},
      {"0", "0", "0", ""},
      {"+5", "5", "5", ""},
      {"007", "7", "7", ""},
      {"5x", "", "", "not a valid uint"},
      {"-", "", "", "not a valid uint"},
      {"--1", "", "", "not a valid uint"},
  };
  for (const char* key : {"qz_perf_max_table_bytes", "qz_client_write_bytes_per_sec",
                          "qz_client_total_write_bytes_per_sec"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " <- [" + c.text + "]");
      Configs by_name("tessaron");
      const std::string before = by_name.GetRawVal(key);
      // An empty by_name marks a refusal. That is unambiguous, since no stored unsigned number
      // reads back as empty text.
      EXPECT_EQ(by_name.ChkOptVal(key, c.text), !c.by_name.empty());
      if (c.by_name.empty()) {
        EXPECT_THROW(by_name.SetRawVal(key, c.text), boost::bad_lexical_cast);
        EXPECT_EQ(by_name.GetRawVal(key), before);
      } else {
        by_name.SetRawVal(key, c.text);
        EXPECT_EQ(by_name.GetRawVal(key), c.by_name);
      }
      Configs from_file("tessaron");
      try {
        // The blanks after the equals sign are trimmed by the reader, so the rows "-1" and " -1"
        // arrive as the same value and must give the same message.
        from_file.ReadConfFile(Write("[tessaron]\n" + std::string(key) + " = " + c.text + "\n"));
        // Also catches a value that was wrongly accepted: in_file is empty for such a row, while
        // the key reads back as some number, so the two differ. The handler below checks the
        // opposite case, a refusal of a good value.
        EXPECT_EQ(from_file.GetRawVal(key), c.in_file);
      } catch (const ConfigValueError& e) {
        EXPECT_TRUE(c.in_file.empty()) << e.what();
        // The message is compared in full, so its wording is fixed, and a value slipping into it
        // would be noticed as well.
        EXPECT_EQ(std::string(e.what()),
                  "configuration key \"" + std::string(key) + "\" in section [tessaron]: " + c.reason);
        EXPECT_EQ(from_file.GetRawVal(key), before);
      }
    }
  }
}

TEST(ConfigsText, NulByteIsRefusedForEveryKind) {
  for (const char* key :
       {"test_int", "test_uint", "test_float", "test_bool", "test_str", "coordinator_password"}) {
    // The explicit lengths keep the NUL bytes in the strings; built from the literal alone, the
    // first one would be just "1". A conversion that works on a C string would stop at the NUL,
    // see a valid 1 or yes, and silently drop the rest.
    for (const std::string& text : {std::string("1\0", 2), std::string("yes\0", 4), std::string("a\0b", 3)}) {
      SCOPED_TRACE(std::string(key) + " <- " + std::to_string(text.size()) + " bytes");
      Configs cfg("global");
      const std::string before = cfg.GetRawValUnmasked(key);
      EXPECT_FALSE(cfg.ChkOptVal(key, text));
      EXPECT_THROW(cfg.SetRawVal(key, text), std::bad_cast);
      EXPECT_EQ(cfg.GetRawValUnmasked(key), before);
    }
  }
}

TEST_F(ConfigsFile, UnknownKeysAreSkippedAndNamed) {
  const std::string path = Write(
      "[global]\nqz_prot = 1\nqz_port = 7\n"
      "[tessaron]\nQZ_PORT = 8\ntimeout_ms = 3\n"
      "[kvserver]\nnot_reported = 1\n");
  Configs cfg("tessaron");
  std::vector<std::string> unknown;
  // Unknown keys do not stop the read; they are collected as section.key so that the caller can
  // report them. [kvserver] does not apply to this module, so its unknown key is left out, and a
  // file shared by several modules raises no false alarms.
  cfg.ReadConfFile(path, &unknown);
  EXPECT_EQ(cfg.qz_port, 7);
  EXPECT_EQ(cfg.timeout_ms, 3);
  EXPECT_EQ(unknown, (std::vector<std::string>{"global.qz_prot", "tessaron.QZ_PORT"}));

  // "global" applies twice for a module named global; its typo is named once.
  Configs g("global");
  // Emptied so that the second result stands on its own, whether a read appends to the list or
  // replaces it.
  unknown.clear();
  g.ReadConfFile(path, &unknown);
  EXPECT_EQ(unknown, (std::vector<std::string>{"global.qz_prot"}));
}

TEST_F(ConfigsFile, CopyWithEmptyNameReadsOnlyGlobalAndTheEmptySection) {
  const std::string path = Write("[global]\nqz_port = 1\n[tessaron]\nqz_port = 2\n[]\ntimeout_ms = 4\n");
  Configs src("tessaron");
  Configs copy(src);
  // The copy has an empty name, so its own section is the one written as []. It takes timeout_ms
  // from there and qz_port from [global], and passes over [tessaron] although the source had that
  // name.
  copy.ReadConfFile(path);
  EXPECT_EQ(copy.qz_port, 1);
  EXPECT_EQ(copy.timeout_ms, 4);
}

TEST_F(ConfigsFile, ReadingAgainAppliesOnTopOfCurrentValues) {
  const std::string path = Write("[global]\nqz_port = 1\n");
  Configs cfg("global");
  // Set by hand and absent from the file. A read that first went back to the defaults would return
  // this key to 10000.
  cfg.SetRawVal("timeout_ms", "5");
  cfg.ReadConfFile(path);
  cfg.ReadConfFile(path);
  EXPECT_EQ(cfg.timeout_ms, 5);
  EXPECT_EQ(cfg.qz_port, 1);
}

TEST_F(ConfigsFile, NamedFileThatCannotBeReadIsAnError) {
  Configs cfg("global");
  const std::string missing = dir_ + "/missing.conf";
  try {
    cfg.ReadConfFile(missing);
    ADD_FAILURE() << "no error";
  } catch (const boost::property_tree::ini_parser_error& e) {
    EXPECT_EQ(e.filename(), missing);
    EXPECT_NE(std::string(e.what()).find("cannot access file"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cfg.qz_port, 9001);

  // Root may open a file whatever its mode bits say, so the check makes sense for other users
  // alone. Removing the file in TearDown still works, because unlink depends on the rights on the
  // directory.
  if (geteuid() != 0) {
    const std::string unreadable = Write("[global]\nqz_port = 1\n");
    chmod(unreadable.c_str(), 0);
    EXPECT_THROW(cfg.ReadConfFile(unreadable), boost::property_tree::ini_parser_error);
  }
}

TEST_F(ConfigsFile, OnlyTheUnnamedDefaultMayBeAbsent) {
  // The test needs the default path to be absent, which it cannot arrange on a machine where the
  // product is configured, so it is skipped there.
  if (access(kDefaultConfigPath, F_OK) == 0) GTEST_SKIP() << kDefaultConfigPath << " exists on this host";
  Configs cfg("global");
  ::testing::internal::CaptureStderr();
  // The tolerated case: nobody has asked for this file, so its absence produces a line on stderr
  // and the values stay as they were.
  cfg.ReadConfFile(kDefaultConfigPath);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("Configs cannot access file: ") + kDefaultConfigPath + ", maybe not exist\n");
  EXPECT_EQ(cfg.qz_port, 9001);

  // Named explicitly (by the process or through TARN_CONF), the default path must exist too.
  SetProcessConfigPath(kDefaultConfigPath);
  EXPECT_THROW(cfg.ReadConfFile(kDefaultConfigPath), boost::property_tree::ini_parser_error);
  // The process path takes precedence over TARN_CONF, so it has to be cleared for the next step to
  // test the variable by itself.
  SetProcessConfigPath("");
  setenv("TARN_CONF", kDefaultConfigPath, 1);
  EXPECT_THROW(cfg.ReadConfFile(kDefaultConfigPath), boost::property_tree::ini_parser_error);
  // Another file named for the process leaves the default tolerated for readers that still use it.
  setenv("TARN_CONF", "/elsewhere/tarn.conf", 1);
  // What counts is whether the path being read is the one that was named. A path is named at this
  // point, but it is a different one, so the missing default is tolerated again.
  EXPECT_NO_THROW(cfg.ReadConfFile(kDefaultConfigPath));
}

TEST_F(ConfigsFile, ProcessConfigPathOrder) {
  EXPECT_EQ(ProcessConfigPath(), kDefaultConfigPath);
  EXPECT_FALSE(ProcessConfigPathIsExplicit());
  // An empty variable counts as unset, in the path as well as in the question of whether it was
  // given explicitly.
  setenv("TARN_CONF", "", 1);
  EXPECT_EQ(ProcessConfigPath(), kDefaultConfigPath);
  EXPECT_FALSE(ProcessConfigPathIsExplicit());
  setenv("TARN_CONF", "/env/tarn.conf", 1);
  EXPECT_EQ(ProcessConfigPath(), "/env/tarn.conf");
  EXPECT_TRUE(ProcessConfigPathIsExplicit());
  SetProcessConfigPath("/flag/tarn.conf");
  EXPECT_EQ(ProcessConfigPath(), "/flag/tarn.conf");
  EXPECT_TRUE(ProcessConfigPathIsExplicit());
  // Clearing the process path uncovers the variable again, which was hidden and not overwritten.
  // The order is process path, then TARN_CONF, then the built-in default.
  SetProcessConfigPath("");
  EXPECT_EQ(ProcessConfigPath(), "/env/tarn.conf");
}

// ---- dumps ----

TEST(ConfigsDump, EveryKeyOnceInDeclarationOrder) {
  Configs cfg("tessaron");
  const auto& declared = Configs::DeclaredKeys();

  std::ostringstream simple;
  cfg.DumpSimpleConfigs(simple);
  auto lines = Lines(simple.str());
  // Fatal, because the loop below uses the same index for the lines and for the declared keys.
  ASSERT_EQ(lines.size(), kKeyCount);
  for (size_t i = 0; i < kKeyCount; ++i) {
    const std::string& name = declared[i]->first;
    // A bool goes through the stream and prints as 1 or 0, while GetRawVal gives true or false,
    // hence the translation. The other kinds can be compared directly here because the single
    // float still has its default 0, which looks the same in both.
    EXPECT_EQ(lines[i], name + "=" + (declared[i]->second.opt_type == Configs::kBool
                                          ? (cfg.GetRawVal(name) == "true" ? "1" : "0")
                                          : cfg.GetRawVal(name)));
  }
  EXPECT_EQ(lines.front(), "test_int=-1");
  EXPECT_EQ(lines.back(), "sfs_client_perf_collect_period_sec=60");

  std::ostringstream annotated;
  cfg.DumpConfigs(annotated);
  lines = Lines(annotated.str());
  ASSERT_EQ(lines.size(), 2 * kKeyCount);
  for (size_t i = 0; i < kKeyCount; ++i) {
    const auto& attr = declared[i]->second;
    // Includes the blank after the name, so a key whose name is only the beginning of the printed
    // one does not match.
    EXPECT_EQ(lines[2 * i].substr(0, declared[i]->first.size() + 1), declared[i]->first + " ");
    EXPECT_EQ(lines[2 * i + 1], std::string("type:") + Configs::OptTypeName(attr.opt_type) +
                                    ", description:" + attr.description);
  }
  EXPECT_EQ(lines[0], "test_int -1");
  EXPECT_EQ(lines[1], "type:int, description:used for test type int");

  boost::json::object obj;
  cfg.DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), kKeyCount);
  size_t i = 0;
  // A boost::json object iterates in insertion order, so walking its members also checks the order
  // in which the keys were added.
  for (const auto& member : obj) EXPECT_EQ(member.key(), declared[i++]->first);
}

TEST(ConfigsDump, ValueFormats) {
  Configs cfg("global");
  cfg.SetRawVal("test_bool", "yes");
  cfg.SetRawVal("test_float", "0.1");
  cfg.SetRawVal("test_uint", "18446744073709551615");
  cfg.SetRawVal("test_str", "a b = c ; d");
  cfg.SetRawVal("qz_local_ip", "");

  std::ostringstream simple;
  cfg.DumpSimpleConfigs(simple);
  const std::string s = simple.str();
  // The newlines on both sides pin the whole line; without them test_float=0.1 would also be found
  // inside a longer number.
  for (const char* line : {"\ntest_bool=1\n", "\ntest_float=0.1\n", "\ntest_uint=18446744073709551615\n",
                           "\ntest_str=a b = c ; d\n", "\nqz_local_ip=\n"}) {
    EXPECT_NE(s.find(line), std::string::npos) << line;
  }
  std::ostringstream alpha;
  alpha << std::boolalpha;
  // The dump follows the format flags of the stream it is given, so the same bool prints as true
  // here and as 1 above. Code that compares dumps has to use equal flags.
  cfg.DumpSimpleConfigs(alpha);
  EXPECT_NE(alpha.str().find("\ntest_bool=true\n"), std::string::npos);

  std::ostringstream annotated;
  cfg.DumpConfigs(annotated);
  EXPECT_NE(
      annotated.str().find("\ntest_str a b = c ; d\ntype:string, description:used for test type string\n"),
      std::string::npos);
  EXPECT_NE(annotated.str().find("\ncm_addr_list 127.0.0.1:9210\ntype:string, description:\n"),
            std::string::npos);

  // The simple dump uses the stream's default precision of six digits, so 1234567 becomes
  // 1.23457e+06 and the last digit is lost. For an exact value use GetRawVal or the JSON dump.
  cfg.SetRawVal("test_float", "1234567");
  std::ostringstream six;
  cfg.DumpSimpleConfigs(six);
  EXPECT_NE(six.str().find("\ntest_float=1.23457e+06\n"), std::string::npos);
  cfg.SetRawVal("test_float", "0.1");

  boost::json::object obj;
  cfg.DumpJsonConfigs(obj);
  EXPECT_TRUE(obj.at("test_int").is_int64());
  EXPECT_EQ(obj.at("test_int").as_int64(), -1);
  // The largest unsigned value does not fit in int64, so unsigned keys have to be stored as
  // uint64. Int keys remain int64 even when positive, as the check on ks_full_cache_rs_table_cap
  // shows.
  EXPECT_TRUE(obj.at("test_uint").is_uint64());
  EXPECT_EQ(obj.at("test_uint").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(obj.at("test_float").as_double(), 0.1);
  EXPECT_EQ(obj.at("test_bool").as_bool(), true);
  EXPECT_EQ(obj.at("test_str").as_string(), "a b = c ; d");
  EXPECT_TRUE(obj.at("ks_full_cache_rs_table_cap").is_int64());
  EXPECT_EQ(obj.at("ks_full_cache_rs_table_cap").as_int64(), 171798691840);
}

TEST(ConfigsDump, JsonKeepsOtherMembersAndPositions) {
  Configs cfg("global");
  boost::json::object obj;
  obj["other"] = "keep";
  // The key is already there, with another type. It has to be overwritten in place: it keeps its
  // second position and changes from a string to the integer -1, while the keys not yet present
  // follow after it. That makes 446 members, with "other" as the one extra.
  obj["test_int"] = "old";
  cfg.DumpJsonConfigs(obj);
  ASSERT_EQ(obj.size(), kKeyCount + 1);
  auto it = obj.begin();
  EXPECT_EQ(it->key(), "other");
  EXPECT_EQ(it->value().as_string(), "keep");
  ++it;
  EXPECT_EQ(it->key(), "test_int");
  EXPECT_EQ(it->value().as_int64(), -1);
  ++it;
  EXPECT_EQ(it->key(), "test_uint");
}

TEST(ConfigsDump, SecretsNeverShow) {
  Configs cfg("coordinator");
  const std::string secret = "s3cr3t-value";
  cfg.SetRawVal("coordinator_password", secret);
  EXPECT_TRUE(cfg.ValAttrMap().at("coordinator_password").secret);

  std::ostringstream simple, annotated;
  cfg.DumpSimpleConfigs(simple);
  cfg.DumpConfigs(annotated);
  boost::json::object obj;
  cfg.DumpJsonConfigs(obj);
  // The whole output is searched for the value, not just the line of its key, so a leak through a
  // description or another key would be found as well.
  EXPECT_EQ(simple.str().find(secret), std::string::npos);
  EXPECT_EQ(annotated.str().find(secret), std::string::npos);
  EXPECT_EQ(boost::json::serialize(obj).find(secret), std::string::npos);
  EXPECT_NE(simple.str().find(std::string("\ncoordinator_password=") + Configs::kSecretMask + "\n"),
            std::string::npos);
  EXPECT_EQ(obj.at("coordinator_password").as_string(), Configs::kSecretMask);
  // The ordinary text read is masked too, so code that needs the real value has to use the
  // unmasked read, the typed read or the member itself.
  EXPECT_EQ(cfg.GetRawVal("coordinator_password"), Configs::kSecretMask);

  // The process itself still reads the real value.
  EXPECT_EQ(cfg.GetRawValUnmasked("coordinator_password"), secret);
  EXPECT_EQ((cfg.GetVal<std::string, true>("coordinator_password")), secret);
  EXPECT_EQ(cfg.coordinator_password, secret);

  // An unset secret shows as unset; ordinary keys are not masked.
  Configs fresh("coordinator");
  // The mask replaces non-empty values alone. A reader of a dump can therefore see whether a
  // password is set, but not what it is.
  EXPECT_EQ(fresh.GetRawVal("coordinator_password"), "");
  EXPECT_EQ(fresh.GetRawVal("coordinator_user"), "root");
  size_t secrets = 0;
  for (const auto* key : Configs::DeclaredKeys()) secrets += key->second.secret ? 1 : 0;
  // Pins the number of secret keys, so that marking another key as secret, or losing the mark on
  // coordinator_password, has to be a deliberate change.
  EXPECT_EQ(secrets, 1u);
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
