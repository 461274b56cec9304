// The master's remote console: access and leader checks, parsing, the command table and the forward to
// the local command channel, and the configuration, performance, switch, slot-balance, status and space
// members. The GC, region and migration members are in command_service_members.cc. See
// command_service.h.
#include "kv/tessaron/command_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include "common/assertion.h"
#include "common/cli/console_command.h"
#include "common/cli/localcli_sender.h"
#include "common/configs.h"
#include "common/sync_point.h"
#include "common/sysutils.h"
#include "kv/tessaron/cmd/cli_service.h"
#include "kv/tessaron/command_service_util.h"
#include "kv/tessaron/election/tessaron_election.h"
#include "kv/tessaron/kvlayer_status_service.h"
#include "kv/tessaron/kvserver_register_service.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/perf_stat_info.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/space/space_status.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

using ::console::CommandResponse;

namespace util {

// Compares with '0' and '9' directly, so neither the locale nor a negative char value matters.
// Empty text is not numeric, and neither is a signed number such as "+8".
bool IsAllNumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace util

// Takes the caller's address in network byte order. Loopback callers pass whatever the setting is;
// others must share the setting's network prefix. A setting that can't be read exactly denies
// them, so a typing error closes the console instead of opening it.
bool ConsoleCallerAllowed(uint32_t caller_ip, const std::string& cluster_network) {
  const uint32_t caller = ntohl(caller_ip);
  if ((caller >> 24) == 127) return true;
  uint32_t network = 0;
  uint8_t bits = 32;
  // The shared parser reads any text with one '/' leniently ("10.0.0.0/33" is a full mask, "x/8" the
  // network 0.0.0.0/8); an access rule takes only a setting written exactly as "a.b.c.d/0..32".
  if (!common::ParseSubnetMask(cluster_network, &network, &bits)) return false;
  // If there were no slash, slash + 1 would wrap to 0 and prefix_text would be the whole text,
  // whose dots then fail the digit test.
  const size_t slash = cluster_network.find('/');
  const std::string address_text = cluster_network.substr(0, slash);
  const std::string prefix_text = cluster_network.substr(slash + 1);
  if (common::InAddrToStr(network) != address_text || !util::IsAllNumeric(prefix_text)) return false;
  // Leading zeros don't count towards the length, so "024" has two significant digits. Three or
  // more, such as "100", are refused by length alone without relying on what the parser made of
  // them; two digits are left to the bits > 32 test, which refuses "33".
  const size_t significant = prefix_text.find_first_not_of('0');
  if (significant != std::string::npos && (prefix_text.size() - significant > 2 || bits > 32)) return false;
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (caller & mask) == (ntohl(network) & mask);
}

namespace {

// These texts are both written into answers and tested by IsConsoleErrorAnswer. Using the
// constants in both places keeps the two in step when a wording changes.
constexpr char kErrorCodePrefix[] = "error code:";
constexpr char kAccessDeniedPrefix[] = "console access denied for ";
constexpr char kInvalidFormatText[] = "Invalid parameter format.";
constexpr char kInvalidCommandText[] = "Invalid command, execute \"tarn tessaron --help\" for help info.";
constexpr char kCommandFailedPrefix[] = "Command failed: ";
// This text and the next one must go on beginning with kCommandFailedPrefix, because
// IsConsoleErrorAnswer knows them by that prefix and not by name.
constexpr char kForwardTimeoutText[] = "Command failed: timeout.";
constexpr char kForwardUnreachableText[] = "Command failed: local command channel unreachable.";
constexpr char kMissingParameter[] = "Missing parameter.";
// A forward holds the one local command path until its answer: only the receiver's own words go, and
// only as much text as a command of theirs needs (the channel itself takes 64 KiB).
constexpr size_t kMaxForwardBytes = 4096;
// The byte count charges an empty word one byte, so without this second limit 4096 empty words
// would still fit.
constexpr size_t kMaxForwardWords = 64;

// The setting in force (from the configuration file: "config set" refuses it while the master runs).
std::string ClusterNetwork() {
  // The setting is copied while the shared lock is held, so the caller can parse it afterwards
  // without the lock. Before a configuration exists the result is an empty string.
  MasterConfig* config = MasterConfig::GetInstance();
  std::shared_lock<std::shared_mutex> lock(config->lock());
  return config->configs() != nullptr ? config->configs()->cluster_network : std::string();
}

}  // namespace

bool ConsoleCallerAllowedNow(uint32_t caller_ip) { return ConsoleCallerAllowed(caller_ip, ClusterNetwork()); }

// Recognises an error by the answer's text alone, since the response carries no separate status
// here. A new error text is covered when it begins with one of the three prefixes; otherwise it
// has to be added to the exact comparisons.
bool IsConsoleErrorAnswer(std::string_view answer) {
  // substr clamps to the answer's length, so an answer shorter than the prefix compares unequal
  // and doesn't throw.
  auto starts = [answer](std::string_view prefix) { return answer.substr(0, prefix.size()) == prefix; };
  return starts(kErrorCodePrefix) || starts(kAccessDeniedPrefix) || starts(kCommandFailedPrefix) ||
         answer == kInvalidFormatText || answer == kInvalidCommandText || answer == kMissingParameter;
}

namespace {

// The key table's entry of `name`; null for a name that is no configuration key.
const common::Configs::MemberAttr* FindConfigKey(const std::string& name) {
  // The table holds pointers to its entries, so the address returned below refers to the declared
  // entry itself and not to a copy made by the loop.
  for (const common::Configs::AttrMap::value_type* key : common::Configs::DeclaredKeys()) {
    if (key->first == name) return &key->second;
  }
  return nullptr;
}

// A parameter as the trace record shows it: secret configuration values masked, bounded and escaped.
std::string ParameterForLog(const std::string& name, const std::string& value) {
  const common::Configs::MemberAttr* key = FindConfigKey(name);
  // An empty secret is not masked, so the trace shows that no value was given. Names that are no
  // configuration key take the ordinary escaped form below.
  if (key != nullptr && key->secret && !value.empty()) return BytesForLog(name) + "=" + common::Configs::kSecretMask;
  return BytesForLog(name) + "=" + BytesForLog(value);
}

// The value is compared without regard to case, so "JSON" counts as well. An absent or different
// format means plain text and is not an error.
bool IsJsonFormat(const CommandArgs& args) {
  const auto it = args.find("format");
  return it != args.end() && boost::iequals(it->second, "json");
}

// ---- the command table ----

using Member = void (*)(TessaronCommandServiceImpl& service, bool help, CommandArgs& args,
                        CommandResponse* response);

// Binds a full command text to its member. A plain function pointer is enough because the service
// is passed in at the call, so the tables hold no per-service state.
struct Command {
  const char* text;
  Member run;
};

// Wraps a member in a lambda without captures, which converts to the Member pointer. The wrapper
// also gives members that take const CommandArgs& and those that take CommandArgs& one common
// signature.
#define TARN_CONSOLE_MEMBER(name)                                                              \
  [](TessaronCommandServiceImpl& service, bool help, CommandArgs& args, CommandResponse* response) { \
    service.name(help, args, response);                                                        \
  }

// Tested in this order; then "status", the "space" prefix, and kCommandsAfterSpace.
const Command kCommandsBeforeSpace[] = {
    {"gc space start", TARN_CONSOLE_MEMBER(CmdGcSpaceStart)},
    {"gc region start", TARN_CONSOLE_MEMBER(CmdGcRegionStart)},
    {"gc view get", TARN_CONSOLE_MEMBER(CmdGcViewGet)},
    {"gc info ls", TARN_CONSOLE_MEMBER(CmdGcInfoGet)},
    {"region gc info ls", TARN_CONSOLE_MEMBER(CmdRegionGcInfoGet)},
    {"regions valid data volume get", TARN_CONSOLE_MEMBER(CmdRegionsValidDataVolumeGet)},
    {"gc info stat", TARN_CONSOLE_MEMBER(CmdGcInfoStat)},
    {"perf dump", TARN_CONSOLE_MEMBER(CmdPerfStatGet)},
    {"slotserver net info get", TARN_CONSOLE_MEMBER(CmdSlotserverNetInfoGet)},
    {"config dump", TARN_CONSOLE_MEMBER(CmdDumpConfigs)},
    {"config set", TARN_CONSOLE_MEMBER(HandleConfigSet)},
    {"config get", TARN_CONSOLE_MEMBER(HandleConfigGet)},
    {"disable auto slot balance", TARN_CONSOLE_MEMBER(DisableAutoSlotBalance)},
    {"enable auto slot balance", TARN_CONSOLE_MEMBER(EnableAutoSlotBalance)},
    {"migrateslot", TARN_CONSOLE_MEMBER(CmdMigrateSlot)},
    {"region version query", TARN_CONSOLE_MEMBER(CmdQueryRegionVersion)},
    {"region sn query", TARN_CONSOLE_MEMBER(CmdQueryRegionSn)},
    {"region slot query", TARN_CONSOLE_MEMBER(CmdQueryRegionSlot)},
    {"auto slot balance status query", TARN_CONSOLE_MEMBER(CmdQueryAutoSlotBalanceStatus)},
    {"block perf get", TARN_CONSOLE_MEMBER(CmdBlockPerfStatGet)},
    {"block perf reset", TARN_CONSOLE_MEMBER(CmdBlockPerfStatReset)},
    {"perf set report_cycle", TARN_CONSOLE_MEMBER(CmdBlockPerfReportCycle)},
    {"reported perf client get", TARN_CONSOLE_MEMBER(CmdReportedPerfClientGet)},
    {"kvclient perf get", TARN_CONSOLE_MEMBER(CmdKvClientPerfStatGet)},
    {"doing gc job ls", TARN_CONSOLE_MEMBER(CmdGetDoingGcTasks)},
    {"doing gc task query", TARN_CONSOLE_MEMBER(CmdQueryDoingGcTasks)},
    {"set stop io", TARN_CONSOLE_MEMBER(CmdSetStopIoSwitch)},
    {"set direct read chunk", TARN_CONSOLE_MEMBER(CmdDirectReadChunkSwitch)},
    {"get client flag", TARN_CONSOLE_MEMBER(CmdGetClientFlag)},
    {"icg get", TARN_CONSOLE_MEMBER(CmdQueryIoControlGcSwitch)},
    {"icg set", TARN_CONSOLE_MEMBER(CmdSetIoControlGcSwitch)},
    {"scan region chunk start", TARN_CONSOLE_MEMBER(CmdScanRegionChunkStart)},
    {"get scan region chunk result", TARN_CONSOLE_MEMBER(CmdGetScanRegionChunkResult)},
    {"status",
     [](TessaronCommandServiceImpl& service, bool help, CommandArgs& args, CommandResponse* response) {
       // The status member returns its text instead of filling the response, so it needs its own
       // wrapper.
       response->set_result(service.CmdKvLayerStatusGet(help, args));
     }},
};

// These rows are reached after the "space" prefix test. A row added here whose text begins with
// "space" would never run, because the space dispatcher takes such commands first.
const Command kCommandsAfterSpace[] = {
    {"lun capacity query", TARN_CONSOLE_MEMBER(CmdLunCapacityQuery)},
    {"region capacity query", TARN_CONSOLE_MEMBER(CmdRegionCapacityQuery)},
    {"snapshot versions query", TARN_CONSOLE_MEMBER(CmdSnapShotVersionsQuery)},
};

#undef TARN_CONSOLE_MEMBER

// A bare prefix without a trailing blank, so "space" alone and "spaces" also go to the space
// dispatcher, which answers them with its usage text.
constexpr char kSpacePrefix[] = "space";

// The whole text must match: "gc info" finds nothing although "gc info ls" is a row. Because of
// this, row order inside a table matters only if two rows have the same text. Null tells the
// caller to try the next stage.
template <size_t N>
const Command* Find(const Command (&table)[N], const std::string& text) {
  for (const Command& command : table) {
    if (text == command.text) return &command;
  }
  return nullptr;
}

}  // namespace

// The service owns the dispatcher. Space commands may complete after DealCommand has returned, so
// the service must stay alive until those completions have run.
TessaronCommandServiceImpl::TessaronCommandServiceImpl()
    : space_dispatch_(std::make_unique<cmd::SpaceCommandDispatch>()) {}

TessaronCommandServiceImpl::~TessaronCommandServiceImpl() = default;

void TessaronCommandServiceImpl::DealCommand(google::protobuf::RpcController* controller,
                                             const ::console::CommandRequest* request, CommandResponse* response,
                                             google::protobuf::Closure* done) {
  // The guard runs done on each return path below, so a path that sets a result and returns has
  // answered the call. The space path is the exception and takes done out of the guard.
  rpc::ClosureGuard guard(done);
  auto* cntl = static_cast<rpc::Controller*>(controller);
  const rpc::EndPoint remote = cntl->remote_side();
  uint32_t caller_ip = remote.ip.s_addr;
  // The hook receives a pointer to the local copy, so a value it writes changes the address that
  // is checked and named in the denial, but not remote.
  TARN_SYNC_POINT_ARG("TessaronCommandServiceImpl::DealCommand:CallerIp", &caller_ip);
  // Access is checked before leadership and parsing, so a refused caller learns neither the
  // leader's address nor whether its command was well formed.
  if (!ConsoleCallerAllowedNow(caller_ip)) {
    const std::string caller = common::InAddrToStr(caller_ip);
    // Bounded: anyone who can reach the port can send these.
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10) << kAccessDeniedPrefix << caller;
    response->set_result(kAccessDeniedPrefix + caller);
    return;
  }

