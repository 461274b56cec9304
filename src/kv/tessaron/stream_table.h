// StreamTable: the process-wide table between a server's address text ("ip:port") and the stream id of
// its slot-exchange stream, both ways, and the sending of a server's whole slot list (an
// ExchangeSlotsResponse carrying update_slot_view, one serialised message per stream message) on that
// stream. The registry creates the one table; the space
// model and the registration code share it.
//
// Entries are replaced by a server's newer stream (a closed stream's entry stays until its server opens a
// new one) and removed only for an index server that unregistered; when an address gets a new id, or loses
// its entry, the old id stops resolving to the address (reports still arriving on the old stream then
// resolve to "").
//
// Thread safety: every member may be called from any thread. table_mtx_ is taken shared by the
// lookups and exclusive by AddStreamId, and is never held while a stream is written.
#pragma once

#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Writes `command` serialised as one message on `stream`: StreamWrite's result (0, or EAGAIN when the
// reader's window is full, EINVAL for a stream that is gone). Never blocks.
int WriteExchangeCommand(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command);

class StreamTable {
 public:
  StreamTable() = default;
  virtual ~StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // The server's current stream, or rpc::INVALID_STREAM_ID (warning).
  rpc::StreamId GetStreamId(const std::string& address) const;
  // Records (or replaces, with a warning naming both ids) the server's stream. The old stream is not
  // closed.
  void AddStreamId(const std::string& address, rpc::StreamId stream_id);
  // The server whose current stream this is, or "" (warning).
  std::string GetSlotserverAddress(rpc::StreamId stream_id) const;
  // Drops the server's entry, both ways (nothing when it has none): for an index server that left, whose
  // address any caller may claim next time, so that no entry outlives its registration.
  void RemoveStreamId(const std::string& address);
  // Servers with an entry.
  size_t size() const;

  // Sends update_slot_view (version, meta pool, meta fs, the slots ascending; call_id 0, no header) on
  // the server's stream. 13006 "invalid brpc stream id." when the server has no stream; a failed write
  // gives its code with "send slots to slotserver by stream failed". Never retries. Virtual so that
  // tests can record the notices instead of sending them.
  virtual common::Error SendSlotsToSlotServer(const std::string& address, const std::set<int>& slots,
                                              int64_t view_version, int32_t meta_pool_id,
                                              const std::string& meta_fs);

 private:
  mutable std::shared_mutex table_mtx_;
  // Protected by table_mtx_. Every address of addr_to_stream_ maps its id back to it here.
  std::unordered_map<std::string, rpc::StreamId> addr_to_stream_;
  std::unordered_map<rpc::StreamId, std::string> stream_to_addr_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
