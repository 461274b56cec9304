// `tarn_sim`: simulated peers of the master for tests and the local cluster (a test tool, not part of
// the product).
//
//   tarn_sim seed --slotservers=<ip:port>[,...] [--etcd=<endpoints>]
//       writes space 1 with these slot servers as the master's space model stores it, after qz_seeder
//       (slot count, pools); the coordinator is --etcd, else qz_db_addr_list of the configuration.
//   tarn_sim run --masters=<ip:port>[,...] --slotservers=<ip[:port]>[,...] [--gcservers=<ip[:port]>[,...]]
//       [--fsmasters=<ip:port>[,...]] [--indexservers=<ip[:port]>[,...]] [--index_keepalive_ms=<ms>]
//       [--knobs="<peer> <k>=<v>;..."] [--cli_name=<name>]
//       runs the peers until SIGINT or SIGTERM; `tarn <name> knob <peer> <k>=<v>` turns knobs meanwhile
//       and `tarn <name> unregister <peer>` makes a slot or GC server leave the cluster. The local
//       command queue is "tarnlocalcli-<name>"; without --cli_name the name is "tarn_sim-<pid>", so two
//       simulations of one user never share a queue (run-local.sh names it after its etcd port). The
//       name is printed on the "ready" line.
//
// Exit status: 0, 22 for bad usage, 1 for a failure (its reason on standard error).
#include <gflags/gflags.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/coordinator/client.h"
#include "tarn_log.h"
#include "tests/sim/sim.h"
#include "tests/sim/sim_seed.h"

DEFINE_string(etcd, "", "coordinator endpoints for seed; empty: qz_db_addr_list of the configuration");
DEFINE_string(slotservers, "", "slot servers, comma-separated: ip:port for seed, ip or ip:port for run");
DEFINE_string(gcservers, "", "GC servers for run, comma-separated: ip or ip:port (port 9060)");
DEFINE_string(fsmasters, "", "file-system masters for run, comma-separated ip:port; each serves \"fs1\"");
DEFINE_string(indexservers, "", "index servers for run, comma-separated: ip or ip:port (port 9070)");
DEFINE_int32(index_keepalive_ms, 300,
             "pause between an index server's heartbeats for run; 0: a third of the TTL the leader answers, as "
             "the slot servers pace theirs");
DEFINE_string(masters, "127.0.0.1:9001", "masters, comma-separated ip:port");
DEFINE_string(knobs, "", "knobs set before the peers start: \"<peer> <k>=<v>\" items separated by ';'");
DEFINE_string(cli_name, "", "module name of the local command receiver (tarn <name> knob ...); empty: tarn_sim-<pid>");

namespace {

namespace sim = quarn::tarn::sim;
namespace coord = quarn::tarn::common::coordinator;

constexpr int kUsage = 22;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = text.find(separator, begin);
    std::string item = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!item.empty()) items.push_back(item);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return items;
}

int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  tarn_sim seed --slotservers=<ip:port>[,...] [--etcd=<endpoints>]\n"
               "  tarn_sim run --masters=<ip:port>[,...] --slotservers=<ip[:port]>[,...] "
               "[--knobs=\"<peer> <k>=<v>;...\"] [--cli_name=<name>]\n");
  return kUsage;
}

int Seed() {
  std::string endpoints = FLAGS_etcd;
  if (endpoints.empty()) {
    quarn::tarn::common::Configs configs("tessaron");
    try {
      configs.ReadConfFile(quarn::tarn::common::ProcessConfigPath());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn_sim seed: %s\n", e.what());
      return 1;
    }
    endpoints = configs.qz_db_addr_list;
  }
  std::shared_ptr<coord::Client> client = coord::Builder("etcd", endpoints).NewClient();
  if (!client) {
    std::fprintf(stderr, "tarn_sim seed: no coordinator client for %s\n", endpoints.c_str());
    return 1;
  }
  std::string report;
  const quarn::tarn::common::Error seeded =
      sim::SeedSpace(client.get(), Split(FLAGS_slotservers, ','), &report);
  if (!seeded.Ok()) {
    std::fprintf(stderr, "tarn_sim seed: %s\n", seeded.Message());
    return 1;
  }
  std::printf("%sspace %u \"%s\" seeded\n", report.c_str(), sim::kSeededSpaceId, sim::kSeededSpaceName);
  return 0;
}

int Run() {
  // The peers' threads inherit the blocked signals; this thread alone takes them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  sim::SimOptions options;
  options.masters = Split(FLAGS_masters, ',');
  options.slot_servers = Split(FLAGS_slotservers, ',');
  options.gc_servers = Split(FLAGS_gcservers, ',');
  options.fs_masters = Split(FLAGS_fsmasters, ',');
  options.index_servers = Split(FLAGS_indexservers, ',');
  if (FLAGS_index_keepalive_ms < 0) {
    std::fprintf(stderr, "tarn_sim run: --index_keepalive_ms must be 0 or more\n");
    return kUsage;
  }
  options.index_keepalive_period = std::chrono::milliseconds(FLAGS_index_keepalive_ms);
  options.knobs = Split(FLAGS_knobs, ';');
  options.cli_module = FLAGS_cli_name.empty() ? "tarn_sim-" + std::to_string(getpid()) : FLAGS_cli_name;
  sim::Sim simulation(options);
  const quarn::tarn::common::Error started = simulation.Start();
  if (!started.Ok()) {
    std::fprintf(stderr, "tarn_sim run: %s\n", started.Message());
    return 1;
  }
  for (const auto& peer : simulation.peers()) {
    std::printf("tarn_sim: %s %s\n", peer->kind().c_str(), peer->name().c_str());
  }
  std::printf("tarn_sim: ready; knobs: tarn %s knob <peer> <k>=<v>\n", options.cli_module.c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&quit, &signal);
  simulation.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("simulated peers of the master; see the source header");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // Warnings and worse reach standard error; the peers' record of what they received is the detail.
  quarn::tarn::Logger::SetCoreSeverityLvl(3);
  if (argc != 2) return Usage();
  const std::string word = argv[1];
  if (word == "seed") return Seed();
  if (word == "run") return Run();
  return Usage();
}
