// The stream file-system client's metadata records; see records.h.
#include "streamfs/client/records.h"

#include <chrono>

#include "mds_client.pb.h"

namespace quarn {
namespace tarn {
namespace streamfs {
namespace client {

namespace {

// with_word is false for the elements of a list, which then print as bare parentheses.
void WriteChunk(std::ostream& out, const FileChunkInfo& chunk, bool with_word) {
  if (with_word) out << "FileChunk";
  out << "(chunk_id=" << chunk.chunk_id << ", len=" << chunk.chunk_len << ", is_sealed=" << std::boolalpha
      << chunk.is_sealed << ")";
}

// Prints the fields both shard types share. shard_ver comes as an argument because each derived
// type fills its own; fs_id and mds_addr are not printed.
void WriteShard(std::ostream& out, const char* word, const MDSShardInfo& shard, uint64_t shard_ver) {
  out << word << "(mds_id=" << shard.mds_id << ", fs_ver=" << shard.fs_ver << ", map_ver=" << shard.map_ver
      << ", client_id=" << shard.client_id << ", shard_ver=" << shard_ver << ")";
}

}  // namespace

void FileChunkInfo::FromProto(const ::streamfs::MetaChunkInfo* proto) {
  chunk_id = proto->chunk_id();
  chunk_len = proto->chunk_len();
  is_sealed = proto->is_seal();
}

void FileChunkInfo::ToProto(::streamfs::MetaChunkInfo* proto) const {
  proto->set_chunk_id(chunk_id);
  proto->set_chunk_len(chunk_len);
  proto->set_is_seal(is_sealed);
}

// Summed on each call, not stored: chunks of 4096, 4096 and 100 give 8292. An inode without chunks
// has length 0, and so has one whose chunks were all just added by AppendChunks.
uint64_t Inode::FileLen() const {
  uint64_t length = 0;
  for (const FileChunkInfo& chunk : chunks) length += chunk.chunk_len;
  return length;
}

// Wall-clock time in whole seconds since the epoch, so two changes within one second can leave the
// same value.
void Inode::UpdateModifyTime() {
  modify_time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// New chunks start empty and unsealed, leaving FileLen unchanged. The set yields ids in ascending
// order, so {9, 4} is appended as 4, then 9; ids already in chunks are not looked for.
void Inode::AppendChunks(const std::set<uint64_t>& chunk_ids) {
  for (uint64_t id : chunk_ids) chunks.push_back(FileChunkInfo{id, 0, false});
}

// Adds to the record's data_map without clearing it, so the caller passes a record whose data_map
// is empty to get exactly this inode's chunks, in their order.
void Inode::ToProto(::streamfs::MetaInodeInfo* proto) const {
  proto->set_i_no(i_no);
  proto->set_modify_time(modify_time);
  for (const FileChunkInfo& chunk : chunks) chunk.ToProto(proto->add_data_map());
}

// Overwrites the number and the time but appends the chunks: an inode holding 2 that reads a
// record of 3 ends with 5. Only an inode without chunks becomes an exact copy of the record.
void Inode::FromProto(const ::streamfs::MetaInodeInfo* proto) {
  i_no = proto->i_no();
  modify_time = proto->modify_time();
  // Counts the chunks already held as well, so the loop below does not reallocate.
  chunks.reserve(chunks.size() + proto->data_map_size());
  for (const ::streamfs::MetaChunkInfo& chunk : proto->data_map()) {
    chunks.emplace_back();
    chunks.back().FromProto(&chunk);
  }
}

void DirEntry::FromProto(const ::streamfs::MetaInfo* proto) {
  type = proto->type();
  path = proto->path();
}

// Copies the server's id, address and versions from the map entry; the file system and client ids
// come from the caller. The derived versions call this first, then add their shard version.
void MDSShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  mds_id = info->mds_id;
  map_ver = info->map_version;
  fs_ver = info->fs_version;
  mds_addr = info->mds_addr;
  fs_id = fs;
  client_id = client;
}

// Stamps a request with the ids and versions this shard was filled with. mds_addr stays local and
// is not put in the message.
void MDSShardInfo::ToProtoOpComm(::streamfs::MetaOPCommon* common) {
  common->set_client_id(client_id);
  common->set_mds_id(mds_id);
  common->set_fs_id(fs_id);
  common->set_fs_ver(fs_ver);
  common->set_fsmap_ver(map_ver);
}

void NamesShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  MDSShardInfo::FromMapPathInfo(info, fs, client);
  shard_ver = info->shard_version;
}

// The qualified call fills the shared fields. Both shard types write the same shard_ver
// submessage, so its type must be set along with the number to tell a name shard's version from an
// inode shard's.
void NamesShardInfo::ToProtoOpComm(::streamfs::MetaOPCommon* common) {
  MDSShardInfo::ToProtoOpComm(common);
  common->mutable_shard_ver()->set_ver(shard_ver);
  common->mutable_shard_ver()->set_type(::streamfs::NAME_SHARD_VERSION);
}

void InodesShardInfo::FromMapPathInfo(const PathInfo* info, uint32_t fs, uint64_t client) {
  MDSShardInfo::FromMapPathInfo(info, fs, client);
  shard_ver = info->shard_version;
}

// Same steps as for a name shard; only the version type differs.
void InodesShardInfo::ToProtoOpComm(::streamfs::MetaOPCommon* common) {
  MDSShardInfo::ToProtoOpComm(common);
  common->mutable_shard_ver()->set_ver(shard_ver);
  common->mutable_shard_ver()->set_type(::streamfs::INODE_SHARD_VERSION);
}

std::ostream& operator<<(std::ostream& out, const NamesShardInfo& shard) {
  WriteShard(out, "NamesShard", shard, shard.shard_ver);
  return out;
}

std::ostream& operator<<(std::ostream& out, const InodesShardInfo& shard) {
  WriteShard(out, "InodesShard", shard, shard.shard_ver);
  return out;
}

std::ostream& operator<<(std::ostream& out, const FsInfo& info) {
  return out << "FsInfo(name=" << info.name << ", fsid=" << info.fsid << ", data_pool=" << info.data_pool
             << ", meta_pool=" << info.meta_pool << ", fs_ver=" << info.fs_ver << ", map_ver=" << info.map_ver
             << ")";
}

std::ostream& operator<<(std::ostream& out, const FileChunkInfo& chunk) {
  WriteChunk(out, chunk, true);
  return out;
}

// An empty list prints as "[]"; one fresh chunk with id 4 prints as "[(chunk_id=4, len=0,
// is_sealed=false)]".
std::ostream& operator<<(std::ostream& out, const std::vector<FileChunkInfo>& chunks) {
  out << "[";
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i != 0) out << ", ";
    WriteChunk(out, chunks[i], false);
  }
  return out << "]";
}

// file_len is computed from the chunks while printing, so it agrees with the list at the end of
// the line.
std::ostream& operator<<(std::ostream& out, const Inode& inode) {
  return out << "Inode(i_no=" << inode.i_no << ", file_len=" << inode.FileLen()
             << ", modify_time=" << inode.modify_time << ", chunks=" << inode.chunks << ")";
}

}  // namespace client
}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
