// qz_seeder: the operators' one-shot tool that writes a new cluster's state into the coordinator
// before the first master starts (slot count, initial slot servers, pool ids), rewrites the version of
// one stored region record, lists the region serial numbers of one entity, and moves a cluster of the
// older layout (one cluster-wide slot view) to the space layout. LocalCli holds the actions, SeederMain
// the command line; the keys are docs/coordinator-keys.md, the command line the README.
//
// Every action is one blocking coordinator request after another on the calling thread and reports
// its outcome as a common::Error: -1 for the tool's own checks, the coordinator's code for a failed
// request, 13207 for an exception raised while waiting for a write of the seeding actions. Lines meant
// for the operator go to the output stream as the action goes; nothing here ends the process.
//
// The move to spaces undoes itself when a step after the first write fails: every key it wrote is put
// back as it found it (deleted when it did not exist, its old value restored otherwise). Region
// records that already got their slot keep it; the slot only depends on the region's serial number and
// the slot count, so a later run computes the same one.
//
// Thread safety: none; one LocalCli is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace initcli {

// The usage text; it ends with a line end.
std::string BuildUsage();

// The whole program: checks the command line (exactly two arguments, the second containing "--";
// otherwise the usage text on `out` and 22), builds a LocalCli (a configuration or client failure: one
// line on `err` and 255), runs the action and writes its result line on `out` (code 0) or `err`. The
// result is the exit status: the low 8 bits of the action's code. Nothing escapes it.
int SeederMain(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

class LocalCli {
 public:
  using SleepFn = std::function<void(std::chrono::milliseconds)>;

  // What GetRegionInfoFromEtcd reports of a stored region record.
  struct StoredRegion {
    int64_t region_sn = 0;
    int64_t region_size = 0;
    int64_t object_size = 0;
    int64_t region_version = 0;
    int32_t slot_sn = 0;
  };

  // Runs Init: the process's configuration file (common::ProcessConfigPath()), the coordinator client
  // of its qz_db_type and qz_db_addr_list, and a MasterDB over it. Lines go to std::cout, or to *out,
  // which must outlive this object.
  LocalCli();
  explicit LocalCli(std::ostream* out);
  // Over a client the caller made (it must not be null); lines go to *out, which must outlive this
  // object, and the migration's pauses go through `sleep`.
  LocalCli(std::shared_ptr<common::coordinator::Client> client, std::ostream* out, SleepFn sleep);
  LocalCli(const LocalCli&) = delete;
  LocalCli& operator=(const LocalCli&) = delete;

  // Why Init failed (one line); no action may run then. Success when there was nothing to fail.
  const common::Error& init_error() const { return init_error_; }
  // The log settings file that the configuration names (empty before Init read it).
  const std::string& log_config_file() const { return log_config_file_; }

  // Reads argv[2] on (the first one is the action's word and is not examined) as --key=value, runs the
  // action of the first key by name and sets *result to its line; returns the action's code. No
  // argument at all: 0 and an empty line. A key that no action has: -1 and the usage text.
  int ExecuteCommand(int argc, const char* const argv[], std::string* result);

  // ---- seeding ----
  // Stores the count as decimal text, whatever its value.
  common::Error InitSlotNum(int32_t slot_num);
  // Addresses split at ',' and ';', each written while the next is checked: a bad one ends the
  // action, the ones before it stay.
  common::Error InitSlotServerList(const std::string& list);
  common::Error InitSlotServer(const std::string& ip);
  // "<meta pool id> <data pool id>[,;]<data pool id>...", digits only, written one by one.
  common::Error RecordPoolIds(const std::string& value);
  common::Error RecordIdToCoordinator(const std::string& key, const std::string& value);

  // ---- region records ----
  // "<pool id> <region id> <version>".
  common::Error UpdateRegion(const std::string& value);
  common::Error UpdateRegionVersion(int32_t pool_id, const std::string& region_id, int64_t version);
  // The stored record of `key`: -1 "GetRegionInfoFromEtcd failed " when it cannot be read or does not
  // exist, -1 "stored region record does not parse" when it is no RegionStatus.
  common::Error GetRegionInfoFromEtcd(const std::string& key, const std::string& region_id,
                                      StoredRegion* region);
  common::Error UpdateRegionVersion(const std::string& key, const std::string& region_id, int64_t region_sn,
                                    int64_t region_size, int64_t object_size, int64_t version,
                                    int32_t slot_sn);
  static void ToRegionStatus(const std::string& region_id, int64_t region_sn, int64_t region_size,
                             int64_t object_size, slotmasterpb::RegionStatus::State state,
                             slotmasterpb::RegionStatus* record, int64_t version);
  // "<pool id> <entity id>".
  common::Error ScanRegions(const std::string& value);
  common::Error ScanRegionSns(int32_t pool_id, const std::string& entity_id);

  // ---- move to the space layout ----
  // Only "space" is known.
  common::Error PrepareUpdate(const std::string& type);
  common::Error PrepareUpdateForSpace();
  // The "ip:port" of every registered slot server whose word is not exactly "normal".
  common::Error GetClusterFaultSlotServers(std::set<std::string>* fault_servers);
  // Fills the tool's view from the stored older view and adds its slot entries to the slot count;
  // false when the bytes are no slot view.
  bool ParseSlotView(const std::string& view_bytes);
  common::Error TransferGcServerToSpace();
  common::Error TransferGcRegionsViewToSpace();
  common::Error TransferRegionInfoToSpaceRegionInfo();
  // Puts every key this run wrote back as it found it; reports only by printing.
  void HandleError();

  // The older view as parsed, and its number of slot entries.
  const SlotViewData& slot_view() const { return slot_view_; }
  int32_t slot_num() const { return slot_num_; }

 private:
  common::Error Init();
  // A put of the seeding actions: the coordinator's failure as it came, 13207 for an exception.
  common::Error SeedPut(const std::string& key, const std::string& value);
  // Notes `key`'s current value (or its absence) before the migration first writes it.
  common::Error Remember(const std::string& key);
  // A migration step failed after something was written: pause, undo, hand the error on.
  common::Error FailWithRollback(const common::Error& error);

  // A key the migration wrote and what it held before (nothing: the key did not exist).
  struct Written {
    std::string key;
    std::optional<std::string> before;
  };

  std::ostream* out_;
  SleepFn sleep_;
  common::Error init_error_;
  std::string log_config_file_;
  std::shared_ptr<common::coordinator::Client> client_;
  std::shared_ptr<MasterDB> db_;
  // The older slot view and its slot count, filled by ParseSlotView.
  SlotViewData slot_view_;
  int32_t slot_num_ = 0;
  // Keys written by the running migration, in the order of their first write.
  std::vector<Written> written_;
};

}  // namespace initcli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
