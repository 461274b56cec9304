// The cluster query service; see tessaron_cluster.h.
#include "kv/tessaron/tessaron_cluster.h"

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/perf_clock.h"
#include "kv/tessaron/election/tessaron_election.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/pool_ids.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// The fallback test in GetSpaceConfig compares the port of the request's host field with this
// value, not the port of the connection, and uses it only when the role is neither slot_server nor
// index_server.
constexpr uint16_t kSlotServerPort = 9050;

// The cast is unchecked, so a handler may only be given a controller that really is an
// rpc::Controller; any other implementation of the interface would be undefined behaviour here.
const rpc::Controller* AsRpc(const google::protobuf::RpcController* controller) {
  return static_cast<const rpc::Controller*>(controller);
}

// Puts a failed read of the metadata pool (`meta`) or of the data pools into the reply, and logs it in
// the words of its step.
void RefusePoolRead(const PoolRead& read, const std::string& requester, bool meta,
                    slotmasterpb::ResponseHeader* header) {
  // The reply is filled before the kinds of failure are told apart, so each of them carries a code
  // and a message. The branches below only choose the log line, and read.detail goes to the log
  // alone.
  proto::SetError(read.code, read.message, header);
  if (read.failure == PoolRead::Failure::kBadValue) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << requester << " get pool info from coordinator exception: " << read.detail;
    return;
  }
  if (read.failure == PoolRead::Failure::kAbsent) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << requester << "query pool info, but no " << (meta ? "META" : "DATA")
        << " pool info in coordnator, maybe not creat first or be deleted by someone.";
    return;
  }
  const std::string failed = "Slotserver/gc server: " + requester +
                             (meta ? " get meta pool id" : " get pool id") +
                             " failed, Error: code=" + std::to_string(read.code) + ", msg=" + read.message;
  // A failed metadata read is logged one level higher than a failed data read.
  if (meta) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << failed;
  } else {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << failed;
  }
}

}  // namespace

void QZClusterServiceImpl::QueryLeader(google::protobuf::RpcController* controller,
                                       const slotmasterpb::QueryLeaderRequest* /*request*/,
                                       slotmasterpb::QueryLeaderResponse* response,
                                       google::protobuf::Closure* done) {
  // The guard runs `done` when the handler leaves its scope, which is what sends the reply on the
  // early returns too. Everything in `response` must therefore be set before returning, and
  // nothing here may call `done` itself.
  rpc::ClosureGuard guard(done);
  const rpc::Controller* cntl = AsRpc(controller);
  TARN_LOG(qz_logger, debug) << "QueryLeader log_id:" << cntl->log_id()
                             << ", from:" << rpc::endpoint2str(cntl->remote_side())
                             << ", attachment:" << AttachmentForLog(cntl->request_attachment());
  slotmasterpb::Error* err = response->mutable_header()->mutable_err();
  err->set_code(0);
  // Taking the mutable host creates the field before the election is asked. That is why a refused
  // query still has qz_leader present, with address 0 and port 0.
  slotmasterpb::Host* leader_host = response->mutable_qz_leader();
  // The registry holds no election until the process object sets one, while the service may
  // already be answering. That gap is turned into an ordinary error, so it takes the same path as
  // a failed GetLeader.
  TessaronElection* election = Tessaron::GetInstance()->election();
  std::string leader;
  const common::Error got = election != nullptr ? election->GetLeader(leader)
                                                : common::Error(error::kQzCurrentTessaronIsNotLeader,
                                                                "tessaron not finish init, please wait..");
  if (!got.Ok()) {
    // The reply carries 13213 whatever went wrong; the election's own code appears only in the log
    // line, while its message reaches the caller.
    err->set_code(error::kQzGetTessaronLeaderFailed);
    err->set_msg(got.Message());
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Query tessaron leader failed, err code=" << got.Code() << ", message=" << got.Message();
    return;
  }
  proto::HostFromText(leader, leader_host);
  TARN_LOG(qz_logger, debug) << "Query tessaron leader success, leader: " << leader;
}

