// The EAL of tcpstack_eal_test.
#include "network/tcpstack/with_eal/null_ports_testutil.h"

#include "network/tcpstack/testing/eal_env.h"

namespace quarn::tarn::tcpstack::testutil {

int StartNullPorts() {
  testing::EalOptions options;
  options.vdevs = {kNullPort0, kNullPort1};
  return testing::StartEal(options);
}

}  // namespace quarn::tarn::tcpstack::testutil
