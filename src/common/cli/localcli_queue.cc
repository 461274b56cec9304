// Shared-memory message queues of the local command channel, and the checks a queue passes before use.
#include "common/cli/localcli_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/permissions.hpp>

#include "common/cli/localcli_segment.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace bip = boost::interprocess;

namespace {

using MessageQueue = bip::message_queue;

// The library's own layout of a queue file, read to check a queue before the library is let at it:
// a first word telling whether the queue is complete, then (at kUserOffset) the queue header with its
// limits, counters, lock and an offset pointer to the index; the index holds one offset pointer per
// message slot. An offset pointer stores the distance from itself to its target, 1 meaning null.
using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
using MessageHeader = bip::ipcdetail::msg_hdr_t<bip::offset_ptr<void>>;
using IndexEntry = decltype(QueueHeader::mp_index)::element_type;
constexpr size_t kUserOffset =
    bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true,
                                                false>::ManagedOpenOrCreateUserOffset;
// The first word of a complete queue. Any other value makes the library wait for the queue's creator
// to finish, for minutes.
constexpr uint32_t kInitialisedQueue = 2;
constexpr size_t kIndexBytes = kQueueMaxMessages * sizeof(IndexEntry);
constexpr size_t kSlotBytes = sizeof(MessageHeader) + kQueueMaxMessageSize;

size_t QueueFileSize() { return QueueHeader::get_mem_size(kQueueMaxMessageSize, kQueueMaxMessages); }

// Queue waits take an absolute UTC deadline.
boost::posix_time::ptime DeadlineAfter(std::chrono::microseconds wait) {
  return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(wait.count());
}

std::string SystemText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

Error SystemError(int err) { return Error(err, SystemText(err).c_str()); }

Error QueueError(int code, const std::string& name, const std::string& what) {
  return Error(code, ("queue " + name + " " + what).c_str());
}

Error LibraryError(const std::string& name, const bip::interprocess_exception& e) {
  const int native = e.get_native_error();
  return QueueError(native != 0 ? native : EIO, name, native != 0 ? SystemText(native) : e.what());
}

constexpr char kLockSuffix[] = ".lock";
// Lock files that change hands between the look at one and its lock: the file now under the name is
// tried again, this many times at most.
constexpr int kLockAttempts = 4;

// A queue name becomes one file name in the shared-memory directory and nothing else.
bool ValidQueueName(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// An own queue's name leaves room for its lock file's name.
bool ValidOwnQueueName(const std::string& name) {
  return ValidQueueName(name) && name.size() + sizeof(kLockSuffix) - 1 <= NAME_MAX;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Unlinks the queue file of `name` when it is this user's; a name that does not exist is not an error.
// Another user's file is left alone (EPERM). Only for a name whose lock this process holds.
Error RemoveQueueFile(const std::string& name) {
  const std::string path = QueueFilePath(name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SystemError(errno);
  // Root may unlink anything in the sticky directory: only this user's own names are cleared.
  if (st.st_uid != ::geteuid()) {
    return QueueError(EPERM, name,
                      "belongs to user " + std::to_string(st.st_uid) + ", not to " +
                          std::to_string(::geteuid()) + "; not removed");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return QueueError(err, name, "cannot be removed: " + SystemText(err));
  }
  return Error();
}

// This process's hold on a queue name: a descriptor of the name's lock file under an exclusive flock.
// The lock belongs to the descriptor, so the kernel lets go of it when the process ends, killed or
// not, and only then; the descriptor is not inherited across exec.
class NameLock {
 public:
  NameLock() = default;
  ~NameLock() { Release(); }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  // Takes the lock of queue `name` without waiting, making its lock file when there is none. EBUSY
  // when another process (or another descriptor of this one) holds it; EPERM, EACCES or EPROTO when
  // the lock file is not a plain, empty file of this user.
  Error Take(const std::string& name) {
    const std::string path = QueueLockPath(name);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            kQueuePermissions);
      if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return QueueError(EPERM, name, "has a symbolic link for its lock file");
        return QueueError(err, name, "has a lock file that cannot be opened: " + SystemText(err));
      }
      struct stat held;
      Error checked = CheckLockFile(name, fd, &held);
      if (checked.Ok() && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        checked = err == EWOULDBLOCK ? QueueError(EBUSY, name, "is held by a running process")
                                     : QueueError(err, name, "cannot be locked: " + SystemText(err));
      }
      if (!checked.Ok()) {
        ::close(fd);
        return checked;
      }
      // An owner unlinks its lock file before it lets go of the lock: a lock won on a file that is no
      // longer under the name proves nothing, and the file there now is tried instead.
      struct stat current;
      if (::lstat(path.c_str(), &current) == 0 && SameFile(current, held)) {
        path_ = path;
        fd_ = fd;
        return Error();
      }
      ::close(fd);
    }
    return QueueError(EBUSY, name, "changes owners faster than it can be locked");
  }

  // Removes the lock file, still this holder's while the lock is held, then lets go of the lock.
  void Release() {
    if (fd_ < 0) return;
    struct stat held;
    struct stat current;
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &current) == 0 && SameFile(held, current)) {
      ::unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }

