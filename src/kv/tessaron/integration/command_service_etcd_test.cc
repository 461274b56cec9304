// The console command service of a master in this process over a real etcd, one table per command
// family: the access check, the follower's answer, parsing and the forward to the local commands;
// configuration; performance; switches and slot balance; GC; regions, capacities and the chunk scan;
// slot migration; status and the entry to the space commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/cli/localcli_receiver.h"
#include "common/clock.h"
#include "common/coordinator/op.h"
#include "common/log/log_capture_testutil.h"
#include "kv/tessaron/coordinator_keys.h"
#include "kv/tessaron/gc_task_mgr.h"
#include "kv/tessaron/integration/console_fixture_testutil.h"
#include "kv/tessaron/migrate_slots_service.h"
#include "kv/tessaron/space/space_mgr.h"
#include "kv/tessaron/tessaron.h"
#include "kv/tessaron/tessaron_conf.h"
#include "rpc/stream.h"
#include "slotmasterrpc.pb.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

namespace coord = common::coordinator;
using Words = std::vector<std::string>;

// One console command and its exact answer. The whole string is compared, so a changed space,
// comma or trailing newline in an answer text fails the row.
struct Case {
  Words words;
  std::string answer;
};

// Each test first brings the master into a role with Lead() or Follow() and then talks to it
// through Console() (the RPC) or ConsoleTool() (the command line tool, with its exit code). State
// that the new leader has to find, such as spaces and regions, is stored before Lead().
class ConsoleTest : public testutil::ConsoleOverEtcdTest {
 protected:
  // Every case's answer, through the RPC.
  void ExpectAnswers(const std::vector<Case>& cases) {
    // Rows run in order against the same master, so a row sees what earlier rows changed; many
    // tables set a value and read it back in the next row. A mismatch does not stop the loop,
    // which means that one failed set can show up as several failed rows.
    for (const Case& c : cases) {
      std::string line;
      // Joins the words for the failure message, which would otherwise show just two answers
      // without saying which row they belong to.
      for (const std::string& word : c.words) line += word + " ";
      EXPECT_EQ(Console(c.words), c.answer) << line;
    }
  }
};

// ---- access, leadership, parsing, forwarding ----

TEST_F(ConsoleTest, FollowerNamesTheLeaderAndOutsidersAreRefusedFirst) {
  // Follow() leaves this master a follower while rival() holds the leadership, so the address in
  // the expected answer is the rival's.
  ASSERT_NO_FATAL_FAILURE(Follow());
  const std::string not_leader = "this tessaron is not leader, please contact leader tessaron:" + rival();
  // Even the empty command and "--help" get the leader's name here, while a leader answers them
  // with format and command errors. The role is therefore checked before the words are parsed, and
  // before the space commands branch off.
  ExpectAnswers({{{"status"}, not_leader}, {{"--help"}, not_leader}, {{}, not_leader}, {{"space", "ls"}, not_leader}});
  // The leader named does not answer the tool: no master leads for it, which it tells by exiting 2.
  EXPECT_EQ(ConsoleTool({"config", "dump"}, 2), not_leader);
  // The caller's address can be replaced only in builds with sync points; elsewhere the test ends
  // here as skipped, after the leadership part has run.
  if (!InjectCallerIp("192.0.2.1")) GTEST_SKIP() << "no sync points in this build";
  // The same two commands were answered with the leader's name above. Now the refusal wins, so the
  // access check comes before the leadership check and an outsider does not learn who leads.
  ExpectAnswers({{{"status"}, "console access denied for 192.0.2.1"}, {{}, "console access denied for 192.0.2.1"}});
  EXPECT_EQ(ConsoleTool({"status"}, 2), "console access denied for 192.0.2.1");
}

TEST_F(ConsoleTest, LeaderParsesAndForwardsWhatNoMemberNames) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // The level is state of the whole process and is what "log --get_level" reports: 3 reads back as
  // "warning" in the rows below.
  Logger::SetCoreSeverityLvl(3);
  // One text serves three cases: a command nobody knows, an empty command text, and words that a
  // local handler refuses because of their options.
  const std::string invalid_command = "Invalid command, execute \"tarn tessaron --help\" for help info.";
  ExpectAnswers({
      {{}, "Invalid parameter format."},
      {{"config", "set", "--a=1", "b"}, "Invalid parameter format."},
      {{"foo"}, invalid_command},
      // Only options: an empty command text, forwarded.
      {{"--help"}, invalid_command},
      // A dash inside a word begins the options: "set" alone is forwarded.
      {{"set", "stop-io"}, invalid_command},
      // The local commands answer through the forward, with their own option checks.
      {{"log", "--get_level"}, "warning"},
      {{"log", "--bogus"}, invalid_command},
      {{"perf", "dump", "-h"}, "cmd: tarn tessaron --server=ip:port perf dump"},
      {{"perf", "dump", "--help"}, "cmd: tarn tessaron --server=ip:port perf dump"},
  });
  // The tool sends the words unchanged and exits 2 on an error answer; without words it prints the
  // command list instead.
  EXPECT_EQ(ConsoleTool({"log", "--get_level"}), "warning");
  EXPECT_EQ(ConsoleTool({"perf", "dump", "--help"}), "cmd: tarn tessaron --server=ip:port perf dump");
  // An error answer gives exit code 2 whatever its wording: an unknown command, a format error and
  // the "error code:" form of the space commands all count.
  EXPECT_EQ(ConsoleTool({"foo"}, 2), invalid_command);
  EXPECT_EQ(ConsoleTool({"config", "set", "--a=1", "b"}, 2), "Invalid parameter format.");
  EXPECT_EQ(ConsoleTool({"space", "info", "--space-id=7"}, 2), "error code:-13242, space not found");
  // No master is expected at port 1, so this is the case without any answer: exit code 1, apart
  // from the 2 of an answered error, and the reason goes to the error stream instead of the
  // output.
  const common::testutil::ToolRun refused = testutil::RunConsoleTool("127.0.0.1:1", {"status"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(refused.err.empty());
}

// The list that console clients print is what the dispatch runs: each listed command, asked for its
// usage through the service, answers the listed line (a space command: the space usage, which holds it).
TEST_F(ConsoleTest, TheCommandListIsWhatTheDispatchRuns) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  for (const ConsoleCommand& command : console_.CommandList()) {
    // A listed command such as "config set" becomes the words {"config", "set", "--help"}.
    // Splitting on whitespace matters because the service takes words, not one line.
    std::vector<std::string> words;
    std::istringstream split(command.command);
    for (std::string word; split >> word;) words.push_back(word);
    words.push_back("--help");
    const std::string answer = Console(words);
    // rfind with position 0 is a prefix test. The space commands are told apart because they share
    // one usage text, while the other commands answer with a line of their own.
    if (command.command.rfind("space ", 0) == 0) {
      // "cmd: " + the row's words and synopsis + ": " + its description.
      const size_t words = std::string("cmd: ").size();
      // Cuts the middle out of "cmd: <synopsis>: <description>". For "cmd: a b: text" the start is
      // 5, the next ": " is found at 8, and the length 8 - 5 = 3 gives "a b". The search begins at
      // 5 so that it does not stop at the colon of "cmd: " itself.
      const std::string line = command.usage.substr(words, command.usage.find(": ", words) - words);
      // The two leading blanks and the newline make this a match of a whole usage line; without
      // them a synopsis that is just the beginning of a longer one would pass too.
      EXPECT_NE(answer.find("  " + line + "\n"), std::string::npos)
          << command.command << "\n" << answer;
    } else {
      EXPECT_EQ(answer, command.usage) << command.command;
    }
  }
  // Without words the tool prints that list and asks nobody.
  const std::string list = ConsoleTool({});
  // Ties the tool's output to the same list, so a command added to the list has to appear in the
  // tool, and its "--help" has to answer through the service.
  for (const ConsoleCommand& command : console_.CommandList()) {
    EXPECT_NE(list.find("  " + command.usage + "\n"), std::string::npos) << command.usage;
  }
}

