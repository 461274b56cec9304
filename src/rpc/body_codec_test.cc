// Compressed and checksummed bodies end to end: a server refuses every broken or hostile body with
// 1003 without running the handler and keeps the connection; a client reads what a peer's server may
// answer (compressed, checksummed) and fails a call whose response does not check out.
#include "rpc/body_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "errno.pb.h"
#include "rpc/channel.h"
#include "rpc/checksum.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "rpc/test/rpc_testutil.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace internal {
namespace {

using test::EchoRequest;
using test::EchoResponse;

std::string Serialized(const google::protobuf::Message& message) { return message.SerializeAsString(); }

std::string Compressed(int type, const std::string& bytes) {
  std::string out;
  EXPECT_TRUE(test::LibraryCompress(type, bytes, &out));
  return out;
}

// The value is the raw byte string that goes into the meta, not a number or hex text. Tests
// lengthen or shorten it to make bad values.
std::string ChecksumOf(const std::string& bytes) {
  IOBuf buf;
  buf.append(bytes);
  return BodyChecksumValue(buf, nullptr);
}

// A body and the meta fields that describe it.
struct Body {
  int compress_type = 0;
  int content_type = 0;
  int checksum_type = 0;
  std::string checksum_value;
  std::string bytes;
};

// Zero fields are left unset, so a plain body gives the meta of a sender that uses none of these
// features. A checksum value is sent only together with a type.
void Describe(const Body& body, RpcMeta* meta) {
  if (body.compress_type != 0) meta->set_compress_type(body.compress_type);
  if (body.content_type != 0) meta->set_content_type(body.content_type);
  if (body.checksum_type != 0) {
    meta->set_checksum_type(body.checksum_type);
    meta->set_checksum_value(body.checksum_value);
  }
}

TEST(BodyCodecTest, ServerRefusesBrokenBodiesAndKeepsServing) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  // 1 << 20 is 1048576, the number that the error texts below must contain. It is large enough for
  // the small bodies and too small for the 4 MiB one.
  test::FlagGuard<uint64_t> limit(&FLAGS_max_body_size, 1 << 20);

  EchoRequest request;
  request.set_message("hello");
  const std::string plain = Serialized(request);
  const std::string snappy = Compressed(kCompressSnappy, plain);
  // A valid request whose message field is 4 MiB of zeros, in a few kilobytes of gzip.
  EchoRequest big;
  // 4 << 20 bytes decompress to four times the limit, while the compressed frame stays small. Only
  // a limit on the output can stop it.
  big.set_message(std::string(4 << 20, '\0'));
  const std::string bomb = Compressed(kCompressGzip, Serialized(big));
  // Failures found while opening the body carry this prefix. Unsupported types are reported
  // without it, which is why the last cases below leave it out.
  const std::string parse = "Fail to parse request=quarn.tarn.rpc.test.EchoRequest, ";
  struct Case {
    const char* name;
    Body body;
    std::string text;  // start of the error text
  };
  const Case cases[] = {
      {"gzip that is not gzip", {kCompressGzip, 0, 0, "", "garbage"}, parse + "corrupt compressed body"},
      {"snappy cut short", {kCompressSnappy, 0, 0, "", snappy.substr(0, snappy.size() - 3)},
       parse + "corrupt or truncated snappy body"},
      {"snappy claiming 4 GiB", {kCompressSnappy, 0, 0, "", std::string("\xff\xff\xff\xff\x0f\x00", 6)},
       parse + "decompressed body larger than max_body_size=1048576"},
      {"gzip bomb", {kCompressGzip, 0, 0, "", bomb},
       parse + "decompressed body larger than max_body_size=1048576"},
      {"empty checksum value", {0, 0, kChecksumCrc32c, "", plain}, parse + "checksum mismatch"},
      {"3-byte checksum value", {0, 0, kChecksumCrc32c, ChecksumOf(plain).substr(0, 3), plain},
       parse + "checksum mismatch"},
      {"5-byte checksum value", {0, 0, kChecksumCrc32c, ChecksumOf(plain) + "x", plain},
       parse + "checksum mismatch"},
      {"checksum over the message before compression",
       {kCompressSnappy, 0, kChecksumCrc32c, ChecksumOf(plain), snappy}, parse + "checksum mismatch"},
      {"checksum type 7", {0, 0, 7, ChecksumOf(plain), plain}, "Unsupported checksum_type=7"},
      {"content type 1", {0, 1, 0, "", plain}, "Unsupported content_type=1"},
      {"lz4", {kCompressLz4, 0, 0, "", plain}, "Unsupported compress_type=4"},
      {"negative compress type", {-1, 0, 0, "", plain}, "Unsupported compress_type=-1"},
  };
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server.listen_address()));
  // Each case gets its own correlation id, so a late or repeated reply to an earlier case would be
  // noticed.
  int64_t cid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcMeta meta;
    meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(++cid);
    Describe(c.body, &meta);
    ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, c.body.bytes)));
    std::string frame;
    ASSERT_TRUE(conn.ReadFrame(&frame));
    RpcMeta reply;
    std::string body;
    ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
    EXPECT_EQ(cid, reply.correlation_id());
    EXPECT_EQ(EREQUEST, reply.response().error_code());
    // Position 0 means that the text starts with the expected words; details after them, such as
    // the two checksum values, are left open.
    EXPECT_EQ(0u, reply.response().error_text().find(c.text)) << reply.response().error_text();
  }
  // The counter is read after all the refused cases, so a single body that slipped through to the
  // handler would show here.
  EXPECT_EQ(0, service.echo_calls.load());

  // The same connection still carries calls, compressed ones included.
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(++cid);
  meta.set_compress_type(kCompressSnappy);
  // This is the intact form of the body that was refused when cut short, so the compression itself
  // is known to be accepted.
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, snappy)));
  std::string frame;
  ASSERT_TRUE(conn.ReadFrame(&frame));
  RpcMeta reply;
  std::string body;
  ASSERT_TRUE(test::ParseRpcFrame(frame, &reply, &body));
  EXPECT_EQ(0, reply.response().error_code()) << reply.response().error_text();
  EXPECT_EQ(1, service.echo_calls.load());
}

