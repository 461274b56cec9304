// Conversions between coordinator types and etcd v3 messages, error classification, Authenticate.
#include "common/coordinator/etcd/etcd_util.h"

#include <strings.h>

#include <array>

#include "common/error.h"
#include "common/perf_clock.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace util {

namespace {

using Bytes = Slice<unsigned char>;

// Keys and values are arbitrary bytes. The explicit length keeps zero bytes inside them, where a
// conversion from a C string would stop at the first one.
std::string ToBytes(const Bytes& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data()), static_cast<size_t>(slice.size()));
}

// The narrowing to int holds for any field of a parsed message, since protobuf messages stay below
// 2 GiB.
Bytes FromBytes(const std::string& bytes) { return Bytes(bytes.data(), static_cast<int>(bytes.size())); }

// Compares whole strings, not prefixes. The size test must come first: strncasecmp reads up to
// a.size() characters from both sides, and a string_view need not end in a zero byte.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives 0 when the answer carries no header. etcd's store revisions start at 1, so 0 cannot be
// mistaken for a real one.
template <typename Header>
int64_t HeaderRevision(bool has_header, const Header& header) {
  return has_header ? header.revision() : 0;
}

}  // namespace

// ---- enumerations ----

etcdserverpb::RangeRequest::SortTarget ToEtcd(SortOption::Target target) {
  // Maps by name, so the two enumerations need not share numeric values. A target without a case
  // sorts by key, which is also the protobuf default.
  switch (target) {
    case SortOption::VERSION:
      return etcdserverpb::RangeRequest::VERSION;
    case SortOption::CREATE:
      return etcdserverpb::RangeRequest::CREATE;
    case SortOption::MOD:
      return etcdserverpb::RangeRequest::MOD;
    case SortOption::VALUE:
      return etcdserverpb::RangeRequest::VALUE;
    default:
      return etcdserverpb::RangeRequest::KEY;
  }
}

etcdserverpb::RangeRequest::SortOrder ToEtcd(SortOption::Order order) {
  switch (order) {
    case SortOption::ASCEND:
      return etcdserverpb::RangeRequest::ASCEND;
    case SortOption::DESCEND:
      return etcdserverpb::RangeRequest::DESCEND;
    // Any other order becomes NONE, which leaves the sorting choice to etcd.
    default:
      return etcdserverpb::RangeRequest::NONE;
  }
}

etcdserverpb::Compare::CompareResult ToEtcd(Cmp::Result result) {
  switch (result) {
    case Cmp::GREATER:
      return etcdserverpb::Compare::GREATER;
    case Cmp::LESS:
      return etcdserverpb::Compare::LESS;
    case Cmp::NOT_EQUAL:
      return etcdserverpb::Compare::NOT_EQUAL;
    // Equality is the fallback, so Cmp's equal result needs no case of its own.
    default:
      return etcdserverpb::Compare::EQUAL;
  }
}

etcdserverpb::Compare::CompareTarget ToEtcd(Cmp::Target target) {
  switch (target) {
    case Cmp::CREATE:
      return etcdserverpb::Compare::CREATE;
    case Cmp::MOD:
      return etcdserverpb::Compare::MOD;
    case Cmp::VALUE:
      return etcdserverpb::Compare::VALUE;
    case Cmp::LEASE:
      return etcdserverpb::Compare::LEASE;
    // Cmp::VERSION arrives here too. CmpToCompare must fill the version field for it, as it does,
    // because target and filled field have to agree.
    default:
      return etcdserverpb::Compare::VERSION;
  }
}

// ---- request builders ----

