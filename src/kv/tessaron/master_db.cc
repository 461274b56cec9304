// The master's persistence layer over the coordinator; see master_db.h.
#include "kv/tessaron/master_db.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <tuple>

#include "common/assertion.h"
#include "common/log/bytes_for_log.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/peer_request.h"
#include "kv/tessaron/region_read_ahead.h"
#include "kv/tessaron/tessaron_common.h"
#include "kv/tessaron/write_outcome.h"
#include "rpc/string_util.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {

namespace coord = common::coordinator;

namespace {

common::Error FromCoordinator(const coord::Error& error) {
  return common::Error(error.Code(), error.Message().c_str());
}

// Waits for a coordinator answer: its own error, or -1 with the text of an exception raised while
// waiting (a broken promise, an invalid future).
template <typename Result>
common::Error Await(const coord::future::Future<Result>& future, Result* result) {
  try {
    *result = future.Get();
  } catch (const std::exception& e) {
    return common::Error(-1, e.what());
  }
  return FromCoordinator(result->error);
}

common::Error BadRecord(const std::string& what, const std::string& key) {
  const std::string text = what + ": " + key;
  TARN_LOG(qz_logger, error) << text;
  return common::Error(error::kQzInvalidParameters, text.c_str());
}

// The stored maximum: a whole decimal int; negative counts as 0, anything else as 0 with a warning.
int SlotSnFromText(const std::string& text) {
  int number = 0;
  if (!rpc::StringToInt(text, &number)) {
    TARN_LOG(qz_logger, warning) << "failed to convert value: '" << text << "' to slot sn.";
    return 0;
  }
  return number < 0 ? 0 : number;
}

std::string SpaceKey(const char* prefix, uint32_t space_id) { return prefix + std::to_string(space_id); }

}  // namespace

bool SkippedByRegionRead(std::string_view key) {
  // Only a key that names a lease can be one; the rest need no copy of the key.
  return key.find("lease") != std::string_view::npos && IsRegionLeaseKey(std::string(key));
}

bool ParseRegionRecord(const unsigned char* value, size_t size, slotmasterpb::RegionStatus* scratch,
                       RegionSlotInfo* record) {
  const bool parsed = scratch->ParseFromArray(value, static_cast<int>(size));
  *record = RegionSlotInfo{scratch->region_sn(), scratch->slot_sn(), scratch->region_size()};
  return parsed;
}

MasterDB::MasterDB(std::shared_ptr<coord::Client> client) : client_(std::move(client)) {}

MasterDB::~MasterDB() = default;

void MasterDB::StartRegionReadAhead(const std::string& name) {
  std::lock_guard<std::mutex> lock(read_ahead_mutex_);
  if (read_ahead_started_) return;
  read_ahead_started_ = true;
  read_ahead_name_ = name;
  read_ahead_ = std::make_unique<RegionReadAhead>(client_);
  read_ahead_->Start();
}

// ---- single keys ----

common::Error MasterDB::Get(const std::string& key, std::string* value, bool* found) {
  coord::RangeResult result;
  common::Error err = Await(client_->kv()->Get(ToBytes(key), {}), &result);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << "read key: " << common::BytesForLog(key) << " err:" << err;
    return err;
  }
  if (found != nullptr) *found = !result.kvs.empty();
  if (!result.kvs.empty()) *value = result.kvs.front().value.string();
  TARN_LOG(qz_logger, debug) << "read DB Key: " << key << " success";
  return err;
}

