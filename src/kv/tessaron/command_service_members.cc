// The console's GC, region, capacity, chunk-scan and slot-migration members, and the argument readers
// the members share. See command_service.h.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/assertion.h"
#include "kv/tessaron/command_service.h"
#include "kv/tessaron/command_service_util.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/start_gc.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/string_util.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

using ::console::CommandResponse;

namespace console_util {

// An option given with an empty value counts as not given, so "--space=" and no space at all draw
// the same answer from members that read through here. The pointer leads into args itself, so it
// holds only while that entry stays in the map unchanged.
const std::string* Given(const CommandArgs& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() || it->second.empty() ? nullptr : &it->second;
}

// The digit check comes first so that a later failure of StringToInt can be put down to size
// alone: "12x" and "-3" are kNotNumber, "99999999999" is kOutOfRange.
Number ToInt32(const std::string& text, int32_t* value) {
  if (!util::IsAllNumeric(text)) return Number::kNotNumber;
  // Converted into a local, so a refused text leaves the caller's *value as it was.
  int parsed = 0;
  if (!rpc::StringToInt(text, &parsed)) return Number::kOutOfRange;
  *value = parsed;
  return Number::kOk;
}

// The 64-bit counterpart of ToInt32, with the sign refused in the same way, so it accepts 0 to
// 9223372036854775807. StringToInt64 gets the caller's pointer directly here; read *value only
// after kOk.
Number ToInt64(const std::string& text, int64_t* value) {
  if (!util::IsAllNumeric(text)) return Number::kNotNumber;
  return rpc::StringToInt64(text, value) ? Number::kOk : Number::kOutOfRange;
}

// A text with n separators gives n + 1 parts: "1,,3" gives "1", "" and "3", "1," gives "1" and "",
// and an empty text gives one empty part. CmdMigrateSlot depends on this: an empty slot entry
// reaches its number check instead of vanishing, and the part count of the target tells how many
// colons it holds.
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t at = text.find(separator, begin);
    parts.push_back(text.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
    if (at == std::string::npos) return parts;
    // After a trailing separator begin equals the text's size; find then reports no match and
    // substr at that position is a valid empty string, so the last part is added and the loop
    // ends.
    begin = at + 1;
  }
}

// Built through the JSON serializer rather than by joining strings, so quotes and backslashes in
// the message come out escaped. Code -1 with "must input entity_id." gives
// {"code":-1,"err_msg":"must input entity_id."}.
std::string CodeMessageJson(int64_t code, const std::string& message) {
  boost::json::object answer;
  answer["code"] = code;
  answer["err_msg"] = message;
  return boost::json::serialize(answer);
}

}  // namespace console_util

