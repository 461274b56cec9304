// The management service: the method registry and its state masks, the built-in methods answered over a
// Unix socket to the client, and the listener's files, lock and address checks.
#include "network/tcpstack/rpc.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/tcpstack/json_testutil.h"
#include "network/tcpstack/jsonrpc_testutil.h"
#include "network/tcpstack/log.h"
#include "network/tcpstack/log_testutil.h"

namespace quarn::tarn::tcpstack {
namespace {

using testutil::ErrorText;
using testutil::PollThread;
using testutil::RpcReply;
using testutil::SyslogCapture;
using testutil::TempDir;

void AnswerTrue(ustk_jsonrpc_request* request, const ustk_json_val*) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  ustk_json_write_bool(w, true);
  ustk_jsonrpc_end_result(request, w);
}

// Allowed in state 1 only.
USTK_RPC_REGISTER("test_state1_only", AnswerTrue, 0x1)

// The management methods sit between the listing methods and the log methods.
const std::vector<std::string> kMethods = {
    "ustk_get_version", "rpc_get_methods", "rpc_monitor_stats", "rpc_get_flow_cnt", "rpc_debug",
    "rpc_pcap_list_sessions", "rpc_pcap_list_caps", "rpc_pcap_destroy", "rpc_pcap_create", "rpc_dump_neigh",
    "rpc_get_mem_stats", "rpc_sync_arp", "rpc_echo", "rpc_log_stream", "rpc_get_cpu_usage", "rpc_dump_arp_table",
    "rpc_dump_route_table", "rpc_dump_global_config", "rpc_dump_session", "rpc_tcp_stats", "rpc_get_hw_xstats",
    "rpc_ifconfig", "rpc_get_hw_stats", "rpc_proc_tun", "log_get_flags", "log_clear_flag", "log_set_flag",
    "log_get_level", "log_set_level", "log_get_print_level", "log_set_print_level",
};
const std::vector<std::string> kAliases = {
    "get_ustk_version", "get_rpc_methods", "get_log_flags",       "clear_log_flag",      "set_log_flag",
    "get_log_level",    "set_log_level",   "get_log_print_level", "set_log_print_level",
};
const std::vector<std::string> kFlags = {"api",        "epoll", "flow",      "fstat",  "json_util",
                                         "log",        "lport", "neighbour", "round",  "rpc",
                                         "rpc_client", "state", "tcpin",     "tcpout", "zcbuf"};

// The strings of a JSON array text, in order.
std::vector<std::string> Strings(const std::string& array) {
  std::vector<std::string> out;
  testutil::ParsedJson parsed = testutil::ParseJson(array);
  for (const ustk_json_val& v : parsed.values) {
    if (v.type == USTK_JSON_VAL_STRING) out.emplace_back(static_cast<const char*>(v.start), v.len);
  }
  return out;
}

std::vector<std::string> WithoutTestMethods(std::vector<std::string> names) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind("test_", 0) == 0; }),
              names.end());
  return names;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string FlagsObject(const std::string& enabled_flag, bool all) {
  std::string out = "{";
  for (const std::string& f : kFlags) {
    if (out.size() > 1) out += ",";
    out += "\"" + f + "\":" + (all || f == enabled_flag ? "true" : "false");
  }
  return out + "}";
}

struct Step {
  const char* method;
  const char* params;
  std::string result;  // "" when an error is expected
  std::string error;
};

class RpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("phtcp.sock");
    ASSERT_EQ(ustk_rpc_listen(path_.c_str()), 0);
    poller_ = std::make_unique<PollThread>(ustk_rpc_server_poll);
    client_ = ustk_jsonrpc_client_connect(path_.c_str(), AF_UNIX);
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    ustk_jsonrpc_client_close(client_);
    poller_.reset();
    ustk_rpc_close();
    ustk_rpc_set_state(0);
  }

  RpcReply Call(const std::string& method, const std::string& params = "") {
    return testutil::Call(client_, method, params);
  }

  // The state is written while nothing polls, as the start-up does.
  void SetState(uint32_t state) {
    poller_.reset();
    ustk_rpc_set_state(state);
    poller_ = std::make_unique<PollThread>(ustk_rpc_server_poll);
  }

  // Calls in order, each answered as the step says.
  void RunSteps(const std::vector<Step>& steps);

  TempDir dir_;
  std::string path_;
  std::unique_ptr<PollThread> poller_;
  ustk_jsonrpc_client* client_ = nullptr;
};

