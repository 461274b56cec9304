// A space's slot view; see slot_view.h.
#include "kv/tessaron/space/slot_view.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <mutex>
#include <string>

#include "common/assertion.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

using SharedLock = boost::shared_lock<boost::shared_mutex>;
using UniqueLock = std::unique_lock<boost::shared_mutex>;
using UpgradeLock = boost::upgrade_lock<boost::shared_mutex>;
using UpgradeToUnique = boost::upgrade_to_unique_lock<boost::shared_mutex>;

// Keeps two structures in step under one mutex: servers_, from address to state and slots, and
// holders_, from slot to the addresses holding it. Changes check and take the version first, then
// update both structures within one exclusive hold, so a reader does not see them disagree.
// Queries by slot go through the index to the server map, and reads copy their results out before
// the lock is released. Load prepares both structures aside and swaps them in together.
int64_t SlotView::GetViewVersion() const {
  SharedLock lock(mutex_);
  return view_version_;
}

bool SlotView::IsEmpty() const {
  SharedLock lock(mutex_);
  return view_version_ <= 0 || servers_.empty();
}

uint32_t SlotView::CountSlot() const {
  SharedLock lock(mutex_);
  uint32_t count = 0;
  for (const auto& entry : servers_) count += static_cast<uint32_t>(entry.second.slots.size());
  return count;
}

// Gives 0 both for an absent server and for one without slots.
uint32_t SlotView::CountServerSlot(const ServerAddress& addr) const {
  SharedLock lock(mutex_);
  auto it = servers_.find(addr);
  return it == servers_.end() ? 0 : static_cast<uint32_t>(it->second.slots.size());
}

void SlotView::AddHolder(HolderIndex* index, int slot, const ServerAddress& addr) {
  std::vector<ServerAddress>& holders = (*index)[slot];
  auto at = std::lower_bound(holders.begin(), holders.end(), addr);
  if (at == holders.end() || !(*at == addr)) holders.insert(at, addr);
}

// Does nothing when the server is not a holder, so callers may pass a slot the server never had.
// The binary search relies on the order AddHolder keeps.
void SlotView::RemoveHolder(HolderIndex* index, int slot, const ServerAddress& addr) {
  auto it = index->find(slot);
  if (it == index->end()) return;
  std::vector<ServerAddress>& holders = it->second;
  auto at = std::lower_bound(holders.begin(), holders.end(), addr);
  if (at != holders.end() && *at == addr) holders.erase(at);
  // A slot without holders loses its key, so the index does not collect empty lists. This must
  // come last, because it destroys the vector that holders refers to.
  if (holders.empty()) index->erase(it);
}

SlotView::HolderIndex SlotView::BuildHolders(const ServerMap& servers) {
  HolderIndex index;
  // Servers in address order: each slot's holders come out ascending.
  for (const auto& [addr, entry] : servers) {
    // Appending is enough here: the map visits an address once and its slot set has no duplicates.
    for (int slot : entry.slots) index[slot].push_back(addr);
  }
  return index;
}

// Kept (the same answers, faster): the slot index holds each slot's holders in address order, so its
// first is the first holder a walk over the servers would find.
const ServerSlots* SlotView::FindHolderLocked(int slot) const {
  auto it = holders_.find(slot);
  if (it == holders_.end() || it->second.empty()) return nullptr;
  // The result points into servers_, so callers must hold mutex_ and copy what they need before
  // releasing it.
  auto server = servers_.find(it->second.front());
  return server == servers_.end() ? nullptr : &server->second;
}

// Address and version are read under one lock hold, so they belong to the same view. Both pointers
// must be non-null.
bool SlotView::QuerySlot(int slot, ServerAddress* addr, int64_t* version) const {
  SharedLock lock(mutex_);
  const ServerSlots* holder = FindHolderLocked(slot);
  if (holder == nullptr) return false;
  *version = view_version_;
  *addr = holder->server.addr;
  return true;
}

ServerStatus SlotView::GetSlotServer(int slot, int64_t* version) const {
  SharedLock lock(mutex_);
  if (version != nullptr) *version = view_version_;
  const ServerSlots* holder = FindHolderLocked(slot);
  return holder == nullptr ? ServerStatus() : holder->server;
}

// The result is ascending per server, not overall, and a slot held twice appears twice: servers
// with {1, 4} and {4, 8} append 1, 4, 4, 8.
void SlotView::ListAllSlots(std::vector<int>* slots, int64_t* version) const {
  SharedLock lock(mutex_);
  if (version != nullptr) *version = view_version_;
  for (const auto& entry : servers_)
    slots->insert(slots->end(), entry.second.slots.begin(), entry.second.slots.end());
}

