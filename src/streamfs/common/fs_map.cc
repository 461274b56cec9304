// The stream file-system client's map of one file system; see fs_map.h.
#include "streamfs/common/fs_map.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "streamfs_type.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace streamfs {

namespace {

using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;

// Undecodable bytes are shown this far, escaped.
constexpr size_t kShownBytes = 256;

// The end is excluded, and an end of "" makes this false for every path, since no string sorts
// below the empty one. The last shard therefore never matches here; FindShardRangePos picks it by
// its start alone.
bool Covers(const NamesShard& shard, const std::string& path) {
  return shard.start.compare(path) <= 0 && path.compare(shard.end) < 0;
}

// Makes undecodable bytes printable on one log line: a newline (0x0A) becomes \x0a, and a
// backslash is doubled so that a literal \x0a in the input stays distinguishable from an escaped
// byte. Output is at most four characters per input byte, so 1024 in all.
std::string Escaped(const std::string& bytes) {
  std::string shown;
  for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    // A plain char may be signed; without the cast a byte such as 0xFF could turn negative and
    // index before kHex below.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}

// The entries of a table in ascending key order: encodings, dumps and lists come out the same for
// equal maps, whatever the tables' history.
template <typename Value>
std::vector<const std::pair<const uint32_t, Value>*> InKeyOrder(const std::unordered_map<uint32_t, Value>& table) {
  // The pointers lead into the table itself, so callers keep the map's lock for as long as they
  // use the result and do not insert or erase meanwhile.
  std::vector<const std::pair<const uint32_t, Value>*> entries;
  entries.reserve(table.size());
  for (const auto& entry : table) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace

// ---- lookups ----

void FSMap::ParsePath(const std::string& path, const std::string& delimiter, std::vector<std::string>* parts) {
  // With delimiter "/", "/fs1//a/" gives "fs1" and "a": the empty part between the two slashes is
  // dropped, and the trailing slash moves pos to the end of the path, which stops the loop.
  // Results left from an earlier call are cleared even when the path yields nothing.
  parts->clear();
  if (path.empty()) return;
  // The leading skip treats the delimiter as a set of characters, while the find in the loop looks
  // for it as a whole string. The two agree for a single character such as "/".
  size_t pos = path.find_first_not_of(delimiter);
  if (pos == std::string::npos) return;
  while (pos < path.size()) {
    // An empty delimiter would be found at pos again and again without advancing, so it is taken
    // as not found and the rest of the path becomes one part.
    const size_t next = delimiter.empty() ? std::string::npos : path.find(delimiter, pos);
    std::string part = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty()) parts->push_back(std::move(part));
    if (next == std::string::npos) break;
    pos = next + delimiter.size();
  }
}

// Binary search over shards kept in ascending path order. With ["/f", "/f/g"), ["/f/g", "/f/p")
// and ["/f/p", ""), the path "/f/k" sorts below the last start, so the search runs over 0 to 1:
// mid 0 ends too early, lo becomes 1, and shard 1 covers it.
int64_t FSMap::FindShardRangePos(std::string path) {
  const int64_t n = static_cast<int64_t>(name_shards_.size());
  // A lone shard is the answer whatever its bounds; neither the path nor its end is compared.
  if (n == 1) return 0;
  const NamesShard& last = name_shards_.back();
  if (!last.end.empty()) {
    TARN_LOG(common_logger, error) << "fsmap last name shard has an end, end=" << last.end
                                   << ", fsmap_version=" << fs_version_;
    return -1;
  }
  // The last shard has no upper bound to compare with, so it is settled here and the search below
  // leaves it out by starting hi at n - 2.
  if (path.compare(last.start) >= 0) return n - 1;
  int64_t lo = 0;
  // Signed on purpose of the arithmetic: a path below the first shard's start drives hi to -1,
  // which ends the loop, where an unsigned index would wrap.
  int64_t hi = n - 2;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const NamesShard& shard = name_shards_[mid];
    if (Covers(shard, path)) return mid;
    // A shard that does not cover the path fails on at least one side, so one of these two steps
    // always narrows the range and the loop ends even when the master sent bounds out of order.
    if (path.compare(shard.start) < 0) hi = mid - 1;
    if (path.compare(shard.end) >= 0) lo = mid + 1;
  }
  if (lo < n && Covers(name_shards_[lo], path)) return lo;
  // A path in a gap ends here. With [a, c), [e, g) and [g, ""), the path d leaves lo at 1, so the
  // record names [e, g), the shard beside the gap. The min keeps the index inside the vector.
  const NamesShard& where = name_shards_[std::min(lo, n - 1)];
  TARN_LOG(common_logger, error) << "shard range is error, path=" << path << ", range_start=" << where.start
                                 << ", range_end=" << where.end << ", fsmap_version=" << fs_version_;
  return -1;
}

// The caller holds the lock, so the shard version, both map versions and the address all describe
// the same state of the map. The info is written only once the address is found.
bool FSMap::FillPathInfo(uint32_t mds_id, uint64_t shard_version, PathInfo* info) const {
  const auto addr = mds_addrs_.find(mds_id);
  if (addr == mds_addrs_.end()) {
    TARN_LOG(common_logger, error) << "fsmap names mds " << mds_id << " without its address, name=" << fs_name_
                                   << ", fsmap_version=" << fs_version_;
    return false;
  }
  info->mds_id = mds_id;
  info->shard_version = shard_version;
  info->map_version = map_version_;
  info->fs_version = fs_version_;
  info->mds_addr = addr->second;
  return true;
}

// The output pointer is only tested for null; it is untyped so that the single lookup and the
// listing can share these checks. The callers already hold the lock, and it must not be taken
// again here, as a waiting writer could block the second shared lock for good.
int64_t FSMap::CoveringShard(const std::string& path, const void* out) {
  if (out == nullptr) {
    TARN_LOG(common_logger, error) << "info is null";
    return -1;
  }
  if (invalid_) {
    TARN_LOG(common_logger, error) << "fsmap is is invalid, name=" << fs_name_;
    return -1;
  }
  std::vector<std::string> parts;
  ParsePath(path, "/", &parts);
  // Reached for "" and for paths made of slashes only, which name no file system.
  if (parts.empty()) {
    TARN_LOG(common_logger, error) << "path is error, path=" << path << ", fsmap_version=" << fs_version_;
    return -1;
  }
  if (parts.front() != fs_name_) {
    TARN_LOG(common_logger, error) << "fs name is error, path=" << path << ", parse_name=" << parts.front()
                                   << ", fs_name=" << fs_name_ << ", fsmap_version=" << fs_version_;
    return -1;
  }
  // FindShardRangePos reads the last shard without looking at the count, so an empty table has to
  // be turned away first.
  if (name_shards_.empty()) {
    TARN_LOG(common_logger, error) << "fsmap name shard is empty, name=" << fs_name_;
    return -1;
  }
  // The search compares the path as the caller wrote it. The parsed parts serve only the name
  // check, so repeated slashes are not folded before the comparison with shard bounds.
  return FindShardRangePos(path);
}

bool FSMap::QueryMdsByPath(std::string path, PathInfo* info) {
  // Held until the answer is filled: the index from CoveringShard means something only while no
  // edit can move the shards.
  ReadLock lock(mutex_);
  const int64_t i = CoveringShard(path, info);
  if (i < 0) return false;
  // Filled aside, so the caller's info stays as it was when the shard's server has no address.
  PathInfo found;
  if (!FillPathInfo(name_shards_[i].mds_id, name_shards_[i].version, &found)) return false;
  *info = std::move(found);
  return true;
}

bool FSMap::QueryMdsByPathForList(std::string path, std::vector<PathInfo>* infos) {
  ReadLock lock(mutex_);
  const int64_t i = CoveringShard(path, infos);
  if (i < 0) return false;
  std::vector<PathInfo> found(1);
  if (!FillPathInfo(name_shards_[i].mds_id, name_shards_[i].version, &found[0])) return false;
  for (size_t j = static_cast<size_t>(i) + 1; j < name_shards_.size(); ++j) {
    const std::string& start = name_shards_[j].start;
    // Strings sharing a prefix stand together in sorted order, so the first start that does not
    // extend the path ends the walk. For "/f/a", a following start "/f/a/m" is taken and "/f/b"
    // stops it.
    if (start.size() <= path.size() || start.compare(0, path.size(), path) != 0) break;
    PathInfo next;
    // One server without an address fails the whole listing, since a partial list would look like
    // a complete one. The infos are appended only after the loop, so they are still untouched
    // here.
    if (!FillPathInfo(name_shards_[j].mds_id, name_shards_[j].version, &next)) return false;
    found.push_back(std::move(next));
  }
  infos->insert(infos->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return true;
}

bool FSMap::QueryMdsByInode(uint32_t id, PathInfo* info) {
  ReadLock lock(mutex_);
  if (info == nullptr) {
    TARN_LOG(common_logger, error) << "info is null";
    return false;
  }
  const auto shard = inode_shards_.find(id);
  if (shard == inode_shards_.end()) {
    TARN_LOG(common_logger, info) << "inode_prefix_id is not exist, id=" << id;
    return false;
  }
  PathInfo found;
  if (!FillPathInfo(shard->second.mds_id, shard->second.version, &found)) return false;
  *info = std::move(found);
  return true;
}

// Takes no lock itself; the prefix overload does. Inode number 0x700000001 has prefix 7.
bool FSMap::QueryMdsByInode(uint64_t inode_no, PathInfo* info) {
  TARN_LOG(common_logger, debug) << "inode_no=" << inode_no << ", inode_prefix_id=" << (inode_no >> 32);
  // The cast selects the 32-bit overload. Without it the shifted value is still 64 bits wide and
  // this method would call itself without end.
  return QueryMdsByInode(static_cast<uint32_t>(inode_no >> 32), info);
}

// ---- accessors ----

bool FSMap::GetInvalid() {
  ReadLock lock(mutex_);
  return invalid_;
}

// The accessors lock one call at a time, so this version and one read by a following GetFSVersion
// may come from different maps if a replacement falls between. A lookup's PathInfo carries both
// from under one lock.
uint64_t FSMap::GetMapVersion() {
  ReadLock lock(mutex_);
  return map_version_;
}

uint64_t FSMap::GetFSVersion() {
  ReadLock lock(mutex_);
  return fs_version_;
}

uint16_t FSMap::GetFsID() {
  ReadLock lock(mutex_);
  return fs_id_;
}

uint8_t FSMap::GetDataPoolID() {
  ReadLock lock(mutex_);
  return data_poolid_;
}

uint8_t FSMap::GetMetaPoolID() {
  ReadLock lock(mutex_);
  return meta_poolid_;
}

std::string FSMap::GetFsName() {
  ReadLock lock(mutex_);
  return fs_name_;
}

uint32_t FSMap::GetNameShardSize() {
  ReadLock lock(mutex_);
  return static_cast<uint32_t>(name_shards_.size());
}

uint32_t FSMap::GetInodeShardSize() {
  ReadLock lock(mutex_);
  return static_cast<uint32_t>(inode_shards_.size());
}

// Answers 0 both for an empty table and when 0 is the highest prefix; GetInodeShardSize tells them
// apart.
uint32_t FSMap::GetInodeShardMaxID() {
  ReadLock lock(mutex_);
  uint32_t max = 0;
  for (const auto& entry : inode_shards_) max = std::max(max, entry.first);
  return max;
}

bool FSMap::GetFirstNameShard(NamesShard& shard) {
  ReadLock lock(mutex_);
  if (name_shards_.empty()) return false;
  shard = name_shards_.front();
  return true;
}

bool FSMap::GetFirstInodeShard(InodesShard& shard) {
  ReadLock lock(mutex_);
  if (inode_shards_.empty()) return false;
  // First means the lowest prefix id, as the hash table has no order of its own. The sorted list
  // is a temporary, but the shard is copied before it goes.
  shard = InKeyOrder(inode_shards_).front()->second;
  return true;
}

bool FSMap::GetNameShard(std::string start, NamesShard& shard) {
  ReadLock lock(mutex_);
  for (const NamesShard& each : name_shards_) {
    if (each.start == start) {
      shard = each;
      return true;
    }
  }
  return false;
}

bool FSMap::GetInodeShard(uint32_t id, InodesShard& shard) {
  ReadLock lock(mutex_);
  const auto found = inode_shards_.find(id);
  if (found == inode_shards_.end()) return false;
  shard = found->second;
  return true;
}

// An unknown server gives "", the same as a server stored with an empty address; IsExistMds
// separates the two.
std::string FSMap::GetAddrByMdsid(uint32_t mds_id) {
  ReadLock lock(mutex_);
  const auto found = mds_addrs_.find(mds_id);
  return found == mds_addrs_.end() ? std::string() : found->second;
}

bool FSMap::IsExistNameShard(std::string start) {
  ReadLock lock(mutex_);
  return std::any_of(name_shards_.begin(), name_shards_.end(),
                     [&start](const NamesShard& shard) { return shard.start == start; });
}

bool FSMap::IsExistInodeShard(uint32_t id) {
  ReadLock lock(mutex_);
  return inode_shards_.count(id) != 0;
}

bool FSMap::IsExistMds(uint32_t mds_id) {
  ReadLock lock(mutex_);
  return mds_addrs_.count(mds_id) != 0;
}

void FSMap::GetAllNameShard(std::vector<NamesShard>& shards) {
  ReadLock lock(mutex_);
  shards = name_shards_;
}

void FSMap::GetAllInodeShard(std::vector<InodesShard>& shards) {
  ReadLock lock(mutex_);
  shards.clear();
  for (const auto* entry : InKeyOrder(inode_shards_)) shards.push_back(entry->second);
}

// Lists the servers in the address table. A server that only a shard names does not appear.
void FSMap::GetMdsidList(std::vector<uint32_t>& ids) {
  ReadLock lock(mutex_);
  ids.clear();
  for (const auto* entry : InKeyOrder(mds_addrs_)) ids.push_back(entry->first);
}

// Appends to what the caller's vector already holds, unlike GetAllNameShard, which replaces it.
// FindInodeShardByMdsid does the same.
void FSMap::FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>& shards) {
  ReadLock lock(mutex_);
  for (const NamesShard& shard : name_shards_) {
    if (shard.mds_id == mds_id) shards.push_back(shard);
  }
}

void FSMap::FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>& shards) {
  ReadLock lock(mutex_);
  for (const auto* entry : InKeyOrder(inode_shards_)) {
    if (entry->second.mds_id == mds_id) shards.push_back(entry->second);
  }
}

