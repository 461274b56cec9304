// Tests of the etcd conversions, the retry classification, the endpoint shuffle, the target and the
// factory's lock-order setting.
#include "common/coordinator/etcd/etcd_util.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <grpc/support/sync.h>
#include <gtest/gtest.h>

#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/log/log_capture_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace etcd {
namespace {

using Bytes = Slice<unsigned char>;

// Each row checks one error against four predicates. Retry is true where the error is a failure
// and one of the two text matches holds, while resend follows the token match alone: a request
// refused for its token cannot have applied, but one whose connection broke may have.
TEST(EtcdUtilTest, RetryClassificationTable) {
  struct Case {
    Error error;
    bool connection;  // IsConnectionError(message)
    bool token;       // IsAuthTokenError(error)
    bool retry;       // IsWorthRetry
    bool resend;      // IsWorthResend (transactions)
  };
  // Matching takes the whole message with ASCII case ignored, so "CONNECTION TIMED OUT" counts,
  // while the prefix in "read: Connection timed out" and the final full stop in "etcdserver:
  // request timed out." each spoil the match. The row with code 0 carries a connection text but is
  // no failure, so it is a connection message and still not worth a retry.
  const Case cases[] = {
      {Error(), false, false, false, false},
      {Error(14, "Connection timed out"), true, false, true, false},
      {Error(14, "CONNECTION TIMED OUT"), true, false, true, false},
      {Error(14, "Connection reset by peer"), true, false, true, false},
      {Error(14, "etcdserver: request timed out"), true, false, true, false},
      {Error(14, "keepalive watchdog timeout"), true, false, true, false},
      {Error(16, "etcdserver: invalid auth token"), false, true, true, true},
      {Error(16, "etcdserver: Invalid AUTH token"), false, true, true, true},
      {Error(14, "read: Connection timed out"), false, false, false, false},
      {Error(14, "etcdserver: request timed out."), false, false, false, false},
      {Error(14, "failed to connect to all addresses"), false, false, false, false},
      {Error(4, "Deadline Exceeded"), false, false, false, false},
      {Error(0, "Connection timed out"), true, false, false, false},
      {Error(9, "etcdserver: user name is empty"), false, false, false, false},
      {Error(16, ""), false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string& message = c.error.Message();
    EXPECT_EQ(util::IsConnectionError(message), c.connection) << c.error;
    EXPECT_EQ(util::IsAuthTokenError(c.error), c.token) << c.error;
    EXPECT_EQ(util::IsWorthRetry(c.error), c.retry) << c.error;
    EXPECT_EQ(util::IsWorthResend(c.error), c.resend) << c.error;
  }
  // A default string_view has a null data pointer and length 0, so the comparison must cope with
  // an empty message without reading through the pointer.
  EXPECT_FALSE(util::IsAuthTokenError(std::string_view()));
}

// A write is told "outcome unknown" exactly when its request may have reached etcd and no answer
// says what became of it.
TEST(EtcdUtilTest, WriteOutcomeUnknownTable) {
  using grpc::StatusCode;
  struct Case {
    grpc::Status status;
    bool unknown;
  };
  // For UNAVAILABLE the text decides. The row that starts with "failed to connect to all
  // addresses" is false because the call never left, even with "; last error: refused" after it,
  // so that text is not matched as a whole message. The other UNAVAILABLE rows are true, etcd's
  // own "request timed out" included, since a write may commit after etcd stops waiting for it.
  const Case cases[] = {
      {grpc::Status::OK, false},
      {grpc::Status(StatusCode::UNAVAILABLE, "Connection reset by peer"), true},
      {grpc::Status(StatusCode::UNAVAILABLE, "Socket closed"), true},
      {grpc::Status(StatusCode::UNAVAILABLE, "etcdserver: request timed out"), true},
      {grpc::Status(StatusCode::UNAVAILABLE, "failed to connect to all addresses; last error: refused"), false},
      {grpc::Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), true},
      {grpc::Status(StatusCode::CANCELLED, "Cancelled"), true},
      {grpc::Status(StatusCode::UNKNOWN, "Stream removed"), true},
      {grpc::Status(StatusCode::INTERNAL, "Received RST_STREAM"), true},
      {grpc::Status(StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token"), false},
      {grpc::Status(StatusCode::INVALID_ARGUMENT, "etcdserver: key is not provided"), false},
      {grpc::Status(StatusCode::NOT_FOUND, "etcdserver: requested lease not found"), false},
      {grpc::Status(StatusCode::FAILED_PRECONDITION, "etcdserver: user name is empty"), false},
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "etcdserver: too many requests"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::MayHaveApplied(c.status), c.unknown)
        << static_cast<int>(c.status.error_code()) << " " << c.status.error_message();
  }
  // The transport's message here is one that IsWorthRetry would accept by itself. Inside the 11907
  // error it is only part of a longer text, so the whole-message match no longer holds and the
  // backend does not repeat a write that may have been applied.
  const Error unknown = util::OutcomeUnknown(grpc::Status(StatusCode::UNAVAILABLE, "Connection reset by peer"));
  EXPECT_EQ(unknown.Code(), 11907);
  EXPECT_NE(unknown.Message().find("Connection reset by peer"), std::string::npos) << unknown;
  EXPECT_FALSE(util::IsWorthRetry(unknown));
}

// UNAVAILABLE is gRPC code 14. The third status argument, the binary details, must not leak into
// the message. The last check shows that code 14 alone does not earn a retry: the text "no route"
// is not among the connection errors.
TEST(EtcdUtilTest, FromGrpcKeepsCodeAndMessage) {
  const Error error = util::FromGRPC(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no route", "details"));
  EXPECT_EQ(error.Code(), 14);
  EXPECT_EQ(error.Message(), "no route");
  EXPECT_FALSE(util::IsWorthRetry(error));
}

// A full database fails every write: many failures leave one line that names the cause.
TEST(EtcdUtilTest, AFullDatabaseIsLoggedOnceNotPerFailedCall) {
  testutil::LogCapture logs;
  // The record is limited to one a minute, so all the calls are expected to fall within one such
  // period.
  for (int i = 0; i < 1000; ++i) {
    const Error error = util::FromGRPC(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "etcdserver: mvcc: database space exceeded"));
    // Limiting the log must not change the result: each of the calls still returns its own error,
    // and RESOURCE_EXHAUSTED is code 8.
    EXPECT_EQ(error.Code(), 8);
  }
  EXPECT_EQ(logs.Count("etcd refuses every write: its database is full (NOSPACE alarm"), 1);
  // The clear record replaces the general one for this cause; if both were written, the general
  // record would still add noise during a full database.
  EXPECT_EQ(logs.Count("grpc status, error code:"), 0);
}

TEST(EtcdUtilTest, CompareBuilder) {
  etcdserverpb::Compare value;
  // The compared value sits in a protobuf oneof, so the builder has to set the member that belongs
  // to the target. Target and member are checked separately because protobuf does not tie them
  // together.
  util::CmpToCompare(Compare(Cmp::Value("k"), "!=", Bytes("v")), &value);
  EXPECT_EQ(value.target(), etcdserverpb::Compare::VALUE);
  EXPECT_EQ(value.result(), etcdserverpb::Compare::NOT_EQUAL);
  EXPECT_EQ(value.target_union_case(), etcdserverpb::Compare::kValue);
  EXPECT_EQ(value.value(), "v");

  etcdserverpb::Compare version;
  // Version 0 is etcd's way to say that the key does not exist. A oneof member set to 0 still
  // counts as set, so the case must be kVersion here; reading version() alone could not tell this
  // from an unset field.
  util::CmpToCompare(Compare(Cmp::Version("k"), "=", 0), &version);
  EXPECT_EQ(version.target_union_case(), etcdserverpb::Compare::kVersion);
  EXPECT_EQ(version.version(), 0);

  etcdserverpb::Compare unset;
  // A default Cmp carries no value to compare. VERSION is the enum's zero value, so the target
  // reads as VERSION although the oneof stays unset.
  util::CmpToCompare(Cmp(), &unset);
  EXPECT_EQ(unset.target(), etcdserverpb::Compare::VERSION);
  EXPECT_EQ(unset.target_union_case(), etcdserverpb::Compare::TARGET_UNION_NOT_SET);

  etcdserverpb::Compare prefix;
  // A prefix range ends at the prefix with its last byte raised by one: '/' is 0x2F and the next
  // byte, 0x30, is '0', so "a/" gives the end "a0", which is itself excluded.
  util::CmpToCompare(Compare(Cmp::ModRevision("a/").WithPrefix(), ">", 7), &prefix);
  EXPECT_EQ(prefix.range_end(), "a0");
  EXPECT_EQ(prefix.mod_revision(), 7);
}

TEST(EtcdUtilTest, SortFields) {
  // The cast makes an order outside the enumeration; it falls back to 0, which is NONE, instead of
  // being sent to etcd as 5.
  const etcdserverpb::RangeRequest bad_order = util::ToRangeRequest(
      Op::OpGet("k", {OpOption::WithSort(SortOption::MOD, static_cast<SortOption::Order>(5))}));
  EXPECT_EQ(bad_order.sort_order(), etcdserverpb::RangeRequest::NONE);
  // The two sort fields fall back independently: target 9 becomes 0, which is KEY, while the valid
  // ASCEND order is kept.
  const etcdserverpb::RangeRequest bad_target = util::ToRangeRequest(
      Op::OpGet("k", {OpOption::WithSort(static_cast<SortOption::Target>(9), SortOption::ASCEND)}));
  EXPECT_EQ(bad_target.sort_order(), etcdserverpb::RangeRequest::ASCEND);
  EXPECT_EQ(bad_target.sort_target(), etcdserverpb::RangeRequest::KEY);
  const etcdserverpb::RangeRequest plain = util::ToRangeRequest(Op::OpGet("k", {OpOption::WithLimit(3)}));
  EXPECT_EQ(plain.sort_order(), etcdserverpb::RangeRequest::NONE);
  EXPECT_EQ(plain.limit(), 3);
  // A builder for another kind leaves the message empty.
  EXPECT_EQ(util::ToRangeRequest(Op::OpPut("k", "v")).key(), "");
  EXPECT_EQ(util::ToPutRequest(Op::OpGet("k")).key(), "");
}

TEST(EtcdUtilTest, TxnRequestKinds) {
  const Op nested = Op::OpTxn({Op::OpPut("n", "1")});
  // The then-list holds one operation of each convertible kind and a watch, which has no
  // counterpart among etcd's request operations.
  const Op txn = Op::OpTxn({Compare(Cmp::Version("k"), "=", 0)},
                           {Op::OpGet("k"), Op::OpPut("k", "v"), Op::OpDelete("k"), nested,
                            Op::OpWatch("k", {})},
                           {Op::OpGet("k")});
  const etcdserverpb::TxnRequest request = util::ToTxnRequest(txn);
  // The watch still takes up an entry, so the count is 5 and the positions stay in step with the
  // caller's list. This is an ASSERT because the indexed reads below would run past the end of a
  // shorter list.
  ASSERT_EQ(request.success_size(), 5);
  EXPECT_EQ(request.success(0).request_case(), etcdserverpb::RequestOp::kRequestRange);
  EXPECT_EQ(request.success(1).request_case(), etcdserverpb::RequestOp::kRequestPut);
  EXPECT_EQ(request.success(2).request_case(), etcdserverpb::RequestOp::kRequestDeleteRange);
  EXPECT_EQ(request.success(3).request_case(), etcdserverpb::RequestOp::kRequestTxn);
  // The entry made for the watch is present but empty.
  EXPECT_EQ(request.success(4).request_case(), etcdserverpb::RequestOp::REQUEST_NOT_SET);
  EXPECT_EQ(request.compare_size(), 1);
  EXPECT_EQ(request.failure_size(), 1);
}

TEST(EtcdUtilTest, WatchRequests) {
  // The filters are given as delete, then put, yet come out as NOPUT, then NODELETE: the builder's
  // order is its own and does not follow the options.
  const Op watch = Op::OpWatch("k", {OpOption::WithFilterDelete(), OpOption::WithFilterPut(),
                                     OpOption::WithRev(12), OpOption::WithPrefix()});
  const etcdserverpb::WatchRequest create = util::ToWatchCreateRequest(watch, 77);
  ASSERT_TRUE(create.has_create_request());
  ASSERT_EQ(create.create_request().filters_size(), 2);
  EXPECT_EQ(create.create_request().filters(0), etcdserverpb::WatchCreateRequest::NOPUT);
  EXPECT_EQ(create.create_request().filters(1), etcdserverpb::WatchCreateRequest::NODELETE);
  EXPECT_EQ(create.create_request().watch_id(), 77);
  EXPECT_EQ(create.create_request().start_revision(), 12);
  // The prefix "k" ends at "l", the next byte after 'k'.
  EXPECT_EQ(create.create_request().range_end(), "l");
  EXPECT_EQ(util::ToWatchCancelRequest(77).cancel_request().watch_id(), 77);
}

TEST(EtcdUtilTest, ResponseConversions) {
  etcdserverpb::RangeResponse range;
  range.mutable_header()->set_revision(5);
  // This is 2^32 + 1; cut to 32 bits it would read as 1, which a check with a small count would
  // not reveal.
  range.set_count(4294967297LL);
  range.set_more(true);
  auto* kv = range.add_kvs();
  // The explicit length keeps the zero byte inside the key. Built from the literal alone, the
  // string would end at "a", and the test could not show that keys are copied by length.
  kv->set_key(std::string("a\0b", 3));
  kv->set_value("v");
  kv->set_mod_revision(4);
  const RangeResult result = util::FromEtcd(grpc::Status::OK, range);
  EXPECT_EQ(result.count, 4294967297LL);  // counts are 64-bit
  EXPECT_TRUE(result.more);
  EXPECT_EQ(result.revision, 5);
  ASSERT_EQ(result.kvs.size(), 1u);
  EXPECT_EQ(result.kvs[0].key.string(), std::string("a\0b", 3));
  EXPECT_EQ(result.kvs[0].mod_revision, 4);

  etcdserverpb::TxnResponse txn;
  txn.mutable_header()->set_revision(9);
  txn.set_succeeded(true);
  txn.add_responses()->mutable_response_put()->mutable_header()->set_revision(9);
  // A response without a member set must still produce an entry, of kind kNone, so that results
  // line up with the transaction's operations.
  txn.add_responses();
  const TxnResult txn_result = util::FromEtcd(grpc::Status::OK, txn);
  // The transaction's own header revision, 9, is left out, but the nested put result keeps the 9
  // from its own header.
  EXPECT_EQ(txn_result.revision, 0);
  ASSERT_EQ(txn_result.responses.size(), 2u);
  EXPECT_TRUE(txn_result.responses[0].HasPutResult());
  EXPECT_EQ(txn_result.responses[0].GetPutResult().revision, 9);
  EXPECT_EQ(txn_result.responses[1].GetResultCase(), OpResult::kNone);

  // The response is empty because it is ignored for a failed status; the record's error comes from
  // the status alone.
  const PutResult failed =
      util::FromEtcd(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), etcdserverpb::PutResponse());
  EXPECT_EQ(failed.error.Code(), 14);
  EXPECT_EQ(failed.error.Message(), "down");

  // A lock's wait that ran out reads the same whether the client's timer or etcd's context ended it.
  struct LockCase {
    grpc::Status status;
    int code;
    std::string message;
  };
  const std::string ran_out = "The lock was not obtained within the ttl time, please try again.";
  // DEADLINE_EXCEEDED counts whatever its text, here "late". Etcd's text counts only together with
  // UNKNOWN: the same words under UNAVAILABLE keep code 14, and "context canceled" keeps code 2.
  const std::vector<LockCase> lock_cases = {
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"), 11906, ran_out},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "context deadline exceeded"), 11906, ran_out},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "context canceled"), 2, "context canceled"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "context deadline exceeded"), 14, "context deadline exceeded"},
  };
  for (const LockCase& c : lock_cases) {
    const LockResult lock = util::FromEtcd(c.status, v3lockpb::LockResponse());
    EXPECT_EQ(lock.error.Code(), c.code) << c.status.error_message();
    EXPECT_EQ(lock.error.Message(), c.message);
  }
  // An unlock that runs out of time keeps DEADLINE_EXCEEDED, code 4, since the text about not
  // obtaining the lock would be wrong for it.
  const UnlockResult unlock =
      util::FromEtcd(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"), v3lockpb::UnlockResponse());
  EXPECT_EQ(unlock.error.Code(), 4);

  mvccpb::Event event;
  // PUT is the default event type, so DELETE is set to show that the type is really converted.
  event.set_type(mvccpb::Event::DELETE);
  event.mutable_kv()->set_key("gone");
  const WatchEvent converted = util::FromEtcd(event);
  EXPECT_EQ(converted.type, WatchEvent::kDelete);
  EXPECT_EQ(converted.kv.key.string(), "gone");
  EXPECT_TRUE(converted.prev_kv.key.empty());
}

TEST(EtcdClientTest, ShuffleKeepsEveryAddressOnce) {
  // Each call seeds its own generator from the clock, so calls in a tight loop are correlated; a few
  // thousand of them still reach every order.
  std::set<std::string> orders;
  // Three addresses have 3! = 6 orders. The loop ends as soon as all have been seen; the limit of
  // 5000 only keeps a shuffle that misses an order from running forever.
  for (int i = 0; i < 5000 && orders.size() < 6; ++i) {
    std::string out;
    ASSERT_TRUE(shuffle_etcd_uri("a:1,b:2,c:3", &out));
    orders.insert(out);
  }
  EXPECT_EQ(orders.size(), 6u);
  for (const std::string& order : orders) {
    // The length is 11: three addresses of three characters and two commas. With the length
    // unchanged and each address found, there is no room for a duplicate.
    EXPECT_EQ(order.size(), std::string("a:1,b:2,c:3").size());
    for (const char* address : {"a:1", "b:2", "c:3"}) EXPECT_NE(order.find(address), std::string::npos);
  }
}

TEST(EtcdClientTest, ShuffleTable) {
  struct Case {
    std::string uri;
    bool ok;
    std::set<std::string> allowed;  // possible outputs when ok
  };
  // A scheme is taken off whichever address carries it and put at the front of the shuffled list.
  // A space stays with its address, hence " b:2,a:1". An empty item, as in "a:1,,b:2" or after a
  // final comma, rejects the whole list, and so do a missing port and extra colons, the bracketed
  // IPv6 form included.
  const Case cases[] = {
      {"a:1", true, {"a:1"}},
      {"ipv4:a:1,b:2", true, {"ipv4:a:1,b:2", "ipv4:b:2,a:1"}},
      {"a:1,ipv4:b:2", true, {"ipv4:a:1,b:2", "ipv4:b:2,a:1"}},
      {"a:1, b:2", true, {"a:1, b:2", " b:2,a:1"}},
      {"a", false, {}},
      {"a:1:2:3", false, {}},
      {"", false, {}},
      {"a:1,,b:2", false, {}},
      {"a:1,", false, {}},
      {"[::1]:2379", false, {}},
  };
  for (const Case& c : cases) {
    // The marker shows that a rejected list leaves the output as it was, so a caller never sees a
    // half-built one.
    std::string out = "untouched";
    EXPECT_EQ(shuffle_etcd_uri(c.uri, &out), c.ok) << c.uri;
    if (c.ok) {
      EXPECT_EQ(c.allowed.count(out), 1u) << c.uri << " gave " << out;
    } else {
      EXPECT_EQ(out, "untouched") << c.uri;
    }
  }
}

TEST(EtcdClientTest, ChannelTargetTable) {
  struct Case {
    std::string shuffled;
    std::string target;
  };
  const Case cases[] = {
      {"127.0.0.1:2379", "127.0.0.1:2379"},
      {"localhost:2379", "localhost:2379"},
      {"127.0.0.1:1,127.0.0.2:2", "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {"ipv4:127.0.0.1:1,127.0.0.2:2", "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {"dns:127.0.0.1:1,127.0.0.2:2", "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {"localhost:1,127.0.0.2:2", "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {"ipv4:localhost:1", "ipv4:127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_TRUE(MakeChannelTarget(c.shuffled, &target).Ok()) << c.shuffled;
    EXPECT_EQ(target, c.target) << c.shuffled;
  }
  std::string target;
  // The .invalid domain is reserved and never resolves. One name that cannot be resolved fails the
  // whole list, although the second address is usable.
  EXPECT_TRUE(MakeChannelTarget("no-such-host.invalid:1,127.0.0.1:2", &target).HasError());
}

// gRPC's locks taken in both orders, one after the other on one thread: no deadlock, but absl's
// lock-order bookkeeping (on in the system's absl build) takes it for one and aborts the process. The
// client's factory switches that bookkeeping off first thing, even for a list it then rejects. Run
// in a child process: the mode is process-wide.
TEST(EtcdClientTest, GrpcLocksInEitherOrderDoNotEndTheProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // the child does not inherit a lock-order mode or lock history from tests that ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 is reached only after both lock orders have run. Code 2 means that the factory
  // returned a client for the malformed list, and an abort ends the child by a signal, so either
  // one fails the expectation. _Exit leaves without running static destructors or exit handlers,
  // which keeps them out of the result.
  EXPECT_EXIT(
      {
        ClientConf conf;
        conf.endpoints = "not-a-list";
        if (NewClient(conf) != nullptr) std::_Exit(2);
        gpr_mu a;
        gpr_mu b;
        gpr_mu_init(&a);
        gpr_mu_init(&b);
        gpr_mu_lock(&a);
        gpr_mu_lock(&b);
        gpr_mu_unlock(&b);
        gpr_mu_unlock(&a);
        gpr_mu_lock(&b);
        gpr_mu_lock(&a);
        gpr_mu_unlock(&a);
        gpr_mu_unlock(&b);
        gpr_mu_destroy(&a);
        gpr_mu_destroy(&b);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AuthTokenTest, CheckedTtl) {
  struct Case {
    int ttl;
    int64_t checked;
  };
  // The expected values are a third of the ttl in integer division, but at least 1: 300 gives 100,
  // 5 gives 1, 8 gives 2. For 1 and 0 the division gives 0, and for -4 it gives -1; all three are
  // raised to 1, so the result is never zero or negative.
  const Case cases[] = {{300, 100}, {5, 1}, {6, 2}, {8, 2}, {0, 1}, {-4, 1}, {1, 1}};
  for (const Case& c : cases) EXPECT_EQ(AuthToken::CheckedTtl(c.ttl), c.checked) << c.ttl;
}

}  // namespace
}  // namespace etcd
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
