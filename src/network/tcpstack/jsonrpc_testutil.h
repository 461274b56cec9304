// Helpers for tests of the JSON-RPC server, client and management service: a temporary directory, a thread
// that polls a server and counts its passes, a raw socket peer, and one-call round trips through the client.
//
// Thread safety: PollThread's members may be called from any thread; the rest belong to the test thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/temp_dir_testutil.h"
#include "network/tcpstack/json.h"
#include "network/tcpstack/jsonrpc.h"

namespace quarn::tarn::tcpstack::testutil {

// A fresh directory under /tmp, removed with its contents at destruction.
using TempDir = common::testutil::TempDir;

// Calls poll over and over on a thread of its own, as the master core's run loop would, until Stop or
// destruction.
class PollThread {
 public:
  explicit PollThread(std::function<void()> poll);
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  // Joins the thread; no pass runs afterwards, so the server may be inspected.
  void Stop();
  // Returns once n whole passes have run that started after the call: everything a peer had written
  // before has been seen by at least one pass.
  void WaitPasses(int n);

 private:
  void Run();

  const std::function<void()> poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t passes_ = 0;  // guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::thread thread_;
};

// A raw stream socket to a Unix path, for bytes a well-behaved client never sends.
class RawConn {
 public:
  explicit RawConn(const std::string& path);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of data (blocking).
  bool Write(const std::string& data);
  // What arrives until `lines` lines ending in "\n" are complete, the peer closes or the timeout passes.
  std::string ReadLines(int lines, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whatever is readable right now, without waiting.
  std::string ReadAvailable();
  // True when the peer closes within the timeout; bytes that arrive first are appended to *received.
  bool WaitClosed(std::string* received, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();

 private:
  int fd_ = -1;
};

// A request text: {"jsonrpc":"2.0","method":...,"id":id} with params (raw JSON) when not empty; id < 0
// leaves it out.
std::string RequestText(const std::string& method, int id, const std::string& params = "");

// The compact JSON text of a parsed value; "" for null.
std::string JsonText(const ustk_json_val* val);

// One call through the client: rc is the last poll result (1 when a response came), the other members the
// response's values as compact JSON ("" when absent).
struct RpcReply {
  int rc = 0;
  std::string id;
  std::string result;
  std::string error;
};
RpcReply Call(ustk_jsonrpc_client* client, const std::string& method, const std::string& params = "",
              int32_t id = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends a request built by the caller (the client takes it) and waits for the response as Call does.
RpcReply Exchange(ustk_jsonrpc_client* client, ustk_jsonrpc_client_request* request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Finishes a server request with its params as the result (null without).
void AnswerWithParams(ustk_jsonrpc_request* request, const ustk_json_val* params);

// The error member for a code and message, as the server writes it.
std::string ErrorText(int code, const std::string& message);

}  // namespace quarn::tarn::tcpstack::testutil
