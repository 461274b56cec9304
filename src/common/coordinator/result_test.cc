// Tests of the coordinator value types: Slice, Append, GetPrefixEnd, Error, OpResult.
#include "common/coordinator/result.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace {

using Bytes = Slice<unsigned char>;

// Reads two hex digits at a time and steps by three to pass the separator, so "61 62" is read at
// positions 0 and 3. The length is passed on, which keeps 00 bytes; an empty text gives the empty
// slice.
Bytes FromHex(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return Bytes(raw.data(), static_cast<int>(raw.size()));
}

std::string ToHex(const Bytes& slice) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (int i = 0; i < slice.size(); ++i) {
    snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", slice.data()[i]);
    out += buf;
  }
  return out;
}

TEST(SliceTest, EmptyConstructionsGiveEmptyText) {
  // The null pointer wins over the positive length, so nothing is read from it.
  EXPECT_EQ(Bytes(nullptr, 5).string(), "");
  EXPECT_EQ(Bytes("x", 0).string(), "");
  EXPECT_EQ(Bytes(static_cast<const char*>(nullptr)).string(), "");
  EXPECT_EQ(Bytes("x", -3).size(), 0);
  EXPECT_EQ(Bytes().string(), "");
  // A default slice has no buffer, yet data() still points at a readable zero byte.
  EXPECT_EQ(Bytes().data()[0], 0);
}

TEST(SliceTest, ConstructorCopiesAndTerminates) {
  const char text[] = "abc";
  Bytes s(text, 3);
  EXPECT_EQ(s.string(), "abc");
  // The size must be right before the next line may read index 3, hence ASSERT. The fourth element
  // is the terminating zero, which size() does not count.
  ASSERT_EQ(s.buffer()->size(), 4u);
  EXPECT_EQ((*s.buffer())[3], 0);
  EXPECT_NE(reinterpret_cast<const char*>(s.data()), text);
  // With an explicit length, a zero byte inside the data does not end the slice.
  Bytes embedded("a\0b", 3);
  EXPECT_EQ(embedded.string(), std::string("a\0b", 3));
}

TEST(SliceTest, CopySharesMoveEmpties) {
  Bytes a("hello");
  Bytes b = a;
  EXPECT_EQ(a.buffer(), b.buffer());
  Bytes c = std::move(a);
  EXPECT_EQ(c.string(), "hello");
  EXPECT_EQ(a.size(), 0);  // NOLINT(bugprone-use-after-move)
  // The move hands over the buffer itself, so the source is left like a default slice.
  EXPECT_EQ(a.buffer(), nullptr);
}

// Even a sole holder gets a copy here. The buffer of "k/1" has 4 elements, counting its
// terminating zero, while the slice ends at 3, so the slice does not reach the end of the data.
TEST(SliceTest, AppendToFreshSliceCopies) {
  Bytes key("k/1");
  const unsigned char zero = 0;
  Bytes next = Append(key, &zero, 1);
  EXPECT_NE(next.buffer(), key.buffer());
  EXPECT_EQ(next.string(), std::string("k/1\0", 4));
  EXPECT_EQ(next.buffer()->size(), 4u);  // exactly size + n, no terminating zero
  EXPECT_EQ(key.string(), "k/1");
}

TEST(SliceTest, AppendInPlaceOnlyForSoleHolderWithRoom) {
  auto buffer = std::make_shared<Bytes::Buffer>();
  // The capacity is reserved first and survives the assign, so there is room to append without
  // moving the data.
  buffer->reserve(16);
  buffer->assign({'a', 'b'});
  const unsigned char more[] = {'c', 'd'};
  {
    Bytes sole = Bytes::FromBuffer(buffer, 0, 2);
    // Drops the test's own reference; with it the use count would be 2 and Append would copy.
    buffer.reset();
    // A raw pointer, because another shared_ptr would raise the use count and prevent the append
    // in place.
    const auto* before = sole.buffer().get();
    Bytes grown = Append(sole, more, 2);
    EXPECT_EQ(grown.buffer().get(), before);
    EXPECT_EQ(grown.string(), "abcd");
    // The buffer now holds four bytes, but this slice still shows its own two.
    EXPECT_EQ(sole.string(), "ab");
    // sole no longer ends at the end of the buffer's data: the next append copies.
    Bytes again = Append(sole, more, 1);
    EXPECT_NE(again.buffer().get(), before);
    EXPECT_EQ(again.string(), "abc");
    EXPECT_EQ(grown.string(), "abcd");
  }
  auto shared = std::make_shared<Bytes::Buffer>();
  shared->reserve(16);
  shared->assign({'x'});
  Bytes one = Bytes::FromBuffer(shared, 0, 1);
  Bytes two = one;
  // There is room and the slice ends at the end of the data, but three holders share the buffer,
  // so Append must copy.
  EXPECT_NE(Append(one, more, 2).buffer(), shared);
}

