// The performance statistics store: client rings and their capacities, the reporter cap and its
// eviction order, oversized and malformed client records, the slot-server thread and slot tables with
// their protobuf JSON conversion, the connection table, and the JSON shape of every dump.
#include "kv/tessaron/perf_stat_info.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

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

// The message of a dump longer than `limit` bytes.
std::string TooLongMessage(uint64_t limit) {
  return "dump longer than " + std::to_string(limit) +
         " bytes, the most one console answer carries (max_body_size less 1024)";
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
  // A setting that gives no ring size is logged and the default 3 is used; one that gives more records
  // than a reporter may hold keeps what half its bytes hold (far more than the 200 reported here).
  for (const Case& c : {Case{0, 0, 0}, Case{1, 60, 1}, Case{-1, 180, 3}, Case{1L << 40, 180, 3},
                        Case{std::numeric_limits<int32_t>::max(), 200, 200}}) {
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

// Sets every number of `message`, and of the messages in it (repeated fields left as they are), to a
// value as long as a busy server's counters run.
void SetEveryCounter(google::protobuf::Message* message, uint64_t seed) {
  const google::protobuf::Descriptor* type = message->GetDescriptor();
  const google::protobuf::Reflection* fields = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = type->field(i);
    if (field->is_repeated()) continue;
    const uint64_t value = 1000000007ULL + seed * 7919 + static_cast<uint64_t>(i) * 104729;
    switch (field->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
        fields->SetUInt64(message, field, value * 1000);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
        fields->SetUInt32(message, field, static_cast<uint32_t>(value % 100000));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        fields->SetInt32(message, field, static_cast<int32_t>(value % 100000));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        SetEveryCounter(fields->MutableMessage(message, field), seed + static_cast<uint64_t>(i));
        break;
      default:
        break;
    }
  }
}

// A slot server's report of `threads` worker threads and `slots` slots, every counter set.
slotmasterpb::ReportPerformanceRequest FullReport(int threads, int slots) {
  slotmasterpb::ReportPerformanceRequest report;
  report.mutable_host()->set_port(9050);
  report.mutable_host()->set_addr(0x0200007f);
  for (int t = 0; t < threads; ++t) {
    slotmasterpb::ServerThreadStat* thread = report.add_thread_stat();
    SetEveryCounter(thread, static_cast<uint64_t>(t));
    thread->set_worker_index(t);
  }
  for (int s = 0; s < slots; ++s) {
    slotmasterpb::SlotStat* slot = report.add_slot_stat();
    SetEveryCounter(slot, static_cast<uint64_t>(s) + 1000);
    slot->set_slot_sn(s);
  }
  return report;
}

// A busy slot server of 48 worker threads, holding up to 1,024 slots (a 16,384-slot space over 16
// servers), reports every counter: at the default bounds its report is kept, counted what it holds
// however often the dump shows it, and a newer report takes the older one's place. The dump of one
// such server shows it 49 times: up to 256 slots that fits one console answer and is the report's own
// JSON each time; at 1,024 slots it is refused before any of it is built.
TEST(PerfStatTest, ARealSlotServersReportIsKept) {
  struct Case {
    int slots;
    bool dump_fits;
  };
  for (const Case& c : {Case{128, true}, Case{256, true}, Case{1024, false}}) {
    SCOPED_TRACE(c.slots);
    const slotmasterpb::ReportPerformanceRequest report = FullReport(48, c.slots);
    PerfStat store{common::Configs("tessaron")};
    for (int round = 0; round < 2; ++round) {
      const common::Error kept = store.UpdatePerfStatInfo("127.0.0.2:9050", report);
      ASSERT_TRUE(kept.Ok()) << kept.Message();
      EXPECT_GE(store.ServerPerfBytes(), report.SpaceUsedLong());
      EXPECT_LT(store.ServerPerfBytes(), 2 * report.SpaceUsedLong());
    }
    std::string out = "untouched";
    const common::Error dumped = store.GetAllPerfInfo(out);
    ASSERT_EQ(dumped.Ok(), c.dump_fits) << dumped.Message();
    if (!c.dump_fits) {
      EXPECT_EQ(dumped.Message(), TooLongMessage(PerfStat::MaxAnswerBytes()));
      EXPECT_EQ(out, "untouched");
      EXPECT_EQ(store.dump_peak_bytes(), 0u);
      continue;
    }
    std::string expected;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(report, &expected).ok());
    const boost::json::value all = Parsed(out);
    const boost::json::array& threads = all.at("server_threads_perf").at(0).at("threads_perfs").as_array();
    ASSERT_EQ(threads.size(), 48u);
    for (const boost::json::value& thread : threads) EXPECT_EQ(thread.at("perf"), Parsed(expected));
    EXPECT_EQ(all.at("server_slots_perf").at(0).at("slots"), Parsed(expected));
    EXPECT_LE(store.dump_peak_bytes(), PerfStat::MaxAnswerBytes());
  }
}

