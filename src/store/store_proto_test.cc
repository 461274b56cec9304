// Golden bytes of the store schemas: the encodings the chunk master and chunk servers expect, the
// packed and unpacked forms a decoder must both accept, and the descriptor facts (method indexes,
// declaration order) that generated stubs and peers rely on.
#include <gtest/gtest.h>

#include <string>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "store_type.pb.h"

namespace {

// Pins the wire format of the store messages by comparing real encodings with literal bytes. Bytes
// builds a string from ints, zero bytes included, and Encode serializes a message and records a
// test failure if that is refused. The tests work in both directions: they set fields and compare
// the output, or parse handwritten bytes and read the fields back. A key is the field number times
// eight plus the wire type, so 0x12 is field 2, length-delimited.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns a string.
std::string Encode(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

TEST(StoreSchemaTest, GoldenEncodings) {
  store::ChunkAllocResponse alloc;
  // r holds its default 0 and leaves no bytes. The ids share one packed record of length 3: 01,
  // then 300 as AC 02 (300 = 2 * 128 + 44, and 44 with the continuation bit set is 0xAC).
  alloc.set_r(0);
  alloc.add_chunk_id(1);
  alloc.add_chunk_id(300);
  EXPECT_EQ(Encode(alloc), Bytes({0x12, 0x03, 0x01, 0xAC, 0x02}));

  store::AskChunkMasterResponse ask;
  ask.set_success(true);
  store::CDMapInfo* info = ask.add_cdmap_info();
  info->set_pool_id(3);
  info->set_cdmap_ver(7);
  EXPECT_EQ(Encode(ask), Bytes({0x08, 0x01, 0x12, 0x04, 0x08, 0x03, 0x10, 0x07}));

  store::ChunkInfo chunk;
  chunk.set_chunk_id(1);
  chunk.set_length(2);
  chunk.set_location_idx(3);
  EXPECT_EQ(Encode(chunk), Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03}));

  store::PoolProtectInfo scheme;
  // An element with nothing set still costs a key and a zero length, so the number of elements
  // survives the trip.
  scheme.add_protect_level();
  EXPECT_EQ(Encode(scheme), Bytes({0x12, 0x00}));

  store::PGChunkIDSentry sentry;
  sentry.set_pg_id(1);
  sentry.set_chunk_id_sentry(2);
  EXPECT_EQ(Encode(sentry), Bytes({0x08, 0x01, 0x18, 0x02}));

  store::ChunkIORequest io;
  // Calling mutable_lc is enough to mark the submessage present; 0x62 is 12 * 8 + 2, field 12 with
  // an empty body.
  io.mutable_lc();
  EXPECT_EQ(Encode(io), Bytes({0x62, 0x00}));
}

TEST(StoreSchemaTest, DefaultsEncodeToNothing) {
  const google::protobuf::Message* defaults[] = {
      &store::ChunkIORequest::default_instance(),      &store::ChunkIOResponse::default_instance(),
      &store::AskChunkMasterRequest::default_instance(), &store::AskChunkMasterResponse::default_instance(),
      &store::PoolListRequest::default_instance(),     &store::ClusterInfoRequest::default_instance(),
      &store::ChunkDistributionMapResponse::default_instance(), &store::ChunkInfo::default_instance(),
      &store::PoolCapacityRequest::default_instance(), &store::HeartbeatRequest::default_instance(),
  };
  for (const google::protobuf::Message* message : defaults) {
    EXPECT_EQ(Encode(*message), "") << message->GetTypeName();
  }
  // Empty input is a valid message: the enum reads as its zero value and the submessage stays
  // absent.
  store::ChunkIORequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.type(), store::START);
  EXPECT_FALSE(parsed.has_lc());
}