bool SlotView::ListServerSlots(const ServerAddress& addr, std::vector<int>* slots, int64_t* version) const {
  SharedLock lock(mutex_);
  if (version != nullptr) *version = view_version_;
  auto it = servers_.find(addr);
  if (it == servers_.end()) {
    TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> server: '{}' not found",
                                                space_id_, view_version_, addr);
    return false;
  }
  slots->assign(it->second.slots.begin(), it->second.slots.end());
  return true;
}

void SlotView::ListSlotServersSlots(std::vector<SlotServerSlots>* out, int64_t* version) const {
  SharedLock lock(mutex_);
  if (version != nullptr) *version = view_version_;
  for (const auto& entry : servers_) {
    out->push_back(SlotServerSlots{entry.first.as_str(),
                                   std::vector<int>(entry.second.slots.begin(), entry.second.slots.end())});
  }
}

bool SlotView::GetServer(const ServerAddress& addr, ServerStatus* server, int64_t* version) const {
  SharedLock lock(mutex_);
  if (version != nullptr) *version = view_version_;
  auto it = servers_.find(addr);
  if (it == servers_.end()) return false;
  *server = it->second.server;
  return true;
}

// Unlike in the other list reads, version is required here and must not be null.
std::vector<ServerStatus> SlotView::ListServer(int64_t* version) const {
  SharedLock lock(mutex_);
  *version = view_version_;
  std::vector<ServerStatus> servers;
  servers.reserve(servers_.size());
  for (const auto& entry : servers_) servers.push_back(entry.second.server);
  return servers;
}

SlotViewData SlotView::GetViewData() const {
  SharedLock lock(mutex_);
  SlotViewData data;
  data.version = view_version_;
  data.servers.reserve(servers_.size());
  for (const auto& entry : servers_) data.servers.push_back(entry.second);
  return data;
}

bool SlotView::Dump(slotmasterpb::SlotSlotServerViewPb* pb) const {
  pb->Clear();
  int64_t version = 0;
  ServerMap servers;
  {
    // The lock covers only the copy; filling the message and formatting the log text, which grow
    // with the slot count, run without holding up changes.
    SharedLock lock(mutex_);
    version = view_version_;
    if (version <= 0 || servers_.empty()) return false;
    servers = servers_;
  }
  pb->set_view_version(version);
  std::string text = fmt::format("<space={}, view version={}> server list: [", space_id_, version);
  for (const auto& [addr, entry] : servers) {
    ServerSlotsToPb(entry, pb->add_slotservers_slots());
    text += fmt::format("\n {{server: '{}', state: {}, slot_count: {}, slots: {}}},", addr,
                        ServerStateToString(entry.server.state), entry.slots.size(), entry.slots);
  }
  text += "]";
  TARN_LOG(qz_logger, info) << text;
  return true;
}

// Servers and index stay, so queries by slot still answer, while IsEmpty and Dump now treat the
// view as empty. The next AddView may then start from any positive version, but ModifyView and
// RemoveSlotserverInView accept only 1 as a positive one.
void SlotView::ResetViewVersion() {
  UniqueLock lock(mutex_);
  view_version_ = 0;
}

void SlotView::AddView(const SlotViewData& add_view) {
  UniqueLock lock(mutex_);
  if (add_view.version > 0) {
    // At 0 there is nothing to compare with, so a first view may come in at 7; after that only 7
    // or 8 pass.
    if (view_version_ != 0) {
      TARN_ASSERT(add_view.version == view_version_ || add_view.version == view_version_ + 1);
    }
    view_version_ = add_view.version;
  }
  for (const ServerSlots& entry : add_view.servers) {
    // Done before the branch so that new and known servers are both indexed; slots already indexed
    // are ignored.
    for (int slot : entry.slots) AddHolder(&holders_, slot, entry.server.addr);
    auto it = servers_.find(entry.server.addr);
    if (it == servers_.end()) {
      servers_.emplace(entry.server.addr, entry);
      continue;
    }
    // Undefined means "no change" here, so an entry that only brings slots does not wipe a known
    // state.
    if (entry.server.state != kServerState_Undefined) it->second.server.state = entry.server.state;
    it->second.slots.insert(entry.slots.begin(), entry.slots.end());
  }
}

void SlotView::ModifyView(const ModifiableSlotViewData& mod_view) {
  UniqueLock lock(mutex_);
  if (mod_view.version > 0) {
    TARN_ASSERT(mod_view.version == view_version_ || mod_view.version == view_version_ + 1);
    view_version_ = mod_view.version;
  }
  for (const ModifiableServerView& change : mod_view.servers) {
    auto it = servers_.find(change.server.addr);
    if (it == servers_.end()) {
      TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> server: '{}' not found",
                                                  space_id_, view_version_, change.server.addr);
      // Only this entry is dropped: the version taken above stays and the remaining entries still
      // apply.
      continue;
    }
    if (change.server.state != kServerState_Undefined) it->second.server.state = change.server.state;
    // Additions go first in both the set and the index. With slots {1, 2}, add {3, 4} and delete
    // {4, 1} leave {2, 3}; the reverse order would keep 4.
    it->second.slots.insert(change.add_slots.begin(), change.add_slots.end());
    for (int slot : change.add_slots) AddHolder(&holders_, slot, change.server.addr);
    for (int slot : change.del_slots) {
      it->second.slots.erase(slot);
      RemoveHolder(&holders_, slot, change.server.addr);
    }
  }
}

