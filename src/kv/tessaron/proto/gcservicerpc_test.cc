// Wire contract of the GC servers' schema gcservicerpc.proto and of the slot-database records it
// imports (slotdbpb.proto).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gcservicerpc.pb.h"
#include "kv/tessaron/proto/schema_testutil.h"
#include "slotdbpb.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

using google::protobuf::FileDescriptor;
using testing::EnumValues;
using testing::Norm;
using testing::Unhex;
using testing::Wire;

// Compares the compiled descriptors with literal lists, so a renamed or reordered message or
// method, or a renumbered enum value, fails here.
TEST(GcServiceSchema, FrameDeclarationOrderAndService) {
  const FileDescriptor* file = gcservicepb::ResponseHeader::descriptor()->file();
  EXPECT_EQ(file->name(), "gcservicerpc.proto");
  EXPECT_EQ(file->package(), "gcservicepb");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "slotdbpb.proto");
  // This option makes protoc generate the GCService class that the end of this test derives from.
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_EQ(testing::MessageNames(file),
            (std::vector<std::string>{
                "ResponseHeader", "GCJobRequest", "GCJobResponse", "TimeMileStone", "JobStatusReport",
                "StreamTask", "SubmitGcInfo", "DataIndex", "ModifyDataIndex", "DeleteDataIndex", "FlushDb",
                "ChunkList", "ModifyChunkList", "UpdateDelchunkLegacy", "GetRegionBusyStatus", "FlushDataIndex",
                "FinishJob", "GcStreamResponse", "SlotRegionInfo", "StopGCTasksRequest", "StopGCTasksResponse",
                "ListGCJobsRequest", "GcTaskInfo", "ListGCJobsResponse", "StopAllGCTasksRequest",
                "StopAllGCTasksResponse"}));
  EXPECT_EQ(testing::CountMessageTypes(file), 26);
  EXPECT_EQ(EnumValues(gcservicepb::JobLevel_descriptor()),
            (std::vector<std::string>{"kJobLevelNormal=0", "kJobLevelIdle=1", "kJobLevelDeep=2",
                                      "kJobLevelDelete=3", "kJobLevelIdleBitmap=4", "kJobLevelNormalBitmap=5"}));
  EXPECT_EQ(EnumValues(gcservicepb::GcTaskInfo_Status_descriptor()),
            (std::vector<std::string>{"kStatusQueueing=0", "kStatusDoing=1", "kStatusDone=2", "kStatusError=3"}));
  EXPECT_EQ(EnumValues(gcservicepb::JobStatusReport_Status_descriptor()),
            (std::vector<std::string>{"kStatusQueueing=0", "kStatusScanning=1", "kStatusReplaying=2",
                                      "kStatusDone=3", "kStatusError=4"}));
  EXPECT_EQ(EnumValues(gcservicepb::ChunkList_Operation_descriptor()),
            (std::vector<std::string>{"kOperationOverwrite=0", "kOperationAppend=1", "kOperationDelete=2"}));
  EXPECT_EQ(gcservicepb::StreamTask::descriptor()->FindOneofByName("payload")->field_count(), 10);

  const auto* service = gcservicepb::GCService::descriptor();
  EXPECT_EQ(service->full_name(), "gcservicepb.GCService");
  EXPECT_EQ(testing::MethodNames(service),
            (std::vector<std::string>{"GCJob", "StopGCTasks", "ListGCJobs", "StopAllGCTasks"}));
  for (int i = 0; i < service->method_count(); ++i) {
    const bool streaming = i == 0;  // only GCJob, both ways
    EXPECT_EQ(service->method(i)->client_streaming(), streaming);
    EXPECT_EQ(service->method(i)->server_streaming(), streaming);
  }
  // Overrides nothing, so a call reaches the generated default implementation, which reports the
  // method as not implemented.
  struct Bare : gcservicepb::GCService {};
  Bare bare;
  testing::ExpectEveryMethodUnimplemented(&bare);
}