  Tessaron* tessaron = Tessaron::GetInstance();
  // Commands run on the leader alone. Any other instance answers with the leader's value, so the
  // caller can repeat the command there, and it does not parse the request.
  if (!tessaron->IsLeader()) {
    const std::string leader = tessaron->GetLeaderValue();
    TARN_LOG(qz_logger, debug) << "this tessaron:" << rpc::endpoint2str(cntl->local_side())
                               << " is not leader, please contact leader tessaron:" << leader;
    response->set_result(kConsoleNotLeaderText + leader);
    return;
  }
  TARN_LOG(qz_logger, debug) << "Received request[log_id=" << cntl->log_id() << "] from "
                             << rpc::endpoint2str(remote) << " to " << rpc::endpoint2str(cntl->local_side());

  std::string command;
  CommandArgs args;
  bool help = false;
  if (!common::console::ParsingCommandRequest(request, &command, &args, &help)) {
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10) << kInvalidFormatText;
    response->set_result(kInvalidFormatText);
    return;
  }
  TARN_LOG(qz_logger, debug) << "ExecuteCommand: cmd=" << BytesForLog(command) << ", help_flag=" << (help ? 1 : 0);
  for (const auto& [name, value] : args) {
    TARN_LOG(qz_logger, trace) << "ExecuteCommand parameter: " << ParameterForLog(name, value);
  }

  // The help flag plays no part in the lookup. It is handed to the member, which answers its own
  // usage text. The member fills the response before it returns, so the guard can complete the
  // call right after.
  if (const Command* found = Find(kCommandsBeforeSpace, command)) {
    found->run(*this, help, args, response);
    return;
  }
  // compare clamps to the command's length, so "spa" is unequal here. The count drops the array's
  // terminating zero: sizeof is 6 and 5 characters are compared.
  if (command.compare(0, sizeof(kSpacePrefix) - 1, kSpacePrefix) == 0) {
    // done must leave the guard before the dispatch. A space handler may complete on another
    // thread, even before CmdSpaceDispatch returns, and a guard still holding done would then run
    // it a second time.
    google::protobuf::Closure* later = guard.release();
    CmdSpaceDispatch(help, command, args, [response, later](int code, const std::string& text) {
      // A failure with code -5 and text "no space" becomes "error code:-5, no space", which
      // IsConsoleErrorAnswer recognises. The result has to be set before Run, because running done
      // sends the response and gives it up; nothing may touch it afterwards.
      response->set_result(code == 0 ? text : kErrorCodePrefix + std::to_string(code) + ", " + text);
      later->Run();
    });
    return;
  }
  if (const Command* found = Find(kCommandsAfterSpace, command)) {
    found->run(*this, help, args, response);
    return;
  }
  // Passes on the request as received, not the parsed command and arguments, so the local receiver
  // gets the caller's words in their original form.
  ForwardToLocalCommands(*request, response);
}