TEST_F(RpcServiceTest, MethodListIsNewestFirstWithAliasesOnRequest) {
  RpcReply plain = Call("rpc_get_methods");
  ASSERT_EQ(plain.rc, 1);
  EXPECT_EQ(WithoutTestMethods(Strings(plain.result)), kMethods);

  RpcReply all = Call("rpc_get_methods", R"({"include_aliases":true})");
  ASSERT_EQ(all.rc, 1);
  EXPECT_EQ(WithoutTestMethods(Strings(all.result)), Concat(kAliases, kMethods));

  SyslogCapture capture;
  for (const char* params : {"[]", R"({"current":1})", R"({"nosuch":true})"}) {
    SCOPED_TRACE(params);
    capture.Clear();
    EXPECT_EQ(Call("rpc_get_methods", params).error, ErrorText(-32602, "Invalid parameters"));
    EXPECT_EQ(capture.Count("ustk_json_decode_object failed"), 1);
  }
}

TEST_F(RpcServiceTest, DeprecatedAliasWarnsOnceAndAnswersEveryTime) {
  // Once per process: a repeated run of this test sees no warning at all.
  static int runs = 0;
  const size_t warnings = runs++ == 0 ? 1 : 0;
  SyslogCapture capture;
  std::string expected = Call("rpc_get_methods").result;
  RpcReply first = Call("get_rpc_methods");
  RpcReply second = Call("get_rpc_methods");
  EXPECT_EQ(first.result, expected);
  EXPECT_EQ(second.result, expected);
  std::vector<SyslogCapture::Record> records = capture.Records();
  ASSERT_EQ(records.size(), warnings);
  if (warnings > 0) {
    EXPECT_EQ(records[0].priority, LOG_WARNING);
    EXPECT_EQ(capture.Messages()[0],
              "RPC method get_rpc_methods is deprecated.  Use rpc_get_methods instead.\n");
  }
}

TEST_F(RpcServiceTest, VersionNamesItsFieldsAndTakesNoParameters) {
  EXPECT_EQ(Call("ustk_get_version").result,
            R"({"version":"USTK v20.01-pre","fields":{"major":20,"minor":1,"patch":0,"suffix":"-pre"}})");
  for (const char* params : {"[]", "{}"}) {
    EXPECT_EQ(Call("ustk_get_version", params).error,
              ErrorText(-32602, "ustk_get_version method requires no parameters"));
  }
  EXPECT_EQ(Call("no_such_method").error, ErrorText(-32601, "Method not found"));
}

void RpcServiceTest::RunSteps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.params);
    RpcReply reply = Call(s.method, s.params);
    ASSERT_EQ(reply.rc, 1);
    EXPECT_EQ(reply.result, s.result);
    EXPECT_EQ(reply.error, s.error);
  }
}

TEST_F(RpcServiceTest, LogLevelsAreReadAndSetByName) {
  SyslogCapture capture;  // restores both levels
  const std::string decode_failed = ErrorText(-32603, "ustk_json_decode_object failed");
  std::vector<Step> steps = {
      {"log_get_print_level", "", "", ErrorText(-32603, "invalid log level")},
      {"log_get_level", "", R"("NOTICE")", ""},
      {"log_set_level", R"({"level":"info"})", "true", ""},
      {"log_get_level", "", R"("INFO")", ""},
      {"log_set_level", R"({"level":"loud"})", "", ErrorText(-32602, "invalid log level")},
      {"log_set_level", "", "", decode_failed},
      {"log_set_level", R"({"lvl":"info"})", "", decode_failed},
      {"log_set_level", R"({"level":4})", "", decode_failed},
      {"log_set_print_level", R"({"level":"Error"})", "true", ""},
      {"log_get_print_level", "", R"("ERROR")", ""},
      {"log_get_level", "[]", "", ErrorText(-32602, "log_get_level requires no parameters")},
      {"log_get_print_level", "{}", "", ErrorText(-32602, "log_get_print_level requires no parameters")},
  };
  RunSteps(steps);
  EXPECT_EQ(ustk_log_get_level(), USTK_LOG_INFO);
  EXPECT_EQ(ustk_log_get_print_level(), USTK_LOG_ERROR);
}

TEST_F(RpcServiceTest, LogFlagsAreSwitchedByNameAndUnknownOnesRefused) {
  const std::string invalid = ErrorText(-32602, "Invalid parameters");
  std::vector<Step> steps = {
      {"log_set_flag", R"({"flag":"nosuch"})", "", invalid},
      {"log_clear_flag", R"({"flag":"nosuch"})", "", invalid},
      {"log_get_flags", "", FlagsObject("", false), ""},
      {"log_set_flag", R"({"flag":"rpc"})", "true", ""},
      {"log_set_flag", "{}", "", ErrorText(-32603, "ustk_json_decode_object failed")},
      {"log_clear_flag", "", "", ErrorText(-32603, "ustk_json_decode_object failed")},
      {"log_get_flags", "[]", "", ErrorText(-32602, "log_get_flags requires no parameters")},
  };
  RunSteps(steps);
  EXPECT_EQ(Call("log_get_flags").result, FlagsObject("rpc", false));

  EXPECT_EQ(Call("log_set_flag", R"({"flag":"all"})").result, "true");
  EXPECT_EQ(Call("log_get_flags").result, FlagsObject("", true));
  EXPECT_EQ(Call("log_clear_flag", R"({"flag":"ALL"})").result, "true");
  EXPECT_EQ(Call("log_get_flags").result, FlagsObject("", false));
}

