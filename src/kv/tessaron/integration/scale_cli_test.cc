// The local "expand", "shrink" and "log" commands against a real etcd, sent as `tarn` sends them
// (LocalCliSender) to a CliService started in the test: usage texts, creation with a bad item, runs
// on healthy and faulty servers, the temporary-fault refusal, prefix separation of addresses, and the
// listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cli/localcli_sender.h"
#include "kv/tessaron/cmd/cli_service.h"
#include "kv/tessaron/integration/master_fakes_testutil.h"
#include "kv/tessaron/scale_service.h"
#include "kv/tessaron/tessaron.h"

namespace quarn {
namespace tarn {
namespace kv {
namespace qz {
namespace {

class ScaleCliTest : public testutil::MasterOverEtcdTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MasterOverEtcdTest::SetUp());
    service_ = std::make_shared<ScaleService>();
    service_->set_client(client_);
    service_->set_clock_for_testing([this] { return now_ms_; });
    Tessaron::GetInstance()->set_scale_service(service_);
    module_ = "scaletest-" + std::to_string(getpid());
    cli_ = std::make_unique<cli::CliService>(module_);
    const common::Error started = cli_->Start();
    ASSERT_TRUE(started.Ok()) << started;
  }

  void TearDown() override {
    cli_->Stop();
    cli_->Join();
    Tessaron::GetInstance()->set_scale_service(nullptr);
    MasterOverEtcdTest::TearDown();
  }

  // The answer's code; its text in *output.
  int Send(const std::vector<std::string>& words, std::string* output) {
    std::vector<const char*> argv{"tarn", module_.c_str()};
    for (const std::string& word : words) argv.push_back(word.c_str());
    output->clear();
    return sender_.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), output);
  }

  std::string TaskValue(const char* kind, const std::string& address, int64_t ms) {
    return Etcdctl(std::string("/tarn/qz/") + kind + "/" + address + "/" + std::to_string(ms));
  }

  int64_t now_ms_ = 1765000000000;
  std::shared_ptr<ScaleService> service_;
  std::string module_;
  std::unique_ptr<cli::CliService> cli_;
  common::cli::LocalCliSender sender_{"scaletest_sender"};
};

TEST_F(ScaleCliTest, UsageUnknownWordsAndLog) {
  const std::string expand_usage = "expand [--help] [--create=slotservers' ip port] [--do] [--query]";
  std::string out;
  EXPECT_EQ(Send({"expand"}, &out), 22);
  EXPECT_NE(out.find(expand_usage), std::string::npos) << out;
  EXPECT_EQ(Send({"expand", "--help"}, &out), 22);
  EXPECT_NE(out.find(expand_usage), std::string::npos) << out;
  EXPECT_EQ(Send({"shrink", "--bogus"}, &out), 22);
  EXPECT_NE(out.find("shrink [--help] [--create=slotservers' ip port] [--do] [--query]"), std::string::npos);
  EXPECT_EQ(Send({"grow"}, &out), 22);
  EXPECT_NE(out.find("[expand/shrink/log]"), std::string::npos) << out;
  EXPECT_EQ(Send({"log", "--get_level"}, &out), 0);
  EXPECT_FALSE(out.empty());
}

TEST_F(ScaleCliTest, ExpandCreationStopsAtTheFirstBadItem) {
  std::string out;
  EXPECT_EQ(Send({"expand", "--create=10.0.0.1:9000,bad"}, &out), -1);
  EXPECT_EQ(out,
            "Create:2 expand tasks:-----------\n"
            "  slotserver    |  task status  \n"
            "--------------------------------\n"
            " 10.0.0.1:9000 |  success\n"
            "input slotserver ip port not valid");
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.1:9000", now_ms_), "init");

  // Two creations for one address within one millisecond keep both tasks.
  EXPECT_EQ(Send({"expand", "--create=10.0.0.1:9000"}, &out), 0);
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.1:9000", now_ms_ + 1), "init");

  // An item is taken when it splits at ':' into two parts, whatever they hold; an empty item, one of
  // three parts, and a "/" that would forge another task key are refused.
  for (const char* create : {"--create=", "--create=10.0.0.1:9000/1", "--create=10.0.0.1:1:2"}) {
    EXPECT_EQ(Send({"expand", create}, &out), -1) << create;
    EXPECT_NE(out.find("input slotserver ip port not valid"), std::string::npos) << out;
  }
  EXPECT_EQ(Keys().size(), 2u);
  EXPECT_EQ(Send({"expand", "--create=10.0.0.1:70000,host-a:x"}, &out), 0) << out;
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.1:70000", now_ms_), "init");
  EXPECT_EQ(TaskValue("expandtask", "host-a:x", now_ms_), "init");
}

