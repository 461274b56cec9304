// The key-value layer status report of the console's "status" command: the record KVLayerStatusInfo
// (configured masters with role and health, registered index servers with their slots and slot
// states, the index-server view version, whether every initial slot server registered with this
// leader) with its JSON and text forms, and KVLayerStatusService, which fills a record afresh from the
// configuration file and the coordinator on every call.
//
// Read keys (docs/coordinator-keys.md): "/tarn/qz/status/leader/" (prefix; value: a running master's
// "ip:port"), "/tarn/qz/register/idxs/" (prefix; the index server's state word),
// "/tarn/qz/view/index_server" (slotmasterpb::SlotSlotServerViewPb) and "/tarn/qz/state/slots/"
// (prefix; the slot's lower-case state name). Nothing is written and nothing is cached.
//
// Every call re-reads the master's configuration file into the running configuration
// (MasterConfig::Reload: each key the file holds takes the file's value now) and takes the masters'
// list from it; a file that cannot be read leaves the running configuration as it is, with a warning.
//
// Thread safety: the record is a plain value owned by one caller. The service has no lock and no state
// besides its client; its operations run on the calling thread and block on one coordinator read at a
// time. set_client before the first call.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/coordinator/client.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// One master of "qz_addr_list".
struct TessaronInfo {
  std::string address_;  // as written in the configuration
  std::string role_;     // "leader" or "backup"
  std::string status_;   // "normal" (it holds a live status key) or "fault"
};

// One slot of a server.
struct SlotInfo {
  int32_t slot_ = 0;
  std::string status_;  // the stored lower-case state name, or "down"
};

// One index server (or slot server) with its state word and its slots in view order.
struct SlotServerInfo {
  std::string address_;
  std::string status_;  // "in", "fault", "normal", "expand", "shrink" or "out"
  std::vector<SlotInfo> slots_;
};

class KVLayerStatusInfo {
 public:
  // Gives role "leader" to the first master whose address equals `leader` byte for byte.
  void SetLeader(const std::string& leader);
  // Sets "tessarons", "indexservers", "index_view_version", "all_ks_register_to_leader" in `object`
  // (assignment by key: a member already there keeps its place). Slot numbers are JSON strings.
  void DumpToJson(boost::json::object* object) const;
  // The text tables; each server's slots grouped by state, groups and numbers ascending.
  std::ostream& DumpToStream(std::ostream& out) const;

  std::vector<TessaronInfo> tessarons_;
  int64_t index_view_version_ = 0;
  std::vector<SlotServerInfo> indexservers_;
  int64_t slotserver_view_version_ = 0;
  std::vector<SlotServerInfo> slotservers_;
  std::string all_ks_register_to_leader_;
};

class KVLayerStatusService {
 public:
  void set_client(std::shared_ptr<common::coordinator::Client> client) { client_ = std::move(client); }

  // The whole gathering: masters, index servers, then the slot-server registration count. Fails with
  // the first part that fails (the record keeps what was appended).
  common::Error GetKVLayerStatus(KVLayerStatusInfo* kvlayer_status);
  // Appends the masters of "qz_addr_list" (split at ',' and ';', items untrimmed), "normal" for each
  // whose address is the value of a status key. -1 "all tessaron fault." without any status key.
  common::Error GetTessaronsStatus(KVLayerStatusInfo* kvlayer_status);
  // Appends the registered index servers with their slots and slot states and sets the view version.
  // Success with nothing appended when no index server is registered; -1 "no indexserver-slots view
  // exist" without the view key.
  common::Error GetIndexServersStatus(KVLayerStatusInfo* kvlayer_status);
  // Apply a serialised view to the record's index servers (or slot servers): the version, then each
  // entry's slots, all "down", to the first registered server of that address. A view that does not
  // parse is applied as far as it parsed.
  void ParseIndexServerSlotInfo(const std::string& view, KVLayerStatusInfo* kvlayer_status);
  void ParseSlotServerSlotInfo(const std::string& view, KVLayerStatusInfo* kvlayer_status);

 private:
  // The masters' list of the running configuration, after re-reading the configuration file into it.
  std::string ReadMasterList() const;

  std::shared_ptr<common::coordinator::Client> client_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
