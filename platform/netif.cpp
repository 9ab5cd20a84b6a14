/*
 * Lists the system's network interfaces and turns raw socket addresses into readable ones.
 * interfaces walks the entries of getifaddrs, merges those of one device into a single Interface
 * and passes each address to addressFrom. Sorting and the up and loopback marks come last, once
 * all flags are gathered.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvo::netif {

namespace {

int prefixOf(const unsigned char* mask, size_t size) {
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

}  // namespace

std::string Address::ipv4() const {
  if (family == Family::ipv4) return text;
  if (v4Mapped) return text.substr(text.rfind(':') + 1);
  return "";
}

std::optional<Address> addressFrom(const sockaddr* sa, const sockaddr* netmask) {
  if (sa == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  Address a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    a.family = Address::Family::ipv4;
    // The address is in network byte order; after ntohl the first octet is the top byte on any
    // machine.
    a.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    if (netmask && netmask->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(netmask);
      a.prefixLength = prefixOf(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    a.family = Address::Family::ipv6;
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4Mapped = std::memcmp(b, kMappedPrefix, 12) == 0;
    a.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || (a.v4Mapped && b[12] == 127);
    if (netmask && netmask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(netmask);
      a.prefixLength = prefixOf(m->sin6_addr.s6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  a.text = buf;
  return a;
}

Result<std::vector<Interface>> interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::fromErrno("getifaddrs", "", errno));
  // Frees the list on every way out, including an exception from the containers below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);

  std::vector<Interface> out;
  for (const ifaddrs* e = list; e; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(e->ifa_name);
    // Group by device: an alias label ("eth0:1") has its device's index.
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) {
      return index != 0 ? i.index == index : i.name == e->ifa_name;
    });
    if (it == out.end()) {
      Interface i;
      i.name = e->ifa_name;
      i.index = index;
      out.push_back(std::move(i));
      it = std::prev(out.end());
    }
    // A device has one entry per address, so flags are combined over all of them.
    it->flags |= e->ifa_flags;
    // Entries with no address or another family add nothing here, but their interface stays
    // listed.
    if (auto a = addressFrom(e->ifa_addr, e->ifa_netmask)) it->addresses.push_back(std::move(*a));
  }
  // Subtracting 1u wraps index 0 to the largest unsigned value, while 1 becomes 0. Equal indexes
  // keep their order of discovery.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) {
    // Interfaces without an index go last.
    return (a.index - 1u) < (b.index - 1u);
  });
  for (Interface& i : out) {
    i.up = (i.flags & IFF_UP) != 0;
    i.loopback = (i.flags & IFF_LOOPBACK) != 0;
  }
  return out;
}

}  // namespace korvo::netif
