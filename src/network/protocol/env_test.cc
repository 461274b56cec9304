// Tests of IOSlice's block memory over per-thread transport buffer domains: releases on foreign threads,
// sharing of domain ids between threads in turn, refused allocations of an exhausted domain, and the
// heap for threads without a domain.
#include "network/protocol/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/buffer/ioslice.h"
#include "common/log/log_capture_testutil.h"
#include "common/sysutils.h"
#include "network/network_testutil.h"
#include "network/protocol/allocator.h"
#include "network/utils/conversion.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace protocol {
namespace {

using network::testing::FakeBuf;
using network::testing::ScopedFakeNetwork;
using network::testutil::RunOnThread;

constexpr size_t kBlock = 40000;  // above the slice cache's block size: a block of its own

// A slice over one new block that only the slice references.
common::IOSlice OwnedBlockSlice(char fill = 'x') {
  common::IOSlice s;
  common::IOSliceArea area(&s);
  memset(area.reserve(kBlock), fill, kBlock);
  return s;
}

// Like OwnedBlockSlice; false (nothing added) when the block's memory is refused.
bool TryOwnedBlock(common::IOSlice* s, char fill = 'x') {
  common::IOSliceArea area(s);
  void* p = area.reserve(kBlock);
  if (p == nullptr) return false;
  memset(p, fill, kBlock);
  return true;
}

// Every allocation runs on threads of the test; the process-wide allocator is put back afterwards.
class BufferDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<ScopedFakeNetwork>();
    GlobalRdmaInitialize();
  }
  void TearDown() override {
    common::ioslice::reset_block_allocator();
    EXPECT_EQ(buf()->foreign_domain_uses(), 0) << "a domain was used by a thread that did not hold it";
    EXPECT_EQ(buf()->bad_puts(), 0);
    net_.reset();
  }
  FakeBuf* buf() { return net_->buf; }

  std::unique_ptr<ScopedFakeNetwork> net_;
};

// Where a buffer released on another thread reaches the transport: the owner's next poll, its next
// allocation, or its shut-down.
TEST_F(BufferDomainTest, ForeignReleaseReachesTheOwnerAtItsNextPollAllocationOrShutdown) {
  enum Reach { kPoll, kAlloc, kShutdown };
  for (Reach reach : {kPoll, kAlloc, kShutdown}) {
    for (bool releaser_has_domain : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "reach " << reach << ", releaser has a domain " << releaser_has_domain);
      const size_t puts_before = buf()->puts().size();
      RunOnThread([&] {
        ASSERT_EQ(ThreadInitialize(), 0);
        const int domain = alloc::tls_rdma.domain_id;
        common::IOSlice s = OwnedBlockSlice();
        const int64_t used = alloc::UsedBytes();
        EXPECT_GE(used, static_cast<int64_t>(kBlock));
        RunOnThread([&] {
          if (releaser_has_domain) {
            ASSERT_EQ(ThreadInitialize(), 0);
          }
          s.clear();
          if (releaser_has_domain) ThreadShutdown();
        });
        EXPECT_EQ(buf()->puts().size(), puts_before);  // waiting in the owner's queue
        EXPECT_EQ(alloc::UsedBytes(), used);
        const int owner_tid = common::sysutils::GetTid();
        if (reach == kPoll) ThreadPoll();
        common::IOSlice next;
        if (reach == kAlloc) next = OwnedBlockSlice();
        if (reach == kShutdown) ThreadShutdown();
        const auto puts = buf()->puts();
        ASSERT_EQ(puts.size(), puts_before + 1);
        EXPECT_EQ(puts.back().domain, domain);
        EXPECT_EQ(puts.back().tid, owner_tid);
        if (reach != kShutdown) {
          EXPECT_EQ(alloc::UsedBytes(), used - static_cast<int64_t>(kBlock) +
                                            (reach == kAlloc ? static_cast<int64_t>(kBlock) : 0));
        }
        next.clear();
        ThreadShutdown();
      });
    }
  }
  EXPECT_EQ(buf()->outstanding(), 0);
  EXPECT_TRUE(buf()->domains_held().empty());
}

