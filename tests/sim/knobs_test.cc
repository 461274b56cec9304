// The knobs of a simulated peer: each setting's effect, clearing, and refusals that leave the knobs
// as they were.
#include "tests/sim/knobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace sim {
namespace {

// Checks Knobs through its public calls. The first test applies a table of settings to one object
// and compares ToString() after each, so a row builds on the rows above it, and adding or moving
// one can change the text expected further down. The second reads single knobs through their
// getters and checks the error for an unknown name.
TEST(KnobsTest, SettingsInTurn) {
  struct Step {
    const char* setting;
    bool ok;
    const char* after;  // ToString() afterwards
  };
  // Code 0 erases just its own method, so "fail=GetSpaceConfig:0" leaves the Register entry.
  // Register can be in both fail and silent, as these are kept apart. It prints before
  // update_slot_view, although it was silenced later, because the set is sorted.
  const Step steps[] = {
      {"pause_keepalive", true, "pause_keepalive=on"},
      {"drop_stream=on", true, "drop_stream=on pause_keepalive=on"},
      {"pause_keepalive=off", true, "drop_stream=on"},
      {"fail=GetSpaceConfig:13203", true, "drop_stream=on fail=GetSpaceConfig:13203"},
      {"fail=Register:1009", true, "drop_stream=on fail=GetSpaceConfig:13203 fail=Register:1009"},
      {"fail=GetSpaceConfig:0", true, "drop_stream=on fail=Register:1009"},
      {"silent=update_slot_view", true, "drop_stream=on fail=Register:1009 silent=update_slot_view"},
      {"silent=Register", true, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      // Refusals change nothing.
      {"pause_keepalive=maybe", false,
       "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"fail=Register", false, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"fail=:12", false, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"fail=Register:12x", false,
       "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"silent", false, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"slow=5", false, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"clear=now", false, "drop_stream=on fail=Register:1009 silent=Register silent=update_slot_view"},
      {"silent=", true, "drop_stream=on fail=Register:1009"},
      {"claim_host=10.1.1.1:9050", true, "claim_host=10.1.1.1:9050 drop_stream=on fail=Register:1009"},
      {"claim_host=10.1.1.1", false, "claim_host=10.1.1.1:9050 drop_stream=on fail=Register:1009"},
      {"claim_host=", true, "drop_stream=on fail=Register:1009"},
      {"claim_host=10.1.1.2:9051", true, "claim_host=10.1.1.2:9051 drop_stream=on fail=Register:1009"},
      {"clear", true, ""},
  };
  Knobs knobs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.setting);
    const common::Error err = knobs.Set(step.setting);
    // A refused row still runs the comparison below, which shows that the failed Set left the
    // state untouched; its expected text repeats that of the row before.
    EXPECT_EQ(err.Ok(), step.ok) << err;
    EXPECT_EQ(knobs.ToString(), step.after);
  }
}

TEST(KnobsTest, ReadersSeeTheSettings) {
  Knobs knobs;
  EXPECT_FALSE(knobs.pause_keepalive());
  EXPECT_EQ(knobs.FailCode("Register"), 0);
  // The method holds a dot and an underscore and the code is negative; Set splits at the colon and
  // stores -7.
  ASSERT_TRUE(knobs.Set("fail=Mixed.Name_1:-7").Ok());
  ASSERT_TRUE(knobs.Set("pause_keepalive=1").Ok());
  ASSERT_TRUE(knobs.Set("drop_stream").Ok());
  ASSERT_TRUE(knobs.Set("silent=update_slot_view").Ok());
  EXPECT_TRUE(knobs.pause_keepalive());
  EXPECT_TRUE(knobs.drop_stream());
  EXPECT_EQ(knobs.FailCode("Mixed.Name_1"), -7);
  // A prefix of a stored name must not match, as look-ups compare whole names.
  EXPECT_EQ(knobs.FailCode("Mixed.Name_"), 0);
  EXPECT_TRUE(knobs.Silent("update_slot_view"));
  EXPECT_FALSE(knobs.Silent("update_slot"));
  const common::Error unknown = knobs.Set("nonsense=1");
  // Built from EINVAL, 22, the error reports its code negated.
  EXPECT_EQ(unknown.Code(), -22);
  EXPECT_NE(std::string(unknown.Message()).find("unknown knob 'nonsense'"), std::string::npos);
}

}  // namespace
}  // namespace sim
}  // namespace tarn
}  // namespace quarn
