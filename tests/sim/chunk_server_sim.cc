// A simulated chunk server; see chunk_server_sim.h.
#include "tests/sim/chunk_server_sim.h"

#include <algorithm>
#include <cstring>

#include "errno.pb.h"
#include "network/messages/chunk_io.h"
#include "network/network.h"
#include "network/utils/crc_io.h"

#include "rpc/closure.h"
#include "rpc/controller.h"

namespace quarn {
namespace tarn {
namespace sim {

namespace {

constexpr int64_t kMaxDelayMs = 60000;
constexpr int32_t kOffsetMismatch = 12101;
constexpr int32_t kNotExist = 12102;
constexpr int32_t kReadPastEnd = 12106;
constexpr int32_t kInvalidParameter = 12113;
constexpr int32_t kAlreadySealed = 12132;
constexpr uint64_t kIoFlagMetaOnly = 2;
constexpr uint32_t kReplicaShardIndex = 0xFFFFFFFFu;
// Extra bytes of a read reply under attachment=long.
constexpr size_t kLongExtra = 16;


// A read of one shard of an erasure-coded placement group (lc names a shard index, not the replica
// index of replicated reads).
bool ErasureCodedShard(const ::store::ChunkIORequest& request) {
  // A request without lc counts as replicated, so its reads past the end are refused instead of
  // being cut short.
  return request.has_lc() && request.lc().shard_idx() != kReplicaShardIndex;
}

std::string FullChunkServerAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(ChunkServerSim::kDefaultPort)
                                                : address;
}

}  // namespace

// The RPC side of the simulator. The handler records the request and decides when it is answered:
// now, later by the answerer thread, or not before a stop. Both immediate and delayed calls then
// go through Answer, which leaves the content of the reply to ChunkServerSim::Serve.
class ChunkServerSim::Service : public ::store::ChunkServerService {
 public:
  explicit Service(ChunkServerSim* sim) : sim_(sim) {}

  void DealChunkIORequest(google::protobuf::RpcController* controller, const ::store::ChunkIORequest* request,
                          ::store::ChunkIOResponse* response, google::protobuf::Closure* done) override {
    // Runs done on every return unless it was released; whoever receives the released closure
    // (dropped_ or delayed_) must run it exactly once, or the client's call stays open.
    rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const std::string attachment = cntl->request_attachment().to_string();
    Settings settings;
    {
      std::unique_lock<std::mutex> lock(sim_->mu_);
      // Recorded before any knob takes effect, so WaitForRequests also counts calls that are
      // dropped or delayed.
      sim_->requests_.push_back(Request{*request, cntl->log_id(), cntl->has_log_id(), attachment.size()});
      sim_->cv_.notify_all();
      const Script script = ScriptOf(sim_->settings_, *request);
      if (script.drop) {
        // During a stop ReleaseDropped may already have emptied dropped_, and a call parked after
        // that would not be finished by this stop, so it fails at once.
        if (sim_->stopping_) {
          cntl->SetFailed(rpc::ELOGOFF, "simulated chunk server is stopping");
          return;
        }
        sim_->dropped_.emplace_back(controller, guard.release());
        return;
      }
      // A script's delay replaces the general one. With delay=20 and delay=read:500 a read waits
      // 500 ms and a write 20 ms; a script delay of 0 falls back to the general value.
      const int64_t delay_ms = script.delay_ms > 0 ? script.delay_ms : sim_->settings_.delay_ms;
      if (delay_ms > 0 && !sim_->stopping_) {
        // Answered later by the simulator's own thread: a handler that slept here would hold one of the
        // process's RPC workers, and a few slow shards would then delay every other peer's answers.
        sim_->delayed_.push_back(Delayed{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                                         *request, attachment, cntl, response, guard.release()});
        // The answerer may be asleep until a later deadline, or without one, and has to take this
        // call into account.
        sim_->cv_.notify_all();
        return;
      }
      // Copied so that the lock can be released first: Serve takes mu_ itself.
      settings = sim_->settings_;
    }
    Answer(sim_, *request, attachment, settings, cntl, response);
  }

