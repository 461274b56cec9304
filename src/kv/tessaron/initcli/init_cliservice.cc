// qz_seeder's actions and its command line; see init_cliservice.h.
#include "kv/tessaron/initcli/init_cliservice.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <utility>

#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/cpu_arch.h"
#include "common/sysutils.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/tessaron_crush_hash.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace initcli {

namespace coord = common::coordinator;
using common::Error;

namespace {

constexpr int kUsageExit = 22;
// The one space that the move to the space layout makes.
constexpr SpaceID kSpaceId = 1;
// Pause between two rewritten region records, and before undoing a failed move.
constexpr std::chrono::milliseconds kRegionWritePause(20);
constexpr std::chrono::milliseconds kRollbackPause(1000);

const char kPutException[] = "tessaron put data from coodinator exception.";

// Splits at every one of `separators`; neighbouring separators give empty parts.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c != '\0' && std::strchr(separators, c) != nullptr) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

bool IsAllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error InvalidInput(const char* name) { return Error(-1, fmt::format("input {} invalid", name).c_str()); }

Error FromCoordinator(const coord::Error& error) { return Error(error.Code(), error.Message().c_str()); }

// Waits for a coordinator answer; the text of an exception raised while waiting, or nothing.
template <typename Result>
std::optional<std::string> Wait(const coord::future::Future<Result>& future, Result* result) {
  try {
    *result = future.Get();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The text on one line (exception texts may hold line ends).
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

std::string SpaceKey(const char* prefix) { return prefix + std::to_string(kSpaceId); }

// The configuration of the one space of a moved cluster: fixed values, not the recorded pool ids.
SpaceConfig DefaultSpaceConfig() {
  SpaceConfig config;
  config.space_id = kSpaceId;
  config.create_time = 0;
  config.modify_time = 0;
  config.space_name = "default";
  config.version = 1;
  config.cpu_arch = common::AdaptiveCPUArch{common::CPUArch::kX86_64, "x86_64"};
  config.cpu_model.clear();
  config.topo_limit = 3;
  config.ss_worker_slot = 24;
  config.ss_slot_limit = 48;
  config.meta_fs = "DBFS";
  config.meta_pool_id = 1;
  config.data_pools = {1};
  return config;
}

// Records go to the files of the log settings when the configuration names a usable settings file;
// otherwise nowhere, so that standard output and standard error carry only the tool's own lines.
void StartLogging(const std::string& settings_path) {
  if (std::ifstream(settings_path).good()) {
    try {
      Logger::Initialize(settings_path, DB_CLI);
      return;
    } catch (const std::exception&) {
      // Logging stays off; the tool's own lines tell the operator what happened.
    }
  }
  Logger::SetEnabled(false);
}

}  // namespace

std::string BuildUsage() {
  return std::string("usage:\n  ") + "if you want to init slot num to 10, input like this:\n" +
         "      ./qz_seeder slot_num --slot_num=10\n  " +
         "if you want to init slotserver ip: 127.0.0.1,127.0.0.2, input like this:\n" +
         "      ./qz_seeder  slotserver --slotservers=127.0.0.1,127.0.0.2\n" +
         "if you want to update region version:meta pool id:1, region_id:xxx, version:666, input like "
         "this:\n" +
         "      ./qz_seeder  update_region_version --update_region=\"1 xxx 666\"\n" +
         "if you want to get entity id's region_sn. , input pool id:1, entity_id:xxx,like this:\n" +
         "      ./qz_seeder  scan_regions --scan=\"1 xxx\"\n" +
         "if need update cluster to space feature, can input like this:\n" +
         "      ./qz_seeder  cluster --update=space\n";
}

int SeederMain(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  try {
    if (argc != 3 || argv[2] == nullptr || std::strstr(argv[2], "--") == nullptr) {
      out << BuildUsage() << std::endl;
      return kUsageExit;
    }
    // Nothing may reach the terminal through the log before the settings are known.
    Logger::SetEnabled(false);
    LocalCli cli(&out);
    if (!cli.init_error().Ok()) {
      err << cli.init_error().Message() << std::endl;
      return cli.init_error().Code() & 0xFF;
    }
    StartLogging(cli.log_config_file());
    std::string result;
    const int code = cli.ExecuteCommand(argc, argv, &result);
    (code == 0 ? out : err) << result << std::endl;
    Logger::Flush();
    return code & 0xFF;
  } catch (const std::exception& e) {
    err << "qz_seeder: " << OneLine(e.what()) << std::endl;
  } catch (...) {
    err << "qz_seeder: unknown exception" << std::endl;
  }
  return 255;
}

// ---- construction ----

LocalCli::LocalCli() : LocalCli(&std::cout) {}

LocalCli::LocalCli(std::ostream* out)
    : out_(out), sleep_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
  init_error_ = Init();
}

LocalCli::LocalCli(std::shared_ptr<coord::Client> client, std::ostream* out, SleepFn sleep)
    : out_(out),
      sleep_(std::move(sleep)),
      client_(std::move(client)),
      db_(std::make_shared<MasterDB>(client_)) {}

Error LocalCli::Init() {
  common::Configs configs("tessaron");
  const std::string path = common::ProcessConfigPath();
  try {
    configs.ReadConfFile(path);
  } catch (const std::exception& e) {
    return Error(-1, ("cannot read configuration file " + path + ": " + OneLine(e.what())).c_str());
  }
  log_config_file_ = configs.log_config_file;
  const std::string type = configs.qz_db_type;
  const std::string endpoints = configs.qz_db_addr_list;
  if (!coord::Builder::HasBackend(type)) {
    return Error(-1, ("unknown coordinator backend type: " + type).c_str());
  }
  client_ = coord::Builder(type, endpoints).NewClient();
  if (!client_) {
    return Error(-1, ("cannot set up the " + type + " coordinator client for '" + endpoints + "'").c_str());
  }
  db_ = std::make_shared<MasterDB>(client_);
  return Error();
}

// ---- command line ----

int LocalCli::ExecuteCommand(int argc, const char* const argv[], std::string* result) {
  result->clear();
  if (!init_error_.Ok()) {
    *result = init_error_.Message();
    return init_error_.Code();
  }
  std::map<std::string, std::string> args;
  std::optional<std::string> pending;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i] == nullptr ? std::string() : std::string(argv[i]);
    if (arg.compare(0, 2, "--") == 0) {
      const std::string body = arg.substr(2);
      const size_t eq = body.find('=');
      if (eq == std::string::npos) {
        args[body].clear();
        pending = body;
      } else {
        args[body.substr(0, eq)] = body.substr(eq + 1);
        pending.reset();
      }
    } else if (pending) {
      args[*pending] = arg;
      pending.reset();
    }
  }
  if (args.empty()) return 0;

  const std::string& key = args.begin()->first;
  const std::string& value = args.begin()->second;
  *out_ << "key: " << key << ", value:" << value << std::endl;

  struct Action {
    const char* key;
    const char* failure_prefix;
    Error (*run)(LocalCli* cli, const std::string& value);
  };
  static const Action kActions[] = {
      {"slot_num", "Init slot num failed: ",
       [](LocalCli* cli, const std::string& text) {
         const std::optional<int> number = StoiValue(text);
         return number ? cli->InitSlotNum(*number) : InvalidInput("slot_num");
       }},
      {"slotservers", "Init slotserver ips failed: ",
       [](LocalCli* cli, const std::string& text) { return cli->InitSlotServerList(text); }},
      {"pool", "Record pool ids failed: ",
       [](LocalCli* cli, const std::string& text) { return cli->RecordPoolIds(text); }},
      {"update_region", "UpdateRegion version failed: ",
       [](LocalCli* cli, const std::string& text) { return cli->UpdateRegion(text); }},
      {"scan", "Scan regions failed: ",
       [](LocalCli* cli, const std::string& text) { return cli->ScanRegions(text); }},
      {"update", "Prepare Update for space failed: ",
       [](LocalCli* cli, const std::string& text) { return cli->PrepareUpdate(text); }},
  };
  for (const Action& action : kActions) {
    if (key != action.key) continue;
    const Error err = action.run(this, value);
    if (err.Ok()) {
      *result = "Init " + key + " success!";
      return 0;
    }
    *result = action.failure_prefix + std::string(err.Message());
    return err.Code();
  }
  *result = "Not support this command\n  " + BuildUsage();
  return -1;
}

