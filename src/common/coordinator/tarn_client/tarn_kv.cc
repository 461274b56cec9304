// The native backend's key-value operations: one KvService call per operation, answered through a
// future completed by the call's closure.
#include "common/coordinator/tarn_client/tarn_kv.h"

#include <functional>
#include <string>
#include <utility>

#include "common/log/bytes_for_log.h"
#include "rpc/closure.h"
#include "rpc/controller.h"
#include "rpc/endpoint.h"
#include "service_rpc.pb.h"
#include "tarn_kv.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

namespace {

// Answers input that is rejected before any call is issued. The future is already complete, so a
// caller waiting on it returns at once, and every field of the result other than the error keeps
// its default.
template <typename Result>
future::Future<Result> Refused() {
  Result result;
  result.error = Error(error::kKvLayerReceivedInvalidParameters);
  return future::MakeReadyFuture(std::move(result));
}

// One issued call: what the closure needs until the reply has been handed over.
template <typename Request, typename Response>
struct KvCall {
  // Holds a reference for the length of the call, so the channel outlives it even if the stub lets
  // go of its own. Declared first, it is destroyed last, after the controller and the messages
  // that were used on it.
  std::shared_ptr<rpc::Channel> channel;
  // The controller and the response are written while the call is in flight, long after the
  // issuing function has returned, so they live in this heap object and not on that function's
  // stack.
  rpc::Controller cntl;
  Request request;
  Response response;
  // (transport error, reply). The reply is valid during the call only.
  std::function<void(const common::Error&, const Response*)> done;
};

// Runs once the call has ended, whether or not it succeeded, and passes the outcome to `done`.
// Both branches pass a non-null reply; after a failure its content means nothing and the transport
// error has to be looked at first.
template <typename Request, typename Response>
void HandleKvResponse(KvCall<Request, Response>* call) {
  // Takes ownership before anything else, so the call object is freed on every way out, but only
  // after `done` has returned. Callbacks must therefore convert all they need from the reply
  // before they return.
  std::unique_ptr<KvCall<Request, Response>> owned(call);
  if (call->cntl.Failed()) {
    TARN_LOG(indexclient_logger, error) << "brpc failed: " << call->cntl.ErrorText();
    // The RPC library's own code and text go to the log only. An injected failure of 2001, for
    // example, reaches the caller as -12308 "connect fail".
    call->done(common::Error(error::kCcConnectFail), &call->response);
  } else {
    call->done(common::Error(), &call->response);
  }
}

// Issues `method` on the channel of `slot`. Without a channel the callback runs at once with -13602.
template <typename Request, typename Response>
common::Error IssueKvCall(TarnServiceStub* stub, const char* what, int slot, Request&& request,
                          void (tarnrpcpb::KvService_Stub::*method)(google::protobuf::RpcController*, const Request*,
                                                                    Response*, google::protobuf::Closure*),
                          std::function<void(const common::Error&, const Response*)> done) {
  // This reference is what the call runs on. Callers that looked the channel up earlier did so for
  // their log line, and the answer may have changed since.
  std::shared_ptr<rpc::Channel> channel = stub->GetRpcChannelBySlot(slot);
  if (!channel) {
    // Runs on the caller's own thread, before this function returns, and is the one case where the
    // reply is null. Callbacks must not read the reply until they know the transport error is Ok.
    done(common::Error(error::kIdxIndexServerShardNotFound), nullptr);
    return common::Error(error::kIdxIndexServerShardNotFound);
  }
  // Released by HandleKvResponse, which the closure below calls with this pointer.
  auto* call = new KvCall<Request, Response>;
  call->channel = channel;
  call->request = std::move(request);
  call->done = std::move(done);
  // A local is enough here: the generated stub merely forwards to the channel, and the call object
  // keeps that alive.
  tarnrpcpb::KvService_Stub kv_stub(channel.get());
  TARN_LOG(indexclient_logger, debug) << "KV " << what << ": shard_sn=" << slot << " remote=" << channel->server();
  (kv_stub.*method)(&call->cntl, &call->request, &call->response,
                    rpc::NewCallback(&HandleKvResponse<Request, Response>, call));
  // Ok means only that the call was issued; its outcome goes to `done`. `call` must not be touched
  // from here on, since the closure may already have run on another thread and deleted it.
  return common::Error();
}

// The error of a finished call: the transport's, else the reply header's (also asked for when
// `empty_is_error` and the reply carries no record). Tells the stub of codes that may mean a stale view.
template <typename Response>
Error CallError(TarnServiceStub* stub, const common::Error& transport, const Response* reply, bool empty_is_error) {
  // Has to come before any use of `reply`, which is null when the slot had no channel. That case
  // passes through here too, so the stub hears of -13602 and can ask for a new view.
  if (!transport.Ok()) {
    TARN_LOG(indexclient_logger, error) << "rpc failed: code = " << transport.Code()
                                        << " message=" << transport.Message();
    stub->HandleIOError(transport.Code());
    return Error(transport.Code(), transport.Message());
  }
  // An Ok transport error comes only from HandleKvResponse, which passes the address of a real
  // response, so the reply can be read without a null check.
  const auto& err = reply->header().err();
  if (err.code() != 0 || empty_is_error) {
    TARN_LOG(indexclient_logger, error) << "response error=" << err.code() << " message=" << err.msg();
    // The stub is told of the code, and the caller still gets it: a header code of 13331 makes the
    // stub ask for a view refresh, while this operation fails with 13331 and is not retried here.
    stub->HandleIOError(err.code());
    return Error(err.code(), err.msg());
  }
  return Error();
}

KeyValue FromRecord(const tarnrpcpb::KeyValue& record) {
  KeyValue kv;
  // Built from pointer and length, so a zero byte inside a key or value does not cut it short.
  kv.key = Slice<unsigned char>(record.key().data(), static_cast<int>(record.key().size()));
  kv.value = Slice<unsigned char>(record.value().data(), static_cast<int>(record.value().size()));
  kv.create_revision = record.create_revision();
  kv.mod_revision = record.mod_revision();
  kv.version = record.version();
  kv.lease = record.lease();
  return kv;
}

std::string KeyString(const Slice<unsigned char>& key) { return key.string(); }

}  // namespace

