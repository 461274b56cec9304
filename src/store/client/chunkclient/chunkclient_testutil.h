// Helpers of the chunk client's tests: a simulated chunk master on its own loopback address, pools
// that record the replies routed to them, open chunks that record append results, and a pump that
// drives an engine until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pool.h"
#include "tests/sim/chunk_master_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

constexpr auto kWait = std::chrono::seconds(10);  // safety net, never a pace

// Pools 3 (4 PGs, 2+1) and 42 (2 PGs, 3 replicas).
std::vector<sim::ChunkMasterSim::Pool> SimPools();
// A started chunk master on `ip` (a free port) serving SimPools().
std::unique_ptr<sim::ChunkMasterSim> StartChunkMaster(const std::string& ip);
// Requests of one method (5 alloc, 6 pool list, 7 map, 8 capacity, 9 cluster info, 10 ask).
int Count(const sim::ChunkMasterSim& sim, int method);
// Options for engines of a test: that master, short time-outs.
ChunkClientOptions TestOptions(const std::string& master);

// One reply routed to a pool.
struct RoutedReply {
  int result = 0;
  SingleChunkIORequest* request = nullptr;
  void* context = nullptr;
  std::string data;  // the request's data slice when it arrived
  std::string meta;
};

// A pool that records the read replies routed to it and may accept reads (completed later from a job).
class RecordingPool : public Pool {
 public:
  RecordingPool(uint64_t pool_id, ChunkClientImpl* engine) : Pool(pool_id, engine), engine_(engine) {}
  void HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* context) override;
  // Accepts every read whose chunk's low byte is not 0xFF and completes it from an IO job with ret 0.
  int AioReadChunk(AioReadChunkContext* ctx) override;
  // Accepts every delete whose chunk's low byte is not 0xFF and completes it from an IO job with ret 0.
  int AioDeleteChunk(AioDeleteChunkContext* ctx) override;
  // Open chunks the test registers (not owned) come before the pool's own; null removes one.
  Chunk* GetChunk(uint64_t chunk_id) const override;
  void SetChunk(uint64_t chunk_id, Chunk* chunk);

  std::vector<RoutedReply> reads;
  std::vector<uint64_t> read_flags;  // io_flag of every read offered

 private:
  ChunkClientImpl* engine_;
  std::map<uint64_t, Chunk*> test_chunks_;
};

// Installs RecordingPool as the engines' pool maker while it lives; the pools made are listed.
class ScopedRecordingPools {
 public:
  ScopedRecordingPools();
  ~ScopedRecordingPools();
  RecordingPool* pool(uint64_t pool_id) const;

 private:
  std::shared_ptr<std::vector<RecordingPool*>> made_;
};

// An open chunk that records the append replies routed to it; it sends nothing.
class RecordingChunk : public Chunk {
 public:
  RecordingChunk() : Chunk(1) {}
  int AioAppendChunk(AioAppendChunkContext* /*ctx*/) override { return -12302; }
  int GetType() const override { return 2; }
  void HandleReplicaAppendReply(int result, ReplicaChunkIORequest* request) override;
  void HandleAppendChunkResponse(int result, SingleChunkIORequest* request, void* arg) override;

  std::vector<int> results;
  std::vector<void*> args;
};

// Calls engine->ProcessCompletion(10) until done() holds; false after kWait.
bool Pump(ChunkClientImpl* engine, const std::function<bool()>& done);
// Drives the engine until it holds a distribution map of every pool listed; false after kWait.
bool WaitForMaps(ChunkClientImpl* engine, const std::vector<uint32_t>& pool_ids);

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
