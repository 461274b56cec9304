// Start-up reads of the seeded cluster state and the index-server slot view; see cluster_bootstrap.h.
#include "kv/tessaron/cluster_bootstrap.h"

#include <exception>
#include <memory>
#include <optional>
#include <sstream>

#include "common/sysutils.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/space/server_address.h"
#include "kv/tessaron/tessaron_common.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// Stored texts go into log lines cut to this length.
constexpr size_t kLoggedValueBytes = 64;

// Cuts by bytes: a value of exactly 64 is shown whole, while one of 65 comes out as its first 64
// bytes plus "...".
std::string Shown(const std::string& value) {
  return value.size() <= kLoggedValueBytes ? value : value.substr(0, kLoggedValueBytes) + "...";
}

// Each number is followed by a separator, so {7, 9} gives "7, 9, " and an empty list gives an
// empty text.
std::string SlotsText(const std::vector<int>& slots) {
  std::ostringstream text;
  for (int slot : slots) text << slot << ", ";
  return text.str();
}

// The stored form of the view.
std::string EncodeView(const IndexServerView& view) {
  slotmasterpb::SlotSlotServerViewPb pb;
  pb.set_view_version(view.version);
  for (const SlotServerSlots& server : view.servers) {
    slotmasterpb::SlotServerSlotsPb* entry = pb.add_slotservers_slots();
    // An address from which no port can be read is stored with port 0.
    entry->mutable_host()->set_port(
        static_cast<int32_t>(get_port_uint32_from_ip_port(server.address).value_or(0)));
    entry->mutable_host()->set_addr(get_ipv4_uint32_from_ip_port(server.address));
    for (int slot : server.slots) entry->add_slot_sn(slot);
    TARN_LOG(qz_logger, info) << "indexserver:" << server.address << " manage these " << server.slots.size()
                              << " slots:" << SlotsText(server.slots);
  }
  // The view's own slot field is not stored; RecoverView derives it again from the listed slots.
  return pb.SerializeAsString();
}

// Reads a stored view into *view. A value that does not parse is taken as far as it parsed: every
// master reads this view at start-up, so refusing it would leave the cluster without a master.
void RecoverView(const std::string& value, IndexServerView* view) {
  slotmasterpb::SlotSlotServerViewPb pb;
  (void)pb.ParseFromString(value);
  // Built aside and moved into *view at the end, so whatever the caller's view held is replaced,
  // not added to.
  IndexServerView recovered;
  // A value that yields no version gives 0 here, which overrides the struct's initial 1.
  recovered.version = pb.view_version();
  for (const slotmasterpb::SlotServerSlotsPb& entry : pb.slotservers_slots()) {
    SlotServerSlots server;
    server.address = common::InAddrToStr(entry.host().addr()) + ":" + std::to_string(entry.host().port());
    for (int32_t slot : entry.slot_sn()) {
      server.slots.push_back(slot);
      // Overwritten by each listed slot, so the last one stays. Entries with {7, 9} and then {}
      // give 9, because a server without slots leaves it alone.
      recovered.slot = slot;
    }
    TARN_LOG(qz_logger, info) << "Recover slot - indexserver view, version:" << recovered.version
                              << ", index server:" << server.address << " manage these "
                              << server.slots.size() << " slots:" << SlotsText(server.slots);
    recovered.servers.push_back(std::move(server));
  }
  *view = std::move(recovered);
}

}  // namespace

// *slot_count is written only on success; on -1 the caller's value stays as it was.
int ReadSlotCount(coord::KV* kv, const std::string& coordinator_addr, int32_t* slot_count) {
  try {
    // The outer Get() waits for the answer and can throw when the request breaks, which is why the
    // whole body sits in the try block.
    const coord::RangeResult result = kv->Get(ToBytes(keys::kAllSlotNum), {}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get slot -> slotserver view from coordinator:" << coordinator_addr
                                 << " failed, Error: code=" << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return -1;
    }
    // An absent key is a successful answer without pairs, so it needs its own check besides the
    // error above, and front() below relies on it.
    if (result.kvs.empty()) {
      TARN_LOG(qz_logger, error) << "Please init slot num para before starting Tessaron!";
      return -1;
    }
    const std::string text = result.kvs.front().value.string();
    // A leading number is enough: "256abc" gives 256. "abc" and "99999999999", which does not fit
    // an int, give no value.
    const std::optional<int> count = StoiValue(text);
    if (!count) {
      TARN_LOG(qz_logger, error) << "Get slot num from coordinator" << coordinator_addr
                                 << " exception: the value of " << keys::kAllSlotNum
                                 << " is not a number: " << Shown(text);
      return -1;
    }
    *slot_count = *count;
    TARN_LOG(qz_logger, info) << "Get slot num is:" << *count << ", from etcd " << coordinator_addr;
    return 0;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get slot num from coordinator" << coordinator_addr
                               << " exception: " << e.what();
    return -1;
  }
}