// ---- edits ----

void FSMap::SetMapVersion(uint64_t version) {
  WriteLock lock(mutex_);
  map_version_ = version;
}

// While set, the path lookups refuse, but the shards stay in place and inode lookups go on
// answering. Decoding a map or CopyFrom overwrites the flag with the incoming one.
void FSMap::SetInvalid(bool invalid) {
  WriteLock lock(mutex_);
  invalid_ = invalid;
}

bool FSMap::InsertNameShard(NamesShard& sr) {
  WriteLock lock(mutex_);
  if (name_shards_.empty()) {
    name_shards_.push_back(sr);
    return true;
  }
  // Equal starts are looked for through the whole map before equal ends, so a shard with the same
  // start wins over another with the same end.
  for (NamesShard& shard : name_shards_) {
    if (shard.start == sr.start) {
      shard = sr;
      return true;
    }
  }
  // To split the last shard [m, "") at p, first shorten it to [m, p) with UpdateNameShard, then
  // insert [p, ""), which lands behind it. Inserted first, [p, "") would match the old shard's end
  // of "" here and replace it.
  for (NamesShard& shard : name_shards_) {
    if (shard.end == sr.end) {
      shard = sr;
      return true;
    }
  }
  auto r = std::find_if(name_shards_.begin(), name_shards_.end(),
                        [&sr](const NamesShard& shard) { return shard.end == sr.start; });
  if (r == name_shards_.end()) return false;
  const auto j = std::next(r);
  // The new shard must close the room exactly: after the last shard it has no upper bound, before the
  // next one it ends where that one starts. Anything else would break the map's order.
  if (j == name_shards_.end() ? !sr.end.empty() : j->start != sr.end) {
    TARN_LOG(common_logger, error) << "name shard [" << sr.start << ", " << sr.end
                                   << ") does not fit the map, nothing placed";
    return false;
  }
  name_shards_.insert(j, sr);
  return true;
}

