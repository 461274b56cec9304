// The per-shard request records of chunk reads, sparse reads and appends, shared by the chunk pools,
// the placement-group backends and the chunk-server client: the address of one shard's disk
// (LocalDiskAddress), one shard request (SingleChunkIORequest, also named SingleChunkEventRequest when
// it carries a control operation), its erasure-coded kind (ECSingleChunkIORequest), one shard of a
// sparse read (SparseChunkIORequest) and the one request of a replicated append (ReplicaChunkIORequest).
//
// Ownership: a record belongs to the request group that planned it (the attribute call's record to its
// completion); `group` points back without owning. The chunk-server client fills the "out" fields of a
// record before it calls the record's callback and touches the record no more afterwards.
//
// Thread safety: plain records; one thread at a time (the engine's working thread, or the completion's
// RPC worker until it hands the record back through its callback).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

class ChunkGroupIORequest;
class ChunkGroupSparseIORequest;
struct AioAppendChunkContext;
struct SparseReadSegment;

// Operation codes of SingleChunkIORequest::op_ and ReplicaChunkIORequest::op_.
enum ChunkOpCode : uint32_t {
  OP_READ = 0,
  OP_APPEND = 1,
  Chunk_Delete = 10,
  Chunk_Seal = 11,
  Chunk_Query = 12,
  Chunk_Attr = 13,
};

// The replica shard index of appends to replicated placement groups.
constexpr uint32_t kReplicaShardIndex = 0xFFFFFFFFu;

// Where one shard lives: its disk, its index in the placement group and how to reach the chunk server.
struct LocalDiskAddress {
  uint64_t disk_id = 0;       // holds a 32-bit vdisk id
  uint32_t shard_idx = 0;     // index in the placement group
  uint32_t sub_queue_id = 0;  // the chunk server's network sub-queue; 0 in a control address
  uint64_t shard_ver = 0;     // shard generation; set by the caller only, sent as shard_ver
  std::string addr;           // "ip:port": the control or the data address
};

// One request to one shard of one chunk.
class SingleChunkIORequest {
 public:
  SingleChunkIORequest() = default;
  explicit SingleChunkIORequest(uint32_t op) : op_(op) {}
  virtual ~SingleChunkIORequest() { group = nullptr; }
  SingleChunkIORequest(const SingleChunkIORequest&) = delete;
  SingleChunkIORequest& operator=(const SingleChunkIORequest&) = delete;

  // The extent of an erasure-coded read or write that covers part of a stripe (request type 3).
  virtual uint32_t GetExtentChunkOffset() const { return 0; }
  virtual uint32_t GetExtentLength() const { return 0; }
  // 1 a replicated shard, 2 a whole erasure-coded shard, 3 an extent of a stripe.
  virtual uint32_t GetReqType() const { return 1; }
  virtual void SetExtentLength(uint32_t) {}
  virtual bool IsDecodeInEC() const { return decode_in_ec != 0; }

  uint32_t GetOp() const { return op_; }
  uint32_t GetDataLength() const { return data_length; }
  uint32_t GetMetaLength() const { return meta_length; }
  uint32_t GetShardIndex() const { return shard_index; }
  common::IOSlice* GetWritebuff() { return &data; }
  common::IOSlice* GetWritemeta() { return &meta; }
  common::IOSlice* GetReadbuff() { return &data; }
  common::IOSlice* GetReadmeta() { return &meta; }

  uint32_t op_ = OP_READ;
  uint64_t chunk_id = 0;
  LocalDiskAddress address;
  ChunkGroupIORequest* group = nullptr;  // not owned
  uint32_t offset = 0;
  uint32_t data_length = 0;  // a seal's length to seal at
  uint32_t meta_length = 0;
  common::IOSlice data;  // appends: the bytes to write; reads: the bytes read
  common::IOSlice meta;
  uint32_t logical_chunk_size = 0;
  uint32_t shard_index = 0;
  uint64_t cdmap_ver = 0;  // out: the chunk server's map version
  // Kept for the pools; the chunk-server client neither reads nor writes them.
  uint64_t pool_ver = 0;
  uint32_t record_index = 0;  // position in the owning group's list
  // out: reply latency in nanoseconds (an RPC reply's controller latency x 1000).
  uint64_t rpc_latency_ns = 0;
  int32_t result = 0;      // out
  uint8_t responded = 0;   // out: 1 once a reply arrived
  uint8_t decode_in_ec = 0;
  uint64_t io_flag = 0;    // passed to the chunk server; bit value 2: a read takes meta only
  uint32_t priority = 0;   // network message priority of RDMA sends
  uint64_t send_time_ns = 0;
  // Set by the pool on the engine's thread when it counts the reply. An erasure-coded read looks at the
  // replies of its group while other shard requests are still in flight, whose fields an RPC worker may
  // be writing: only a counted request's reply fields are read there.
  bool counted = false;
};

