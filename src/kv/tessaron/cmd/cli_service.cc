// The master's local command service; see cli_service.h.
#include "kv/tessaron/cmd/cli_service.h"

#include <utility>

#include "kv/tessaron/cmd/scale_cmd.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cli {

namespace {

constexpr int64_t kFirstMasterPort = 9001;

}  // namespace

std::string CliService::ModuleName(int64_t port) {
  return port == kFirstMasterPort ? "tessaron" : "tessaron-" + std::to_string(port);
}

bool CliService::IsCommandWord(const std::string& word) {
  for (const char* known : kCommandWords) {
    if (word == known) return true;
  }
  return false;
}

CliService::CliService(std::string module_name) : receiver_(std::move(module_name)) {}

common::Error CliService::Start() {
  receiver_.SetHandler(kCommandWords[0], HandleExpandCommand);
  receiver_.SetHandler(kCommandWords[1], HandleShrinkCommand);
  receiver_.SetHandler(kCommandWords[2], HandleLogCommand);
  return receiver_.Start();
}

void CliService::Stop() { receiver_.Stop(); }

void CliService::Join() { receiver_.Join(); }

}  // namespace cli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