// Collects the usage texts by calling each table member with help set, which keeps the list and
// the members' own help identical. It depends on a rule for members: test help first and return
// before doing any work, otherwise listing the commands would carry them out.
std::vector<ConsoleCommand> TessaronCommandServiceImpl::CommandList() {
  std::vector<ConsoleCommand> list;
  auto add_table = [&](const auto& table) {
    for (const Command& command : table) {
      // Both objects are made anew for each command, so nothing a member leaves in them reaches
      // the next entry.
      CommandArgs args;
      CommandResponse response;
      command.run(*this, true, args, &response);
      list.push_back({command.text, response.result()});
    }
  };
  add_table(kCommandsBeforeSpace);
  for (const cmd::SpaceCommandDispatch::Row& row : space_dispatch_->rows()) {
    // Space rows carry their help as data, so no handler is called. With words "space ls",
    // synopsis "[--detail]" and description "List all spaces in cluster.", the entry reads "cmd:
    // tarn tessaron space ls [--detail]: List all spaces in cluster."
    list.push_back({row.words, std::string("cmd: tarn tessaron ") + row.words + " " + row.synopsis + ": " +
                                   row.description});
  }
  add_table(kCommandsAfterSpace);
  return list;
}

// Last stage for a command that no table knows. The first word must belong to the local receiver
// and the size must be within the limits, both checked before the forward lock is taken, so a
// refused request never waits behind a running one.
void TessaronCommandServiceImpl::ForwardToLocalCommands(const ::console::CommandRequest& request,
                                                        CommandResponse* response) {
  if (request.command_size() == 0 || !cli::CliService::IsCommandWord(request.command(0))) {
    response->set_result(kInvalidCommandText);
    return;
  }
  // Each word costs its length plus one, so "gc" and "view" count 3 + 5 = 8 bytes. Exactly 4096
  // bytes or 64 words still pass, and the two words put in front below are not counted.
  size_t bytes = 0;
  for (const std::string& word : request.command()) bytes += word.size() + 1;
  if (bytes > kMaxForwardBytes || static_cast<size_t>(request.command_size()) > kMaxForwardWords) {
    TARN_LOG_LIMIT(qz_logger, warning, 1, 10) << "local command refused: " << request.command_size() << " words, "
                                              << bytes << " bytes";
    response->set_result(std::string(kCommandFailedPrefix) + "more than " + std::to_string(kMaxForwardWords) +
                         " words or " +
                         std::to_string(kMaxForwardBytes) + " bytes.");
    return;
  }
  // argv borrows the character data of the request's words and of local_command_module_. Neither
  // may change until ExecuteCommand has returned. The array has no closing null pointer; its
  // length is passed instead.
  std::vector<const char*> argv{"tarn", local_command_module_.c_str()};
  for (const std::string& word : request.command()) argv.push_back(word.c_str());
  std::string out;
  int code = 0;
  {
    // A receiver that hangs holds each forward for up to the reply wait: the ones behind it wait no
    // longer than that either, so no worker thread is held without bound.
    std::unique_lock<std::timed_mutex> one_at_a_time(forward_mutex_, std::defer_lock);
    // The wait for the lock and the wait for the reply are separate, so a request can take about
    // twice local_command_reply_wait_: with 10 s, up to 10 s in line and 10 s for its own answer.
    // A request that gives up here gets the same text as a reply that timed out, although its
    // command was never sent.
    if (!one_at_a_time.try_lock_for(local_command_reply_wait_)) {
      TARN_LOG_LIMIT(qz_logger, warning, 1, 10) << "local command forward waited too long for the one before it";
      response->set_result(kForwardTimeoutText);
      return;
    }
    common::cli::LocalCliSender sender("tarn", local_command_reply_wait_);
    // out and code live outside the block, so the lock is released as soon as the exchange ends
    // and the answer is composed without holding up the next forward.
    code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &out);
  }
  if (code == 0) {
    response->set_result(out);
    return;
  }
  TARN_LOG(qz_logger, debug) << "Execute command failed, ret is: " << code;
  // For an invalid command and for a timeout a fixed text replaces whatever the sender left in
  // out. The other codes pass its text on.
  switch (code) {
    case common::cli::kCliInvalid: response->set_result(kInvalidCommandText); break;
    case common::cli::kCliTimedOut: response->set_result(kForwardTimeoutText); break;
    // The sender leaves no text when the receiver cannot be reached: say so rather than answer nothing.
    case common::cli::kCliUnreachable: response->set_result(out.empty() ? kForwardUnreachableText : out); break;
    default: response->set_result(out); break;
  }
}

