// GC information rendering and statistics over hand-made rows, the pages of a large space, and the
// GC-server list over the in-memory coordinator.
#include "kv/tessaron/start_gc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/testing/fake_coordinator_testutil.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// Checks how GC rows become text and figures, mostly by comparing the output with exact strings,
// so a change of key order or wording in the renderers breaks these tests. Row and Info build the
// input by hand, and most tests run each renderer in both its compact and its indented form, which
// differ in more than spacing. Row sets cur_info or last_info only when the given message has
// content, so an empty argument leaves that part of the reply unset. Only the server list test
// needs a coordinator, and it uses an in-memory one.
GcInfoTuple Row(int64_t region_sn, slotserverpb::GcInfo cur = {}, slotserverpb::GcInfo last = {},
                int64_t region_size = 0) {
  slotserverpb::GetGcInfoRequest request;
  request.set_pool_id(3);
  request.set_slot_sn(7);
  request.set_region_sn(region_sn);
  slotserverpb::GetGcInfoResponse reply;
  if (cur.ByteSizeLong() != 0) *reply.mutable_cur_info() = cur;
  if (last.ByteSizeLong() != 0) *reply.mutable_last_info() = last;
  reply.set_region_size(region_size);
  return GcInfoTuple(request, "127.0.0.7:9100", reply, "1_disk_" + std::to_string(region_sn), 1);
}

// A nonzero join time is the default because the compact form writes nothing for an info whose
// join time is 0. Status and level are plain ints so that tests can also pass numbers that have no
// word of their own.
slotserverpb::GcInfo Info(int status, int level, int64_t join = 1000) {
  slotserverpb::GcInfo info;
  info.set_host("127.0.0.21:9061");
  info.set_gc_join_queue_time(join);
  info.set_gc_status(static_cast<slotserverpb::GcInfo::GCStatus>(status));
  info.set_level(static_cast<slotserverpb::GcLevel>(level));
  return info;
}

