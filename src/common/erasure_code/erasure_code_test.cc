// Tests of the code interface (chunk choice, raw and whole-object operations, buffer alignment) and of
// the per-thread plugin registry.
#include "common/erasure_code/erasure_code.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/erasure_code/erasure_code_testutil.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace {

using testutil::BlocksOf;
using testutil::LogCapture;
using testutil::MakeIsaCode;
using testutil::RandomBytes;

// Checks the code interface at two levels: CountingCode isolates the argument checks and shortcuts
// that ErasureCode applies before it calls a virtual method, while the codes from MakeIsaCode do
// the real arithmetic. Buffers are cut into small blocks or wrapped around memory the test owns,
// so that alignment, contiguity and sharing are known beforehand. Registry tests mostly run
// through OnNewThread, because a registry belongs to its thread and only a fresh thread is sure to
// start with an empty one.
constexpr int kVan = ErasureCodeIsaDefault::kVandermonde;
constexpr int kCau = ErasureCodeIsaDefault::kCauchy;

// A (4, 2) code that only counts its decode calls: what the interface does on its own.
class CountingCode : public ErasureCode {
 public:
  // Counts both decode_chunks overloads. A count that stays at zero shows that the base class
  // answered by itself, through the shortcut or a refusal.
  int decode_calls = 0;
  int init() override { return 0; }
  uint32_t get_chunk_count() const override { return 6; }
  uint32_t get_data_chunk_count() const override { return 4; }
  // A quarter of the object rounded up, with no alignment padding: 9 bytes give (9 + 3) / 4 = 3.
  uint32_t get_chunk_size(uint32_t object_size) const override { return (object_size + 3) / 4; }
  int encode_chunks(const std::set<int>&, ChunkMap*) override { return 0; }
  int encode_chunks(const std::vector<void*>&, uint32_t) override { return 0; }
  // 7 is neither 0 nor a negative error number, so a test that sees it knows the result came from
  // here and was passed on unchanged.
  int decode_chunks(const std::set<int>&, const ChunkMap&, ChunkMap*) override { return ++decode_calls, 7; }
  int decode_chunks(const std::set<int>&, const std::vector<void*>&, const std::vector<void*>&, uint32_t) override {
    return ++decode_calls, 7;
  }
};

// Both checks are needed: IOBuf_MemAligned looks only at the first byte, so a buffer in scattered
// blocks could pass it.
bool Aligned32(const rpc::IOBuf& buf) { return IOBuf_MemAligned(buf, 32) && IsContiguous(buf); }

// Each refused pair breaks one bound: k = 1, m = 0, then k = 0 beside a good m. (2, 1) is the
// smallest pair accepted.
TEST(ErasureCodeTest, SanityCheckKM) {
  CountingCode code;
  EXPECT_EQ(code.sanity_check_k_m(1, 1), -22);
  EXPECT_EQ(code.sanity_check_k_m(2, 0), -22);
  EXPECT_EQ(code.sanity_check_k_m(0, 3), -22);
  EXPECT_EQ(code.sanity_check_k_m(2, 1), 0);
}

TEST(ErasureCodeTest, MinimumToDecode) {
  const struct {
    // minimum_before shows how success treats the caller's set. When every wanted chunk is
    // available the set is replaced, so the 9 disappears; when the k lowest are chosen they are
    // inserted beside it, so the 9 stays. A caller that needs just the choice has to pass an empty
    // set.
    std::set<int> want, available, minimum_before;
    int result;
    std::set<int> minimum;
  } cases[] = {
      {{1}, {0, 1, 2}, {9}, 0, {1}},                  // all wanted available: exactly those
      {{1}, {0, 2, 3, 5, 6}, {}, 0, {0, 2, 3, 5}},   // else the k lowest available
      {{1}, {0, 2, 3, 5, 6}, {9}, 0, {0, 2, 3, 5, 9}},  // ... added to what minimum held
      {{1}, {0, 2, 3}, {9}, -5, {9}},                 // fewer than k: unchanged
      {{}, {}, {9}, 0, {}},
      {{}, {0, 1, 2, 3, 4}, {}, 0, {}},
  };
  // With k = 4, available {0, 2, 3, 5, 6} yields 0, 2, 3, 5 and leaves 6 out. Wanting nothing
  // counts as having everything wanted, so it succeeds even when no chunk is available.
  CountingCode code;
  for (const auto& c : cases) {
    std::set<int> minimum = c.minimum_before;
    EXPECT_EQ(code.minimum_to_decode(c.want, c.available, &minimum), c.result);
    EXPECT_EQ(minimum, c.minimum);
  }
}

