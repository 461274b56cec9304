// Wire contract of the slot servers' schema slotserverrpc.proto: frame, declaration order, services,
// golden bytes of the records the master sends and reads, and the generated service defaults.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/proto/schema_testutil.h"
#include "slotserverrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

using google::protobuf::FileDescriptor;
using testing::DeterministicWire;
using testing::EnumValues;
using testing::Hex;
using testing::MethodNames;
using testing::Norm;
using testing::Unhex;
using testing::Wire;

// Same role as the helper in the master's schema test. Both sit in unnamed namespaces, as does
// Bare, so the equal names do not clash when the two tests are linked together.
const FileDescriptor* File() { return slotserverpb::Error::descriptor()->file(); }

TEST(SlotServerSchema, FrameAndDeclarationOrder) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "slotserverrpc.proto");
  EXPECT_EQ(file->package(), "slotserverpb");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_TRUE(file->options().cc_generic_services());
  EXPECT_EQ(testing::MessageNames(file),
            (std::vector<std::string>{
                "Error", "ResponseHeader", "QueryServerConfigRequest", "QueryServerConfigResponse",
                "NewRegionRequest", "NewRegionResponse", "DeleteRegionRequest", "DeleteRegionResponse",
                "CreateSlotRegionRequest", "CreateSlotRegionResponse", "DeleteSlotRegionRequest",
                "DeleteSlotRegionResponse", "SlotSubQueueRequest", "SlotSubQueueResponse", "ReadRegionRequest",
                "ReadRegionResponse", "WriteRegionRequest", "WriteRegionResponse", "DiscardRequest",
                "DiscardResponse", "QueryRegionVersionRequest", "QueryRegionVersionResponse",
                "CreateRegionSnapshotPrepareRequest", "CreateRegionSnapshotPrepareResponse",
                "CreateRegionSnapshotCommitRequest", "CreateRegionSnapshotCommitResponse",
                "GetRegionsVersionCapacityRequest", "GetRegionsVersionCapacityResponse",
                "RollbackRegionsVersionRequest", "RollbackRegionsVersionResponse", "CompactRegionVersionRequest",
                "CompactRegionVersionResponse", "NewGcRequest", "NewGcResponse", "StartFullGcRequest",
                "StartFullGcResponse", "SetRegionVersionRequest", "SetRegionVersionResponse", "GetGcInfoRequest",
                "GcInfo", "GetGcInfoResponse", "GetPoolsCapacityInfoRequest", "PoolCapacityInfo",
                "GetPoolsCapacityInfoResponse", "ListPoolsInfoRequest", "PoolInfo", "ListPoolsInfoResponse",
                "GetClusterInfoRequest", "ClusterInfo", "GetClusterInfoResponse", "DiffRegionVersionRequest",
                "DiffRegionVersionResponse", "ReadRegionIndexRequest", "RegionIndex", "ReadRegionIndexResponse",
                "ReadRegionIndexLbaRequest", "ReadRegionIndexLbaResponse", "CopyRegionsVersionRequest",
                "CopyRegionsVersionResponse", "GetRegionsCapacityRequest", "GetRegionsCapacityResponse",
                "StartScanRegionChunkAmountRequest", "StartScanRegionChunkAmountResponse",
                "GetResultOfRegionChunkAmountRequest", "GetResultOfRegionChunkAmountResponse"}));
  // 65 counts top-level messages. The recursive count of 78 leaves 13 nested ones, among them the
  // entry type that protobuf generates for the map in SlotSubQueueResponse.
  EXPECT_EQ(file->message_type_count(), 65);
  EXPECT_EQ(testing::CountMessageTypes(file), 78);  // nested types and the map entry included

  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"CapacityStatus", "RollbackStatus", "GcLevel", "CopyStatus",
                                             "RegionCapacityType", "ScanRegionChunkAmountState"}));
  // The numbers line up with ReportGcTaskStatusRequest.JobLevel in the master's schema, from
  // normal = 0 to the normal bitmap level = 5. The schemas do not import each other, so nothing
  // but tests like these keeps the two lists in step.
  EXPECT_EQ(EnumValues(slotserverpb::GcLevel_descriptor()),
            (std::vector<std::string>{"kNormal=0", "kIdle=1", "kDeep=2", "kDelete=3", "kIdleBitmap=4",
                                      "kNormalBitmap=5"}));
  EXPECT_EQ(EnumValues(slotserverpb::GcInfo_GCStatus_descriptor()),
            (std::vector<std::string>{"kStatusQueueing=0", "kStatusScanning=1", "kStatusReplaying=2",
                                      "kStatusNotNeedGc=3", "kStatusDone=4", "kStatusError=5"}));
  EXPECT_EQ(EnumValues(slotserverpb::ScanRegionChunkAmountState_descriptor()),
            (std::vector<std::string>{"SCAN_STATE_NONE=0", "SCAN_STATE_ARRANGED=1", "SCAN_STATE_SCANNING=2",
                                      "SCAN_STATE_FINISHED=3", "SCAN_STATE_FAILED=4"}));
  // Values of a top-level enum live in the package's scope, not in the enum's, so a value name
  // must be unique across all top-level enums here. With the suffix, kFinish_Rollback can stand
  // beside kFinish_Capacity.
  EXPECT_EQ(EnumValues(slotserverpb::RollbackStatus_descriptor()),
            (std::vector<std::string>{"kInit_Rollback=0", "kError_Rollback=1", "kProcessing_Rollback=2",
                                      "kFinish_Rollback=3"}));
  EXPECT_FALSE(slotserverpb::CopyStatus_IsValid(4));
  // Misspelt names are wire and accessor names.
  EXPECT_NE(slotserverpb::RollbackRegionsVersionRequest::descriptor()->FindFieldByName("rollback_paremeters"),
            nullptr);
  EXPECT_NE(slotserverpb::GetRegionsVersionCapacityRequest::descriptor()->FindFieldByName("capacity_paremeters"),
            nullptr);
  EXPECT_NE(slotserverpb::ReadRegionIndexResponse::descriptor()->FindFieldByName("indexs"), nullptr);
  // The name is generated from the map field, slot_subqueue, by camel-casing it and appending
  // Entry.
  EXPECT_EQ(slotserverpb::SlotSubQueueResponse::descriptor()->nested_type(0)->name(), "SlotSubqueueEntry");
}

