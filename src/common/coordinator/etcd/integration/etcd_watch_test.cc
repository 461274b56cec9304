// Watches of the etcd client against a real etcd: every change of a prefix in order, nothing lost or
// repeated across an etcd restart, start revisions, cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_test_client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EtcdServer;
using testing::ObjectsClient;
using WatchRecorder = testing::Recorder<WatchResult>;
using WatchEntries = std::vector<WatchRecorder::Entry>;

// One observed change: "put key=value" or "delete key", with its revision.
struct Change {
  std::string text;
  // The key's mod_revision. For a delete, etcd reports the revision of the deletion itself, so
  // puts and deletes can be ordered by this one number.
  int64_t revision = 0;
};

// Flattens deliveries into single changes. One delivery may carry several events, so tests count
// changes and not entries; a delivery without events, such as a reset, adds nothing.
std::vector<Change> Changes(const WatchEntries& entries) {
  std::vector<Change> changes;
  for (const auto& entry : entries) {
    for (const WatchEvent& event : entry.value.events) {
      const std::string key = event.kv.key.string();
      changes.push_back(Change{
          event.type == WatchEvent::kPut ? "put " + key + "=" + event.kv.value.string() : "delete " + key,
          event.kv.mod_revision});
    }
  }
  return changes;
}

// Leaves the revisions out, since they depend on the server's history; the tests compare those
// separately.
std::vector<std::string> Texts(const std::vector<Change>& changes) {
  std::vector<std::string> texts;
  for (const Change& change : changes) texts.push_back(change.text);
  return texts;
}

// The changes delivered after the first reset.
std::vector<Change> ChangesAfterReset(const WatchEntries& entries) {
  // Without a reset, find_if yields end(), so the range below is empty and the result has no
  // changes.
  auto reset = std::find_if(entries.begin(), entries.end(),
                            [](const WatchRecorder::Entry& entry) { return entry.value.reset; });
  return Changes(WatchEntries(reset, entries.end()));
}

// Two clients share one etcd: writer_ makes the changes and client_ holds the watches under test.
// Watch callbacks run on other threads and hand their results to recorder_, on which the tests
// wait.
class EtcdWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.last_error();
    ClientConf conf;
    conf.endpoints = server_.endpoint();
    conf.user = "root";
    writer_ = NewClient(conf);
    ASSERT_NE(writer_, nullptr);
    client_ = std::make_unique<ObjectsClient>(server_.endpoint());
  }

  // Writes through the key-value client, riding out a restart of etcd; returns the revision.
  int64_t Put(const std::string& key, const std::string& value) {
    PutResult result;
    // Up to 40 attempts with 250 ms pauses: at least 10 s pass before the put counts as failed.
    for (int attempt = 0; attempt < 40; ++attempt) {
      result = writer_->kv()->Put(key.c_str(), value.c_str(), {}).Get();
      if (result.error.Ok()) return result.revision;
      std::this_thread::sleep_for(milliseconds(250));
    }
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded, 0 is
    // returned and the test runs on.
    ADD_FAILURE() << "put " << key << ": " << result.error;
    return 0;
  }

  int64_t Delete(const std::string& key) {
    DeleteRangeResult result;
    for (int attempt = 0; attempt < 40; ++attempt) {
      result = writer_->kv()->Delete(key.c_str(), {}).Get();
      if (result.error.Ok()) return result.revision;
      std::this_thread::sleep_for(milliseconds(250));
    }
    ADD_FAILURE() << "delete " << key << ": " << result.error;
    return 0;
  }

  // Compacts etcd's history up to revision (the key-value client offers no compaction).
  void Compact(int64_t revision) {
    auto stub = etcdserverpb::KV::NewStub(client_->channel());
    grpc::ClientContext context;
    // Bounds the blocking call, so an unresponsive server fails the test and does not hang it.
    context.set_deadline(std::chrono::system_clock::now() + seconds(5));
    etcdserverpb::CompactionRequest request;
    request.set_revision(revision);
    // Makes etcd answer after the old revisions are really removed, not merely scheduled for
    // removal.
    request.set_physical(true);
    etcdserverpb::CompactionResponse response;
    const grpc::Status status = stub->Compact(&context, request, &response);
    // A failure here leaves this helper but not the calling test, which continues with its next
    // line.
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // Waits for the first reset delivery; null when none came within timeout.
  std::unique_ptr<WatchResult> WaitForReset(std::chrono::milliseconds timeout) {
    auto is_reset = [](const WatchRecorder::Entry& entry) { return entry.value.reset; };
    // The predicate runs with the recorder's mutex held, so it must use the entries it is given
    // and not call back into the recorder.
    if (!recorder_.WaitFor(
            [&](const WatchEntries& entries) {
              return std::any_of(entries.begin(), entries.end(), is_reset);
            },
            timeout)) {
      return nullptr;
    }
    // Entries are only ever appended, so the reset that ended the wait is also in this later copy
    // and the find_if below cannot reach end().
    const WatchEntries entries = recorder_.entries();
    return std::make_unique<WatchResult>(std::find_if(entries.begin(), entries.end(), is_reset)->value);
  }

  // The count covers the whole test, not the time since the last call: 3 before a restart and 3
  // after it means waiting for 6.
  bool WaitForChanges(size_t count, std::chrono::milliseconds timeout) {
    return recorder_.WaitFor([count](const WatchEntries& e) { return Changes(e).size() >= count; }, timeout);
  }

  // Declared first so that it is destroyed last: the watch callbacks write to it until client_ is
  // gone, and client_ goes before server_.
  WatchRecorder recorder_;
  EtcdServer server_;
  std::shared_ptr<Client> writer_;
  std::unique_ptr<ObjectsClient> client_;
};

