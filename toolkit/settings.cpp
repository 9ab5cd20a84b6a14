/*
 * Resolves each setting when it is asked for, from the Environment passed in, with a value fixed
 * by a build macro as the fallback. The string getters share lookup and return the text unchecked,
 * so their callers get whatever the variable holds. httpStall parses and validates its variable,
 * and so returns a Result.
 */
#include "toolkit/settings.h"

#include <fmt/format.h>

#include "platform/gotext.h"

namespace korvo::settings {

namespace {
std::string lookup(const Environment& env, const char* name, const char* compiledDefault) {
  std::string v = env.get(name);
  return v.empty() ? std::string(compiledDefault) : v;
}
}  // namespace

std::string forgejoHost(const Environment& env) {
  return lookup(env, "KORVO_FORGEJO_HOST", KORVO_DEFAULT_FORGEJO_HOST);
}
std::string relayURL(const Environment& env) {
  return lookup(env, "KORVO_RELAY_URL", KORVO_DEFAULT_RELAY_URL);
}
std::string matrixHomeserver(const Environment& env) {
  return lookup(env, "KORVO_MATRIX_HOMESERVER", KORVO_DEFAULT_MATRIX_HOMESERVER);
}
std::string matrixDomain(const Environment& env) {
  return lookup(env, "KORVO_MATRIX_DOMAIN", KORVO_DEFAULT_MATRIX_DOMAIN);
}
std::string sourcebotHost(const Environment& env) {
  return lookup(env, "KORVO_SOURCEBOT_HOST", KORVO_DEFAULT_SOURCEBOT_HOST);
}
std::string emailDomain(const Environment& env) {
  return lookup(env, "KORVO_EMAIL_DOMAIN", KORVO_DEFAULT_EMAIL_DOMAIN);
}
std::string repo(const Environment& env) {
  return lookup(env, "KORVO_REPO", KORVO_DEFAULT_REPO);
}

Result<std::chrono::milliseconds> httpStall(const Environment& env) {
  const std::string text = env.get("KORVO_HTTP_STALL");
  if (text.empty()) return kDefaultHttpStall;
  auto d = gotext::parseDuration(text);
  if (!d)
    return failWrap(fmt::format("invalid KORVO_HTTP_STALL {}", gotext::quote(text)), d.error());
  // Tested before the rounding below, which would turn -0.5 ms into 0 and so into a guard that is
  // off.
  if (d->count() < 0) {
    return fail(fmt::format("invalid KORVO_HTTP_STALL {}: the duration must not be negative",
                            gotext::quote(text)));
  }
  // Rounds up so that a positive value under one millisecond, such as "300us", becomes 1 ms rather
  // than 0.
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

std::string localDispatcherURL() {
  return "http://127.0.0.1:" + std::to_string(dispatcherPort);
}

}  // namespace korvo::settings