TEST(ErasureCodeTest, RawDecodeOnlyDecodesWhatIsMissing) {
  CountingCode code;
  char bufs[6][8];
  // Chunk 2 is the missing one. The shortcut looks only at wanted indexes, so this null does not
  // matter to a read of 0, 1 and 5.
  std::vector<void*> chunks = {bufs[0], bufs[1], nullptr, bufs[3], bufs[4], bufs[5]};
  std::vector<void*> out;  // untouched by the shortcut, so it may even be empty
  EXPECT_EQ(code.decode({0, 1, 5}, chunks, out, 8), 0);
  EXPECT_EQ(code.decode({}, chunks, out, 8), 0);
  EXPECT_EQ(code.decode_calls, 0);

  // All six entries may point at one buffer because CountingCode writes nothing; a real code needs
  // separate buffers.
  std::vector<void*> decoded(6, bufs[0]);
  EXPECT_EQ(code.decode({2}, chunks, decoded, 8), 7);  // decode_chunks' result unchanged
  EXPECT_EQ(code.decode_calls, 1);
  // Containers that do not match the code are refused before anything reads them.
  EXPECT_EQ(code.decode({2}, chunks, out, 8), -22);
  // Valid indexes are 0 to 5, so 6 is the first one outside the code.
  EXPECT_EQ(code.decode({6}, chunks, decoded, 8), -22);
  // The shortened vector still covers index 2, so it is the length that is refused here, not the
  // index.
  EXPECT_EQ(code.decode({2}, std::vector<void*>(chunks.begin(), chunks.begin() + 4), decoded, 8), -22);
  EXPECT_EQ(code.encode(std::vector<void*>(5, bufs[0]), 8), -22);
  EXPECT_EQ(code.decode_calls, 1);
}

TEST(ErasureCodeTest, IOBufDecodeWithEveryWantedChunkSharesThem) {
  CountingCode code;
  ChunkMap chunks;
  // Two chunks are fewer than k = 4, and their lengths (4 and 5) differ. Neither matters while
  // every wanted chunk is present, because nothing has to be rebuilt.
  chunks[0].append("zero");
  chunks[3].append("three");
  ChunkMap decoded;
  // An old entry under a wanted index has to be replaced; appending to it would give "oldthree".
  decoded[3].append("old");
  LogCapture capture;
  EXPECT_EQ(code.decode({0, 3}, chunks, &decoded), 0);
  EXPECT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].to_string(), "zero");
  EXPECT_EQ(decoded[3].to_string(), "three");
  EXPECT_EQ(decoded[3].fetch1(), chunks[3].fetch1());  // shared, not copied
  EXPECT_EQ(code.decode_calls, 0);
  EXPECT_TRUE(capture.Records().empty());
}

TEST(ErasureCodeTest, IOBufDecodeRefusesUnusableChunks) {
  CountingCode code;
  const struct {
    const char* name;
    // Rows two and three supply four chunks, enough for k = 4, and want the absent chunk 4. The
    // shortcut therefore does not apply, and the lengths alone cause the refusal.
    std::vector<std::pair<int, std::string>> chunks;
    std::set<int> want;
  } cases[] = {
      {"no chunks", {}, {0}},
      {"different lengths", {{0, "abcd"}, {1, "abc"}, {2, "abcd"}, {3, "abcd"}}, {4}},
      {"empty chunks", {{0, ""}, {1, ""}, {2, ""}, {3, ""}}, {4}},
      {"wanted index beyond the code", {{0, "abcd"}}, {6}},
  };
  for (const auto& c : cases) {
    ChunkMap chunks;
    // operator[] creates the entry before the append, so an empty string still gives a chunk that
    // is present with length 0. That keeps "empty chunks" distinct from "no chunks".
    for (const auto& entry : c.chunks) chunks[entry.first].append(entry.second);
    ChunkMap decoded;
    EXPECT_EQ(code.decode(c.want, chunks, &decoded), -22) << c.name;
  }
  EXPECT_EQ(code.decode_calls, 0);
}

