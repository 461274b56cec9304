// IndexServerSim: a simulated index server as clients of the key-value layer see it (the native
// coordinator backend):
//
// - KvService on an in-memory ordered store (Put, GetRange, Get, DeleteRange, etcd-like ranges);
// - WatchService: WatchKey accepts the call's stream and keeps (key, cookie) -> stream; PushData writes a
//   data message to a key's watchers; the server sends heartbeats on every stream (unless turned off) and
//   records every message a client writes (raw bytes); CancelWatch forgets a watch and closes its stream;
//   NotifyKey pushes the value to the key's watchers and GetNotifyResult answers their acknowledgements,
//   PROCESSING while a scripted number of polls is left, then FINISH; ListWatch lists a key's cookies;
// - ShardDiscoveryService.GetShardSubqueueMap with a scripted map and version.
//
// Every request's routing (method, shard_sn, view_version, keys) is recorded. Header codes are scripted
// per method (ScriptedCodes); the SimPeer knobs add RPC errors and silence.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexserverrpc.pb.h"
#include "rpc/stream.h"
#include "service_rpc.pb.h"
#include "tests/sim/master_sim.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class IndexServerSim : public SimPeer {
 public:
  struct Routed {
    std::string method;
    int32_t shard_sn = 0;
    int64_t view_version = 0;
    std::vector<std::string> keys;
    bool retry_flag = false;
  };
  struct Watcher {
    std::string key;
    std::string cookie;
    rpc::StreamId stream = rpc::INVALID_STREAM_ID;
  };

  explicit IndexServerSim(const std::string& address);
  ~IndexServerSim() override;

  ScriptedCodes& codes() { return codes_; }
  std::vector<Routed> routed() const;
  void ClearRouted();

  // Store access for tests.
  void PutValue(const std::string& key, const std::string& value);
  bool GetValue(const std::string& key, std::string* value) const;

  // Watches.
  std::vector<Watcher> watchers() const;
  // Writes a data message to every watcher of `key`; how many got it.
  int PushData(const std::string& key, tarnrpcpb::WatchEventType type, uint64_t seq, const std::string& value,
               const std::string& pre_value);
  // Writes raw bytes as one stream message to every watcher (hostile-server tests).
  int PushRaw(const std::string& bytes);
  // Closes every watch stream from the server's side.
  void DropStreams();
  void set_heartbeats(bool on);
  void set_heartbeat_interval(std::chrono::milliseconds interval);
  // The messages clients wrote on watch streams, raw, in arrival order.
  std::vector<std::string> stream_messages() const;
  // When each of them arrived, and on which of this server's streams.
  std::vector<std::chrono::steady_clock::time_point> stream_message_times() const;
  std::vector<rpc::StreamId> stream_message_streams() const;
  bool WaitForStreamMessages(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForWatchers(size_t count, std::chrono::milliseconds timeout) const;
  // Refuse the next WatchKey calls' streams (answer without accepting them).
  void set_accept_streams(bool on);

  // Notify: GetNotifyResult answers PROCESSING this many times, then FINISH. Acknowledgements are
  // the clients' real ones, or the scripted list when one is set.
  void set_processing_polls(int polls);
  void set_scripted_acks(std::vector<tarnrpcpb::WatchKeyAck> acks);
  // ListWatch answers these cookies instead of the registered ones when set.
  void set_scripted_list(std::vector<std::string> cookies);
  int poll_calls() const;

  // GetShardSubqueueMap answers this map and version.
  void SetSubqueueMap(int64_t version, std::map<int32_t, uint32_t> map);

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  class Kv;
  class Watch;
  class Discovery;
  class StreamHandler;

  void Route(Routed routed);
  void HeartbeatLoop();
  void OnStreamClosed(rpc::StreamId stream);
  void OnClientMessage(rpc::StreamId stream, const std::string& bytes);

  std::unique_ptr<Kv> kv_;
  std::unique_ptr<Watch> watch_;
  std::unique_ptr<Discovery> discovery_;
  ScriptedCodes codes_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  std::map<std::string, std::string> store_;
  std::vector<Routed> routed_;
  std::vector<Watcher> watchers_;
  std::vector<std::unique_ptr<StreamHandler>> handlers_;
  std::vector<std::string> stream_messages_;
  std::vector<std::chrono::steady_clock::time_point> stream_message_times_;
  std::vector<rpc::StreamId> stream_message_streams_;
  std::map<uint64_t, std::vector<tarnrpcpb::WatchKeyAck>> acks_;  // by notify seq
  std::map<uint64_t, int> polls_left_;                            // by notify seq
  uint64_t notify_seq_ = 0;
  int processing_polls_ = 0;
  int poll_calls_ = 0;
  bool has_scripted_acks_ = false;
  std::vector<tarnrpcpb::WatchKeyAck> scripted_acks_;
  bool has_scripted_list_ = false;
  std::vector<std::string> scripted_list_;
  bool heartbeats_ = true;
  bool accept_streams_ = true;
  std::chrono::milliseconds heartbeat_interval_{1000};
  bool stopping_ = false;
  int open_streams_ = 0;  // accepted streams whose on_closed has not run
  int64_t subqueue_version_ = 1;
  std::map<int32_t, uint32_t> subqueue_map_;

  std::thread heartbeat_thread_;
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
