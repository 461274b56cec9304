// The key-value layer status record and its gathering; see kvlayer_status_service.h.
#include "kv/tessaron/kvlayer_status_service.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "common/assertion.h"
#include "common/configs.h"
#include "common/sysutils.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_conf.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// Every item of a list separated by ',' or ';'; each separator ends an item.
std::vector<std::string> SplitMasterList(const std::string& list) {
  // The list starts with one empty item, so the result always holds at least one. "a:1,b:2;" gives
  // "a:1", "b:2" and an empty last item, and an empty list gives a single empty item.
  std::vector<std::string> items(1);
  for (const char c : list) {
    if (c == ',' || c == ';') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

// An index server's state word from its registration value: the first rule that fits.
std::string StatusOfRegistration(const std::string& value) {
  // The order matters. "in" must match the whole value, while "fault" may stand anywhere in it, so
  // "normal,fault" is reported as fault. Anything no rule knows, including an empty value, becomes
  // "out".
  if (value == "in") return "in";
  if (value.find("fault") != std::string::npos) return "fault";
  if (value == "normal" || value == "expand" || value == "shrink") return value;
  return "out";
}

coord::RangeResult GetPrefixNow(coord::Client* client, const std::string& prefix) {
  // A failed read does not show in kvs but in the result's error, so callers test error first and
  // only then take an empty kvs to mean that no key exists.
  return client->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}).Get();
}

// Keeps the coordinator's own code and text, so a caller can tell a failed read from the -1 that
// this service uses for the conditions it finds itself.
common::Error FromCoordinator(const coord::Error& error) {
  return common::Error(error.Code(), error.Message().c_str());
}

// Applies `view` to `servers` (see ParseIndexServerSlotInfo); `kind` and `what` name the servers in the
// log.
void ApplyView(const std::string& text, const char* kind, const char* what, int64_t* version,
               std::vector<SlotServerInfo>* servers) {
  slotmasterpb::SlotSlotServerViewPb view;
  (void)view.ParseFromString(text);  // what did not parse is simply not shown
  *version = view.view_version();
  // The view only fills in servers already listed in `servers`. A host that is not listed is
  // logged and adds no entry, and a listed server the view does not name keeps the slots it had.
  for (const slotmasterpb::SlotServerSlotsPb& entry : view.slotservers_slots()) {
    const std::string address = RequesterText(entry.host());
    std::vector<SlotInfo> slots;
    std::string list;
    for (const int32_t slot : entry.slot_sn()) {
      // Every slot starts as "down". GetIndexServersStatus later overwrites this from the slot
      // state keys, so a slot without a state key stays down.
      slots.push_back(SlotInfo{slot, "down"});
      list += std::to_string(slot) + ", ";
    }
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Get " << kind << "-slots info, version:" << *version << ", " << what << ":" << address << " manage these "
        << slots.size() << " slots:" << list;
    for (SlotServerInfo& server : *servers) {
      if (server.address_ == address) {
        // The list is moved away here, so the loop has to stop at this first match. The assignment
        // replaces earlier slots: if the view names a host twice, the later entry wins.
        server.slots_ = std::move(slots);
        break;
      }
    }
  }
}

}  // namespace

// ---- the record ----

void KVLayerStatusInfo::SetLeader(const std::string& leader) {
  // Works on the list GetTessaronsStatus has filled, so it has to run after it. An address that is
  // not in the list changes nothing, and a master already marked leader is not set back to backup.
  for (TessaronInfo& master : tessarons_) {
    if (master.address_ == leader) {
      master.role_ = "leader";
      return;
    }
  }
}

// Adds four members to `object` and leaves its other members alone. Arrays are built from the
// inside out and moved into their parent, which avoids copying the nested values.
void KVLayerStatusInfo::DumpToJson(boost::json::object* object) const {
  boost::json::array masters;
  for (const TessaronInfo& master : tessarons_) {
    boost::json::object entry;
    entry["address"] = master.address_;
    entry["role"] = master.role_;
    entry["status"] = master.status_;
    masters.push_back(std::move(entry));
  }
  boost::json::array servers;
  for (const SlotServerInfo& server : indexservers_) {
    boost::json::array slots;
    for (const SlotInfo& slot : server.slots_) {
      boost::json::object entry;
      // The slot number goes out as text, unlike slot_num below, which is a JSON number. Readers
      // of this output depend on that difference.
      entry["slot"] = std::to_string(slot.slot_);
      entry["status"] = slot.status_;
      slots.push_back(std::move(entry));
    }
    boost::json::object entry;
    entry["address"] = server.address_;
    entry["status"] = server.status_;
    entry["slot_num"] = static_cast<uint64_t>(server.slots_.size());
    entry["slots"] = std::move(slots);
    servers.push_back(std::move(entry));
  }
  (*object)["tessarons"] = std::move(masters);
  (*object)["indexservers"] = std::move(servers);
  (*object)["index_view_version"] = index_view_version_;
  (*object)["all_ks_register_to_leader"] = all_ks_register_to_leader_;
}

