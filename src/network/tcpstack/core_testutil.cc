// A configuration directory for starting the whole stack in tests.
#include "network/tcpstack/core_testutil.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quarn::tarn::tcpstack::testutil {

StackConfDir::StackConfDir(const std::string& ip, int prefix, const std::string& ifname,
                           const std::string& extra_global, int port_min, int port_max) {
  char tmpl[] = "/tmp/ustk_stack_XXXXXX";
  const char* made = mkdtemp(tmpl);
  dir_ = made != nullptr ? made : "/tmp";
  rpc_path_ = dir_ + "/phtcp.sock";
  // Pools as small as the configuration allows: tests start DPDK with little memory.
  std::ofstream(dir_ + "/phtcp.conf") << "global = {\n"
                                      << "  max_concurrency = 64;\n"
                                      << "  port_min = " << port_min << ";\n  port_max = " << port_max << ";\n"
                                      << "  rpc = \"" << rpc_path_ << "\";\n"
                                      << "  sock_snd_seg = 1024;\n"
                                      << "  nb_descs = 512;\n"
                                      << extra_global << "\n};\n";
  std::ofstream(dir_ + "/port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << ip << "\"; prefix = " << prefix
                                     << "; ifname = \"" << ifname << "\"; } );\n";
}

StackConfDir::~StackConfDir() {
  std::error_code ec;
  if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

ustk_init_params StackConfDir::Params(std::initializer_list<int> cpus, const char* devices) const {
  ustk_init_params params = {};
  params.conf_dir = dir_.c_str();
  CPU_ZERO(&params.cpu_set);
  for (int cpu : cpus) CPU_SET(cpu, &params.cpu_set);
  params.devices = devices;
  params.no_tx_data_pool = 1;
  return params;
}

char StreamByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 13) + 5) & 0xFF); }

void WriteStream(mctx_t mctx, int sock, uint64_t total, uint64_t* sent) {
  std::vector<char> out(65536);
  while (*sent < total) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - *sent));
    for (size_t i = 0; i < n; i++) out[i] = StreamByte(*sent + i);
    ssize_t w = ustk_write(mctx, sock, out.data(), n);
    if (w <= 0) return;
    *sent += static_cast<uint64_t>(w);
  }
}

}  // namespace quarn::tarn::tcpstack::testutil