// Packed repeated scalars: the decoder takes the packed form, the unpacked form and a mix, appending.
TEST(StoreSchemaTest, PackedAndUnpackedFormsDecodeAlike) {
  // Each form carries 1 and 300 in field 2: one packed run under key 0x12, two single varints
  // under key 0x10, and a single 1 followed by a packed run that holds 300.
  const std::string forms[] = {
      Bytes({0x12, 0x03, 0x01, 0xAC, 0x02}),
      Bytes({0x10, 0x01, 0x10, 0xAC, 0x02}),
      Bytes({0x10, 0x01, 0x12, 0x02, 0xAC, 0x02}),
  };
  for (const std::string& form : forms) {
    store::ChunkAllocResponse alloc;
    ASSERT_TRUE(alloc.ParseFromString(form));
    ASSERT_EQ(alloc.chunk_id_size(), 2);
    EXPECT_EQ(alloc.chunk_id(0), 1u);
    EXPECT_EQ(alloc.chunk_id(1), 300u);
  }
  store::PoolCapacityRequest caps;
  // 5 comes alone under key 0x08, 6 in a packed run of one byte under key 0x0A.
  ASSERT_TRUE(caps.ParseFromString(Bytes({0x08, 0x05, 0x0A, 0x01, 0x06})));
  ASSERT_EQ(caps.pool_ids_size(), 2);
  EXPECT_EQ(caps.pool_ids(1), 6u);
}

TEST(StoreSchemaTest, SignedAndWideVarints) {
  store::ChunkDistributionMapResponse map;
  // A negative int32 is sign-extended to 64 bits before encoding, and 64 bits at seven per byte
  // need ten bytes.
  map.set_r(-1);
  const std::string encoded = Encode(map);
  EXPECT_EQ(encoded.size(), 11u);  // key + ten-byte varint
  store::ChunkDistributionMapResponse back;
  ASSERT_TRUE(back.ParseFromString(encoded));
  EXPECT_EQ(back.r(), -1);

  store::ProtectLevelInfo level;
  level.set_folding_size(-1);
  EXPECT_EQ(Encode(level).size(), 11u);

  store::ChunkMasterAgentRequest agent;
  agent.set_r(4294967295u);
  EXPECT_EQ(Encode(agent).size(), 6u);  // unsigned: five bytes of varint

  store::ChunkInfo chunk;
  chunk.set_chunk_id(UINT64_MAX);
  EXPECT_EQ(Encode(chunk).size(), 11u);

  store::ChunkDistributionMapResponse incremental;
  incremental.set_is_incremental(true);
  EXPECT_EQ(Encode(incremental), Bytes({0x18, 0x01}));
}

TEST(StoreSchemaTest, TwoByteKeysFromField16) {
  store::PGInfoCount pg;
  // 16 * 8 + 0 = 128 no longer fits in seven bits, so the key becomes 80 01; the last 01 is the
  // value.
  pg.set_rd_num_iops_16k_total(1);
  EXPECT_EQ(Encode(pg), Bytes({0x80, 0x01, 0x01}));
  store::DiskInfoCount disk;
  // The key 82 02 reads as 2 + 2 * 128 = 258 = 32 * 8 + 2: field 32, length-delimited, here with
  // an empty body.
  disk.mutable_streamfs_write();
  EXPECT_EQ(Encode(disk), Bytes({0x82, 0x02, 0x00}));
}

// Fields and enum numbers the schema does not declare survive a parse and a re-encoding.
TEST(StoreSchemaTest, UnknownFieldsAndEnumNumbersSurvive) {
  // HeartbeatRequest with fields 4 (varint 9) and 5 (length-delimited "x").
  const std::string heartbeat = Bytes({0x20, 0x09, 0x2A, 0x01, 'x'});
  store::HeartbeatRequest request;
  ASSERT_TRUE(request.ParseFromString(heartbeat));
  EXPECT_EQ(Encode(request), heartbeat);

  const std::string partition = Bytes({0x18, 0x07});  // DeletePartitionRequest field 3
  store::DeletePartitionRequest deletion;
  ASSERT_TRUE(deletion.ParseFromString(partition));
  EXPECT_EQ(Encode(deletion), partition);

  store::ChunkIORequest io;
  // Enums are open here: the undeclared 11 is kept in the field itself, so type() returns it and
  // code that switches on it must expect numbers outside the enum.
  ASSERT_TRUE(io.ParseFromString(Bytes({0x18, 0x0B})));
  EXPECT_EQ(static_cast<int>(io.type()), 11);
  EXPECT_FALSE(store::ChunkIORequestType_IsValid(io.type()));
  EXPECT_EQ(Encode(io), Bytes({0x18, 0x0B}));

  store::RegisterDiskRequest disk;
  ASSERT_TRUE(disk.ParseFromString(Bytes({0x40, 0x05})));
  EXPECT_EQ(static_cast<int>(disk.disk_type()), 5);
  EXPECT_FALSE(store::DiskType_IsValid(disk.disk_type()));
}

