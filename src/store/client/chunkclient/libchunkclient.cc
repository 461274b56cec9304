// The chunk client's process-wide options; see libchunkclient.h.
#include "store/client/chunkclient/libchunkclient.h"

#include <memory>
#include <mutex>

#include "common/configs.h"

namespace quarn {
namespace tarn {
namespace store {
namespace cc {

namespace {

std::mutex g_options_mu;
std::unique_ptr<ChunkClientOptions> g_options;  // guarded by g_options_mu

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

ChunkClientOptions* ChunkClientOptions::GetInstance() {
  std::lock_guard<std::mutex> lock(g_options_mu);
  if (!g_options) g_options = std::make_unique<ChunkClientOptions>();
  return g_options.get();
}

void ChunkClientOptions::Release() {
  std::lock_guard<std::mutex> lock(g_options_mu);
  g_options.reset();
}

std::vector<std::string> SplitAddressList(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string item = Trim(text.substr(begin, end - begin));
    if (!item.empty()) items.push_back(std::move(item));
    begin = end + 1;
  }
  return items;
}

void ChunkClientOptions::Fill(const common::Configs& global, const common::Configs& chunkclient) {
  cm_addr_list = SplitAddressList(global.cm_addr_list);
  fm_addr_list = SplitAddressList(global.fm_addr_list);
  cm_rpc_timeout_ms = chunkclient.cm_rpc_timeout_ms;
  cs_rpc_timeout_ms = chunkclient.cs_rpc_timeout_ms;
  stream_fsclient_use_rdma = chunkclient.cc_fc_use_rdma;
  conn_type = chunkclient.cc_conn_type;
  channel_transport_type = chunkclient.cc_channel_transport_type;
  rdma_transport_mode = chunkclient.rdma_transport_mode;
  chunk_not_append_timeout_ms = chunkclient.cc_chunk_not_append_timeout;
  seal_txn_timeout_ms = chunkclient.cma_seal_txn_timeout_ms;
  max_sparse_io_cnt = static_cast<uint32_t>(chunkclient.cc_max_sparse_io_cnt);
  max_sparse_io_size = static_cast<uint32_t>(chunkclient.cc_max_sparse_io_size);
  updatecdmap_interval_ms = static_cast<uint32_t>(chunkclient.cc_updatecdmap_intervel_ms);
  chunk_cnt_threshold = static_cast<uint32_t>(chunkclient.cc_chunk_cnt_threshold);
  check_chunk_cnt_interval_s = static_cast<uint32_t>(chunkclient.cc_check_chunk_cnt_intervel_s);
}

void ChunkClientSetUseBrpc() { ChunkClientOptions::GetInstance()->use_brpc = true; }

}  // namespace cc
}  // namespace store
}  // namespace tarn
}  // namespace quarn