using SingleChunkEventRequest = SingleChunkIORequest;

// A shard request of an erasure-coded placement group.
class ECSingleChunkIORequest : public SingleChunkIORequest {
 public:
  ECSingleChunkIORequest() = default;
  explicit ECSingleChunkIORequest(uint32_t op) : SingleChunkIORequest(op) {}

  uint32_t GetExtentChunkOffset() const override { return extent_chunk_offset; }
  uint32_t GetExtentLength() const override { return extent_length; }
  uint32_t GetReqType() const override { return req_type; }
  void SetExtentLength(uint32_t length) override { extent_length = length; }

  uint32_t extent_chunk_offset = 0;
  uint32_t extent_length = 0;
  uint8_t req_type = 2;  // 2 a whole shard, 3 an extent of a stripe
  // The shard range a read asked for. The RDMA reply path replaces data_length and meta_length by what
  // the reply announces, so a reply is judged against these.
  uint32_t planned_length = 0;
  uint32_t planned_meta_length = 0;
};

// One shard of a sparse read.
class SparseChunkIORequest {
 public:
  SparseChunkIORequest() = default;
  virtual ~SparseChunkIORequest() { group = nullptr; }
  SparseChunkIORequest(const SparseChunkIORequest&) = delete;
  SparseChunkIORequest& operator=(const SparseChunkIORequest&) = delete;

  uint64_t chunk_id = 0;
  uint32_t shard_id = 0;  // the shard index sent as lc.shard_idx
  common::IOSlice data;   // out
  common::IOSlice meta;   // out
  // In order, each an offset and a length; the pool sends at least one.
  std::vector<std::pair<uint32_t, uint32_t>> segments;
  LocalDiskAddress address;
  uint32_t extent_length = 0;   // out
  uint64_t rpc_latency_ns = 0;  // out: as SingleChunkIORequest's
  int32_t result = 0;           // out
  bool responded = false;       // out
  uint64_t io_flag = 0;
  bool is_ec = false;
  uint8_t decode_in_ec = 0;
  ChunkGroupSparseIORequest* group = nullptr;  // not owned; set by the planner
  bool counted = false;  // as SingleChunkIORequest's
};

// The one request of a replicated append, shared by every replica it goes to.
struct ReplicaChunkIORequest {
  uint32_t op_ = OP_APPEND;
  uint64_t chunk_id = 0;
  uint32_t offset = 0;
  uint32_t data_length = 0;
  uint32_t meta_length = 0;
  uint32_t logical_chunk_size = 0;
  uint32_t shard_index = kReplicaShardIndex;
  uint64_t cdmap_ver = 0;  // out
  uint64_t pool_ver = 0;
  uint64_t io_flag = 0;
  uint64_t rpc_latency_ns = 0;  // out
  uint64_t send_time_ns = 0;    // out: RDMA sends only
  uint32_t priority = 0;
  uint32_t replica_cnt = 0;     // answers expected
  uint32_t failed_cnt = 0;
  uint32_t success_cnt = 0;
  int32_t last_error = 0;
  bool completed = false;
  AioAppendChunkContext* user_ctx = nullptr;
};

// The shard requests of one read or erasure-coded append (Rep-: a replicated placement group, EC-: an
// erasure-coded one). Owns every request added; requests point back through `group`. Counters count
// shard replies; ret_ keeps the code of the most recent failed reply. Replicated reads try the requests
// one after another: the next index is fail_cnt_.
class ChunkGroupIORequest {
 public:
  ChunkGroupIORequest() = default;
  virtual ~ChunkGroupIORequest();
  ChunkGroupIORequest(const ChunkGroupIORequest&) = delete;
  ChunkGroupIORequest& operator=(const ChunkGroupIORequest&) = delete;

