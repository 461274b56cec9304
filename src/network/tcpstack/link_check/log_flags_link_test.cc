// The stack's debug flags and management methods register from load-time constructors. This binary links
// the static library and names no flag record and no method, so what it finds proves that the registering
// files stay in a program's link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/tcpstack/log.h"
#include "network/tcpstack/rpc.h"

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

// The management methods register from load-time constructors too; the registry is read here only through
// its query function.
TEST(RpcMethodsLinkTest, EveryBuiltInMethodAndAliasIsRegistered) {
  const char* names[] = {
      "log_set_print_level", "log_get_print_level", "log_set_level",       "log_get_level",
      "log_set_flag",        "log_clear_flag",      "log_get_flags",       "rpc_get_methods",
      "ustk_get_version",    "set_log_print_level", "get_log_print_level", "set_log_level",
      "get_log_level",       "set_log_flag",        "clear_log_flag",      "get_log_flags",
      "get_rpc_methods",     "get_ustk_version",
  };
  for (const char* name : names) EXPECT_EQ(ustk_rpc_is_method_allowed(name, 1), 0) << name;
  EXPECT_TRUE(ustk_rpc_verify_methods());
}
