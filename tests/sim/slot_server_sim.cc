// A simulated slot server; see slot_server_sim.h.
#include "tests/sim/slot_server_sim.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "kv/tessaron/proto/master_reply.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

// One order for the stream messages of every simulated slot server of the process: a command is
// recorded as it arrives and a report before it is written, so causes come before their effects.
std::atomic<uint64_t> stream_event_seq{0};

// Reported with a migration step for a slot this server does not have.
constexpr int32_t kSlotNotFound = -13151;

}  // namespace

// An address without a colon gets kDefaultPort; one with a colon is passed through as it stands.
std::string SlotServerSim::FullAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kDefaultPort) : address;
}

SlotServerSim::SlotServerSim(const std::string& address, std::vector<std::string> masters, Options options)
    : JoiningPeer("slot server", FullAddress(address), std::move(masters), options.call_timeout_ms, options.join,
                  options.clock),
      options_(options) {
  AddService(&region_service_);
  AddService(&gc_service_);
}

// Stops while the object is still whole. From a base class destructor a virtual call would no
// longer reach this class's OnStop, and the streams and delayed writers would already be gone.
SlotServerSim::~SlotServerSim() { Stop(); }

// Returns false and leaves *config alone until AskSpaceConfig has received a configuration.
bool SlotServerSim::space_config(slotmasterpb::SpaceConfig* config) const {
  std::lock_guard<std::mutex> lock(config_mu_);
  if (!config_) return false;
  *config = *config_;
  return true;
}

// Replaces the server's own slots but not the hold knobs, which still override them in
// slot_states. For a slot listed twice the last state counts.
void SlotServerSim::SetSlotStates(std::vector<slotmasterpb::SlotStatus> states) {
  std::lock_guard<std::mutex> lock(config_mu_);
  slots_.clear();
  for (const slotmasterpb::SlotStatus& state : states) slots_[static_cast<int>(state.slot_sn())] = state.state();
}

// What Register and KeepAlive report: the own slots with the holds laid over them. With slots 2
// and 3 READY and a hold of 3 as DOWN, slot 3 is listed as DOWN; a hold on a slot the server does
// not own adds that slot.
std::vector<slotmasterpb::SlotStatus> SlotServerSim::slot_states() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  std::map<int, slotmasterpb::SlotStatus_State> listed = slots_;
  for (const auto& [slot, state] : holds_) listed[slot] = state;
  std::vector<slotmasterpb::SlotStatus> states;
  for (const auto& [slot, state] : listed) {
    slotmasterpb::SlotStatus status;
    status.set_slot_sn(slot);
    status.set_state(state);
    states.push_back(status);
  }
  return states;
}

void SlotServerSim::OnStop() {
  JoiningPeer::OnStop();
  {
    std::lock_guard<std::mutex> lock(later_mu_);
    // Set under later_mu_, so WriteLater has either added its thread already or sees the flag and
    // starts none. That is why later_ can be walked below without the lock.
    later_stop_ = true;
  }
  later_cv_.notify_all();
  // A writer still waiting out its delay wakes up and returns without writing.
  for (std::thread& writer : later_) writer.join();
  later_.clear();
  // The handlers call into this object until their streams have closed.
  std::unique_lock<std::mutex> lock(stream_mu_);
  for (const auto& entry : streams_) rpc::StreamClose(entry.first);
  // wait_for gives up stream_mu_ while it waits, and StreamClosed needs that mutex to take its
  // entry out. Ten seconds bound the stop.
  stream_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return streams_.empty(); });
  current_ = rpc::INVALID_STREAM_ID;
}

// Returns the code of the call alone; the leader's refusal is in the response header, so success
// needs both to be 0. The slot states are gathered anew for each attempt.
int32_t SlotServerSim::CallRegister(slotmasterpb::RegisterResponse* response) {
  slotmasterpb::RegisterRequest request;
  for (const slotmasterpb::SlotStatus& state : slot_states()) *request.add_server_slot_status() = state;
  return CallAs(&slotmasterpb::RegisterService_Stub::Register, slotmasterpb::slot_server, "Register", &request, response);
}

int32_t SlotServerSim::CallKeepAlive(slotmasterpb::KeepAliveResponse* response) {
  slotmasterpb::KeepAliveRequest request;
  for (const slotmasterpb::SlotStatus& state : slot_states()) *request.add_server_slot_status() = state;
  return CallAs(&slotmasterpb::RegisterService_Stub::KeepAlive, slotmasterpb::slot_server, "KeepAlive", &request, response);
}

