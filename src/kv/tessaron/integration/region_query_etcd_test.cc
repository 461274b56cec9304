// The region service's read-only queries against a leading master over a real etcd: region ids as
// clients send them, serial-number lookups, the pool listing and an entity's image with the one record
// filter, the console's lookups, and the guards of a follower and of a master whose slot servers have
// not all registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/integration/region_fixture_testutil.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

// The helpers ask the service in process, and each use is a new call: two expectations on BySn(42)
// query twice. Every test calls Lead first, as there is no service before it.
class RegionQueryEtcdTest : public testutil::RegionServiceOverEtcdTest {
 protected:
  slotmasterpb::GetRegionResponse GetRegion(const std::string& region_id) {
    slotmasterpb::GetRegionRequest request;
    // The records are stored under pool 1, yet the queries below find them, so the pool in the
    // request does not choose the record.
    request.set_pool_id(7);
    request.set_region_id(region_id);
    return Call(&RegionServiceImpl::GetRegion, request);
  }

  slotmasterpb::QueryRegionSnVersionResponse BySn(int64_t sn) {
    slotmasterpb::QueryRegionSnVersionRequest request;
    request.set_region_sn(sn);
    return Call(&RegionServiceImpl::QueryRegionSnVersion, request);
  }

  // The pool is a parameter here because it shows in the answer: the listed region ids carry the
  // pool that was asked for.
  slotmasterpb::GetImageResponse Image(int64_t pool, const std::string& entity) {
    slotmasterpb::GetImageRequest request;
    request.set_pool_id(pool);
    request.set_entity_id(entity);
    return Call(&RegionServiceImpl::GetImage, request);
  }

  // Keeps the order of the answer, so comparing with a list checks the order as well as the
  // content.
  static std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<slotmasterpb::RegionStatus>& list) {
    std::vector<std::string> ids;
    for (const slotmasterpb::RegionStatus& status : list) ids.push_back(status.region_id());
    return ids;
  }
};

TEST_F(RegionQueryEtcdTest, RegionIdsAreRebuiltFromTheirEntityAndIndex) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // Stored under "1_1_E_3". Both ids below reach it, because the key is rebuilt from entity E and
  // index 3: the leading 7 gives way to pool 1, and a fourth part is ignored.
  PutRecord("E", 3, 42, 7);

  for (const std::string& id : {std::string("7_E_3"), std::string("7_E_3_x")}) {
    const slotmasterpb::GetRegionResponse found = GetRegion(id);
    EXPECT_EQ(found.header().err().code(), 0) << id;
    // The answer repeats the id as the client wrote it, not the stored "1_E_3".
    EXPECT_EQ(found.region_status().region_id(), id);
    EXPECT_EQ(found.region_status().region_sn(), 42);
    EXPECT_EQ(found.region_status().region_version(), 7);
  }
  const slotmasterpb::GetRegionResponse missing = GetRegion("7_E_4");
  EXPECT_EQ(missing.header().err().code(), 13201);
  // The message mixes both views: the pool that was searched, 1, and the id as it was sent.
  EXPECT_EQ(missing.header().err().msg(), "pool id:1,region id:7_E_4,does not exist.");
  // Too few parts, or an entity part that is no entity id, never becomes a key.
  for (const std::string& bad : {std::string("7_E"), std::string(""), std::string("7_a/b_3")}) {
    EXPECT_EQ(GetRegion(bad).header().err().code(), 13203) << bad;
    EXPECT_EQ(GetRegion(bad).header().err().msg(), "region_id is invalid parameter.") << bad;
  }
  // A record that does not parse is an error, never a record of zeros.
  Put(keys::kRegions + std::string("1_1_E_5"), "\xff\xff");
  EXPECT_EQ(GetRegion("1_E_5").header().err().code(), 13203);

  slotmasterpb::QueryRegionVersionRequest version_request;
  version_request.set_region_id("9_E_3");
  EXPECT_EQ(Call(&RegionServiceImpl::QueryRegionVersion, version_request).region_version(), 7);
  version_request.set_region_id("9_E_4");
  const slotmasterpb::QueryRegionVersionResponse absent = Call(&RegionServiceImpl::QueryRegionVersion, version_request);
  // This method reports a missing record with the negative code, where GetRegion gives 13201, and
  // its message names the full key that was read.
  EXPECT_EQ(absent.header().err().code(), -13201);
  EXPECT_EQ(absent.header().err().msg(), "region_key:/tarn/qz/regions/1_1_E_4,does not exist.");
}