// ---- seeding ----

Error LocalCli::SeedPut(const std::string& key, const std::string& value) {
  coord::PutResult put;
  if (std::optional<std::string> thrown = Wait(client_->kv()->Put(ToBytes(key), ToBytes(value), {}), &put)) {
    TARN_LOG(qz_logger, error) << "put " << key << ": " << *thrown;
    return Error(error::kQzTessaronGetWriteDataFromCoodinatorException, kPutException);
  }
  if (!put.error.Ok()) return FromCoordinator(put.error);
  return Error();
}

Error LocalCli::InitSlotNum(int32_t slot_num) {
  return SeedPut(keys::kAllSlotNum, std::to_string(slot_num));
}

Error LocalCli::InitSlotServerList(const std::string& list) {
  for (const std::string& item : Split(list, ",;")) {
    if (Split(item, ".").size() != 4) return Error(-1, "input invalid, not ip");
    Error err = InitSlotServer(item);
    if (!err.Ok()) return err;
  }
  return Error();
}

Error LocalCli::InitSlotServer(const std::string& ip) { return SeedPut(keys::kInitSlotServers + ip, "in"); }

Error LocalCli::RecordPoolIds(const std::string& value) {
  const std::vector<std::string> parts = Split(value, " ");
  if (parts.size() != 2) return Error(-1, "input pool ids invalid, please input like this '1 2,3' ");
  if (!IsAllDigits(parts[0])) return Error(-1, "input meta pool id invalid, please input like this '1 2,3' ");
  Error err = RecordIdToCoordinator(keys::kMetaPoolId, parts[0]);
  if (!err.Ok()) return err;
  for (const std::string& id : Split(parts[1], ",;")) {
    if (!IsAllDigits(id)) return Error(-1, "input invalid, input not num");
    err = RecordIdToCoordinator(keys::kDataPools + id, id);
    if (!err.Ok()) return err;
  }
  return Error();
}