int32_t SlotServerSim::CallUnregister(slotmasterpb::UnregisterResponse* response) {
  slotmasterpb::UnregisterRequest request;
  return CallAs(&slotmasterpb::RegisterService_Stub::Unregister, slotmasterpb::slot_server, "Unregister", &request, response);
}

int32_t SlotServerSim::Unregister(slotmasterpb::UnregisterResponse* response) {
  Leave();
  // Run registers again whenever it finds this false, so clearing it without the Leave() above
  // would bring the server straight back.
  registered_.store(false);
  return CallUnregister(response);
}

// Asks until a configuration arrives, and returns false once Pause reports the stop. A failed
// call, a refusal and a reply without a configuration are all retried after ask_pause.
bool SlotServerSim::AskSpaceConfig() {
  slotmasterpb::GetSpaceConfigRequest request;
  request.set_role(slotmasterpb::slot_server);
  while (true) {
    // Looked up again in each round, so turning the knob off lets the waiting server go on.
    if (knobs().Silent("GetSpaceConfig")) {
      // The peer keeps quiet: it asks nothing while the knob is on.
    } else {
      *request.mutable_host() = ClaimedHost();
      slotmasterpb::GetSpaceConfigResponse response;
      int32_t rpc_code = 0;
      finder().CallLeader(&slotmasterpb::QZClusterService_Stub::GetSpaceConfig, request, &response,
                          &rpc_code);
      const bool got = rpc_code == 0 && response.header().err().code() == 0 && response.has_space_conf();
      if (got) {
        // Kept before the reply is recorded: a waiter on the record then finds the configuration.
        std::lock_guard<std::mutex> lock(config_mu_);
        config_ = std::make_unique<slotmasterpb::SpaceConfig>(response.space_conf());
      }
      RecordReply("GetSpaceConfig", rpc_code, &response);
      if (got) return true;
    }
    if (!Pause(options_.ask_pause)) return false;
  }
}

// The life of the server on its own thread: fetch the configuration, register, open the stream,
// then send keep-alives until Pause returns false. A keep-alive answered with ttl 0 leads back to
// registering, while the configuration is not fetched again.
void SlotServerSim::Run() {
  if (!AskSpaceConfig()) return;
  std::chrono::milliseconds keepalive_pause = options_.ask_pause;
  while (true) {
    if (!registered_.load()) {
      slotmasterpb::RegisterResponse response;
      if (CallRegister(&response) == 0 && response.header().err().code() == 0) {
        registered_.store(true);
        slotmasterpb::ExchangeSlotsResponse opened;
        // The result needs no check here: the keep-alive that follows opens a stream if this one
        // did not come about.
        OpenStream(&opened);
        // Straight on to the first keep-alive: it tells the lease.
        continue;
      }
      if (!Pause(options_.register_pause)) return;
      continue;
    }
    // Comes before the pause_keepalive test, so streams can be dropped or reopened while the
    // keep-alives are paused.
    ActOnStreamKnobs();
    if (!knobs().pause_keepalive()) {
      slotmasterpb::KeepAliveResponse response;
      if (CallKeepAlive(&response) == 0 && response.header().err().code() == 0) {
        if (response.ttl_ms() == 0) {
          // Not (or no longer) known to the leader: join again.
          registered_.store(false);
          continue;
        }
        // A third of the lease leaves room for further tries before it runs out: 600 ms gives a
        // pause of 200. A ttl of 2 would give 0 and is raised to 1, so the loop does not spin. A
        // failed keep-alive keeps the previous pause.
        keepalive_pause = std::chrono::milliseconds(std::max<int64_t>(response.ttl_ms() / 3, 1));
        if (!response.registered() || !stream_open()) {
          // The leader has no stream of ours, or ours closed: open a new one (a refusal is retried next
          // time).
          slotmasterpb::ExchangeSlotsResponse opened;
          OpenStream(&opened);
        } else {
          SendStreamKeepAlive();
        }
      }
    }
    if (!Pause(keepalive_pause)) return;
  }
}

// ---- the slot-exchange stream ----