// The version is taken even when the server turns out to be absent.
void SlotView::RemoveSlotserverInView(const ServerAddress& addr, int64_t view_version) {
  UniqueLock lock(mutex_);
  if (view_version > 0) {
    TARN_ASSERT(view_version == view_version_ || view_version == view_version_ + 1);
    view_version_ = view_version;
  }
  auto it = servers_.find(addr);
  if (it == servers_.end()) return;
  // The index is cleared first because the server's own slot set, gone after the erase, says which
  // entries to remove.
  for (int slot : it->second.slots) RemoveHolder(&holders_, slot, addr);
  servers_.erase(it);
}

bool SlotView::MoveSlot(int slot, const ServerAddress& from, const ServerAddress& to) {
  // Upgradable ownership keeps other writers out from the lookup to the change, so both iterators
  // stay valid across the upgrade.
  UpgradeLock lock(mutex_);
  auto from_it = servers_.find(from);
  if (from_it == servers_.end()) {
    TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> from server: '{}' not found",
                                                space_id_, view_version_, from);
    return false;
  }
  auto to_it = servers_.find(to);
  if (to_it == servers_.end()) {
    TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> to server: '{}' not found",
                                                space_id_, view_version_, to);
    return false;
  }
  {
    UpgradeToUnique exclusive(lock);
    // Removal comes before insertion so that a move from a server to itself leaves the slot in
    // place, in the set and in the index.
    from_it->second.slots.erase(slot);
    RemoveHolder(&holders_, slot, from);
    to_it->second.slots.insert(slot);
    AddHolder(&holders_, slot, to);
    ++view_version_;
  }
  // The exclusive part has ended but upgradable ownership remains, so the version logged is the
  // one this move produced.
  TARN_LOG(qz_logger, info) << fmt::format("<space={}, view version={}> move slot={} from '{}' to '{}'",
                                           space_id_, view_version_, slot, from, to);
  return true;
}

bool SlotView::RecoverServer(const ServerAddress& addr) {
  UpgradeLock lock(mutex_);
  auto iter = servers_.find(addr);
  if (iter == servers_.end()) {
    TARN_LOG(qz_logger, warning) << fmt::format("<space={}, view version={}> server: '{}' not found",
                                                space_id_, view_version_, addr);
    return false;
  }
  if (iter->second.server.state != kServerState_Fault) {
    TARN_LOG(qz_logger, info) << fmt::format("<space={}, view version={}> server: '{}' no fault", space_id_,
                                             view_version_, addr);
    return true;
  }
  // A faulty server must have had its slots moved or deleted before it is recovered; otherwise the
  // process stops here.
  TARN_ASSERT(iter->second.slots.empty());
  {
    UpgradeToUnique exclusive(lock);
    iter->second.server.state = kServerState_Normal;
  }
  TARN_LOG(qz_logger, info) << fmt::format("<space={}, view version={}> server: '{}' recover", space_id_,
                                           view_version_, addr);
  return true;
}

bool SlotView::Load(const slotmasterpb::SlotSlotServerViewPb& pb) {
  if (pb.view_version() < 1) {
    TARN_LOG(qz_logger, error) << fmt::format("[space {}] invalid view version: {}", space_id_,
                                              pb.view_version());
    return false;
  }
  ServerMap servers;
  std::string text = fmt::format("<space={}, view version={}> server list: [", space_id_, pb.view_version());
  for (const slotmasterpb::SlotServerSlotsPb& element : pb.slotservers_slots()) {
    ServerSlots entry = ServerSlotsFromPb(element);
    // The text is built before the emplace, so an element dropped as a repeated address still
    // shows up in the log.
    text += fmt::format("\n {{server: '{}', slot_count: {}, slots: {}}},", entry.server.addr,
                        entry.slots.size(), entry.slots);
    servers.emplace(entry.server.addr, std::move(entry));
  }
  text += "]";
  TARN_LOG(qz_logger, info) << text;
  // Built from the map, not from the message, so the slots of a dropped element do not reach the
  // index.
  HolderIndex holders = BuildHolders(servers);
  // Declared after the two local structures, so it is released before they are destroyed and the
  // old view is freed outside the lock. The loaded version is not compared with the current one
  // and may be lower.
  UniqueLock lock(mutex_);
  servers_.swap(servers);
  holders_.swap(holders);
  view_version_ = pb.view_version();
  return true;
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