// ---- configuration ----

void TessaronCommandServiceImpl::CmdDumpConfigs(bool help, CommandArgs& args, CommandResponse* response) {
  // Usage is answered before the configuration is touched, so help needs neither the lock nor a
  // loaded configuration.
  if (help) {
    response->set_result("cmd: tarn tessaron config dump [--format=json]");
    return;
  }
  // The map is ordered by name, so with several wrong parameters the alphabetically first one is
  // reported. Here "json" must match exactly, unlike in the status command.
  for (const auto& [name, value] : args) {
    if (name != "format") {
      response->set_result("parameter: " + NameForAnswer(name) + " is not exist");
      return;
    }
    if (value != "json") {
      response->set_result("Only support parameter: --format=json");
      return;
    }
  }
  MasterConfig* config = MasterConfig::GetInstance();
  // The lock is held until the dump is complete, because configs points at the shared
  // configuration object and not at a copy.
  std::shared_lock<std::shared_mutex> lock(config->lock());
  const common::Configs* configs = config->configs();
  TARN_ASSERT(configs != nullptr);
  // The loop above has already refused other values, so the presence of "format" alone means JSON.
  if (args.count("format") != 0) {
    boost::json::object dump;
    configs->DumpJsonConfigs(dump);
    response->set_result(boost::json::serialize(dump));
    return;
  }
  std::ostringstream dump;
  configs->DumpSimpleConfigs(dump);
  response->set_result(dump.str());
}