  // Must be called without mu_ held. It does not run done; that is left to the caller's guard or
  // to AnswerDelayed. The map version is set on refusals too.
  static void Answer(ChunkServerSim* sim, const ::store::ChunkIORequest& request, const std::string& attachment,
                     const Settings& settings, rpc::Controller* cntl, ::store::ChunkIOResponse* response) {
    std::string reply_attachment;
    sim->Serve(request, attachment, settings, response, &reply_attachment);
    response->set_cdmap_ver(settings.cdmap_ver);
    cntl->response_attachment().append(reply_attachment);
  }

 private:
  ChunkServerSim* const sim_;
};

ChunkServerSim::ChunkServerSim(const std::string& address)
    : SimPeer("chunk server", FullChunkServerAddress(address)), service_(new Service(this)) {
  AddService(service_.get());
}

// The stop has to happen while this class is still whole: the answerer thread uses its members,
// and a virtual OnStop called from the base destructor would no longer reach this class.
ChunkServerSim::~ChunkServerSim() { Stop(); }

common::Error ChunkServerSim::OnStart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reset before the thread starts; after an earlier stop the flag is still true and the new
    // thread would return immediately.
    stopping_ = false;
  }
  answerer_ = std::thread([this] { AnswerDelayed(); });
  return common::Error();
}

// The order matters: the flag first, then the wake-up, then the join, during which the answerer
// finishes all delayed calls. Dropped calls are failed last, when no new ones can be parked.
void ChunkServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (answerer_.joinable()) answerer_.join();
  ReleaseDropped();
}

