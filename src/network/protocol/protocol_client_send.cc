// ProtocolClient: sending, send completions, resends after transient refusals and the reply time-out.
//
// A request's timer means one of two things, told apart by SendMsgCtx::ret: a resend is due (ret holds the
// refusal it retries) or the reply is overdue (ret 0: posted). Every path that ends a request goes through
// HandleData, which takes it out of the table first, so a request ends once whatever arrives later.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/assertion.h"
#include "network/mempool/block_pool.h"
#include "network/messages/message.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_client_internal.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

namespace {

// Ceiling for the doubled resend delay. A delay that starts at 20000 grows to 40000, 80000, 160000
// and 320000, and is then held at 500000 instead of 640000.
constexpr uint64_t kMaxResendIntervalUs = 500000;
// Wait between a connection reset and the next look at whether the send completion has arrived.
constexpr uint64_t kResetRecheckUs = 50000;
// Resets made while a posted request's send completion stays away; then the request ends with -11824
// (a transport that never completes the post must not hold the request, and its caller, for ever).
constexpr int32_t kMaxResets = 3;
// Applied twice: to the duration of one SendMessage call, and to the time from a post to its send
// completion. Exceeding it only produces a warning.
constexpr uint64_t kSlowCallNs = 100000000;  // 100 ms
constexpr int kStatBufferSize = 512 * 1024;

// Sequence numbers of the calling thread's requests; the first is 1.
thread_local uint64_t tls_msg_seq = 0;

// Refusals of a post that the transport lifts by itself: memory registration under way, flow control,
// a full kernel-TCP socket, an endpoint still being set up.
bool IsRetryable(int ret) { return ret == -1753 || ret == -1748 || ret == -1742 || ret == -1739; }

// The block must hold at least a whole Message. The result is a view into that block, so it must
// not be used once the block has gone back to the pool.
const Message& HeaderOf(const iovec& header) { return *static_cast<const Message*>(header.iov_base); }

}  // namespace

// Delay in microseconds before the first resend. HandleSendMsgRet asks for it once per request;
// ResendMsg then doubles the request's own timeout, even if a later refusal carries another code.
// A code added to IsRetryable without a case here would start at 100000.
int ProtocolClient::GetRetryInternal(int ret) {
  switch (ret) {
    case -1753:
      return 20000;
    case -1748:
    case -1742:
      return 5000;
    case -1739:
      // From so short a start, 15 doublings give 327680 us, and the 16th is cut to
      // kMaxResendIntervalUs.
      return 10;
    default:
      return 100000;
  }
}

// ---- records --------------------------------------------------------------------------------------------

SendDataCtx::~SendDataCtx() {
  // A null base means no block was taken, so there is nothing to give back. A failed return is
  // only logged, since a destructor has nobody to report it to.
  if (header.iov_base != nullptr) {
    common::Error err = mempool::BlockPool::GetHeadPool()->ReturnMem(header.iov_base);
    if (!err.Ok()) {
      TARN_LOG(network_logger, error)
          << "return header memory failed. err: " << err << ", addr: " << header.iov_base;
    }
  }
}

// Puts a private copy of the header into a head pool block, so the caller may reuse its own header
// once Send has returned. The checksum is read from the header as it stands now, which is why Send
// fills in every field before calling this.
common::Error SendDataCtx::BuildData(const iovec& request, const common::IOSlice& payload) {
  void* addr = nullptr;
  int64_t len = 0;
  common::Error err =
      mempool::BlockPool::GetHeadPool()->GetMem(static_cast<int64_t>(request.iov_len), &addr, &len);
  if (!err.Ok()) {
    TARN_LOG(network_logger, error) << "get head mem failed. err: " << err;
    return err;
  }
  TARN_ASSERT(static_cast<size_t>(len) >= request.iov_len);
  memcpy(addr, request.iov_base, request.iov_len);
  // Records the requested length, not the block's: the block may be larger, and iov_len is what
  // gets posted. Set only after the copy, so a failed GetMem leaves the member as it was.
  header = iovec{addr, request.iov_len};
  data = payload;
  data_crc = HeaderOf(request).data_crc;
  return common::Error();
}