namespace {

using console_util::Given;
using console_util::Number;

// A 32-bit numeric option that must be given: its refusal text, or empty with *value set.
std::string RequiredInt32(const CommandArgs& args, const char* name, const std::string& missing, int32_t* value) {
  const std::string* text = Given(args, name);
  // The caller supplies the missing text because the commands word it differently; the other
  // refusals are built from the option's name, so level=x gives "level parameter should be
  // number." An empty return means success, so a caller passing an empty missing text must test
  // for the option itself first.
  if (text == nullptr) return missing;
  switch (console_util::ToInt32(*text, value)) {
    case Number::kNotNumber: return std::string(name) + " parameter should be number.";
    case Number::kOutOfRange: return std::string(name) + " parameter out of range.";
    case Number::kOk: break;
  }
  return std::string();
}

// "page": 1 when not given, else a number of at least 1. Its refusal text, or empty with *page set.
std::string PageOf(const CommandArgs& args, int32_t* page) {
  *page = 1;
  // Must come before RequiredInt32: the missing text handed over below is empty, so an absent page
  // would otherwise look like a success that had set nothing.
  if (Given(args, "page") == nullptr) return std::string();
  std::string refused = RequiredInt32(args, "page", std::string(), page);
  // Zero is the case caught here; "-1" has already been refused as not a number because of its
  // sign.
  if (refused.empty() && *page < 1) refused = "page parameter should be >= 1.";
  return refused;
}

// The JSON flag of the GC commands: "format" with any non-empty value.
bool GcJson(const CommandArgs& args) { return Given(args, "format") != nullptr; }

// Nothing is put between the two parts, so the prefix carries its own punctuation: "gc space start
// failed," and a message "busy" give "gc space start failed,busy". The explicit std::string is
// what makes + join text to a plain char pointer.
std::string Failed(const char* prefix, const common::Error& err) { return prefix + std::string(err.Message()); }

std::string RegionSnRefusal(const std::string& value) {
  return "failed to convert value: '" + value + "' to region sn, invalid input";
}

// "region_sn" of the region lookups: required, a decimal integer with an optional sign within 64 bits.
// Its refusal text, or empty with *region_sn set.
std::string SignedRegionSn(const CommandArgs& args, const char* missing, int64_t* region_sn) {
  const std::string* value = Given(args, "region_sn");
  if (value == nullptr) return missing;
  // There is no digit check before the conversion, so "-5" is accepted, while "abc" and a number
  // beyond 64 bits share one refusal. CmdRegionGcInfoGet reads its region_sn through ToInt64
  // instead and refuses the sign.
  return rpc::StringToInt64(*value, region_sn) ? std::string() : RegionSnRefusal(*value);
}

// Success uses the same "code" key in which CodeMessageJson reports -1, so a client can test one
// field for both: 4096 gives {"code":0,"capacity":4096}.
std::string CapacityJson(int64_t capacity) {
  boost::json::object answer;
  answer["code"] = 0;
  answer["capacity"] = capacity;
  return boost::json::serialize(answer);
}

// The match is exact and case-sensitive, so "Chunk" is refused. A new type has to be added here,
// in kTypeRefusal and in the usage lines of both capacity commands.
bool IsCapacityType(const std::string& type) { return type == "chunk" || type == "valid" || type == "total"; }

// Looks the component up on each call and lends it; callers use the pointer without a null check
// of their own and must not delete it.
RegionServiceImpl* Regions() {
  RegionServiceImpl* regions = Tessaron::GetInstance()->region_service();
  TARN_ASSERT(regions != nullptr);
  return regions;
}

GcTaskMgr* GcTasks() {
  GcTaskMgr* tasks = Tessaron::GetInstance()->gc_task_mgr();
  TARN_ASSERT(tasks != nullptr);
  return tasks;
}

// The GC reports over one space ("space", numeric, required) in the form "format" selects.
using SpaceReport = common::Error (StartGc::*)(int space_id, bool json, std::string* out);
// The shared body of CmdRegionsValidDataVolumeGet and CmdGcInfoStat, which differ in the StartGc
// method they pass and in their texts. The space is checked before start_gc is asserted, so a bad
// argument is answered without touching StartGc.
void AnswerSpaceReport(StartGc* start_gc, const CommandArgs& args, const char* missing, SpaceReport report,
                       const char* failed, CommandResponse* response) {
  int32_t space = 0;
  const std::string refused = RequiredInt32(args, "space", missing, &space);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  TARN_ASSERT(start_gc != nullptr);
  std::string out;
  const common::Error err = (start_gc->*report)(space, GcJson(args), &out);
  // What the report wrote to out is answered on success alone; on an error it is dropped in favour
  // of the message.
  response->set_result(err.Ok() ? out : Failed(failed, err));
}

constexpr char kTypeRefusal[] = "type should 'chunk' or 'valid' or 'total'.";
// Used by both the help answer and the refusal for a missing option, so the two cannot drift
// apart.
constexpr char kMigrateUsage[] = "migrateslot [--slots=1,2,3] [--to=slotserver ip:port]";

}  // namespace

// ---- GC ----

void TessaronCommandServiceImpl::CmdGcSpaceStart(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron [--server=ip:port] [gc space start] [--space=space id] [--level=0:Normal,1:Idle,2:Deep]");
    return;
  }
  int32_t space = 0;
  int32_t level = 0;
  std::string refused = RequiredInt32(args, "space", "Missing space parameter.", &space);
  // The level is read only once the space has passed, so one refusal is answered at a time: with
  // both options absent the answer is "Missing space parameter."
  if (refused.empty()) refused = RequiredInt32(args, "level", "Missing level parameter.", &level);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  TARN_ASSERT(start_gc_ != nullptr);
  // Both arguments are plain integers, so the compiler would not notice them swapped: the space
  // goes first here, whereas StartRegionGC takes the level first.
  const common::Error err = start_gc_->StartSpaceGC(space, level);
  response->set_result(err.Ok() ? "gc space start success." : Failed("gc space start failed,", err));
}

