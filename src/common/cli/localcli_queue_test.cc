// Tests of the queue checks of the local command channel: what a process accepts as its own or a peer's
// queue when anybody may have put something under the name. Files are planted in /dev/shm by hand; the
// library's header is reached through its own types to corrupt one field at a time.
#include "common/cli/localcli_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli/localcli_segment.h"
#include "common/cli/localcli_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {
namespace {

using namespace std::chrono_literals;
using QueueHeader = LibraryQueueHeader;
constexpr size_t kQueueFileSize = 36048;  // docs/local-command-channel.md

bool Exists(const std::string& name) {
  struct stat st;
  return lstat(QueueFilePath(name).c_str(), &st) == 0;
}

// `text` sent into queue `name` as a peer opens it, and what `own` then receives; "" on any failure.
std::string ThroughPeer(const std::string& name, Queue* own, const std::string& text) {
  std::unique_ptr<Queue> peer;
  if (!OpenPeerQueue(name, 1s, &peer).Ok() || !peer->Send(text.data(), text.size(), 1s).Ok()) return "";
  char buffer[kQueueMaxMessageSize];
  size_t n = 0;
  return own->Receive(buffer, &n, 1s).Ok() ? std::string(buffer, n) : "";
}

class QueueChecks : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : names_) {
      unlink(QueueFilePath(name).c_str());
      unlink(QueueLockPath(name).c_str());
    }
  }
  std::string Name(const std::string& base) {
    names_.push_back(UniqueQueueName(base));
    return names_.back();
  }

  std::vector<std::string> names_;
};

