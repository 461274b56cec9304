// The receiving end of the local command channel: its "cli-receiver" and "cli-reply" threads.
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
#include "common/sync_point.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace cli {

namespace {

// The receive wait while a partial command is in the table, whose 10-second expiry is looked at
// after a wait that found nothing; also the pause between tries for a queue name held by another user.
constexpr std::chrono::milliseconds kReceiveWait{100};
// Kept apart from a 100 ms wait with an empty table: Stop ends the wait at once with an empty message,
// so a 100 ms poll only woke an idle process ten times a second. This bounds Stop when that message
// cannot be written (the queue full or its lock held by a peer).
constexpr std::chrono::milliseconds kIdleReceiveWait{1000};
// While another user's file holds the queue's name: a new try every 10 waits (a second).
constexpr int kNameRetryWaits = 10;
// A sender that stopped reading must not stall every later answer.
constexpr std::chrono::seconds kReplyWriteWait{1};
// After Stop the answers still waiting, the running handler's included, are sent for this long; each
// write waits at most what is left of it, and what is not sent by then is dropped.
constexpr std::chrono::seconds kStopReplyWindow{1};
// Longest name part of a reply name: the whole queue name must stay a valid shared-memory name.
constexpr size_t kMaxReplyNameLength = 200;
constexpr int kInvalidCommand = 22;

}  // namespace

bool IsReplyName(const std::string& cli_name) {
  if (cli_name.size() < 4 || cli_name.back() != ')') return false;
  const size_t open = cli_name.find('(');
  if (open == 0 || open == std::string::npos || open > kMaxReplyNameLength) return false;
  if (cli_name.find_first_of(std::string_view("/)\0", 3)) < open) return false;
  const size_t digits = cli_name.size() - 1 - (open + 1);
  if (digits == 0 || digits > 10) return false;
  return std::all_of(cli_name.begin() + open + 1, cli_name.end() - 1,
                     [](char c) { return c >= '0' && c <= '9'; });
}

LocalCliReceiver::LocalCliReceiver(std::string module_name)
    : module_name_(std::move(module_name)), queue_name_(LocalCliName(module_name_)) {}

// The receiver thread's queue removes its name as the thread ends.
LocalCliReceiver::~LocalCliReceiver() {
  Stop();
  Join();
}

void LocalCliReceiver::SetHandler(const std::string& word, Handler handler) {
  if (handlers_.count(word) == 0 && word_handlers_.count(word) == 0) words_.push_back(word);
  handlers_[word] = std::move(handler);
}

void LocalCliReceiver::SetWordHandler(const std::string& word, Handler handler) {
  if (handlers_.count(word) == 0 && word_handlers_.count(word) == 0) words_.push_back(word);
  word_handlers_[word] = std::move(handler);
}

Error LocalCliReceiver::Start() {
  if (thread_.joinable()) return Error();
  stop_.store(false);
  {
    std::lock_guard<std::mutex> lock(reply_mu_);
    stopping_ = false;
    receiver_done_ = false;
  }
  // Shared with the thread, which may still be inside set_value when Start returns.
  auto started = std::make_shared<std::promise<Error>>();
  std::future<Error> result = started->get_future();
  thread_ = std::thread([this, started] { Run(started.get()); });
  Error error = result.get();
  if (!error.Ok() && !waiting_for_name_.load()) {
    thread_.join();
    return error;
  }
  reply_thread_ = std::thread([this] { SendReplies(); });
  return error;
}

void LocalCliReceiver::Stop() {
  {
    std::lock_guard<std::mutex> lock(reply_mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = std::chrono::steady_clock::now() + kStopReplyWindow;
    }
    stop_.store(true);
  }
  // After the flag: the receiver looks at it after every message. Nothing is waited for; a wake that
  // cannot be written leaves the receiver to see the flag after its wait.
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (queue_ != nullptr) {
    const char none = 0;
    queue_->Send(&none, 0, std::chrono::microseconds(0));
  }
}

void LocalCliReceiver::Join() {
  if (thread_.joinable()) thread_.join();
  if (reply_thread_.joinable()) reply_thread_.join();
  std::lock_guard<std::mutex> lock(reply_mu_);
  replies_.clear();
}