TEST(SlotServerSchema, ServicesHaveTheirMethodsInOrder) {
  // Names only; the pairing of methods with their records is checked by the loop below. The index
  // is the position used for dispatch: counting from QueryServerConfig at 0, GetRegionChunkAmount
  // is 25, the last.
  EXPECT_EQ(MethodNames(slotserverpb::RegionService::descriptor()),
            (std::vector<std::string>{
                "QueryServerConfig", "NewRegion", "DeleteRegion", "CreateSlotRegion", "DeleteSlotRegion",
                "SlotSubQueue", "ReadRegion", "WriteRegion", "Discard", "QueryRegionVersion", "SetRegionVersion",
                "CreateRegionSnapshotPrepare", "CreateRegionSnapshotCommit", "GetRegionsVersionCapacity",
                "RollbackRegionsVersion", "CompactRegionVersion", "GetPoolsCapacityInfo", "ListPoolsInfo",
                "GetClusterInfo", "ReadRegionIndex", "ReadRegionIndexLba", "CopyRegionsVersion",
                "DiffRegionVersion", "GetRegionsCapacity", "StartScanRegionChunkAmount", "GetRegionChunkAmount"}));
  EXPECT_EQ(MethodNames(slotserverpb::GcService::descriptor()),
            (std::vector<std::string>{"NewGc", "GetGcInfo", "StartFullGc"}));
  EXPECT_EQ(File()->service(0)->name(), "RegionService");
  EXPECT_EQ(File()->service(1)->name(), "GcService");
  // Every method's records are named after the method, but for method 25.
  const auto* region = slotserverpb::RegionService::descriptor();
  for (int i = 0; i < region->method_count(); ++i) {
    const auto* m = region->method(i);
    // GetRegionChunkAmount works on GetResultOfRegionChunkAmountRequest and its matching response,
    // so the naming rule would fail for it. Skipping by index also skips the header check for this
    // method.
    if (i == 25) continue;
    EXPECT_EQ(m->input_type()->name(), m->name() + "Request");
    EXPECT_EQ(m->output_type()->name(), m->name() + "Response");
    // field(0) is the first declared field, so in the methods checked here a response opens with
    // its header, and code can find the header by reflection without knowing the type.
    EXPECT_EQ(m->output_type()->field(0)->name(), "header");
  }
  EXPECT_EQ(region->method(25)->full_name(), "slotserverpb.RegionService.GetRegionChunkAmount");
}

