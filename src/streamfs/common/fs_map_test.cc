// The file-system map: path, listing and inode lookups over a four-shard map, the name check, shard
// bounds, maps that break their own rules (refused, never aborted), shard placement, the encodings,
// the string form, the dump and CopyFrom.
#include "streamfs/common/fs_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "streamfs_type.pb.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace {

// fs "fs" (id 9), shards /fs/ (mds 1), /fs/a/b (mds 2), /fs/a/c (mds 3), /fs/b (mds 4, last), inode
// shards 5 -> mds 1 and 6 -> mds 2.
::streamfs::GetFsMapResponse FourShards() {
  ::streamfs::GetFsMapResponse response;
  ::streamfs::FsMapInfo* info = response.mutable_fsmap_info();
  info->set_fs_name("fs");
  info->set_fs_id(9);
  info->set_fs_version(11);
  info->set_map_version(12);
  // Neighbouring entries pair up, so four ranges come from five strings: each end is the next
  // start, leaving no gap. The last end is empty, which marks the shard without an upper bound.
  const char* bounds[] = {"/fs/", "/fs/a/b", "/fs/a/c", "/fs/b", ""};
  for (int i = 0; i < 4; ++i) {
    ::streamfs::ShardRangeInFsMap* shard = info->add_shardrange_list();
    shard->set_start(bounds[i]);
    shard->set_end(bounds[i + 1]);
    shard->set_version(100 + i);
    shard->set_mds_id(i + 1);
    ::streamfs::MdsAddrInFsMap* addr = info->add_mds_addr_list();
    addr->set_mds_id(i + 1);
    addr->set_addr("10.0.0." + std::to_string(i + 1) + ":7000");
  }
  for (uint32_t prefix : {5u, 6u}) {
    ::streamfs::InodePrefixInFsMap* inode = info->add_inodeprefix_list();
    inode->set_inode_prefix_id(prefix);
    // Prefix 5 gives mds 1 and version 50, prefix 6 gives mds 2 and version 60, so an inode answer
    // cannot be mistaken for a name shard's version (100 to 103).
    inode->set_mds_id(prefix - 4);
    inode->set_version(prefix * 10);
  }
  return response;
}

class FSMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::streamfs::GetFsMapResponse response = FourShards();
    map_.DecodeFsMap(&response);
  }

  // Folds a refused lookup into 0, which is free for that because the fixture's mds ids start at
  // 1.
  uint32_t MdsOf(const std::string& path) {
    PathInfo info;
    return map_.QueryMdsByPath(path, &info) ? info.mds_id : 0;
  }

  FSMap map_;
};

TEST_F(FSMapTest, PathLookupsFollowByteOrderedBounds) {
  struct Case {
    const char* path;
    uint32_t mds;  // 0: refused
  };
  // Bounds alone would not refuse "/fs2/x": '2' sorts after '/', so it lies past "/fs/b" and would
  // fall to the last shard. The file-system name check is what turns it away.
  for (const Case& c : std::vector<Case>{{"/fs/", 1},
                                         {"/fs/a", 1},
                                         {"/fs/a/b", 2},   // a shard's start goes to that shard
                                         {"/fs/a/bz", 2},
                                         {"/fs/a/c", 3},   // a shard's end goes to the next
                                         {"/fs/b", 4},     // the last shard's start
                                         {"/fs/zzz", 4},
                                         {"//fs//x/", 0},  // passes the name check, sorts before /fs/
                                         {"fs", 4},         // byte for byte: "fs" sorts after "/fs/b"
                                         {"/fs2/x", 0},
                                         {"/", 0},
                                         {"", 0}}) {
    EXPECT_EQ(MdsOf(c.path), c.mds) << c.path;
  }
  PathInfo info;
  ASSERT_TRUE(map_.QueryMdsByPath("/fs/a/b", &info));
  // The shard version is the matched shard's own (100 + index 1), while the map and file-system
  // versions belong to the whole map. The address is the one listed for mds 2.
  EXPECT_EQ(info.shard_version, 101u);
  EXPECT_EQ(info.map_version, 12u);
  EXPECT_EQ(info.fs_version, 11u);
  EXPECT_EQ(info.mds_addr, "10.0.0.2:7000");
}