void TessaronCommandServiceImpl::CmdGcRegionStart(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron [--server=ip:port] [gc region start] [--region_id=region id] "
        "[--level=0:Normal,1:Idle,2:Deep]");
    return;
  }
  // The region id is passed on as text, with no check here beyond its being non-empty; the level
  // goes through the numeric check.
  const std::string* region_id = Given(args, "region_id");
  if (region_id == nullptr) {
    response->set_result("Missing region_id parameter.");
    return;
  }
  int32_t level = 0;
  const std::string refused = RequiredInt32(args, "level", "Missing level parameter.", &level);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  TARN_ASSERT(start_gc_ != nullptr);
  const common::Error err = start_gc_->StartRegionGC(level, *region_id);
  response->set_result(err.Ok() ? "gc region start success." : Failed("gc region start failed,", err));
}

void TessaronCommandServiceImpl::CmdGcViewGet(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron [--server=ip:port] [gc view get] {--format=json}");
    return;
  }
  TARN_ASSERT(start_gc_ != nullptr);
  std::string out;
  // The two forms come from separate StartGc methods, not from a flag as in the other GC reports,
  // and each has its own failure prefix.
  if (GcJson(args)) {
    const common::Error err = start_gc_->GetGcViewJson(&out);
    response->set_result(err.Ok() ? out : Failed("get gc view json format failed,", err));
  } else {
    const common::Error err = start_gc_->GetGcView(&out);
    response->set_result(err.Ok() ? out : Failed("get gc view failed,", err));
  }
}

void TessaronCommandServiceImpl::CmdGcInfoGet(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron [--server=ip:port] [gc info ls] [--space=space id] [--page=page id][--region_id=region "
        "id] {--format=json}");
    return;
  }
  TARN_ASSERT(start_gc_ != nullptr);
  const bool json = GcJson(args);
  std::string out;
  // A given region_id decides the command: space and page are not read then, so even "--page=abc"
  // beside it draws no refusal.
  if (const std::string* region_id = Given(args, "region_id")) {
    const common::Error err = start_gc_->GetRegionGcInfo(*region_id, json, &out);
    response->set_result(err.Ok() ? out : Failed("get region gc info failed,", err));
    return;
  }
  int32_t space = 0;
  int32_t page = 1;
  // Reached only without a region_id, which is why the missing text names both options. The page
  // is checked after the space and stays 1 when absent.
  std::string refused = RequiredInt32(
      args, "space", "Missing region_id or space parameter, must specify region_id or space id.", &space);
  if (refused.empty()) refused = PageOf(args, &page);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  // The space number goes in as the first argument of GetPoolGcInfo, and the page comes after the
  // JSON flag; both numbers are 32-bit integers and must keep these places.
  const common::Error err = start_gc_->GetPoolGcInfo(space, json, page, &out);
  response->set_result(err.Ok() ? out : Failed("get space gc info failed,", err));
}

void TessaronCommandServiceImpl::CmdRegionGcInfoGet(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron [--server=ip:port] [region gc info ls] [--region_sn=1] {--format=json}");
    return;
  }
  const std::string* value = Given(args, "region_sn");
  if (value == nullptr) {
    response->set_result("Missing region_sn, must specify region_sn.");
    return;
  }
  int64_t region_sn = 0;
  // Each refusal answers and leaves the member from inside the switch; kOk alone falls through to
  // the query. "7a" is reported as not a number, while 9223372036854775808, one above the 64-bit
  // maximum, gets the text that quotes the value.
  switch (console_util::ToInt64(*value, &region_sn)) {
    case Number::kNotNumber: response->set_result("region_sn parameter should be number."); return;
    case Number::kOutOfRange: response->set_result(RegionSnRefusal(*value)); return;
    case Number::kOk: break;
  }
  TARN_ASSERT(start_gc_ != nullptr);
  std::string out;
  const common::Error err = start_gc_->GetRegionSnGcInfo(region_sn, GcJson(args), &out);
  response->set_result(err.Ok() ? out : Failed("get region gc info failed,", err));
}

void TessaronCommandServiceImpl::CmdRegionsValidDataVolumeGet(bool help, CommandArgs& args,
                                                              CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron regions valid data volume get [--space=space id] {--format=json}");
    return;
  }
  AnswerSpaceReport(start_gc_.get(), args, "Missing space parameter, must specify space id.",
                    &StartGc::GetSpaceRegionsValidDataVolume, "get space gc info failed,", response);
}

