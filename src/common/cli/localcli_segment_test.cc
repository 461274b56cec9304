// Tests of the segmentation and reassembly of local command channel messages.
#include "common/cli/localcli_segment.h"

#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace cli {
namespace {

std::vector<::cli::Segment> Cut(int64_t sn, const std::string& bytes, int32_t max_payload) {
  std::vector<::cli::Segment> out;
  SegmentSend(sn, bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()), max_payload,
              [&](const char* data, int32_t len) {
                ::cli::Segment s;
                EXPECT_TRUE(s.ParseFromArray(data, len));
                out.push_back(s);
              });
  return out;
}

std::string Bytes(const ::cli::Segment& s) { return s.SerializeAsString(); }

TEST(LocalCliName, Prefix) { EXPECT_EQ(LocalCliName("tarn(4711)"), "tarnlocalcli-tarn(4711)"); }

TEST(SegmentSend, Cutting) {
  struct Case {
    size_t len;
    int32_t max_payload;
    std::vector<size_t> payloads;
  };
  const std::vector<Case> cases = {
      {0, 200, {0}},        {1, 200, {1}},          {200, 200, {200}},
      {201, 200, {200, 1}}, {400, 200, {200, 200}}, {401, 200, {200, 200, 1}},
      {500, 0, {500}},      {500, -1, {500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len " << c.len << " max " << c.max_payload);
    std::string bytes(c.len, '\0');
    for (size_t i = 0; i < c.len; ++i) bytes[i] = static_cast<char>(i * 7);
    const auto segments = Cut(9, bytes, c.max_payload);
    ASSERT_EQ(segments.size(), c.payloads.size());
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].sn(), 9);
      EXPECT_EQ(segments[i].total(), static_cast<int32_t>(c.payloads.size()));
      EXPECT_EQ(segments[i].index(), static_cast<int32_t>(i));
      EXPECT_EQ(segments[i].payload().size(), c.payloads[i]);
      joined += segments[i].payload();
    }
    EXPECT_EQ(joined, bytes);
  }
}

TEST(SegmentSend, NothingWithoutPositiveSnOrWriter) {
  EXPECT_TRUE(Cut(0, "abc", 200).empty());
  EXPECT_TRUE(Cut(-5, "abc", 200).empty());
  SegmentSend(1, "abc", 3, 200, SegmentWriter());  // no writer: returns quietly
}

TEST(SegmentSend, LargestSegmentFitsQueueMessage) {
  const std::string bytes(kSegmentPayloadSize * 3, 'x');
  size_t largest = 0;
  SegmentSend(INT64_MAX, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentPayloadSize,
              [&](const char*, int32_t len) { largest = std::max(largest, static_cast<size_t>(len)); });
  EXPECT_LE(largest, kQueueMaxMessageSize);
}

// Collects what a cache delivers.
struct Delivered {
  std::vector<std::pair<int64_t, ::cli::Result>> results;
  SegmentReceiveCache<::cli::Result>::Completion Completion() {
    return [this](int64_t sn, ::cli::Result&& r) { results.emplace_back(sn, std::move(r)); };
  }
};

::cli::Result LongResult(int code, size_t len) {
  ::cli::Result r;
  r.set_code(code);
  r.set_msg(std::string(len, 'm'));
  return r;
}

void Feed(SegmentReceiveCache<::cli::Result>* cache, const std::vector<::cli::Segment>& segments) {
  for (const auto& s : segments) {
    const std::string b = Bytes(s);
    cache->Receive(b.data(), b.size());
  }
}

TEST(SegmentReceiveCache, ReassemblesOneAndManySegments) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion());
  for (size_t len : {size_t{0}, size_t{10}, size_t{450}}) {
    const ::cli::Result r = LongResult(len == 0 ? 0 : 5, len);
    Feed(&cache, Cut(static_cast<int64_t>(len) + 1, r.SerializeAsString(), kSegmentPayloadSize));
  }
  ASSERT_EQ(got.results.size(), 3u);
  // An empty result still travels (one segment) and arrives as the default message.
  EXPECT_EQ(got.results[0].first, 1);
  EXPECT_EQ(got.results[0].second.code(), 0);
  EXPECT_TRUE(got.results[0].second.msg().empty());
  EXPECT_EQ(got.results[2].first, 451);
  EXPECT_EQ(got.results[2].second.msg(), std::string(450, 'm'));
  EXPECT_TRUE(cache.entries().empty());
}

