// Tests of the key hash: known values, including the upper 16 bits that a plain CRC-16 would drop.
#include "common/crc/hash_crc16.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(HashCrc16Test, KnownKeys) {
  const struct {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0x7C87},
      {"abc", 0x7C749DD6},
      {"123456789", 0x869031C3},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_crc16(c.key, strlen(c.key)), c.hash) << c.key;
  EXPECT_EQ(hash_crc16(nullptr, 0), 0u);
  // Bytes after the key do not count, and a zero byte inside a key does.
  EXPECT_EQ(hash_crc16("abcdef", 3), 0x7C749DD6u);
  EXPECT_NE(hash_crc16("a\0b", 3), hash_crc16("ab", 2));
}

}  // namespace
