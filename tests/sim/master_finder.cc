// How simulated peers find the leading master; see master_finder.h.
#include "tests/sim/master_finder.h"

#include <utility>

#include "kv/tessaron/proto/master_reply.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace sim {

// Finds the leading master and keeps one channel per address. LeaderChannel uses the remembered
// leader and asks the masters through FindLeader only when there is none; Follow replaces or
// clears that memory on a not-leader reply, and Forget clears it. mu_ guards leader_ and channels_
// and is not held during a query.
MasterFinder::MasterFinder(std::vector<std::string> masters, rpc::ChannelOptions options)
    : masters_(std::move(masters)), options_(std::move(options)) {}

std::string MasterFinder::leader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leader_;
}

std::shared_ptr<rpc::Channel> MasterFinder::ChannelTo(const std::string& master) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(master);
  if (it != channels_.end()) return it->second;
  auto channel = std::make_shared<rpc::Channel>();
  // A channel that fails Init is not stored, so the next call for this address tries again.
  if (channel->Init(master, &options_) != 0) return nullptr;
  channels_[master] = channel;
  return channel;
}

std::string MasterFinder::FindLeader() {
  for (const std::string& master : masters_) {
    std::shared_ptr<rpc::Channel> channel = ChannelTo(master);
    if (!channel) continue;
    slotmasterpb::QZClusterService_Stub stub(channel.get());
    rpc::Controller cntl;
    slotmasterpb::QueryLeaderRequest request;
    slotmasterpb::QueryLeaderResponse response;
    // With a null closure the call blocks until it ends, so the response can be read right after.
    stub.QueryLeader(&cntl, &request, &response, nullptr);
    if (cntl.Failed() || response.header().err().code() != 0) continue;
    const std::string leader = kv::proto::HostToText(response.qz_leader());
    // Address 0 means this master names no leader, so the next one is asked.
    if (response.qz_leader().addr() == 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    leader_ = leader;
    return leader;
  }
  return "";
}

bool MasterFinder::Follow(const slotmasterpb::ResponseHeader& header) {
  if (header.err().code() != kv::proto::kNotLeaderCode) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // A refusal that names nobody (no leader observed yet) leaves the next look-up to FindLeader.
  leader_ = header.new_leader().addr() != 0 ? kv::proto::HostToText(header.new_leader()) : "";
  return true;
}

void MasterFinder::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  leader_.clear();
}

std::shared_ptr<rpc::Channel> MasterFinder::LeaderChannel() {
  // Copies the leader and releases mu_, as FindLeader and ChannelTo lock it again and std::mutex
  // is not recursive.
  std::string leader = this->leader();
  if (leader.empty()) leader = FindLeader();
  if (leader.empty()) return nullptr;
  return ChannelTo(leader);
}

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
