// Vocabulary and value parsing of the log settings file; see log_settings.h.
#include "common/log/log_settings.h"

#include <cctype>
#include <sstream>
#include <strings.h>

#include <boost/date_time/gregorian/greg_day.hpp>

namespace quarn {
namespace tarn {

namespace {

namespace trivial = boost::log::trivial;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: giving std::isspace or std::isalpha a negative char, such as a byte above 0x7F
// where char is signed, is undefined behaviour.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Parses exactly "HH:MM:SS" at value[pos..] up to the end of value.
bool ParseClock(const std::string& value, size_t pos, RotationTimeSpec* when) {
  // Callers pass a pos no greater than value.size(); a larger one would wrap the unsigned
  // subtraction. The exact length refuses "00:00" as well as "00:00:00 " and keeps p[0] to p[7]
  // inside the string.
  if (value.size() - pos != 8) return false;
  const char* p = value.data() + pos;
  if (!IsDigit(p[0]) || !IsDigit(p[1]) || p[2] != ':' || !IsDigit(p[3]) || !IsDigit(p[4]) || p[5] != ':' ||
      !IsDigit(p[6]) || !IsDigit(p[7])) {
    return false;
  }
  // Written only once the whole form has matched, so a failed call leaves *when as it was. Ranges
  // are not checked: "24:00:00" gives hour 24.
  when->hour = (p[0] - '0') * 10 + (p[1] - '0');
  when->minute = (p[3] - '0') * 10 + (p[4] - '0');
  when->second = (p[6] - '0') * 10 + (p[7] - '0');
  return true;
}

// The numbers must agree with boost::date_time::weekdays, because
// param_cast_to_rotation_time_point casts them straight to that enum. Names match exactly, so
// "mon" gives -1.
int WeekdayOf(const std::string& name) {
  static const std::map<std::string, int> kDays = {
      {"Sunday", 0},   {"Sun", 0}, {"Monday", 1}, {"Mon", 1}, {"Tuesday", 2},  {"Tue", 2}, {"Wednesday", 3},
      {"Wed", 3},      {"Thursday", 4}, {"Thu", 4}, {"Friday", 5}, {"Fri", 5}, {"Saturday", 6}, {"Sat", 6},
  };
  auto it = kDays.find(name);
  return it == kDays.end() ? -1 : it->second;
}

}  // namespace

// "warn" and "err" are second names of a level, so a level does not lead back to a single name.
// ThresholdFromFilter uses the enum's numbers, trace 0 up to fatal 5, as thresholds.
const std::map<std::string, trivial::severity_level>& SeverityNameTable() {
  static const std::map<std::string, trivial::severity_level> kTable = {
      {"trace", trivial::trace}, {"debug", trivial::debug}, {"info", trivial::info},   {"warning", trivial::warning},
      {"warn", trivial::warning}, {"error", trivial::error}, {"err", trivial::error}, {"fatal", trivial::fatal},
  };
  return kTable;
}

// Logger::Initialize throws std::invalid_argument for a type without an entry here, so a new
// service type needs its row before its process can start logging.
const std::map<log_service_type, std::string>& ServiceNameTable() {
  static const std::map<log_service_type, std::string> kTable = {
      {TESSARON, "tessaron"},       {KVSERVER, "kvserver"}, {INDEXSERVER, "indexserver"}, {GCSERVER, "gcserver"},
      {CHUNKMASTER, "chunkmaster"}, {FSMASTER, "fsmaster"}, {CHUNKSERVER, "chunkserver"}, {KVCLIENT, "kvclient"},
      {TARN_CC, "tarn_cc"},         {TARN_FC, "tarn_fc"},   {TARNDB_BENCH, "tarndb_bench"}, {MDS, "mds"},
      {DB_CLI, "db_cli"},
  };
  return kTable;
}

void ThrowInvalidValue(const std::string& key, const std::string& value) {
  throw std::runtime_error("invalid value of" + key + ":" + value);
}

RotationTimeSpec ParseRotationTimeSpec(const std::string& key, const std::string& value) {
  RotationTimeSpec when;
  // A leading letter settles on the weekly form: an unknown day name or a bad clock throws here
  // and does not fall through to the other forms.
  if (!value.empty() && IsAlpha(value[0])) {
    size_t pos = 0;
    while (pos < value.size() && IsAlpha(value[pos])) ++pos;
    const int wday = WeekdayOf(value.substr(0, pos));
    while (pos < value.size() && IsSpace(value[pos])) ++pos;
    if (wday < 0 || !ParseClock(value, pos, &when)) ThrowInvalidValue(key, value);
    when.kind = RotationTimeSpec::kWeekly;
    when.day = wday;
    return when;
  }
  // Tried before the monthly form because both start with digits: the code below would take the
  // "03" of "03:00:00" for a day, find no whitespace after it and throw.
  if (ParseClock(value, 0, &when)) {
    when.kind = RotationTimeSpec::kDaily;
    return when;
  }
  size_t pos = 0;
  while (pos < value.size() && IsDigit(value[pos])) ++pos;
  const size_t digits = pos;
  while (pos < value.size() && IsSpace(value[pos])) ++pos;
  // The digit run is counted whole, so "1200:00:00" has four digits and is refused, not read as
  // day 12.
  if (digits < 1 || digits > 2 || pos == digits || !ParseClock(value, pos, &when)) ThrowInvalidValue(key, value);
  when.kind = RotationTimeSpec::kMonthly;
  when.day = digits == 1 ? value[0] - '0' : (value[0] - '0') * 10 + (value[1] - '0');
  return when;
}

boost::log::sinks::file::rotation_at_time_point param_cast_to_rotation_time_point(const std::string& key,
                                                                                  const std::string& value) {
  using boost::log::sinks::file::rotation_at_time_point;
  const RotationTimeSpec when = ParseRotationTimeSpec(key, value);
  // Two digits give at most 99, so these casts lose nothing and Boost.Log still sees an
  // out-of-range value such as 24.
  const auto h = static_cast<unsigned char>(when.hour);
  const auto m = static_cast<unsigned char>(when.minute);
  const auto s = static_cast<unsigned char>(when.second);
  switch (when.kind) {
    case RotationTimeSpec::kWeekly:
      return rotation_at_time_point(static_cast<boost::date_time::weekdays>(when.day), h, m, s);
    case RotationTimeSpec::kMonthly:
      // greg_day refuses days outside 1..31 with its own out-of-range error.
      return rotation_at_time_point(boost::gregorian::greg_day(static_cast<unsigned short>(when.day)), h, m, s);
    case RotationTimeSpec::kDaily:
      break;
  }
  return rotation_at_time_point(h, m, s);
}

int32_t ThresholdFromFilter(const std::string& value) {
  std::istringstream tokens(value);
  std::string token;
  std::string name;
  bool strict = false;
  while (tokens >> token) {
    name = token;
    // The operator must stand as a token of its own. "Severity>=info" is one token, matches no
    // level name and gives 0.
    if (token == ">=" || token == ">") {
      strict = token == ">";
      tokens >> name;  // leaves the operator itself as the name when nothing follows
      break;
    }
  }
  const auto& table = SeverityNameTable();
  auto it = table.find(name);
  if (it == table.end()) return 0;
  const auto level = static_cast<uint32_t>(it->second);
  // For "> warning" level 3 becomes 4; the tests expect "> fatal" to stay at 5.
  return static_cast<int32_t>(strict ? logger::AdvanceLogLevel(level) : level);
}

bool ParseSwitch(const std::string& key, const std::string& value) {
  // strncasecmp looks at four characters only, so the length test is what keeps "true " from
  // counting as true; such text goes on to the number parser, which throws.
  if (value.size() == 4 && strncasecmp(value.c_str(), "true", 4) == 0) return true;
  if (value.size() == 5 && strncasecmp(value.c_str(), "false", 5) == 0) return false;
  return param_cast_to_int<uint32_t>(key, value) != 0;
}

}  // namespace tarn
}  // namespace quarn