Error LocalCli::RecordIdToCoordinator(const std::string& key, const std::string& value) {
  return SeedPut(key, value);
}

// ---- region records ----

Error LocalCli::UpdateRegion(const std::string& value) {
  const std::vector<std::string> parts = Split(value, " ");
  if (parts.size() != 3) return Error(-1, "UpdateRegion version input error");
  const std::optional<int> pool_id = StoiValue(parts[0]);
  if (!pool_id) return InvalidInput("pool id");
  const std::optional<int64_t> version = StollValue(parts[2]);
  if (!version) return InvalidInput("version");
  return UpdateRegionVersion(*pool_id, parts[1], *version);
}

Error LocalCli::UpdateRegionVersion(int32_t pool_id, const std::string& region_id, int64_t version) {
  const std::string key = keys::kRegions + std::to_string(pool_id) + "_" + region_id;
  StoredRegion stored;
  Error err = GetRegionInfoFromEtcd(key, region_id, &stored);
  if (!err.Ok()) return err;
  return UpdateRegionVersion(key, region_id, stored.region_sn, stored.region_size, stored.object_size,
                             version, stored.slot_sn);
}

Error LocalCli::GetRegionInfoFromEtcd(const std::string& key, const std::string& region_id,
                                      StoredRegion* region) {
  const Error not_read(-1, "GetRegionInfoFromEtcd failed ");
  coord::RangeResult range;
  if (std::optional<std::string> thrown = Wait(client_->kv()->Get(ToBytes(key), {}), &range)) {
    *out_ << "Get region info:" << key << ",failed"
          << ",exception:" << OneLine(*thrown) << std::endl;
    return not_read;
  }
  if (!range.error.Ok()) {
    *out_ << "Get region info:" << key << ",failed"
          << ",code=" << range.error.Code() << ",msg=" << range.error.Message() << std::endl;
    return not_read;
  }
  if (range.kvs.empty()) return not_read;
  slotmasterpb::RegionStatus record;
  if (!record.ParseFromString(range.kvs.front().value.string())) {
    return Error(-1, "stored region record does not parse");
  }
  *out_ << "Get region info success, key:" << key << ", region_id:" << region_id
        << ", region_size:" << record.region_size() << ", object_size:" << record.object_size()
        << ", region_sn:" << record.region_sn() << ", origin region_version:" << record.region_version()
        << std::endl;
  region->region_sn = record.region_sn();
  region->region_size = record.region_size();
  region->object_size = record.object_size();
  region->region_version = record.region_version();
  region->slot_sn = record.slot_sn();
  return Error();
}

