// Watches of the etcd client against a real etcd: every change of a prefix in order, nothing lost or
// repeated across an etcd restart, start revisions, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/coordinator/etcd/integration/etcd_test_client.h"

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
  int64_t revision = 0;
};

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

std::vector<std::string> Texts(const std::vector<Change>& changes) {
  std::vector<std::string> texts;
  for (const Change& change : changes) texts.push_back(change.text);
  return texts;
}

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
    for (int attempt = 0; attempt < 40; ++attempt) {
      result = writer_->kv()->Put(key.c_str(), value.c_str(), {}).Get();
      if (result.error.Ok()) return result.revision;
      std::this_thread::sleep_for(milliseconds(250));
    }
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

  bool WaitForChanges(size_t count, std::chrono::milliseconds timeout) {
    return recorder_.WaitFor([count](const WatchEntries& e) { return Changes(e).size() >= count; }, timeout);
  }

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
  Put("/other", "x");
  Delete("/w/a");
  ASSERT_TRUE(WaitForChanges(3, seconds(5)));

  ASSERT_TRUE(server_.Restart()) << server_.last_error();
  // Written while the watcher's stream is down: delivered once it resumes.
  Put("/w/c", "3");
  Put("/w/b", "4");
  Delete("/w/b");
  ASSERT_TRUE(WaitForChanges(6, seconds(10)));
  Put("/w/d", "5");
  ASSERT_TRUE(WaitForChanges(7, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));

  const std::vector<Change> changes = Changes(recorder_.entries());
  EXPECT_EQ(Texts(changes), (std::vector<std::string>{"put /w/a=1", "put /w/b=2", "delete /w/a", "put /w/c=3",
                                                      "put /w/b=4", "delete /w/b", "put /w/d=5"}));
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_LT(changes[i - 1].revision, changes[i].revision) << i;
  for (const auto& entry : recorder_.entries()) EXPECT_TRUE(entry.value.error.Ok()) << entry.value.error;
  EXPECT_TRUE(client_->CloseWatch(id).Ok());
}

TEST_F(EtcdWatchTest, StartRevisionReplaysHistoryAndCloseStopsDeliveries) {
  const int64_t first = Put("/k", "v1");
  Put("/k", "v2");
  const int64_t id = client_->watcher()->Watch("/k", [this](WatchResult result) { recorder_.Add(result); },
                                               {OpOption::WithRev(first)});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitForChanges(2, seconds(5)));
  EXPECT_EQ(Texts(Changes(recorder_.entries())), (std::vector<std::string>{"put /k=v1", "put /k=v2"}));

  ASSERT_TRUE(client_->CloseWatch(id).Ok());
  EXPECT_EQ(client_->etcd_watcher()->WatchCount(), 0u);
  Put("/k", "v3");
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Changes(recorder_.entries()).size(), 2u);
}

TEST_F(EtcdWatchTest, CallbackMayCloseItsOwnWatchAndOthersGoOn) {
  EtcdWatcher* watcher = client_->etcd_watcher();
  WatchRecorder other;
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
  Put("/c", "2");
  ASSERT_TRUE(other.WaitFor([](const WatchEntries& e) { return Changes(e).size() >= 2; }, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Changes(recorder_.entries()).size(), 1u);
  EXPECT_EQ(watcher->WatchCount(), 1u);
  EXPECT_TRUE(client_->CloseWatch().Ok());
  EXPECT_EQ(watcher->WatchCount(), 0u);
}

TEST_F(EtcdWatchTest, WatchWithoutEtcdFailsAndRecordsNothing) {
  server_.Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->watcher()->Watch("/x", [](WatchResult) {}, {}), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(client_->etcd_watcher()->WatchCount(), 0u);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
