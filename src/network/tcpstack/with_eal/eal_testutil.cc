// Helpers of tcpstack_eal_test.
#include "network/tcpstack/with_eal/eal_testutil.h"

#include <rte_mempool.h>
#include <sys/mman.h>

#include "network/tcpstack/core.h"
#include "network/tcpstack/flow.h"
#include "network/tcpstack/testing/eal_env.h"

namespace quarn::tarn::tcpstack::testutil {

// Gives the EAL tests their shared set-up: an EAL with two null ports, a manager's flow tables,
// and raw views of pool elements and aligned memory. The flow tables are made and destroyed as a
// pair through the manager's two pointers.
int StartNullPorts() {
  testing::EalOptions options;
  options.vdevs = {kNullPort0, kNullPort1};
  return testing::StartEal(options);
}

bool CreateFlowTables(ustk_manager* manager, const std::string& tag, uint32_t entries) {
  // If just one of the two tables can be made, it stays in the manager and is not released here.
  manager->tcp_flow_table = phtcp_flow_hash_create(("tcp_flow_hash_" + tag).c_str(), entries,
                                                   sizeof(phtcp_flow_key), nullptr, nullptr);
  manager->listener_table =
      phtcp_flow_hash_create(("tcp_listener_" + tag).c_str(), entries, sizeof(phtcp_listener_key),
                             phtcp_listener_hash_fn, phtcp_listerner_cmp);
  return manager->tcp_flow_table != nullptr && manager->listener_table != nullptr;
}

void DestroyFlowTables(ustk_manager* manager) {
  phtcp_flow_hash_destroy(manager->tcp_flow_table);
  phtcp_flow_hash_destroy(manager->listener_table);
  manager->tcp_flow_table = nullptr;
  manager->listener_table = nullptr;
}

std::vector<uint64_t> ElementStarts(rte_mempool* mp) {
  std::vector<uint64_t> starts;
  rte_mempool_obj_iter(
      mp,
      [](rte_mempool* pool, void* arg, void* obj, unsigned) {
        // The iterator hands out the object behind its header, so the header is subtracted: an
        // object at 0x1040 with a 64-byte header starts at 0x1000.
        static_cast<std::vector<uint64_t>*>(arg)->push_back(reinterpret_cast<uint64_t>(obj) -
                                                            pool->header_size);
      },
      &starts);
  return starts;
}

uint64_t AlignedRegion(uint64_t size) {
  constexpr uint64_t kAlign = 2ULL << 20;
  // The extra 2 MiB leave room to round up: a mapping at 5 MiB yields 6 MiB and still has size
  // bytes behind it.
  void* p = mmap(nullptr, size + kAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  return (reinterpret_cast<uint64_t>(p) + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace quarn::tarn::tcpstack::testutil
