// Departures: the departures of servers that a registry is writing, by server address, and the
// replies of the calls that came for the same server meanwhile. A server that unregisters again while
// its departure is written is that departure: its reply waits for the write's outcome and is answered
// with it (the departure's own header), and the call writes nothing. So a server leaving again and
// again writes one departure however long the first takes, and no repeated call is told it left
// before it is known whether it did. A joined reply holds no thread: it is sent by the thread that
// ends the departure, once the departure's own write (under its own deadline) has answered.
//
// Thread safety: every member may be called from any thread. mtx_ is a leaf lock (callers may hold
// locks of their own around Begin); End sends the replies after letting it go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/closure.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class Departures {
 public:
  Departures() = default;
  Departures(const Departures&) = delete;
  Departures& operator=(const Departures&) = delete;

  // True: `address` had no departure under way and now has one, which the caller writes and then
  // ends (End) on every path. False: one is under way, and the reply joins it: `reply` (its last
  // holder sends it) and `header` (filled then) must stay until the departure ends.
  bool Begin(const std::string& address, const std::shared_ptr<rpc::ClosureGuard>& reply,
             slotmasterpb::ResponseHeader* header);
  // The departure of `address` ended with `outcome`: every reply that joined it gets that header and
  // is sent, and the next call for `address` begins a departure of its own.
  void End(const std::string& address, const slotmasterpb::ResponseHeader& outcome);

 private:
  // A reply waiting for a departure: its holder and the header to fill.
  using Joined = std::pair<std::shared_ptr<rpc::ClosureGuard>, slotmasterpb::ResponseHeader*>;

  std::mutex mtx_;
  // An entry per departure under way; its replies are calls in flight, which the RPC server bounds.
  std::unordered_map<std::string, std::vector<Joined>> joined_;  // guarded by mtx_
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