// Each field starts with a tag, the field number times 8 plus the wire type: 42 is field 8 with
// type 2, a length-delimited value. Changing a field's number or type changes these bytes.
TEST(GcServiceSchema, GoldenBytes) {
  gcservicepb::ResponseHeader header;
  // Zigzag coding (sint32) turns -1 into 1, so one byte is enough; a plain int32 would take ten.
  header.set_error_code(-1);
  EXPECT_EQ(Wire(header), Norm("08 01"));

  gcservicepb::GCJobRequest job;
  for (uint64_t id : {1, 2, 300}) job.add_slot_server_current_chunk_id(id);
  // Packed: one tag, then four bytes for three ids. 300 takes two of them, its low seven bits 2C
  // with the continuation bit set (AC), then 02 for 2 * 128.
  EXPECT_EQ(Wire(job), Norm("42 04 01 02 AC 02"));
  gcservicepb::GCJobRequest unpacked;
  // The same ids with a tag before each (40 is field 8 as a varint). A parser has to accept both
  // forms, and writing the message again gives the packed one.
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("40 01 40 02 40 AC 02")));
  EXPECT_EQ(Wire(unpacked), Wire(job));
  gcservicepb::GCJobRequest ip;
  // A fixed32 is written lowest byte first, so 0x0100007F appears as 7F 00 00 01 after the tag.
  ip.set_ip(0x0100007F);
  EXPECT_EQ(Wire(ip), Norm("0D 7F 00 00 01"));

  gcservicepb::ChunkList chunks;
  for (uint64_t id : {1, 2, 300}) chunks.add_chunk_id(id);
  EXPECT_EQ(Wire(chunks), Norm("1A 04 01 02 AC 02"));

  gcservicepb::FinishJob finish;  // slot_sn is field 2, pool_id field 3
  finish.set_slot_sn(5);
  finish.set_pool_id(1);
  EXPECT_EQ(Wire(finish), Norm("10 05 18 01"));

  gcservicepb::DataIndex entry;  // a present but empty block is kept
  entry.mutable_block();
  EXPECT_EQ(Wire(entry), Norm("1A 00"));
  gcservicepb::DataIndex read;
  // Message fields track presence, so a block of length zero is told apart from one that was not
  // sent, such as old_block.
  ASSERT_TRUE(read.ParseFromString(Unhex("1A 00")));
  EXPECT_TRUE(read.has_block());
  EXPECT_FALSE(read.has_old_block());

  gcservicepb::UpdateDelchunkLegacy legacy;  // a negative id takes ten bytes inside the packed list
  // Extended to 64 bits, -1 makes nine groups of seven set bits and one last bit: nine FF bytes,
  // then 01.
  legacy.add_chunk_list(-1);
  EXPECT_EQ(Wire(legacy), Norm("2A 0A FF FF FF FF FF FF FF FF FF 01"));

  EXPECT_EQ(gcservicepb::ListGCJobsRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(gcservicepb::StopAllGCTasksRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(gcservicepb::TimeMileStone().ByteSizeLong(), 0u);
  gcservicepb::StreamTask empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.payload_case(), gcservicepb::StreamTask::PAYLOAD_NOT_SET);
}

TEST(GcServiceSchema, StreamTaskKeepsTheLastPayload) {
  gcservicepb::StreamTask task;  // modify_data_index, then flush_db
  // 0A is field 1 and 52 is field 10, both members of the payload oneof. Parsing the second drops
  // the first, so only the flush_db with pool_id 2 is left.
  ASSERT_TRUE(task.ParseFromString(Unhex("0A 02 10 01 52 02 10 02")));
  EXPECT_EQ(task.payload_case(), gcservicepb::StreamTask::kFlushDb);
  EXPECT_EQ(task.flush_db().pool_id(), 2);

  // Two modify_data_index fields merge: entries of both, later scalars win.
  ASSERT_TRUE(task.ParseFromString(Unhex("0A 06 10 01 2A 02 08 01  0A 06 18 09 2A 02 08 02")));
  EXPECT_EQ(task.payload_case(), gcservicepb::StreamTask::kModifyDataIndex);
  // ParseFromString cleared the earlier flush_db first. Only the first piece carries pool_id and
  // only the second slot_sn, so both survive the merge, and the entries join in wire order: lba 1,
  // then lba 2.
  EXPECT_EQ(task.modify_data_index().pool_id(), 1);
  EXPECT_EQ(task.modify_data_index().slot_sn(), 9);
  ASSERT_EQ(task.modify_data_index().data_index_size(), 2);
  EXPECT_EQ(task.modify_data_index().data_index(1).lba(), 2u);

  gcservicepb::JobStatusReport report;
  // Field 4 holds 7, past the last declared status, 4. Proto3 enums are open: the number is kept
  // and written back, so code that switches on the status can meet undeclared values.
  ASSERT_TRUE(report.ParseFromString(Unhex("20 07")));
  EXPECT_EQ(Wire(report), Norm("20 07"));
  EXPECT_FALSE(gcservicepb::JobStatusReport_Status_IsValid(7));
}

