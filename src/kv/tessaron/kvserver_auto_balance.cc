// Automatic slot balance of SlotServerRegisterService: the persistent switch, the balance thread, one
// pass per space with its preconditions, the balance test, the query of a full server for the slots it
// would give up, and the two planners whose one action is a smooth migration to a short server.
//
// Threads: start, stop and exit run on their callers' threads and are serialised by balance_mtx_.
// The thread sees a stop at the top of its cycle and while it waits to lead, nowhere else: a stop
// waits for the cycle in progress, its pauses and moves included, so no pass is left half planned. The
// balance query waits on balance_reply_cv_; the answer comes on the stream reader's thread and counts
// only when it comes from the server whose query is waiting. Every interval is measured on
// balance_clock_.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>

#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/stream_table.h"
#include "kv/tessaron/tessaron.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace {

using std::chrono::milliseconds;

// Evens out the slot counts of the servers in each space while this master leads. A pass takes one
// listing of servers and slots, derives the rounded-down mean, and if a server lies outside mean
// to mean + 1 it moves slots to the servers below the mean. Full servers are first asked which
// slots they would give up, collected in balanced_out_slots_; if that does not fit, a second
// planner picks the slots itself. balance_stop_mtx_ pairs with the stop and exit flags, and
// balance_reply_mtx_ guards the query in progress and the offers.
constexpr milliseconds kLeaderPoll{1000};
constexpr milliseconds kCyclePause{5000};
constexpr milliseconds kSpacePause{1000};
constexpr milliseconds kFailedSpacePause{15000};
constexpr milliseconds kRegisteredPause{2000};
// One nanosecond short of 30 minutes (1800 s is 1800000000000 ns). Together with the strict
// comparison in IfCanDoSlotBalance, exactly 30 minutes already counts as past the window.
constexpr std::chrono::nanoseconds kCountingWindow{1799999999999};

// Each number is followed by ", ", the last one included: {3, 8} gives "3, 8, " and an empty list
// gives an empty text. The result goes into log lines alone.
std::string SlotList(const std::vector<int>& slots) {
  std::string text;
  for (int slot : slots) text += std::to_string(slot) + ", ";
  return text;
}

// Rounds down, so 7 slots on 3 servers give 2 and the remainder has to stay on servers holding
// mean + 1. The test for 0 avoids a division by zero when no server is listed.
int32_t MeanOf(uint32_t total, size_t count) { return count == 0 ? 0 : static_cast<int32_t>(total / count); }

// Both planners depend on this ascending order: short servers stand at the front as targets and
// the fullest at the back as donors. The stable sort keeps servers with equal counts in the order
// of the listing.
void SortBySlotCount(std::vector<SlotServerSlots>* servers) {
  std::stable_sort(servers->begin(), servers->end(), [](const SlotServerSlots& a, const SlotServerSlots& b) {
    return a.slots.size() < b.slots.size();
  });
}

}  // namespace

// ---- switch and thread ----

bool SlotServerRegisterService::IfStartAutoSlotBalance() {
  // In doubt the answer is no: a missing coordinator, a failed read and an exception all return
  // false, so the balance does not start while the switch is unknown.
  if (coordinator_ == nullptr) return false;
  try {
    std::string value;
    bool found = false;
    // `found` is needed besides the value, because an absent key and a stored empty value would
    // look the same in `value` but mean on and off.
    const common::Error e = MasterDB(coordinator_).Get(keys::kAutoBalanceSwitch, &value, &found);
    if (!e.Ok()) {
      TARN_LOG(qz_logger, error) << "Check if need to start auto slot balance failed, Error: code=" << e.Code()
                                 << ", msg=" << e.Message();
      return false;
    }
    // Absent: on; stored: on only for "true" byte for byte (an empty value too is off).
    return !found || value == "true";
  } catch (const std::exception& ex) {
    TARN_LOG(qz_logger, error) << "Check if need to start auto slot balance exception: " << ex.what();
    return false;
  }
}