  virtual bool IsSuccess() const = 0;
  bool IsFinished() const { return success_cnt_ + fail_cnt_ == total_cnt_; }
  bool IsCallback() const { return is_callback_; }
  // Takes ownership, numbers the request by its position and points it back here.
  void AddSingleChunkIORequest(SingleChunkIORequest* request);
  SingleChunkIORequest* GetSingleChunkIORequest(uint32_t i) const;
  uint32_t TotalCount() const { return total_cnt_; }
  uint32_t FailedCount() const { return fail_cnt_; }

  uint32_t op_type_ = OP_READ;
  uint64_t chunk_id_ = 0;
  uint64_t max_shard_latency_ = 0;  // nanoseconds
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t fail_cnt_ = 0;
  uint32_t not_exist_cnt_ = 0;
  uint32_t stripe_cnt_ = 0;
  uint32_t data_shards_num_ = 0;
  uint32_t need_cnt_ = 0;
  uint32_t not_exist_threshold_ = 0;
  uint16_t read_stage_ = 0;
  int32_t ret_ = 0;
  bool have_code_shard_ = false;
  bool in_batches_ = false;
  bool is_callback_ = false;
  std::vector<SingleChunkIORequest*> sck_io_req_list_;  // owned
};

class RepChunkGroupIORequest : public ChunkGroupIORequest {
 public:
  bool IsSuccess() const override { return success_cnt_ == total_cnt_; }
};

class ECChunkGroupIORequest : public ChunkGroupIORequest {
 public:
  // A read needs need_cnt_ good shards; an append needs every shard.
  bool IsSuccess() const override {
    return op_type_ == OP_READ ? success_cnt_ >= need_cnt_ : success_cnt_ == total_cnt_;
  }

  // The last assembly of this read stage could not rebuild a stripe: what it delivered is short for
  // want of a shard, not because the chunk ends there.
  bool decode_failed_ = false;
};

// The shard requests of one sparse read.
class ChunkGroupSparseIORequest {
 public:
  ChunkGroupSparseIORequest() = default;
  virtual ~ChunkGroupSparseIORequest();
  ChunkGroupSparseIORequest(const ChunkGroupSparseIORequest&) = delete;
  ChunkGroupSparseIORequest& operator=(const ChunkGroupSparseIORequest&) = delete;

  virtual bool IsSuccess() const = 0;
  bool IsCallback() const { return is_callback_; }
  // Takes ownership; the planner points the request back itself.
  void AddSparseIORequest(SparseChunkIORequest* request);
  SparseChunkIORequest* GetSparseIORequest(uint32_t i) const;
  uint32_t SparseIORequestNum() const { return total_cnt_; }

  uint64_t chunk_id_ = 0;
  uint32_t total_cnt_ = 0;
  uint32_t success_cnt_ = 0;
  uint32_t fail_cnt_ = 0;
  uint32_t expect_len_ = 0;  // the total of the segments' lengths
  uint32_t read_len_ = 0;    // what the reply placed last delivered
  int32_t ret_ = 0;
  bool is_callback_ = false;
  std::vector<SparseChunkIORequest*> sparse_req_list_;  // owned
};

class RepChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
 public:
  bool IsSuccess() const override { return success_cnt_ == total_cnt_; }
};

// Where one user segment of an erasure-coded sparse read lies among the stripes its plan reads: the
// stripes are read back to back, so the segment starts at byte stripe_index_offset_ x W + offset mod W
// of them.
struct SegStripe {
  uint32_t stripe_index_offset_ = 0;  // the segment's first stripe, as an index among those read
  uint32_t count_ = 0;                // stripes that cover the segment
  uint32_t start_ = 0;                // segment offset rounded down to a stripe
  uint32_t end_ = 0;                  // segment end rounded up to a stripe
  SparseReadSegment* read_seg_ = nullptr;  // the user's segment; not owned
};

class ECChunkGroupSparseIORequest : public ChunkGroupSparseIORequest {
 public:
  bool IsSuccess() const override { return success_cnt_ >= need_cnt_; }

  uint32_t not_exist_cnt_ = 0;
  uint32_t not_exist_threshold_ = 0;
  uint32_t need_cnt_ = 0;
  uint32_t stripe_cnt_ = 0;  // the distinct stripes the plan reads
  uint32_t data_shards_num_ = 0;
  uint16_t read_stage_ = 0;
  bool have_code_shard_ = false;
  bool decode_failed_ = false;  // as ECChunkGroupIORequest's
  std::vector<SegStripe> seg_stripes_;  // one per user segment, in their order
};

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
