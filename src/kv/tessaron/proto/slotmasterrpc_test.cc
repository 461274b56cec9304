// Wire contract of the master's schema slotmasterrpc.proto: the file frame, the seven services with
// their methods in order, the message and enum inventory, golden bytes of the records peers and the
// coordinator hold, the generated "not implemented" default, unknown fields and UTF-8 checking.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/proto/schema_testutil.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace proto {
namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testing::EnumValues;
using testing::ExpectEveryMethodUnimplemented;
using testing::Fields;
using testing::Hex;
using testing::Norm;
using testing::Unhex;
using testing::Wire;

// Any message of the schema would lead to the same FileDescriptor; Host is just the way in. The
// descriptor belongs to protobuf's generated pool and lives as long as the program, so callers
// keep the raw pointer and must not delete it.
const FileDescriptor* File() { return slotmasterpb::Host::descriptor()->file(); }

// The generic service option matters beyond this test: it makes protoc generate the Service and
// Stub classes that the last two tests derive from and call, so without it this file would not
// compile.
TEST(SlotMasterSchema, FileFrame) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "slotmasterrpc.proto");
  EXPECT_EQ(file->package(), "slotmasterpb");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_TRUE(file->options().cc_generic_services());
  // No other file option is set.
  google::protobuf::FileOptions only_generic;
  // Comparing serialized options catches options that nobody listed here. An extra option such as
  // a Java package would add bytes to the file's side, and the two strings would differ, while
  // checks on single accessors would still pass.
  only_generic.set_cc_generic_services(true);
  EXPECT_EQ(file->options().SerializeAsString(), only_generic.SerializeAsString());

  std::vector<std::string> services;
  // The index runs in declaration order, so moving a service within the schema fails the
  // comparison just as renaming one does.
  for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
  EXPECT_EQ(services, (std::vector<std::string>{"QZClusterService", "RegisterService", "DiscoveryService",
                                                "RegionService", "GCServerService", "GCServerDiscovery",
                                                "GCService"}));
}

// "Method Request Response" of every method of a service, in order.
std::vector<std::string> Signatures(const ServiceDescriptor* sd) {
  // Built from short names, so the package is left out, and nothing here shows whether a method
  // streams; the streaming test below covers that. For instance, the first method of
  // QZClusterService gives "QueryLeader QueryLeaderRequest QueryLeaderResponse".
  std::vector<std::string> out;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    out.push_back(m->name() + " " + m->input_type()->name() + " " + m->output_type()->name());
  }
  return out;
}

