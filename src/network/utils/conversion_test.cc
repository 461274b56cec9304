// Tests of received-message references (one return per message, on the receiving thread, whoever drops
// the last reference), slice-to-segment conversion and the per-thread counters.
#include "network/utils/conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/log_capture_testutil.h"
#include "common/sysutils.h"
#include "network/messages/message.h"
#include "network/network_testutil.h"
#include "network/protocol/env.h"
#include "network/testing/fake_transport.h"

namespace quarn {
namespace tarn {
namespace network {
namespace {

using network::testing::FakeReturn;
using network::testing::ScopedFakeNetwork;
using network::testing::Segments;
using testutil::MakeHeader;
using testutil::Pattern;
using testutil::RunOnThread;

// Exercises the conversions in both directions against a fake transport, which delivers messages
// and records each return with its segment count, bytes and thread. The receive tests wrap a
// message, drop its slices and holds in different orders and on different threads, and read
// returns() to see when and where it went back. Their bodies run through RunOnThread where
// thread-local counters or the end of a thread matter. The segment tests use plain memory and set
// the fake's limits to choose between passing areas through and copying them. RefOf reads the
// MemRef behind a slice's first piece, so it suits only non-empty slices made from a message with
// a header.
memref::MemRef* RefOf(const common::IOSlice& s) {
  return static_cast<memref::MemRef*>(s.piece_at(0).block->user_arg);
}

class ReceivedMessageTest : public ::testing::Test {
 protected:
  // A header and `sizes.size()` data segments, as the transport delivers them.
  BufVectorT Receive(const std::vector<size_t>& sizes) {
    // The header is segment 0 and the data follows, which is why the tests pass msg.iov + 1 as
    // data and msg.iov as header.
    Segments segs{MakeHeader(kChunkIOReplyType, 44, 0)};
    for (size_t n : sizes) segs.push_back(Pattern(n));
    return net_.transport->NewReceivedMessage(segs);
  }
  std::vector<FakeReturn> returns() { return net_.transport->returns(); }