TEST_F(ConsoleTest, AccessFollowsTheClusterNetworkOfTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // The injected address stays in force for the following calls until it is replaced or cleared,
  // which is why this test clears it before each command that must come from the real, local
  // caller.
  if (!InjectCallerIp("10.1.2.3")) GTEST_SKIP() << "no sync points in this build";
  EXPECT_EQ(Console({"get", "client", "flag"}), "console access denied for 10.1.2.3");
  // Without this the "config set" below would be answered with the access refusal and would never
  // reach the check of the key.
  ClearInjectedCaller();
  // The console cannot open itself: a caller allowed in would otherwise widen or narrow who may follow.
  EXPECT_EQ(Console({"config", "set", "--cluster_network=0.0.0.0/0"}),
            "cluster_network can not be changed while tessaron runs: set it in the configuration file and "
            "restart\n");
  // Asks again from outside after the refused change: the refusal has to be more than a text, and
  // the setting must still keep this address out.
  ASSERT_TRUE(InjectCallerIp("10.1.2.3"));
  EXPECT_EQ(Console({"get", "client", "flag"}), "console access denied for 10.1.2.3");
  ClearInjectedCaller();
  MasterConfig* config = MasterConfig::GetInstance();
  // Writes the setting straight into the configuration, the way the console refuses to. The
  // exclusive lock is needed because the running master reads the same object.
  auto set_network = [config](const std::string& network) {
    std::unique_lock<std::shared_mutex> lock(config->lock());
    config->configs()->cluster_network = network;
  };
  set_network("10.1.0.0/16");
  ASSERT_TRUE(InjectCallerIp("10.1.2.3"));
  EXPECT_EQ(Console({"get", "client", "flag"}), "{\"direct_read_flag\":false,\"stop_io_flag\":false}");
  ASSERT_TRUE(InjectCallerIp("10.2.0.1"));
  EXPECT_EQ(Console({"get", "client", "flag"}), "console access denied for 10.2.0.1");
  ClearInjectedCaller();
  // A setting that does not parse: loopback only.
  set_network("10.1.0.0");
  ASSERT_TRUE(InjectCallerIp("10.1.2.3"));
  EXPECT_EQ(Console({"get", "client", "flag"}), "console access denied for 10.1.2.3");
}

TEST_F(ConsoleTest, ForwardsRunOneAtATimeAndAnUnansweredOneTimesOut) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  Logger::SetCoreSeverityLvl(3);
  // Every sender of the process has the reply name "tarn(<pid>)": side by side they would take each
  // other's reply queue.
  std::vector<std::future<std::string>> answers;
  // std::launch::async forces a thread for each call. With the default policy the calls could run
  // one after another inside get(), and nothing would compete for the reply queue.
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return Console({"log", "--get_level"}); }));
  }
  // get() waits for each call. A reply taken by another sender would show here as a wrong or
  // missing answer for one of the eight.
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "warning");

  // A receiver that takes the command and never answers in time.
  const std::string module = cli_module() + "-hang";
  // A receiver under a name of its own, so that it does not compete with the one that serves the
  // master's local commands; the console is pointed at it below.
  common::cli::LocalCliReceiver hanging(module);
  std::promise<void> release;
  // A shared future, because the handler may run for more than one command and each run has to be
  // able to wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks until the test releases it, so the sender's wait is what ends the command.
  // It holds its own copy of the future and does not depend on the order in which the locals are
  // destroyed.
  hanging.SetHandler("log", [released](::cli::Command&&, std::string* out) {
    released.wait();
    *out = "late";
    return 0;
  });
  ASSERT_TRUE(hanging.Start().Ok());
  // Done once the receiver is started. With no receiver under that name the answer would be
  // "unreachable", as at the end of this test, and not the timeout wanted here.
  console_.set_local_command_module(module);
  // A short wait keeps the test quick: two of the commands below run into it in full.
  console_.set_local_command_reply_wait(std::chrono::milliseconds(300));
  EXPECT_EQ(Console({"log", "--status"}), "Command failed: timeout.");
  // Words the receiver does not answer, and commands longer than any of its own, do not reach it (each
  // would hold the one forward until the reply wait ends).
  const std::string invalid_command = "Invalid command, execute \"tarn tessaron --help\" for help info.";
  const std::string big(100 * 1024, 'w');
  // Hides the Case of the namespace inside this test; the fields are the same.
  struct Case {
    std::vector<std::string> words;
    std::string answer;
  };
  // Both limits share one text, so the rows below each cross a single limit to show which one was
  // hit.
  const std::string too_long = "Command failed: more than 64 words or 4096 bytes.";
  // The size counts one byte after each word: "log" takes 3 + 1 and 4091 letters take 4092,
  // together 4096, which is still allowed; one letter more makes 4097. The 65 short words are just
  // 260 bytes and fail on the count alone. The single huge word gets the unknown command answer,
  // so the command name is checked before the size.
  for (const Case& c : {Case{{big}, invalid_command}, Case{{"hang"}, invalid_command},
                        Case{{"log", "--" + big}, too_long},
                        // 4096 bytes with a NUL after each word is forwarded (and waits like any other).
                        Case{{"log", std::string(4091, 'w')}, "Command failed: timeout."},
                        Case{{"log", std::string(4092, 'w')}, too_long},
                        Case{std::vector<std::string>(65, "log"), too_long}}) {
    // Prints the number of words instead of the words, since one of them is 100 KiB long.
    EXPECT_EQ(Console(c.words), c.answer) << c.words.size() << " words";
  }
  // Comes before Stop() and Join(): a handler still waiting on the future could keep the
  // receiver's thread from ending, and Join() with it.
  release.set_value();
  hanging.Stop();
  hanging.Join();
  // No receiver has this name. The sender has to tell that apart from a receiver that is there but
  // silent, which gave the timeout above.
  console_.set_local_command_module(cli_module() + "-nobody");
  EXPECT_EQ(Console({"log", "--status"}), "Command failed: local command channel unreachable.");
}

