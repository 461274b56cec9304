// The registration service's region deletion worker and its single logged write; see
// kvserver_register_service.h.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/write_outcome.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// A background thread works through a queue of region deletions kept as keys in the coordinator,
// and WriteDB puts a single logged record there. On the leader a pass reads the queue, asks the
// region service to delete the region of a well-formed entry, and removes the key after that
// succeeded, so a failed deletion stays queued. Start, stop and the thread share
// stop_delete_regions_, and DeletePause waits on delete_stop_cv_, so a stop cuts the pauses short.
// The constant is the slice in which a pass waits for the queue read before it looks at the stop
// flag again.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

void SlotServerRegisterService::DeleteRegionsThreadStart() {
  // A joinable thread counts as running, so a second start logs and changes nothing. After
  // DeleteRegionsThreadStop has joined it, a start works again.
  if (delete_regions_thread_.joinable()) {
    TARN_LOG(qz_logger, info) << "delete regions thread start...";
    return;
  }
  stop_delete_regions_.store(false);
  delete_regions_thread_ = std::thread([this] { DeleteRegionsThread(); });
}

void SlotServerRegisterService::DeleteRegionsThreadStop() {
  TARN_LOG(qz_logger, info) << "stop delete regions thread..";
  {
    // The flag changes under the mutex that DeletePause holds while it tests the flag. Without the
    // lock the notify could fall between that test and the wait, and the join would last for the
    // rest of the pause.
    std::lock_guard<std::mutex> lock(delete_stop_mtx_);
    stop_delete_regions_.store(true);
  }
  delete_stop_cv_.notify_all();
  if (delete_regions_thread_.joinable()) delete_regions_thread_.join();
  TARN_LOG(qz_logger, info) << "tessaron already delete regions thread.";
}

// Returns true when a stop ended the wait or was already requested, false when the full pause
// passed.
bool SlotServerRegisterService::DeletePause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(delete_stop_mtx_);
  return delete_stop_cv_.wait_for(lock, pause, [this] { return stop_delete_regions_.load(); });
}

void SlotServerRegisterService::DeleteRegionsThread() {
  TARN_LOG(qz_logger, info) << "Enter tessaron spaces delete regions thread.";
  while (!stop_delete_regions_.load()) {
    if (Tessaron::GetInstance()->IsLeader()) GetNeedDeleteRegionsAndDoRealDel();
    DeletePause(delete_pause_);
  }
  TARN_LOG(qz_logger, info) << "tessaron delete regions thread exit.";
}

void SlotServerRegisterService::GetNeedDeleteRegionsAndDoRealDel() {
  RegionServiceImpl* regions = Tessaron::GetInstance()->region_service();
  if (coordinator_ == nullptr || regions == nullptr) return;
  // Waited for in slices, so that a stop (the master stopping itself when the coordinator is gone)
  // does not wait out the client's deadline; an abandoned read completes into the shared slot.
  auto read = std::make_shared<std::promise<coord::RangeResult>>();
  std::future<coord::RangeResult> answer = read->get_future();
  coordinator_->kv()
      ->Get(ToBytes(keys::kNeedDeleteRegion), {coord::OpOption::WithPrefix()})
      .Then([read](coord::future::Future<coord::RangeResult> done) {
        try {
          read->set_value(done.Get());
        } catch (...) {
          read->set_exception(std::current_exception());
        }
      });
  while (answer.wait_for(kStopCheck) != std::future_status::ready) {
    if (stop_delete_regions_.load()) return;
  }
  coord::RangeResult result;
  try {
    result = answer.get();
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get need to delete regions  failed, exception:" << e.what();
    DeletePause(delete_pause_);
    return;
  }
  if (!result.error.Ok()) {
    TARN_LOG(qz_logger, error) << "Get need to delete regions failed, Error: code=" << result.error.Code()
                               << ", msg=" << result.error.Message();
    DeletePause(delete_pause_);
    return;
  }
  const size_t prefix_size = std::string(keys::kNeedDeleteRegion).size();
  for (const coord::KeyValue& kv : result.kvs) {
    if (stop_delete_regions_.load()) return;
    const std::string key = kv.key.string();
    const std::string value = kv.value.string();
    // The key is the prefix followed by the serial number. The length test keeps substr from
    // throwing on a key shorter than the prefix; a key equal to it leaves an empty text for
    // StollValue.
    const std::optional<int64_t> region_sn =
        key.size() < prefix_size ? std::nullopt : StollValue(key.substr(prefix_size));
    const std::optional<int> slot = StoiValue(value);
    // A malformed entry would stop every later pass at itself: it is passed over and stays for an
    // operator.
    if (!region_sn || !slot) {
      TARN_LOG(qz_logger, error) << "Delete region queue entry " << key << " (value '" << value
                                 << "') is not a region serial number and slot, passed over; remove or correct it.";
      continue;
    }
    // Both values are present here, so the fallback 0 is not used.
    const int64_t sn = region_sn.value_or(0);
    const int32_t slot_sn = slot.value_or(0);
    const common::Error err = regions->CallSlotServerDeleteRegion(1, sn, slot_sn);
    if (!err.Ok()) {
      TARN_LOG(qz_logger, warning) << "Delete region:" << sn << ", slot:" << slot_sn
                                   << " failed, err code:" << err.Code() << ", err mgs:" << err.Message()
                                   << ", wait retry...";
      // The key stays, so a later pass tries this entry again, and this pass goes on to the next
      // one after the pause. Three failing entries cost three pauses.
      if (DeletePause(delete_pause_)) return;
      continue;
    }
    // A surviving key is tried again on a later pass; the slot server answers "not found" then.
    regions->DeleteKeyFromCoordinator(key);
  }
}

bool SlotServerRegisterService::WriteDB(const std::string& key, const std::string& value) {
  if (coordinator_ == nullptr) {
    TARN_LOG(qz_logger, error) << "Write DB Key: " << key << ", value:" << value << " failed: no coordinator client";
    return false;
  }
  try {
    coord::PutResult put = coordinator_->kv()->Put(ToBytes(key), ToBytes(value), {}).Get();
    // The error returned here replaces the put's own answer, and it alone decides between success
    // and failure below.
    put.error = SettlePutAnswer(coordinator_->kv(), key, value, put.error);
    if (put.error.Ok()) {
      TARN_LOG(qz_logger, debug) << "Write DB Key: " << key << " value:" << value << " success";
      return true;
    }
    TARN_LOG(qz_logger, error) << "Write DB Key: " << key << ", value:" << value
                               << " failed, Error: code=" << put.error.Code() << ", msg=" << put.error.Message();
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Update slot: " << key << " value:" << value << "exception:" << e.what();
  }
  return false;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