common::Error SlotServerRegisterService::AutoSlotsBalanceStart() {
  std::lock_guard<std::mutex> lock(balance_mtx_);
  // A thread stays joinable until it is joined, so this holds for as long as a started thread has
  // not been through StopBalanceThread. A second start is a success that changes nothing and does
  // not write the switch again.
  if (auto_balance_thread_.joinable()) {
    TARN_LOG(qz_logger, info) << "tessaron auto balance thread already start...";
    return common::Error();
  }
  // The switch is stored before the thread exists. If the write fails, the caller gets the error
  // and no thread runs that the stored state does not cover.
  if (!WriteDB(keys::kAutoBalanceSwitch, "true")) return common::Error(-1, "write DB(etcd) failed");
  // An earlier stop leaves this flag set. It has to be cleared before the thread is created, or
  // the new thread would leave its loop at the first check.
  stop_auto_balance_.store(false);
  balance_running_.store(true);
  auto_balance_thread_ = std::thread([this] { AutoBalanceSlotsInSlotservers(); });
  return common::Error();
}

// Both callers hold balance_mtx_, which keeps a start from assigning a new thread while this one
// is being joined.
void SlotServerRegisterService::StopBalanceThread() {
  {
    // Setting the flag under the waiters' mutex closes the gap between a waiter testing its
    // condition and going to sleep. Without the lock the notification could fall into that gap,
    // and the waiter would sleep on to its deadline.
    std::lock_guard<std::mutex> lock(balance_stop_mtx_);
    stop_auto_balance_.store(true);
  }
  TARN_SYNC_POINT("SlotServerRegisterService::StopBalanceThread:Stopping");
  balance_stop_cv_.notify_all();
  if (auto_balance_thread_.joinable()) auto_balance_thread_.join();
  // Cleared after the join, so the status query keeps answering "enabled" while a stop still waits
  // for the cycle in progress.
  balance_running_.store(false);
}

common::Error SlotServerRegisterService::AutoSlotsBalanceStopByCMD() {
  TARN_LOG(qz_logger, info) << "Recived CMD:tessaron stop slots auto balance";
  std::lock_guard<std::mutex> lock(balance_mtx_);
  StopBalanceThread();
  // Written after the thread has been joined. A failed write therefore returns -1 with the thread
  // already stopped.
  if (!WriteDB(keys::kAutoBalanceSwitch, "false")) return common::Error(-1, "write DB(etcd) failed");
  TARN_LOG(qz_logger, info) << "tessaron stop slots auto balance...";
  return common::Error();
}

// Reports whether the thread runs, not what the stored switch says: after AutoSlotsBalanceExit it
// answers "disabled" although the switch was left alone. It does not take balance_mtx_, so it
// answers at once even while a stop is waiting for a cycle.
std::string SlotServerRegisterService::QueryAutoSlotBalanceStatus() const {
  const std::string answer =
      balance_running_.load() ? "auto slot balance is enabled." : "auto slot balance is disabled.";
  TARN_LOG(qz_logger, info) << "QueryAutoSlotBalanceStatus:" << answer;
  return answer;
}

// Ends the thread like the stop command but does not write the switch, so a later
// IfStartAutoSlotBalance still finds the setting made by the last start or stop.
void SlotServerRegisterService::AutoSlotsBalanceExit() {
  TARN_LOG(qz_logger, info) << "tessaron exit slots auto balance";
  std::lock_guard<std::mutex> lock(balance_mtx_);
  {
    // Kept divergence: a shutdown ends the cycle's pauses (up to 15 s) rather than waiting them out.
    std::lock_guard<std::mutex> stop_lock(balance_stop_mtx_);
    // No notification is needed here. The one in StopBalanceThread also wakes a thread in
    // BalanceSleep, which by then finds this flag set and returns early.
    exit_auto_balance_.store(true);
    stop_auto_balance_.store(true);
  }
  StopBalanceThread();
  exit_auto_balance_.store(false);  // the thread is gone: a pass run later runs whole
  TARN_LOG(qz_logger, info) << "tessaron exit slots auto balance...";
}