TEST_F(FSMapTest, RefusalsSayWhy) {
  common::testutil::LogCapture logs;
  PathInfo info;
  // No shard has mds 77, so any write to the output during a refused lookup would show.
  info.mds_id = 77;
  // This path gets past the name check and is refused only by the bounds, hence a different
  // message from the "/fs2/x" case below.
  EXPECT_FALSE(map_.QueryMdsByPath("//fs/x", &info));
  EXPECT_EQ(info.mds_id, 77u);  // untouched on failure
  EXPECT_EQ(logs.Count("shard range is error, path=//fs/x"), 1);
  EXPECT_FALSE(map_.QueryMdsByPath("/fs2/x", &info));
  EXPECT_EQ(logs.Count("parse_name=fs2"), 1);
  EXPECT_FALSE(map_.QueryMdsByPath("/", &info));
  EXPECT_EQ(logs.Count("path is error"), 1);
  // The path is one that resolves, so the null output is the only possible reason for the refusal.
  EXPECT_FALSE(map_.QueryMdsByPath("/fs/a", nullptr));
  EXPECT_EQ(logs.Count("info is null"), 1);
}

TEST_F(FSMapTest, ListingWalksShardsThatExtendThePath) {
  // One element is placed in the vector beforehand to show that the listing appends to its output;
  // its own results begin at index 1.
  std::vector<PathInfo> infos(1);
  // "/fs/a" lies in the first shard, [/fs/, /fs/a/b), which comes first in the result. The shards
  // starting at /fs/a/b and /fs/a/c extend the path and follow; /fs/b does not, so mds 4 is left
  // out.
  ASSERT_TRUE(map_.QueryMdsByPathForList("/fs/a", &infos));
  ASSERT_EQ(infos.size(), 4u);  // the one already there, then /fs/, /fs/a/b, /fs/a/c
  EXPECT_EQ(infos[1].mds_id, 1u);
  EXPECT_EQ(infos[2].mds_id, 2u);
  EXPECT_EQ(infos[3].mds_id, 3u);

  infos.clear();
  ASSERT_TRUE(map_.QueryMdsByPathForList("/fs/a/b", &infos));  // the covering shard, then none
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].mds_id, 2u);
}

TEST_F(FSMapTest, InodeLookupsUseTheUpperBitsAndIgnoreInvalidity) {
  PathInfo info;
  // The upper 32 bits, here 5, select the inode shard; the low bits, here 1, play no part in the
  // choice.
  ASSERT_TRUE(map_.QueryMdsByInode((uint64_t{5} << 32) | 1, &info));
  EXPECT_EQ(info.mds_id, 1u);
  EXPECT_EQ(info.shard_version, 50u);
  // A number that fits in 32 bits has upper bits of 0, and the map has no inode shard 0. The 7
  // itself is never taken for a prefix.
  EXPECT_FALSE(map_.QueryMdsByInode(uint32_t{7}, &info));

  // The flag turns off path and listing lookups although the map's content is unchanged; the inode
  // lookup below still answers.
  map_.SetInvalid(true);
  EXPECT_FALSE(map_.QueryMdsByPath("/fs/a", &info));
  std::vector<PathInfo> infos;
  EXPECT_FALSE(map_.QueryMdsByPathForList("/fs/a", &infos));
  EXPECT_TRUE(map_.QueryMdsByInode((uint64_t{5} << 32) | 1, &info));
}

