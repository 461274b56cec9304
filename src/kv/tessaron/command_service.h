// TessaronCommandServiceImpl: the master's remote console (console.CommandService.DealCommand). One
// request carries the words of one command line; the answer is always one text in `result`, and the
// RPC itself never fails.
//
// Order of a request: callers outside 127.0.0.0/8 and the `cluster_network` subnet are refused first
// ("console access denied for <ip>"); a master that does not lead names the leader; the words are
// parsed (common::console::ParsingCommandRequest) into a command text, an argument map and the help
// flag; the command text selects one member below by exact equality, in the table's order (see
// command_service.cc), "space..." going to the space command dispatcher. A text that names no member is
// forwarded, as the raw words, to this master's own local command receiver ("expand", "shrink", "log").
//
// Members answer in the response before they return, except the space commands, whose dispatcher
// completes later, possibly on a thread of the space model; the response and `done` stay alive until
// then. "migrateslot" answers when the migration has ended, so it holds its RPC worker for the whole
// move. Every member answers only its usage line when the help flag is set, and reads and changes
// nothing then.
//
// Ownership: the process object owns the service, hands it the shared StartGc and PerfStat before the
// RPC server starts, and adds it to the server without ownership. The service owns its space
// dispatcher. The registry's components (Tessaron::GetInstance()) are used, never owned.
//
// Thread safety: DealCommand runs on any number of RPC worker threads at once; each request has its
// own parsed values. The setters run on the start-up thread before the server starts. Forwards to the
// local command channel run one at a time (every sender of this process has the same reply name); one
// that waits longer than the reply wait for its turn answers "Command failed: timeout.".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kv/tessaron/cmd/space_command_dispatch.h"
#include "tarnconsole.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class PerfStat;
class StartGc;

// Option name (without dashes) -> value text, ordered by name.
using CommandArgs = cmd::CommandArgs;

namespace util {

// True when `text` is not empty and holds only the digits 0 to 9 (no sign, no blank).
bool IsAllNumeric(std::string_view text);

}  // namespace util

// What a master that does not lead answers every console request, immediately followed by the leader's
// "ip:port" (nothing when it has seen no leader yet). Console clients look for it to follow the leader.
inline constexpr char kConsoleNotLeaderText[] = "this tessaron is not leader, please contact leader tessaron:";

// True for the console's answers that say the command was refused or failed: "error code:<code>, <text>"
// (a space command), "console access denied for <ip>", "Invalid parameter format.", "Invalid command,
// ..." (words nothing runs), "Missing parameter." and "Command failed: ..." (a local command's forward).
// A not-leader answer is none of them: clients follow it to the leader. Console clients exit on it.
bool IsConsoleErrorAnswer(std::string_view answer);

// One line of the console's command list.
struct ConsoleCommand {
  // What the dispatch matches: a table entry's command text, or a space dispatcher row's words.
  std::string command;
  // Its usage line: what the member answers to the help flag ("cmd: tarn tessaron ..."); for a space
  // command, "cmd: tarn tessaron " + the row's words and synopsis + ": " + its description.
  std::string usage;
};

// Whether the console serves a caller at `caller_ip` (network byte order): any 127.0.0.0/8 address, or
// one inside `cluster_network` ("a.b.c.d/bits"). A malformed `cluster_network` leaves loopback only.
bool ConsoleCallerAllowed(uint32_t caller_ip, const std::string& cluster_network);
// The same with the `cluster_network` setting in force ("config set" may change it at run time).
bool ConsoleCallerAllowedNow(uint32_t caller_ip);

class TessaronCommandServiceImpl : public ::console::CommandService {
 public:
  TessaronCommandServiceImpl();
  ~TessaronCommandServiceImpl() override;
  TessaronCommandServiceImpl(const TessaronCommandServiceImpl&) = delete;
  TessaronCommandServiceImpl& operator=(const TessaronCommandServiceImpl&) = delete;

