// ProtocolClient: receiving replies and ending requests through the dispatchers.
//
// Every message a client receives is taken as a reply to one of the requests of its polling thread: the
// reply's connection and sequence number find the client and the request. A message that fails the
// header check or the head CRC, that no request is waiting for, or whose type is not the reply type of
// its request is logged and dropped; the request, if any, stays in flight until its reply or its timer.
#include <sstream>
#include <string>
#include <vector>

#include "common/crc/crc32c.h"
#include "common/error.h"
#include "network/messages/message.h"
#include "network/net_errcode.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_client_internal.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace network {

namespace {

constexpr uint64_t kSlowDispatchNs = 100000000;  // 100 ms
// The peer's processing time in a reply header counts in units of 10 microseconds.
constexpr uint64_t kServerTimeUnitNs = 10000;

// The client of this thread on `conn` that has request `seq` in flight (*req: the request); null when none
// has. *any_client: some client of this thread on `conn`, null when there is none. With a null `req` only
// *any_client is looked for.
ProtocolClient* FindOwner(uint64_t conn, int64_t seq, SendMsgCtx** req, ProtocolClient** any_client);

std::string VectorText(const BufVectorT& msg) {
  std::ostringstream os;
  network::operator<<(os, msg);
  return os.str();
}

// The buffer-vector text form of a request's data: one element per area of the slice.
std::string DataVectorText(const common::IOSlice& data) {
  std::vector<iovec> segments;
  const size_t count = data.backing_block_num();
  segments.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const common::IOPiece piece = data.backing_block(i);
    segments.push_back(iovec{const_cast<char*>(piece.data), static_cast<size_t>(piece.size)});
  }
  return VectorText(BufVectorT{segments.data(), static_cast<int32_t>(segments.size())});
}

// The header's text form when the segment is long enough to hold one; nothing otherwise.
std::string HeaderText(const iovec& header) {
  if (header.iov_base == nullptr || header.iov_len < sizeof(Message)) return "";
  std::ostringstream os;
  os << *static_cast<const Message*>(header.iov_base);
  return os.str();
}

}  // namespace

void ProtocolClient::MsDispatch(uint64_t conn, uint16_t sub_queue, uint8_t priority, BufVectorT* messages,
                                int num, void* /*ctx*/) {
  TARN_ASSERT(messages != nullptr);
  TARN_ASSERT(num >= 1);
  TARN_LOG(network_logger, debug) << "protocol client dispatch. " << ExportConnInfo(conn)
                                  << ", local subqueue: " << sub_queue
                                  << ", channel priority: " << static_cast<int>(priority)
                                  << ",  Buf Vector num: " << num;
  common::PerfLogger& perf = perf_logger();
  // A message dropped before its request is known counts with some client of this thread on `conn`:
  // every message received counts once.
  auto count_dropped = [conn] {
    ProtocolClient* any = nullptr;
    FindOwner(conn, -1, nullptr, &any);
    if (any != nullptr) ++any->receive_reply_num_;
  };
  for (int i = 0; i < num; ++i) {
    const uint64_t start = NetNowNs();
    BufVectorT* msg = &messages[i];
    TARN_ASSERT(msg->iov_num > 0);
    TARN_ASSERT(msg->iov != nullptr);
    const iovec* header = &msg->iov[0];
    // Our own reference keeps the header readable until this message is done, whatever becomes of the
    // data slice; the message goes back to the transport when both are gone.
    memref::MemRefHold hold;
    common::IOSlice data = IoVecToIoSlice(msg->iov + 1, msg->iov_num - 1, header, &hold);
    if (hold.get() == nullptr) continue;  // refused and returned already

    int code = CheckMessageHeader(*header);
    if (code != 0) {
      count_dropped();
      TARN_LOG(network_logger, error)
          << "recieve header is wrong. ret: " << code << ", error text: " << error::GetErrorMessage(code)
          << ", header: " << HeaderText(*header) << ExportConnInfo(conn)
          << ", local_sub_queue: " << sub_queue;
      continue;
    }
    const Message& m = *static_cast<const Message*>(header->iov_base);
    const int crc = VerifyCrc32Io(g_net_option.crc_info, *header, data);
    if (crc != 0) {
      TARN_LOG(network_logger, error)
          << "reply msg's crc check failed. ret: " << crc << ", msg info: " << VectorText(*msg)
          << ", header: " << header->iov_base << ExportConnInfo(conn) << ", local_sub_queue: " << sub_queue
          << ", sample data: " << common::GetSampleData_1k(data);
      if (crc == -error::kNetHeadCrcIsWrong) {
        count_dropped();
        TARN_LOG(network_logger, error) << "reply header is wrong,skip. wait for retry.";
        continue;
      }
      code = crc == -error::kNetDataCrcIsWrong ? -error::kNetReplyDataCrcIsWrong : crc;
    }
    const int peer = InnerToExt(m.ret);
    if (peer != 0) code = peer;
    TARN_LOG(network_logger, debug) << "receive message head addr: " << header->iov_base
                                    << ", head len: " << header->iov_len << ", data len: " << data.size()
                                    << ", message : " << m;

    const int64_t seq = static_cast<int64_t>(m.seq);
    SendMsgCtx* req = nullptr;
    ProtocolClient* any = nullptr;
    ProtocolClient* owner = FindOwner(conn, seq, &req, &any);
    if (owner == nullptr) {
      if (any != nullptr) ++any->receive_reply_num_;
      TARN_LOG(network_logger, info)
          << ExportConnInfo(conn) << ", message seq: " << seq
          << " come back, but it is not exist in buffer. may be discarded already or "
             "seq changed.";
      continue;
    }
    ++owner->receive_reply_num_;
    const uint8_t reply_type = GetReplyType(req->type);
    // Another type's dispatcher would read this request's context as its own kind: the peer's mislabelled
    // reply is dropped and the request ends by its time-out.
    if (m.type != reply_type) {
      TARN_LOG(network_logger, error)
          << "reply type is wrong, drop it. seq: " << seq << ", type: " << static_cast<int>(m.type)
          << ", expect: " << static_cast<int>(reply_type) << ExportConnInfo(conn);
      continue;
    }
    HandleData(code, conn, priority, seq, reply_type, owner->msg_buffer_, header, data);
    perf.Record(kPerfDispatch, NetNowNs() - start);
  }
}

