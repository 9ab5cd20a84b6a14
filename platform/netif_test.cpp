#include "platform/netif.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace korvo::netif {
namespace {

TEST(Netif, ListsTheLoopbackInterfaceInIndexOrder) {
  auto list = interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_FALSE(list->empty());
  const Interface* lo = nullptr;
  for (size_t i = 0; i < list->size(); ++i) {
    const Interface& itf = (*list)[i];
    if (i > 0) {
      // Strictly less also rules out two entries with the same index, so it checks the grouping by
      // device as well as the order.
      EXPECT_LT((*list)[i - 1].index, itf.index) << itf.name;
    }
    if (itf.name == "lo") lo = &itf;
  }
  // Stops here if lo was not found, since the pointer is used next.
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  bool found = false;
  for (const Address& a : lo->addresses) {
    if (a.text != "127.0.0.1") continue;
    found = true;
    EXPECT_EQ(a.family, Address::Family::ipv4);
    EXPECT_TRUE(a.loopback);
    EXPECT_EQ(a.prefixLength, 8);
    EXPECT_EQ(a.ipv4(), "127.0.0.1");
  }
  EXPECT_TRUE(found);
}

TEST(Netif, ReadsSocketAddresses) {
  // Builds an IPv6 address from text and passes no netmask, which is why the prefix length stays
  // -1 below.
  const auto v6 = [](const char* text) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sa.sin6_addr);
    return addressFrom(reinterpret_cast<const sockaddr*>(&sa));
  };
  auto mapped = v6("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->family, Address::Family::ipv6);
  EXPECT_TRUE(mapped->v4Mapped);
  EXPECT_FALSE(mapped->loopback);
  EXPECT_EQ(mapped->ipv4(), "10.1.2.3");
  EXPECT_EQ(mapped->prefixLength, -1);

  EXPECT_TRUE(v6("::ffff:127.0.0.2")->loopback);
  EXPECT_TRUE(v6("::1")->loopback);
  auto global = v6("fd00::2");
  EXPECT_EQ(global->text, "fd00::2");
  EXPECT_FALSE(global->v4Mapped);
  EXPECT_EQ(global->ipv4(), "");
  EXPECT_FALSE(v6("::10.1.2.3")->v4Mapped);  // IPv4-compatible, not mapped

  sockaddr_in v4{}, mask{};
  v4.sin_family = mask.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  // Three full octets make 24 set bits, the prefix length expected below.
  inet_pton(AF_INET, "255.255.255.0", &mask.sin_addr);
  auto a =
      addressFrom(reinterpret_cast<const sockaddr*>(&v4), reinterpret_cast<const sockaddr*>(&mask));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->text, "192.0.2.7");
  EXPECT_EQ(a->prefixLength, 24);
  EXPECT_FALSE(a->loopback);

  // A family other than IPv4 or IPv6 gives no address, as does a null pointer.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(addressFrom(reinterpret_cast<const sockaddr*>(&un)).has_value());
  EXPECT_FALSE(addressFrom(nullptr).has_value());
}

}  // namespace
}  // namespace korvo::netif
