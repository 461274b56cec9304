// `tarn_sim_console`: sends the words of one console command line to a master (a test tool, not part
// of the product, never installed).
//
//   tarn_sim_console <ip:port> [word...]
//
// The words go unchanged, in order, as console.CommandService.DealCommand's `command` (none at all is
// a request too); the answer's `result` is printed with one line feed after it. The call may take up
// to 10 minutes (a slot migration answers only when it has ended).
//
// Exit status: 0 when the master answered (whatever the text says), 1 when the call failed (the
// reason on standard error), 22 for bad usage.
#include <cstdio>
#include <string>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "tarnconsole.pb.h"

namespace {

constexpr int kCallTimeoutMs = 10 * 60 * 1000;

}  // namespace

int main(int argc, char** argv) {
  namespace rpc = quarn::tarn::rpc;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ip:port> [word...]\n", argc > 0 ? argv[0] : "tarn_sim_console");
    return 22;
  }
  rpc::ChannelOptions options;
  options.timeout_ms = kCallTimeoutMs;
  options.connect_timeout_ms = 3000;
  // A command may change the cluster: it is sent once, never again on a connection failure.
  options.max_retry = 0;
  rpc::Channel channel;
  if (channel.Init(argv[1], &options) != 0) {
    std::fprintf(stderr, "tarn_sim_console: cannot make a channel to %s\n", argv[1]);
    return 1;
  }
  console::CommandRequest request;
  for (int i = 2; i < argc; ++i) request.add_command(argv[i]);
  console::CommandResponse response;
  rpc::Controller cntl;
  console::CommandService_Stub(&channel).DealCommand(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    std::fprintf(stderr, "tarn_sim_console: %s: error %d: %s\n", argv[1], cntl.ErrorCode(), cntl.ErrorText().c_str());
    return 1;
  }
  std::fwrite(response.result().data(), 1, response.result().size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
