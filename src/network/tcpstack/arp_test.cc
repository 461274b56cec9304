// Storage of the static ARP table and of the pending-request queue.
#include "network/tcpstack/arp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "network/tcpstack/config.h"

namespace quarn::tarn::tcpstack {
namespace {

TEST(ArpStorageTest, InitGivesAnEmptyTableAndDestroyReleasesEverything) {
  ASSERT_EQ(InitARPTable(), 0);
  ASSERT_NE(CONFIG.arp_table, nullptr);
  EXPECT_EQ(CONFIG.arp_num, 0);
  EXPECT_TRUE(TAILQ_EMPTY(&g_arpm.list));
  CONFIG.arp_table[MAX_ARP_ENTRY - 1].prefix = 32;  // the whole table is ours (AddressSanitizer checks)
  CONFIG.arp_num = 1;

  // Requests still pending at shutdown are freed with the table (LeakSanitizer checks).
  for (uint32_t ip = 1; ip <= 3; ip++) {
    auto* e = static_cast<arp_queue_entry*>(calloc(1, sizeof(arp_queue_entry)));
    e->ip = ip;
    TAILQ_INSERT_TAIL(&g_arpm.list, e, link);
    g_arpm.cnt++;
  }
  ASSERT_EQ(InitARPTable(), 0) << "a second init replaces the first table";
  EXPECT_EQ(CONFIG.arp_num, 0);
  EXPECT_EQ(g_arpm.cnt, 0);
  EXPECT_EQ(CONFIG.arp_table[MAX_ARP_ENTRY - 1].prefix, 0);

  DestoryARPTable();
  EXPECT_EQ(CONFIG.arp_table, nullptr);
  EXPECT_EQ(CONFIG.gateway_arp, nullptr);
  DestoryARPTable();  // nothing left to free
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