// The row count puts the end of the data exactly on a page boundary. Page numbers start at 1, and
// the page just past the last row is still accepted but empty; the one after it is an error.
TEST(StartGcRenderTest, PagesOfFiftyThousandRows) {
  std::vector<GcInfoTuple> rows;
  rows.reserve(50000);
  for (int64_t sn = 1; sn <= 50000; ++sn) rows.push_back(Row(sn));
  std::string out;
  ASSERT_TRUE(StartGc::RenderPage(&rows, true, 1, &out).Ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // avoids comparing the whole page. Unset infos must still appear as empty objects.
  EXPECT_EQ(out.rfind("{\"gcinfos\":[{\"gcinfo\":{\"space_id\":1,\"meta_pool_id\":3,\"slot_sn\":7,\"region_id\":\"1_disk_1\","
                      "\"region_sn\":1,\"slot_server\":\"127.0.0.7:9100\",\"region_size\":0,\"cur_info\":{},"
                      "\"last_info\":{}}}",
                      0),
            0u)
      << out.substr(0, 300);
  out.clear();
  ASSERT_TRUE(StartGc::RenderPage(&rows, true, 2, &out).Ok());
  EXPECT_EQ(out, "{\"gcinfos\":[]}");
  out.clear();
  // For an empty page the indented form writes no text at all, while the compact form still writes
  // its empty list.
  ASSERT_TRUE(StartGc::RenderPage(&rows, false, 2, &out).Ok());
  EXPECT_EQ(out, "");
  const common::Error past = StartGc::RenderPage(&rows, true, 3, &out);
  EXPECT_EQ(past.Code(), -1);
  EXPECT_STREQ(past.Message(), "input page not right, please check, total region count:50000");
  EXPECT_FALSE(StartGc::RenderPage(&rows, true, 0, &out).Ok());
}

// Status 5 and the unlisted 9 both read as error. Levels 4 and 5 have words only in the indented
// form; the compact form calls them other, so the two mappings can't be merged without changing
// output.
TEST(StartGcRenderTest, StatusAndLevelWords) {
  struct Case {
    int status;
    int level;
    const char* status_word;
    const char* compact_level;
    const char* indented_level;
  };
  const Case cases[] = {
      {0, 0, "queueing", "normal", "normal"},     {1, 1, "scanning", "idle", "idle"},
      {2, 2, "replaying", "deep", "deep"},        {3, 3, "not need gc", "delete", "delete"},
      {4, 4, "done", "other", "idle bitmap"},     {5, 5, "error", "other", "normal bitmap"},
      {9, 9, "error", "other", "other"},
  };
  for (const Case& c : cases) {
    boost::json::object object;
    StartGc::CopyGcInfoJson(Info(c.status, c.level), &object);
    EXPECT_EQ(object["gc_status"].as_string(), c.status_word) << c.status;
    EXPECT_EQ(object["gc_level"].as_string(), c.compact_level) << c.level;
    boost::property_tree::ptree tree;
    StartGc::CopyGcInfo(Info(c.status, c.level), "cur_info", &tree);
    EXPECT_EQ(tree.get<std::string>("cur_info.gc_status"), c.status_word);
    EXPECT_EQ(tree.get<std::string>("cur_info.gc_level"), c.indented_level);
  }
}

TEST(StartGcRenderTest, TimesThatShowOnlyWhenSet) {
  // Done, no end time, no start time: the compact form still carries gc_start_time 0 after the level.
  boost::json::object done;
  StartGc::CopyGcInfoJson(Info(4, 0), &done);
  EXPECT_FALSE(done.contains("gc_end_time"));
  ASSERT_TRUE(done.contains("gc_start_time"));
  EXPECT_EQ(done["gc_start_time"].as_int64(), 0);
  boost::property_tree::ptree tree;
  StartGc::CopyGcInfo(Info(4, 0), "last_info", &tree);
  // Unlike the compact form, the indented one leaves out a start time of 0.
  EXPECT_FALSE(tree.get_child("last_info").count("gc_start_time"));
  EXPECT_FALSE(tree.get_child("last_info").count("gc_end_time"));
  // Not needed: the end time is shown even when 0.
  boost::json::object not_needed;
  StartGc::CopyGcInfoJson(Info(3, 0), &not_needed);
  EXPECT_EQ(not_needed["gc_end_time"].as_int64(), 0);
  // Never queued: nothing.
  boost::json::object none;
  StartGc::CopyGcInfoJson(Info(1, 0, 0), &none);
  EXPECT_TRUE(none.empty());
}

// Row 1 carries only a current info and row 2 only a last one, and both count. The units are 4 KB
// each: 10 + 5 = 15 gives 60 KB, and without snapshots 6 + 5 = 11 gives 44 KB.
TEST(StartGcRenderTest, ValidDataVolumeFromCurrentElseLast) {
  slotserverpb::GcInfo cur;
  cur.set_valid_data_num(10);
  cur.set_valid_data_num_withoutsnap(6);
  slotserverpb::GcInfo last;
  last.set_valid_data_num(5);
  last.set_valid_data_num_withoutsnap(5);
  std::vector<GcInfoTuple> rows = {Row(1, cur), Row(2, {}, last)};
  std::string out;
  StartGc::ValidDataVolume2Json(&out, &rows);
  EXPECT_EQ(out, "{\"valid_data_volume\":\"60 KB\",\"valid_data_volume_without_snap\":\"44 KB\"}");
  StartGc::ValidDataVolume2String(&out, &rows);
  EXPECT_NE(out.find("\"valid_data_volume\": \"60 KB\""), std::string::npos) << out;
  std::vector<GcInfoTuple> empty;
  // With no rows the output string is left untouched, so a caller sees whatever it held before.
  out = "kept";
  StartGc::ValidDataVolume2Json(&out, &empty);
  EXPECT_EQ(out, "kept");
}

TEST(StartGcRenderTest, StatisticsGuardTheirDivisions) {
  // The statistics work on the rows passed in, so no coordinator is needed here.
  StartGc start(64, nullptr);
  // No done row: every figure 0, the rate a number.
  std::vector<GcInfoTuple> rows = {Row(1, {}, Info(1, 0))};
  std::string out;
  ASSERT_TRUE(start.GetGcStaticsInfo(1, true, rows, &out).Ok());
  // The parsed document is a temporary, so the inner object is copied out before the statement
  // ends.
  boost::json::object stats = boost::json::parse(out).as_object()["gcstatics"].as_object();
  EXPECT_EQ(stats["chunk_num"].as_int64(), 0);
  // to_number accepts integer and floating values alike, so the check doesn't depend on how a zero
  // is written.
  EXPECT_EQ(stats["data_truly_rate"].to_number<double>(), 0.0);
  EXPECT_EQ(stats["data_rate"].to_number<double>(), 0.0);
  // Done rows: 511 units truncate to 1 MB; a row of size 0 adds nothing to the rate.
  slotserverpb::GcInfo done = Info(4, 0);
  done.set_valid_data_num(256);
  done.set_chunk_num_after_gc(0);
  slotserverpb::GcInfo sizeless = Info(4, 0);
  sizeless.set_valid_data_num(255);
  sizeless.set_chunk_num_after_gc(1);
  rows = {Row(1, {}, done, 4096 * 512), Row(2, {}, sizeless, 0)};
  // The string still holds the previous result, and the parse below would fail on trailing text,
  // so the call must replace the string rather than append to it.
  ASSERT_TRUE(start.GetGcStaticsInfo(1, true, rows, &out).Ok());
  stats = boost::json::parse(out).as_object()["gcstatics"].as_object();
  EXPECT_EQ(stats["space_id"].as_int64(), 1);
  EXPECT_EQ(stats["valid_data_num (MB)"].as_int64(), 1);
  // Each done row adds its stored chunk number plus one: (0 + 1) + (1 + 1) = 3.
  EXPECT_EQ(stats["chunk_num"].as_int64(), 3);
  // Row 1 holds 256 units of 4096 bytes in a region of 512 such units, which is 0.5. The row of
  // size 0 must stay out of the divisor too, since a mean over both rows would be 0.25.
  EXPECT_DOUBLE_EQ(stats["data_rate"].to_number<double>(), 0.5);
  EXPECT_TRUE(std::isfinite(stats["data_truly_rate"].to_number<double>()));
  ASSERT_TRUE(start.GetGcStaticsInfo(1, false, rows, &out).Ok());
  // The property tree writer puts every value in quotes, so the number appears here as a string.
  EXPECT_NE(out.find("\"chunk_num\": \"3\""), std::string::npos) << out;
}

TEST(StartGcRenderTest, GcViewListsTheRegistrations) {
  auto fake = std::make_shared<testutil::FakeCoordinator>();
  StartGc start(64, fake);
  std::string out;
  ASSERT_TRUE(start.GetGcViewJson(&out).Ok());
  EXPECT_EQ(out, "{\"gcservers\":[]}");
  out.clear();
  ASSERT_TRUE(start.GetGcView(&out).Ok());
  EXPECT_EQ(out, "");
  // The address is the part of the key after the prefix, and the value is the status word. The
  // entry is added after StartGc was built, so the list has to be read again on each call.
  fake->Set(std::string(keys::kRegisterGcServer) + "127.0.0.1:9061", "normal");
  ASSERT_TRUE(start.GetGcViewJson(&out).Ok());
  EXPECT_EQ(out,
            "{\"gcservers\":[{\"gcserver\":{\"gc_server_id\":0,\"gc_server_ip\":\"127.0.0.1:9061\","
            "\"gc_server_status\":\"normal\"}}]}");
  out.clear();
  ASSERT_TRUE(start.GetGcView(&out).Ok());
  EXPECT_NE(out.find("\"gc_server_status\": \"normal\""), std::string::npos) << out;
  // A failed read returns the coordinator's code negated, 14 becoming -14, while the message keeps
  // it positive. That message replaces the earlier listing in the output string.
  fake->FailNext(testutil::FakeCoordinator::OpKind::kGet, 1, common::coordinator::Error(14, "unavailable"));
  EXPECT_EQ(start.GetGcViewJson(&out).Code(), -14);
  EXPECT_EQ(out, "Get gcservers from coodinator failed, error code:14, msg=unavailable.\n");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