class SlotServerSim::Stream : public rpc::StreamInputHandler {
 public:
  explicit Stream(SlotServerSim* sim) : sim_(sim) {}
  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      slotmasterpb::ExchangeSlotsResponse command;
      // A message that does not parse is recorded as "undecodable" and skipped; the others of the
      // batch are still handled.
      if (!command.ParseFromString(messages[i]->to_string())) {
        Received received;
        received.kind = Received::Kind::kStreamMessage;
        received.method = "undecodable";
        sim_->Record(std::move(received));
        continue;
      }
      sim_->HandleCommand(id, command);
    }
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  // Frees this handler: the last thing it does.
  void on_closed(rpc::StreamId id) override { sim_->StreamClosed(id); }

 private:
  SlotServerSim* const sim_;
};

// Both tests are needed: a stream can close before OpenStream makes it current, and current_ then
// names one that streams_ no longer has.
bool SlotServerSim::stream_open() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return current_ != rpc::INVALID_STREAM_ID && streams_.count(current_) != 0;
}

rpc::StreamId SlotServerSim::current_stream() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return current_;
}

std::vector<slotmasterpb::ExchangeSlotsResponse> SlotServerSim::stream_commands() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return commands_;
}

std::vector<SlotServerSim::StreamEvent> SlotServerSim::stream_events() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return events_;
}

// Offers slots without having been asked. Gives back WriteReport's result, which is EINVAL when
// there is no current stream; the server's own slots stay as they are.
int SlotServerSim::OfferBalancedSlots(const std::vector<int>& slots) {
  slotmasterpb::ExchangeSlotsRequest offer;
  offer.set_role(slotmasterpb::slot_server);
  for (int slot : slots) offer.mutable_balanced_slot_out()->add_out_slot_sn(slot);
  return WriteReport(current_stream(), offer);
}

namespace {

// Whether an ExchangeSlots reply accepted the stream: a header with code 0.
bool StreamAccepted(const slotmasterpb::ExchangeSlotsResponse& reply) {
  return reply.has_header() && reply.header().err().code() == 0;
}

}  // namespace

// Creates a stream along with the ExchangeSlots call and makes it current if the leader accepts
// it. The return value covers the call alone: a refusal also returns 0, so a caller that cares
// must check the response with StreamAccepted.
int32_t SlotServerSim::OpenStream(slotmasterpb::ExchangeSlotsResponse* response, bool keep_old) {
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(slotmasterpb::slot_server);
  // This one status carries a host and no slot; it says who opens the stream.
  slotmasterpb::SlotStatus* identity = request.add_slot_status();
  *identity->mutable_host() = ClaimedHost();
  rpc::StreamId last = rpc::INVALID_STREAM_ID;
  int32_t rpc_code = 0;
  finder().CallLeader(
      &slotmasterpb::RegisterService_Stub::ExchangeSlots, request, response, &rpc_code,
      [this, &last](rpc::Controller* cntl) {
        auto handler = std::make_unique<Stream>(this);
        rpc::StreamOptions options;
        options.handler = handler.get();
        // Held from StreamCreate to emplace, so a StreamClosed for the new stream cannot look for
        // its entry before it is there. The map owns the handler; the stream has just the bare
        // pointer.
        std::lock_guard<std::mutex> lock(stream_mu_);
        if (rpc::StreamCreate(&last, *cntl, &options) != 0) return;
        streams_.emplace(last, std::move(handler));
      });
  // Recorded before the reply is judged, so refused and failed openings show up in the record too.
  RecordReply("ExchangeSlots", rpc_code, response);
  // An empty reply (a repeat within a second) accepts no stream, as a refusal does.
  if (rpc_code != 0 || !StreamAccepted(*response) || last == rpc::INVALID_STREAM_ID) return rpc_code;
  rpc::StreamId old = rpc::INVALID_STREAM_ID;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    old = current_;
    // The new stream becomes current before the old one is closed, so the StreamClosed of the old
    // one finds another id here and does not reset it.
    current_ = last;
  }
  if (!keep_old && old != rpc::INVALID_STREAM_ID) rpc::StreamClose(old);
  // Tells the holds again on each newly accepted stream, which also covers a hold set while no
  // stream was open.
  ReportHolds(last);
  return rpc_code;
}

