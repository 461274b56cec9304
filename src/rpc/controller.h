// Controller: the settings and the outcome of one call, on the client and on the server side.
//
// Client side: set time-out, retries, log id and the request attachment before the call; read
// Failed/ErrorCode/ErrorText, the response attachment, latency and the two endpoints after it. A
// Controller passed to an asynchronous call must stay alive, untouched, until `done` has run. To
// reuse one for another call, Reset() it first.
//
// Server side: the runtime creates it for the handler; the handler reads the request attachment,
// log id and remote side, and may SetFailed(code, text): the client then receives that code and text.
// It lives until `done` has run.
//
// Not thread-safe: one party uses it at a time (the caller before the call and after `done`, the
// runtime in between; on the server, the handler until it runs `done`).
//
// ErrorCode() is 0 on success, else an rpc::Errno number (1001 ... 2006) or a system errno (for
// example ECONNREFUSED when the server could not be reached).
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/iobuf.h"

namespace quarn {
namespace tarn {
namespace rpc {

class Connection;
class Server;
struct StreamOptions;

namespace internal {
class ClientCall;
class ServerCall;
}  // namespace internal

class Controller : public google::protobuf::RpcController {
 public:
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // google::protobuf::RpcController
  void Reset() override;
  bool Failed() const override { return error_code_ != 0; }
  std::string ErrorText() const override { return error_text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override;  // code EINTERNAL (2001)
  bool IsCanceled() const override { return false; }
  // Runs `callback` once the call is over (it cannot be cancelled here), at the latest when the
  // controller is destroyed or reset.
  void NotifyOnCancel(google::protobuf::Closure* callback) override;

  void SetFailed(int error_code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void SetFailed(int error_code, const std::string& text);
  int ErrorCode() const { return error_code_; }

  // Client settings. Unset values come from the channel's options. A time-out <= 0 means none.
  void set_timeout_ms(int64_t timeout_ms);
  int64_t timeout_ms() const { return timeout_ms_; }
  void set_max_retry(int max_retry);
  int max_retry() const { return max_retry_; }
  void set_log_id(uint64_t log_id);
  uint64_t log_id() const { return log_id_; }
  bool has_log_id() const { return has_log_id_; }
  // The id of the next call made with this controller (the current one while it runs), for
  // CancelCall. Asking for it, before CallMethod, is what makes that call cancellable; calls whose
  // controller was never asked cost nothing for it. Reset() gives the next call a new id.
  uint64_t call_id();

  EndPoint remote_side() const { return remote_side_; }
  EndPoint local_side() const { return local_side_; }
  // Client: from issuing the call to its completion. Server: from receiving the request until now
  // (or until the response was sent).
  int64_t latency_us() const;

  // Server: whether the request offered a stream (StreamAccept succeeds only then).
  bool has_remote_stream() const { return has_remote_stream_; }

  IOBuf& request_attachment() { return request_attachment_; }
  const IOBuf& request_attachment() const { return request_attachment_; }
  IOBuf& response_attachment() { return response_attachment_; }
  const IOBuf& response_attachment() const { return response_attachment_; }

 private:
  friend class internal::ClientCall;
  friend class internal::ServerCall;
  friend class Server;
  friend class Channel;
  friend int StreamCreate(uint64_t* request_stream, Controller& cntl, const StreamOptions* options);
  friend int StreamAccept(uint64_t* response_stream, Controller& cntl, const StreamOptions* options);

  void RunCancelCallback();

  // Settings (client).
  int64_t timeout_ms_;
  bool has_timeout_;
  int max_retry_;
  bool has_max_retry_;
  uint64_t log_id_;
  bool has_log_id_;
  uint64_t call_id_;  // 0 until call_id() is asked

  // Outcome.
  int error_code_;
  std::string error_text_;
  EndPoint remote_side_;
  EndPoint local_side_;
  int64_t begin_us_;  // monotonic
  int64_t end_us_;    // 0 while in progress

  IOBuf request_attachment_;
  IOBuf response_attachment_;
  google::protobuf::Closure* cancel_callback_;

  // Streams. Client: the stream StreamCreate made for the next call. Server: the stream settings the
  // request carried, the request's connection, and the stream StreamAccept made.
  uint64_t request_stream_;
  bool has_remote_stream_;
  int64_t remote_stream_id_;
  bool remote_need_feedback_;
  bool remote_writable_;
  std::shared_ptr<Connection> server_conn_;
  Server* server_;
  uint64_t accepted_stream_;
};

}  // namespace rpc
}  // namespace tarn
}  // namespace quarn