void ProtocolClient::HandleData(int ret, uint64_t conn, int priority, int64_t seq, uint8_t type,
                                MsgBuffer& buffer, const iovec* header, common::IOSlice& data) {
  MsgInfo info;
  if (buffer.Pop(seq, &info) != 0) {
    TARN_LOG(network_logger, info)
        << ExportConnInfo(conn) << ", message seq: " << seq
        << " come back, but it is not exist in buffer. may be discarded already or seq "
           "changed.";
    return;
  }
  SendMsgCtx* req = info.ctx;
  TARN_LOG(network_logger, debug) << "pop msg in buffer, seq: " << seq << ExportConnInfo(conn)
                                  << ", ctx: " << req;
  if (ret != 0) {
    if (ret == -error::kNetSendDataCrcIsWrong) {
      TARN_LOG(network_logger, warning)
          << ExportConnInfo(conn) << " failed to send the message to server. ret: " << ret << ", seq: " << seq
          << ", msg info: " << DataVectorText(req->data) << ", recorded crc: " << req->data_crc
          << ", sample data: " << common::GetSampleData_1k(req->data);
      if (g_net_option.crc_info.data_crc_enabled) {
        const uint32_t now_crc = CRC32Data(g_net_option.crc_info, req->data);
        if (now_crc != req->data_crc) {
          TARN_LOG(network_logger, warning)
              << ExportConnInfo(conn) << " the message has modified unexpectedly, seq: " << seq
              << ", calc crc: " << now_crc << ", recorded crc: " << req->data_crc;
          ret = -error::kNetDataIsModifiedInSending;
        }
      }
    }
  } else if (req->send_time_ns != 0 && ValidMessage(*header) != nullptr) {
    common::PerfLogger& perf = perf_logger();
    const uint64_t since_post = NetNowNs() - req->send_time_ns;
    perf.Record(kPerfReply, since_post);
    const uint64_t server_ns =
        static_cast<uint64_t>(static_cast<const Message*>(header->iov_base)->server_time) * kServerTimeUnitNs;
    perf.Record(kPerfReplyNet, since_post > server_ns ? since_post - server_ns : 0);
  }
  internal::DisarmTimer(req);
  CallbackUpperHandler(ret, conn, priority, type, header, data, req->ctx);
  internal::EndRecord(req);
}

void ProtocolClient::CallbackUpperHandler(int ret, uint64_t conn, int priority, uint8_t type,
                                          const iovec* header, common::IOSlice& data, void* user_ctx) {
  Dispatcher* dispatcher = DispatcherQueue::GetDispatcherQueue()->GetDispatcher(type);
  if (dispatcher == nullptr) {
    TARN_LOG(network_logger, error) << "can not find msg dispatch, msg type: " << static_cast<int>(type);
    return;
  }
  Controller cntl(conn, ret, priority, data);
  const uint64_t start = NetNowNs();
  dispatcher->MsgDispatch(&cntl, header, user_ctx);
  const uint64_t took = NetNowNs() - start;
  perf_logger().Record(kPerfUpperHandler, took);
  if (took > kSlowDispatchNs) {
    TARN_LOG(network_logger, info) << "upper MsgDispatch time is too long. cost(ms): " << took / 1000000
                                   << " channel priority: " << priority
                                   << " message type: " << static_cast<int>(type) << " "
                                   << ExportConnInfo(conn);
  }
}

namespace {

ProtocolClient* FindOwner(uint64_t conn, int64_t seq, SendMsgCtx** req, ProtocolClient** any_client) {
  internal::ThreadRoutes& routes = internal::Routes();
  auto route = routes.find(conn);
  if (route == routes.end() || route->second.empty()) return nullptr;
  *any_client = route->second.front();
  if (req == nullptr) return nullptr;
  for (ProtocolClient* c : route->second) {
    const MsgInfo* info = c->msg_buffer().Find(seq);
    if (info != nullptr) {
      *req = info->ctx;
      return c;
    }
  }
  return nullptr;
}

}  // namespace

}  // namespace network
}  // namespace tarn
}  // namespace quarn
