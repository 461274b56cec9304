// Setup helper of the native backend's tests.
#include "common/coordinator/tarn_client/tarn_testutil.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/configs.h"
#include "common/coordinator/builder.h"
#include "common/temp_dir_testutil.h"
#include "rpc/stream_impl.h"
#include "tests/sim/sim_testutil.h"

namespace quarn {
namespace tarn {
namespace common {
namespace coordinator {
namespace tarnclient {
namespace testutil {

std::string FreeAddress(const std::string& ip) { return ip + ":" + std::to_string(sim::testutil::FreePort(ip)); }

void UseClientConfig(int timeout_ms) {
  // Read whenever a client is built, so it lives as long as the process; the directory goes at its end.
  static common::testutil::TempDir dir("tarn_client_test");
  const std::string path = dir.File("client.conf");
  std::ofstream out(path);
  out << "[kvclient]\nconnect_timeout_ms = " << timeout_ms << "\ntimeout_ms = " << timeout_ms << "\n";
  out.close();
  SetProcessConfigPath(path);
}

int SearchWaitsUntilBuilt(const std::function<void()>& build, int timeout_ms) {
  auto clock = std::make_shared<FakeClock>();
  TarnTimings timings = GetTarnTimings();
  const TarnTimings before = timings;
  timings.clock = clock;
  SetTarnTimings(timings);
  std::atomic<bool> built{false};
  std::thread builder([&] {
    build();
    built = true;
  });
  const int64_t wait_ns = std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms * 11 / 10)).count();
  int waits = 0;
  for (;;) {
    // A search waits when a deadline ahead of the clock is waited for.
    bool waiting = false;
    Eventually(
        [&] {
          const std::optional<int64_t> deadline = clock->EarliestWaitNs();
          waiting = deadline && *deadline > clock->NowNs();
          return waiting || built.load();
        },
        kPatience);
    if (!waiting) break;
    ++waits;
    const int64_t left = *clock->EarliestWaitNs() - clock->NowNs();
    EXPECT_EQ(left, wait_ns);
    clock->AdvanceNs(left);
  }
  builder.join();
  SetTarnTimings(before);
  return waits;
}

TarnTimings FastTimings() {
  TarnTimings t;
  t.refresh_spacing = std::chrono::milliseconds(1000);
  t.retry_window = std::chrono::milliseconds(1500);
  t.retry_spacing = std::chrono::milliseconds(50);
  t.backoff_first = std::chrono::milliseconds(15);
  t.backoff_max = std::chrono::milliseconds(30);
  t.poll_sleep = std::chrono::milliseconds(1);
  return t;
}

SimCluster::SimCluster(int index_servers, const std::vector<std::vector<int32_t>>& slots, int64_t version) {
  master_ = std::make_unique<sim::MasterSim>("127.0.0.1:0");
  for (int i = 0; i < index_servers; ++i) {
    servers_.push_back(std::make_unique<sim::IndexServerSim>("127.0.0." + std::to_string(3 + i) + ":0"));
    // A client gives a stream up after three idle periods without a message: four heartbeats a period
    // keep a stream of a healthy server open whatever idle period a test chose.
    servers_.back()->set_heartbeat_interval(GetTarnTimings().stream_idle / 4);
    servers_.back()->Start();
  }
  SetView(slots, version);
  master_->Start();
}

SimCluster::~SimCluster() {
  master_->Stop();
  for (auto& server : servers_) server->Stop();
}

void SimCluster::SetView(const std::vector<std::vector<int32_t>>& slots, int64_t version) {
  std::vector<sim::MasterSim::IndexServerSlots> view;
  for (size_t i = 0; i < slots.size() && i < servers_.size(); ++i) view.push_back({servers_[i]->name(), slots[i]});
  master_->SetView(version, 1024, view);
}

std::shared_ptr<Client> SimCluster::NewClient() { return Builder("tarn", master_->name()).NewClient(); }

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

namespace {

// Watch streams that a client closed on its way out run their on_closed (which logs) on the RPC
// runtime's workers a moment later. The process must not end in that moment: its loggers are static
// objects that exit destroys under those workers. So the last test waits for every stream to be gone.
class StreamsGoneBeforeExit : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return rpc::internal::StreamRegistry::Get().size() == 0; },
                           std::chrono::seconds(10)));
  }
};

[[maybe_unused]] ::testing::Environment* const kStreamsGoneBeforeExit =
    ::testing::AddGlobalTestEnvironment(new StreamsGoneBeforeExit);

}  // namespace

}  // namespace testutil
}  // namespace tarnclient
}  // namespace coordinator
}  // namespace common
}  // namespace tarn
}  // namespace quarn
