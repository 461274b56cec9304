// Golden bytes of the stream file-system schemas: the encodings the file-system masters and metadata
// servers expect, the packed and unpacked list forms, field-number gaps, unknown fields, and the
// descriptor facts (message and method order) that stubs and peers rely on.
#include <gtest/gtest.h>
#include <google/protobuf/stubs/callback.h>

#include <string>

#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "rpc/controller.h"
#include "streamfs_type.pb.h"

namespace {

// Takes ints so that bytes above 0x7F, such as 0xAC, can be listed without a narrowing error; the
// cast turns each into one char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A failed serialization is recorded against the running test but does not end it; the caller
// still gets whatever was written.
std::string Encode(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

TEST(StreamfsSchemaTest, HeartbeatListIsPackedAndEitherFormParses) {
  streamfs::ClientHeartbeatRequest heartbeat;
  heartbeat.set_client_id(7);
  heartbeat.add_fsid_list(1);
  heartbeat.add_fsid_list(300);
  // 0x12 is field 2 in its packed form, followed by a length of 3: one byte for 1 and two for 300.
  // The varint holds the low seven bits first, 0x2C with the continuation bit making 0xAC, then
  // 0x02 for 2 * 128.
  EXPECT_EQ(Encode(heartbeat), Bytes({0x08, 0x07, 0x12, 0x03, 0x01, 0xAC, 0x02}));
  streamfs::ClientHeartbeatRequest unpacked;
  // Here field 2 comes unpacked, as tag 0x10 before each element. It parses to the same list, and
  // encoding it again gives the packed form.
  ASSERT_TRUE(unpacked.ParseFromString(Bytes({0x08, 0x07, 0x10, 0x01, 0x10, 0xAC, 0x02})));
  EXPECT_EQ(Encode(unpacked), Encode(heartbeat));
  EXPECT_EQ(Encode(streamfs::ClientHeartbeatRequest()), "");
}

TEST(StreamfsSchemaTest, ResultsAndGrants) {
  streamfs::GetFsMapResponse map;
  map.set_r(-1);
  const std::string encoded = Encode(map);
  // A negative value is sign-extended to 64 bits and takes ten varint bytes; with the tag that
  // makes eleven.
  ASSERT_EQ(encoded.size(), 11u);
  EXPECT_EQ(encoded[0], 0x08);
  streamfs::GetFsMapResponse back;
  ASSERT_TRUE(back.ParseFromString(encoded));
  EXPECT_EQ(back.r(), -1);
  EXPECT_FALSE(back.has_fsmap_info());

  streamfs::ApplyClientIDResponse grant;
  // Field 1 is absent, so the result code reads as 0, that is, success.
  ASSERT_TRUE(grant.ParseFromString(Bytes({0x10, 0x0A, 0x18, 0x03})));
  EXPECT_EQ(grant.r(), 0);
  EXPECT_EQ(grant.lease_length(), 10u);
  EXPECT_EQ(grant.client_id(), 3u);
  // Parsing clears the message first, so nothing of the previous grant remains. Nine 0xFF bytes
  // and 0x01 are 64 one bits, which is -1.
  ASSERT_TRUE(grant.ParseFromString(
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0x0A, 0x18, 0x03})));
  EXPECT_EQ(grant.r(), -1);

  streamfs::FsMapInfo info;
  info.set_is_invalid(true);
  EXPECT_EQ(Encode(info), Bytes({0x38, 0x01}));
}

TEST(StreamfsSchemaTest, FieldNumbersOfLikeRecordsDiffer) {
  streamfs::ShardRangeInFsMap in_map;
  in_map.set_version(1);
  in_map.set_mds_id(2);
  // Tag 0x18 is field 3: the version in this record, but the mds id in the next one. Bytes of one
  // parsed as the other would not fail, they would put the version where the mds id belongs.
  EXPECT_EQ(Encode(in_map), Bytes({0x18, 0x01, 0x20, 0x02}));
  streamfs::ShardRangeInfo full;
  full.set_mds_id(2);
  full.set_version(1);
  EXPECT_EQ(Encode(full), Bytes({0x18, 0x02, 0x30, 0x01}));

  streamfs::CloseFileRequest close;
  close.set_mode(streamfs::MODE_RW);
  EXPECT_EQ(Encode(close), Bytes({0x20, 0x01}));
  close.set_mode(streamfs::MODE_RO);
  // MODE_RO is 0, the default, and a default is not written; a reader cannot tell it from a mode
  // that was never set.
  EXPECT_EQ(Encode(close), "");
  streamfs::QueryPathResponse query;
  query.set_type(streamfs::DIR);
  EXPECT_EQ(Encode(query), Bytes({0x20, 0x01}));

  // An inode-routed header writes its shard version without the type (0).
  streamfs::MetaOPCommon header;
  header.mutable_shard_ver()->set_ver(5);
  EXPECT_EQ(Encode(header), Bytes({0x32, 0x02, 0x10, 0x05}));
  header.mutable_shard_ver()->set_type(streamfs::NAME_SHARD_VERSION);
  // The type adds two bytes inside the nested message, so its length prefix grows from 2 to 4. It
  // comes before the version because fields are written in number order.
  EXPECT_EQ(Encode(header), Bytes({0x32, 0x04, 0x08, 0x01, 0x10, 0x05}));
}

