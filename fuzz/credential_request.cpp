// Feeds git credential requests to `korvo auth git-credential`'s reader and answer: whatever
// the bytes, a request gives an answer or a reason, and an answer is exactly two lines, the
// account and the token, for the forge's https host alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/env.h"
#include "toolkit/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto request = korvo::parseCredentialRequest(in);
  if (!request) return 0;
  const korvo::MapEnvironment env{{"FORGEJO_TOKEN", "tok"}, {"PWD", "/nowhere"}};
  auto answer = korvo::credentialAnswer(*request, env, "forge.test:3000");
  if (!answer) return 0;
  if (request->protocol != "https") std::abort();
  const std::string user = request->username.empty() ? "token" : request->username;
  if (*answer != "username=" + user + "\npassword=tok\n") std::abort();
  return 0;
}
