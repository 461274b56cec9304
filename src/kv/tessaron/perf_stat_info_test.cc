// The performance statistics store: client rings and their capacities, the reporter cap and its
// eviction order, oversized and malformed client records, the slot-server thread and slot tables with
// their protobuf JSON conversion, the connection table, and the JSON shape of every dump.
#include "kv/tessaron/perf_stat_info.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/configs.h"
#include "common/log/log_capture_testutil.h"
#include "rpc/flags.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

common::Configs ConfigsWith(long block_perf_time, unsigned long max_reporters = 4096,
                            unsigned long reporter_bytes = 1 << 20, unsigned long table_bytes = 64 << 20) {
  common::Configs configs("tessaron");
  configs.sava_block_perf_time = block_perf_time;
  configs.qz_perf_max_reporters = max_reporters;
  configs.qz_perf_max_reporter_bytes = reporter_bytes;
  configs.qz_perf_max_table_bytes = table_bytes;
  return configs;
}

std::string Perf(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

boost::json::value Parsed(const std::string& text) { return boost::json::parse(text); }

// The "n" of every record of `key` in a client dump, oldest first; -1 when the key is absent.
std::vector<int64_t> Records(const std::string& dump, const char* name, const std::string& key) {
  const boost::json::value parsed = Parsed(dump);
  for (const boost::json::value& entry : parsed.as_array()) {
    if (entry.at(name).as_string() != key) continue;
    std::vector<int64_t> records;
    for (const boost::json::value& record : entry.at("diff_perfs").as_array()) {
      records.push_back(record.at("perf").at("n").as_int64());
    }
    return records;
  }
  return {-1};
}

TEST(PerfStatTest, EmptyStoreDumps) {
  PerfStat store(ConfigsWith(3));
  std::string out = "untouched";
  const common::Error none = store.GetAllPerfInfo(out);
  EXPECT_EQ(none.Code(), -1);
  EXPECT_STREQ(none.Message(), "has no perf data.");
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
  EXPECT_TRUE(store.GetKvClientPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
  EXPECT_TRUE(store.GetSpecifiedBlocksPerfInfo({"a"}, out).Ok());
  EXPECT_EQ(out, "[]");
  store.GetReportedPerfClients(out);
  EXPECT_EQ(out, "[]");
  store.GetServerNetConnectInfo(out);
  EXPECT_EQ(out, R"({"role":"slotserver","all conns":[],"net_global_stat":""})");
}

TEST(PerfStatTest, BlockRingKeepsSixtyTimesTheSettingAndClientRingTheSetting) {
  PerfStat store(ConfigsWith(3));
  for (int i = 0; i < 181; ++i) store.UpdateBlockPerfStatInfo("vol-1", i, Perf(i));
  for (int i = 0; i < 4; ++i) store.UpdateKvClientPerfStatInfo("client-1", -5 + i, Perf(i));
  std::string blocks;
  ASSERT_TRUE(store.GetBlockDataPerfInfo(blocks).Ok());
  const std::vector<int64_t> kept = Records(blocks, "block", "vol-1");
  ASSERT_EQ(kept.size(), 180u);
  EXPECT_EQ(kept.front(), 1);
  EXPECT_EQ(kept.back(), 180);
  // Block records carry no time stamp in the dump.
  EXPECT_EQ(Parsed(blocks).at(0).at("diff_perfs").at(0).as_object().size(), 1u);

  std::string clients;
  ASSERT_TRUE(store.GetKvClientPerfInfo(clients).Ok());
  EXPECT_EQ(clients, R"([{"client":"client-1","diff_perfs":[{"time_stamp":"-4","perf":{"n":1}},)"
                     R"({"time_stamp":"-3","perf":{"n":2}},{"time_stamp":"-2","perf":{"n":3}}]}])");
}

TEST(PerfStatTest, RingCapacityFollowsTheSetting) {
  struct Case {
    long setting;
    size_t block_records;
    size_t client_records;
  };
  // A setting that gives no ring size is logged and the default 3 is used.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 60, 1}, Case{-1, 180, 3}, Case{1L << 40, 180, 3}}) {
    SCOPED_TRACE(c.setting);
    PerfStat store(ConfigsWith(c.setting));
    for (int i = 0; i < 200; ++i) {
      store.UpdateBlockPerfStatInfo("b", i, Perf(i));
      store.UpdateKvClientPerfStatInfo("c", i, Perf(i));
    }
    std::string out;
    ASSERT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
    EXPECT_EQ(Records(out, "block", "b").size(), c.block_records);
    ASSERT_TRUE(store.GetKvClientPerfInfo(out).Ok());
    EXPECT_EQ(Records(out, "client", "c").size(), c.client_records);
  }
}

TEST(PerfStatTest, NewKeyBeyondTheCapEvictsTheLeastRecentlyReported) {
  common::testutil::LogCapture logs;
  PerfStat store(ConfigsWith(3, 3));
  store.UpdateKvClientPerfStatInfo("a", 1, Perf(1));
  store.UpdateKvClientPerfStatInfo("b", 2, Perf(2));
  store.UpdateKvClientPerfStatInfo("c", 3, Perf(3));
  store.UpdateKvClientPerfStatInfo("a", 4, Perf(4));  // "b" is now the oldest
  store.UpdateKvClientPerfStatInfo("d", 5, Perf(5));
  std::string out;
  store.GetReportedPerfClients(out);
  std::vector<std::string> names;
  const boost::json::value reported = Parsed(out);
  for (const boost::json::value& entry : reported.as_array()) names.emplace_back(entry.at("name").as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(logs.Count("drop unique_key:b whose last report is the oldest"), 1);
  // The block table has a cap of its own.
  for (const char* key : {"a", "b", "c"}) store.UpdateBlockPerfStatInfo(key, 0, Perf(0));
  ASSERT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
  EXPECT_EQ(Parsed(out).as_array().size(), 3u);
}

TEST(PerfStatTest, OversizedReportsAreDroppedAtTheLimit) {
  common::testutil::LogCapture logs;
  PerfStat store(ConfigsWith(3));
  const std::string prefix = "{\"x\":\"";
  const std::string suffix = "\"}";
  const size_t limit = PerfStat::kMaxClientReportBytes;
  const std::string at_limit = prefix + std::string(limit - prefix.size() - suffix.size(), 'a') + suffix;
  const std::string past_limit = prefix + std::string(limit + 1 - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(at_limit.size(), limit);
  store.UpdateKvClientPerfStatInfo("fits", 1, at_limit);
  store.UpdateKvClientPerfStatInfo("too-big", 1, past_limit);
  store.UpdateBlockPerfStatInfo(std::string(limit + 1, 'k'), 1, Perf(1));
  std::string out;
  store.GetReportedPerfClients(out);
  EXPECT_EQ(out, R"([{"name":"fits"}])");
  ASSERT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
  EXPECT_EQ(logs.Count("bytes: longer than 65536 bytes"), 2);
}

TEST(PerfStatTest, RecordsThatAreNotJsonObjectsAreLeftOutOfTheDump) {
  common::testutil::LogCapture logs;
  PerfStat store(ConfigsWith(3));
  for (const std::string& text : {Perf(1), std::string("[1,2]"), std::string("not json"), std::string("{\"a\":"),
                                  std::string("\"text\""), Perf(2)}) {
    store.UpdateKvClientPerfStatInfo("c", 0, text);
  }
  std::string out;
  ASSERT_TRUE(store.GetKvClientPerfInfo(out).Ok());
  // The ring holds the last three records; of those only {"n":2} is an object.
  EXPECT_EQ(Records(out, "client", "c"), (std::vector<int64_t>{2}));
  EXPECT_GE(logs.Count("is not a JSON object"), 1);
}

TEST(PerfStatTest, SpecifiedDumpsAndResetKeepTablesApart) {
  PerfStat store(ConfigsWith(3));
  store.UpdateBlockPerfStatInfo("same", 1, Perf(1));
  store.UpdateKvClientPerfStatInfo("same", 2, Perf(2));
  store.UpdateBlockPerfStatInfo("other", 3, Perf(3));
  std::string out;
  ASSERT_TRUE(store.GetSpecifiedBlocksPerfInfo({"same", "same", "missing"}, out).Ok());
  EXPECT_EQ(out, R"([{"block":"same","diff_perfs":[{"perf":{"n":1}}]}])");
  ASSERT_TRUE(store.GetSpecifiedKvClientsPerfInfo({}, out).Ok());
  EXPECT_EQ(out, "[]");

  store.ResetBlockDataPerfInfo();
  ASSERT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
  EXPECT_EQ(out, "[]");
  ASSERT_TRUE(store.GetSpecifiedKvClientsPerfInfo({"same"}, out).Ok());
  EXPECT_EQ(out, R"([{"client":"same","diff_perfs":[{"time_stamp":"2","perf":{"n":2}}]}])");
}

slotmasterpb::ReportPerformanceRequest Report(const std::vector<int>& workers, bool slots) {
  slotmasterpb::ReportPerformanceRequest report;
  report.mutable_host()->set_port(9050);
  for (int worker : workers) {
    slotmasterpb::ServerThreadStat* thread = report.add_thread_stat();
    thread->set_worker_index(worker);
    thread->set_read_bandwidth_bytes(7);
  }
  if (slots) report.add_slot_stat()->set_slot_sn(12);
  slotmasterpb::NetworkStat* net = report.add_net_stat();
  net->set_stat_dump("dump");
  return report;
}

TEST(PerfStatTest, ThreadAndSlotReportsDumpAsProtobufJson) {
  PerfStat store(ConfigsWith(3));
  std::string out = "untouched";
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({}, true));
  EXPECT_EQ(store.GetAllPerfInfo(out).Code(), -1) << "slot data alone is no perf data";
  EXPECT_EQ(out, "untouched");

  common::testutil::LogCapture logs;
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({0, 1}, false));
  EXPECT_EQ(logs.Count("Slotserver:127.0.0.2:9050 report perf info thread size:2"), 1);
  ASSERT_TRUE(store.GetAllPerfInfo(out).Ok());
  const boost::json::value all = Parsed(out);
  ASSERT_EQ(all.as_object().size(), 2u);
  const boost::json::array& servers = all.at("server_threads_perf").as_array();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].at("slotserver").as_string(), "127.0.0.2:9050");
  const boost::json::array& threads = servers[0].at("threads_perfs").as_array();
  ASSERT_EQ(threads.size(), 2u);
  for (const boost::json::value& thread : threads) {
    // Each thread index shows the whole report: both threads, 64-bit numbers as strings, no netStat.
    const boost::json::object& perf = thread.at("perf").as_object();
    EXPECT_EQ(perf.at("threadStat").as_array().size(), 2u);
    EXPECT_EQ(perf.at("threadStat").at(0).at("readBandwidthBytes").as_string(), "7");
    EXPECT_FALSE(perf.contains("netStat"));
  }
  const boost::json::array& slots = all.at("server_slots_perf").as_array();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].at("slots").at("slotStat").at(0).at("slotSn").as_int64(), 12);
  EXPECT_EQ(slots[0].at("slots").at("host").at("port").as_int64(), 9050);
}

