// A standby's copy of the region records; see region_read_ahead.h.
#include "kv/tessaron/region_read_ahead.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "common/coordinator/op.h"
#include "common/sync_point.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/master_db.h"
#include "kv/tessaron/tessaron_common.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

// The view borrows the slice's bytes, so it may be used only while the event or page holding them
// is alive.
std::string_view View(const coord::Slice<unsigned char>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The watched range runs past the prefix up to the mark key. This test keeps keys outside the
// prefix out of the table, where they would upset the count that Take compares.
bool UnderRegions(std::string_view key) {
  const std::string_view prefix = keys::kRegions;
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

// The end of the watched range: the mark key itself is its last key.
std::string WatchEnd() { return std::string(keys::kRegionReadMark) + std::string(1, '\0'); }

}  // namespace

// ---- the table ----

RegionRecordTable::Value RegionRecordTable::Pack(const RegionSlotInfo& record, bool skipped) {
  Value value;
  value.sn = record.region_sn;
  value.slot = record.slot_sn;
  // A skipped key returns before its size is interned: its size_index holds the marker instead,
  // and sizes_ does not grow for a record that is not handed out.
  if (skipped) {
    value.size_index = kSkipped;
    return value;
  }
  // The index offered is the next free place in sizes_. When the size is already known, emplace
  // changes nothing and at->second is the earlier index. Sizes 64, 128, 64 get indexes 0, 1, 0 and
  // leave sizes_ as {64, 128}. The push must follow each successful emplace, or later indexes
  // would point at the wrong size.
  const auto [at, added] = size_indexes_.emplace(record.region_size, static_cast<uint32_t>(sizes_.size()));
  if (added) sizes_.push_back(record.region_size);
  value.size_index = at->second;
  return value;
}

// The value must hold a real index: kSkipped and kGone lie far outside sizes_, so Records tests
// for them before it calls this.
RegionSlotInfo RegionRecordTable::Unpack(const Value& value) const {
  return RegionSlotInfo{value.sn, value.slot, sizes_[value.size_index]};
}

// Binary search of sorted_ alone; added_ is not consulted. It needs sorted_ in hash order, so
// during a load it is of no use before SortLoaded. The pointer is good until sorted_ is next
// changed in shape, as by Fold.
RegionRecordTable::Entry* RegionRecordTable::Find(uint64_t hash) {
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), hash,
                             [](const Entry& entry, uint64_t h) { return entry.hash < h; });
  return at != sorted_.end() && at->hash == hash ? &*at : nullptr;
}

// A hash is held either in sorted_ or in added_, not in both: the map takes only hashes that Find
// misses. size() and the merge in Fold rely on this. Overwriting in place keeps sorted_ in order,
// since the hash stays the same.
void RegionRecordTable::Put(uint64_t hash, const RegionSlotInfo& record, bool skipped) {
  const Value value = Pack(record, skipped);
  if (Entry* entry = Find(hash)) {
    // A key written again after its deletion takes its old entry back, so that entry must stop
    // counting as gone or size() would be one too low.
    if (entry->value.size_index == kGone) --gone_;
    entry->value = value;
    return;
  }
  added_[hash] = value;
}

void RegionRecordTable::Erase(uint64_t hash) {
  // A hash found in the map has no entry in sorted_, so there is nothing more to mark.
  if (added_.erase(hash) != 0) return;
  Entry* entry = Find(hash);
  // An unknown hash or a second delete of one key changes nothing; counting it again would make
  // size() too small.
  if (entry == nullptr || entry->value.size_index == kGone) return;
  // Marking leaves the other entries where they are, while a real erase would shift the tail of
  // the vector on each delete. Fold removes the marked ones together.
  entry->value.size_index = kGone;
  ++gone_;
}

bool RegionRecordTable::WantsFold() const {
  constexpr size_t kMinFold = 4096;
  // Both map entries and deleted marks count towards a fold. With 1,000,000 sorted entries it is
  // wanted above 125,000 changes; with 8,000 an eighth is only 1,000, so the floor of 4,096
  // applies.
  return added_.size() + gone_ > std::max(kMinFold, sorted_.size() / 8);
}

