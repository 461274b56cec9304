/*
 * Defines the fixture's static self pointer, null until SetUp stores itself.
 */
#include "network/transport/rdma_loopback_testutil.h"

namespace quarn::tarn::transport::testutil {

RdmaLoopbackTest* RdmaLoopbackTest::g_self = nullptr;

}  // namespace quarn::tarn::transport::testutil
