// What every handler of a peer's request (slot servers, index servers, GC servers, clients) shares:
// the check that the host a peer names in its request is the address the request came from, the text
// that names the requester in logs, and the bounded, escaped form in which request attachments are
// logged.
//
// Peers name themselves in requests (`host`), and the master keys registrations, slot views and
// space membership by that name. A peer that could claim any address could act for another server,
// so the claimed IPv4 address must equal the connection's remote address; the setting
// `qz_check_peer_address` (default true) turns the check off for set-ups behind address translation.
//
// Thread safety: plain functions; the setting is read under MasterConfig's shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/tessaron/space/server_address.h"
#include "slotmasterrpc.pb.h"

namespace google {
namespace protobuf {
class RpcController;
}  // namespace protobuf
}  // namespace google

namespace quarn {
namespace tarn {
namespace rpc {
class IOBuf;
}  // namespace rpc
namespace kv {
namespace qz {

// The most bytes of an attachment that a log record shows.
inline constexpr size_t kLoggedAttachmentBytes = 256;

// The limit of every log line a peer's call writes once per call at info level or above: per call
// site (TARN_LOG_LIMIT), at most kRequestLogLines records per window of kRequestLogWindowS seconds, so
// that a peer calling at full speed cannot flood the master's log. The first record of the next window
// carries the count of the calls in between.
inline constexpr int64_t kRequestLogWindowS = 1;
inline constexpr uint64_t kRequestLogLines = 100;

// Whether the peer's claimed `host` may be served on this call. True when the check is off (the
// setting, or no MasterConfig yet: then it is on) or when the claimed address equals the remote
// address of `cntl`'s connection (an rpc::Controller). Otherwise sets header.err to 13203 "host
// <ip:port> does not match the caller's address <ip>", logs a warning naming `method`, and returns
// false; the handler then answers at once.
bool CheckPeerAddress(const google::protobuf::RpcController* cntl, const slotmasterpb::Host& host,
                      const char* method, slotmasterpb::ResponseHeader* header);

// The leader guard of every handler of the master's peer services: true on the leader. Otherwise
// header gets 13212 naming the leader as last observed (RefuseNotLeader), a warning names `method`,
// `requester` and this master's side of the connection, and the handler answers at once.
bool CheckTessaronIfLeader(const google::protobuf::RpcController* cntl, slotmasterpb::ResponseHeader* header,
                           const char* method, const std::string& requester);

// For work admitted as leader (a queued task, a call that waited its turn) just before its first
// write: success while this master still leads; otherwise a warning naming `work` and the fence's
// refusal 11909, which the reply helpers answer as "not leader" (13212). The fence itself refuses
// every later write; this keeps such work from starting what it could not finish.
common::Error RecheckLeader(const std::string& work);

// The caller's address as the master's tables key it: host.addr, and host.port cut to 16 bits.
ServerAddress HostAddress(const slotmasterpb::Host& host);

// Whole seconds of CLOCK_MONOTONIC, the time base of the heartbeat clocks. They cannot run without it:
// an unreadable clock ends the process (status 1) after logging "Clock_gettime failed.".
int64_t MonotonicSeconds();

// "ip:port" of a request's host: the address as the four octets in order and the port as a signed
// decimal number (a missing host reads as 0.0.0.0:0).
std::string RequesterText(const slotmasterpb::Host& host);

// The first `max_bytes` bytes of `bytes` with printable ASCII kept, '\\' doubled and every other byte
// as \xNN, so that a peer's text cannot forge log lines; longer texts end in "...(<n> bytes)".
std::string BytesForLog(const std::string& bytes, size_t max_bytes = kLoggedAttachmentBytes);

// The most names one summary line of a periodic pass shows (NamesForLog), and the most bytes of each.
inline constexpr size_t kLoggedNames = 32;
inline constexpr size_t kLoggedNameBytes = 64;

// "<a>, <b>, ..." of the first kLoggedNames `names`, each through BytesForLog cut to kLoggedNameBytes,
// then " and <n> more" when there are more: the bounded list that names the servers a pass found, so
// that the pass writes one line however many servers peers have registered.
std::string NamesForLog(const std::vector<std::string>& names);

// "[n1, n2]" of the first kLoggedNames numbers, then ", ... (<n> in all)" when there are more: a
// peer's list of slots in one bounded line.
std::string NumbersForLog(const std::vector<int>& numbers);

// The first kLoggedAttachmentBytes bytes of `attachment` with printable ASCII kept, '\\' doubled and
// every other byte as \xNN; longer attachments end in "...(<n> bytes)".
std::string AttachmentForLog(const rpc::IOBuf& attachment);

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