Error LocalCli::UpdateRegionVersion(const std::string& key, const std::string& region_id, int64_t region_sn,
                                    int64_t region_size, int64_t object_size, int64_t version,
                                    int32_t slot_sn) {
  slotmasterpb::RegionStatus record;
  ToRegionStatus(region_id, region_sn, region_size, object_size, slotmasterpb::RegionStatus::READY, &record,
                 version);
  record.set_slot_sn(slot_sn);
  std::string bytes;
  if (!record.SerializeToString(&bytes))
    return Error(-1, ("cannot encode the region record of " + key).c_str());
  return SeedPut(key, bytes);
}

void LocalCli::ToRegionStatus(const std::string& region_id, int64_t region_sn, int64_t region_size,
                              int64_t object_size, slotmasterpb::RegionStatus::State state,
                              slotmasterpb::RegionStatus* record, int64_t version) {
  record->set_region_id(region_id);
  record->set_region_sn(region_sn);
  record->set_region_size(region_size);
  record->set_object_size(object_size);
  record->set_region_version(version);
  record->set_state(state);
  record->mutable_host();
}

Error LocalCli::ScanRegions(const std::string& value) {
  const std::vector<std::string> parts = Split(value, " ");
  if (parts.size() != 2) return Error(-1, "ScanRegions input para error");
  const std::optional<int> pool_id = StoiValue(parts[0]);
  if (!pool_id) return InvalidInput("pool id");
  return ScanRegionSns(*pool_id, parts[1]);
}

Error LocalCli::ScanRegionSns(int32_t pool_id, const std::string& entity_id) {
  // Region ids are "<n>_<entity>_<n>": the "_" after the entity keeps entity e from listing e2's.
  const std::string pool = std::to_string(pool_id);
  const std::string prefix = keys::kRegions + pool + "_" + pool + "_" + entity_id + "_";
  *out_ << "Received ScanRegionSns request , entity_id:" << entity_id << ", entity_key:" << prefix
        << std::endl;
  MasterDB::KeyValues pairs;
  if (!db_->GetPrefixKeyValues(prefix, &pairs).Ok()) return Error(-1, "coordinator error, please retry!!!");
  if (pairs.empty()) return Error(-1, "entity not exist!!!");
  std::vector<int64_t> region_sns;
  for (const auto& [key, value] : pairs) {
    if (IsRegionLeaseKey(key)) continue;
    slotmasterpb::RegionStatus record;
    if (!record.ParseFromString(value)) {
      TARN_LOG(qz_logger, warning) << "stored region record does not parse: " << key;
    }
    region_sns.push_back(record.region_sn());
  }
  std::sort(region_sns.begin(), region_sns.end());
  boost::json::object listing;
  listing["count"] = std::to_string(region_sns.size());
  boost::json::array sns;
  for (int64_t sn : region_sns) sns.emplace_back(sn);
  listing["region_sns"] = std::move(sns);
  const std::string rule(54, '=');
  for (int i = 0; i < 3; ++i) *out_ << "\n" << std::endl;
  *out_ << rule << std::endl << boost::json::serialize(listing) << std::endl << rule << std::endl;
  for (int i = 0; i < 3; ++i) *out_ << "\n" << std::endl;
  return Error();
}

// ---- move to the space layout ----

Error LocalCli::PrepareUpdate(const std::string& type) {
  if (type == "space") return PrepareUpdateForSpace();
  return Error(-1, "can not support this type, now only for space feature.");
}

Error LocalCli::Remember(const std::string& key) {
  for (const Written& entry : written_) {
    if (entry.key == key) return Error();
  }
  coord::RangeResult range;
  if (std::optional<std::string> thrown = Wait(client_->kv()->Get(ToBytes(key), {}), &range)) {
    return Error(-1, ("read " + key + " before writing it: " + OneLine(*thrown)).c_str());
  }
  if (!range.error.Ok()) return FromCoordinator(range.error);
  Written entry{key, std::nullopt};
  if (!range.kvs.empty()) entry.before = range.kvs.front().value.string();
  written_.push_back(std::move(entry));
  return Error();
}

