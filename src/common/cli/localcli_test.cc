// Tests of the local command channel end to end: a receiver thread and senders in this process, each
// test on queues of its own (names carry the process id and a counter), all removed at the end.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "common/cli/console_command.h"
#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_receiver.h"
#include "common/cli/localcli_segment.h"
#include "common/cli/localcli_sender.h"
#include "common/cli/localcli_testutil.h"
#include "common/sync_point.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {
namespace {

using namespace std::chrono_literals;

std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool QueueExists(const std::string& queue_name) {
  struct stat st;
  return stat(("/dev/shm/" + queue_name).c_str(), &st) == 0;
}

unsigned QueueMode(const std::string& queue_name) {
  struct stat st;
  if (stat(("/dev/shm/" + queue_name).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::set<std::string> SplitWords(const std::string& text) {
  std::set<std::string> words;
  size_t begin = 0;
  while (true) {
    const size_t slash = text.find('/', begin);
    words.insert(text.substr(begin, slash - begin));
    if (slash == std::string::npos) return words;
    begin = slash + 1;
  }
}

// A receiver shaped like the master's: "expand", "shrink" and "log", under a module name of its own.
class LocalCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = UniqueName("tessaron");
    receiver_ = std::make_unique<LocalCliReceiver>(module_);
    receiver_->SetHandler("expand", [](::cli::Command&&, std::string* out) {
      *out = "expand started";
      return 0;
    });
    receiver_->SetHandler("shrink", [](::cli::Command&&, std::string* out) {
      *out = "shrink started";
      return 0;
    });
    receiver_->SetHandler("log", [](::cli::Command&& command, std::string* out) {
      std::map<std::string, std::string> options(command.args().begin(), command.args().end());
      return console::ExecuteLogCommand(&options, out);
    });
    level_ = Logger::GetCoreSeverityLvl();
  }
  void TearDown() override {
    receiver_.reset();
    EXPECT_FALSE(QueueExists(LocalCliName(module_)));
    EXPECT_FALSE(QueueExists(LocalCliName(module_) + ".lock"));
    Logger::SetCoreSeverityLvl(level_);
  }

  void StartReceiver() { ASSERT_TRUE(receiver_->Start().Ok()); }

  int Exec(LocalCliSender* sender, const std::vector<std::string>& words, std::string* out) {
    std::vector<const char*> argv = {"tarn", module_.c_str()};
    for (const auto& w : words) argv.push_back(w.c_str());
    return sender->ExecuteCommand(static_cast<int>(argv.size()), argv.data(), out);
  }

  std::string module_;
  std::unique_ptr<LocalCliReceiver> receiver_;
  int32_t level_ = 0;
};

TEST_F(LocalCliTest, UnknownWordGetsUsageWithKnownWords) {
  StartReceiver();
  LocalCliSender sender("tarn");
  std::string out;
  ASSERT_EQ(Exec(&sender, {"rebalance"}, &out), 22);
  const std::string prefix = "usage:\n  tarn " + module_ + " [";
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  ASSERT_EQ(out.back(), ']');
  EXPECT_EQ(SplitWords(out.substr(prefix.size(), out.size() - prefix.size() - 1)),
            (std::set<std::string>{"expand", "shrink", "log"}));
}

TEST_F(LocalCliTest, HandlersAnswer) {
  StartReceiver();
  LocalCliSender sender("tarn");
  std::string out;
  EXPECT_EQ(Exec(&sender, {"expand"}, &out), 0);
  EXPECT_EQ(out, "expand started");
  EXPECT_EQ(Exec(&sender, {"log", "--set_level=error"}, &out), 0);
  EXPECT_EQ(out, "log level set to error");
  EXPECT_EQ(Exec(&sender, {"log", "--get_level"}, &out), 0);
  EXPECT_EQ(out, "error");
  EXPECT_EQ(Exec(&sender, {"log", "-set_level", "verbose"}, &out), 22);
  EXPECT_EQ(out, "usage:\n  tarn " + module_ + " log [--set_level=trace/debug/info/warning/error/fatal]");
}

TEST_F(LocalCliTest, WordHandlerTakesCommandsThatBeginWithItsWord) {
  receiver_->SetWordHandler("knob", [](::cli::Command&& command, std::string* out) {
    *out = "knob got: " + command.cmd();
    return 0;
  });
  // An exact handler wins over the word handler of its first word.
  receiver_->SetHandler("knob list", [](::cli::Command&&, std::string* out) {
    *out = "the list";
    return 0;
  });
  StartReceiver();
  LocalCliSender sender("tarn");
  std::string out;
  EXPECT_EQ(Exec(&sender, {"knob", "127.0.0.2:9050", "fail=GetSpaceConfig:13203"}, &out), 0);
  EXPECT_EQ(out, "knob got: knob 127.0.0.2:9050 fail=GetSpaceConfig:13203");
  EXPECT_EQ(Exec(&sender, {"knob"}, &out), 0);
  EXPECT_EQ(out, "knob got: knob");
  EXPECT_EQ(Exec(&sender, {"knob", "list"}, &out), 0);
  EXPECT_EQ(out, "the list");
  // Only the whole first word counts.
  ASSERT_EQ(Exec(&sender, {"knobs", "x"}, &out), 22);
  const std::string prefix = "usage:\n  tarn " + module_ + " [";
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  EXPECT_EQ(SplitWords(out.substr(prefix.size(), out.size() - prefix.size() - 1)),
            (std::set<std::string>{"expand", "shrink", "log", "knob list", "knob"}));
  // Exact handlers keep refusing extra words.
  EXPECT_EQ(Exec(&sender, {"expand", "now"}, &out), 22);
}

TEST_F(LocalCliTest, HandlerExceptionAndEmptyAnswer) {
  receiver_->SetHandler("boom",
                        [](::cli::Command&&, std::string*) -> int { throw std::runtime_error("boom!"); });
  receiver_->SetHandler("quiet", [](::cli::Command&&, std::string*) { return 0; });
  receiver_->SetHandler("code", [](::cli::Command&&, std::string* out) {
    *out = "not now";
    return 16;
  });
  StartReceiver();
  LocalCliSender sender("tarn");
  std::string out;
  EXPECT_EQ(Exec(&sender, {"boom"}, &out), 22);
  EXPECT_EQ(out, "usage:\n  tarn " + module_ + " boom!");
  out = "stale";
  EXPECT_EQ(Exec(&sender, {"quiet"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Exec(&sender, {"code"}, &out), 16);
  EXPECT_EQ(out, "not now");
}

TEST_F(LocalCliTest, NoReceiver) {
  std::string reply_queue;
  {
    LocalCliSender sender("tarn");
    reply_queue = LocalCliName(sender.reply_name());
    std::string out = "unchanged";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Exec(&sender, {"expand"}, &out), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Send command to node '" + module_ + "' error: No such file or directory\n");
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(QueueExists(reply_queue));
  }
  EXPECT_FALSE(QueueExists(reply_queue));
}

TEST_F(LocalCliTest, ArgumentErrors) {
  LocalCliSender sender("tarn");
  std::string out;
  const char* two[] = {"tarn", "tessaron"};
  EXPECT_EQ(sender.ExecuteCommand(2, two, &out), 22);
  EXPECT_EQ(out, "usage:\n  tarn kvclient [set/log/perf/stat] [--arg0=value]");
  EXPECT_EQ(sender.ExecuteCommand(1, two, &out), 22);
  EXPECT_EQ(out, "usage:\n  tarn [module] [set/log/perf/stat] [--arg0=value]");
  EXPECT_EQ(Exec(&sender, {"gc", "--x", "extra"}, &out), 22);
  EXPECT_EQ(out, "Invalid parameter format.");
}

TEST_F(LocalCliTest, SlowHandlerTimesOutAndItsLateAnswerIsSkipped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_done{0};
  receiver_->SetHandler("slow", [released, &slow_done](::cli::Command&&, std::string* out) {
    released.wait();
    *out = "late answer";
    ++slow_done;
    return 0;
  });
  StartReceiver();
  LocalCliSender sender("tarn", 200ms);
  std::string out = "unchanged";
  EXPECT_EQ(Exec(&sender, {"slow"}, &out), 110);
  EXPECT_EQ(out, "unchanged");
  const int64_t slow_sn = sender.last_sn();

  // The receiver answers "slow" before it reads the next command, so the late answer waits in the
  // reply queue ahead of the next one.
  release.set_value();
  sender.set_reply_wait(20s);
  EXPECT_EQ(Exec(&sender, {"expand"}, &out), 0);
  EXPECT_EQ(out, "expand started");
  EXPECT_EQ(slow_done.load(), 1);
  EXPECT_EQ(sender.last_sn(), slow_sn + 1);
}

TEST_F(LocalCliTest, TwoSendersInParallelGetTheirOwnAnswers) {
  // Echoes the option back, prefixed by the reply name: commands and answers of several segments.
  receiver_->SetHandler("echo", [](::cli::Command&& command, std::string* out) {
    *out = command.cli_name() + ":" + command.args().at("v");
    return 0;
  });
  StartReceiver();
  constexpr int kRounds = 1000;
  auto run = [this](const std::string& name, std::atomic<int>* wrong) {
    LocalCliSender sender(name);
    const std::string padding(300, 'p');
    for (int i = 0; i < kRounds; ++i) {
      const std::string value = name + std::to_string(i) + padding;
      std::string out;
      const int code = Exec(&sender, {"echo", "--v=" + value}, &out);
      if (code != 0 || out != sender.reply_name() + ":" + value) ++*wrong;
    }
  };
  std::atomic<int> wrong_a{0};
  std::atomic<int> wrong_b{0};
  std::thread a(run, "alpha", &wrong_a);
  std::thread b(run, "beta", &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a.load(), 0);
  EXPECT_EQ(wrong_b.load(), 0);
}

TEST_F(LocalCliTest, SequenceNumbersAreUniquePerSender) {
  StartReceiver();
  LocalCliSender a("alpha");
  LocalCliSender b("beta");
  std::string out;
  EXPECT_EQ(a.last_sn(), 0);
  ASSERT_EQ(Exec(&a, {"expand"}, &out), 0);
  ASSERT_EQ(Exec(&b, {"expand"}, &out), 0);
  const int64_t first_a = a.last_sn();
  EXPECT_GT(first_a, 0);
  EXPECT_NE(first_a, b.last_sn());
  ASSERT_EQ(Exec(&a, {"shrink"}, &out), 0);
  EXPECT_EQ(a.last_sn(), first_a + 1);
  EXPECT_EQ(a.reply_name(), "alpha(" + std::to_string(getpid()) + ")");
}

TEST_F(LocalCliTest, ThreadNameAndOwnerOnlyQueues) {
  receiver_->SetHandler("whoami", [](::cli::Command&&, std::string* out) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    *out = name;
    return 0;
  });
  StartReceiver();
  EXPECT_TRUE(receiver_->Start().Ok());  // already running: nothing happens
  EXPECT_EQ(QueueMode(LocalCliName(module_)), 0600u);
  LocalCliSender sender("tarn");
  std::string out;
  ASSERT_EQ(Exec(&sender, {"whoami"}, &out), 0);
  EXPECT_EQ(out, "cli-receiver");
  EXPECT_EQ(QueueMode(LocalCliName(sender.reply_name())), 0600u);
}

TEST_F(LocalCliTest, CommandWithForeignReplyNameIsNotRun) {
  std::atomic<int> runs{0};
  receiver_->SetHandler("count", [&runs](::cli::Command&&, std::string* out) {
    *out = std::to_string(++runs);
    return 0;
  });
  StartReceiver();
  {
    std::unique_ptr<Queue> queue;
    ASSERT_TRUE(OpenPeerQueue(LocalCliName(module_), 1s, &queue).Ok());
    int64_t sn = 1;
    for (const char* name : {"plain", "../../evil(1)", "x(12a)", "(1)", "a/b(1)", "a()"}) {
      ::cli::Command command;
      command.set_cli_name(name);
      command.set_cmd("count");
      const std::string bytes = command.SerializeAsString();
      SegmentSend(sn++, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
                  [&](const char* data, int32_t len) { ASSERT_TRUE(queue->Send(data, len, 1s).Ok()); });
    }
  }
  LocalCliSender sender("tarn");
  std::string out;
  ASSERT_EQ(Exec(&sender, {"count"}, &out), 0);
  EXPECT_EQ(out, "1");
}

// A reply queue that is not one of ours, or that is full or stays locked, loses its own answer and
// nothing else: the receiver neither stalls nor crashes, and the next sender is answered at once.
TEST_F(LocalCliTest, BadReplyQueueHoldsUpNoOtherAnswer) {
  StartReceiver();
  namespace bip = boost::interprocess;
  std::unique_ptr<QueueLockHolder> lock_holder;
  struct Case {
    const char* what;
    std::function<void(const std::string& queue)> plant;
    bool must_stay_empty;  // a queue the receiver must not write into
  };
  const std::vector<Case> cases = {
      {"random bytes", [](const std::string& q) { PlantFile(q, RandomBytes(36048)); }, false},
      {"index outside the file",
       [](const std::string& q) {
         MakeLibraryQueue(q);
         SpoilQueue(q, [](LibraryQueueHeader* h) {
           h->mp_index =
               reinterpret_cast<decltype(h->mp_index.get())>(reinterpret_cast<char*>(h) + (1l << 40));
         });
       },
       false},
      {"slot outside the file",
       [](const std::string& q) {
         MakeLibraryQueue(q);
         SpoilQueue(q, [](LibraryQueueHeader* h) {
           h->mp_index[0] =
               reinterpret_cast<decltype(h->mp_index[0].get())>(reinterpret_cast<char*>(h) + (1l << 40));
         });
       },
       false},
      {"readable by everybody", [](const std::string& q) { MakeLibraryQueue(q, 0666); }, true},
      {"full",
       [](const std::string& q) {
         MakeLibraryQueue(q);
         bip::message_queue queue(bip::open_only, q.c_str());
         for (size_t i = 0; i < kQueueMaxMessages; ++i) queue.send("x", 1, 0);
       },
       false},
      {"locked",
       [&](const std::string& q) {
         MakeLibraryQueue(q);
         lock_holder = std::make_unique<QueueLockHolder>(q);
       },
       false},
  };
  std::vector<std::string> planted;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string cli_name = "evil" + std::to_string(i) + "(" + std::to_string(getpid()) + ")";
    const std::string queue = LocalCliName(cli_name);
    planted.push_back(queue);
    c.plant(queue);
    ASSERT_TRUE(SendRawCommand(module_, cli_name, "expand", 1000 + static_cast<int64_t>(i)));

    // Within the sender's wait, though the answer before it may have waited a second for its queue.
    LocalCliSender sender("tarn", 5s);
    std::string out;
    EXPECT_EQ(Exec(&sender, {"shrink"}, &out), 0);
    EXPECT_EQ(out, "shrink started");
    if (c.must_stay_empty) {
      EXPECT_EQ(QueuedMessages(queue), 0);
    }
  }
  lock_holder.reset();
  for (const auto& queue : planted) unlink(ShmPath(queue).c_str());
}

// Answers go out from a thread of their own: while one waits for a reply queue's lock, the next command
// runs. Here the lock is given back only by the next command's handler, so the first answer arrives
// only if that handler ran while it waited.
TEST_F(LocalCliTest, CommandsRunWhileAnAnswerWaits) {
  const std::string cli_name = "waiting(" + std::to_string(getpid()) + ")";
  const std::string queue = LocalCliName(cli_name);
  MakeLibraryQueue(queue);
  // Shared with the handler, which runs on the receiver's thread: dropping this reference below does
  // not touch the handler's.
  auto holder = std::make_shared<QueueLockHolder>(queue);
  receiver_->SetHandler("unlock", [holder](::cli::Command&&, std::string* out) {
    holder->Release();
    *out = "unlocked";
    return 0;
  });
  StartReceiver();
  ASSERT_TRUE(SendRawCommand(module_, cli_name, "expand", 1));
  LocalCliSender sender("tarn", 5s);
  std::string out;
  EXPECT_EQ(Exec(&sender, {"unlock"}, &out), 0);
  holder.reset();
  namespace bip = boost::interprocess;
  bip::message_queue answers(bip::open_only, queue.c_str());
  char buffer[kQueueMaxMessageSize];
  bip::message_queue::size_type n = 0;
  unsigned priority = 0;
  EXPECT_TRUE(answers.timed_receive(
      buffer, sizeof(buffer), n, priority,
      boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(2)));
  unlink(ShmPath(queue).c_str());
}

// While the reply thread waits, at most kMaxWaitingReplies answers wait behind it; later ones are dropped.
TEST_F(LocalCliTest, WaitingAnswersAreBounded) {
  const std::string cli_name = "slowreader(" + std::to_string(getpid()) + ")";
  const std::string queue = LocalCliName(cli_name);
  MakeLibraryQueue(queue);
  auto holder = std::make_unique<QueueLockHolder>(queue);
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // The receiver reads its queue again only once the answer of the command before is placed or dropped:
  // a read after the last command's handler means every answer has met the bound. Releasing the queue
  // before that lets a late answer find room that the bound denies.
  int receives = 0;
  int receives_at_last_run = -1;
  SyncPointScope sync_points;
  SyncPoint::Get()->SetCallback("LocalCliReceiver::Receive", [&](void*) {
    std::lock_guard<std::mutex> lock(mu);
    ++receives;
    cv.notify_all();
  });
  receiver_->SetHandler("count", [&](::cli::Command&&, std::string*) {
    std::lock_guard<std::mutex> lock(mu);
    ++runs;
    receives_at_last_run = receives;
    cv.notify_all();
    return 0;
  });
  StartReceiver();
  constexpr int kCommands = static_cast<int>(LocalCliReceiver::kMaxWaitingReplies) + 6;
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(SendRawCommand(module_, cli_name, "count", 1 + i));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return runs == kCommands && (!SyncPoint::Compiled() || receives > receives_at_last_run);
    })) << runs;
  }
  holder.reset();
  // Answers go out in order: once one to a later command arrives, every answer before it was sent. The
  // later command itself may find the waiting list still full and lose its answer; it is asked again.
  LocalCliSender sender("tarn", 1s);
  std::string out;
  int code = -1;
  for (int i = 0; i < 10 && code != 0; ++i) code = Exec(&sender, {"expand"}, &out);
  EXPECT_EQ(code, 0);
  const long delivered = QueuedMessages(queue);
  EXPECT_GE(delivered, 1);
  EXPECT_LE(delivered, static_cast<long>(LocalCliReceiver::kMaxWaitingReplies) + 1);
  unlink(ShmPath(queue).c_str());
}

