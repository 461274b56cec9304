// A configuration directory for starting the whole stack in tests: "phtcp.conf" with small pools and the
// management socket inside the directory, and "port.conf" naming one address for every non-kernel port.
//
// Thread safety: use from one thread; the directory is removed by the destructor.
#pragma once

#include <stdint.h>

#include <string>

#include "network/tcpstack/api.h"
#include "network/tcpstack/config.h"

namespace quarn::tarn::tcpstack::testutil {

class StackConfDir {
 public:
  // extra_global: more lines inside "global" (they come after the defaults written here, and libconfig
  // refuses a key given twice, so pass only keys not written by default: see the .cc).
  // port_min and port_max: the local TCP ports the cores share.
  StackConfDir(const std::string& ip, int prefix, const std::string& ifname, const std::string& extra_global = "",
               int port_min = 30720, int port_max = 32767);
  ~StackConfDir();
  StackConfDir(const StackConfDir&) = delete;
  StackConfDir& operator=(const StackConfDir&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& rpc_path() const { return rpc_path_; }
  // Start parameters over this directory for the given CPUs, selecting the devices named (null: all).
  ustk_init_params Params(std::initializer_list<int> cpus, const char* devices) const;

 private:
  std::string dir_;
  std::string rpc_path_;
};

// Byte i of the patterned stream that the transfer tests send and compare.
char StreamByte(uint64_t i);
// Writes the stream's next bytes, from *sent on, to the stack socket until it takes no more or total bytes
// are out; *sent grows by what was taken.
void WriteStream(mctx_t mctx, int sock, uint64_t total, uint64_t* sent);

}  // namespace quarn::tarn::tcpstack::testutil
