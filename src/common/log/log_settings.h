// Vocabulary and value parsing of the log settings file (Logger::Initialize): the severity-name and
// service-name tables, the Filter threshold, switches, numbers and rotation time points.
//
// Every parser throws std::runtime_error "invalid value of" + key + ":" + value on text it refuses;
// the tables are immutable after their first use and safe to read from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/trivial.hpp>

#include "tarn_log.h"

namespace quarn {
namespace tarn {

// Severity names accepted by the Filter key; matched exactly, letter case included.
const std::map<std::string, boost::log::trivial::severity_level>& SeverityNameTable();
// Name of each kind of process, used in log file names.
const std::map<log_service_type, std::string>& ServiceNameTable();

[[noreturn]] void ThrowInvalidValue(const std::string& key, const std::string& value);

// The decimal number in value when it is non-empty, digits only (leading zeros allowed) and fits
// in T; otherwise throws the "invalid value of" error.
template <typename T>
T param_cast_to_int(const std::string& key, const std::string& value) {
  static_assert(std::is_unsigned<T>::value, "log settings numbers are unsigned");
  if (value.empty()) ThrowInvalidValue(key, value);
  T result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') ThrowInvalidValue(key, value);
    const T digit = static_cast<T>(c - '0');
    if (result > (std::numeric_limits<T>::max() - digit) / 10) ThrowInvalidValue(key, value);
    result = static_cast<T>(result * 10 + digit);
  }
  return result;
}

// A RotationTimePoint value taken apart; the ranges of the numbers are left to Boost.Log.
struct RotationTimeSpec {
  enum Kind { kDaily, kWeekly, kMonthly };
  Kind kind = kDaily;
  int day = 0;  // weekly: 0 Sunday .. 6 Saturday; monthly: day of the month as written
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "HH:MM:SS", "<day name><whitespace>*HH:MM:SS" or "<1-2 digits><whitespace>+HH:MM:SS", nothing
// before or after; throws the "invalid value of" error for anything else.
RotationTimeSpec ParseRotationTimeSpec(const std::string& key, const std::string& value);

// The rotation time point of value; Boost.Log's own out-of-range errors for hours above 23,
// minutes or seconds above 59 and days of the month outside 1..31.
boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(const std::string& key,
                                                                                  const std::string& value);

// Threshold that a Filter value gives: the level name after ">=" (or after ">", then one level
// higher), else the last token; an unknown name gives 0 (trace).
int32_t ThresholdFromFilter(const std::string& value);

// "true"/"false" in any letter case, else an unsigned 32-bit number (non-zero is true).
bool ParseSwitch(const std::string& key, const std::string& value);

}  // namespace tarn
}  // namespace quarn