TEST_F(RpcServiceTest, MethodsAreRefusedOutsideTheirStateMask) {
  SetState(2);
  EXPECT_EQ(Call("test_state1_only").error,
            ErrorText(-1, "Method is allowed in any state in the mask (1), but current state is (2)"));
  std::vector<std::string> current = Strings(Call("rpc_get_methods", R"({"current":true})").result);
  EXPECT_EQ(std::count(current.begin(), current.end(), "test_state1_only"), 0);
  EXPECT_EQ(std::count(current.begin(), current.end(), "ustk_get_version"), 1);

  for (uint32_t state : {0u, 1u}) {
    SetState(state);
    EXPECT_EQ(Call("test_state1_only").result, "true");
    current = Strings(Call("rpc_get_methods", R"({"current":true})").result);
    EXPECT_EQ(std::count(current.begin(), current.end(), "test_state1_only"), 1);
  }

  struct {
    const char* name;
    uint32_t state;
    int rc;
  } cases[] = {
      {"test_state1_only", 1, 0},      {"test_state1_only", 2, -EPERM}, {"test_state1_only", 3, -EPERM},
      {"ustk_get_version", 3, 0},      {"get_ustk_version", 2, 0},      {"ustk_get_version", 4, -EPERM},
      {"ustk_get_versio", 1, -ENOENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ustk_rpc_is_method_allowed(c.name, c.state), c.rc) << c.name << " " << c.state;
  }
}

TEST(RpcRegistryTest, RefusedRegistrationsAreLoggedAndRemembered) {
  // The first failure is remembered for the life of the process.
  static int runs = 0;
  if (runs++ == 0) {
    EXPECT_TRUE(ustk_rpc_verify_methods());
  }
  SyslogCapture capture;
  struct {
    std::function<void()> registration;
    const char* log;
    const char* absent;  // a name that must not have been added
  } cases[] = {
      {[] { ustk_rpc_register_method("rpc_get_methods", AnswerTrue, USTK_RPC_STATE_MASK_ALL); },
       "duplicate RPC rpc_get_methods registered...", nullptr},
      {[] { ustk_rpc_register_alias_deprecated("nosuch", "test_alias_a"); },
       "cannot create alias test_alias_a - method nosuch does not exist", "test_alias_a"},
      {[] { ustk_rpc_register_alias_deprecated("get_rpc_methods", "test_alias_b"); },
       "cannot create alias test_alias_b of alias get_rpc_methods", "test_alias_b"},
  };
  for (const auto& c : cases) {
    c.registration();
    EXPECT_EQ(capture.Count(c.log), 1) << c.log;
    if (c.absent != nullptr) {
      EXPECT_EQ(ustk_rpc_is_method_allowed(c.absent, 1), -ENOENT);
    }
  }
  EXPECT_FALSE(ustk_rpc_verify_methods());
}

// ---- listener ----

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(RpcListenTest, UnixSocketIsPrivateAndCloseRemovesItsFiles) {
  TempDir dir;
  std::string path = dir.File("phtcp.sock");
  ASSERT_EQ(ustk_rpc_listen(path.c_str()), 0);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(ModeOf(path + ".lock")));
  EXPECT_EQ(ModeOf(path + ".lock") & 07777, 0600u);

  ustk_rpc_close();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".lock"));
}

TEST(RpcListenTest, LockPathThatIsNotOurOwnFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& dir)> plant;
    const char* error_text;
  };
  std::vector<Case> cases = {
      {"symlink",
       [](const std::string& lock, const std::string& dir) {
         symlink((dir + "/victim").c_str(), lock.c_str());
       },
       "Too many levels of symbolic links"},
      {"directory", [](const std::string& lock, const std::string&) { mkdir(lock.c_str(), 0700); },
       "Is a directory"},
      {"fifo", [](const std::string& lock, const std::string&) { mkfifo(lock.c_str(), 0600); },
       "Invalid argument"},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's file",
                     [](const std::string& lock, const std::string&) {
                       std::ofstream(lock).put('x');
                       chown(lock.c_str(), 65534, 65534);
                     },
                     "Operation not permitted"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture capture;
    TempDir dir;
    std::string path = dir.File("phtcp.sock");
    c.plant(path + ".lock", dir.path());
    EXPECT_EQ(ustk_rpc_listen(path.c_str()), -1);
    EXPECT_EQ(capture.Count("Cannot open lock file " + path + ".lock: " + c.error_text), 1);
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(dir.File("victim")));
    EXPECT_TRUE(Exists(path + ".lock"));
  }
}

