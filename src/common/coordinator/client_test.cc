// Tests of the client base and the builder that need no server.
#include "common/coordinator/client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/temp_dir_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace {

// A key-value object that only has the base operations to offer.
class BareKV : public KV {
 public:
  // No test here calls this override or the ones below it, so the empty futures they return are
  // never waited on.
  future::Future<PutResult> Put(const Slice<unsigned char>&, const Slice<unsigned char>&,
                                std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<RangeResult> Get(const Slice<unsigned char>&, std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>&, int,
                                              std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>&,
                                           std::initializer_list<OpOption>) override {
    return {};
  }
  future::Future<CompactResult> Compact(int, std::initializer_list<CompactOption>) override { return {}; }
  future::Future<OpResult> Do(const Op&) override { return {}; }
  std::unique_ptr<Txn> BeginTxn() override { return nullptr; }
};

// BareKV overrides neither batch method, so both calls reach the code in KV itself. No thread or
// server stands behind the object to complete a future later: the one returned must already hold
// its error, or Get() could not come back.
TEST(KVTest, BatchOperationsAnswerNotImplementedAtOnce) {
  BareKV kv;
  EXPECT_EQ(kv.BatchGet({"a"}, {}).Get().error.Code(), 11834);
  EXPECT_EQ(kv.BatchPut({KeyValue()}, {}).Get().error.Code(), 11834);
}

// Records the order in which a client's objects are destroyed.
std::vector<std::string>* g_destroyed = nullptr;

// The destructors of the Order classes write through g_destroyed without a null check, so a test
// must point it at a live vector before such an object is destroyed.
class OrderKV : public BareKV {
 public:
  ~OrderKV() override { g_destroyed->push_back("kv"); }
};

class OrderLease : public Lease {
 public:
  ~OrderLease() override { g_destroyed->push_back("lease"); }
  future::Future<LeaseGrantResult> Grant(int64_t) override { return {}; }
  future::Future<LeaseRevokeResult> Revoke(int64_t) override { return {}; }
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t) override { return {}; }
  future::Future<LeaseLeasesResult> Leases() override { return {}; }
  Error KeepAlive(int64_t, std::function<void(const LeaseKeepAliveResult&)>) override { return Error(); }
  Error Close() override { return Error(); }
};

class OrderLock : public Lock {
 public:
  ~OrderLock() override { g_destroyed->push_back("lock"); }
  future::Future<LockResult> AcquireLock(const Slice<unsigned char>&, int64_t,
                                         std::function<void(const std::string&, int)>) override {
    return {};
  }
  future::Future<UnlockResult> Unlock(const Slice<unsigned char>&) override { return {}; }
};

class TestClient : public Client {
 public:
  // The members belong to Client, so they are assigned in the body, not in an initializer list.
  // With false only kv_ is set; a watch object is set in neither case.
  TestClient(bool with_lease_and_lock) {
    kv_ = std::make_unique<OrderKV>();
    if (with_lease_and_lock) {
      lease_ = std::make_unique<OrderLease>();
      lock_ = std::make_unique<OrderLock>();
    }
  }
  std::shared_ptr<Election> NewElection(const std::string&, int64_t) override { return nullptr; }
};

TEST(ClientTest, DestroysLockBeforeLeaseBeforeKV) {
  std::vector<std::string> destroyed;
  // The vector is declared outside the inner block because it must outlive the client, whose
  // destruction at the end of that block fills it.
  g_destroyed = &destroyed;
  { TestClient client(true); }
  // TestClient has no destructor or members of its own, so this order comes from Client;
  // reordering the assignments in TestClient's constructor would not change it.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"lock", "lease", "kv"}));
  // Cleared before the local vector goes out of scope, so that the global never points at a dead
  // stack object.
  g_destroyed = nullptr;
}

TEST(ClientTest, MissingServicesAnswerNotSupport) {
  std::vector<std::string> destroyed;
  // Needed although the order is not checked here: the client still owns an OrderKV, whose
  // destructor records itself.
  g_destroyed = &destroyed;
  {
    TestClient client(false);
    EXPECT_EQ(client.Grant(5).Get().error.Code(), -1);
    EXPECT_EQ(client.Grant(5).Get().error.Message(), "Not Support");
    EXPECT_EQ(client.AcquireLock("k", 5, nullptr).Get().error.Message(), "Not Support");
    EXPECT_EQ(client.KeepAlive(1, nullptr).Message(), "Not Support");
    EXPECT_EQ(client.CloseWatch().Message(), "Not Support");
    // Completion returns a plain number, so a missing service shows as 0 instead of an error. The
    // nonzero argument makes an echoed input fail the check.
    EXPECT_EQ(client.Completion(3), 0);
  }
  g_destroyed = nullptr;
}