common::Error MasterDB::Put(const std::string& key, const std::string& value) {
  coord::PutResult result;
  common::Error err = Await(client_->kv()->Put(ToBytes(key), ToBytes(value), {}), &result);
  if (OutcomeUnknown(err.Code())) err = SettleUnknownWrite(client_->kv(), key, value);
  if (!err.Ok()) {
    // Keys and values may come from clients (client keys, entity ids), and a coordinator that refuses
    // every write (out of space) fails each one: the line shows a bounded key and the value's size only,
    // at a limited rate.
    TARN_LOG_LIMIT(qz_logger, error, 10, 5) << "Write DB: " << common::BytesForLog(key) << " value:" << value.size()
                                            << " bytes err:" << err;
    return err;
  }
  TARN_LOG(qz_logger, debug) << "Write DB Key: " << common::BytesForLog(key) << " value:" << value.size()
                             << " bytes success";
  return err;
}

common::Error MasterDB::PutRecord(const std::string& key, const std::string& bytes) {
  coord::PutResult result;
  common::Error err = Await(client_->kv()->Put(ToBytes(key), ToBytes(bytes), {}), &result);
  if (OutcomeUnknown(err.Code())) err = SettleUnknownWrite(client_->kv(), key, bytes);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << "Write DB: " << key << " value:<" << bytes.size() << " bytes> err:" << err;
    return err;
  }
  TARN_LOG(qz_logger, debug) << "Write DB Key: " << key << " value:<" << bytes.size() << " bytes> success";
  return err;
}

common::Error MasterDB::Delete(const std::string& key) {
  coord::DeleteRangeResult result;
  common::Error err = Await(client_->kv()->Delete(ToBytes(key), {}), &result);
  if (OutcomeUnknown(err.Code())) err = SettleUnknownWrite(client_->kv(), key, std::nullopt);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << "Delete DB key: " << common::BytesForLog(key) << " err:" << err;
    return err;
  }
  TARN_LOG_LIMIT(qz_logger, info, kRequestLogWindowS, kRequestLogLines) << "Delete DB Key: " << common::BytesForLog(key) << " success";
  return err;
}