TEST(RpcListenTest, StaleSocketIsReplacedAndAnyOtherFileKept) {
  TempDir dir;
  std::string path = dir.File("phtcp.sock");
  {
    SyslogCapture capture;
    std::ofstream(path) << "keep me";
    EXPECT_EQ(ustk_rpc_listen(path.c_str()), -1);
    EXPECT_EQ(capture.Count("ustk_jsonrpc_server_listen() failed"), 1);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "keep me");
    EXPECT_FALSE(Exists(path + ".lock"));
    unlink(path.c_str());
  }

  // A socket file left behind by a process that is gone.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  ASSERT_EQ(ustk_rpc_listen(path.c_str()), 0);
  PollThread poller(ustk_rpc_server_poll);
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(path.c_str(), AF_UNIX);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(testutil::Call(client, "rpc_get_methods", R"({"current":true})").rc, 1);
  ustk_jsonrpc_client_close(client);
  poller.Stop();
  ustk_rpc_close();
}

int g_child_log_fd = -1;

// The child's syslog: each record goes down a pipe to the parent.
void ChildSink(int, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (n > 0) (void)!write(g_child_log_fd, buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

TEST(RpcListenTest, SecondProcessOnTheSamePathIsRefusedAndTheFirstServesOn) {
  TempDir dir;
  std::string path = dir.File("phtcp.sock");
  ASSERT_EQ(ustk_rpc_listen(path.c_str()), 0);
  auto poller = std::make_unique<PollThread>(ustk_rpc_server_poll);
  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(path.c_str(), AF_UNIX);
  ASSERT_NE(client, nullptr);
  std::string version = testutil::Call(client, "ustk_get_version").result;
  ASSERT_NE(version, "");
  poller.reset();  // no other thread while forking

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_child_log_fd = fds[1];
    ustk_log_syslog = ChildSink;
    _exit(ustk_rpc_listen(path.c_str()) == -1 ? 0 : 1);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string child_log;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) child_log.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_NE(child_log.find("RPC Unix domain socket path " + path + " in use. Specify another.\n"),
            std::string::npos)
      << child_log;

  poller = std::make_unique<PollThread>(ustk_rpc_server_poll);
  EXPECT_EQ(testutil::Call(client, "ustk_get_version").result, version);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  ustk_jsonrpc_client_close(client);
  poller.reset();
  ustk_rpc_close();
}

bool Ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(RpcListenTest, TcpListensOnLoopbackOnly) {
  struct {
    std::string addr;
    int rc;
    std::string log;
  } cases[] = {
      {"10.1.1.1:5260", -1, "RPC listen address 10.1.1.1:5260 is not a loopback address"},
      {"0.0.0.0:0", -1, "RPC listen address 0.0.0.0:0 is not a loopback address"},
      {"[::]:0", -1, "RPC listen address [::]:0 is not a loopback address"},
      {"127.0.0.1:0", 0, ""},
      {"127.3.4.5:0", 0, ""},
      {"[::1]:0", 0, ""},
      {"[::1", -1, "Invalid listen address '[::1'"},
      {"127.0.0.1:notaport", -1, "Unable to look up RPC listen address '127.0.0.1:notaport'"},
  };
  bool v6 = Ipv6LoopbackWorks();
  for (const auto& c : cases) {
    if (!v6 && c.addr.find("::") != std::string::npos) continue;
    SCOPED_TRACE(c.addr);
    SyslogCapture capture;
    EXPECT_EQ(ustk_rpc_listen(c.addr.c_str()), c.rc);
    if (!c.log.empty()) {
      EXPECT_EQ(capture.Count(c.log), 1);
    }
    ustk_rpc_close();
  }
}

TEST(RpcListenTest, UnixPathLengthLimit) {
  TempDir dir;
  std::string prefix = dir.path() + "/";
  std::string longest = prefix + std::string(107 - prefix.size(), 's');
  std::string too_long = longest + "s";
  ASSERT_EQ(longest.size(), 107u);

  SyslogCapture capture;
  EXPECT_EQ(ustk_rpc_listen(too_long.c_str()), -1);
  EXPECT_EQ(capture.Count("RPC Listen address Unix socket path too long"), 1);
  EXPECT_FALSE(Exists(too_long + ".lock"));

  EXPECT_EQ(ustk_rpc_listen(longest.c_str()), 0);
  EXPECT_TRUE(S_ISSOCK(ModeOf(longest)));
  ustk_rpc_close();
}

}  // namespace
}  // namespace quarn::tarn::tcpstack