// Needed because the constructors of generated services are protected; the derived type adds no
// overrides.
template <typename Service>
struct Bare : Service {};

TEST(SlotServerSchema, BaseServicesFailEveryMethodAndPrototypesFollowThePosition) {
  Bare<slotserverpb::RegionService> region;
  Bare<slotserverpb::GcService> gc;
  testing::ExpectEveryMethodUnimplemented(&region);
  testing::ExpectEveryMethodUnimplemented(&gc);

  const auto* method25 = slotserverpb::RegionService::descriptor()->method(25);
  // The addresses are compared, not the contents. Two empty messages of different types would
  // serialize alike, but the prototype must be the default instance of exactly this type, because
  // a server calls New() on it to get the request it parses into.
  EXPECT_EQ(&region.GetRequestPrototype(method25), &slotserverpb::GetResultOfRegionChunkAmountRequest::default_instance());
  EXPECT_EQ(&gc.GetRequestPrototype(slotserverpb::GcService::descriptor()->method(2)),
            &slotserverpb::StartFullGcRequest::default_instance());

  testing::FakeController cntl;
  testing::CountingClosure done;
  slotserverpb::GetResultOfRegionChunkAmountRequest request;
  slotserverpb::GetResultOfRegionChunkAmountResponse response;
  // Called on the object itself and not through CallMethod, so this covers the virtual method's
  // own default body.
  region.GetRegionChunkAmount(&cntl, &request, &response, &done);
  EXPECT_EQ(cntl.ErrorText(), "Method GetRegionChunkAmount() not implemented.");
}

TEST(SlotServerSchema, ReplyHeaderGoldenBytes) {
  slotserverpb::Error error;
  // Zigzag turns -13153 into 2 * 13153 - 1 = 26305, which is 1 * 16384 + 77 * 128 + 65 and is
  // written C1 CD 01.
  error.set_code(-13153);
  EXPECT_EQ(Wire(error), Norm("08 C1 CD 01"));
  slotserverpb::ResponseHeader header;
  *header.mutable_err() = error;
  EXPECT_EQ(Wire(header), Norm("0A 04 08 C1 CD 01"));
  // Clearing the submessage empties it but leaves it present, hence 0A 00; clear_err() below
  // removes it altogether. A header can therefore carry an err with code 0, and has_err() alone
  // does not mean that a call failed.
  header.mutable_err()->Clear();
  EXPECT_EQ(Wire(header), Norm("0A 00"));
  header.clear_err();
  header.set_view_version(7);
  EXPECT_EQ(Wire(header), Norm("10 07"));
}