std::ostream& KVLayerStatusInfo::DumpToStream(std::ostream& out) const {
  out << "\n tessaron list:\n";
  for (const TessaronInfo& master : tessarons_) {
    out << fmt::format("    {:<10} {:<10} {:<10}\n", master.address_, master.role_, master.status_);
  }
  out << fmt::format("\n index server list, view version: {}\n", index_view_version_);
  for (const SlotServerInfo& server : indexservers_) {
    out << fmt::format("    {:<10} {:<10} {:>6} slots:\n", server.address_, server.status_, server.slots_.size());
    // Groups the server's slots by status; map and set sort both levels. Slots 3 "normal", 1
    // "down" and 2 "normal" print as down {1}, then normal {2, 3}. A slot listed twice counts once
    // in its group but twice in the total on the server's line.
    std::map<std::string, std::set<int32_t>> groups;
    for (const SlotInfo& slot : server.slots_) groups[slot.status_].insert(slot.slot_);
    for (const auto& group : groups) {
      // The doubled braces print as literal ones around the joined slot numbers.
      out << fmt::format("     {:<6} {:>6} slots: {{{}}}\n", group.first, group.second.size(),
                         fmt::join(group.second, ", "));
    }
  }
  out << "\n all ks register to leader: " << all_ks_register_to_leader_ << "\n";
  return out;
}

// ---- the gathering ----

common::Error KVLayerStatusService::GetKVLayerStatus(KVLayerStatusInfo* kvlayer_status) {
  // Both gathering steps append to the record's lists, so the caller should pass a fresh record.
  // After an error the record keeps whatever was gathered before it.
  common::Error err = GetTessaronsStatus(kvlayer_status);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetKVLayerStatus--get tessaron status failed: " << err.Message();
    return err;
  }
  err = GetIndexServersStatus(kvlayer_status);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "GetKVLayerStatus--get indexservers status failed: " << err.Message();
    return err;
  }
  const int32_t initial = static_cast<int32_t>(SlotServerRegisterService::init_total_slotserver_num_);
  SlotServerRegisterService* registration = Tessaron::ss_rg_service_;
  // Without a registration service the count is 0, so the record then says "Ok" only if the
  // initial total is 0 as well.
  const int32_t registered =
      registration != nullptr ? static_cast<int32_t>(registration->GetRegisteredSlotserverSize()) : 0;
  // The counts must be equal, not merely sufficient: 3 expected with 4 registered is "Not ok",
  // just like 2 registered. A mismatch is only reported in the record; the call still succeeds.
  if (initial == registered) {
    kvlayer_status->all_ks_register_to_leader_ = "Ok";
  } else {
    kvlayer_status->all_ks_register_to_leader_ = "Not ok";
    TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
        << "Current cluster has " << initial << " slotservers, but only these "
        << (registration != nullptr ? registration->GetRegisteredSlotserverString() : "")
        << " slotservers registered to leader.";
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "GetKVLayerStatus success";
  return common::Error();
}

std::string KVLayerStatusService::ReadMasterList() const {
  MasterConfig* master_config = MasterConfig::GetInstance();
  // Rereads the configuration so that the status shows the current list of masters. A failed
  // reread costs only a warning, and the settings already held are used.
  if (const common::Error reread = master_config->Reload(); !reread.Ok()) {
    TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
        << "status: " << reread.Message() << ", the masters are taken from the running configuration";
  }
  return master_config->Setting(&common::Configs::qz_addr_list);
}