void TessaronCommandServiceImpl::CmdGcInfoStat(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron [--server=ip:port] [gc info stat] [--space=space id] {--format=json}");
    return;
  }
  AnswerSpaceReport(start_gc_.get(), args, "Missing space(space id) parameter.", &StartGc::GetGcStaticsInfo,
                    "get gc info failed,", response);
}

void TessaronCommandServiceImpl::CmdGetDoingGcTasks(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron doing gc job ls [--gcserver=ip:port] [--page=page id]");
    return;
  }
  std::string out;
  // A given gcserver selects the report for that server, and the page is then neither checked nor
  // used. The server text is passed on as typed.
  if (const std::string* gc_server = Given(args, "gcserver")) {
    GcTasks()->CmdGetServerDoingGcTasks(*gc_server, &out);
    response->set_result(out);
    return;
  }
  int32_t page = 1;
  const std::string refused = PageOf(args, &page);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  // The task manager's reports hand back no error to this member, so whatever they write to out is
  // the answer, even if that is an empty text.
  GcTasks()->CmdGetDoingGcTasks(&out, page);
  response->set_result(out);
}

void TessaronCommandServiceImpl::CmdQueryDoingGcTasks(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron doing gc task query [--page=page id]");
    return;
  }
  // Unlike "doing gc job ls", this command has no server option: a page is its whole input, and
  // page 1 is taken when none is given.
  int32_t page = 1;
  const std::string refused = PageOf(args, &page);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  std::string out;
  GcTasks()->CmdQueryDoingGcTasks(&out, page);
  response->set_result(out);
}

// ---- regions, capacities, chunk scan ----

void TessaronCommandServiceImpl::CmdQueryRegionVersion(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd:tarn tessaron region version query [--region_sn=1]");
    return;
  }
  int64_t region_sn = 0;
  const std::string refused =
      SignedRegionSn(args, "please input region_sn, like:tarn tessaron region version query --region_sn=1", &region_sn);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  std::string region_id;
  int64_t version = 0;
  // Both region_id, taken by reference, and version are results of this call; region_sn is the one
  // input. They are put in the answer only after the error check.
  const common::Error err = Regions()->QueryRegionVersionByRegionSn(region_sn, region_id, &version);
  if (!err.Ok()) {
    response->set_result(err.Message());
    return;
  }
  response->set_result("query region version success, region_id:" + region_id +
                       ", region version:" + std::to_string(version));
}

void TessaronCommandServiceImpl::CmdQueryRegionSn(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd:tarn tessaron region sn query [--region_id=1_fc9aa219-cea9-4907-8412-39cf0eca13cc_1]");
    return;
  }
  const std::string* region_id = Given(args, "region_id");
  if (region_id == nullptr) {
    response->set_result("please input region_id, like:tarn tessaron region sn query --region_id=1_xxxx_1");
    return;
  }
  // The id becomes part of a coordinator key: checked so that it names no other region's record.
  if (const common::Error bad = CheckRegionIdForKey(*region_id); !bad.Ok()) {
    response->set_result(bad.Message());
    return;
  }
  int64_t region_sn = 0;
  // The key is kRegions, then "1_", then the id as typed, so the id 1_xxxx_1 ends the key as
  // "1_1_xxxx_1". The id's own leading "1_" is part of the id and does not replace the one added
  // here.
  const common::Error err =
      Regions()->GetRegionSnFromCoordinator(std::string(keys::kRegions) + "1_" + *region_id, &region_sn);
  if (!err.Ok()) {
    response->set_result(err.Message());
    return;
  }
  response->set_result("query region sn success, region_id:" + *region_id + ", region_sn:" + std::to_string(region_sn));
}

