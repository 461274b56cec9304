// The frame format pinned byte for byte (one request frame, one response frame; compressed and
// checksummed requests and what answers them; a frame without request or response), and the header
// checks that decide when a connection must be closed.
#include <gtest/gtest.h>

#include <gflags/gflags.h>

#include <string>

#include "echo_test.pb.h"
#include "errno.pb.h"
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

// The request part of the frames below: EchoService.Echo, no time-out.
const std::string kEchoRequestPart =
    "0a27"
    "0a1f717561726e2e7461726e2e7270632e746573742e4563686f53657276696365"  // service_name
    "12044563686f";                                                        // method_name "Echo"

class ProtocolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.AddService(&service_, SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server_.Start("127.0.0.1:0", nullptr));
    ASSERT_TRUE(conn_.Connect(server_.listen_address()));
  }

  // Sends `hex` and reads the one frame that answers it.
  void Exchange(const std::string& hex, RpcMeta* meta, std::string* body) {
    ASSERT_TRUE(conn_.SendAll(FromHex(hex)));
    std::string frame;
    ASSERT_TRUE(conn_.ReadFrame(&frame));
    ASSERT_TRUE(test::ParseRpcFrame(frame, meta, body));
  }

  test::EchoServiceImpl service_;
  Server server_;
  test::RawConn conn_;
};

// EchoRequest{message "hi", echo_attachment true} compressed three ways (as zlib and Python's
// gzip/zlib modules write them, and as one snappy literal), correlation id 7, attachment "ab" (never
// compressed). The answer is EchoResponse{message "hi"} compressed the same way, then "ab" as is.
TEST_F(ProtocolServerTest, CompressedRequestsAreAnsweredInTheirCompression) {
  struct Case {
    const char* name;
    int compress_type;
    std::string frame;
  };
  const Case cases[] = {
      {"snappy", 1,
       "50525043" "00000039" "0000002f" + kEchoRequestPart +
           "1801"  // compress_type (3) 1
           "2007" "2802"
           "0614" "0a0268693001"  // length 6, one literal of 6 bytes
           "6162"},
      {"gzip", 2,
       "50525043" "0000004b" "0000002f" + kEchoRequestPart +
           "1802"  // compress_type (3) 2
           "2007" "2802"
           "1f8b0800000000000203"            // gzip header, mtime 0
           "e362cac83460040083f84c7b06000000"  // deflate data, CRC-32 and length
           "6162"},
      {"zlib", 3,
       "50525043" "0000003f" "0000002f" + kEchoRequestPart +
           "1803"  // compress_type (3) 3
           "2007" "2802"
           "789c" "e362cac834600400" "0388010f"  // zlib header, deflate data, Adler-32
           "6162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcMeta meta;
    std::string body;
    Exchange(c.frame, &meta, &body);
    ASSERT_EQ(0, meta.response().error_code()) << meta.response().error_text();
    EXPECT_EQ(7, meta.correlation_id());
    EXPECT_EQ(c.compress_type, meta.compress_type());
    ASSERT_EQ(2, meta.attachment_size());
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ("ab", body.substr(body.size() - 2));
    std::string message;
    ASSERT_TRUE(test::LibraryDecompress(c.compress_type, body.substr(0, body.size() - 2), &message));
    test::EchoResponse response;
    ASSERT_TRUE(response.ParseFromString(message));
    EXPECT_EQ("hi", response.message());
  }
}

// The request checksummed over message and attachment: crc32c(0a0268693001 6162) = 0x3ed7921f, masked
// 0xc6c16887. Its answer carries a checksum over its own message and attachment:
// crc32c(0a026869 6162) = 0xbeb7ba16, masked 0x16b06847.
const std::string kChecksummedRequestMeta = kEchoRequestPart +
                                            "2007"          // correlation_id 7
                                            "2802"          // attachment_size 2
                                            "5801"          // checksum_type (11) 1
                                            "6204";         // checksum_value (12), 4 bytes follow
const char kChecksummedResponse[] =
    "50525043" "00000018" "00000012"
    "12020800" "2007" "2802"
    "5801" "620416b06847" "6801"  // checksum_type 1, checksum_value, checksum_with_attachment (13) true
    "0a026869"
    "6162";

TEST_F(ProtocolServerTest, ChecksummedRequestGetsAChecksummedResponse) {
  ASSERT_TRUE(conn_.SendAll(FromHex("50525043" "0000003f" "00000037" + kChecksummedRequestMeta +
                                    "c6c16887" "6801" "0a0268693001" "6162")));
  std::string frame;
  ASSERT_TRUE(conn_.ReadFrame(&frame));
  EXPECT_EQ(test::HexEncode(FromHex(kChecksummedResponse)), test::HexEncode(frame));
}

TEST_F(ProtocolServerTest, WrongChecksumGets1003AndTheHandlerNeverRuns) {
  struct Case {
    const char* name;
    std::string value_and_body;  // checksum_value, checksum_with_attachment, message, attachment
  };
  const Case cases[] = {
      {"value changed", "c6c16886" "6801" "0a0268693001" "6162"},
      {"message changed", "c6c16887" "6801" "0a0268693000" "6162"},
      {"attachment changed", "c6c16887" "6801" "0a0268693001" "6163"},
      {"attachment left out of a checksum that covers it", "c6c16887" "6800" "0a0268693001" "6162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcMeta meta;
    std::string body;
    Exchange("50525043" "0000003f" "00000037" + kChecksummedRequestMeta + c.value_and_body, &meta, &body);
    EXPECT_EQ(7, meta.correlation_id());
    EXPECT_EQ(EREQUEST, meta.response().error_code());
    EXPECT_EQ(0u, meta.response().error_text().find(
                      "Fail to parse request=quarn.tarn.rpc.test.EchoRequest, checksum mismatch: "
                      "ChecksumType=crc32c"))
        << meta.response().error_text();
    EXPECT_TRUE(body.empty());
  }
  EXPECT_EQ(0, service_.echo_calls.load());
}

TEST_F(ProtocolServerTest, FrameWithoutRequestOrResponseGets1001AndTheConnectionStaysUsable) {
  RpcMeta meta;
  std::string body;
  Exchange("50525043" "00000002" "00000002" "2009", &meta, &body);  // correlation_id 9, nothing else
  EXPECT_EQ(9, meta.correlation_id());
  EXPECT_EQ(ENOSERVICE, meta.response().error_code());
  ASSERT_TRUE(conn_.SendAll(FromHex(kGoldenRequest)));
  std::string frame;
  ASSERT_TRUE(conn_.ReadFrame(&frame));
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
