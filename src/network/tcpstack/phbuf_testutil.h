// Helpers for the phbuf allocator's tests. The allocator is set up once per process and never torn down,
// so every scenario runs in a forked child (RunInChild) that sets it up as it needs; the parent checks how
// the child ended and what it wrote to standard error.
//
// Thread safety: RunInChild forks the calling process; call it from the test's main thread. The other
// helpers read the allocator's state without its locks: call them while no other thread allocates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/tcpstack/phbuf_internal.h"

namespace quarn::tarn::tcpstack::testutil {

constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kMiB = 1ULL << 20;

struct ChildResult {
  int status = 0;          // as waitpid reports it
  std::string error_text;  // everything the child wrote to standard error
  // Exited with 0: no failed assertion and, under LeakSanitizer, no leak (looked for when the forking
  // process had no other thread).
  bool Passed() const;
  bool Aborted() const;    // killed by SIGABRT
};

// Runs `body` in a child process, with gtest assertions working as usual (their messages go to standard
// output); the child exits 1 when an assertion failed. A child still running after a minute is killed.
ChildResult RunInChild(const std::function<void()>& body);

// Runs `body` in a child and expects it to pass, showing the child's standard error otherwise.
#define PHBUF_EXPECT_CHILD_PASSES(...)                                                    \
  do {                                                                                    \
    ::quarn::tarn::tcpstack::testutil::ChildResult result_ =                              \
        ::quarn::tarn::tcpstack::testutil::RunInChild(__VA_ARGS__);                       \
    EXPECT_TRUE(result_.Passed()) << "status " << result_.status << ", standard error:\n" \
                                  << result_.error_text;                                  \
  } while (0)

// A free or taken span as the page heap's lists and the page table show it.
struct SpanView {
  uint32_t start;
  uint32_t length;
  uint32_t segment;
  uint8_t status;
  bool operator==(const SpanView& o) const {
    return start == o.start && length == o.length && segment == o.segment && status == o.status;
  }
};
// Free spans on the page heap's lists, by start page.
std::vector<SpanView> FreeSpans();
// Every span, by start page, from the page table.
std::vector<SpanView> AllSpans();
uint32_t ListCount(uint32_t length);
uint64_t FreePages();
struct phbuf_span* SpanOf(const void* addr);

// Bookkeeping allocations of the given element size fail, after `skip` of them succeeded, until
// RestoreMetaCalloc.
void FailMetaCalloc(size_t element_size, int skip = 0);
void RestoreMetaCalloc();

// Resident bytes of this process (/proc/self/statm).
uint64_t ResidentBytes();
// Whether anything is mapped in [begin, end) (/proc/self/maps).
bool AnythingMapped(uint64_t begin, uint64_t end);

}  // namespace quarn::tarn::tcpstack::testutil