// Order is part of the contract because generated stubs and dispatch address a method by its
// index. A method inserted in the middle shifts the ones after it, so the lists are compared whole
// and not as sets.
TEST(SlotMasterSchema, ServicesHaveTheirMethodsInOrder) {
  struct Case {
    const ServiceDescriptor* service;
    std::vector<std::string> methods;
  };
  // Record names cannot be derived from method names, which is why each entry spells out all
  // three. CancelWatch shares WatchKey's request and response, RegionList takes ListRegionRequest,
  // and GCServerService's Register uses GCServerRegisterRequest where RegisterService's uses
  // RegisterRequest.
  const std::vector<Case> cases = {
      {slotmasterpb::QZClusterService::descriptor(),
       {"QueryLeader QueryLeaderRequest QueryLeaderResponse",
        "QueryPoolInfo QueryPoolInfoRequest QueryPoolInfoResponse",
        "GetSpaceConfig GetSpaceConfigRequest GetSpaceConfigResponse"}},
      {slotmasterpb::RegisterService::descriptor(),
       {"Register RegisterRequest RegisterResponse", "KeepAlive KeepAliveRequest KeepAliveResponse",
        "Unregister UnregisterRequest UnregisterResponse",
        "ExchangeSlots ExchangeSlotsRequest ExchangeSlotsResponse",
        "ReportWaring ReportWaringRequest ReportWaringResponse",
        "ReportPerformance ReportPerformanceRequest ReportPerformanceResponse",
        "ReportConnections ReportConnectionsRequest ReportConnectionsResponse"}},
      {slotmasterpb::DiscoveryService::descriptor(),
       {"GetAllSlotsView GetAllSlotsViewRequest GetAllSlotsViewResponse",
        "GetSingleSlotView GetSingleSlotViewRequest GetSingleSlotViewResponse",
        "GetIndexServerSlotsView GetIndexServerSlotsViewRequest GetIndexServerSlotsViewResponse",
        "ReportClientStatData ReportClientStatDataRequest ReportClientStatDataResponse",
        "QueryFlag QueryFlagRequest QueryFlagResponse"}},
      {slotmasterpb::RegionService::descriptor(),
       {"CreateRegion CreateRegionRequest CreateRegionResponse",
        "DeleteRegion DeleteRegionRequest DeleteRegionResponse",
        "QueryRegionVersion QueryRegionVersionRequest QueryRegionVersionResponse",
        "SetRegionVersion SetRegionVersionRequest SetRegionVersionResponse",
        "UpdateEntityVersion UpdateEntityVersionRequest UpdateEntityVersionResponse",
        "UpdateEntityVersionForSnapshot UpdateEntityVersionForSnapshotRequest "
        "UpdateEntityVersionForSnapshotResponse",
        "DeleteEntityVersion DeleteEntityVersionRequest DeleteEntityVersionResponse",
        "CopyEntityVersion CopyEntityVersionRequest CopyEntityVersionResponse",
        "StartEntityRollback StartEntityRollbackRequest StartEntityRollbackResponse",
        "GetEntityRollbackStatus GetEntityRollbackStatusRequest GetEntityRollbackStatusResponse",
        "ComputerEntityVersionsCapacity ComputerEntityVersionsCapacityRequest "
        "ComputerEntityVersionsCapacityResponse",
        "UpdateRegionVersionForGc UpdateRegionVersionForGcRequest UpdateRegionVersionForGcResponse",
        "QueryRegionSnVersion QueryRegionSnVersionRequest QueryRegionSnVersionResponse",
        "WatchKey WatchKeyRequest WatchKeyResponse", "CancelWatch WatchKeyRequest WatchKeyResponse",
        "NotifyKey NotifyKeyRequest NotifyKeyResponse",
        "GetNotifyResult GetNotifyResultRequest GetNotifyResultResponse",
        "ListWatch ListWatchRequest ListWatchResponse", "PutKey PutKeyRequest PutKeyResponse",
        "GetKey GetKeyRequest GetKeyResponse",
        "GetEntityVersionLockStatus GetEntityVersionLockStatusRequest GetEntityVersionLockStatusResponse",
        "ReleaseUpdateEntityVersionLock ReleaseUpdateEntityVersionLockRequest "
        "ReleaseUpdateEntityVersionLockResponse",
        "RegionList ListRegionRequest ListRegionResponse", "GetRegion GetRegionRequest GetRegionResponse",
        "CreateRegionBatch CreateRegionBatchRequest CreateRegionBatchResponse",
        "DeleteRegionBatch DeleteRegionBatchRequest DeleteRegionBatchResponse",
        "GetImage GetImageRequest GetImageResponse",
        "ListSpacesInfo ListSpacesInfoRequest ListSpacesInfoResponse",
        "GetSpacesCapacityInfo GetSpacesCapacityInfoRequest GetSpacesCapacityInfoResponse"}},
      {slotmasterpb::GCServerService::descriptor(),
       {"Register GCServerRegisterRequest GCServerRegisterResponse",
        "KeepAlive GCServerKeepAliveRequest GCServerKeepAliveResponse",
        "UnRegister UnRegisterRequest UnRegisterResponse",
        "GetSnapShotVersionList SnapShotVersionListRequest SnapShotVersionListResponse",
        "GetRegionStatus GetRegionStatusRequest GetRegionStatusResponse",
        "ReportGcTaskStatus ReportGcTaskStatusRequest ReportGcTaskStatusResponse"}},
      {slotmasterpb::GCServerDiscovery::descriptor(),
       {"GetGCServerInfo GetGCServerInfoRequest GetGCServerInfoResponse"}},
      {slotmasterpb::GCService::descriptor(), {"StartSpaceGC StartSpaceGCRequest StartSpaceGCResponse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service->full_name());
    EXPECT_EQ(Signatures(c.service), c.methods);
  }
  // Anchors one absolute index in the longest service. Counting from 0 at CreateRegion, WatchKey
  // is 13, CreateRegionBatch is 24 and DeleteRegionBatch is 25.
  EXPECT_EQ(slotmasterpb::RegionService::descriptor()->method(25)->full_name(),
            "slotmasterpb.RegionService.DeleteRegionBatch");
}

TEST(SlotMasterSchema, StreamingFlagsAndEmptyOptionsOnEveryMethod) {
  // Listed in the order of the walk below, service by service and then method by method. A new
  // streaming method has to be entered at its declared place, not at the end, or the comparison
  // with found fails.
  const std::vector<std::string> streaming = {
      "slotmasterpb.RegisterService.ExchangeSlots",      "slotmasterpb.DiscoveryService.GetAllSlotsView",
      "slotmasterpb.DiscoveryService.GetSingleSlotView", "slotmasterpb.DiscoveryService.GetIndexServerSlotsView",
      "slotmasterpb.DiscoveryService.ReportClientStatData", "slotmasterpb.RegionService.WatchKey"};
  std::vector<std::string> found;
  int methods = 0;
  for (int s = 0; s < File()->service_count(); ++s) {
    const ServiceDescriptor* sd = File()->service(s);
    for (int i = 0; i < sd->method_count(); ++i) {
      google::protobuf::MethodDescriptorProto proto;
      // CopyTo turns the descriptor back into its proto form, where the presence of the options
      // submessage is visible. MethodDescriptor::options() could not show this, since it returns a
      // default instance when no options were declared.
      sd->method(i)->CopyTo(&proto);
      SCOPED_TRACE(sd->method(i)->full_name());
      EXPECT_TRUE(proto.has_options());  // declared with an empty option block
      // Together with the presence check above, this separates three cases: no option block, an
      // empty block, and a block with content. Only the middle one passes both checks.
      EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
      // A method is either unary or streams in both directions. Because the two flags must agree,
      // looking at client_streaming alone is enough to collect the streaming methods on the next
      // line.
      EXPECT_EQ(proto.client_streaming(), proto.server_streaming());
      if (proto.client_streaming()) found.push_back(sd->method(i)->full_name());
      ++methods;
    }
  }
  EXPECT_EQ(found, streaming);
  // One term per service in declaration order, 52 in all. The sum guards the walk itself: a method
  // added to the schema changes the count even if it is unary and leaves found untouched.
  EXPECT_EQ(methods, 3 + 7 + 5 + 29 + 6 + 1 + 1);
}

TEST(SlotMasterSchema, MessageAndEnumInventory) {
  // The first count covers top-level messages, the second also walks nested ones. The difference
  // of one is the nested RegionIndex, so a new nested type changes the second number alone, while
  // a new top-level message without nested types raises both by one.
  EXPECT_EQ(File()->message_type_count(), 148);
  EXPECT_EQ(testing::CountMessageTypes(File()), 149);  // plus ComputerEntityVersionsCapacityRequest.RegionIndex
  EXPECT_NE(File()->FindMessageTypeByName("ComputerEntityVersionsCapacityRequest")->FindNestedTypeByName(
                "RegionIndex"),
            nullptr);

  std::vector<std::string> enums;
  // This loop sees top-level enums only. Enums nested in messages, such as SlotStatus.State, are
  // not among the six names and are checked through their own descriptors in the cases below.
  for (int i = 0; i < File()->enum_type_count(); ++i) enums.push_back(File()->enum_type(i)->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"RequestRole", "ComputerEntityVersionsStatusType", "WatchEventType",
                                             "WatchMessageType", "NotifyStatus", "EntityStatus"}));
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    std::vector<std::string> values;
  };
  // The numbers are what travels on the wire and sits in stored records, so a value may be added
  // but an existing one must keep its number. In proto3 the value 0 is also what a reader sees
  // when the field was never sent: an empty RegionStatus reads as UNDEFINED, but an empty
  // SlotServerStatus reads as NORMAL.
  const std::vector<Case> cases = {
      {slotmasterpb::RequestRole_descriptor(),
       {"legacy_client=0", "region_client=1", "index_client=2", "upgrade_tool_client=3", "slot_server=4",
        "index_server=5", "gc_server=6"}},
      {slotmasterpb::ComputerEntityVersionsStatusType_descriptor(),
       {"kInit=0", "kProcessing=1", "kFinish=2", "kError=3"}},
      {slotmasterpb::WatchEventType_descriptor(), {"EVENT_PUT=0", "EVENT_DELETE=1"}},
      {slotmasterpb::WatchMessageType_descriptor(), {"MESSAGE_DATA=0", "MESSAGE_HEARTBEAT=1"}},
      {slotmasterpb::NotifyStatus_descriptor(), {"FINISH=0", "PROCESSING=1"}},
      {slotmasterpb::EntityStatus_descriptor(),
       {"NORMAL=0", "GCSTOPPING=1", "GCSTOPPED=2", "ROLLBACKING=3", "ROLLBACK_FINISH=4"}},
      {slotmasterpb::RegionStatus_State_descriptor(), {"UNDEFINED=0", "DOWN=1", "UP=2", "READY=3"}},
      {slotmasterpb::SlotStatus_State_descriptor(),
       {"UNDEFINED=0", "DOWN=1", "UP=2", "READY=3", "READ_ONLY_DB=4", "PRE_READY=5", "FINAL_LOAD_LOG=6",
        "CLOSING=7", "REPAIRING=8", "STOPPED=9"}},
      {slotmasterpb::SlotServerStatus_State_descriptor(),
       {"NORMAL=0", "IN=1", "FAULT=2", "OUT=3", "EXPAND=4", "SHRINK=5"}},
      {slotmasterpb::ReportClientStatDataRequest_ClientRole_descriptor(), {"BLOCK=0", "KVCLIENT=1"}},
      {slotmasterpb::GetEntityVersionLockStatusResponse_LockType_descriptor(),
       {"kUknown=0", "kSnapshot=1", "kGc=2"}},
      {slotmasterpb::ReportGcTaskStatusRequest_Status_descriptor(),
       {"kStatusQueueing=0", "kStatusDoing=1", "kStatusDone=2", "kStatusError=3"}},
      {slotmasterpb::ReportGcTaskStatusRequest_JobLevel_descriptor(),
       {"kJobLevelNormal=0", "kJobLevelIdle=1", "kJobLevelDeep=2", "kJobLevelDelete=3", "kJobLevelIdleBitmap=4",
        "kJobLevelNormalBitmap=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(EnumValues(c.e), c.values);
  }
  // The declared states run from 0 to 9, so 10 is the first number outside. IsValid is a separate
  // question from parsing, which accepts such numbers, as the undeclared enum test below shows.
  EXPECT_TRUE(slotmasterpb::SlotStatus_State_IsValid(9));
  EXPECT_FALSE(slotmasterpb::SlotStatus_State_IsValid(10));
}

// The records the master stores in the coordinator and the out-of-order report records, field by field.
TEST(SlotMasterSchema, SharedAndStoredRecordFields) {
  // An entry reads as number, name, an optional "repeated", and type. The type decides the
  // encoding as much as the number does: addr as fixed32 takes four bytes on the wire whatever its
  // value, while port as int32 is a varint.
  EXPECT_EQ(Fields(slotmasterpb::Host::descriptor()),
            (std::vector<std::string>{"1 port int32", "2 addr fixed32", "3 addr_6 bytes", "4 hostname string",
                                      "5 node_name string"}));
  EXPECT_EQ(Fields(slotmasterpb::Error::descriptor()),
            (std::vector<std::string>{"1 code sint32", "2 msg string"}));
  EXPECT_EQ(Fields(slotmasterpb::RegionStatus::descriptor()),
            (std::vector<std::string>{"1 region_id string", "2 region_sn int64", "3 region_size int64",
                                      "4 object_size int64", "5 region_version int64",
                                      "6 state slotmasterpb.RegionStatus.State", "7 host slotmasterpb.Host",
                                      "8 slot_sn int32"}));
  EXPECT_EQ(Fields(slotmasterpb::SlotSlotServerViewPb::descriptor()),
            (std::vector<std::string>{"1 view_version int64",
                                      "2 slotservers_slots repeated slotmasterpb.SlotServerSlotsPb"}));
  // Has the same layout as SlotSlotServerViewPb above, down to the name slotservers_slots of field
  // 2, but its elements are GCServersRegionsPb. The two records are therefore not interchangeable
  // even though their field numbers and wire types match.
  EXPECT_EQ(Fields(slotmasterpb::GCServersRegionsViewPb::descriptor()),
            (std::vector<std::string>{"1 region_view_version int64",
                                      "2 slotservers_slots repeated slotmasterpb.GCServersRegionsPb"}));
  EXPECT_EQ(Fields(slotmasterpb::SpaceConfig::descriptor()),
            (std::vector<std::string>{"1 space_id uint32", "2 create_time int64", "3 modify_time int64",
                                      "4 space_name string", "5 version int64", "6 cpu_arch string",
                                      "7 cpu_model string", "8 topo_limit int32", "9 ss_worker_slot int32",
                                      "10 ss_slot_limit int32", "11 meta_fs string", "12 meta_pool_id int32",
                                      "13 data_pools repeated int32"}));
  // Fields come in declaration order, not number order: 11 stands between 3 and 4, and 12 between
  // 7 and 8. A newer field may be declared beside its relatives as long as it takes an unused
  // number, since existing numbers must not shift.
  EXPECT_EQ(Fields(slotmasterpb::ServerThreadStat::descriptor()),
            (std::vector<std::string>{
                "1 worker_index int32", "2 cpu_rate uint32", "3 read_lat slotmasterpb.Latency",
                "11 small_read_lat slotmasterpb.Latency", "4 read_iops uint32", "5 read_bandwidth_bytes uint64",
                "6 read_chunk_call_lat_us uint64", "7 write_lat slotmasterpb.Latency",
                "12 small_write_lat slotmasterpb.Latency", "8 write_iops uint32", "9 write_bandwidth_bytes uint64",
                "10 write_chunk_call_lat_us uint64", "13 small_io_size uint32"}));
  EXPECT_EQ(Fields(slotmasterpb::SlotStat::descriptor()),
            (std::vector<std::string>{
                "1 slot_sn int32", "2 write_region_lat slotmasterpb.Latency", "3 write_wal_lat slotmasterpb.Latency",
                "4 write_chunk_lat slotmasterpb.Latency", "11 small_write_chunk_lat slotmasterpb.Latency",
                "5 read_region_lat slotmasterpb.Latency", "6 read_db_lat slotmasterpb.Latency",
                "7 read_chunk_lat slotmasterpb.Latency", "12 small_read_chunk_lat slotmasterpb.Latency",
                "8 cache_hints_lru uint64", "9 cache_hints_write uint64", "10 cache_misses uint64",
                "13 small_io_size uint32"}));
  // Both oneofs, with their members' numbers.
  const auto* req = slotmasterpb::ExchangeSlotsRequest::descriptor()->FindOneofByName("payload");
  // ASSERT ends the test here; with EXPECT a missing oneof would go on to dereference a null
  // pointer in the next lines.
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->field_count(), 2);
  // The index counts the members of the oneof, and the number is the one on the wire. Field 5 as a
  // length-delimited record has the tag 5 * 8 + 2 = 0x2A, the byte that opens the input of the
  // oneof test below.
  EXPECT_EQ(req->field(0)->number(), 5);
  const auto* resp = slotmasterpb::ExchangeSlotsResponse::descriptor()->FindOneofByName("payload");
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->field_count(), 10);
  // Index 7 is the eighth member. Its name and its type differ in form, close_all_slots against
  // CloseAllSlot, so both are checked.
  EXPECT_EQ(resp->field(7)->name(), "close_all_slots");
  EXPECT_EQ(resp->field(7)->message_type()->name(), "CloseAllSlot");
}

