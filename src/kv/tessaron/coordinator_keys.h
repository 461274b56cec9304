// The coordinator keys of the master and qz_seeder: every durable record lives under "/tarn/qz/".
// docs/coordinator-keys.md is the full table (values, writers, readers, leases); these are its
// literals, so that no component spells a key of its own. A prefix ending in "/" names a set of
// records and is read with a prefix read; its variable part is appended as it is.
#pragma once

#include <string>

#include "common/coordinator/slice.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// A key or value text as the coordinator API takes it (the bytes are copied).
inline common::coordinator::Slice<unsigned char> ToBytes(const std::string& text) {
  return common::coordinator::Slice<unsigned char>(text.data(), static_cast<int>(text.size()));
}

namespace keys {

inline constexpr char kRoot[] = "/tarn/qz/";

// Cluster bootstrap and pools.
inline constexpr char kAllSlotNum[] = "/tarn/qz/all_slot_num";
inline constexpr char kInitSlotServers[] = "/tarn/qz/init/ks/";  // + ip
inline constexpr char kMetaPoolId[] = "/tarn/qz/meta_pool_id";
inline constexpr char kDataPools[] = "/tarn/qz/data_pool/";  // + pool id

// Server registration (+ "ip:port").
inline constexpr char kRegisterSlotServer[] = "/tarn/qz/register/ks/";
inline constexpr char kRegisterIndexServer[] = "/tarn/qz/register/idxs/";
inline constexpr char kRegisterGcServer[] = "/tarn/qz/register/gcs/";
inline constexpr char kPermanentFailure[] = "/tarn/qz/pf/ks/";

// Slot states and views.
inline constexpr char kSlotStates[] = "/tarn/qz/state/slots/";  // + slot number
inline constexpr char kViewVersion[] = "/tarn/qz/view/version";
inline constexpr char kIndexServerView[] = "/tarn/qz/view/index_server";
inline constexpr char kGcServersSpaceView[] = "/tarn/qz/view/gcservers/space/";  // + space id
inline constexpr char kGcServersView[] = "/tarn/qz/view/gcservers";
inline constexpr char kSlotSlotServerView[] = "/tarn/qz/view/slot_slotserver";

// Spaces.
inline constexpr char kSpaces[] = "/tarn/qz/space";
inline constexpr char kSpaceConfig[] = "/tarn/qz/space/config/";  // + space id
inline constexpr char kSpaceView[] = "/tarn/qz/space/view/";      // + space id
inline constexpr char kMaxSlot[] = "/tarn/qz/space/max_slot";
inline constexpr char kSpaceGcServers[] = "/tarn/qz/space/gcs/";  // + space id + "/" + "ip:port"

// Regions and entities.
inline constexpr char kRegions[] = "/tarn/qz/regions/";  // + pool id + "_" + region id
inline constexpr char kRegionSn[] = "/tarn/qz/region_sn/";
// Written by a master that has just won, before it takes a standby's copy of the region records: the
// copy follows the keys from kRegions up to this one, so the write's event tells it has every change
// before it (region_read_ahead.h). The value is the master's name.
inline constexpr char kRegionReadMark[] = "/tarn/qz/regions_read_mark";
inline constexpr char kCurrentMaxRegionSn[] = "/tarn/qz/current_max_region_sn";
inline constexpr char kNeedDeleteRegion[] = "/tarn/qz/need_delete/region/";
inline constexpr char kEntityStatus[] = "/tarn/qz/entity/status/";
inline constexpr char kEntityGcStatus[] = "/tarn/qz/entity/gc_status/";
inline constexpr char kEntityLock[] = "/tarn/qz/entity/lock/";
// + entity id: "<rollback_version>,<new_version>" of the entity's latest rollback.
inline constexpr char kEntityRollback[] = "/tarn/qz/entity/rollback/";
inline constexpr char kSnapshotVersionsList[] = "/tarn/qz/snapshot_versons_list/";
inline constexpr char kClientKeys[] = "/tarn/qz/client_keys/";  // + the client's key

// Switches.
inline constexpr char kGcSwitch[] = "/tarn/qz/gc_switch";
inline constexpr char kControlSwitch[] = "/tarn/qz/control_switch";
inline constexpr char kServerIoSwitch[] = "/tarn/qz/server_io_switch";
inline constexpr char kStopIoSwitch[] = "/tarn/qz/stop_io_switch";
inline constexpr char kDirectReadChunk[] = "/tarn/qz/client/direct_read_chunk";
inline constexpr char kAutoBalanceSwitch[] = "/tarn/qz/auto_balance_switch";

// Leadership.
inline constexpr char kLeader[] = "/tarn/qz/leader";
inline constexpr char kLeaderStatus[] = "/tarn/qz/status/leader/";  // + election lease id
// + election lease id: the master name, bound to that lease; rides along in every fenced write.
inline constexpr char kLeaderWriter[] = "/tarn/qz/status/writer/";

// Scale tasks and GC task ids.
inline constexpr char kExpandTask[] = "/tarn/qz/expandtask/";  // + "ip:port" + "/" + task id
inline constexpr char kShrinkTask[] = "/tarn/qz/shrinktask/";
inline constexpr char kCurrentMaxGcTaskId[] = "/tarn/qz/current_max_gc_task_id";

}  // namespace keys
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
