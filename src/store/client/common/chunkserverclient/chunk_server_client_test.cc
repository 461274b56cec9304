// The chunk-server client against simulated chunk servers on 127.0.0.2 to 127.0.0.4 (tests/sim) and
// raw hostile peers: what the control operations send, how replies and failures come back, the disk
// table's channels, the per-thread log ids and the attribute calls.
#include "store/client/common/chunkserverclient/chunk_server_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/raw_peer_testutil.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace {

using sim::ChunkServerSim;
using Clock = std::chrono::steady_clock;

// Both the fixture and the raw-peer test set this as the RPC timeout, and elapsed-time checks
// allow four times as much. Two calls in a row that each use up the timeout take about 600 ms,
// which leaves slack under the 1200 ms limit.
constexpr int64_t kTimeoutMs = 300;
constexpr auto kWait = std::chrono::seconds(10);  // safety net, never a pace

// Simulated chunk servers, one per loopback host on a port the kernel picks, and a client whose disk
// table names them: disk n+1 is served by hosts_[n].
class ChunkServerClientTest : public ::testing::Test {
 protected:
  void StartHosts(int count) {
    for (int i = 0; i < count; ++i) {
      hosts_.push_back(std::make_unique<ChunkServerSim>("127.0.0." + std::to_string(i + 2) + ":0"));
      // A fatal assertion in a helper returns from the helper only, so a failed start skips Init
      // but does not by itself end the calling test.
      const common::Error started = hosts_.back()->Start();
      ASSERT_TRUE(started.Ok()) << started.Message();
    }
    // The timeout has to be in the options before Init, since the client takes its value there.
    options_.cs_rpc_timeout_ms = kTimeoutMs;
    ASSERT_EQ(client_.Init(&options_), 0);
  }
  std::string Host(int i) const { return hosts_.at(i)->name(); }
  // Disk `disk` on host `i`: data address with sub-queue 3, control address.
  void MapDisk(uint32_t disk, int i) { MapDisk(disk, Host(i) + "@3," + Host(i)); }
  // Each notification names a single disk. Disks announced earlier stay mapped, so tests build up
  // a table by repeated calls, and repeating a disk id replaces that disk's addresses.
  void MapDisk(uint32_t disk, const std::string& io_address) {
    ::store::ChunkDistributionMapResponse map;
    ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(disk);
    vdisk->set_io_address(io_address);
    client_.NotifyCDMapChanged(&map);
  }
  static LocalDiskAddress Disk(uint32_t disk, uint32_t shard_idx = 0) {
    LocalDiskAddress address;
    address.disk_id = disk;
    address.shard_idx = shard_idx;
    return address;
  }

  // Members are destroyed in reverse order: the client goes first, then the options it was given
  // by pointer, then the servers it talks to. Keep the client last.
  std::vector<std::unique_ptr<ChunkServerSim>> hosts_;
  ChunkClientOptions options_;
  ChunkServerClient client_{0};
};

