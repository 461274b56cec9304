// MasterDB: the master's synchronous, typed access layer to the coordinator (one Client's key-value
// object): single keys, prefix reads (one unpaged, one in pages of 15000), the slot serial numbers
// under "/tarn/qz/space/max_slot", and the space model's stored records (space configurations, slot
// views, the region-to-slot map, the per-space GC servers and GC-server region views). The key layout
// and the encodings are docs/coordinator-keys.md.
//
// Every call blocks until the coordinator has answered and reports failures as values: the
// coordinator's code and message, -1 with the text of an exception raised while waiting (a broken
// promise), 13203 for a stored record that does not parse (naming its key; the output is left
// untouched). A key that does not exist is no error. Stored data is never trusted: nothing here stops
// the process on what it reads.
//
// Slot serial numbers are handed out without overlap across processes: the new maximum is stored by a
// transaction that compares the text it was computed from, and a process that loses the compare reads
// the stored maximum again and retries.
//
// Thread safety: every operation may be called from any thread at once. Only ApplyForSlotSn holds a
// lock (max_slot_mutex_) across coordinator requests; it serialises the process's allocations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/coordinator/client.h"
#include "common/error.h"
#include "common/sharded_map.h"
#include "kv/tessaron/space/slot_view_data.h"
#include "kv/tessaron/space/space_config.h"
#include "kv/tessaron/space/space_types.h"

namespace slotmasterpb {
class RegionStatus;
}

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

// Which GC server handles which regions of one space.
struct GCServerRegions {
  std::string server;  // "ip:port"
  std::vector<int64_t> region_sns;
};

struct GCServersRegionsView {
  int64_t version = 0;
  std::vector<GCServerRegions> servers;
};

// What the region read makes of one key under "/tarn/qz/regions/": whether it skips the key (a region
// lease key), and the record of its value: region_sn, slot_sn and region_size as far as the value
// parses as a RegionStatus (0 for the rest). ParseRegionRecord answers false when the value does not
// parse; `scratch` is a message the caller reuses.
bool SkippedByRegionRead(std::string_view key);
bool ParseRegionRecord(const unsigned char* value, size_t size, slotmasterpb::RegionStatus* scratch,
                       RegionSlotInfo* record);

class RegionReadAhead;

class MasterDB {
 public:
  using KeyValues = std::vector<std::pair<std::string, std::string>>;

  // Per-space cached state; nothing creates one yet.
  struct SpaceCache {};

  // Pages of the paged prefix read.
  static constexpr int64_t kPageLimit = 15000;
  // Pages of the region-record read of a new leader. Kept above kPageLimit: etcd walks its whole index
  // from a page's first key to the range's end for every limited page, so a million records in pages
  // of 15000 cost 67 walks of half a million keys on average (17.6 s against 6.2 s for one unpaged
  // read); pages of this size keep each answer near 10 MB.
  static constexpr int64_t kRegionPageLimit = 100000;
  // The most entries the region read reserves from the count etcd gives with its first page.
  static constexpr int64_t kRegionReserveLimit = int64_t{1} << 24;
  // The region read is split into up to this many key ranges, read at once: etcd answers ranged reads
  // side by side on its cores, where one read of a million records is one core's work.
  static constexpr int kRegionReadRanges = 8;
  // Fewer records than this are read as one range: the split's counts would cost more than they save.
  static constexpr int64_t kRegionSplitMin = 2 * kRegionPageLimit;
  // Rounds of refining the split points, one key byte past the keys' common start each.
  static constexpr int kSplitLevels = 6;
  // Lost compares after which ApplyForSlotSn gives up.
  static constexpr int kSlotSnRetries = 10;

  // How long the region read waits for a standby's read-ahead to reach the coordinator's revision
  // before it reads the records itself.
  static constexpr std::chrono::milliseconds kReadAheadCatchUp{1000};

  explicit MasterDB(std::shared_ptr<common::coordinator::Client> client);
  ~MasterDB();
  MasterDB(const MasterDB&) = delete;
  MasterDB& operator=(const MasterDB&) = delete;

  // ---- single keys ----
  // The value of the key; a missing key leaves *value as it was. *found, when given, says whether the
  // key exists.
  common::Error Get(const std::string& key, std::string* value, bool* found = nullptr);
  // Put and Delete settle an answer of 11907 (the write may or may not have been applied) by reading
  // the key back: success when it holds what was written (is absent after a delete), else 11907 with
  // a message that names the key.
  common::Error Put(const std::string& key, const std::string& value);
  // Deletes that one key (also when it does not exist).
  common::Error Delete(const std::string& key);
  // Up to `times` puts, 100 ms apart, until one succeeds; the outcome is only logged.
  void PutRetry(const std::string& key, const std::string& value, int times);

  // ---- prefix reads ----
  // One request without a limit: the values, or the keys, of every key under the prefix.
  common::Error GetPrefix(const std::string& prefix, std::vector<std::string>* values);
  common::Error GetPrefixKeys(const std::string& prefix, std::vector<std::string>* keys);
  // Every pair under the prefix in key order, read in pages of kPageLimit. A failed page leaves the
  // pairs of the pages before it; a page that says more data follows but holds no pair, or no key above
  // the previous page's last, is an error (13207). With `max_pairs` > 0 the read stops once it holds
  // more than max_pairs pairs (it holds max_pairs + 1 then, and *more_than_max is set when given).
  common::Error GetPrefixKeyValues(const std::string& prefix, KeyValues* pairs, size_t max_pairs = 0,
                                   bool* more_than_max = nullptr);