  void set_start_gc(std::shared_ptr<StartGc> start_gc) { start_gc_ = std::move(start_gc); }
  void set_perf_stat(std::shared_ptr<PerfStat> perf_stat) { perf_stat_ = std::move(perf_stat); }
  // The module name of this master's local command receiver (cli::CliService::ModuleName of its port).
  void set_local_command_module(std::string module) { local_command_module_ = std::move(module); }
  // Bounds each wait for a part of a forward's answer (20 s unless a test shortens it).
  void set_local_command_reply_wait(std::chrono::milliseconds wait) { local_command_reply_wait_ = wait; }

  void DealCommand(google::protobuf::RpcController* controller, const ::console::CommandRequest* request,
                   ::console::CommandResponse* response, google::protobuf::Closure* done) override;

  // Every command of the dispatch, in its order of testing, the space commands where the "space"
  // prefix is tested. Built from the dispatch's own tables by asking each member for its usage line
  // with the help flag, so it reads and changes nothing and needs no running master.
  std::vector<ConsoleCommand> CommandList();

  // ---- configuration ----
  void CmdDumpConfigs(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void HandleConfigSet(bool help, const CommandArgs& args, ::console::CommandResponse* response);
  void HandleConfigGet(bool help, const CommandArgs& args, ::console::CommandResponse* response);

  // ---- performance ----
  void CmdPerfStatGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdSlotserverNetInfoGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdReportedPerfClientGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdKvClientPerfStatGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdBlockPerfStatGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdBlockPerfStatReset(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdBlockPerfReportCycle(bool help, CommandArgs& args, ::console::CommandResponse* response);

  // ---- switches and slot balance ----
  void CmdSetStopIoSwitch(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdDirectReadChunkSwitch(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGetClientFlag(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdQueryIoControlGcSwitch(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdSetIoControlGcSwitch(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void EnableAutoSlotBalance(bool help, const CommandArgs& args, ::console::CommandResponse* response);
  void DisableAutoSlotBalance(bool help, const CommandArgs& args, ::console::CommandResponse* response);
  void CmdQueryAutoSlotBalanceStatus(bool help, CommandArgs& args, ::console::CommandResponse* response);

  // ---- status and the space commands ----
  std::string CmdKvLayerStatusGet(bool help, CommandArgs& args);
  // Hands the request to the space dispatcher; `done` runs once, now or later on another thread.
  void CmdSpaceDispatch(bool help, const std::string& command, const CommandArgs& args, cmd::CommandDone done);

  // ---- GC ----
  void CmdGcSpaceStart(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGcRegionStart(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGcViewGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGcInfoGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdRegionGcInfoGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdRegionsValidDataVolumeGet(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGcInfoStat(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGetDoingGcTasks(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdQueryDoingGcTasks(bool help, CommandArgs& args, ::console::CommandResponse* response);

  // ---- regions, capacities, chunk scan ----
  void CmdQueryRegionVersion(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdQueryRegionSn(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdQueryRegionSlot(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdSnapShotVersionsQuery(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdLunCapacityQuery(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdRegionCapacityQuery(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdScanRegionChunkStart(bool help, CommandArgs& args, ::console::CommandResponse* response);
  void CmdGetScanRegionChunkResult(bool help, CommandArgs& args, ::console::CommandResponse* response);

  // ---- slot migration ----
  // Checks the list and answers with the migration's result once it has ended.
  void CmdMigrateSlot(bool help, const CommandArgs& args, ::console::CommandResponse* response);

 private:
  // The command text matched no member: the raw words go to the local command receiver.
  void ForwardToLocalCommands(const ::console::CommandRequest& request, ::console::CommandResponse* response);

  // Set before the RPC server starts, read-only afterwards.
  std::shared_ptr<StartGc> start_gc_;
  std::shared_ptr<PerfStat> perf_stat_;
  std::string local_command_module_ = "tessaron";
  std::chrono::milliseconds local_command_reply_wait_{20000};
  std::unique_ptr<cmd::SpaceCommandDispatch> space_dispatch_;

  // Held for the whole of one forward; waited for at most the reply wait.
  std::timed_mutex forward_mutex_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
