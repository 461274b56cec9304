// Helpers of the erasure-coded chunk tests (k = 4, m = 2, stripe unit 4096): chunk bytes and meta that
// any range can be rebuilt from, a backend without a pool whose present shards a test sets, and a
// fixture of six simulated chunk servers with a chunk master and an engine over RPC.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/client/chunkclient/pool.h"
#include "tests/sim/chunk_master_sim.h"
#include "tests/sim/chunk_server_sim.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {
namespace testutil {

constexpr uint32_t kEcK = 4;
constexpr uint32_t kEcM = 2;
constexpr uint32_t kEcU = 4096;
constexpr uint32_t kEcW = kEcK * kEcU;

// Byte x of every test chunk is a function of x alone; so is meta byte j (the meta of data bytes
// 64 j to 64 j + 63).
std::string ChunkBytes(uint64_t from, uint64_t n);
std::string MetaBytes(uint64_t from, uint64_t n);

// The parity units of one full stripe (k units of `unit` bytes) as ISA-L itself computes them.
std::vector<std::string> IsaParity(const std::string& stripe, bool cauchy, uint32_t unit);

// What every shard of a chunk holds after appends of ChunkBytes (and, with `meta`, MetaBytes; such
// appends are whole units) up to `length`, computed apart from the code under test.
struct LayoutModel {
  bool cauchy = false;
  bool meta = false;
  uint64_t length = 0;
  std::vector<std::string> shards = std::vector<std::string>(kEcK + kEcM);  // code shards: parity units only
  std::vector<std::string> metas = std::vector<std::string>(kEcK + kEcM);   // likewise, meta
  void Grow(uint64_t size);
  // A shard as the chunk server keeps it: a code shard's parity units, then the extent.
  std::string Expected(uint32_t shard) const;
  // A chunk server's answer to a read of `length` bytes of `shard` from `offset` (as the simulator
  // answers): the data, the meta when `want_meta`, and the extent length a code shard reports.
  void Serve(uint32_t shard, uint32_t offset, uint32_t length, bool want_meta, std::string* data, std::string* meta,
             uint32_t* extent) const;
};

// An erasure-coded backend of no pool with every shard present (vdisk 100 + index, generation 7).
class TestECBackend : public ECBackend {
 public:
  explicit TestECBackend(bool cauchy);
  void SetShard(uint8_t index, bool present);
};

// Six simulated chunk servers on 127.0.47.1 to .6 (shard i of placement group 0 on vdisk i + 1, server
// i), a chunk master on 127.0.47.9 serving kVan (4 + 2, Vandermonde), kCauchy (4 + 2, Cauchy) and
// kNoRoute (4 + 2, odd placement groups on vdisks 7 to 12 that no channel reaches), and an engine over
// RPC driven on the test's thread. Subclasses may change the options before SetUp builds the engine.
class ECSimClusterTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kVan = 21;
  static constexpr uint32_t kCauchy = 22;
  static constexpr uint32_t kNoRoute = 23;

  void SetUp() override;
  void TearDown() override;
  virtual void AdjustOptions(ChunkClientOptions* /*options*/) {}

  static uint64_t ChunkOf(uint64_t pool_id, uint64_t index) { return (pool_id << 56) | index; }
  Pool* pool(uint32_t id) { return engine_->GetPool(id); }
  // A cached chunk of the pool (index 4, 8, ... are in placement group 0).
  uint64_t Open(uint32_t pool_id, uint64_t index);
  // Appends the chunk bytes [from, from + size) (and their meta); the completion code.
  int Append(uint32_t pool_id, uint64_t chunk_id, uint64_t from, uint32_t size, int* refused = nullptr,
             bool with_meta = false);
  int Writes(int server) const;
  int AllWrites() const;
  void Knob(int server, const std::string& setting);
  // Drives the engine until no chunk-server call is in flight and its queue is empty (every request
  // group of the test has been released).
  void Drain();

  std::vector<std::unique_ptr<sim::ChunkServerSim>> servers_;
  std::unique_ptr<sim::ChunkMasterSim> master_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> engine_;
};

}  // namespace testutil
}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