Error LocalCli::FailWithRollback(const Error& error) {
  sleep_(kRollbackPause);
  HandleError();
  return error;
}

Error LocalCli::PrepareUpdateForSpace() {
  written_.clear();
  slot_view_ = SlotViewData();
  slot_num_ = 0;

  std::vector<SpaceConfig> configs;
  Error err = db_->ReadSpaceConfigs(&configs);
  if (!err.Ok()) {
    *out_ << "ReadSpaceConfigs failed:" << err << std::endl;
    return err;
  }
  if (!configs.empty()) {
    *out_ << "current cluster already is space feature, no need execute this" << std::endl;
    return Error(-1, "current cluster already is space feature.");
  }
  *out_ << "prepare update for space feature..." << std::endl;

  std::set<std::string> fault_servers;
  err = GetClusterFaultSlotServers(&fault_servers);
  if (!err.Ok()) {
    *out_ << "GetClusterSlotServers failed:" << err << std::endl;
    return err;
  }
  if (!fault_servers.empty()) {
    *out_ << "current cluster has fault slotserver(s):";
    for (const std::string& server : fault_servers) *out_ << server << ", ";
    *out_ << ", please fix it!" << std::endl;
    return Error(-1, "current cluster has fault slotserver(s), please fix it!");
  }

  // From here on every failure undoes what was written.
  const std::string config_key = SpaceKey(keys::kSpaceConfig);
  err = Remember(config_key);
  if (err.Ok()) err = db_->WriteSpaceConfig(DefaultSpaceConfig());
  if (!err.Ok()) {
    *out_ << "WriteSpaceConfig failed:" << err << std::endl;
    return FailWithRollback(err);
  }

  const std::string view_key = keys::kSlotSlotServerView;
  coord::RangeResult view;
  if (std::optional<std::string> thrown = Wait(client_->kv()->Get(ToBytes(view_key), {}), &view)) {
    *out_ << "Get slot -> slotserver view exception:" << OneLine(*thrown) << std::endl;
    return FailWithRollback(Error(-1, ("read " + view_key + ": " + OneLine(*thrown)).c_str()));
  }
  if (!view.error.Ok()) {
    *out_ << "Get entire view info from coordinator failed, Error: code=" << view.error.Code()
          << ", msg=" << view.error.Message() << std::endl;
    return FailWithRollback(Error(-1, ("read " + view_key + ": " + view.error.Message()).c_str()));
  }
  if (view.kvs.empty()) {
    *out_ << "Key " << view_key << " not exist! Maybe some delete view in coordinator!" << std::endl;
    return FailWithRollback(Error(-1, ("key " + view_key + " not exist").c_str()));
  }
  if (!ParseSlotView(view.kvs.front().value.string())) {
    *out_ << "Key " << view_key << " does not parse as a slot view" << std::endl;
    return FailWithRollback(Error(-1, ("key " + view_key + " does not parse as a slot view").c_str()));
  }

  err = Remember(SpaceKey(keys::kSpaceView));
  if (err.Ok()) err = db_->WriteSpaceSlotView(kSpaceId, slot_view_);
  if (!err.Ok()) {
    *out_ << "WriteSpaceSlotView failed:" << err << std::endl;
    return FailWithRollback(err);
  }

  std::string all_slot_num;
  err = db_->Get(keys::kAllSlotNum, &all_slot_num);
  if (!err.Ok()) {
    *out_ << "Get cluseter max slot_sn failed:" << err << std::endl;
    return FailWithRollback(err);
  }
  *out_ << "Current cluster max slot_sn:" << all_slot_num << std::endl;
  // A missing key reads as "": like any text without a count above 0 it gives no maximum.
  const std::optional<int> max_slot = StoiValue(all_slot_num);
  if (!max_slot || *max_slot < 1) {
    err = Error(
        -1, fmt::format("key {} holds no slot count above 0: '{}'", keys::kAllSlotNum, all_slot_num).c_str());
    *out_ << "Get cluseter max slot_sn failed:" << err << std::endl;
    return FailWithRollback(err);
  }
  err = Remember(keys::kMaxSlot);
  if (err.Ok()) err = db_->WriteMaxSlotSn(keys::kMaxSlot, *max_slot);
  if (!err.Ok()) return FailWithRollback(err);

  err = TransferGcServerToSpace();
  if (!err.Ok()) {
    *out_ << "TransferGcServerToSpace failed:" << err << std::endl;
    return FailWithRollback(err);
  }
  err = TransferGcRegionsViewToSpace();
  if (!err.Ok()) {
    *out_ << "TransferGcRegionsViewToSpace failed:" << err << std::endl;
    return FailWithRollback(err);
  }
  err = TransferRegionInfoToSpaceRegionInfo();
  if (!err.Ok()) {
    *out_ << "TransferRegionInfoToSpaceRegionInfo failed:" << err << std::endl;
    return FailWithRollback(err);
  }
  written_.clear();
  *out_ << "Transfer meta data for space feature success." << std::endl;
  return Error();
}