// ---- configuration ----

TEST_F(ConsoleTest, ConfigurationCommands) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  MasterConfig* config = MasterConfig::GetInstance();
  std::string log_dir;
  long qz_port = 0;
  {
    // Plants a password that the output can be searched for, and copies the log directory and
    // port, whose values depend on the environment, for the comparisons below.
    std::unique_lock<std::shared_mutex> lock(config->lock());
    config->configs()->coordinator_password = "hunter2";
    log_dir = config->configs()->log_dir;
    qz_port = config->configs()->qz_port;
  }
  // Order matters: the "get" rows read what earlier "set" rows stored. A key is echoed up to 64
  // characters and then by its length, so the key of 1 << 20 = 1048576 letters does not come back
  // in full. For qz_keepalive_ttl_ms, 0 and -1 are refused and 1, the lowest allowed value, is
  // stored. "config get" ignores a value given with the key, and the password is masked when read
  // and refused when set.
  ExpectAnswers({
      {{"config", "set", "--no_such_key=1"}, "no_such_key is not exist\n"},
      {{"config", "set", "--" + std::string(1 << 20, 'k') + "=1"},
       std::string(64, 'k') + "...(1048576 bytes) is not exist\n"},
      // Any key is stored, also one only read at start-up (whose copies keep their old value).
      {{"config", "set", "--thread_timeout_secs=1"}, "set success\n"},
      {{"config", "get", "--thread_timeout_secs"}, "thread_timeout_secs=1\n"},
      {{"config", "set", "--ks_io_threads=0"}, "set success\n"},
      {{"config", "set", "--qz_keepalive_ttl_ms=0"}, "qz_keepalive_ttl_ms must be between 1 and 2147483647\n"},
      {{"config", "set", "--qz_keepalive_ttl_ms=1"}, "set success\n"},
      {{"config", "set", "--a=1", "--b=2"}, "parameter count is not 1\n"},
      {{"config", "set"}, "parameter count is not 1\n"},
      {{"config", "get"}, "parameter count is not 1\n"},
      {{"config", "get", "--no_such_key"}, "no_such_key is not exist\n"},
      {{"config", "get", "--log_dir"}, "log_dir=" + log_dir + "\n"},
      {{"config", "get", "--log_dir=x"}, "log_dir=" + log_dir + "\n"},
      {{"config", "get", "--coordinator_password"}, "coordinator_password=******\n"},
      {{"config", "set", "--coordinator_password=x"}, "coordinator_password can not be set from the console\n"},
      {{"config", "set", "--qz_port=abc"}, "Command failed: invalid value with key \"qz_port\"\n"},
      {{"config", "set", "--qz_port="}, "Command failed: invalid value with key \"qz_port\"\n"},
      {{"config", "dump", "--format=xml"}, "Only support parameter: --format=json"},
      {{"config", "dump", "--format"}, "Only support parameter: --format=json"},
      {{"config", "dump", "--a=1", "--format=json"}, "parameter: a is not exist"},
      {{"config", "dump", "--help"}, "cmd: tarn tessaron config dump [--format=json]"},
      {{"config", "set", "--help"}, "cmd: tarn tessaron config set --<option name>=<option value>"},
      {{"config", "get", "-h"}, "cmd: tarn tessaron config get --<option name>"},
      {{"config", "set", "--qz_keepalive_ttl_ms=-1"}, "qz_keepalive_ttl_ms must be between 1 and 2147483647\n"},
      {{"config", "set", "--qz_check_peer_address=false"},
       "qz_check_peer_address can not be changed while tessaron runs: set it in the configuration file and "
       "restart\n"},
      {{"config", "set", "--timeout_ms=2500"}, "set success\n"},
      {{"config", "get", "--timeout_ms"}, "timeout_ms=2500\n"},
  });
  {
    // Looks at the configuration itself and not at the console's answers: the refused password and
    // the port values that did not parse left the old values, and the accepted timeout arrived.
    std::shared_lock<std::shared_mutex> lock(config->lock());
    EXPECT_EQ(config->configs()->coordinator_password, "hunter2");
    EXPECT_EQ(config->configs()->qz_port, qz_port);
    EXPECT_EQ(config->configs()->timeout_ms, 2500);
  }
  const std::string text = Console({"config", "dump"});
  // The masked line must be there as well. Searching for the absent password alone would also pass
  // if the dump left the key out or were empty.
  EXPECT_NE(text.find("coordinator_password=******\n"), std::string::npos);
  EXPECT_NE(text.find("timeout_ms=2500\n"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  const std::string json = Console({"config", "dump", "--format=json"});
  const boost::json::object dump = boost::json::parse(json).as_object();
  EXPECT_EQ(dump.at("coordinator_password").as_string(), "******");
  // The JSON form keeps types: the timeout is a number here, while the text form prints it as
  // characters.
  EXPECT_EQ(dump.at("timeout_ms").as_int64(), 2500);
  EXPECT_EQ(json.find("hunter2"), std::string::npos);

  // The trace record of the parameters shows no secret either.
  common::testutil::LogCapture capture;
  // The lowest level lets the trace record through to the capture. It is raised again before
  // counting, so later records do not add to the result.
  Logger::SetCoreSeverityLvl(0);
  Console({"config", "set", "--coordinator_password=swordfish"});
  Logger::SetCoreSeverityLvl(3);
  // The set is refused, yet its parameters are logged before that. Exactly one masked record
  // proves that the record was written; without it the zero count for the secret would prove
  // nothing.
  EXPECT_EQ(capture.Count("ExecuteCommand parameter: coordinator_password=******"), 1);
  EXPECT_EQ(capture.Count("swordfish"), 0);
}

// ---- performance ----

TEST_F(ConsoleTest, PerformanceCommands) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  const std::string number = "{\"code\":-1,\"err_msg\":\"time cycle parameter should be number.\"}";
  std::string all_blocks;
  std::string one_unnamed_block;
  std::string named_clients;
  perf_stat_->GetBlockDataPerfInfo(all_blocks);
  // The expected texts come from the statistics object itself, asked directly. "--blocks=" stands
  // for a list with one empty name, not for all blocks, and "a,,b" keeps its empty middle name, so
  // the command must split in the same way.
  perf_stat_->GetSpecifiedBlocksPerfInfo({""}, one_unnamed_block);
  perf_stat_->GetSpecifiedKvClientsPerfInfo({"a", "", "b"}, named_clients);
  // A missing or empty cycle counts as 0. A sign or a unit makes the value "not a number", and
  // 2147483648, one more than a 32-bit int holds, has an error of its own. The cycle of 30 is set
  // again between the zero cases, so that each of them starts from another value.
  ExpectAnswers({
      {{"perf", "dump"}, "get perf stat info failed,has no perf data."},
      {{"perf", "set", "report_cycle", "--cycle=30"}, "set report_cycle 30 success"},
      {{"perf", "set", "report_cycle", "--cycle=-5"}, number},
      {{"perf", "set", "report_cycle", "--cycle=3s"}, number},
      {{"perf", "set", "report_cycle", "--cycle=0"}, "set report_cycle 0 success"},
      {{"perf", "set", "report_cycle", "--cycle=30"}, "set report_cycle 30 success"},
      {{"perf", "set", "report_cycle", "--cycle="}, "set report_cycle 0 success"},
      {{"perf", "set", "report_cycle", "--cycle=30"}, "set report_cycle 30 success"},
      {{"perf", "set", "report_cycle"}, "set report_cycle 0 success"},
      {{"perf", "set", "report_cycle", "--cycle=2147483648"},
       "{\"code\":-1,\"err_msg\":\"cycle parameter out of range.\"}"},
      {{"perf", "set", "report_cycle", "--help"}, "cmd: tarn tessaron perf set report_cycle [--cycle=time cycle] "},
      {{"block", "perf", "reset", "--help"}, "cmd: tarn tessaron block perf reset"},
      {{"block", "perf", "reset"}, "reset block perf success"},
      {{"block", "perf", "get"}, all_blocks},
      {{"block", "perf", "get", "--blocks="}, one_unnamed_block},
      {{"kvclient", "perf", "get", "--clients=a,,b"}, named_clients},
  });
  // The refused values left the last one set: 0, from the command without a cycle.
  EXPECT_EQ(Tessaron::GetInstance()->GetReportInterval(), 0);
  // The largest accepted value, one below the refused 2147483648, is read back from the master to
  // show that it was not cut on the way.
  EXPECT_EQ(Console({"perf", "set", "report_cycle", "--cycle=2147483647"}), "set report_cycle 2147483647 success");
  EXPECT_EQ(Tessaron::GetInstance()->GetReportInterval(), 2147483647);
}