// Runs inside the on_closed of the very handler it frees. The handler moves into a local declared
// outside the lock, so it is destroyed at the end of the function, after the mutex is released and
// the waiters are woken.
void SlotServerSim::StreamClosed(rpc::StreamId stream) {
  std::unique_ptr<Stream> handler;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    auto it = streams_.find(stream);
    if (it != streams_.end()) {
      handler = std::move(it->second);
      streams_.erase(it);
    }
    // With keep_old several streams are open at once; the end of one that is not current leaves
    // current_ alone.
    if (current_ == stream) current_ = rpc::INVALID_STREAM_ID;
  }
  stream_cv_.notify_all();
}

// The event is kept even if the write then fails, so stream_events shows what was attempted.
// Without a stream nothing is recorded and EINVAL comes back.
int SlotServerSim::WriteReport(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsRequest& report) {
  if (stream == rpc::INVALID_STREAM_ID) return EINVAL;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    StreamEvent event;
    // Drawn under stream_mu_, so events_ is in ascending order within one server, while the shared
    // counter orders the events of several.
    event.seq = ++stream_event_seq;
    event.stream = stream;
    event.sent = true;
    event.report = report;
    events_.push_back(std::move(event));
  }
  rpc::IOBuf buf;
  buf.append(report.SerializeAsString());
  return rpc::StreamWrite(stream, buf);
}

// Gives every listed slot the same state and code. An empty list makes a report with a call id and
// no status, which is the answer for an unknown slot. Reports that answer no particular call pass
// 0 as call_id.
slotmasterpb::ExchangeSlotsRequest SlotServerSim::MakeReport(uint64_t call_id, const std::vector<int>& slots,
                                                             slotmasterpb::SlotStatus_State state, int32_t code) {
  slotmasterpb::ExchangeSlotsRequest report;
  report.set_call_id(call_id);
  report.set_role(slotmasterpb::slot_server);
  const slotmasterpb::Host host = ClaimedHost();
  for (int slot : slots) {
    slotmasterpb::SlotStatus* status = report.add_slot_status();
    status->set_slot_sn(slot);
    status->set_state(state);
    status->set_code(code);
    *status->mutable_host() = host;
  }
  return report;
}

int SlotServerSim::ReportOn(rpc::StreamId stream, uint64_t call_id, int slot,
                            slotmasterpb::SlotStatus_State state) {
  return WriteReport(stream, MakeReport(call_id, {slot}, state));
}

void SlotServerSim::ReportHolds(rpc::StreamId stream) {
  std::map<int, slotmasterpb::SlotStatus_State> holds;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    // Copied out because WriteReport takes stream_mu_; this way the two mutexes are not held
    // together.
    holds = holds_;
  }
  for (const auto& [slot, state] : holds) WriteReport(stream, MakeReport(0, {slot}, state));
}

void SlotServerSim::SendStreamKeepAlive() {
  slotmasterpb::ExchangeSlotsRequest ping;
  ping.set_role(slotmasterpb::slot_server);
  *ping.mutable_keepalive()->mutable_host() = ClaimedHost();
  ping.mutable_keepalive()->set_role(slotmasterpb::slot_server);
  WriteReport(current_stream(), ping);
}

// Runs on the server's loop while it is registered, so a knob turned from outside takes effect at
// the loop's next turn.
void SlotServerSim::ActOnStreamKnobs() {
  bool drop = false;
  bool reopen = false;
  rpc::StreamId current = rpc::INVALID_STREAM_ID;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    if (knobs().drop_stream()) {
      // Fires once per switching on: the first turn with the knob on drops the stream, later turns
      // find drop_done_ set, and turning the knob off arms it again. Otherwise each stream opened
      // afterwards would be cut as well.
      drop = !drop_done_;
      drop_done_ = true;
    } else {
      drop_done_ = false;
    }
    reopen = reopen_pending_;
    // Cleared before the opening is tried, so a reopen requested meanwhile is kept for the next
    // turn.
    reopen_pending_ = false;
    current = current_;
  }
  if (drop && current != rpc::INVALID_STREAM_ID) rpc::StreamClose(current);
  if (reopen) {
    slotmasterpb::ExchangeSlotsResponse opened;
    if (OpenStream(&opened, /*keep_old=*/true) != 0 || !StreamAccepted(opened)) {
      // Refused or answered empty (one opening per second): tried again at the next keep-alive.
      std::lock_guard<std::mutex> lock(stream_mu_);
      reopen_pending_ = true;
    }
  }
}