TEST_F(EtcdWatchTest, PrefixWatchSeesEveryPutAndDeleteInOrderAcrossAnEtcdRestart) {
  const int64_t id = client_->watcher()->Watch("/w/", [this](WatchResult result) { recorder_.Add(result); },
                                               {OpOption::WithPrefix()});
  ASSERT_GT(id, 0);
  Put("/w/a", "1");
  Put("/w/b", "2");
  // Outside the watched prefix, so it must not show up, yet it uses up a revision: if the put of
  // /w/a gets r, the three watched changes have r, r+1 and r+3.
  Put("/other", "x");
  Delete("/w/a");
  // Having these delivered before the restart means that a watch resuming too early would repeat
  // them and spoil the exact list below.
  ASSERT_TRUE(WaitForChanges(3, seconds(5)));

  ASSERT_TRUE(server_.Restart()) << server_.last_error();
  // Written while the watcher's stream is down: delivered once it resumes.
  Put("/w/c", "3");
  Put("/w/b", "4");
  Delete("/w/b");
  ASSERT_TRUE(WaitForChanges(6, seconds(10)));
  Put("/w/d", "5");
  ASSERT_TRUE(WaitForChanges(7, seconds(5)));
  // The wait ends at the seventh change; the pause gives a repeated delivery time to arrive and be
  // noticed.
  std::this_thread::sleep_for(milliseconds(300));

  const std::vector<Change> changes = Changes(recorder_.entries());
  EXPECT_EQ(Texts(changes), (std::vector<std::string>{"put /w/a=1", "put /w/b=2", "delete /w/a", "put /w/c=3",
                                                      "put /w/b=4", "delete /w/b", "put /w/d=5"}));
  // Strictly rising, because an equal revision would mean a repeat; gaps are fine, as /other
  // leaves one.
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_LT(changes[i - 1].revision, changes[i].revision) << i;
  // The restart must not show to the caller: a delivery with an error fails the test even if no
  // change is missing.
  for (const auto& entry : recorder_.entries()) EXPECT_TRUE(entry.value.error.Ok()) << entry.value.error;
  EXPECT_TRUE(client_->CloseWatch(id).Ok());
}

// The history a watch follows can vanish; the watch must say so (the caller reads its range again)
// and go on with the new history, never fall silent.
TEST_F(EtcdWatchTest, CompactedHistoryIsReportedAsAResetAndTheWatchGoesOn) {
  const int64_t first = Put("/k", "v1");
  Put("/k", "v2");
  const int64_t third = Put("/k", "v3");
  // If first is 5, third is 7, and after this etcd can no longer replay from 5, which is where the
  // watch below asks to start.
  Compact(third);
  const int64_t id = client_->watcher()->Watch("/k", [this](WatchResult result) { recorder_.Add(result); },
                                               {OpOption::WithRev(first)});
  ASSERT_GT(id, 0);
  std::unique_ptr<WatchResult> reset = WaitForReset(seconds(5));
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->error.Code(), error::kCoordWatchReset) << reset->error;
  EXPECT_EQ(reset->compact_revision, third);
  EXPECT_GE(reset->revision, third);
  EXPECT_TRUE(reset->events.empty());

  // The reset has no events, so the first change counted must come from this put.
  const int64_t fourth = Put("/k", "v4");
  ASSERT_TRUE(WaitForChanges(1, seconds(5)));
  const std::vector<Change> after = ChangesAfterReset(recorder_.entries());
  EXPECT_EQ(Texts(after), (std::vector<std::string>{"put /k=v4"}));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].revision, fourth);
  // A caller that reads the key at the reset's revision and then applies later changes thus
  // neither misses v4 nor applies it twice.
  EXPECT_GT(after[0].revision, reset->revision);
  EXPECT_TRUE(client_->CloseWatch(id).Ok());
}