void MasterDB::PutRetry(const std::string& key, const std::string& value, int times) {
  for (int attempt = 0; attempt < times; ++attempt) {
    coord::PutResult result;
    common::Error err = Await(client_->kv()->Put(ToBytes(key), ToBytes(value), {}), &result);
    if (err.Ok()) {
      TARN_LOG(qz_logger, debug) << "Put key: " << common::BytesForLog(key) << " state:" << common::BytesForLog(value)
                                 << " success";
      return;
    }
    TARN_LOG_LIMIT(qz_logger, error, 10, 5) << "Put key: " << common::BytesForLog(key) << " value:" << value.size()
                                            << " bytes failed, Error: code=" << err.Code() << ", msg=" << err.Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- prefix reads ----

common::Error MasterDB::ReadPrefixOnce(const std::string& prefix, KeyValues* pairs) {
  coord::RangeResult result;
  common::Error err = Await(client_->kv()->Get(ToBytes(prefix), {coord::OpOption::WithPrefix()}), &result);
  if (!err.Ok()) {
    TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << "read prefix: " << prefix << " err:" << err;
    return err;
  }
  pairs->clear();
  pairs->reserve(result.kvs.size());
  for (const coord::KeyValue& kv : result.kvs) pairs->emplace_back(kv.key.string(), kv.value.string());
  return err;
}

common::Error MasterDB::GetPrefix(const std::string& prefix, std::vector<std::string>* values) {
  KeyValues pairs;
  common::Error err = ReadPrefixOnce(prefix, &pairs);
  if (!err.Ok()) return err;
  values->clear();
  values->reserve(pairs.size());
  for (auto& pair : pairs) values->push_back(std::move(pair.second));
  return err;
}

common::Error MasterDB::GetPrefixKeys(const std::string& prefix, std::vector<std::string>* keys) {
  KeyValues pairs;
  common::Error err = ReadPrefixOnce(prefix, &pairs);
  if (!err.Ok()) return err;
  keys->clear();
  keys->reserve(pairs.size());
  for (auto& pair : pairs) keys->push_back(std::move(pair.first));
  return err;
}

common::Error MasterDB::GetPrefixKeyValues(const std::string& prefix, KeyValues* pairs, size_t max_pairs,
                                           bool* more_than_max) {
  pairs->clear();
  if (more_than_max != nullptr) *more_than_max = false;
  return ReadPrefixPages(prefix, kPageLimit, max_pairs, more_than_max, [pairs](const coord::RangeResult& page) {
    for (const coord::KeyValue& kv : page.kvs) pairs->emplace_back(kv.key.string(), kv.value.string());
  });
}

common::Error MasterDB::ReadPrefixPages(const std::string& prefix, int64_t page_limit, size_t max_pairs,
                                        bool* more_than_max, const std::function<void(const coord::RangeResult&)>& on_page) {
  return ReadRangePages(prefix, prefix, coord::GetPrefixEnd(ToBytes(prefix)).string(), page_limit, max_pairs,
                        more_than_max, on_page);
}

common::Error MasterDB::ReadRangePages(const std::string& prefix, const std::string& begin, const std::string& end_key,
                                       int64_t page_limit, size_t max_pairs, bool* more_than_max,
                                       const std::function<void(const coord::RangeResult&)>& on_page) {
  const coord::Slice<unsigned char> end = ToBytes(end_key);
  // The first page starts at the range's begin; each later one starts at the smallest key above the
  // last key read (that key followed by one 00 byte); all end where the range ends. A bounded read
  // asks for no more than it may still keep, plus the one pair that shows the excess.
  auto request = [&](const std::string* last_key, size_t held) {
    const int64_t page =
        max_pairs > 0 ? std::min<int64_t>(page_limit, static_cast<int64_t>(max_pairs + 1 - held)) : page_limit;
    return client_->kv()->Get(ToBytes(last_key == nullptr ? begin : *last_key + std::string(1, '\0')),
                              {coord::OpOption::WithLimit(page), coord::OpOption::WithRange(end)});
  };
  std::string last_key;
  size_t held = 0;
  int reads = 1;
  coord::future::Future<coord::RangeResult> next = request(nullptr, 0);
  for (;;) {
    coord::RangeResult result;
    common::Error err = Await(next, &result);
    if (!err.Ok()) {
      TARN_LOG_LIMIT(qz_logger, error, kRequestLogWindowS, kRequestLogLines) << "read prefix: " << prefix << " err:" << err;
      return err;
    }
    if (result.kvs.empty() && !result.more) {
      if (reads == 1) return common::Error();
      break;
    }
    // A page must end above where the last one ended, or the next page would start at the same key
    // again and the read would never end.
    if (result.kvs.empty() || (reads > 1 && result.kvs.back().key.string() <= last_key)) {
      common::Error stuck(
          error::kQzTessaronGetWriteDataFromCoodinatorException,
          ("read prefix: " + prefix + ": a page does not advance but says more follow").c_str());
      TARN_LOG(qz_logger, error) << "read prefix: " << prefix << " err:" << stuck;
      return stuck;
    }
    last_key = result.kvs.back().key.string();
    held += result.kvs.size();
    const bool bound_passed = max_pairs > 0 && held > max_pairs;
    if (bound_passed && more_than_max != nullptr) *more_than_max = true;
    const bool more = result.more && !bound_passed;
    // The next page is asked for before this one is handed on, so that etcd reads it while this one
    // is taken apart.
    if (more) {
      next = request(&last_key, held);
      ++reads;
    }
    on_page(result);
    if (!more) break;
  }
  // Every client listing reads a prefix: at most ten lines a second, however many clients list.
  TARN_LOG_LIMIT(qz_logger, info, 1, 10) << "finish read prefix: " << prefix << "last key:" << last_key
                            << ", next_key:" << last_key << "\\0"
                            << " if more data:" << 0 << ", result size:" << held << ", read count:" << reads;
  return common::Error();
}

// ---- slot serial numbers ----

common::Error MasterDB::ReadMaxSlotText(std::string* text, bool* exists) {
  coord::RangeResult result;
  common::Error err = Await(client_->kv()->Get(ToBytes(keys::kMaxSlot), {}), &result);
  if (!err.Ok()) {
    TARN_LOG(qz_logger, error) << "read key: " << keys::kMaxSlot << " err:" << err;
    return err;
  }
  *exists = !result.kvs.empty();
  *text = *exists ? result.kvs.front().value.string() : std::string();
  return err;
}

common::Error MasterDB::ReadMaxSlotSn(const std::string& key, int* number) {
  std::string text;
  common::Error err = Get(key, &text);
  if (!err.Ok()) return err;
  *number = SlotSnFromText(text);
  return err;
}

common::Error MasterDB::WriteMaxSlotSn(const std::string& key, int number) {
  return Put(key, std::to_string(number));
}

common::Error MasterDB::ApplyForSlotSn(int apply_num, int* begin_sn, int* end_sn, int indexserver_slot) {
  // Every caller asks for at least one number (the bootstrap for 1, the space model for its checked
  // ss_worker_slot per server); none passes a count from outside unchecked.
  TARN_ASSERT(apply_num > 0);
  std::lock_guard<std::mutex> lock(max_slot_mutex_);
  // The text the new maximum is computed from; the store must still hold it when the maximum is
  // written, or another writer took numbers in between.
  std::string text;
  bool exists = false;
  if (max_slot_sn_ > 0) {
    text = max_slot_text_;
    exists = true;
  } else {
    common::Error err = ReadMaxSlotText(&text, &exists);
    if (!err.Ok()) return err;
  }
  for (int attempt = 0;; ++attempt) {
    int64_t current = SlotSnFromText(text);
    int64_t first = current + 1;
    if (indexserver_slot != 0 && first <= indexserver_slot && indexserver_slot <= current + apply_num) {
      TARN_LOG(qz_logger, info) << "indexserver use slot: " << indexserver_slot
                                << ", update current max_slot_sn:" << indexserver_slot;
      current = indexserver_slot;
      first = current + 1;
    }
    const int64_t last = current + apply_num;
    if (last > INT_MAX) {
      return common::Error(
          error::kQzInvalidParameters,
          fmt::format("apply for slot sn: {} numbers after {} pass {}", apply_num, current, INT_MAX).c_str());
    }
    const std::string last_text = std::to_string(last);
    std::unique_ptr<coord::Txn> txn = client_->kv()->BeginTxn();
    if (!txn) return common::Error(-1, "apply for slot sn: the coordinator has no transactions");
    txn->If(exists ? coord::Compare(coord::Cmp::Value(keys::kMaxSlot), "=", ToBytes(text))
                   : coord::Compare(coord::Cmp::Version(keys::kMaxSlot), "=", 0))
        .Then(coord::Op::OpPut(keys::kMaxSlot, ToBytes(last_text)));
    txn->FillElseOps({coord::Op::OpGet(keys::kMaxSlot)});
    coord::TxnResult result;
    common::Error err = Await(txn->Commit(), &result);
    if (OutcomeUnknown(err.Code())) {
      // Committed or not, the key decides: repeating the transaction would find its own write and
      // take it for another process's.
      err = SettleUnknownWrite(client_->kv(), keys::kMaxSlot, last_text);
      if (err.Ok()) result.succeeded = true;
    }
    if (!err.Ok()) {
      TARN_LOG(qz_logger, error) << "Write DB: " << keys::kMaxSlot << " value:" << last_text
                                 << " err:" << err;
      return err;
    }
    if (result.succeeded) {
      max_slot_sn_ = static_cast<int>(last);
      max_slot_text_ = last_text;
      *begin_sn = static_cast<int>(first);
      *end_sn = static_cast<int>(last);
      return common::Error();
    }
    max_slot_sn_ = 0;
    if (attempt == kSlotSnRetries) break;
    TARN_LOG(qz_logger, warning) << "apply for slot sn: " << keys::kMaxSlot << " no longer holds '" << text
                                 << "', read it again";
    if (result.responses.size() == 1 && result.responses.front().HasRangeResult()) {
      const coord::RangeResult& now = result.responses.front().GetRangeResult();
      exists = !now.kvs.empty();
      text = exists ? now.kvs.front().value.string() : std::string();
    } else {
      err = ReadMaxSlotText(&text, &exists);
      if (!err.Ok()) return err;
    }
    // Two processes that keep colliding drift apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt + 1));
  }
  const std::string message = fmt::format("apply for slot sn: {} changed under each of {} attempts",
                                          keys::kMaxSlot, kSlotSnRetries + 1);
  TARN_LOG(qz_logger, error) << message;
  return common::Error(-1, message.c_str());
}

// ---- space records ----

common::Error MasterDB::WriteSpaceConfig(const SpaceConfig& config) {
  TARN_ASSERT(config.space_id > 0 && !config.space_name.empty());
  std::string bytes;
  const bool encoded = ToProtobuf(config).SerializeToString(&bytes);
  TARN_ASSERT(encoded);
  return PutRecord(SpaceKey(keys::kSpaceConfig, config.space_id), bytes);
}

common::Error MasterDB::ReadSpaceConfigs(std::vector<SpaceConfig>* configs) {
  KeyValues pairs;
  common::Error err = ReadPrefixOnce(keys::kSpaceConfig, &pairs);
  if (!err.Ok()) return err;
  std::vector<SpaceConfig> read;
  read.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    slotmasterpb::SpaceConfig pb;
    if (!pb.ParseFromString(value)) return BadRecord("stored space configuration does not parse", key);
    // A space without an id or a name cannot be held or written back.
    if (pb.space_id() == 0 || pb.space_name().empty()) {
      return BadRecord("stored space configuration has no space id above 0 or no name", key);
    }
    read.push_back(FromProtobuf(pb));
  }
  configs->swap(read);
  return err;
}

common::Error MasterDB::WriteSpaceSlotView(SpaceID space_id, const SlotViewData& view) {
  slotmasterpb::SlotSlotServerViewPb pb;
  pb.set_view_version(view.version);
  for (const ServerSlots& entry : view.servers) {
    ServerSlotsToPb(entry, pb.add_slotservers_slots());
  }
  std::string bytes;
  const bool encoded = pb.SerializeToString(&bytes);
  TARN_ASSERT(encoded);
  return PutRecord(SpaceKey(keys::kSpaceView, space_id), bytes);
}

common::Error MasterDB::ReadSpaceSlotViews(std::map<uint32_t, SlotViewData>* views) {
  KeyValues pairs;
  common::Error err = GetPrefixKeyValues(keys::kSpaceView, &pairs);
  if (!err.Ok()) return err;
  std::map<uint32_t, SlotViewData> read;
  const size_t prefix_size = std::string(keys::kSpaceView).size();
  for (const auto& [key, value] : pairs) {
    unsigned space_id = 0;
    if (!rpc::StringToUint(key.substr(prefix_size), &space_id) || space_id == 0) {
      return BadRecord("stored slot view has no space id above 0 in its key", key);
    }
    slotmasterpb::SlotSlotServerViewPb pb;
    if (!pb.ParseFromString(value)) return BadRecord("stored slot view does not parse", key);
    SlotViewData& view = read[space_id];
    view.version = pb.view_version();
    for (const slotmasterpb::SlotServerSlotsPb& element : pb.slotservers_slots()) {
      ServerSlots entry = ServerSlotsFromPb(element);
      for (int slot : entry.slots) view.slot_states[slot] = slotmasterpb::SlotStatus_State_UNDEFINED;
      TARN_LOG(qz_logger, info) << fmt::format(
          "<restore view from db, space={}, view version={}> server:{} take over {} slots:{}", space_id,
          view.version, entry.server.addr, entry.slots.size(), entry.slots);
      view.servers.push_back(std::move(entry));
    }
  }
  views->swap(read);
  return err;
}

common::Error MasterDB::ReadSpaceGcServers(KeyValues* pairs) {
  return GetPrefixKeyValues(keys::kSpaceGcServers, pairs);
}

common::Error MasterDB::SplitPrefix(const std::string& prefix, int parts, int64_t min_total,
                                   std::vector<std::string>* starts, int64_t* total) {
  auto count = [this](const std::string& begin, const std::string& end) {
    // Serializable: a member's own view is enough for where to cut, which only evens the ranges out.
    return client_->kv()->Get(ToBytes(begin), {coord::OpOption::WithRange(ToBytes(end)), coord::OpOption::WithCountOnly(),
                                               coord::OpOption::WithSerializable()});
  };
  auto prefix_end = [](const std::string& key) { return coord::GetPrefixEnd(ToBytes(key)).string(); };
  coord::RangeResult whole;
  common::Error err = Await(count(prefix, prefix_end(prefix)), &whole);
  if (!err.Ok()) return err;
  *total = whole.count;
  starts->assign(1, prefix);
  if (parts < 2 || whole.count < min_total) return err;
  const int64_t target = (whole.count + parts - 1) / parts;
  // The prefix is cut into cells of keys that begin alike. A cell holding more than its share is
  // refined: first past the start its keys all share (taken from its first key: the longest start
  // whose count is the cell's), then one byte further, one cell per byte value. A refined cell's own
  // key, if there is one, sorts before all its children and stays with the range before them. The
  // counts only even out the ranges: the ranges tile the prefix whatever they say.
  struct Cell {
    std::string start;
    int64_t count;
    bool refinable;  // every key of the cell begins with start (false: the cell is the key start alone)
  };
  std::vector<Cell> cells{{prefix, whole.count, true}};
  for (int level = 0; level < kSplitLevels; ++level) {
    std::vector<size_t> heavy;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].refinable && cells[i].count > target) heavy.push_back(i);
    }
    if (heavy.empty()) break;
    // The common start of each heavy cell, from its first key: its longest start past which the cell
    // holds no key. etcd counts a range by walking it, so each probe's range is one that is empty
    // while the start is common (only the first probe past it walks keys); the cells are probed at
    // once.
    constexpr size_t kCommonProbe = 24;
    std::vector<coord::future::Future<coord::RangeResult>> firsts;
    for (size_t i : heavy) {
      firsts.push_back(client_->kv()->Get(
          ToBytes(cells[i].start), {coord::OpOption::WithRange(ToBytes(prefix_end(cells[i].start))),
                                    coord::OpOption::WithLimit(1), coord::OpOption::WithKeysOnly(),
                                    coord::OpOption::WithSerializable()}));
    }
    std::vector<std::string> first_keys(heavy.size());
    // Per cell: the longest start known common (lengths) and the shortest known not (above).
    std::vector<size_t> lengths(heavy.size());
    std::vector<size_t> above(heavy.size());
    for (size_t h = 0; h < heavy.size(); ++h) {
      coord::RangeResult first;
      err = Await(firsts[h], &first);
      if (!err.Ok()) return err;
      lengths[h] = cells[heavy[h]].start.size();
      above[h] = lengths[h] + 1;
      if (first.kvs.empty()) continue;
      first_keys[h] = first.kvs.front().key.string();
      above[h] = std::min(first_keys[h].size(), lengths[h] + kCommonProbe) + 1;
    }
    // A search by halves over the first key's starts, every cell's probe of a round asked at once.
    for (;;) {
      std::vector<std::tuple<size_t, size_t, coord::future::Future<coord::RangeResult>>> probes;
      for (size_t h = 0; h < heavy.size(); ++h) {
        if (lengths[h] + 1 >= above[h]) continue;
        const size_t middle = (lengths[h] + above[h]) / 2;
        probes.emplace_back(h, middle,
                            count(prefix_end(first_keys[h].substr(0, middle)), prefix_end(cells[heavy[h]].start)));
      }
      if (probes.empty()) break;
      for (auto& [h, middle, probe] : probes) {
        coord::RangeResult probed;
        err = Await(probe, &probed);
        if (!err.Ok()) return err;
        (probed.count == 0 ? lengths[h] : above[h]) = middle;
      }
    }
    for (size_t h = 0; h < heavy.size(); ++h) {
      if (lengths[h] > cells[heavy[h]].start.size()) cells[heavy[h]].start = first_keys[h].substr(0, lengths[h]);
    }
    // One byte further: a count per byte value, all asked at once.
    std::vector<std::vector<coord::future::Future<coord::RangeResult>>> children(heavy.size());
    for (size_t h = 0; h < heavy.size(); ++h) {
      for (int byte = 0; byte < 256; ++byte) {
        const std::string child = cells[heavy[h]].start + static_cast<char>(byte);
        children[h].push_back(count(child, prefix_end(child)));
      }
    }
    std::vector<Cell> refined;
    size_t h = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (h >= heavy.size() || heavy[h] != i) {
        refined.push_back(std::move(cells[i]));
        continue;
      }
      std::vector<Cell> kids;
      int64_t in_children = 0;
      for (int byte = 0; byte < 256; ++byte) {
        coord::RangeResult counted;
        err = Await(children[h][static_cast<size_t>(byte)], &counted);
        if (!err.Ok()) return err;
        if (counted.count == 0) continue;
        kids.push_back(Cell{cells[i].start + static_cast<char>(byte), counted.count, true});
        in_children += counted.count;
      }
      if (cells[i].count > in_children) refined.push_back(Cell{cells[i].start, cells[i].count - in_children, false});
      for (Cell& kid : kids) refined.push_back(std::move(kid));
      ++h;
    }
    cells.swap(refined);
  }
  // Consecutive cells are grouped into ranges of about `target` keys each.
  int64_t held = 0;
  for (const Cell& cell : cells) {
    if (held >= target && static_cast<int>(starts->size()) < parts && cell.start > starts->back()) {
      starts->push_back(cell.start);
      held = 0;
    }
    held += cell.count;
  }
  return err;
}