  ScopedFakeNetwork net_;
};

TEST_F(ReceivedMessageTest, OneReturnOfTheWholeMessageAfterTheLastCopyGoes) {
  RunOnThread([&] {
    const memref::BufStat before = GetTlsBufStat();
    BufVectorT msg = Receive({100, 200, 300});
    common::IOSlice slice = IoVecToIoSlice(msg.iov + 1, 3, msg.iov);
    EXPECT_EQ(slice.backing_block_num(), 3u);
    EXPECT_EQ(slice.to_string(), Pattern(100) + Pattern(200) + Pattern(300));
    // One reference for each data segment; without a hold there is no fourth.
    EXPECT_EQ(RefOf(slice)->ref_count.load(), 3);
    // The copy shares the pieces, so clearing the original must not return anything yet.
    common::IOSlice copy = slice;
    slice.clear();
    EXPECT_TRUE(returns().empty());
    common::IOSlice part;
    // Takes 50 bytes from offset 120, bytes 120 to 169; the second segment spans 100 to 299.
    copy.append_to(&part, 50, 120);  // shares the second segment only
    copy.clear();
    EXPECT_TRUE(returns().empty());
    // This 50-byte share alone was holding back the whole message of 644 bytes.
    part.clear();
    const auto r = returns();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].segments, 4);  // header first, then the three data segments
    EXPECT_EQ(r[0].bytes, 44u + 600u);
    EXPECT_EQ(r[0].tid, common::sysutils::GetTid());
    const memref::BufStat after = GetTlsBufStat();
    EXPECT_EQ(after.received_count - before.received_count, 1u);
    EXPECT_EQ(after.returned_count - before.returned_count, 1u);
    // The header counts as well: 44 + 600.
    EXPECT_EQ(after.returned_bytes - before.returned_bytes, 644u);
  });
  EXPECT_EQ(net_.transport->bad_returns(), 0);
}

// The last reference dropped on another thread: the message goes back on the receiving thread, at its
// next poll, its network clean-up, or its end.
TEST_F(ReceivedMessageTest, DroppedOnAnotherThreadReturnsOnTheReceivingThread) {
  enum Reach { kPoll, kShutdown, kThreadEnd };
  for (Reach reach : {kPoll, kShutdown, kThreadEnd}) {
    SCOPED_TRACE(reach);
    const size_t returns_before = returns().size();
    int receiver_tid = 0;
    RunOnThread([&] {
      receiver_tid = common::sysutils::GetTid();
      BufVectorT msg = Receive({100, 200, 300});
      common::IOSlice slice = IoVecToIoSlice(msg.iov + 1, 3, msg.iov);
      // The outer thread received the message and the inner one drops its last reference, so
      // DecRef takes the queue path.
      RunOnThread([&] { slice.clear(); });
      EXPECT_EQ(returns().size(), returns_before);  // queued for this thread
      const memref::BufStat before = GetTlsBufStat();
      if (reach == kPoll) protocol::ThreadPoll();
      if (reach == kShutdown) protocol::ThreadShutdown();
      // The third case has nothing to check yet: its return happens only as this thread ends, and
      // is looked for after RunOnThread.
      if (reach != kThreadEnd) {
        EXPECT_EQ(returns().size(), returns_before + 1);
        EXPECT_EQ(GetTlsBufStat().returned_count, before.returned_count + 1);
      }
    });
    const auto r = returns();
    ASSERT_EQ(r.size(), returns_before + 1);
    EXPECT_EQ(r.back().segments, 4);
    // Whichever way it was reached, the return ran on the receiver and not on the thread that
    // dropped the slice.
    EXPECT_EQ(r.back().tid, receiver_tid);
  }
}

TEST_F(ReceivedMessageTest, HeaderOnlyReplyStaysReadableUntilReleased) {
  RunOnThread([&] {
    BufVectorT msg = Receive({});
    memref::MemRefHold hold;
    // With no data the slice's single empty piece gives up its reference during the call, so from
    // here on the hold alone keeps the message.
    common::IOSlice data = IoVecToIoSlice(msg.iov + 1, 0, msg.iov, &hold);
    EXPECT_TRUE(data.empty());
    ASSERT_NE(hold.get(), nullptr);
    EXPECT_TRUE(returns().empty());
    EXPECT_NE(ValidMessage(hold.get()->bufs[0]), nullptr);
    EXPECT_EQ(ValidMessage(msg.iov[0])->type, kChunkIOReplyType);
    memref::MemRefHold moved = std::move(hold);
    // The moved-from hold is empty, so its destructor cannot drop the reference a second time.
    EXPECT_EQ(hold.get(), nullptr);
    moved.Release();
    ASSERT_EQ(returns().size(), 1u);
    EXPECT_EQ(returns()[0].segments, 1);

    // Without a hold of its own the caller gets nothing to keep it: it goes back at once.
    BufVectorT other = Receive({});
    // Even the discarded result matters: the only reference belongs to the empty piece, so the
    // message is back before the next line.
    IoVecToIoSlice(nullptr, 0, other.iov);
    EXPECT_EQ(returns().size(), 2u);
  });
}

TEST_F(ReceivedMessageTest, HoldAndDataReleasedOnDifferentThreads) {
  RunOnThread([&] {
    BufVectorT msg = Receive({10, 20});
    memref::MemRefHold hold;
    common::IOSlice data = IoVecToIoSlice(msg.iov + 1, 2, msg.iov, &hold);
    // Two data segments and the hold.
    EXPECT_EQ(hold.get()->ref_count.load(), 3);
    data.clear();
    EXPECT_TRUE(returns().empty());
    RunOnThread([&] { hold.Release(); });
    // The last reference went on the inner thread, so the message is only queued until ThreadPoll
    // drains it here.
    EXPECT_TRUE(returns().empty());
    protocol::ThreadPoll();
    EXPECT_EQ(returns().size(), 1u);
  });
}

TEST_F(ReceivedMessageTest, AtMostFifteenDataSegments) {
  RunOnThread([&] {
    BufVectorT fifteen = Receive(std::vector<size_t>(15, 8));
    // The largest message that fits: 15 data segments and the header fill all 16 slots of
    // MemRef::bufs. The size is 15 x 8 = 120 bytes.
    common::IOSlice ok = IoVecToIoSlice(fifteen.iov + 1, 15, fifteen.iov);
    EXPECT_EQ(ok.size(), 120u);
    ok.clear();
    ASSERT_EQ(returns().size(), 1u);
    EXPECT_EQ(returns()[0].segments, 16);

    common::testutil::LogCapture logs;
    const memref::BufStat before = GetTlsBufStat();
    // One data segment too many: with the header it makes 17 segments, and all of them must go
    // back.
    BufVectorT sixteen = Receive(std::vector<size_t>(16, 8));
    memref::MemRefHold hold;
    common::IOSlice refused = IoVecToIoSlice(sixteen.iov + 1, 16, sixteen.iov, &hold);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(hold.get(), nullptr);
    ASSERT_EQ(returns().size(), 2u);
    EXPECT_EQ(returns()[1].segments, 17);  // handed back whole, at once
    EXPECT_EQ(logs.Count("error|received message has 16 data segments, more than 15; returned unread"), 1);
    // No MemRef was made for the refused message, so the counters do not move although the
    // transport saw a return.
    EXPECT_EQ(GetTlsBufStat().received_count, before.received_count);
  });
  EXPECT_EQ(net_.transport->bad_returns(), 0);
  EXPECT_EQ(net_.transport->undelivered_messages(), 0);
}

TEST_F(ReceivedMessageTest, PlainViewsOwnNothing) {
  // The null pointer wins over the count of 3.
  EXPECT_TRUE(IoVecToIoSlice(nullptr, 3).empty());
  std::string a = "abc", b = "de";
  iovec iov[2] = {testutil::IovOf(a), testutil::IovOf(b)};
  EXPECT_TRUE(IoVecToIoSlice(iov, 0).empty());
  EXPECT_EQ(IoVecToIoSlice(iov, 2).to_string(), "abcde");
  EXPECT_EQ(IoVecToIoSlice(iov + 1, 1, nullptr).to_string(), "de");  // no header: a plain view
  EXPECT_TRUE(returns().empty());
}

TEST_F(ReceivedMessageTest, ResetFoldsReturnedIntoReceived) {
  RunOnThread([&] {
    std::vector<common::IOSlice> held;
    for (int i = 0; i < 5; ++i) {
      BufVectorT msg = Receive({10});
      held.push_back(IoVecToIoSlice(msg.iov + 1, 1, msg.iov));
    }
    // Destroys the last three slices, each the sole owner of its message.
    held.resize(2);  // three go back
    memref::BufStat s = GetTlsBufStat();
    EXPECT_EQ(s.received_count, 5u);
    EXPECT_EQ(s.returned_count, 3u);
    ResetTlsBufStat();
    s = GetTlsBufStat();
    EXPECT_EQ(s.received_count, 2u);
    EXPECT_EQ(s.returned_count, 0u);
    // Each message is 44 + 10 = 54 bytes: 270 received less 162 returned leaves 108, the two still
    // held.
    EXPECT_EQ(s.received_bytes, 2u * (44 + 10));
    EXPECT_EQ(s.returned_bytes, 0u);
  });
}

TEST(SliceToSegmentsTest, MergesAdjacentAreasAndAppendsBehindWhatIsThere) {
  std::string mem = Pattern(64);
  common::IOSlice slice;
  slice.append_user_data(&mem[0], 10, nullptr, nullptr);
  slice.append_user_data(&mem[10], 20, nullptr, nullptr);  // another block, right behind
  // Starts at 40 while the previous area ends at 30, so it stays a piece of its own.
  slice.append_user_data(&mem[40], 5, nullptr, nullptr);
  std::vector<common::IOPiece> pieces;
  MergeContiguousPieces(slice, &pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data, &mem[0]);
  EXPECT_EQ(pieces[0].size, 30u);
  EXPECT_EQ(pieces[1].data, &mem[40]);

  ScopedFakeNetwork net;
  // Limits high enough for the two merged areas to go out without a copy.
  net.transport->SetTransInfo(TransInfo{6, 105, 16896});
  RunOnThread([&] {
    // Stands for a header entry that is already in the vector. Only its place matters: the
    // conversion has to append behind it and not clear the vector.
    std::vector<iovec> out{iovec{nullptr, 44}};
    common::IOSlice empty;
    IOSliceToIoVec(&empty, &out);
    EXPECT_EQ(out.size(), 1u);
    IOSliceToIoVec(&slice, &out);
    ASSERT_EQ(out.size(), 3u);
    // The same address as the source shows that the areas were passed through, not copied.
    EXPECT_EQ(out[1].iov_base, &mem[0]);
    EXPECT_EQ(out[1].iov_len, 30u);
    EXPECT_EQ(out[2].iov_base, &mem[40]);
  });
}

TEST(SliceToSegmentsTest, TooManyAreasAreCopiedIntoOne) {
  ScopedFakeNetwork net;
  net.transport->SetTransInfo(TransInfo{3, 105, 16896});  // two data segments per message
  std::string mem = Pattern(64);
  const auto three_areas = [&] {
    common::IOSlice s;
    // The areas start at 0, 20 and 40 and are 10 bytes long. The gaps keep them from merging, so
    // three areas meet a limit of two.
    for (int i = 0; i < 3; ++i) s.append_user_data(&mem[20 * i], 10, nullptr, nullptr);
    return s;
  };
  RunOnThread([&] {
    common::testutil::LogCapture logs;
    // Both rounds must copy, but the second falls within the log limit's interval and adds no
    // record.
    for (int round = 0; round < 2; ++round) {
      common::IOSlice s = three_areas();
      std::vector<iovec> out;
      IOSliceToIoVec(&s, &out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(s.backing_block_num(), 1u);
      // The segment points into s itself, which now holds the copy, so s has to outlive the use of
      // out.
      EXPECT_EQ(out[0].iov_base, s.backing_block(0).data);
      EXPECT_EQ(std::string(static_cast<char*>(out[0].iov_base), out[0].iov_len),
                mem.substr(0, 10) + mem.substr(20, 10) + mem.substr(40, 10));
    }
    EXPECT_EQ(logs.Count("info|[1/10:"), 1) << "one record per 10 s";
    EXPECT_EQ(logs.Count("io_size: 30, sge_num > io_max_sge (3 > 2)"), 1);
  });
  // A thread that cannot learn the transport's limits copies every slice into one piece.
  TransportInterface::SetMockPtr(nullptr);
  RunOnThread([&] {
    common::IOSlice s;
    s.append_user_data(&mem[0], 10, nullptr, nullptr);
    std::vector<iovec> out;
    IOSliceToIoVec(&s, &out);
    ASSERT_EQ(out.size(), 1u);
    // A single area would fit any limit of one or more; the new address shows it was copied all
    // the same.
    EXPECT_NE(out[0].iov_base, &mem[0]);
  });
  // Puts the fake back before net is destroyed at the end of the test.
  TransportInterface::SetMockPtr(net.transport);
}

TEST(SliceToSegmentsTest, CopySliceIsOneContiguousCopy) {
  common::IOSlice none;
  EXPECT_TRUE(CopySlice(common::IOSlice(), &none));
  EXPECT_TRUE(none.empty());
  common::IOSlice s;
  // 100000 bytes appended by value, so the slice has memory of its own to be copied from.
  EXPECT_EQ(s.append(Pattern(100000)), 0);
  common::IOSlice copy;
  ASSERT_TRUE(CopySlice(s, &copy));
  EXPECT_EQ(copy.backing_block_num(), 1u);
  EXPECT_TRUE(copy.equals(s));
  // Equal bytes at a different address: copied, not shared.
  EXPECT_NE(copy.backing_block(0).data, s.backing_block(0).data);
}

}  // namespace
}  // namespace network
}  // namespace tarn
}  // namespace quarn
