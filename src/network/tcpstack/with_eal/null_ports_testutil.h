// DPDK's EAL for tcpstack_eal_test: started once per process, without hugepages, with two net_null ports
// (port 0 "net_null0", port 1 "net_null1"). Each test suite calls StartNullPorts in SetUpTestSuite;
// scenarios that bring phbuf up run in forked children (RunInChild, phbuf_testutil.h), since phbuf is set
// up once per process.
#pragma once

namespace quarn::tarn::tcpstack::testutil {

inline constexpr const char* kNullPort0 = "net_null0";
inline constexpr const char* kNullPort1 = "net_null1";

// 0 when the EAL runs with the two ports.
int StartNullPorts();

}  // namespace quarn::tarn::tcpstack::testutil
