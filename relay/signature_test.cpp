/*
 * Checks signature lookup and verification together, the way a handler uses them, and the reading
 * of secrets. Captured webhooks show agreement with real deliveries, and a table of headers covers
 * precedence and malformed values. The last test writes a small secrets file and reads it back.
 */
#include "relay/signature.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"
#include "tests/webhooks.h"

namespace korvo::relay {
namespace {

using testing::loadWebhook;
using testing::opensslHmac;

std::string uppercase(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the server hands a handler: headers as views.
bool verify(const http::Headers& headers, const std::string& body,
            const std::vector<std::string>& secrets) {
  // The views point into headers, and req refers to views, so both must live until the check is
  // done.
  std::vector<http::HeaderView> views(headers.begin(), headers.end());
  http::ServerRequest req;
  req.headers = views;
  return signatureValid(webhookSignature(req), body, secrets);
}

TEST(RelaySignature, CapturedDeliveriesVerifyWithTheForgesSecret) {
  for (std::string name : {"issue_comment-created", "issue_comment-created-on-pull",
                           "pull_request-closed-merged", "pull_request-opened", "push"}) {
    SCOPED_TRACE(name);
    testing::webhookFixture hook = loadWebhook(name);
    EXPECT_TRUE(verify(hook.headers, hook.body, {"s3cret"}));
    EXPECT_FALSE(verify(hook.headers, hook.body, {"other"}));
    // One byte changed (the pretty-printed body re-serialised compactly, say) fails.
    std::string changed = hook.body;
    // Picks whichever of two bytes the body does not already end with, so the body surely changes.
    changed.back() = changed.back() == '}' ? ' ' : '}';
    EXPECT_FALSE(verify(hook.headers, changed, {"s3cret"}));
  }
}

TEST(RelaySignature, HeadersSecretsAndMalformedValues) {
  const std::string body = R"({"action":"created"})";
  const std::string good = opensslHmac("new", body);
  // A well-formed signature, but made with a secret that the list below does not hold.
  const std::string other = opensslHmac("unknown", body);
  struct Case {
    std::string name;
    http::Headers headers;
    bool valid;
  };
  // A SHA-256 digest is 64 hex digits, so 63 digits and 66 digits must both fail. Where two
  // headers are given, the pairs show that an empty first one is skipped while a wrong first one
  // is final.
  for (const Case& c : std::vector<Case>{
           {"forgejo header", {{"X-Forgejo-Signature", good}}, true},
           {"gitea header", {{"X-Gitea-Signature", good}}, true},
           {"hub header with prefix", {{"X-Hub-Signature-256", "sha256=" + good}}, true},
           {"hub header without prefix", {{"X-Hub-Signature-256", good}}, false},
           {"upper-case hex", {{"X-Gitea-Signature", uppercase(good)}}, true},
           {"first non-empty wins",
            {{"X-Forgejo-Signature", ""}, {"X-Gitea-Signature", good}},
            true},
           {"first present decides",
            {{"X-Forgejo-Signature", other}, {"X-Gitea-Signature", good}},
            false},
           {"wrong secret", {{"X-Gitea-Signature", other}}, false},
           {"empty", {{"X-Gitea-Signature", ""}}, false},
           {"missing", {}, false},
           {"gogs header is not read", {{"X-Gogs-Signature", good}}, false},
           {"sha1 header is not read", {{"X-Hub-Signature", "sha1=" + good.substr(0, 40)}}, false},
           {"truncated", {{"X-Gitea-Signature", good.substr(0, 63)}}, false},
           {"not hex", {{"X-Gitea-Signature", std::string(64, 'g')}}, false},
           {"too long", {{"X-Gitea-Signature", good + "00"}}, false},
       }) {
    SCOPED_TRACE(c.name);
    // The second secret of two: a rotation in progress.
    EXPECT_EQ(verify(c.headers, body, {"old", "new"}), c.valid);
  }
  // With no secrets even a correct signature is refused.
  EXPECT_FALSE(verify({{"X-Gitea-Signature", good}}, body, {}));
}

TEST(RelaySignature, SecretsFromFileAndEnvironment) {
  TempDir dir;
  const std::string file = (dir.path() / "secrets").string();
  // Covers surrounding spaces, an empty line, a line holding only a tab, and a CRLF ending.
  std::ofstream(file) << "  first  \n\n\t\nsecond\r\n";
  auto s = loadSecrets(file, "from-env");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The file's secrets come first, in their order, and the environment's last.
  EXPECT_EQ(*s, (std::vector<std::string>{"first", "second", "from-env"}));
  // No path and no environment secret is not an error, just an empty list.
  EXPECT_EQ(*loadSecrets("", ""), std::vector<std::string>{});
  auto missing = loadSecrets((dir.path() / "absent").string(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading --secret-file: open " +
                                           (dir.path() / "absent").string() +
                                           ": no such file or directory");
}

}  // namespace
}  // namespace korvo::relay