// A lookup goes from the serial number to a region id, from there to the record, and then compares
// the record's own serial number with the one asked for. The entries written here break that path
// at different steps.
TEST_F(RegionQueryEtcdTest, SerialNumbersLeadThroughTheirIndex) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("E", 0, 42, 7);
  PutRecord("E", 1, 43, 2);
  Put(keys::kRegionSn + std::string("44"), "1_E_1");  // points at the record of 43
  Put(keys::kRegionSn + std::string("45"), "1_E");

  EXPECT_EQ(BySn(42).header().err().code(), 0);
  EXPECT_EQ(BySn(42).region_version(), 7);
  struct Case {
    int64_t sn;
    int code;
    std::string msg;
  };
  // 0 and -5 are refused as parameters. 99 has no index entry and 45 has an id of two parts, and
  // both end in the same message. 44 reaches a record, but that one holds 43, so the comparison
  // fails.
  for (const Case& c : std::vector<Case>{{0, 13203, "region_sn <= 0, invalid parameter."},
                                         {-5, 13203, "region_sn <= 0, invalid parameter."},
                                         {99, 13203, "region_id is invalid parameter."},
                                         {45, 13203, "region_id is invalid parameter."},
                                         {44, 13203, "region_sn is not equal get from etcd."}}) {
    const slotmasterpb::QueryRegionSnVersionResponse answer = BySn(c.sn);
    EXPECT_EQ(answer.header().err().code(), c.code) << c.sn;
    EXPECT_EQ(answer.header().err().msg(), c.msg) << c.sn;
  }
  // Here the index entry is well formed but its record is absent, which is reported as not
  // existing, 13201, and not as a bad parameter.
  Put(keys::kRegionSn + std::string("46"), "1_E_9");
  EXPECT_EQ(BySn(46).header().err().code(), 13201);
  EXPECT_EQ(BySn(46).header().err().msg(), "region key:/tarn/qz/regions/1_1_E_9,does not exist.");

  // The console's lookups.
  int64_t value = 0;
  // This lookup takes the full key of the record, space included, not a region id.
  ASSERT_TRUE(service_->GetRegionSnFromCoordinator(keys::kRegions + std::string("1_1_E_0"), &value).Ok());
  EXPECT_EQ(value, 42);
  std::string region_id;
  ASSERT_TRUE(service_->QueryRegionVersionByRegionSn(43, region_id, &value).Ok());
  EXPECT_EQ(region_id, "1_E_1");
  EXPECT_EQ(value, 2);
  const common::Error two_parts = service_->QueryRegionVersionByRegionSn(45, region_id, &value);
  // The console's lookup returns the negative code for the entry that the RPC above reports as
  // 13203.
  EXPECT_EQ(two_parts.Code(), -13203);
  // Checks the beginning only; the rest of the message is left open.
  EXPECT_EQ(std::string(two_parts.Message()).rfind("QueryRegionVersion CMD Get region_id from coordinator, key:", 0),
            0u);
  slotmasterpb::Error described;
  service_->GetKeyAndFillErrorMsg(keys::kRegions + std::string("1_1_E_0"), &described);
  // The method fills in an error description, so even a record that is found and READY comes back
  // with a code other than 0. The message then tells its state.
  EXPECT_EQ(described.code(), 13203);
  EXPECT_EQ(described.msg(), "key:/tarn/qz/regions/1_1_E_0,region stat: READY");
  service_->GetKeyAndFillErrorMsg(keys::kRegions + std::string("1_1_E_8"), &described);
  EXPECT_EQ(described.code(), 13201);
}

