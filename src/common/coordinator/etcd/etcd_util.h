// Translation between the coordinator's types and the etcd v3 gRPC messages, the error
// classification behind every retry of the etcd backend, and the one authentication exchange.
//
// Request builders fill etcd requests from an Op, a Cmp or a watch id; FromEtcd turns a gRPC status
// plus an etcd response into the matching result record (a failed status becomes the record's error
// and the response is then ignored). Byte strings are copied exactly (offset and length of a Slice);
// every byte string that comes back becomes a fresh Slice.
//
// Thread safety: every function may run on any thread at once; they touch only their arguments.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/op.h"
#include "common/coordinator/result.h"
#include "etcd_rpc.grpc.pb.h"
#include "etcd_v3election.grpc.pb.h"
#include "etcd_v3lock.grpc.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace util {

// Deadline of every authentication exchange (Authenticate and the administrative calls made when a
// client is created), so that a hung etcd never freezes the threads that wait for a token.
constexpr std::chrono::milliseconds kAuthCallTimeout{5000};

// ---- enumerations (a value outside the listed range gives 0) ----
etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target);
etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order);
etcdserverpb::Compare::CompareResult ToEtcd(Cmp::Result result);
etcdserverpb::Compare::CompareTarget ToEtcd(Cmp::Target target);

// ---- request builders: OpTo* fill a message, To* return one, New* allocate one (caller owns) ----
// Range, put and watch builders leave the message untouched for an Op of another kind.
void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* request);
etcdserverpb::RangeRequest ToRangeRequest(const Op& op);
etcdserverpb::RangeRequest* NewRangeRequest(const Op& op);
void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* request);
etcdserverpb::PutRequest ToPutRequest(const Op& op);
etcdserverpb::PutRequest* NewPutRequest(const Op& op);
// Fills key, range end and prev_kv from any Op.
void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* request);
etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op);
etcdserverpb::DeleteRangeRequest* NewDeleteRangeRequest(const Op& op);
// Comparisons, then-operations and else-operations of any Op (empty lists give empty fields).
void OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* request);
etcdserverpb::TxnRequest ToTxnRequest(const Op& op);
etcdserverpb::TxnRequest* NewTxnRequest(const Op& op);
// By kind: get, put, delete, nested transaction; any other kind leaves the request empty.
void OpToRequestOp(const Op& op, etcdserverpb::RequestOp* request);
void CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare);
void OpToWatchCreateRequest(const Op& op, int64_t watch_id, etcdserverpb::WatchRequest* request);
etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id);
etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id);

// ---- response converters ----
KeyValue FromEtcd(const mvccpb::KeyValue& kv);
WatchEvent FromEtcd(const mvccpb::Event& event);
// A message read from an observe stream: success, header revision, leader key-value.
LeaderResult FromEtcd(const v3electionpb::LeaderResponse& response);

PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& response);
RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& response);
DeleteRangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::DeleteRangeResponse& response);
// The header revision is not copied and stays 0.
TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& response);
OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& response);
LeaseGrantResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseGrantResponse& response);
LeaseRevokeResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseRevokeResponse& response);
LeaseTimeToLiveResult FromEtcd(const grpc::Status& status,
                               const etcdserverpb::LeaseTimeToLiveResponse& response);
LeaseLeasesResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseLeasesResponse& response);
// A failure is built directly from the status, without FromGRPC's record.
CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& response);
ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& response);
ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& response);
LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& response);
// DEADLINE_EXCEEDED, or etcd's own UNKNOWN "context deadline exceeded", becomes 11906 "The lock was not
// obtained within the ttl time, please try again."; the header revision is not copied.
LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& response);
UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse& response);
WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& response);

// ---- errors ----
// What etcd says (with RESOURCE_EXHAUSTED) of a write while its database is over its quota.
inline constexpr char kNoSpaceText[] = "database space exceeded";
// Error(gRPC code, status message), with an error record at a limited rate (a full database: one clear
// record a minute); call it for a failed status only.
Error FromGRPC(const grpc::Status& status);
// The whole message equals, ASCII case ignored, "Connection timed out", "Connection reset by peer",
// "etcdserver: request timed out" or "keepalive watchdog timeout".
bool IsConnectionError(std::string_view message);
// The whole message equals "etcdserver: invalid auth token", ASCII case ignored.
bool IsAuthTokenError(std::string_view message);
bool IsAuthTokenError(const Error& error);
// The whole message equals "etcdserver: requested lease not found", ASCII case ignored: etcd refused a
// request naming a lease it does not know (expired or revoked), which no repetition can change.
bool IsLeaseNotFound(const Error& error);
// The retry rule of the etcd backend: a failure that is a connection error or an invalid-token error.
bool IsWorthRetry(const Error& error);
// The retry rule for requests that must not run twice (transactions): only an answer that proves the
// request was refused before it could apply, that is the invalid-token error. A connection error or
// a server time-out may come after the request committed, so it goes back to the caller.
bool IsWorthResend(const Error& error);

// Whether a write that failed with status may still have been applied by etcd: the request may have
// left, and the answer that would tell is missing (time-out, broken or reset connection, cancelled
// call, internal error). Not for a status etcd gave after refusing the request (invalid argument,
// permission, precondition, lease not found, ...) nor for gRPC's "failed to connect to all
// addresses", which it gives before a call is sent.
bool MayHaveApplied(const grpc::Status& status);
// gRPC's "failed to connect to all addresses": the call was never sent (no etcd member reachable, as
// while a killed member's connection is replaced).
bool NeverSent(const grpc::Status& status);
// Code 11907 "outcome unknown" with the transport's code and message, for a request whose failure
// MayHaveApplied: a Delete or a transaction (never resent by the client itself; the caller must read
// back what it wrote before it repeats it), or a Put that ran out of attempts.
Error OutcomeUnknown(const grpc::Status& status);

// Sends Authenticate(user, password) with a deadline of kAuthCallTimeout; on success *token receives
// the token, otherwise it is left as it was and the error carries the gRPC code and message. Neither
// the password nor the token is ever logged.
Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::string* token);

}  // namespace util
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
