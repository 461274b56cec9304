// The space command table without a space model: which row a command text selects and with what
// rest text, the usage text, the help fallback, and the argument readers.
#include "kv/tessaron/cmd/space_command_dispatch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cmd {
namespace {

// std::getline gives no extra element for a final newline but keeps blank lines, so "a\n\n" yields
// {"a", ""}. The line numbers in the usage test rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of the first row whose words begin `command` ("" for none).
std::string RowWords(const SpaceCommandDispatch& dispatch, const std::string& command) {
  for (const auto& row : dispatch.rows()) {
    const std::string words(row.words);
    // compare clamps the range to the command's length, so a command shorter than the words is
    // simply unequal. The scan goes in table order and stops at the first hit.
    if (command.compare(0, words.size(), words) == 0) return words;
  }
  return "";
}

TEST(SpaceCommandDispatchTest, CommandTextSelectsRowAndRestText) {
  SpaceCommandDispatch dispatch;
  struct Case {
    std::string command;
    bool matches;
    std::string rest;
  };
  // The cases fix the edges of the prefix rule. No word boundary is needed, so "space lsx" selects
  // the "space ls" row with rest "x". Trimming works on the ends and leaves the blank inside "pool
  // one". "gc_server remove" and "gcserver remove" differ by one underscore, and the second
  // selects nothing.
  for (const Case& c : std::vector<Case>{
           {"space ls", true, ""},
           {"space list", true, ""},
           {"space lsx", true, "x"},
           {"space info pool1", true, "pool1"},
           {"space info \t pool one \r\n", true, "pool one"},
           {"space server ls", true, ""},
           {"space server list pool1", true, "pool1"},
           {"space gcserver list", true, ""},
           {"space gc_server remove", true, ""},
           {"space gcserver remove", false, ""},
           {"space", false, ""},
           {"space foo", false, ""},
           {"spaces", false, ""},
           {"Space ls", false, ""},
       }) {
    SCOPED_TRACE(c.command);
    const SpaceCommandDispatch::Match found = dispatch.match(c.command);
    // An empty std::function converts to false, which is how match reports that no row fits; the
    // rest text is then empty too.
    EXPECT_EQ(static_cast<bool>(found.handler), c.matches);
    EXPECT_EQ(found.rest, c.rest);
  }
  // No row's words begin another row's, so the table order never decides between two rows.
  for (const auto& row : dispatch.rows()) EXPECT_EQ(RowWords(dispatch, row.words), row.words);
}

TEST(SpaceCommandDispatchTest, UsageTextHasThreeLinesPerRow) {
  SpaceCommandDispatch dispatch;
  const std::vector<std::string> lines = Lines(dispatch.usage());
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[0], "Usage:");
  EXPECT_EQ(lines[1], "  tarn tessaron space ls [--detail]");
  EXPECT_EQ(lines[2], "    List all spaces in cluster.");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[7],
            "  tarn tessaron space create <name> [--arch=x86_64|aarch64] [--cpu-model=(optional)] "
            "[--topo-limit=3] [--meta-fs='<fs name>']");
  EXPECT_EQ(lines[20], "    Caculate space capacity.");
  EXPECT_EQ(lines[43], "  tarn tessaron space gc_server remove --addr=\"ip:port\" [--are_you_sure=<yes/no>]");
  EXPECT_EQ(lines[46], "  tarn tessaron space server remove --addr=\"ip:port\" [--are_you_sure=<yes/no>]");
  EXPECT_EQ(lines[47], "    Remove slotserver, Notice: Only for scenarios with incorrect additions!!!");
  EXPECT_EQ(lines[48], "");
  EXPECT_EQ(dispatch.usage().back(), '\n');
}

TEST(SpaceCommandDispatchTest, UnknownWordsAndHelpAnswerTheUsage) {
  SpaceCommandDispatch dispatch;
  for (const std::string command : {"space", "space foo", "spaces", "space gcserver remove"}) {
    SCOPED_TRACE(command);
    int calls = 0;
    // The completion captures locals by reference, which works because the help handler answers
    // before it returns. The count checks that it did so, and exactly once.
    dispatch.get_handler(command)({{"x", "1"}}, [&](int code, const std::string& text) {
      ++calls;
      EXPECT_EQ(code, 0);
      EXPECT_EQ(text, dispatch.usage());
    });
    EXPECT_EQ(calls, 1);
  }
  int calls = 0;
  dispatch.get_help()({{"help", ""}}, [&](int code, const std::string& text) {
    ++calls;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, dispatch.usage());
  });
  EXPECT_EQ(calls, 1);
}

TEST(SpaceCommandDispatchTest, ArgumentReaders) {
  const CommandArgs args = {{"detail", ""}, {"id", "7"}};
  EXPECT_EQ(util::GetArg(args, "detail"), "");
  EXPECT_EQ(util::GetArg(args, "absent"), "");
  // Comparing addresses, not text, shows that both absent lookups return the one shared string.
  // The second map is a temporary, so a reference into it would not outlast the statement.
  EXPECT_EQ(&util::GetArg(args, "absent"), &util::GetArg({}, "other"));
  EXPECT_EQ(util::GetArg(args, "id"), "7");

  struct Case {
    std::string value;
    uint32_t expected;
  };
  // The default 99 equals none of the valid results, so a fallback can't pass for a conversion.
  // 4294967295 is the largest 32-bit value, and one more falls back instead of wrapping to 0.
  for (const Case& c : std::vector<Case>{{"+7", 7},
                                         {"07", 7},
                                         {"4294967295", 4294967295u},
                                         {"", 99},
                                         {" 7", 99},
                                         {"-1", 99},
                                         {"7a", 99},
                                         {"4294967296", 99}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(util::GetArgUintValue({{"n", c.value}}, "n", 99), c.expected);
  }
  EXPECT_EQ(util::GetArgUintValue({}, "n", 5), 5u);
}

}  // namespace
}  // namespace cmd
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
