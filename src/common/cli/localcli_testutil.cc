// Helpers for tests of the local command channel.
#include "common/cli/localcli_testutil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/permissions.hpp>
#include <gtest/gtest.h>

#include "cli.pb.h"
#include "common/cli/localcli_segment.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace bip = boost::interprocess;

namespace {

// The library puts its own creation state at the start of the file and the queue header after it,
// so a mapping's base must be moved by this much before it is read as a header. The template
// arguments have to match those the library's message queue uses, or the offset may differ.
constexpr size_t kUserOffset =
    bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true,
                                                false>::ManagedOpenOrCreateUserOffset;

size_t QueueFileSize() { return LibraryQueueHeader::get_mem_size(kQueueMaxMessageSize, kQueueMaxMessages); }

}  // namespace

std::string ShmPath(const std::string& name) { return "/dev/shm/" + name; }

std::string UniqueQueueName(const std::string& base) {
  static std::atomic<int> counter{0};
  // The pid separates test processes running at once and the counter separates calls within one:
  // base "x" in process 41 gives "x-41-0", then "x-41-1".
  return LocalCliName(base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
}

void MakeLibraryQueue(const std::string& name, unsigned mode) {
  // The temporary only unmaps the queue when it goes; the file stays until something removes it.
  // An existing name makes create_only throw.
  bip::message_queue(bip::create_only, name.c_str(), kQueueMaxMessages, kQueueMaxMessageSize,
                     bip::permissions(mode));
}

void PlantFile(const std::string& name, const std::string& bytes, unsigned mode) {
  const int fd = open(ShmPath(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
  ASSERT_GE(fd, 0) << name;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // open() masks the mode with the umask, so 0666 under umask 022 would give 0644; fchmod sets the
  // exact bits.
  fchmod(fd, mode);
  close(fd);
}

std::string RandomBytes(size_t n) {
  // The fixed seed yields the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(42);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

void SpoilQueue(const std::string& name, const std::function<void(LibraryQueueHeader*)>& change) {
  const int fd = open(ShmPath(name).c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << name;
  void* base = mmap(nullptr, QueueFileSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  ASSERT_NE(base, MAP_FAILED);
  change(reinterpret_cast<LibraryQueueHeader*>(static_cast<char*>(base) + kUserOffset));
  munmap(base, QueueFileSize());
}

QueueLockHolder::QueueLockHolder(const std::string& name) {
  std::promise<void> locked;
  std::shared_future<void> release = release_.get_future().share();
  // `locked` may be captured by reference because the constructor waits for it below; `release`
  // and `name` are copied since the thread outlives the constructor.
  thread_ = std::thread([&locked, release, name] {
    SpoilQueue(name, [&](LibraryQueueHeader* h) {
      h->m_mutex.lock();
      locked.set_value();
      release.wait();
      h->m_mutex.unlock();
    });
  });
  locked.get_future().wait();
}

QueueLockHolder::~QueueLockHolder() {
  // Must precede the join: the thread ends only after it has been released.
  Release();
  thread_.join();
}

void QueueLockHolder::Release() {
  // A second set_value would throw, and the destructor calls this again after an explicit Release.
  std::call_once(released_, [this] { release_.set_value(); });
}

bool SendRawCommand(const std::string& module, const std::string& cli_name, const std::string& cmd,
                    int64_t sn) {
  try {
    bip::message_queue queue(bip::open_only, LocalCliName(module).c_str());
    ::cli::Command command;
    command.set_cli_name(cli_name);
    command.set_cmd(cmd);
    const std::string bytes = command.SerializeAsString();
    bool sent = true;
    SegmentSend(sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
                [&](const char* data, int32_t len) {
                  const auto deadline =
                      boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(1);
                  // Each segment gets its own one-second deadline, in UTC as the library expects.
                  // After one failure the short circuit skips the remaining segments.
                  sent = sent && queue.timed_send(data, static_cast<size_t>(len), 0, deadline);
                });
    return sent;
  } catch (const bip::interprocess_exception&) {
    return false;
  }
}

long QueuedMessages(const std::string& name) {
  try {
    bip::message_queue queue(bip::open_only, name.c_str());
    // Counts library messages, so a command sent in three segments adds three.
    return static_cast<long>(queue.get_num_msg());
  } catch (const bip::interprocess_exception&) {
    return -1;
  }
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
