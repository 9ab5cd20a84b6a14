// Registration with the webhook relay, and the LAN address that wakeup URLs default to.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/netif.h"
#include "toolkit/agent.h"

namespace korvo {

// Issue 0 and an empty branch mean "not set" and are left out, so a registration for branch "main"
// carries repo, branch and url only. The ordered object writes its members in the order they are
// assigned.
std::string encodeRegistration(const agentRegistration& reg) {
  nlohmann::ordered_json j;
  j["repo"] = reg.Repo;
  if (reg.Issue != 0) j["issue"] = reg.Issue;
  if (!reg.Branch.empty()) j["branch"] = reg.Branch;
  j["url"] = reg.URL;
  return json::encode(j);
}

Status relayCall(const std::string& method, const std::string& url, const agentRegistration& reg,
                 std::chrono::milliseconds limit, const wire::SharedSecret& secret) {
  const http::Client client(limit);
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeRegistration(reg);
  // The signature covers the method, the URL and these exact body bytes, so nothing may change
  // them after this call.
  auto signature = secret.sign(method, url, *req.body);
  if (!signature) return fail(signature.error());
  req.headers.insert(req.headers.end(), signature->begin(), signature->end());
  auto res = client.send(req);
  if (!res) return fail(res.error());
  // A redirect status that arrives here counts as a failure too.
  if (res->status >= 300)
    return fail(Error::status(res->status,
                              fmt::format("relay returned HTTP {}: {}", res->status, res->body)));
  return {};
}

// Returns the first match in the order the interfaces are listed. An address without an IPv4 form
// gives an empty string and is passed over.
Result<std::string> lanIP() {
  auto ifaces = netif::interfaces();
  if (!ifaces) return fail(ifaces.error());
  for (const netif::Interface& iface : *ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const netif::Address& addr : iface.addresses) {
      if (addr.loopback) continue;
      if (std::string v4 = addr.ipv4(); !v4.empty()) return v4;
    }
  }
  return fail("no non-loopback IPv4 address found");
}

}  // namespace korvo