void OpToRangeRequest(const Op& op, etcdserverpb::RangeRequest* request) {
  // For an op that is not a get the request stays as it was, so ToRangeRequest and NewRangeRequest
  // then give an empty request rather than an error.
  if (!op.IsGet()) return;
  request->set_key(ToBytes(op.Key()));
  request->set_range_end(ToBytes(op.Range()));
  request->set_limit(op.Limit());
  request->set_revision(op.Rev());
  request->set_serializable(op.IsSerializable());
  request->set_keys_only(op.IsKeysOnly());
  request->set_count_only(op.IsCountOnly());
  request->set_min_mod_revision(op.MinModRev());
  request->set_max_mod_revision(op.MaxModRev());
  request->set_min_create_revision(op.MinCreateRev());
  request->set_max_create_revision(op.MaxCreateRev());
  // Without a valid sort option both fields keep their protobuf defaults, order NONE and target
  // KEY.
  if (op.IsSortOptionValid()) {
    request->set_sort_order(ToEtcd(op.SortOrder()));
    request->set_sort_target(ToEtcd(op.SortTarget()));
  }
}

etcdserverpb::RangeRequest ToRangeRequest(const Op& op) {
  etcdserverpb::RangeRequest request;
  OpToRangeRequest(op, &request);
  return request;
}

// The caller owns the returned object. OpToRequestOp hands it straight to a set_allocated_ setter,
// which takes the ownership over.
etcdserverpb::RangeRequest* NewRangeRequest(const Op& op) {
  auto* request = new etcdserverpb::RangeRequest();
  OpToRangeRequest(op, request);
  return request;
}

void OpToPutRequest(const Op& op, etcdserverpb::PutRequest* request) {
  // As with gets, an op of another type leaves the request untouched and reports nothing.
  if (!op.IsPut()) return;
  request->set_key(ToBytes(op.Key()));
  request->set_value(ToBytes(op.Value()));
  request->set_lease(op.Lease());
  request->set_prev_kv(op.IsPrevKV());
  // The ignore flags are copied next to the value and lease without a check here. etcd itself
  // refuses a put that sets ignore_value and also carries a value, and likewise for the lease.
  request->set_ignore_value(op.IsIgnoreValue());
  request->set_ignore_lease(op.IsIgnoreLease());
}

etcdserverpb::PutRequest ToPutRequest(const Op& op) {
  etcdserverpb::PutRequest request;
  OpToPutRequest(op, &request);
  return request;
}

// Owned by the caller until a set_allocated_ setter takes it, as with NewRangeRequest.
etcdserverpb::PutRequest* NewPutRequest(const Op& op) {
  auto* request = new etcdserverpb::PutRequest();
  OpToPutRequest(op, request);
  return request;
}

void OpToDeleteRangeRequest(const Op& op, etcdserverpb::DeleteRangeRequest* request) {
  request->set_key(ToBytes(op.Key()));
  request->set_range_end(ToBytes(op.Range()));
  request->set_prev_kv(op.IsPrevKV());
}

etcdserverpb::DeleteRangeRequest ToDeleteRangeRequest(const Op& op) {
  etcdserverpb::DeleteRangeRequest request;
  OpToDeleteRangeRequest(op, &request);
  return request;
}

// Same ownership rule as NewRangeRequest: whoever calls this must hand the object on or delete it.
etcdserverpb::DeleteRangeRequest* NewDeleteRangeRequest(const Op& op) {
  auto* request = new etcdserverpb::DeleteRangeRequest();
  OpToDeleteRangeRequest(op, request);
  return request;
}

// Recursive through OpToRequestOp and NewTxnRequest: a then or else op may itself be a
// transaction, and is converted to the same depth as it is nested. The order of the ops is kept,
// which matters because etcd lists its responses in that order.
void OpToTxnRequest(const Op& op, etcdserverpb::TxnRequest* request) {
  for (const Cmp& cmp : op.Cmps()) CmpToCompare(cmp, request->add_compare());
  for (const Op& then_op : op.ThenOps()) OpToRequestOp(then_op, request->add_success());
  for (const Op& else_op : op.ElseOps()) OpToRequestOp(else_op, request->add_failure());
}

etcdserverpb::TxnRequest ToTxnRequest(const Op& op) {
  etcdserverpb::TxnRequest request;
  OpToTxnRequest(op, &request);
  return request;
}