// The thread indexes of `server` in a dump, sorted; empty when the server has none.
std::vector<int64_t> Threads(PerfStat& store, const std::string& server) {
  std::string out;
  if (!store.GetAllPerfInfo(out).Ok()) return {};
  std::vector<int64_t> threads;
  const boost::json::value all = Parsed(out);
  for (const boost::json::value& entry : all.at("server_threads_perf").as_array()) {
    if (entry.at("slotserver").as_string() != server) continue;
    for (const boost::json::value& thread : entry.at("threads_perfs").as_array()) {
      threads.push_back(thread.at("thread_index").as_int64());
    }
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

TEST(PerfStatTest, AReportLargerThanTheReportersBudgetIsRefused) {
  const slotmasterpb::ReportPerformanceRequest report = Report({0, 1}, true);
  const uint64_t cost = PerfStat::ReportCost(report);
  for (uint64_t budget : {cost, cost - 1}) {
    SCOPED_TRACE(budget);
    PerfStat store(ConfigsWith(3, 4096, budget));
    const common::Error kept = store.UpdatePerfStatInfo("127.0.0.2:9050", report);
    EXPECT_EQ(kept.Ok(), budget >= cost) << kept.Message();
    if (!kept.Ok()) {
      EXPECT_NE(std::string(kept.Message()).find("(qz_perf_max_reporter_bytes)"), std::string::npos);
    }
    EXPECT_EQ(Threads(store, "127.0.0.2:9050"), budget >= cost ? std::vector<int64_t>({0, 1}) : std::vector<int64_t>());
    EXPECT_EQ(store.ServerPerfBytes() > 0, budget >= cost);
  }
  // The same for a connection list.
  slotmasterpb::ReportConnectionsRequest list;
  list.add_connections()->mutable_local()->set_addr(0x0200007f);
  list.set_net_global_stat(std::string(1000, 'g'));
  for (uint64_t budget : {PerfStat::ReportCost(list), PerfStat::ReportCost(list) - 1}) {
    PerfStat store(ConfigsWith(3, 4096, budget));
    EXPECT_EQ(store.UpdateServerNetConnectionInfo(list).Ok(), budget >= PerfStat::ReportCost(list));
  }
}

TEST(PerfStatTest, AReportersOlderReportsGoFirstAndTheOldestReporterWhenTheTableIsFull) {
  const uint64_t cost = PerfStat::ReportCost(Report({0, 1}, false));
  // Room for two reports of a server, and for four in the whole table.
  // Each entry also counts its key and node (a few hundred bytes together).
  PerfStat store(ConfigsWith(3, 4096, 2 * cost + cost / 2, 4 * cost + 512));
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({0, 1}, false));
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({2, 3}, false));
  EXPECT_EQ(Threads(store, "127.0.0.2:9050"), (std::vector<int64_t>{0, 1, 2, 3}));
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({4, 5}, false));
  EXPECT_EQ(Threads(store, "127.0.0.2:9050"), (std::vector<int64_t>{2, 3, 4, 5}));

  // A second server fills the table; a third makes the one whose last report is oldest go.
  store.UpdatePerfStatInfo("127.0.0.3:9050", Report({0, 1}, false));
  store.UpdatePerfStatInfo("127.0.0.3:9050", Report({2, 3}, false));
  store.UpdatePerfStatInfo("127.0.0.2:9050", Report({6, 7}, false));
  common::testutil::LogCapture logs;
  store.UpdatePerfStatInfo("127.0.0.4:9050", Report({0, 1}, false));
  EXPECT_EQ(Threads(store, "127.0.0.3:9050"), std::vector<int64_t>());
  EXPECT_EQ(Threads(store, "127.0.0.2:9050"), (std::vector<int64_t>{4, 5, 6, 7}));
  EXPECT_EQ(Threads(store, "127.0.0.4:9050"), (std::vector<int64_t>{0, 1}));
  EXPECT_LE(store.ServerPerfBytes(), store.max_table_bytes());
  EXPECT_EQ(logs.Count("Slot server perf table full, drop server:127.0.0.3:9050"), 1);
}

