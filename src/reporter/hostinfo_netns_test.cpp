// getHostInfo against real interface lists, each in a private network
// namespace of its own (needs root).
#include <sched.h>

#include <cstring>

#include <cstdlib>

#include <gtest/gtest.h>

#include "reporter/hostinfo.h"
#include "reporter/test_server.h"

namespace evr::reporter {
namespace {

using evr::testing::RunCaptured;

TEST(HostInfoNetns, OnlyLoopbackAndIPv6ThenAnIPv4) {
  EVR_SKIP_IF_FORK_UNSUPPORTED();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  auto r = RunCaptured([] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    ASSERT_EQ(std::system("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                          "ip link set v1 up && ip addr add 2001:db8::5/64 dev v0 nodad"),
              0);
    HostInfo h = getHostInfo();
    EXPECT_FALSE(h.hostname.empty());
    EXPECT_EQ(h.err.Message(), "no non-loopback IPv4 address found");
    Event ev;
    TagHost(ev);
    EXPECT_EQ(ev.tags.count("hostname"), 0u);
    EXPECT_TRUE(ev.user.Empty());

    ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev v0"),
              0);
    h = getHostInfo();
    EXPECT_FALSE(h.err) << h.err.Message();
    EXPECT_EQ(h.ip, "10.9.8.7");  // 127.0.0.1 comes first in the list and is passed over
    TagHost(ev);
    EXPECT_EQ(ev.tags["ip"], "10.9.8.7");
    EXPECT_EQ(ev.user.id, h.hostname + "@10.9.8.7");
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
}

}  // namespace
}  // namespace evr::reporter
