// The frame format pinned byte for byte (one request frame, one response frame), and the header
// checks that decide when a connection must be closed.
#include <gtest/gtest.h>

#include <gflags/gflags.h>

#include <string>

#include "echo_test.pb.h"
#include "rpc/flags.h"
#include "rpc/protocol.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// EchoService.Echo{message "hi", echo_attachment true}, correlation id 7, time-out 500 ms,
// attachment "ab".
const char kGoldenRequest[] =
    "50525043"  // "PRPC"
    "00000038"  // body_size 56
    "00000030"  // meta_size 48
    // RpcMeta.request (1): service_name (1) "quarn.tarn.rpc.test.EchoService", method_name (2) "Echo",
    // timeout_ms (8) 500
    "0a2a"
    "0a1f717561726e2e7461726e2e7270632e746573742e4563686f53657276696365"
    "12044563686f"
    "40f403"
    "2007"  // correlation_id (4) 7
    "2802"  // attachment_size (5) 2
    "0a026869"  // EchoRequest.message "hi"
    "3001"      // EchoRequest.echo_attachment true
    "6162";     // attachment "ab"

// The answer: response{error_code 0}, correlation id 7, EchoResponse{message "hi"}, attachment "ab".
const char kGoldenResponse[] =
    "50525043"  // "PRPC"
    "0000000e"  // body_size 14
    "00000008"  // meta_size 8
    "12020800"  // RpcMeta.response (2): error_code (1) 0
    "2007"      // correlation_id (4) 7
    "2802"      // attachment_size (5) 2
    "0a026869"  // EchoResponse.message "hi"
    "6162";     // attachment "ab"

TEST(ProtocolTest, RequestFrameIsPackedAsPinned) {
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.mutable_request()->set_timeout_ms(500);
  meta.set_correlation_id(7);
  test::EchoRequest request;
  request.set_message("hi");
  request.set_echo_attachment(true);
  IOBuf message;
  ASSERT_TRUE(SerializeToIOBuf(request, &message));
  IOBuf attachment;
  attachment.append("ab");
  IOBuf frame;
  PackRpcFrame(&meta, message, attachment, &frame);
  EXPECT_EQ(FromHex(kGoldenRequest), frame.to_string());
}

TEST(ProtocolTest, ServerAnswersThePinnedRequestWithThePinnedResponse) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server.listen_address()));
  ASSERT_TRUE(conn.SendAll(FromHex(kGoldenRequest)));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));
  EXPECT_EQ(FromHex(kGoldenResponse), frame);
}

TEST(ProtocolTest, HeaderChecks) {
  struct Case {
    const char* name;
    std::string bytes;
    HeaderStatus status;
  };
  const std::string prpc = "PRPC";
  auto be32 = [](uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
    return s;
  };
  const Case cases[] = {
      {"empty", "", HeaderStatus::kNeedMore},
      {"partial magic", "PR", HeaderStatus::kNeedMore},
      {"wrong magic known early", "HTTP", HeaderStatus::kBadMagic},
      {"wrong first byte", "X", HeaderStatus::kBadMagic},
      {"partial header", prpc + be32(10), HeaderStatus::kNeedMore},
      {"meta larger than body", prpc + be32(4) + be32(5) + "abcd", HeaderStatus::kBadMetaSize},
      {"body over the limit", prpc + be32(64u * 1024 * 1024 + 1) + be32(1), HeaderStatus::kTooBig},
      {"body incomplete", prpc + be32(4) + be32(2) + "ab", HeaderStatus::kNeedMore},
      {"whole frame", prpc + be32(4) + be32(2) + "abcd", HeaderStatus::kOk},
      {"stream frame", "STRM" + be32(0) + be32(0), HeaderStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOBuf buf;
    buf.append(c.bytes);
    FrameHeader header;
    EXPECT_EQ(c.status, PeekFrameHeader(buf, 64u * 1024 * 1024, &header));
  }
  IOBuf stream;
  stream.append("STRM" + be32(3) + be32(1) + "xyz");
  FrameHeader header;
  ASSERT_EQ(HeaderStatus::kOk, PeekFrameHeader(stream, 1024, &header));
  EXPECT_EQ(FrameKind::kStream, header.kind);
  EXPECT_EQ(3u, header.body_size);
  EXPECT_EQ(1u, header.meta_size);
}

TEST(ProtocolTest, SplitRpcPayloadRefusesLyingAttachmentSizes) {
  struct Case {
    int attachment_size;
    bool ok;
    std::string message;
    std::string attachment;
  };
  const Case cases[] = {
      {0, true, "messageatt", ""}, {3, true, "message", "att"}, {10, true, "", "messageatt"},
      {11, false, "", ""},         {-1, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachment_size);
    RpcMeta meta;
    meta.set_attachment_size(c.attachment_size);
    IOBuf payload;
    payload.append("messageatt");
    IOBuf attachment;
    ASSERT_EQ(c.ok, SplitRpcPayload(meta, &payload, &attachment));
    if (c.ok) {
      EXPECT_EQ(c.message, payload.to_string());
      EXPECT_EQ(c.attachment, attachment.to_string());
    }
  }
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
