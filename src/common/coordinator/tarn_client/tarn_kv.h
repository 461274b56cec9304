// TarnKV: the key-value object of the native coordinator backend. Every supported operation is one
// asynchronous call of tarnrpcpb.KvService on the index server of the key's slot (the view's lowest
// slot: every key of this backend lives there), carrying that slot as shard_sn and the master stub's view
// version. Futures complete on the RPC runtime's worker threads, or before the operation returns when the
// input is refused (13000) or the slot has no channel (-13602). Transport failures give -12308.
//
// Not offered: compaction (code 1 "Do not implement"), transactions (an empty Txn), Do and key revisions
// (13325 "not supported by the client type").
//
// Thread safety: every operation may be called from any thread; TarnKV holds no mutable state. An
// issued call keeps the service stub alive until it completes, so the client may go away meanwhile.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/tarn_client/tarn_stub.h"

namespace tarnrpcpb {
class KvRangeGetRequest;
class KvRangeDeleteRequest;
}  // namespace tarnrpcpb

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {

class TarnKV : public KV {
 public:
  explicit TarnKV(std::shared_ptr<TarnServiceStub> stub) : stub_(std::move(stub)) {}
  TarnKV(const TarnKV&) = delete;
  TarnKV& operator=(const TarnKV&) = delete;

  future::Future<PutResult> Put(const Slice<unsigned char>& key, const Slice<unsigned char>& value,
                                std::initializer_list<OpOption> options) override;
  future::Future<BatchPutResult> BatchPut(const std::vector<KeyValue>& kvs,
                                          std::initializer_list<OpOption> options) override;
  future::Future<RangeResult> Get(const Slice<unsigned char>& key, std::initializer_list<OpOption> options) override;
  future::Future<RangeResult> GetKeyRevisions(const Slice<unsigned char>& key, int count,
                                              std::initializer_list<OpOption> options) override;
  future::Future<BatchGetResult> BatchGet(const std::vector<Slice<unsigned char>>& keys,
                                          std::initializer_list<OpOption> options) override;
  future::Future<DeleteRangeResult> Delete(const Slice<unsigned char>& key,
                                           std::initializer_list<OpOption> options) override;
  future::Future<CompactResult> Compact(int revision, std::initializer_list<CompactOption> options) override;
  future::Future<OpResult> Do(const Op& op) override;
  std::unique_ptr<Txn> BeginTxn() override;

 private:
  std::shared_ptr<TarnServiceStub> stub_;
};

// Fill a request from a get or delete operation (a non-get operation leaves the get request unchanged).
void OpToRangeGetRequest(const Op& op, tarnrpcpb::KvRangeGetRequest& request);
void OpToRangeDeleteRequest(const Op& op, tarnrpcpb::KvRangeDeleteRequest& request);

}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