// Owned by the caller. The nested messages inside belong to the returned request and are deleted
// with it.
etcdserverpb::TxnRequest* NewTxnRequest(const Op& op) {
  auto* request = new etcdserverpb::TxnRequest();
  OpToTxnRequest(op, request);
  return request;
}

void OpToRequestOp(const Op& op, etcdserverpb::RequestOp* request) {
  // RequestOp holds a oneof, so one op fills exactly one branch. The set_allocated_ setters adopt
  // the heap object instead of copying it, so it must not be deleted here.
  switch (op.Type()) {
    case Op::kGet:
      request->set_allocated_request_range(NewRangeRequest(op));
      break;
    case Op::kPut:
      request->set_allocated_request_put(NewPutRequest(op));
      break;
    case Op::kDelete:
      request->set_allocated_request_delete_range(NewDeleteRangeRequest(op));
      break;
    case Op::kTxn:
      request->set_allocated_request_txn(NewTxnRequest(op));
      break;
    // Other types, such as a watch, leave the oneof unset. The entry itself was already added to
    // the list by the caller.
    default:
      break;
  }
}

// Builds one condition from a result, a target and the operand. For example, target CREATE with
// result EQUAL and Item() 0 becomes create_revision == 0, which holds exactly when the key does
// not exist; this is the usual guard for a create-if-absent.
void CmpToCompare(const Cmp& cmp, etcdserverpb::Compare* compare) {
  compare->set_result(ToEtcd(cmp.get_result()));
  compare->set_target(ToEtcd(cmp.get_target()));
  compare->set_key(ToBytes(cmp.Key()));
  compare->set_range_end(ToBytes(cmp.End()));
  // The operand is a oneof in the message, and the branch set here must match the target set
  // above. VALUE takes its bytes from Value(); the other targets take the integer from Item().
  switch (cmp.get_target()) {
    case Cmp::VERSION:
      compare->set_version(cmp.Item());
      break;
    case Cmp::CREATE:
      compare->set_create_revision(cmp.Item());
      break;
    case Cmp::MOD:
      compare->set_mod_revision(cmp.Item());
      break;
    case Cmp::VALUE:
      compare->set_value(ToBytes(cmp.Value()));
      break;
    case Cmp::LEASE:
      compare->set_lease(cmp.Item());
      break;
    default:
      break;
  }
}

void OpToWatchCreateRequest(const Op& op, int64_t watch_id, etcdserverpb::WatchRequest* request) {
  // An op that is not a watch leaves the request without a create branch.
  if (!op.IsWatch()) return;
  // mutable_create_request() selects the create branch of the request's oneof and returns a
  // message that the request owns, so nothing has to be freed.
  etcdserverpb::WatchCreateRequest* create = request->mutable_create_request();
  create->set_key(ToBytes(op.Key()));
  create->set_range_end(ToBytes(op.Range()));
  create->set_start_revision(op.Rev());
  create->set_progress_notify(op.IsWithProgressNotify());
  // etcd names its filters after what they drop: filtering puts is NOPUT, filtering deletes is
  // NODELETE. The two tests are independent, so both filters can be set, and then neither kind of
  // event is delivered.
  if (op.IsWithFilterPut()) create->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
  if (op.IsWithFilterDelete()) create->add_filters(etcdserverpb::WatchCreateRequest::NODELETE);
  create->set_prev_kv(op.IsPrevKV());
  // The id is chosen by the caller and is what ToWatchCancelRequest must name later. An id of 0
  // asks etcd to assign one.
  create->set_watch_id(watch_id);
  create->set_fragment(op.IsWithFragment());
}

etcdserverpb::WatchRequest ToWatchCreateRequest(const Op& op, int64_t watch_id) {
  etcdserverpb::WatchRequest request;
  OpToWatchCreateRequest(op, watch_id, &request);
  return request;
}

// Selects the cancel branch of the oneof. It goes out on the same stream as the create request,
// since etcd's watch ids are valid within one stream.
etcdserverpb::WatchRequest ToWatchCancelRequest(int64_t watch_id) {
  etcdserverpb::WatchRequest request;
  request.mutable_cancel_request()->set_watch_id(watch_id);
  return request;
}

