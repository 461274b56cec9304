// Wire contract of the index servers' schema indexserverrpc.proto and of the console schema
// tarnconsole.proto.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexserverrpc.pb.h"
#include "kv/tessaron/proto/schema_testutil.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

using google::protobuf::FileDescriptor;
using testing::DeterministicWire;
using testing::Norm;
using testing::Unhex;
using testing::Wire;

// Pins the compiled schemas from two sides: descriptors, reached through the generated types, fix
// names, order and method signatures, while golden bytes fix field numbers and encodings. A rename
// shows up only in the first kind of check, because names do not travel in the binary format.
TEST(IndexServerSchema, FrameAndService) {
  const FileDescriptor* file = indexserverpb::Error::descriptor()->file();
  EXPECT_EQ(file->name(), "indexserverrpc.proto");
  EXPECT_EQ(file->package(), "indexserverpb");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_EQ(testing::MessageNames(file),
            (std::vector<std::string>{"Error", "ResponseHeader", "ShardSubQueueRequest", "ShardSubQueueResponse",
                                      "ShardStatusRequest", "ShardStatus", "ShardStatusResponse"}));
  // One more than the seven top-level names above: the map field shard_subqueue makes protobuf
  // generate a nested entry message, and the recursive count includes it.
  EXPECT_EQ(testing::CountMessageTypes(file), 8);
  EXPECT_EQ(testing::EnumValues(indexserverpb::ShardStatus_Status_descriptor()),
            (std::vector<std::string>{"UNDEFINED=0", "DOWN=1", "UP=2", "READY=3", "READ_ONLY_DB=4", "PRE_READY=5",
                                      "FINAL_LOAD_LOG=6", "CLOSING=7", "STOPPED=8"}));

  const auto* service = indexserverpb::ShardDiscoveryService::descriptor();
  EXPECT_EQ(service->full_name(), "indexserverpb.ShardDiscoveryService");
  // ASSERT rather than EXPECT, because method(0) and method(1) below must not be indexed when the
  // service has fewer methods.
  ASSERT_EQ(service->method_count(), 2);
  EXPECT_EQ(service->method(0)->full_name(), "indexserverpb.ShardDiscoveryService.GetShardSubqueueMap");
  EXPECT_EQ(service->method(0)->input_type()->name(), "ShardSubQueueRequest");
  EXPECT_EQ(service->method(1)->full_name(), "indexserverpb.ShardDiscoveryService.GetShardStatus");
  EXPECT_EQ(service->method(1)->output_type()->name(), "ShardStatusResponse");
  for (int i = 0; i < service->method_count(); ++i) {
    // The descriptor is copied into its proto form because has_options() there tells an absent
    // options block from one holding defaults.
    google::protobuf::MethodDescriptorProto proto;
    service->method(i)->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    EXPECT_FALSE(proto.client_streaming() || proto.server_streaming());
  }
  // The generated service's constructor is protected, so an empty subclass is needed to create
  // one. It overrides nothing, which leaves the generated default bodies to answer.
  struct Bare : indexserverpb::ShardDiscoveryService {};
  Bare bare;
  testing::ExpectEveryMethodUnimplemented(&bare);
}

