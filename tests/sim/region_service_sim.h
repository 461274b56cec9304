// SimRegionService: the region service (slotserverpb.RegionService) of a simulated slot server, as far
// as the master calls it: DeleteRegion, CreateSlotRegion, DeleteSlotRegion, CopyRegionsVersion,
// GetRegionsCapacity, RollbackRegionsVersion, GetRegionsVersionCapacity, StartScanRegionChunkAmount and
// GetRegionChunkAmount. Every call is recorded by the peer (SimPeer) and passes its knobs (fail,
// silent); on top of those a test scripts:
//   code=<method>:<code>       the reply header carries <code> (0 clears it)
//   delay=<method>:<ms>        the reply waits <ms> (at most 60000; 0 clears it)
//   status=<region_sn>:<n>     per-region status of copy, rollback and capacity results (default 3,
//                              finished)
//   capacity=<region_sn>:<b>   bytes reported for the region (default 0)
//   report_as=<region_sn>:<sn> copy and rollback results of the region name <sn> instead (a slot
//                              server that reports another region twice)
// Results list one entry per region of the request, in request order.
//
// Thread safety: handlers run on RPC worker threads; the script is guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace quarn {
namespace tarn {
namespace sim {

class SimRegionService : public slotserverpb::RegionService {
 public:
  // One of the settings above; EINVAL for anything else (the caller then tries the common knobs).
  common::Error SetKnob(const std::string& setting, bool* mine);
  std::string KnobsText() const;
  void Clear();

  void DeleteRegion(google::protobuf::RpcController* cntl, const slotserverpb::DeleteRegionRequest* request,
                    slotserverpb::DeleteRegionResponse* response, google::protobuf::Closure* done) override;
  void CreateSlotRegion(google::protobuf::RpcController* cntl, const slotserverpb::CreateSlotRegionRequest* request,
                        slotserverpb::CreateSlotRegionResponse* response, google::protobuf::Closure* done) override;
  void DeleteSlotRegion(google::protobuf::RpcController* cntl, const slotserverpb::DeleteSlotRegionRequest* request,
                        slotserverpb::DeleteSlotRegionResponse* response, google::protobuf::Closure* done) override;
  void CopyRegionsVersion(google::protobuf::RpcController* cntl,
                          const slotserverpb::CopyRegionsVersionRequest* request,
                          slotserverpb::CopyRegionsVersionResponse* response, google::protobuf::Closure* done) override;
  void GetRegionsCapacity(google::protobuf::RpcController* cntl,
                          const slotserverpb::GetRegionsCapacityRequest* request,
                          slotserverpb::GetRegionsCapacityResponse* response, google::protobuf::Closure* done) override;
  void RollbackRegionsVersion(google::protobuf::RpcController* cntl,
                              const slotserverpb::RollbackRegionsVersionRequest* request,
                              slotserverpb::RollbackRegionsVersionResponse* response,
                              google::protobuf::Closure* done) override;
  void GetRegionsVersionCapacity(google::protobuf::RpcController* cntl,
                                 const slotserverpb::GetRegionsVersionCapacityRequest* request,
                                 slotserverpb::GetRegionsVersionCapacityResponse* response,
                                 google::protobuf::Closure* done) override;
  void StartScanRegionChunkAmount(google::protobuf::RpcController* cntl,
                                  const slotserverpb::StartScanRegionChunkAmountRequest* request,
                                  slotserverpb::StartScanRegionChunkAmountResponse* response,
                                  google::protobuf::Closure* done) override;
  void GetRegionChunkAmount(google::protobuf::RpcController* cntl,
                            const slotserverpb::GetResultOfRegionChunkAmountRequest* request,
                            slotserverpb::GetResultOfRegionChunkAmountResponse* response,
                            google::protobuf::Closure* done) override;

 private:
  struct Script {
    std::map<std::string, int32_t> code;
    std::map<std::string, int64_t> delay_ms;
    std::map<int64_t, int32_t> status;
    std::map<int64_t, int64_t> capacity;
    std::map<int64_t, int64_t> report_as;
  };

  // Waits the method's delay, then fills the header's code; returns the script as it is then.
  Script Answer(const std::string& method, slotserverpb::ResponseHeader* header);

  mutable std::mutex mu_;
  Script script_;  // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
