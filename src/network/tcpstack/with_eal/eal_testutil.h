// Helpers of tcpstack_eal_test. DPDK's EAL there is started once per process, without hugepages, with two
// net_null ports (port 0 "net_null0", port 1 "net_null1"): each test suite calls StartNullPorts in
// SetUpTestSuite. Scenarios that bring phbuf up run in forked children (RunInChild, phbuf_testutil.h), since
// phbuf is set up once per process.
//
// Thread safety: call from the test thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rte_mempool;
struct ustk_manager;

namespace quarn::tarn::tcpstack::testutil {

inline constexpr const char* kNullPort0 = "net_null0";
inline constexpr const char* kNullPort1 = "net_null1";

// 0 when the EAL runs with the two ports.
int StartNullPorts();

// A core's two flow tables as its start-up makes them, named after `tag` (unique among live tables), in
// `manager`: true when both exist. DestroyFlowTables frees them.
bool CreateFlowTables(ustk_manager* manager, const std::string& tag, uint32_t entries);
void DestroyFlowTables(ustk_manager* manager);

// The address of every element of a pool, header included.
std::vector<uint64_t> ElementStarts(rte_mempool* mp);

// size bytes of anonymous memory (never freed) starting at a 2 MiB boundary; 0 when none can be mapped.
uint64_t AlignedRegion(uint64_t size);

}  // namespace quarn::tarn::tcpstack::testutil