TEST_F(RegionQueryEtcdTest, ListingsTakeRecordsOnlyAndPassOverWhatDoesNotParse) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  slotmasterpb::ListRegionRequest list_request;
  slotmasterpb::ListRegionResponse empty = Call(&RegionServiceImpl::RegionList, list_request);
  // An empty pool listing is a success, unlike the image of an entity without regions, which ends
  // in 13232 below.
  EXPECT_EQ(empty.header().err().code(), 0);
  EXPECT_EQ(empty.region_status_size(), 0);

  PutRecord("E", 0, 1, 3);
  PutRecord("E", 1, 2, 3);
  // "E1" begins like "E", so the image of "E" must not pick up this region.
  PutRecord("E1", 0, 3, 3);
  // The name contains "lease". A filter that dropped keys by that word, to pass over the "1_lease"
  // key below, would lose this real record.
  PutRecord("release1", 0, 4, 3);
  Put(keys::kRegions + std::string("1_1_E_2"), "\xff\xff");  // passed over, logged
  Put(keys::kRegions + std::string("1_lease"), "not a record");
  const slotmasterpb::ListRegionResponse all = Call(&RegionServiceImpl::RegionList, list_request);
  EXPECT_EQ(all.header().err().code(), 0);
  // Records come in the byte order of their keys: "1" sorts before "_", which puts E1 ahead of E.
  // The broken record of index 2 and the lease key are absent, and the call still succeeds.
  EXPECT_EQ(Ids(all.region_status()), (std::vector<std::string>{"1_E1_0", "1_E_0", "1_E_1", "1_release1_0"}));

  const slotmasterpb::GetImageResponse image = Image(7, "E");
  EXPECT_EQ(image.header().err().code(), 0);
  // Stored under pool 1 but listed with the pool of the request, and a negative pool is written
  // out in the same way.
  EXPECT_EQ(Ids(image.regions_status()), (std::vector<std::string>{"7_E_0", "7_E_1"}));
  EXPECT_EQ(image.regions_status(1).region_sn(), 2);
  EXPECT_EQ(Ids(Image(-3, "E").regions_status()), (std::vector<std::string>{"-3_E_0", "-3_E_1"}));
  EXPECT_EQ(Ids(Image(1, "release1").regions_status()), std::vector<std::string>{"1_release1_0"});

  const slotmasterpb::GetImageResponse none = Image(7, "X");
  EXPECT_EQ(none.header().err().code(), 13232);
  EXPECT_EQ(none.header().err().msg(), "image(entity id):X no any region exist, maybe NOT create the image.");
  EXPECT_EQ(Image(7, "a/b").header().err().code(), 13203);
}

TEST_F(RegionQueryEtcdTest, AFollowerNamesTheLeaderAndTheImageNeedsNoRegistration) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  PutRecord("E", 0, 1, 3);
  // Before every slot server registered: the queries refuse, the image answers.
  SlotServerRegisterService unregistered;
  // The service keeps this address, and the object lives only as long as the test body, so the
  // fixture's own registration has to be put back below.
  service_->set_register_service(&unregistered);
  EXPECT_EQ(GetRegion("1_E_0").header().err().code(), 13205);
  EXPECT_EQ(BySn(1).header().err().code(), 13205);
  // The image answers in the same state in which the two queries above are refused.
  EXPECT_EQ(Image(1, "E").header().err().code(), 0);
  service_->set_register_service(&registration_);

  Tessaron* tessaron = Tessaron::GetInstance();
  // Leadership must end before another leader is named. Stepping down here does not disturb later
  // tests, since Lead takes leadership anew.
  tessaron->StopOnFault("test: this master follows");
  tessaron->SetLeaderValue("127.0.0.9:7001");
  // The image is among them: it can do without the registrations, but not without leadership.
  for (const slotmasterpb::ResponseHeader& header :
       {Image(1, "E").header(), GetRegion("1_E_0").header(), BySn(1).header()}) {
    EXPECT_EQ(header.err().code(), 13212);
    EXPECT_EQ(header.err().msg(), "this tessaron is not leader, please contact leader tessaron.");
    // The port comes from the leader value set above, so a client learns where to go next.
    EXPECT_EQ(header.new_leader().port(), 7001);
  }
  // The instance is shared by the whole process, so the made-up leader would otherwise still be
  // named in the next test.
  tessaron->SetLeaderValue("");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
