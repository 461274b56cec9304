// Named faults of a simulated peer; see knobs.h.
#include "tests/sim/knobs.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// Parses knob settings and keeps them for the peer's threads to read. Knobs::Set splits a setting
// at its first equals sign, checks the value and only then changes a field, so a refusal leaves
// the state alone. Readers take the same mutex and return copies, so a changed knob counts from
// the next read. SetMethodScript edits maps its caller owns and takes no lock itself.
common::Error Invalid(const std::string& why) { return common::Error(EINVAL, why.c_str()); }

// "on"/"off" and their usual spellings; a missing value is on.
bool ParseSwitch(const std::string& value, bool has_value, bool* on) {
  if (!has_value || value == "on" || value == "1" || value == "true") {
    *on = true;
    return true;
  }
  if (value == "off" || value == "0" || value == "false") {
    *on = false;
    return true;
  }
  return false;
}

// Takes a minus sign, as in -7, and requires the number to reach the end of the text: 12x stops at
// the x and is refused, though *code already holds 12 by then.
bool ParseCode(const std::string& text, int* code) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *code);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool ParseKnobUint(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull would accept leading blanks and a sign, so only digits get through to it. Twenty
  // digits are enough for the largest uint64_t, 18446744073709551615; a larger 20-digit number
  // sets errno to ERANGE and is refused below.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *value = v;
  return true;
}

bool ParseKnobInt32(const std::string& text, int32_t* value) {
  const bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  // The negative side reaches one further: -2147483648 has magnitude 2147483648, which does not
  // fit int32_t, so the sign is applied in 64 bits before narrowing. A second minus sign fails the
  // digit check.
  if (!ParseKnobUint(negative ? text.substr(1) : text, negative ? 2147483648ULL : 2147483647ULL, &magnitude)) {
    return false;
  }
  *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude));
  return true;
}

bool SplitKnobSetting(const std::string& setting, std::string* name, std::string* value) {
  // Without an equals sign eq is npos, and substr(0, npos) takes the whole text as the name. A
  // bare name and "name=" both give an empty value; only the result tells them apart.
  const size_t eq = setting.find('=');
  *name = setting.substr(0, eq);
  *value = eq == std::string::npos ? "" : setting.substr(eq + 1);
  return eq != std::string::npos;
}

bool SplitKnobPair(const std::string& text, std::string* a, std::string* b) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *a = text.substr(0, colon);
  *b = text.substr(colon + 1);
  return true;
}

common::Error InvalidKnob(const std::string& why) { return Invalid(why); }

common::Error SetMethodScript(const std::string& name, const std::string& value, std::map<std::string, int32_t>* codes,
                              std::map<std::string, int64_t>* delays) {
  constexpr uint64_t kMaxDelayMs = 60000;
  std::string method, number;
  if (!SplitKnobPair(value, &method, &number) || method.empty()) {
    return Invalid(name + " takes <key>:<value>, not '" + value + "'");
  }
  // Any name other than "code" is handled as a delay, so callers must pass one of the two.
  if (name == "code") {
    int32_t code = 0;
    if (!ParseKnobInt32(number, &code)) return Invalid("code takes <method>:<int32>: " + value);
    if (code == 0) {
      codes->erase(method);
    } else {
      (*codes)[method] = code;
    }
    return common::Error();
  }
  uint64_t ms = 0;
  if (!ParseKnobUint(number, kMaxDelayMs, &ms)) return Invalid("delay takes <method>:<ms up to 60000>: " + value);
  if (ms == 0) {
    delays->erase(method);
  } else {
    (*delays)[method] = static_cast<int64_t>(ms);
  }
  return common::Error();
}

common::Error Knobs::Set(const std::string& setting) {
  std::string name, value;
  const bool has_value = SplitKnobSetting(setting, &name, &value);
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "pause_keepalive" || name == "drop_stream") {
    bool on = false;
    if (!ParseSwitch(value, has_value, &on)) return Invalid(name + " takes on or off, not '" + value + "'");
    (name == "pause_keepalive" ? pause_keepalive_ : drop_stream_) = on;
    return common::Error();
  }
  if (name == "fail") {
    // Splits at the last colon, so a method name may itself contain colons; a colon at 0 means an
    // empty method.
    const size_t colon = value.rfind(':');
    int code = 0;
    if (colon == std::string::npos || colon == 0 || !ParseCode(value.substr(colon + 1), &code)) {
      return Invalid("fail takes <method>:<code>, not '" + value + "'");
    }
    const std::string method = value.substr(0, colon);
    // Zero is never stored, which lets FailCode use 0 for no fault.
    if (code == 0) {
      fail_.erase(method);
    } else {
      fail_[method] = code;
    }
    return common::Error();
  }
  if (name == "silent") {
    // "silent=" clears the whole set, so the bare name is refused rather than taken for that.
    if (!has_value) return Invalid("silent takes a command: silent=<command>");
    if (value.empty()) {
      silent_.clear();
    } else {
      silent_.insert(value);
    }
    return common::Error();
  }
  if (name == "claim_host") {
    if (!has_value || (!value.empty() && value.find(':') == std::string::npos)) {
      return Invalid("claim_host takes <ip:port>, not '" + value + "'");
    }
    claim_host_ = value;
    return common::Error();
  }
  // "clear=now" and "clear=" have a value and fall through to the unknown knob error.
  if (name == "clear" && !has_value) {
    claim_host_.clear();
    pause_keepalive_ = false;
    drop_stream_ = false;
    fail_.clear();
    silent_.clear();
    return common::Error();
  }
  return Invalid("unknown knob '" + name + "'; knobs: pause_keepalive, drop_stream, fail=<method>:<code>, " +
                 "silent=<command>, claim_host=<ip:port>, clear");
}

bool Knobs::pause_keepalive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pause_keepalive_;
}

bool Knobs::drop_stream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return drop_stream_;
}

int Knobs::FailCode(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fail_.find(method);
  return it == fail_.end() ? 0 : it->second;
}

bool Knobs::Silent(const std::string& command) const {
  std::lock_guard<std::mutex> lock(mu_);
  return silent_.count(command) != 0;
}

std::string Knobs::claim_host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return claim_host_;
}

std::string Knobs::ToString() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  // Items are added in alphabetical order of knob name, and the map and set iterate sorted, so
  // equal settings give equal text whatever order they were set in.
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  if (!claim_host_.empty()) add("claim_host=" + claim_host_);
  if (drop_stream_) add("drop_stream=on");
  for (const auto& [method, code] : fail_) add("fail=" + method + ":" + std::to_string(code));
  if (pause_keepalive_) add("pause_keepalive=on");
  for (const std::string& command : silent_) add("silent=" + command);
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