TEST(SegmentReceiveCache, InterleavedMessagesOfDifferentSn) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion());
  const auto a = Cut(100, LongResult(1, 500).SerializeAsString(), kSegmentPayloadSize);
  const auto b = Cut(200, LongResult(2, 300).SerializeAsString(), kSegmentPayloadSize);
  ASSERT_GT(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  Feed(&cache, {a[0], b[0], a[1], b[1]});
  Feed(&cache, {a.begin() + 2, a.end()});
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].first, 200);
  EXPECT_EQ(got.results[0].second.msg().size(), 300u);
  EXPECT_EQ(got.results[1].first, 100);
  EXPECT_EQ(got.results[1].second.msg().size(), 500u);
}

TEST(SegmentReceiveCache, DropsWhatDoesNotFit) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion());
  const auto seg = Cut(7, LongResult(3, 300).SerializeAsString(), kSegmentPayloadSize);
  ASSERT_EQ(seg.size(), 2u);

  // Not a segment at all.
  const std::string junk = "\xff\xff\xff";
  cache.Receive(junk.data(), junk.size());
  // A later segment before its first: dropped; the first then starts an entry that never completes.
  Feed(&cache, {seg[1], seg[0]});
  EXPECT_TRUE(got.results.empty());
  EXPECT_EQ(cache.entries().size(), 1u);

  // A second first segment under the same sn is dropped; the old entry stays and, completed with the
  // new message's tail, no longer parses.
  ::cli::Segment other_first = Cut(7, LongResult(4, 600).SerializeAsString(), kSegmentPayloadSize)[0];
  Feed(&cache, {other_first});
  EXPECT_EQ(cache.entries().at(7).segment.payload(), seg[0].payload());

  // A single-segment payload that is not a Result.
  ::cli::Segment bad;
  bad.set_sn(8);
  bad.set_total(1);
  bad.set_payload("\xff\xff");
  Feed(&cache, {bad});
  EXPECT_TRUE(got.results.empty());
}

TEST(SegmentReceiveCache, RepeatedLastSegmentAfterCompletionIsDropped) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion());
  const auto seg = Cut(7, LongResult(3, 300).SerializeAsString(), kSegmentPayloadSize);
  Feed(&cache, seg);
  Feed(&cache, {seg[1]});
  EXPECT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(cache.entries().empty());
}

TEST(SegmentReceiveCache, ExpiresIdleEntries) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion());
  const auto a = Cut(1, LongResult(1, 500).SerializeAsString(), kSegmentPayloadSize);
  Feed(&cache, {a[0], a[1]});
  ASSERT_EQ(cache.entries().size(), 1u);
  const auto last = cache.entries().at(1).last_update;
  EXPECT_EQ(cache.entries().at(1).segment.index(), 1);
  EXPECT_EQ(cache.ExpireIdle(last + std::chrono::seconds(10), std::chrono::seconds(10)), 0u);
  EXPECT_EQ(cache.ExpireIdle(last + std::chrono::seconds(11), std::chrono::seconds(10)), 1u);
  EXPECT_TRUE(cache.entries().empty());
  Feed(&cache, {a.begin() + 2, a.end()});  // the rest finds no entry
  EXPECT_TRUE(got.results.empty());
}

::cli::Segment RawSegment(int64_t sn, int32_t total, int32_t index, const std::string& payload) {
  ::cli::Segment s;
  s.set_sn(sn);
  s.set_total(total);
  s.set_index(index);
  s.set_payload(payload);
  return s;
}

// One sender of the same user must not be able to grow a receiving end: a message may not announce or
// bring more than the limit, and a message of exactly the limit still passes.
TEST(SegmentReceiveCache, MessageSizeIsBounded) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion(), kCommandLimits);
  const size_t max = kCommandLimits.max_message_bytes;
  const int32_t max_segments = static_cast<int32_t>((max + kSegmentPayloadSize - 1) / kSegmentPayloadSize);
  for (int32_t total : {INT32_MAX, max_segments + 1}) {
    Feed(&cache, {RawSegment(1, total, 0, "x")});
    EXPECT_TRUE(cache.entries().empty()) << total;
  }
  // Few segments with long payloads: the bytes count, not the announced total.
  Feed(&cache,
       {RawSegment(2, 3, 0, std::string(max / 2, 'a')), RawSegment(2, 3, 1, std::string(max / 2, 'b'))});
  ASSERT_EQ(cache.entries().size(), 1u);
  Feed(&cache, {RawSegment(2, 3, 2, "c")});
  EXPECT_TRUE(cache.entries().empty());

  // Exactly the limit: delivered.
  ::cli::Result r;
  r.set_code(9);
  r.set_msg(std::string(max - 6, 'm'));
  const std::string bytes = r.SerializeAsString();
  ASSERT_EQ(bytes.size(), max);
  Feed(&cache, Cut(3, bytes, kSegmentPayloadSize));
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].second.msg().size(), max - 6);
  r.set_msg(std::string(max - 5, 'm'));
  Feed(&cache, Cut(4, r.SerializeAsString(), kSegmentPayloadSize));
  EXPECT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(cache.entries().empty());
}