bool SlotServerRegisterService::BalanceLeaderPoll() {
  std::unique_lock<std::mutex> lock(balance_stop_mtx_);
  const int64_t deadline = balance_clock_->NowNs() + std::chrono::nanoseconds(kLeaderPoll).count();
  // Returns as soon as a stop is requested, otherwise after one second, when the loop asks about
  // leadership again. The result of the wait is not used by the loop, which tests the flag itself.
  return balance_clock_->WaitUntil(lock, balance_stop_cv_, deadline, [this] { return stop_auto_balance_.load(); });
}

void SlotServerRegisterService::BalanceSleep(milliseconds pause) {
  std::unique_lock<std::mutex> lock(balance_stop_mtx_);
  const int64_t deadline = balance_clock_->NowNs() + std::chrono::nanoseconds(pause).count();
  // The condition is the exit flag and not the stop flag. A plain stop wakes this wait too, but
  // the condition is still false, so the pause runs to its full length; only a shutdown cuts it
  // short.
  balance_clock_->WaitUntil(lock, balance_stop_cv_, deadline, [this] { return exit_auto_balance_.load(); });
}

void SlotServerRegisterService::AutoBalanceSlotsInSlotservers() {
  TARN_LOG(qz_logger, info) << "Enter tessaron auto balance slots thread in slotservers all spaces.";
  TARN_SYNC_POINT("SlotServerRegisterService::AutoBalanceSlotsInSlotservers:Enter");
  while (true) {
    while (!stop_auto_balance_.load() && !Tessaron::GetInstance()->IsLeader()) BalanceLeaderPoll();
    // The loop above ends either because this master leads or because a stop came, and this test
    // tells the two apart. It is the one way out of the outer loop; the break on exit further down
    // merely leaves the spaces and comes back here.
    if (stop_auto_balance_.load()) break;
    // Pausing at the start of the cycle also keeps the `continue` below from spinning while there
    // is no space manager.
    BalanceSleep(kCyclePause);
    SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
    if (space_mgr == nullptr) continue;
    for (const auto& [space, name] : space_mgr->ListSpace()) {
      // On a shutdown the remaining spaces are left out. A plain stop does not set this flag, so
      // the cycle then still goes through all of them.
      if (exit_auto_balance_.load()) break;
      const common::Error e = DoAutoBalanceSlotsInSlotservers(space);
      // An error does not end the cycle. The thread waits 15 s and then the usual 1 s before it
      // turns to the next space.
      if (!e.Ok()) BalanceSleep(kFailedSpacePause);
      BalanceSleep(kSpacePause);
    }
  }
  TARN_LOG(qz_logger, info) << "tessaron auto slots balance thread exit.";
}

// ---- one pass ----

common::Error SlotServerRegisterService::DoAutoBalanceSlotsInSlotservers(SpaceID space) {
  const uint32_t registered = GetSpaceRegisteredSlotserverSize(space);
  const uint32_t need = GetSpaceNeedCheckSlotserverSize(space);
  // Servers still registering are a normal state, so the pass ends in success. The thread then
  // goes on after its short pauses instead of the 15 s that an error costs.
  if (registered < need) {
    TARN_LOG(qz_logger, info) << "space:" << space
                              << "NOT all active slotserver already registerd or do not finish view check, can not do "
                                 "slots balance now, please wait..., registered_ss_size:"
                              << registered << ", need_check_ss_size:" << need;
    BalanceSleep(kSpacePause);
    return common::Error();
  }
  BalanceSleep(kRegisteredPause);
  // The pause above may have been cut short by a shutdown. Leaving here ends the pass before
  // anything is listed, asked or moved.
  if (exit_auto_balance_.load()) return common::Error();
  TARN_LOG(qz_logger, debug) << "now space:" << space
                             << " all active slotserver already registerd and slot view check,  can check if slots "
                                "balance, registered_ss_size:"
                             << registered << ", need_check_ss_size:" << need;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  std::vector<SlotServerSlots> servers;
  int64_t version = 0;
  // A missing space manager is turned into an ordinary error, so it takes the same path as a
  // listing that failed.
  const common::Error listed = space_mgr == nullptr ? common::Error(-1, "no space model")
                                                    : space_mgr->ListSlotServersSlots(space, &servers, &version);
  if (!listed.Ok()) {
    TARN_LOG(qz_logger, warning) << "Get space:" << space << " ListSlotServersSlots failed, err code:"
                                 << listed.Code() << ", err msg:" << listed.Message();
    return listed;
  }
  // The total is counted from this listing, not taken from the space's settings, so that the mean
  // fits the server list that the balance test and both planners receive.
  uint32_t total = 0;
  for (const SlotServerSlots& server : servers) total += static_cast<uint32_t>(server.slots.size());
  if (servers.empty()) {
    TARN_LOG(qz_logger, info) << "Current space:" << space << " no slotservers.";
    return common::Error();
  }
  // Slots that have not reported a state, or are down, end the pass before any planning. Being
  // errors, they make the thread wait the long pause before its next attempt.
  if (SpaceExistUndefineSlot(space)) return common::Error(error::kQzSpaceHasSlotSNotReportStatus);
  if (SpaceExistDownSlot(space)) return common::Error(error::kQzSpaceHasSlotSDown);
  if (CheckSlotsIfBalace(space, servers, total)) {
    BalanceSleep(kSpacePause);
    return common::Error();
  }
  // UseSlotserverReplySlots does the asking as well as the deciding. On true the offers are
  // complete and waiting in balanced_out_slots_; on false that list may be partly filled, and the
  // second planner does not read it.
  if (UseSlotserverReplySlots(servers, total)) return AutoBalanceSlotBySlotserverReply(servers, total, space);
  return AutoBalanceSlotNoQuerySlotserver(servers, total, space);
}

