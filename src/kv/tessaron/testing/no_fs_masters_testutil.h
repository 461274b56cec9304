// For the test binaries that bring up the master's registry in process: the stream file-system
// client's process set-up done first (chunk I/O over RPC, as the master sets it), then no file-system
// master named. A client that has masters to ask holds the registry's start up to
// sfs_client_init_wait_ms (10 s) for a grant that no test's master gives; with none to ask it starts
// at once, and its lookups answer 12524 at once, as they would after that wait. Tests that need a
// file-system master name a simulated one and restore the list afterwards.
//
// Thread safety: call before the tests start (a test environment's SetUp).
#pragma once

#include "store/client/chunkclient/libchunkclient.h"
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace testutil {

inline void NameNoFileSystemMasters() {
  store::cc::ChunkClientSetUseBrpc();
  // Reads the configuration once per process: the list cleared afterwards stays empty.
  store::fc::StreamFSClient::GlobalInitOpt();
  store::cc::ChunkClientOptions::GetInstance()->fm_addr_list.clear();
}

}  // namespace testutil
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