// Sets one configuration key. The checks run in order: exactly one option, a declared key, not a
// secret, then the console's own preprocessing, and only then the change itself. Each refusal
// returns at once, so nothing is changed unless all of them pass.
void TessaronCommandServiceImpl::HandleConfigSet(bool help, const CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron config set --<option name>=<option value>");
    return;
  }
  if (args.size() != 1) {
    response->set_result("parameter count is not 1\n");
    return;
  }
  const auto& [key, value] = *args.begin();
  const common::Configs::MemberAttr* entry = FindConfigKey(key);
  if (entry == nullptr) {
    // An undeclared name is the caller's free text and goes through NameForAnswer. Past this point
    // the key equals a declared one, so the later texts use it as it is.
    response->set_result(NameForAnswer(key) + " is not exist\n");
    return;
  }
  // Secrets are neither shown nor taken over the console.
  if (entry->secret) {
    response->set_result(key + " can not be set from the console\n");
    return;
  }
  std::string err;
  if (!common::console::PreProcessConfigCommand("config set", args, false, &err)) {
    response->set_result(err + "\n");
    return;
  }
  // err is shared by both steps and read only when the step just made has failed, so its text
  // belongs to that step.
  if (!MasterConfig::GetInstance()->ConfigSetValue(key, value, &err)) {
    response->set_result(err + "\n");
    return;
  }
  // Logged after the change has succeeded, so the record shows settings that took effect. Secret
  // keys have returned earlier, so their values can't get into this line.
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines)
      << "console config set " << key << "=" << BytesForLog(value);
  response->set_result("set success\n");
}

// Reads one key, named by the option itself; a value given with it is ignored. Unlike config set
// it does not look the key up first but leaves unknown names to ConfigGetValue.
void TessaronCommandServiceImpl::HandleConfigGet(bool help, const CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron config get --<option name>");
    return;
  }
  if (args.size() != 1) {
    response->set_result("parameter count is not 1\n");
    return;
  }
  const std::string& key = args.begin()->first;
  std::string value;
  // value has two uses: the setting on success and the message on failure, which is why the other
  // branch prints it without the key.
  if (MasterConfig::GetInstance()->ConfigGetValue(key, &value)) {
    response->set_result(key + "=" + value + "\n");
  } else {
    response->set_result(value + "\n");
  }
}

// ---- performance ----

namespace {

// A perf dump's answer: its text, or `failed` followed by the store's message.
std::string DumpAnswer(const common::Error& err, std::string& out, const char* failed) {
  // On success the text is moved out of the caller's string, since a dump can be long; the caller
  // must not use out afterwards. On failure the message follows the prefix directly, so the prefix
  // has to bring its own punctuation.
  return err.Ok() ? std::move(out) : std::string(failed) + err.Message();
}

}  // namespace

void TessaronCommandServiceImpl::CmdPerfStatGet(bool help, CommandArgs& /*args*/, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron --server=ip:port perf dump");
    return;
  }
  // perf_stat_ must be set before a real call arrives. The help path returns earlier, so
  // CommandList can collect this usage text without it.
  TARN_ASSERT(perf_stat_ != nullptr);
  std::string out;
  const common::Error err = perf_stat_->GetAllPerfInfo(out);
  response->set_result(DumpAnswer(err, out, "get perf stat info failed,"));
}

// This getter reports no error, so its text becomes the answer as it stands, even when it is
// empty.
void TessaronCommandServiceImpl::CmdSlotserverNetInfoGet(bool help, CommandArgs& /*args*/,
                                                         CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron slotserver net info get");
    return;
  }
  TARN_ASSERT(perf_stat_ != nullptr);
  std::string out;
  perf_stat_->GetServerNetConnectInfo(out);
  response->set_result(out);
}