// True means "nothing to do now", which covers more than an even spread: it is also the answer for
// an empty list and for a space with a server in fault_or_out_times_.
bool SlotServerRegisterService::CheckSlotsIfBalace(SpaceID space, const std::vector<SlotServerSlots>& servers,
                                                   uint32_t total) {
  const size_t count = servers.size();
  if (count == 0) {
    TARN_LOG(qz_logger, warning) << "Current space:" << space << " contain " << 0 << " slotservers.";
    return true;
  }
  size_t faulty = 0;
  for (const SlotServerSlots& server : servers) {
    // One recorded server is enough to hold back the whole space, however uneven its counts are,
    // for as long as fault_or_out_times_ contains that address.
    if (fault_or_out_times_.Contains(server.address)) ++faulty;
  }
  if (faulty > 0) {
    TARN_LOG(qz_logger, warning) << "Current space:" << space << " contain " << count << " slotservers, fault:"
                                 << faulty << " slotserver(s).";
    return true;
  }
  const int32_t mean = MeanOf(total, count);
  for (const SlotServerSlots& server : servers) {
    const int32_t held = static_cast<int32_t>(server.slots.size());
    // With 7 slots on 3 servers the mean is 2, so 3, 2, 2 passes. With 4, 2, 1 the first server is
    // over mean + 1 and the last is under the mean, and either would be enough to start a balance.
    if (held < mean || held > mean + 1) {
      TARN_LOG(qz_logger, info) << "Slots in space:" << space << " NOT balance, total slot num:" << total
                                << " slotserver:" << server.address << " has " << held
                                << " slots, the mean slots are:" << mean;
      return false;
    }
  }
  return true;
}

// ---- queries ----

bool SlotServerRegisterService::UseSlotserverReplySlots(const std::vector<SlotServerSlots>& servers,
                                                        uint32_t total) {
  const int32_t mean = MeanOf(total, servers.size());
  {
    std::lock_guard<std::mutex> lock(balance_reply_mtx_);
    // Drops the offers of the previous pass, which may have concerned another space. Without this
    // they would count towards this pass and could be moved.
    balanced_out_slots_.clear();
  }
  int32_t deficit = 0;
  for (const SlotServerSlots& server : servers) {
    const int32_t held = static_cast<int32_t>(server.slots.size());
    if (held <= mean) continue;
    size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(balance_reply_mtx_);
      // Remembers where this server's offers will begin, so the filter after the query checks them
      // against this server's slots and leaves those of earlier servers alone.
      before = balanced_out_slots_.size();
    }
    // One server that does not answer in time gives up the plan by offers altogether, and the
    // remaining full servers are not asked.
    if (!QueryBalanceOutSlot(server.address, held - mean).Ok()) return false;
    KeepSlotsOfferedByTheirHolder(server, before);
  }
  for (const SlotServerSlots& server : servers) {
    const int32_t held = static_cast<int32_t>(server.slots.size());
    if (held < mean) deficit += mean - held;
  }
  size_t offered = 0;
  {
    std::lock_guard<std::mutex> lock(balance_reply_mtx_);
    offered = balanced_out_slots_.size();
  }
  // The offers have to match the deficit exactly. With counts 5, 1, 0 the mean is 2, the first
  // server is asked for 3 and the others lack 1 + 2 = 3, so three accepted offers give true. Two
  // accepted offers give false, and the other planner takes over.
  if (offered == static_cast<size_t>(deficit)) return true;
  TARN_LOG(qz_logger, warning) << "some slotservers need migrate in " << deficit << " slots, but slotserver reply"
                               << offered << " slots.";
  return false;
}

