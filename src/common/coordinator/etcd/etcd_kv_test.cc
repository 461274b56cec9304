// The etcd key-value object against an in-process fake KV service: a Put succeeds only when the key
// read back right after it holds exactly the bytes written.
#include <gtest/gtest.h>

#include <string>

#include "common/coordinator/etcd/etcd_fake_server_testutil.h"
#include "common/coordinator/etcd/etcd_kv.h"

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

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