// Maps that break their own rules are stored as sent and refused at lookup time; nothing aborts.
TEST(FSMapBadMapTest, BrokenMapsAreRefusedNotFatal) {
  // One map object takes several responses in turn. Each decode replaces what was held before, as
  // the shard count of 4 after the third one shows.
  FSMap map;
  ::streamfs::GetFsMapResponse no_addr = FourShards();
  no_addr.mutable_fsmap_info()->mutable_mds_addr_list()->RemoveLast();  // mds 4 has no address
  map.DecodeFsMap(&no_addr);
  PathInfo info;
  // The missing address matters only to paths that land on mds 4: "/fs/zzz" falls in the last
  // shard and is refused, "/fs/a" in the first still resolves.
  EXPECT_FALSE(map.QueryMdsByPath("/fs/zzz", &info));
  EXPECT_TRUE(map.QueryMdsByPath("/fs/a", &info));
  std::vector<PathInfo> infos;
  ::streamfs::GetFsMapResponse listing = FourShards();
  listing.mutable_fsmap_info()->mutable_mds_addr_list(2)->set_mds_id(99);  // mds 3 has no address
  map.DecodeFsMap(&listing);
  // The listing needs mds 1, 2 and 3. The first two have addresses, yet the one that is missing
  // fails the whole call and no partial result is left in the vector.
  EXPECT_FALSE(map.QueryMdsByPathForList("/fs/a", &infos));
  EXPECT_TRUE(infos.empty());

  ::streamfs::GetFsMapResponse open_end = FourShards();
  // The last shard must have an empty end. With "/fs/c" there, even "/fs/a" is refused, though its
  // own shard is intact: the rule concerns the list as a whole.
  open_end.mutable_fsmap_info()->mutable_shardrange_list(3)->set_end("/fs/c");
  map.DecodeFsMap(&open_end);
  EXPECT_EQ(map.GetNameShardSize(), 4u);  // stored as sent
  EXPECT_FALSE(map.QueryMdsByPath("/fs/a", &info));

  // A single shard takes every path of the file system, whatever its bounds.
  ::streamfs::GetFsMapResponse single;
  single.mutable_fsmap_info()->set_fs_name("fs");
  // "/fs/a" sorts before "/zz" and so lies outside this shard's range; with only one shard in the
  // map it is accepted all the same.
  single.mutable_fsmap_info()->add_shardrange_list()->set_start("/zz");
  single.mutable_fsmap_info()->mutable_shardrange_list(0)->set_mds_id(3);
  ::streamfs::MdsAddrInFsMap* addr = single.mutable_fsmap_info()->add_mds_addr_list();
  addr->set_mds_id(3);
  addr->set_addr("a");
  map.DecodeFsMap(&single);
  EXPECT_TRUE(map.QueryMdsByPath("/fs/a", &info));
  EXPECT_EQ(info.mds_id, 3u);
}

TEST(FSMapEditTest, NameShardPlacement) {
  FSMap map;
  NamesShard first{"/fs", "/fs/m", 1, 1};
  EXPECT_TRUE(map.InsertNameShard(first));  // empty list: appended
  NamesShard gap{"/fs/x", "", 1, 2};
  EXPECT_FALSE(map.InsertNameShard(gap));  // no shard ends at /fs/x
  NamesShard open_last{"/fs/m", "/fs/q", 1, 2};
  EXPECT_FALSE(map.InsertNameShard(open_last));  // after the last shard it must have no end
  EXPECT_EQ(map.GetNameShardSize(), 1u);
  NamesShard last{"/fs/m", "", 1, 2};
  EXPECT_TRUE(map.InsertNameShard(last));
  // Overwriting by equal start is not held to the empty-end rule that an append must meet: the
  // list's last shard now ends at /fs/t, and the count stays at 2.
  NamesShard middle{"/fs/m", "/fs/t", 2, 3};  // equal start: overwritten
  EXPECT_TRUE(map.InsertNameShard(middle));
  NamesShard shard;
  ASSERT_TRUE(map.GetNameShard("/fs/m", shard));
  EXPECT_EQ(shard.end, "/fs/t");
  EXPECT_EQ(map.GetNameShardSize(), 2u);

  NamesShard changed{"/fs", "/fs/n", 9, 9};
  EXPECT_TRUE(map.UpdateNameShard(changed));
  ASSERT_TRUE(map.GetFirstNameShard(shard));
  EXPECT_EQ(shard.start, "/fs");
  EXPECT_EQ(shard.version, 9u);
  map.DeleteNameShard(changed);
  EXPECT_EQ(map.GetNameShardSize(), 1u);

  // Insert and update differ on an id already present: insert leaves the held entry alone, update
  // replaces it. InsertMdsAddr below likewise keeps the first address given for an id.
  InodesShard inode{5, 1, 1};
  map.InsertInodeShard(inode);
  InodesShard other{5, 2, 2};
  map.InsertInodeShard(other);  // kept as it was
  InodesShard held;
  ASSERT_TRUE(map.GetInodeShard(5, held));
  EXPECT_EQ(held.mds_id, 1u);
  map.UpdateInodeShard(other);  // replaced
  ASSERT_TRUE(map.GetInodeShard(5, held));
  EXPECT_EQ(held.mds_id, 2u);
  map.InsertMdsAddr(1, "a");
  map.InsertMdsAddr(1, "b");
  EXPECT_EQ(map.GetAddrByMdsid(1), "a");
  // An unknown mds id yields an empty string, so callers must test for that.
  EXPECT_EQ(map.GetAddrByMdsid(2), "");
  EXPECT_EQ(map.GetInodeShardMaxID(), 5u);
  map.DeleteInodeShard(held);
  // With no inode shards left the maximum is 0, the same answer a lone shard with id 0 would give.
  EXPECT_EQ(map.GetInodeShardMaxID(), 0u);
}