TEST(SlotMasterSchema, GoldenBytes) {
  slotmasterpb::QueryFlagResponse flags;  // header with an empty err, both switches off
  // Calling mutable_err() is enough to make the submessage present, even with nothing set in it.
  // The bytes read as field 1 with length 2, and inside it field 1 with length 0. The switches are
  // false, the proto3 default, and so take no bytes.
  flags.mutable_header()->mutable_err();
  EXPECT_EQ(Wire(flags), Norm("0A 02 0A 00"));

  slotmasterpb::Host host;  // 10.1.2.3:8000, the address bytes in dotted order on the wire
  host.set_port(8000);
  // A fixed32 is written low byte first, so 0x0302010A becomes 0A 01 02 03, the address in dotted
  // order. The port is a varint: 8000 = 62 * 128 + 64, which gives C0 3E.
  host.set_addr(0x0302010A);
  EXPECT_EQ(Wire(host), Norm("08 C0 3E 15 0A 01 02 03"));

  slotmasterpb::Error error;
  // code is a sint32, so zigzag maps a negative n to 2 * |n| - 1 and a positive one to 2 * n. Here
  // -13242 becomes 26483, written F3 CE 01, and 13212 below becomes 26424, written B8 CE 01.
  // Declared as a plain int32, the negative code would take ten bytes and old readers would decode
  // a wrong number.
  error.set_code(-13242);
  EXPECT_EQ(Wire(error), Norm("08 F3 CE 01"));
  error.set_code(13212);
  EXPECT_EQ(Wire(error), Norm("08 B8 CE 01"));

  // A region record as the master stores it: host present and empty, state READY.
  slotmasterpb::RegionStatus region;
  region.set_region_id("1_e1_3");
  region.set_region_sn(5);
  region.set_region_size(1024);
  region.set_region_version(1);
  region.set_state(slotmasterpb::RegionStatus::READY);
  // Creates the host without filling it, which shows up as 3A 00. Without this call the two bytes
  // would be missing and has_host() would be false after reading the record back. object_size,
  // field 4, is left at 0 and is absent from the bytes.
  region.mutable_host();
  region.set_slot_sn(7);
  EXPECT_EQ(Wire(region), Norm("0A 06 31 5F 65 31 5F 33  10 05  18 80 08  28 01  30 03  3A 00  40 07"));

  // Packed repeated int64: one record of three varints of 1, 2 and 6 bytes.
  slotmasterpb::SnapShotVersionListResponse versions;
  // The payload length is 1 + 2 + 6 = 9. 300 = 2 * 128 + 44 gives AC 02. 1 << 40 has five empty
  // groups of seven bits, written as five 80 bytes, and then 1 << 5 = 20.
  versions.add_version(5);
  versions.add_version(300);
  versions.add_version(int64_t{1} << 40);
  EXPECT_EQ(Wire(versions), Norm("12 09 05 AC 02 80 80 80 80 80 20"));

  slotmasterpb::NotifyKeyRequest notify;  // EVENT_PUT and an empty value are not sent
  notify.set_key("k");
  // Setting a field to its zero value is the same as not setting it, so a reader cannot tell an
  // explicit EVENT_PUT from a type that was never filled in.
  notify.set_type(slotmasterpb::EVENT_PUT);
  EXPECT_EQ(Wire(notify), Norm("0A 01 6B"));

  slotmasterpb::ExchangeSlotsResponse command;  // a stream command: no header, one payload member
  command.set_call_id(1);
  // The payload member is field 8, tag 42, and its length 3 covers an inner packed list with the
  // single slot 3. The member's number is what tells the receiver which command this is.
  command.mutable_get_slot_status()->add_slot_sn(3);
  EXPECT_EQ(Wire(command), Norm("10 01 42 03 0A 01 03"));
}

