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
// server that failed. A region id given to start that region's GC is checked with CheckRegionIdForKey
// (region_service.h) before anything is read; the GC information of a region reads the record of the
// id as given.
//
// Ownership: one instance, made by the process object over its coordinator client and shared with the
// console and GCServiceForManagePlatform; it lives as long as the process object.
//
// Thread safety: any number of callers at once. stubs_mutex_ guards the stub table and is held across
// every call through a stub, so the calls to slot servers are made one at a time; the coordinator is
// read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "kv/tessaron/space/space_config.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"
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

  // ---- GC information (console) ----
  // Each gathers afresh from the slot servers, then renders as compact JSON (`json`) or as indented
  // text into *out. A gathering failure is returned and nothing is rendered.
  common::Error GetRegionId(long region_sn, std::string* region_id);
  // Asks the owner of the region's slot; appends one row when it answers code 0.
  common::Error NotifySlotServerGetGCInfo(long region_sn, std::vector<GcInfoTuple>* rows, const std::string& region_id);
  // Every region of the space, by region_sn; a region whose slot server fails is only left out. 13224
  // when the space has no region.
  common::Error GetPoolGcInfo(int space_id, std::vector<GcInfoTuple>* rows);
  common::Error GetRegionGcInfo(const std::string& region_id, std::vector<GcInfoTuple>* rows);
  common::Error GetRegionSnGcInfo(long region_sn, std::vector<GcInfoTuple>* rows);
  // One page (from 1) of kPageRows rows. The page is checked first, against no row when the gathering
  // failed: -1 "input page not right, ..." past the last page (so every page above 1 when it failed),
  // then the gathering's failure.
  common::Error GetPoolGcInfo(int space_id, bool json, int page, std::string* out);
  common::Error GetRegionGcInfo(const std::string& region_id, bool json, std::string* out);
  common::Error GetRegionSnGcInfo(long region_sn, bool json, std::string* out);
  common::Error GetSpaceRegionsValidDataVolume(int space_id, bool json, std::string* out);
  common::Error GetGcStaticsInfo(int space_id, bool json, std::string* out);
  // Statistics over the rows whose last GC is done.
  common::Error GetGcStaticsInfo(int space_id, bool json, std::vector<GcInfoTuple>& rows, std::string* out);
  // The registered GC servers with their registration words.
  common::Error GetGcViewJson(std::string* out);
  common::Error GetGcView(std::string* out);

  // ---- rendering ----
  static constexpr int kPageRows = 50000;
  static void CopyGcInfo(const slotserverpb::GcInfo& info, const std::string& key, boost::property_tree::ptree* tree);
  static void CopyGcInfoJson(const slotserverpb::GcInfo& info, boost::json::object* object);
  // -1 "input page not right, please check, total region count:<count>" for a page below 1 or past
  // the one after the last full page of `count` rows.
  static common::Error CheckPage(size_t count, int page);
  // Page `page` (from 1) of the rows in either form, after CheckPage; the JSON form leaves *out alone
  // for an empty list.
  static common::Error RenderPage(std::vector<GcInfoTuple>* rows, bool json, int page, std::string* out);
  static void GCInfo2Json(std::string* out, std::vector<GcInfoTuple>* rows, int page);
  static void GCInfo2String(std::string* out, std::vector<GcInfoTuple>* rows, int page);
  // The valid data of each row's current GC, else of its last one, in KB.
  static void ValidDataVolume2Json(std::string* out, std::vector<GcInfoTuple>* rows);
  static void ValidDataVolume2String(std::string* out, std::vector<GcInfoTuple>* rows);

 private:
  // The stored record of `region_id` (pool 1): 13207, 13201 "region id does not exist.", 13203.
  common::Error ReadRegionRecord(const std::string& region_id, slotmasterpb::RegionStatus* out);
  // The region's slot and space, the slot's owner in the view and the space's configuration: 13204
  // when the region is in no region map or no slot server owns the slot, else the space model's error.
  common::Error PlaceRegion(long region_sn, int* slot, uint32_t* space_id, std::string* slot_server,
                            SpaceConfig* config);
  // Makes the reply's header of one call through a stub with the controller given.
  using SlotServerCall =
      std::function<const slotserverpb::ResponseHeader&(slotserverpb::GcService_Stub*, rpc::Controller*)>;
  // The log lines of one kind of call: each level (error when true, else warning) and the text of a
  // call that failed at the RPC level (given the controller's error text) and of a refusal (given the
  // header's code and message).
  struct SlotServerCallLog {
    bool missing_stub_at_error;
    bool failure_at_error;
    std::function<std::string(const std::string& error_text)> failed;
    std::function<std::string(int32_t code, const std::string& msg)> refused;
  };
  // One call to `slot_server` through its stub, under stubs_mutex_: 13204 "slot server:<ip:port>,connect
  // failed." without a stub; the controller's error for a call that failed at the RPC level (the stub
  // is dropped); the header's code and text for a refusal.
  common::Error CallSlotServer(const std::string& slot_server, const SlotServerCallLog& log,
                               const SlotServerCall& call);

  std::shared_ptr<common::coordinator::Client> client_;
  std::mutex stubs_mutex_;
  std::unordered_map<std::string, std::unique_ptr<slotserverpb::GcService_Stub>> slot_server_stubs_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
