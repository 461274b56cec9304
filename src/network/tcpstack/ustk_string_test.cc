// String and number helpers: tokenising, address splitting, capacities, strict integer parsing.
#include "network/tcpstack/ustk_string.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace quarn::tarn::tcpstack {
namespace {

// Checks the string and number helpers against literal inputs and the exact results expected. The
// address, capacity and integer tests loop over tables of cases and print the input on a mismatch;
// the tokeniser test goes through Tokens, which gathers all tokens of a string. Helpers that edit
// in place get a writable copy or array, because writing to a string literal is undefined. The
// tests share no variables, so their order does not matter.
TEST(UstkStringTest, ParseIpAddrSplitsHostAndPort) {
  struct Case {
    const char* in;
    int rc;
    const char* host;  // null: not checked
    const char* port;  // null: no port
  } cases[] = {
      {"[::1]:80", 0, "::1", "80"},
      {"[::1]", 0, "::1", nullptr},
      {"[::1]x", -EINVAL, nullptr, nullptr},
      {"[::1", -EINVAL, nullptr, nullptr},
      {"10.0.0.1", 0, "10.0.0.1", nullptr},
      {"10.0.0.1:5260", 0, "10.0.0.1", "5260"},
      {"/var/tmp/phtcp.sock", 0, "/var/tmp/phtcp.sock", nullptr},
  };
  for (const Case& c : cases) {
    // The parser cuts the text in place, and host and port then point into buf, so buf has to
    // outlive the checks below.
    std::string buf = c.in;
    char* host = nullptr;
    // Starts as a non-null dummy, so the null check below passes only if the parser itself stores
    // null when there is no port.
    char* port = reinterpret_cast<char*>(1);
    EXPECT_EQ(ustk_parse_ip_addr(buf.data(), &host, &port), c.rc) << c.in;
    if (c.rc != 0) continue;
    EXPECT_STREQ(host, c.host) << c.in;
    if (c.port == nullptr) {
      EXPECT_EQ(port, nullptr) << c.in;
    } else {
      EXPECT_STREQ(port, c.port) << c.in;
    }
  }
  char* host;
  char* port;
  EXPECT_EQ(ustk_parse_ip_addr(nullptr, &host, &port), -EINVAL);
}

// 64M is 64 * 1048576 = 67108864. The two -ERANGE rows overflow at different points: the twenty
// nines do not fit 64 bits at all, while 17179869184 (2^34) does and passes the limit only when G
// multiplies it by 2^30, giving 2^64.
TEST(UstkStringTest, ParseCapacity) {
  struct Case {
    const char* in;
    int rc;
    uint64_t value;
    bool suffix;
  } cases[] = {
      {"64M", 0, 67108864, true},
      {"64", 0, 64, false},
      {"64T", -EINVAL, 0, false},
      {"2k", 0, 2048, true},
      {"1G", 0, 1073741824, true},
      {"M", -EINVAL, 0, false},
      {"64MB", -EINVAL, 0, false},
      {"-1", -EINVAL, 0, false},
      {"99999999999999999999", -ERANGE, 0, false},
      {"17179869184G", -ERANGE, 0, false},
  };
  for (const Case& c : cases) {
    // Both outputs start with values no successful row expects, so a call that returns 0 without
    // writing them fails.
    uint64_t value = 7;
    bool suffix = !c.suffix;
    EXPECT_EQ(ustk_parse_capacity(c.in, &value, &suffix), c.rc) << c.in;
    if (c.rc != 0) continue;
    EXPECT_EQ(value, c.value) << c.in;
    EXPECT_EQ(suffix, c.suffix) << c.in;
  }
}

// Errors share the return value with the number, so a negative input has to be refused: -5 handed
// back as it is would read as a negative errno.
TEST(UstkStringTest, StrtolTakesOnlyWholeNonNegativeNumbers) {
  struct Case {
    const char* in;
    int base;
    long want;
  } cases[] = {
      {"12", 10, 12},     {"12a", 10, -EINVAL}, {"-5", 10, -ERANGE}, {"", 10, -EINVAL},
      {"x", 10, -EINVAL}, {"ff", 16, 255},      {"0", 10, 0},        {"99999999999999999999", 10, -ERANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ustk_strtol(c.in, c.base), c.want) << c.in;
    EXPECT_EQ(ustk_strtoll(c.in, c.base), c.want) << c.in;
  }
}

// The cursor becomes null after the last token, so the next call returns null and ends the loop.
// Tokens point into buf and are copied out before it goes away.
std::vector<std::string> Tokens(const char* text, const char* delim) {
  std::string buf = text;
  char* cursor = buf.data();
  std::vector<std::string> out;
  while (char* tok = ustk_strsepq(&cursor, delim)) out.push_back(tok);
  return out;
}

TEST(UstkStringTest, StrsepqHonoursQuotesAndEscapes) {
  EXPECT_EQ(Tokens("a \"b c\",d", " ,"), (std::vector<std::string>{"a", "b c", "d"}));
  // The four delimiters after a are skipped as one run, so no empty tokens appear between a and b.
  EXPECT_EQ(Tokens("a,, ,b", " ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Tokens("'x y' z\\ w", " "), (std::vector<std::string>{"x y", "z w"}));
  // A backslash escapes a quote inside double quotes but is an ordinary character inside single
  // quotes, so p\q keeps it.
  EXPECT_EQ(Tokens("\"q\\\"q\" 'p\\q'", " "), (std::vector<std::string>{"q\"q", "p\\q"}));
  // The newline splits although the delimiter set holds just a space.
  EXPECT_EQ(Tokens("a\nb", " "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Tokens("a ", " "), (std::vector<std::string>{"a"}));

  char* null_cursor = nullptr;
  EXPECT_EQ(ustk_strsepq(&null_cursor, " "), nullptr);
}

TEST(UstkStringTest, TrimChompPadLower) {
  char trim[] = " \t hello world \n";
  EXPECT_STREQ(ustk_str_trim(trim), "hello world");
  // Compares pointers, not text: the result is the start of the buffer, also when nothing is left
  // to trim.
  EXPECT_EQ(trim, ustk_str_trim(trim));

  char chomp[] = "line\r\n\n";
  EXPECT_EQ(ustk_str_chomp(chomp), 3u);
  EXPECT_STREQ(chomp, "line");

  char field[8];
  ustk_strcpy_pad(field, "abc", sizeof(field), ' ');
  EXPECT_EQ(std::string(field, 8), "abc     ");
  EXPECT_EQ(ustk_strlen_pad(field, sizeof(field), ' '), 3u);
  // Ten characters into eight bytes: the first eight are kept and no terminator is written, so the
  // field is read with an explicit length.
  ustk_strcpy_pad(field, "abcdefghij", sizeof(field), ' ');
  EXPECT_EQ(std::string(field, 8), "abcdefgh");
  EXPECT_EQ(ustk_strlen_pad(field, sizeof(field), ' '), 8u);

  char lower[] = "MiXeD";
  EXPECT_STREQ(ustk_strlwr(lower), "mixed");
  EXPECT_EQ(ustk_strlwr(nullptr), nullptr);

  const unsigned char zeros[4] = {0, 0, 0, 0};
  const unsigned char one[4] = {0, 0, 1, 0};
  EXPECT_TRUE(ustk_mem_all_zero(zeros, sizeof(zeros)));
  EXPECT_FALSE(ustk_mem_all_zero(one, sizeof(one)));
}

TEST(UstkStringTest, FormattedAllocationAndAppend) {
  char* s = ustk_sprintf_alloc("%s-%d", "port", 7);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "port-7");
  // Growing may move the block, so the returned pointer replaces the old one and is the one to
  // free.
  s = ustk_sprintf_append_realloc(s, ",%u", 8u);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "port-7,8");
  free(s);

  char* fresh = ustk_sprintf_append_realloc(nullptr, "%s", "x");
  EXPECT_STREQ(fresh, "x");
  free(fresh);
}

TEST(UstkStringTest, StrerrorTexts) {
  char buf[64];
  ustk_strerror_r(ENOENT, buf, sizeof(buf));
  EXPECT_STREQ(buf, "No such file or directory");
  EXPECT_STREQ(ustk_strerror(EINVAL), "Invalid argument");
  ustk_strerror_r(99999, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Unknown error 99999");
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