TEST(ErasureCodeTest, AlignmentPredicates) {
  const std::string bytes = RandomBytes(256, 1);
  rpc::IOBuf aligned;
  // aligned_alloc is given a size that is a multiple of the alignment (64 = 2 x 32). The block
  // passes to the IOBuf with free as its deleter, so the test must not free it.
  void* block = aligned_alloc(32, 64);
  memcpy(block, bytes.data(), 64);
  ASSERT_EQ(aligned.append_user_data(block, 64, &free), 0);
  // Two blocks of their own where the second starts at the first one's end.
  static char memory[64];
  // The deleter does nothing because the memory is static: it was not allocated, and it outlives
  // every buffer that refers to it.
  auto keep = [](void*) {};
  rpc::IOBuf adjacent;
  ASSERT_EQ(adjacent.append_user_data(memory, 10, keep), 0);
  ASSERT_EQ(adjacent.append_user_data(memory + 10, 54, keep), 0);
  // Makes sure the buffer really has two blocks; with a single one, the contiguity check below
  // would not cross a block boundary.
  ASSERT_EQ(adjacent.backing_block_num(), 2u);
  rpc::IOBuf apart = BlocksOf({"first", "second"});
  rpc::IOBuf shifted;
  // Takes 32 bytes from offset 1, sharing the block, so shifted starts one byte past a 32-byte
  // boundary. Its length of 32 is also no multiple of 64.
  aligned.append_to(&shifted, 32, 1);

  EXPECT_TRUE(IsContiguous(rpc::IOBuf()));
  EXPECT_TRUE(IsContiguous(aligned));
  EXPECT_TRUE(IsContiguous(adjacent));
  EXPECT_FALSE(IsContiguous(apart));
  EXPECT_TRUE(IOBuf_MemAligned(rpc::IOBuf(), 32));
  EXPECT_TRUE(IOBuf_MemAligned(aligned, 32));
  EXPECT_FALSE(IOBuf_MemAligned(shifted, 32));
  EXPECT_TRUE(IOBuf_SizeAligned(rpc::IOBuf(), 32));
  EXPECT_TRUE(IOBuf_SizeAligned(aligned, 32));
  EXPECT_FALSE(IOBuf_SizeAligned(shifted, 64));
  EXPECT_FALSE(IOBuf_SizeAligned(aligned, 0));  // no division by zero
}

TEST(ErasureCodeTest, RebuildAlignedSizeAndMemory) {
  rpc::IOBuf empty;
  // False also means that there was nothing to do, so a caller cannot read it as a failure. An
  // empty buffer stays empty and does not become 64 zero bytes.
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(empty, 64, 32));
  EXPECT_TRUE(empty.empty());

  rpc::IOBuf aligned;
  void* block = aligned_alloc(32, 64);
  ASSERT_EQ(aligned.append_user_data(block, 64, &free), 0);
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(aligned, 64, 32));
  EXPECT_EQ(aligned.fetch1(), block);  // kept

  // 10 + 22 = 32 bytes: the length is already right, so the split into two blocks is enough to
  // force the rebuild, and no padding is added.
  rpc::IOBuf apart = BlocksOf({"0123456789", "abcdefghijklmnopqrstuv"});
  ASSERT_FALSE(IsContiguous(apart));
  EXPECT_TRUE(RebuildAlignedSizeAndMemory(apart, 32, 32));
  EXPECT_EQ(apart.length(), 32u);
  EXPECT_EQ(apart.backing_block_num(), 1u);
  EXPECT_TRUE(Aligned32(apart));
  EXPECT_EQ(apart.to_string(), "0123456789abcdefghijklmnopqrstuv");

  // A short buffer grows to the size; one longer than the size cannot be rebuilt into it.
  rpc::IOBuf short_one = BlocksOf({"ab", "cd"});
  EXPECT_TRUE(RebuildAlignedSizeAndMemory(short_one, 64, 32));
  EXPECT_EQ(short_one.length(), 64u);
  EXPECT_EQ(short_one.to_string().substr(0, 4), "abcd");
  rpc::IOBuf long_one = BlocksOf({"abcd", "efgh"});
  EXPECT_FALSE(RebuildAlignedSizeAndMemory(long_one, 4, 32));
  EXPECT_EQ(long_one.to_string(), "abcdefgh");
}