// ---- switches and slot balance ----

TEST_F(ConsoleTest, ClientSwitchesAreStoredBeforeTheyChange) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // The values are compared exactly: "true" is accepted, "TRUE" and "yes" are not. An option
  // without a value counts as missing, with another text than a wrong value.
  ExpectAnswers({
      {{"get", "client", "flag"}, "{\"direct_read_flag\":false,\"stop_io_flag\":false}"},
      {{"set", "stop", "io", "--switch=true"}, "set stop io switch true success."},
      {{"get", "client", "flag"}, "{\"direct_read_flag\":false,\"stop_io_flag\":true}"},
      {{"set", "stop", "io", "--switch=TRUE"},
       "invalid para, please input like: tarn tessaron set stop io [--switch=true:stop io, false:Not stop io]."},
      {{"set", "stop", "io", "--switch"}, "Missing parameter."},
      {{"set", "stop", "io"}, "Missing parameter."},
      {{"set", "direct", "read", "chunk", "--switch=yes"},
       "invalid para, please input like: tarn tessaron set direct read chunk [--switch=true:allow direct read chunk,  "
       "false:Not direct read chunk]."},
      {{"set", "direct", "read", "chunk", "--switch=true"}, "set direct read chunk switch true success."},
  });
  // Reads the keys from etcd directly, since the console's answer alone would not show that the
  // switch outlives this master.
  EXPECT_EQ(Etcdctl(keys::kStopIoSwitch), "true");
  EXPECT_EQ(Etcdctl(keys::kDirectReadChunk), "true");
  // Makes the next write of this key fail while the switch is on, so that an update done in the
  // wrong order can be seen.
  registry_client_->FailNextPut(keys::kStopIoSwitch);
  EXPECT_EQ(Console({"set", "stop", "io", "--switch=false"}),
            "set stop io switch failed:stop io switch value, write etcd failed");
  // Had the switch in memory been changed before the write, it would be off here while etcd still
  // says "true", and a new leader would disagree with the old one.
  EXPECT_TRUE(Tessaron::GetInstance()->GetStopIoSwitch());
  EXPECT_EQ(Etcdctl(keys::kStopIoSwitch), "true");
}

