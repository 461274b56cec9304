// Key watches of the native backend against a simulated index server: delivery and acknowledgement on
// the stream, heartbeats and re-watching, giving up after the retry window, cancel, list and notify,
// and a server that writes garbage on the stream. Pacing is shortened (testutil::FastTimings).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/tarn_client/tarn_client.h"
#include "common/coordinator/tarn_client/tarn_testutil.h"
#include "common/coordinator/tarn_client/tarn_watch.h"
#include "common/log/log_capture_testutil.h"
#include "rpc/test/rpc_testutil.h"
#include "service_rpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace {

using std::chrono::milliseconds;
using testutil::Eventually;
using testutil::kPatience;
using testutil::SimCluster;

// What a watcher's callbacks saw.
struct Seen {
  std::mutex mu;
  std::vector<int> codes;
  std::vector<WatchEvent> events;
  std::vector<std::string> cookies;
  int answer = 0;  // left in callback_code

  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return codes.size();
  }
};

void OnWatch(void* arg, int code, std::string /*key*/, std::string cookie, const WatchEvent& event, int* result) {
  auto* seen = static_cast<Seen*>(arg);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->codes.push_back(code);
  seen->events.push_back(event);
  seen->cookies.push_back(cookie);
  *result = seen->answer;
}

struct Notified {
  std::mutex mu;
  int calls = 0;
  int code = 0;
  std::vector<NotifyResult> results;
  int count = -1;
};

void OnNotify(void* arg, int code, std::vector<NotifyResult> results, int count) {
  auto* n = static_cast<Notified*>(arg);
  std::lock_guard<std::mutex> lock(n->mu);
  ++n->calls;
  n->code = code;
  n->results = std::move(results);
  n->count = count;
}

class TarnWatchTest : public testutil::TarnTest {
 protected:
  void SetUp() override {
    testutil::TarnTest::SetUp();
    cluster_ = std::make_unique<SimCluster>(1, std::vector<std::vector<int32_t>>{{3, 8}}, 4);
    client_ = cluster_->NewClient();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    client_.reset();
    cluster_.reset();
    testutil::TarnTest::TearDown();
  }

  sim::IndexServerSim& server() { return cluster_->server(0); }

  // Drives Completion until `done` holds.
  bool Drive(const std::function<bool()>& done, milliseconds timeout) {
    return Eventually([&] {
      client_->Completion(100);
      return done();
    }, timeout);
  }

  // Bytes of pushed values the client's handlers queued for Completion.
  int64_t QueuedEventBytes() {
    auto* watch = dynamic_cast<TarnWatch*>(client_->watcher());
    return watch != nullptr ? watch->core()->queued_event_bytes() : -1;
  }

  size_t WatchKeyCalls(bool retry) {
    size_t n = 0;
    for (const auto& r : server().routed()) n += (r.method == "WatchKey" && r.retry_flag == retry) ? 1 : 0;
    return n;
  }

  std::unique_ptr<SimCluster> cluster_;
  std::shared_ptr<Client> client_;
};

