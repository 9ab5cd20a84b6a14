/*
 * Picks the signature out of a webhook's headers, checks it against the body and a list of
 * secrets, and builds that list from a file and the environment. The value found by the first step
 * goes straight into the check, where an empty one is refused.
 */
#include "relay/signature.h"

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/hmac.h"

namespace korvo::relay {

std::string_view webhookSignature(const http::ServerRequest& request) {
  // An empty header is passed over, but a wrong one decides: later headers are not tried.
  if (auto v = request.header("X-Forgejo-Signature"); !v.empty()) return v;
  if (auto v = request.header("X-Gitea-Signature"); !v.empty()) return v;
  std::string_view hub = request.header("X-Hub-Signature-256");
  // Without its prefix the value is not what the forge sends.
  if (!hub.starts_with("sha256=")) return {};
  return hub.substr(7);
}

bool signatureValid(std::string_view signature, std::string_view body,
                    const std::vector<std::string>& secrets) {
  std::optional<hmac::Digest> given = hmac::fromHex(signature);
  if (!given) return false;
  bool ok = false;
  // Every secret is tried, so the time taken says nothing about which one matched.
  for (const std::string& secret : secrets) ok |= hmac::sha256Matches(secret, body, *given);
  return ok;
}

Result<std::vector<std::string>> loadSecrets(const std::string& file, const std::string& fromEnv) {
  std::vector<std::string> out;
  if (!file.empty()) {
    auto text = files::readFile(file);
    if (!text) return failWrap("reading --secret-file", text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // Without a newline the length is npos, which takes the rest.
      std::string_view line = gotext::trimSpace(rest.substr(0, nl));
      if (!line.empty()) out.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (!fromEnv.empty()) out.push_back(fromEnv);
  return out;
}

}  // namespace korvo::relay
