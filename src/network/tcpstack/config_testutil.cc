// A configuration directory for the stack's tests.
#include "network/tcpstack/config_testutil.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quarn::tarn::tcpstack::testutil {

void ConfigDirTest::SetUp() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/ustk_conf_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void ConfigDirTest::TearDown() {
  UnloadConfiguration();
  // The error_code overload does not throw on a file system error, so a failed removal does not
  // fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ConfigDirTest::WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(dir_ + "/" + name) << text;
}

// The caller's lines follow the port range, and each must carry its own semicolon.
void ConfigDirTest::WriteGlobal(const std::string& lines, bool with_ports) {
  WriteFile("phtcp.conf", "global = {\n" +
                              std::string(with_ports ? "  port_min = 30000;\n  port_max = 31000;\n" : "") +
                              lines + "\n};\n");
}

int ConfigDirTest::Load() {
  ustk_init_params params = {};
  params.conf_dir = dir_.c_str();
  CPU_ZERO(&params.cpu_set);
  CPU_SET(2, &params.cpu_set);
  CPU_SET(3, &params.cpu_set);
  return LoadConfiguration(&params);
}

void ConfigDirTest::AddPort(const char* name, int ifindex, const char* ip, int prefix, bool active) {
  // Takes the next slot without a bounds check, so a test must not add more ports than CONFIG.eths
  // holds.
  eth_entry* e = &CONFIG.eths[CONFIG.eths_num++];
  *e = eth_entry{};
  snprintf(e->name, sizeof(e->name), "%s", name);
  e->ifindex = ifindex;
  inet_pton(AF_INET, ip, &e->ip_addr);
  e->netmask = ustk_prefix_to_mask(prefix);
  e->flags = active ? ETH_ACTIVE : 0;
}

}  // namespace quarn::tarn::tcpstack::testutil