Error LocalCli::GetClusterFaultSlotServers(std::set<std::string>* fault_servers) {
  coord::RangeResult range;
  const auto future = client_->kv()->Get(ToBytes(keys::kRegisterSlotServer), {coord::OpOption::WithPrefix()});
  if (std::optional<std::string> thrown = Wait(future, &range)) {
    *out_ << "GetClusterSlotServers exception:" << OneLine(*thrown) << std::endl;
    return Error(-1, OneLine(*thrown).c_str());
  }
  if (!range.error.Ok()) {
    *out_ << "GetClusterSlotServers failed, error code=" << range.error.Code()
          << ", msg=" << range.error.Message() << std::endl;
    return FromCoordinator(range.error);
  }
  if (range.kvs.empty()) {
    *out_ << "No slotserver record in coordinator, please check coordinator" << std::endl;
    return Error(-1, "No slotserver record in coordinator");
  }
  for (const coord::KeyValue& kv : range.kvs) {
    if (kv.value.string() == "normal") continue;
    const std::string key = kv.key.string();
    fault_servers->insert(get_ip_port_from_key(key).value_or(key));
  }
  return Error();
}

bool LocalCli::ParseSlotView(const std::string& view_bytes) {
  slotmasterpb::SlotSlotServerViewPb pb;
  if (!pb.ParseFromString(view_bytes)) return false;
  slot_view_.version = pb.view_version();
  slot_view_.servers.clear();
  for (const slotmasterpb::SlotServerSlotsPb& entry : pb.slotservers_slots()) {
    // The stored address is in network order (the dotted text's first part in the lowest byte).
    const std::string address =
        common::InAddrToStr(entry.host().addr()) + ":" + std::to_string(entry.host().port());
    ServerSlots server;
    server.server.addr = ServerAddress(address);
    server.slots.insert(entry.slot_sn().begin(), entry.slot_sn().end());
    slot_view_.servers.push_back(std::move(server));
    slot_num_ += entry.slot_sn_size();
    *out_ << "Parse slot-slotserver view, version:" << slot_view_.version << ", slot server:" << address
          << " manage these " << entry.slot_sn_size() << " slots:";
    for (int slot : entry.slot_sn()) *out_ << slot << ", ";
    *out_ << ", current add slot num:" << slot_num_ << std::endl;
  }
  return true;
}

Error LocalCli::TransferGcServerToSpace() {
  coord::RangeResult range;
  const auto future = client_->kv()->Get(ToBytes(keys::kRegisterGcServer), {coord::OpOption::WithPrefix()});
  if (std::optional<std::string> thrown = Wait(future, &range)) {
    *out_ << "TransferGcServerToSpace exception:" << OneLine(*thrown) << std::endl;
    return Error(-1, OneLine(*thrown).c_str());
  }
  if (!range.error.Ok()) {
    *out_ << "Get gcservers failed, error code=" << range.error.Code() << ", msg=" << range.error.Message()
          << std::endl;
    return FromCoordinator(range.error);
  }
  // A cluster without GC-server registrations has none to copy; the master runs without them too.
  for (const coord::KeyValue& kv : range.kvs) {
    const std::string key = kv.key.string();
    const std::string address = get_gcserver_ip_port_from_key(key).value_or(key);
    const std::string state = kv.value.string();
    const std::string space_key = SpaceKey(keys::kSpaceGcServers) + "/" + address;
    Error err = Remember(space_key);
    if (err.Ok()) err = db_->Put(space_key, state);
    if (!err.Ok()) {
      const std::string text =
          fmt::format("write space:1 gcserver '{}' status: '{}' to DB failed.", address, state);
      *out_ << text << std::endl;
      return Error(err.Code(), text.c_str());
    }
  }
  return Error();
}

