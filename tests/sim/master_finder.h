// MasterFinder: how a simulated peer finds the leading master, as real peers do. It asks the known
// masters QueryLeader in turn until one names a leader, and it follows refusals: a reply whose header
// says 13212 (not the leader) with new_leader names the master to ask next. Calls go out from the
// peer's own address.
//
// CallLeader sends one request to the leader and retries on the next leader when the call fails or is
// refused with 13212, at most kMaxAttempts times; the last outcome stands.
//
// Thread safety: every member may be called from any thread; mu_ guards the leader and the channels.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace sim {

class MasterFinder {
 public:
  static constexpr int kMaxAttempts = 4;

  // `masters`: "ip:port" of every master; `options`: the channel settings of the peer (its local
  // address, its time-outs).
  MasterFinder(std::vector<std::string> masters, rpc::ChannelOptions options);
  MasterFinder(const MasterFinder&) = delete;
  MasterFinder& operator=(const MasterFinder&) = delete;

  // The leader as last learned; "" while unknown.
  std::string leader() const;
  // Asks the masters QueryLeader in turn; the first leader named, or "" when none names one.
  std::string FindLeader();
  // Learns from a reply header: true, and new_leader becomes the leader, when it says 13212.
  bool Follow(const slotmasterpb::ResponseHeader& header);
  // Drops the leader: it could not be reached.
  void Forget();

  // Calls `method` of slotmasterpb.QZClusterService (or any other service of the master whose replies
  // carry `header`) on the leader. The last attempt's controller outcome goes to *rpc_code (0: the
  // reply arrived). `before_call`, when given, prepares each attempt's controller (a stream to open).
  template <typename Stub, typename Request, typename Response>
  void CallLeader(void (Stub::*method)(google::protobuf::RpcController*, const Request*, Response*,
                                       google::protobuf::Closure*),
                  const Request& request, Response* response, int32_t* rpc_code,
                  const std::function<void(rpc::Controller*)>& before_call = nullptr) {
    *rpc_code = EHOSTUNREACH;  // no master could be asked
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      std::shared_ptr<rpc::Channel> channel = LeaderChannel();
      if (!channel) return;
      Stub stub(channel.get());
      rpc::Controller cntl;
      if (before_call) before_call(&cntl);
      response->Clear();
      (stub.*method)(&cntl, &request, response, nullptr);
      *rpc_code = cntl.ErrorCode();
      if (cntl.Failed()) {
        Forget();
        continue;
      }
      if (!Follow(response->header())) return;
    }
  }

 private:
  // A channel to the leader, finding it first when unknown; null when no master names one.
  std::shared_ptr<rpc::Channel> LeaderChannel();
  std::shared_ptr<rpc::Channel> ChannelTo(const std::string& master);

  const std::vector<std::string> masters_;
  const rpc::ChannelOptions options_;

  mutable std::mutex mu_;
  std::string leader_;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<rpc::Channel>> channels_;  // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