TEST_F(TarnWatchTest, ValuesReachTheCallbackAndTheirAcksReachTheServer) {
  Seen seen;
  seen.answer = 42;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  // The first thing on the stream is a heartbeat.
  ASSERT_TRUE(server().WaitForStreamMessages(1, kPatience));
  EXPECT_EQ(rpc::test::HexEncode(server().stream_messages()[0]), "0801");
  const auto routed = server().routed().back();
  EXPECT_EQ(routed.method, "WatchKey");
  EXPECT_EQ(routed.shard_sn, 3);
  EXPECT_EQ(routed.view_version, 4);
  EXPECT_FALSE(routed.retry_flag);

  // The same pair again is refused; the same key under another cookie is a watch of its own.
  EXPECT_EQ(client_->WatchKey("k", "c", &OnWatch, &seen).Code(), -13326);
  Seen other;
  ASSERT_TRUE(client_->WatchKey("k", "d", &OnWatch, &other).Ok());

  common::testutil::LogCapture logs;
  ASSERT_EQ(server().PushData("k", tarnrpcpb::EVENT_PUT, 7, "v", "old"), 2);
  // Completion(1) runs exactly one queued callback.
  ASSERT_TRUE(Eventually([&] { return client_->Completion(1) == 1; }, kPatience));
  EXPECT_EQ(seen.size() + other.size(), 1u);
  ASSERT_TRUE(Drive([&] { return seen.size() >= 1 && other.size() >= 1; }, kPatience));
  EXPECT_EQ(seen.codes[0], 0);
  EXPECT_EQ(seen.events[0].type, WatchEvent::kPut);
  EXPECT_EQ(seen.events[0].kv.value.string(), "v");
  EXPECT_EQ(seen.events[0].prev_kv.value.string(), "old");
  EXPECT_EQ(logs.Count("info|handle watch key callback success, key=k, cookie=c, type=1, event key=k, value=v, "
                       "prev value=old"),
            1);

  // The acknowledgement: type DATA, seq 7, the key, the cookie and the callback's code.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& bytes : server().stream_messages()) {
      tarnrpcpb::WatchKeyMessageAck ack;
      if (ack.ParseFromString(bytes) && ack.seq() == 7 && ack.ack().client_cookie() == "c") {
        return ack.type() == tarnrpcpb::MESSAGE_DATA && ack.key() == "k" && ack.ack().result() == 42;
      }
    }
    return false;
  }, kPatience));

  // A delete arrives as type 2.
  server().PushData("k", tarnrpcpb::EVENT_DELETE, 8, "", "x");
  ASSERT_TRUE(Drive([&] { return seen.size() >= 2; }, kPatience));
  EXPECT_EQ(seen.events[1].type, WatchEvent::kDelete);
}

TEST_F(TarnWatchTest, ASilentServerGetsHeartbeatsThenTheWatchIsRegisteredAgain) {
  // A short idle period, so that the silence is waited out in about a second.
  TarnTimings timings = testutil::FastTimings();
  timings.stream_idle = milliseconds(300);
  SetTarnTimings(timings);
  client_ = cluster_->NewClient();
  ASSERT_TRUE(client_);
  server().set_heartbeat_interval(timings.stream_idle / 4);
  Seen seen;
  server().set_heartbeats(false);
  // The idle periods count from the stream's opening, which follows this. The first message's arrival
  // is no anchor for the lower bounds: a busy machine delays it more than the later ones.
  const auto before_open = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  // With an idle period of 300 ms: one heartbeat per idle period, no sooner than 300 and 600 ms after the
  // stream opened, and at the third period the stream is closed and the watch registered again. How late
  // each comes is the runtime's idle timer's and the machine's business, not asserted.
  ASSERT_TRUE(server().WaitForStreamMessages(3, kPatience));
  for (const std::string& bytes : server().stream_messages()) EXPECT_EQ(rpc::test::HexEncode(bytes), "0801");
  const auto times = server().stream_message_times();
  EXPECT_GE(times[1] - before_open, milliseconds(300));
  EXPECT_GE(times[2] - before_open, milliseconds(600));
  ASSERT_TRUE(Drive([&] { return WatchKeyCalls(true) >= 1; }, kPatience));
  const auto rewatch = std::chrono::steady_clock::now();
  EXPECT_GE(rewatch - before_open, milliseconds(900));
  // The new stream's first heartbeat follows its reply: the old stream carried its first message and a
  // heartbeat for each of two idle periods, and no more.
  ASSERT_TRUE(Eventually([&] { return server().stream_messages().size() >= 4; }, kPatience));
  EXPECT_EQ(server().stream_messages().size(), 4u);
  const std::vector<rpc::StreamId> streams = server().stream_message_streams();
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[1], streams[0]);
  EXPECT_EQ(streams[2], streams[0]);
  EXPECT_NE(streams[3], streams[0]);
  // Registered again on a new stream: values flow, and nothing was reported to the watcher.
  server().set_heartbeats(true);
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  ASSERT_TRUE(Eventually([&] { return server().PushData("k", tarnrpcpb::EVENT_PUT, 9, "v", "") == 1; },
                         kPatience));
  ASSERT_TRUE(Drive([&] { return seen.size() >= 1; }, kPatience));
  EXPECT_EQ(seen.codes, std::vector<int>{0});
}