// Called when the request's timer fires. A request that ended while its timer was pending has its
// record put back here, without touching client.
void SendMsgCtx::Run(uint64_t /*id*/) {
  // Cleared before the branches because both handlers may arm a new timer and store its id, or end
  // the request. Clearing it afterwards would lose the new id or write to a finished record.
  timer_id = 0;
  if (ended) {
    internal::PutMsgCtx(this);
    return;
  }
  if (ret != 0) {
    client->ResendMsg(this);
  } else {
    client->HandleTimeoutReply(this);
  }
}

// ---- sending --------------------------------------------------------------------------------------------

common::Error ProtocolClient::Send(int channel_priority, int psq, const iovec& header,
                                   const common::IOSlice& data, void* ctx) {
  // An OK result means the request is in msg_buffer_ with a timer started: it was either posted or
  // refused for now and will be resent. Its outcome is then delivered through HandleData. An error
  // result is the whole outcome, and no entry stays in the table.
  common::PerfLogger& perf = perf_logger();
  const uint64_t entry_ns = NetNowNs();
  perf.Open(kPerfSend);
  // Every Send that opened the point records its duration, refused ones included.
  struct RecordSend {
    common::PerfLogger& perf;
    uint64_t entry_ns;
    ~RecordSend() { perf.Record(kPerfSend, NetNowNs() - entry_ns); }
  } record_send{perf, entry_ns};
  // Counts calls, including those the checks below refuse.
  ++send_msg_num_;
  const int check = CheckMessageHeader(header);
  if (check != 0) {
    TARN_LOG(network_logger, error) << "send header is wrong. ret: " << check << ConnText();
    return common::Error(check);
  }
  if (conn_ == 0 || TransportInterface::Get() == nullptr) {
    TARN_LOG(network_logger, error) << "send on a client without connection. client seq.: " << seq_
                                    << ", addr: " << addr_;
    return common::Error(error::kNetFailedToOpenNetworkConnection);
  }
  // This is the caller's own header: the fields set below are written into the caller's memory
  // first and copied by BuildData afterwards.
  Message* msg = static_cast<Message*>(header.iov_base);
  // A request whose end nobody would receive is refused rather than sent.
  const uint8_t reply_type = GetReplyType(msg->type);
  if (DispatcherQueue::GetDispatcherQueue()->GetDispatcher(reply_type) == nullptr) {
    TARN_LOG(network_logger, error) << "can not find msg dispatch, msg type: "
                                    << static_cast<int>(reply_type);
    return common::Error(error::kNetParameterIsWrong);
  }

  // Numbers are unique within a thread, not across threads, and they key msg_buffer_. One client's
  // requests must therefore come from a single thread. Clients on the same thread share the
  // counter, so a client's numbers can have gaps.
  const uint64_t seq = ++tls_msg_seq;
  msg->seq = seq;
  msg->SetLocalSubQueue(sub_queue_);
  msg->SetHeaderLength(static_cast<uint32_t>(header.iov_len));
  msg->data_len = static_cast<uint32_t>(data.size());
  // Must come after the header fields are set, since it is given the header too, and before
  // BuildData, which copies the header and its data_crc.
  CalcCrc32Io(g_net_option.crc_info, data, header);
  // A message without data always takes the high-priority channel.
  const int priority = data.empty() ? 1 : channel_priority;

  // Two records serve one request: this one lasts until the send completion, the SendMsgCtx below
  // until the request ends. Either may finish first.
  SendDataCtx* d = internal::NewDataCtx();
  d->client = this;
  d->seq = seq;
  common::Error err = d->BuildData(header, data);
  if (!err.Ok()) {
    char worker[4096] = {};
    // The buffer starts zeroed and its last byte is withheld, so the text stays terminated even if
    // the dump fills it.
    TransportInterface::Get()->YvDumpWorkerStat(worker, sizeof(worker) - 1);
    TARN_LOG(network_logger, warning)
        << "build data failed: msg_stat:\n " << DumpMsgStats() << "\n, transport worker dump:\n " << worker;
    // Nothing has been pushed into msg_buffer_ yet, so giving back this record undoes everything.
    internal::PutDataCtx(d);
    return err;
  }

  SendMsgCtx* req = internal::NewMsgCtx();
  req->client = this;
  req->seq = seq;
  req->type = msg->type;
  req->mode = Mode{send_mode_, static_cast<uint8_t>(priority), static_cast<uint16_t>(psq)};
  // Taken from the entry of Send, so the resend window also covers the checksum and the header
  // copy. An entry at 7000999 ns is stored as 7000 us.
  req->start_us = entry_ns / 1000;
  req->ctx = ctx;
  req->data_ctx = d;
  // Points to the same block as the data record, not to a second copy, so it is readable only
  // while that record lives.
  req->header = d->header;
  req->data = d->data;
  req->data_crc = d->data_crc;
  // Pushed before the post, because a refused post pops the entry and a send completion marks its
  // state by sequence number.
  msg_buffer_.Push(static_cast<int64_t>(seq), MsgInfo{req, kMsgPending});
  TARN_LOG(network_logger, debug) << ConnText() << ", push msg in buffer, seq: " << seq << ", ctx: " << ctx;
  return SendMsg(req);
}