// ---- response converters ----

KeyValue FromEtcd(const mvccpb::KeyValue& kv) {
  KeyValue result;
  // Key and value go through FromBytes with their full length, so binary contents arrive
  // unshortened.
  result.key = FromBytes(kv.key());
  result.value = FromBytes(kv.value());
  result.create_revision = kv.create_revision();
  result.mod_revision = kv.mod_revision();
  result.version = kv.version();
  result.lease = kv.lease();
  return result;
}

WatchEvent FromEtcd(const mvccpb::Event& event) {
  WatchEvent result;
  // Protobuf keeps enumeration values it does not know, so an event type added by a newer server
  // can arrive here; it becomes kOther instead of passing for a put or a delete.
  switch (event.type()) {
    case mvccpb::Event::PUT:
      result.type = WatchEvent::kPut;
      break;
    case mvccpb::Event::DELETE:
      result.type = WatchEvent::kDelete;
      break;
    default:
      result.type = WatchEvent::kOther;
      break;
  }
  if (event.has_kv()) result.kv = FromEtcd(event.kv());
  // Present when the watch asked for previous values and etcd still had one; otherwise prev_kv
  // keeps its default contents.
  if (event.has_prev_kv()) result.prev_kv = FromEtcd(event.prev_kv());
  return result;
}

// Takes no status, so a message read from a stream, where no status exists yet, can be converted
// as well. The overload with a status ends here once the status is known to be OK.
LeaderResult FromEtcd(const v3electionpb::LeaderResponse& response) {
  LeaderResult result;
  result.revision = HeaderRevision(response.has_header(), response.header());
  if (response.has_kv()) result.kv = FromEtcd(response.kv());
  return result;
}

PutResult FromEtcd(const grpc::Status& status, const etcdserverpb::PutResponse& response) {
  PutResult result;
  // The pattern of the converters below: when the call failed the response has no meaning, so the
  // error alone is filled and the other fields keep their defaults.
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  // etcd sends the previous pair when the put asked for it and the key existed before.
  if (response.has_prev_kv()) result.prev_kv = FromEtcd(response.prev_kv());
  return result;
}

RangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::RangeResponse& response) {
  RangeResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.kvs.reserve(static_cast<size_t>(response.kvs_size()));
  for (const mvccpb::KeyValue& kv : response.kvs()) result.kvs.push_back(FromEtcd(kv));
  // With a limit, count can exceed the pairs returned: 25 matching keys and a limit of 10 give 10
  // entries in kvs, more set and count 25. A count-only request leaves kvs empty and still fills
  // count.
  result.more = response.more();
  result.count = response.count();  // all 64 bits (see RangeResult::count)
  return result;
}

DeleteRangeResult FromEtcd(const grpc::Status& status, const etcdserverpb::DeleteRangeResponse& response) {
  DeleteRangeResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.deleted = response.deleted();  // all 64 bits (see DeleteRangeResult::deleted)
  result.prev_kvs.reserve(static_cast<size_t>(response.prev_kvs_size()));
  // Filled when the delete asked for previous pairs; deleted is valid either way, so use that and
  // not the size of prev_kvs to learn how many keys went.
  for (const mvccpb::KeyValue& kv : response.prev_kvs()) result.prev_kvs.push_back(FromEtcd(kv));
  return result;
}

TxnResult FromEtcd(const grpc::Status& status, const etcdserverpb::TxnResponse& response) {
  TxnResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  // False is not an error: it means that the comparisons did not hold and the else ops ran. The
  // responses below then belong to the else branch.
  result.succeeded = response.succeeded();
  result.responses.reserve(static_cast<size_t>(response.responses_size()));
  for (const etcdserverpb::ResponseOp& op : response.responses()) {
    // The status is OK at this point, so the nested converters take their success path. An inner
    // transaction comes back to this function through OpResult's converter.
    result.responses.push_back(FromEtcd(status, op));
  }
  return result;
}

