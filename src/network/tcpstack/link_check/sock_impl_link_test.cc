// The socket layer's two tables register from load-time constructors in files that nothing here names: this
// binary reaches the registry only through its lookup, so finding both proves they stay in every link.
#include <gtest/gtest.h>

#include "network/tcpstack/sock.h"

TEST(SockImplLinkTest, BothBuiltInTablesAreRegistered) {
  const net_impl* phtcp = sock_impl_find("phtcp");
  const net_impl* posix = sock_impl_find("posix");
  ASSERT_NE(phtcp, nullptr);
  ASSERT_NE(posix, nullptr);
  EXPECT_EQ(phtcp->next, posix) << "the stack first, then the kernel";
  EXPECT_EQ(sock_library_init("posix", nullptr), posix);
}