TEST_F(QueueChecks, OwnQueueIsOwnerOnlyWhateverTheUmask) {
  const std::string name = Name("own");
  const mode_t old_umask = umask(0);
  std::unique_ptr<Queue> queue;
  const Error created = CreateOwnQueue(name, &queue);
  umask(old_umask);
  ASSERT_TRUE(created.Ok()) << created.Message();
  struct stat st;
  ASSERT_EQ(lstat(QueueFilePath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(static_cast<size_t>(st.st_size), kQueueFileSize);

  // The same queue opened as a peer passes every check and carries messages both ways.
  EXPECT_EQ(ThroughPeer(name, queue.get(), "hello"), "hello");
  std::unique_ptr<Queue> peer;
  ASSERT_TRUE(OpenPeerQueue(name, 1s, &peer).Ok());
  char buffer[kQueueMaxMessageSize];
  size_t n = 0;
  EXPECT_TRUE(IsQueueTimeout(queue->Receive(buffer, &n, 1ms)));
  EXPECT_EQ(
      peer->Send(std::string(kQueueMaxMessageSize + 1, 'x').data(), kQueueMaxMessageSize + 1, 1s).Code(),
      -EMSGSIZE);

  // Its lock file is owner-only and empty; closing the queue takes name and lock file away.
  ASSERT_EQ(lstat(QueueLockPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  peer.reset();
  queue.reset();
  EXPECT_FALSE(Exists(name));
  EXPECT_NE(lstat(QueueLockPath(name).c_str(), &st), 0);

  // A queue left under the name with no owner holding it is cleared first: its messages are gone.
  MakeLibraryQueue(name);
  ASSERT_TRUE(OpenPeerQueue(name, 1s, &peer).Ok());
  ASSERT_TRUE(peer->Send("stale", 5, 1s).Ok());
  peer.reset();
  ASSERT_TRUE(CreateOwnQueue(name, &queue).Ok());
  EXPECT_TRUE(IsQueueTimeout(queue->Receive(buffer, &n, 1ms)));
}

// A name whose lock is held is nobody else's to make or to clear, whoever holds it; the holder's queue
// keeps working.
TEST_F(QueueChecks, AHeldNameIsNeitherTakenNorRemoved) {
  const std::string name = Name("held");
  std::unique_ptr<Queue> own;
  ASSERT_TRUE(CreateOwnQueue(name, &own).Ok());
  std::unique_ptr<Queue> second;
  Error error = CreateOwnQueue(name, &second);
  EXPECT_TRUE(IsNameHeldByLiveOwner(error)) << error.Message();
  EXPECT_NE(std::string(error.Message()).find("is held by a running process"), std::string::npos)
      << error.Message();
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(IsNameHeldByLiveOwner(RemoveQueueOfGoneOwner(name)));
  EXPECT_EQ(ThroughPeer(name, own.get(), "still"), "still");
}

// Whatever else is found under a queue's lock file name is neither followed, nor used as a lock, nor
// removed.
TEST_F(QueueChecks, ALockFileMustBeAnEmptyFileOfOurs) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock_path, const std::string& other)> plant;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& lock_path, const std::string& other) {
         MakeLibraryQueue(other);
         ASSERT_EQ(symlink(QueueFilePath(other).c_str(), lock_path.c_str()), 0);
       },
       EPERM, "has a symbolic link for its lock file"},
      {"a queue's file",
       [](const std::string& lock_path, const std::string& other) {
         MakeLibraryQueue(other);
         ASSERT_EQ(rename(QueueFilePath(other).c_str(), lock_path.c_str()), 0);
       },
       EPROTO, "has a lock file that is not empty"},
      {"second hard link",
       [](const std::string& lock_path, const std::string& other) {
         PlantFile(other, "", 0600);
         ASSERT_EQ(link(QueueFilePath(other).c_str(), lock_path.c_str()), 0);
       },
       EPERM, "has a lock file that is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Name("lockfile");
    const std::string other = Name("other");
    c.plant(QueueLockPath(name), other);
    struct stat before;
    ASSERT_EQ(lstat(QueueLockPath(name).c_str(), &before), 0);
    std::unique_ptr<Queue> queue;
    for (const Error& error : {CreateOwnQueue(name, &queue), RemoveQueueOfGoneOwner(name)}) {
      EXPECT_EQ(error.Code(), -c.code);
      EXPECT_NE(std::string(error.Message()).find(c.text), std::string::npos) << error.Message();
    }
    EXPECT_EQ(queue, nullptr);
    EXPECT_FALSE(Exists(name));
    struct stat after;
    ASSERT_EQ(lstat(QueueLockPath(name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    unlink(QueueLockPath(name).c_str());
  }
}

// Every way a file under a peer's queue name can fail to be one of our queues, refused before the
// library maps it.
TEST_F(QueueChecks, PeerQueueMustBeOneOfOurs) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> plant;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, ENOENT, "No such file or directory"},
      {"mode 0644", [](const std::string& n) { MakeLibraryQueue(n, 0644); }, EPERM,
       "has mode 0644, not 0600"},
      {"mode 0666", [](const std::string& n) { MakeLibraryQueue(n, 0666); }, EPERM,
       "has mode 0666, not 0600"},
      {"symbolic link",
       [this](const std::string& n) {
         const std::string target = Name("target");
         MakeLibraryQueue(target);
         ASSERT_EQ(symlink(QueueFilePath(target).c_str(), QueueFilePath(n).c_str()), 0);
       },
       EPERM, "is a symbolic link"},
      {"second hard link",
       [this](const std::string& n) {
         const std::string target = Name("target");
         MakeLibraryQueue(target);
         ASSERT_EQ(link(QueueFilePath(target).c_str(), QueueFilePath(n).c_str()), 0);
       },
       EPERM, "is not a plain file"},
      {"fifo", [](const std::string& n) { ASSERT_EQ(mkfifo(QueueFilePath(n).c_str(), 0600), 0); }, EPERM,
       "is not a plain file"},
      {"short file", [](const std::string& n) { PlantFile(n, RandomBytes(100), 0600); }, EPROTO,
       "has 100 bytes, not 36048"},
      {"random bytes", [](const std::string& n) { PlantFile(n, RandomBytes(kQueueFileSize), 0600); }, EPROTO,
       "is not a complete queue"},
      {"other limits",
       [](const std::string& n) {
         MakeLibraryQueue(n);
         SpoilQueue(n, [](QueueHeader* h) { const_cast<size_t&>(h->m_max_msg_size) = 1 << 20; });
       },
       EPROTO, "has other limits"},
      {"index offset",
       [](const std::string& n) {
         MakeLibraryQueue(n);
         SpoilQueue(n, [](QueueHeader* h) {
           h->mp_index = reinterpret_cast<decltype(h->mp_index.get())>(1ull << 40);
         });
       },
       EPROTO, "has its index outside the queue"},
      {"slot offset",
       [](const std::string& n) {
         MakeLibraryQueue(n);
         SpoilQueue(n, [](QueueHeader* h) {
           h->mp_index[5] =
               reinterpret_cast<decltype(h->mp_index[5].get())>(reinterpret_cast<char*>(h) - 4096);
         });
       },
       EPROTO, "has a corrupt index"},
      {"slot length",
       [](const std::string& n) {
         MakeLibraryQueue(n);
         SpoilQueue(n, [](QueueHeader* h) { h->mp_index[0]->len = 1 << 20; });
       },
       EPROTO, "has a corrupt index"},
      {"message count",
       [](const std::string& n) {
         MakeLibraryQueue(n);
         SpoilQueue(n, [](QueueHeader* h) { h->m_cur_num_msg = 1000; });
       },
       EPROTO, "has a corrupt index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Name("peer");
    c.plant(name);
    std::unique_ptr<Queue> queue;
    // Refused at once, not after the open's minute of waiting for a peer.
    const auto start = std::chrono::steady_clock::now();
    const Error error = OpenPeerQueue(name, 60s, &queue);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(error.Code(), -c.code);
    EXPECT_NE(std::string(error.Message()).find(c.text), std::string::npos) << error.Message();
    EXPECT_EQ(queue, nullptr);
  }
}

// A peer queue whose lock stays taken is given up after the wait, at opening and at every send.
TEST_F(QueueChecks, PeerLockIsWaitedForBoundedly) {
  const std::string name = Name("locked");
  std::unique_ptr<Queue> own;
  ASSERT_TRUE(CreateOwnQueue(name, &own).Ok());
  std::unique_ptr<Queue> peer;
  ASSERT_TRUE(OpenPeerQueue(name, 1s, &peer).Ok());

  auto holder = std::make_unique<QueueLockHolder>(name);
  std::unique_ptr<Queue> second;
  Error error = OpenPeerQueue(name, 200ms, &second);
  EXPECT_TRUE(IsQueueTimeout(error)) << error.Message();
  EXPECT_NE(std::string(error.Message()).find("stayed locked"), std::string::npos) << error.Message();
  error = peer->Send("x", 1, 200ms);
  EXPECT_TRUE(IsQueueTimeout(error)) << error.Message();
  holder.reset();
  EXPECT_TRUE(peer->Send("x", 1, 200ms).Ok());

  // A queue spoilt after it was opened is refused at the next send.
  SpoilQueue(name, [](QueueHeader* h) { h->mp_index[0]->len = 1 << 20; });
  EXPECT_EQ(peer->Send("x", 1, 200ms).Code(), -EPROTO);
}

TEST_F(QueueChecks, NamesStayInsideTheSharedMemoryDirectory) {
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../etc/passwd"), std::string("a\0b", 3), std::string(300, 'n')}) {
    SCOPED_TRACE(bad);
    std::unique_ptr<Queue> queue;
    EXPECT_EQ(CreateOwnQueue(bad, &queue).Code(), -EINVAL);
    EXPECT_EQ(OpenPeerQueue(bad, 1ms, &queue).Code(), -EINVAL);
    EXPECT_EQ(RemoveQueueOfGoneOwner(bad).Code(), -EINVAL);
  }
}