TEST(SlotMasterSchema, ParsesUndeclaredEnumValuesAndUnpackedRepeatedFields) {
  slotmasterpb::SlotStatus status;
  // Proto3 enums are open: 12 lies beyond the last declared state, 9, yet it is stored and written
  // back unchanged. Code that switches on state() must therefore expect numbers without a name.
  ASSERT_TRUE(status.ParseFromString(Unhex("10 0C")));
  EXPECT_EQ(status.state(), 12);
  EXPECT_EQ(Wire(status), Norm("10 0C"));

  slotmasterpb::SlotServerSlotsPb slots;  // slot_sn written unpacked reads as the packed list
  // Tag 10 is field 2 as a single varint, and tag 12 is the same field as a packed list. The
  // parser accepts both, while writing uses the packed form. Order and the repeated 5 are kept,
  // since a repeated field is not a set.
  ASSERT_TRUE(slots.ParseFromString(Unhex("10 05 10 03 10 05")));
  EXPECT_EQ(slots.slot_sn_size(), 3);
  EXPECT_EQ(Wire(slots), Norm("12 03 05 03 05"));
}

TEST(SlotMasterSchema, UnknownFieldsSurviveARoundTrip) {
  // The key-value layer's twin of NotifyKeyRequest carries shard_sn in field 3.
  slotmasterpb::NotifyKeyRequest notify;
  // Reads as key "k", value "v1", the undeclared field 3 with 7, and type with 1, which is
  // EVENT_DELETE. The unknown field stands in the middle on purpose, so that its move to the end
  // can be seen below.
  const std::string wire = Unhex("0A 01 6B 12 02 76 31 18 07 20 01");
  ASSERT_TRUE(notify.ParseFromString(wire));
  EXPECT_EQ(notify.key(), "k");
  EXPECT_EQ(notify.value(), "v1");
  EXPECT_EQ(notify.type(), slotmasterpb::EVENT_DELETE);
  // Declared fields are written first, the kept field 3 after them, unchanged.
  const std::string rewritten = Norm("0A 01 6B 12 02 76 31 20 01 18 07");
  EXPECT_EQ(Wire(notify), rewritten);

  slotmasterpb::NotifyKeyRequest copy;
  // The unknown field belongs to the message: CopyFrom carries it along and Clear drops it. Had
  // Clear kept it, the size would be 2 and not 0, and a reused message would leak the field into
  // its next record.
  copy.CopyFrom(notify);
  EXPECT_EQ(Wire(copy), rewritten);
  copy.Clear();
  EXPECT_EQ(copy.ByteSizeLong(), 0u);
}