// A sender killed or gone leaves its reply queue; the next sender of the same name and process id
// clears it when it is this user's, stale answers included.
// An idle receiver waits for a message or for Stop, not in short polls: Stop ends its wait at once,
// even a wait stretched to an hour.
TEST_F(LocalCliTest, StopEndsAnIdleReceiversWait) {
  if (!SyncPoint::Compiled()) GTEST_SKIP() << "sync points are not compiled in";
  std::promise<void> waiting;
  std::atomic<bool> seen{false};
  SyncPoint::Get()->SetCallback("LocalCliReceiver::Receive", [&](void* arg) {
    *static_cast<std::chrono::microseconds*>(arg) = std::chrono::hours(1);
    if (!seen.exchange(true)) waiting.set_value();
  });
  SyncPoint::Get()->EnableProcessing();
  StartReceiver();
  waiting.get_future().wait();
  std::future<void> stopped = std::async(std::launch::async, [this] {
    receiver_->Stop();
    receiver_->Join();
  });
  // A safety net, not a pace: without the wake the receiver sits out the hour.
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  SyncPoint::Get()->DisableProcessing();
  SyncPoint::Get()->ClearAll();
}

// A handler that gives up its wait at Stop (as the master's commands do when their service stops
// with the receiver) still answers its sender, although the receiver is stopping.
TEST_F(LocalCliTest, TheAnswerOfTheCommandRunningAtStopStillGoesOut) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  receiver_->SetHandler("wait", [&entered, released](::cli::Command&&, std::string* out) {
    entered.set_value();
    released.wait();
    *out = "gave up";
    return -1;
  });
  StartReceiver();
  std::future<std::string> answer = std::async(std::launch::async, [this] {
    LocalCliSender sender("tarn", 10s);
    std::string out;
    const int code = Exec(&sender, {"wait"}, &out);
    return std::to_string(code) + ":" + out;
  });
  entered.get_future().wait();
  receiver_->Stop();
  release.set_value();
  receiver_->Join();
  EXPECT_EQ(answer.get(), "-1:gave up");
}

