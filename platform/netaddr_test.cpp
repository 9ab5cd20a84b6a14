/*
 * Checks range matching, peer parsing and target checks through the public functions, mostly with
 * tables of literal addresses. The range cases pass through parseCIDR and parseIP before contains,
 * so they cover the shared 16-byte form as well as the masks. The localhost cases use the system's
 * resolver; the others need no lookup.
 */
#include "platform/netaddr.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Netaddr, RangesContainWhatTheySay) {
  struct Case {
    std::string cidr, ip;
    bool in;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.0/8", "10.255.1.2", true},
           {"10.0.0.0/8", "11.0.0.1", false},
           {"172.16.0.0/12", "172.31.255.255", true},
           {"172.16.0.0/12", "172.32.0.1", false},
           {"192.168.1.7/24", "192.168.1.200", true},  // host bits are cleared
           {"10.0.0.0/8", "::ffff:10.1.2.3", true},    // a mapped peer meets IPv4 ranges
           {"127.0.0.1/32", "127.0.0.1", true},
           {"127.0.0.1/32", "127.0.0.2", false},
           {"fc00::/7", "fd12:3456::1", true},
           {"fc00::/7", "fe80::1", false},
           {"::1/128", "::1", true},
           {"0.0.0.0/0", "8.8.8.8", true},
           {"0.0.0.0/0", "2001:db8::1", false},
           {"::/0", "2001:db8::1", true},
       }) {
    SCOPED_TRACE(c.cidr + " " + c.ip);
    auto cidr = parseCIDR(c.cidr);
    ASSERT_TRUE(cidr.has_value()) << cidr.error().message();
    auto ip = parseIP(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(cidr->contains(*ip), c.in);
  }
  // Covers a missing slash, prefixes beyond 32 and 128, a negative one, a leading zero, a plus
  // sign, a host name, three octets, and an empty half on either side of the slash.
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/08",
                          "10.0.0.0/+8", "host/8", "10.0.0/8", "/8", "10.0.0.0/"}) {
    SCOPED_TRACE(bad);
    auto r = parseCIDR(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid CIDR address: " + bad);
  }
  // The good first value must not rescue the list; the message quotes the value that failed.
  auto list = AllowList::parse({"10.0.0.0/8", "nonsense"}, "--allow-forge");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(),
            "invalid --allow-forge \"nonsense\": expected a CIDR such as 10.0.0.0/8");
}

TEST(Netaddr, DefaultsAndPeers) {
  const AllowList priv = AllowList::privateRanges();
  for (std::string in : {"127.0.0.1", "10.1.1.1", "172.20.0.1", "192.168.0.5", "fd00::2", "::1"}) {
    EXPECT_TRUE(priv.contains(*parseIP(in))) << in;
  }
  for (std::string out : {"8.8.8.8", "172.15.0.1", "2001:db8::1", "169.254.1.1"}) {
    EXPECT_FALSE(priv.contains(*parseIP(out))) << out;
  }
  EXPECT_EQ(peerIP("127.0.0.1:5555")->text(), "127.0.0.1");
  EXPECT_EQ(peerIP("[::1]:5555")->text(), "::1");
  // The mapped form comes back as a dotted quad because text() treats it as IPv4.
  EXPECT_EQ(peerIP("[::ffff:10.0.0.1]:80")->text(), "10.0.0.1");
  EXPECT_FALSE(peerIP("").has_value());
  EXPECT_FALSE(peerIP("[::1:80").has_value());
}

TEST(Netaddr, TargetsAreCheckedByEveryAddressTheyResolveTo) {
  const AllowList priv = AllowList::privateRanges();
  auto literal = checkedAddresses("127.0.0.1", priv);
  ASSERT_TRUE(literal.has_value());
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().text(), "127.0.0.1");

  // localhost resolves into loopback only; every address it has is kept, in the resolver's
  // order.
  auto named = checkedAddresses("localhost", priv);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  // Compares against a second lookup, so no particular set or order of addresses is assumed.
  EXPECT_EQ(*named, resolveHost("localhost").value());
  for (const IPAddress& a : *named) EXPECT_TRUE(AllowList::loopback().contains(a)) << a.text();

  const AllowList tenOnly = *AllowList::parse({"10.0.0.0/8"}, "--allow-target");
  auto refusedName = checkedAddresses("localhost", tenOnly);
  ASSERT_FALSE(refusedName.has_value());
  // Only the start is compared, since the address named depends on what the resolver returns
  // first.
  EXPECT_TRUE(refusedName.error().message().starts_with("localhost resolves to "))
      << refusedName.error().message();
  auto refusedLiteral = checkedAddresses("8.8.8.8", priv);
  ASSERT_FALSE(refusedLiteral.has_value());
  EXPECT_EQ(refusedLiteral.error().message(), "8.8.8.8 is outside --allow-target");
}

TEST(Netaddr, OnlyLoopbackPeersCount) {
  struct Case {
    std::string peer;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", true},
      {"127.255.1.2:1", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.9]:1", true},
      {"10.0.0.5:5000", false},
      {"192.0.2.2:1", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"[fd00::2]:1", false},
      {"128.0.0.1:1", false},
      {"", false},
      {"[::1:80", false},
      {"localhost:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackPeer(c.peer), c.loopback) << c.peer;
}

}  // namespace
}  // namespace korvo
