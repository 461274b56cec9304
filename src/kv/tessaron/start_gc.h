// StartGc: the master's client of the slot servers' GC service (slotserverpb.GcService). Operators
// start GC of a whole space (StartFullGc on every slot server of its view) or of one region (NewGc to
// the slot server that owns the region's slot), and read GC information of regions through it.
//
// Every start first reads the registrations: no slot server registered "normal" refuses with 13220,
// no GC server registered "normal" with 13218 (a slot server asks for its GC server itself, so none
// would be found). One stub per active slot server is kept and reused; a call that fails at the RPC
// level drops its stub, and the next refresh makes a new one. Requested levels 0 and 1 are sent as
// they are, any other as 2 (deep).
//
// A space GC asks every slot server of the view even when one fails, and then fails naming every
// server that failed. A region id that would become part of a coordinator key must be three "_"
// fields without "/" and at most kMaxRegionIdBytes long (13203 otherwise, before anything is read).
//
// Ownership: one instance, made by the process object over its coordinator client and shared with the
// console and GCServiceForManagePlatform; it lives as long as the process object.
//
// Thread safety: any number of callers at once. stubs_mutex_ guards the stub table and is held across
// every call through a stub, so the calls to slot servers are made one at a time; the coordinator is
// read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One region's GC information: the request sent, the slot server asked ("ip:port"), its reply, the
// region id and the space id.
using GcInfoTuple = std::tuple<slotserverpb::GetGcInfoRequest, std::string, slotserverpb::GetGcInfoResponse,
                               std::string, int>;

class StartGc {
 public:
  static constexpr int32_t kCallTimeoutMs = 2000;
  static constexpr int kMaxRetry = 32;
  static constexpr size_t kMaxRegionIdBytes = 256;

  StartGc(int64_t slot_num, std::shared_ptr<common::coordinator::Client> client);
  StartGc(const StartGc&) = delete;
  StartGc& operator=(const StartGc&) = delete;

  // ---- registrations and stubs ----
  void GetActiveSlotServersFromCoodinator(std::vector<std::string>* out);
  void GetActiveGCServersFromCoodinator(std::vector<std::string>* out);
  // A stub for every listed slot server that has none (a channel that cannot be made is logged).
  void InitAllSlotServersStubs(const std::vector<std::string>& slot_servers);
  // Both lists; 13220 without an active slot server, 13218 without an active GC server.
  common::Error GetSlotServerAndGcServer(std::vector<std::string>* slot_servers, std::vector<std::string>* gc_servers);
  static int gc_level_to_requestGC_level(int level);
  bool HasStub(const std::string& slot_server);

  // ---- starts ----
  common::Error StartRegionGC(int gc_level, std::string region_id);
  common::Error NotifySlotServerStartGC(long region_sn, int gc_level);
  common::Error StartSpaceGC(int space_id, int gc_level);
  common::Error NotifySlotServerStartFullGC(long pool_id, int gc_level, const std::string& slot_server);

 private:
  std::shared_ptr<common::coordinator::Client> client_;
  std::mutex stubs_mutex_;
  std::unordered_map<std::string, std::unique_ptr<slotserverpb::GcService_Stub>> slot_server_stubs_;
};

// 13203 "region_id is invalid parameter." unless `region_id` is three "_" fields, has no "/" and is at
// most StartGc::kMaxRegionIdBytes long.
common::Error CheckRegionIdForKey(const std::string& region_id);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