// Waits for an asynchronous call's callback; the result it got.
template <typename T>
T Await(std::promise<T>* done) {
  // A promise hands out its future only once, so every asynchronous call needs a promise of its
  // own. Waiting here also keeps the caller's request and promise, which the callback uses by
  // reference, alive until the callback has run.
  auto future = done->get_future();
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

TEST_F(ChunkServerClientTest, ControlOperationsOnTheWire) {
  StartHosts(1);
  MapDisk(1, 0);
  // The chunk holds 100 bytes but is sealed at 64, so the 64 that the later query reports can only
  // come from the seal.
  hosts_[0]->Put(1, 5, std::string(100, 'd'));

  SingleChunkSealRequest seal;
  seal.chunk_id = 5;
  seal.seal_length = 64;
  seal.address = Disk(1);
  // The shard on the wire comes from this field: the address built by Disk(1) carries shard 0,
  // while the expected message below shows shard_idx 2.
  seal.shard_index = 2;
  std::promise<int> sealed;
  // A return of 0 only means the call was issued; the outcome goes to the callback. This is an
  // ASSERT because after a refused call nothing would set the promise.
  ASSERT_EQ(client_.AioSealChunk(&seal, [&](int ret, SingleChunkSealRequest*, void*) { sealed.set_value(ret); },
                                 nullptr),
            0);
  EXPECT_EQ(Await(&sealed), 0);
  EXPECT_EQ(seal.seal_length, 64u);

  SingleChunkQueryRequest query;
  query.chunk_id = 5;
  query.address = Disk(1);
  std::promise<int> queried;
  ASSERT_EQ(client_.AioQueryChunk(&query, [&](int ret, SingleChunkQueryRequest*, void*) { queried.set_value(ret); },
                                  nullptr),
            0);
  EXPECT_EQ(Await(&queried), 0);
  // The query's results are written into the request itself, so they may be read only after the
  // callback has fired.
  EXPECT_EQ(query.info.chunk_id, 5u);
  EXPECT_EQ(query.info.length, 64u);
  EXPECT_TRUE(query.info.is_sealed);

  SingleChunkDeleteRequest purge;
  purge.chunk_id = 5;
  purge.address = Disk(1);
  std::promise<int> deleted;
  ASSERT_EQ(client_.AioDeleteChunk(&purge, [&](int ret, SingleChunkDeleteRequest*, void*) { deleted.set_value(ret); },
                                   nullptr),
            0);
  EXPECT_EQ(Await(&deleted), 0);
  std::string data;
  EXPECT_FALSE(hosts_[0]->Get(1, 5, &data));

  // Each call was awaited before the next was issued, which fixes the order as seal, query, purge.
  const std::vector<ChunkServerSim::Request> requests = hosts_[0]->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Comparing the whole printed message also catches an extra field being set. An empty "lc { }"
  // means the sub-message is present with no field set in it.
  EXPECT_EQ(requests[0].request.ShortDebugString(),
            "chunk_id: 5 type: SEAL disk_id: 1 data_length: 64 is_client: true lc { shard_idx: 2 }");
  EXPECT_EQ(requests[1].request.ShortDebugString(), "chunk_id: 5 type: QUERY disk_id: 1 is_client: true lc { }");
  EXPECT_EQ(requests[2].request.ShortDebugString(), "chunk_id: 5 type: PURGE disk_id: 1 is_client: true lc { }");
  for (const ChunkServerSim::Request& r : requests) EXPECT_EQ(r.attachment_size, 0u);
}

TEST_F(ChunkServerClientTest, RepliesAndTheirVersions) {
  StartHosts(1);
  MapDisk(1, 0);
  ASSERT_TRUE(hosts_[0]->SetKnob("cdmap_ver=42").Ok());
  hosts_[0]->Put(1, 5, std::string(10, 'd'));
  // The capture must exist before the calls whose log lines are counted below.
  common::testutil::LogCapture capture;

  uint64_t version = 0;
  EXPECT_EQ(client_.SealChunk(5, 10, Disk(1), &version), 0);
  EXPECT_EQ(version, 42u);

  // 12102 from a query: the version is still taken, and no warning.
  ASSERT_TRUE(hosts_[0]->SetKnob("cdmap_ver=43").Ok());
  SingleChunkQueryRequest query;
  // Chunk 6 was never stored, so the server answers 12102 on its own, without a scripted code.
  query.chunk_id = 6;
  query.address = Disk(1);
  std::promise<int> queried;
  ASSERT_EQ(client_.AioQueryChunk(&query, [&](int ret, SingleChunkQueryRequest*, void*) { queried.set_value(ret); },
                                  nullptr),
            0);
  EXPECT_EQ(Await(&queried), -12102);
  EXPECT_EQ(query.cdmap_ver, 43u);
  EXPECT_EQ(capture.Count("AioQueryChunk failed"), 0);
  ChunkInfo info;
  // 99 is a marker that shows whether the failed query touches the length.
  info.length = 99;
  // The version still holds 42 from the seal, so reading 43 afterwards shows that the failed call
  // updated it.
  EXPECT_EQ(client_.QueryChunk(6, Disk(1), &version, &info), -12102);
  EXPECT_EQ(version, 43u);
  EXPECT_EQ(info.chunk_id, 6u);
  EXPECT_EQ(info.length, 99u) << "a failed query sets only the chunk id";

  // Already sealed at 4096 when 8192 was asked.
  ASSERT_TRUE(hosts_[0]->SetKnob("r=12132:4096").Ok());
  SingleChunkSealRequest seal;
  seal.chunk_id = 5;
  seal.seal_length = 8192;
  seal.address = Disk(1);
  std::promise<int> sealed;
  ASSERT_EQ(client_.AioSealChunk(&seal, [&](int ret, SingleChunkSealRequest*, void*) { sealed.set_value(ret); },
                                 nullptr),
            0);
  EXPECT_EQ(Await(&sealed), -12132);
  // The seal length is both input and output: 8192 goes in and the server's 4096 replaces it. The
  // warning checked next quotes both numbers, so the requested length must not be lost before it
  // is logged.
  EXPECT_EQ(seal.seal_length, 4096u);
  EXPECT_EQ(capture.Count("chunk id=5 is already sealed, sealed len=4096, expect seal len=8192"), 1);

  // A query answered without lc reports length 0.
  ASSERT_TRUE(hosts_[0]->SetKnob("clear").Ok());
  ASSERT_TRUE(hosts_[0]->SetKnob("query_lc=off").Ok());
  // Start from a fresh struct, as the failed query left chunk id 6 and length 99 in the old one.
  info = ChunkInfo();
  EXPECT_EQ(client_.QueryChunk(5, Disk(1), &version, &info), 0);
  EXPECT_EQ(info.length, 0u);
  // The sealed flag does not depend on lc: it still reflects the seal made at the start of this
  // test.
  EXPECT_TRUE(info.is_sealed);

  // The other scripted codes come back negated, sync and async alike.
  for (int r : {12117, 12141, 12107, 12103, 12104, 2111}) {
    // The scripted code stays in force until it is changed, so one setting serves both the
    // synchronous and the asynchronous delete. With 12117, both give -12117.
    ASSERT_TRUE(hosts_[0]->SetKnob("r=" + std::to_string(r)).Ok());
    EXPECT_EQ(client_.DeleteChunk(5, Disk(1), &version), -r);
    SingleChunkDeleteRequest purge;
    purge.address = Disk(1);
    std::promise<int> deleted;
    ASSERT_EQ(client_.AioDeleteChunk(&purge, [&](int ret, SingleChunkDeleteRequest*, void*) { deleted.set_value(ret); },
                                     nullptr),
              0);
    EXPECT_EQ(Await(&deleted), -r);
  }
  // A chunk server that answers a negative r still fails the call.
  ASSERT_TRUE(hosts_[0]->SetKnob("r=-7").Ok());
  // A negative code passes through unchanged; negating it would yield 7, which a caller checking
  // for negative results would miss.
  EXPECT_EQ(client_.DeleteChunk(5, Disk(1), &version), -7);
}

TEST_F(ChunkServerClientTest, UnknownDiskOrStoppedServerIsConnectFail) {
  StartHosts(1);
  MapDisk(1, 0);
  // 17 is a value no server here sends, so finding it later shows that failed calls leave the
  // version alone.
  uint64_t version = 17;
  bool called = false;
  SingleChunkSealRequest seal;
  seal.address = Disk(99);
  // An unknown disk is refused in the return value and the callback is not run. The flag is
  // checked only at the end, which gives a stray callback time to show up.
  EXPECT_EQ(client_.AioSealChunk(&seal, [&](int, SingleChunkSealRequest*, void*) { called = true; }, nullptr),
            -12308);
  EXPECT_EQ(client_.SealChunk(5, 10, Disk(99), &version), -12308);
  EXPECT_EQ(version, 17u);
  EXPECT_TRUE(hosts_[0]->requests().empty());

  // The disk stays mapped after the stop, so the asynchronous call below is still issued and
  // returns 0, and its failure arrives through the callback instead.
  hosts_[0]->Stop();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client_.SealChunk(5, 10, Disk(1), &version), -12308);
  EXPECT_EQ(version, 17u);
  SingleChunkSealRequest stopped;
  stopped.address = Disk(1);
  std::promise<int> failed;
  ASSERT_EQ(client_.AioSealChunk(&stopped, [&](int ret, SingleChunkSealRequest*, void*) { failed.set_value(ret); },
                                 nullptr),
            0);
  EXPECT_EQ(Await(&failed), -12308);
  EXPECT_EQ(stopped.cdmap_ver, 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * kTimeoutMs));
  EXPECT_FALSE(called);
}

