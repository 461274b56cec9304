// The sending end of the local command channel.
#include "common/cli/localcli_sender.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "cli.pb.h"
#include "common/cli/console_command.h"
#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_segment.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace {

// Sequence number layout (always > 0, since a process id is):
//   bits 40..61  process id (Linux keeps ids below 2^22)
//   bits 24..39  instance number within the process
//   bits  0..23  command count of the instance
constexpr int kPidShift = 40;
constexpr int kInstanceShift = 24;
constexpr uint64_t kPidMask = (uint64_t{1} << 22) - 1;
constexpr uint64_t kInstanceMask = (uint64_t{1} << 16) - 1;
constexpr uint64_t kCountMask = (uint64_t{1} << 24) - 1;

std::atomic<uint64_t> g_next_instance{0};

// Names tried when the usual reply name is held by another user's file. The others carry 64 random
// bits: another user cannot plant them ahead.
constexpr int kReplyNameTries = 8;

std::string ReplyName(const std::string& name, pid_t pid, bool random_part) {
  std::string part = name;
  if (random_part) {
    std::random_device random;
    const uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
    part += std::string(".") + hex;
  }
  return part + "(" + std::to_string(pid) + ")";
}

}  // namespace

struct LocalCliSender::Impl {
  // Constant after construction.
  std::string name;
  pid_t pid = 0;
  uint64_t sn_base = 0;

  // Touched only by the thread using the instance. Chosen at construction; chosen again only when
  // another user's file takes the name before the reply queue is made.
  std::string reply_name;
  std::string reply_queue_name;

  // Touched only by the thread using the instance.
  // Created by the first command, kept until the instance is destroyed.
  std::unique_ptr<Queue> reply_queue;
  std::chrono::milliseconds reply_wait{0};
  uint64_t count = 0;
  int64_t last_sn = 0;

  // Takes `candidate` when its name is free or holds what a gone process of this user left (cleared
  // here).
  bool TakeReplyName(const std::string& candidate) {
    if (!RemoveQueueOfGoneOwner(LocalCliName(candidate)).Ok()) return false;
    reply_name = candidate;
    reply_queue_name = LocalCliName(candidate);
    return true;
  }

  // The usual name, or, while another user's file holds the name tried, one with a random part.
  void ChooseReplyName() {
    if (TakeReplyName(ReplyName(name, pid, false))) return;
    for (int i = 0; i < kReplyNameTries; ++i) {
      if (TakeReplyName(ReplyName(name, pid, true))) return;
    }
  }

  // A name taken by another user's file, or held by another instance of this process, is passed
  // over.
  Error CreateReplyQueue() {
    Error created = CreateOwnQueue(reply_queue_name, &reply_queue);
    for (int i = 0; i < kReplyNameTries && (IsNameHeldByOther(created) || IsNameHeldByLiveOwner(created));
         ++i) {
      if (!TakeReplyName(ReplyName(name, pid, true))) continue;
      created = CreateOwnQueue(reply_queue_name, &reply_queue);
    }
    return created;
  }

  int64_t NextSn() {
    count = (count + 1) & kCountMask;
    last_sn = static_cast<int64_t>(sn_base | count);
    return last_sn;
  }
};

LocalCliSender::LocalCliSender(const std::string& name, std::chrono::milliseconds reply_wait)
    : impl_(std::make_unique<Impl>()) {
  const pid_t pid = getpid();
  impl_->name = name;
  impl_->pid = pid;
  impl_->reply_name = ReplyName(name, pid, false);
  impl_->reply_queue_name = LocalCliName(impl_->reply_name);
  impl_->reply_wait = reply_wait;
  const uint64_t instance = g_next_instance.fetch_add(1, std::memory_order_relaxed);
  impl_->sn_base =
      ((static_cast<uint64_t>(pid) & kPidMask) << kPidShift) | ((instance & kInstanceMask) << kInstanceShift);
  // Clears what an earlier process of this user with the same name and id left behind. A name held
  // by another user (who may plant files named for the next process ids) is left alone, and another
  // name is taken instead.
  impl_->ChooseReplyName();
}

// The reply queue removes its name as it goes.
LocalCliSender::~LocalCliSender() = default;

void LocalCliSender::set_reply_wait(std::chrono::milliseconds reply_wait) { impl_->reply_wait = reply_wait; }

const std::string& LocalCliSender::reply_name() const { return impl_->reply_name; }

int64_t LocalCliSender::last_sn() const { return impl_->last_sn; }

int LocalCliSender::ExecuteCommand(int argc, const char* const argv[], std::string* output) {
  std::string ignored;
  if (output == nullptr) output = &ignored;
  if (argc < 3 || argv == nullptr) {
    const char* program = argc >= 1 && argv != nullptr ? argv[0] : "";
    *output = std::string("usage:\n  ") + program + (argc == 2 ? " kvclient" : " [module]") +
              " [set/log/perf/stat] [--arg0=value]";
    return kCliInvalid;
  }

  ::console::CommandRequest request;
  for (int i = 2; i < argc; ++i) request.add_command(argv[i]);
  std::string cmd;
  std::map<std::string, std::string> options;
  bool help = false;
  if (!console::ParsingCommandRequest(&request, &cmd, &options, &help)) {
    *output = "Invalid parameter format.";
    return kCliInvalid;
  }
  ::cli::Command command;
  command.set_cli_name(impl_->reply_name);
  command.set_cmd(cmd);
  command.mutable_args()->insert(options.begin(), options.end());

  // The reply queue exists before anything is sent, so no answer can come too early.
  if (!impl_->reply_queue) {
    const Error created = impl_->CreateReplyQueue();
    if (!created.Ok()) {
      std::fprintf(stderr, "Create reply queue '%s' error: %s\n", impl_->reply_queue_name.c_str(),
                   created.Message());
      return kCliUnreachable;
    }
  }

  const std::string bytes = command.SerializeAsString();
  const int64_t sn = impl_->NextSn();
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(impl_->reply_wait);
  std::unique_ptr<Queue> peer;
  Error sent = OpenPeerQueue(LocalCliName(argv[1]), wait, &peer);
  if (sent.Ok()) {
    SegmentSend(sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
                [&](const char* data, int32_t len) {
                  if (sent.Ok()) sent = peer->Send(data, static_cast<size_t>(len), wait);
                });
  }
  if (!sent.Ok()) {
    std::fprintf(stderr, "Send command to node '%s' error: %s\n", argv[1], sent.Message());
    return kCliUnreachable;
  }

  bool done = false;
  ::cli::Result result;
  // Only the answer to this command counts; a late answer to an earlier one is skipped.
  SegmentReceiveCache<::cli::Result> cache(
      [&](int64_t result_sn, ::cli::Result&& r) {
        if (result_sn != sn) return;
        result = std::move(r);
        done = true;
      },
      kResultLimits);
  std::vector<char> buffer(kQueueMaxMessageSize);
  while (!done) {
    size_t n = 0;
    // A fresh wait per message: a long answer that keeps arriving is never cut off.
    const Error received = impl_->reply_queue->Receive(buffer.data(), &n, wait);
    if (IsQueueTimeout(received)) return kCliTimedOut;
    if (!received.Ok()) {
      std::fprintf(stderr, "Receive reply from node '%s' error: %s\n", argv[1], received.Message());
      return kCliUnreachable;
    }
    cache.Receive(buffer.data(), n);
  }

  if (result.code() == kCliInvalid) {
    *output = std::string("usage:\n  ") + argv[0] + " " + argv[1] + " " + result.msg();
  } else {
    *output = result.msg();
  }
  return result.code();
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