void QZClusterServiceImpl::QueryPoolInfo(google::protobuf::RpcController* controller,
                                         const slotmasterpb::QueryPoolInfoRequest* request,
                                         slotmasterpb::QueryPoolInfoResponse* response,
                                         google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const std::string requester = RequesterText(request->host());
  TARN_LOG(qz_logger, debug) << "QueryPoolInfo from:" << requester
                             << ", attachment:" << AttachmentForLog(AsRpc(controller)->request_attachment());
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  header->mutable_err()->set_code(0);
  // Without a client nothing can be read, and the caller gets the same 13207 text as for a stored
  // value that is not a number.
  if (!client_) {
    proto::SetError(error::kQzTessaronGetWriteDataFromCoodinatorException,
                    "tessaron get data from coodinator exception.", header);
    return;
  }

  int32_t meta_pool_id = 0;
  PoolRead read = ReadMetaPoolId(client_->kv(), &meta_pool_id);
  // A failed metadata read ends the call before the data pools are read, so such a reply holds no
  // data pool ids and no version.
  if (!read.ok()) {
    RefusePoolRead(read, requester, true, header);
    return;
  }
  // Set before the data pools are read, so that the id survives a failure there: with meta pool 3
  // and no data pool, the reply says 13223 and still carries 3.
  response->set_meta_pool_id(meta_pool_id);

  std::vector<int32_t> data_pools;
  int64_t pool_version = 0;
  read = ReadDataPools(client_->kv(), &data_pools, &pool_version);
  // The ids are copied before the result is checked, so whatever the read handed over is in the
  // reply even when it failed. The version is set only after success; a caller that sees it unset
  // must not take the list as complete.
  for (int32_t id : data_pools) response->add_data_pool_id(id);
  if (!read.ok()) {
    RefusePoolRead(read, requester, false, header);
    return;
  }
  response->set_pool_version(pool_version);
  // Each id is followed by a comma, the last one too: pools 4 and 5 are logged as "4,5,".
  std::string ids;
  for (int32_t id : data_pools) ids += std::to_string(id) + ",";
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Slotserver/gc server:" << requester << " query pool info, pool version:" << pool_version
      << ", get META pool id:" << meta_pool_id << ", DATA pool id:" << ids << ".";
}

void QZClusterServiceImpl::GetSpaceConfig(google::protobuf::RpcController* controller,
                                          const slotmasterpb::GetSpaceConfigRequest* request,
                                          slotmasterpb::GetSpaceConfigResponse* response,
                                          google::protobuf::Closure* done) {
  rpc::ClosureGuard guard(done);
  const uint64_t start_ns = common::PerfClock::FioNow();
  const rpc::Controller* cntl = AsRpc(controller);
  const std::string requester = RequesterText(request->host());
  TARN_LOG(qz_logger, debug) << "GetSpaceConfig log_id:" << cntl->log_id()
                             << ", from:" << rpc::endpoint2str(cntl->remote_side()) << ", host:" << requester
                             << ", attachment:" << AttachmentForLog(cntl->request_attachment())
                             << ", latency:" << cntl->latency_us() << " us";
  slotmasterpb::ResponseHeader* header = response->mutable_header();
  // The leader guard comes first, so a follower answers 13212 even to a caller whose address would
  // be refused. It fills the header itself, which is why code 0 is written only after it has
  // passed.
  if (!CheckTessaronIfLeader(controller, header, "GetSpaceConfig", requester)) return;
  header->mutable_err()->set_code(0);
  // This must precede the lookups, because they go by the claimed host, not by the connection.
  // With qz_check_peer_address off, a caller gets the answer for whatever host it names.
  if (!CheckPeerAddress(controller, request->host(), "GetSpaceConfig", header)) return;

  const ServerAddress addr(requester);
  const slotmasterpb::RequestRole role = request->role();
  // Only slot_server and index_server are told apart by role; every other role, gc_server included, goes
  // by the port (9050: a slot server).
  const bool as_slot_server = role == slotmasterpb::slot_server ||
                              (role != slotmasterpb::index_server &&
                               static_cast<uint16_t>(request->host().port()) == kSlotServerPort);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  SpaceID space_id = 0;
  if (as_slot_server) {
    // A registry without a SpaceMgr gives the same refusal as an unknown address. Both branches
    // return on a null pointer, so space_mgr can be dereferenced without a check below them.
    if (space_mgr == nullptr || !space_mgr->GetSlotServerSpace(addr, &space_id)) {
      proto::SetError(error::kQzServerIndeterminateSpace, "slotserver not added to any space", header);
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "slotserver(ip:port):" << requester << " Not added to any space!";
      return;
    }
  } else if (space_mgr == nullptr || !space_mgr->GetGcServerSpace(addr, &space_id)) {
    proto::SetError(error::kQzServerIndeterminateSpace, "gcserver not added to any space", header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "gcserver(ip:port):" << requester << " Not added to any space!";
    return;
  }

  SpaceConfig config;
  // An address can belong to a space that has no configuration, for instance when only its slot
  // view was stored. The lookup's error then goes out unchanged (-13242 "space not found"), and
  // space_conf stays unset because it is created only on success.
  const common::Error got = space_mgr->GetSpaceConfig(space_id, &config);
  if (!got.Ok()) {
    proto::PassOnError(got, header);
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "gcserver/slotserver(ip:port):" << requester << " get space conf failed, err msg:" << got.Message()
        << ", code:" << got.Code();
    return;
  }
  *response->mutable_space_conf() = ToProtobuf(config);
  // The start time is in nanoseconds, so the difference is divided by 1000: 2,500,000 ns is logged
  // as 2500 us.
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "gcserver/slotserver(ip:port):" << requester
      << " finish GetSpaceConfig , time_cost:" << (common::PerfClock::FioNow() - start_ns) / 1000 << " us.";
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