TEST(PerfStatTest, AClientRingIsBoundedInBytesItsOldestRecordsGoingFirst) {
  // Room for about four records of 1000 bytes of one client.
  PerfStat store(ConfigsWith(3, 4096, 4500));
  const std::string padding(1000, ' ');
  for (int n = 0; n < 8; ++n) store.UpdateKvClientPerfStatInfo("c", n, "{\"n\":" + std::to_string(n) + "}" + padding);
  std::string out;
  ASSERT_TRUE(store.GetKvClientPerfInfo(out).Ok());
  const std::vector<int64_t> kept = Records(out, "client", "c");
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 5u);
  EXPECT_EQ(kept.back(), 7);
  EXPECT_EQ(kept.front(), 8 - static_cast<int64_t>(kept.size()));
}

// The dump shows a report once per thread index it names, so a report of many threads dumps to many
// times its size: a table at its bound must still dump within it. `E` is what one report of 50 threads
// takes alone; a smaller server reported first is what the table gives up to make room for it.
TEST(PerfStatTest, AReportIsChargedWhatTheDumpMakesOfIt) {
  std::vector<int> workers(50);
  std::iota(workers.begin(), workers.end(), 0);
  const slotmasterpb::ReportPerformanceRequest big = Report(workers, true);
  const slotmasterpb::ReportPerformanceRequest small = Report({0}, false);
  auto alone = [](const slotmasterpb::ReportPerformanceRequest& report) {
    PerfStat store(ConfigsWith(3));
    EXPECT_TRUE(store.UpdatePerfStatInfo("127.0.0.2:9050", report).Ok());
    return store.ServerPerfBytes();
  };
  const uint64_t e = alone(big);
  const uint64_t other = alone(small);
  struct Case {
    uint64_t bound;
    bool big_kept;
    bool other_kept;
  };
  for (const Case& c : {Case{e + other, true, true}, Case{e + other - 1, true, false}, Case{e, true, false},
                        Case{e - 1, false, true}}) {
    SCOPED_TRACE(c.bound);
    PerfStat store(ConfigsWith(3, 4096, c.bound, c.bound));
    ASSERT_TRUE(store.UpdatePerfStatInfo("127.0.0.3:9050", small).Ok());
    const common::Error kept = store.UpdatePerfStatInfo("127.0.0.2:9050", big);
    EXPECT_EQ(kept.Ok(), c.big_kept) << kept.Message();
    EXPECT_EQ(Threads(store, "127.0.0.2:9050").size(), c.big_kept ? workers.size() : 0u);
    EXPECT_EQ(Threads(store, "127.0.0.3:9050").size(), c.other_kept ? 1u : 0u);
    EXPECT_LE(store.ServerPerfBytes(), c.bound);
    std::string out;
    ASSERT_TRUE(store.GetAllPerfInfo(out).Ok());
    EXPECT_LE(out.size(), c.bound);
    // The dump is the one compact text of its value, as one JSON value serialised whole would give it.
    EXPECT_EQ(boost::json::serialize(Parsed(out)), out);
  }
}