void TessaronCommandServiceImpl::CmdQueryRegionSlot(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd:tarn tessaron region slot query [--region_sn=1]");
    return;
  }
  int64_t region_sn = 0;
  const std::string refused =
      SignedRegionSn(args, "please input region_sn, like:tarn tessaron region slot query --region_sn=1", &region_sn);
  if (!refused.empty()) {
    response->set_result(refused);
    return;
  }
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  TARN_ASSERT(space_mgr != nullptr);
  int slot = 0;
  SpaceID space = 0;
  // The lookup reports success as a bool with no reason, so one text covers every failure. The
  // slot and space are read only after it has returned true.
  if (!space_mgr->QueryRegionSlot(region_sn, &slot, &space)) {
    response->set_result("region sn's slot not found, maybe this region already deleted.");
    return;
  }
  response->set_result("query region slot success, slot_sn:" + std::to_string(slot) +
                       ", space:" + std::to_string(space));
}

void TessaronCommandServiceImpl::CmdSnapShotVersionsQuery(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron snapshot versions query [--entity_id=entity_id] ");
    return;
  }
  const std::string* entity_id = Given(args, "entity_id");
  if (entity_id == nullptr) {
    // This refusal is JSON with code -1, while the failures further down and the success answer
    // are plain text; a client of this command has to expect both.
    response->set_result(console_util::CodeMessageJson(-1, "must input entity_id."));
    return;
  }
  // The id becomes part of a coordinator key: checked so that it names no other entity's record.
  common::Error err = CheckEntityId(*entity_id);
  std::vector<int64_t> versions;
  // The coordinator is read only when the id has passed its check. Both steps leave their error in
  // err, so a bad id and a failed read are answered with the same prefix.
  if (err.Ok()) err = Regions()->GetSnapshotVersionsListFromCoordinator(*entity_id, versions);
  if (!err.Ok()) {
    response->set_result(Failed("query snapshot versions failed:", err));
    return;
  }
  std::string text = "snapshot versions:";
  // A comma follows each version, the last one too: versions 3 and 5 give "snapshot
  // versions:3,5,", and an empty list leaves just "snapshot versions:".
  for (int64_t version : versions) text += std::to_string(version) + ",";
  response->set_result(text);
}

void TessaronCommandServiceImpl::CmdLunCapacityQuery(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron lun capacity query [--pool=pool id] [--entity_id=uuid] [--type=chunk/valid/total]");
    return;
  }
  // Turns a refusal text into the JSON form with code -1. It returns void, so a check can answer
  // and leave the member in a single return statement.
  auto refuse = [response](const std::string& message) {
    response->set_result(console_util::CodeMessageJson(-1, message));
  };
  int32_t pool = 0;
  const std::string refused = RequiredInt32(args, "pool", "Missing pool parameter, must specify pool id.", &pool);
  if (!refused.empty()) return refuse(refused);
  const std::string* entity_id = Given(args, "entity_id");
  if (entity_id == nullptr) return refuse("must input entity_id.");
  const std::string* given_type = Given(args, "type");
  // An absent or empty type means "chunk" here, whereas the region capacity command refuses a
  // request without one.
  const std::string type = given_type != nullptr ? *given_type : "chunk";
  if (!IsCapacityType(type)) return refuse(kTypeRefusal);
  // The id becomes part of a coordinator key prefix.
  if (const common::Error bad = CheckEntityId(*entity_id); !bad.Ok()) return refuse(bad.Message());
  int64_t capacity = 0;
  const common::Error err = Regions()->QueryCloudDiskCapacity(pool, *entity_id, &capacity, type);
  // A query that fails after the checks is answered as plain text with a prefix, not as the JSON
  // used for refusals and for success.
  response->set_result(err.Ok() ? CapacityJson(capacity) : Failed("query lun capacity failed,", err));
}

void TessaronCommandServiceImpl::CmdRegionCapacityQuery(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron region capacity query [--region_id=region_id]  [--type=chunk/valid/total]");
    return;
  }
  auto refuse = [response](const std::string& message) {
    response->set_result(console_util::CodeMessageJson(-1, message));
  };
  const std::string* region_id = Given(args, "region_id");
  if (region_id == nullptr) return refuse("must input region_id.");
  const std::string* type = Given(args, "type");
  // The type has no default in this command, so a request that names only the region is refused
  // before its id is checked or a query is made.
  if (type == nullptr) return refuse("must input type:chunk or valid or total.");
  if (!IsCapacityType(*type)) return refuse(kTypeRefusal);
  // The id becomes part of the region's coordinator key: checked so that it names no other record.
  if (const common::Error bad = CheckRegionIdForKey(*region_id); !bad.Ok()) return refuse(bad.Message());
  int64_t capacity = 0;
  const common::Error err = Regions()->QueryRegionCapacity(*region_id, &capacity, *type);
  response->set_result(err.Ok() ? CapacityJson(capacity) : Failed("query region capacity failed,", err));
}