  // ---- slot serial numbers ----
  // The stored number; 0 when it is negative, missing or not a decimal int (the last two logged).
  common::Error ReadMaxSlotSn(const std::string& key, int* number);
  common::Error WriteMaxSlotSn(const std::string& key, int number);
  // A fresh range [*begin_sn, *end_sn] of apply_num numbers after the highest handed out so far, never
  // containing indexserver_slot (when not 0; the range then starts after it). The outputs are written
  // only on success; an answer of unknown outcome (11907) is settled by reading the maximum back.
  // apply_num must be above 0 (asserted). 13203 for a range past 2^31 - 1 (nothing written); -1 naming
  // the key after kSlotSnRetries lost compares; a coordinator failure as it came.
  common::Error ApplyForSlotSn(int apply_num, int* begin_sn, int* end_sn, int indexserver_slot);

  // ---- space records ----
  // The space id must be above 0 and the name not empty, and the record must encode (all asserted):
  // callers refuse a console's nameless space before it gets here.
  common::Error WriteSpaceConfig(const SpaceConfig& config);
  // Every stored configuration in key order; 13203 naming the key for a record without a space id
  // above 0 or without a name.
  common::Error ReadSpaceConfigs(std::vector<SpaceConfig>* configs);
  // Stores version, servers (address, host name) and slots; states are not stored. The record must
  // encode (asserted).
  common::Error WriteSpaceSlotView(SpaceID space_id, const SlotViewData& view);
  // Every stored view by space id; servers come back undefined and every held slot as UNDEFINED in
  // slot_states. 13203 naming the key for a key whose tail is not a space id above 0.
  common::Error ReadSpaceSlotViews(std::map<uint32_t, SlotViewData>* views);
  // Every (key, value) under "/tarn/qz/space/gcs/", unparsed.
  common::Error ReadSpaceGcServers(KeyValues* pairs);
  // One entry per region record under "/tarn/qz/regions/" in key order, lease keys skipped; read as
  // up to kRegionReadRanges key ranges at once (SplitPrefix), each in pages of kRegionPageLimit. When
  // a read-ahead was started (a standby's), its copy is taken instead if it can give what the read
  // would (region_read_ahead.h: it writes "/tarn/qz/regions_read_mark" first; the records then come in
  // serial-number order, not key order, which only the restore of two records of one sn could tell, and then the copy
  // is not taken); the read-ahead ends either way.
  common::Error ReadRegionSlotMap(std::vector<RegionSlotInfo>* regions);
  // Starts keeping a copy of the region records for ReadRegionSlotMap (a standby, from its start until
  // it leads; `name` is the master's, written with the mark when it takes the copy); a second call does
  // nothing.
  void StartRegionReadAhead(const std::string& name);
  // Start keys of up to `parts` ranges that together hold every key under the prefix: range i is
  // [starts[i], starts[i + 1]), the last one ends where the prefix ends, starts[0] is the prefix. The
  // split points come from count-only reads (key bytes past the keys' common start), so the ranges
  // hold similar numbers of keys; keys written meanwhile only make them less even. One range when
  // the prefix holds fewer than min_total keys. *total is the prefix's count at the start.
  common::Error SplitPrefix(const std::string& prefix, int parts, int64_t min_total, std::vector<std::string>* starts,
                            int64_t* total);
  // How the region read splits (kRegionReadRanges, kRegionSplitMin unless set): for tests and
  // benchmarks that compare split and unsplit reads on small data. Call before any read.
  void SetRegionReadSplit(int ranges, int64_t min_total) {
    region_read_ranges_ = ranges;
    region_split_min_ = min_total;
  }
  // Every server text must be "ip:port" (asserted); nothing in the master writes this view.
  common::Error WriteGCServersRegionsView(uint32_t space_id, const GCServersRegionsView& view);
  void RemoveSpaceCache(const std::string& key);

 private:
  // Put of an encoded record: logged by size, not by its bytes.
  common::Error PutRecord(const std::string& key, const std::string& bytes);
  // The paged read of GetPrefixKeyValues in pages of page_limit, each page handed to on_page in key
  // order as it arrives (the next page is already asked for by then).
  common::Error ReadPrefixPages(const std::string& prefix, int64_t page_limit, size_t max_pairs,
                                bool* more_than_max,
                                const std::function<void(const common::coordinator::RangeResult&)>& on_page);
  // The same over the keys of [begin, end); `name` names the read in its log lines.
  common::Error ReadRangePages(const std::string& name, const std::string& begin, const std::string& end,
                               int64_t page_limit, size_t max_pairs, bool* more_than_max,
                               const std::function<void(const common::coordinator::RangeResult&)>& on_page);
  // One unpaged prefix read.
  common::Error ReadPrefixOnce(const std::string& prefix, KeyValues* pairs);
  // The stored maximum's text; *exists false when the key is absent.
  common::Error ReadMaxSlotText(std::string* text, bool* exists);

  // Constant after construction.
  const std::shared_ptr<common::coordinator::Client> client_;

  common::ShardedMap<std::string, std::shared_ptr<SpaceCache>> space_caches_;

  std::mutex read_ahead_mutex_;
  std::unique_ptr<RegionReadAhead> read_ahead_;  // protected by read_ahead_mutex_
  bool read_ahead_started_ = false;              // protected by read_ahead_mutex_
  std::string read_ahead_name_;                  // protected by read_ahead_mutex_

  int region_read_ranges_ = kRegionReadRanges;
  int64_t region_split_min_ = kRegionSplitMin;
  std::mutex max_slot_mutex_;
  // Protected by max_slot_mutex_: the highest number this process stored, and the exact text it
  // stored (the compare of the next allocation); 0 until the stored maximum was read.
  int max_slot_sn_ = 0;
  std::string max_slot_text_;
};

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