TEST(SegmentReceiveCache, OpenEntriesAreBounded) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion(), kCommandLimits);
  const auto first = Cut(1, LongResult(1, 300).SerializeAsString(), kSegmentPayloadSize);
  ASSERT_EQ(first.size(), 2u);
  Feed(&cache, {first[0]});
  for (int64_t sn = 2; sn < 100000; ++sn) Feed(&cache, {RawSegment(sn, 2, 0, "x")});
  EXPECT_EQ(cache.entries().size(), kCommandLimits.max_open_entries);
  // The entries taken in still complete; a message that came when the table was full does not.
  Feed(&cache, {first[1], RawSegment(99999, 2, 1, "y")});
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].first, 1);
  EXPECT_EQ(cache.entries().size(), kCommandLimits.max_open_entries - 1);
}

// Segment indexes must follow each other under one total; a segment out of that order loses its entry
// (a segment was lost, or two writers share the sn), so a last segment that skips the middle never
// completes a message. A segment that cannot belong to any message is dropped alone.
TEST(SegmentReceiveCache, SegmentsMustComeInOrder) {
  ::cli::Result forged;
  forged.set_code(7);
  const std::string head = forged.SerializeAsString();  // parses on its own
  struct Case {
    const char* what;
    std::vector<::cli::Segment> segments;
    bool delivered;
    size_t entries_left;
  };
  const std::vector<Case> cases = {
      {"in order", {RawSegment(1, 3, 0, head), RawSegment(1, 3, 1, ""), RawSegment(1, 3, 2, "")}, true, 0},
      {"middle skipped", {RawSegment(1, 3, 0, head), RawSegment(1, 3, 2, "")}, false, 0},
      {"repeated", {RawSegment(1, 3, 0, head), RawSegment(1, 3, 1, ""), RawSegment(1, 3, 1, "")}, false, 0},
      {"other total", {RawSegment(1, 3, 0, head), RawSegment(1, 2, 1, "")}, false, 0},
      {"index past total", {RawSegment(1, 3, 0, head), RawSegment(1, 3, 3, "")}, false, 1},
      {"negative index", {RawSegment(1, 3, 0, head), RawSegment(1, 3, -1, "")}, false, 1},
      {"single with index", {RawSegment(1, 1, 1, head)}, false, 0},
      {"no total", {RawSegment(1, 0, 0, head)}, false, 0},
      {"sn 0", {RawSegment(0, 1, 0, head)}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivered got;
    SegmentReceiveCache<::cli::Result> cache(got.Completion());
    Feed(&cache, c.segments);
    EXPECT_EQ(got.results.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(cache.entries().size(), c.entries_left);
  }
}

// Entries expire 10 s after their last segment even while other messages keep the queue busy.
TEST(SegmentReceiveCache, EntriesExpireWhileTrafficGoesOn) {
  Delivered got;
  SegmentReceiveCache<::cli::Result> cache(got.Completion(), kCommandLimits);
  const auto t0 = SegmentReceiveCache<::cli::Result>::Clock::now();
  const auto a = Cut(1, LongResult(1, 500).SerializeAsString(), kSegmentPayloadSize);
  ASSERT_EQ(a.size(), 3u);
  const std::string b0 = Bytes(a[0]);
  const std::string b1 = Bytes(a[1]);
  cache.Receive(b0.data(), b0.size(), t0);
  cache.Receive(b1.data(), b1.size(), t0 + std::chrono::seconds(4));  // the last segment counts
  const std::string other = Bytes(Cut(2, "", kSegmentPayloadSize)[0]);
  for (int s = 5; s <= 14; ++s) {
    cache.Receive(other.data(), other.size(), t0 + std::chrono::seconds(s));
    EXPECT_EQ(cache.entries().size(), 1u) << s;
  }
  cache.Receive(other.data(), other.size(), t0 + std::chrono::seconds(14) + std::chrono::milliseconds(1));
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(got.results.size(), 11u);  // the busy traffic itself
}

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