// The start is the key and stays as it is. The neighbours are not adjusted, so moving an end
// leaves it to the caller to place or update the shard that follows.
bool FSMap::UpdateNameShard(NamesShard& sr) {
  WriteLock lock(mutex_);
  for (NamesShard& shard : name_shards_) {
    if (shard.start == sr.start) {
      shard.end = sr.end;
      shard.version = sr.version;
      shard.mds_id = sr.mds_id;
      return true;
    }
  }
  return false;
}

// Only the start of sr matters. The neighbours do not grow into the room: deleting [g, p) from [a,
// g), [g, p), [p, "") leaves the path h uncovered, and FindShardRangePos answers -1 for it.
void FSMap::DeleteNameShard(NamesShard& sr) {
  WriteLock lock(mutex_);
  const auto found = std::find_if(name_shards_.begin(), name_shards_.end(),
                                  [&sr](const NamesShard& shard) { return shard.start == sr.start; });
  if (found != name_shards_.end()) name_shards_.erase(found);
}

void FSMap::InsertInodeShard(InodesShard& shard) {
  WriteLock lock(mutex_);
  // Does nothing when the prefix is already held; UpdateInodeShard overwrites, and also adds a
  // prefix that is missing.
  inode_shards_.emplace(shard.inode_prefix_id, shard);
}