// Records the command, then applies drop_at, then the silent knob, and only then acts by the kind
// of command. Replies go to the stream the command came on, which need not be the current one.
void SlotServerSim::HandleCommand(rpc::StreamId stream, const slotmasterpb::ExchangeSlotsResponse& command) {
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    commands_.push_back(command);
    StreamEvent event;
    event.seq = ++stream_event_seq;
    event.stream = stream;
    event.command = command;
    events_.push_back(std::move(event));
  }
  const std::string name = RecordStreamMessage(command);
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    // The name stays in the set, so every later command of that name closes its stream too, until
    // the knob is cleared. The command has been recorded but changes no slot.
    drop = drop_at_.count(name) != 0;
  }
  if (drop) {
    rpc::StreamClose(stream);
    return;
  }
  if (knobs().Silent(name)) return;
  const uint64_t call_id = command.call_id();
  using State = slotmasterpb::SlotStatus_State;
  if (command.has_update_slot_view()) {
    std::vector<int> slots(command.update_slot_view().slot_sn().begin(), command.update_slot_view().slot_sn().end());
    {
      std::lock_guard<std::mutex> lock(config_mu_);
      // The view is the complete list, so a slot it leaves out is given up. Holds are kept and go
      // on overriding the states reported in keep-alives.
      slots_.clear();
      for (int slot : slots) slots_[slot] = slotmasterpb::SlotStatus_State_READY;
    }
    WriteReport(stream, MakeReport(0, slots, slotmasterpb::SlotStatus_State_UP));
    WriteReport(stream, MakeReport(0, slots, slotmasterpb::SlotStatus_State_READY));
  } else if (command.has_migrate_slot()) {
    const slotmasterpb::MigrateSlot& order = command.migrate_slot();
    std::vector<int> slots(order.slot_sn().begin(), order.slot_sn().end());
    // An order naming this server as the target is a load; one naming neither side is a close.
    // Anything else is ignored, including an order with just a from_server.
    const bool load = order.has_to_server() && kv::proto::HostToText(order.to_server()) ==
                                                   kv::proto::HostToText(ClaimedHost());
    const bool close = !order.has_to_server() && !order.has_from_server();
    if (!load && !close) return;  // another server's load: not for it
    // A script for migrate_slot applies to a load of exactly one slot; loads of several slots and
    // closes take the normal path below.
    if (load && slots.size() == 1) {
      std::unique_lock<std::mutex> lock(config_mu_);
      if (answers_.count(name) != 0) {
        // AnswerStep locks config_mu_ itself, so it must be free by then.
        lock.unlock();
        AnswerStep(stream, name, order.to_server(), slots[0]);
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(config_mu_);
      for (int slot : slots) {
        // A real order ends the hold, or the held state would keep hiding the new one.
        holds_.erase(slot);
        if (load) {
          slots_[slot] = slotmasterpb::SlotStatus_State_READY;
        } else {
          slots_.erase(slot);
        }
      }
    }
    if (load) {
      WriteReport(stream, MakeReport(0, slots, slotmasterpb::SlotStatus_State_UP));
      WriteReport(stream, MakeReport(0, slots, slotmasterpb::SlotStatus_State_READY));
    } else {
      // A close echoes the call id it answers, whereas the reports of a load carry 0.
      WriteReport(stream, MakeReport(call_id, slots, slotmasterpb::SlotStatus_State_DOWN));
    }
  } else if (command.has_get_slot_status()) {
    if (command.get_slot_status().slot_sn_size() == 0) return;
    // Answers for the first slot of the list; any further ones are not looked at.
    const int slot = static_cast<int>(command.get_slot_status().slot_sn(0));
    bool held = false;
    State state = slotmasterpb::SlotStatus_State_UNDEFINED;
    uint64_t answer_id = call_id;
    {
      std::lock_guard<std::mutex> lock(config_mu_);
      // Makes the answer look like one to an earlier call: id 7 is answered as 6. An id of 0
      // stays, as the unsigned value would wrap round.
      if (stale_call_id_ && answer_id > 0) --answer_id;
      auto hold = holds_.find(slot);
      auto own = slots_.find(slot);
      // A hold wins over the state the server really has, as in slot_states.
      if (hold != holds_.end()) {
        held = true;
        state = hold->second;
      } else if (own != slots_.end()) {
        held = true;
        state = own->second;
      }
    }
    WriteReport(stream, held ? MakeReport(answer_id, {slot}, state) : MakeReport(answer_id, {}, state));
  } else if (command.has_query_balanced_slot_out()) {
    AnswerBalanceQuery(stream, command.query_balanced_slot_out().out_slot_num());
  } else if (command.has_scale_migrate_out_prepare()) {
    AnswerStep(stream, name, command.scale_migrate_out_prepare().to(),
               static_cast<int>(command.scale_migrate_out_prepare().slot_sn()));
  } else if (command.has_scale_migrate_in()) {
    AnswerStep(stream, name, command.scale_migrate_in().to(), static_cast<int>(command.scale_migrate_in().slot_sn()));
  } else if (command.has_scale_migrate_out()) {
    AnswerStep(stream, name, command.scale_migrate_out().to(),
               static_cast<int>(command.scale_migrate_out().slot_sn()));
  } else if (command.has_scale_migrate_in_final()) {
    AnswerStep(stream, name, command.scale_migrate_in_final().to(),
               static_cast<int>(command.scale_migrate_in_final().slot_sn()));
  }
}