TEST_F(BufferDomainTest, FortyThreadsInTurnShareFourDomainIds) {
  buf()->SetDomainLimit(4);
  common::testutil::LogCapture logs;
  std::mutex mu;
  std::vector<int> ids;
  for (int round = 0; round < 10; ++round) {
    // Four at a time, each holding its id while the others take theirs.
    std::promise<void> go;
    std::shared_future<void> all_hold = go.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        const bool io_thread = (round + i) % 2 == 0;  // either kind takes an id on its way
        if (io_thread) {
          EXPECT_EQ(ThreadInitialize(), 0);
        }
        common::IOSlice s = OwnedBlockSlice();
        {
          std::lock_guard<std::mutex> lock(mu);
          ids.push_back(alloc::tls_rdma.domain_id);
        }
        if (++holding == 4) go.set_value();
        all_hold.wait();
        // Ends without any clean-up call: the thread's end gives the id back.
      });
    }
    for (std::thread& t : threads) t.join();
  }
  ASSERT_EQ(ids.size(), 40u);
  for (size_t r = 0; r < 10; ++r) {
    const std::set<int> round_ids(ids.begin() + 4 * r, ids.begin() + 4 * r + 4);
    EXPECT_EQ(round_ids, (std::set<int>{0, 1, 2, 3})) << "round " << r;
  }
  EXPECT_EQ(buf()->domain_allocs(), 40);
  EXPECT_TRUE(buf()->domains_held().empty());
  EXPECT_EQ(buf()->outstanding(), 0);
  EXPECT_EQ(logs.Count("heap memory instead"), 0);
}

// No heap memory in place of a transport buffer: the slice operation fails, the statistics record is
// written, and nothing unregistered can reach a send.
TEST_F(BufferDomainTest, ExhaustedDomainRefusesTheAllocation) {
  buf()->SetDomainByteLimit(64 * 1024);
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    common::testutil::LogCapture logs;
    common::IOSlice first = OwnedBlockSlice('a');
    EXPECT_EQ(buf()->gets(), 1);
    common::IOSlice second;  // no room left in the domain
    EXPECT_FALSE(TryOwnedBlock(&second, 'b'));
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(TryOwnedBlock(&second, 'c'));
    EXPECT_EQ(buf()->gets(), 1);
    EXPECT_EQ(logs.Count("error|[1/10:"), 1) << "one refusal record per 10 s";
    EXPECT_EQ(logs.Count("no transport buffer for 40000 bytes (domain id: 0); allocation refused"), 1);
    EXPECT_EQ(logs.Count("allocate buf failed. IOSlice.memory="), 2);
    first.clear();
    EXPECT_EQ(buf()->puts().size(), 1u);
    common::IOSlice again = OwnedBlockSlice('d');  // room again
    EXPECT_EQ(buf()->gets(), 2);
    again.clear();
    ThreadShutdown();
  });
  EXPECT_EQ(buf()->outstanding(), 0);
}