common::Error MasterDB::ReadRegionSlotMap(std::vector<RegionSlotInfo>* regions) {
  // Kept (the same records, faster): a standby's read-ahead copy stands in for the read when it is exact.
  std::unique_ptr<RegionReadAhead> ahead;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(read_ahead_mutex_);
    ahead = std::move(read_ahead_);
    name = read_ahead_name_;
  }
  if (ahead) {
    std::optional<std::vector<RegionSlotInfo>> taken = ahead->Take(name, kReadAheadCatchUp);
    ahead.reset();
    if (taken) {
      regions->swap(*taken);
      return common::Error();
    }
  }
  // Kept (the same records, faster): key ranges read at once, in pages of kRegionPageLimit, not one
  // paged read of 15000.
  std::vector<std::string> starts;
  int64_t total = 0;
  common::Error err = SplitPrefix(keys::kRegions, region_read_ranges_, region_split_min_, &starts, &total);
  if (!err.Ok()) return err;
  const std::string end = coord::GetPrefixEnd(ToBytes(keys::kRegions)).string();
  // Each range is read and parsed on its own thread, as its pages come (while etcd reads the next):
  // the records' bytes are never all held at once, only their serial number, slot and size.
  std::vector<std::vector<RegionSlotInfo>> parts(starts.size());
  std::vector<common::Error> errors(starts.size());
  auto read_range = [&](size_t at) {
    std::vector<RegionSlotInfo>& read = parts[at];
    read.reserve(static_cast<size_t>(std::clamp<int64_t>(total / static_cast<int64_t>(starts.size()), 0, kRegionReserveLimit)));
    errors[at] = ReadRangePages(
        keys::kRegions, starts[at], at + 1 < starts.size() ? starts[at + 1] : end, kRegionPageLimit, 0, nullptr,
        [&read](const coord::RangeResult& page) {
          // One message for the whole page: a parse reuses its string's storage, where a message per
          // record allocated and freed the region id of each.
          slotmasterpb::RegionStatus pb;
          for (const coord::KeyValue& kv : page.kvs) {
            const std::string_view key_bytes(reinterpret_cast<const char*>(kv.key.data()), kv.key.size());
            if (SkippedByRegionRead(key_bytes)) continue;
            RegionSlotInfo record;
            if (!ParseRegionRecord(kv.value.data(), kv.value.size(), &pb, &record)) {
              const std::string key = kv.key.string();
              // One bad record must not keep every master from leading: the entry keeps what the parse
              // filled (0 for the rest), and the key is named so that an operator can repair it.
              TARN_LOG(qz_logger, error) << "stored region record does not parse: " << key << " ("
                                         << kv.value.size() << " bytes), kept with region_sn:" << pb.region_sn()
                                         << ", slot:" << pb.slot_sn();
            }
            read.push_back(record);
            TARN_LOG(qz_logger, debug) << "Get region info success, key:" << key_bytes << ", region_sn:" << pb.region_sn()
                                       << ", region_size:" << pb.region_size()
                                       << ", origin region_version:" << pb.region_version()
                                       << ", belong to slot:" << pb.slot_sn();
          }
        });
  };
  std::vector<std::thread> readers;
  for (size_t at = 1; at < starts.size(); ++at) readers.emplace_back(read_range, at);
  read_range(0);
  for (std::thread& reader : readers) reader.join();
  for (const common::Error& failed : errors) {
    if (!failed.Ok()) return failed;
  }
  std::vector<RegionSlotInfo> read = std::move(parts[0]);
  size_t size = read.size();
  for (size_t at = 1; at < parts.size(); ++at) size += parts[at].size();
  read.reserve(size);
  for (size_t at = 1; at < parts.size(); ++at) {
    read.insert(read.end(), parts[at].begin(), parts[at].end());
    std::vector<RegionSlotInfo>().swap(parts[at]);
  }
  TARN_LOG(qz_logger, info) << "read " << read.size() << " region records in " << starts.size() << " key ranges";
  regions->swap(read);
  return err;
}

