// Tests of the reply-header result byte conversions.
#include "network/net_errcode.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

// Checks both directions of the result-byte conversion against tables, then the two chained
// together, then the log records they write. The tables mix named codes with unnamed ones, so the
// fallback is covered as well as each case.
TEST(NetErrcodeTest, HeaderByteToSystemCode) {
  const std::pair<int, int> cases[] = {{0, 0},
                                       {1, -error::kNetUnknownError},
                                       {2, -error::kNetInvalidNetworkHeader},
                                       {3, -error::kNetSendDataCrcIsWrong},
                                       {4, -error::kNetFuncIsNotImplementedInServer},
                                       {5, -error::kNetUnknownError},
                                       {7, -error::kNetUnknownError},
                                       {255, -error::kNetUnknownError}};
  for (const auto& c : cases) EXPECT_EQ(InnerToExt(static_cast<uint8_t>(c.first)), c.second) << c.first;
}

TEST(NetErrcodeTest, SystemCodeToHeaderByteEitherSign) {
  // INT32_MIN is here because its magnitude exceeds the int range; it must fall to 1 like other
  // unnamed codes.
  const std::pair<int, int> cases[] = {{0, 0},      {-11834, 4}, {11834, 4},    {-11836, 3},
                                       {11836, 3},  {-11801, 2}, {11801, 2},    {-11810, 1},
                                       {-11840, 1}, {-1706, 1},  {INT32_MIN, 1}};
  for (const auto& c : cases) EXPECT_EQ(ExtToInner(c.first), c.second) << c.first;
}

TEST(NetErrcodeTest, OnlyTheNamedFailuresSurviveARoundTrip) {
  for (int code : {-11801, -11834, -11836}) EXPECT_EQ(InnerToExt(ExtToInner(code)), code);
  // -11810 becomes byte 1 on the way out, and 1 comes back as -11840, so the original code is
  // lost.
  EXPECT_EQ(InnerToExt(ExtToInner(-11810)), -error::kNetUnknownError);
}

TEST(NetErrcodeTest, NonZeroConversionsAreLogged) {
  common::testutil::LogCapture logs;
  InnerToExt(0);
  ExtToInner(0);
  // Success is the common case and must leave no record.
  EXPECT_EQ(logs.Records().size(), 0u);
  InnerToExt(7);
  ExtToInner(-11801);
  // The byte must appear as the digit 7, not as a control character.
  EXPECT_EQ(logs.Count("info|error code: 7 --> -11840"), 1);
  EXPECT_EQ(logs.Count("info|error code: -11801 --> 2"), 1);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