// Heap blocks that a thread without a domain made and that reach a send are copied into the sending
// thread's domain: the transport gets registered memory with the same bytes; data already in a domain
// goes as it is.
TEST_F(BufferDomainTest, HeapBlocksReachTheTransportAsACopyInTheSendersDomain) {
  net_->transport->SetTransInfo(TransInfo{6, 105, 16896});  // five data segments per message
  common::IOSlice data;
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    ThreadShutdown();
    data = OwnedBlockSlice('h');
  });
  ASSERT_EQ(data.piece_count(), 1u);
  ASSERT_TRUE(IsHeapHandle(data.piece_at(0).block->user_arg));
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    const int gets = buf()->gets();
    std::vector<iovec> out;
    common::testutil::LogCapture logs;
    ASSERT_EQ(IOSliceToIoVec(&data, &out), 0);
    EXPECT_EQ(logs.Count("io_size: 40000, heap memory of a thread without a transport buffer domain: copied"), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(buf()->gets(), gets + 1);
    ASSERT_EQ(data.piece_count(), 1u);
    EXPECT_FALSE(IsHeapHandle(data.piece_at(0).block->user_arg));
    EXPECT_EQ(out[0].iov_base, data.backing_block(0).data);
    EXPECT_TRUE(std::string(static_cast<const char*>(out[0].iov_base), out[0].iov_len) == std::string(kBlock, 'h'));
    common::IOSlice registered = OwnedBlockSlice('r');
    const char* at = registered.backing_block(0).data;
    ASSERT_EQ(registered.piece_count(), 1u);
    out.clear();
    ASSERT_EQ(IOSliceToIoVec(&registered, &out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].iov_base, at);
    EXPECT_EQ(buf()->gets(), gets + 2);
    data.clear();
    registered.clear();
    ThreadShutdown();
  });
  EXPECT_EQ(buf()->outstanding(), 0);
}

TEST_F(BufferDomainTest, NoFreeIdGivesHeapUntilOneIsFree) {
  buf()->SetDomainLimit(0);
  RunOnThread([&] {
    common::testutil::LogCapture logs;
    common::IOSlice s = OwnedBlockSlice();
    EXPECT_EQ(alloc::tls_rdma.domain_id, alloc::kNoDomain);
    EXPECT_EQ(buf()->gets(), 0);
    EXPECT_EQ(logs.Count("error|[1/10:1] failed to init tls domain id: -1"), 1);
    EXPECT_EQ(logs.Count("heap memory instead"), 1);
    s.clear();
    buf()->SetDomainLimit(1);
    common::IOSlice t = OwnedBlockSlice();
    EXPECT_EQ(alloc::tls_rdma.domain_id, 0);
    EXPECT_EQ(logs.Count("warning|alloc buf in non-io thread, domain id: 0"), 1);
    EXPECT_EQ(buf()->gets(), 1);
    t.clear();
    // Released on the thread that holds the domain: straight back.
    EXPECT_EQ(buf()->puts().size(), 1u);
  });
  EXPECT_TRUE(buf()->domains_held().empty());
}

TEST_F(BufferDomainTest, AfterShutdownAndWithoutFacadeTheHeapServes) {
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    EXPECT_EQ(ThreadInitialize(), -1);  // already has a domain
    EXPECT_EQ(alloc::tls_rdma.domain_id, 0);
    common::IOSlice kept = OwnedBlockSlice();
    ThreadShutdown();
    EXPECT_EQ(alloc::tls_rdma.domain_id, alloc::kShutDown);
    EXPECT_EQ(ThreadInitialize(), -1);  // final
    EXPECT_TRUE(buf()->domains_held().empty());

    common::IOSlice after = OwnedBlockSlice('z');
    EXPECT_EQ(after.to_string(), std::string(kBlock, 'z'));
    EXPECT_EQ(buf()->gets(), 1);
    after.clear();

    // A buffer released after its holder shut down waits for the id's next holder.
    kept.clear();
    EXPECT_TRUE(buf()->puts().empty());
    RunOnThread([&] {
      ASSERT_EQ(ThreadInitialize(), 0);
      EXPECT_EQ(alloc::tls_rdma.domain_id, 0);
      ThreadPoll();
      EXPECT_EQ(buf()->puts().size(), 1u);
      ThreadShutdown();
    });
  });

  // The network's process clean-up cleared the facades: allocations take the heap, releases of
  // transport buffers do nothing.
  BufInterface* saved = BufInterface::Get();
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    common::IOSlice transport_block = OwnedBlockSlice();
    BufInterface::SetMockPtr(nullptr);
    common::IOSlice heap_block = OwnedBlockSlice('h');
    EXPECT_EQ(heap_block.to_string(), std::string(kBlock, 'h'));
    heap_block.clear();
    transport_block.clear();
    ThreadPoll();
    BufInterface::SetMockPtr(saved);
    EXPECT_EQ(buf()->gets(), 2);
    EXPECT_EQ(buf()->puts().size(), 1u);
    EXPECT_EQ(buf()->outstanding(), 1);  // left to the transport's own clean-up
  });
}

