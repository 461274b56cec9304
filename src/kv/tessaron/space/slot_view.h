// SlotView: one space's slot view in memory: which slot servers belong to the space, the state of
// each, and the slots each serves, under a view version that moves with every change. It holds no
// persistent state and never calls the coordinator: callers persist the changed view as SlotViewData
// through MasterDB and apply the same change here.
//
// Version rule: AddView (when the view is not at 0), ModifyView and RemoveSlotserverInView with a
// positive version accept only the current version or the next one, and take it; a version <= 0
// keeps the current one. Anything else is a programming error and stops the process: the space
// manager runs every change of a space on that space's queue and passes the current version + 1.
//
// Servers are kept in address order (numeric ip, then port); every list the view returns follows it.
// A slot may be held by two servers (the view does not prevent it; callers avoid it); queries by slot
// return the first holder in address order. Queries by slot read an index from slot to its holders
// that every change keeps: each keep-alive asks for every slot its server reports, so a search over
// all servers per slot made the leader's cost at rest grow with servers times slots.
//
// Thread safety: every operation may be called from any thread. Reads take the lock shared, changes
// exclusive; MoveSlot and RecoverServer look up with upgradable ownership (readers go on) and upgrade
// for the change. Load builds the new map without the lock and swaps it in.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_types.h"
#include "slotmasterrpc.pb.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

class SlotView {
 public:
  SlotView() = default;
  SlotView(const SlotView&) = delete;
  SlotView& operator=(const SlotView&) = delete;

  // The owning space, used in log texts only; set by the owner before the first change.
  void set_space_id(SpaceID space_id) { space_id_ = space_id; }
  SpaceID space_id() const { return space_id_; }

  // ---- reads ----
  int64_t GetViewVersion() const;
  // Version <= 0 or no server.
  bool IsEmpty() const;
  // Sum of every server's slot count (a slot held twice counts twice).
  uint32_t CountSlot() const;
  uint32_t CountServerSlot(const ServerAddress& addr) const;
  // The first holder of `slot` in address order; false (nothing written) when no server holds it.
  bool QuerySlot(int slot, ServerAddress* addr, int64_t* version) const;
  // A copy of the first holder's status; an empty status when none holds it. *version (optional) is
  // written either way.
  ServerStatus GetSlotServer(int slot, int64_t* version) const;
  // Appends every server's slots (address order, each ascending) without clearing `slots`.
  void ListAllSlots(std::vector<int>* slots, int64_t* version) const;
  // Replaces `slots` with the server's slots; false (warning, `slots` untouched) when it is absent.
  bool ListServerSlots(const ServerAddress& addr, std::vector<int>* slots, int64_t* version) const;
  // Appends one entry per server without clearing `out`.
  void ListSlotServersSlots(std::vector<SlotServerSlots>* out, int64_t* version) const;
  std::vector<ServerStatus> ListServer(int64_t* version) const;
  // A copy of one server's status; false (nothing written but *version) when it is absent.
  bool GetServer(const ServerAddress& addr, ServerStatus* server, int64_t* version) const;
  // The whole view by value; slot_states stays empty.
  SlotViewData GetViewData() const;
  // The stored form; false (message cleared) for an empty view.
  bool Dump(slotmasterpb::SlotSlotServerViewPb* pb) const;

  // ---- changes ----
  void ResetViewVersion();
  // Inserts unknown servers whole; a known server takes the entry's state when it is not undefined and
  // gains its slots (its host name stays).
  void AddView(const SlotViewData& data);
  // Applies each entry to its server; an unknown server is skipped with a warning.
  void ModifyView(const ModifiableSlotViewData& mod);
  void RemoveSlotserverInView(const ServerAddress& addr, int64_t view_version);
  // Moves `slot` from one server to another and raises the version whenever both exist (no check that
  // `from` held it). False, with a warning and nothing changed, when either is absent.
  bool MoveSlot(int slot, const ServerAddress& from, const ServerAddress& to);
  // A faulty server without slots becomes normal (the version stays); a server in another state is
  // left alone (true); an absent one gives false. A faulty server still holding slots is a
  // programming error.
  bool RecoverServer(const ServerAddress& addr);
  // Replaces the whole view with a stored one; false (error log, view unchanged) for a stored version
  // below 1. The first element of an address listed twice wins; ports keep their low 16 bits; every
  // loaded server is undefined.
  bool Load(const slotmasterpb::SlotSlotServerViewPb& pb);

 private:
  using ServerMap = std::map<ServerAddress, ServerSlots>;
  // Slot -> the servers holding it, ascending (mostly one).
  using HolderIndex = std::unordered_map<int, std::vector<ServerAddress>>;

  static void AddHolder(HolderIndex* index, int slot, const ServerAddress& addr);
  static void RemoveHolder(HolderIndex* index, int slot, const ServerAddress& addr);
  static HolderIndex BuildHolders(const ServerMap& servers);

  // Applies the version rule for a change carrying `version`; caller holds mutex_ exclusively.
  void ApplyVersionLocked(int64_t version, bool accept_any_from_zero);
  const ServerSlots* FindHolderLocked(int slot) const;

  SpaceID space_id_ = 0;  // set once by the owner before the view is shared

  mutable boost::shared_mutex mutex_;
  // Protected by mutex_.
  int64_t view_version_ = 0;
  ServerMap servers_;
  HolderIndex holders_;  // always the inverse of servers_' slot sets
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
