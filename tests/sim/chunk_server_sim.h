// ChunkServerSim: a simulated chunk server. It serves store.ChunkServerService.DealChunkIORequest on its
// own address (port 9400 by default) from an in-memory shard store, one set of chunks per disk id:
//   WRITE        appends the attachment (data_length bytes of data, then meta_length of meta) at the
//                shard's end; an offset elsewhere answers 12101, a sealed shard 12132, an attachment of
//                another size 12113
//   READ         data_length bytes from offset, then up to meta_length bytes of the shard's meta
//                (12102 no shard, 12106 past the end); ex_length = the data length
//   SPARSE_READ  the read segments' data one after another
//   SEAL         seals at data_length (0: at the shard's length) and answers that length; an already
//                sealed shard answers 12132 with the length it is sealed at
//   QUERY        lc.chunk_size = the shard's length, is_sealed
//   PURGE        drops the shard
//   ATTR         answers 0
// A missing shard answers 12102. Every reply carries cdmap_ver. Every request is recorded, with its log
// id and the size of its attachment.
//
// Knobs, besides the common ones (see knobs.h):
//   r=<code>[:<data_length>]   every request answers r (and that data_length) and changes nothing;
//                              r=0 clears
//   delay=<ms>                 every answer waits that long first (0 clears; at most 60000)
//   attachment=short|long|exact  read replies carry half their bytes, 16 bytes more, or exactly theirs
//   query_lc=on|off            query replies carry lc (default on)
//   cdmap_ver=<v>              the version every reply carries (default 1)
//   clear                      every knob off, these included
// A stopped server is Stop(): its port refuses connections.
//
// Thread safety: as SimPeer; the knob setters, Put and requests() may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chunk_server.pb.h"
#include "tests/sim/sim_peer.h"

namespace quarn {
namespace tarn {
namespace sim {

class ChunkServerSim : public SimPeer {
 public:
  static constexpr int kDefaultPort = 9400;

  struct Request {
    ::store::ChunkIORequest request;
    uint64_t log_id = 0;
    bool has_log_id = false;
    uint64_t attachment_size = 0;
  };

  // `address`: "ip:port", or "ip" for kDefaultPort.
  explicit ChunkServerSim(const std::string& address);
  ~ChunkServerSim() override;

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;
  std::vector<Request> requests() const;
  // Waits until `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Stores a shard as if it had been written.
  void Put(uint32_t disk_id, uint64_t chunk_id, const std::string& data, const std::string& meta = "");
  // The shard's data; false when there is none.
  bool Get(uint32_t disk_id, uint64_t chunk_id, std::string* data) const;

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  class Service;
  struct Shard {
    std::string data;
    std::string meta;
    bool sealed = false;
  };
  struct Settings {
    int32_t r = 0;
    uint32_t r_data_length = 0;
    int64_t delay_ms = 0;
    std::string attachment = "exact";
    bool query_lc = true;
    uint64_t cdmap_ver = 1;
  };

  void Serve(const ::store::ChunkIORequest& request, const std::string& attachment, const Settings& settings,
             ::store::ChunkIOResponse* response, std::string* reply_attachment);

  std::unique_ptr<Service> service_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Settings settings_;                                        // guarded by mu_
  std::vector<Request> requests_;                            // guarded by mu_
  std::map<std::pair<uint32_t, uint64_t>, Shard> shards_;  // guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
