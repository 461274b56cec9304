// The native coordinator schemas pinned on the wire: the watch stream's messages byte for byte (what
// an index server built elsewhere must read and write), the two-byte tag of Compare.range_end, and the
// generated service's answer for a method that a server does not implement.
#include <gtest/gtest.h>

#include <string>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "service_rpc.pb.h"
#include "tarn_kv.pb.h"
#include "tarn_lock.pb.h"

namespace quarn {
namespace tarn {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Bytes(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return Hex(out);
}

TEST(TarnProtoTest, ServiceSchemaImportsTheKeyValueAndLockSchemas) {
  const google::protobuf::FileDescriptor* file = tarnrpcpb::WatchRequest::descriptor()->file();
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "tarn_kv.proto");
  EXPECT_EQ(file->dependency(1)->name(), "tarn_lock.proto");
}

TEST(TarnProtoTest, WatchStreamMessagesHaveFixedBytes) {
  tarnrpcpb::WatchKeyMessage del;
  del.set_type(tarnrpcpb::MESSAGE_DATA);
  del.set_event_type(tarnrpcpb::EVENT_DELETE);
  del.set_seq(7);
  del.set_key("a");
  del.set_pre_value("x");
  EXPECT_EQ(Bytes(del), "10 01 18 07 22 01 61 32 01 78");
  del.set_event_type(tarnrpcpb::EVENT_PUT);
  EXPECT_EQ(Bytes(del), "18 07 22 01 61 32 01 78");

  tarnrpcpb::WatchKeyMessageAck ack;
  ack.set_type(tarnrpcpb::MESSAGE_DATA);
  ack.set_seq(7);
  ack.set_key("a");
  ack.mutable_ack()->set_client_cookie("c");
  EXPECT_EQ(Bytes(ack), "10 07 1a 01 61 22 03 0a 01 63");

  tarnrpcpb::WatchKeyMessageAck empty_ack;
  empty_ack.mutable_ack();
  EXPECT_EQ(Bytes(empty_ack), "22 00");

  // A heartbeat reads the same whichever of the two messages carries it.
  tarnrpcpb::WatchKeyMessage heartbeat;
  heartbeat.set_type(tarnrpcpb::MESSAGE_HEARTBEAT);
  EXPECT_EQ(Bytes(heartbeat), "08 01");
  tarnrpcpb::WatchKeyMessageAck heartbeat_ack;
  heartbeat_ack.set_type(tarnrpcpb::MESSAGE_HEARTBEAT);
  EXPECT_EQ(Bytes(heartbeat_ack), "08 01");
}

TEST(TarnProtoTest, RequestsHaveFixedBytes) {
  tarnrpcpb::WatchKeyRequest watch;
  watch.set_key("k");
  watch.set_client_cookie("c");
  watch.set_shard_sn(3);
  watch.set_view_version(5);
  watch.set_retry_flag(true);
  EXPECT_EQ(Bytes(watch), "0a 01 6b 12 01 63 18 03 20 05 28 01");

  tarnrpcpb::NotifyKeyRequest notify;
  notify.set_key("k");
  notify.set_shard_sn(3);
  notify.set_type(tarnrpcpb::EVENT_PUT);
  notify.set_view_version(5);
  EXPECT_EQ(Bytes(notify), "0a 01 6b 18 03 28 05");

  tarnrpcpb::GetNotifyResultRequest poll;
  poll.set_key("k");
  poll.set_seq(9);
  poll.set_shard_sn(3);
  poll.set_view_version(5);
  EXPECT_EQ(Bytes(poll), "0a 01 6b 10 09 18 03 20 05");

  tarnrpcpb::Compare compare;
  compare.set_range_end("z");
  EXPECT_EQ(Bytes(compare), "82 04 01 7a");

  tarnrpcpb::Error error;
  error.set_code(-1);
  EXPECT_EQ(Bytes(error), "08 01");

  tarnrpcpb::LockRequest lock;
  lock.set_lease(7);
  EXPECT_EQ(Bytes(lock), "10 07");
}

// The lease block on the wire: defaults write nothing, int64 is a plain varint (ten bytes for -1),
// repeated bytes go one tag per element in list order (an empty one too), fields in number order.
TEST(TarnProtoTest, LeaseMessagesHaveFixedBytes) {
  EXPECT_EQ(Bytes(tarnrpcpb::LeaseLeasesRequest()), "");
  EXPECT_EQ(Bytes(tarnrpcpb::LeaseTimeToLiveResponse()), "");

  tarnrpcpb::LeaseGrantRequest grant;
  grant.set_ttl(5);
  EXPECT_EQ(Bytes(grant), "08 05");

  tarnrpcpb::LeaseRevokeRequest revoke;
  revoke.set_id(-1);
  EXPECT_EQ(Bytes(revoke), "08 ff ff ff ff ff ff ff ff ff 01");

  tarnrpcpb::LeaseTimeToLiveResponse alive;
  alive.add_keys("a");
  alive.add_keys("b");
  EXPECT_EQ(Bytes(alive), "2a 01 61 2a 01 62");
  alive.add_keys("");
  EXPECT_EQ(Bytes(alive), "2a 01 61 2a 01 62 2a 00");

  tarnrpcpb::LeaseGrantResponse granted;
  granted.mutable_header();
  EXPECT_EQ(Bytes(granted), "0a 00");
  granted.set_ttl(3);
  granted.set_id(2);
  EXPECT_EQ(Bytes(granted), "0a 00 10 02 18 03");

  // The same two bytes as the (string) error fail, as a (bytes) key they parse.
  EXPECT_FALSE(tarnrpcpb::LeaseGrantResponse().ParseFromString(std::string("\x22\x02\xff\xfe", 4)));
  EXPECT_TRUE(tarnrpcpb::LeaseTimeToLiveResponse().ParseFromString(std::string("\x2a\x02\xff\xfe", 4)));
}

TEST(TarnProtoTest, StringKeysMustBeUtf8WhileBytesValuesNeedNot) {
  tarnrpcpb::WatchKeyMessage message;
  message.set_value(std::string("\xff\xfe", 2));
  std::string wire;
  ASSERT_TRUE(message.SerializeToString(&wire));
  EXPECT_TRUE(tarnrpcpb::WatchKeyMessage().ParseFromString(wire));
  // The same two bytes as the (string) key: field 4, length 2.
  EXPECT_FALSE(tarnrpcpb::WatchKeyMessage().ParseFromString(std::string("\x22\x02\xff\xfe", 4)));
}

TEST(TarnProtoTest, BareWatchServiceAnswersNotImplemented) {
  class Bare : public tarnrpcpb::WatchService {};
  Bare bare;
  rpc::Server server;
  ASSERT_EQ(server.AddService(&bare, rpc::SERVER_DOESNT_OWN_SERVICE), 0);
  ASSERT_EQ(server.Start("127.0.0.1:0", nullptr), 0);
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(server.listen_address(), nullptr), 0);
  tarnrpcpb::WatchService_Stub stub(&channel);
  rpc::Controller cntl;
  tarnrpcpb::WatchKeyRequest request;
  tarnrpcpb::WatchKeyResponse response;
  stub.WatchKey(&cntl, &request, &response, nullptr);
  ASSERT_TRUE(cntl.Failed());
  EXPECT_NE(cntl.ErrorText().find("Method WatchKey() not implemented."), std::string::npos)
      << cntl.ErrorText();
  server.Stop();
  server.Join();
}

}  // namespace
}  // namespace tarn
}  // namespace quarn