int ReadInitSlotServers(coord::KV* kv, const std::string& coordinator_addr, std::vector<std::string>* ips) {
  try {
    const coord::RangeResult result =
        kv->Get(ToBytes(keys::kInitSlotServers), {coord::OpOption::WithPrefix()}).Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get Init slotservers list from coordinator" << coordinator_addr
                                 << " failed, Error: code=" << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return -1;
    }
    // Every returned key starts with this prefix, so substr() below stays in range. A key equal to
    // the bare prefix gives an empty IP, which still counts as a server.
    const size_t prefix = std::string(keys::kInitSlotServers).size();
    std::string listed;
    std::vector<std::string> found;
    for (const coord::KeyValue& pair : result.kvs) {
      const std::string ip = pair.key.string().substr(prefix);
      listed += ip + ",";
      found.push_back(ip);
    }
    if (found.empty()) {
      TARN_LOG(qz_logger, error) << "Please init slotservers list para before starting Tessaron!";
      return -1;
    }
    TARN_LOG(qz_logger, info) << "Get " << found.size() << " init slotservers, is:" << listed
                              << ", from coordinator " << coordinator_addr;
    // Appended only once the whole list is known, so a failed read leaves *ips untouched and
    // entries already there are kept.
    ips->insert(ips->end(), found.begin(), found.end());
    return 0;
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, error) << "Get Init slotservers list exception from coordinator" << coordinator_addr
                               << ", Error: code=exception:" << e.what();
    return -1;
  }
}

std::vector<std::string> IndexServersOf(const std::vector<std::string>& ips) {
  std::vector<std::string> servers;
  for (const std::string& ip : ips) {
    ServerAddress addr(ip + ":" + std::to_string(kIndexServerPort));
    servers.push_back(addr.as_str());
    TARN_LOG(qz_logger, info) << "Current cluster has index server:" << servers.back();
  }
  return servers;
}

// Runs in a fixed order: read the stored view, allocate a slot if there is none, then try to
// create the view. *view is filled only on the paths that return 0.
int LoadOrCreateIndexServerView(coord::KV* kv, MasterDB* db, const std::vector<std::string>& index_servers,
                                IndexServerView* view) {
  try {
    const coord::RangeResult stored = kv->Get(ToBytes(keys::kIndexServerView), {}).Get();
    if (!stored.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Get slot -> indexserver view failed, Error: code=" << stored.error.Code()
                                 << ", msg=" << stored.error.Message();
      return -1;
    }
    // A stored view wins over `index_servers`, which is then ignored, and no slot is allocated.
    if (!stored.kvs.empty()) {
      RecoverView(stored.kvs.front().value.string(), view);
      return 0;
    }

    // Start-up, before the campaign: the write fence lets these writes pass; each only creates what no
    // master has created yet (the view by a create-if-absent transaction).
    TARN_LOG(qz_logger, info)
        << "slot -> indexservers view not exists, need init alloc slots to indexservers!";
    int begin = 0;
    int end = 0;
    // Has to come before the transaction, because the view to be stored names the slot. With a
    // count of 1, `begin` is the slot itself; a fresh cluster gets 1.
    const common::Error allocated = db->ApplyForSlotSn(1, &begin, &end, 0);
    // The allocator's code is handed on unchanged, so a caller can see values other than -1, such
    // as -14.
    if (!allocated.Ok()) return allocated.Code();
    TARN_LOG(qz_logger, info) << "Indexservers use slot:" << begin;
    IndexServerView created;
    created.slot = begin;
    if (!index_servers.empty()) created.servers.push_back(SlotServerSlots{index_servers.front(), {begin}});
    const std::string bytes = EncodeView(created);

    std::unique_ptr<coord::Txn> txn = kv->BeginTxn();
    if (!txn) {
      TARN_LOG(qz_logger, error)
          << "Put slot -> indexserver view failed: the coordinator has no transactions";
      return -1;
    }
    // Version 0 means that the key does not exist. The check and the put are one atomic step, so
    // of several masters starting together only one stores its view.
    txn->If(coord::Compare(coord::Cmp::Version(keys::kIndexServerView), "=", 0))
        .Then(coord::Op::OpPut(keys::kIndexServerView, ToBytes(bytes)));
    // Runs when the key already exists and returns the winner's view within the same transaction,
    // so no second read is needed.
    txn->FillElseOps({coord::Op::OpGet(keys::kIndexServerView)});
    const coord::TxnResult result = txn->Commit().Get();
    if (!result.error.Ok()) {
      TARN_LOG(qz_logger, error) << "Put slot -> indexserver view failed, Error: code=" << result.error.Code()
                                 << ", msg=" << result.error.Message();
      return -1;
    }
    // False here is not a failed request, which was handled above, but a comparison that did not
    // hold.
    if (result.succeeded) {
      *view = std::move(created);
      return 0;
    }
    // Another master created the view between the read and the transaction: its view holds.
    if (result.responses.size() != 1 || !result.responses.front().HasRangeResult() ||
        result.responses.front().GetRangeResult().kvs.empty()) {
      // The else branch holds a single get, so exactly one range answer with a pair is expected;
      // the front() calls below depend on that.
      TARN_LOG(qz_logger, error)
          << "Put slot -> indexserver view failed: the view exists, but reading it back "
             "gave an answer of an unexpected shape";
      return -1;
    }
    TARN_LOG(qz_logger, info) << "slot -> indexservers view was created by another master, using it";
    // The winner's slot replaces the one allocated here: a master that got 1 but lost to a view
    // listing 5 ends with slot 5.
    RecoverView(result.responses.front().GetRangeResult().kvs.front().value.string(), view);
    return 0;
  } catch (const std::exception& e) {
    // An exception while waiting for the commit leaves open whether the view was stored; if it
    // was, the next start reads it back.
    TARN_LOG(qz_logger, error) << "Get/Put slot -> indexserver view exception:" << e.what();
    return -1;
  }
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