void RegionRecordTable::Fold() {
  std::vector<Entry> added;
  added.reserve(added_.size());
  for (const auto& [hash, value] : added_) added.push_back(Entry{hash, value});
  // Swapping with an empty map gives the bucket array back as well, which clear() need not do.
  std::unordered_map<uint64_t, Value>().swap(added_);
  auto by_hash = [](const Entry& a, const Entry& b) { return a.hash < b.hash; };
  std::sort(added.begin(), added.end(), by_hash);
  // remove_if keeps the remaining entries in their order, so sorted_ is still fit for the merge
  // below.
  sorted_.erase(std::remove_if(sorted_.begin(), sorted_.end(),
                               [](const Entry& entry) { return entry.value.size_index == kGone; }),
                sorted_.end());
  gone_ = 0;
  std::vector<Entry> merged;
  merged.reserve(sorted_.size() + added.size());
  // Both inputs are in hash order and share no hash, so the result is sorted without duplicates
  // and Find works on it at once. Until the old vector is released, both copies take up memory.
  std::merge(sorted_.begin(), sorted_.end(), added.begin(), added.end(), std::back_inserter(merged), by_hash);
  sorted_.swap(merged);
}

std::vector<RegionSlotInfo> RegionRecordTable::Records() const {
  std::vector<RegionSlotInfo> records;
  records.reserve(size());
  for (const Entry& entry : sorted_) {
    // kSkipped and kGone are the two highest values of the index, so one comparison leaves out
    // both.
    if (entry.value.size_index < kSkipped) records.push_back(Unpack(entry.value));
  }
  for (const auto& [hash, value] : added_) {
    if (value.size_index < kSkipped) records.push_back(Unpack(value));
  }
  return records;
}

// Duplicates are not looked for here, and sorted_ is out of order until SortLoaded has run; Put,
// Erase and Fold must wait until then.
void RegionRecordTable::LoadAppend(uint64_t hash, const RegionSlotInfo& record, bool skipped) {
  sorted_.push_back(Entry{hash, Pack(record, skipped)});
}

void RegionRecordTable::SortLoaded() {
  std::sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  // Two keys of one hash are held as one: the later changes of either could not be told apart. The
  // copy then holds fewer keys than the prefix, which Take's count sees.
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                            [](const Entry& a, const Entry& b) { return a.hash == b.hash; }),
                sorted_.end());
}

// ---- the copy ----

struct RegionReadAhead::Shared {
  explicit Shared(KeyHasher key_hash) : hasher(key_hash) {}
  const KeyHasher hasher;
  std::mutex mu;
  // The copy's thread waits on cv for a stop, a restart or a fold; Take on applied_cv for the copy to
  // catch up. A delivery wakes neither unless one of them waits for it: at rest a standby's copy costs
  // the watch's own wake-ups only.
  std::condition_variable cv;
  std::condition_variable applied_cv;
  // Protected by mu.
  bool stopped = false;
  bool awaited = false;  // Take waits on applied_cv
  bool live = false;     // loaded, and every change after `applied` reaches the table through the watch
  bool restart = false;  // the watch failed or lost its history: the copy starts over
  int64_t applied = 0;   // the table holds the prefix as it was at this revision
  RegionRecordTable table;
  slotmasterpb::RegionStatus scratch;  // the parse's message, reused

  // One delivery of the watch (on the watcher's completion thread).
  void Apply(const coord::WatchResult& result) {
    // Reached before mu is taken, so a test that holds a delivery here does not block the other
    // users of the state.
    TARN_SYNC_POINT("RegionReadAhead::Apply");
    std::lock_guard<std::mutex> lock(mu);
    // While live is false the table may be empty or about to be replaced, so a late delivery is
    // dropped whole.
    if (stopped || !live) return;
    // Events of the mark key only move `applied` on.
    if (result.reset || result.canceled || !result.error.Ok()) {
      TARN_LOG(qz_logger, warning) << "region read-ahead: the watch "
                                   << (result.reset ? "lost its history" : "ended") << " (" << result.error
                                   << "), the copy starts over";
      // Live goes false at once, under mu, so that Take cannot use a copy with a gap in its
      // changes. The two notifications then wake Run to start over and a waiting Take to give up.
      live = false;
      restart = true;
      cv.notify_all();
      applied_cv.notify_all();
      return;
    }
    for (const coord::WatchEvent& event : result.events) {
      const std::string_view key = View(event.kv.key);
      if (UnderRegions(key)) {
        if (event.type == coord::WatchEvent::kPut) {
          RegionSlotInfo record;
          ParseRegionRecord(event.kv.value.data(), event.kv.value.size(), &scratch, &record);
          table.Put(hasher(key), record, SkippedByRegionRead(key));
        } else if (event.type == coord::WatchEvent::kDelete) {
          table.Erase(hasher(key));
        }
      }
      // etcd gives a delete event the revision of the deletion, so deletes move this on too. The
      // table and applied change under one hold of mu: whoever takes the lock sees whole
      // deliveries only.
      applied = std::max(applied, event.kv.mod_revision);
    }
    if (awaited) applied_cv.notify_all();
    // The fold is left to the copy's thread, so the watcher's completion thread does not do the
    // sorting and merging itself.
    if (table.WantsFold()) cv.notify_all();
  }
};

