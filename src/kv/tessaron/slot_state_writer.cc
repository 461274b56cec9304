// The background writer of the durable slot states; see slot_state_writer.h.
#include "kv/tessaron/slot_state_writer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/write_outcome.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

SlotStateWriter::~SlotStateWriter() { Stop(); }

void SlotStateWriter::set_client(std::shared_ptr<common::coordinator::Client> client) {
  std::lock_guard<std::mutex> lock(mu_);
  client_ = std::move(client);
}

void SlotStateWriter::set_leading(std::function<bool()> leading) {
  std::lock_guard<std::mutex> lock(mu_);
  leading_ = std::move(leading);
}

std::string SlotStateWriter::KeyOf(int slot) { return keys::kSlotStates + std::to_string(slot); }

void SlotStateWriter::Write(int slot, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      TARN_LOG(qz_logger, warning) << "Update slot: " << KeyOf(slot) << " state:" << value
                                   << " dropped, the slot state writer has stopped";
      return;
    }
    pending_[slot] = value;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

bool SlotStateWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return stop_ || (pending_.empty() && !writing_); });
}

void SlotStateWriter::Stop() {
  stopping_.store(true);
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    if (!pending_.empty()) {
      TARN_LOG(qz_logger, warning) << "slot state writer stops with " << pending_.size()
                                   << " slot states not written";
    }
    pending_.clear();
    thread.swap(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void SlotStateWriter::Run() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    std::map<int, std::string> batch;
    batch.swap(pending_);
    if (leading_ && !leading_()) {
      TARN_LOG(qz_logger, warning) << batch.size() << " slot states dropped (first key " << KeyOf(batch.begin()->first)
                                   << "), this tessaron no longer leads";
      cv_.notify_all();
      continue;
    }
    writing_ = true;
    lock.unlock();
    // One pass over every slot: a coordinator that refuses one put most likely refuses them all, so
    // the pause comes after the pass, not after each failure.
    std::map<int, std::string> failed;
    for (const auto& [slot, value] : batch) {
      if (!Put(slot, value)) failed.emplace(slot, value);
    }
    lock.lock();
    writing_ = false;
    // A newer state given meanwhile supersedes the one that failed.
    for (auto& [slot, value] : failed) pending_.emplace(slot, std::move(value));
    cv_.notify_all();
    if (failed.empty()) {
      backoff = kFirstBackoff;
      continue;
    }
    cv_.wait_for(lock, backoff, [this] { return stop_; });
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

bool SlotStateWriter::Put(int slot, const std::string& value) {
  const std::string key = KeyOf(slot);
  std::shared_ptr<common::coordinator::Client> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_;
  }
  if (!client) {
    TARN_LOG(qz_logger, error) << "Update slot: " << key << " state:" << value << " failed, no coordinator";
    return false;
  }
  try {
    // A coordinator cut off without a reset answers nothing for minutes, and the stop of a master
    // that lost its lease must not wait for it.
    std::optional<common::coordinator::PutResult> answer =
        common::coordinator::future::GetUnlessStopping(client->kv()->Put(ToBytes(key), ToBytes(value), {}), stopping_);
    if (!answer) {
      TARN_LOG(qz_logger, warning) << "Update slot: " << key << " state:" << value
                                   << " abandoned, the slot state writer stops";
      return false;
    }
    const common::coordinator::PutResult put = std::move(*answer);
    if (put.error.Ok()) {
      TARN_LOG(qz_logger, debug) << "Update slot: " << key << " state:" << value << " success";
      return true;
    }
    if (OutcomeUnknown(put.error.Code())) {
      // The newest state of the slot, put whole: writing it again is safe whatever became of this one.
      TARN_LOG(qz_logger, warning) << "Update slot: " << key << " state:" << value
                                   << " had an unknown outcome (code=" << put.error.Code()
                                   << "), it will be written again";
      return false;
    }
    TARN_LOG(qz_logger, error) << "Update slot: " << key << " state:" << value
                               << " failed, Error: code=" << put.error.Code()
                               << ", msg=" << put.error.Message();
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Update slot: " << key << " state:" << value << " exception:" << e.what();
  }
  return false;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
