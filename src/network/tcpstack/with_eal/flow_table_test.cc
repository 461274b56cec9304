// A core's flow tables over DPDK hash tables: established streams by 4-tuple, listeners by bound address
// and port with the wildcard address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/with_eal/eal_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// Stand-ins for the TCP engine's records: the tables only store and return them.
tcp_stream* Stream(uintptr_t n) { return reinterpret_cast<tcp_stream*>(n * 64); }
listen_ctx* Listener(uintptr_t n) { return reinterpret_cast<listen_ctx*>(n * 64); }

class FlowTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testutil::StartNullPorts(), 0); }
  void SetUp() override { ASSERT_TRUE(testutil::CreateFlowTables(&manager_, "flow_test", 64)); }
  void TearDown() override { testutil::DestroyFlowTables(&manager_); }

  listen_ctx* FindListener(const char* addr, uint16_t port) {
    phtcp_listener_key key;
    phtcp_listener_key_make(&key, Ip(addr), htons(port));
    return phtcp_flow_lookup_listener(&manager_, &key);
  }
  int AddListener(const char* addr, uint16_t port, listen_ctx* value) {
    phtcp_listener_key key;
    phtcp_listener_key_make(&key, Ip(addr), htons(port));
    return phtcp_flow_insert_listener(&manager_, &key, value);
  }

  ustk_manager manager_{};
};

TEST_F(FlowTableTest, WildcardListenerIsFoundByTheSegmentsDestination) {
  ASSERT_EQ(AddListener("0.0.0.0", 80, Listener(1)), 0);
  EXPECT_EQ(FindListener("10.0.0.1", 80), Listener(1));
  EXPECT_EQ(FindListener("10.9.8.7", 80), Listener(1));
  EXPECT_EQ(FindListener("10.0.0.1", 81), nullptr);
}

TEST_F(FlowTableTest, AddressedListenerMatchesItsAddressOnly) {
  ASSERT_EQ(AddListener("10.0.0.2", 80, Listener(2)), 0);
  ASSERT_EQ(AddListener("10.0.0.3", 80, Listener(3)), 0);
  EXPECT_EQ(FindListener("10.0.0.1", 80), nullptr);
  EXPECT_EQ(FindListener("10.0.0.2", 80), Listener(2));
  EXPECT_EQ(FindListener("10.0.0.3", 80), Listener(3));
  phtcp_listener_key key;
  phtcp_listener_key_make(&key, Ip("10.0.0.2"), htons(80));
  EXPECT_GE(phtcp_flow_remove_listener(&manager_, &key), 0);
  EXPECT_EQ(FindListener("10.0.0.2", 80), nullptr);
  EXPECT_EQ(FindListener("10.0.0.3", 80), Listener(3));
}

TEST_F(FlowTableTest, StreamsAreFoundByTheirFourTupleUntilRemoved) {
  phtcp_flow_key keys[3];
  phtcp_flow_key_make(&keys[0], Ip("10.0.0.9"), Ip("10.0.0.1"), htons(5000), htons(30000));
  phtcp_flow_key_make(&keys[1], Ip("10.0.0.9"), Ip("10.0.0.1"), htons(5001), htons(30000));
  phtcp_flow_key_make(&keys[2], Ip("10.0.0.8"), Ip("10.0.0.1"), htons(5000), htons(30000));
  for (uintptr_t i = 0; i < 3; i++) ASSERT_EQ(phtcp_flow_insert(&manager_, &keys[i], Stream(i + 1)), 0);
  for (uintptr_t i = 0; i < 3; i++) {
    EXPECT_EQ(phtcp_flow_lookup_establish(&manager_, &keys[i]), Stream(i + 1));
  }

  std::set<void*> seen;
  EXPECT_EQ(phtcp_flow_for_each(
                manager_.tcp_flow_table,
                [](void* v, void* set) { static_cast<std::set<void*>*>(set)->insert(v); }, &seen),
            0);
  EXPECT_EQ(seen, (std::set<void*>{Stream(1), Stream(2), Stream(3)}));

  EXPECT_GE(phtcp_flow_remove(&manager_, &keys[1]), 0);
  EXPECT_EQ(phtcp_flow_lookup_establish(&manager_, &keys[1]), nullptr);
  EXPECT_EQ(phtcp_flow_remove(&manager_, &keys[1]), -ENOENT);
  EXPECT_EQ(phtcp_flow_lookup_establish(&manager_, &keys[0]), Stream(1));
}

TEST_F(FlowTableTest, MissingTablesAndFunctions) {
  auto count = [](void*, void* n) { ++*static_cast<int*>(n); };
  int n = 0;
  EXPECT_EQ(phtcp_flow_for_each(nullptr, count, &n), -1);
  EXPECT_EQ(phtcp_flow_for_each_listener(manager_.listener_table, nullptr, &n), -1);
  EXPECT_EQ(phtcp_flow_for_each_listener(manager_.listener_table, count, &n), 0);
  EXPECT_EQ(n, 0);
  phtcp_flow_key key{};
  ustk_manager empty{};
  EXPECT_EQ(phtcp_flow_lookup_establish(&empty, &key), nullptr);
  EXPECT_EQ(phtcp_flow_lookup_establish(nullptr, &key), nullptr);
  EXPECT_EQ(phtcp_flow_insert(&empty, &key, Stream(1)), -EINVAL);
  EXPECT_EQ(phtcp_flow_remove(nullptr, &key), -EINVAL);
  EXPECT_EQ(phtcp_flow_hash_create("tcp_flow_hash_bad", 64, 0, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
