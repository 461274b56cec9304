// Key partitions, the router's slot map, the master endpoint text, and the index-server stub's
// sub-queue map against a simulated index server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/tarn_client/brpc_utils.h"
#include "common/coordinator/tarn_client/shard_router.h"
#include "common/coordinator/tarn_client/tarn_stub.h"
#include "common/coordinator/tarn_client/tarn_testutil.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace {

TEST(TarnStubTest, PartitionsPlaceKeys) {
  router::HashPartition hash(1024);
  EXPECT_EQ(hash.GetSlotByKey("abc"), 470);
  EXPECT_EQ(hash.GetSlotByKey("123456789"), 451);
  EXPECT_EQ(hash.GetSlotByKey(""), 0);
  EXPECT_EQ(router::HashPartition(0).GetSlotByKey("abc"), 0);
  EXPECT_EQ(router::RangePartition(1024).GetSlotByKey("anything"), 0);
  EXPECT_EQ(router::HashRangePartition(1024, 4).GetSlotByKey("abcdef"), ('a' + 'e') % 1024);
  EXPECT_EQ(router::HashRangePartition(1024, 0).GetSlotByKey("abcdef"), 0);
}

TEST(TarnStubTest, TheFirstSlotIsOnlyEverLowered) {
  router::ShardRouter router(1024);
  EXPECT_EQ(router.GetSlotByKey("a"), router::ShardRouter::kNoSlot);
  EXPECT_EQ(router.GetViewVersion(), 0);
  router.Apply(5, {{7, "10.0.0.1:1"}, {3, "10.0.0.1:1"}, {7, "10.0.0.2:2"}});
  EXPECT_EQ(router.GetSlotByKey("a"), 3);
  EXPECT_EQ(router.GetSlotByKey("b"), 3);
  std::string server = "unchanged";
  EXPECT_EQ(router.GetServerBySlot(7, &server), 0);
  EXPECT_EQ(server, "10.0.0.2:2");  // the later listing wins
  server = "unchanged";
  EXPECT_EQ(router.GetServerBySlot(4, &server), -1);
  EXPECT_EQ(server, "unchanged");
  // A later view whose lowest slot is higher leaves the keys where they are; a lower one moves them.
  router.Apply(6, {{9, "10.0.0.1:1"}});
  EXPECT_EQ(router.GetSlotByKey("a"), 3);
  router.Apply(7, {{9, "10.0.0.1:1"}, {1, "10.0.0.1:1"}});
  EXPECT_EQ(router.GetSlotByKey("a"), 1);
  router.Apply(8, {});
  EXPECT_EQ(router.GetSlotByKey("a"), 1);
  // Versions keep all 64 bits.
  router.Apply(int64_t{1} << 40, {{9, "10.0.0.1:1"}});
  EXPECT_EQ(router.GetViewVersion(), int64_t{1} << 40);
  EXPECT_TRUE(router.CheckRoute(-1));
}

TEST(TarnStubTest, MasterEndpointText) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a:1,b:2", {"a:1", "b:2"}},
      {"a:1,,b:2", {"a:1", "", "b:2"}},
      {"a:1;b:2", {"a:1", "b:2"}},
      {"ipv4:a:1,b:2", {"a:1", "b:2"}},
      // Only a leading scheme is dropped: host names that contain "ip" stay whole.
      {"ship-1:9001", {"ship-1:9001"}},
      {"ip", {"ip"}},
      {"", {""}},
  };
  for (const auto& [text, masters] : cases) EXPECT_EQ(ParseMasterEndpoints(text), masters) << text;
}

TEST(TarnStubTest, AWriteOnAnUnknownStreamIsRefused) {
  rpc::IOBuf message;
  message.append("\x08\x01");
  EXPECT_EQ(BrpcStreamWrite(987654321, message), -13006);
}

