// The departures under way and the replies that wait for them; see departures.h.
#include "kv/tessaron/departures.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

bool Departures::Begin(const std::string& address, const std::shared_ptr<rpc::ClosureGuard>& reply,
                       slotmasterpb::ResponseHeader* header) {
  std::lock_guard<std::mutex> lock(mtx_);
  auto [it, first] = joined_.try_emplace(address);
  if (!first) it->second.emplace_back(reply, header);
  return first;
}

void Departures::End(const std::string& address, const slotmasterpb::ResponseHeader& outcome) {
  std::vector<Joined> replies;
  {
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = joined_.find(address);
    if (it == joined_.end()) return;
    replies = std::move(it->second);
    joined_.erase(it);
  }
  for (auto& [reply, header] : replies) {
    header->CopyFrom(outcome);
    reply->reset(nullptr);
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