// An offer is the slot server's word: a slot the view does not give it, or one offered twice, would move
// a slot away from another server (or twice), so only its own slots, each once, are kept.
void SlotServerRegisterService::KeepSlotsOfferedByTheirHolder(const SlotServerSlots& server, size_t first) {
  const std::set<int> held(server.slots.begin(), server.slots.end());
  std::lock_guard<std::mutex> lock(balance_reply_mtx_);
  // Starts with the offers already accepted from other servers, so a slot is refused as a
  // duplicate even when the earlier offer came from a different server.
  std::set<int> kept(balanced_out_slots_.begin(), balanced_out_slots_.begin() + first);
  std::vector<int> refused;
  // Packs the accepted slots towards the front in place. With first = 1, offers {4, 7, 7, 9} and a
  // server holding 7 and 9, the 4 is not touched, the second 7 is refused, and 9 moves up to give
  // {4, 7, 9}.
  auto out = balanced_out_slots_.begin() + first;
  for (auto in = out; in != balanced_out_slots_.end(); ++in) {
    // The order of the two tests matters: a slot the server does not hold is refused before the
    // insert, so it does not enter `kept`.
    if (held.count(*in) == 0 || !kept.insert(*in).second) {
      refused.push_back(*in);
      continue;
    }
    *out++ = *in;
  }
  balanced_out_slots_.erase(out, balanced_out_slots_.end());
  if (!refused.empty()) {
    TARN_LOG(qz_logger, warning) << "slotserver:" << server.address << " offered " << refused.size()
                                 << " slots it does not hold or offered twice:" << SlotList(refused)
                                 << ", left out of the balance.";
  }
}

common::Error SlotServerRegisterService::QueryBalanceOutSlot(const std::string& address, int n) {
  slotmasterpb::ExchangeSlotsResponse command;
  command.mutable_query_balanced_slot_out()->set_out_slot_num(n);
  StreamTable* table = Tessaron::GetInstance()->stream_table();
  const rpc::StreamId stream = table == nullptr ? rpc::INVALID_STREAM_ID : table->GetStreamId(address);
  // Held from here through the write until the wait releases it. An answer that arrives at once
  // blocks in HandleQueryBalanceOutSlotRsp until this thread waits, so it finds the query
  // registered and its notification is not lost.
  std::unique_lock<std::mutex> lock(balance_reply_mtx_);
  // Has to be reset before each query, or the answer to the previous one would end this wait
  // immediately.
  balance_reply_ready_ = false;
  balance_query_server_ = address;
  // A writer that has been set takes precedence over the stream. Otherwise a missing stream gives
  // EINVAL without a write attempt. The status is only logged; the result depends on whether an
  // answer arrives before the deadline.
  const int written = balance_query_writer_ ? balance_query_writer_(address, command)
                      : stream == rpc::INVALID_STREAM_ID ? EINVAL
                                                         : WriteExchangeCommand(stream, command);
  const std::string text = "query slotserver:" + address + " balance out " + std::to_string(n) +
                           " slots by stream id:" + std::to_string(stream);
  TARN_LOG(qz_logger, info) << text << ", write stream status:" << written;
  const int64_t deadline = balance_clock_->NowNs() + std::chrono::nanoseconds(kBalanceReplyWait).count();
  balance_clock_->WaitUntil(lock, balance_reply_cv_, deadline, [this] { return balance_reply_ready_; });
  const bool answered = balance_reply_ready_;
  // Closes the query while the lock is still held. An answer that comes after the deadline finds
  // no waiting server and is dropped instead of adding slots to a later plan.
  balance_query_server_.clear();
  if (!answered) {
    TARN_LOG(qz_logger, info) << text << ", write stream status:" << written << " no response...";
    return common::Error(-1, "slotserver not reponse query balance slots out req");
  }
  TARN_LOG(qz_logger, info) << text << " returned, now " << balanced_out_slots_.size()
                            << " slots:" << SlotList(balanced_out_slots_);
  return common::Error();
}