common::Error KVLayerStatusService::GetTessaronsStatus(KVLayerStatusInfo* kvlayer_status) {
  const std::string masters = ReadMasterList();
  try {
    for (const std::string& item : SplitMasterList(masters)) {
      // Each configured master starts as a faulty backup. The coordinator's keys below can only
      // raise its status to normal, and the role stays backup until SetLeader is called.
      kvlayer_status->tessarons_.push_back(TessaronInfo{item, "backup", "fault"});
    }
    const coord::RangeResult result = GetPrefixNow(client_.get(), keys::kLeaderStatus);
    if (!result.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all tessaron failed, " << CoordinatorErrorText(result.error);
      return FromCoordinator(result.error);
    }
    // No key at all means no master is alive, which is an error here. For index servers the same
    // finding is a success with an empty list.
    if (result.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "get tessarons from etcd, no normal tessaron exist!";
      return common::Error(-1, "all tessaron fault.");
    }
    for (const coord::KeyValue& pair : result.kvs) {
      const std::string name = pair.value.string();
      for (TessaronInfo& master : kvlayer_status->tessarons_) {
        // There is no break, so an address configured twice is marked in both entries. A name that
        // is not configured is ignored.
        if (master.address_ == name) master.status_ = "normal";
      }
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all tessarons exception:" << e.what();
    return common::Error(-1, "get all tessaron status exception");
  }
  return common::Error();
}

// Three reads build on each other: registrations give the servers, the view gives them their
// slots, and the state keys give the slots their status. The order must stay, because each step
// only updates entries made by the one before. The reads are separate, so a change in between can
// show up in one and not in another.
common::Error KVLayerStatusService::GetIndexServersStatus(KVLayerStatusInfo* kvlayer_status) {
  try {
    const coord::RangeResult registered = GetPrefixNow(client_.get(), keys::kRegisterIndexServer);
    if (!registered.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all indexserver failed, " << CoordinatorErrorText(registered.error);
      return FromCoordinator(registered.error);
    }
    if (registered.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines)
          << "get indexserver from etcd, no indexserver exist, maybe delete by someone!";
      // Returns success before the view is read, so index_view_version_ keeps the value it had.
      return common::Error();
    }
    for (const coord::KeyValue& pair : registered.kvs) {
      SlotServerInfo server;
      // A key that holds no address still yields an entry, with an empty address, so the server's
      // status is not lost from the list.
      server.address_ = get_indexserver_ip_port_from_key(pair.key.string()).value_or("");
      server.status_ = StatusOfRegistration(pair.value.string());
      kvlayer_status->indexservers_.push_back(std::move(server));
    }

    // Read by its exact key, without the prefix option, so there is at most one result and kvs[0]
    // below is the whole view.
    const coord::RangeResult view = client_->kv()->Get(ToBytes(keys::kIndexServerView), {}).Get();
    if (!view.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get slot -> indexserver view failed, " << CoordinatorErrorText(view.error);
      return FromCoordinator(view.error);
    }
    if (view.kvs.empty()) {
      TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "slot -> indexserver view not exists!";
      // With servers registered, a missing view is an error, although the servers found so far
      // stay in the record.
      return common::Error(-1, "no indexserver-slots view exist");
    }
    ParseIndexServerSlotInfo(view.kvs[0].value.string(), kvlayer_status);

    const coord::RangeResult states = GetPrefixNow(client_.get(), keys::kSlotStates);
    if (!states.error.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
          << "Get all kvserver failed, " << CoordinatorErrorText(states.error);
      return FromCoordinator(states.error);
    }
    for (const coord::KeyValue& pair : states.kvs) {
      const std::string key = pair.key.string();
      const std::optional<int> slot = get_slot_sn_from_slot_state_key(key);
      // One unreadable key ends the whole call with an error. States from keys before it have
      // already been applied, and those after it are not.
      if (!slot) {
        TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
            << "Get all indexserver exception:slot state key " << BytesForLog(key) << " holds no slot number";
        return common::Error(-1, "get all indexservers status exception");
      }
      const std::string state = pair.value.string();
      // ApplyView has already set every slot to "down", so this state needs no search.
      if (state == "down") continue;
      bool found = false;
      for (SlotServerInfo& server : kvlayer_status->indexservers_) {
        for (SlotInfo& info : server.slots_) {
          if (info.slot_ == *slot) {
            info.status_ = state;
            found = true;
            break;
          }
        }
        // The inner break leaves only the slot loop, so `found` is needed to end the server loop
        // too. The state goes to the first server that lists the slot, and a slot no server lists
        // is skipped.
        if (found) break;
      }
    }
  } catch (const std::exception& e) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines)
        << "Get all indexserver exception:" << e.what();
    return common::Error(-1, "get all indexservers status exception");
  }
  return common::Error();
}

void KVLayerStatusService::ParseIndexServerSlotInfo(const std::string& view, KVLayerStatusInfo* kvlayer_status) {
  ApplyView(view, "indexservers", "index server", &kvlayer_status->index_view_version_, &kvlayer_status->indexservers_);
}

// Fills the slotservers_ list and its own view version, which neither DumpToJson nor DumpToStream
// prints. The servers must be in the list beforehand, since ApplyView adds none.
void KVLayerStatusService::ParseSlotServerSlotInfo(const std::string& view, KVLayerStatusInfo* kvlayer_status) {
  TARN_ASSERT(kvlayer_status);
  ApplyView(view, "slotservers", "slot server", &kvlayer_status->slotserver_view_version_, &kvlayer_status->slotservers_);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
