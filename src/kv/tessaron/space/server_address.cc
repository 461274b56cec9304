// Server addresses, server states and slot-state names; see server_address.h.
#include "kv/tessaron/space/server_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include "common/sysutils.h"
#include "kv/tessaron/tessaron_common.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Splits at the first colon. Without one, substr(0, npos) passes the whole text as the ip and port
// is not assigned here.
ServerAddress::ServerAddress(const std::string& text) {
  const size_t colon = text.find(':');
  set_n_ip(common::StrToInAddr(text.substr(0, colon)));
  if (colon == std::string::npos) return;
  const std::optional<int> value = StoiValue(text.substr(colon + 1));
  if (value && *value >= 1 && *value <= 65534) port = static_cast<uint16_t>(*value);
}

// ip and port are held in host byte order; the n_ accessors convert at the boundary, so as_str can
// print port directly while get_ip_str goes through n_ip().
void ServerAddress::set_n_ip(uint32_t addr_network_order) { ip = ntohl(addr_network_order); }

uint32_t ServerAddress::n_ip() const { return htonl(ip); }

void ServerAddress::set_n_port(uint16_t port_network_order) { port = ntohs(port_network_order); }

uint16_t ServerAddress::n_port() const { return htons(port); }

std::string ServerAddress::get_ip_str() const { return common::InAddrToStr(n_ip()); }

std::string ServerAddress::as_str() const { return get_ip_str() + ":" + std::to_string(port); }

uint64_t ServerAddress::hash_value() const {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  auto mix = [](uint64_t h, uint64_t v) {
    uint64_t k = v * kMul;
    // Multiplication carries bits only upward, so the shift folds the high bits back into the low
    // ones before the next multiply.
    k ^= k >> 47;
    k *= kMul;
    h ^= k;
    h *= kMul;
    return h + 0xe6546b64ULL;
  };
  // The ip's result seeds the port's round, so both fields and their order affect the hash.
  return mix(mix(0, ip), port);
}

namespace {

// Same length and equal ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The unsigned char cast is required: toupper on a negative char is undefined behaviour.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const std::map<slotmasterpb::SlotStatus_State, std::string>& SlotStateMap() {
  static const std::map<slotmasterpb::SlotStatus_State, std::string> kMap = MakeSlotStateMap();
  return kMap;
}

}  // namespace

const std::map<ServerState, std::string_view>& GetServerStateMap() {
  static const std::map<ServerState, std::string_view> kMap = {
      {kServerState_Undefined, "undefined"},
      {kServerState_In, "in"},
      {kServerState_Out, "out"},
      {kServerState_Online, "online"},
      {kServerState_Offline, "offline"},
      {kServerState_Normal, "normal"},
      {kServerState_Fault, "fault"},
  };
  return kMap;
}

std::string_view ServerStateToString(ServerState state) {
  const auto& map = GetServerStateMap();
  auto it = map.find(state);
  // An unlisted state reads as "undefined". The views point at string literals, so callers may
  // keep them.
  return it == map.end() ? map.at(kServerState_Undefined) : it->second;
}

ServerState StringToServerState(std::string_view name) {
  for (const auto& [state, text] : GetServerStateMap()) {
    if (EqualsIgnoreCase(name, text)) return state;
  }
  // Unknown text and the literal "undefined" give the same result; callers cannot tell them apart.
  return kServerState_Undefined;
}

std::map<slotmasterpb::SlotStatus_State, std::string> MakeSlotStateMap() {
  std::map<slotmasterpb::SlotStatus_State, std::string> map;
  // Walks the numbers 0 to 9, not the enum's declared values; protobuf gives an empty name for an
  // undeclared number.
  for (int value = 0; value <= 9; ++value) {
    const auto state = static_cast<slotmasterpb::SlotStatus_State>(value);
    std::string name = slotmasterpb::SlotStatus_State_Name(state);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    map.emplace(state, std::move(name));
  }
  return map;
}

std::string_view SlotStateToString(slotmasterpb::SlotStatus_State state) {
  const auto& map = SlotStateMap();
  // Checked before the lookup because the map may hold an undeclared number under an empty name.
  if (!slotmasterpb::SlotStatus_State_IsValid(state)) return map.at(slotmasterpb::SlotStatus_State_UNDEFINED);
  auto it = map.find(state);
  // A declared state above 9 is not in the map and also reads as UNDEFINED's name. The view refers
  // to the function-static map, not to a temporary string.
  return it == map.end() ? map.at(slotmasterpb::SlotStatus_State_UNDEFINED) : std::string_view(it->second);
}

slotmasterpb::SlotStatus_State StringToSlotState(std::string_view name) {
  for (const auto& [state, text] : SlotStateMap()) {
    // Names are stored in lower case, but the comparison ignores case, so upper-case enum names
    // match too.
    if (EqualsIgnoreCase(name, text)) return state;
  }
  return slotmasterpb::SlotStatus_State_UNDEFINED;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