std::string SlotServerRegisterService::balance_query_waiting() const {
  std::lock_guard<std::mutex> lock(balance_reply_mtx_);
  // The address stays set between the arrival of the answer and the querying thread waking up.
  // Testing the ready flag too makes the result empty from the moment the answer is in.
  return balance_reply_ready_ ? std::string() : balance_query_server_;
}

void SlotServerRegisterService::HandleQueryBalanceOutSlotRsp(const std::string& address,
                                                             slotmasterpb::ReplyBalancedSlotOut reply,
                                                             rpc::StreamId stream_id) {
  const std::vector<int> offered(reply.out_slot_sn().begin(), reply.out_slot_sn().end());
  std::lock_guard<std::mutex> lock(balance_reply_mtx_);
  // An answer that no query of this server awaits (late, or from another server) would change a plan
  // it was not asked for.
  if (balance_query_server_.empty() || address != balance_query_server_ || balance_reply_ready_) {
    // A stream may carry any number of unasked offers.
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "slotserver:" << address << " balance out response by stream id:" << stream_id << " offered "
        << offered.size() << " slots:" << SlotList(offered) << " but no query of it waits (waiting:"
        << balance_query_server_ << "), dropped.";
    TARN_SYNC_POINT("SlotServerRegisterService::HandleQueryBalanceOutSlotRsp:Done");
    return;
  }
  // The offers are appended unchecked. The querying thread filters them afterwards with
  // KeepSlotsOfferedByTheirHolder, which has the server's slots from the listing at hand.
  balanced_out_slots_.insert(balanced_out_slots_.end(), offered.begin(), offered.end());
  balance_reply_ready_ = true;
  TARN_LOG(qz_logger, info) << "query slotserver:" << address << " balance out response return by stream id:"
                            << stream_id << " should balance out these:" << offered.size()
                            << " slots:" << SlotList(offered) << ", total slots size:" << balanced_out_slots_.size()
                            << ", total result:" << SlotList(balanced_out_slots_);
  balance_reply_cv_.notify_one();
  TARN_SYNC_POINT("SlotServerRegisterService::HandleQueryBalanceOutSlotRsp:Done");
}

// ---- planning ----

bool SlotServerRegisterService::IfCanDoSlotBalance(const std::string& address) {
  // One clock reading serves both the time as leader and the time since the restore, so the two
  // tests below refer to the same moment.
  const SteadyClock::time_point now = steady_now_();
  const auto elapsed = now - leader_start_time();
  const int64_t elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (elapsed > kCountingWindow) {
    TARN_LOG(qz_logger, info) << "the counting time has reached half an hour:" << elapsed_s << " seconds, need reset...";
    // Runs before the delay and the server's record are read, so both reflect whatever the reset
    // leaves behind.
    ResetEntireSlotserverFaultOrOutInfo();
  } else {
    TARN_LOG(qz_logger, info) << "the counting time less than 30 minutes:" << elapsed_s << " seconds, no need reset...";
  }
  const int delay = GetDelayTime(address);
  SlotserverFaultOrOutInfo info;
  {
    std::lock_guard<std::mutex> lock(fault_or_out_infos_mtx_);
    // Copied under the lock, so the arithmetic and the log lines below work on one consistent
    // record without holding the mutex.
    info = fault_or_out_infos_[address];
  }
  const auto waited = now - info.restore_time;
  const int64_t waited_ms = std::chrono::duration_cast<milliseconds>(waited).count();
  const int64_t recovery_ms = std::chrono::duration_cast<milliseconds>(info.restore_time - info.fault_or_out_time).count();
  // The comparison is strict and uses the clock's full resolution, not the milliseconds in the
  // log. With a delay of 60 s a server restored exactly 60 s ago still has to wait.
  if (std::chrono::seconds(delay) < waited) {
    TARN_LOG(qz_logger, info) << "slotserver:" << address << " fault or out event count:" << info.count
                              << ", need delay:" << delay << " seconds, already deley over " << delay
                              << " seconds(infact:" << waited_ms << " ms),  last fault/out recovery time:"
                              << recovery_ms << " ms.";
    return true;
  }
  TARN_LOG(qz_logger, info) << "slotserver:" << address << " fault or out event count:" << info.count
                            << ", need delay:" << delay << " seconds,  last fault/out recovery time:" << recovery_ms
                            << " ms, already delay:" << waited_ms << " ms, need wait...";
  return false;
}