TEST_F(ConsoleTest, ServerSwitches) {
  // The GC server runs and is stored in a space before the master leads, because switching GC off
  // asks it to stop its tasks.
  std::unique_ptr<sim::GcServerSim> gc = testutil::ServingGcServer("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(StoreSpace(1, "pool1", {}, {gc->name()}));
  ASSERT_NO_FATAL_FAILURE(Lead());
  // Two nearly equal texts: this one also names the allowed types. "--type=disk --switch=1" is
  // wrong in both options and gets this text, so the type is checked before the value.
  const std::string type_text =
      "invalid para, please input like: tarn tessaron icg set [--type=io/control/gc] [--switch=on:normal, "
      "off:stop], type is io/control/gc.";
  const std::string value_text =
      "invalid para, please input like: tarn tessaron icg set [--type=io/control/gc] [--switch=on:normal, "
      "off:stop].";
  ExpectAnswers({
      {{"icg", "get", "--type=io"}, "status:on, allow slotserver IO operate."},
      {{"icg", "get"}, "Missing parameter."},
      {{"icg", "get", "--type=disk"},
       "invalid para, please input like: tarn tessaron icg get [--type=io/control/gc], type is io/control/gc."},
      {{"icg", "set", "--type=io"}, "Missing parameter."},
      {{"icg", "set", "--switch=on"}, "Missing parameter."},
      {{"icg", "set", "--type=disk", "--switch=1"}, type_text},
      {{"icg", "set", "--type=io", "--switch=1"}, value_text},
      {{"icg", "set", "--type=io", "--switch=off"}, "set slotserver IO switch off success."},
      {{"icg", "get", "--type=io"}, "status:off, forbid slotserver IO operate."},
      {{"icg", "set", "--type=control", "--switch=off"}, "set control switch off success."},
      {{"icg", "get", "--type=control"}, "status:off, forbid control operate."},
      {{"icg", "get", "--type=gc"}, "gc on, allow gc operate."},
  });
  // Both switches are stored in the same words that the command takes, "on" and "off", unlike the
  // client switches with "true" and "false".
  EXPECT_EQ(Etcdctl(keys::kServerIoSwitch), "off");
  EXPECT_EQ(Etcdctl(keys::kControlSwitch), "off");

  // The GC server cannot stop its tasks: the switch stays on and nothing is written.
  ASSERT_TRUE(gc->SetKnob("fail=StopAllGCTasks:1008").Ok());
  const std::string failed = Console({"icg", "set", "--type=gc", "--switch=off"});
  // The reason behind the prefix is not fixed by the test; the length check below just demands
  // that there is one.
  EXPECT_EQ(failed.rfind("set gc switch failed:", 0), 0u) << failed;
  EXPECT_GT(failed.size(), std::string("set gc switch failed:").size());
  EXPECT_EQ(Console({"icg", "get", "--type=gc"}), "gc on, allow gc operate.");
  // An empty result means that no value was stored. Together with the "on" answer it shows that a
  // failed stop leaves memory and etcd as they were.
  EXPECT_EQ(Etcdctl(keys::kGcSwitch), "");
  ASSERT_TRUE(gc->SetKnob("fail=StopAllGCTasks:0").Ok());
  // With the failure taken back the same command succeeds, so the refusal above left nothing
  // behind that blocks a second try.
  EXPECT_EQ(Console({"icg", "set", "--type=gc", "--switch=off"}), "set gc switch off success.");
  EXPECT_EQ(Console({"icg", "get", "--type=gc"}), "gc off, forbid gc operate.");
  EXPECT_EQ(Etcdctl(keys::kGcSwitch), "off");
}

TEST_F(ConsoleTest, AutomaticSlotBalance) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // Enabling twice succeeds twice; a script may repeat the command without looking at the state
  // first.
  ExpectAnswers({
      {{"auto", "slot", "balance", "status", "query"}, "auto slot balance is disabled."},
      {{"auto", "slot", "balance", "status", "query", "--help"}, "cmd:tarn tessaron auto slot balance status query"},
      {{"enable", "auto", "slot", "balance"}, "enable auto slot balance success."},
      {{"enable", "auto", "slot", "balance"}, "enable auto slot balance success."},
      {{"auto", "slot", "balance", "status", "query"}, "auto slot balance is enabled."},
  });
  EXPECT_EQ(Etcdctl(keys::kAutoBalanceSwitch), "true");
  ExpectAnswers({
      {{"disable", "auto", "slot", "balance"}, "stop auto slot balance success."},
      {{"auto", "slot", "balance", "status", "query"}, "auto slot balance is disabled."},
  });
  // Disabling stores "false" and does not remove the key.
  EXPECT_EQ(Etcdctl(keys::kAutoBalanceSwitch), "false");
}

// ---- GC ----

TEST_F(ConsoleTest, GcCommandsCheckTheirArgumentsFirst) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  std::string doing_on_server;
  // Fetches the expected answer from the task manager directly, so the row below checks that the
  // command passes it on unchanged, whatever it says.
  Tessaron::GetInstance()->gc_task_mgr()->CmdGetServerDoingGcTasks("127.0.0.9:9060", &doing_on_server);
  // The rows show the order of the checks: the space comes before the level. An empty "--space="
  // counts as missing. Pages take digits only: "+1" and "-1" are not numbers, "000" is a number
  // but reads as 0 and is too small, and 99999999999 is out of range. A space id ends at
  // 2147483647, while region_sn fails only from 9223372036854775808 on, one more than a signed
  // 64-bit value holds.
  ExpectAnswers({
      {{"gc", "info", "ls"}, "Missing region_id or space parameter, must specify region_id or space id."},
      {{"gc", "info", "ls", "--space="}, "Missing region_id or space parameter, must specify region_id or space id."},
      {{"gc", "info", "ls", "--space=abc"}, "space parameter should be number."},
      {{"gc", "info", "ls", "--space=2147483648"}, "space parameter out of range."},
      {{"gc", "info", "ls", "--space=1", "--page=0"}, "page parameter should be >= 1."},
      {{"gc", "info", "ls", "--space=1", "--page=000"}, "page parameter should be >= 1."},
      {{"gc", "info", "ls", "--space=1", "--page=-1"}, "page parameter should be number."},
      {{"gc", "info", "ls", "--space=1", "--page=+1"}, "page parameter should be number."},
      {{"gc", "info", "ls", "--space=1", "--page=99999999999"}, "page parameter out of range."},
      {{"gc", "space", "start"}, "Missing space parameter."},
      {{"gc", "space", "start", "--space=1"}, "Missing level parameter."},
      {{"gc", "space", "start", "--space=1", "--level=deep"}, "level parameter should be number."},
      {{"gc", "region", "start", "--level=1"}, "Missing region_id parameter."},
      {{"gc", "region", "start", "--region_id=1_E_0"}, "Missing level parameter."},
      {{"region", "gc", "info", "ls"}, "Missing region_sn, must specify region_sn."},
      {{"region", "gc", "info", "ls", "--region_sn=-1"}, "region_sn parameter should be number."},
      {{"region", "gc", "info", "ls", "--region_sn=9223372036854775808"},
       "failed to convert value: '9223372036854775808' to region sn, invalid input"},
      {{"regions", "valid", "data", "volume", "get"}, "Missing space parameter, must specify space id."},
      {{"gc", "info", "stat", "--space=x"}, "space parameter should be number."},
      {{"gc", "info", "stat"}, "Missing space(space id) parameter."},
      {{"doing", "gc", "task", "query", "--page=0"}, "page parameter should be >= 1."},
      // With a GC server named the page is not looked at.
      {{"doing", "gc", "job", "ls", "--gcserver=127.0.0.9:9060", "--page=x"}, doing_on_server},
      {{"doing", "gc", "job", "ls", "--page=x"}, "page parameter should be number."},
      {{"gc", "info", "ls", "--help"},
       "cmd: tarn tessaron [--server=ip:port] [gc info ls] [--space=space id] [--page=page id][--region_id=region id] "
       "{--format=json}"},
      {{"doing", "gc", "task", "query", "-h", "--page=0"}, "cmd: tarn tessaron doing gc task query [--page=page id]"},
  });
  // Arguments that pass reach StartGc, whose refusal carries the command's prefix.
  const std::string refused = Console({"gc", "space", "start", "--space=1", "--level=2"});
  // Tests the prefix and that some reason follows it. The reason's wording belongs to StartGc and
  // is left open.
  EXPECT_EQ(refused.rfind("gc space start failed,", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("gc space start failed,").size());
  // Any non-empty format selects the JSON form.
  const std::string view = Console({"gc", "view", "get", "--format=table"});
  EXPECT_EQ(view.rfind("{\"gcservers\":", 0), 0u) << view;
}