TEST(SlotMasterSchema, InvalidUtf8InAStringFieldFailsTheParse) {
  // C3 opens a two-byte UTF-8 sequence and needs a continuation byte from 80 to BF after it; 28 is
  // a plain parenthesis, so the sequence is malformed.
  const std::string bad = "\xC3\x28";
  slotmasterpb::WatchKeyResponse response;  // value is a string here
  EXPECT_FALSE(response.ParseFromString(Unhex("1A 02") + bad));

  slotmasterpb::WatchKeyMessage message;  // and bytes here
  // A bytes field is not checked, so the same two bytes come through unchanged. A binary value
  // that passes in a WatchKeyMessage can thus make a WatchKeyResponse unreadable.
  EXPECT_TRUE(message.ParseFromString(Unhex("2A 02") + bad + Unhex("32 02") + bad));
  EXPECT_EQ(message.value(), bad);

  slotmasterpb::CreateRegionBatchRequest batch;
  EXPECT_FALSE(batch.ParseFromString(Unhex("12 02") + bad));
  // The control case: the same tag and length with the valid text "e1" parses, so the failure
  // above comes from the encoding and not from the framing.
  EXPECT_TRUE(batch.ParseFromString(Unhex("12 02 65 31")));
}

TEST(SlotMasterSchema, OneofKeepsTheLastMember) {
  slotmasterpb::ExchangeSlotsRequest request;  // keepalive, then balanced_slot_out on the wire
  // 2A 00 is an empty keepalive, and 32 02 08 03 is field 6 with its inner field 1 set to 3. The
  // parser fills the oneof as members arrive, so the second clears the first and no error is
  // reported.
  ASSERT_TRUE(request.ParseFromString(Unhex("2A 00 32 02 08 03")));
  EXPECT_EQ(request.payload_case(), slotmasterpb::ExchangeSlotsRequest::kBalancedSlotOut);
  EXPECT_FALSE(request.has_keepalive());

  slotmasterpb::ExchangeSlotsResponse command;
  command.mutable_migrate_slot()->add_slot_sn(1);
  // Asking for another member through its mutable accessor already switches the oneof and discards
  // migrate_slot, so a pointer taken from the earlier accessor must not be used afterwards. The
  // bytes hold field 11 alone, with 3000 = 23 * 128 + 56 written as B8 17.
  command.mutable_keepalive()->set_ttl_ms(3000);
  EXPECT_EQ(command.payload_case(), slotmasterpb::ExchangeSlotsResponse::kKeepalive);
  EXPECT_EQ(Wire(command), Norm("5A 03 10 B8 17"));
}