// Chooses the state to report, brings slots_ in line with it and then reports. On the source,
// prepare turns a held slot READ_ONLY_DB, and scale_migrate_out answers STOPPED and forgets it. On
// the target, scale_migrate_in stores PRE_READY and the final step makes it READY; a final step
// for a slot it does not have answers DOWN with kSlotNotFound.
void SlotServerSim::AnswerStep(rpc::StreamId stream, const std::string& name, const slotmasterpb::Host& to, int slot) {
  using State = slotmasterpb::SlotStatus_State;
  // A step addressed to another server is not this server's to take.
  if (kv::proto::HostToText(to) != kv::proto::HostToText(ClaimedHost())) return;
  State state = slotmasterpb::SlotStatus_State_UNDEFINED;
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    // Counts the server's own slots; a slot that exists just as a hold is not held here.
    const bool held = slots_.count(slot) != 0;
    auto scripted = answers_.find(name);
    // A script replaces state and code whether or not the slot is held.
    if (scripted != answers_.end()) {
      state = scripted->second.first;
      code = scripted->second.second;
    } else if (name == "scale_migrate_out_prepare") {
      state = held ? slotmasterpb::SlotStatus_State_READ_ONLY_DB : slotmasterpb::SlotStatus_State_UNDEFINED;
      code = held ? 0 : kSlotNotFound;
    } else if (name == "scale_migrate_in") {
      state = slotmasterpb::SlotStatus_State_PRE_READY;
    } else if (name == "scale_migrate_out") {
      state = held ? slotmasterpb::SlotStatus_State_STOPPED : slotmasterpb::SlotStatus_State_UNDEFINED;
      code = held ? 0 : kSlotNotFound;
    } else if (name == "scale_migrate_in_final") {
      state = held ? slotmasterpb::SlotStatus_State_READY : slotmasterpb::SlotStatus_State_DOWN;
      code = held ? 0 : kSlotNotFound;
    }
    holds_.erase(slot);
    // A stopped source no longer has the slot; a DOWN slot is served by nobody here.
    const bool gone = state == slotmasterpb::SlotStatus_State_DOWN ||
                      (scripted == answers_.end() && name == "scale_migrate_out");
    // A scripted scale_migrate_out gives the slot up only if its state is DOWN; any other state
    // but UNDEFINED is stored. UNDEFINED changes nothing, so a refused step leaves the slots as
    // they were.
    if (gone) {
      slots_.erase(slot);
    } else if (state != slotmasterpb::SlotStatus_State_UNDEFINED) {
      slots_[slot] = state;
    }
  }
  WriteReport(stream, MakeReport(0, {slot}, state, code));
}

void SlotServerSim::AnswerBalanceQuery(rpc::StreamId stream, int64_t wanted) {
  slotmasterpb::ExchangeSlotsRequest answer;
  answer.set_role(slotmasterpb::slot_server);
  slotmasterpb::ReplyBalancedSlotOut* out = answer.mutable_balanced_slot_out();
  int64_t delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    delay_ms = balance_out_delay_ms_;
    // A list set by the knob is offered as it is, whatever number was asked for.
    if (balance_out_) {
      for (int slot : *balance_out_) out->add_out_slot_sn(slot);
    } else {
      // Offers the lowest slot numbers first: with 2, 4 and 5 owned and 2 wanted, it names 2 and
      // 4. A wanted number of 0 or less offers none. The slots stay the server's own until an
      // order takes them away.
      for (auto it = slots_.begin(); it != slots_.end() && wanted > 0; ++it, --wanted) out->add_out_slot_sn(it->first);
    }
  }
  // A delayed answer waits on a thread of its own, so the stream's handler can go on to the next
  // command.
  if (delay_ms > 0) {
    WriteLater(stream, std::move(answer), delay_ms);
  } else {
    WriteReport(stream, answer);
  }
}

