// IOBuf: block sharing, cutting, copying and the zero-copy protobuf streams.
#include "rpc/iobuf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "echo_test.pb.h"

namespace quarn {
namespace tarn {
namespace rpc {
namespace {

// Checks IOBuf and its protobuf streams by pushing a repeating a-to-z byte pattern through them
// and comparing the outcome with the matching substring of the same pattern. Offsets into that
// pattern therefore serve as the expected values after cuts, pops and skips. Some tests compare
// addresses as well as bytes, because equal contents alone would not show that memory is shared
// rather than copied.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Joins the contiguous areas by hand, so the block walk is checked separately from to_string().
std::string Blocks(const IOBuf& buf) {
  std::string s;
  for (size_t i = 0; i < buf.backing_block_num(); ++i) s.append(buf.backing_block(i));
  return s;
}

// The two appends split each size unevenly: 100 becomes 33 and 67 bytes, and 0 becomes two empty
// appends. From 20000 up, the data exceeds two default blocks of 8192 bytes.
TEST(IOBufTest, AppendsAcrossBlocksKeepOrderAndLength) {
  for (size_t n : {0u, 1u, 100u, 8000u, 20000u, 70000u, 5000000u}) {
    SCOPED_TRACE(n);
    std::string data = Pattern(n);
    IOBuf buf;
    buf.append(data.substr(0, n / 3));
    buf.append(data.substr(n / 3));
    EXPECT_EQ(n, buf.length());
    EXPECT_EQ(n == 0, buf.empty());
    EXPECT_EQ(data, buf.to_string());
    EXPECT_EQ(data, Blocks(buf));
    EXPECT_TRUE(buf.equals(data));
  }
}

TEST(IOBufTest, SharedCopiesDoNotSeeLaterAppends) {
  IOBuf a;
  a.append("hello");
  IOBuf b(a);  // shares the block
  a.append(" world");
  // The bytes behind b's "hello" already belong to a, so b has to continue elsewhere while still
  // sharing its first area.
  b.append(" there");
  EXPECT_EQ("hello world", a.to_string());
  EXPECT_EQ("hello there", b.to_string());
  EXPECT_EQ(a.backing_block(0).data(), b.backing_block(0).data());
}

TEST(IOBufTest, BuffersSharingBlocksAcrossThreads) {
  IOBuf source;
  source.append(Pattern(100000));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread assigns only its own element and needs no lock.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        IOBuf mine;
        // Ranges of neighbouring threads overlap (thread 0 takes 0 to 4999, thread 1 takes 1000 to
        // 5999), so reference counts of the same blocks go up and down concurrently.
        source.append_to(&mine, 5000, static_cast<size_t>(t) * 1000);
        mine.append("tail");
        results[t] = mine.to_string();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string pattern = Pattern(100000);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(pattern.substr(t * 1000, 5000) + "tail", results[t]);
}

TEST(IOBufTest, CutPopCopyAndFetch) {
  std::string data = Pattern(30000);
  IOBuf buf;
  buf.append(data);

  IOBuf head;
  EXPECT_EQ(10000u, buf.cutn(&head, 10000));
  EXPECT_EQ(data.substr(0, 10000), head.to_string());
  EXPECT_EQ(data.substr(10000), buf.to_string());

  char raw[5];
  EXPECT_EQ(5u, buf.cutn(raw, 5));
  EXPECT_EQ(data.substr(10000, 5), std::string(raw, 5));
  std::string s;
  EXPECT_EQ(5u, buf.cutn(&s, 5));
  EXPECT_EQ(data.substr(10005, 5), s);
  char c;
  EXPECT_TRUE(buf.cut1(&c));
  EXPECT_EQ(data[10010], c);

  // 10000 + 5 + 5 + 1 bytes are gone by now; dropping 89 moves the front to pattern offset 10100,
  // and dropping 100 at the back leaves 19800 bytes.
  EXPECT_EQ(89u, buf.pop_front(89));
  EXPECT_EQ(100u, buf.pop_back(100));
  EXPECT_EQ(data.substr(10100, 19800), buf.to_string());

  std::string copy;
  // Positions count from the current front: 10100 + 9000 is pattern offset 19100.
  EXPECT_EQ(7u, buf.copy_to(&copy, 7, 9000));
  EXPECT_EQ(data.substr(19100, 7), copy);
  EXPECT_EQ(0u, buf.copy_to(&copy, 7, 1000000));

  char aux[20000];
  const void* p = buf.fetch(aux, 19800);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(data.substr(10100, 19800), std::string(static_cast<const char*>(p), 19800));
  // Unlike cutn, fetch does not clip: one byte too many yields null.
  EXPECT_EQ(nullptr, buf.fetch(aux, 19801));
  EXPECT_EQ(data[10100], *static_cast<const char*>(buf.fetch1()));

  EXPECT_EQ(19800u, buf.cutn(&head, 1000000));  // clipped to what is there
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(nullptr, buf.fetch1());
  EXPECT_EQ(0u, buf.pop_front(1));
}

TEST(IOBufTest, AppendToSharesARangeWithoutCopying) {
  std::string data = Pattern(20000);
  IOBuf buf;
  buf.append(data);
  IOBuf part;
  EXPECT_EQ(12000u, buf.append_to(&part, 12000, 5000));
  EXPECT_EQ(data.substr(5000, 12000), part.to_string());
  EXPECT_EQ(3000u, buf.append_to(&part, 99999, 17000));  // clipped
  EXPECT_EQ(0u, buf.append_to(&part, 10, 20000));
  EXPECT_EQ(data, buf.to_string());  // the source is unchanged
  // The first shared byte lies in the source's memory.
  size_t offset = 5000;
  // Finds the area holding byte 5000 without assuming block sizes, since earlier appends on this
  // thread may have partly filled the first block.
  size_t i = 0;
  while (offset >= buf.backing_block(i).size()) offset -= buf.backing_block(i++).size();
  EXPECT_EQ(buf.backing_block(i).data() + offset, part.backing_block(0).data());
}

TEST(IOBufTest, UserDataIsReleasedWithTheLastReference) {
  // The deleter is a plain function pointer, so its lambda cannot capture; a static counter is
  // reachable without that. It is reset because the test may run repeatedly in one process.
  static int released = 0;
  released = 0;
  char* mem = new char[64];
  std::memcpy(mem, "user bytes", 10);
  {
    IOBuf buf;
    ASSERT_EQ(0, buf.append_user_data(mem, 10, [](void* p) {
      ++released;
      delete[] static_cast<char*>(p);
    }));
    EXPECT_EQ(mem, buf.fetch1());
    IOBuf copy;
    // "user " takes 5 bytes, so 4 bytes from position 5 are "byte". This reference alone keeps the
    // memory alive once buf is cleared.
    buf.append_to(&copy, 4, 5);
    buf.clear();
    EXPECT_EQ(0, released);
    EXPECT_EQ("byte", copy.to_string());
  }
  EXPECT_EQ(1, released);
}

TEST(IOBufTest, MoveSwapAndSelfAppend) {
  IOBuf a;
  a.append("abc");
  IOBuf b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ("abc", b.to_string());
  // Source and target are one object, so the reference list being read is also the one that grows;
  // the content must double exactly once.
  b.append(b);
  EXPECT_EQ("abcabc", b.to_string());
  IOBuf c;
  c.append("x");
  c.swap(b);
  EXPECT_EQ("x", b.to_string());
  EXPECT_EQ("abcabc", c.to_string());
  c.append(std::move(b));
  EXPECT_EQ("abcabcx", c.to_string());
  EXPECT_TRUE(b.empty());
}

TEST(IOBufTest, ZeroCopyStreamsRoundTripMessages) {
  for (size_t size : {0u, 10u, 10000u, 300000u}) {
    SCOPED_TRACE(size);
    test::EchoRequest request;
    request.set_message(Pattern(size));
    request.set_sleep_ms(5);
    IOBuf buf;
    buf.append("prefix");
    {
      // The inner scope ends the stream before buf is popped, as buf must not change otherwise
      // while the stream lives. ByteCount covers only the stream's own bytes, not the 6 of
      // "prefix".
      IOBufAsZeroCopyOutputStream out(&buf);
      ASSERT_TRUE(request.SerializeToZeroCopyStream(&out));
      EXPECT_EQ(static_cast<int64_t>(request.ByteSizeLong()), out.ByteCount());
    }
    EXPECT_EQ(6 + request.ByteSizeLong(), buf.length());
    buf.pop_front(6);
    test::EchoRequest parsed;
    IOBufAsZeroCopyInputStream in(buf);
    ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
    EXPECT_EQ(request.message(), parsed.message());
    EXPECT_EQ(5, parsed.sleep_ms());

    IOBuf fast;
    ASSERT_TRUE(SerializeToIOBuf(request, &fast));
    test::EchoRequest parsed2;
    ASSERT_TRUE(ParseFromIOBuf(&parsed2, fast));
    EXPECT_EQ(request.message(), parsed2.message());
  }
}

TEST(IOBufTest, InputStreamBackUpAndSkip) {
  std::string data = Pattern(20000);
  IOBuf buf;
  buf.append(data);
  IOBufAsZeroCopyInputStream in(buf);
  const void* p;
  int n;
  ASSERT_TRUE(in.Next(&p, &n));
  // Returns all but 10 bytes of the first area, so the following Skip starts inside a partly
  // consumed block and ends at 10 + 15000.
  in.BackUp(n - 10);
  EXPECT_EQ(10, in.ByteCount());
  ASSERT_TRUE(in.Skip(15000));
  EXPECT_EQ(15010, in.ByteCount());
  ASSERT_TRUE(in.Next(&p, &n));
  EXPECT_EQ(data[15010], *static_cast<const char*>(p));
  EXPECT_FALSE(in.Skip(100000));
}

TEST(IOBufTest, ParseFailsOnBadBytes) {
  IOBuf buf;
  // Every byte has the varint continuation bit set, so the first field tag never ends.
  buf.append("\xFF\xFF\xFF");
  test::EchoRequest request;
  EXPECT_FALSE(ParseFromIOBuf(&request, buf));
  IOBuf empty;
  EXPECT_FALSE(ParseFromIOBuf(&request, empty));  // the required message is missing
}

}  // namespace
}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
