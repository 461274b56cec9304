// The stream file-system client's own records of metadata: its copy of a file's inode and chunks, a
// directory entry, the shard descriptors (which metadata server owns a path or an inode number, and the
// versions every metadata request quotes so a server can refuse one routed with a stale map), and a
// file system's description; their conversions to and from the metadata-server messages, and the
// printed forms the client's log lines use.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "streamfs/common/fs_map.h"

namespace streamfs {
class MetaChunkInfo;
class MetaInodeInfo;
class MetaInfo;
class MetaOPCommon;
}  // namespace streamfs

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

// The upper 32 bits are the inode prefix that selects the inode shard.
using inode_no_t = uint64_t;

struct FileChunkInfo {
  uint64_t chunk_id = 0;
  uint32_t chunk_len = 0;  // the file's bytes in this chunk as far as the client knows
  bool is_sealed = false;

  void FromProto(const ::streamfs::MetaChunkInfo* proto);
  void ToProto(::streamfs::MetaChunkInfo* proto) const;
};

struct Inode {
  inode_no_t i_no = 0;
  uint64_t modify_time = 0;  // seconds since the epoch
  std::vector<FileChunkInfo> chunks;

  // The sum of the chunks' lengths, in 64 bits: many chunks never wrap it.
  uint64_t FileLen() const;
  // The wall clock's whole seconds.
  void UpdateModifyTime();
  // One new unsealed, empty chunk per id, in ascending id order, behind the chunks already held.
  void AppendChunks(const std::set<uint64_t>& chunk_ids);
  // Appends to data_map (callers hand a fresh message).
  void ToProto(::streamfs::MetaInodeInfo* proto) const;
  // Appends to chunks (callers hand an inode without chunks).
  void FromProto(const ::streamfs::MetaInodeInfo* proto);
};

// One entry of a directory listing, as the server sent it.
struct DirEntry {
  int32_t type = 0;  // streamfs::FSMetaType: FILE 0, DIR 1
  std::string path;

  void FromProto(const ::streamfs::MetaInfo* proto);
};

// The owner of a shard and the versions a metadata request quotes. Held and copied by value; never
// deleted through the base.
class MDSShardInfo {
 public:
  uint32_t mds_id = 0;
  uint64_t fs_ver = 0;
  uint64_t map_ver = 0;
  std::string mds_addr;
  uint64_t client_id = 0;
  uint32_t fs_id = 0;

  virtual void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id);
  virtual void ToProtoOpComm(::streamfs::MetaOPCommon* common);

 protected:
  ~MDSShardInfo() = default;
};

class NamesShardInfo : public MDSShardInfo {
 public:
  uint64_t shard_ver = 0;

  void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id) override;
  // Also the shard version, typed NAME_SHARD_VERSION.
  void ToProtoOpComm(::streamfs::MetaOPCommon* common) override;
};

class InodesShardInfo : public MDSShardInfo {
 public:
  uint64_t shard_ver = 0;

  void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id) override;
  // Also the shard version, typed INODE_SHARD_VERSION.
  void ToProtoOpComm(::streamfs::MetaOPCommon* common) override;
};

// A file system as its file-system master reports it.
struct FsInfo {
  std::string name;
  uint32_t fsid = 0;
  uint32_t data_pool = 0;
  uint32_t meta_pool = 0;
  uint64_t fs_ver = 0;
  uint64_t map_ver = 0;
};

std::ostream& operator<<(std::ostream& out, const NamesShardInfo& shard);
std::ostream& operator<<(std::ostream& out, const InodesShardInfo& shard);
std::ostream& operator<<(std::ostream& out, const FsInfo& info);
std::ostream& operator<<(std::ostream& out, const FileChunkInfo& chunk);
std::ostream& operator<<(std::ostream& out, const std::vector<FileChunkInfo>& chunks);
std::ostream& operator<<(std::ostream& out, const Inode& inode);

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