void FSMap::UpdateInodeShard(InodesShard& shard) {
  WriteLock lock(mutex_);
  inode_shards_[shard.inode_prefix_id] = shard;
}

void FSMap::DeleteInodeShard(InodesShard& shard) {
  WriteLock lock(mutex_);
  inode_shards_.erase(shard.inode_prefix_id);
}

void FSMap::InsertMdsAddr(uint32_t mds_id, std::string addr) {
  WriteLock lock(mutex_);
  // A known server keeps its old address, so changing one takes DeleteMdsAddr first.
  mds_addrs_.emplace(mds_id, std::move(addr));
}

void FSMap::DeleteMdsAddr(uint32_t mds_id) {
  WriteLock lock(mutex_);
  // Shards served by this server stay in the map; lookups that reach them then fail in
  // FillPathInfo.
  mds_addrs_.erase(mds_id);
}

// ---- whole-map moves ----

void FSMap::SetScalars(const ::streamfs::FsMapInfo& info) {
  fs_name_ = info.fs_name();
  // The message's ids are cut to the fields' widths: a file system id of 65537 is held as 1, a
  // pool id of 259 as 3.
  fs_id_ = static_cast<uint16_t>(info.fs_id());
  data_poolid_ = static_cast<uint8_t>(info.data_pool_id());
  meta_poolid_ = static_cast<uint8_t>(info.meta_pool_id());
  fs_version_ = info.fs_version();
  map_version_ = info.map_version();
  invalid_ = info.is_invalid();
}