// Starts one thread per delayed report; they are joined in OnStop.
void SlotServerSim::WriteLater(rpc::StreamId stream, slotmasterpb::ExchangeSlotsRequest report, int64_t delay_ms) {
  std::lock_guard<std::mutex> lock(later_mu_);
  if (later_stop_) return;
  later_.emplace_back([this, stream, report = std::move(report), delay_ms] {
    {
      std::unique_lock<std::mutex> waiting(later_mu_);
      // True means the stop came before the delay was over, and the report is dropped.
      if (later_cv_.wait_for(waiting, std::chrono::milliseconds(delay_ms), [this] { return later_stop_; })) return;
    }
    WriteReport(stream, report);
  });
}

// ---- knobs of its own ----

namespace {

common::Error Invalid(const std::string& why) { return common::Error(EINVAL, why.c_str()); }

}  // namespace

// Tries this server's own knobs first, then the GC service, the region service and last the common
// knobs of SimPeer. A refused value returns before anything is stored, so the earlier setting
// stays in force.
common::Error SlotServerSim::SetKnob(const std::string& setting) {
  std::string name, value;
  const bool has_value = SplitKnobSetting(setting, &name, &value);
  if (name == "hold") {
    // "hold" with no value lifts all the holds at once.
    if (value.empty()) {
      std::lock_guard<std::mutex> lock(config_mu_);
      holds_.clear();
      return common::Error();
    }
    const size_t colon = value.find(':');
    int32_t slot = 0;
    slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
    if (colon == std::string::npos || !ParseKnobInt32(value.substr(0, colon), &slot) || slot < 0 ||
        !ParseKnobSlotState(value.substr(colon + 1), &state)) {
      return Invalid("hold takes <slot>:<state>, not '" + value + "'");
    }
    {
      std::lock_guard<std::mutex> lock(config_mu_);
      holds_[slot] = state;
    }
    // Reported at once, not at the next keep-alive. The result can be ignored: without a stream,
    // ReportHolds tells the hold when the next one opens.
    WriteReport(current_stream(), MakeReport(0, {slot}, state));
    return common::Error();
  }
  if (name == "forget") {
    int32_t slot = 0;
    if (!ParseKnobInt32(value, &slot)) return Invalid("forget takes a slot, not '" + value + "'");
    std::lock_guard<std::mutex> lock(config_mu_);
    // Writes nothing to the stream; the slot is simply absent from the next keep-alive.
    slots_.erase(slot);
    holds_.erase(slot);
    return common::Error();
  }
  if (name == "reopen" && !has_value) {
    std::lock_guard<std::mutex> lock(stream_mu_);
    // Just leaves a note for ActOnStreamKnobs, so the opening happens on the server's loop and not
    // on the thread that turns the knob.
    reopen_pending_ = true;
    return common::Error();
  }
  if (name == "stale_call_id") {
    bool on = true;
    if (has_value && value != "on" && value != "off") return Invalid("stale_call_id takes on or off");
    on = !has_value || value == "on";
    std::lock_guard<std::mutex> lock(config_mu_);
    stale_call_id_ = on;
    return common::Error();
  }
  if (name == "answer") {
    std::lock_guard<std::mutex> lock(config_mu_);
    if (value.empty()) {
      answers_.clear();
      return common::Error();
    }
    // <command>:<state>[:<code>]
    const size_t first = value.find(':');
    // For "scale_migrate_in:DOWN:5" first is 16 and second is 21, so the state text is the 4
    // characters between them and the code is what follows. Without a second colon the state runs
    // to the end and the code stays 0.
    const size_t second = first == std::string::npos ? std::string::npos : value.find(':', first + 1);
    const std::string command = value.substr(0, first);
    const std::string state_text =
        first == std::string::npos
            ? ""
            : value.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
    int32_t code = 0;
    const bool steps = command == "scale_migrate_out_prepare" || command == "scale_migrate_in" ||
                       command == "scale_migrate_out" || command == "scale_migrate_in_final" ||
                       command == "migrate_slot";
    if (!steps || !ParseKnobSlotState(state_text, &state) ||
        (second != std::string::npos && !ParseKnobInt32(value.substr(second + 1), &code))) {
      return Invalid("answer takes <step command or migrate_slot>:<state>[:<code>], not '" + value + "'");
    }
    answers_[command] = {state, code};
    return common::Error();
  }
  if (name == "drop_at") {
    std::lock_guard<std::mutex> lock(config_mu_);
    if (value.empty()) {
      drop_at_.clear();
    } else {
      // Names add up over several settings and are not checked against the known commands.
      drop_at_.insert(value);
    }
    return common::Error();
  }
  if (name == "balance_out") {
    std::vector<int> slots;
    for (size_t at = 0; at < value.size();) {
      // For "2,4" the first round ends at the comma at 1, the second at the size 3, and at becomes
      // 4, which ends the loop. An empty value skips the loop and resets the knob below.
      const size_t comma = std::min(value.find(',', at), value.size());
      int32_t slot = 0;
      if (!ParseKnobInt32(value.substr(at, comma - at), &slot) || slot < 0) {
        return Invalid("balance_out takes <slot>[,<slot>...], not '" + value + "'");
      }
      slots.push_back(slot);
      at = comma + 1;
    }
    std::lock_guard<std::mutex> lock(config_mu_);
    if (value.empty()) {
      balance_out_.reset();
    } else {
      balance_out_ = std::move(slots);
    }
    return common::Error();
  }
  if (name == "balance_out_delay") {
    uint64_t ms = 0;
    if (!ParseKnobUint(value, 60000, &ms)) {
      return Invalid("balance_out_delay takes <ms up to 60000>, not '" + value + "'");
    }
    std::lock_guard<std::mutex> lock(config_mu_);
    balance_out_delay_ms_ = static_cast<int64_t>(ms);
    return common::Error();
  }
  // Does not return: the word runs on to the region service and, unless that claims it, to
  // SimPeer, so that the common knobs are reached as well.
  if (name == "clear" && !has_value) {
    {
      std::lock_guard<std::mutex> lock(config_mu_);
      holds_.clear();
      stale_call_id_ = false;
      answers_.clear();
      drop_at_.clear();
      balance_out_.reset();
      balance_out_delay_ms_ = 0;
    }
    region_service_.Clear();
    gc_service_.Clear();
  }
  bool region_knob = false;
  // Both services take code= and delay= settings, so the method named in the setting decides, and
  // the GC service has to be asked first.
  if (SimSlotGcService::NamesMine(setting)) return gc_service_.SetKnob(setting);
  const common::Error err = region_service_.SetKnob(setting, &region_knob);
  // The region service's error counts only if it recognised the knob as its own.
  return region_knob ? err : SimPeer::SetKnob(setting);
}

