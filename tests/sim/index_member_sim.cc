// A simulated index server as the master sees it; see index_member_sim.h.
#include "tests/sim/index_member_sim.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kv/tessaron/proto/master_reply.h"
#include "rpc/closure.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace sim {

// Answers shard status queries from the same slot table that the knob hold and the master's
// migrate orders fill and that keep-alives report.
class IndexMemberSim::Discovery : public indexserverpb::ShardDiscoveryService {
 public:
  explicit Discovery(IndexMemberSim* sim) : sim_(sim) {}
  void GetShardStatus(google::protobuf::RpcController*, const indexserverpb::ShardStatusRequest* request,
                      indexserverpb::ShardStatusResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    // Declared after the closure guard, so it is released first: the reply is sent without
    // state_mu_ held.
    std::lock_guard<std::mutex> lock(sim_->state_mu_);
    sim_->shard_requests_.push_back(*request);
    response->mutable_header()->mutable_err()->set_code(sim_->shard_status_code_);
    // A scripted error sends the header alone. The request has been recorded by then, so tests see
    // it either way.
    if (sim_->shard_status_code_ != 0) return;
    for (int32_t shard : request->shard_id()) {
      auto held = sim_->slots_.find(shard);
      // A shard that is not held, or that the knob omit names, is missing from the reply instead
      // of being listed with some status.
      if (held == sim_->slots_.end() || sim_->omitted_.count(shard) != 0) continue;
      indexserverpb::ShardStatus* status = response->add_shard_status();
      status->set_shard_id(shard);
      // The slot state is carried over by its number, and numbers above STOPPED are cut to STOPPED
      // because the cast itself checks nothing.
      status->set_status(static_cast<indexserverpb::ShardStatus_Status>(
          std::min<int>(held->second, indexserverpb::ShardStatus_Status_STOPPED)));
    }
  }

 private:
  IndexMemberSim* const sim_;
};

// Receives what the master sends on one stream, where each message is a serialized
// ExchangeSlotsResponse. The sim owns the handler through streams_ and must outlive it, as the
// handler calls back into it.
class IndexMemberSim::Stream : public rpc::StreamInputHandler {
 public:
  explicit Stream(IndexMemberSim* sim) : sim_(sim) {}
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      slotmasterpb::ExchangeSlotsResponse command;
      if (!command.ParseFromString(messages[i]->to_string())) {
        // A message that does not parse is kept as a record of its own and the loop goes on, so
        // the rest of the batch is still handled.
        Received received;
        received.kind = Received::Kind::kStreamMessage;
        received.method = "undecodable";
        sim_->Record(std::move(received));
        continue;
      }
      sim_->HandleCommand(command);
    }
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  // Frees this handler: the last thing it does.
  void on_closed(rpc::StreamId id) override { sim_->StreamClosed(id); }

 private:
  IndexMemberSim* const sim_;
};

std::string IndexMemberSim::FullAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(kDefaultPort) : address;
}

IndexMemberSim::IndexMemberSim(const std::string& address, std::vector<std::string> masters, Options options)
    : JoiningPeer("index server", FullAddress(address), std::move(masters), options.call_timeout_ms, options.join,
                  options.clock),
      options_(options),
      discovery_(std::make_unique<Discovery>(this)) {
  AddService(discovery_.get());
}

// Stops while the stream members still exist: OnStop uses them, and the handlers hold a pointer to
// this object.
IndexMemberSim::~IndexMemberSim() { Stop(); }

std::map<int, slotmasterpb::SlotStatus_State> IndexMemberSim::slots() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return slots_;
}

bool IndexMemberSim::stream_open() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return current_ != rpc::INVALID_STREAM_ID && streams_.count(current_) != 0;
}

std::vector<slotmasterpb::ExchangeSlotsResponse> IndexMemberSim::stream_commands() const {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return commands_;
}

std::vector<indexserverpb::ShardStatusRequest> IndexMemberSim::shard_status_requests() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return shard_requests_;
}

void IndexMemberSim::OnStop() {
  JoiningPeer::OnStop();
  std::unique_lock<std::mutex> lock(stream_mu_);
  // Closes every stream still in the map, including one that OpenStream has replaced but whose
  // on_closed has not come yet.
  for (const auto& entry : streams_) rpc::StreamClose(entry.first);
  // The wait gives up stream_mu_, which StreamClosed needs to remove its entry. After 10 seconds
  // it goes on even if a stream is left.
  stream_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return streams_.empty(); });
  current_ = rpc::INVALID_STREAM_ID;
}

int32_t IndexMemberSim::CallRegister(slotmasterpb::RegisterResponse* response) {
  slotmasterpb::RegisterRequest request;
  return CallAs(&slotmasterpb::RegisterService_Stub::Register, slotmasterpb::index_server, "Register", &request, response);
}