TEST(SlotMasterSchema, MergeCannotResetAFieldButCopyCan) {
  slotmasterpb::SlotServerStatus target;
  target.set_state(slotmasterpb::SlotServerStatus::FAULT);
  slotmasterpb::SlotServerStatus source;  // NORMAL is 0
  // MergeFrom skips scalar fields that hold their zero value, because without presence it cannot
  // tell NORMAL from unset, so FAULT stays. CopyFrom clears the target first and therefore gets it
  // back to NORMAL. An update that may return a server to NORMAL cannot rely on merging.
  target.MergeFrom(source);
  EXPECT_EQ(target.state(), slotmasterpb::SlotServerStatus::FAULT);
  target.CopyFrom(source);
  EXPECT_EQ(target.state(), slotmasterpb::SlotServerStatus::NORMAL);
}

// Generated service classes have a protected constructor, so they can be created only through a
// derived class. Bare overrides nothing, which leaves the generated body of every method in place.
template <typename Service>
struct Bare : Service {};

TEST(SlotMasterSchema, EveryBaseServiceMethodIsNotImplemented) {
  Bare<slotmasterpb::QZClusterService> cluster;
  Bare<slotmasterpb::RegisterService> reg;
  Bare<slotmasterpb::DiscoveryService> discovery;
  Bare<slotmasterpb::RegionService> region;
  Bare<slotmasterpb::GCServerService> gc_server;
  Bare<slotmasterpb::GCServerDiscovery> gc_discovery;
  Bare<slotmasterpb::GCService> gc;
  // The common base pointer lets one helper treat all seven services alike, through their
  // descriptors. A service added to the schema has to be added to this list too.
  for (google::protobuf::Service* s : std::vector<google::protobuf::Service*>{
           &cluster, &reg, &discovery, &region, &gc_server, &gc_discovery, &gc}) {
    SCOPED_TRACE(s->GetDescriptor()->full_name());
    ExpectEveryMethodUnimplemented(s);
  }

  // Called directly, as the master's RegisterService leaves it.
  testing::FakeController cntl;
  testing::CountingClosure done;
  slotmasterpb::ReportWaringRequest request;
  slotmasterpb::ReportWaringResponse response;
  // The default body reports through the controller, runs the closure once and leaves the response
  // as it was. Running done matters even on failure, because a caller that waits for it would
  // otherwise never continue. The text carries the method's name exactly as the schema spells it.
  reg.ReportWaring(&cntl, &request, &response, &done);
  EXPECT_EQ(cntl.ErrorText(), "Method ReportWaring() not implemented.");
  EXPECT_EQ(done.runs, 1);
  EXPECT_FALSE(response.has_header());
}

