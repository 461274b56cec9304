// Helpers of the chunk client's tests; see chunkclient_testutil.h.
#include "store/client/chunkclient/chunkclient_testutil.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

std::vector<sim::ChunkMasterSim::Pool> SimPools() {
  sim::ChunkMasterSim::Pool a;
  a.id = 3;
  a.pg_count = 4;
  a.levels = {{2, 1}};
  a.vdisks = {"10.1.0.1:9100", "10.1.0.2:9100", "10.1.0.3:9100"};
  a.name = "pool3";
  sim::ChunkMasterSim::Pool b;
  b.id = 42;
  b.pg_count = 2;
  b.levels = {{3, 0}};
  b.vdisks = {"10.1.0.4:9100"};
  b.name = "pool42";
  return {a, b};
}

std::unique_ptr<sim::ChunkMasterSim> StartChunkMaster(const std::string& ip) {
  // Test processes run side by side: the kernel picks the port as the simulator binds it.
  auto sim = std::make_unique<sim::ChunkMasterSim>(ip + ":0", SimPools());
  const common::Error started = sim->Start();
  if (started.Ok()) return sim;
  ADD_FAILURE() << "no chunk master simulator on " << ip << ": " << started.Message();
  return nullptr;
}

int Count(const sim::ChunkMasterSim& sim, int method) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const sim::ChunkMasterSim::Request& r : sim.requests()) n += r.method == method;
  return n;
}

ChunkClientOptions TestOptions(const std::string& master) {
  ChunkClientOptions options;
  options.cm_addr_list = {master};
  options.cm_rpc_timeout_ms = 500;
  options.cs_rpc_timeout_ms = 500;
  options.updatecdmap_interval_ms = 3600 * 1000;  // tests ask by hand
  return options;
}

// Copies both slices as they are on arrival, so a later change to the request's buffers does not
// alter the record.
void RecordingPool::HandleReadChunkResponse(int result, SingleChunkIORequest* request, void* context) {
  RoutedReply reply;
  reply.result = result;
  reply.request = request;
  reply.context = context;
  request->GetReadbuff()->append_to(&reply.data);
  request->GetReadmeta()->append_to(&reply.meta);
  reads.push_back(std::move(reply));
}

namespace {

// Refuses chunks whose low byte is 0xFF; completes the others with 0 from an IO job.
template <typename Ctx>
int AcceptUnlessMarked(ChunkClientImpl* engine, Ctx* ctx) {
  // Chunk 0x03000000000001FF has low byte 0xFF and is refused here with no callback;
  // 0x0300000000000100 goes on.
  if ((ctx->chunk_id & 0xFF) == 0xFF) return -12301;
  auto* job = new ChunkClientImpl::Job;
  job->job = [ctx] {
    ctx->ret = 0;
    ctx->callback(ctx);
  };
  // The context must outlive this call, since the job writes ret and runs the callback later.
  engine->SubmitAsyncJob(job);
  return 0;
}

}  // namespace

int RecordingPool::AioReadChunk(AioReadChunkContext* ctx) {
  read_flags.push_back(ctx->io_flag);
  return AcceptUnlessMarked(engine_, ctx);
}

int RecordingPool::AioDeleteChunk(AioDeleteChunkContext* ctx) { return AcceptUnlessMarked(engine_, ctx); }

Chunk* RecordingPool::GetChunk(uint64_t chunk_id) const {
  auto it = test_chunks_.find(chunk_id);
  return it != test_chunks_.end() ? it->second : Pool::GetChunk(chunk_id);
}

void RecordingPool::SetChunk(uint64_t chunk_id, Chunk* chunk) {
  if (chunk == nullptr) {
    test_chunks_.erase(chunk_id);
  } else {
    test_chunks_[chunk_id] = chunk;
  }
}

ScopedRecordingPools::ScopedRecordingPools() : made_(std::make_shared<std::vector<RecordingPool*>>()) {
  // The maker captures this shared pointer and not the object, so the list lives as long as either
  // of them does.
  auto made = made_;
  ChunkClientImpl::SetPoolMakerForTest([made](uint64_t pool_id, ChunkClientImpl* engine) -> Pool* {
    auto* pool = new RecordingPool(pool_id, engine);
    made->push_back(pool);
    return pool;
  });
}

// An empty maker sends NewPool back to plain pools; pools already made stay with their engines,
// which delete them.
ScopedRecordingPools::~ScopedRecordingPools() { ChunkClientImpl::SetPoolMakerForTest(nullptr); }

RecordingPool* ScopedRecordingPools::pool(uint64_t pool_id) const {
  for (RecordingPool* pool : *made_) {
    // With two engines holding the same pool id, the first one made wins. Call this while the
    // listed pools' engines live.
    if (pool->pool_id() == pool_id) return pool;
  }
  return nullptr;
}

void RecordingChunk::HandleReplicaAppendReply(int result, ReplicaChunkIORequest* /*request*/) {
  results.push_back(result);
  // The null keeps args in step with results, so index i of both describes one reply.
  args.push_back(nullptr);
}

void RecordingChunk::HandleAppendChunkResponse(int result, SingleChunkIORequest* /*request*/, void* arg) {
  results.push_back(result);
  args.push_back(arg);
}

bool Pump(ChunkClientImpl* engine, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps when no job ran; polled network messages are not part of that count.
    if (engine->ProcessCompletion(10) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitForMaps(ChunkClientImpl* engine, const std::vector<uint32_t>& pool_ids) {
  return Pump(engine, [&] {
    for (uint32_t id : pool_ids) {
      // Version 0 means that no map was applied yet.
      if (engine->cdmap_state(static_cast<uint8_t>(id)).cdmap_ver == 0) return false;
    }
    return true;
  });
}

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
