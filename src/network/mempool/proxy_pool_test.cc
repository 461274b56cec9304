// Tests of the process region and of caller memory registrations.
#include "network/mempool/proxy_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"
#include "network/mempool/memory_register.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace mempool {
namespace {

using network::testing::ScopedFakeNetwork;

// Drives the process-wide pool and the registration records against a fake transport, which
// numbers its regions from 0 and lists the ids that were unregistered. Both subjects outlive a
// single test, so each fixture's TearDown puts the shared state back to empty. Tests without a
// fake network exercise the paths where no transport facade exists.
class ProxyPoolTest : public ::testing::Test {
 protected:
  // Runs after a test's local fake network is gone, which is fine because Clear does not use the
  // transport.
  void TearDown() override { ProxyPool::Get()->Clear(); }
};

TEST_F(ProxyPoolTest, InitRefusesSizesBelowOneAndKeepsTheFirstRegion) {
  ProxyPool* pool = ProxyPool::Get();
  EXPECT_EQ(pool->Init(0), -error::kNetParameterIsWrong);
  EXPECT_EQ(pool->Init(-5), -error::kNetParameterIsWrong);
  EXPECT_FALSE(pool->inited());
  ASSERT_EQ(pool->Init(1 << 20), 0);
  void* region = pool->region_base();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % 4096, 0u);
  // The larger size is ignored: pool_size() stays at 1048576 and does not become 2097152.
  EXPECT_EQ(pool->Init(2 << 20), 0);
  EXPECT_EQ(pool->region_base(), region);
  EXPECT_EQ(pool->pool_size(), 1 << 20);
}

TEST_F(ProxyPoolTest, RegisterAndUnregisterTheWholeRegion) {
  ScopedFakeNetwork net;
  ProxyPool* pool = ProxyPool::Get();
  // A transport is present here, so the code can only come from the inited_ check, which is made
  // first.
  EXPECT_EQ(pool->RegisterMemory(), -error::kNetProxyPoolIsNotInitYet);
  EXPECT_TRUE(net.transport->regions().empty());
  pool->UnRegisterMemory();  // logs only
  EXPECT_TRUE(net.transport->unregistered().empty());

  ASSERT_EQ(pool->Init(3 << 20), 0);
  ASSERT_EQ(pool->RegisterMemory(), 0);
  const auto regions = net.transport->regions();
  ASSERT_EQ(regions.size(), 3u);
  // The pool keeps just the first of the three ids, 0.
  EXPECT_EQ(pool->mr_id(), regions.begin()->first);
  EXPECT_EQ(regions.begin()->second.addr, pool->region_base());
  pool->UnRegisterMemory();
  // Handing back that single id released all three regions, in ascending order.
  EXPECT_EQ(net.transport->unregistered(), (std::vector<int>{0, 1, 2}));
}

TEST_F(ProxyPoolTest, RefusedRegistrationKeepsTheTransportCode) {
  ScopedFakeNetwork net;
  net.transport->ScriptRegisterResults({-1700});
  ProxyPool* pool = ProxyPool::Get();
  ASSERT_EQ(pool->Init(1 << 20), 0);
  EXPECT_EQ(pool->RegisterMemory(), -error::kNetRegisterMemoryFailed);
  EXPECT_EQ(pool->mr_id(), -1700);
  EXPECT_TRUE(pool->inited());
}

TEST_F(ProxyPoolTest, WithoutTransportAndClearTwice) {
  ProxyPool* pool = ProxyPool::Get();
  ASSERT_EQ(pool->Init(1 << 20), 0);
  // No fake network exists in this test; Init must come first, or the call would stop at the
  // inited_ check with another code.
  EXPECT_EQ(pool->RegisterMemory(), -error::kNetIsNotInited);
  common::testutil::LogCapture logs;
  pool->Clear();
  EXPECT_FALSE(pool->inited());
  EXPECT_EQ(pool->region_base(), nullptr);
  pool->Clear();
  // The first Clear logs its success message instead, so only the second one counts.
  EXPECT_EQ(logs.Count("hava clear already or not init yet."), 1);
  ASSERT_EQ(pool->Init(1 << 20), 0);  // a fresh region
  EXPECT_NE(pool->region_base(), nullptr);
}

class MemoryRegisterTest : public ::testing::Test {
 protected:
  // The records are process-wide: each test leaves none behind.
  void TearDown() override {
    // Without a transport UnRegister returns before it looks at the records, so the clean-up needs
    // the network alive and must come before the reset.
    if (net_.has_value()) {
      for (const MRInfo& m : RegisteredMemory()) UnRegister(m.addr, m.len);
    }
    net_.reset();
    EXPECT_TRUE(RegisteredMemory().empty());
  }
  // Optional, so that a test can begin without a transport and bring one up midway.
  std::optional<ScopedFakeNetwork> net_;
  char mem_[3][8192];
};

TEST_F(MemoryRegisterTest, RecordsAreMatchedByAddressOldestFirst) {
  ScopedFakeNetwork& net = net_.emplace();
  ASSERT_EQ(Register(mem_[0], 8192, 8), 0);
  ASSERT_EQ(Register(mem_[0], 4096, 2), 0);  // the same memory again: a second registration
  ASSERT_EQ(Register(mem_[1], 8192, 8), 0);
  ASSERT_EQ(net.transport->regions().size(), 3u);

  EXPECT_EQ(UnRegister(mem_[0], 100), -error::kNetMemoryIsOutofBounds);  // no such length
  EXPECT_EQ(UnRegister(mem_[0], 4096), 0);
  // Ids follow the order of registration: the 4096-byte one came second and has id 1, though the
  // older record shares its address.
  EXPECT_EQ(net.transport->unregistered(), std::vector<int>{1});
  // Only the 8192-byte record, id 0, is left for this address.
  EXPECT_EQ(UnRegister(mem_[0], 0), 0);  // any length
  EXPECT_EQ(net.transport->unregistered(), (std::vector<int>{1, 0}));
  EXPECT_EQ(UnRegister(mem_[0], 0), -error::kNetMemoryIsOutofBounds);
  const auto left = RegisteredMemory();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].addr, mem_[1]);
}

TEST_F(MemoryRegisterTest, RemovingFromTheMiddleKeepsTheOrder) {
  net_.emplace();
  for (auto& m : mem_) ASSERT_EQ(Register(m, 8192, 8), 0);
  ASSERT_EQ(UnRegister(mem_[1], 8192), 0);
  const auto left = RegisteredMemory();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].addr, mem_[0]);
  EXPECT_EQ(left[1].addr, mem_[2]);
  // The third registration keeps id 2 although its record has moved up to index 1.
  EXPECT_EQ(left[1].mr_id, 2);
}

TEST_F(MemoryRegisterTest, RefusalsAndMissingTransport) {
  EXPECT_EQ(Register(mem_[0], 8192, 8), -error::kNetIsNotInited);
  EXPECT_EQ(UnRegister(mem_[0], 8192), -error::kNetIsNotInited);
  net_.emplace();
  // One byte less than the 4096 accepted in the first test of this fixture.
  EXPECT_EQ(Register(mem_[0], 4095, 8), -error::kNetRegisterMemoryFailed);  // the transport's minimum
  EXPECT_TRUE(RegisteredMemory().empty());
  // With a transport present the call reaches the record search, which finds an empty list; hence
  // a different code from the one above.
  EXPECT_EQ(UnRegister(mem_[0], 0), -error::kNetMemoryIsOutofBounds);
}

}  // namespace
}  // namespace mempool
}  // namespace network
}  // namespace tarn
}  // namespace quarn