Error LocalCli::TransferGcRegionsViewToSpace() {
  const std::string key = keys::kGcServersView;
  coord::RangeResult range;
  if (std::optional<std::string> thrown = Wait(client_->kv()->Get(ToBytes(key), {}), &range)) {
    *out_ << "TransferGcRegionsViewToSpace exception:" << OneLine(*thrown) << std::endl;
    return Error(-1, OneLine(*thrown).c_str());
  }
  if (!range.error.Ok()) {
    *out_ << "Get entire view info from coordinator failed, Error: code=" << range.error.Code()
          << ", msg=" << range.error.Message() << std::endl;
    return Error(-1, ("read " + key + ": " + range.error.Message()).c_str());
  }
  if (range.kvs.empty()) {
    *out_ << "Key " << key << " not exist! Maybe some delete view in coordinator!" << std::endl;
    return Error();
  }
  const std::string space_key = SpaceKey(keys::kGcServersSpaceView);
  Error err = Remember(space_key);
  if (!err.Ok()) return err;
  return db_->Put(space_key, range.kvs.front().value.string());
}

Error LocalCli::TransferRegionInfoToSpaceRegionInfo() {
  MasterDB::KeyValues pairs;
  Error err = db_->GetPrefixKeyValues(keys::kRegions, &pairs);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "TransferRegionInfoToSpaceRegionInfo err code:" << err.Code()
                               << ",err msg:" << err.Message();
    return Error(-1, (std::string("read ") + keys::kRegions + ": " + err.Message()).c_str());
  }
  if (pairs.empty()) {
    *out_ << "no region need transfer..." << std::endl;
    return Error();
  }
  // Every record is checked before the first one is rewritten: a record that cannot get a slot stops
  // the step before it has changed anything.
  std::vector<std::pair<const std::string*, slotmasterpb::RegionStatus>> without_slot;
  for (const auto& [key, value] : pairs) {
    if (IsRegionLeaseKey(key)) continue;
    slotmasterpb::RegionStatus record;
    if (!record.ParseFromString(value)) {
      *out_ << "parse ret:0, key:" << key << std::endl;
      return Error(-1, ("region record " + key + " does not parse").c_str());
    }
    if (record.slot_sn() != 0) continue;
    if (slot_num_ < 1) {
      return Error(-1, fmt::format("region record {} has no slot and the view at {} holds no slot", key,
                                   keys::kSlotSlotServerView)
                           .c_str());
    }
    without_slot.emplace_back(&key, std::move(record));
  }
  for (auto& [key, record] : without_slot) {
    const int slot = region_to_slot(record.region_sn(), slot_num_);
    *out_ << "parse ret:1"
          << ",get region_id:" << record.region_id() << ",get region_sn:" << record.region_sn()
          << ",get state:" << static_cast<int>(record.state()) << ",get region size:" << record.region_size()
          << ",get object size:" << record.object_size() << ",belong to slot_sn:" << record.slot_sn()
          << ", new slot:" << slot << ", total all slot num:" << slot_num_
          << ", get region version:" << record.region_version() << std::endl;
    record.set_slot_sn(slot);
    std::string bytes;
    if (!record.SerializeToString(&bytes))
      return Error(-1, ("cannot encode the region record of " + *key).c_str());
    err = db_->Put(*key, bytes);
    if (!err.Ok()) {
      *out_ << "put:" << *key << " failed." << std::endl;
      return err;
    }
    sleep_(kRegionWritePause);
  }
  return Error();
}

void LocalCli::HandleError() {
  bool restored = true;
  try {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      const Error err = it->before ? db_->Put(it->key, *it->before) : db_->Delete(it->key);
      if (!err.Ok()) {
        restored = false;
        *out_ << "Roll back " << it->key << " failed, Error: code=" << err.Code() << ", msg=" << err.Message()
              << std::endl;
      }
    }
  } catch (const std::exception& e) {
    written_.clear();
    *out_ << "Handle update for space error exception:" << OneLine(e.what()) << std::endl;
    return;
  }
  written_.clear();
  if (restored) *out_ << "Handle update for space error success..." << std::endl;
}

}  // namespace initcli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