// Client records as the dump shows them can be larger than as they came (numbers written again, a key
// escaped), so the table's bound is kept with what the dump makes of them: a record whose dump alone
// passes the bound is not kept, and a table of many such clients dumps within its bound.
TEST(PerfStatTest, AClientRecordIsChargedWhatTheDumpMakesOfIt) {
  std::string grows = "{\"a\":[";
  for (int i = 0; i < 1000; ++i) grows += "1.5,";
  grows += "-0.0]}";
  const std::string key = std::string(100, '\x01') + "\"key";
  struct Kind {
    const char* name;
    void (PerfStat::*update)(const std::string&, int64_t, const std::string&);
    common::Error (PerfStat::*dump)(std::string&);
  };
  for (const Kind& kind : {Kind{"block", &PerfStat::UpdateBlockPerfStatInfo, &PerfStat::GetBlockDataPerfInfo},
                           Kind{"client", &PerfStat::UpdateKvClientPerfStatInfo, &PerfStat::GetKvClientPerfInfo}}) {
    SCOPED_TRACE(kind.name);
    auto dump_with = [&](uint64_t bound, int clients) {
      PerfStat store(ConfigsWith(3, 4096, bound, bound));
      for (int i = 0; i < clients; ++i) (store.*kind.update)(key + std::to_string(i), -i, grows);
      std::string out;
      EXPECT_TRUE((store.*kind.dump)(out).Ok());
      EXPECT_LE(out.size(), bound);
      EXPECT_EQ(boost::json::serialize(Parsed(out)), out);
      return Parsed(out).as_array().size();
    };
    // What one client dumps to, under a bound far from it.
    PerfStat roomy(ConfigsWith(3));
    (roomy.*kind.update)(key + "0", 0, grows);
    std::string alone;
    ASSERT_TRUE((roomy.*kind.dump)(alone).Ok());
    ASSERT_GT(alone.size(), grows.size() + key.size());

    struct Case {
      uint64_t bound;
      int clients;
      size_t kept_at_least;
      size_t kept_at_most;
    };
    for (const Case& c : {Case{alone.size() - 1, 1, 0, 0}, Case{2 * alone.size(), 1, 1, 1},
                          Case{64 << 10, 100, 2, 100}, Case{1 << 20, 100, 100, 100}}) {
      SCOPED_TRACE(c.bound);
      const size_t kept = dump_with(c.bound, c.clients);
      EXPECT_GE(kept, c.kept_at_least);
      EXPECT_LE(kept, c.kept_at_most);
    }
  }
}