// Copies the operation's own fields only. Nothing here sets or clears shard_sn and view_version;
// the caller fills those in, before or after this call.
void OpToRangeGetRequest(const Op& op, tarnrpcpb::KvRangeGetRequest& request) {
  if (!op.IsGet()) return;
  request.set_key(op.Key().string());
  request.set_range_end(op.Range().string());
  request.set_limit(static_cast<int32_t>(op.Limit()));
  request.set_revision(op.Rev());
  request.set_serializable(op.IsSerializable());
  request.set_keys_only(op.IsKeysOnly());
  request.set_count_only(op.IsCountOnly());
  request.set_min_mod_revision(op.MinModRev());
  request.set_max_mod_revision(op.MaxModRev());
  request.set_min_create_revision(op.MinCreateRev());
  request.set_max_create_revision(op.MaxCreateRev());
}

// Unlike the get counterpart, this does not look at the kind of operation: whatever `op` holds is
// copied, so the caller must pass a delete.
void OpToRangeDeleteRequest(const Op& op, tarnrpcpb::KvRangeDeleteRequest& request) {
  request.set_key_start(op.Key().string());
  request.set_key_end(op.Range().string());
  request.set_prev_kv(op.IsPrevKV());
  request.set_check_watch_kv(op.IsCheckWatchKV());
}

