// A configuration directory for the stack's tests: a temporary directory with the four files written as the
// test asks, removed (with CONFIG unloaded) when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "network/tcpstack/config.h"
#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack::testutil {

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `text` to <dir>/<name>.
  void WriteFile(const std::string& name, const std::string& text);
  // phtcp.conf with the given lines inside "global" (a valid port range first unless `with_ports` is false).
  void WriteGlobal(const std::string& lines, bool with_ports = true);
  // LoadConfiguration from the directory on CPUs 2 and 3.
  int Load();
  // Adds a port to the port table as registration would.
  void AddPort(const char* name, int ifindex, const char* ip, int prefix, bool active);

  std::string dir_;
  SyslogCapture log_;
};

}  // namespace quarn::tarn::tcpstack::testutil