  bool held() const { return fd_ >= 0; }

 private:
  // A lock file is a plain, empty file of this user, readable by nobody else: another user who could
  // open it could take its lock and keep the owner out.
  static Error CheckLockFile(const std::string& name, int fd, struct stat* st) {
    if (::fstat(fd, st) != 0) return SystemError(errno);
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) {
      return QueueError(EPERM, name, "has a lock file that is not a plain file");
    }
    if (st->st_uid != ::geteuid()) {
      return QueueError(EPERM, name,
                        "has a lock file of user " + std::to_string(st->st_uid) + ", not of " +
                            std::to_string(::geteuid()));
    }
    // Not empty: another queue's file, never a lock of this channel.
    if (st->st_size != 0) return QueueError(EPROTO, name, "has a lock file that is not empty");
    // Made under a umask that kept bits the channel's mode does not have: this user's own file.
    if ((st->st_mode & 07777) != kQueuePermissions && ::fchmod(fd, kQueuePermissions) != 0) {
      return SystemError(errno);
    }
    return Error();
  }

  std::string path_;
  int fd_ = -1;
};

// Where the offset pointer `field` points, as an address; 0 for null.
uintptr_t Target(const void* field, size_t offset) {
  return offset == 1 ? 0 : reinterpret_cast<uintptr_t>(field) + offset;
}

// This process's own view of a queue file, for the checks; the library maps the file again.
struct Mapping {
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != nullptr) munmap(base, size);
  }

  char* base = nullptr;
  size_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  QueueHeader* header() const { return reinterpret_cast<QueueHeader*>(base + kUserOffset); }
  uintptr_t begin() const { return reinterpret_cast<uintptr_t>(base); }
  uintptr_t end() const { return begin() + size; }
  uintptr_t index() const { return Target(&header()->mp_index, header()->mp_index.get_offset()); }
};

