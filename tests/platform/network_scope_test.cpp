/*
 * Checks how numeric addresses are sorted into four scopes, from loopback to the public internet,
 * and how a scope used as a limit admits or refuses another. Text that is not a bare address must
 * give no scope at all.
 */
#include "platform/network_scope.h"

#include <gtest/gtest.h>

namespace {

using platform::NetworkScope;

TEST(NetworkScope, EveryAddressHasTheScopeOfItsRange) {
  struct Case {
    const char* address;
    NetworkScope scope;
  };
  const Case cases[] = {
      {"127.0.0.1", NetworkScope::loopback},
      {"127.0.0.2", NetworkScope::loopback},
      {"0.0.0.0", NetworkScope::loopback},
      {"::1", NetworkScope::loopback},
      {"::", NetworkScope::loopback},
      {"::ffff:127.0.0.1", NetworkScope::loopback},
      {"169.254.169.254", NetworkScope::linkLocal},
      {"fe80::1", NetworkScope::linkLocal},
      {"10.1.2.3", NetworkScope::privateNetwork},
      {"172.16.0.1", NetworkScope::privateNetwork},
      {"172.31.255.255", NetworkScope::privateNetwork},
      {"192.168.1.1", NetworkScope::privateNetwork},
      {"100.64.0.1", NetworkScope::privateNetwork},
      {"224.0.0.1", NetworkScope::privateNetwork},
      {"255.255.255.255", NetworkScope::privateNetwork},
      {"fd00::2", NetworkScope::privateNetwork},
      {"::ffff:192.168.0.1", NetworkScope::privateNetwork},
      {"64:ff9b::10.0.0.1", NetworkScope::privateNetwork},
      {"ff02::1", NetworkScope::privateNetwork},
      {"8.8.8.8", NetworkScope::publicInternet},
      {"172.32.0.1", NetworkScope::publicInternet},
      {"100.128.0.1", NetworkScope::publicInternet},
      {"2001:4860:4860::8888", NetworkScope::publicInternet},
      {"64:ff9b::8.8.8.8", NetworkScope::publicInternet},
  };
  for (const Case& c : cases) {
    const auto scope = platform::networkScopeOf(c.address);
    ASSERT_TRUE(scope.has_value()) << c.address;
    EXPECT_EQ(*scope, c.scope) << c.address;
  }
  // Host names, ports, brackets and shortened dotted forms are all refused, so callers must strip
  // them first.
  for (const char* notAnAddress : {"", "localhost", "example.com", "127.0.0.1:80", "[::1]", "1.2.3"}) {
    EXPECT_FALSE(platform::networkScopeOf(notAnAddress).has_value()) << notAnAddress;
  }
}

TEST(NetworkScope, ALimitAdmitsItsOwnScopeAndWiderOnes) {
  using platform::reaches;
  // The limit is the first argument, the scope being judged the second. Link-local ranks as
  // narrower than private, so a private limit refuses it.
  EXPECT_TRUE(reaches(NetworkScope::loopback, NetworkScope::loopback));
  EXPECT_TRUE(reaches(NetworkScope::loopback, NetworkScope::publicInternet));
  EXPECT_TRUE(reaches(NetworkScope::privateNetwork, NetworkScope::publicInternet));
  EXPECT_FALSE(reaches(NetworkScope::privateNetwork, NetworkScope::linkLocal));
  EXPECT_FALSE(reaches(NetworkScope::publicInternet, NetworkScope::privateNetwork));
  EXPECT_FALSE(reaches(NetworkScope::publicInternet, NetworkScope::loopback));
}

}  // namespace