TEST_F(ChunkServerClientTest, SlowServerTimesOutWithinTheRpcTimeout) {
  StartHosts(1);
  MapDisk(1, 0);
  // The delay exceeds both the RPC timeout and the elapsed-time limit below, so the call must end
  // through the client's timeout rather than the reply.
  ASSERT_TRUE(hosts_[0]->SetKnob("delay=5000").Ok());
  uint64_t version = 17;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client_.DeleteChunk(5, Disk(1), &version), -12308);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * kTimeoutMs));
  EXPECT_EQ(version, 17u);
}

TEST_F(ChunkServerClientTest, ChannelsFollowTheDiskTable) {
  StartHosts(3);
  MapDisk(1, 0);
  MapDisk(2, Host(1) + "@1," + Host(0));  // another data address, the same control address
  uint64_t version = 0;
  // No chunk is stored in this test, so -12102 is a server's own answer and shows that the request
  // arrived; -12308 would mean it did not.
  EXPECT_EQ(client_.DeleteChunk(5, Disk(1), &version), -12102);
  EXPECT_EQ(client_.DeleteChunk(5, Disk(2), &version), -12102);
  EXPECT_EQ(client_.impl()->channel_count(), 1u) << "one channel per control address";
  EXPECT_EQ(hosts_[0]->requests().size(), 2u);

  // The control address moves: the next seal reaches the new server.
  MapDisk(1, 2);
  EXPECT_EQ(client_.SealChunk(5, 0, Disk(1), &version), -12102);
  EXPECT_EQ(hosts_[2]->requests().size(), 1u);
  EXPECT_EQ(hosts_[0]->requests().size(), 2u);
  // Moving the disk adds a channel for the new address and keeps the old one, hence two.
  EXPECT_EQ(client_.impl()->channel_count(), 2u);
  // Back to the first address: its channel is still there.
  MapDisk(1, 0);
  EXPECT_EQ(client_.SealChunk(5, 0, Disk(1), &version), -12102);
  EXPECT_EQ(hosts_[0]->requests().size(), 3u);
  EXPECT_EQ(client_.impl()->channel_count(), 2u);

  // A disk whose control address is empty (three items) has no channel.
  MapDisk(3, Host(0) + "," + Host(1) + "," + Host(2));
  // All three servers are running, so this failure comes from the missing control address and not
  // from a dead peer.
  EXPECT_EQ(client_.SealChunk(5, 0, Disk(3), &version), -12308);
}