TEST(StoreSchemaTest, HostileBytesFailCleanly) {
  const std::string cases[] = {
      Bytes({0x22, 0x05, 0x0A}),               // cdmap length runs past the end
      Bytes({0x08}),                           // key without its value
      Bytes({0x22, 0x03, 0x12, 0x01, 0x1A}),   // nested pool truncated
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // varint too long
  };
  // In the third case the outer length is right (three bytes follow); the parse fails only inside
  // the nested message, whose single byte 1A is a key without its length.
  for (const std::string& bytes : cases) {
    store::ChunkDistributionMapResponse map;
    EXPECT_FALSE(map.ParseFromString(bytes));
  }
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the parse fails
  // although the lengths are right.
  store::ClusterInfoResponse cluster;  // wwn must be UTF-8
  EXPECT_FALSE(cluster.ParseFromString(Bytes({0x12, 0x02, 0xC3, 0x28})));
}

TEST(StoreSchemaTest, ErrorCodeDeclaresExactlyItsTable) {
  // The numbers are 0 and the two ends of each block (2016 to 2020, 2100 to 2113, 2200 to 2215);
  // the next line tries the neighbours just outside. Values inside a block are not checked.
  for (int n : {0, 2016, 2020, 2100, 2113, 2200, 2215}) EXPECT_TRUE(store::ErrorCode_IsValid(n)) << n;
  for (int n : {2015, 2021, 2099, 2114, 2199, 2216}) EXPECT_FALSE(store::ErrorCode_IsValid(n)) << n;
}

TEST(StoreSchemaTest, ServiceMethodIndexes) {
  const google::protobuf::ServiceDescriptor* master = store::ChunkMasterService::descriptor();
  // Indexes count from zero in declaration order, so a method inserted before another shifts it.
  // The count is asserted first because method(i) needs an index below it.
  ASSERT_EQ(master->method_count(), 15);
  EXPECT_EQ(master->full_name(), "store.ChunkMasterService");
  EXPECT_EQ(master->method(5)->name(), "DealChunkAllocRequest");
  EXPECT_EQ(master->method(7)->name(), "DealChunkDistributionMapRequest");
  EXPECT_EQ(master->method(10)->name(), "DealAskRequest");
  const google::protobuf::ServiceDescriptor* server = store::ChunkServerService::descriptor();
  ASSERT_EQ(server->method_count(), 11);
  EXPECT_EQ(server->method(0)->name(), "DealChunkIORequest");
  EXPECT_EQ(server->method(10)->name(), "DealCalcChkSumRequest");
  // Declaration order numbers the message types of each file.
  EXPECT_EQ(store::ChunkMasterInfoCountRequest::descriptor()->index(), 27);
  // The index is the zero-based place among the file's top-level messages: 33 means that 33 are
  // declared before this one.
  EXPECT_EQ(store::DataDeviceInfo::descriptor()->index(), 33);
  EXPECT_EQ(store::PoolChunkIDSentry::descriptor()->index(), 24);
}

TEST(StoreSchemaTest, MapFieldsKeepTheLastEntry) {
  // scrub_results entries for key 0 twice: {key 0, value {chunk_id 1}} then {key 0, value {chunk_id 2}}.
  const std::string bytes = Bytes({0x1A, 0x06, 0x08, 0x00, 0x12, 0x02, 0x08, 0x01,
                                   0x1A, 0x06, 0x08, 0x00, 0x12, 0x02, 0x08, 0x02});
  store::ScrubResultPushRequest push;
  // On the wire a map is a repeated field of key and value entries, so a key may legally come
  // twice; the second entry replaces the first and the size stays 1.
  ASSERT_TRUE(push.ParseFromString(bytes));
  ASSERT_EQ(push.scrub_results_size(), 1);
  EXPECT_EQ(push.scrub_results().at(0).chunk_id(), 2u);
}

}  // namespace