void FSMap::AddEntries(const ::streamfs::FsMapInfo& info) {
  name_shards_.reserve(name_shards_.size() + info.shardrange_list_size());
  for (const ::streamfs::ShardRangeInFsMap& entry : info.shardrange_list()) {
    // Kept in the order of the message, without sorting; the binary search relies on the sender
    // listing the ranges in ascending order.
    name_shards_.push_back(NamesShard{entry.start(), entry.end(), entry.version(), entry.mds_id()});
  }
  for (const ::streamfs::InodePrefixInFsMap& entry : info.inodeprefix_list()) {
    // The first entry of a key stays, whether it came earlier in this message or, through
    // CopyFrom, was already in the map.
    inode_shards_.emplace(entry.inode_prefix_id(),
                          InodesShard{entry.inode_prefix_id(), entry.mds_id(), entry.version()});
  }
  for (const ::streamfs::MdsAddrInFsMap& entry : info.mds_addr_list()) {
    mds_addrs_.emplace(entry.mds_id(), entry.addr());
  }
}

void FSMap::FillFrom(const ::streamfs::FsMapInfo& info) {
  SetScalars(info);
  // Without clearing, name shards would pile up behind the old ones and old inode shards and
  // addresses would win over the new.
  name_shards_.clear();
  inode_shards_.clear();
  mds_addrs_.clear();
  AddEntries(info);
}