TEST(SlotServerSchema, CreationAndDeletionGoldenBytes) {
  slotserverpb::CreateSlotRegionRequest create;  // as the master builds it
  create.set_slot_sn(3);
  auto* region = create.add_region_params();
  // region points into create, so later changes through it show up in the next encoding. The size
  // is 1 << 30: four empty groups of seven bits, then 1 << 2 = 04. The record takes 3 + 6 = 9
  // bytes, and 11 once initial_version adds its two.
  region->set_region_sn(1000);
  region->set_region_size(1073741824);
  EXPECT_EQ(Wire(create), Norm("08 03 12 09 08 e8 07 10 80 80 80 80 04"));
  region->set_initial_version(5);
  EXPECT_EQ(Wire(create), Norm("08 03 12 0b 08 e8 07 10 80 80 80 80 04 18 05"));

  slotserverpb::DeleteRegionRequest del;
  // Here region_sn is field 1 and slot_sn field 2, while the slot-wide request below has slot_sn
  // first. Both numbers are varints, so bytes sent under the wrong type would parse without error
  // and swap the two.
  del.set_region_sn(1000);
  del.set_slot_sn(3);
  del.set_pool_id(1);
  EXPECT_EQ(Wire(del), Norm("08 e8 07 10 03 18 01"));

  slotserverpb::DeleteSlotRegionRequest slot_del;
  slot_del.set_slot_sn(3);
  slot_del.add_region_sn(1);
  slot_del.add_region_sn(300);
  EXPECT_EQ(Wire(slot_del), Norm("08 03 12 03 01 ac 02"));
  slotserverpb::DeleteSlotRegionRequest unpacked;
  // The same numbers with one tag per element. Reading them and writing again yields the packed
  // form, so both encodings end in identical bytes.
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("08 03 10 01 10 ac 02")));
  EXPECT_EQ(Wire(unpacked), Wire(slot_del));

  slotserverpb::QueryServerConfigResponse config;
  // A message with nothing set is zero bytes long, header included, so an empty body is a valid
  // response to parse.
  EXPECT_EQ(Wire(config), "");
  // io_addr is a fixed32: four bytes, low byte first, even for a value as small as 1.
  config.set_io_addr(1);
  EXPECT_EQ(Wire(config), Norm("15 01 00 00 00"));

  slotserverpb::ReadRegionRequest read;
  read.set_sparse(true);
  EXPECT_EQ(Wire(read), Norm("30 01"));
}

TEST(SlotServerSchema, SubQueueMapIsDeterministicWhenAsked) {
  slotserverpb::SlotSubQueueResponse map;
  (*map.mutable_slot_subqueue())[2] = 7;
  (*map.mutable_slot_subqueue())[-1] = 1;
  // Map iteration order is not specified, so fixed bytes can be expected only from the
  // deterministic writer, which sorts by key. -1 therefore comes before 2 although it was inserted
  // later. As a negative varint the key takes ten bytes, which makes the entry 1 + 10 + 2 = 13 =
  // 0d long.
  EXPECT_EQ(DeterministicWire(map), Norm("12 0d 08 ff ff ff ff ff ff ff ff ff 01 10 01 12 04 08 02 10 07"));

  slotserverpb::SlotSubQueueResponse zero;  // both fields of an entry are written, 0 included
  (*zero.mutable_slot_subqueue())[5] = 0;
  EXPECT_EQ(Wire(zero), Norm("12 04 08 05 10 00"));

  slotserverpb::SlotSubQueueResponse read;  // a later entry wins; an entry without key lands on 0
  // The three entries are 2 to 7, 2 to 9, and one with value 4 and no key. The second overwrites
  // the first and the third takes key 0, which leaves two entries.
  ASSERT_TRUE(read.ParseFromString(Unhex("12 04 08 02 10 07 12 04 08 02 10 09 12 02 10 04")));
  EXPECT_EQ(read.slot_subqueue().size(), 2u);
  EXPECT_EQ(read.slot_subqueue().at(2), 9u);
  EXPECT_EQ(read.slot_subqueue().at(0), 4u);
}

