/*
 * Prepares webhook deliveries for tests from stored fixtures. loadWebhook gives the headers and
 * raw body, and signedHeaders replaces the signatures with one that opensslHmac computes over
 * exactly those bytes. An unreadable fixture or a failed openssl run records a test failure and
 * gives an empty result, so the calling test carries on.
 */
#include "tests/webhooks.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace korvo::testing {

webhookFixture loadWebhook(const std::string& name) {
  std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/tests/fixtures/forge-webhooks/" + name +
                   ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  webhookFixture out;
  // The false argument turns exceptions off: bad JSON, or the empty text of a missing file, gives
  // a discarded value that is_object() rejects.
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) {
    ADD_FAILURE() << "fixture " << name << " does not read";
    return out;
  }
  for (const auto& [k, v] : doc["headers"].items())
    out.headers.emplace_back(k, v.get<std::string>());
  out.body = doc["body_raw"].get<std::string>();
  return out;
}

std::string opensslHmac(const std::string& secret, const std::string& body) {
  proc::SystemRunner runner;
  proc::Spec spec;
  spec.argv = {"openssl", "dgst", "-sha256", "-hmac", secret};
  spec.input = body;
  auto r = runner.run(spec);
  if (!r || !r->success()) {
    ADD_FAILURE() << "openssl dgst failed";
    return {};
  }
  // "SHA2-256(stdin)= <hex>\n"
  std::string out = r->out;
  size_t eq = out.rfind("= ");
  std::string hex = eq == std::string::npos ? out : out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

http::Headers signedHeaders(const webhookFixture& hook, const std::string& secret) {
  http::Headers out;
  for (const auto& [k, v] : hook.headers) {
    // The match is case-sensitive and finds the word anywhere, so "X-Hub-Signature-256" is dropped
    // too.
    if (k.find("Signature") == std::string::npos) out.emplace_back(k, v);
  }
  out.emplace_back("X-Gitea-Signature", opensslHmac(secret, hook.body));
  return out;
}

}  // namespace korvo::testing