// std::hash may differ between library builds, which does no harm here: the hashes are compared
// only within this process and are not stored.
uint64_t RegionReadAhead::DefaultKeyHash(std::string_view key) { return std::hash<std::string_view>()(key); }

// Load hashes with hasher_ and Apply with Shared's own copy. Both must be the same function, or a
// change to a loaded key would be entered as a second key.
RegionReadAhead::RegionReadAhead(std::shared_ptr<coord::Client> client, KeyHasher hasher)
    : client_(std::move(client)), hasher_(hasher), shared_(std::make_shared<Shared>(hasher)) {}

// The thread uses this object through a captured this, so it has to be joined before the members
// go away.
RegionReadAhead::~RegionReadAhead() { Stop(); }

void RegionReadAhead::Start() {
  // A second Start while the thread is held does nothing. Without a client no thread runs, Live
  // stays false and Take gives up before it touches the client. Since stopped is not cleared
  // again, a Start after Stop gives a thread that ends without loading.
  if (thread_.joinable() || !client_ || client_->kv() == nullptr || client_->watcher() == nullptr) return;
  thread_ = std::thread([this] { Run(); });
}

bool RegionReadAhead::Live() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->live;
}

// Each round loads the prefix, follows it through the watch until a stop or a loss, clears
// everything and pauses. Folding is done here too, between waits.
void RegionReadAhead::Run() {
  int64_t watch_id = -1;
  auto close_watch = [&] {
    if (watch_id >= 0) client_->watcher()->Close(watch_id);
    watch_id = -1;
  };
  for (;;) {
    bool started = Load();
    if (started) {
      int64_t after = 0;
      {
        std::lock_guard<std::mutex> lock(shared_->mu);
        after = shared_->applied;
        // Set before the watch exists, because its first delivery may arrive before StartWatch
        // returns and Apply would drop it, leaving a hole in the copy. A stop that came after the
        // load is respected.
        shared_->live = !shared_->stopped;
      }
      watch_id = StartWatch(after);
      started = watch_id >= 0;
      if (started) TARN_LOG(qz_logger, info) << "region read-ahead: following the changes after revision " << after;
    }
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!started) shared_->live = false;
    while (started && !shared_->stopped && !shared_->restart) {
      shared_->cv.wait(lock, [&] { return shared_->stopped || shared_->restart || shared_->table.WantsFold(); });
      // Run with mu held, so deliveries and Take wait for it. Afterwards the map and gone_ are
      // both empty, WantsFold is false and the loop goes back to sleep.
      if (shared_->table.WantsFold() && !shared_->stopped && !shared_->restart) shared_->table.Fold();
    }
    const bool stopped = shared_->stopped;
    // Live must be false before the table is emptied and the lock released; otherwise a delivery
    // could write into an empty table that passes for a loaded one.
    shared_->live = false;
    shared_->restart = false;
    shared_->table = RegionRecordTable();
    // The watch is closed without mu, because a delivery still in progress needs that lock to
    // finish.
    lock.unlock();
    close_watch();
    if (stopped) return;
    lock.lock();
    // The wait ends early on a stop, so Stop does not have to sit out the pause.
    shared_->cv.wait_for(lock, kRetryPause, [&] { return shared_->stopped; });
    if (shared_->stopped) return;
  }
}

