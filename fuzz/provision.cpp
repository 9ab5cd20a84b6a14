// Feeds replies of the forge's admin and migration API and output of the Matrix account tool to
// their readers: whatever the bytes, they give a value or an error, and a compatibility token that
// is found is a piece of the output that starts with the token prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolkit/forgejo_mirror.h"
#include "toolkit/forgejo_provision.h"
#include "toolkit/matrix_provision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)korvo::parseAdminUsers(input);
  (void)korvo::parseTokenResponse(input);
  (void)korvo::parseMigrateRepoResponse(input);
  if (auto token = korvo::parseCompatibilityToken(input)) {
    if (!token->starts_with(korvo::kCompatTokenPrefix) ||
        token->size() <= korvo::kCompatTokenPrefix.size() ||
        input.find(*token) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