OpResult FromEtcd(const grpc::Status& status, const etcdserverpb::ResponseOp& response) {
  // Chooses by the branch the server filled, mirroring OpToRequestOp. Each case builds the
  // matching result type on the heap and hands it to OpResult.
  switch (response.response_case()) {
    case etcdserverpb::ResponseOp::kResponseRange:
      return OpResult(new RangeResult(FromEtcd(status, response.response_range())));
    case etcdserverpb::ResponseOp::kResponsePut:
      return OpResult(new PutResult(FromEtcd(status, response.response_put())));
    case etcdserverpb::ResponseOp::kResponseDeleteRange:
      return OpResult(new DeleteRangeResult(FromEtcd(status, response.response_delete_range())));
    case etcdserverpb::ResponseOp::kResponseTxn:
      return OpResult(new TxnResult(FromEtcd(status, response.response_txn())));
    // An entry with no known branch still yields an empty OpResult, so the positions in the list
    // keep matching those of the ops.
    default:
      return OpResult();
  }
}

LeaseGrantResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseGrantResponse& response) {
  LeaseGrantResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.id = response.id();
  // The time to live that the server granted, which may differ from the one requested. Timing of
  // keep-alives should go by this value.
  result.ttl = response.ttl();
  return result;
}

LeaseRevokeResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseRevokeResponse& response) {
  LeaseRevokeResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  return result;
}

LeaseTimeToLiveResult FromEtcd(const grpc::Status& status,
                               const etcdserverpb::LeaseTimeToLiveResponse& response) {
  LeaseTimeToLiveResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.id = response.id();
  // For a lease that has expired or does not exist, etcd answers with an OK status and a ttl of
  // -1, so the absence of an error does not prove that the lease is alive.
  result.ttl = response.ttl();
  result.granted_ttl = response.grantedttl();
  result.keys.reserve(static_cast<size_t>(response.keys_size()));
  // Keys are listed when the request asked for them; otherwise the list is empty even if keys are
  // attached to the lease.
  for (const std::string& key : response.keys()) result.keys.push_back(FromBytes(key));
  return result;
}

LeaseLeasesResult FromEtcd(const grpc::Status& status, const etcdserverpb::LeaseLeasesResponse& response) {
  LeaseLeasesResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.leases.reserve(static_cast<size_t>(response.leases_size()));
  for (const etcdserverpb::LeaseStatus& lease : response.leases()) {
    LeaseStatus entry;
    entry.id = lease.id();
    result.leases.push_back(entry);
  }
  return result;
}

CampaignResult FromEtcd(const grpc::Status& status, const v3electionpb::CampaignResponse& response) {
  CampaignResult result;
  if (!status.ok()) {
    // Carries the same code and text that FromGRPC would give, but writes no log line.
    result.error = Error(status.error_code(), status.error_message());
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  // These four fields together identify the leadership that was won. Proclaim and resign send them
  // back to etcd, so they must be kept unchanged.
  const v3electionpb::LeaderKey& leader = response.leader();
  result.leader.name = leader.name();
  result.leader.key = leader.key();
  result.leader.revision = leader.rev();
  result.leader.lease = leader.lease();
  TARN_LOG(coordinator_logger, info) << "Campaign success,header revision:" << result.revision
                                     << ",leader name:" << result.leader.name
                                     << ",leader key:" << result.leader.key
                                     << ",leader rev" << result.leader.revision
                                     << ",leader lease:" << result.leader.lease;
  return result;
}

ProclaimResult FromEtcd(const grpc::Status& status, const v3electionpb::ProclaimResponse& response) {
  ProclaimResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  return result;
}

ResignResult FromEtcd(const grpc::Status& status, const v3electionpb::ResignResponse& response) {
  ResignResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  return result;
}

LeaderResult FromEtcd(const grpc::Status& status, const v3electionpb::LeaderResponse& response) {
  if (!status.ok()) {
    // The result is built here just for the failure; the success path below leaves the fields to
    // the overload without a status.
    LeaderResult result;
    result.error = FromGRPC(status);
    return result;
  }
  return FromEtcd(response);
}

LockResult FromEtcd(const grpc::Status& status, const v3lockpb::LockResponse& response) {
  LockResult result;
  if (!status.ok()) {
    // The call's deadline travels to etcd, whose own context may run out first: then etcd answers
    // UNKNOWN "context deadline exceeded" before the client's timer gives DEADLINE_EXCEEDED. Both are
    // the same wait that ran out.
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
        (status.error_code() == grpc::StatusCode::UNKNOWN && status.error_message() == "context deadline exceeded")) {
      // A code of its own lets the caller tell a wait that ran out from a call that failed. The
      // text is compared exactly, so any other UNKNOWN answer goes to FromGRPC.
      result.error = Error(tarn::error::kCoordLockDeadlineExceeded,
                           "The lock was not obtained within the ttl time, please try again.");
    } else {
      result.error = FromGRPC(status);
    }
    return result;
  }
  // The key etcd made for this holder of the lock, not the lock's name. Unlock needs exactly this
  // key.
  result.key = FromBytes(response.key());
  return result;
}

