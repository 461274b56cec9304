// Forked scenarios and views of the phbuf allocator's state for its tests.
#include "network/tcpstack/phbuf_testutil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef TARN_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace quarn::tarn::tcpstack::testutil {
namespace {

// Runs test scenarios in forked children and reads the allocator's own state from inside them.
// RunInChild forks, turns assertion failures and leaks into an exit code, and hands the parent the
// wait status with the captured standard error. The span views walk either the page heap's free
// lists or the page table, so a test can hold one against the other. FailMetaCalloc swaps the
// allocator's calloc hook for one driven by two process-wide variables.
constexpr unsigned kChildTimeoutSeconds = 60;

size_t g_fail_size;
int g_fail_skip;

// Counts down only on requests of the chosen element size: with a skip of 2, the first two such
// calls reach calloc and the later ones return null.
void* FailingCalloc(size_t nmemb, size_t size) {
  if (size != g_fail_size) return calloc(nmemb, size);
  if (g_fail_skip > 0) {
    g_fail_skip--;
    return calloc(nmemb, size);
  }
  return nullptr;
}

int ThreadsOfThisProcess() {
  DIR* dir = opendir("/proc/self/task");
  // With -1 the caller's test for exactly one thread fails, so the leak check is left out.
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(dir);
  return n;
}

}  // namespace

bool ChildResult::Passed() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool ChildResult::Aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

ChildResult RunInChild(const std::function<void()>& body) {
  ChildResult result;
  // A forked child holds only the forking thread, yet the leak checker still lists the parent's other
  // threads and, unable to stop them, leaves their stacks unscanned: what they alone reference would look
  // lost. The child checks for leaks only when it has the whole process's memory roots.
  const bool leak_check = ThreadsOfThisProcess() == 1;
  // Output still buffered at the fork would be written twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    result.status = -1;
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    alarm(kChildTimeoutSeconds);
    body();
    int code = ::testing::Test::HasFailure() ? 1 : 0;
#ifdef TARN_ASAN
    if (leak_check && __lsan_do_recoverable_leak_check() != 0) code = 2;
#else
    (void)leak_check;
#endif
    fflush(stdout);
    fflush(stderr);
    // Skips the exit handlers inherited from the parent, which is why the streams are flushed by
    // hand first.
    _exit(code);
  }
  // While the parent held a write end itself, the read loop would never see end of file. Reading
  // to the end before waitpid also lets the child write more than the pipe holds without blocking
  // for good.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.error_text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::vector<SpanView> FreeSpans() {
  std::vector<SpanView> spans;
  for (uint32_t len = 0; len <= PHBUF_SPAN_MAX_PAGES; len++) {
    const phbuf_span_list& list = __g_cache_map->lists[len];
    for (const phbuf_list_node* n = list.head.next; n != &list.head; n = n->next) {
      const phbuf_span* s = phbuf_container_of(n, phbuf_span, node);
      spans.push_back({s->start, s->length, s->segment, s->status});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const SpanView& a, const SpanView& b) { return a.start < b.start; });
  return spans;
}

std::vector<SpanView> AllSpans() {
  std::vector<SpanView> spans;
  for (uint32_t i = 0; i < __g_cache_map->total_pages;) {
    const phbuf_span* s = __g_cache_map->pages[i]->span;
    spans.push_back({s->start, s->length, s->segment, s->status});
    // Steps from span to span: one with start 8 and length 4 moves i to 12. This relies on the
    // spans covering the pages without gaps.
    i = s->start + s->length;
  }
  return spans;
}

uint32_t ListCount(uint32_t length) { return __g_cache_map->lists[length].count; }
uint64_t FreePages() { return __g_cache_map->free_pages; }
phbuf_span* SpanOf(const void* addr) {
  phbuf_page* page = phbuf_page_get(addr, nullptr);
  return page == nullptr ? nullptr : page->span;
}

void FailMetaCalloc(size_t element_size, int skip) {
  g_fail_size = element_size;
  g_fail_skip = skip;
  phbuf_meta_calloc = FailingCalloc;
}

void RestoreMetaCalloc() { phbuf_meta_calloc = calloc; }

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

bool AnythingMapped(uint64_t begin, uint64_t end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) != 2) continue;
    // Both ranges are half-open, so a mapping that ends exactly at begin does not count.
    if (lo < end && hi > begin) return true;
  }
  return false;
}

}  // namespace quarn::tarn::tcpstack::testutil