// Sent as a batch of one record through the same service method as BatchPut. The options are
// ignored. The record in the reply is the one the key held before: after "1" is stored under a
// key, putting "3" there yields a prev_kv of "1".
future::Future<PutResult> TarnKV::Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                      std::initializer_list<OpOption> /*options*/) {
  if (key.empty()) {
    TARN_LOG(indexclient_logger, error) << "Put key invalid, length=0";
    return Refused<PutResult>();
  }
  QzMasterStub* master = stub_->master_stub();
  const std::string key_text = KeyString(key);
  const int slot = master->SlotOfKey(key_text);
  tarnrpcpb::KvBatchPutRequest request;
  auto* record = request.add_records();
  record->set_key(key_text);
  record->set_value(value.string());
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(master->view_version()));
  TARN_LOG(indexclient_logger, debug) << "KV PUT: key=" << common::BytesForLog(key_text);
  // Shared between this function, which takes the future from it, and the callback, which may
  // complete it before or after this function returns.
  auto promise = std::make_shared<future::Promise<PutResult>>();
  // A local copy, because naming the member in the lambda would capture `this`, and the TarnKV may
  // be gone by the time the reply arrives.
  auto stub = stub_;
  // Only logs. The flow goes on to IssueKvCall, which finds the channel missing itself and
  // completes the promise with the error.
  if (!stub_->GetRpcChannelBySlot(slot)) {
    TARN_LOG(indexclient_logger, error) << " can't find io_channel for slot " << slot;
  }
  // The template arguments are spelled out because a lambda cannot be deduced as a std::function;
  // once they are given, it converts.
  IssueKvCall<tarnrpcpb::KvBatchPutRequest, tarnrpcpb::KvBatchPutResponse>(
      stub_.get(), "PUT", slot, std::move(request), &tarnrpcpb::KvService_Stub::Put,
      [stub, promise](const common::Error& transport, const tarnrpcpb::KvBatchPutResponse* reply) {
        PutResult result;
        // The null test guards records_size() here, since this argument is evaluated before
        // CallError gets to look at the transport error.
        result.error = CallError(stub.get(), transport, reply, reply != nullptr && reply->records_size() == 0);
        // records(0) may be read only when there is at least one record, so the size is tested as
        // well as the error.
        if (result.error.Ok() && reply != nullptr && reply->records_size() > 0) {
          result.prev_kv = FromRecord(reply->records(0));
          result.revision = reply->header().revision();
          TARN_LOG(indexclient_logger, debug)
              << "KV PUT with brpc: key=" << common::BytesForLog(reply->records(0).key()) << " success";
        }
        promise->SetResult(std::move(result));
      });
  return promise->GetFuture();
}

future::Future<BatchPutResult> TarnKV::BatchPut(const std::vector<KeyValue>& kvs,
                                                std::initializer_list<OpOption> options) {
  if (kvs.empty()) {
    TARN_LOG(indexclient_logger, error) << "BatchPut kvs.size() = 0";
    return Refused<BatchPutResult>();
  }
  QzMasterStub* master = stub_->master_stub();
  const std::string first_key = KeyString(kvs.front().key);
  // The first key picks the slot for the whole batch. That holds only while all keys live in one
  // slot; otherwise the batch would have to be split. An empty first key is still looked up here
  // before the loop refuses it.
  const int slot = master->SlotOfKey(first_key);
  tarnrpcpb::KvBatchPutRequest request;
  for (const KeyValue& kv : kvs) {
    // One empty key refuses the whole batch. With keys "a", "b" and "", two records are already in
    // the request, but it is dropped unsent and nothing is stored.
    if (kv.key.empty()) {
      TARN_LOG(indexclient_logger, error) << "Put key invalid, length=0";
      return Refused<BatchPutResult>();
    }
    auto* record = request.add_records();
    record->set_key(kv.key.string());
    record->set_value(kv.value.string());
    TARN_LOG(indexclient_logger, debug) << "KV BatchPUT: key=" << common::BytesForLog(kv.key.string()) << " ready";
  }
  // The get operation is never sent. It is built only to have the option list applied, so that the
  // previous-value flag can be read back from it.
  request.set_prev_value(Op::OpGet(kvs.front().key, options).IsPrevKV());
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(master->view_version()));
  if (!stub_->GetRpcChannelBySlot(slot)) {
    TARN_LOG(indexclient_logger, error) << " can't find io_channel for slot " << slot;
  }
  auto promise = std::make_shared<future::Promise<BatchPutResult>>();
  auto stub = stub_;
  IssueKvCall<tarnrpcpb::KvBatchPutRequest, tarnrpcpb::KvBatchPutResponse>(
      stub_.get(), "BATCHPUT", slot, std::move(request), &tarnrpcpb::KvService_Stub::Put,
      [stub, promise](const common::Error& transport, const tarnrpcpb::KvBatchPutResponse* reply) {
        BatchPutResult result;
        result.error = CallError(stub.get(), transport, reply, reply != nullptr && reply->records_size() == 0);
        // Only the revision is passed on. The records in the reply are counted for the log and not
        // copied to the result.
        if (result.error.Ok() && reply != nullptr) {
          result.revision = reply->header().revision();
          TARN_LOG(indexclient_logger, debug) << "KV BatchPUT: records=" << reply->records_size() << " success";
        }
        TARN_LOG(indexclient_logger, debug) << "KV BATCHPUT with brpc finish";
        promise->SetResult(std::move(result));
      });
  return promise->GetFuture();
}

