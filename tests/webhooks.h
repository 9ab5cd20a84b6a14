// Forge webhooks for the relay's tests: the deliveries in tests/fixtures/forge-webhooks and
// signatures made by the openssl command, independently of the relay's own code.
#pragma once

#include <string>

#include "platform/http_headers.h"

namespace korvo::testing {

struct webhookFixture {
  http::Headers headers;  // as the forge sent them (signatures included when captured)
  std::string body;       // the exact bytes
};

// tests/fixtures/forge-webhooks/<name>.json.
webhookFixture loadWebhook(const std::string& name);

// Lowercase hex HMAC-SHA256 of body with secret, by `openssl dgst -sha256 -hmac`.
std::string opensslHmac(const std::string& secret, const std::string& body);

// The fixture's headers without any signature, plus X-Gitea-Signature for secret.
http::Headers signedHeaders(const webhookFixture& hook, const std::string& secret);

}  // namespace korvo::testing
