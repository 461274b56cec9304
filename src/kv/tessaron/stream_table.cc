// The table of slot-exchange streams; see stream_table.h.
#include "kv/tessaron/stream_table.h"

#include <mutex>

#include "kv/tessaron/peer_request.h"
#include "rpc/iobuf.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

// Every slot followed by ", ", as the send records list them.
std::string SlotListText(const std::set<int>& slots) {
  std::string text;
  // The set yields slots in ascending order, and the separator also follows the last one: slots 3
  // and 7 give "3, 7, ".
  for (int slot : slots) text += std::to_string(slot) + ", ";
  return text;
}

}  // namespace

// Returns a copy of the id, so the stream may be replaced or removed as soon as the lock is gone.
// An unknown address gives INVALID_STREAM_ID, which callers must test before writing.
rpc::StreamId StreamTable::GetStreamId(const std::string& address) const {
  {
    // The inner block ends the shared lock before the warning is logged, so logging never holds up
    // a writer.
    std::shared_lock<std::shared_mutex> lock(table_mtx_);
    auto it = addr_to_stream_.find(address);
    if (it != addr_to_stream_.end()) return it->second;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "Kvserver: " << address << " had no stream id, this slotserver had not added to the map.";
  return rpc::INVALID_STREAM_ID;
}

// Both maps change under one exclusive lock, so readers never see an address without its reverse
// entry.
void StreamTable::AddStreamId(const std::string& address, rpc::StreamId stream_id) {
  std::unique_lock<std::shared_mutex> lock(table_mtx_);
  auto it = addr_to_stream_.find(address);
  if (it != addr_to_stream_.end()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Slotserver: " << address << " has old stream id:" << it->second
        << ", maybe restarted, now update new stream id:" << stream_id;
    // This has to run before the new id overwrites the old one. If an address moves from stream 5
    // to 9, a leftover entry for 5 would still resolve to that address.
    stream_to_addr_.erase(it->second);
  }
  addr_to_stream_[address] = stream_id;
  stream_to_addr_[stream_id] = address;
}

// An empty string means the stream is unknown, which is also the result for an id that a later
// registration of the same address has replaced.
std::string StreamTable::GetSlotserverAddress(rpc::StreamId stream_id) const {
  {
    std::shared_lock<std::shared_mutex> lock(table_mtx_);
    auto it = stream_to_addr_.find(stream_id);
    if (it != stream_to_addr_.end()) return it->second;
  }
  TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
      << "stream id: " << stream_id
      << "'s slotserver not exist, maybe already use new stream id(slotserver "
         "register again).";
  return "";
}

// Removing an unknown address does nothing. The reverse entry goes first because its key is read
// through the iterator that the second erase invalidates.
void StreamTable::RemoveStreamId(const std::string& address) {
  std::unique_lock<std::shared_mutex> lock(table_mtx_);
  auto it = addr_to_stream_.find(address);
  if (it == addr_to_stream_.end()) return;
  stream_to_addr_.erase(it->second);
  addr_to_stream_.erase(it);
}

size_t StreamTable::size() const {
  std::shared_lock<std::shared_mutex> lock(table_mtx_);
  return addr_to_stream_.size();
}

// Writes to a stream the caller already holds, without consulting the table, and returns the
// result of StreamWrite unchanged; 0 is success.
int WriteExchangeCommand(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command) {
  rpc::IOBuf buf;
  buf.append(command.SerializeAsString());
  return rpc::StreamWrite(stream, buf);
}

// Sends one message with the whole slot set, and an empty set still sends a message without slots.
// Success means only that the write was accepted, as nothing here waits for a reply. A failed
// write leaves the table entry in place.
common::Error StreamTable::SendSlotsToSlotServer(const std::string& address, const std::set<int>& slots,
                                                 int64_t view_version, int32_t meta_pool_id,
                                                 const std::string& meta_fs) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.set_call_id(0);
  slotmasterpb::UpdateSlotView* update = command.mutable_update_slot_view();
  update->set_view_version(view_version);
  update->set_meta_pool(meta_pool_id);
  update->set_meta_fs(meta_fs);
  for (int slot : slots) update->add_slot_sn(slot);
  rpc::IOBuf message;
  rpc::SerializeToIOBuf(command, &message);

  // The lookup releases the table lock before returning, so the write below doesn't block
  // registrations.
  const rpc::StreamId stream_id = GetStreamId(address);
  const std::string list = SlotListText(slots);
  if (stream_id == rpc::INVALID_STREAM_ID) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "Maybe slotserver:" << address << " not start, please check status, it should manage these " << slots.size()
        << " slots:" << list << ", version:" << view_version << ", meta pool id:" << meta_pool_id
        << ", meta fs:" << meta_fs;
    return common::Error(error::kKvInvalidBrpcStreamId, "invalid brpc stream id.");
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "Sent these " << slots.size() << " slots:" << list << " to slotserver:" << address
      << " to manage, by stream id:" << stream_id << ", version:" << view_version << ", meta pool id:" << meta_pool_id
      << ", meta fs:" << meta_fs;
  const int written = rpc::StreamWrite(stream_id, message);
  if (written != 0) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "SendSlotsToSlotServer StreamWrite failed, err code:" << written << ", slotserver:" << address
        << " by stream id:" << stream_id << ", version:" << view_version << ", meta pool id:" << meta_pool_id
        << ", meta fs:" << meta_fs;
    // The caller gets the raw StreamWrite code here, in contrast to the dedicated error code used
    // when the address has no stream.
    return common::Error(written, "send slots to slotserver by stream failed");
  }
  return common::Error();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