// ---- regions, capacities, chunk scan ----

TEST_F(ConsoleTest, RegionQueries) {
  std::unique_ptr<sim::SlotServerSim> server = testutil::ServingSlotServer("127.0.0.1");
  // The arrangement behind the expected answers: the server holds slots 5 and 6 of space 1.
  ASSERT_NO_FATAL_FAILURE(StoreSpace(1, "pool1", {{server->name(), {5, 6}}}));
  // Reads as entity "E", region index 0, sn 42, version 7, slot 5; the answers below show each of
  // them, with "1_E_0" as the region's id in space 1.
  ASSERT_NO_FATAL_FAILURE(StoreRegion("E", 0, 42, 7, 5));
  // Versions 3 and 5 come back as "3,5,": each one is followed by a comma, the last one included.
  slotmasterpb::SnapshotVersionsListPb versions;
  versions.add_snapshot_versions(3);
  versions.add_snapshot_versions(5);
  Put(keys::kSnapshotVersionsList + std::string("E"), versions.SerializeAsString());
  ASSERT_NO_FATAL_FAILURE(Lead());
  // The simulated server reports 100 for the region with sn 42. It is the one region stored for
  // entity "E", so the query for the whole entity and the one for the region give the same number.
  ASSERT_TRUE(server->SetKnob("capacity=42:100").Ok());
  const std::string invalid_id = "region_id is invalid parameter.";
  // Builds the error form of the queries that answer in JSON, with code -1; their success form has
  // code 0. The other region queries answer in plain text.
  auto refused = [](const std::string& message) { return "{\"code\":-1,\"err_msg\":\"" + message + "\"}"; };
  // A region id needs exactly three parts between underscores: "1_E" has two and "1_E_0_1" four,
  // and both are refused. A slash is refused as well, since the id becomes part of an etcd key, as
  // the "does not exist" row shows. An sn must be a number to its end, so "12x" fails. The type
  // may be left out for "lun capacity" but not for "region capacity".
  ExpectAnswers({
      {{"region", "version", "query", "--region_sn=42"},
       "query region version success, region_id:1_E_0, region version:7"},
      {{"region", "version", "query"}, "please input region_sn, like:tarn tessaron region version query --region_sn=1"},
      {{"region", "version", "query", "--region_sn=abc"}, "failed to convert value: 'abc' to region sn, invalid input"},
      {{"region", "version", "query", "--region_sn=12x"}, "failed to convert value: '12x' to region sn, invalid input"},
      {{"region", "version", "query", "--region_sn=9223372036854775808"},
       "failed to convert value: '9223372036854775808' to region sn, invalid input"},
      {{"region", "sn", "query", "--region_id=1_E_0"}, "query region sn success, region_id:1_E_0, region_sn:42"},
      {{"region", "sn", "query"}, "please input region_id, like:tarn tessaron region sn query --region_id=1_xxxx_1"},
      {{"region", "sn", "query", "--region_id=1_E"}, invalid_id},
      {{"region", "sn", "query", "--region_id=1_E_0_1"}, invalid_id},
      {{"region", "sn", "query", "--region_id=1_E/x_0"}, invalid_id},
      // An empty middle part still makes three parts: looked up, not found.
      {{"region", "sn", "query", "--region_id=1__0"}, "region_key:/tarn/qz/regions/1_1__0,does not exist."},
      {{"region", "slot", "query", "--region_sn=42"}, "query region slot success, slot_sn:5, space:1"},
      {{"region", "slot", "query", "--region_sn=99"}, "region sn's slot not found, maybe this region already deleted."},
      {{"region", "slot", "query", "--region_sn=x"}, "failed to convert value: 'x' to region sn, invalid input"},
      {{"snapshot", "versions", "query", "--entity_id=E"}, "snapshot versions:3,5,"},
      {{"snapshot", "versions", "query", "--entity_id=F"}, "snapshot versions:"},
      {{"snapshot", "versions", "query"}, refused("must input entity_id.")},
      {{"snapshot", "versions", "query", "--entity_id=a/b"},
       "query snapshot versions failed:entity_id is invalid parameter."},
      {{"lun", "capacity", "query", "--pool=1", "--entity_id=E"}, "{\"code\":0,\"capacity\":100}"},
      {{"lun", "capacity", "query"}, refused("Missing pool parameter, must specify pool id.")},
      {{"lun", "capacity", "query", "--pool=x"}, refused("pool parameter should be number.")},
      {{"lun", "capacity", "query", "--pool=2147483648"}, refused("pool parameter out of range.")},
      {{"lun", "capacity", "query", "--pool=1"}, refused("must input entity_id.")},
      {{"lun", "capacity", "query", "--pool=1", "--entity_id=E", "--type=Chunk"},
       refused("type should 'chunk' or 'valid' or 'total'.")},
      {{"lun", "capacity", "query", "--pool=1", "--entity_id=E/x"}, refused("entity_id is invalid parameter.")},
      {{"region", "capacity", "query", "--region_id=1_E_0", "--type=chunk"}, "{\"code\":0,\"capacity\":100}"},
      {{"region", "capacity", "query", "--region_id=1_E_0"}, refused("must input type:chunk or valid or total.")},
      {{"region", "capacity", "query", "--type=chunk"}, refused("must input region_id.")},
      {{"region", "capacity", "query", "--region_id=1_E_0", "--type=all"},
       refused("type should 'chunk' or 'valid' or 'total'.")},
      {{"region", "capacity", "query", "--region_id=../x", "--type=chunk"}, refused(invalid_id)},
      {{"scan", "region", "chunk", "start", "--region_chunk_limit=x"}, "region_chunk_limit parameter should be number."},
      {{"scan", "region", "chunk", "start", "--region_chunk_limit=9223372036854775808"},
       "region_chunk_limit parameter out of range."},
      {{"region", "sn", "query", "--help"},
       "cmd:tarn tessaron region sn query [--region_id=1_fc9aa219-cea9-4907-8412-39cf0eca13cc_1]"},
      {{"region", "capacity", "query", "-h"},
       "cmd: tarn tessaron region capacity query [--region_id=region_id]  [--type=chunk/valid/total]"},
  });
  // A negative sn passes the conversion; the region service answers.
  const std::string negative = Console({"region", "version", "query", "--region_sn=-1"});
  // Pins down just that the sn was converted and that some answer came; its text is the region
  // service's own.
  EXPECT_EQ(negative.find("failed to convert"), std::string::npos) << negative;
  EXPECT_FALSE(negative.empty());

  // The scan starts with the default limit when none is given.
  EXPECT_EQ(Console({"scan", "region", "chunk", "start", "--region_chunk_limit="}), "scan region chunk start success.");
  // The request is sent without waiting for its answer.
  EXPECT_TRUE(server->WaitFor(
      [](const std::vector<sim::SimPeer::Received>& received) {
        // Searches everything received so far, because other requests of the master may arrive
        // before this one. The empty limit in the command has to show up as 256000, the default,
        // in the request's text.
        for (const sim::SimPeer::Received& r : received) {
          if (r.kind == sim::SimPeer::Received::Kind::kRequest && r.method == "StartScanRegionChunkAmount" &&
              r.text.find("256000") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10)));
  // The scan may still be running at this point, so no particular result is expected, just an
  // answer.
  EXPECT_FALSE(Console({"get", "scan", "region", "chunk", "result"}).empty());
}

// ---- slot migration ----

TEST_F(ConsoleTest, MigrationArguments) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  const std::string usage = "invalid input, please input like:tarn tessaron migrateslot [--slots=1,2,3] [--to=slotserver ip:port]";
  const std::string not_number = "Invalid parameter:: stoi, input slot str is null or not number!";
  // Empty entries, letters and numbers too large for an int share one text. "7x" passes, as stoi
  // reads the leading 7 and stops, and so reaches the migration service. The target must have
  // exactly one colon. Missing options get the usage, whereas a present but empty "--slots="
  // counts as a bad number.
  ExpectAnswers({
      {{"migrateslot", "--slots=1,,2", "--to=1.2.3.4:9000"}, not_number},
      {{"migrateslot", "--slots=1,", "--to=1.2.3.4:9000"}, not_number},
      {{"migrateslot", "--slots=", "--to=1.2.3.4:9000"}, not_number},
      {{"migrateslot", "--slots=a", "--to=1.2.3.4:9000"}, not_number},
      {{"migrateslot", "--slots=99999999999", "--to=1.2.3.4:9000"}, not_number},
      {{"migrateslot", "--slots=1"}, usage},
      {{"migrateslot", "--to=1.2.3.4:9000"}, usage},
      {{"migrateslot"}, usage},
      {{"migrateslot", "--slots=1", "--to=1.2.3.4"}, "input slotserver ip port not valid"},
      {{"migrateslot", "--slots=1", "--to=1.2.3.4:9000:1"}, "input slotserver ip port not valid"},
      {{"migrateslot", "--help"}, "cmd:tarn tessaron migrateslot [--slots=1,2,3] [--to=slotserver ip:port]"},
      // Parsed arguments reach the migration service, whose refusal is the answer.
      {{"migrateslot", "--slots=7x", "--to=1.2.3.4:9000"}, "slotsever 1.2.3.4:9000 is Not added to any space."},
  });
}

// ---- status and the space entry ----

// The answer is the migration's own, given when it has ended: its refusals too, which used to be
// answered as a move "started". Slots go to it as listed, repeats included, up to the cluster's count.
TEST_F(ConsoleTest, MigrationAnswersWithTheResultOnceTheMoveHasEnded) {
  // Slots 1 and 2 already lie on the server that is the target of every move below, and slot 3 on
  // the other one, so slot 3 is the one that can really move.
  StoreSpace(1, "s1", {{"127.0.0.5:9050", {1, 2}}, {"127.0.0.6:9050", {3}}});
  for (const char* slot : {"1", "2", "3"}) Put(keys::kSlotStates + std::string(slot), "ready");
  // The slot servers: streams that open on request, and whose first step of a move ends the move at once.
  auto clock = std::make_shared<common::FakeClock>();
  common::ClockDriver driver(clock);
  // Atomic, and the list below under a mutex, because the hooks are called from the master's
  // threads while the test changes and reads them.
  std::atomic<bool> streams_open{false};
  std::mutex mu;
  std::vector<int> moved;  // the slots whose move began, in order; guarded by mu
  migration_->set_clock(clock);
  // Plays the connection to a slot server: any valid id means "connected", and INVALID_STREAM_ID
  // means that the server is not there.
  migration_->set_stream_lookup([&streams_open](const std::string&) {
    return streams_open.load() ? rpc::StreamId{7} : rpc::INVALID_STREAM_ID;
  });
  // Stands in for sending a command to a slot server. The first step of a move is recorded and the
  // task is marked successful at once; any other command is accepted and ignored. No slot changes
  // its place, which is why slot 3 can be moved again and again in the cases below.
  migration_->set_command_writer([&](rpc::StreamId, const slotmasterpb::ExchangeSlotsResponse& command) {
    if (command.has_scale_migrate_out_prepare()) {
      std::lock_guard<std::mutex> lock(mu);
      moved.push_back(static_cast<int>(command.scale_migrate_out_prepare().slot_sn()));
      migration_->SetTaskState(MigrateSlotsService::kMigrateSuccess);
    }
    return 0;
  });
  // Returns the moves begun since the last call and advances the position. With *seen at 0 and
  // moves {3, 3} it returns both and sets *seen to 2; after one more move it returns just that
  // one.
  auto moved_since = [&](size_t* seen) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> since(moved.begin() + static_cast<std::ptrdiff_t>(*seen), moved.end());
    *seen = moved.size();
    return since;
  };
  // Comes after the hooks are in place, so the leader does not start out with the real streams and
  // clock.
  ASSERT_NO_FATAL_FAILURE(Lead());
  const std::string target = "--to=127.0.0.5:9050";
  const std::string faulted =
      " from slotserver:127.0.0.6:9050 or target slotserver: 127.0.0.5:9050 faulted, cannot do migrate.";
  // Neither server has registered with this leader yet.
  streams_open.store(true);
  // The streams are open here, so this refusal rests on the servers' state alone and names both
  // ends of the move.
  EXPECT_EQ(Console({"migrateslot", "--slots=3", target}), faulted);
  SpaceMgr* space_mgr = Tessaron::GetInstance()->space_mgr();
  for (const char* server : {"127.0.0.5:9050", "127.0.0.6:9050"}) {
    // Marks both servers as normal, the state a move needs. From here on the streams and the slot
    // lists decide the answers.
    ASSERT_TRUE(space_mgr->UpdateSlotServerStatus(1, ServerAddress(server), kServerState_Normal).Ok()) << server;
  }
  // repeated("3", 3) gives "--slots=3,3,3": the list starts with one entry, so the loop adds times
  // - 1 more.
  auto repeated = [](const char* slot, int times) {
    std::string list = slot;
    for (int i = 1; i < times; ++i) list += std::string(",") + slot;
    return "--slots=" + list;
  };
  const std::string skipped =
      "migrate slot(s) success, skip the slot(s) the from slotserver and target slotserver are the same";
  const std::string success = "do migrate slot(s) smoothly success";
  // Whether the slot servers are connected, the slot list, the exact answer, and the slots whose
  // move must have begun, in order.
  struct MoveCase {
    bool streams;
    std::string slots;
    std::string answer;
    std::vector<int> moved;
  };
  // A refused list moves nothing: in "3,50" slot 3 could move, but slot 50 is not in the space and
  // the whole list is checked first. A skipped slot is no refusal, so "1,3,1" still moves 3. The
  // last case lists 64 + 1 = 65 entries that would all be skipped, and is refused for its length
  // before that.
  const MoveCase cases[] = {
      // No stream to the target: refused, also when every slot lies there already.
      {false, "--slots=1,2", "migrate slots target slotserver is not started or fault!", {}},
      {false, "--slots=3", "migrate slots target slotserver is not started or fault!", {}},
      {true, "--slots=3,50", "slot:50 and slotserver:127.0.0.5:9050 do not belong to same space.", {}},
      // Moved as often as listed (this fake move leaves the slot where it was).
      {true, "--slots=3,3", success, {3, 3}},
      // A slot on the target is skipped and the rest still moves; the skip is the answer.
      {true, "--slots=1,3,1", skipped, {3}},
      {true, "--slots=2", skipped, {}},
      // As many entries as the cluster has slots, repeats counted.
      {true, repeated("3", kSlotCount), success, std::vector<int>(kSlotCount, 3)},
      {true, repeated("1", kSlotCount + 1), "invalid input: 65 slots listed, the cluster has 64", {}},
  };
  // Lives outside the loop so that each case sees its own moves. It starts at 0, so a move begun
  // by the faulted attempt above would fail the first case.
  size_t seen = 0;
  for (const MoveCase& c : cases) {
    streams_open.store(c.streams);
    EXPECT_EQ(Console({"migrateslot", c.slots, target}), c.answer) << c.slots.substr(0, 40);
    EXPECT_EQ(moved_since(&seen), c.moved) << c.slots.substr(0, 40);
    // Holds right after the answer, without waiting, which shows that the command answers when the
    // move is over and not when it begins.
    EXPECT_FALSE(migration_->IsMigrating());
  }
}

