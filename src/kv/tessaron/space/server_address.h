// The value types that name servers and slot states in the space model: ServerAddress (IPv4 address
// and port of a slot server or GC server), ServerState and ServerStatus, the text names of server and
// slot states, and AdaptiveSlotState.
//
// The names are stored in coordinator keys, printed on the console and logged, so their letters and
// the lookup rules are fixed: state names are matched ignoring ASCII case and must have the same
// length; an unknown value prints as "undefined", an unknown name reads as the undefined state.
//
// Thread safety: plain values; the name tables are built once on first use and only read afterwards.
// Every function may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// An IPv4 address and port, both held in host byte order: a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d.
// Ordered by ip, then port, as unsigned numbers, so ordered containers list servers by numeric
// address, not by text. A slotmasterpb::Host carries the address in network order: read it with
// set_n_ip(host.addr()) and write it with n_ip().
struct ServerAddress {
  uint32_t ip = 0;
  uint16_t port = 0;

  ServerAddress() = default;
  // "ip:port". Never fails: an address that is not a strict dotted quad (leading white space
  // allowed) gives 0.0.0.0; the port is read the way std::stoi reads ("80x" gives 80) and kept only
  // when it lies in 1..65534, otherwise it is 0.
  explicit ServerAddress(const std::string& text);

  void set_n_ip(uint32_t addr_network_order);
  uint32_t n_ip() const;
  void set_n_port(uint16_t port_network_order);
  uint16_t n_port() const;

  // "10.0.0.1"; 0 gives "0.0.0.0".
  std::string get_ip_str() const;
  // "10.0.0.1:8000": the form of coordinator keys, logs, console output and SlotServerSlots.
  std::string as_str() const;
  // MurmurHash2-style mix of ip, then port; every address-keyed hash map uses it.
  uint64_t hash_value() const;

  bool operator==(const ServerAddress& other) const { return ip == other.ip && port == other.port; }
  bool operator!=(const ServerAddress& other) const { return !(*this == other); }
  bool operator<(const ServerAddress& other) const {
    return ip != other.ip ? ip < other.ip : port < other.port;
  }
};

struct ServerAddressHash {
  size_t operator()(const ServerAddress& address) const { return address.hash_value(); }
};

enum ServerState : int32_t {
  kServerState_Undefined = 0,
  kServerState_In = 1,
  kServerState_Out = 2,
  kServerState_Online = 3,
  kServerState_Offline = 4,
  kServerState_Normal = 5,
  kServerState_Fault = 6,
};

// A server's address, its state and the host name it reported (stored as received, written back
// unchanged when the view is persisted).
struct ServerStatus {
  ServerAddress addr;
  ServerState state = kServerState_Undefined;
  std::string hostname;
};

// Value -> name, 0 to 6.
const std::map<ServerState, std::string_view>& GetServerStateMap();
// "undefined" for a value outside the table.
std::string_view ServerStateToString(ServerState state);
// kServerState_Undefined when no name matches.
ServerState StringToServerState(std::string_view name);

// The slot-state names: the schema's enumerator names lower-cased ("read_only_db"), values 0 to 9.
std::map<slotmasterpb::SlotStatus_State, std::string> MakeSlotStateMap();
// "undefined" for a value the schema does not define.
std::string_view SlotStateToString(slotmasterpb::SlotStatus_State state);
// UNDEFINED when no name matches.
slotmasterpb::SlotStatus_State StringToSlotState(std::string_view name);

// The in-memory state of one slot; ordered by the numeric state so that it can key ordered maps.
class AdaptiveSlotState {
 public:
  AdaptiveSlotState() = default;
  AdaptiveSlotState(slotmasterpb::SlotStatus_State state) : state_(state) {}  // NOLINT: by design

  slotmasterpb::SlotStatus_State state() const { return state_; }
  std::string_view name() const { return SlotStateToString(state_); }

  bool operator<(const AdaptiveSlotState& other) const {
    return static_cast<int32_t>(state_) < static_cast<int32_t>(other.state_);
  }
  bool operator==(const AdaptiveSlotState& other) const { return state_ == other.state_; }
  bool operator!=(const AdaptiveSlotState& other) const { return state_ != other.state_; }

 private:
  slotmasterpb::SlotStatus_State state_ = slotmasterpb::SlotStatus_State_UNDEFINED;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn

// Formats an address as as_str(), honouring width, fill and alignment like a string.
template <>
struct fmt::formatter<quarn::tarn::kv::qz::ServerAddress> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::tarn::kv::qz::ServerAddress& address, FormatContext& ctx) const {
    const std::string text = address.as_str();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