// Joins the active knobs with single spaces: its own first, then the region service's, the GC
// service's and the common ones. forget and reopen act once and are not listed. An answer is
// printed with its code even when that is 0.
std::string SlotServerSim::KnobsText() const {
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    for (const auto& [slot, state] : holds_) {
      add("hold=" + std::to_string(slot) + ":" + slotmasterpb::SlotStatus_State_Name(state));
    }
    if (stale_call_id_) add("stale_call_id=on");
    for (const auto& [command, answer] : answers_) {
      add("answer=" + command + ":" + slotmasterpb::SlotStatus_State_Name(answer.first) + ":" +
          std::to_string(answer.second));
    }
    for (const std::string& command : drop_at_) add("drop_at=" + command);
    if (balance_out_) {
      std::string slots;
      for (int slot : *balance_out_) slots += (slots.empty() ? "" : ",") + std::to_string(slot);
      add("balance_out=" + slots);
    }
    if (balance_out_delay_ms_ > 0) add("balance_out_delay=" + std::to_string(balance_out_delay_ms_));
  }
  const std::string region_knobs = region_service_.KnobsText();
  if (!region_knobs.empty()) add(region_knobs);
  const std::string gc_knobs = gc_service_.KnobsText();
  if (!gc_knobs.empty()) add(gc_knobs);
  const std::string common_knobs = SimPeer::KnobsText();
  if (!common_knobs.empty()) add(common_knobs);
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