TEST(SlotServerSchema, RollbackAndCopyGoldenBytes) {
  slotserverpb::RollbackRegionsVersionRequest rollback;
  rollback.set_slot_sn(3);
  // Two parameters in one request differ only in the region, 1000 as e8 07 and 1001 as e9 07. Each
  // becomes its own record of seven bytes, in the order of the calls.
  for (int64_t sn : {1000, 1001}) {
    auto* p = rollback.add_rollback_paremeters();
    p->set_region_sn(sn);
    p->set_rollback_version(5);
    p->set_new_version(9);
  }
  EXPECT_EQ(Wire(rollback), Norm("08 03 12 07 08 e8 07 10 05 18 09 12 07 08 e9 07 10 05 18 09"));

  // Declared 1, 2, 4, 3, 6, 7; written in number order.
  const auto* copy_desc = slotserverpb::CopyRegionsVersionRequest_CopyParameter::descriptor();
  // field(i) takes the declared position, not the number: position 2 holds number 4 and position 3
  // holds number 3. Code that walks the fields by index must ask for number() and not assume that
  // the two agree.
  EXPECT_EQ(copy_desc->field(2)->number(), 4);
  EXPECT_EQ(copy_desc->field(3)->number(), 3);
  EXPECT_EQ(copy_desc->FindFieldByNumber(5), nullptr);
  const std::string addr = "10.0.0.1:8000";
  slotserverpb::CopyRegionsVersionRequest_CopyParameter param;
  param.set_source_slot_sn(2);
  param.set_source_region_sn(500);
  param.set_source_slot_addr(addr);
  param.set_copy_version(7);
  param.set_region_sn(900);
  param.set_only_copy_index(true);
  // The address is 13 characters long, hence the length 0d, and its tag 22 comes after field 3
  // although it is declared before it. 500 is f4 03 and 900 is 84 07.
  EXPECT_EQ(Wire(param), Norm("08 02 10 f4 03 18 07 22 0d") + " " + Hex(addr) + " " + Norm("30 84 07 38 01"));

  slotserverpb::CopyRegionsVersionRequest copy;  // as the master builds it: only_copy_index never set
  copy.set_slot_sn(4);
  // Going back to false gives the same bytes as never having set the field, so 38 01 disappears.
  // The record shrinks to 25 = 19 bytes, and the request is 2 + 2 + 25 = 29 bytes long.
  param.set_only_copy_index(false);
  *copy.add_copy_paremeters() = param;
  EXPECT_EQ(copy.ByteSizeLong(), 29u);
  EXPECT_EQ(Wire(copy), Norm("08 04 12 19 08 02 10 f4 03 18 07 22 0d") + " " + Hex(addr) + " " + Norm("30 84 07"));

  // An undeclared field 5 is kept and written after the named fields.
  slotserverpb::CopyRegionsVersionRequest_CopyParameter with5;
  // The unknown field comes first in the input and is written last, so parsing and writing again
  // need not reproduce the original byte order. Comparing raw bytes is no test for equal messages
  // here.
  ASSERT_TRUE(with5.ParseFromString(Unhex("28 01 08 02")));
  EXPECT_EQ(with5.source_slot_sn(), 2);
  EXPECT_EQ(Wire(with5), Norm("08 02 28 01"));

  slotserverpb::RollbackRegionsVersionResponse_RollbackResult result;
  ASSERT_TRUE(result.ParseFromString(Unhex("08 03 10 e8 07 18 07")));
  // The undeclared status 7 survives parsing as a plain number. Code that reads results has to
  // check IsValid or handle a default case.
  EXPECT_EQ(result.status(), 7);
  EXPECT_FALSE(slotserverpb::RollbackStatus_IsValid(result.status()));
}