TEST_F(LocalCliTest, StaleReplyQueueOfThisUserIsCleared) {
  StartReceiver();
  const std::string stale = LocalCliName("tarn(" + std::to_string(getpid()) + ")");
  MakeLibraryQueue(stale);
  {
    namespace bip = boost::interprocess;
    bip::message_queue queue(bip::open_only, stale.c_str());
    for (size_t i = 0; i < kQueueMaxMessages; ++i) queue.send("x", 1, 0);
  }
  LocalCliSender sender("tarn", 5s);
  std::string out;
  EXPECT_EQ(Exec(&sender, {"expand"}, &out), 0);
  EXPECT_EQ(out, "expand started");
}

TEST(LocalCliReceiver, StartReportsQueueFailure) {
  LocalCliReceiver receiver("no/such/dir-" + std::to_string(getpid()));
  const Error error = receiver.Start();
  EXPECT_FALSE(error.Ok());
  EXPECT_NE(std::string(error.Message()).find("cannot create queue"), std::string::npos) << error.Message();
}

TEST(LocalCliReceiver, ReplyNameForm) {
  EXPECT_TRUE(IsReplyName("tarn(4711)"));
  EXPECT_TRUE(IsReplyName("a b(1)"));
  for (const char* bad : {"", "tarn", "tarn()", "(1)", "tarn(1", "tarn(1)x", "ta/rn(1)", "t(a(1)", "t)(1)",
                          "tarn(12345678901)", "tarn(-1)"}) {
    EXPECT_FALSE(IsReplyName(bad)) << bad;
  }
  EXPECT_FALSE(IsReplyName(std::string("ta\0rn(1)", 8)));
  EXPECT_FALSE(IsReplyName(std::string(201, 'n') + "(1)"));
}

