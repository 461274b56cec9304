// Shared checks and log texts of the handlers of peer requests; see peer_request.h.
#include "kv/tessaron/peer_request.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "common/error.h"
#include "common/log/bytes_for_log.h"
#include "kv/tessaron/proto/master_reply.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/controller.h"
#include "rpc/iobuf.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Vets peer requests before their handlers act and builds the bounded texts that describe them in
// logs. The address and leader checks fill the response header themselves when they refuse, so a
// handler has only to return. RecheckLeader hands back an error instead, since work that runs
// later may have no header to fill. The log helpers cut their input before formatting it, which
// bounds the cost as well as the length of a line.
bool PeerCheckEnabled() {
  MasterConfig* config = MasterConfig::GetInstance();
  // The lock spans both the null test and the read of the setting, and is released before any
  // address is compared.
  std::shared_lock<std::shared_mutex> guard(config->lock());
  return config->configs() == nullptr || config->configs()->qz_check_peer_address;
}

// The dotted address of a Host: its four octets in memory order (network order on the wire).
std::string HostAddrText(const slotmasterpb::Host& host) {
  const uint32_t addr = host.addr();
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", addr & 0xFF, (addr >> 8) & 0xFF, (addr >> 16) & 0xFF,
                (addr >> 24) & 0xFF);
  return text;
}

}  // namespace

// Servers are known only by the address they claim: a caller claiming another server's address would
// register, keep alive or unregister in that server's name. Multi-homed deployments turn the check off.
bool CheckPeerAddress(const google::protobuf::RpcController* cntl, const slotmasterpb::Host& host,
                      const char* method, slotmasterpb::ResponseHeader* header) {
  if (!PeerCheckEnabled()) return true;
  // The cast is unchecked, so `cntl` must really be an rpc::Controller.
  const auto* controller = static_cast<const rpc::Controller*>(cntl);
  const std::string caller = rpc::ip2str(controller->remote_side().ip);
  const std::string claimed = HostAddrText(host);
  // Both sides are dotted text without a port, so the port a host claims plays no part in the
  // match.
  if (claimed == caller) return true;
  const std::string message =
      "host " + proto::HostToText(host) + " does not match the caller's address " + caller;
  proto::SetError(error::kQzInvalidParameters, message, header);
  TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << method << " refused: " << message;
  return false;
}

bool CheckTessaronIfLeader(const google::protobuf::RpcController* cntl, slotmasterpb::ResponseHeader* header,
                           const char* method, const std::string& requester) {
  Tessaron* tessaron = Tessaron::GetInstance();
  if (tessaron->IsLeader()) return true;
  // Read once, so that the reply and the log line name the same leader.
  const std::string leader = tessaron->GetLeaderValue();
  proto::RefuseNotLeader(leader, header);
  TARN_LOG_LIMIT(qz_logger, warning, 10, 5) << method << " request from " << requester << ", this tessaron:"
                               << rpc::endpoint2str(static_cast<const rpc::Controller*>(cntl)->local_side())
                               << " is not leader, please contact leader tessaron:" << leader;
  return false;
}

// The answer holds only for the moment of the call, so call it right before the first write;
// `work` appears in both the log line and the returned error.
common::Error RecheckLeader(const std::string& work) {
  if (Tessaron::GetInstance()->IsLeader()) return common::Error();
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << work << " was admitted as leader, but this tessaron no longer leads: not done";
  return common::Error(error::kCoordWriteFenced, (work + ": this tessaron no longer leads").c_str());
}

ServerAddress HostAddress(const slotmasterpb::Host& host) {
  ServerAddress addr;
  addr.set_n_ip(host.addr());
  // Only the low 16 bits survive: a claimed port of 70000 is keyed as 4464, while RequesterText
  // still prints 70000.
  addr.port = static_cast<uint16_t>(host.port());
  return addr;
}

int64_t MonotonicSeconds() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    TARN_LOG(qz_logger, error) << "Clock_gettime failed.";
    std::exit(1);
  }
  // The fraction is dropped, so the difference of two readings can be off by almost a second
  // either way.
  return static_cast<int64_t>(ts.tv_sec);
}

std::string RequesterText(const slotmasterpb::Host& host) {
  return HostAddrText(host) + ":" + std::to_string(host.port());
}

std::string BytesForLog(const std::string& bytes, size_t max_bytes) {
  return common::BytesForLog(bytes, max_bytes);
}

std::string NamesForLog(const std::vector<std::string>& names) {
  std::string text;
  const size_t shown = std::min(names.size(), kLoggedNames);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) text += ", ";
    // Escaping can turn one byte into four characters, so a 64-byte name may take 256 characters
    // of the line.
    text += BytesForLog(names[i], kLoggedNameBytes);
  }
  // Counts only the names left out: 40 names show 32, then " and 8 more".
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

std::string NumbersForLog(const std::vector<int>& numbers) {
  std::string text = "[";
  const size_t shown = std::min(numbers.size(), kLoggedNames);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(numbers[i]);
  }
  // Gives the full count, unlike NamesForLog: 40 numbers show 32, then ", ... (40 in all)".
  if (numbers.size() > shown) text += ", ... (" + std::to_string(numbers.size()) + " in all)";
  return text + "]";
}

std::string AttachmentForLog(const rpc::IOBuf& attachment) {
  std::string bytes;
  // Copies at most the logged prefix, so a large attachment is never duplicated whole just for a
  // log line.
  attachment.copy_to(&bytes, kLoggedAttachmentBytes);
  std::string text = BytesForLog(bytes, kLoggedAttachmentBytes);
  // BytesForLog saw only the prefix and cannot know the real length, so it is added here: 1000
  // bytes end in "...(1000 bytes)", exactly 256 get no suffix.
  if (attachment.size() > kLoggedAttachmentBytes) {
    text += "...(" + std::to_string(attachment.size()) + " bytes)";
  }
  return text;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
