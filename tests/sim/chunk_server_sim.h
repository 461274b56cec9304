// ChunkServerSim: a simulated chunk server. It serves store.ChunkServerService.DealChunkIORequest on its
// own address (port 9400 by default) from an in-memory shard store, one set of chunks per disk id:
//   WRITE        appends the attachment (data_length bytes of data, then meta_length of meta) at the
//                shard's end; an offset elsewhere answers 12101, a sealed shard 12132, an attachment of
//                another size 12113
//   READ         data_length bytes from offset, then up to meta_length bytes of the shard's meta from
//                offset >> 6 (12102 no shard, 12106 past the end); ex_length = the data length; with
//                io_flag bit value 2 the meta alone (data_length 0). A read of an erasure-coded data
//                shard (lc.shard_idx not 0xFFFFFFFF) that reaches past the shard's end answers what the
//                shard holds from the offset (nothing at or past the end)
//   SPARSE_READ  the read segments' data one after another; on an erasure-coded data shard the first
//                segment that reaches past the end gets what is there and ends the reply
//   SEAL         seals at data_length (0: at the shard's length) and answers that length; an already
//                sealed shard answers 12132 with the length it is sealed at
//   QUERY        lc.chunk_size = the shard's length, is_sealed
//   PURGE        drops the shard
//   ATTR         answers 0
// An erasure-coded code-shard WRITE (one that carries tx) holds parity units and then the extent, a plain
// copy of the chunk's unfull last stripe: of its data, the last tx.length bytes (at most all of them) are
// extent and the rest parity units, which go at the offset like any write and start a new extent at chunk offset
// tx.chunk_offset; a write without parity lands its extent piece at tx.chunk_offset minus the extent's
// chunk offset, keeping the extent's bytes before it (12113 for a piece before the extent). The shard's
// data is its parity units followed by the extent; a READ that reaches past the parity units answers the
// parity units from the offset, then the whole extent, with ex_length the extent's length (a READ within
// the parity units answers them alone, ex_length 0); a SPARSE_READ answers its segments' parity units and,
// at the first segment that reaches past them, the extent in the same way. Data shards store bytes at
// the requests' offsets as every other WRITE.
// A missing shard answers 12102. Every reply carries cdmap_ver. Every request is recorded, with its log
// id and the size of its attachment.
//
// The network-layer face (RdmaPeer, a peer handler of the fake transport) serves the same shard store:
// a type-5 chunk I/O message (124-byte header segment; an append's data then meta as its data segments)
// is turned into the WRITE (io_type 1) or READ (io_type 2) request above and answered with one type-6
// message: the request's seq, the 80-byte reply (ret_, data_length_, meta_length_, cdmap_ver_,
// ex_length_), then the read's data and meta as one data segment. A message that is not a chunk I/O
// request gets no answer. The r, attachment and cdmap_ver knobs hold on this face too (attachment=short
// or long makes the data segments disagree with data_length_ + meta_length_); delay does not (the fake
// transport calls the handler on the sender's thread).
//
// Knobs, besides the common ones (see knobs.h):
//   r=<code>[:<data_length>]   every request answers r (and that data_length) and changes nothing;
//                              r=0 clears
//   delay=<ms>                 every answer waits that long first (0 clears; at most 60000)
//   attachment=short|long|exact  read replies carry half their bytes, 16 bytes more, or exactly theirs
//   query_lc=on|off            query replies carry lc (default on)
//   cdmap_ver=<v>              the version every reply carries (default 1)
//   rdma=silent|bad_crc|normal   network-layer face: answer nothing, answer with a wrong data CRC, or
//                              answer normally (default)
//   clear                      every knob off, these included
// Per operation and disk, <op>[@<disk>] where <op> is read, sparse_read, write, seal, query, purge, attr
// or * (every operation) and <disk> a disk id (none: every disk); the most specific script holds
// (op@disk, then op, then *@disk, then *):
//   answer=<op>[@<disk>]:<code>[:<data_length>]   those requests answer r=<code> (and that data_length)
//                              and change nothing; code 0 removes the answer
//   short=<op>[@<disk>][:on|off]  read and sparse-read replies (code shards' too) carry half their data
//                              and half their meta (lengths and attachment agree)
//   delay=<op>[@<disk>]:<ms>   those answers wait that long first (up to 60000; RPC face only)
//   drop=<op>[@<disk>][:on|off]   those requests get no answer until the simulator stops (the caller's
//                              time-out ends them; RPC face only)
// A sparse read's reply carries the shard's meta of its segments (length >> 6 bytes each, from offset >> 6)
// after their data.
// A stopped server is Stop(): its port refuses connections.
//
// Thread safety: as SimPeer; the knob setters, Put and requests() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_server.pb.h"
#include "network/testing/fake_transport.h"
#include "rpc/controller.h"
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
    bool rdma = false;  // came through the network-layer face
  };

  // `address`: "ip:port", or "ip" for kDefaultPort.
  explicit ChunkServerSim(const std::string& address);
  ~ChunkServerSim() override;

  common::Error SetKnob(const std::string& setting) override;
  std::string KnobsText() const override;
  std::vector<Request> requests() const;
  // Waits until `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // The network-layer face, for FakeTransport::SetPeer; valid while the simulator lives.
  network::testing::PeerHandler RdmaPeer();
  // Stores a shard as if it had been written.
  void Put(uint32_t disk_id, uint64_t chunk_id, const std::string& data, const std::string& meta = "");
  // The shard's data (a code shard's: parity units, then the extent); false when there is none.
  bool Get(uint32_t disk_id, uint64_t chunk_id, std::string* data) const;

 protected:
  common::Error OnStart() override;
  void OnStop() override;

 private:
  class Service;
  struct Shard {
    std::string data;  // a code shard's parity units
    std::string meta;
    bool sealed = false;
    bool code = false;           // written with tx
    std::string extent;          // code shards: the unfull stripe's bytes
    std::string extent_meta;
    uint64_t extent_offset = 0;  // the chunk offset of the extent's first byte
  };
  struct Script {
    bool answer = false;
    int32_t r = 0;
    uint32_t r_data_length = 0;
    bool short_reply = false;
    int64_t delay_ms = 0;
    bool drop = false;
  };
  struct Settings {
    std::map<std::pair<std::string, uint32_t>, Script> scripts;  // (op or "*", disk or 0)
    int32_t r = 0;
    uint32_t r_data_length = 0;
    int64_t delay_ms = 0;
    std::string attachment = "exact";
    bool query_lc = true;
    uint64_t cdmap_ver = 1;
    std::string rdma = "normal";
  };

  // The script of one request under `settings`; a default one when none matches.
  static Script ScriptOf(const Settings& settings, const ::store::ChunkIORequest& request);
  common::Error SetScriptKnob(const std::string& name, const std::string& value);
  // Answers every dropped call with a failure (the simulator is stopping).
  void ReleaseDropped();

  std::vector<network::testing::Segments> ServeRdma(const network::testing::FakeMessage& message);

  void Serve(const ::store::ChunkIORequest& request, const std::string& attachment, const Settings& settings,
             ::store::ChunkIOResponse* response, std::string* reply_attachment);

  std::unique_ptr<Service> service_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Settings settings_;                                        // guarded by mu_
  std::vector<Request> requests_;                            // guarded by mu_
  std::map<std::pair<uint32_t, uint64_t>, Shard> shards_;  // guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_
  // A call answered by AnswerDelayed once `due` has come.
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    ::store::ChunkIORequest request;
    std::string attachment;
    rpc::Controller* cntl;
    ::store::ChunkIOResponse* response;
    google::protobuf::Closure* done;
  };
  void AnswerDelayed();

  std::vector<Delayed> delayed_;  // guarded by mu_
  std::thread answerer_;          // runs AnswerDelayed from OnStart to OnStop
  // Calls held unanswered by drop: controller and closure.
  std::vector<std::pair<google::protobuf::RpcController*, google::protobuf::Closure*>> dropped_;  // mu_
};

}  // namespace sim
}  // namespace tarn
}  // namespace quarn