TEST_F(ScaleCliTest, ExpandRunOnANormalClusterThenNothingLeft) {
  Put("/tarn/qz/register/ks/10.0.0.1:9000", "normal");
  std::string out;
  ASSERT_EQ(Send({"expand", "--create=10.0.0.1:9000"}, &out), 0);
  EXPECT_EQ(Send({"expand", "--do"}, &out), 0);
  EXPECT_EQ(out, "Start doing expand success");
  EXPECT_EQ(Etcdctl("/tarn/qz/register/ks/10.0.0.1:9000"), "expand");
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.1:9000", now_ms_), "done");
  EXPECT_EQ(Send({"expand", "--do"}, &out), -1);
  EXPECT_EQ(out, "no expand task need to excute");

  // A server at "fault" without its permanent-fault marker refuses the run and nothing is written.
  Put("/tarn/qz/register/ks/10.0.0.2:9000", "fault");
  now_ms_ += 5;
  ASSERT_EQ(Send({"expand", "--create=10.0.0.3:9000"}, &out), 0);
  EXPECT_EQ(Send({"expand", "--do"}, &out), -1);
  EXPECT_EQ(out, "Slotserver 10.0.0.2:9000 tmp fault, please retry after fixing the problem");
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.3:9000", now_ms_), "init");

  // --create together with --do creates and does not run.
  Put("/tarn/qz/pf/ks/10.0.0.2:9000", "1");
  now_ms_ += 5;
  EXPECT_EQ(Send({"expand", "--create=10.0.0.4:9000", "--do"}, &out), 0);
  EXPECT_EQ(TaskValue("expandtask", "10.0.0.3:9000", now_ms_ - 5), "init");
}

TEST_F(ScaleCliTest, ShrinkCreationAndRuns) {
  std::string out;
  EXPECT_EQ(Send({"shrink", "--create=10.0.0.9:9000"}, &out), -1);
  EXPECT_EQ(out, "slotserver:10.0.0.9:9000 NOT in cluster, no need to shrink this slotserver");

  Put("/tarn/qz/register/ks/10.0.0.1:80", "normal");
  Put("/tarn/qz/register/ks/10.0.0.1:8080", "normal");
  Put("/tarn/qz/shrinktask/10.0.0.1:8080/1765000000000", "init");
  now_ms_ += 1;
  EXPECT_EQ(Send({"shrink", "--create=10.0.0.1:80"}, &out), 0) << out;
  EXPECT_EQ(out,
            "Create:1 shrink tasks:-----------\n"
            "  slotserver    |  task status  \n"
            "--------------------------------\n"
            " 10.0.0.1:80 |  success\n");

  // The run takes the last "init" task in key order (10.0.0.1:8080's); the server is healthy.
  EXPECT_EQ(Send({"shrink", "--do"}, &out), 0);
  EXPECT_EQ(out, "Start doing shrink success");
  EXPECT_EQ(Etcdctl("/tarn/qz/register/ks/10.0.0.1:8080"), "shrink");
  EXPECT_EQ(TaskValue("shrinktask", "10.0.0.1:8080", 1765000000000), "done");

  Put("/tarn/qz/register/ks/10.0.0.1:80", "fault@1765000000");
  EXPECT_EQ(Send({"shrink", "--do"}, &out), 0);
  EXPECT_EQ(Etcdctl("/tarn/qz/register/ks/10.0.0.1:80"), "shrink");
  EXPECT_EQ(TaskValue("shrinktask", "10.0.0.1:80", now_ms_), "done");
  EXPECT_EQ(Send({"shrink", "--do"}, &out), -1);
  EXPECT_EQ(out, "no shrink task need to excute");
}

TEST_F(ScaleCliTest, QueryListsEveryTaskInKeyOrder) {
  std::string out;
  EXPECT_EQ(Send({"expand", "--query"}, &out), 0);
  EXPECT_EQ(out,
            "Query expand tasks success, get 0 tasks:\n"
            "  task id      |   slotserver   |  task status  \n"
            "------------------------------------------------\n");
  Put("/tarn/qz/register/ks/10.0.0.1:1", "normal");
  Put("/tarn/qz/expandtask/10.0.0.2:1/1765000000002", "done");
  Put("/tarn/qz/expandtask/10.0.0.1:1/1765000000001", "init");
  EXPECT_EQ(Send({"expand", "--query", "--do"}, &out), 0);  // --do decides: the run, not the list
  EXPECT_EQ(out, "Start doing expand success");
  EXPECT_EQ(Send({"expand", "--query"}, &out), 0);
  EXPECT_EQ(out,
            "Query expand tasks success, get 2 tasks:\n"
            "  task id      |   slotserver   |  task status  \n"
            "------------------------------------------------\n"
            " 1765000000001 | 10.0.0.1:1 | done\n"
            " 1765000000002 | 10.0.0.2:1 | done\n");
}

}  // namespace
}  // namespace qz
}  // namespace kv
}  // namespace tarn
}  // namespace quarn