future::Future<RangeResult> TarnKV::Get(const Slice<unsigned char>& key, std::initializer_list<OpOption> options) {
  if (key.empty()) {
    TARN_LOG(indexclient_logger, error) << "Get key invalid, length=0";
    return Refused<RangeResult>();
  }
  QzMasterStub* master = stub_->master_stub();
  const std::string key_text = KeyString(key);
  const int slot = master->SlotOfKey(key_text);
  tarnrpcpb::KvRangeGetRequest request;
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(master->view_version()));
  // The operation refers to key_text, a local, but the request takes its own copies of the
  // strings, so nothing in it depends on this frame once the call is issued.
  OpToRangeGetRequest(Op::OpGet(Slice<unsigned char>(key_text.data(), static_cast<int>(key_text.size())), options),
                      request);
  TARN_LOG(indexclient_logger, debug) << "KV GET: key=" << common::BytesForLog(key_text);
  auto promise = std::make_shared<future::Promise<RangeResult>>();
  auto stub = stub_;
  IssueKvCall<tarnrpcpb::KvRangeGetRequest, tarnrpcpb::KvRangeGetResponse>(
      stub_.get(), "range get", slot, std::move(request), &tarnrpcpb::KvService_Stub::GetRange,
      [stub, promise](const common::Error& transport, const tarnrpcpb::KvRangeGetResponse* reply) {
        RangeResult result;
        // An empty reply is a valid answer here, unlike for a put: a key that does not exist gives
        // Ok with no records.
        result.error = CallError(stub.get(), transport, reply, false);
        if (result.error.Ok()) {
          TARN_LOG(indexclient_logger, debug) << "KV GET: num=" << reply->kvs_size();
          for (const auto& record : reply->kvs()) result.kvs.push_back(FromRecord(record));
          // Taken from the reply, not from the number of records received. With /p/a and /p/b
          // stored, a get of prefix /p/ with limit 1 gives one record, a count of 2 and `more`
          // true.
          result.count = reply->count();
          result.more = reply->more();
          result.revision = reply->header().revision();
        }
        promise->SetResult(std::move(result));
      });
  return promise->GetFuture();
}

// Completes at once without reading its arguments or reaching a server.
future::Future<RangeResult> TarnKV::GetKeyRevisions(const Slice<unsigned char>& /*key*/, int /*count*/,
                                                    std::initializer_list<OpOption> /*options*/) {
  RangeResult result;
  result.error = Error(error::kKcNotSupportedByTheClientType);
  return future::MakeReadyFuture(std::move(result));
}

