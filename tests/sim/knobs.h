// Knobs: the named faults of one simulated peer, set by API, by tarn_sim's flags or by the local
// command `tarn tarn_sim knob <peer> <k>=<v>`, and read by the peer wherever it acts:
//
//   pause_keepalive[=on|off]   the peer sends no keep-alives while on
//   drop_stream[=on|off]       the peer closes its stream to the master (a slot server: once each time
//                              the knob is switched on; it opens a new one at its next keep-alive)
//   fail=<method>:<code>       the peer answers calls of <method> with RPC error <code>; code 0 clears it
//   silent=<command>           the peer never answers <command> (a served method or a stream command);
//                              "silent=" with nothing clears every silent command
//   claim_host=<ip:port>       the peer names this address as its own in its requests ("claim_host="
//                              names its own again)
//   clear                      every knob off
//
// A bare switch name means on. Methods and commands are simple names ("GetSpaceConfig",
// "update_slot_view"), matched exactly.
//
// Thread safety: every member may be called from any thread; one mutex guards the settings.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace sim {

// Parsing of knob values shared by the peers with knobs of their own.
// One "<k>=<v>" or bare "<k>" setting split at the first '='; true when it has a value ("" for a bare
// name).
bool SplitKnobSetting(const std::string& setting, std::string* name, std::string* value);
// Plain decimal digits up to `max`.
bool ParseKnobUint(const std::string& text, uint64_t max, uint64_t* value);
bool ParseKnobInt32(const std::string& text, int32_t* value);
// "<a>:<b>" split at the first colon.
bool SplitKnobPair(const std::string& text, std::string* a, std::string* b);
// EINVAL with `why`.
common::Error InvalidKnob(const std::string& why);
// The per-method reply script of the peers' own services: `name` "code" takes "<method>:<int32>" (the
// reply header's code), "delay" takes "<method>:<ms up to 60000>" (the reply's wait); 0 clears the entry.
common::Error SetMethodScript(const std::string& name, const std::string& value, std::map<std::string, int32_t>* codes,
                              std::map<std::string, int64_t>* delays);

class Knobs {
 public:
  Knobs() = default;
  Knobs(const Knobs&) = delete;
  Knobs& operator=(const Knobs&) = delete;

  // One "<k>=<v>" or "<k>" setting; 22 (EINVAL) with the reason for a name or value it does not know,
  // leaving every knob as it was.
  common::Error Set(const std::string& setting);

  bool pause_keepalive() const;
  bool drop_stream() const;
  // The code calls of `method` fail with; 0 when they do not.
  int FailCode(const std::string& method) const;
  bool Silent(const std::string& command) const;
  // The address the peer claims instead of its own; "" when it claims its own.
  std::string claim_host() const;

  // The knobs that are on, "name=value" separated by blanks in name order; "" when none is.
  std::string ToString() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool pause_keepalive_ = false;
  bool drop_stream_ = false;
  std::map<std::string, int> fail_;
  std::set<std::string> silent_;
  std::string claim_host_;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