void TessaronCommandServiceImpl::CmdReportedPerfClientGet(bool help, CommandArgs& /*args*/,
                                                          CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron reported perf client get");
    return;
  }
  TARN_ASSERT(perf_stat_ != nullptr);
  std::string out;
  perf_stat_->GetReportedPerfClients(out);
  response->set_result(out);
}

void TessaronCommandServiceImpl::CmdKvClientPerfStatGet(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron kvclient perf get [--clients=client1,client2,client3]");
    return;
  }
  TARN_ASSERT(perf_stat_ != nullptr);
  std::string out;
  const auto clients = args.find("clients");
  // The presence of the option decides, not its content: "--clients" without a value still asks
  // for specified clients. One of the two calls runs, and either fills the same out.
  const common::Error err =
      clients == args.end()
          ? perf_stat_->GetKvClientPerfInfo(out)
          : perf_stat_->GetSpecifiedKvClientsPerfInfo(console_util::SplitKeepingEmpty(clients->second, ','), out);
  // A dump too long for one console answer is the one failure, said as "perf dump" says its own.
  response->set_result(DumpAnswer(err, out, "get kvclient perf stat info failed,"));
}

void TessaronCommandServiceImpl::CmdBlockPerfStatGet(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron block perf get [--blocks=block1,block2,block3]");
    return;
  }
  TARN_ASSERT(perf_stat_ != nullptr);
  std::string out;
  const auto blocks = args.find("blocks");
  // Chooses as the client dump does: without "--blocks" the general getter runs, and with it the
  // list is split at commas, so "b1,b2" asks for two blocks.
  const common::Error err =
      blocks == args.end()
          ? perf_stat_->GetBlockDataPerfInfo(out)
          : perf_stat_->GetSpecifiedBlocksPerfInfo(console_util::SplitKeepingEmpty(blocks->second, ','), out);
  // A dump too long for one console answer is the one failure, said as "perf dump" says its own.
  response->set_result(DumpAnswer(err, out, "get block perf stat info failed,"));
}

// The arguments are ignored, so a "--blocks" option given here does not narrow the reset.
void TessaronCommandServiceImpl::CmdBlockPerfStatReset(bool help, CommandArgs& /*args*/,
                                                       CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron block perf reset");
    return;
  }
  TARN_ASSERT(perf_stat_ != nullptr);
  perf_stat_->ResetBlockDataPerfInfo();
  response->set_result("reset block perf success");
}

// Sets the report interval from an optional number. Running the command with no option is
// therefore a real change, to 0, and not a query.
void TessaronCommandServiceImpl::CmdBlockPerfReportCycle(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron perf set report_cycle [--cycle=time cycle] ");
    return;
  }
  // Absent or empty, the cycle is 0.
  int32_t cycle = 0;
  if (const std::string* value = console_util::Given(args, "cycle")) {
    // Both failures return before SetReportInterval, so the old interval stays in force. They
    // answer a small JSON object with code -1, while success is plain text.
    switch (console_util::ToInt32(*value, &cycle)) {
      case console_util::Number::kNotNumber:
        response->set_result(console_util::CodeMessageJson(-1, "time cycle parameter should be number."));
        return;
      case console_util::Number::kOutOfRange:
        response->set_result(console_util::CodeMessageJson(-1, "cycle parameter out of range."));
        return;
      case console_util::Number::kOk: break;
    }
  }
  Tessaron::GetInstance()->SetReportInterval(cycle);
  response->set_result("set report_cycle " + std::to_string(cycle) + " success");
}

// ---- switches and slot balance ----

namespace {

// "set stop io" and "set direct read chunk": true/false switches handed to clients.
struct ClientSwitch {
  // The two client switches differ just in these texts and the setter, so SetClientSwitch holds
  // the flow once. Turning stop io on answers "set stop io switch " + "true" + " success.", which
  // is why the success text ends in a blank.
  const char* usage;
  const char* invalid;
  const char* failed;   // + the setter's message
  const char* success;  // + value + " success."
  common::Error (Tessaron::*set)(const std::string&);
};

constexpr ClientSwitch kStopIo = {
    "cmd: tarn tessaron set stop io [--switch=true:stop io, false:Not stop io]",
    "invalid para, please input like: tarn tessaron set stop io [--switch=true:stop io, false:Not stop io].",
    "set stop io switch failed:", "set stop io switch ", &Tessaron::SetStopIoSwitch};

constexpr ClientSwitch kDirectReadChunk = {
    "cmd: tarn tessaron set direct read chunk [--switch=true:allow direct read chunk, false:Not direct read chunk]",
    "invalid para, please input like: tarn tessaron set direct read chunk [--switch=true:allow direct read chunk,  "
    "false:Not direct read chunk].",
    "set direct read chunk switch failed:", "set direct read chunk switch ", &Tessaron::SetDirectReadChunkFlag};

// The checks go from help to a missing value to a wrong one, and the setter is called last, so a
// refused request changes nothing.
void SetClientSwitch(const ClientSwitch& kind, bool help, const CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result(kind.usage);
    return;
  }
  const std::string* value = console_util::Given(args, "switch");
  if (value == nullptr) {
    response->set_result(kMissingParameter);
    return;
  }
  // The words are matched exactly: "True" or "1" gets the usage hint.
  if (*value != "true" && *value != "false") {
    response->set_result(kind.invalid);
    return;
  }
  // The parentheses are needed because a call binds tighter than ->*. The setter gets the text
  // "true" or "false", not a bool.
  const common::Error err = (Tessaron::GetInstance()->*kind.set)(*value);
  response->set_result(err.Ok() ? kind.success + *value + " success." : kind.failed + std::string(err.Message()));
}

