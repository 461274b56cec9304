// What the region service's RPC handlers share (region_batch.cc, region_query.cc, region_versions.cc,
// region_entity_ops.cc): the registration and control-switch guards, the caller, log id and attachment
// of a call for log lines, the two values of the entity version lock, and the charge of a call's
// coordinator writes. Internal to the region service.
//
// Thread safety: plain functions, called on the handlers' RPC threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/perf_clock.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace region_rpc {

inline constexpr char kNotRegisteredMsg[] = "Not all kvservers are register ok, please check the kvservers.";
inline constexpr char kControlOffMsg[] = "Current cluster forbid management operation.";
// The values of "/tarn/qz/entity/lock/<entity>": who holds the entity's versions.
inline constexpr char kSnapshotLock[] = "snapshot";
inline constexpr char kGcLock[] = "gc";

using SteadyClock = std::chrono::steady_clock;

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

inline int64_t MicrosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
}

// The start tick of a request's log lines: microseconds of the process's monotonic clock.
inline uint64_t StartTickUs() { return common::PerfClock::FioNow() / 1000; }

// Microseconds from the RPC layer's taking in of the request until now.
inline int64_t LatencyUs(google::protobuf::RpcController* controller) {
  return static_cast<rpc::Controller*>(controller)->latency_us();
}

inline std::string Caller(google::protobuf::RpcController* controller) {
  return rpc::endpoint2str(static_cast<rpc::Controller*>(controller)->remote_side());
}

// The caller's host without the port: a client's connections to the master share it.
inline std::string CallerHost(google::protobuf::RpcController* controller) {
  const std::string caller = Caller(controller);
  return caller.substr(0, caller.rfind(':'));
}

inline uint64_t LogId(google::protobuf::RpcController* controller) {
  return static_cast<rpc::Controller*>(controller)->log_id();
}

inline std::string Attachment(google::protobuf::RpcController* controller) {
  return AttachmentForLog(static_cast<rpc::Controller*>(controller)->request_attachment());
}

// Client text for a log line: bounded, control bytes escaped.
inline std::string ForLog(const std::string& text) {
  rpc::IOBuf buf;
  buf.append(text);
  return AttachmentForLog(buf);
}

inline constexpr char kInvalidRegionIdMsg[] = "region_id is invalid parameter.";