TEST_F(FSMapTest, EncodingsRoundTripAndCutIds) {
  ::streamfs::GetFsMapResponse wide;
  // Both ids are one step beyond what the map keeps: 65537 is 65536 + 1 and is cut to 1 (16 bits),
  // 258 is 256 + 2 and is cut to 2 (8 bits). Encoding then sends the cut values.
  wide.mutable_fsmap_info()->set_fs_id(65537);
  wide.mutable_fsmap_info()->set_data_pool_id(258);
  FSMap cut;
  cut.DecodeFsMap(&wide);
  EXPECT_EQ(cut.GetFsID(), 1);
  EXPECT_EQ(cut.GetDataPoolID(), 2);
  ::streamfs::GetFsMapResponse sent;
  cut.EncodeFsMap(&sent);
  EXPECT_EQ(sent.fsmap_info().fs_id(), 1u);
  EXPECT_EQ(sent.fsmap_info().data_pool_id(), 2u);

  std::string bytes;
  ASSERT_TRUE(map_.FsMapEncodeToString(&bytes));
  FSMap back;
  ASSERT_TRUE(back.FsMapDecodeFromString(bytes));
  std::string one;
  std::string two;
  // The two maps are compared through their text form, so the round trip is checked for what the
  // dump prints.
  map_.DumpFsMap(one);
  back.DumpFsMap(two);
  EXPECT_EQ(one, two);

  common::testutil::LogCapture logs;
  // 0x42 announces a length-delimited field 8 of five bytes, but only two follow, so parsing
  // fails. The log shows 0x42 as the printable B and escapes the rest.
  EXPECT_FALSE(back.FsMapDecodeFromString(std::string("\x42\x05\x0a\x01", 4)));
  EXPECT_EQ(logs.Count("ParseFromString error: B\\x05\\x0a\\x01 (4 bytes)"), 1);
  EXPECT_EQ(back.GetNameShardSize(), 4u);  // unchanged

  ::streamfs::GetFsMapResponse empty;
  // Unlike the failed parse above, an empty response is a valid one: it replaces the content,
  // leaving no shards and the invalid flag off.
  back.DecodeFsMap(&empty);
  EXPECT_EQ(back.GetNameShardSize(), 0u);
  EXPECT_FALSE(back.GetInvalid());
}

TEST(FSMapDumpTest, TextForm) {
  FSMap map;
  // Starts non-empty to show that the dump replaces the string instead of appending to it; the
  // second dump below reuses it for that reason.
  std::string out = "old";
  map.DumpFsMap(out);
  EXPECT_EQ(out, "Version=0\nfs_name=, fs_id=0, fs_version=0\ndata_poolid=0, meta_poolid=0, invalid=0\n");

  ::streamfs::GetFsMapResponse response;
  ::streamfs::FsMapInfo* info = response.mutable_fsmap_info();
  info->set_fs_name("fs");
  ::streamfs::ShardRangeInFsMap* shard = info->add_shardrange_list();
  // No end is set, so the dump prints "end=" with nothing after it. The header's numbers stay 0
  // because only the name is given for the file system itself.
  shard->set_start("/fs");
  shard->set_version(1);
  shard->set_mds_id(2);
  ::streamfs::MdsAddrInFsMap* addr = info->add_mds_addr_list();
  addr->set_mds_id(2);
  addr->set_addr("10.0.0.2:7000");
  map.DecodeFsMap(&response);
  map.DumpFsMap(out);
  EXPECT_EQ(out,
            "Version=0\nfs_name=fs, fs_id=0, fs_version=0\ndata_poolid=0, meta_poolid=0, invalid=0\n"
            "(NamesShard: start=/fs, end=, v=1, mds_id=2)\nmdsid=2, addr=10.0.0.2:7000\n");

  FSMap copy;
  copy.CopyFrom(&map);
  std::string copied;
  copy.DumpFsMap(copied);
  EXPECT_EQ(copied, out);
}

}  // namespace
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
