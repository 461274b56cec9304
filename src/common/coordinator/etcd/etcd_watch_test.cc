// What the etcd watcher refuses without contacting etcd.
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

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