// Records every call that a stub forwards.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  // The flag is optional and stays with the caller; it must outlive the channel, because the
  // destructor writes through it.
  explicit RecordingChannel(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingChannel() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  // Completes the call on the spot: controller and response are ignored, and done runs before the
  // method returns. A null done is accepted, as the stub test below passes one.
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController*,
                  const google::protobuf::Message* request, google::protobuf::Message*,
                  google::protobuf::Closure* done) override {
    calls.push_back(method->full_name() + " " + request->GetDescriptor()->name());
    if (done != nullptr) done->Run();
  }
  // Holds one entry per call in call order, as the method's full name followed by the type of the
  // request. Public so that a test can read it for as long as the channel lives.
  std::vector<std::string> calls;

 private:
  bool* destroyed_;
};

TEST(SlotMasterSchema, StubForwardsByPositionAndOwnsItsChannelOnlyWhenTold) {
  bool destroyed = false;
  // A raw pointer because ownership changes hands during the test: first nobody's, then the second
  // stub's. Adding a delete at the end would free the channel twice.
  auto* channel = new RecordingChannel(&destroyed);
  {
    slotmasterpb::DiscoveryService_Stub stub(channel);
    testing::FakeController cntl;
    slotmasterpb::GetIndexServerSlotsViewRequest request;
    slotmasterpb::GetIndexServerSlotsViewResponse response;
    // The stub picks the method by its index in the service, here 2, and passes its descriptor to
    // the channel. The recorded full name shows that the index and the called method still match.
    stub.GetIndexServerSlotsView(&cntl, &request, &response, nullptr);
  }
  // This has to be settled before the next line reads channel->calls, which is valid only while
  // the channel is alive.
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(channel->calls, (std::vector<std::string>{"slotmasterpb.DiscoveryService.GetIndexServerSlotsView "
                                                      "GetIndexServerSlotsViewRequest"}));
  {
    // The stub is never called; its destructor at the end of the block deletes the channel. After
    // that only the flag may be read, since channel points to freed memory.
    slotmasterpb::DiscoveryService_Stub owner(channel, google::protobuf::Service::STUB_OWNS_CHANNEL);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace proto
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