// "icg get" and "icg set": the slot-server IO, control and GC switches.
struct ServerSwitch {
  // type is the word given as "--type". on_text and off_text are complete answers for "icg get",
  // while failed and success are the beginnings of answers for "icg set".
  const char* type;
  const char* on_text;
  const char* off_text;
  const char* failed;   // + the setter's message
  const char* success;  // + value + " success."
  bool (Tessaron::*get)() const;
  common::Error (Tessaron::*set)(const std::string&);
};

// One row serves both icg commands, so a new type needs a row here and its name in the usage and
// error texts below, which spell out "io/control/gc" by hand.
constexpr ServerSwitch kServerSwitches[] = {
    {"io", "status:on, allow slotserver IO operate.", "status:off, forbid slotserver IO operate.",
     "set slotserver IO switch failed:", "set slotserver IO switch ", &Tessaron::GetServerIoSwitch,
     &Tessaron::SetServerIoSwitch},
    {"control", "status:on, allow control operate.", "status:off, forbid control operate.",
     "set control switch failed:", "set control switch ", &Tessaron::GetControlSwitch, &Tessaron::SetControlSwitch},
    {"gc", "gc on, allow gc operate.", "gc off, forbid gc operate.", "set gc switch failed:", "set gc switch ",
     &Tessaron::GetGcSwitch, &Tessaron::SetGcSwitch},
};

// An exact, case-sensitive match. Null means an unknown type, and both callers answer that with
// their own hint.
const ServerSwitch* FindServerSwitch(const std::string& type) {
  for (const ServerSwitch& kind : kServerSwitches) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

// Returns a borrowed pointer held in a static member of Tessaron. The service must have been
// registered there before a slot balance command runs; the help paths don't come here.
SlotServerRegisterService* Registration() {
  SlotServerRegisterService* registration = Tessaron::ss_rg_service_;
  TARN_ASSERT(registration != nullptr);
  return registration;
}

}  // namespace

void TessaronCommandServiceImpl::CmdSetStopIoSwitch(bool help, CommandArgs& args, CommandResponse* response) {
  SetClientSwitch(kStopIo, help, args, response);
}

void TessaronCommandServiceImpl::CmdDirectReadChunkSwitch(bool help, CommandArgs& args, CommandResponse* response) {
  SetClientSwitch(kDirectReadChunk, help, args, response);
}

void TessaronCommandServiceImpl::CmdGetClientFlag(bool help, CommandArgs& /*args*/, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron get client flag");
    return;
  }
  Tessaron* tessaron = Tessaron::GetInstance();
  // The two flags are read by separate calls, so a switch changed in between can show up in one
  // and not the other. Readers of the JSON depend on these member names.
  boost::json::object flags;
  flags["direct_read_flag"] = tessaron->GetDirectReadChunkFlag();
  flags["stop_io_flag"] = tessaron->GetStopIoSwitch();
  response->set_result(boost::json::serialize(flags));
}

void TessaronCommandServiceImpl::CmdQueryIoControlGcSwitch(bool help, CommandArgs& args,
                                                           CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron icg get [--type=io/control/gc]");
    return;
  }
  const std::string* type = console_util::Given(args, "type");
  // A type that was not given and a type that is unknown get different answers: the first is the
  // general missing-parameter text, which IsConsoleErrorAnswer recognises.
  if (type == nullptr) {
    response->set_result(kMissingParameter);
    return;
  }
  const ServerSwitch* kind = FindServerSwitch(*type);
  if (kind == nullptr) {
    response->set_result(
        "invalid para, please input like: tarn tessaron icg get [--type=io/control/gc], type is io/control/gc.");
    return;
  }
  response->set_result((Tessaron::GetInstance()->*kind->get)() ? kind->on_text : kind->off_text);
}

// Needs both options, and either one missing gives the same answer. The type is checked before the
// value, so a request wrong in both hears about the type first. "--type=gc --switch=off" ends in
// "set gc switch off success."
void TessaronCommandServiceImpl::CmdSetIoControlGcSwitch(bool help, CommandArgs& args, CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron icg set [--type=io/control/gc] [--switch=on:normal, off:stop]");
    return;
  }
  const std::string* value = console_util::Given(args, "switch");
  const std::string* type = console_util::Given(args, "type");
  if (value == nullptr || type == nullptr) {
    response->set_result(kMissingParameter);
    return;
  }
  const ServerSwitch* kind = FindServerSwitch(*type);
  if (kind == nullptr) {
    response->set_result(
        "invalid para, please input like: tarn tessaron icg set [--type=io/control/gc] [--switch=on:normal, "
        "off:stop], type is io/control/gc.");
    return;
  }
  // This command takes on and off, while the client switches take true and false; the two sets of
  // words are not interchangeable.
  if (*value != "on" && *value != "off") {
    response->set_result(
        "invalid para, please input like: tarn tessaron icg set [--type=io/control/gc] [--switch=on:normal, "
        "off:stop].");
    return;
  }
  const common::Error err = (Tessaron::GetInstance()->*kind->set)(*value);
  response->set_result(err.Ok() ? kind->success + *value + " success." : kind->failed + std::string(err.Message()));
}