TEST(StreamfsSchemaTest, UnknownFieldsAndOpenEnumsSurvive) {
  const std::string mds = Bytes({0x20, 0x09, 0x28, 0x02});  // field 4 (undeclared), mds_id 2
  streamfs::MdsInfo info;
  ASSERT_TRUE(info.ParseFromString(mds));
  EXPECT_EQ(info.mds_id(), 2u);
  EXPECT_EQ(Encode(info), Bytes({0x28, 0x02, 0x20, 0x09}));  // the unknown field is kept, written last

  streamfs::StoreShardInfo shard;
  // 7 is no declared shard type, yet it is kept as a number instead of being dropped, so code that
  // switches on the type must expect undeclared values.
  ASSERT_TRUE(shard.ParseFromString(Bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(shard.shard_type()), 7);
  EXPECT_FALSE(streamfs::ShardType_IsValid(shard.shard_type()));
  for (int n : {0, 1}) EXPECT_TRUE(streamfs::FSMetaType_IsValid(n) && streamfs::VersionType_IsValid(n));
  EXPECT_TRUE(streamfs::INodeOpenMode_IsValid(2));
  EXPECT_FALSE(streamfs::INodeOpenMode_IsValid(3));

  // A response without its common part reads as success.
  streamfs::OpenInodeResponse open;
  // Empty input is a valid message with every field unset. Reading through an absent submessage
  // gives its default instance, so no presence check is needed before r().
  ASSERT_TRUE(open.ParseFromString(""));
  EXPECT_EQ(open.metainfo().r(), 0);
  EXPECT_EQ(open.inode_info().i_no(), 0u);
}

TEST(StreamfsSchemaTest, HostileBytesFailCleanly) {
  // A map whose second name shard's start is not UTF-8.
  streamfs::FsMapInfo map;
  map.add_shardrange_list()->set_start("/fs");
  std::string bytes = Encode(map);
  // Concatenated bytes parse as one message, so this adds a second entry to the repeated field 8.
  // In its start, 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  bytes += Bytes({0x42, 0x04, 0x0A, 0x02, 0xC3, 0x28});
  EXPECT_FALSE(map.ParseFromString(bytes));
  // In turn: a length of 5 with one byte behind it, a tag without its value, and a varint of
  // eleven bytes where ten is the limit.
  for (const std::string& broken : {Bytes({0x42, 0x05, 0x0A}), Bytes({0x08}),
                                    Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})}) {
    streamfs::FsMapInfo parsed;
    EXPECT_FALSE(parsed.ParseFromString(broken));
  }
}

TEST(StreamfsSchemaTest, DeclarationAndMethodOrder) {
  EXPECT_EQ(streamfs::ClientidInfo::descriptor()->file()->message_type_count(), 21);
  EXPECT_EQ(streamfs::ClientidInfo::descriptor()->file()->enum_type_count(), 2);
  EXPECT_EQ(streamfs::ApplyClientIDRequest::descriptor()->file()->message_type_count(), 7);
  EXPECT_EQ(streamfs::ShardVersion::descriptor()->file()->message_type_count(), 31);
  // Indexes count from 0, so 20 is the 21st message of its file and 30 the 31st. A message
  // inserted before one of these shifts its index.
  EXPECT_EQ(streamfs::StoreShardInfo::descriptor()->index(), 20);
  EXPECT_EQ(streamfs::OpenInodeResponse::descriptor()->index(), 30);
  EXPECT_EQ(streamfs::MetaCommonReponseInfo::descriptor()->index(), 5);

  const google::protobuf::ServiceDescriptor* master = streamfs::ClientToFsMasterService::descriptor();
  ASSERT_EQ(master->method_count(), 4);
  EXPECT_EQ(master->method(2)->name(), "DealGetFSMapRequest");
  EXPECT_EQ(master->method(2)->input_type(), streamfs::GetFsMapRequest::descriptor());
  const google::protobuf::ServiceDescriptor* mds = streamfs::ClientToMdsMetaService::descriptor();
  ASSERT_EQ(mds->method_count(), 12);
  EXPECT_EQ(mds->method(0)->name(), "DealCreateDirRequest");
  EXPECT_EQ(mds->method(8)->name(), "DealListRequest");
  EXPECT_EQ(mds->method(11)->name(), "DealOpenInodeRequest");
}

// The generated base with nothing overridden, as a server that implements nothing.
class BareMasterService : public streamfs::ClientToFsMasterService {};

TEST(StreamfsSchemaTest, BareServiceFailsEveryCallAsNotImplemented) {
  BareMasterService service;
  quarn::tarn::rpc::Controller cntl;
  streamfs::GetFsMapRequest request;
  streamfs::GetFsMapResponse response;
  int ran = 0;
  // A permanent callback does not delete itself when run, so the unique_ptr must own it; a
  // one-shot callback would be freed twice here. The + turns the lambda into the plain function
  // pointer that the template expects.
  std::unique_ptr<google::protobuf::Closure> done(
      google::protobuf::NewPermanentCallback(+[](int* count) { ++*count; }, &ran));
  // The generated base marks the controller failed and runs the closure before it returns, so the
  // checks below need no waiting.
  service.DealGetFSMapRequest(&cntl, &request, &response, done.get());
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorText(), "Method DealGetFSMapRequest() not implemented.");
  EXPECT_EQ(ran, 1);
}

}  // namespace