TEST_F(ChunkServerClientTest, LogIdsCountPerThread) {
  StartHosts(1);
  MapDisk(1, 0);
  // Cycles through the three synchronous operations: four calls are seal, query, delete, seal.
  // Results are ignored because only the log ids matter.
  auto run = [this](int calls) {
    uint64_t version = 0;
    ChunkInfo info;
    for (int i = 0; i < calls; ++i) {
      switch (i % 3) {
        case 0:
          client_.SealChunk(5, 0, Disk(1), &version);
          break;
        case 1:
          client_.QueryChunk(5, Disk(1), &version, &info);
          break;
        default:
          client_.DeleteChunk(5, Disk(1), &version);
      }
    }
  };
  std::thread first(run, 4);
  // Joining before the second thread starts keeps the recorded requests in order.
  first.join();
  std::thread second(run, 2);
  second.join();
  std::vector<uint64_t> ids;
  for (const ChunkServerSim::Request& r : hosts_[0]->requests()) {
    // Presence is checked separately because the first id of each thread is 0, which could
    // otherwise pass for an unset field.
    EXPECT_TRUE(r.has_log_id);
    ids.push_back(r.log_id);
  }
  // One counter per thread covers all operations: the first thread gives 0 to 3 and the second
  // starts again at 0. A counter shared by the client would have reached 5.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 0, 1}));
}

TEST_F(ChunkServerClientTest, AttributesCannotTravelAndAreRefused) {
  StartHosts(1);
  LocalDiskAddress address = Disk(1);
  // No disk is mapped in this test; the attribute calls reach the server through this address
  // alone.
  address.addr = Host(0);
  uint64_t version = 17;
  bool called = false;
  // A non-empty map is refused before anything is sent, in both forms, with the version and the
  // callback left untouched.
  EXPECT_EQ(client_.SetChunkAttr(5, {{"k", "v"}}, address, &version), -11003);
  EXPECT_EQ(client_.AioSetChunkAttr(5, {{"k", "v"}}, address, [&](int, uint64_t, void*) { called = true; }, nullptr),
            -11003);
  EXPECT_EQ(version, 17u);
  EXPECT_TRUE(hosts_[0]->requests().empty());

  // An empty map sends ATTR to the address.
  ASSERT_TRUE(hosts_[0]->SetKnob("cdmap_ver=8").Ok());
  EXPECT_EQ(client_.SetChunkAttr(5, {}, address, &version), 0);
  EXPECT_EQ(version, 8u);
  ASSERT_EQ(hosts_[0]->requests().size(), 1u);
  EXPECT_EQ(hosts_[0]->requests()[0].request.type(), ::store::ATTR);
  // This callback receives the version as an argument, there being no request struct to hold it,
  // so the promise carries a pair.
  std::promise<std::pair<int, uint64_t>> done;
  ASSERT_EQ(client_.AioSetChunkAttr(
                5, {}, address, [&](int ret, uint64_t cdmap_ver, void*) { done.set_value({ret, cdmap_ver}); }, nullptr),
            0);
  EXPECT_EQ(Await(&done), std::make_pair(0, uint64_t{8}));

  // A closed port: the callback gets (-12308, 0) and the record is freed (AddressSanitizer checks).
  hosts_[0]->Stop();
  std::promise<std::pair<int, uint64_t>> failed;
  ASSERT_EQ(client_.AioSetChunkAttr(
                5, {}, address, [&](int ret, uint64_t cdmap_ver, void*) { failed.set_value({ret, cdmap_ver}); },
                nullptr),
            0);
  EXPECT_EQ(Await(&failed), std::make_pair(-12308, uint64_t{0}));
  EXPECT_FALSE(called);
}

