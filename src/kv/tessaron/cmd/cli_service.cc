// The master's local command service; see cli_service.h.
#include "kv/tessaron/cmd/cli_service.h"

#include <utility>
#include <vector>

#include "kv/tessaron/cmd/scale_cmd.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace cli {

namespace {

constexpr char kFirstMasterPort[] = "9001";

// "ip" and "port" of an "ip:port" text, split at its last ':'.
std::pair<std::string, std::string> HostAndPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

std::string CliService::ModuleName(const std::string& endpoint, const std::vector<std::string>& masters) {
  const auto [host, port] = HostAndPort(endpoint);
  bool shared = false;
  for (const std::string& master : masters) {
    const auto [other_host, other_port] = HostAndPort(master);
    if (other_host == host && other_port != port) shared = true;
  }
  return !shared || port == kFirstMasterPort ? "tessaron" : "tessaron-" + port;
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

void CliService::Stop() {
  // First, so that the command in flight gives up its coordinator waits and its answer still goes out
  // within the receiver's stop.
  if (ScaleService* scale = Tessaron::GetInstance()->scale_service()) scale->Stop();
  receiver_.Stop();
}

void CliService::Join() { receiver_.Join(); }

}  // namespace cli
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