TEST(IndexServerSchema, GoldenBytes) {
  indexserverpb::Error error;
  error.set_code(-1);
  // The code is zigzag-encoded (sint32): -1 maps to 1 and 1 maps to 2, so small negative codes
  // stay short. A plain int32 would spend ten bytes on -1.
  EXPECT_EQ(Wire(error), Norm("08 01"));
  error.set_code(1);
  EXPECT_EQ(Wire(error), Norm("08 02"));

  indexserverpb::ShardStatusRequest request;
  request.add_shard_id(1);
  request.add_shard_id(300);
  // Packed form: tag 0A, length 3, then the varints 01 and AC 02, where 0x2C + 2 * 128 = 300.
  EXPECT_EQ(Wire(request), Norm("0A 03 01 AC 02"));
  indexserverpb::ShardStatusRequest unpacked;
  // The same ids with a tag before each element. A parser must accept both forms, and serialising
  // again yields the packed one.
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("08 01 08 AC 02")));
  EXPECT_EQ(Wire(unpacked), Wire(request));
  EXPECT_EQ(indexserverpb::ShardStatusRequest().ByteSizeLong(), 0u);

  indexserverpb::ShardStatus status;
  // Status 9 lies past STOPPED=8. The enum is open, so an undeclared number is kept in the field
  // and written back instead of being dropped.
  ASSERT_TRUE(status.ParseFromString(Unhex("08 04 10 09")));
  EXPECT_EQ(status.status(), 9);
  EXPECT_EQ(Wire(status), Norm("08 04 10 09"));

  indexserverpb::ShardSubQueueResponse map;
  (*map.mutable_shard_subqueue())[0] = 0;
  // A map entry writes its key and value even when both are 0, unlike ordinary proto3 scalar
  // fields. Shard 0 on sub-queue 0 therefore still reaches the reader.
  EXPECT_EQ(Wire(map), Norm("12 04 08 00 10 00"));
  map.mutable_shard_subqueue()->clear();
  (*map.mutable_shard_subqueue())[5] = 1;
  (*map.mutable_shard_subqueue())[2] = 3;
  // Key 5 was inserted first, yet 2 comes out first: deterministic mode sorts map keys. Plain
  // Wire() promises no order once a map has more than one entry, so comparing its bytes here could
  // fail at random.
  EXPECT_EQ(DeterministicWire(map), Norm("12 04 08 02 10 03 12 04 08 05 10 01"));

  indexserverpb::ShardSubQueueResponse no_header;
  // Reading through an unset submessage returns its default instance, so an absent header reads as
  // code 0 without being created.
  EXPECT_EQ(no_header.header().err().code(), 0);
  EXPECT_EQ(no_header.header().view_version(), 0);

  indexserverpb::ResponseHeader bad;  // err.msg must be valid UTF-8
  // 0A 04 opens err and 12 02 opens a two-byte msg. C3 announces a continuation byte, but 28 is
  // not one, so the whole parse fails.
  EXPECT_FALSE(bad.ParseFromString(Unhex("0A 04 12 02 C3 28")));
}

TEST(ConsoleSchema, FrameServiceAndWords) {
  const FileDescriptor* file = console::CommandRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "tarnconsole.proto");
  EXPECT_EQ(file->package(), "console");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_TRUE(file->options().cc_generic_services());
  // Field number, name, label and type are compared as one string, so a change to one of them
  // breaks the match.
  EXPECT_EQ(testing::Fields(console::CommandRequest::descriptor()),
            (std::vector<std::string>{"1 command repeated string"}));
  EXPECT_EQ(testing::Fields(console::CommandResponse::descriptor()), (std::vector<std::string>{"1 result string"}));
  EXPECT_EQ(console::CommandService::descriptor()->method(0)->full_name(), "console.CommandService.DealCommand");
  EXPECT_EQ(console::CommandService::descriptor()->method_count(), 1);
  struct Bare : console::CommandService {};
  Bare bare;
  testing::ExpectEveryMethodUnimplemented(&bare);

  console::CommandRequest request;  // words with blanks and "=" travel unchanged
  request.add_command("gc");
  request.add_command("--level=2 x");
  console::CommandRequest read;
  ASSERT_TRUE(read.ParseFromString(request.SerializeAsString()));
  ASSERT_EQ(read.command_size(), 2);
  EXPECT_EQ(read.command(1), "--level=2 x");
  // Empty input is a valid message with no fields. ParseFromString clears the target first, so the
  // two words read above are gone.
  EXPECT_TRUE(read.ParseFromString(""));
  EXPECT_EQ(read.command_size(), 0);
  EXPECT_FALSE(read.ParseFromString(Unhex("0A 02 C3 28")));
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