void TessaronCommandServiceImpl::CmdScanRegionChunkStart(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(
        "cmd: tarn tessaron [--server=ip:port] [scan region chunk start] [--region_chunk_limit=256000]");
    return;
  }
  // Used when the option is absent or empty; a given number replaces it. Zero passes the numeric
  // check and is handed on as it is.
  int64_t limit = 256000;
  if (const std::string* value = Given(args, "region_chunk_limit")) {
    switch (console_util::ToInt64(*value, &limit)) {
      case Number::kNotNumber: response->set_result("region_chunk_limit parameter should be number."); return;
      case Number::kOutOfRange: response->set_result("region_chunk_limit parameter out of range."); return;
      case Number::kOk: break;
    }
  }
  // Nothing is taken back from this call, so the answer below says no more than that the scan was
  // started; its outcome is asked for with "get scan region chunk result".
  Regions()->ScanRegionChunk(limit);
  response->set_result("scan region chunk start success.");
}

void TessaronCommandServiceImpl::CmdGetScanRegionChunkResult(bool help, CommandArgs& /*args*/,
                                                             CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron [--server=ip:port] [get scan region chunk result]");
    return;
  }
  std::string out;
  Regions()->GetScanRegionChunkResult(&out);
  response->set_result(out);
}

// ---- slot migration ----

void TessaronCommandServiceImpl::CmdMigrateSlot(bool help, const CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(std::string("cmd:tarn tessaron ") + kMigrateUsage);
    return;
  }
  const auto slots_arg = args.find("slots");
  const auto to_arg = args.find("to");
  // This tests presence in the map, not through Given, so an empty value gets past here: an empty
  // "to" fails the two-part check, and an empty "slots" fails the number check as one empty entry.
  if (slots_arg == args.end() || to_arg == args.end()) {
    response->set_result(std::string("invalid input, please input like:tarn tessaron ") + kMigrateUsage);
    return;
  }
  const std::string& target = to_arg->second;
  if (console_util::SplitKeepingEmpty(target, ':').size() != 2) {
    response->set_result("input slotserver ip port not valid");
    return;
  }
  std::vector<int> slots;
  // The whole list is converted before the migration is asked for, so one bad entry refuses the
  // request with no slot moved: "1,,3" stops at its empty second entry. The handler catches
  // std::logic_error because stoi's two exceptions, for text without a number and for a value
  // outside int, both derive from it.
  for (const std::string& part : console_util::SplitKeepingEmpty(slots_arg->second, ',')) {
    try {
      slots.push_back(std::stoi(part));
    } catch (const std::logic_error& e) {
      TARN_LOG_LIMIT(qz_logger, warning, kRequestLogWindowS, kRequestLogLines) << "Invalid parameter:" << e.what();
      response->set_result(std::string("Invalid parameter:: ") + e.what() + ", input slot str is null or not number!");
      return;
    }
  }
  // Kept bound: every entry, a repeat too, takes its turn and pause in the one migration (all others are
  // refused meanwhile), and a list longer than the cluster's slots only adds repeats.
  const uint32_t slot_count = SlotServerRegisterService::all_slots_num_;
  // The bound applies only when the cluster's slot count is not zero. A list of exactly that
  // length passes: with 4 slots, "1,2,3,4" goes on, while "1,1,2,3,4" is refused as 5 slots
  // listed.
  if (slot_count > 0 && slots.size() > slot_count) {
    response->set_result("invalid input: " + std::to_string(slots.size()) + " slots listed, the cluster has " +
                         std::to_string(slot_count));
    return;
  }
  std::shared_ptr<MigrateSlotsService> migration = Tessaron::GetInstance()->shared_migrate_slots_service();
  TARN_ASSERT(migration != nullptr);
  // Blocks this RPC worker until the migration has ended (the worker pool is not watched; the master's
  // stop ends the migration's waits).
  const common::Error err = migration->DoMigrateSlotsSmoothly(std::move(slots), target);
  // Both branches are made std::string so that the conditional has one type. The migration's own
  // message is answered without a prefix.
  response->set_result(err.Ok() ? std::string("do migrate slot(s) smoothly success") : std::string(err.Message()));
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