// Pages are gathered in a local table without holding mu, and the result is installed in one step.
// A failure or a stop therefore leaves no partial copy behind.
bool RegionReadAhead::Load() {
  const std::string prefix = keys::kRegions;
  const coord::Slice<unsigned char> end = coord::GetPrefixEnd(ToBytes(prefix));
  RegionRecordTable table;
  slotmasterpb::RegionStatus scratch;
  int64_t revision = 0;
  std::string from = prefix;
  size_t pages = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      // Looked at before each page, so a stop during a long load waits for at most the request in
      // progress.
      if (shared_->stopped) return false;
    }
    coord::RangeResult page;
    try {
      // Every page at the first page's revision: the copy is the prefix at one revision.
      page = (revision > 0 ? client_->kv()->Get(ToBytes(from), {coord::OpOption::WithRange(end),
                                                                 coord::OpOption::WithLimit(kPageLimit),
                                                                 coord::OpOption::WithRev(revision)})
                           : client_->kv()->Get(ToBytes(from), {coord::OpOption::WithRange(end),
                                                                 coord::OpOption::WithLimit(kPageLimit)}))
                 .Get();
    } catch (const std::exception& e) {
      // A thrown failure is turned into an error result, so both kinds take the one path below.
      page.error = coord::Error(-1, e.what());
    }
    if (!page.error.Ok()) {
      TARN_LOG(qz_logger, warning) << "region read-ahead: reading the records failed (" << page.error
                                   << "), tried again in " << kRetryPause.count() << " s";
      return false;
    }
    if (revision == 0) {
      revision = page.revision;
      // The first page's count covers the whole range, not just that page. It is clamped because
      // it decides an allocation: a negative count reserves nothing, and above the limit the
      // vector grows as it fills.
      table.Reserve(static_cast<size_t>(std::clamp<int64_t>(page.count, 0, MasterDB::kRegionReserveLimit)));
    }
    ++pages;
    for (const coord::KeyValue& kv : page.kvs) {
      const std::string_view key = View(kv.key);
      RegionSlotInfo record;
      ParseRegionRecord(kv.value.data(), kv.value.size(), &scratch, &record);
      table.LoadAppend(hasher_(key), record, SkippedByRegionRead(key));
    }
    // An empty page ends the loop even if more is set, since it has no last key to continue from.
    if (!page.more || page.kvs.empty()) break;
    // The last key with a zero byte added is the smallest key after it. If a page ends at
    // "/tarn/qz/regions/7", the next starts behind that key but still before
    // "/tarn/qz/regions/70", so no key is repeated or missed.
    from = page.kvs.back().key.string() + std::string(1, '\0');
  }
  table.SortLoaded();
  // Taken now because the table is moved from before the log line is written.
  const size_t held = table.size();
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->stopped) return false;
    shared_->table = std::move(table);
    // Assigned rather than raised with max: after a restart against a new etcd the revision can be
    // lower than the one the old copy had reached.
    shared_->applied = revision;
  }
  TARN_LOG(qz_logger, info) << "region read-ahead: " << held << " keys under " << prefix << " at revision "
                            << revision << " in " << pages << " pages, "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count()
                            << " ms";
  return true;
}

int64_t RegionReadAhead::StartWatch(int64_t after) {
  // The callback holds neither this nor a strong reference. One that runs after the object is gone
  // finds nothing to lock; one already running keeps Shared alive until Apply returns.
  std::weak_ptr<Shared> weak = shared_;
  auto deliver = [weak](coord::WatchResult result) {
    if (std::shared_ptr<Shared> shared = weak.lock()) shared->Apply(result);
  };
  int64_t id = -1;
  try {
    const std::string end = WatchEnd();
    // The start revision is inclusive. A load at revision 100 already has every change up to 100,
    // so the watch begins at 101 and the two meet without a gap or an overlap.
    id = client_->watcher()->Watch(ToBytes(keys::kRegions), deliver,
                                   {coord::OpOption::WithRange(ToBytes(end)), coord::OpOption::WithRev(after + 1)});
  } catch (const std::exception& e) {
    TARN_LOG(qz_logger, warning) << "region read-ahead: watch not created: " << e.what();
    return -1;
  }
  if (id < 0) TARN_LOG(qz_logger, warning) << "region read-ahead: watch not created";
  return id;
}

