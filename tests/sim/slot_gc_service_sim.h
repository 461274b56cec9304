// SimSlotGcService: the GC service (slotserverpb.GcService) of a simulated slot server, as far as the
// master calls it: NewGc and StartFullGc are accepted (and recorded by the peer), GetGcInfo answers the
// GcInfo scripted for the region (SetGcInfo; an unscripted region answers empty information). On top of
// the peer's knobs (fail, silent) a test scripts:
//   code=<method>:<code>   the reply header of NewGc, StartFullGc or GetGcInfo carries <code> (0 clears it)
//   delay=<method>:<ms>    the reply waits <ms> (at most 60000; 0 clears it)
// The knobs share their names with the region service's; a slot server hands a knob naming one of the
// three methods here.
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

class SimSlotGcService : public slotserverpb::GcService {
 public:
  // Whether a code= or delay= setting names a method of this service.
  static bool NamesMine(const std::string& setting);
  common::Error SetKnob(const std::string& setting);
  std::string KnobsText() const;
  void Clear();
  // The answer of GetGcInfo for `region_sn` (its header is replaced by the code knob).
  void SetGcInfo(int64_t region_sn, const slotserverpb::GetGcInfoResponse& info);

  void NewGc(google::protobuf::RpcController* cntl, const slotserverpb::NewGcRequest* request,
             slotserverpb::NewGcResponse* response, google::protobuf::Closure* done) override;
  void StartFullGc(google::protobuf::RpcController* cntl, const slotserverpb::StartFullGcRequest* request,
                   slotserverpb::StartFullGcResponse* response, google::protobuf::Closure* done) override;
  void GetGcInfo(google::protobuf::RpcController* cntl, const slotserverpb::GetGcInfoRequest* request,
                 slotserverpb::GetGcInfoResponse* response, google::protobuf::Closure* done) override;

 private:
  // Waits the method's delay and sets its scripted code.
  void Answer(const std::string& method, slotserverpb::ResponseHeader* header);

  mutable std::mutex mu_;
  std::map<std::string, int32_t> code_;                     // guarded by mu_
  std::map<std::string, int64_t> delay_ms_;                 // guarded by mu_
  std::map<int64_t, slotserverpb::GetGcInfoResponse> info_;  // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