int32_t IndexMemberSim::CallKeepAlive(slotmasterpb::KeepAliveResponse* response) {
  slotmasterpb::KeepAliveRequest request;
  {
    // The lock covers only the copying, so orders and status queries can be handled while the call
    // is under way.
    std::lock_guard<std::mutex> lock(state_mu_);
    for (const auto& [slot, state] : slots_) {
      slotmasterpb::SlotStatus* status = request.add_server_slot_status();
      status->set_slot_sn(slot);
      status->set_state(state);
    }
  }
  return CallAs(&slotmasterpb::RegisterService_Stub::KeepAlive, slotmasterpb::index_server, "KeepAlive", &request, response);
}

int32_t IndexMemberSim::CallUnregister(slotmasterpb::UnregisterResponse* response) {
  slotmasterpb::UnregisterRequest request;
  return CallAs(&slotmasterpb::RegisterService_Stub::Unregister, slotmasterpb::index_server, "Unregister", &request, response);
}

int32_t IndexMemberSim::Unregister(slotmasterpb::UnregisterResponse* response) {
  Leave();
  registered_.store(false);
  return CallUnregister(response);
}

// Asks the leader for a stream and makes it the current one only if the RPC, the reply header and
// the stream creation all succeeded; otherwise the previous stream stays in use. The result is the
// RPC code alone, so 0 can also mean that the leader refused in the header.
int32_t IndexMemberSim::OpenStream(slotmasterpb::ExchangeSlotsResponse* response) {
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(slotmasterpb::index_server);
  *request.add_slot_status()->mutable_host() = ClaimedHost();
  rpc::StreamId opened = rpc::INVALID_STREAM_ID;
  int32_t rpc_code = 0;
  finder().CallLeader(&slotmasterpb::RegisterService_Stub::ExchangeSlots, request, response, &rpc_code,
                      [this, &opened](rpc::Controller* cntl) {
                        auto handler = std::make_unique<Stream>(this);
                        rpc::StreamOptions options;
                        options.handler = handler.get();
                        // Held over both creation and insertion, so an on_closed that arrives at
                        // once waits until its handler is in the map.
                        std::lock_guard<std::mutex> lock(stream_mu_);
                        if (rpc::StreamCreate(&opened, *cntl, &options) != 0) return;
                        streams_.emplace(opened, std::move(handler));
                      });
  RecordReply("ExchangeSlots", rpc_code, response);
  if (rpc_code != 0 || response->header().err().code() != 0 || opened == rpc::INVALID_STREAM_ID) return rpc_code;
  rpc::StreamId old = rpc::INVALID_STREAM_ID;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    old = current_;
    current_ = opened;
  }
  // Closed only after current_ points to the new stream, so StreamClosed for the old one finds
  // another id there and leaves it alone.
  if (old != rpc::INVALID_STREAM_ID) rpc::StreamClose(old);
  return rpc_code;
}

// Called from the handler's own on_closed. The handler is moved out of the map and destroyed when
// this method returns, outside the lock, so on_closed must not touch its object afterwards. The
// notification wakes OnStop, which waits for the map to become empty.
void IndexMemberSim::StreamClosed(rpc::StreamId stream) {
  std::unique_ptr<Stream> handler;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    auto it = streams_.find(stream);
    if (it != streams_.end()) {
      handler = std::move(it->second);
      streams_.erase(it);
    }
    if (current_ == stream) current_ = rpc::INVALID_STREAM_ID;
  }
  stream_cv_.notify_all();
}

// Only sends the report: slots_ is not changed, so keep-alives go on listing the slot in its
// former state.
int IndexMemberSim::ReportDown(int slot) {
  slotmasterpb::ExchangeSlotsRequest report;
  report.set_role(slotmasterpb::index_server);
  slotmasterpb::SlotStatus* status = report.add_slot_status();
  status->set_slot_sn(slot);
  status->set_state(slotmasterpb::SlotStatus_State_DOWN);
  *status->mutable_host() = ClaimedHost();
  return WriteRaw(report.SerializeAsString());
}

// Sends the bytes unchecked, which lets a test write messages the master cannot parse. Returns
// EINVAL without a current stream, else the result of the write.
int IndexMemberSim::WriteRaw(const std::string& bytes) {
  rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    stream = current_;
  }
  if (stream == rpc::INVALID_STREAM_ID) return EINVAL;
  rpc::IOBuf buf;
  buf.append(bytes);
  return rpc::StreamWrite(stream, buf);
}

// Each command is recorded before it is decided whether to follow it, so tests also see those that
// are ignored.
void IndexMemberSim::HandleCommand(const slotmasterpb::ExchangeSlotsResponse& command) {
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    commands_.push_back(command);
  }
  const std::string name = RecordStreamMessage(command);
  if (knobs().Silent(name) || !command.has_migrate_slot()) return;
  const slotmasterpb::MigrateSlot& order = command.migrate_slot();
  // An order follows the host this peer claims, not the address it listens on, so the claim_host
  // knob also changes which orders it obeys.
  if (kv::proto::HostToText(order.to_server()) != kv::proto::HostToText(ClaimedHost())) return;
  std::lock_guard<std::mutex> lock(state_mu_);
  // Takes the slots over at once, with no state in between, and overwrites a state set by hold.
  // The master learns of it from the next keep-alive.
  for (int32_t slot : order.slot_sn()) slots_[slot] = slotmasterpb::SlotStatus_State_READY;
}

