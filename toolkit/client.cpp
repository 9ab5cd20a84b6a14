#include "toolkit/client.h"

#include <optional>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/files.h"
#include "platform/url.h"
#include "toolkit/credentials.h"

namespace korvo {

namespace {

struct teaLogin {
  std::string url;
  std::string token;
};

// The logins of one tea config.yml, or nothing when it is unreadable or not of the shape
// {logins: [{url, token}, ...]}.
std::optional<std::vector<teaLogin>> readTeaLogins(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  try {
    YAML::Node doc = YAML::Load(*text);
    std::vector<teaLogin> out;
    if (!doc || doc.IsNull()) return out;
    if (!doc.IsMap()) return std::nullopt;
    YAML::Node logins = doc["logins"];
    if (!logins || logins.IsNull()) return out;
    if (!logins.IsSequence()) return std::nullopt;
    for (const YAML::Node& l : logins) {
      teaLogin login;
      if (l.IsNull()) {
        out.push_back(login);
        continue;
      }
      if (!l.IsMap()) return std::nullopt;
      for (auto [key, field] : {std::pair{"url", &login.url}, {"token", &login.token}}) {
        YAML::Node v = l[key];
        if (!v || v.IsNull()) continue;
        if (!v.IsScalar()) return std::nullopt;
        *field = v.Scalar();
      }
      out.push_back(std::move(login));
    }
    return out;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string tokenFromTeaConfig(const Environment& env, std::string_view host) {
  const std::string home = env.get("HOME");
  if (home.empty()) return "";
  for (const std::string& path :
       {home + "/.config/tea/config.yml", home + "/Library/Application Support/tea/config.yml"}) {
    auto logins = readTeaLogins(path);
    if (!logins) continue;
    for (const teaLogin& login : *logins) {
      auto u = parseURL(login.url);
      if (!u) continue;
      if (u->hostname() == host) return login.token;
    }
  }
  return "";
}

Result<std::string> resolveToken(const Environment& env, std::string_view host) {
  if (std::string t = env.get("FORGEJO_TOKEN"); !t.empty()) return t;
  if (std::string t = tokenFromTeaConfig(env, host); !t.empty()) return t;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const Environment& env, std::string_view host) {
  if (std::string t = env.get("FORGEJO_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(env); c && !c->ForgejoToken.empty()) return c->ForgejoToken;
  if (std::string t = tokenFromTeaConfig(env, host); !t.empty()) return t;
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'korvo forgejo provision --save', or "
      "configure tea");
}

}  // namespace korvo