TEST_F(ConsoleTest, StatusInBothForms) {
  // Both servers run and are stored before the master leads, so that the status has a space with a
  // slot server and a GC server to show.
  std::unique_ptr<sim::SlotServerSim> server = testutil::ServingSlotServer("127.0.0.1");
  std::unique_ptr<sim::GcServerSim> gc = testutil::ServingGcServer("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(StoreSpace(1, "pool1", {{server->name(), {1, 2}}}, {gc->name()}));
  ASSERT_NO_FATAL_FAILURE(Lead());
  const std::string json = Console({"status", "--format=json"});
  EXPECT_EQ(json.find('\n'), std::string::npos);
  const boost::json::object status = boost::json::parse(json).as_object();
  // The JSON object iterates in the order of its text, so comparing the list checks the order of
  // the members as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : status) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tessarons", "indexservers", "index_view_version",
                                            "all_ks_register_to_leader", "status"}));
  const boost::json::array& masters = status.at("tessarons").as_array();
  // An ASSERT, since the lines below index both entries: this master as leader first, then the
  // rival as backup.
  ASSERT_EQ(masters.size(), 2u);
  EXPECT_EQ(masters[0].at("address").as_string(), address());
  EXPECT_EQ(masters[0].at("role").as_string(), "leader");
  EXPECT_EQ(masters[0].at("status").as_string(), "normal");
  EXPECT_EQ(masters[1].at("address").as_string(), rival());
  EXPECT_EQ(masters[1].at("role").as_string(), "backup");
  const boost::json::array& spaces = status.at("status").as_array();
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].at("space_name").as_string(), "pool1");
  // The format is compared without regard to case. The comparison with the first answer also means
  // that nothing in it may change from one call to the next.
  EXPECT_EQ(Console({"status", "--format=JSON"}), json);
  EXPECT_EQ(ConsoleTool({"status", "--format=json"}), json);

  const std::string text = Console({"status"});
  EXPECT_EQ(text.rfind("\n tessaron list:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n space pool1:\n"), std::string::npos) << text;
  EXPECT_NE(text.find(server->name()), std::string::npos) << text;
  // Anything other than "json" falls back to the text form without an error: an unknown format, an
  // empty one, and also "json " with a blank at its end, because the value is not trimmed.
  for (const char* format : {"--format=table", "--format=", "--format=json "}) {
    EXPECT_EQ(Console({"status", format}), text) << format;
  }
  EXPECT_EQ(Console({"status", "--help"}), "cmd: tarn tessaron status {--format=json}");
}

