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
      {0, 200, {0}},        {1, 200, {1}},      {200, 200, {200}},           {201, 200, {200, 1}},
      {400, 200, {200, 200}}, {401, 200, {200, 200, 1}}, {500, 0, {500}}, {500, -1, {500}},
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

}  // namespace
}  // namespace cli
}  // namespace common
}  // namespace tarn
}  // namespace quarn
