// What every master reads at start-up of the cluster state that qz_seeder wrote before the first
// master ran: the slot count ("/tarn/qz/all_slot_num") and the initial slot servers
// ("/tarn/qz/init/ks/<ip>"), and the slot-to-index-server view ("/tarn/qz/view/index_server"), which
// the first master of a fresh cluster creates. The index servers live on the initial slot servers'
// hosts at port kIndexServerPort; the first of them gets one slot number from the slot allocator.
//
// A slot count that is not a number fails start-up naming its key; any count that is one (zero and
// negative included) is taken. Every initial slot-server key counts, its tail taken as the server's IP
// whatever it holds. A stored view is always taken, as far as it parses: one bad view must not keep
// every master from starting. Several masters may start on a fresh cluster at once: the view is
// created by a create-if-absent transaction, and a master that loses it takes the winner's view.
//
// Every function logs its failure and returns 0, or -1 (or the slot allocation's code), the status of
// a start-up step. Thread safety: plain functions, run on the start-up thread; each waits for its
// coordinator requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "kv/tessaron/space/slot_view_data.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class MasterDB;

inline constexpr uint16_t kIndexServerPort = 9070;

// The slot count into *slot_count. `coordinator_addr` only names the coordinator in the logs.
int ReadSlotCount(common::coordinator::KV* kv, const std::string& coordinator_addr, int32_t* slot_count);

// Appends the initial slot servers' IPs (each key's tail after the prefix), in the coordinator's key
// order, to *ips.
int ReadInitSlotServers(common::coordinator::KV* kv, const std::string& coordinator_addr,
                        std::vector<std::string>* ips);

// "ip:9070" of every IP, in order.
std::vector<std::string> IndexServersOf(const std::vector<std::string>& ips);

// The slot-to-index-server view as the master holds it.
struct IndexServerView {
  int64_t version = 1;
  std::vector<SlotServerSlots> servers;
  // The index servers' slot: the last slot the view lists; 0 when it lists none.
  int32_t slot = 0;
};

// Reads the stored view into *view, or, when there is none, allocates one slot through `db` for the
// first of `index_servers`, and stores the view (version 1) unless another master stored one first,
// whose view is then read back.
int LoadOrCreateIndexServerView(common::coordinator::KV* kv, MasterDB* db,
                                const std::vector<std::string>& index_servers, IndexServerView* view);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
