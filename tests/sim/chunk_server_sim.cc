// A simulated chunk server; see chunk_server_sim.h.
#include "tests/sim/chunk_server_sim.h"

#include <algorithm>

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
// Extra bytes of a read reply under attachment=long.
constexpr size_t kLongExtra = 16;


std::string FullChunkServerAddress(const std::string& address) {
  return address.find(':') == std::string::npos ? address + ":" + std::to_string(ChunkServerSim::kDefaultPort)
                                                : address;
}

}  // namespace

class ChunkServerSim::Service : public ::store::ChunkServerService {
 public:
  explicit Service(ChunkServerSim* sim) : sim_(sim) {}

  void DealChunkIORequest(google::protobuf::RpcController* controller, const ::store::ChunkIORequest* request,
                          ::store::ChunkIOResponse* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const std::string attachment = cntl->request_attachment().to_string();
    Settings settings;
    {
      std::unique_lock<std::mutex> lock(sim_->mu_);
      sim_->requests_.push_back(Request{*request, cntl->log_id(), cntl->has_log_id(), attachment.size()});
      sim_->cv_.notify_all();
      if (sim_->settings_.delay_ms > 0) {
        sim_->cv_.wait_for(lock, std::chrono::milliseconds(sim_->settings_.delay_ms),
                           [this] { return sim_->stopping_; });
      }
      settings = sim_->settings_;
    }
    std::string reply_attachment;
    sim_->Serve(*request, attachment, settings, response, &reply_attachment);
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

ChunkServerSim::~ChunkServerSim() { Stop(); }

common::Error ChunkServerSim::OnStart() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
  return common::Error();
}

void ChunkServerSim::OnStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void ChunkServerSim::Serve(const ::store::ChunkIORequest& request, const std::string& attachment,
                           const Settings& settings, ::store::ChunkIOResponse* response,
                           std::string* reply_attachment) {
  if (settings.r != 0) {
    response->set_r(settings.r);
    response->set_data_length(settings.r_data_length);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto key = std::make_pair(request.disk_id(), request.chunk_id());
  auto it = shards_.find(key);
  if (request.type() == ::store::WRITE) {
    if (attachment.size() != static_cast<uint64_t>(request.data_length()) + request.meta_length()) {
      return response->set_r(kInvalidParameter);
    }
    if (it != shards_.end() && it->second.sealed) {
      response->set_data_length(static_cast<uint32_t>(it->second.data.size()));
      return response->set_r(kAlreadySealed);
    }
    // A refused write leaves no shard behind.
    if (request.offset() != (it == shards_.end() ? 0 : it->second.data.size())) {
      return response->set_r(kOffsetMismatch);
    }
    Shard& shard = shards_[key];
    shard.data.append(attachment, 0, request.data_length());
    shard.meta.append(attachment, request.data_length(), std::string::npos);
    response->set_data_length(request.data_length());
    return;
  }
  if (request.type() == ::store::ATTR) return;
  if (it == shards_.end()) return response->set_r(kNotExist);
  Shard& shard = it->second;
  switch (request.type()) {
    case ::store::READ: {
      if (static_cast<uint64_t>(request.offset()) + request.data_length() > shard.data.size()) {
        return response->set_r(kReadPastEnd);
      }
      const std::string meta = shard.meta.substr(0, request.meta_length());
      *reply_attachment = shard.data.substr(request.offset(), request.data_length()) + meta;
      response->set_data_length(request.data_length());
      response->set_meta_length(static_cast<uint32_t>(meta.size()));
      response->set_ex_length(request.data_length());
      if (settings.attachment == "short") {
        reply_attachment->resize(reply_attachment->size() / 2);
      } else if (settings.attachment == "long") {
        reply_attachment->append(kLongExtra, 'x');
      }
      return;
    }
    case ::store::SPARSE_READ: {
      for (const ::store::ReadSegment& segment : request.read_segs()) {
        if (static_cast<uint64_t>(segment.offset()) + segment.length() > shard.data.size()) {
          reply_attachment->clear();
          return response->set_r(kReadPastEnd);
        }
        reply_attachment->append(shard.data, segment.offset(), segment.length());
      }
      response->set_data_length(static_cast<uint32_t>(reply_attachment->size()));
      return;
    }
    case ::store::SEAL:
      if (shard.sealed) {
        response->set_data_length(static_cast<uint32_t>(shard.data.size()));
        return response->set_r(kAlreadySealed);
      }
      if (request.data_length() != 0) shard.data.resize(std::min<size_t>(shard.data.size(), request.data_length()));
      shard.sealed = true;
      response->set_data_length(static_cast<uint32_t>(shard.data.size()));
      return;
    case ::store::QUERY:
      response->set_is_sealed(shard.sealed);
      if (settings.query_lc) response->mutable_lc()->set_chunk_size(static_cast<uint32_t>(shard.data.size()));
      return;
    case ::store::PURGE:
      shards_.erase(it);
      return;
    default:
      return response->set_r(kInvalidParameter);
  }
}

void ChunkServerSim::Put(uint32_t disk_id, uint64_t chunk_id, const std::string& data, const std::string& meta) {
  std::lock_guard<std::mutex> lock(mu_);
  Shard& shard = shards_[std::make_pair(disk_id, chunk_id)];
  shard.data = data;
  shard.meta = meta;
  shard.sealed = false;
}

bool ChunkServerSim::Get(uint32_t disk_id, uint64_t chunk_id, std::string* data) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = shards_.find(std::make_pair(disk_id, chunk_id));
  if (it == shards_.end()) return false;
  *data = it->second.data;
  return true;
}

std::vector<ChunkServerSim::Request> ChunkServerSim::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool ChunkServerSim::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

common::Error ChunkServerSim::SetKnob(const std::string& setting) {
  const size_t eq = setting.find('=');
  const std::string name = setting.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "clear") {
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
  } else if (name == "cdmap_ver") {
    uint64_t version = 0;
    if (!ParseKnobUint(value, UINT64_MAX, &version)) return InvalidKnob("cdmap_ver takes a uint64: " + value);
    settings_.cdmap_ver = version;
    return common::Error();
  }
  return SimPeer::SetKnob(setting);
}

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
  if (s.r != 0) add("r=" + std::to_string(s.r) + ":" + std::to_string(s.r_data_length));
  const std::string common_knobs = SimPeer::KnobsText();
  if (!common_knobs.empty()) add(common_knobs);
  return text;
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
