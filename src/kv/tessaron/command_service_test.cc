// The console's decisions that need no master: who may use it, what counts as a number, and the command
// list that console clients print.
#include "kv/tessaron/command_service.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/configs.h"
#include "kv/tessaron/perf_stat_info.h"
#include "rpc/flags.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

uint32_t Ip(const char* dotted) {
  in_addr addr{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &addr), 1) << dotted;
  return addr.s_addr;
}

TEST(ConsoleAccessTest, LoopbackAndTheClusterNetworkOnly) {
  struct Case {
    const char* caller;
    const char* cluster_network;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "10.0.0.0/8", true},
      {"127.255.255.254", "10.0.0.0/8", true},
      {"128.0.0.1", "10.0.0.0/8", false},
      {"126.255.255.255", "10.0.0.0/8", false},
      {"10.200.1.2", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"192.0.2.1", "127.0.0.1/24", false},
      // The subnet's own address need not be the network's first one.
      {"192.168.1.77", "192.168.1.5/24", true},
      {"192.168.2.77", "192.168.1.5/24", false},
      {"192.168.1.5", "192.168.1.5/32", true},
      {"192.168.1.6", "192.168.1.5/32", false},
      {"8.8.8.8", "0.0.0.0/0", true},
      // A setting that does not parse leaves loopback alone.
      {"10.1.1.1", "10.0.0.0", false},
      {"10.1.1.1", "10.0.0.0/33", false},
      {"10.1.1.1", "10.0.0.0/300", false},
      {"10.1.1.1", "10.0.0.0/8x", false},
      {"10.1.1.1", "10.0.0.0/-8", false},
      {"10.1.1.1", "10.0.0.0/ 8", false},
      {"10.1.1.1", "10.0.0.0/256", false},
      {"10.1.1.1", "10.0.0.0/008", true},
      {"10.1.1.1", "10.0.0.0 /8", false},
      {"0.1.1.1", "x/8", false},
      {"0.1.1.1", "/8", false},
      {"10.1.1.1", "", false},
      {"127.0.0.1", "garbage", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleCallerAllowed(Ip(c.caller), c.cluster_network), c.allowed)
        << c.caller << " in " << c.cluster_network;
  }
}

TEST(ConsoleNumbersTest, DigitsOnly) {
  for (const char* yes : {"0", "000", "7", "2147483648", "99999999999999999999999"}) {
    EXPECT_TRUE(util::IsAllNumeric(yes)) << yes;
  }
  for (const char* no : {"", "-1", "+1", " 1", "1 ", "1a", "0x1", "1.5"}) EXPECT_FALSE(util::IsAllNumeric(no)) << no;
}

// The list is the dispatch's table: every entry answers its help flag with one usage line of the
// console's form that names its own command, and no command is listed twice.
TEST(ConsoleCommandListTest, EveryCommandHasItsUsageLine) {
  TessaronCommandServiceImpl service;
  const std::vector<ConsoleCommand> list = service.CommandList();
  std::set<std::string> seen;
  bool space_seen = false;
  for (const ConsoleCommand& command : list) {
    SCOPED_TRACE(command.command);
    EXPECT_TRUE(seen.insert(command.command).second);
    std::string rest;
    for (const char* prefix : {"cmd: tarn tessaron ", "cmd:tarn tessaron "}) {
      if (command.usage.rfind(prefix, 0) == 0) rest = command.usage.substr(std::string(prefix).size());
    }
    EXPECT_FALSE(rest.empty()) << command.usage;
    EXPECT_EQ(command.usage.find('\n'), std::string::npos) << command.usage;
    // The command's words come first, or after the server option that some usage lines put first, and
    // some lines bracket them.
    for (const std::string server : {"--server=ip:port ", "[--server=ip:port] "}) {
      if (rest.rfind(server, 0) == 0) rest = rest.substr(server.size());
    }
    EXPECT_TRUE(rest.rfind(command.command, 0) == 0 || rest.rfind("[" + command.command + "]", 0) == 0)
        << command.usage;
    space_seen = space_seen || command.command.rfind("space ", 0) == 0;
  }
  EXPECT_TRUE(space_seen);
  // Entries from both tables around the space prefix.
  EXPECT_TRUE(seen.count("gc space start"));
  EXPECT_TRUE(seen.count("status"));
  EXPECT_TRUE(seen.count("snapshot versions query"));
}

// The block and key-value-client dumps answer as "perf dump" does: the store's text while it fits one
// console answer, and a failure line that names the limit once it does not (max_body_size lowered after
// the store was made), whether every client is asked for or only some.
TEST(ConsolePerfDumpTest, AnAnswerTooLongForTheConsoleIsAFailureLine) {
  gflags::FlagSaver saver;
  auto store = std::make_shared<PerfStat>(common::Configs("tessaron"));
  const std::string record = "{\"x\":\"" + std::string(60 << 10, 'r') + "\"}";
  for (int i = 0; i < 4; ++i) {
    store->UpdateBlockPerfStatInfo("b" + std::to_string(i), i, record);
    store->UpdateKvClientPerfStatInfo("c" + std::to_string(i), i, record);
  }
  TessaronCommandServiceImpl service;
  service.set_perf_stat(store);
  using Member = void (TessaronCommandServiceImpl::*)(bool, CommandArgs&, ::console::CommandResponse*);
  struct Case {
    Member member;
    CommandArgs args;
    const char* failed;
  };
  const Case cases[] = {
      {&TessaronCommandServiceImpl::CmdBlockPerfStatGet, {}, "get block perf stat info failed,"},
      {&TessaronCommandServiceImpl::CmdBlockPerfStatGet, {{"blocks", "b1,b2"}}, "get block perf stat info failed,"},
      {&TessaronCommandServiceImpl::CmdKvClientPerfStatGet, {}, "get kvclient perf stat info failed,"},
      {&TessaronCommandServiceImpl::CmdKvClientPerfStatGet, {{"clients", "c0,c3"}},
       "get kvclient perf stat info failed,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed + (c.args.empty() ? std::string() : c.args.begin()->second));
    CommandArgs args = c.args;
    ::console::CommandResponse fits;
    (service.*c.member)(false, args, &fits);
    EXPECT_EQ(fits.result().find(c.failed), std::string::npos);
    EXPECT_GT(fits.result().size(), 120u << 10);

    FLAGS_max_body_size = 100 << 10;
    ::console::CommandResponse too_long;
    (service.*c.member)(false, args, &too_long);
    EXPECT_EQ(too_long.result().rfind(c.failed, 0), 0u) << too_long.result().substr(0, 200);
    EXPECT_NE(too_long.result().find("max_body_size"), std::string::npos);
    FLAGS_max_body_size = 64 << 20;
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