UnlockResult FromEtcd(const grpc::Status& status, const v3lockpb::UnlockResponse& /*response*/) {
  UnlockResult result;
  // The answer to an unlock holds nothing but a header, so the status alone decides the result.
  if (!status.ok()) result.error = FromGRPC(status);
  return result;
}

WatchResult FromEtcd(const grpc::Status& status, const etcdserverpb::WatchResponse& response) {
  WatchResult result;
  if (!status.ok()) {
    result.error = FromGRPC(status);
    return result;
  }
  result.revision = HeaderRevision(response.has_header(), response.header());
  result.events.reserve(static_cast<size_t>(response.events_size()));
  for (const mvccpb::Event& event : response.events()) result.events.push_back(FromEtcd(event));
  // Non-zero when the watch was to start at a revision that etcd has already compacted. etcd
  // cancels such a watch, and a new one has to start at this revision or later.
  result.compact_revision = response.compact_revision();
  result.canceled = response.canceled();
  result.created = response.created();
  // A cancelled watch arrives with an OK status, so canceled and this text have to be looked at
  // apart from result.error.
  result.cancel_reason = response.cancel_reason();
  return result;
}

// ---- errors ----

Error FromGRPC(const grpc::Status& status) {
  // A full database fails every write of every caller: one clear line names the cause and the way out,
  // where a line per failed call would flood the log.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      status.error_message().find(kNoSpaceText) != std::string::npos) {
    // This case is found by searching for the text within the message, so words around it do not
    // matter. The log limit is kept apart from that of the general line below.
    TARN_LOG_LIMIT(coordinator_logger, error, 60, 1)
        << "etcd refuses every write: its database is full (NOSPACE alarm, \"" << status.error_message()
        << "\"); writes fail until its history is compacted, its members defragmented and the alarm "
           "disarmed";
  } else {
    // Just the size of the details is logged, since they may be binary.
    TARN_LOG_LIMIT(coordinator_logger, error, 10, 20)
        << "grpc status, error code:" << static_cast<int>(status.error_code()) << ", msg:" << status.error_message()
        << ", details:" << status.error_details().size() << " bytes";
  }
  // The code is the gRPC number and the message is passed on unchanged. Both matter:
  // IsAuthTokenError, IsLeaseNotFound and IsWorthRetry recognise an error by its exact text, so
  // adding a prefix here would stop them from matching.
  return Error(static_cast<int>(status.error_code()), status.error_message());
}

// The whole message must match, apart from case: "connection reset by peer" counts, "read:
// Connection reset by peer" does not.
bool IsConnectionError(std::string_view message) {
  static constexpr std::array<std::string_view, 4> kConnectionErrors = {
      "Connection timed out", "Connection reset by peer", "etcdserver: request timed out",
      "keepalive watchdog timeout"};
  for (std::string_view text : kConnectionErrors) {
    if (EqualsIgnoreCase(message, text)) return true;
  }
  return false;
}

