// FSMap: the stream file-system client's cached picture of one file system as its file-system master
// describes it: name, id, pools, versions, the name shards (ranges of full paths, each served by one
// metadata server), the inode shards (inode numbers sharing their upper 32 bits) and every metadata
// server's address. It answers which metadata server serves a path, a directory listing or an inode
// number, under which shard and map versions.
//
// The map is peer data: it is stored as the master sent it and never ends the process. Lookups refuse
// (error record, false) what they cannot answer: an invalid map, a path outside the file system or
// outside the shard where the search ends, a last shard with an upper bound, a shard whose server has
// no address. InsertNameShard places nothing where the shard does not fit.
//
// Paths and shard bounds compare as byte strings (std::string::compare). A path belongs to shard i when
// start <= path < end; the last shard's end is "" (no upper bound).
//
// The inode-shard and address tables are walked in ascending key order (lists, encodings, dump).
//
// Thread safety: any thread may call anything. Lookups, accessors, encodings and the dump hold the
// lock shared; edits and replacements hold it exclusively. Nothing handed out refers into the map.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace streamfs {
class GetFsMapResponse;
class FsMapInfo;
}  // namespace streamfs

namespace quarn {
namespace tarn {
namespace streamfs {

struct NamesShard {
  std::string start;  // first path of the range, included
  std::string end;    // end of the range, excluded; "" for no upper bound
  uint64_t version = 0;
  uint32_t mds_id = 0;
};

struct InodesShard {
  uint32_t inode_prefix_id = 0;  // upper 32 bits of every inode number of the shard
  uint32_t mds_id = 0;
  uint64_t version = 0;
};

// The answer of a lookup.
struct PathInfo {
  uint32_t mds_id = 0;
  uint64_t shard_version = 0;
  uint64_t map_version = 0;
  uint64_t fs_version = 0;
  std::string mds_addr;
};

class FSMap {
 public:
  FSMap() = default;
  FSMap(const FSMap&) = delete;
  FSMap& operator=(const FSMap&) = delete;

  // ---- lookups ----
  // The name shard covering `path` (its first component must be the file system's name).
  bool QueryMdsByPath(std::string path, PathInfo* info);
  // Appends the covering shard and each following shard whose start begins with `path` (bytes), for a
  // listing of the directory `path`; entries already in `infos` stay in front.
  bool QueryMdsByPathForList(std::string path, std::vector<PathInfo>* infos);
  // The inode shard of prefix id `id`; an invalid map still answers.
  bool QueryMdsByInode(uint32_t id, PathInfo* info);
  // The inode shard of the number's upper 32 bits.
  bool QueryMdsByInode(uint64_t inode_no, PathInfo* info);
  // Index of the name shard covering `path`, or -1 when the map does not cover it there (logged). No
  // lock: the path lookups call it under theirs, with at least one shard.
  int64_t FindShardRangePos(std::string path);
  // The non-empty parts of `path` between occurrences of `delimiter` (leading delimiter characters
  // skipped).
  static void ParsePath(const std::string& path, const std::string& delimiter, std::vector<std::string>* parts);

  // ---- accessors ----
  bool GetInvalid();
  uint64_t GetMapVersion();
  uint64_t GetFSVersion();
  uint16_t GetFsID();
  uint8_t GetDataPoolID();
  uint8_t GetMetaPoolID();
  std::string GetFsName();
  uint32_t GetNameShardSize();
  uint32_t GetInodeShardSize();
  uint32_t GetInodeShardMaxID();
  bool GetFirstNameShard(NamesShard& shard);
  bool GetFirstInodeShard(InodesShard& shard);
  bool GetNameShard(std::string start, NamesShard& shard);
  bool GetInodeShard(uint32_t id, InodesShard& shard);
  std::string GetAddrByMdsid(uint32_t mds_id);
  bool IsExistNameShard(std::string start);
  bool IsExistInodeShard(uint32_t id);
  bool IsExistMds(uint32_t mds_id);
  void GetAllNameShard(std::vector<NamesShard>& shards);
  void GetAllInodeShard(std::vector<InodesShard>& shards);
  void GetMdsidList(std::vector<uint32_t>& ids);
  void FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>& shards);
  void FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>& shards);

  // ---- edits ----
  void SetMapVersion(uint64_t version);
  void SetInvalid(bool invalid);
  // Places `sr` between the shard ending at its start and the shard starting at its end, or over a
  // shard of equal start or equal end; false (nothing placed) when it fits nowhere.
  bool InsertNameShard(NamesShard& sr);
  bool UpdateNameShard(NamesShard& sr);
  void DeleteNameShard(NamesShard& sr);
  void InsertInodeShard(InodesShard& shard);
  void UpdateInodeShard(InodesShard& shard);
  void DeleteInodeShard(InodesShard& shard);
  void InsertMdsAddr(uint32_t mds_id, std::string addr);
  void DeleteMdsAddr(uint32_t mds_id);

  // ---- whole-map moves ----
  // Replaces the map from a master's answer, as sent (ids cut to their widths, first of repeated keys).
  void DecodeFsMap(::streamfs::GetFsMapResponse* response);
  // Writes the map into the response's fsmap_info, behind list entries it already holds.
  void EncodeFsMap(::streamfs::GetFsMapResponse* response);
  // The serialised FsMapInfo of the map.
  bool FsMapEncodeToString(std::string* out);
  // Replaces the map from a serialised FsMapInfo; false (map unchanged) when the bytes do not parse.
  bool FsMapDecodeFromString(const std::string& in);
  // Version, name and pools, then one line per name shard, inode shard and server address.
  void DumpFsMap(std::string& out);
  // Scalars from `other`; its shards and addresses added behind or beside this map's own.
  void CopyFrom(FSMap* other);

 private:
  // Unlocked helpers.
  void SetScalars(const ::streamfs::FsMapInfo& info);
  // Appends the name shards; adds inode shards and addresses whose keys are not held yet.
  void AddEntries(const ::streamfs::FsMapInfo& info);
  void FillFrom(const ::streamfs::FsMapInfo& info);
  void FillInto(::streamfs::FsMapInfo* info) const;
  // The path lookups' steps up to the covering shard: its index, or -1 with the reason logged.
  int64_t CoveringShard(const std::string& path, const void* out);
  // Fills `info` for a shard served by `mds_id`; false (logged) when that server has no address.
  bool FillPathInfo(uint32_t mds_id, uint64_t shard_version, PathInfo* info) const;

  boost::shared_mutex mutex_;
  bool invalid_ = false;
  uint64_t map_version_ = 0;
  uint64_t fs_version_ = 0;
  std::string fs_name_;
  uint16_t fs_id_ = 0;
  uint8_t data_poolid_ = 0;
  uint8_t meta_poolid_ = 0;
  std::vector<NamesShard> name_shards_;
  std::unordered_map<uint32_t, InodesShard> inode_shards_;
  std::unordered_map<uint32_t, std::string> mds_addrs_;
};

}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