TEST(ChunkServerClientLifecycleTest, BeforeInitAndAfterShutdownNothingIsSent) {
  ChunkServerClient client(0);
  uint64_t version = 17;
  // Before Init a call fails with the connect error and leaves the version alone, and Shutdown is
  // harmless and returns 0.
  EXPECT_EQ(client.DeleteChunk(5, LocalDiskAddress(), &version), -12308);
  EXPECT_EQ(client.Shutdown(), 0);
  ChunkClientOptions options;
  options.cs_rpc_timeout_ms = 1234;
  ASSERT_EQ(client.Init(&options), 0);
  // The same options object is changed and passed again to show that a second Init returns 0 but
  // only logs: the implementation object and its timeout of 1234 stay.
  options.cs_rpc_timeout_ms = 99;
  ChunkServerClientImpl* impl = client.impl();
  common::testutil::LogCapture capture;
  EXPECT_EQ(client.Init(&options), 0);
  EXPECT_EQ(capture.Count("csimpl already init "), 1);
  EXPECT_EQ(client.impl(), impl);
  EXPECT_EQ(client.impl()->timeout_ms(), 1234u);
  EXPECT_EQ(client.CreateReadReqLatency(), 0u);
  client.SetCreateReadIOReqLatency(100);
  client.SetCreateReadIOReqLatency(300);
  // The reported latency is the mean of the samples, (100 + 300) / 2 = 200, and 0 when there are
  // none. Append latency is kept apart and stays 0.
  EXPECT_EQ(client.CreateReadReqLatency(), 200u);
  EXPECT_EQ(client.CreateAppendReqLatency(), 0u);
  EXPECT_EQ(client.Shutdown(), 0);
  // Shutdown drops the implementation object, so a pointer obtained from impl() earlier must not
  // be used after it.
  EXPECT_EQ(client.impl(), nullptr);
  EXPECT_EQ(client.SealChunk(5, 0, LocalDiskAddress(), &version), -12308);
  EXPECT_EQ(version, 17u);
}

TEST(ChunkServerClientRawPeerTest, HostilePeersFailCleanly) {
  using testutil::RawPeer;
  for (RawPeer::Mode mode : {RawPeer::Mode::kGarbage, RawPeer::Mode::kClose, RawPeer::Mode::kSilent}) {
    // Each mode gets a new peer and a new client, so no connection or channel carries over. The
    // client is declared after the peer and is therefore destroyed before it.
    RawPeer peer(mode);
    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = kTimeoutMs;
    ChunkServerClient client(0);
    ASSERT_EQ(client.Init(&options), 0);
    ::store::ChunkDistributionMapResponse map;
    ::store::VDiskInfo* vdisk = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(1);
    vdisk->set_io_address(peer.address());
    client.NotifyCDMapChanged(&map);

    const Clock::time_point start = Clock::now();
    uint64_t version = 17;
    EXPECT_EQ(client.SealChunk(5, 0, LocalDiskAddress{1, 0, 0, 0, ""}, &version), -12308)
        << static_cast<int>(mode);
    EXPECT_EQ(version, 17u);
    SingleChunkQueryRequest query;
    query.address.disk_id = 1;
    std::promise<int> done;
    ASSERT_EQ(client.AioQueryChunk(&query, [&](int ret, SingleChunkQueryRequest*, void*) { done.set_value(ret); },
                                   nullptr),
              0);
    EXPECT_EQ(Await(&done), -12308);
    EXPECT_EQ(query.cdmap_ver, 0u);
    // The limit covers the synchronous and the asynchronous call together. A silent peer is the
    // slowest case, as both calls may run for the full timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4 * kTimeoutMs));
    client.Shutdown();
  }
}

}  // namespace
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
