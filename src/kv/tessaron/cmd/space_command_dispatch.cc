// The space command table, handler choice, usage text and argument readers.
#include "kv/tessaron/cmd/space_command_dispatch.h"

#include <utility>

#include "rpc/string_util.h"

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

namespace {
void NotBuilt(const CommandDone& done) { done(-1, "not built"); }
}  // namespace

void SpaceCommandDispatch::ls(const std::string&, const CommandArgs&, const CommandDone& done) { NotBuilt(done); }
void SpaceCommandDispatch::create(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::set(const std::string&, const CommandArgs&, const CommandDone& done) { NotBuilt(done); }
void SpaceCommandDispatch::add_pool(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::info(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::cap(const std::string&, const CommandArgs&, const CommandDone& done) { NotBuilt(done); }
void SpaceCommandDispatch::status(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::add_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::ls_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::add_gc_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::ls_gc_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::rm_gc_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}
void SpaceCommandDispatch::rm_server(const std::string&, const CommandArgs&, const CommandDone& done) {
  NotBuilt(done);
}

}  // namespace cmd
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