// Opens the file of `name` without following a link and maps it when it is a plain file of this user
// with the channel's mode and size.
Error MapChecked(const std::string& name, Mapping* mapping) {
  const std::string path = QueueFilePath(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return QueueError(EPERM, name, "is a symbolic link");
    return SystemError(err);
  }
  struct stat st;
  Error error;
  if (::fstat(fd, &st) != 0) {
    error = SystemError(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    error = QueueError(EPERM, name, "is not a plain file");
  } else if (st.st_uid != ::geteuid()) {
    error = QueueError(
        EPERM, name,
        "belongs to user " + std::to_string(st.st_uid) + ", not to " + std::to_string(::geteuid()));
  } else if ((st.st_mode & 07777) != kQueuePermissions) {
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = QueueError(EPERM, name, std::string("has mode ") + mode + ", not 0600");
  } else if (static_cast<uint64_t>(st.st_size) != QueueFileSize()) {
    error = QueueError(
        EPROTO, name, "has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(QueueFileSize()));
  } else {
    void* base = ::mmap(nullptr, QueueFileSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      error = SystemError(errno);
    } else {
      mapping->base = static_cast<char*>(base);
      mapping->size = QueueFileSize();
      mapping->dev = st.st_dev;
      mapping->ino = st.st_ino;
    }
  }
  ::close(fd);
  return error;
}

// What stays the same for a queue's life: complete, our limits, the index inside the file.
Error CheckHeader(const std::string& name, const Mapping& mapping) {
  uint32_t first_word = 0;
  std::memcpy(&first_word, mapping.base, sizeof(first_word));
  if (first_word != kInitialisedQueue) return QueueError(EPROTO, name, "is not a complete queue");
  const QueueHeader* header = mapping.header();
  if (header->m_max_num_msg != kQueueMaxMessages || header->m_max_msg_size != kQueueMaxMessageSize) {
    return QueueError(EPROTO, name, "has other limits than this channel's");
  }
  const uintptr_t index = mapping.index();
  const uintptr_t header_end = reinterpret_cast<uintptr_t>(header + 1);
  if (index % alignof(IndexEntry) != 0 || index < header_end || index > mapping.end() - kIndexBytes) {
    return QueueError(EPROTO, name, "has its index outside the queue");
  }
  return Error();
}

// What changes as messages come and go; read under the queue's lock. Every slot the library may copy a
// message into or out of must lie inside the file.
Error CheckState(const std::string& name, const Mapping& mapping) {
  const QueueHeader* header = mapping.header();
  bool sound = header->m_cur_num_msg <= kQueueMaxMessages;
#if defined(BOOST_INTERPROCESS_MSG_QUEUE_CIRCULAR_INDEX)
  sound = sound && header->m_cur_first_msg < kQueueMaxMessages;
#endif
  const uintptr_t slots_begin = mapping.index() + kIndexBytes;
  const auto* index = reinterpret_cast<const IndexEntry*>(mapping.index());
  for (size_t i = 0; sound && i < kQueueMaxMessages; ++i) {
    const uintptr_t slot = Target(&index[i], index[i].get_offset());
    sound = slot % alignof(MessageHeader) == 0 && slot >= slots_begin && slot <= mapping.end() - kSlotBytes &&
            reinterpret_cast<const MessageHeader*>(slot)->len <= kQueueMaxMessageSize;
  }
  return sound ? Error() : QueueError(EPROTO, name, "has a corrupt index");
}

// Takes the queue's lock for at most `wait` and checks the state under it. Bounds what the library's
// own unbounded lock could wait for: a lock that stays taken, or one whose bytes are not a lock.
Error CheckUnderLock(const std::string& name, const Mapping& mapping, std::chrono::microseconds wait) {
  try {
    if (!mapping.header()->m_mutex.timed_lock(DeadlineAfter(wait))) {
      return QueueError(ETIMEDOUT, name, "stayed locked");
    }
  } catch (const bip::interprocess_exception& e) {
    return QueueError(EPROTO, name, std::string("has a broken lock: ") + e.what());
  }
  Error error = CheckState(name, mapping);
  mapping.header()->m_mutex.unlock();
  return error;
}

}  // namespace

struct Queue::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // An own queue's file goes while its lock is still held (the lock, declared first, goes last), and
  // only when the file under the name is still the one this queue mapped.
  ~Impl() {
    queue.reset();
    if (!lock.held() || mapping.base == nullptr) return;
    struct stat st;
    if (::lstat(QueueFilePath(name).c_str(), &st) == 0 && st.st_dev == mapping.dev && st.st_ino == mapping.ino) {
      RemoveQueueFile(name);
    }
  }

  // Held for an own queue's life.
  NameLock lock;
  // Constant after opening.
  std::string name;
  bool peer = false;
  Mapping mapping;
  std::unique_ptr<MessageQueue> queue;
};

std::string QueueFilePath(const std::string& name) { return "/dev/shm/" + name; }