// Registers until accepted, opens the stream, then keeps alive until Pause reports the end. A TTL
// of 0 in an accepted keep-alive leads back to registering, without a pause.
void IndexMemberSim::Run() {
  // Paced by the leader's answers unless a fixed period is set; until a TTL is known, the register pause.
  std::chrono::milliseconds keepalive_pause =
      options_.keepalive_period.count() > 0 ? options_.keepalive_period : options_.register_pause;
  while (true) {
    if (!registered_.load()) {
      slotmasterpb::RegisterResponse response;
      if (CallRegister(&response) == 0 && response.header().err().code() == 0) {
        registered_.store(true);
        slotmasterpb::ExchangeSlotsResponse opened;
        // The outcome is not looked at: keep-alives go on without a stream, and this loop tries
        // again only after another registration.
        OpenStream(&opened);
        continue;
      }
      if (!Pause(options_.register_pause)) return;
      continue;
    }
    if (!knobs().pause_keepalive()) {
      slotmasterpb::KeepAliveResponse response;
      if (CallKeepAlive(&response) == 0 && response.header().err().code() == 0) {
        if (response.ttl_ms() == 0) {
          // Not (or no longer) known to the leader: join again.
          registered_.store(false);
          continue;
        }
        if (options_.keepalive_period.count() == 0) {
          // A third of the TTL leaves room for a lost keep-alive: 9000 ms gives one every 3000 ms.
          // A TTL of 2 would give 0, so the pause is at least 1 ms to keep the loop from spinning.
          // After a failed call the last pause stays.
          keepalive_pause = std::chrono::milliseconds(std::max<int64_t>(response.ttl_ms() / 3, 1));
        }
      }
    }
    if (!Pause(keepalive_pause)) return;
  }
}

common::Error IndexMemberSim::SetKnob(const std::string& setting) {
  std::string name, value;
  const bool has_value = SplitKnobSetting(setting, &name, &value);
  if (name == "hold" && has_value) {
    std::lock_guard<std::mutex> lock(state_mu_);
    // "hold=" with nothing after it drops all slots, also those gained through migrate orders;
    // "hold" without a value is passed on to the common knobs.
    if (value.empty()) {
      slots_.clear();
      return common::Error();
    }
    const size_t colon = value.find(':');
    int32_t slot = 0;
    slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
    // Both halves are parsed before the table is touched, so a bad setting changes nothing.
    if (colon == std::string::npos || !ParseKnobInt32(value.substr(0, colon), &slot) ||
        !ParseKnobSlotState(value.substr(colon + 1), &state)) {
      return InvalidKnob("hold takes <slot>:<state>, not '" + value + "'");
    }
    slots_[slot] = state;
    return common::Error();
  }
  // An omitted slot stays in slots_ and in the keep-alives; only GetShardStatus leaves it out, so
  // the two views of this peer differ.
  if (name == "omit" && has_value) {
    std::lock_guard<std::mutex> lock(state_mu_);
    if (value.empty()) {
      omitted_.clear();
      return common::Error();
    }
    int32_t slot = 0;
    if (!ParseKnobInt32(value, &slot)) return InvalidKnob("omit takes a slot, not '" + value + "'");
    omitted_.insert(slot);
    return common::Error();
  }
  if (name == "code" && has_value) {
    std::string method, number;
    int32_t code = 0;
    // GetShardStatus is the only method with a scripted code here; code 0 brings back the normal
    // answer.
    if (!SplitKnobPair(value, &method, &number) || method != "GetShardStatus" || !ParseKnobInt32(number, &code)) {
      return InvalidKnob("code takes GetShardStatus:<int32>, not '" + value + "'");
    }
    std::lock_guard<std::mutex> lock(state_mu_);
    shard_status_code_ = code;
    return common::Error();
  }
  // An action rather than a setting: it sends one report and leaves nothing for KnobsText to show.
  if (name == "down" && has_value) {
    int32_t slot = 0;
    if (!ParseKnobInt32(value, &slot)) return InvalidKnob("down takes a slot, not '" + value + "'");
    const int written = ReportDown(slot);
    return written == 0 ? common::Error() : InvalidKnob("no open stream to report slot " + value + " DOWN on");
  }
  return SimPeer::SetKnob(setting);
}

std::string IndexMemberSim::KnobsText() const {
  std::string text = SimPeer::KnobsText();
  std::lock_guard<std::mutex> lock(state_mu_);
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  // Lists the whole slot table, so slots taken over by a migrate order appear as hold= although no
  // knob set them.
  for (const auto& [slot, state] : slots_) add("hold=" + std::to_string(slot) + ":" + slotmasterpb::SlotStatus_State_Name(state));
  for (int slot : omitted_) add("omit=" + std::to_string(slot));
  if (shard_status_code_ != 0) add("code=GetShardStatus:" + std::to_string(shard_status_code_));
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