// Many busy slot servers together take little memory but would dump to far more than one console
// answer, each report shown once per thread: they are all kept, and the dump is refused as soon as its
// count passes the answer, having built none of it; a dump that fits holds no more than its own text.
TEST(PerfStatTest, ADumpOfManyReportersAndThreadsStaysWithinOneAnswer) {
  gflags::FlagSaver saver;
  FLAGS_max_body_size = 4 << 20;
  const slotmasterpb::ReportPerformanceRequest report = FullReport(48, 0);
  PerfStat store{common::Configs("tessaron")};
  const int servers = 100;
  for (int i = 0; i < servers; ++i) {
    const common::Error kept = store.UpdatePerfStatInfo("127.0.0.2:" + std::to_string(9000 + i), report);
    ASSERT_TRUE(kept.Ok()) << kept.Message();
  }
  EXPECT_GE(store.ServerPerfBytes(), servers * report.SpaceUsedLong());
  std::string out = "untouched";
  const common::Error dumped = store.GetAllPerfInfo(out);
  EXPECT_EQ(dumped.Code(), -1);
  EXPECT_EQ(dumped.Message(), TooLongMessage(PerfStat::MaxAnswerBytes()));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(store.dump_peak_bytes(), 0u);

  FLAGS_max_body_size = 16 << 20;
  PerfStat two{common::Configs("tessaron")};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(two.UpdatePerfStatInfo("127.0.0.2:" + std::to_string(i), report).Ok());
  ASSERT_TRUE(two.GetAllPerfInfo(out).Ok());
  EXPECT_EQ(Parsed(out).at("server_threads_perf").as_array().size(), 2u);
  EXPECT_GE(two.dump_peak_bytes(), out.size());
  EXPECT_LE(two.dump_peak_bytes(), PerfStat::MaxAnswerBytes());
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

// A block client's ring takes its whole storage (60 x sava_block_perf_time records) at its first
// report, however little it holds: many block keys of one small record each count that storage, so
// that the table's bound holds what their rings take.
TEST(PerfStatTest, ABlockKeyCountsItsWholeRing) {
  const uint64_t table = 64 << 10;
  PerfStat store(ConfigsWith(3, 4096, table, table));
  for (int i = 0; i < 100; ++i) store.UpdateBlockPerfStatInfo("b" + std::to_string(i), i, Perf(i));
  std::string out;
  ASSERT_TRUE(store.GetBlockDataPerfInfo(out).Ok());
  const size_t kept = Parsed(out).as_array().size();
  EXPECT_GE(kept, 1u);
  // Each of a ring's 180 places holds at least a pointer.
  EXPECT_LE(kept * 180 * sizeof(void*), table);
}

// A report is kept once, however many thread indexes show it, and counts what it holds: `E` is what one
// report of 50 threads takes alone; a smaller server reported first is what the table gives up to make
// room for it.
TEST(PerfStatTest, AReportCountsWhatItHoldsOnceHoweverManyThreadsShowIt) {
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
  // Shown 51 times by the dump, counted once.
  EXPECT_LT(e, 2 * big.SpaceUsedLong());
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
                          Case{64 << 10, 100, 2, 100}, Case{2 << 20, 100, 100, 100}}) {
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

// However large the tables' bounds, a dump is one answer on the console's connection, which takes a
// frame of at most max_body_size: a dump as long as that less kAnswerFrameBytes is answered whole, one
// byte longer fails with a message that names the limit, leaving the text untouched and having built
// none of it.
TEST(PerfStatTest, ADumpFitsOneConsoleAnswer) {
  for (const DumpKind& kind : kDumpKinds) {
    SCOPED_TRACE(kind.name);
    gflags::FlagSaver saver;
    PerfStat store(ConfigsWith(3, 4096, 1UL << 30, 1UL << 30));
    kind.fill(store);
    std::string whole;
    ASSERT_TRUE((store.*kind.dump)(whole).Ok());
    ASSERT_GT(whole.size(), 64u << 10);
    EXPECT_EQ(boost::json::serialize(Parsed(whole)), whole);
    struct Case {
      uint64_t max_body_size;
      bool fits;
    };
    for (const Case& c : {Case{whole.size() + PerfStat::kAnswerFrameBytes, true},
                          Case{whole.size() + PerfStat::kAnswerFrameBytes - 1, false}}) {
      SCOPED_TRACE(c.max_body_size);
      FLAGS_max_body_size = c.max_body_size;
      PerfStat fresh(ConfigsWith(3, 4096, 1UL << 30, 1UL << 30));
      kind.fill(fresh);
      std::string out = "untouched";
      const common::Error dumped = (fresh.*kind.dump)(out);
      EXPECT_EQ(dumped.Ok(), c.fits) << dumped.Message();
      if (c.fits) {
        EXPECT_EQ(out, whole);
        EXPECT_LE(fresh.dump_peak_bytes(), c.max_body_size - PerfStat::kAnswerFrameBytes);
      } else {
        EXPECT_EQ(dumped.Code(), -1);
        EXPECT_EQ(dumped.Message(), TooLongMessage(c.max_body_size - PerfStat::kAnswerFrameBytes));
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(fresh.dump_peak_bytes(), 0u);
      }
    }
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
