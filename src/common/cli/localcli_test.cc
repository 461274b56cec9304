// Tests of the local command channel end to end: a receiver thread and senders in this process, each
// test on queues of its own (names carry the process id and a counter), all removed at the end.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/cli/console_command.h"
#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_receiver.h"
#include "common/cli/localcli_segment.h"
#include "common/cli/localcli_sender.h"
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

TEST_F(LocalCliTest, HandlerExceptionAndEmptyAnswer) {
  receiver_->SetHandler("boom", [](::cli::Command&&, std::string*) -> int { throw std::runtime_error("boom!"); });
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

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
