// Tests of the log settings vocabulary and value parsers.
#include "common/log/log_settings.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace {

// The text of the runtime_error that f throws, or "" if it throws none.
template <typename F>
std::string RuntimeErrorOf(F f) {
  try {
    // Only std::runtime_error is caught. Another exception type, such as the std::out_of_range of
    // Boost.Log's range checks, leaves this helper and fails the test.
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // The parsers' messages are never empty, so "" can only mean that nothing was thrown.
  return "";
}

TEST(LogSettingsTest, ThresholdFromFilter) {
  // The rows fix the lenient side of the parser: a wrong letter case, a missing level name or an
  // operator glued to its neighbours gives 0 instead of an error, and words after the level name
  // are ignored.
  const struct {
    const char* filter;
    int32_t threshold;
  } cases[] = {
      {"%Severity% >= warning", 3}, {"%Severity% > warning", 4}, {"%Severity% > fatal", 5},
      {"info", 2},                  {"%Severity% >= INFO", 0},  {"Severity>=info", 0},
      {"", 0},                      {"%Severity% >=", 0},       {"%Severity% >= warn", 3},
      {"%Severity% > err", 5},      {"  debug  ", 1},           {"%Severity% >= error and more", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ThresholdFromFilter(c.filter), c.threshold) << c.filter;
}

TEST(LogSettingsTest, SeverityNamesAreExact) {
  const auto& table = SeverityNameTable();
  EXPECT_EQ(table.count("WARN"), 0u);
  EXPECT_EQ(table.count("Info"), 0u);
  EXPECT_EQ(table.at("warn"), boost::log::trivial::warning);
  EXPECT_EQ(table.at("err"), boost::log::trivial::error);
  // Six severity levels plus the two short names "warn" and "err".
  EXPECT_EQ(table.size(), 8u);
}

TEST(LogSettingsTest, ServiceNames) {
  const auto& table = ServiceNameTable();
  // The count catches a row added or dropped without a change to this test.
  EXPECT_EQ(table.size(), 13u);
  EXPECT_EQ(table.at(TESSARON), "tessaron");
  EXPECT_EQ(table.at(TARNDB_BENCH), "tarndb_bench");
  EXPECT_EQ(table.at(DB_CLI), "db_cli");
}

TEST(LogSettingsTest, ParamCastToInt) {
  EXPECT_EQ(param_cast_to_int<uint64_t>("RotationSize", "104857600"), 104857600u);
  // Leading zeros do not count towards the size, and the largest value still fits: before the last
  // digit 5 the result is 1844674407370955161, exactly (max - 5) / 10, which the overflow check
  // lets through.
  EXPECT_EQ(param_cast_to_int<uint64_t>("K", "0018446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(param_cast_to_int<uint32_t>("K", "4294967295"), 4294967295u);
  // wide selects the 64-bit parser. 4294967296 is one past the 32-bit maximum, so it is refused
  // only as uint32_t, while 18446744073709551616 overflows even 64 bits.
  const struct {
    const char* value;
    bool wide;
  } bad[] = {{"10M", true},  {"-1", true},   {"", true},         {"+1", true}, {" 1", true},
             {"1 ", true},   {"0x10", true}, {"18446744073709551616", true}, {"4294967296", false}};
  // The whole message is compared, so the refused text must come back unchanged, spaces included,
  // and also when it is empty.
  for (const auto& b : bad) {
    const std::string want = std::string("invalid value ofKey:") + b.value;
    if (b.wide) {
      EXPECT_EQ(RuntimeErrorOf([&] { param_cast_to_int<uint64_t>("Key", b.value); }), want);
    } else {
      EXPECT_EQ(RuntimeErrorOf([&] { param_cast_to_int<uint32_t>("Key", b.value); }), want);
    }
  }
  EXPECT_EQ(RuntimeErrorOf([] { param_cast_to_int<uint64_t>("RotationSize", "10M"); }),
            "invalid value ofRotationSize:10M");
}

TEST(LogSettingsTest, Switches) {
  EXPECT_TRUE(ParseSwitch("DisableLogging", "TRUE"));
  EXPECT_FALSE(ParseSwitch("DisableLogging", "False"));
  // A number other than 0 switches on, not just 1.
  EXPECT_TRUE(ParseSwitch("DisableLogging", "2"));
  EXPECT_FALSE(ParseSwitch("DisableLogging", "0"));
  EXPECT_EQ(RuntimeErrorOf([] { ParseSwitch("DisableLogging", "yes"); }), "invalid value ofDisableLogging:yes");
  // "true " has five characters, so it is compared with "false", fails, and is then refused as a
  // number.
  EXPECT_EQ(RuntimeErrorOf([] { ParseSwitch("AutoFlush", "true "); }), "invalid value ofAutoFlush:true ");
}

TEST(LogSettingsTest, RotationTimeSpecForms) {
  using K = RotationTimeSpec::Kind;
  // "24:00:00" and "32 00:00:00" belong to the good rows because this parser checks only the form;
  // the ranges are tested with param_cast_to_rotation_time_point. "Sunday03:00:00" shows that a
  // day name needs no whitespace after it, unlike a day number.
  const struct {
    const char* value;
    K kind;
    int day, hour, minute, second;
  } good[] = {
      {"00:00:00", K::kDaily, 0, 0, 0, 0},        {"23:59:58", K::kDaily, 0, 23, 59, 58},
      {"Sun 03:00:00", K::kWeekly, 0, 3, 0, 0},   {"Sunday03:00:00", K::kWeekly, 0, 3, 0, 0},
      {"Sat\t\t01:02:03", K::kWeekly, 6, 1, 2, 3}, {"Wednesday 12:00:00", K::kWeekly, 3, 12, 0, 0},
      {"1 00:00:00", K::kMonthly, 1, 0, 0, 0},    {"31  04:05:06", K::kMonthly, 31, 4, 5, 6},
      {"24:00:00", K::kDaily, 0, 24, 0, 0},       {"32 00:00:00", K::kMonthly, 32, 0, 0, 0},
  };
  for (const auto& g : good) {
    const RotationTimeSpec when = ParseRotationTimeSpec("RotationTimePoint", g.value);
    EXPECT_EQ(when.kind, g.kind) << g.value;
    EXPECT_EQ(when.day, g.day) << g.value;
    EXPECT_EQ(when.hour, g.hour) << g.value;
    EXPECT_EQ(when.minute, g.minute) << g.value;
    EXPECT_EQ(when.second, g.second) << g.value;
  }
  // Each text breaks one of the forms: "3:00:00" lacks a digit, "123 00:00:00" has a three-digit
  // day, "Someday" is no day name, and " 00:00:00" starts with neither a letter nor a digit.
  for (const char* bad : {"mon 03:00:00", "3:00:00", " 00:00:00", "00:00:00 ", "123 00:00:00", "1200:00:00",
                          "Someday 00:00:00", "00:00", "", "00-00-00", "1 00:00:0x"}) {
    EXPECT_EQ(RuntimeErrorOf([&] { ParseRotationTimeSpec("RotationTimePoint", bad); }),
              std::string("invalid value ofRotationTimePoint:") + bad);
  }
}

TEST(LogSettingsTest, RotationTimePointRangesAreBoostLogs) {
  EXPECT_NO_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "Sun 03:00:00"));
  EXPECT_NO_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "31 23:59:59"));
  // The exception type tells which layer refused the value. Hour 24 and days 32 and 0 pass the
  // parser and are rejected by Boost with std::out_of_range, which is not a std::runtime_error;
  // "mon" fails in the parser itself.
  EXPECT_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "24:00:00"), std::out_of_range);
  EXPECT_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "32 00:00:00"), std::out_of_range);
  EXPECT_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "0 00:00:00"), std::out_of_range);
  EXPECT_THROW(param_cast_to_rotation_time_point("RotationTimePoint", "mon 03:00:00"), std::runtime_error);
}

}  // namespace
}  // namespace tarn
}  // namespace quarn