// What a watch stream's close does to the watch table, by the entry's state when it comes: only the
// close of the watch's own stream (or of the stream of a re-watch still waiting for its reply) hands
// the watch to a retry, and the latter is remembered so that the reply does not record a dead stream.
TEST(TarnStubTest, AStreamsCloseUpdatesTheWatchTable) {
  constexpr uint64_t kClosing = 77;
  struct Case {
    const char* name;
    WatchEntry before;
    bool retried;
    uint64_t stream_after;
    uint64_t closed_after;
    bool broken_after;
  };
  auto entry = [](uint64_t stream, uint64_t watch, bool registering) {
    WatchEntry e;
    e.stream_id = stream;
    e.watch_id = watch;
    e.registering = registering;
    return e;
  };
  const std::vector<Case> cases = {
      {"its own stream", entry(kClosing, 1, false), true, kNoStream, kClosing, false},
      {"a re-watch waiting for its reply", entry(kNoStream, 1, false), true, kNoStream, kClosing, false},
      {"WatchKey still registering", entry(kClosing, 1, true), false, kClosing, kNoStream, true},
      {"an older stream", entry(5, 1, false), false, 5, kNoStream, false},
      {"another watch of the pair", entry(kClosing, 2, false), false, kClosing, kNoStream, false},
  };
  for (const Case& c : cases) {
    auto table = std::make_shared<WatchTable>();
    (*table)[WatchTableKey("k", "c")] = c.before;
    auto context = std::make_shared<WatchKeyCallbackContext>();
    context->key = "k";
    context->cookie = "c";
    context->watch_id = 1;
    std::vector<int> codes;
    auto tracker = std::make_shared<StreamTracker>();
    auto* receiver = new WatchStreamReceiver(
        "k", "c",
        [&codes](uint64_t, const WatchContextPtr&, int code, const WatchEvent&, uint64_t) { codes.push_back(code); },
        table, context, tracker);
    receiver->Track(kClosing);
    EXPECT_EQ(tracker->size(), 1u) << c.name;
    receiver->on_closed(kClosing);  // deletes the receiver
    EXPECT_EQ(tracker->size(), 0u) << c.name;
    EXPECT_EQ(codes, c.retried ? std::vector<int>{-13327} : std::vector<int>{}) << c.name;
    const WatchEntry& after = table->at(WatchTableKey("k", "c"));
    EXPECT_EQ(after.stream_id, c.stream_after) << c.name;
    EXPECT_EQ(after.closed_stream, c.closed_after) << c.name;
    EXPECT_EQ(after.broken, c.broken_after) << c.name;
  }
}

TEST(TarnStubTest, IndexServerStubKeepsTheNewestSubqueueMap) {
  sim::IndexServerSim server("127.0.0.3:0");
  server.SetSubqueueMap(4, {{7, 2}});
  ASSERT_TRUE(server.Start().Ok());
  kv::kc::Options options;
  // The 65536-entry maps below take a while to build and parse on a busy machine or in a sanitizer build.
  options.manage_channel_option.timeout_ms = testutil::kHealthyPeerTimeoutMs;
  KsServerStub stub(server.name());
  ASSERT_TRUE(stub.Init(options).Ok());
  ASSERT_EQ(server.routed().size(), 1u);
  EXPECT_EQ(server.routed()[0].view_version, -1);
  EXPECT_EQ(stub.subqueue_map_version(), 4);
  EXPECT_EQ(stub.export_slot_subqueue_map(), ", [seq: 1, slot_sn: 7, sub_queue: 2] ");

  // Not newer: unchanged. Newer: replaced whole.
  server.SetSubqueueMap(4, {{8, 1}});
  ASSERT_TRUE(stub.UpdateShardSubQueueMap().Ok());
  EXPECT_EQ(stub.slot_subqueue_map().count(7), 1u);
  server.SetSubqueueMap(5, {{8, 1}});
  ASSERT_TRUE(stub.UpdateShardSubQueueMap().Ok());
  EXPECT_EQ(stub.slot_subqueue_map().count(7), 0u);
  EXPECT_EQ(stub.slot_subqueue_map().at(8), 1);

  // A map past the limit is refused: empty map, old version; one at the limit is taken.
  std::map<int32_t, uint32_t> huge;
  for (int32_t i = 0; i <= 65536; ++i) huge[i] = 1;
  server.SetSubqueueMap(6, huge);
  ASSERT_TRUE(stub.UpdateShardSubQueueMap().Ok());
  EXPECT_TRUE(stub.slot_subqueue_map().empty());
  EXPECT_EQ(stub.subqueue_map_version(), 5);
  huge.erase(65536);
  server.SetSubqueueMap(6, huge);
  ASSERT_TRUE(stub.UpdateShardSubQueueMap().Ok());
  EXPECT_EQ(stub.slot_subqueue_map().size(), 65536u);

  // A server error leaves everything as it was.
  server.codes().Push("GetShardSubqueueMap", 13603);
  EXPECT_EQ(stub.UpdateShardSubQueueMap().Code(), -13603);
  EXPECT_EQ(stub.subqueue_map_version(), 6);
  server.Stop();
}

// A server that cannot hand out its first sub-queue map is not taken into service, and says so.
TEST(TarnStubTest, IndexServerStubWithoutAFirstSubqueueMapFailsItsInit) {
  sim::IndexServerSim server("127.0.0.3:0");
  server.SetSubqueueMap(4, {{7, 2}});
  ASSERT_TRUE(server.Start().Ok());
  server.codes().Push("GetShardSubqueueMap", 13603);
  kv::kc::Options options;
  options.manage_channel_option.timeout_ms = testutil::kHealthyPeerTimeoutMs;
  KsServerStub stub(server.name());
  common::testutil::LogCapture logs;
  EXPECT_EQ(stub.Init(options).Code(), -13603);
  int logged = 0;
  for (const std::string& record : logs.Records()) {
    if (record.rfind("error|Error update shard subqueue map, Message", 0) == 0) ++logged;
  }
  EXPECT_EQ(logged, 1);
  server.Stop();
}

}  // namespace
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