// First post only. Resends call PostOnce themselves, because by then Send has returned and a
// failure has to be delivered through HandleData.
common::Error ProtocolClient::SendMsg(SendMsgCtx* req) {
  return common::Error(HandleSendMsgRet(req, PostOnce(req)));
}

// Makes one attempt and returns its code. Counters, timers and the table are left to the callers.
// The request must still own its data_ctx, so this must not run again after Posted.
int ProtocolClient::PostOnce(SendMsgCtx* req) {
  TransportInterface* t = TransportInterface::Get();
  // Checked again here although Send has checked it, because a resend runs later from the timer
  // and the connection may be gone by then.
  if (conn_ == 0 || t == nullptr) return -error::kNetFailedToOpenNetworkConnection;
  SendDataCtx* d = req->data_ctx;
  // Cleared, not rebuilt, on each call, so its capacity carries over between posts on this thread.
  // The header is always segment 0.
  thread_local std::vector<iovec> segments;
  segments.clear();
  segments.push_back(req->header);
  // May change req->data, so the record's copy and the sizes below are taken after it. A resend
  // starts from the data as the last conversion left it.
  const int converted = IOSliceToIoVec(&req->data, &segments);
  if (converted != 0) {
    TARN_LOG(network_logger, error) << "no transport buffer for the contiguous copy of a message: "
                                    << req->data.size() << " bytes, seq: " << req->seq;
    return converted;
  }
  // The transport reads the bytes the segments point to (a contiguous copy when the data had more pieces
  // than it takes) until the send completes: the transport-side record keeps them.
  d->data = req->data;
  const uint64_t total = req->header.iov_len + req->data.size();
  // The total is capped before narrowing: 4294967396 bytes would otherwise wrap to 100 and ask for
  // the limit of a tiny message. The header counts as a segment, so a limit of 4 leaves 3 for the
  // data.
  const int max_sge = GetMaxSge(static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  if (segments.size() > static_cast<size_t>(max_sge)) {
    TARN_LOG(network_logger, error) << "too many segments for one message: " << segments.size()
                                    << ", the transport takes " << max_sge << ", bytes: " << total
                                    << ", seq: " << req->seq;
    return -error::kNetParameterIsWrong;
  }
  BufVectorT vec = {segments.data(), static_cast<int32_t>(segments.size())};
  int sent = 0;
  const uint64_t start = NetNowNs();
  // The data record is passed as the context that SendMsgCallBack receives with the completion, so
  // its address must stay valid until then.
  const int ret = t->SendMessage(conn_, static_cast<uint16_t>(sub_queue_), &vec, 1, &req->mode, d, &sent);
  const uint64_t took = NetNowNs() - start;
  perf_logger().Record(kPerfSendMsg, took);
  if (took > kSlowCallNs) {
    TARN_LOG_LIMIT(network_logger, warning, 1, 1)
        << "transport send api cost time(ms)." << took / 1000000 << ", ret : " << ret
        << ", seq : " << req->seq << ", msg info: " << HeaderOf(req->header) << ", io-depth: " << io_depth_
        << ConnText();
  }
  return ret;
}

// The caller sets req->timeout, in microseconds, beforehand. A request has one pending timer at a
// time: this is called for a new request or after Run has cleared the fired one.
void ProtocolClient::ArmTimer(SendMsgCtx* req) {
  req->timer_id = common::LocalTimer::GetInstance()->StartTimerUs(req->timeout, req);
}

// Adds at the front: with B, A in the list, linking C gives C, B, A. The record must not be linked
// already.
void ProtocolClient::LinkPosted(SendDataCtx* d) {
  d->prev = nullptr;
  d->next = posted_;
  if (posted_ != nullptr) posted_->prev = d;
  posted_ = d;
}

// Without a predecessor, the record is the head only if posted_ says so; a record that is not
// linked leaves the list unchanged. Clearing both pointers makes a second call harmless.
void ProtocolClient::UnlinkPosted(SendDataCtx* d) {
  if (d->prev != nullptr) {
    d->prev->next = d->next;
  } else if (posted_ == d) {
    posted_ = d->next;
  }
  if (d->next != nullptr) d->next->prev = d->prev;
  d->prev = d->next = nullptr;
}

// The transport took the post: it holds the transport-side record until the send completion, and the
// reply gets a full time-out from now.
void ProtocolClient::Posted(SendMsgCtx* req) {
  ++send_success_;
  ++io_depth_;
  LinkPosted(req->data_ctx);
  common::PerfLogger& perf = perf_logger();
  // With measuring off this stays 0, which SendMsgCallBack takes as no start time. Its
  // slow-completion warning therefore also depends on measuring being enabled at the post.
  const uint64_t now = perf.enabled ? NetNowNs() : 0;
  if (perf.enabled) perf.Open(kPerfReply);
  req->send_time_ns = now;
  req->data_ctx->send_time_ns = now;
  // The transport side owns the record from here, and SendMsgCallBack puts it back. The request
  // must not keep a pointer that can go stale before it ends.
  req->data_ctx = nullptr;
  // Switches the meaning of the next firing: with 0, Run goes to HandleTimeoutReply instead of
  // ResendMsg.
  req->ret = 0;
  // The wait starts anew at the post. With a time-out of 1000000 us, a request accepted on a
  // resend at 900000 can run until about 1900000.
  req->timeout = g_net_option.timeout;
  ArmTimer(req);
}

// Settles the first post. It returns 0 both for an accepted post and for a refusal that will be
// retried, so the caller of Send cannot tell them apart.
int ProtocolClient::HandleSendMsgRet(SendMsgCtx* req, int ret) {
  if (ret == 0) {
    Posted(req);
    TARN_LOG(network_logger, debug) << "protocol client sendMessage success. " << ConnText()
                                    << ", local subqueue: " << sub_queue_
                                    << ", channel priority: " << static_cast<int>(req->mode.priority)
                                    << ", msg: " << HeaderOf(req->header)
                                    << ", and start timer timeout=" << req->timeout << " us.";
    return 0;
  }
  if (IsRetryable(ret)) {
    req->ret = ret;
    req->timeout = static_cast<uint64_t>(GetRetryInternal(ret));
    ArmTimer(req);
    TARN_LOG(network_logger, debug) << "protocol client send failed. ret: " << ret << ConnText()
                                    << ", local subqueue: " << sub_queue_
                                    << ", channel priority: " << static_cast<int>(req->mode.priority)
                                    << ", msg: " << HeaderOf(req->header)
                                    << ", and start timer timeout=" << req->timeout << " us.";
    return 0;
  }
  MsgInfo info;
  // The request ends here without HandleData: the error goes back as the result of Send, and
  // removing the entry keeps it from being reported a second time.
  if (msg_buffer_.Pop(static_cast<int64_t>(req->seq), &info) != 0) {
    TARN_LOG(network_logger, error) << "can't find msg in buffer, seq: " << req->seq;
  }
  TARN_LOG_LIMIT(network_logger, error, 1, 20)
      << "protocol client sendMessage failed. err: " << ret << ConnText()
      << ", transport io depth: " << io_depth_ << ", lsq: " << sub_queue_
      << ", psq: " << req->mode.remote_sub_queue
      << ", channel priority: " << static_cast<int>(req->mode.priority)
      << ", header len: " << req->header.iov_len << ", data len: " << req->data.size()
      << ", msg: " << HeaderOf(req->header);
  // Comes after the log line, which still reads the request and its header.
  internal::EndRecord(req);
  return ret;
}

// A completion does not end the request. It releases the transport-side record and marks the state
// that HandleTimeoutReply later reads.
void ProtocolClient::SendMsgCallBack(uint64_t /*conn*/, void* data_ctx, uint32_t ret) {
  TARN_ASSERT(data_ctx != nullptr);
  SendDataCtx* d = static_cast<SendDataCtx*>(data_ctx);
  ProtocolClient* client = d->client;
  if (client == nullptr) {
    // The client is gone and its requests have ended.
    internal::PutDataCtx(d);
    return;
  }
  client->UnlinkPosted(d);
  --client->io_depth_;
  if (d->send_time_ns != 0) {
    const uint64_t took = NetNowNs() - d->send_time_ns;
    common::PerfLogger& perf = perf_logger();
    if (perf.enabled) perf.Record(kPerfSendCompletion, took);
    if (took > kSlowCallNs) {
      TARN_LOG_LIMIT(network_logger, warning, 1, 1)
          << "send msg done cost time(ms)." << took / 1000000 << ", ret : " << ret << ", seq : " << d->seq
          << ", msg info: " << HeaderOf(d->header) << ", transport io depth: " << client->io_depth_
          << client->ConnText();
    }
  }
  // Saved before the record is put back. The request is addressed by number, not by pointer,
  // because it may have ended already.
  const int64_t seq = static_cast<int64_t>(d->seq);
  internal::PutDataCtx(d);
  if (ret == 0) {
    ++client->send_done_success_;
    client->msg_buffer_.ModifyMsgState(seq, kMsgSendDone);
    TARN_LOG(network_logger, debug) << "protocol client send msg to peer memory success!"
                                    << client->ConnText() << ", seq: " << seq
                                    << ", transport io depth: " << client->io_depth_;
  } else {
    ++client->send_done_failed_;
    // A failed send is not reported at once: the request stays until its timer fires, and
    // HandleTimeoutReply then ends it with the time-out error.
    client->msg_buffer_.ModifyMsgState(seq, kMsgSendFailed);
    TARN_LOG(network_logger, error) << "protocol client send msg to peer memory failed!" << client->ConnText()
                                    << ", seq: " << seq << ", ret: " << ret
                                    << ", transport io depth: " << client->io_depth_;
  }
}

// ---- the timer --------------------------------------------------------------------------------------------

void ProtocolClient::ResendMsg(SendMsgCtx* req) {
  // Runs when a resend is due. It either ends the request because the window is used up, or posts
  // once more and acts on the result.
  const uint64_t now_us = NetNowNs() / 1000;
  // The comparison guards the unsigned subtraction: a start later than now would otherwise give a
  // huge elapsed time and end the request at once.
  const uint64_t elapsed = now_us > req->start_us ? now_us - req->start_us : 0;
  const uint64_t window = g_net_option.timeout;
  const uint8_t reply_type = GetReplyType(req->type);
  const iovec no_header = {};
  common::IOSlice no_data;
  if (elapsed >= window) {
    ++send_timeout_;
    TARN_LOG(network_logger, error) << " protocol client timeout because resend message failed. "
                                    << ConnText() << " last ret: " << req->ret
                                    << " rsp_type: " << static_cast<int>(reply_type)
                                    << ", msg: " << HeaderOf(req->header) << ", seq: " << req->seq
                                    << ", ctx: " << req->ctx << " elapsed time(us): " << elapsed
                                    << " timeout(us): " << window;
    // Reported as a time-out; the refusal behind it appears only in the log. The empty header and
    // data stand for the reply that did not come. The request must not be used after this call.
    HandleData(-error::kNetMessageTimeout, conn_, req->mode.priority, static_cast<int64_t>(req->seq),
               reply_type, msg_buffer_, &no_header, no_data);
    return;
  }
  ++send_retry_;
  const int ret = PostOnce(req);
  if (ret == 0) {
    Posted(req);
    TARN_LOG(network_logger, debug) << "protocol client sendMessage success. " << ConnText()
                                    << ", seq: " << req->seq << ", and start timer timeout: " << req->timeout
                                    << " us.";
    return;
  }
  if (IsRetryable(ret)) {
    req->ret = ret;
    // The smallest of doubled delay, ceiling and time left. With a window of 1000000, 900000
    // elapsed and a last delay of 160000, the choice is 100000, so the next firing falls at the
    // end of the window and ends the request. The time left is above 0 here because elapsed is
    // below window.
    req->timeout = std::min({2 * req->timeout, kMaxResendIntervalUs, req->start_us + window - now_us});
    ArmTimer(req);
    TARN_LOG(network_logger, debug) << "protocol client not connected yet. " << ConnText()
                                    << ", local subqueue: " << sub_queue_
                                    << ", channel priority: " << static_cast<int>(req->mode.priority)
                                    << ", msg: " << HeaderOf(req->header) << ", send_ret: " << ret
                                    << ", timer_id: " << req->timer_id
                                    << ", and start timer timeout: " << req->timeout << " us.";
    return;
  }
  ++send_failed_;
  // State and log come before HandleData, which takes the entry out of the table.
  msg_buffer_.ModifyMsgState(static_cast<int64_t>(req->seq), kMsgPostFailed);
  TARN_LOG(network_logger, error) << "protocol client SendMessage failed. " << ConnText()
                                  << ", local subqueue: " << sub_queue_
                                  << ", channel priority: " << static_cast<int>(req->mode.priority)
                                  << ", seq: " << req->seq << ", ctx: " << req->ctx
                                  << ", msg: " << HeaderOf(req->header) << ", send_ret: " << ret
                                  << ", timer_id: " << req->timer_id << ", and start timer timeout: " << req->timeout
                                  << " us.";
  HandleData(ret, conn_, req->mode.priority, static_cast<int64_t>(req->seq), reply_type, msg_buffer_,
             &no_header, no_data);
}

// Runs when a posted request's timer fires. If the send has ended, the reply is overdue and the
// request ends. Otherwise the connection is reset and the timer armed again, up to kMaxResets
// times.
void ProtocolClient::HandleTimeoutReply(SendMsgCtx* req) {
  const int64_t seq = static_cast<int64_t>(req->seq);
  const MsgInfo* info = msg_buffer_.Find(seq);
  if (info == nullptr) {
    TARN_LOG(network_logger, error) << " can't find seq in buffer, seq: " << seq << ConnText()
                                    << ", now buffer: " << msg_buffer_;
    return;
  }
  const uint8_t reply_type = GetReplyType(req->type);
  const uint64_t now_us = NetNowNs() / 1000;
  const uint64_t elapsed = now_us > req->start_us ? now_us - req->start_us : 0;
  const iovec no_header = {};
  common::IOSlice no_data;
  const bool send_ended = info->state == kMsgSendDone || info->state == kMsgSendFailed;
  // Without a completion, the first three firings each reset the connection and wait 50 ms, and
  // the fourth ends the request, about 150 ms after the first.
  if (send_ended || req->resets >= kMaxResets) {
    std::ostringstream io_info;
    // Kept: once the send has ended its header went back to the head pool with the send's record, so
    // only the type the request keeps can be shown; before that the header itself is.
    if (send_ended) {
      io_info << "type " << static_cast<int>(req->type);
    } else {
      io_info << HeaderOf(req->header);
    }
    // The count of resets closes only the line of the kept end after kMaxResets resets.
    std::ostringstream resets;
    if (!send_ended) resets << ", resets: " << req->resets;
    TARN_LOG(network_logger, error)
        << (send_ended ? " protocol client timeout because has not get reply from server. "
                       : " protocol client timeout because the send never completed. ")
        << ConnText() << ", last ret: " << req->ret << ", rsp_type: " << static_cast<int>(reply_type)
        << ", seq: " << seq << ", io info: " << io_info.str() << ", ctx: " << req->ctx
        << ", elapsed_time(us): " << elapsed << " timeout(us): " << g_net_option.timeout
        << ", io stat: " << info->state << resets.str();
    HandleData(-error::kNetMessageTimeout, conn_, req->mode.priority, seq, reply_type, msg_buffer_,
               &no_header, no_data);
    return;
  }
  // The send completion has not come back: a reset makes the transport fail the post, and the next
  // firing ends the request.
  static std::mutex stat_mu;
  // Shared by all clients and threads, so the lock is held until the log line below has read it.
  static char stat_buf[kStatBufferSize];
  {
    std::lock_guard<std::mutex> lock(stat_mu);
    TransportInterface* t = TransportInterface::Get();
    // Drops the previous dump, so that without a transport the log does not show old text.
    stat_buf[0] = '\0';
    uint64_t took = 0;
    if (t != nullptr) {
      const int n = t->YvDumpStat(stat_buf, kStatBufferSize - 1);
      // Bounds the returned length to the buffer: -1 gives index 0, and 600000 gives 524287, the
      // last byte.
      stat_buf[std::max(0, std::min(n, kStatBufferSize - 1))] = '\0';
      const uint64_t start = NetNowNs();
      // The statistics are dumped before this, so they show the transport as it was before the
      // reset. Without a connection the reset is skipped but still counted, so the request ends
      // all the same.
      if (conn_ != 0) t->ResetConnection(conn_);
      took = NetNowNs() - start;
    }
    TARN_LOG_LIMIT(network_logger, warning, 10, 1)
        << "reset connection success. latency(ns): " << took << ", transport stat : " << stat_buf;
  }
  ++req->resets;
  // ret is still 0, so the next firing comes back to this method, after the short recheck delay
  // instead of another full time-out.
  req->timeout = kResetRecheckUs;
  ArmTimer(req);
  TARN_LOG_LIMIT(network_logger, warning, 10, 1)
      << " protocol client timeout because can't send data to server. " << ConnText()
      << ", reset connection and wait for io's send callback, now io stat: " << info->state
      << ", rsp_type: " << static_cast<int>(reply_type) << ", seq: " << seq << ", io info: "
      << HeaderOf(req->header) << ", ctx: " << req->ctx << ", elapsed_time(us): " << elapsed
      << ", and start timer timeout(us): " << kResetRecheckUs;
}

}  // namespace network
}  // namespace tarn
}  // namespace quarn
