// Webhook signatures: HMAC-SHA256 over the raw body (platform/hmac), checked in constant time
// against every configured secret, and the secrets themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_server.h"

namespace korvo::relay {

// The signature a webhook carries: the first non-empty of X-Forgejo-Signature,
// X-Gitea-Signature and X-Hub-Signature-256 (the last without its "sha256="). "" when none.
std::string_view webhookSignature(const http::ServerRequest& request);

// Whether signature (hex, either case) is the HMAC-SHA256 of body under one of the secrets.
// An empty or malformed signature never passes, nor does any with no secrets.
bool signatureValid(std::string_view signature, std::string_view body,
                    const std::vector<std::string>& secrets);

// The secrets of a file, one a line (blank lines and surrounding white space ignored), plus
// the environment's secret when not empty. An empty path reads no file. Errors:
// "reading --secret-file: open /x: no such file or directory".
Result<std::vector<std::string>> loadSecrets(const std::string& file, const std::string& fromEnv);

// The secrets in force, replaced whole on a reload while requests read them.
class SecretSet {
 public:
  explicit SecretSet(std::vector<std::string> secrets = {})
      : secrets_(std::make_shared<const std::vector<std::string>>(std::move(secrets))) {}

  std::shared_ptr<const std::vector<std::string>> get() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  void replace(std::vector<std::string> secrets) {
    auto next = std::make_shared<const std::vector<std::string>>(std::move(secrets));
    std::lock_guard lock(mu_);
    secrets_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> secrets_;  // guarded by mu_
};

}  // namespace korvo::relay
