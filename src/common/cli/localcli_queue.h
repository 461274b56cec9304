// The shared-memory message queues of the local command channel: how an owner creates its queue, how a
// peer opens the other side's, and bounded sends and receives. Every queue holds at most
// kQueueMaxMessages messages of kQueueMaxMessageSize bytes and is readable and writable by its owner's
// user only.
//
// A queue named N is the POSIX shared-memory object "/N", the file /dev/shm/N, in a directory every user
// may write to. So nothing found under a name is trusted: a queue is used only when its file is a plain
// file (no link) of this process's effective user with mode 0600, exactly the channel's size, and its
// library header (limits, counters, index) is that of one of our queues. Within the sticky /dev/shm
// nobody but its owner (and root) can unlink or rename a file, so a name checked to be ours stays ours
// while the library opens it again by name. Every wait is bounded, the wait for the queue's lock
// included: a peer's queue whose lock stays taken is given up after the wait.
//
// An owner holds its queue's name for the queue's life through an exclusive flock on the lock file
// beside it (QueueLockPath), which the kernel releases however the owner ends. So a name whose lock is
// free belongs to nobody alive: what is left under it is taken over and removed; a name whose lock is
// held is never touched. A process id in the name would prove nothing, since ids are reused.
//
// What is not defended: a process of the same user can write anything into a queue at any moment; it can
// also read and change this process's memory, so such a queue is checked for being one of ours, not for
// being written by a friend.
//
// Threading: a Queue object may be used by one thread at a time; several processes may use the same
// queue at once (the library locks inside the shared memory). The free functions may be called from any
// thread.
#pragma once

#include <errno.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

// The file of queue `name`: "/dev/shm/" followed by the name.
std::string QueueFilePath(const std::string& name);

// The lock file of queue `name`: its file followed by ".lock".
std::string QueueLockPath(const std::string& name);

// One queue of the channel, opened by this process: its own (CreateOwnQueue) or a peer's
// (OpenPeerQueue). Closing a peer's queue unmaps it. Closing an own queue also removes its name and its
// lock file, then lets go of the lock: the name is free again.
class Queue {
 public:
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Writes one message of at most kQueueMaxMessageSize bytes with priority 0, waiting at most `wait` for
  // the queue's lock and then at most `wait` for room. Ok; ETIMEDOUT when the lock stayed taken or the
  // queue stayed full; EMSGSIZE for a message that is too long; another code when the queue can no longer
  // be used (its header stopped being one of ours, or the library failed).
  Error Send(const void* data, size_t len, std::chrono::microseconds wait);
  // Waits at most `wait` for one message into `buffer` of kQueueMaxMessageSize bytes. Ok with
  // `*received` set; ETIMEDOUT when none arrived; another code when the library failed.
  Error Receive(void* buffer, size_t* received, std::chrono::microseconds wait);

  const std::string& name() const;

 private:
  struct Impl;
  explicit Queue(std::unique_ptr<Impl> impl);
  friend Error CreateOwnQueue(const std::string& name, std::unique_ptr<Queue>* queue);
  friend Error OpenPeerQueue(const std::string& name, std::chrono::microseconds wait,
                             std::unique_ptr<Queue>* queue);

  std::unique_ptr<Impl> impl_;
};

// Whether a send or receive failed only because its wait ran out.
inline bool IsQueueTimeout(const Error& error) { return error.Code() == -ETIMEDOUT; }
// Whether a queue could not be made only because another user's file holds its name or its lock file
// (refused by CreateOwnQueue with EPERM or EACCES, or EEXIST when the queue appeared meanwhile).
inline bool IsNameHeldByOther(const Error& error) {
  return error.Code() == -EPERM || error.Code() == -EEXIST || error.Code() == -EACCES;
}
// Whether a queue could not be made or removed because a live process holds its name (EBUSY).
inline bool IsNameHeldByLiveOwner(const Error& error) { return error.Code() == -EBUSY; }

// Creates this process's own queue `name`, owner-only whatever the umask, and holds its name until the
// Queue is destroyed. A name whose lock a live process holds is not touched and fails the call (EBUSY).
// Otherwise what an owner that is gone left under the name is removed first (RemoveQueueOfGoneOwner); a
// name held by another user (the queue's file or the lock file) is not touched and fails the call
// (EPERM or EACCES), as does a name that cannot be removed. Creation is exclusive: a queue that appears
// meanwhile fails with EEXIST.
Error CreateOwnQueue(const std::string& name, std::unique_ptr<Queue>* queue);
// Opens the other side's existing queue for reading and writing after the checks above; never creates
// one. Waits at most `wait` for the queue's lock. Errors: the system's error number when the file cannot
// be opened (ENOENT: no such queue; EACCES: another user's); EPERM when it is not a plain file of this
// user with mode 0600; EPROTO when its size or header is not one of our queues'; ETIMEDOUT when its lock
// stayed taken.
Error OpenPeerQueue(const std::string& name, std::chrono::microseconds wait, std::unique_ptr<Queue>* queue);
// Removes what an owner that is gone left under queue `name`, its queue and its lock file, while this
// call holds the name's lock; a name with nothing under it is not an error. A name whose lock a live
// process holds is left alone (EBUSY), and so is another user's file (EPERM or EACCES): only this
// user's own leftovers go. For whoever reuses a name, and for those that killed its owner.
Error RemoveQueueOfGoneOwner(const std::string& name);

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