// ---- two users on one host ----
// The test runs as root and forks a victim (uid 65534) and an attacker (uid 65533); both are ordinary
// users, for whom the sticky /dev/shm keeps each one's files from the other.

constexpr uid_t kVictim = 65534;
constexpr uid_t kAttacker = 65533;

// Forks a child that exits with what `body` returns (101: `body` threw). The child never returns into
// the test framework.
pid_t StartChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  return pid;
}

// StartChild as user `uid` (100: could not switch).
pid_t StartAs(uid_t uid, const std::function<int()>& body) {
  return StartChild([uid, &body] {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 100;
    return body();
  });
}

// The child's exit status; 128 + signal when it was killed; -1 when it cannot be waited for.
int Wait(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunAs(uid_t uid, const std::function<int()>& body) { return Wait(StartAs(uid, body)); }

// Reads what `fd` delivers until `want` bytes, end of file or `timeout`.
std::string ReadFrom(int fd, size_t want, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, std::min(sizeof(buf), want - data.size()));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Pipes between the test and its children; each process closes the ends it does not use, so that a
// reader sees the end of file when its writer is gone.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  bool Write(const std::string& data) {
    return write(fds[1], data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  std::string Read(size_t want, std::chrono::milliseconds timeout = 10s) {
    return ReadFrom(fds[0], want, timeout);
  }

  int fds[2] = {-1, -1};
};

// ---- one queue name, two processes ----

// `tarn <module> who` from this process: "<code>:<answer>".
std::string AskWho(const std::string& module) {
  LocalCliSender sender("tarn", 5s);
  const char* argv[] = {"tarn", module.c_str(), "who"};
  std::string out;
  const int code = sender.ExecuteCommand(3, argv, &out);
  return std::to_string(code) + ":" + out;
}

void AnswerWho(LocalCliReceiver* receiver, const std::string& who) {
  receiver->SetHandler("who", [who](::cli::Command&&, std::string* out) {
    *out = who;
    return 0;
  });
}

// A receiver whose name a live process holds takes nothing from it, neither when it starts nor when it
// goes: the owner goes on answering its own commands.
TEST(LocalCliReceiver, ALiveOwnersQueueIsLeftToIt) {
  const std::string module = UniqueName("owned");
  Pipe ready;
  Pipe done;
  const pid_t owner = StartChild([&] {
    ready.CloseRead();
    done.CloseWrite();
    LocalCliReceiver receiver(module);
    AnswerWho(&receiver, "owner");
    if (!receiver.Start().Ok()) return 3;
    if (!ready.Write("r")) return 4;
    done.Read(1, 60s);
    return 0;
  });
  ready.CloseWrite();
  done.CloseRead();
  ASSERT_EQ(ready.Read(1), "r");
  {
    LocalCliReceiver second(module);
    AnswerWho(&second, "second");
    const Error started = second.Start();
    EXPECT_TRUE(IsNameHeldByLiveOwner(started)) << started.Message();
    EXPECT_NE(std::string(started.Message()).find("is held by a running process"), std::string::npos)
        << started.Message();
    EXPECT_EQ(AskWho(module), "0:owner");
  }
  EXPECT_EQ(AskWho(module), "0:owner");
  done.Write("d");
  EXPECT_EQ(Wait(owner), 0);
  EXPECT_FALSE(QueueExists(LocalCliName(module)));
  EXPECT_FALSE(QueueExists(LocalCliName(module) + ".lock"));
}

// An owner killed with SIGKILL leaves its queue and lock file; the next receiver of the name takes it
// over on a fresh queue (the dead owner's unread command never runs) and, when it goes, leaves neither.
TEST(LocalCliReceiver, ADeadOwnersQueueIsTakenOverAndItsFilesGo) {
  const std::string module = UniqueName("dead");
  const std::string queue_name = LocalCliName(module);
  Pipe ready;
  const pid_t owner = StartChild([&] {
    ready.CloseRead();
    std::unique_ptr<Queue> queue;
    if (!CreateOwnQueue(queue_name, &queue).Ok()) return 3;
    if (!ready.Write("r")) return 4;
    while (true) pause();
  });
  ready.CloseWrite();
  ASSERT_EQ(ready.Read(1), "r");
  ASSERT_TRUE(SendRawCommand(module, "tarn(" + std::to_string(getpid()) + ")", "who", 1));
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(Wait(owner), 128 + SIGKILL);
  struct stat dead;
  ASSERT_EQ(stat(ShmPath(queue_name).c_str(), &dead), 0);
  ASSERT_TRUE(QueueExists(queue_name + ".lock"));

  std::atomic<int> runs{0};
  {
    LocalCliReceiver receiver(module);
    receiver.SetHandler("who", [&runs](::cli::Command&&, std::string* out) {
      ++runs;
      *out = "heir";
      return 0;
    });
    const Error started = receiver.Start();
    ASSERT_TRUE(started.Ok()) << started.Message();
    struct stat taken;
    ASSERT_EQ(stat(ShmPath(queue_name).c_str(), &taken), 0);
    EXPECT_NE(taken.st_ino, dead.st_ino);
    EXPECT_EQ(AskWho(module), "0:heir");
    EXPECT_EQ(runs.load(), 1);
  }
  EXPECT_FALSE(QueueExists(queue_name));
  EXPECT_FALSE(QueueExists(queue_name + ".lock"));
}

class LocalCliTwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a victim and an attacker as two other users";
    // A child that is gone must fail a write to its pipe, not end the test.
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    for (const auto& queue : queues_) unlink(ShmPath(queue).c_str());
    signal(SIGPIPE, old_sigpipe_);
  }
  std::string Module(const std::string& base) {
    const std::string module = base + "-" + std::to_string(getpid()) + "-" + std::to_string(queues_.size());
    queues_.push_back(LocalCliName(module));
    return module;
  }

  std::vector<std::string> queues_;
  sighandler_t old_sigpipe_ = SIG_DFL;
};

