// A stream of writes through one client while the leader of a three-member etcd is killed: the
// client's repetitions ride out the election, so no write that etcd applied is reported failed and no
// write reported done is missing afterwards.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_fixture_testutil.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using Bytes = Slice<unsigned char>;
using testing::EtcdCluster;

TEST(EtcdLeaderChangeTest, WritesDuringALeaderKillAreNeitherFailedNorLost) {
  EtcdCluster cluster(3);
  ASSERT_TRUE(cluster.Start()) << cluster.last_error();
  // A negative index means that no leader is known yet; the loop polls up to 100 times, 100 ms
  // apart, so an election gets roughly 10 s.
  int leader = -1;
  for (int i = 0; i < 100 && leader < 0; ++i) {
    leader = cluster.LeaderIndex();
    if (leader < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(leader, 0) << "no member reports a leader";

  ClientConf conf;
  conf.endpoints = cluster.endpoints();
  conf.user = "root";
  std::shared_ptr<Client> client = NewClient(conf);
  ASSERT_NE(client, nullptr);
  KV* kv = client->kv();

  constexpr int kWrites = 150;
  constexpr int kKillAfter = 30;
  // Sized up front so that the writer only assigns to existing elements; this thread reads them
  // after the join, which makes a lock unnecessary.
  std::vector<Error> results(kWrites);
  std::atomic<int> done{0};
  auto key = [](int i) { return "/tarn-test/stream/" + std::to_string(i); };
  auto value = [](int i) { return "value-" + std::to_string(i); };
  // Keep fatal assertions out of the stretch up to join(): an early return would destroy a
  // joinable std::thread and terminate the process.
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      const std::string k = key(i);
      const std::string v = value(i);
      // Get() blocks until the result is in, so writes go out one at a time and k and v outlive
      // the call.
      results[static_cast<size_t>(i)] = kv->Put(Bytes(k.data(), static_cast<int>(k.size())),
                                                 Bytes(v.data(), static_cast<int>(v.size())), {})
                                             .Get()
                                             .error;
      // Counts finished writes, failed ones included, so the wait below ends even if puts return
      // errors.
      done.store(i + 1);
    }
  });
  while (done.load() < kKillAfter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least writes 0 to 29 have finished here, and the two members left still form a majority
  // that can elect a leader.
  cluster.member(leader).Kill();
  writer.join();

  int failed = 0;
  for (int i = 0; i < kWrites; ++i) {
    const Error& error = results[static_cast<size_t>(i)];
    const std::string k = key(i);
    const RangeResult stored = kv->Get(Bytes(k.data(), static_cast<int>(k.size())), {}).Get();
    ASSERT_TRUE(stored.error.Ok()) << stored.error;
    // The count check comes first because kvs[0] must not be read when the key is absent.
    const bool applied = stored.count == 1 && stored.kvs[0].value.string() == value(i);
    if (error.Ok()) {
      EXPECT_TRUE(applied) << "write " << i << " reported done is missing";
    } else {
      ++failed;
      EXPECT_FALSE(applied) << "write " << i << " applied by etcd was reported failed: " << error;
    }
  }
  // A write that failed and was not applied passes the check in the loop; only this count catches
  // it.
  EXPECT_EQ(failed, 0) << "the repetitions did not ride out the election";
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