void TessaronCommandServiceImpl::EnableAutoSlotBalance(bool help, const CommandArgs& /*args*/,
                                                       CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron enable auto slot balance");
    return;
  }
  // The explicit std::string gives both arms of the conditional the same type and lets + append
  // the message. The same form is used for disabling.
  const common::Error err = Registration()->AutoSlotsBalanceStart();
  response->set_result(err.Ok() ? std::string("enable auto slot balance success.")
                                : std::string("enable auto slot balance failed:") + err.Message());
}

void TessaronCommandServiceImpl::DisableAutoSlotBalance(bool help, const CommandArgs& /*args*/,
                                                        CommandResponse* response) {
  if (help) {
    response->set_result("cmd: tarn tessaron disable auto slot balance");
    return;
  }
  // The console has its own stop call, distinct in name from the start call's counterpart form, so
  // keep this one when changing the command. The answers say "stop" although the command says
  // "disable".
  const common::Error err = Registration()->AutoSlotsBalanceStopByCMD();
  response->set_result(err.Ok() ? std::string("stop auto slot balance success.")
                                : std::string("stop auto slot balance failed:") + err.Message());
}

void TessaronCommandServiceImpl::CmdQueryAutoSlotBalanceStatus(bool help, CommandArgs& /*args*/,
                                                               CommandResponse* response) {
  if (help) {
    response->set_result("cmd:tarn tessaron auto slot balance status query");
    return;
  }
  // The service's text is the whole answer; nothing is added to it and no failure is told apart.
  response->set_result(Registration()->QueryAutoSlotBalanceStatus());
}

// ---- status and the space commands ----

std::string TessaronCommandServiceImpl::CmdKvLayerStatusGet(bool help, CommandArgs& args) {
  // The status answer is put together in three steps: the leader from the election, the layer's
  // status, then one status per space. A failure in either of the first two ends the command with
  // its message, and no partial status is shown.
  if (help) return "cmd: tarn tessaron status {--format=json}";
  Tessaron* tessaron = Tessaron::GetInstance();
  std::string leader;
  TessaronElection* election = tessaron->election();
  TARN_ASSERT(election != nullptr);
  const common::Error got = election->GetLeader(leader);
  if (!got.Ok()) {
    std::ostringstream text;
    text << "Get tessaron leader failed: " << got;
    return text.str();
  }
  KVLayerStatusInfo status;
  KVLayerStatusService* status_service = tessaron->kvlayer_status_service();
  TARN_ASSERT(status_service != nullptr);
  const common::Error gathered = status_service->GetKVLayerStatus(&status);
  if (!gathered.Ok()) {
    std::ostringstream text;
    text << "Query kvlayer status failed: " << gathered;
    return text.str();
  }
  // The leader is filled in after the status has been gathered, so the gathering step can't
  // overwrite it.
  status.SetLeader(leader);
  SpaceMgr* space_mgr = tessaron->space_mgr();
  TARN_ASSERT(space_mgr != nullptr);
  std::vector<SpaceStatus> spaces;
  for (const auto& [id, name] : space_mgr->ListSpace()) {
    SpaceStatus space;
    // A space whose status can't be had, for example because it went away after the listing, is
    // left out and the others are still shown. Fewer entries than listed spaces is therefore
    // possible.
    if (space_mgr->GetSpaceStatus(id, &space).Ok()) spaces.push_back(std::move(space));
  }
  if (IsJsonFormat(args)) {
    boost::json::object json;
    status.DumpToJson(&json);
    boost::json::array array;
    for (const SpaceStatus& space : spaces) {
      // A new object for each space, because it is moved into the array and must not bring members
      // over from the space before.
      boost::json::object one;
      space.DumpToJson(&one);
      array.push_back(std::move(one));
    }
    // Added after DumpToJson so that the array of spaces is what ends up under "status"; assigning
    // to a key that exists replaces its value.
    json["status"] = std::move(array);
    return boost::json::serialize(json);
  }
  std::ostringstream text;
  status.DumpToStream(text);
  for (const SpaceStatus& space : spaces) space.DumpToStream(text);
  return text.str();
}

// Hands done to exactly one handler, which takes over the duty to call it once. DealCommand has
// given up its guard by now, so a path added here that returns without calling done would leave
// the caller without an answer.
void TessaronCommandServiceImpl::CmdSpaceDispatch(bool help, const std::string& command, const CommandArgs& args,
                                                  cmd::CommandDone done) {
  TARN_ASSERT(space_dispatch_);
  // Help ignores the command's words: "space ls --help" answers the usage of all space commands,
  // not of one row.
  if (help) {
    space_dispatch_->get_help()(args, done);
    return;
  }
  // The handler is a temporary that is gone when this statement ends, while its command may still
  // be running. A later completion lives on the copies it took, not on this function object or on
  // args.
  space_dispatch_->get_handler(command)(args, done);
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