void LocalCliReceiver::Run(std::promise<Error>* started) {
  const int ret = pthread_setname_np(pthread_self(), "cli-receiver");
  TARN_LOG(common_logger, info) << "set thread name 'cli-receiver', ret: " << ret;
  // However the thread ends: no answer comes after it, and the reply thread may finish.
  struct Done {
    LocalCliReceiver* receiver;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(receiver->reply_mu_);
        receiver->receiver_done_ = true;
      }
      receiver->reply_cv_.notify_all();
    }
  } done{this};

  std::unique_ptr<Queue> queue;
  Error created = CreateOwnQueue(queue_name_, &queue);
  if (!created.Ok()) {
    const bool wait_for_name = IsNameHeldByOther(created);
    waiting_for_name_.store(wait_for_name);
    const std::string text = "cannot create queue " + queue_name_ + ": " + created.Message() +
                             (wait_for_name ? "; trying again every second" : "");
    TARN_LOG(common_logger, error) << text;
    started->set_value(Error(created.Code(), text.c_str()));
    if (!wait_for_name) return;
    while (!created.Ok() && IsNameHeldByOther(created)) {
      for (int i = 0; i < kNameRetryWaits && !stop_.load(); ++i) std::this_thread::sleep_for(kReceiveWait);
      if (stop_.load()) return;
      created = CreateOwnQueue(queue_name_, &queue);
    }
    if (!created.Ok()) {
      TARN_LOG(common_logger, error) << "cannot create queue " << queue_name_ << ": " << created.Message();
      return;
    }
    TARN_LOG(common_logger, info) << "queue " << queue_name_ << " created: local commands are served";
  } else {
    started->set_value(Error());
  }

  SegmentReceiveCache<::cli::Command> cache(
      [this](int64_t sn, ::cli::Command&& command) { HandleCommand(sn, std::move(command)); },
      kCommandLimits);
  std::vector<char> buffer(kQueueMaxMessageSize);
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_ = queue.get();
  }
  while (!stop_.load()) {
    size_t n = 0;
    std::chrono::microseconds wait = cache.entries().empty() ? kIdleReceiveWait : kReceiveWait;
    TARN_SYNC_POINT_ARG("LocalCliReceiver::Receive", &wait);
    const Error received = queue->Receive(buffer.data(), &n, wait);
    if (stop_.load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (IsQueueTimeout(received)) {
      cache.ExpireIdle(now);
      continue;
    }
    if (!received.Ok()) {
      TARN_LOG(common_logger, error) << "receiving from " << queue_name_
                                     << " failed, no more local commands: " << received.Message();
      break;
    }
    cache.Receive(buffer.data(), n, now);
  }
  std::lock_guard<std::mutex> lock(queue_mu_);
  queue_ = nullptr;
}

void LocalCliReceiver::HandleCommand(int64_t sn, ::cli::Command&& command) {
  if (!IsReplyName(command.cli_name())) {
    TARN_LOG(common_logger, warning) << "command dropped: its reply name is not of the form name(pid)";
    return;
  }
  const Handler* handler = nullptr;
  if (auto it = handlers_.find(command.cmd()); it != handlers_.end()) {
    handler = &it->second;
  } else if (auto word = word_handlers_.find(command.cmd().substr(0, command.cmd().find(' ')));
             word != word_handlers_.end()) {
    handler = &word->second;
  }
  if (handler == nullptr) {
    std::string words;
    for (const std::string& known : words_) words += known + "/";
    if (!words.empty()) words.pop_back();
    Response(sn, kInvalidCommand, "[" + words + "]", command.cli_name());
    return;
  }
  const std::string cli_name = command.cli_name();
  std::string output;
  int code = 0;
  try {
    code = (*handler)(std::move(command), &output);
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
  {
    std::lock_guard<std::mutex> lock(reply_mu_);
    if (replies_.size() < kMaxWaitingReplies) {
      replies_.push_back(Reply{sn, cli_name, result.SerializeAsString()});
      reply_cv_.notify_one();
      return;
    }
  }
  TARN_LOG(common_logger, debug) << " cli_name: " << cli_name << ", mq_name: " << LocalCliName(cli_name)
                                 << ", err: " << kMaxWaitingReplies << " answers already waiting";
}

void LocalCliReceiver::SendReplies() {
  pthread_setname_np(pthread_self(), "cli-reply");
  while (true) {
    Reply reply;
    {
      std::unique_lock<std::mutex> lock(reply_mu_);
      reply_cv_.wait(lock, [this] { return receiver_done_ || !replies_.empty(); });
      // Ends once the receiver thread has ended and nothing waits, or once the stop's window is over.
      if (replies_.empty() || (stopping_ && std::chrono::steady_clock::now() >= stop_deadline_)) return;
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    SendReply(reply);
  }
}

std::chrono::microseconds LocalCliReceiver::ReplyWriteWait() {
  std::lock_guard<std::mutex> lock(reply_mu_);
  if (!stopping_) return kReplyWriteWait;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(stop_deadline_ -
                                                                          std::chrono::steady_clock::now());
  return std::max(std::chrono::microseconds(0), std::min<std::chrono::microseconds>(left, kReplyWriteWait));
}

void LocalCliReceiver::SendReply(const Reply& reply) {
  const std::string mq_name = LocalCliName(reply.cli_name);
  std::unique_ptr<Queue> queue;
  Error error = OpenPeerQueue(mq_name, ReplyWriteWait(), &queue);
  if (error.Ok()) {
    SegmentSend(reply.sn, reply.bytes.data(), static_cast<int32_t>(reply.bytes.size()), kSegmentPayloadSize,
                [&](const char* data, int32_t len) {
                  // After the first failure the rest of the answer is useless to its sender; a long
                  // answer does not outlast the stop's window either.
                  const std::chrono::microseconds wait = ReplyWriteWait();
                  if (error.Ok() && wait.count() == 0) error = Error(ECANCELED, "receiver stopping");
                  if (error.Ok()) error = queue->Send(data, static_cast<size_t>(len), wait);
                });
  }
  if (!error.Ok()) {
    TARN_LOG(common_logger, debug) << " cli_name: " << reply.cli_name << ", mq_name: " << mq_name
                                   << ", err: " << error.Message();
  }
}

}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
