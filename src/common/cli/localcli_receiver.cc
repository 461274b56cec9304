// The receiving end of the local command channel and its "cli-receiver" thread.
#include "common/cli/localcli_receiver.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "common/cli/localcli_queue.h"
#include "common/cli/localcli_segment.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace bip = boost::interprocess;

namespace {

// Bounds how long Stop waits for an idle thread.
constexpr std::chrono::milliseconds kReceiveWait{100};
// Incomplete commands older than this are dropped once the queue is idle.
constexpr std::chrono::seconds kMaxIdleEntry{10};
// A sender that stopped reading must not stall every later command.
constexpr std::chrono::seconds kReplyWriteWait{1};
// Longest name part of a reply name: the whole queue name must stay a valid shared-memory name.
constexpr size_t kMaxReplyNameLength = 200;
constexpr int kInvalidCommand = 22;

struct ReplyQueueStayedFull {};

}  // namespace

bool IsReplyName(const std::string& cli_name) {
  if (cli_name.size() < 4 || cli_name.back() != ')') return false;
  const size_t open = cli_name.find('(');
  if (open == 0 || open == std::string::npos || open > kMaxReplyNameLength) return false;
  if (cli_name.find_first_of(std::string_view("/)\0", 3)) < open) return false;
  const size_t digits = cli_name.size() - 1 - (open + 1);
  if (digits == 0 || digits > 10) return false;
  return std::all_of(cli_name.begin() + open + 1, cli_name.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

LocalCliReceiver::LocalCliReceiver(std::string module_name)
    : module_name_(std::move(module_name)), queue_name_(LocalCliName(module_name_)) {
  RemoveQueue(queue_name_);
}

LocalCliReceiver::~LocalCliReceiver() {
  Stop();
  Join();
  RemoveQueue(queue_name_);
}

void LocalCliReceiver::SetHandler(const std::string& word, Handler handler) {
  handlers_[word] = std::move(handler);
}

Error LocalCliReceiver::Start() {
  if (thread_.joinable()) return Error();
  stop_.store(false);
  // Shared with the thread, which may still be inside set_value when Start returns.
  auto started = std::make_shared<std::promise<Error>>();
  std::future<Error> result = started->get_future();
  thread_ = std::thread([this, started] { Run(started.get()); });
  Error error = result.get();
  if (!error.Ok()) thread_.join();
  return error;
}

void LocalCliReceiver::Stop() { stop_.store(true); }

void LocalCliReceiver::Join() {
  if (thread_.joinable()) thread_.join();
}

void LocalCliReceiver::Run(std::promise<Error>* started) {
  const int ret = pthread_setname_np(pthread_self(), "cli-receiver");
  TARN_LOG(common_logger, info) << "set thread name 'cli-receiver', ret: " << ret;

  std::unique_ptr<Queue> queue;
  try {
    queue = CreateOwnQueue(queue_name_);
  } catch (const bip::interprocess_exception& e) {
    const std::string text = "cannot create queue " + queue_name_ + ": " + QueueErrorText(e);
    TARN_LOG(common_logger, error) << text;
    const int code = e.get_native_error() != 0 ? e.get_native_error() : EIO;
    started->set_value(Error(code, text.c_str()));
    return;
  }
  started->set_value(Error());

  SegmentReceiveCache<::cli::Command> cache(
      [this](int64_t sn, ::cli::Command&& command) { HandleCommand(sn, std::move(command)); });
  std::vector<char> buffer(std::max<size_t>(kQueueMaxMessageSize, queue->get_max_msg_size()));
  while (!stop_.load()) {
    size_t n = 0;
    bool received = false;
    try {
      received = ReceiveWithin(*queue, buffer.data(), buffer.size(), &n, kReceiveWait);
    } catch (const bip::interprocess_exception& e) {
      TARN_LOG(common_logger, error) << "receiving from " << queue_name_ << " failed, no more local commands: "
                                     << QueueErrorText(e);
      break;
    }
    if (!received) {
      cache.ExpireIdle(std::chrono::steady_clock::now(), kMaxIdleEntry);
      continue;
    }
    cache.Receive(buffer.data(), n);
  }
}

void LocalCliReceiver::HandleCommand(int64_t sn, ::cli::Command&& command) {
  if (!IsReplyName(command.cli_name())) {
    TARN_LOG(common_logger, warning) << "command dropped: its reply name is not of the form name(pid)";
    return;
  }
  auto it = handlers_.find(command.cmd());
  if (it == handlers_.end()) {
    std::string words;
    for (const auto& entry : handlers_) words += entry.first + "/";
    if (!words.empty()) words.pop_back();
    Response(sn, kInvalidCommand, "[" + words + "]", command.cli_name());
    return;
  }
  const std::string cli_name = command.cli_name();
  std::string output;
  int code = 0;
  try {
    code = it->second(std::move(command), &output);
  } catch (const std::exception& e) {
    Response(sn, kInvalidCommand, e.what(), cli_name);
    return;
  }
  Response(sn, code, std::move(output), cli_name);
}

void LocalCliReceiver::Response(int64_t sn, int code, std::string msg, const std::string& cli_name) {
  ::cli::Result result;
  result.set_code(code);
  result.set_msg(std::move(msg));
  const std::string bytes = result.SerializeAsString();
  const std::string mq_name = LocalCliName(cli_name);
  std::string failure;
  try {
    std::unique_ptr<Queue> queue = OpenPeerQueue(mq_name);
    SegmentSend(sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
                [&](const char* data, int32_t len) {
                  if (!SendWithin(*queue, data, static_cast<size_t>(len), kReplyWriteWait)) {
                    throw ReplyQueueStayedFull{};
                  }
                });
    return;
  } catch (const bip::interprocess_exception& e) {
    failure = QueueErrorText(e);
  } catch (const ReplyQueueStayedFull&) {
    failure = "queue stayed full";
  }
  TARN_LOG(common_logger, debug) << " cli_name: " << cli_name << ", mq_name: " << mq_name << ", err: " << failure;
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
