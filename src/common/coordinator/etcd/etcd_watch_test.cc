// What the etcd watcher refuses without contacting etcd, and the ids it gives its watches.
#include "common/coordinator/etcd/etcd_watch.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::DeadChannel;
using testutil::NoAuth;

TEST(EtcdWatcherRefusalTest, NativeOperationsAreNotSupportedAndEmptyCallbacksRefused) {
  auto channel = DeadChannel();
  EtcdWatcher watcher(etcdserverpb::Watch::NewStub(channel), NoAuth(channel));
  std::vector<std::string> ids;
  for (const Error& error : {watcher.WatchKey("k", "w", nullptr, nullptr), watcher.CancelWatch("k", "w"),
                             watcher.ListWatch("k", &ids),
                             watcher.NotifyKeyWatcher("k", "v", 1, WatchEvent::kPut, nullptr, nullptr)}) {
    EXPECT_EQ(error.Code(), -1);
    EXPECT_EQ(error.Message(), "Not Support");
  }
  EXPECT_EQ(watcher.Watch("k", nullptr, {}), -1);
  // Nothing is open, so there is nothing to cancel on etcd's side.
  EXPECT_TRUE(watcher.Close(12345).Ok());
  EXPECT_TRUE(watcher.Close().Ok());
}

// A watch's id is the call id of the write that creates it: on a new watcher the stream's open and
// first read take 1 and 2, so the first watch is 3; each id is the one its create request carried.
TEST(EtcdWatcherIdTest, AWatchIsNamedByTheCallIdOfItsCreateRequest) {
  testutil::AckingWatchService service;
  testutil::FakeEtcdServer server({&service});
  EtcdWatcher watcher(etcdserverpb::Watch::NewStub(server.channel()), server.NoAuth());
  const int64_t first = watcher.Watch("/a", [](WatchResult) {}, {});
  const int64_t second = watcher.Watch("/b", [](WatchResult) {}, {});
  EXPECT_EQ(first, 3);
  EXPECT_GT(second, first);
  EXPECT_EQ(service.created_ids(), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(watcher.WatchCount(), 2u);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