// Answers each delayed call when its time comes, with the knobs of that moment; a stop answers the
// rest at once.
void ChunkServerSim::AnswerDelayed() {
  // Each pass moves the calls that are due out of delayed_ and finds the earliest deadline among
  // the rest, then either answers or sleeps. Since everything is recomputed after a wake-up,
  // spurious or unrelated notifications do no harm.
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Delayed> due;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (stopping_ || it->due <= now) {
        due.push_back(std::move(*it));
        it = delayed_.erase(it);
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    if (!due.empty()) {
      const Settings settings = settings_;
      // Serve locks mu_ again, which would deadlock here, and done may run code that calls back
      // into the simulator.
      lock.unlock();
      for (Delayed& call : due) {
        Service::Answer(this, call.request, call.attachment, settings, call.cntl, call.response);
        call.done->Run();
      }
      lock.lock();
      // Calls may have arrived or come due while the lock was released, so the list is scanned
      // again before any sleep.
      continue;
    }
    // Reached only with nothing due, and under a stop everything is due, so the thread does not
    // leave delayed calls behind.
    if (stopping_) return;
    // The maximum stands for no pending call, so only a notification can end this wait.
    if (next == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

void ChunkServerSim::ReleaseDropped() {
  std::vector<std::pair<google::protobuf::RpcController*, google::protobuf::Closure*>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock and finished outside it, so that no closure runs while mu_ is held.
    dropped.swap(dropped_);
  }
  for (auto& [controller, done] : dropped) {
    static_cast<rpc::Controller*>(controller)->SetFailed(rpc::ELOGOFF, "simulated chunk server is stopping");
    done->Run();
  }
}

namespace {

// The names have to match those in KnownOp, because scripts are looked up by them. An unlisted
// type gives an empty name, which only the "*" scripts can still match.
const char* OpName(::store::ChunkIORequestType type) {
  switch (type) {
    case ::store::READ:
      return "read";
    case ::store::SPARSE_READ:
      return "sparse_read";
    case ::store::WRITE:
      return "write";
    case ::store::SEAL:
      return "seal";
    case ::store::QUERY:
      return "query";
    case ::store::PURGE:
      return "purge";
    case ::store::ATTR:
      return "attr";
    default:
      return "";
  }
}

bool KnownOp(const std::string& op) {
  return op == "*" || op == "read" || op == "sparse_read" || op == "write" || op == "seal" || op == "query" ||
         op == "purge" || op == "attr";
}

// "<op>[@<disk>]" -> op and disk (0: every disk).
bool ParseTarget(const std::string& text, std::string* op, uint32_t* disk) {
  // "write@3" gives write and disk 3; plain "write" gives write and disk 0.
  const size_t at = text.find('@');
  *op = text.substr(0, at);
  *disk = 0;
  if (!KnownOp(*op)) return false;
  if (at == std::string::npos) return true;
  uint64_t value = 0;
  // "write@0" is refused, since 0 already stands for every disk in the script keys.
  if (!ParseKnobUint(text.substr(at + 1), UINT32_MAX, &value) || value == 0) return false;
  *disk = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// The most specific entry wins: op and disk, op alone, "*" and disk, then "*". Entries are not
// merged: with delay=read@3:50 and drop=*, a read on disk 3 is delayed and not dropped. An entry
// whose values were all turned off still hides the broader ones.
ChunkServerSim::Script ChunkServerSim::ScriptOf(const Settings& settings, const ::store::ChunkIORequest& request) {
  const std::string op = OpName(request.type());
  for (const auto& key : {std::make_pair(op, request.disk_id()), std::make_pair(op, 0u),
                          std::make_pair(std::string("*"), request.disk_id()), std::make_pair(std::string("*"), 0u)}) {
    auto it = settings.scripts.find(key);
    if (it != settings.scripts.end()) return it->second;
  }
  return Script();
}

// Sets one field of the script for a target. The caller holds mu_. The script is stored only at
// the end, so a refused value changes nothing.
common::Error ChunkServerSim::SetScriptKnob(const std::string& name, const std::string& value) {
  // Only the first colon splits: "read@2:12106:4096" gives the target "read@2" and the rest
  // "12106:4096".
  const size_t colon = value.find(':');
  const std::string target = value.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1);
  std::string op;
  uint32_t disk = 0;
  if (!ParseTarget(target, &op, &disk)) return InvalidKnob(name + " takes <op>[@<disk>] first: " + value);
  Script script;
  {
    auto it = settings_.scripts.find({op, disk});
    // Starting from the present script lets knobs for one target add up, such as a delay and a
    // short reply.
    if (it != settings_.scripts.end()) script = it->second;
  }
  if (name == "answer") {
    std::string code = rest, length;
    uint64_t data_length = 0;
    int32_t r = 0;
    if (rest.find(':') != std::string::npos) SplitKnobPair(rest, &code, &length);
    if (!ParseKnobInt32(code, &r) || (!length.empty() && !ParseKnobUint(length, UINT32_MAX, &data_length))) {
      return InvalidKnob("answer=<op>[@<disk>]:<code>[:<data_length>]: " + value);
    }
    // Code 0 turns the scripted answer off, so the request is served from the stored shards again.
    script.answer = r != 0;
    script.r = r;
    script.r_data_length = static_cast<uint32_t>(data_length);
  } else if (name == "short" || name == "drop") {
    // Nothing after the target means on: "drop=write" equals "drop=write:on".
    if (!rest.empty() && rest != "on" && rest != "off") return InvalidKnob(name + " takes on or off: " + value);
    (name == "short" ? script.short_reply : script.drop) = rest != "off";
  } else {
    uint64_t ms = 0;
    if (!ParseKnobUint(rest, kMaxDelayMs, &ms)) return InvalidKnob("delay takes milliseconds up to 60000: " + value);
    script.delay_ms = static_cast<int64_t>(ms);
  }
  settings_.scripts[{op, disk}] = script;
  return common::Error();
}

// Decides the reply in this order: the script's answer, the general r, then the stored shards. The
// first two return before the store is touched, so a write refused by a knob stores nothing. The
// settings are the caller's copy, and mu_ must not be held. Success leaves r unset.
void ChunkServerSim::Serve(const ::store::ChunkIORequest& request, const std::string& attachment,
                           const Settings& settings, ::store::ChunkIOResponse* response,
                           std::string* reply_attachment) {
  const Script script = ScriptOf(settings, request);
  if (script.answer) {
    response->set_r(script.r);
    response->set_data_length(script.r_data_length);
    return;
  }
  if (settings.r != 0) {
    response->set_r(settings.r);
    response->set_data_length(settings.r_data_length);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto key = std::make_pair(request.disk_id(), request.chunk_id());
  auto it = shards_.find(key);
  if (request.type() == ::store::WRITE) {
    // The attachment is the data followed by the meta. The sum is made in 64 bits so that two
    // large 32-bit lengths cannot wrap to a matching size.
    if (attachment.size() != static_cast<uint64_t>(request.data_length()) + request.meta_length()) {
      return response->set_r(kInvalidParameter);
    }
    if (it != shards_.end() && it->second.sealed) {
      // The refusal also tells the length the shard was sealed at.
      response->set_data_length(static_cast<uint32_t>(it->second.data.size()));
      return response->set_r(kAlreadySealed);
    }
    // A refused write leaves no shard behind.
    if (request.offset() != (it == shards_.end() ? 0 : it->second.data.size())) {
      // Shards only grow at their end: with 4096 bytes stored only offset 4096 is accepted, and a
      // new shard must start at 0. For shards written with tx this size counts the parity units,
      // not the extent.
      return response->set_r(kOffsetMismatch);
    }
    if (request.has_tx()) {
      // An extent longer than the write's data is cut to it; writes without meta keep no extent meta.
      const uint32_t extent_length = std::min(request.tx().length(), request.data_length());
      // Meta is one byte per 64 data bytes. With data_length 12288, meta_length 192 and a tx
      // length of 4096, the extent takes 4096 bytes and 64 of meta, leaving 8192 bytes of parity
      // and 128 of meta. The attachment then holds parity at 0, extent at 8192, parity meta at
      // 12288 and extent meta at 12416.
      const uint32_t extent_meta_length = std::min(extent_length >> 6, request.meta_length());
      const uint32_t parity_length = request.data_length() - extent_length;
      const uint32_t parity_meta_length = request.meta_length() - extent_meta_length;
      const uint64_t piece_offset = request.tx().chunk_offset();
      // Without parity the piece continues the present extent. One that starts before the extent
      // would make the unsigned subtraction for its position wrap, so it is refused before
      // anything changes.
      if (parity_length == 0 && it != shards_.end() && piece_offset < it->second.extent_offset) {
        return response->set_r(kInvalidParameter);
      }
      Shard& shard = shards_[key];
      shard.code = true;
      shard.data.append(attachment, 0, parity_length);
      shard.meta.append(attachment, request.data_length(), parity_meta_length);
      // New parity units replace the extent held so far, and the next extent starts at this
      // piece's chunk offset.
      if (parity_length != 0) {
        shard.extent.clear();
        shard.extent_meta.clear();
        shard.extent_offset = piece_offset;
      }
      const uint64_t at = piece_offset - shard.extent_offset;
      // Cuts the extent back where the piece overlaps it, or fills a gap with zeros. With
      // extent_offset 65536 and a piece at 69632 the extent becomes 4096 bytes long before the
      // piece is appended.
      shard.extent.resize(at, '\0');
      shard.extent.append(attachment, parity_length, extent_length);
      // A piece without meta of a chunk without meta leaves the extent without meta: padding it here
      // would hand meta back on reads of a chunk that never had any.
      if (extent_meta_length != 0 || !shard.extent_meta.empty()) {
        shard.extent_meta.resize(at >> 6, '\0');
        shard.extent_meta.append(attachment, static_cast<size_t>(request.data_length()) + parity_meta_length,
                                 extent_meta_length);
      }
      response->set_data_length(request.data_length());
      return;
    }
    Shard& shard = shards_[key];
    shard.data.append(attachment, 0, request.data_length());
    // The size check above guarantees that all that follows the data is meta.
    shard.meta.append(attachment, request.data_length(), std::string::npos);
    response->set_data_length(request.data_length());
    return;
  }
  // Answered before the lookup, so it succeeds for a chunk that has no shard.
  if (request.type() == ::store::ATTR) return;
  if (it == shards_.end()) return response->set_r(kNotExist);
  Shard& shard = it->second;
  switch (request.type()) {
    case ::store::READ: {
      const bool meta_only = (request.io_flag() & kIoFlagMetaOnly) != 0;
      const uint64_t offset = request.offset();
      const uint64_t end = offset + request.data_length();
      // Meta can be shorter than the data suggests, or absent; without the limit substr would
      // throw.
      const size_t meta_from = std::min<size_t>(offset >> 6, shard.meta.size());
      std::string data;
      std::string meta;
      uint32_t ex_length = request.data_length();
      // A read past the parity units gets the rest of them and the whole extent, however much was
      // asked for. With 8192 bytes of parity and a 4096-byte extent, a read of 8192 at 4096
      // returns 4096 of each and ex_length 4096. An offset right at the end of the parity returns
      // the extent alone.
      if (shard.code && end > shard.data.size()) {
        if (offset > shard.data.size()) return response->set_r(kReadPastEnd);
        data = shard.data.substr(offset) + shard.extent;
        meta = shard.meta.substr(meta_from) + shard.extent_meta;
        ex_length = static_cast<uint32_t>(shard.extent.size());
      } else if (end > shard.data.size()) {
        // An erasure-coded data shard holds the chunk's bytes as far as they reach: the reply ends there.
        if (!ErasureCodedShard(request)) return response->set_r(kReadPastEnd);
        // With 6000 bytes stored, a read of 4096 at 4096 returns 1904 bytes and ex_length 1904. An
        // offset beyond the end gives empty data, not an error.
        data = shard.data.substr(std::min<size_t>(offset, shard.data.size()));
        meta = shard.meta.substr(meta_from, request.meta_length());
        ex_length = static_cast<uint32_t>(data.size());
      } else {
        data = shard.data.substr(offset, request.data_length());
        meta = shard.meta.substr(meta_from, request.meta_length());
        if (shard.code) ex_length = 0;  // parity units only
      }
      if (request.meta_length() == 0) meta.clear();
      // Cleared after ex_length was worked out, so a meta-only reply still reports it.
      if (meta_only) data.clear();
      // Halves data and meta before their lengths are set, so the reply is short but agrees with
      // itself. The attachment knob below acts after that and breaks the agreement: for 4096 + 64
      // bytes, "short" sends 2080 bytes while the lengths still say 4096 and 64.
      if (script.short_reply) {
        data.resize(data.size() / 2);
        meta.resize(meta.size() / 2);
      }
      *reply_attachment = data + meta;
      response->set_data_length(static_cast<uint32_t>(data.size()));
      response->set_meta_length(static_cast<uint32_t>(meta.size()));
      response->set_ex_length(ex_length);
      if (settings.attachment == "short") {
        reply_attachment->resize(reply_attachment->size() / 2);
      } else if (settings.attachment == "long") {
        reply_attachment->append(kLongExtra, 'x');
      }
      return;
    }
    case ::store::SPARSE_READ: {
      std::string meta;
      uint32_t ex_length = 0;
      // Data goes straight into the attachment and meta is collected aside, so that the reply ends
      // up as all the data followed by all the meta.
      for (const ::store::ReadSegment& segment : request.read_segs()) {
        const uint64_t offset = segment.offset();
        const uint64_t end = offset + segment.length();
        const size_t meta_from = std::min<size_t>(offset >> 6, shard.meta.size());
        if (end <= shard.data.size()) {
          reply_attachment->append(shard.data, offset, segment.length());
          // Segments carry no meta length, so it follows from the data length: 4096 bytes bring 64
          // of meta.
          meta.append(shard.meta, meta_from, segment.length() >> 6);
          continue;
        }
        if (shard.code && offset <= shard.data.size()) {
          // The run that reaches past the parity units: they, then the whole extent.
          reply_attachment->append(shard.data, offset, std::string::npos);
          reply_attachment->append(shard.extent);
          meta.append(shard.meta, meta_from, std::string::npos);
          meta.append(shard.extent_meta);
          ex_length = static_cast<uint32_t>(shard.extent.size());
          // The extent ends the reply; later segments are not looked at.
          break;
        }
        if (!shard.code && ErasureCodedShard(request)) {
          reply_attachment->append(shard.data, std::min<size_t>(offset, shard.data.size()), std::string::npos);
          meta.append(shard.meta, meta_from, segment.length() >> 6);
          break;
        }
        // Data of earlier segments must not go out with a refusal.
        reply_attachment->clear();
        return response->set_r(kReadPastEnd);
      }
      const bool meta_only = (request.io_flag() & kIoFlagMetaOnly) != 0;
      if (meta_only) reply_attachment->clear();
      if (script.short_reply) {
        reply_attachment->resize(reply_attachment->size() / 2);
        meta.resize(meta.size() / 2);
      }
      // Has to be read before the meta is appended, while the attachment still holds data only.
      response->set_data_length(static_cast<uint32_t>(reply_attachment->size()));
      response->set_meta_length(static_cast<uint32_t>(meta.size()));
      response->set_ex_length(ex_length);
      reply_attachment->append(meta);
      return;
    }
    case ::store::SEAL:
      if (shard.sealed) {
        response->set_data_length(static_cast<uint32_t>(shard.data.size()));
        return response->set_r(kAlreadySealed);
      }
      // A nonzero length cuts the shard to it but does not extend it: sealing 8192 bytes at 4096
      // leaves 4096, at 16384 leaves 8192. Zero seals at the present length.
      if (request.data_length() != 0) shard.data.resize(std::min<size_t>(shard.data.size(), request.data_length()));
      shard.sealed = true;
      response->set_data_length(static_cast<uint32_t>(shard.data.size()));
      return;
    case ::store::QUERY:
      response->set_is_sealed(shard.sealed);
      // With query_lc=off the reply carries no lc at all, rather than a zero size.
      if (settings.query_lc) response->mutable_lc()->set_chunk_size(static_cast<uint32_t>(shard.data.size()));
      return;
    case ::store::PURGE:
      // The seal goes with the shard, so the chunk can be written again from offset 0.
      shards_.erase(it);
      return;
    default:
      return response->set_r(kInvalidParameter);
  }
}

// The handler keeps a plain pointer to this simulator, which must outlive it.
network::testing::PeerHandler ChunkServerSim::RdmaPeer() {
  return [this](const network::testing::FakeMessage& message) { return ServeRdma(message); };
}

// Translates an RDMA message into the request form of the RPC side, so that both share Serve and
// the same shards. An empty result means no reply, as for messages of another size, magic or type.
// Scripted answers and short replies apply here; drop and delay are handled only on the RPC side.
std::vector<network::testing::Segments> ChunkServerSim::ServeRdma(const network::testing::FakeMessage& message) {
  if (message.segments.empty() || message.segments[0].size() != sizeof(network::ChunkIORequestMsg)) return {};
  network::ChunkIORequestMsg msg;
  std::memcpy(&msg, message.segments[0].data(), sizeof(msg));
  if (msg.header.magic != network::kMessageMagic || msg.header.type != network::kChunkIORequestType ||
      (msg.io_type_ != network::kChunkIOAppend && msg.io_type_ != network::kChunkIORead)) {
    return {};
  }
  std::string attachment;
  // Joined into the data-then-meta layout that Serve expects, however the sender split it.
  for (size_t i = 1; i < message.segments.size(); ++i) attachment += message.segments[i];

  ::store::ChunkIORequest request;
  request.set_type(msg.io_type_ == network::kChunkIOAppend ? ::store::WRITE : ::store::READ);
  request.set_chunk_id(msg.chunk_id_);
  request.set_disk_id(msg.disk_id_);
  request.set_offset(msg.offset_);
  request.set_data_length(msg.data_length_);
  request.set_meta_length(msg.meta_length_);
  request.set_shard_ver(msg.shard_ver_);
  request.set_io_flag(msg.io_flag_);
  request.set_is_decode_in_ec(msg.decode_in_ec_ != 0);
  // Serve tests whether lc and tx are present, so they are set only when flagged; touching them
  // otherwise would turn a plain write into an extent write.
  if (msg.has_lc_ != 0) {
    request.mutable_lc()->set_chunk_size(msg.lc_chunk_size_);
    request.mutable_lc()->set_shard_idx(msg.lc_shard_idx_);
  }
  if (msg.has_tx_ != 0) {
    request.mutable_tx()->set_chunk_offset(msg.tx_chunk_offset_);
    request.mutable_tx()->set_length(msg.tx_length_);
  }
  Settings settings;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Request record{request, 0, false, attachment.size()};
    // The message has no log id, hence the 0 and false above; this flag tells such records from
    // RPC ones.
    record.rdma = true;
    requests_.push_back(record);
    cv_.notify_all();
    settings = settings_;
  }
  // Checked after recording, so a test can wait for a request that gets no reply.
  if (settings.rdma == "silent") return {};
  ::store::ChunkIOResponse response;
  std::string reply_attachment;
  Serve(request, attachment, settings, &response, &reply_attachment);

  // The reply repeats the request's sequence number, by which the sender can match the two.
  network::ChunkIOReply reply = network::MakeChunkIOReply(msg.header.seq);
  reply.header.data_len = static_cast<uint32_t>(reply_attachment.size());
  reply.ret_ = response.r();
  reply.data_length_ = response.data_length();
  reply.meta_length_ = response.meta_length();
  reply.cdmap_ver_ = settings.cdmap_ver;
  reply.ex_length_ = response.ex_length();
  network::testing::Segments segments;
  segments.emplace_back(reinterpret_cast<const char*>(&reply), sizeof(reply));
  if (!reply_attachment.empty()) segments.push_back(reply_attachment);
  std::vector<iovec> iov;
  // The vectors point into the segments' own buffers, so they are built only once both segments
  // are in place; another push_back could move the strings. The header fields are final by now as
  // well, as the checksum needs.
  for (std::string& segment : segments) iov.push_back(iovec{&segment[0], segment.size()});
  network::CalcCrc32Io(network::g_net_option.crc_info,
                       BufVectorT{iov.data(), static_cast<int32_t>(iov.size())});
  if (settings.rdma == "bad_crc") {
    network::Message* header = reinterpret_cast<network::Message*>(&segments[0][0]);
    // XOR with a nonzero constant changes the checksum whatever its value was.
    header->data_crc ^= 0x5A5A5A5Au;
    // The head CRC covers the bytes from version on, not data_crc: it stays valid.
  }
  return {segments};
}

// Sets the content without the append and seal checks of a write. The shard is unsealed
// afterwards, so writes can continue at data.size().
void ChunkServerSim::Put(uint32_t disk_id, uint64_t chunk_id, const std::string& data, const std::string& meta) {
  std::lock_guard<std::mutex> lock(mu_);
  Shard& shard = shards_[std::make_pair(disk_id, chunk_id)];
  shard.data = data;
  shard.meta = meta;
  shard.sealed = false;
}

// Returns the stored data followed by the extent, if there is one. On false the output is left as
// it was.
bool ChunkServerSim::Get(uint32_t disk_id, uint64_t chunk_id, std::string* data) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = shards_.find(std::make_pair(disk_id, chunk_id));
  if (it == shards_.end()) return false;
  *data = it->second.data + it->second.extent;
  return true;
}

std::vector<ChunkServerSim::Request> ChunkServerSim::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The count is the total recorded so far, not the number of new requests, so it returns at once if
// enough have already come. False means the timeout passed first.
bool ChunkServerSim::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Knobs of this server return from their branch; other names go on to SimPeer. The lock is held
// throughout, as SetScriptKnob needs.
common::Error ChunkServerSim::SetKnob(const std::string& setting) {
  std::string name, value;
  SplitKnobSetting(setting, &name, &value);
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "clear") {
    // Resets the settings only, not shards or recorded requests, and goes on to SimPeer so that
    // the common knobs are cleared too.
    settings_ = Settings();
  } else if (name == "r") {
    std::string code = value, length;
    uint64_t data_length = 0;
    int32_t r = 0;
    if (value.find(':') != std::string::npos) SplitKnobPair(value, &code, &length);
    if (!ParseKnobInt32(code, &r) || (!length.empty() && !ParseKnobUint(length, UINT32_MAX, &data_length))) {
      return InvalidKnob("r=<code>[:<data_length>] takes an int32 code and a uint32 length: " + value);
    }
    settings_.r = r;
    settings_.r_data_length = static_cast<uint32_t>(data_length);
    return common::Error();
  } else if (name == "answer" || name == "short" || name == "drop" ||
             (name == "delay" && value.find_first_not_of("0123456789") != std::string::npos)) {
    // A delay made of digits alone is the general one; anything else must name an op. "delay=-1"
    // therefore lands here and is refused as an unknown op.
    return SetScriptKnob(name, value);
  } else if (name == "delay") {
    uint64_t ms = 0;
    if (!ParseKnobUint(value, kMaxDelayMs, &ms)) return InvalidKnob("delay takes milliseconds up to 60000: " + value);
    settings_.delay_ms = static_cast<int64_t>(ms);
    return common::Error();
  } else if (name == "attachment") {
    if (value != "short" && value != "long" && value != "exact") {
      return InvalidKnob("attachment takes short, long or exact: " + value);
    }
    settings_.attachment = value;
    return common::Error();
  } else if (name == "query_lc") {
    if (value != "on" && value != "off") return InvalidKnob("query_lc takes on or off: " + value);
    settings_.query_lc = value == "on";
    return common::Error();
  } else if (name == "rdma") {
    if (value != "silent" && value != "bad_crc" && value != "normal") {
      return InvalidKnob("rdma takes silent, bad_crc or normal: " + value);
    }
    settings_.rdma = value;
    return common::Error();
  } else if (name == "cdmap_ver") {
    uint64_t version = 0;
    if (!ParseKnobUint(value, UINT64_MAX, &version)) return InvalidKnob("cdmap_ver takes a uint64: " + value);
    settings_.cdmap_ver = version;
    return common::Error();
  }
  return SimPeer::SetKnob(setting);
}

// Shows only what differs from the defaults, in the form SetKnob accepts, so the text can be used
// to set the same knobs again. After "r=12101" it shows "r=12101:0".
std::string ChunkServerSim::KnobsText() const {
  Settings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = settings_;
  }
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  if (s.attachment != "exact") add("attachment=" + s.attachment);
  if (s.cdmap_ver != 1) add("cdmap_ver=" + std::to_string(s.cdmap_ver));
  if (s.delay_ms > 0) add("delay=" + std::to_string(s.delay_ms));
  if (!s.query_lc) add("query_lc=off");
  if (s.rdma != "normal") add("rdma=" + s.rdma);
  if (s.r != 0) add("r=" + std::to_string(s.r) + ":" + std::to_string(s.r_data_length));
  for (const auto& [key, script] : s.scripts) {
    // Disk 0 is shown as the op alone, since ParseTarget refuses "@0".
    const std::string target = key.first + (key.second != 0 ? "@" + std::to_string(key.second) : "");
    if (script.answer) add("answer=" + target + ":" + std::to_string(script.r) + ":" + std::to_string(script.r_data_length));
    if (script.short_reply) add("short=" + target);
    if (script.delay_ms > 0) add("delay=" + target + ":" + std::to_string(script.delay_ms));
    if (script.drop) add("drop=" + target);
  }
  // Asked for after mu_ was released; the common knobs come last.
  const std::string common_knobs = SimPeer::KnobsText();
  if (!common_knobs.empty()) add(common_knobs);
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