TEST_F(LocalCliTwoUsers, AnotherUserCannotDeliverACommand) {
  // The attacker takes the victim's queue name first: a queue open to everybody, a command inside.
  const std::string module = Module("victim");
  ASSERT_EQ(RunAs(kAttacker,
                  [&] {
                    MakeLibraryQueue(LocalCliName(module), 0666);
                    return SendRawCommand(module, "attacker(1)", "count", 1) ? 0 : 1;
                  }),
            0);
  // The victim's receiver refuses the name rather than taking the attacker's queue (2) and running
  // the planted command (1).
  EXPECT_EQ(RunAs(kVictim,
                  [&] {
                    std::atomic<int> runs{0};
                    LocalCliReceiver receiver(module);
                    receiver.SetHandler("count",
                                        [&runs](::cli::Command&&, std::string*) { return ++runs, 0; });
                    const bool started = receiver.Start().Ok();
                    for (int i = 0; started && i < 20 && runs == 0; ++i) std::this_thread::sleep_for(100ms);
                    return runs > 0 ? 1 : started ? 2 : 0;
                  }),
            0);
  unlink(ShmPath(LocalCliName(module)).c_str());

  // With the name its own, the victim's queue is closed to the attacker.
  Pipe ready;
  Pipe done;
  const pid_t victim = StartAs(kVictim, [&] {
    ready.CloseRead();
    done.CloseWrite();
    std::atomic<int> runs{0};
    LocalCliReceiver receiver(module);
    receiver.SetHandler("count", [&runs](::cli::Command&&, std::string*) { return ++runs, 0; });
    if (!receiver.Start().Ok()) return 3;
    if (!ready.Write("r")) return 4;
    done.Read(1);
    return runs.load();
  });
  ready.CloseWrite();
  done.CloseRead();
  ASSERT_EQ(ready.Read(1), "r");
  EXPECT_EQ(RunAs(kAttacker, [&] { return SendRawCommand(module, "attacker(1)", "count", 1) ? 1 : 0; }), 0);
  done.Write("d");
  EXPECT_EQ(Wait(victim), 0);
}