TEST_F(TarnWatchTest, NoWorkingStreamThroughTheWindowEndsTheWatchWithOneCallback) {
  common::testutil::LogCapture logs;
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  server().codes().SetStanding("WatchKey", 13603);
  server().DropStreams();
  ASSERT_TRUE(Drive([&] { return seen.size() >= 1; }, kPatience));
  EXPECT_GE(WatchKeyCalls(true), 2u);  // refused re-watches were retried
  Drive([] { return false; }, milliseconds(200));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.codes[0], -13327);
  EXPECT_EQ(seen.events[0].type, WatchEvent::kOther);
  EXPECT_TRUE(seen.events[0].kv.key.empty());
  EXPECT_EQ(logs.Count("info|retry watch key retry time over 25s, return result. key=k, cookie=c,"), 1);
  // The pair is free again.
  server().codes().SetStanding("WatchKey", 0);
  EXPECT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
}

// Keys and cookies go out as they are: one that is not UTF-8 is the index server's to refuse (the
// simulated one's parser does), not the client's.
TEST_F(TarnWatchTest, KeysThatAreNotUtf8AreSentAsTheyAre) {
  const std::string bad("\xff\xfe", 2);
  Seen seen;
  std::vector<std::string> cookies;
  Notified n;
  const std::vector<Error> sent = {
      client_->WatchKey(bad, "c", &OnWatch, &seen),
      client_->WatchKey("k", bad, &OnWatch, &seen),
      client_->ListWatch(bad, &cookies),
      client_->NotifyKeyWatcher(bad, "v", 1, WatchEvent::kPut, &OnNotify, &n),
  };
  for (const Error& error : sent) {
    EXPECT_NE(error.Code(), 13000) << error;
    EXPECT_NE(error.Message().find("Fail to parse request message"), std::string::npos) << error;
  }
  // Nothing is watched under that key, and the client knows it without asking.
  EXPECT_EQ(client_->CancelWatch(bad, "c").Code(), 11002);
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(TarnWatchTest, MissingArgumentsAreRefusedBeforeAnyCall) {
  Notified n;
  const std::vector<Error> refused = {
      client_->WatchKey("k", "c", nullptr, nullptr),
      client_->ListWatch("k", nullptr),
      client_->NotifyKeyWatcher("k", "v", 1, WatchEvent::kPut, nullptr, &n),
      client_->NotifyKeyWatcher("k", nullptr, 1, WatchEvent::kPut, &OnNotify, &n),
      client_->NotifyKeyWatcher("k", "v", -1, WatchEvent::kPut, &OnNotify, &n),
  };
  for (const Error& error : refused) EXPECT_EQ(error.Code(), 13000) << error;
  for (const auto& r : server().routed()) EXPECT_EQ(r.method, "GetShardSubqueueMap");
}

TEST_F(TarnWatchTest, CancelForgetsTheWatchWithoutACallback) {
  const Error unknown = client_->CancelWatch("k", "c");
  EXPECT_EQ(unknown.Code(), 11002);
  EXPECT_EQ(unknown.Message(), "No watch found for key|cookie: k|c");
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  server().PushData("k", tarnrpcpb::EVENT_PUT, 1, "queued", "");
  ASSERT_TRUE(Eventually([&] { return server().stream_messages().size() >= 1; }, kPatience));
  ASSERT_TRUE(Eventually([&] { return QueuedEventBytes() > 0; }, kPatience));  // queued, not run
  ASSERT_TRUE(client_->CancelWatch("k", "c").Ok());
  EXPECT_EQ(server().routed().back().method, "CancelWatch");
  // The queued value and the stream's close both end silently.
  Drive([] { return false; }, milliseconds(500));
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_EQ(WatchKeyCalls(true), 0u);
  EXPECT_EQ(client_->CancelWatch("k", "c").Code(), 11002);
}

TEST_F(TarnWatchTest, ListAppendsTheServersCookies) {
  server().set_scripted_list({"x", "y", "z"});
  std::vector<std::string> cookies = {"a", "b"};
  ASSERT_TRUE(client_->ListWatch("k", &cookies).Ok());
  EXPECT_EQ(cookies, (std::vector<std::string>{"a", "b", "x", "y", "z"}));

  // A stale view is retried (ten attempts in all); the same code with the other sign is returned at once.
  server().codes().SetStanding("ListWatch", -13331);
  std::vector<std::string> none;
  EXPECT_EQ(client_->ListWatch("k", &none).Code(), -13310);
  server().codes().SetStanding("ListWatch", 0);
  server().codes().Push("ListWatch", 13331);
  EXPECT_EQ(client_->ListWatch("k", &none).Code(), 13331);
  EXPECT_TRUE(none.empty());
}

TEST_F(TarnWatchTest, NotifyHandsTheAcknowledgementsToItsCallback) {
  {
    Notified n;
    ASSERT_TRUE(client_->NotifyKeyWatcher("nobody", "v", 1, WatchEvent::kPut, &OnNotify, &n).Ok());
    ASSERT_TRUE(Drive([&] { return n.calls == 1; }, kPatience));
    EXPECT_EQ(n.code, 0);
    EXPECT_TRUE(n.results.empty());
    EXPECT_EQ(n.count, 0);
    EXPECT_EQ(server().poll_calls(), 0);
  }
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("n", "w", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  std::vector<tarnrpcpb::WatchKeyAck> acks(3);
  for (int i = 0; i < 3; ++i) {
    acks[i].set_client_cookie("c" + std::to_string(i));
    acks[i].set_result(i);
  }
  server().set_scripted_acks(acks);
  {
    Notified n;
    ASSERT_TRUE(client_->NotifyKeyWatcher("n", "v", 1, WatchEvent::kDelete, &OnNotify, &n).Ok());
    ASSERT_TRUE(Drive([&] { return n.calls == 1; }, kPatience));
    EXPECT_EQ(n.code, 0);
    ASSERT_EQ(n.results.size(), 3u);
    EXPECT_EQ(n.results[2].text, "c2");
    EXPECT_EQ(n.results[2].status, 2);
    EXPECT_EQ(n.count, 3);
  }
  // The watcher was told: a delete for any type but put.
  ASSERT_TRUE(Drive([&] { return seen.size() >= 1; }, kPatience));
  EXPECT_EQ(seen.events[0].type, WatchEvent::kDelete);
  {
    server().set_processing_polls(1000);
    const int polls_before = server().poll_calls();
    Notified n;
    ASSERT_TRUE(client_->NotifyKeyWatcher("n", "v", 1, WatchEvent::kPut, &OnNotify, &n).Ok());
    EXPECT_EQ(server().poll_calls() - polls_before, 401);
    ASSERT_TRUE(Drive([&] { return n.calls == 1; }, kPatience));
    EXPECT_EQ(n.code, -13337);
    EXPECT_EQ(n.results.size(), 3u);
    EXPECT_EQ(n.count, 0);
  }
  {
    // Three stale-view answers: the error, and no callback.
    server().codes().Push("NotifyKey", 13331, 3);
    Notified n;
    EXPECT_EQ(client_->NotifyKeyWatcher("n", "v", 1, WatchEvent::kPut, &OnNotify, &n).Code(), -13331);
    // A poll refused with a code that is not retried ends it too.
    server().set_processing_polls(0);
    server().codes().Push("GetNotifyResult", 13603);
    EXPECT_EQ(client_->NotifyKeyWatcher("n", "v", 1, WatchEvent::kPut, &OnNotify, &n).Code(), -13603);
    Drive([] { return false; }, milliseconds(100));
    EXPECT_EQ(n.calls, 0);
  }
}

TEST_F(TarnWatchTest, GarbageOnTheStreamIsDroppedAndTheWatchGoesOn) {
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  tarnrpcpb::WatchKeyMessage unknown_type;
  unknown_type.set_type(static_cast<tarnrpcpb::WatchMessageType>(2));
  unknown_type.set_seq(3);
  const std::vector<std::string> garbage = {
      std::string("\xff\xff\xff\xff", 4),       // not a message
      std::string("\x22\x05\x61", 3),           // cut short
      std::string("\x22\x02\xff\xfe", 4),       // a key that is not UTF-8
      unknown_type.SerializeAsString(),         // a type nobody knows
      std::string(1 << 20, '\x08'),             // a megabyte of nonsense
  };
  for (const std::string& bytes : garbage) ASSERT_EQ(server().PushRaw(bytes), 1);
  server().PushData("k", tarnrpcpb::EVENT_PUT, 5, "ok", "");
  ASSERT_TRUE(Drive([&] { return seen.size() >= 1; }, kPatience));
  Drive([] { return false; }, milliseconds(200));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.events[0].kv.value.string(), "ok");
  // Only the heartbeat and the one acknowledgement went back.
  ASSERT_TRUE(Eventually([&] { return server().stream_messages().size() >= 2; }, kPatience));
  for (const std::string& bytes : server().stream_messages()) {
    tarnrpcpb::WatchKeyMessageAck ack;
    ASSERT_TRUE(ack.ParseFromString(bytes));
    if (ack.type() == tarnrpcpb::MESSAGE_DATA) {
      EXPECT_EQ(ack.seq(), 5u);
    }
  }
  EXPECT_EQ(WatchKeyCalls(true), 0u);
}

TEST_F(TarnWatchTest, AClientThatDoesNotDrainHoldsABoundedAmountOfPushedValues) {
  common::testutil::LogCapture logs;
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  const std::string mib(1 << 20, 'v');
  // Each value is offered until the stream takes it or stays full for three seconds (the client's
  // handler takes a while to move a window's worth on a busy machine; only the last offer waits it out).
  int accepted = 0;
  for (int i = 0; i < 120; ++i) {
    const bool taken = Eventually(
        [&] { return server().PushData("k", tarnrpcpb::EVENT_PUT, static_cast<uint64_t>(i), mib, "") == 1; },
        milliseconds(3000));
    if (!taken) break;
    ++accepted;
  }
  // 64 MiB queued plus the stream's 2 MiB window, and no more.
  EXPECT_LT(accepted, 72);
  EXPECT_GT(accepted, 60);
  // The stream's handler waited for room, and said for which watch.
  EXPECT_GE(logs.Count("push watchkey_cbnew_task error, key:k,cookie:c"), 1);
  ASSERT_TRUE(Drive([&] { return seen.size() >= static_cast<size_t>(accepted); }, kPatience));
}

TEST_F(TarnWatchTest, DestroyingTheClientEndsEveryWatchSilently) {
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(1, kPatience));
  server().PushData("k", tarnrpcpb::EVENT_PUT, 1, "v", "");
  ASSERT_TRUE(Eventually([&] { return QueuedEventBytes() > 0; }, kPatience));  // queued, not run
  EXPECT_EQ(client_->watcher()->Watch(Slice<unsigned char>("k"), nullptr, {}), -1);
  EXPECT_EQ(client_->watcher()->Close().Code(), -11003);
  EXPECT_EQ(client_->watcher()->Close(5).Message(), "Not Support");
  client_.reset();
  ASSERT_TRUE(Eventually([&] { return server().watchers().empty(); }, kPatience));
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(TarnWatchTest, DestroyingTheClientWaitsForItsStreamsHandlers) {
  Seen seen;
  ASSERT_TRUE(client_->WatchKey("k", "c", &OnWatch, &seen).Ok());
  ASSERT_TRUE(client_->WatchKey("k", "d", &OnWatch, &seen).Ok());
  ASSERT_TRUE(server().WaitForWatchers(2, kPatience));
  // More values than the task queue holds: a handler ends up waiting for Completion, which never comes.
  // Few more, though: what is left over when the client goes passes through its handlers then, and a
  // sanitizer build at load 80 moved only a few hundred values a second.
  constexpr uint64_t kValuesPerStream = 5200;
  ASSERT_GT(2 * kValuesPerStream, TarnServiceStub::kTaskQueueSize);
  for (uint64_t seq = 1; seq <= kValuesPerStream; ++seq) server().PushData("k", tarnrpcpb::EVENT_PUT, seq, "v", "");
  // The queue is full of values (each holds its key's and its value's byte; one slot of the queue's size
  // may go to its own bookkeeping) while more are to come.
  const int64_t full = 2 * (static_cast<int64_t>(TarnServiceStub::kTaskQueueSize) - 1);
  ASSERT_TRUE(Eventually([&] { return QueuedEventBytes() >= full; }, 6 * kPatience));
  auto* watch = dynamic_cast<TarnWatch*>(client_->watcher());
  ASSERT_NE(watch, nullptr);
  const std::shared_ptr<StreamTracker> streams = watch->core()->stream_tracker();
  EXPECT_EQ(streams->size(), 2u);
  // Once the client is gone none of its streams' handlers runs any more (at process exit they would
  // find the logging core destroyed), and the waiting one did not hold the destruction up: the
  // destruction's wait for the handlers ended because they were gone, not at its 5 s bound (which it
  // records).
  common::testutil::LogCapture logs;
  client_.reset();
  EXPECT_EQ(logs.Count("watch streams still open after"), 0);
  EXPECT_EQ(streams->size(), 0u);
  EXPECT_EQ(seen.size(), 0u);
  ASSERT_TRUE(Eventually([&] { return server().watchers().empty(); }, kPatience));
}

// The process exits right after destroying the client, while its streams' last handlers (on_closed)
// may still be finishing on RPC workers: the exit ends with the process's own status.
TEST_F(TarnWatchTest, ExitRightAfterDestroyingTheClientWithOpenWatches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Seen seen;  // outlives every late handler
        if (!client_->WatchKey("k", "c", &OnWatch, &seen).Ok()) std::exit(3);
        if (!client_->WatchKey("k", "d", &OnWatch, &seen).Ok()) std::exit(3);
        if (!server().WaitForWatchers(2, kPatience)) std::exit(4);
        server().PushData("k", tarnrpcpb::EVENT_PUT, 1, "v", "");
        client_.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A re-watch whose reply comes after the client was destroyed: the reply's closure runs on an RPC
// worker while the process exits, and touches nothing of the client.
TEST_F(TarnWatchTest, ARewatchReplyAfterTheClientIsGoneTouchesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Seen seen;
        if (!client_->WatchKey("k", "c", &OnWatch, &seen).Ok()) std::exit(3);
        if (!server().WaitForWatchers(1, kPatience)) std::exit(4);
        if (!server().SetKnob("silent=WatchKey").Ok()) std::exit(5);
        server().DropStreams();  // the client registers the watch again; its reply is held
        auto watch_calls = [&] {
          size_t n = 0;
          for (const auto& r : server().received()) n += r.method == "WatchKey" ? 1 : 0;
          return n;
        };
        if (!Drive([&] { return watch_calls() >= 2; }, kPatience)) std::exit(6);
        client_.reset();
        cluster_.reset();  // stopping the server answers the held call now
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TarnWatchBackoffTest, FirstPauseThenTheLongerOne) {
  SetTarnTimings(TarnTimings());
  auto stub = std::make_shared<TarnServiceStub>();
  TarnWatchCore core(stub);
  std::chrono::milliseconds interval{0};
  EXPECT_EQ(core.Backoff(&interval), milliseconds(1500));
  EXPECT_EQ(core.Backoff(&interval), milliseconds(3000));
  EXPECT_EQ(core.Backoff(&interval), milliseconds(3000));
}

}  // namespace
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