common::Error MasterDB::WriteGCServersRegionsView(uint32_t space_id, const GCServersRegionsView& view) {
  slotmasterpb::GCServersRegionsViewPb pb;
  pb.set_region_view_version(view.version);
  for (const GCServerRegions& server : view.servers) {
    const std::optional<uint32_t> port = get_port_uint32_from_ip_port(server.server);
    TARN_ASSERT(port.has_value());
    slotmasterpb::GCServersRegionsPb* element = pb.add_slotservers_slots();
    element->mutable_host()->set_addr(get_ipv4_uint32_from_ip_port(server.server));
    element->mutable_host()->set_port(static_cast<int32_t>(*port));
    std::string sns;
    for (int64_t sn : server.region_sns) {
      element->add_region_sn(sn);
      sns += std::to_string(sn) + ", ";
    }
    TARN_LOG(qz_logger, info) << "GC region view version:" << view.version << ", gcserver:" << server.server
                              << " manage these " << server.region_sns.size() << " regions:" << sns;
  }
  std::string bytes;
  // Kept refusal: a view past protobuf's size limit does not encode, and its bytes are not stored.
  if (!pb.SerializeToString(&bytes)) {
    return common::Error(error::kQzInvalidParameters,
                         ("cannot encode the GC region view of space " + std::to_string(space_id)).c_str());
  }
  return PutRecord(SpaceKey(keys::kGcServersSpaceView, space_id), bytes);
}

void MasterDB::RemoveSpaceCache(const std::string& key) { space_caches_.Erase(key); }

}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