// One store, its three dumps, and the longest text one console answer carries.
struct DumpKind {
  const char* name;
  common::Error (PerfStat::*dump)(std::string&);
  void (*fill)(PerfStat&);
};

const DumpKind kDumpKinds[] = {
    {"perf dump", &PerfStat::GetAllPerfInfo,
     [](PerfStat& store) {
       std::vector<int> workers(20);
       std::iota(workers.begin(), workers.end(), 0);
       for (int i = 0; i < 200; ++i) store.UpdatePerfStatInfo("127.0.0.2:" + std::to_string(i), Report(workers, true));
     }},
    {"block perf get", &PerfStat::GetBlockDataPerfInfo,
     [](PerfStat& store) {
       const std::string record = "{\"x\":\"" + std::string(60 << 10, 'r') + "\"}";
       for (int i = 0; i < 40; ++i) store.UpdateBlockPerfStatInfo("b" + std::to_string(i), i, record);
     }},
    {"kvclient perf get", &PerfStat::GetKvClientPerfInfo,
     [](PerfStat& store) {
       const std::string record = "{\"x\":\"" + std::string(60 << 10, 'r') + "\"}";
       for (int i = 0; i < 40; ++i) store.UpdateKvClientPerfStatInfo("c" + std::to_string(i), i, record);
     }},
};

