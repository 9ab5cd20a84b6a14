/*
 * Turns text and resolver answers into 16-byte addresses and tests them against CIDR ranges. Text
 * goes through parseIP and resolver answers through fromV4 and fromV6, so both end in one form and
 * a single masked byte comparison in CIDR::contains serves both families. parseCIDR prepares the
 * other side of that comparison by moving IPv4 prefixes up by 96 bits and clearing the host bits.
 * checkedAddresses joins the two: it resolves a host and refuses it when an address falls outside
 * the list. No state is kept between calls.
 */
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/gotext.h"

namespace korvo {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress fromV4(const in_addr& a) {
  IPAddress ip;
  std::memcpy(ip.bytes.data(), kV4Prefix.data(), kV4Prefix.size());
  std::memcpy(ip.bytes.data() + 12, &a, 4);
  return ip;
}

IPAddress fromV6(const in6_addr& a) {
  IPAddress ip;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

}  // namespace

bool IPAddress::isV4() const {
  return std::memcmp(bytes.data(), kV4Prefix.data(), kV4Prefix.size()) == 0;
}

bool IPAddress::isLoopback() const {
  // The first IPv4 octet sits at byte 12, behind the twelve prefix bytes.
  if (isV4()) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  if (isV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length or more cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return fromV4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return fromV6(v6);
  return std::nullopt;
}

std::optional<IPAddress> peerIP(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseIP(remoteAddr.substr(1, close - 1));
  }
  // Without a colon rfind gives npos and the whole text is parsed; an empty peer becomes nullopt
  // in parseIP.
  return parseIP(remoteAddr.substr(0, remoteAddr.rfind(':')));
}

bool isLoopbackPeer(std::string_view remoteAddr) {
  const std::optional<IPAddress> ip = peerIP(remoteAddr);
  return ip && ip->isLoopback();
}

bool CIDR::contains(const IPAddress& ip) const {
  int bits = prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    // Only ip is masked, so base must already have its host bits cleared, as parseCIDR leaves it.
    if ((ip.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

Result<CIDR> parseCIDR(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid CIDR address: {}", text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = parseIP(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops at the first character it cannot use, so end must reach the end of the text.
  // A leading zero is refused as in /08, but a lone /0 passes.
  if (!ip || bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bitsText.starts_with('+') || (bitsText.size() > 1 && bitsText.starts_with('0'))) {
    return bad();
  }
  // Written as IPv6 (even ::ffff:a.b.c.d), the prefix counts all 128 bits.
  const bool v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  if (bits < 0 || bits > (v6 ? 128 : 32)) return bad();
  CIDR c;
  c.prefix = v6 ? bits : 96 + bits;
  c.base = *ip;
  int keep = c.prefix;
  for (size_t i = 0; i < 16; ++i, keep -= 8) {
    if (keep >= 8) continue;
    c.base.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return c;
}

Result<AllowList> AllowList::parse(const std::vector<std::string>& values, std::string_view flag) {
  std::vector<CIDR> ranges;
  for (const std::string& v : values) {
    auto c = parseCIDR(v);
    if (!c)
      return fail(
          fmt::format("invalid {} {}: expected a CIDR such as 10.0.0.0/8", flag, gotext::quote(v)));
    ranges.push_back(*c);
  }
  // With no values the list is empty, and an empty list contains no address rather than every
  // address.
  return AllowList(std::move(ranges));
}

AllowList AllowList::privateRanges() {
  std::vector<CIDR> ranges;
  for (const char* c :
       {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
    // Dereferenced unchecked because these literals parse; a malformed entry added here would be
    // undefined behaviour, not an error.
    ranges.push_back(*parseCIDR(c));
  }
  return AllowList(std::move(ranges));
}

AllowList AllowList::loopback() {
  return AllowList({*parseCIDR("127.0.0.0/8"), *parseCIDR("::1/128")});
}

bool AllowList::contains(const IPAddress& ip) const {
  for (const CIDR& c : ranges_) {
    if (c.contains(ip)) return true;
  }
  return false;
}

Result<std::vector<IPAddress>> resolveHost(const std::string& host) {
  // A literal skips the resolver, so it needs no lookup and cannot fail with nameLookup.
  if (auto literal = parseIP(host)) return std::vector<IPAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return fail(ErrorKind::nameLookup,
                fmt::format("lookup {}: {}", host,
                            rc == EAI_NONAME ? "no such host" : std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  std::vector<IPAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    IPAddress ip;
    if (a->ai_family == AF_INET) {
      ip = fromV4(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    } else if (a->ai_family == AF_INET6) {
      ip = fromV6(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    } else {
      continue;
    }
    bool seen = false;
    // Drops repeats while keeping the resolver's order, which callers use as the order to try.
    for (const IPAddress& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  if (out.empty()) return fail(ErrorKind::nameLookup, fmt::format("lookup {}: no such host", host));
  return out;
}

Result<std::vector<IPAddress>> checkedAddresses(const std::string& host, const AllowList& allowed) {
  auto addrs = resolveHost(host);
  if (!addrs) return fail(addrs.error());
  // One address outside the list refuses the whole host, even if others lie inside. The verdict
  // covers the returned addresses only, since a later lookup could give different ones.
  for (const IPAddress& ip : *addrs) {
    if (!allowed.contains(ip)) {
      // Equal text means the host was itself the address, so "resolves to" would add nothing.
      if (ip.text() == host) {
        return fail(ErrorKind::badInput, fmt::format("{} is outside --allow-target", host));
      }
      return fail(ErrorKind::badInput,
                  fmt::format("{} resolves to {}, outside --allow-target", host, ip.text()));
    }
  }
  return addrs;
}

}  // namespace korvo
