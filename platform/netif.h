// The network interfaces of the system and their addresses.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvo::netif {

struct Address {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::string text;       // "192.0.2.7", "fd00::2", "::ffff:10.0.0.1"
  bool v4Mapped = false;  // an IPv6 address of the form ::ffff:a.b.c.d
  int prefixLength = -1;  // from the network mask; -1 when there is none
  bool loopback = false;  // 127.0.0.0/8 (also mapped) or ::1

  // The dotted quad of an IPv4 or IPv4-mapped address; "" for other IPv6 addresses.
  std::string ipv4() const;
};

struct Interface {
  std::string name;
  unsigned index = 0;  // 0 when the system gives none
  unsigned flags = 0;  // IFF_* bits
  bool up = false;
  bool loopback = false;
  std::vector<Address> addresses;  // IPv4 and IPv6 only, in the system's order
};

// The interfaces in the system's order (by index), each with its addresses; addresses of an
// alias label such as "eth0:1" belong to their device. Fails with the system's error, such
// as "getifaddrs: too many open files".
Result<std::vector<Interface>> interfaces();

// The address held by sa (AF_INET or AF_INET6, else nullopt), with the prefix length of
// netmask when given.
std::optional<Address> addressFrom(const sockaddr* sa, const sockaddr* netmask = nullptr);

}  // namespace korvo::netif
