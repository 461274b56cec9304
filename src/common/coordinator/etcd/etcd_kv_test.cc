// The etcd key-value object against an in-process fake KV service: a Put succeeds only when the key
// read back right after it holds exactly the bytes written; every call is recorded with its id.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using testutil::FakeEtcdServer;
using testutil::FixedValueKVService;

TEST(EtcdKVReadBackTest, PutSucceedsOnlyWhenTheReadBackHoldsTheBytesWritten) {
  struct Case {
    std::string stored;  // what the read-back finds
    std::string written;
    bool ok;
  };
  const Case cases[] = {
      {"v1", "v1", true},
      {"", "", true},
      {"v2", "v1", false},    // another writer came between
      {"v1x", "v1", false},   // same prefix, other length
      {"", "v1", false},
  };
  for (const Case& c : cases) {
    FixedValueKVService service(c.stored);
    FakeEtcdServer server({&service});
    EtcdKV kv(etcdserverpb::KV::NewStub(server.channel()), server.NoAuth());
    const PutResult put = kv.Put("k", Slice<unsigned char>(c.written.data(), static_cast<int>(c.written.size())), {})
                              .Get();
    EXPECT_EQ(service.ranges(), 1) << c.written;
    if (c.ok) {
      EXPECT_TRUE(put.error.Ok()) << put.error;
      EXPECT_EQ(put.revision, 5) << "the write's revision, not the read's";
    } else {
      EXPECT_EQ(put.error.Code(), -1) << c.stored << " / " << c.written;
      EXPECT_EQ(put.error.Message(), "Put data check failure.");
      EXPECT_EQ(put.revision, 0);
    }
  }
}

// Each call is recorded with the id it goes out under, the key and the value's size; the value never
// appears (Delete and Do are unimplemented by the fake and fail, which changes nothing here).
TEST(EtcdKVLogTest, EachCallIsRecordedWithItsIdAndTheValueOnlyByItsSize) {
  const std::string value = "secret-v1";
  FixedValueKVService service(value);
  FakeEtcdServer server({&service});
  EtcdKV kv(etcdserverpb::KV::NewStub(server.channel()), server.NoAuth());
  common::testutil::LogCapture logs;
  ASSERT_TRUE(kv.Put("k", Slice<unsigned char>(value.data(), static_cast<int>(value.size())), {}).Get().error.Ok());
  kv.Delete("k", {}).Get();
  kv.Do(Op::OpTxn({Op::OpGet("k")})).Get();
  const std::vector<std::string> records = logs.Records();
  const char* expected[] = {
      "debug|Put. call_id:1 key:k value_size:9",        "debug|Put before send. call_id:1 key:k value_size:9",
      "debug|Put after send. call_id:1 key:k value_size:9", "debug|Get. call_id:2,key:k",
      "debug|Get before send. call_id:2 key:k",          "debug|Get after send. call_id:2 key:k",
      "debug|call_id:3",                                 "debug|call_id:4",
  };
  for (const char* record : expected) {
    EXPECT_EQ(std::count(records.begin(), records.end(), std::string(record)), 1) << record;
  }
  EXPECT_EQ(logs.Count(value), 0);
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