TEST(ErasureCodeTest, EncodePrepareCutsAndPadsTheObject) {
  auto code = MakeIsaCode(kVan, 4, 2);
  ASSERT_TRUE(code);
  const struct {
    // With k = 4, 100 bytes need 25 per chunk, which becomes 32. Three chunks are full and the
    // last holds 100 - 96 = 4. For 40 bytes the split is 32 and 8, and the last two chunks are all
    // padding.
    size_t object_size;
    std::vector<size_t> data_bytes;  // object bytes in each data chunk (the rest is zero padding)
  } cases[] = {
      {100, {32, 32, 32, 4}},
      {40, {32, 8, 0, 0}},
      {128, {32, 32, 32, 32}},
      {64, {32, 32, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string object = RandomBytes(c.object_size, 7);
    // An unaligned object in blocks of its own: every chunk must be made aligned and contiguous.
    rpc::IOBuf buf = BlocksOf({object.substr(0, 5), object.substr(5)});
    ChunkMap encoded;
    encoded[2].append("stale");
    ASSERT_EQ(code->encode_prepare(buf, &encoded), 0) << c.object_size;
    ASSERT_EQ(encoded.size(), 6u);
    size_t offset = 0;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(encoded[i].length(), 32u) << c.object_size << " chunk " << i;
      EXPECT_TRUE(Aligned32(encoded[i])) << c.object_size << " chunk " << i;
      // encode_prepare only allocates the parity buffers and does not compute them, so just their
      // size and alignment are checked.
      if (i >= 4) continue;
      const std::string chunk = encoded[i].to_string();
      // Once the object is used up, offset equals its size; substr accepts that position and
      // returns an empty string. For 40 bytes the offsets are 0, 32, 40, 40.
      EXPECT_EQ(chunk.substr(0, c.data_bytes[i]), object.substr(offset, c.data_bytes[i])) << i;
      EXPECT_EQ(chunk.substr(c.data_bytes[i]), std::string(32 - c.data_bytes[i], '\0')) << i;
      offset += c.data_bytes[i];
    }
  }

  // Chunks that already qualify share the object's memory.
  rpc::IOBuf aligned;
  void* block = aligned_alloc(32, 128);
  ASSERT_EQ(aligned.append_user_data(block, 128, &free), 0);
  ChunkMap encoded;
  ASSERT_EQ(code->encode_prepare(aligned, &encoded), 0);
  // The block is aligned and exactly 4 x 32 bytes long, so every cut falls on an aligned address:
  // chunk 2 starts at block + 64 without a copy.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(encoded[i].fetch1(), static_cast<char*>(block) + 32 * i);

  ChunkMap untouched;
  EXPECT_EQ(code->encode_prepare(rpc::IOBuf(), &untouched), -22);
  EXPECT_TRUE(untouched.empty());
}

TEST(ErasureCodeTest, IOBufEncodeGivesTheParityOfTheChunks) {
  for (int matrix : {kVan, kCau}) {
    auto code = MakeIsaCode(matrix, 4, 2);
    ASSERT_TRUE(code);
    // 128 bytes fill four 32-byte chunks exactly, so the raw buffers below can be copied straight
    // from the object with no padding to imitate.
    const std::string object = RandomBytes(128, 3);
    ChunkMap encoded;
    ASSERT_EQ(code->encode({0, 1, 2, 3, 4, 5}, BlocksOf({object}), &encoded), 0);

    testutil::ChunkSet raw(6, 32);
    for (int i = 0; i < 4; ++i) memcpy(raw[i], object.data() + 32 * i, 32);
    ASSERT_EQ(code->encode(raw.Pointers(), 32), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(encoded[i].to_string(), raw.Bytes(i)) << matrix << " chunk " << i;

    // Chunk 4 is a parity chunk and depends on all four data chunks, so the unwanted ones have to
    // be dropped after the encoding, not before.
    ChunkMap some;
    ASSERT_EQ(code->encode({0, 4}, BlocksOf({object}), &some), 0);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].to_string(), raw.Bytes(0));
    EXPECT_EQ(some[4].to_string(), raw.Bytes(4));
  }
}