TEST(BodyCodecTest, DecompressedRequestIsReleasedBeforeTheHandlerRuns) {
  test::EchoServiceImpl service;
  Server server;
  ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  EchoRequest request;
  request.set_message(std::string(100000, 'z'));
  RpcMeta meta;
  meta.mutable_request()->set_service_name("quarn.tarn.rpc.test.EchoService");
  // This method holds its call until ReleaseBlocked, which gives the test a moment when the
  // handler is certainly running.
  meta.mutable_request()->set_method_name("Blocked");
  meta.set_correlation_id(1);
  meta.set_compress_type(kCompressZlib);
  test::RawConn conn;
  ASSERT_TRUE(conn.Connect(server.listen_address()));
  ASSERT_TRUE(conn.SendAll(test::MakeRpcFrame(meta, Compressed(kCompressZlib, Serialized(request)))));
  ASSERT_TRUE(service.WaitBlockedEntered(1));
  // The wait above proves that the request was parsed and handed over. A zero now means that a
  // slow handler does not keep its decompressed bytes counted against the process.
  EXPECT_EQ(0u, DecompressedBytesInFlight());
  service.ReleaseBlocked();
  std::string frame;
  // The reply can arrive only after the release above; reading it first would wait for a handler
  // that is still held.
  ASSERT_TRUE(conn.ReadFrame(&frame));
}

TEST(BodyCodecTest, ClientReadsCompressedAndChecksummedResponses) {
  EchoResponse hello;
  hello.set_message("hello");
  const std::string plain = Serialized(hello);
  const std::string gzip = Compressed(kCompressGzip, plain);
  const std::string zlib = Compressed(kCompressZlib, plain);
  const std::string snappy = Compressed(kCompressSnappy, plain);
  struct Case {
    const char* name;
    Body body;
    // The faults that the server test expects as EREQUEST are ERESPONSE here, since it is the
    // answer that is bad and not the call.
    int code;
    const char* text;  // part of the error text
  };
  const Case cases[] = {
      {"gzip", {kCompressGzip, 0, 0, "", gzip}, 0, ""},
      {"snappy", {kCompressSnappy, 0, 0, "", snappy}, 0, ""},
      {"zlib with its checksum", {kCompressZlib, 0, kChecksumCrc32c, ChecksumOf(zlib), zlib}, 0, ""},
      {"plain with its checksum", {0, 0, kChecksumCrc32c, ChecksumOf(plain), plain}, 0, ""},
      {"wrong checksum", {0, 0, kChecksumCrc32c, ChecksumOf(plain + "x"), plain}, ERESPONSE,
       "checksum mismatch"},
      {"checksum over the message before compression",
       {kCompressZlib, 0, kChecksumCrc32c, ChecksumOf(plain), zlib}, ERESPONSE, "checksum mismatch"},
      {"gzip that is not gzip", {kCompressGzip, 0, 0, "", "garbage"}, ERESPONSE, "corrupt compressed body"},
      {"lz4", {kCompressLz4, 0, 0, "", plain}, ERESPONSE, "Unsupported compress_type=4"},
  };
  test::RawListener listener;
  ChannelOptions options;
  // Without retries each call sends one request, which matches the one frame that the answering
  // side reads per case.
  options.max_retry = 0;
  options.timeout_ms = 10000;
  Channel channel;
  ASSERT_EQ(0, channel.Init(endpoint2str(listener.endpoint()), &options));
  test::EchoService_Stub stub(&channel);
  std::unique_ptr<test::RawConn> conn;  // the channel's one connection, accepted at its first call
  // Plays the server: reads the call and answers with `body`.
  auto answer = [&](const Body& body) {
    // The connection is accepted once and kept for all cases. The later cases therefore also show
    // that a bad response fails its call and leaves the connection usable.
    if (!conn) conn = std::make_unique<test::RawConn>(listener.Accept());
    std::string frame;
    RpcMeta request_meta;
    std::string request_body;
    if (!conn->ReadFrame(&frame) || !test::ParseRpcFrame(frame, &request_meta, &request_body)) return false;
    RpcMeta meta;
    meta.mutable_response()->set_error_code(0);
    // The id is copied from the call, because the client uses it to match the response with the
    // waiting call.
    meta.set_correlation_id(request_meta.correlation_id());
    Describe(body, &meta);
    return conn->SendAll(test::MakeRpcFrame(meta, body.bytes));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller cntl;
    EchoResponse response;
    // With a null callback the call blocks until the response arrives, so it needs its own thread
    // while this one plays the server.
    std::thread caller([&] {
      EchoRequest request;
      request.set_message("hello");
      stub.Echo(&cntl, &request, &response, nullptr);
    });
    const bool answered = answer(c.body);
    // The join must come before the assertion: a failed ASSERT leaves the function, and destroying
    // a thread that was not joined ends the process.
    caller.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(c.code, cntl.ErrorCode()) << cntl.ErrorText();
    // An empty expected text is found at position 0 in every string, so the successful cases pass
    // this check too.
    EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text)) << cntl.ErrorText();
    if (c.code == 0) {
      EXPECT_EQ("hello", response.message());
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