// Answers hold the keys that were found, so they do not line up with `keys` by position: asking
// for two stored keys and a missing one gives two records. Callers must match on the key in each
// record. The options are ignored.
future::Future<BatchGetResult> TarnKV::BatchGet(const std::vector<Slice<unsigned char>>& keys,
                                                std::initializer_list<OpOption> /*options*/) {
  if (keys.empty()) {
    TARN_LOG(indexclient_logger, error) << "BatchGet keys.size() = 0";
    return Refused<BatchGetResult>();
  }
  QzMasterStub* master = stub_->master_stub();
  const int slot = master->SlotOfKey(KeyString(keys.front()));
  tarnrpcpb::KvBatchGetRequest request;
  for (const auto& key : keys) {
    // As in BatchPut, one empty key refuses the whole request before anything is sent.
    if (key.empty()) {
      TARN_LOG(indexclient_logger, error) << "Get key invalid, length=0";
      return Refused<BatchGetResult>();
    }
    // Whole keys: a zero byte inside a key is part of it.
    request.add_keys(key.string());
    TARN_LOG(indexclient_logger, debug) << "KV BatchGET: key=" << common::BytesForLog(key.string()) << " ready";
  }
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(master->view_version()));
  auto promise = std::make_shared<future::Promise<BatchGetResult>>();
  auto stub = stub_;
  IssueKvCall<tarnrpcpb::KvBatchGetRequest, tarnrpcpb::KvBatchGetResponse>(
      stub_.get(), "batch get", slot, std::move(request), &tarnrpcpb::KvService_Stub::Get,
      [stub, promise](const common::Error& transport, const tarnrpcpb::KvBatchGetResponse* reply) {
        BatchGetResult result;
        result.error = CallError(stub.get(), transport, reply, false);
        if (result.error.Ok()) {
          for (const auto& record : reply->records()) result.kvs.push_back(FromRecord(record));
          result.revision = reply->header().revision();
        }
        TARN_LOG(indexclient_logger, debug) << "KV BATCHGET with brpc finish";
        promise->SetResult(std::move(result));
      });
  return promise->GetFuture();
}

// Deletes one key, or a range when the options give one. The reply's records are those that were
// removed, and the request asks for them through WithPrevKV.
future::Future<DeleteRangeResult> TarnKV::Delete(const Slice<unsigned char>& key,
                                                 std::initializer_list<OpOption> options) {
  if (key.empty()) {
    TARN_LOG(indexclient_logger, error) << "Delete key invalid, length=0";
    return Refused<DeleteRangeResult>();
  }
  QzMasterStub* master = stub_->master_stub();
  const std::string key_text = KeyString(key);
  const int slot = master->SlotOfKey(key_text);
  tarnrpcpb::KvRangeDeleteRequest request;
  OpToRangeDeleteRequest(
      Op::OpDelete(Slice<unsigned char>(key_text.data(), static_cast<int>(key_text.size())), options), request);
  // Set after the operation has been copied in, whereas Get does it before; either order works, as
  // the two steps write different fields.
  request.set_shard_sn(slot);
  request.set_view_version(static_cast<uint64_t>(master->view_version()));
  auto promise = std::make_shared<future::Promise<DeleteRangeResult>>();
  auto stub = stub_;
  IssueKvCall<tarnrpcpb::KvRangeDeleteRequest, tarnrpcpb::KvRangeDeleteResponse>(
      stub_.get(), "range delete", slot, std::move(request), &tarnrpcpb::KvService_Stub::DeleteRange,
      [stub, promise](const common::Error& transport, const tarnrpcpb::KvRangeDeleteResponse* reply) {
        DeleteRangeResult result;
        result.error = CallError(stub.get(), transport, reply, false);
        if (result.error.Ok()) {
          TARN_LOG(indexclient_logger, debug) << "KV DELETE: num=" << reply->prev_kvs_size();
          for (const auto& record : reply->prev_kvs()) result.prev_kvs.push_back(FromRecord(record));
          result.deleted = reply->deleted();
          result.revision = reply->header().revision();
        }
        promise->SetResult(std::move(result));
      });
  return promise->GetFuture();
}

future::Future<CompactResult> TarnKV::Compact(int /*revision*/, std::initializer_list<CompactOption> /*options*/) {
  CompactResult result;
  result.error = Error(1, "Do not implement");
  return future::MakeReadyFuture(std::move(result));
}

// The operation is not inspected, so even a plain get is answered with the refusal, carried in a
// transaction result.
future::Future<OpResult> TarnKV::Do(const Op& /*op*/) {
  // Do runs transaction operations, which this backend does not have.
  auto* result = new TxnResult;
  result->error = Error(error::kKcNotSupportedByTheClientType);
  return future::MakeReadyFuture(OpResult(result));
}

// Callers must test the pointer before use; null is the only sign that transactions are not
// offered.
std::unique_ptr<Txn> TarnKV::BeginTxn() { return nullptr; }

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