TEST(GetPrefixEndTest, Table) {
  struct Case {
    std::string key_hex;
    std::string end_hex;
  };
  // The rows cover a plain last byte, trailing FF bytes that are cut off (61 FF FF gives 62), and
  // keys with no byte to raise, which give 00.
  const Case cases[] = {
      {"61 62 63", "61 62 64"}, {"61 62 FF", "61 63"}, {"61 FF FF", "62"}, {"FF FF", "00"},
      {"", "00"},               {"61 2F", "61 30"},    {"01 FF", "02"},    {"FF", "00"},
      {"00", "01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(GetPrefixEnd(FromHex(c.key_hex))), c.end_hex) << "key " << c.key_hex;
  }
  // Comparing buffers, not bytes, shows that both calls return the one shared open-end value.
  EXPECT_EQ(GetPrefixEnd(Bytes()).buffer(), GetPrefixEnd(FromHex("FF")).buffer());
}

TEST(ErrorTest, ConstructionAndSense) {
  EXPECT_TRUE(Error().Ok());
  EXPECT_TRUE(Error(nullptr).Ok());
  EXPECT_TRUE(Error("").Ok());
  // The cast selects the constructor taking a message; a bare nullptr selects the one that means
  // success.
  EXPECT_TRUE(Error(static_cast<const char*>(nullptr)).Ok());
  Error named("x");
  EXPECT_EQ(named.Code(), -1);
  EXPECT_EQ(named.Message(), "x");
  // The code alone decides success, yet the text can still be read.
  Error zero_with_text(0, "text");
  EXPECT_TRUE(zero_with_text.Ok());
  EXPECT_EQ(zero_with_text.Message(), "text");
  Error failure(14, "unavailable");
  EXPECT_TRUE(static_cast<bool>(failure));
  EXPECT_TRUE(failure.HasError());
  EXPECT_FALSE(static_cast<bool>(Error()));
  EXPECT_EQ(Error(5, static_cast<const char*>(nullptr)).Message(), "");
}

TEST(ErrorTest, Printing) {
  auto print = [](const Error& e) {
    std::ostringstream os;
    os << e;
    return os.str();
  };
  EXPECT_EQ(print(Error()), "{code: 0}");
  EXPECT_EQ(print(Error(0, "text")), "{code: 0}");
  // A failure without text still prints the msg field, with empty quotes.
  EXPECT_EQ(print(Error(11834)), "{code: 11834, msg: \"\"}");
  EXPECT_EQ(print(Error(4, "Deadline Exceeded")), "{code: 4, msg: \"Deadline Exceeded\"}");
}

// Clear() drops only this object's reference to the shared text, so the copy keeps both code and
// message.
TEST(ErrorTest, ClearKeepsEarlierCopies) {
  Error e(7, "seven");
  Error copy = e;
  e.Clear();
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(copy.Code(), 7);
  EXPECT_EQ(copy.Message(), "seven");
}

TEST(OpResultTest, KindsDefaultsAndRelease) {
  auto* put = new PutResult();
  put->revision = 42;
  // From here the OpResult owns the record, so the test does not delete it.
  OpResult result(put);
  EXPECT_EQ(result.GetResultCase(), OpResult::kPut);
  EXPECT_TRUE(result.HasPutResult());
  EXPECT_FALSE(result.HasRangeResult());
  EXPECT_TRUE(result.GetRangeResult().kvs.empty());
  EXPECT_TRUE(result.GetRangeResult().error.Ok());
  // Asking for the wrong kind returns null and leaves the held record in place, which is why the
  // release of the put below still succeeds.
  EXPECT_EQ(result.ReleaseRangeResult(), nullptr);
  // Ownership passes to the caller, so a unique_ptr takes the record at once.
  std::unique_ptr<PutResult> released(result.ReleasePutResult());
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->revision, 42);
  EXPECT_FALSE(result.HasPutResult());
  EXPECT_EQ(result.GetResultCase(), OpResult::kNone);
}

TEST(OpResultTest, CopiesShareAndLastFrees) {
  auto* txn = new TxnResult();
  txn->succeeded = true;
  OpResult first(txn);
  OpResult second = first;
  // Equal addresses show that the copies share one record.
  EXPECT_EQ(&first.GetTxnResult(), &second.GetTxnResult());
  // Release() gives up only this copy's reference, unlike ReleaseTxnResult(), which would empty
  // `second` as well.
  first.Release();
  EXPECT_EQ(first.GetResultCase(), OpResult::kNone);
  EXPECT_TRUE(second.GetTxnResult().succeeded);
  OpResult third;
  third.CopyFrom(OpResult());
  EXPECT_EQ(third.GetResultCase(), OpResult::kNone);
  third.CopyFrom(second);
  EXPECT_TRUE(third.HasTxnResult());
  OpResult moved = std::move(second);
  // The move takes the holder away, so the source reports kNone.
  EXPECT_EQ(second.GetResultCase(), OpResult::kNone);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.HasTxnResult());
}

}  // namespace
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