// However large the configured bound, a dump is one answer on the console's connection, which takes a
// frame of at most max_body_size: the table's bound is cut to it, and a dump that still does not fit
// (the limit lowered since) fails with a message that names the limit, leaving the text untouched.
TEST(PerfStatTest, ADumpFitsOneConsoleAnswer) {
  for (const DumpKind& kind : kDumpKinds) {
    SCOPED_TRACE(kind.name);
    gflags::FlagSaver saver;
    FLAGS_max_body_size = 1 << 20;
    PerfStat store(ConfigsWith(3, 4096, 1UL << 30, 1UL << 30));
    EXPECT_LE(store.max_table_bytes() + PerfStat::kAnswerFrameBytes, FLAGS_max_body_size);
    kind.fill(store);
    std::string out;
    ASSERT_TRUE((store.*kind.dump)(out).Ok());
    EXPECT_GT(out.size(), 64u << 10);
    EXPECT_LE(out.size() + PerfStat::kAnswerFrameBytes, FLAGS_max_body_size);
    EXPECT_EQ(boost::json::serialize(Parsed(out)), out);

    FLAGS_max_body_size = 64 << 10;
    out = "untouched";
    const common::Error too_long = (store.*kind.dump)(out);
    EXPECT_EQ(too_long.Code(), -1);
    EXPECT_NE(std::string(too_long.Message()).find("max_body_size"), std::string::npos) << too_long.Message();
    EXPECT_EQ(out, "untouched");
  }
}

TEST(PerfStatTest, ConnectionReportsShareTheEntryOfTheirFirstLocalAddress) {
  PerfStat store(ConfigsWith(3, 2));
  auto report = [](int port, uint64_t id, const std::string& global) {
    slotmasterpb::ReportConnectionsRequest request;
    slotmasterpb::NetworkConnection* conn = request.add_connections();
    conn->set_conn_id(id);
    conn->mutable_local()->set_addr(0x0200007f);  // 127.0.0.2
    conn->mutable_local()->set_port(port);
    conn->mutable_peer()->set_addr(0x0100007f);
    conn->mutable_peer()->set_port(9001);
    request.set_net_global_stat(global);
    return request;
  };
  store.UpdateServerNetConnectionInfo(report(9050, 1, "first"));
  store.UpdateServerNetConnectionInfo(report(9060, 2, "second"));
  store.UpdateServerNetConnectionInfo(slotmasterpb::ReportConnectionsRequest());  // ignored
  std::string out;
  store.GetServerNetConnectInfo(out);
  EXPECT_EQ(out, R"({"role":"slotserver","all conns":[{"no.":2,"local":"127.0.0.2:9060","peer":"127.0.0.1:9001"}],)"
                 R"("net_global_stat":"second"})");

  // The table is capped like the client tables: a third local address evicts the oldest.
  slotmasterpb::ReportConnectionsRequest other = report(1, 3, "third");
  other.mutable_connections(0)->mutable_local()->set_addr(0x0300007f);
  store.UpdateServerNetConnectionInfo(other);
  other.mutable_connections(0)->mutable_local()->set_addr(0x0400007f);
  store.UpdateServerNetConnectionInfo(other);
  store.GetServerNetConnectInfo(out);
  EXPECT_EQ(Parsed(out).at("all conns").as_array().size(), 2u);
  EXPECT_EQ(out.find("127.0.0.2"), std::string::npos) << out;
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