TEST(ErasureCodeTest, IOBufDecodeRebuildsTheObject) {
  auto code = MakeIsaCode(kCau, 4, 2);
  ASSERT_TRUE(code);
  const std::string object = RandomBytes(100, 5);
  ChunkMap encoded;
  ASSERT_EQ(code->encode({0, 1, 2, 3, 4, 5}, BlocksOf({object}), &encoded), 0);
  // Losing {0, 1, 2} leaves three survivors, one fewer than k, hence -1. Losing {4, 5} costs
  // decode_concat nothing, as it needs only data chunks, but the full decode further down must
  // rebuild both.
  const struct {
    std::set<int> lost;
    int result;
  } cases[] = {{{}, 0}, {{0}, 0}, {{1, 3}, 0}, {{0, 5}, 0}, {{4, 5}, 0}, {{0, 1, 2}, -1}};
  for (const auto& c : cases) {
    ChunkMap chunks;
    for (int i = 0; i < 6; ++i) {
      // Survivors arrive unaligned and in pieces, as replies do.
      const std::string bytes = encoded[i].to_string();
      // A lost chunk gets no entry at all. An entry with an empty buffer would count as a present
      // chunk of the wrong length and be refused with -22.
      if (c.lost.count(i) == 0) chunks[i] = BlocksOf({bytes.substr(0, 3), bytes.substr(3)});
    }
    rpc::IOBuf out;
    // Existing content shows that decode_concat appends: the result is 5 + 4 x 32 = 133 bytes,
    // with the object at offset 5 and 28 bytes of padding after it.
    out.append("head:");
    EXPECT_EQ(code->decode_concat(chunks, &out), c.result);
    if (c.result != 0) continue;
    ASSERT_EQ(out.length(), 5u + 128u);
    EXPECT_EQ(out.to_string().substr(5, 100), object);

    ChunkMap decoded;
    for (int lost : c.lost) decoded[lost].append("stale");  // replaced, never written through
    ASSERT_EQ(code->decode({0, 1, 2, 3, 4, 5}, chunks, &decoded), 0);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(decoded[i].to_string(), encoded[i].to_string()) << i;
      // A rebuild hands every chunk over aligned; with nothing lost the survivors are shared as they are.
      if (!c.lost.empty()) {
        EXPECT_TRUE(Aligned32(decoded[i])) << i;
      }
    }
  }
}