TEST_F(BufferDomainTest, HandlesAndNullRelease) {
  FreeBuf(nullptr);
  RunOnThread([&] {
    void* handle = nullptr;
    void* mem = AllocateBuf(100, &handle);
    ASSERT_NE(mem, nullptr);
    EXPECT_FALSE(IsHeapHandle(handle));
    EXPECT_EQ(static_cast<yv_buf_t*>(handle)->addr, mem);
    EXPECT_EQ(static_cast<yv_buf_t*>(handle)->len, 100u);
    EXPECT_EQ(static_cast<yv_buf_t*>(handle)->user_tag, 0u);  // the domain id
    FreeBuf(handle);
    ThreadShutdown();
    mem = AllocateBuf(100, &handle);
    EXPECT_TRUE(IsHeapHandle(handle));
    memset(mem, 0, 100);
    FreeBuf(handle);
  });
  EXPECT_EQ(buf()->outstanding(), 0);
}

TEST_F(BufferDomainTest, StatisticsText) {
  RunOnThread([&] {
    common::IOSlice s = OwnedBlockSlice();
    const std::string text = DumpBufStats();
    EXPECT_EQ(text.find("allocate buf failed. IOSlice.memory="), 0u) << text;
    EXPECT_NE(text.find(". yv_buf_stats: cur_used=40000, max_used=40000. worker_stats: ."), std::string::npos)
        << text;
  });
  RunOnThread([&] {
    InitOptions opts = {};
    opts.worker_num = 1;
    ASSERT_EQ(net_->transport->YvInit(&opts, YV_OPT_WORKER_NUM), 0);
    WorkerInitOptions wopts{YV_SERVICE_CLIENT};
    ASSERT_EQ(net_->transport->YvWorkerInit(0, &wopts), 0);
    const std::string text = DumpBufStats();
    EXPECT_NE(text.find("worker_stats: === worker 0 ===\n."), std::string::npos) << text;
    yv_buf_stats_t stats = {};
    EXPECT_EQ(DumpBuf(&stats), 0);
    EXPECT_EQ(DumpBuf(), 0);
  });
}

// The return queues live as long as the process. Their nodes must stay visible as live memory to the leak
// checker after the queue's links have moved on, and so must nodes added when more buffers wait than the
// queue was made for.
TEST_F(BufferDomainTest, ReturnQueueNodesStayReachable) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kBuffers = 1500;  // beyond the queue's first nodes
  RunOnThread([&] {
    ASSERT_EQ(ThreadInitialize(), 0);
    std::vector<void*> handles(kBuffers);
    for (void*& h : handles) ASSERT_NE(AllocateBuf(100, &h), nullptr);
    RunOnThread([&] {
      for (void* h : handles) FreeBuf(h);
    });
    EXPECT_EQ(buf()->outstanding(), kBuffers);
    ThreadPoll();
    EXPECT_EQ(buf()->outstanding(), 0);
  });
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "needs the leak checker";
#endif
}

TEST(BufferDomainDeathTest, SizesOutsideTheBlockRangeAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* handle = nullptr;
  EXPECT_DEATH((dup2(STDERR_FILENO, STDOUT_FILENO), AllocateBuf(0, &handle)), "tarn abort `size > 0'");
  EXPECT_DEATH((dup2(STDERR_FILENO, STDOUT_FILENO), AllocateBuf(0xFFFFFFFFu, &handle)),
               "tarn abort `size < UINT32_MAX'");
}

}  // namespace
}  // namespace protocol
}  // namespace network
}  // namespace tarn
}  // namespace quarn