// Every "_"-separated part, empty ones kept ("a__b" has three).
inline std::vector<std::string> SplitRegionId(const std::string& region_id) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = region_id.find('_', from);
    parts.push_back(region_id.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// The stored id ("1_<entity>_<index>") of a client's region id, whose first part may be anything and
// whose parts after the third are dropped; false for fewer than three parts or an entity part that is
// no entity id (it becomes part of a key). Kept: so no client id reads or changes another record.
inline bool StoredRegionId(const std::string& client_id, std::string* stored) {
  const std::vector<std::string> parts = SplitRegionId(client_id);
  if (parts.size() < 3 || !CheckEntityId(parts[1]).Ok()) return false;
  *stored = "1_" + parts[1] + "_" + parts[2];
  return true;
}

// "/tarn/qz/regions/1_" + a stored region id.
inline std::string RegionRecordKey(const std::string& stored_id) {
  return std::string(keys::kRegions) + "1_" + stored_id;
}

// The registration guard: every expected slot server has opened its stream to this leader.
inline bool AllRegistered(SlotServerRegisterService* registration, slotmasterpb::ResponseHeader* header) {
  if (registration != nullptr && registration->all_slotservers_registered()) return true;
  proto::SetError(error::kQzNotAllKvserverRegisterItselfToTessaron, kNotRegisteredMsg, header);
  return false;
}

// A handler's opening: header.err present, then the leader guard and (with `registration`) the
// registration guard. False when the handler is to answer at once with what the guard set.
inline bool Guarded(google::protobuf::RpcController* controller, slotmasterpb::ResponseHeader* header,
                    const char* method, const std::string& caller, SlotServerRegisterService* registration) {
  header->mutable_err();
  return CheckTessaronIfLeader(controller, header, method, caller) && AllRegistered(registration, header);
}

// A read's answer goes out only while this master leads: one whose coordinator answer came back after
// the master stopped leading is refused as not leader, since its successor may write from then on. A
// write needs no such look: the fence let it through only while this master held the election.
inline void RefuseIfNoLongerLeading(const char* method, slotmasterpb::ResponseHeader* header) {
  if (header->err().code() != 0) return;
  Tessaron* tessaron = Tessaron::GetInstance();
  if (tessaron->IsLeader()) return;
  const std::string leader = tessaron->GetLeaderValue();
  proto::RefuseNotLeader(leader, header);
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << method << " read as leader, but this tessaron no longer leads: refused as not leader";
}

// RefuseIfNoLongerLeading as the handler returns; declared after the handler's ClosureGuard, so that it
// looks before the answer is sent.
class LeadingReadAnswer {
 public:
  LeadingReadAnswer(const char* method, slotmasterpb::ResponseHeader* header) : method_(method), header_(header) {}
  ~LeadingReadAnswer() { RefuseIfNoLongerLeading(method_, header_); }
  LeadingReadAnswer(const LeadingReadAnswer&) = delete;
  LeadingReadAnswer& operator=(const LeadingReadAnswer&) = delete;

 private:
  const char* method_;
  slotmasterpb::ResponseHeader* header_;
};

// The bytes one call may make the master write to the coordinator, reckoned from its request before
// anything is written, for the client write budget: a put its key and value, a delete its key, a region
// record its key, its region id and kRecordFieldsBytes (the rest of a RegionStatus, built later), a key or
// value whose size the request does not give kUnsizedBytes, a lease kLeaseBytes; and every put or delete
// kRevisionBytes more, for what etcd keeps of each revision beside its key and value (its database grew
// by 190 to 220 bytes a revision more than the keys and values written, under floods of small status
// keys), so that the budget's bytes are close to what its history costs etcd. An upper bound of what the
// call writes when it succeeds; what it writes depends on stored state the charge does not read.
class WriteCharge {
 public:
  static constexpr uint64_t kRecordFieldsBytes = 64;
  static constexpr uint64_t kUnsizedBytes = 256;
  static constexpr uint64_t kLeaseBytes = 64;
  static constexpr uint64_t kRevisionBytes = 256;

  WriteCharge& Put(const std::string& key, uint64_t value_bytes) {
    bytes_ += key.size() + value_bytes + kRevisionBytes;
    return *this;
  }
  WriteCharge& Delete(const std::string& key) {
    bytes_ += key.size() + kRevisionBytes;
    return *this;
  }
  // The rewrite of the record of a stored region id.
  WriteCharge& Record(const std::string& region_id) {
    return Put(RegionRecordKey(region_id), region_id.size() + kRecordFieldsBytes);
  }
  // A put whose key and value the request does not give (the record of a region named by serial
  // number, say).
  WriteCharge& Unsized(uint64_t writes = 1) {
    bytes_ += writes * (2 * kUnsizedBytes + kRevisionBytes);
    return *this;
  }
  WriteCharge& Lease() {
    bytes_ += kLeaseBytes;
    return *this;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// The rewrite of the records of `indexes` of the entity: each region once, however often listed (a
// rewrite writes a region named twice once).
inline WriteCharge RegionRecordsCharge(const std::string& entity_id,
                                       const google::protobuf::RepeatedField<int32_t>& indexes) {
  WriteCharge charge;
  for (const int32_t index : std::set<int32_t>(indexes.begin(), indexes.end())) {
    charge.Record(RegionIdOf(entity_id, index));
  }
  return charge;
}

// The creation of the regions `indexes` of the entity, each listed once: per region its record and its
// serial-number index entry (the serial numbers' bound, written once a batch at most, apart).
template <typename Indexes>
WriteCharge RegionCreationsCharge(const std::string& entity_id, const Indexes& indexes) {
  WriteCharge charge;
  const std::string largest_sn = std::to_string(std::numeric_limits<int64_t>::max());
  for (const int32_t index : indexes) {
    const std::string region_id = RegionIdOf(entity_id, index);
    charge.Record(region_id).Put(keys::kRegionSn + largest_sn, region_id.size());
  }
  return charge;
}

// A client's region id as a stored id; 13203 "region_id is invalid parameter." in `header` when it is
// none.
inline bool ClientRegionId(const std::string& client_id, std::string* stored, slotmasterpb::ResponseHeader* header) {
  if (StoredRegionId(client_id, stored)) return true;
  proto::SetError(error::kQzInvalidParameters, kInvalidRegionIdMsg, header);
  return false;
}

// The region indexes of one request: at most kMaxBatchRegions (each costs a coordinator read on the
// handler's thread); 13203 in `header` otherwise.
inline bool BoundedIndexes(int count, slotmasterpb::ResponseHeader* header) {
  if (count <= RegionServiceImpl::kMaxBatchRegions) return true;
  proto::SetError(error::kQzInvalidParameters,
                  "region_index is invalid parameter: at most " + std::to_string(RegionServiceImpl::kMaxBatchRegions) +
                      " regions.",
                  header);
  return false;
}

// The control-switch guard; `method` completes the log line ("forbid to <method>."), and `switch_name`
// names the switch in it ("Current cluster <switch_name> switch:"; region batch deletion says "cluster").
inline bool ControlAllowed(const char* method, slotmasterpb::ResponseHeader* header,
                           const char* switch_name = "control") {
  const bool allowed = Tessaron::GetInstance()->GetControlSwitch();
  if (allowed) return true;
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Current cluster " << switch_name << " switch:" << static_cast<int>(allowed) << ", forbid to " << method << ".";
  proto::SetError(error::kQzClusterStopIoAndManagementOperation, kControlOffMsg, header);
  return false;
}

}  // namespace region_rpc
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