TEST_F(ConsoleTest, StatusFailuresAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // No master status key: the gathering fails before the spaces are read.
  const coord::DeleteRangeResult deleted =
      client_->kv()->Delete(ToBytes(keys::kLeaderStatus), {coord::OpOption::WithPrefix()}).Get();
  // Get() has waited for the deletion, so the status command below can't still find the old keys.
  // They go after Lead(), as this master needs to be the leader to answer the command at all.
  ASSERT_TRUE(deleted.error.Ok());
  // A failed gathering is still answered as text with its code and message, and the command does
  // not hang or come back empty.
  EXPECT_EQ(Console({"status"}), "Query kvlayer status failed: {code: -1, message: \"all tessaron fault.\"}");
}

TEST_F(ConsoleTest, SpaceTextsGoToTheSpaceDispatcher) {
  ASSERT_NO_FATAL_FAILURE(Lead());
  // An unknown space command answers with the full usage. It is kept to compare with the other
  // ways of getting there.
  const std::string usage = Console({"space", "foo"});
  EXPECT_EQ(usage.rfind("Usage:\n  tarn tessaron space ls [--detail]\n", 0), 0u) << usage;
  // Counts the lines of the usage, so a space command added to it or removed from it has to change
  // this number too.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 49);
  // "spaces" also lands here and not at the unknown command answer. An incomplete command and
  // "--help" after a complete one give the same usage, and the latter creates nothing: "pool1" can
  // still be created below.
  ExpectAnswers({{{"space"}, usage}, {{"spaces"}, usage}, {{"space", "create", "pool1", "--help"}, usage},
                 {{"space", "gcserver", "remove"}, usage}});
  EXPECT_EQ(ConsoleTool({"space", "foo"}), usage);
  // A handler's code 0 gives its text; any other code the error form.
  EXPECT_EQ(Console({"space", "create", "pool1", "--meta-fs=fs1"}), "1\n");
  // The same command again, now with the name taken. The refusal depends on the create before it
  // having succeeded, so the two lines can't be swapped.
  EXPECT_EQ(Console({"space", "create", "pool1", "--meta-fs=fs1"}), "error code:-13241, space alreay exists");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
