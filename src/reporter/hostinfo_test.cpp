/*
 * Checks address selection on made-up interface lists, the tagging of an event from given facts,
 * and one lookup on the machine running the test. Only that last check asks the system; the others
 * give the same result on any host.
 */
#include "reporter/hostinfo.h"

#include <gtest/gtest.h>

namespace evr::reporter {
namespace {

InterfaceAddr IP(const char* text) { return {true, IPAddr::Parse(text)}; }

TEST(HostInfo, PicksFirstNonLoopbackIPv4InListOrder) {
  struct Case {
    std::vector<InterfaceAddr> addrs;
    const char* ip;  // nullptr: none found
  } cases[] = {
      {{IP("127.0.0.1"), IP("fe80::1"), IP("10.1.2.3"), IP("192.168.0.1")}, "10.1.2.3"},
      {{IP("127.0.0.1"), IP("2001:db8::1")}, nullptr},
      {{IP("::1"), IP("::ffff:127.0.0.2"), IP("::ffff:172.16.0.9")}, "172.16.0.9"},  // mapped counts
      {{InterfaceAddr{false, {}}, IP("127.9.9.9"), IP("8.8.4.4")}, "8.8.4.4"},        // link-layer entry skipped
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    HostInfo h = PickHostInfo("web1", c.addrs);
    EXPECT_EQ(h.hostname, "web1");
    if (c.ip) {
      EXPECT_FALSE(h.err) << h.err.Message();
      EXPECT_EQ(h.ip, c.ip);
    } else {
      EXPECT_EQ(h.err.Message(), "no non-loopback IPv4 address found");
      EXPECT_EQ(h.ip, "");
    }
  }
}

TEST(HostInfo, TagsEventOnlyWhenHostFactsAreComplete) {
  Event ev;
  ev.tags["component"] = "system";
  ev.user.username = "someone";
  EXPECT_TRUE(TagHostWith(ev, PickHostInfo("web1", {IP("10.0.0.7")})));
  EXPECT_EQ(ev.tags["hostname"], "web1");
  EXPECT_EQ(ev.tags["ip"], "10.0.0.7");
  EXPECT_EQ(ev.tags["component"], "system");
  EXPECT_EQ(ev.user.id, "web1@10.0.0.7");
  EXPECT_EQ(ev.user.username, "");  // replaced, not merged

  // The host name is known here and only the address is missing, which must be enough to keep both
  // tags and the user off the event.
  Event bare;
  EXPECT_TRUE(TagHostWith(bare, PickHostInfo("web1", {IP("127.0.0.1"), IP("2001:db8::5")})));
  EXPECT_EQ(bare.tags.count("hostname"), 0u);
  EXPECT_EQ(bare.tags.count("ip"), 0u);
  EXPECT_TRUE(bare.user.Empty());
}

TEST(HostInfo, RealHost) {
  HostInfo h = getHostInfo();
  EXPECT_FALSE(h.hostname.empty());
  // A machine with only loopback or IPv6 addresses is acceptable; another error fails the test.
  if (h.err) {
    EXPECT_EQ(h.err.Message(), "no non-loopback IPv4 address found");
  } else {
    IPAddr a = IPAddr::Parse(h.ip);
    EXPECT_TRUE(a.Is4());
    EXPECT_FALSE(IsLoopback(a));
  }
}

}  // namespace
}  // namespace evr::reporter
