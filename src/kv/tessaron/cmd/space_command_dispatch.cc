// The space command table, handler choice, usage text and argument readers.
#include "kv/tessaron/cmd/space_command_dispatch.h"

#include <fmt/format.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "common/assertion.h"
#include "common/format_print.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/space/space_status.h"
#include "kv/tessaron/tessaron.h"
#include "rpc/string_util.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace util {

const std::string& GetArg(const cmd::CommandArgs& args, const std::string& key) {
  static const std::string kEmptyString;
  auto it = args.find(key);
  return it == args.end() ? kEmptyString : it->second;
}

uint32_t GetArgUintValue(const cmd::CommandArgs& args, const std::string& key, uint32_t default_value) {
  auto it = args.find(key);
  if (it == args.end()) return default_value;
  unsigned value = 0;
  if (!rpc::StringToUint(it->second, &value)) return default_value;
  return value;
}

}  // namespace util

namespace cmd {
namespace {

const char kCreateSynopsis[] =
    "<name> [--arch=x86_64|aarch64] [--cpu-model=(optional)] [--topo-limit=3] [--meta-fs='<fs name>']";
const char kSetSynopsis[] =
    "--space-id=<space id> [--arch=x86_64|aarch64] [--cpu-model=(optional)] [--topo-limit=3] "
    "[--meta-fs='<fs name>']";
const char kNameOrId[] = "[<name>] or [--space-id=<space id>]";
const char kServers[] = "--space-id=<space id> --servers=\"ip:port,ip:port\"";
const char kRemove[] = "--addr=\"ip:port\" [--are_you_sure=<yes/no>]";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(const std::string& text, size_t from) {
  size_t begin = from;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

SpaceCommandDispatch::SpaceCommandDispatch() {
  init_handlers();
  init_usage();
}

void SpaceCommandDispatch::init_handlers() {
  using Member = void (SpaceCommandDispatch::*)(const std::string&, const CommandArgs&, const CommandDone&);
  auto add = [this](const char* words, const char* synopsis, const char* description, Member member) {
    handlers_.push_back(Row{words, synopsis, description,
                            [this, member](const std::string& rest, const CommandArgs& args,
                                           const CommandDone& done) { (this->*member)(rest, args, done); }});
  };
  add("space ls", "[--detail]", "List all spaces in cluster.", &SpaceCommandDispatch::ls);
  add("space list", "[--detail]", "List all spaces in cluster.", &SpaceCommandDispatch::ls);
  add("space create", kCreateSynopsis, "Create a new space named <name>, initialize properties.",
      &SpaceCommandDispatch::create);
  add("space set", kSetSynopsis, "Modify an existed space specified by <space id>, set properties.",
      &SpaceCommandDispatch::set);
  add("space pool add", "--space-id=<space id> --pools=<pool id, pool id>", "Add pool(s) to space.",
      &SpaceCommandDispatch::add_pool);
  add("space info", kNameOrId, "Display space properties.", &SpaceCommandDispatch::info);
  add("space cap", kNameOrId, "Caculate space capacity.", &SpaceCommandDispatch::cap);
  add("space status", kNameOrId, "Display space status.", &SpaceCommandDispatch::status);
  add("space server add", kServers, "Add server(s) to space.", &SpaceCommandDispatch::add_server);
  add("space server ls", kNameOrId, "List servers on space.", &SpaceCommandDispatch::ls_server);
  add("space server list", kNameOrId, "List servers on space.", &SpaceCommandDispatch::ls_server);
  add("space gcserver add", kServers, "Add gcserver(s) to space.", &SpaceCommandDispatch::add_gc_server);
  add("space gcserver ls", kNameOrId, "List gcservers on space.", &SpaceCommandDispatch::ls_gc_server);
  add("space gcserver list", kNameOrId, "List gcservers on space.", &SpaceCommandDispatch::ls_gc_server);
  add("space gc_server remove", kRemove,
      "Remove GC server, Notice: Only for scenarios with incorrect additions!!!",
      &SpaceCommandDispatch::rm_gc_server);
  add("space server remove", kRemove, "Remove slotserver, Notice: Only for scenarios with incorrect additions!!!",
      &SpaceCommandDispatch::rm_server);
}

void SpaceCommandDispatch::init_usage() {
  usage_ = "Usage:\n";
  for (const Row& row : handlers_) {
    usage_ += "  tarn tessaron ";
    usage_ += row.words;
    usage_ += " ";
    usage_ += row.synopsis;
    usage_ += "\n    ";
    usage_ += row.description;
    usage_ += "\n\n";
  }
}

SpaceCommandDispatch::Match SpaceCommandDispatch::match(const std::string& command) const {
  for (const Row& row : handlers_) {
    std::string words(row.words);
    if (command.compare(0, words.size(), words) == 0) return Match{row.handler, Trim(command, words.size())};
  }
  return Match{};
}

CommandHandler SpaceCommandDispatch::get_handler(const std::string& command) const {
  Match found = match(command);
  if (!found.handler) return get_help();
  return [handler = std::move(found.handler), rest = std::move(found.rest)](const CommandArgs& args,
                                                                          const CommandDone& done) {
    handler(rest, args, done);
  };
}

const CommandHandler& SpaceCommandDispatch::get_help() const {
  // The usage text is the same for every dispatcher, so one help handler serves the process; it holds
  // its own copy rather than a pointer into the dispatcher that built it first.
  static const CommandHandler help = [usage = usage_](const CommandArgs&, const CommandDone& done) {
    done(0, usage);
  };
  return help;
}

// ---- what the handlers share ----

namespace {

SpaceMgr* Spaces() {
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  TARN_ASSERT(space_mgr != nullptr);
  return space_mgr;
}

void Answer(const CommandDone& done, const common::Error& err) { done(err.Code(), err.Message()); }

// The completion adapter: a space manager result becomes the command's answer.
SpaceMgr::DoneCallback Adapt(const CommandDone& done) {
  return [done](common::Error err) { Answer(done, err); };
}

bool IsJson(const std::string& format) { return boost::algorithm::iequals(format, "json"); }

// The first of the two spellings that is present; empty when neither is.
std::string PresentKey(const CommandArgs& args, const std::string& first, const std::string& second) {
  if (args.count(first) != 0) return first;
  if (args.count(second) != 0) return second;
  return std::string();
}

const std::string kSpaceIdKey = "space-id";
const std::string kSpaceIdKeyAlt = "space_id";

// The space id option ("space-id", else "space_id"); *present says whether either was given. A given
// id that is 0, not a number, negative or beyond 32 bits is 13259 "invalid space id".
common::Error SpaceIdOption(const CommandArgs& args, bool* present, SpaceID* id) {
  const std::string key = PresentKey(args, kSpaceIdKey, kSpaceIdKeyAlt);
  *present = !key.empty();
  *id = 0;
  if (key.empty()) return common::Error();
  *id = util::GetArgUintValue(args, key, 0);
  if (*id != 0) return common::Error();
  return common::Error(error::kQzInvalidSpaceId);
}

// The space a listing names: an id option wins over a name in the rest text. *chosen is false when
// neither was given; an unknown name is 13242.
common::Error ChooseSpace(SpaceMgr* spaces, const std::string& rest, const CommandArgs& args, bool* chosen,
                          SpaceID* id) {
  common::Error err = SpaceIdOption(args, chosen, id);
  if (*chosen || !err.Ok()) return err;
  if (rest.empty()) return common::Error();
  *chosen = true;
  if (!spaces->GetSpaceID(rest, id)) return common::Error(error::kQzSpaceNotFound);
  return common::Error();
}

// As ChooseSpace, for the commands that need one space: neither an id nor a name is 13259.
common::Error ChooseOneSpace(SpaceMgr* spaces, const std::string& rest, const CommandArgs& args, SpaceID* id) {
  bool chosen = false;
  common::Error err = ChooseSpace(spaces, rest, args, &chosen, id);
  if (err.Ok() && !chosen) return common::Error(error::kQzInvalidSpaceId);
  return err;
}

// The id option of a change: required.
common::Error RequiredSpaceId(const CommandArgs& args, SpaceID* id) {
  bool present = false;
  common::Error err = SpaceIdOption(args, &present, id);
  if (err.Ok() && !present) return common::Error(error::kQzInvalidSpaceId);
  return err;
}

// A text cut at every "," and ";", runs of separators counting as one; empty parts stay in.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, text, boost::algorithm::is_any_of(",;"), boost::algorithm::token_compress_on);
  return parts;
}

// The usable addresses of "servers", in order; entries whose address or port reads as 0 are dropped.
std::vector<ServerAddress> ServerList(const CommandArgs& args) {
  std::vector<ServerAddress> servers;
  const std::string& text = util::GetArg(args, "servers");
  if (text.empty()) return servers;
  for (const std::string& part : SplitList(text)) {
    ServerAddress addr(part);
    if (addr.ip != 0 && addr.port != 0) servers.push_back(addr);
  }
  return servers;
}

// The checks an addition of servers makes before the space manager sees it: the space id and a
// non-empty server list.
common::Error ServerAddition(const CommandArgs& args, SpaceID* id, std::vector<ServerAddress>* servers) {
  common::Error err = RequiredSpaceId(args, id);
  if (!err.Ok()) return err;
  *servers = ServerList(args);
  if (servers->empty()) return common::Error::WithMessage(EINVAL, "no --servers=s1,s2 specified");
  return common::Error();
}

// The checks of a removal: only "addr" and "are_you_sure", the latter exactly "yes".
common::Error ServerRemoval(const CommandArgs& args, const char* unsure_text, ServerAddress* server) {
  for (const auto& entry : args) {
    if (entry.first != "addr" && entry.first != "are_you_sure") {
      return common::Error::WithMessage(-1, ("parameter: " + entry.first + " is not exist").c_str());
    }
  }
  if (util::GetArg(args, "are_you_sure") != "yes") return common::Error::WithMessage(-1, unsure_text);
  *server = ServerAddress(util::GetArg(args, "addr"));
  return common::Error();
}

template <typename Json>
std::string Print(const std::string& format, const Json& value) {
  std::ostringstream out;
  common::util::FormatPrint(out, format, value);
  return out.str();
}

// The listing commands print a table unless told otherwise.
std::string TableUnlessGiven(const std::string& format) { return format.empty() ? "table" : format; }

boost::json::array ServerRows(SpaceID space_id, const std::vector<ServerStatus>& servers,
                              const int64_t* view_version) {
  boost::json::array rows;
  for (const ServerStatus& server : servers) {
    boost::json::object row;
    row["space-id"] = static_cast<uint64_t>(space_id);
    if (view_version != nullptr) row["view-version"] = *view_version;
    row["hostname"] = server.hostname;
    row["addr"] = server.addr.as_str();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// ---- listing and properties ----

void SpaceCommandDispatch::ls(const std::string&, const CommandArgs& args, const CommandDone& done) {
  const std::string& format = util::GetArg(args, "format");
  SpaceMgr* spaces = Spaces();
  boost::json::array list;
  if (args.count("detail") == 0) {
    for (const auto& [id, name] : spaces->ListSpace()) {
      boost::json::object entry;
      entry["space-name"] = name;
      entry["space-id"] = static_cast<uint64_t>(id);
      list.push_back(std::move(entry));
    }
  } else {
    for (const SpaceConfig& config : spaces->ListSpaceConfig()) list.push_back(ToJson(config));
  }
  done(0, Print(TableUnlessGiven(format), list));
}

void SpaceCommandDispatch::create(const std::string& rest, const CommandArgs& args, const CommandDone& done) {
  const std::string format = util::GetArg(args, "format");
  SpaceConfig config;
  config.space_name = rest;
  // Every option is offered to the attribute writer in name order and its result is not looked at: an
  // option that names no attribute is passed over, and a value that does not convert leaves what the
  // conversion made of it (the digits before the first other character, 0 when there is none, the
  // 32-bit bound on overflow). The space manager then gives a limit below 1 its default.
  for (const auto& [name, value] : args) config.write_attribute(name, value);
  Spaces()->CreateSpace(config, [done, format](uint32_t space_id, common::Error err) {
    if (!err.Ok()) {
      Answer(done, err);
      return;
    }
    boost::json::object answer;
    answer["space_id"] = static_cast<uint64_t>(space_id);
    done(0, Print(format, answer));
  });
}

void SpaceCommandDispatch::info(const std::string& rest, const CommandArgs& args, const CommandDone& done) {
  const std::string& format = util::GetArg(args, "format");
  SpaceMgr* spaces = Spaces();
  SpaceID id = 0;
  common::Error err = ChooseOneSpace(spaces, rest, args, &id);
  SpaceConfig config;
  if (err.Ok()) err = spaces->GetSpaceConfig(id, &config);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  done(0, Print(TableUnlessGiven(format), ToJson(config)));
}

void SpaceCommandDispatch::set(const std::string&, const CommandArgs& args, const CommandDone& done) {
  SpaceID id = 0;
  common::Error err = RequiredSpaceId(args, &id);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  std::map<std::string, std::string> attributes = args;
  attributes.erase("format");
  attributes.erase(kSpaceIdKey);
  attributes.erase(kSpaceIdKeyAlt);
  Spaces()->ModifySpaceConfig(id, attributes, Adapt(done));
}

// ---- server listings ----

void SpaceCommandDispatch::ls_server(const std::string& rest, const CommandArgs& args, const CommandDone& done) {
  const std::string& format = util::GetArg(args, "format");
  SpaceMgr* spaces = Spaces();
  SpaceID id = 0;
  common::Error err = ChooseOneSpace(spaces, rest, args, &id);
  std::vector<ServerStatus> servers;
  int64_t view_version = 0;
  if (err.Ok()) err = spaces->ListSlotServer(id, &servers, &view_version);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  done(0, Print(TableUnlessGiven(format), ServerRows(id, servers, &view_version)));
}

void SpaceCommandDispatch::ls_gc_server(const std::string& rest, const CommandArgs& args,
                                        const CommandDone& done) {
  const std::string& format = util::GetArg(args, "format");
  SpaceMgr* spaces = Spaces();
  SpaceID id = 0;
  common::Error err = ChooseOneSpace(spaces, rest, args, &id);
  std::vector<ServerStatus> servers;
  if (err.Ok()) err = spaces->ListGcServer(id, &servers);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  done(0, Print(TableUnlessGiven(format), ServerRows(id, servers, nullptr)));
}

// ---- membership ----

void SpaceCommandDispatch::add_server(const std::string&, const CommandArgs& args, const CommandDone& done) {
  SpaceID id = 0;
  std::vector<ServerAddress> servers;
  common::Error err = ServerAddition(args, &id, &servers);
  if (err.Ok()) {
    // Each server takes its own run of slots; an address named twice is an operator's slip, and
    // which of the two runs it meant cannot be told.
    std::set<ServerAddress> seen;
    for (const ServerAddress& server : servers) {
      if (seen.insert(server).second) continue;
      err = common::Error::WithMessage(error::kQzInvalidParameters,
                                       fmt::format("server '{}' is listed twice.", server).c_str());
      break;
    }
  }
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  Spaces()->AddSlotServerList(id, servers, Adapt(done));
}

void SpaceCommandDispatch::add_gc_server(const std::string&, const CommandArgs& args, const CommandDone& done) {
  SpaceID id = 0;
  std::vector<ServerAddress> servers;
  common::Error err = ServerAddition(args, &id, &servers);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  Spaces()->AddGcServerList(id, servers, Adapt(done));
}

void SpaceCommandDispatch::rm_server(const std::string&, const CommandArgs& args, const CommandDone& done) {
  ServerAddress server;
  common::Error err = ServerRemoval(args, "please make sure you really want to remove the server", &server);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  Spaces()->CmdRemoveSlotServer(server, Adapt(done));
}

void SpaceCommandDispatch::rm_gc_server(const std::string&, const CommandArgs& args, const CommandDone& done) {
  ServerAddress server;
  common::Error err = ServerRemoval(args, "please make sure you really want to remove the gcserver", &server);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  Spaces()->CmdRemoveGcServer(server, Adapt(done));
}

// ---- capacity ----

boost::json::object AsyncGetSpaceUsageContext::ToJson(SpaceID space_id, const std::string& name,
                                                      const common::Error& err, const SpaceCap& cap) {
  boost::json::object result;
  result["space-id"] = static_cast<uint64_t>(space_id);
  result["space-name"] = name;
  boost::json::object err_json;
  if (!err.Ok()) {
    err_json["code"] = err.Code();
    err_json["message"] = err.Message();
  }
  result["err"] = std::move(err_json);
  result["capacity"] = static_cast<int64_t>(cap.total_capacity);
  result["available"] = static_cast<int64_t>(cap.available_capacity);
  boost::json::array pools;
  if (err.Ok()) {
    for (const auto& [pool, capacity] : cap.pools) {
      boost::json::object entry;
      entry["pool-id"] = pool;
      entry["capacity"] = static_cast<int64_t>(capacity.total_capacity);
      entry["available"] = static_cast<int64_t>(capacity.available_capacity);
      pools.push_back(std::move(entry));
    }
  }
  result["pool_usage"] = std::move(pools);
  return result;
}

void AsyncGetSpaceUsageContext::Add(SpaceID space_id, const std::string& name, const common::Error& err,
                                    const SpaceCap& cap) {
  boost::json::object result = ToJson(space_id, name, err, cap);
  size_t answered = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    usage_map[space_id] = std::move(result);
    answered = usage_map.size();
  }
  if (answered == spaces.size()) Final();
}

void AsyncGetSpaceUsageContext::Final() {
  if (IsJson(format)) {
    boost::json::array all;
    for (const auto& entry : spaces) {
      auto it = usage_map.find(entry.first);
      TARN_ASSERT(it != usage_map.end());
      all.push_back(it->second);
    }
    done(0, boost::json::serialize(all));
    return;
  }
  std::ostringstream out;
  for (const auto& [space_id, name] : spaces) {
    auto it = usage_map.find(space_id);
    TARN_ASSERT(it != usage_map.end());
    const boost::json::object& result = it->second;
    out << " Space: " << space_id << ", " << name << "\n";
    const boost::json::object& err = result.at("err").as_object();
    if (!err.empty()) {
      out << "  err: " << boost::json::serialize(err) << "\n\n";
      continue;
    }
    // The space's figures without "err" and "pool_usage", in their order (object::erase would move
    // the last member into the gap).
    boost::json::object figures;
    for (const auto& member : result) {
      if (member.key() != "err" && member.key() != "pool_usage") figures.emplace(member.key(), member.value());
    }
    common::util::FormatPrint(out, format, figures);
    common::util::FormatPrint(out, format, result.at("pool_usage").as_array());
    out << "\n";
  }
  done(0, out.str());
}

void SpaceCommandDispatch::cap(const std::string& rest, const CommandArgs& args, const CommandDone& done) {
  auto context = std::make_shared<AsyncGetSpaceUsageContext>();
  context->format = util::GetArg(args, "format");
  context->done = done;
  SpaceMgr* spaces = Spaces();

  bool chosen = false;
  SpaceID id = 0;
  common::Error err = SpaceIdOption(args, &chosen, &id);
  if (err.Ok() && chosen) {
    std::string name;
    if (spaces->GetSpaceName(id, &name)) {
      context->spaces.emplace_back(id, name);
    } else {
      err = common::Error(error::kQzSpaceNotFound);
    }
  } else if (err.Ok() && !rest.empty()) {
    // The name as typed, not as stored: the operator sees the line he asked for.
    if (spaces->GetSpaceID(rest, &id)) {
      context->spaces.emplace_back(id, rest);
    } else {
      err = common::Error(error::kQzSpaceNotFound);
    }
  } else if (err.Ok()) {
    context->spaces = spaces->ListSpace();
  }
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  if (context->spaces.empty()) {
    context->Final();
    return;
  }
  for (const auto& [space_id, name] : context->spaces) {
    spaces->GetSpaceCap(space_id, [context, space_id = space_id, name = name](const SpaceCap& cap,
                                                                            common::Error answer) {
      context->Add(space_id, name, answer, cap);
    });
  }
}

// ---- status and pools ----

void SpaceCommandDispatch::status(const std::string& rest, const CommandArgs& args, const CommandDone& done) {
  const std::string& format = util::GetArg(args, "format");
  SpaceMgr* spaces = Spaces();
  bool chosen = false;
  SpaceID id = 0;
  common::Error err = ChooseSpace(spaces, rest, args, &chosen, &id);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  std::vector<SpaceID> ids;
  if (chosen) {
    ids.push_back(id);
  } else {
    for (const auto& entry : spaces->ListSpace()) ids.push_back(entry.first);
  }
  std::vector<SpaceStatus> kept;
  common::Error last;
  for (SpaceID space_id : ids) {
    SpaceStatus status;
    last = spaces->GetSpaceStatus(space_id, &status);
    if (last.Ok()) kept.push_back(std::move(status));
  }
  if (kept.empty() && !last.Ok()) {
    Answer(done, last);
    return;
  }
  if (IsJson(format)) {
    boost::json::array list;
    for (const SpaceStatus& status : kept) {
      boost::json::object entry;
      status.DumpToJson(&entry);
      list.push_back(std::move(entry));
    }
    boost::json::object answer;
    answer["status"] = std::move(list);
    done(0, boost::json::serialize(answer));
    return;
  }
  std::ostringstream out;
  for (const SpaceStatus& status : kept) status.DumpToStream(out);
  done(0, out.str());
}

void SpaceCommandDispatch::add_pool(const std::string&, const CommandArgs& args, const CommandDone& done) {
  SpaceID id = 0;
  common::Error err = RequiredSpaceId(args, &id);
  if (!err.Ok()) {
    Answer(done, err);
    return;
  }
  std::set<int> pools;
  const std::string& pools_text = util::GetArg(args, "pools");
  if (!pools_text.empty()) {
    // A part that is no whole int32 is skipped without a message.
    for (const std::string& part : SplitList(pools_text)) {
      int pool = 0;
      if (rpc::StringToInt(part, &pool)) pools.insert(pool);
    }
  }
  if (pools.empty()) {
    Answer(done, common::Error::WithMessage(EINVAL, "no --pools=p1,p2 specified)"));
    return;
  }
  int limit = 0;
  const std::string limit_key = PresentKey(args, "topo-limit", "topo_limit");
  if (!limit_key.empty()) {
    // An allowance that does not convert whole into an int32 counts as 0.
    if (!rpc::StringToInt(util::GetArg(args, limit_key), &limit)) limit = 0;
  }
  Spaces()->AddSpacePool(id, pools, limit, [done](common::Error result, uint32_t applied, uint32_t count) {
    if (result.Code() == common::Error(error::kQzPoolsOnMultipleTopologies).Code()) {
      result = common::Error::WithMessage(
          error::kQzPoolsOnMultipleTopologies,
          fmt::format("Space pools are mapped to {0} topologies, while Space only allows manage {1} "
                      "topologies. Use '--topo-limit={0}' to relax this restriction.",
                      count, applied)
              .c_str());
    }
    Answer(done, result);
  });
}

}  // namespace cmd
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
