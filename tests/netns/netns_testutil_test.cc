// The veth pair helper: where each end lives, what it carries, and that nothing is left behind.
#include "tests/netns/netns_testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::tarn::testing::netns {
namespace {

// Creates one pair, checks through ip and ethtool output what each namespace holds, then lets the
// pair go and checks that both namespaces are gone. IpIn returns what ip prints; with an empty ns
// it runs in the calling thread's namespace, which lets the same query serve the host and a thread
// inside RunIn.
std::string IpIn(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  RunProgram(argv, &out);
  return out;
}

TEST(VethPairTest, EndsLiveInTheirNamespacesOnly) {
  std::string why;
  if (!Available(&why)) GTEST_SKIP() << why;
  std::string error;
  // Copied out of the pair because the names are checked after the inner block has destroyed it.
  std::string kernel_ns, stack_ns;
  {
    std::unique_ptr<VethPair> pair = VethPair::Create("198.18.0.2/24", &error);
    ASSERT_NE(pair, nullptr) << error;
    kernel_ns = pair->kernel_ns();
    stack_ns = pair->stack_ns();

    std::string kernel = IpIn(kernel_ns, {"-o", "addr", "show", "dev", pair->kernel_if()});
    EXPECT_NE(kernel.find("inet 198.18.0.2/24"), std::string::npos) << kernel;
    std::string stack = IpIn(stack_ns, {"-o", "addr", "show", "dev", pair->stack_if()});
    // The trailing space keeps "inet " from matching "inet6".
    EXPECT_EQ(stack.find("inet "), std::string::npos) << "the stack's end has no address: " << stack;
    EXPECT_NE(IpIn(stack_ns, {"-o", "link", "show", "dev", pair->stack_if()}).find("state UP"), std::string::npos);

    std::string host = IpIn("", {"-o", "link", "show"});
    EXPECT_EQ(host.find(pair->kernel_if()), std::string::npos);
    EXPECT_EQ(host.find(pair->stack_if()), std::string::npos);
    EXPECT_EQ(IpIn("", {"-o", "addr", "show"}).find("198.18.0."), std::string::npos);

    std::string features;
    RunProgram({"ip", "netns", "exec", kernel_ns, "ethtool", "-k", pair->kernel_if()}, &features);
    EXPECT_NE(features.find("tx-checksumming: off"), std::string::npos) << features;
    EXPECT_NE(features.find("tcp-segmentation-offload: off"), std::string::npos);
    EXPECT_NE(features.find("generic-segmentation-offload: off"), std::string::npos);
    // Six bytes also show that entering, running ip and parsing all worked, as a failure gives an
    // empty string.
    EXPECT_EQ(pair->KernelMac().size(), 6u);
    EXPECT_EQ(pair->StackMac().size(), 6u);

    // A thread that entered the stack's namespace sees its end; the process's other threads do not move.
    std::string seen;
    // The child ip inherits the namespace of the thread that forks it, so the same arguments list
    // other interfaces here than on the test's own thread below.
    ASSERT_TRUE(VethPair::RunIn(stack_ns, [&] { seen = IpIn("", {"-o", "link", "show"}); }));
    EXPECT_NE(seen.find(pair->stack_if()), std::string::npos);
    EXPECT_EQ(IpIn("", {"-o", "link", "show"}).find(pair->stack_if()), std::string::npos);
  }
  std::string list;
  RunProgram({"ip", "netns", "list"}, &list);
  EXPECT_EQ(list.find(kernel_ns), std::string::npos);
  EXPECT_EQ(list.find(stack_ns), std::string::npos);
}

}  // namespace
}  // namespace quarn::tarn::testing::netns