// Chunks far larger than the memory left to the process, backed by one reserved, never-written mapping.
TEST(ErasureCodeTest, FailedAllocationsAnswerNoMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a fresh run of this binary
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer the child must see an allocation beyond its limit fail as the C library
  // reports it (null), not end in the sanitizer's fatal report.
  const char* asan_env = getenv("ASAN_OPTIONS");
  // Copied before setenv, which may invalidate the string getenv returned. The variable has to be
  // set in the parent because the child starts as a new process and reads it from its environment.
  const std::string asan_options = asan_env == nullptr ? "" : asan_env;
  setenv("ASAN_OPTIONS", (asan_options + ":allocator_may_return_null=1").c_str(), 1);
#endif
  const size_t chunk = size_t{256} << 20;
  // The address-space limit applies only to the child, so later tests keep their memory. It leaves
  // 64 MiB, less than one 256 MiB chunk, so neither the rebuilt chunk nor a parity buffer fits.
  // Exit codes 2 to 4 mark a failed setup, and 1 a wrong result.
  EXPECT_EXIT(
      {
        auto code = MakeIsaCode(kCau, 4, 2);
        void* area = mmap(nullptr, 4 * chunk, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) _exit(2);
        auto keep = [](void*) {};
        ChunkMap chunks;
        for (int i = 1; i < 5; ++i) {
          // Chunks 1 to 4 are present, exactly k of them, so the decode of chunk 0 has enough
          // survivors and can fail only for lack of memory.
          chunks[i].append_user_data(static_cast<char*>(area) + (i - 1) * chunk, chunk, keep);
        }
        rpc::IOBuf object;
        object.append_user_data(area, 4 * chunk, keep);
        // Room for little more than what is mapped now (the first field of statm: pages of address space).
        FILE* statm = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(4);
        fclose(statm);
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (size_t{64} << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        ChunkMap decoded;
        ChunkMap encoded;
        const int decode_result = code->decode({0}, chunks, &decoded);
        const int encode_result = code->encode_prepare(object, &encoded);
        _exit(decode_result == -12 && encode_result == -12 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#if defined(__SANITIZE_ADDRESS__)
  // Unset and empty are different states, so the variable is removed when it did not exist before.
  // Later death tests would otherwise inherit the added option.
  if (asan_env == nullptr) {
    unsetenv("ASAN_OPTIONS");
  } else {
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  }
#endif
}

// ---- registry ----

// Runs f on a thread of its own (a registry and a log limiter of its own) and waits for it.
template <typename F>
void OnNewThread(F f) {
  // join returns once the thread has ended, so callables may capture the caller's locals by
  // reference, and the thread's registry is gone when this returns.
  std::thread(f).join();
}

TEST(ErasureCodePluginRegistryTest, FactoryRegistersIsaOncePerThread) {
  // A failed ASSERT inside the lambda leaves only the lambda; the test body carries on after the
  // join.
  OnNewThread([] {
    ErasureCodePluginRegistry& registry = ErasureCodePluginRegistry::instance();
    // get only looks a name up and never registers it; the factory call below does that.
    EXPECT_EQ(registry.get("isa"), nullptr);
    ErasureCodeInterfaceRef first;
    ASSERT_EQ(registry.factory("isa", "cauchy", 4, 2, &first), 0);
    ErasureCodePlugin* plugin = registry.get("isa");
    ASSERT_NE(plugin, nullptr);
    auto* isa = dynamic_cast<ErasureCodeIsaDefault*>(first.get());
    ASSERT_NE(isa, nullptr);
    EXPECT_EQ(isa->matrixtype, kCau);
    EXPECT_EQ(first->get_chunk_count(), 6u);

    ErasureCodeInterfaceRef second;
    ASSERT_EQ(registry.factory("isa", "cauchy", 4, 2, &second), 0);
    EXPECT_EQ(registry.get("isa"), plugin);
    // Equal parameters lead to the same encode tables, so the second code took them from the
    // plugin's cache instead of building its own.
    EXPECT_EQ(dynamic_cast<ErasureCodeIsaDefault*>(second.get())->encode_tables, isa->encode_tables);
  });
}

TEST(ErasureCodePluginRegistryTest, FailuresAreLoggedAndLeaveTheOutput) {
  const struct {
    const char* plugin;
    const char* matrix;
    uint32_t k, m;
    int result;
    // The messages are compared in order. The first two rows fail while the plugin is being added,
    // before the matrix name matters. The last two fail inside the plugin, each one past a limit:
    // k = 33 against 32, and 250 + 7 = 257 against 256.
    std::vector<std::string> errors;
  } cases[] = {
      {"ksa", "hec", 4, 2, -22, {"ksa only support arm platform", "add plugin fail, r = -22"}},
      {"foo", "cauchy", 4, 2, -22, {"invalid name foo", "add plugin fail, r = -22"}},
      {"isa", "reed_sol_van", 33, 2, -22,
       {"Vandermonde: k=33 should be less/equal than 32 : revert to k=32", "factory fail, plugin_name=isa"}},
      {"isa", "cauchy", 250, 7, -22, {"k+m=257 should be at most 256", "factory fail, plugin_name=isa"}},
  };
  OnNewThread([&cases] {
    // A non-null starting value reveals a failing factory that clears or replaces *out.
    ErasureCodeInterfaceRef held = MakeIsaCode(kVan, 2, 1);
    for (const auto& c : cases) {
      ErasureCodeInterfaceRef out = held;
      LogCapture capture;
      EXPECT_EQ(ErasureCodePluginRegistry::instance().factory(c.plugin, c.matrix, c.k, c.m, &out), c.result);
      EXPECT_EQ(out, held) << c.plugin;
      std::vector<std::string> errors;
      for (const std::string& record : capture.Records()) {
        // Records read "level|text". rfind with position 0 tests for the prefix, and substr(6)
        // removes the six characters of "error|"; records of other levels are ignored.
        if (record.rfind("error|", 0) == 0) errors.push_back(record.substr(6));
      }
      EXPECT_EQ(errors, c.errors) << c.plugin << " " << c.k;
    }
  });
}

TEST(ErasureCodePluginRegistryTest, AddGetRemove) {
  OnNewThread([] {
    ErasureCodePluginRegistry& registry = ErasureCodePluginRegistry::instance();
    ErasureCodePlugin* plugin = nullptr;
    ASSERT_EQ(registry.add("isa", &plugin), 0);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(registry.get("isa"), plugin);
    // A recognisable non-null address that is only compared, never used as a plugin. It shows that
    // the refused add writes nothing.
    ErasureCodePlugin* again = reinterpret_cast<ErasureCodePlugin*>(&registry);
    EXPECT_EQ(registry.add("isa", &again), -17);
    EXPECT_EQ(again, reinterpret_cast<ErasureCodePlugin*>(&registry));

    ErasureCodeInterfaceRef before;
    ASSERT_EQ(registry.factory("isa", "reed_sol_van", 4, 2, &before), 0);
    EXPECT_EQ(registry.remove("isa"), 0);
    EXPECT_EQ(registry.get("isa"), nullptr);
    EXPECT_EQ(registry.remove("isa"), -2);

    // The next request registers a new plugin with a new cache; the removed one still serves its codes.
    ErasureCodeInterfaceRef after;
    ASSERT_EQ(registry.factory("isa", "reed_sol_van", 4, 2, &after), 0);
    // The comparison is meaningful because the registry still owns the removed plugin. Had it been
    // deleted, the new one could have been given the same address.
    EXPECT_NE(registry.get("isa"), plugin);
    EXPECT_NE(dynamic_cast<ErasureCodeIsaDefault*>(after.get())->table_cache,
              dynamic_cast<ErasureCodeIsaDefault*>(before.get())->table_cache);
    testutil::ChunkSet chunks(6, 64);
    EXPECT_EQ(before->encode(chunks.Pointers(), 64), 0);
  });
}

TEST(ErasureCodePluginRegistryTest, UnknownMatrixTypeIsABrokenInvariant) {
  // Pools pass only the two names; anything else is a fault in the caller, not an input to refuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches only what the child writes to stderr, so dup2 sends stdout there too and
  // the message is found on either stream.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        ErasureCodeInterfaceRef code;
        ErasureCodePluginRegistry::instance().factory("isa", "hec", 4, 2, &code);
      },
      "matrix_type == \"reed_sol_van\"");
}

TEST(ErasureCodePluginRegistryTest, EachThreadHasItsOwnRegistry) {
  ErasureCodePluginRegistry* mine = &ErasureCodePluginRegistry::instance();
  ErasureCodePlugin* plugin = nullptr;
  // This runs on the test's own thread, whose registry may already hold "isa"; a second add would
  // then return -17.
  if (mine->get("isa") == nullptr) {
    ASSERT_EQ(mine->add("isa", &plugin), 0);
  }
  ErasureCodePluginRegistry* other = nullptr;
  // Starts as true so that the check fails if the lambda never sets it.
  bool other_sees_isa = true;
  OnNewThread([&] {
    other = &ErasureCodePluginRegistry::instance();
    other_sees_isa = other->get("isa") != nullptr;
  });
  // Only the addresses are compared: other points to a registry that went with its thread. Since
  // mine existed throughout, the two cannot share an address.
  EXPECT_NE(other, mine);
  EXPECT_FALSE(other_sees_isa);

  // After this call, mine and plugin dangle and must not be used again.
  ErasureCodePluginRegistry::destroy();
  EXPECT_EQ(ErasureCodePluginRegistry::instance().get("isa"), nullptr);  // a new, empty registry
}

TEST(ErasureCodePluginRegistryTest, CodesOutliveTheirThreadsRegistry) {
  ErasureCodeInterfaceRef code;
  // A weak_ptr watches the cache without keeping it alive, so it shows who still holds a
  // reference.
  std::weak_ptr<ErasureCodeIsaTableCache> cache;
  OnNewThread([&] {
    ASSERT_EQ(ErasureCodePluginRegistry::instance().factory("isa", "cauchy", 4, 2, &code), 0);
    cache = dynamic_cast<ErasureCodeIsaDefault*>(code.get())->table_cache;
  });
  // The thread's registry and plugin are gone; the code keeps the tables it uses.
  ASSERT_FALSE(cache.expired());
  // Two lost chunks are the most that m = 2 can make good, so this really uses the tables after
  // their registry has gone.
  testutil::ExpectRebuilt(code.get(), *testutil::EncodedStripe(code.get(), 64, 1), {1, 2});
  code.reset();
  EXPECT_TRUE(cache.expired());  // the code held the last reference
}

TEST(ErasureCodePluginRegistryTest, FactoryInfoRecordIsLimitedToOnePerMinute) {
  // The limiter is per thread as well, so a new thread makes sure that factory calls of earlier
  // tests have not already used up the one record allowed.
  OnNewThread([] {
    LogCapture capture;
    for (int i = 0; i < 100; ++i) {
      ErasureCodeInterfaceRef code;
      ASSERT_EQ(ErasureCodePluginRegistry::instance().factory("isa", "reed_sol_van", 4, 2, &code), 0);
    }
    EXPECT_EQ(capture.Count("info|[1/60:1] plugin_name is isa, matrix_type is reed_sol_van"), 1);
  });
}

}  // namespace
}  // namespace common
}  // namespace tarn
}  // namespace quarn