// Each test's files in a directory of its own: tests of this fixture run at once in processes of their
// own, where a name made of the fixture's address could be the same in two of them.
class BuilderTest : public ::testing::Test {
 protected:
  // The path is state of the whole process: without the reset, a later test in the same process
  // would start with this test's file. TearDown runs before the fixture's members are destroyed,
  // so the path is cleared while temp_ still exists.
  void TearDown() override { SetProcessConfigPath(""); }
  // Must stay declared before dir_, which is initialized from it.
  common::testutil::TempDir temp_{"tarn-builder"};
  const std::filesystem::path dir_{temp_.path()};
};

TEST_F(BuilderTest, UnknownBackendGivesEmptyClient) {
  SetProcessConfigPath((dir_ / "absent-but-unused.conf").string());
  // The file does exist when the builders run, so a null client cannot be blamed on an unreadable
  // configuration, only on the backend name. Names match by case: "ETCD" is unknown while "etcd"
  // is found.
  std::ofstream(dir_ / "absent-but-unused.conf") << "[coordinator]\n";
  EXPECT_EQ(Builder("ETCD", "127.0.0.1:1").NewClient(), nullptr);
  EXPECT_EQ(Builder("", "127.0.0.1:1").NewClient(), nullptr);
  EXPECT_FALSE(Builder::HasBackend("ETCD"));
  EXPECT_FALSE(Builder::HasBackend(""));
  EXPECT_TRUE(Builder::HasBackend("etcd"));
}

TEST_F(BuilderTest, SettingsComeFromTheProcessConfigurationFile) {
  const auto path = dir_ / "tarn.conf";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // builder looks for it.
  std::ofstream(path) << "[coordinator]\ncoordinator_enable_auth = true\ncoordinator_user = admin\n"
                         "coordinator_password = s3cret\n";
  SetProcessConfigPath(path.string());
  Builder builder("etcd", "127.0.0.1:1");
  EXPECT_TRUE(builder.conf().enable_auth);
  EXPECT_EQ(builder.conf().user, "admin");
  EXPECT_EQ(builder.conf().password, "s3cret");
  // The file sets neither this key nor the load balancer, so both show their defaults beside
  // values that were read.
  EXPECT_EQ(builder.conf().token_ttl, 300);
  EXPECT_EQ(builder.conf().load_balancer, "");
}

TEST_F(BuilderTest, DefaultsWithoutKeys) {
  const auto path = dir_ / "tarn.conf";
  // A readable file without the section separates missing keys, which give defaults, from a
  // missing file, which gives no client.
  std::ofstream(path) << "[global]\n";
  SetProcessConfigPath(path.string());
  Builder builder("etcd", "127.0.0.1:1");
  EXPECT_FALSE(builder.conf().enable_auth);
  EXPECT_EQ(builder.conf().user, "root");
  EXPECT_EQ(builder.conf().password, "");
  EXPECT_EQ(builder.conf().token_ttl, 300);
}

TEST_F(BuilderTest, NamedFileThatCannotBeReadGivesNoClient) {
  SetProcessConfigPath((dir_ / "missing.conf").string());
  // Construction must succeed even though nothing created the file; the failure shows only as the
  // null result of NewClient().
  Builder builder("etcd", "127.0.0.1:1");
  EXPECT_EQ(builder.NewClient(), nullptr);
}

TEST_F(BuilderTest, BadEndpointListGivesNoClient) {
  const auto path = dir_ / "tarn.conf";
  std::ofstream(path) << "[global]\n";
  SetProcessConfigPath(path.string());
  // Split at the commas, the list is "a:1", "" and "b:2": one empty entry rejects the whole list,
  // instead of being skipped in favour of the two good ones.
  EXPECT_EQ(Builder("etcd", "a:1,,b:2").NewClient(), nullptr);
  EXPECT_EQ(Builder("etcd", "").NewClient(), nullptr);
}

}  // namespace
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
