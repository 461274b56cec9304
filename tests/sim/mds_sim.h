// MdsSim: a simulated metadata server of the stream file system (streamfs.ClientToMdsMetaService) on its
// own loopback address, over an in-memory namespace: full paths with their kind, inode numbers that
// carry the server's inode prefix in their upper 32 bits, each file's data map, its read-only and
// read-write opens, and listings paged after `start`. Every request is recorded (its `info` header
// included) and passes the peer's knobs (fail=, silent=); on top:
//   r=<method>:<code>      the reply's r, the reply's payload still filled (0 clears it)
//   delay=<method>:<ms>    the reply waits (at most 60000 ms; 0 clears it)
//   noheader=<method>      the reply carries no common part ("noheader=" clears)
//   ignorestart=<0|1>      listings start at the directory's first entry whatever `start` says (a shard
//                          that never advances)
//
// Thread safety: handlers run on RPC worker threads; the namespace and script share one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mds_client.pb.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class MdsSim : public SimPeer {
 public:
  MdsSim(const std::string& address, uint32_t inode_prefix);
  ~MdsSim() override;

  // Test set-up: a directory or a file (with its data map) under a full path; the file's inode number.
  void AddDir(const std::string& path);
  uint64_t AddFile(const std::string& path, const ::streamfs::MetaInodeInfo& inode = {});
  bool Exists(const std::string& path) const;
  // The inode as last stored (created, added or updated); false when there is none.
  bool InodeOf(uint64_t inode_no, ::streamfs::MetaInodeInfo* inode) const;
  // Client ids holding the inode open for reading, and its writer (0: none).
  std::set<uint64_t> Readers(uint64_t inode_no) const;
  uint64_t Writer(uint64_t inode_no) const;

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;

 private:
  class Service;
  struct Entry {
    bool dir = false;
    uint64_t inode_no = 0;
  };
  struct Inode {
    ::streamfs::MetaInodeInfo info;
    std::set<uint64_t> readers;  // client ids
    uint64_t writer = 0;         // client id, 0 when none
  };

  // Waits the method's delay; its scripted r (0 when none) and whether the header is left out.
  int32_t Scripted(const std::string& method, bool* no_header);
  uint64_t NewInodeLocked();

  std::unique_ptr<Service> service_;
  const uint32_t inode_prefix_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, Entry> names_;
  std::map<uint64_t, Inode> inodes_;
  uint32_t next_inode_ = 1;
  std::map<std::string, int32_t> r_;
  std::map<std::string, int64_t> delay_ms_;
  std::set<std::string> no_header_;
  bool ignore_start_ = false;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