std::optional<std::vector<RegionSlotInfo>> RegionReadAhead::Take(const std::string& mark_value,
                                                                  std::chrono::milliseconds catch_up) {
  const auto start = std::chrono::steady_clock::now();
  auto give_up = [this](const std::string& why) -> std::optional<std::vector<RegionSlotInfo>> {
    // Stop can be called repeatedly, so giving up is also possible after Take's own Stop below. It
    // locks mu, which must not be held by the caller.
    Stop();
    TARN_LOG(qz_logger, info) << "region read-ahead not used: " << why;
    return std::nullopt;
  };
  // Checked before the write, so a master whose copy is not ready adds no mark.
  if (!Live()) return give_up("its copy is not loaded");
  // The mark: once the copy has its event, it has every change of the records before it. Kept: the one
  // write the read-ahead adds, once per change of leader, for the same records the region read gives.
  coord::PutResult now;
  try {
    now = client_->kv()->Put(ToBytes(keys::kRegionReadMark), ToBytes(mark_value), {}).Get();
  } catch (const std::exception& e) {
    now.error = coord::Error(-1, e.what());
  }
  if (!now.error.Ok()) return give_up("writing " + std::string(keys::kRegionReadMark) + " failed: " + now.error.Message());
  std::vector<RegionSlotInfo> records;
  size_t held = 0;
  int64_t at = 0;
  TARN_SYNC_POINT("RegionReadAhead::Take:Waits");
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    // Set under mu before the wait, so any later delivery knows to notify. If the mark's event was
    // applied already, the predicate is true at once. With the mark at revision 105, a copy at 103
    // waits and one at 105 or beyond goes on.
    shared_->awaited = true;
    shared_->applied_cv.wait_for(
        lock, catch_up, [&] { return shared_->stopped || !shared_->live || shared_->applied >= now.revision; });
    shared_->awaited = false;
    // The state is tested again because the wait also ends on a timeout, a stop or a lost watch.
    // Stop clears live too, so these two conditions cover every case.
    if (!shared_->live || shared_->applied < now.revision) {
      const std::string why = "the copy is at revision " + std::to_string(shared_->applied) + ", the mark at " +
                              std::to_string(now.revision) + (shared_->live ? "" : " (copy lost)");
      // give_up calls Stop, which locks mu again; std::mutex is not recursive, so keeping it here
      // would deadlock.
      lock.unlock();
      return give_up(why);
    }
    // Records, key count and revision are read under one hold of the lock and so describe the same
    // state. The revision may be past the mark's if further changes came in.
    records = shared_->table.Records();
    held = shared_->table.size();
    at = shared_->applied;
  }
  // The records are copied out, so the thread, the watch and the table can go before the count is
  // requested.
  Stop();
  coord::RangeResult counted;
  try {
    // Counted at the copy's own revision, not the latest: keys added or deleted since would make a
    // correct copy look wrong.
    counted = client_->kv()
                  ->Get(ToBytes(keys::kRegions), {coord::OpOption::WithPrefix(), coord::OpOption::WithCountOnly(),
                                                  coord::OpOption::WithRev(at)})
                  .Get();
  } catch (const std::exception& e) {
    counted.error = coord::Error(-1, e.what());
  }
  if (!counted.error.Ok()) return give_up("counting the prefix failed: " + counted.error.Message());
  // If two of 100 keys share a hash, the copy holds 99 against a count of 100 and is refused.
  if (counted.count != static_cast<int64_t>(held)) {
    return give_up("it holds " + std::to_string(held) + " keys, the prefix " + std::to_string(counted.count) +
                   " at revision " + std::to_string(at));
  }
  // In serial-number order: the map's build then inserts into neighbouring places (the hash order cost
  // it about twice the time at 10^6 records), and two records of one sn sit side by side.
  auto by_sn = [](const RegionSlotInfo& a, const RegionSlotInfo& b) { return a.region_sn < b.region_sn; };
  std::sort(records.begin(), records.end(), by_sn);
  if (std::adjacent_find(records.begin(), records.end(), [](const RegionSlotInfo& a, const RegionSlotInfo& b) {
        return a.region_sn == b.region_sn;
      }) != records.end()) {
    return give_up("two records name one region_sn, whose restore depends on the keys' order");
  }
  TARN_LOG(qz_logger, info) << "region records from the read-ahead: " << records.size() << " records ("
                            << held << " keys) at revision " << at << ", the mark at " << now.revision
                            << ", "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count()
                            << " ms";
  // An empty vector is a real answer, given when the prefix has no records to restore; only
  // nullopt sends the caller to read for itself.
  return records;
}

void RegionReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // Both flags change under mu, so waiters cannot miss the notifications, and a delivery that
    // gets the lock afterwards is dropped.
    shared_->stopped = true;
    shared_->live = false;
    shared_->cv.notify_all();
    shared_->applied_cv.notify_all();
  }
  // Joined with mu released, because Run needs the lock to see the stop and leave. On a repeated
  // call there is no thread left to join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Nothing refills the table from here on: the thread has ended and Apply ignores deliveries once
  // stopped is set.
  shared_->table = RegionRecordTable();
}

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
