// Tests of the transport interface: the record layouts its users rely on, and the answers of the
// library while no context runs.
#include "network/transport/yv_transport.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Pins two things callers of the transport build on: where the fields of its records lie in
// memory, and what its entry points answer while no context runs. The layout test compares offsets
// and sizes only and calls no function of the library. The other test makes its calls in a row,
// beginning with a YvInit that is refused, so that the later calls still meet no context.
TEST(TransportInterfaceTest, RecordLayouts) {
  EXPECT_EQ(offsetof(EntityAddrT, port), 16u);
  EXPECT_EQ(sizeof(EntityAddrT), 18u);
  EXPECT_EQ(offsetof(ConnInfo, remote), 0u);
  // The remote address fills bytes 0 to 17 (a 2-byte port at 16), so local follows it without
  // padding.
  EXPECT_EQ(offsetof(ConnInfo, local), 18u);
  EXPECT_EQ(offsetof(ConnOptions, transport_mask), 2u);
  EXPECT_EQ(sizeof(WorkerInitOptions), 2u);
  EXPECT_EQ(offsetof(Mode, priority), 1u);
  EXPECT_EQ(offsetof(Mode, remote_sub_queue), 2u);
  EXPECT_EQ(offsetof(BufVectorT, iov_num), 8u);
  EXPECT_EQ(offsetof(TransInfo, max_seg_num), 2u);
  EXPECT_EQ(offsetof(TransInfo, raw_len), 4u);
  EXPECT_EQ(sizeof(yv_domain_opt_t), 8u);
  EXPECT_EQ(offsetof(yv_domain_opt_t, io_depth), 4u);
  EXPECT_EQ(offsetof(yv_buf_t, addr), 0u);
  EXPECT_EQ(offsetof(yv_buf_t, len), 8u);
  EXPECT_EQ(offsetof(yv_buf_stats_t, max_used), 8u);
  // For InitOptions only the order of some fields is held, not their exact offsets.
  EXPECT_LT(offsetof(InitOptions, worker_num), offsetof(InitOptions, domain_num));
  EXPECT_LT(offsetof(InitOptions, ip_addr), offsetof(InitOptions, domains));
  EXPECT_LT(offsetof(InitOptions, health_cb), offsetof(InitOptions, dispatcher_cpu));
  EXPECT_LT(offsetof(InitOptions, init_dpdk), offsetof(InitOptions, cpu));
  // sizeof does not evaluate its operand, so the array is measured without an InitOptions object.
  EXPECT_EQ(sizeof(reinterpret_cast<InitOptions*>(0)->ip_addr), 256u);
}

TEST(TransportInterfaceTest, WithoutAContextEverythingIsRefused) {
  InitOptions init = {};
  EXPECT_EQ(YvInit(&init, 0x180E33), -1730);  // no address: refused before a context exists
  TransInfo info = {};
  EXPECT_EQ(GetTransInfo(&info), -1700);
  SetOptions set = {};
  EXPECT_EQ(YvSet(&set, 1), -1741);
  WorkerInitOptions worker = {1};
  EXPECT_EQ(YvWorkerInit(0, &worker), -1741);
  EXPECT_EQ(YvWorkerExit(0), -1741);
  EntityAddrT addr = {};
  ConnOptions conn_opts = {1, 1};
  // Refusal shows as connection id 0 here, not as a negative code.
  EXPECT_EQ(OpenConnection(&addr, &conn_opts, nullptr, nullptr), 0u);
  EXPECT_EQ(StartServer(&addr, 1, nullptr, nullptr), -1700);
  EXPECT_EQ(RegisterConnStatusCallback(1, nullptr, nullptr), -1);
  EXPECT_EQ(RegisterSendCallback(0, nullptr), -1);
  EXPECT_EQ(RegisterReceiveCallback(0, 0, nullptr), -1);
  EXPECT_EQ(RegisterConnectionRxContext(0, 0, nullptr), -1);
  // Starts at 5 so that the 0 below proves SendMessage writes the count even when it refuses.
  int sent = 5;
  EXPECT_EQ(SendMessage(1, 0, nullptr, 1, nullptr, nullptr, &sent), -1700);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(PollCompletion(0, 1, 0, 64), 0);
  ConnInfo ci = {};
  EXPECT_EQ(GetConnInfo(1, &ci), -1);
  char mem[8192];
  EXPECT_EQ(RegisterMem(mem, sizeof(mem), 2), -1700);
  EXPECT_EQ(RegisterMems(mem, sizeof(mem)), -1700);
  EXPECT_EQ(yv_buf_get(0, 64, 0), nullptr);
  EXPECT_EQ(yv_domain_id_alloc(), -1);
  yv_buf_stats_t stats = {7, 7};
  EXPECT_EQ(yv_buf_stats_dump(&stats), 0);
  EXPECT_EQ(stats.cur_used, 0u);
  char text[16];
  EXPECT_EQ(YvDumpStat(text, sizeof(text)), 0);
  EXPECT_EQ(YvDumpWorkerStat(text, sizeof(text)), 0);
}

}  // namespace
