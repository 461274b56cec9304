// The stack's debug flags register from load-time constructors in a file that nothing calls. This binary
// links the static library and names no flag record, so the flags it finds prove that the registering file
// stays in a program's link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcpstack/log.h"

TEST(LogFlagsLinkTest, EveryFlagIsRegisteredInNameOrder) {
  std::vector<std::string> names;
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    names.push_back(f->name);
  }
  const std::vector<std::string> expected = {"api",        "epoll", "flow",      "fstat",  "json_util",
                                             "log",        "lport", "neighbour", "round",  "rpc",
                                             "rpc_client", "state", "tcpin",     "tcpout", "zcbuf"};
  EXPECT_EQ(names, expected);
}