namespace {

// The checks every target candidate passes: an empty server only after its delay, and only a normal one.
bool CandidateUsable(SlotServerRegisterService* service, SpaceID space, const SlotServerSlots& server) {
  // The delay concerns empty servers alone: one that still holds slots goes straight to the state
  // check, and IfCanDoSlotBalance, with its possible reset, is not called for it.
  if (server.slots.empty() && !service->IfCanDoSlotBalance(server.address)) return false;
  ServerState state = kServerState_Undefined;
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  // Asked anew for each candidate, because the moves made for earlier targets in the same pass
  // come in between. A failed query counts the same as a state that is not normal: the server is
  // skipped.
  const common::Error e = space_mgr == nullptr ? common::Error(-1, "no space model")
                                               : space_mgr->QuerySlotServerStatus(space, ServerAddress(server.address),
                                                                                  &state);
  if (!e.Ok() || state != kServerState_Normal) {
    TARN_LOG(qz_logger, warning) << "space:" << space << " slotserver:" << server.address
                                 << "not normal, skip this server.";
    return false;
  }
  return true;
}

common::Error MoveSlotsTo(SpaceID space, const std::string& address, const std::vector<int>& slots) {
  TARN_LOG(qz_logger, info) << "Now start auto balance slots for space: " << space << " slotserver:" << address
                            << ", will migrate " << slots.size() << " slots:" << SlotList(slots)
                            << " to this slotserver.";
  MigrateSlotsService* migration = Tessaron::GetInstance()->migrate_slots_service();
  const common::Error e = migration == nullptr ? common::Error(-1, "no migration service")
                                               : migration->DoMigrateSlotsSmoothly(slots, address);
  if (!e.Ok()) {
    TARN_LOG(qz_logger, warning) << "Auto balance slots for space:" << space << " to " << address
                                 << " failed, err code:" << e.Code() << ", err msg:" << e.Message();
    return e;
  }
  TARN_LOG(qz_logger, info) << "slotserver:" << address << " in space:" << space
                            << " auto balance slots finished, migrate " << slots.size() << " slots:" << SlotList(slots)
                            << " to this slotserver.";
  return common::Error();
}

}  // namespace

// Takes the server list by value since it sorts its own copy. If a target is skipped as unusable,
// its share is not given to others: each target takes at most what it lacks, and offers left over
// at the end stay with their holders.
common::Error SlotServerRegisterService::AutoBalanceSlotBySlotserverReply(std::vector<SlotServerSlots> servers,
                                                                          uint32_t total, SpaceID space) {
  const int32_t mean = MeanOf(total, servers.size());
  SortBySlotCount(&servers);
  std::vector<int> offered;
  {
    std::lock_guard<std::mutex> lock(balance_reply_mtx_);
    // Works on a copy, so taking slots from the list does not change the shared offers and the
    // lock is not held during the migrations.
    offered = balanced_out_slots_;
  }
  for (const SlotServerSlots& server : servers) {
    const int32_t need = mean - static_cast<int32_t>(server.slots.size());
    // The list is ascending, so once a server needs nothing, none after it does either.
    if (need <= 0) break;
    if (!CandidateUsable(this, space, server)) continue;
    std::vector<int> slots;
    for (int32_t i = 0; i < need && !offered.empty(); ++i) {
      // Slots are taken from the back. With mean 2, targets holding 0 and 1 slots and offers {4,
      // 7, 9}, the first target gets 9 and 7 and the second gets 4.
      slots.push_back(offered.back());
      offered.pop_back();
    }
    const common::Error e = MoveSlotsTo(space, server.address, slots);
    // A failed move ends the pass. Targets further on wait for a later pass, which starts from a
    // new listing and so sees what has really moved.
    if (!e.Ok()) return e;
  }
  return common::Error();
}

