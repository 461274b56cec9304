// Reply-header helpers shared by every handler of the master's services (package slotmasterpb): the
// refusal by a master that is not the leader, passing a failed operation's error value on into
// header.err, and the conversions between a `Host` and its "ip:port" text.
//
// Thread safety: plain functions over messages that the caller owns; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {

// The refusal of a master that is not the leader (the error table's code with the handlers' own text).
inline constexpr int32_t kNotLeaderCode = error::kQzCurrentTessaronIsNotLeader;
inline constexpr char kNotLeaderMsg[] = "this tessaron is not leader, please contact leader tessaron.";

// Reads "a.b.c.d:port". `addr` takes the four octets so that they sit in memory, and travel as a
// fixed32, in dotted order (network byte order); `port` takes the decimal port. A part that does not
// parse (not a dotted IPv4 address; a port that is not 1 to 65535) is set to 0. The other fields of
// `host` are left alone. Returns true when both parts parsed.
bool HostFromText(const std::string& text, slotmasterpb::Host* host);

// "a.b.c.d:port" from the four octets of `addr` in order and the low 16 bits of `port`. `hostname`,
// `addr_6` and `node_name` never take part in a server's identity.
std::string HostToText(const slotmasterpb::Host& host);

// Sets header.err (creating it) to `code` and `msg`. A write refused because this master does not
// hold its election (11909, either sign) is answered as the refusal of a master that is not the leader
// (RefuseNotLeaderUnnamed): that is what it is to a client, which then asks for the leader.
void SetError(int32_t code, const std::string& msg, slotmasterpb::ResponseHeader* header);
// The same into an error record of its own (a reply's err, or one that becomes it).
void SetError(int32_t code, const std::string& msg, slotmasterpb::Error* err);

// Passes the error value of a failed operation on: err.code is the value's Code(), which an error value
// keeps negated (a space that is not found arrives as -13242), and err.msg its Message(). Works for
// every error value with those two accessors.
template <typename ErrorValue>
void PassOnError(const ErrorValue& error, slotmasterpb::ResponseHeader* header) {
  SetError(static_cast<int32_t>(error.Code()), error.Message(), header);
}

// The refusal of a master that is not the leader, naming the leader: err = 13212 with kNotLeaderMsg and
// new_leader filled from `leader_addr` ("ip:port" as the election last reported it). new_leader is
// present even when the text does not parse (address 0, port 0), so callers always find the field.
void RefuseNotLeader(const std::string& leader_addr, slotmasterpb::ResponseHeader* header);

// The same refusal without naming the leader, as DiscoveryService answers: new_leader stays absent.
void RefuseNotLeaderUnnamed(slotmasterpb::ResponseHeader* header);

}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