TEST_F(EtcdWatchTest, EtcdRestartedWithEmptyDataIsReportedAsAResetAndTheWatchGoesOn) {
  const int64_t id = client_->watcher()->Watch("/w/", [this](WatchResult result) { recorder_.Add(result); },
                                               {OpOption::WithPrefix()});
  ASSERT_GT(id, 0);
  Put("/w/a", "1");
  Put("/w/b", "2");
  const int64_t last = Put("/w/c", "3");
  ASSERT_TRUE(WaitForChanges(3, seconds(5)));

  server_.Stop();
  // Must come between Stop and Start: the server then comes up with no data and counts its
  // revisions from the beginning.
  std::filesystem::remove_all(server_.data_dir());
  ASSERT_TRUE(server_.Start()) << server_.last_error();
  std::unique_ptr<WatchResult> reset = WaitForReset(seconds(10));
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->error.Code(), error::kCoordWatchReset) << reset->error;
  // Nothing was compacted here, which tells this reset from the one caused by compaction.
  EXPECT_EQ(reset->compact_revision, 0);
  EXPECT_LT(reset->revision, last);

  // Revisions of the new history start over, below what was delivered before: delivered all the same.
  const int64_t fresh = Put("/w/d", "4");
  // Confirms the case under test: a watcher that dropped everything up to the last delivered
  // revision would lose this put.
  EXPECT_LT(fresh, last);
  Put("/w/a", "5");
  // Counts from the reset on, since WaitForChanges would already be satisfied by the three changes
  // of the old history.
  ASSERT_TRUE(recorder_.WaitFor([](const WatchEntries& e) { return ChangesAfterReset(e).size() >= 2; },
                                seconds(5)));
  EXPECT_EQ(Texts(ChangesAfterReset(recorder_.entries())), (std::vector<std::string>{"put /w/d=4", "put /w/a=5"}));
  EXPECT_TRUE(client_->CloseWatch(id).Ok());
}

TEST_F(EtcdWatchTest, StartRevisionReplaysHistoryAndCloseStopsDeliveries) {
  const int64_t first = Put("/k", "v1");
  Put("/k", "v2");
  // The start revision is inclusive, so the put that returned first is itself replayed.
  const int64_t id = client_->watcher()->Watch("/k", [this](WatchResult result) { recorder_.Add(result); },
                                               {OpOption::WithRev(first)});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitForChanges(2, seconds(5)));
  EXPECT_EQ(Texts(Changes(recorder_.entries())), (std::vector<std::string>{"put /k=v1", "put /k=v2"}));

  ASSERT_TRUE(client_->CloseWatch(id).Ok());
  EXPECT_EQ(client_->etcd_watcher()->WatchCount(), 0u);
  Put("/k", "v3");
  // A missing delivery cannot be waited for, so the test allows a fixed time in which a wrong one
  // would arrive.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Changes(recorder_.entries()).size(), 2u);
}

TEST_F(EtcdWatchTest, CallbackMayCloseItsOwnWatchAndOthersGoOn) {
  EtcdWatcher* watcher = client_->etcd_watcher();
  WatchRecorder other;
  // The callback needs the id that Watch has yet to return. It is stored before the first put to
  // /c, so the callback for that change sees the real id and not 0.
  std::atomic<int64_t> own_id{0};
  const int64_t id =
      watcher->Watch("/c",
                     [this, watcher, &own_id](WatchResult result) {
                       recorder_.Add(result);
                       watcher->Close(own_id.load());  // on the completion thread: must not wait for itself
                     },
                     {});
  ASSERT_GT(id, 0);
  own_id = id;
  const int64_t other_id = watcher->Watch("/c", [&other](WatchResult result) { other.Add(result); }, {});
  ASSERT_GT(other_id, 0);
  EXPECT_NE(other_id, id);
  Put("/c", "1");
  // The first put makes the callback close its watch, so this one must reach the other watch
  // alone.
  Put("/c", "2");
  ASSERT_TRUE(other.WaitFor([](const WatchEntries& e) { return Changes(e).size() >= 2; }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Changes(recorder_.entries()).size(), 1u);
  EXPECT_EQ(watcher->WatchCount(), 1u);
  // Without an id, CloseWatch closes what is left, here the other watch, so the count drops from 1
  // to 0.
  EXPECT_TRUE(client_->CloseWatch().Ok());
  EXPECT_EQ(watcher->WatchCount(), 0u);
}

TEST_F(EtcdWatchTest, WatchWithoutEtcdFailsAndRecordsNothing) {
  server_.Stop();
  const auto start = std::chrono::steady_clock::now();
  // A failed Watch returns -1, which is why the other tests require an id above 0.
  EXPECT_EQ(client_->watcher()->Watch("/x", [](WatchResult) {}, {}), -1);
  // Watch has to give up by itself, not wait for etcd to return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(client_->etcd_watcher()->WatchCount(), 0u);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