common::Error SlotServerRegisterService::AutoBalanceSlotNoQuerySlotserver(std::vector<SlotServerSlots> servers,
                                                                          uint32_t total, SpaceID space) {
  const int32_t mean = MeanOf(total, servers.size());
  SortBySlotCount(&servers);
  for (size_t i = 0; i < servers.size(); ++i) {
    const SlotServerSlots& target = servers[i];
    const int32_t held = static_cast<int32_t>(target.slots.size());
    // In ascending order no short server can follow one that holds the mean, so the work is done.
    if (held == mean) return common::Error();
    if (!CandidateUsable(this, space, target)) continue;
    const int32_t need = mean - held;
    // Reached when no server sits exactly at the mean. Counts 1, 1, 5 have mean 2; after the first
    // two targets have taken one slot each the last server still holds 3, so its need is -1 and it
    // is passed over.
    if (need <= 0) continue;
    TARN_LOG(qz_logger, warning) << "space:" << space << " slotserver:" << target.address
                                 << "'s slots not balance, it takeover:" << held << " slots, should takeover:" << mean
                                 << " slots, need migrate:" << need << " slots.";
    std::vector<int> slots;
    // Donors are tried from the fullest end down to the server after the target, so a target does
    // not give slots to itself and servers already dealt with are not drawn on.
    for (size_t d = servers.size() - 1; d > i && static_cast<int32_t>(slots.size()) < need; --d) {
      // A reference on purpose: slots taken here leave the local list, so the next target sees
      // what the donor has left and the same slot is not planned twice.
      SlotServerSlots& donor = servers[d];
      const int32_t excess = static_cast<int32_t>(donor.slots.size()) - mean;
      TARN_LOG(qz_logger, info) << "space:" << space << " slotserver:" << donor.address
                                << " takeover:" << donor.slots.size() << " slots, should takeover:" << mean
                                << " slots, more " << excess << " slots.";
      // Goes on to the next donor rather than stopping, because donors emptied for earlier targets
      // may stand behind fuller ones and the list is no longer strictly sorted.
      if (excess <= 0) {
        TARN_LOG(qz_logger, info) << "space:" << space << " slotserver:" << donor.address
                                  << " has no extra slots to migrate, it has " << donor.slots.size() << " slots.";
        continue;
      }
      // Two limits apply: the donor does not fall below the mean, and the target does not get more
      // than it lacks. With counts 0, 1, 5 and mean 2, the first target takes the donor's last two
      // slots, leaving 3, and the second takes one more, leaving 2.
      for (int32_t taken = 0; taken < excess && static_cast<int32_t>(slots.size()) < need; ++taken) {
        slots.push_back(donor.slots.back());
        donor.slots.pop_back();
      }
      if (static_cast<int32_t>(slots.size()) == need) {
        TARN_LOG(qz_logger, info) << "space:" << space << " alread calc enough slots for slotserver:"
                                  << target.address << ", will migrate " << need << " slots to this slotserver.";
        TARN_LOG(qz_logger, info) << "finish_calc is true, space:" << space
                                  << " calc enough slots for slotserver:" << target.address << ", will migrate "
                                  << need << " slots to this slotserver.";
      }
    }
    // The migration for this target runs before the next one is planned. The local lists already
    // show the donors' loss, so on a failure they no longer fit the real state, and returning here
    // discards them.
    const common::Error e = MoveSlotsTo(space, target.address, slots);
    if (!e.Ok()) return e;
  }
  return common::Error();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
