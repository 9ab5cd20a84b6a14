// IP addresses and CIDR allow-lists: who may talk to a service (loopback only, or a range)
// and which addresses a host name may stand for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvo {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form, so that a peer seen
// as ::ffff:10.0.0.1 meets the same ranges as 10.0.0.1.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  bool isV4() const;
  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool isLoopback() const;
  // "10.0.0.1", "fd00::2".
  std::string text() const;
  bool operator==(const IPAddress&) const = default;
};

// A literal address (no brackets, no zone); nullopt for anything else.
std::optional<IPAddress> parseIP(std::string_view text);

// The address of an "ip:port" or "[ip]:port" peer, as the HTTP server gives it.
std::optional<IPAddress> peerIP(std::string_view remoteAddr);
// Whether such a peer is on this machine: a loopback address.
bool isLoopbackPeer(std::string_view remoteAddr);

struct CIDR {
  IPAddress base;  // with the host bits cleared
  int prefix = 0;  // over the 128 bits of the mapped form

  bool contains(const IPAddress& ip) const;
};

// "10.0.0.0/8", "fc00::/7". Errors: `invalid CIDR address: x`.
Result<CIDR> parseCIDR(std::string_view text);

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::vector<CIDR> ranges) : ranges_(std::move(ranges)) {}

  // Every value parsed; the first bad one fails, naming the flag.
  static Result<AllowList> parse(const std::vector<std::string>& values, std::string_view flag);
  // Loopback, 10/8, 172.16/12, 192.168/16 and fc00::/7.
  static AllowList privateRanges();
  static AllowList loopback();

  bool contains(const IPAddress& ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<CIDR> ranges_;
};

// Every address the host name resolves to (an IP literal gives itself). Errors: `lookup
// host: <reason>`, of kind nameLookup.
Result<std::vector<IPAddress>> resolveHost(const std::string& host);

// The addresses a delivery to host may connect to, in the order to try them: the literal
// itself, or every address the name resolves to, provided that each lies in allowed. The
// error says which address is outside (kind badInput) or why the name did not resolve (kind
// nameLookup).
Result<std::vector<IPAddress>> checkedAddresses(const std::string& host, const AllowList& allowed);

}  // namespace korvo