bool IsAuthTokenError(std::string_view message) {
  return EqualsIgnoreCase(message, "etcdserver: invalid auth token");
}

// HasError() is tested first so that a success is not classified by its message.
bool IsAuthTokenError(const Error& error) { return error.HasError() && IsAuthTokenError(error.Message()); }

// The lease is gone on the server, so repeating the request with the same lease id cannot succeed.
bool IsLeaseNotFound(const Error& error) {
  return error.HasError() && EqualsIgnoreCase(error.Message(), "etcdserver: requested lease not found");
}

// The wide test: besides a refused token it accepts broken connections and time-outs, after which
// the request may already have been applied. It therefore suits requests that do no harm when
// repeated.
bool IsWorthRetry(const Error& error) {
  if (error.Ok()) return false;
  return IsConnectionError(error.Message()) || IsAuthTokenError(error.Message());
}

// The narrow test: etcd refuses an invalid token before it applies anything, so sending again
// cannot apply a request twice. "etcdserver: request timed out" passes IsWorthRetry but not this
// one.
bool IsWorthResend(const Error& error) { return IsAuthTokenError(error); }

// Tells whether a failed request could still have changed the store. True for codes that leave the
// outcome open; false for OK and for the codes taken as a definite refusal, such as
// PERMISSION_DENIED.
bool MayHaveApplied(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::UNAVAILABLE:
      // UNAVAILABLE covers two situations: a connection that broke after the request went out,
      // where the outcome is open, and one that was never made, where nothing can have been
      // applied.
      return !NeverSent(status);
    default:
      return false;
  }
}

// The rfind with position 0 tests for a prefix: it can match at the start only, so the addresses
// that follow the text do not matter.
bool NeverSent(const grpc::Status& status) {
  // gRPC fails a call this way without sending it when no connection can be made.
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         status.error_message().rfind("failed to connect to all addresses", 0) == 0;
}

Error OutcomeUnknown(const grpc::Status& status) {
  // The new code replaces the gRPC one, so the message keeps the original text and number. A
  // DEADLINE_EXCEEDED status, for instance, ends in "(gRPC code 4)".
  return Error(error::kCoordOutcomeUnknown, "outcome unknown, the request may have been applied: " +
                                                status.error_message() + " (gRPC code " +
                                                std::to_string(static_cast<int>(status.error_code())) + ")");
}

// Blocks the calling thread until etcd answers or kAuthCallTimeout has passed. On failure *token
// keeps its old value, so callers must look at the returned error before using it.
Error RenewToken(const std::shared_ptr<grpc::Channel>& channel, const std::string& user,
                 const std::string& password, std::string* token) {
  const uint64_t start_ns = PerfClock::FioNow();
  std::unique_ptr<etcdserverpb::Auth::Stub> stub = etcdserverpb::Auth::NewStub(channel);
  grpc::ClientContext context;
  // A synchronous call without a deadline could wait for ever on a server that does not answer.
  context.set_deadline(std::chrono::system_clock::now() + kAuthCallTimeout);
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user);
  request.set_password(password);
  etcdserverpb::AuthenticateResponse response;
  const grpc::Status status = stub->Authenticate(&context, request, &response);
  if (!status.ok()) {
    // Built directly and logged by the next line, where FromGRPC would add a log line of its own.
    Error error(static_cast<int>(status.error_code()), status.error_message());
    TARN_LOG(coordinator_logger, error) << "auth failed: err=" << error;
    return error;
  }
  *token = response.token();
  // Both readings are cut to whole milliseconds before the subtraction, so the figure can be off
  // by almost 1 ms: from 1999999 ns to 2000000 ns it shows 1 ms. The token itself is not logged.
  TARN_LOG(coordinator_logger, info) << "renew auth token: "
                                     << " cost: " << (PerfClock::FioNow() / 1000000 - start_ns / 1000000)
                                     << "ms";
  return Error();
}

}  // namespace util
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