// Another user plants empty files under the names the victim is going to use: its receiver's queue and
// the reply queue of its next sender. Neither may keep the victim's local commands from working: the
// sender takes another name, the receiver refuses the file and takes its name once it is free.
TEST_F(LocalCliTwoUsers, FilesPlantedUnderItsNamesBlockNeitherSenderNorReceiver) {
  const std::string module = Module("planted");
  Pipe go;
  Pipe refused;
  Pipe unlinked;
  const pid_t victim = StartAs(kVictim, [&] {
    go.CloseWrite();
    refused.CloseRead();
    unlinked.CloseWrite();
    if (go.Read(1) != "g") return 3;
    LocalCliReceiver receiver(module);
    receiver.SetHandler("count", [](::cli::Command&&, std::string* out) { return *out = "counted", 0; });
    const bool started = receiver.Start().Ok();
    if (!refused.Write(started ? "s" : "r")) return 4;
    if (unlinked.Read(1, 60s) != "u") return 5;
    LocalCliSender sender("tarn", 5s);
    const char* argv[] = {"tarn", module.c_str(), "count"};
    std::string out;
    int code = kCliUnreachable;
    // The receiver tries its name again every second.
    for (int i = 0; i < 300 && code != 0; ++i) {
      code = sender.ExecuteCommand(3, argv, &out);
      if (code != 0) std::this_thread::sleep_for(100ms);
    }
    return code == 0 && out == "counted" ? 0 : 6;
  });
  go.CloseRead();
  refused.CloseWrite();
  unlinked.CloseRead();
  const std::string reply_queue = LocalCliName("tarn(" + std::to_string(victim) + ")");
  queues_.push_back(reply_queue);
  ASSERT_EQ(RunAs(kAttacker,
                  [&] {
                    for (const std::string& name : {LocalCliName(module), reply_queue}) {
                      const int fd = open(ShmPath(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                      if (fd < 0) return 1;
                      close(fd);
                    }
                    return 0;
                  }),
            0);
  ASSERT_TRUE(go.Write("g"));
  EXPECT_EQ(refused.Read(1), "r");  // the receiver does not take another user's file
  // The operator removes the planted file; the reply queue's stays, and the sender goes round it.
  unlink(ShmPath(LocalCliName(module)).c_str());
  ASSERT_TRUE(unlinked.Write("u"));
  EXPECT_EQ(Wait(victim), 0);
  struct stat st;
  EXPECT_EQ(0, lstat(ShmPath(reply_queue).c_str(), &st));
  EXPECT_EQ(kAttacker, st.st_uid);
}

// The attacker plants the queue of a receiver that is not running, and possibly the victim's reply
// queue, then answers whatever command arrives. The victim's command must reach nobody, and no answer
// may reach the victim.
TEST_F(LocalCliTwoUsers, AnotherUserCannotForgeAnAnswer) {
  namespace bip = boost::interprocess;
  for (bool plant_reply_queue : {true, false}) {
    SCOPED_TRACE(plant_reply_queue ? "reply queue planted" : "receiver queue planted");
    const std::string module = Module("forged");
    Pipe go;
    Pipe result;
    Pipe planted;
    Pipe stop;  // the victim is done: the attacker may give up waiting
    const pid_t victim = StartAs(kVictim, [&] {
      go.CloseWrite();
      result.CloseRead();
      planted.CloseRead();
      planted.CloseWrite();
      stop.CloseRead();
      stop.CloseWrite();
      if (go.Read(1) != "g") return 3;
      LocalCliSender sender("tarn", 2s);
      const char* argv[] = {"tarn", module.c_str(), "status"};
      std::string out;
      return result.Write(std::to_string(sender.ExecuteCommand(3, argv, &out)) + ":" + out) ? 0 : 4;
    });
    const std::string reply_queue = LocalCliName("tarn(" + std::to_string(victim) + ")");
    queues_.push_back(reply_queue);
    const pid_t attacker = StartAs(kAttacker, [&] {
      go.CloseRead();
      go.CloseWrite();
      result.CloseRead();
      result.CloseWrite();
      planted.CloseRead();
      stop.CloseWrite();
      MakeLibraryQueue(LocalCliName(module), 0666);
      if (plant_reply_queue) MakeLibraryQueue(reply_queue, 0666);
      if (!planted.Write("p")) return 4;
      planted.CloseWrite();
      int64_t command_sn = 0;
      SegmentReceiveCache<::cli::Command> commands([&](int64_t sn, ::cli::Command&&) { command_sn = sn; });
      bip::message_queue in(bip::open_only, LocalCliName(module).c_str());
      char buffer[kQueueMaxMessageSize];
      for (int i = 0; i < 100 && command_sn == 0 && stop.Read(1, 1ms).empty(); ++i) {
        bip::message_queue::size_type n = 0;
        unsigned priority = 0;
        const auto deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::millisec(100);
        if (in.timed_receive(buffer, sizeof(buffer), n, priority, deadline)) commands.Receive(buffer, n);
      }
      if (command_sn == 0) return 0;  // nothing reached the attacker
      try {
        bip::message_queue out(bip::open_only, reply_queue.c_str());
        ::cli::Result forged;
        forged.set_msg("forged");
        const std::string bytes = forged.SerializeAsString();
        SegmentSend(command_sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
                    [&](const char* data, int32_t len) { out.send(data, static_cast<size_t>(len), 0); });
      } catch (const bip::interprocess_exception&) {
        return 1;  // the command was seen, the answer could not be given
      }
      return 2;  // the answer was forged
    });
    go.CloseRead();
    result.CloseWrite();
    planted.CloseWrite();
    stop.CloseRead();
    ASSERT_EQ(planted.Read(1), "p");
    ASSERT_TRUE(go.Write("g"));
    const std::string answer = result.Read(1000);
    EXPECT_EQ(Wait(victim), 0);
    stop.Write("s");
    EXPECT_EQ(Wait(attacker), 0);
    EXPECT_EQ(answer.substr(0, 3), "-1:") << answer;
    EXPECT_EQ(answer.find("forged"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
