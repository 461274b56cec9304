// The process object's choices that need no running cluster: the listen endpoint from the address
// settings, and the local command module name.
#include "kv/tessaron/qz_server_main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/tessaron/cmd/cli_service.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

TEST(QZServerMainTest, LocalEndpoint) {
  struct Case {
    const char* name;
    const char* local_ip;
    int64_t port;
    const char* qz_addr_list;
    const char* data_network_addr;
    const char* endpoint;  // null: none found
  };
  const Case cases[] = {
      {"defaults", "", 9001, "127.0.0.1:9001", "127.0.0.1", "127.0.0.1:9001"},
      {"local ip wins, listed or not", "10.1.1.1", 7000, "127.0.0.1:9001", "127.0.0.1", "10.1.1.1:7000"},
      {"the port is qz_port, not the listed one", "", 9001, "192.168.1.5:9100", "192.168.1.5",
       "192.168.1.5:9001"},
      {"one host of several masters", "", 9002, "127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003", "127.0.0.1",
       "127.0.0.1:9002"},
      {"a host that only contains the address does not match", "", 9001, "10.0.0.15:9001", "10.0.0.1",
       nullptr},
      {"nor one that the address contains", "", 9001, "10.0.0.1:9001", "10.0.0.15", nullptr},
      {"an empty address matches nothing", "", 9001, "127.0.0.1:9001", "", nullptr},
      {"empty entries match nothing", "", 9001, ":9001,,127.0.0.1:9001", ",,", nullptr},
      {"the first listed data address wins", "", 9001, "10.0.0.2:9001,10.0.0.1:9001", "10.0.0.1,10.0.0.2",
       "10.0.0.1:9001"},
      {"a listed host without a port", "", 9001, "10.0.0.3", "10.0.0.3", "10.0.0.3:9001"},
      {"blanks after the commas", "", 9001, "10.0.0.1:9001, 10.0.0.2:9001,\t10.0.0.3:9001", "10.0.0.4, 10.0.0.2",
       "10.0.0.2:9001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string endpoint = "unchanged";
    const int result =
        QZServerMain::ChooseLocalEndpoint(c.local_ip, c.port, c.qz_addr_list, c.data_network_addr, &endpoint);
    if (c.endpoint == nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(endpoint, "unchanged");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(endpoint, c.endpoint);
    }
  }
}

// A master alone on its host is "tessaron", whatever its port; masters sharing a host keep names of
// their own, the one on port 9001 being "tessaron".
TEST(QZServerMainTest, LocalCommandModuleIsTessaronForAMasterAloneOnItsHost) {
  struct Case {
    const char* endpoint;
    std::vector<std::string> masters;
    const char* module;
  };
  const std::vector<std::string> spread = {"10.0.0.1:9002", "10.0.0.2:9002", "10.0.0.3:9005"};
  const std::vector<std::string> local = {"127.0.0.1:9001", "127.0.0.1:9002", "127.0.0.1:19001"};
  const Case cases[] = {
      {"10.0.0.1:9002", spread, "tessaron"},
      {"10.0.0.3:9005", spread, "tessaron"},
      {"10.0.0.9:9002", {}, "tessaron"},
      {"10.0.0.1:9002", {"10.0.0.1:9002", "10.0.0.1:9002"}, "tessaron"},
      {"127.0.0.1:9001", local, "tessaron"},
      {"127.0.0.1:9002", local, "tessaron-9002"},
      {"127.0.0.1:19001", local, "tessaron-19001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::CliService::ModuleName(c.endpoint, c.masters), c.module) << c.endpoint;
  }
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