TEST(SlotServerSchema, CapacityScanAndIndexGoldenBytes) {
  slotserverpb::GetRegionsCapacityRequest capacity;
  capacity.set_slot_sn(3);
  capacity.add_region_sns(5);
  capacity.add_region_sns(6);
  // Field 4 follows field 2 directly in the output; a field left at its default simply leaves a
  // gap in the numbers.
  capacity.set_capacity_type(slotserverpb::kValidCapacity);
  EXPECT_EQ(Wire(capacity), Norm("08 03 12 02 05 06 20 01"));

  slotserverpb::StartScanRegionChunkAmountRequest scan;
  // 256000 = 15 * 16384 + 80 * 128 + 0, so the groups are 0, 80 and 15, written 80 D0 0F.
  scan.set_region_chunk_limit(256000);
  EXPECT_EQ(Wire(scan), Norm("08 80 D0 0F"));

  slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult result;
  result.set_slot_sn(3);
  result.set_region_sn(9);
  result.set_capacity(4096);
  result.set_status(slotserverpb::kFinish_Capacity);
  EXPECT_EQ(Wire(result), Norm("08 03 10 09 18 80 20 20 03"));

  slotserverpb::CompactRegionVersionRequest compact;  // region_sn first here ...
  // The values match those of the index read below, region 5 and slot 2, and still the bytes
  // differ. Since both fields are varints, mixing up the two layouts would go unnoticed by the
  // parser.
  compact.set_region_sn(5);
  compact.set_slot_sn(2);
  EXPECT_EQ(Wire(compact), Norm("08 05 10 02"));
  slotserverpb::ReadRegionIndexRequest index_read;  // ... slot_sn first here
  index_read.set_slot_sn(2);
  index_read.set_region_sn(5);
  EXPECT_EQ(Wire(index_read), Norm("08 02 10 05"));

  slotserverpb::RegionIndex index;
  index.set_lba(7);
  index.set_version(3);
  // blank carries no data; its presence in the oneof is the message. The two bytes 1A 00 are all
  // that tells a blank entry from one with no block set.
  index.mutable_blank();
  EXPECT_EQ(Wire(index), Norm("08 07 10 03 1A 00"));
  index.mutable_chunk()->set_chunk_id(1);  // switching members drops blank
  EXPECT_EQ(index.block_case(), slotserverpb::RegionIndex::kChunk);
  EXPECT_FALSE(index.has_blank());
  // chunk_id is a fixed64, so it takes eight bytes after its tag whatever its value; crc32 below
  // is a fixed32 with four.
  EXPECT_EQ(Wire(index.chunk()), Norm("09 01 00 00 00 00 00 00 00"));
  slotserverpb::RegionIndex_Chunk crc;
  crc.set_crc32(1);
  EXPECT_EQ(Wire(crc), Norm("1D 01 00 00 00"));
  // ParseFromString clears the message first, so the chunk set above plays no part. Of the two
  // members in the input, the later one stays.
  ASSERT_TRUE(index.ParseFromString(Unhex("1A 00 2A 00")));  // blank, then repeated
  EXPECT_EQ(index.block_case(), slotserverpb::RegionIndex::kRepeated);

  slotserverpb::ReadRegionIndexLbaResponse lbas;
  lbas.add_lbas(1);
  lbas.add_lbas(300);
  EXPECT_EQ(Wire(lbas), Norm("12 03 01 AC 02"));
  slotserverpb::DiffRegionVersionResponse diff;
  diff.add_diff_offsets(4096);
  // 4096 = 32 * 128 is written 80 20 and 8192 = 64 * 128 is written 80 40, four payload bytes in
  // all.
  diff.add_diff_offsets(8192);
  EXPECT_EQ(Wire(diff), Norm("12 04 80 20 80 40"));

  for (const google::protobuf::Message* empty : std::vector<const google::protobuf::Message*>{
           &slotserverpb::ListPoolsInfoRequest::default_instance(),
           &slotserverpb::GetClusterInfoRequest::default_instance(),
           &slotserverpb::GetResultOfRegionChunkAmountRequest::default_instance()}) {
    // These requests serialize to nothing, so the method that is called carries all of their
    // meaning. Giving one of them a non-default value would add bytes, but these are the shared
    // default instances and must not be modified.
    EXPECT_EQ(empty->ByteSizeLong(), 0u);
  }
}

TEST(SlotServerSchema, InvalidUtf8FailsTheWholeParse) {
  const std::string bad = "\xFF\xFE";
  slotserverpb::CopyRegionsVersionRequest copy;  // inside a repeated record
  // The outer 12 04 wraps one copy record, whose field 4, the source address, holds the two bad
  // bytes. One malformed string deep inside fails the whole request, not just its record. FF and
  // FE never occur in UTF-8.
  EXPECT_FALSE(copy.ParseFromString(Unhex("12 04 22 02") + bad));
  slotserverpb::GetGcInfoResponse info;  // inside cur_info.error_message (field 24)
  // Field 24 needs a two-byte tag: 24 * 8 + 2 = 194, written C2 01. With the length byte and the
  // two bad bytes the record is 5 long.
  EXPECT_FALSE(info.ParseFromString(Unhex("12 05 C2 01 02") + bad));
  slotserverpb::GetClusterInfoResponse cluster;
  EXPECT_FALSE(cluster.ParseFromString(Unhex("12 04 0A 02") + bad));
  // The same framing with valid text parses, which pins the failure above on the encoding alone.
  EXPECT_TRUE(cluster.ParseFromString(Unhex("12 04 0A 02 41 42")));
  EXPECT_EQ(cluster.info().wwn(), "AB");
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
