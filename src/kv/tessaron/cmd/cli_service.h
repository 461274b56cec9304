// CliService: the master's local command service, the receiving end of the local command channel
// (common/cli) under the master's module name: "tessaron" for a master alone on its host; where several
// masters share a host (a local cluster), "tessaron" for the one on port 9001 and "tessaron-<port>" for
// the others, so that each has its queue. It answers "expand"
// and "shrink" (scale tasks, cmd/scale_cmd.h) and "log" (the logger's level and switch). The commands
// act on whichever master receives them, leader or not. Another live process's queue of the same name
// is left to it: Start then fails with EBUSY and the master serves without local commands.
//
// Stop is the master's: it stops the registry's scale service (ScaleService::Stop), so that a command
// waiting on the coordinator gives up at once and its sender gets the failure answer, then the
// receiver; Join then returns within about a second, whatever the coordinator does.
//
// Thread safety: Start, Stop and Join from the owner's thread; the handlers run on the receiver's
// thread ("cli-receiver").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cli/localcli_receiver.h"
#include "common/error.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cli {

class CliService {
 public:
  // The module name of the master at `endpoint` ("ip:port"), given the configured masters ("ip:port"
  // each): "tessaron" when none of the others is on its host.
  static std::string ModuleName(const std::string& endpoint, const std::vector<std::string>& masters);
  // The command words the receiver answers, in the order they are registered.
  static constexpr const char* kCommandWords[] = {"expand", "shrink", "log"};
  static bool IsCommandWord(const std::string& word);

  explicit CliService(std::string module_name);
  CliService(const CliService&) = delete;
  CliService& operator=(const CliService&) = delete;

  // Registers the handlers and starts the receiver; the receiver's error when its queue cannot be
  // created.
  common::Error Start();
  void Stop();
  void Join();

  // "tarnlocalcli-" + the module name.
  const std::string& queue_name() const { return receiver_.queue_name(); }

 private:
  common::cli::LocalCliReceiver receiver_;
};

}  // namespace cli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