TEST(GcServiceSchema, InvalidUtf8BitmapFailsTheFinishJobAndItsTask) {
  // An overlong encoding of a slash, which UTF-8 forbids. Proto3 checks string fields while
  // parsing and rejects the message.
  const std::string bad = "\xC0\xAF";
  gcservicepb::FinishJob finish;
  EXPECT_FALSE(finish.ParseFromString(Unhex("42 02") + bad));
  gcservicepb::StreamTask task;
  // 32 04 wraps the same four bytes as field 6 of the task, so the failure inside fails the outer
  // parse too.
  EXPECT_FALSE(task.ParseFromString(Unhex("32 04 42 02") + bad));
}

TEST(SlotDbSchema, FrameAndRecords) {
  const FileDescriptor* file = slotdbpb::RegionBlock::descriptor()->file();
  EXPECT_EQ(file->name(), "slotdbpb.proto");
  EXPECT_EQ(file->package(), "slotdbpb");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  EXPECT_EQ(testing::MessageNames(file),
            (std::vector<std::string>{"RegionMeta", "ChunkList", "CheckPointVersion", "CheckPoint", "GcCheckInfo",
                                      "RegionBlock", "BaseLba"}));
  // More than the seven names above, because nested types such as RegionBlock.Chunk count as well.
  EXPECT_EQ(testing::CountMessageTypes(file), 12);
  EXPECT_EQ(EnumValues(slotdbpb::RegionBlock_Chunk_Source_descriptor()),
            (std::vector<std::string>{"REGION=0", "GC=1", "ROLLBACK=2", "COPY=3"}));
  // Registering the GC schema registers its import: the types are found by the full name it uses.
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("slotdbpb.RegionBlock"),
            nullptr);
}

TEST(SlotDbSchema, GoldenBytes) {
  slotdbpb::RegionMeta meta;
  // Selects the oneof member without filling it; the zero-length field on the wire is what
  // preserves that choice.
  meta.mutable_creation();
  EXPECT_EQ(Wire(meta), Norm("3A 00"));
  slotdbpb::RegionMeta read_meta;
  ASSERT_TRUE(read_meta.ParseFromString(Unhex("3A 00")));
  EXPECT_EQ(read_meta.state_case(), slotdbpb::RegionMeta::kCreation);

  slotdbpb::RegionBlock block;
  EXPECT_EQ(block.ByteSizeLong(), 0u);
  block.mutable_blank();
  EXPECT_EQ(Wire(block), Norm("0A 00"));
  // Parsing resets the block, field 1 selects blank, and field 3 then replaces it with chunk.
  ASSERT_TRUE(block.ParseFromString(Unhex("0A 00 1A 00")));  // blank, then chunk
  EXPECT_EQ(block.block_case(), slotdbpb::RegionBlock::kChunk);

  slotdbpb::ChunkList chunks;
  chunks.add_chunk_id(1);
  chunks.add_chunk_id(2);
  // These ids are fixed 64-bit values: length 10 hex is 16 bytes, two ids of eight bytes each,
  // lowest byte first. gcservicepb.ChunkList writes varints in field 3, so the two messages are
  // not interchangeable on the wire.
  EXPECT_EQ(Wire(chunks), Norm("0A 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"));
  slotdbpb::ChunkList unpacked;
  // Tag 09 is field 1 as a single 64-bit value, the unpacked form of the same list.
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("09 01 00 00 00 00 00 00 00 09 02 00 00 00 00 00 00 00")));
  EXPECT_EQ(Wire(unpacked), Wire(chunks));

  slotdbpb::RegionBlock_Chunk chunk;
  // 7 lies beyond COPY=3, yet it is stored and written back unchanged, like the unknown job
  // status.
  ASSERT_TRUE(chunk.ParseFromString(Unhex("20 07")));
  EXPECT_EQ(chunk.source(), 7);
  EXPECT_EQ(Wire(chunk), Norm("20 07"));
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