std::string QueueLockPath(const std::string& name) { return QueueFilePath(name) + kLockSuffix; }

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Queue::~Queue() = default;

const std::string& Queue::name() const { return impl_->name; }

Error Queue::Send(const void* data, size_t len, std::chrono::microseconds wait) {
  if (len > kQueueMaxMessageSize) return Error(EMSGSIZE);
  // A peer's queue is checked again before every write: its header may have changed since it was opened.
  if (impl_->peer) {
    Error checked = CheckUnderLock(impl_->name, impl_->mapping, wait);
    if (!checked.Ok()) return checked;
  }
  try {
    if (!impl_->queue->timed_send(data, len, 0, DeadlineAfter(wait))) {
      return QueueError(ETIMEDOUT, impl_->name, "stayed full");
    }
  } catch (const bip::interprocess_exception& e) {
    return LibraryError(impl_->name, e);
  }
  return Error();
}

Error Queue::Receive(void* buffer, size_t* received, std::chrono::microseconds wait) {
  unsigned int priority = 0;
  MessageQueue::size_type n = 0;
  try {
    if (!impl_->queue->timed_receive(buffer, kQueueMaxMessageSize, n, priority, DeadlineAfter(wait))) {
      return Error(ETIMEDOUT);
    }
  } catch (const bip::interprocess_exception& e) {
    return LibraryError(impl_->name, e);
  }
  *received = n;
  return Error();
}

Error CreateOwnQueue(const std::string& name, std::unique_ptr<Queue>* queue) {
  if (!ValidOwnQueueName(name)) return QueueError(EINVAL, name, "is not a valid queue name");
  auto impl = std::make_unique<Queue::Impl>();
  impl->name = name;
  Error locked = impl->lock.Take(name);
  if (!locked.Ok()) return locked;
  Error removed = RemoveQueueFile(name);
  if (!removed.Ok()) return removed;
  try {
    impl->queue = std::make_unique<MessageQueue>(bip::create_only, name.c_str(), kQueueMaxMessages,
                                                 kQueueMaxMessageSize, bip::permissions(kQueuePermissions));
  } catch (const bip::interprocess_exception& e) {
    return LibraryError(name, e);
  }
  Error checked = MapChecked(name, &impl->mapping);
  if (checked.Ok()) checked = CheckHeader(name, impl->mapping);
  if (!checked.Ok()) {
    RemoveQueueFile(name);
    return checked;
  }
  queue->reset(new Queue(std::move(impl)));
  return Error();
}

Error OpenPeerQueue(const std::string& name, std::chrono::microseconds wait, std::unique_ptr<Queue>* queue) {
  if (!ValidQueueName(name)) return QueueError(EINVAL, name, "is not a valid queue name");
  auto impl = std::make_unique<Queue::Impl>();
  impl->name = name;
  impl->peer = true;
  Error checked = MapChecked(name, &impl->mapping);
  if (checked.Ok()) checked = CheckHeader(name, impl->mapping);
  if (checked.Ok()) checked = CheckUnderLock(name, impl->mapping, wait);
  if (!checked.Ok()) return checked;
  try {
    impl->queue = std::make_unique<MessageQueue>(bip::open_only, name.c_str());
  } catch (const bip::interprocess_exception& e) {
    return LibraryError(name, e);
  }
  // The library opened the name once more; it must still be the file checked above.
  struct stat st;
  if (::lstat(QueueFilePath(name).c_str(), &st) != 0 || st.st_dev != impl->mapping.dev ||
      st.st_ino != impl->mapping.ino) {
    return QueueError(EPERM, name, "was replaced while it was opened");
  }
  queue->reset(new Queue(std::move(impl)));
  return Error();
}

Error RemoveQueueOfGoneOwner(const std::string& name) {
  if (!ValidOwnQueueName(name)) return QueueError(EINVAL, name, "is not a valid queue name");
  NameLock lock;
  Error locked = lock.Take(name);
  if (!locked.Ok()) return locked;
  return RemoveQueueFile(name);
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
