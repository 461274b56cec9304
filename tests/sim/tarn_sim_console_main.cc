// `tarn_sim_console`: sends the words of one console command line to the leading master and prints the
// answer (a test tool, not part of the product, never installed).
//
//   tarn_sim_console <ip:port>[,<ip:port>...] [word...]
//   tarn_sim_console [<ip:port>[,...]] help        (or masters and no words: the command list)
//
// The masters are asked in the order given, one call each at most. A master that does not lead answers
// "this tessaron is not leader, please contact leader tessaron:<ip:port>": the leader it names is asked
// next. A master that cannot be connected to is passed over. Standard error says which master answered
// ("tarn_sim_console: answered by <ip:port>") and why each other one was passed over; the answer's
// `result` goes to standard output with one line feed after it. When no master leads, or the leader
// named cannot be reached, the last answer given (which names the leader that master knows) is printed.
//
// `help`, or masters and no words, prints the console's command list without asking a master: one
// line per command, from the master's own dispatch table (TessaronCommandServiceImpl::CommandList), so
// it lists exactly what the masters of this build dispatch.
//
// The words go unchanged, in order, as console.CommandService.DealCommand's `command`. A call may take up
// to 10 minutes (a slot migration answers only when it has ended). A command may change the cluster:
// once a connection was made, the words are never sent again, to that master or another.
//
// Exit status, so that scripts and tests can tell:
//   0  the leader answered and the answer is no error
//   2  a master answered an error (qz::IsConsoleErrorAnswer: "error code:<code>, ...", an access
//      refusal, words it cannot run, a failed forward), or no master leads: the last answer is a
//      not-leader one (the answer is printed all the same)
//   1  no master could be asked, or a call failed after it was sent (the reason on standard error)
//   22 bad usage
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kv/tessaron/command_service.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "tarnconsole.pb.h"

namespace {

namespace qz = quarn::tarn::kv::qz;
namespace rpc = quarn::tarn::rpc;

constexpr int kCallTimeoutMs = 10 * 60 * 1000;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kErrorAnswer = 2;
constexpr int kUsage = 22;
constexpr char kTool[] = "tarn_sim_console";

std::vector<std::string> SplitMasters(const std::string& text) {
  std::vector<std::string> masters;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = text.find(',', begin);
    const std::string item = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!item.empty()) masters.push_back(item);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return masters;
}

// Failures that leave the words unsent: nothing was connected to.
bool NotConnected(int code) {
  return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == ETIMEDOUT ||
         code == EADDRNOTAVAIL;
}

int PrintCommandList() {
  qz::TessaronCommandServiceImpl service;
  std::printf("%s <ip:port>[,<ip:port>...] <command> [--option=value ...]; <command> --help asks for its usage\n",
              kTool);
  for (const qz::ConsoleCommand& command : service.CommandList()) std::printf("  %s\n", command.usage.c_str());
  std::printf("  other words go to the local commands of the master that answers (expand, shrink, log)\n");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

enum class Outcome { kAnswered, kNotConnected, kFailed };

Outcome Ask(const std::string& master, const console::CommandRequest& request, std::string* result) {
  rpc::ChannelOptions options;
  options.timeout_ms = kCallTimeoutMs;
  options.connect_timeout_ms = kConnectTimeoutMs;
  // A command may change the cluster: it is sent once, never again on a connection failure.
  options.max_retry = 0;
  rpc::Channel channel;
  if (channel.Init(master.c_str(), &options) != 0) {
    std::fprintf(stderr, "%s: %s: not an address\n", kTool, master.c_str());
    return Outcome::kNotConnected;
  }
  console::CommandResponse response;
  rpc::Controller cntl;
  console::CommandService_Stub(&channel).DealCommand(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    std::fprintf(stderr, "%s: %s: error %d: %s\n", kTool, master.c_str(), cntl.ErrorCode(), cntl.ErrorText().c_str());
    return NotConnected(cntl.ErrorCode()) ? Outcome::kNotConnected : Outcome::kFailed;
  }
  *result = response.result();
  return Outcome::kAnswered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ip:port>[,<ip:port>...] [word...]   (%s help: the commands)\n", kTool, kTool);
    return kUsage;
  }
  const std::string first = argv[1];
  if (first == "help" || first == "--help" || argc == 2 || (argc == 3 && std::string(argv[2]) == "help")) {
    return PrintCommandList();
  }
  std::vector<std::string> queue = SplitMasters(first);
  if (queue.empty()) {
    std::fprintf(stderr, "%s: no master in \"%s\"\n", kTool, first.c_str());
    return kUsage;
  }
  console::CommandRequest request;
  for (int i = 2; i < argc; ++i) request.add_command(argv[i]);

  const std::string not_leader = qz::kConsoleNotLeaderText;
  std::set<std::string> asked;
  std::string last_answer;
  std::string last_master;
  // Leaders named go to the front: the next call goes where the cluster says the leader is.
  while (!queue.empty()) {
    const std::string master = queue.front();
    queue.erase(queue.begin());
    if (!asked.insert(master).second) continue;
    std::string result;
    const Outcome outcome = Ask(master, request, &result);
    if (outcome == Outcome::kFailed) return 1;
    if (outcome == Outcome::kNotConnected) continue;
    last_answer = result;
    last_master = master;
    if (result.rfind(not_leader, 0) != 0) break;
    const std::string leader = result.substr(not_leader.size());
    std::fprintf(stderr, "%s: %s does not lead; leader: %s\n", kTool, master.c_str(),
                 leader.empty() ? "none yet" : leader.c_str());
    if (!leader.empty() && asked.count(leader) == 0) queue.insert(queue.begin(), leader);
  }
  if (last_master.empty()) {
    std::fprintf(stderr, "%s: no master could be reached\n", kTool);
    return 1;
  }
  std::fprintf(stderr, "%s: answered by %s\n", kTool, last_master.c_str());
  std::fwrite(last_answer.data(), 1, last_answer.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) return 1;
  const bool led = last_answer.rfind(not_leader, 0) != 0;
  return led && !qz::IsConsoleErrorAnswer(last_answer) ? 0 : kErrorAnswer;
}