// Root may unlink any file of the sticky directory, and may open any; it still keeps off other users'
// queue names. Needs root to give a file away.
TEST_F(QueueChecks, AnotherUsersNameIsNeitherRemovedNorUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a queue file to another user";
  constexpr uid_t kOther = 65534;
  const std::string name = Name("foreign");
  MakeLibraryQueue(name);
  ASSERT_EQ(chown(QueueFilePath(name).c_str(), kOther, kOther), 0);

  std::unique_ptr<Queue> queue;
  Error error = CreateOwnQueue(name, &queue);
  EXPECT_EQ(error.Code(), -EPERM);
  EXPECT_NE(std::string(error.Message()).find("belongs to user 65534"), std::string::npos) << error.Message();
  EXPECT_EQ(RemoveQueueOfGoneOwner(name).Code(), -EPERM);
  EXPECT_TRUE(Exists(name));
  error = OpenPeerQueue(name, 1s, &queue);
  EXPECT_EQ(error.Code(), -EPERM);
  EXPECT_NE(std::string(error.Message()).find("belongs to user 65534"), std::string::npos) << error.Message();

  // Nor is a name whose lock file is another user's: that user could hold its lock.
  const std::string locked = Name("foreign-lock");
  PlantFile(locked + ".lock", "", 0600);
  ASSERT_EQ(chown(QueueLockPath(locked).c_str(), kOther, kOther), 0);
  for (const Error& refused : {CreateOwnQueue(locked, &queue), RemoveQueueOfGoneOwner(locked)}) {
    EXPECT_TRUE(IsNameHeldByOther(refused)) << refused.Message();
  }
  struct stat st;
  ASSERT_EQ(lstat(QueueLockPath(locked).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_FALSE(Exists(locked));
}

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