void FSMap::FillInto(::streamfs::FsMapInfo* info) const {
  info->set_fs_name(fs_name_);
  info->set_fs_id(fs_id_);
  info->set_data_pool_id(data_poolid_);
  info->set_meta_pool_id(meta_poolid_);
  info->set_fs_version(fs_version_);
  info->set_map_version(map_version_);
  info->set_is_invalid(invalid_);
  for (const NamesShard& shard : name_shards_) {
    ::streamfs::ShardRangeInFsMap* entry = info->add_shardrange_list();
    entry->set_start(shard.start);
    entry->set_end(shard.end);
    entry->set_version(shard.version);
    entry->set_mds_id(shard.mds_id);
  }
  for (const auto* pair : InKeyOrder(inode_shards_)) {
    ::streamfs::InodePrefixInFsMap* entry = info->add_inodeprefix_list();
    entry->set_inode_prefix_id(pair->second.inode_prefix_id);
    entry->set_mds_id(pair->second.mds_id);
    entry->set_version(pair->second.version);
  }
  for (const auto* pair : InKeyOrder(mds_addrs_)) {
    ::streamfs::MdsAddrInFsMap* entry = info->add_mds_addr_list();
    entry->set_mds_id(pair->first);
    entry->set_addr(pair->second);
  }
}

void FSMap::DecodeFsMap(::streamfs::GetFsMapResponse* response) {
  if (response == nullptr) {
    TARN_LOG(common_logger, error) << "respone is null";
    return;
  }
  WriteLock lock(mutex_);
  // An answer without an fsmap_info reads as an empty message, which leaves the map with no shards
  // and no addresses.
  FillFrom(response->fsmap_info());
}

void FSMap::EncodeFsMap(::streamfs::GetFsMapResponse* response) {
  if (response == nullptr) {
    TARN_LOG(common_logger, error) << "respone is null";
    return;
  }
  ReadLock lock(mutex_);
  FillInto(response->mutable_fsmap_info());
}

bool FSMap::FsMapEncodeToString(std::string* out) {
  out->clear();
  ::streamfs::FsMapInfo info;
  {
    ReadLock lock(mutex_);
    FillInto(&info);
  }
  // Serialised from the private copy after the lock is released, so edits do not wait for it.
  return info.SerializeToString(out);
}

bool FSMap::FsMapDecodeFromString(const std::string& in) {
  ::streamfs::FsMapInfo info;
  // Parsed before the lock is taken: bytes that do not parse leave the map alone, and lookups go
  // on meanwhile.
  if (!info.ParseFromString(in)) {
    TARN_LOG(common_logger, error) << "ParseFromString error: " << Escaped(in) << " (" << in.size() << " bytes)";
    return false;
  }
  WriteLock lock(mutex_);
  FillFrom(info);
  return true;
}

void FSMap::DumpFsMap(std::string& out) {
  std::ostringstream text;
  ReadLock lock(mutex_);
  text << "Version=" << map_version_ << "\n";
  text << "fs_name=" << fs_name_ << ", fs_id=" << fs_id_ << ", fs_version=" << fs_version_ << "\n";
  // An 8-bit id would print as a character, 65 as "A", without the cast.
  text << "data_poolid=" << static_cast<unsigned>(data_poolid_)
       << ", meta_poolid=" << static_cast<unsigned>(meta_poolid_) << ", invalid=" << (invalid_ ? 1 : 0) << "\n";
  for (const NamesShard& shard : name_shards_) {
    text << "(NamesShard: start=" << shard.start << ", end=" << shard.end << ", v=" << shard.version
         << ", mds_id=" << shard.mds_id << ")\n";
  }
  for (const auto* pair : InKeyOrder(inode_shards_)) {
    text << "(InodesShard: id=" << pair->second.inode_prefix_id << ", mds_id=" << pair->second.mds_id
         << ", v=" << pair->second.version << ")\n";
  }
  for (const auto* pair : InKeyOrder(mds_addrs_)) {
    text << "mdsid=" << pair->first << ", addr=" << pair->second << "\n";
  }
  out = text.str();
}

void FSMap::CopyFrom(FSMap* other) {
  // Copying a map onto itself would append its own name shards a second time.
  if (other == nullptr || other == this) return;
  ::streamfs::FsMapInfo copy;
  {
    // The other map is copied out and its lock released before this map's is taken. The two are
    // never held together, so two maps copying from each other at once cannot deadlock.
    ReadLock lock(other->mutex_);
    other->FillInto(&copy);
  }
  WriteLock lock(mutex_);
  // Unlike FillFrom, nothing is cleared: an empty map becomes a full copy, while one with entries
  // keeps its own inode shards and addresses where keys collide.
  SetScalars(copy);
  AddEntries(copy);
}

}  // namespace streamfs
}  // namespace tarn
}  // namespace quarn
