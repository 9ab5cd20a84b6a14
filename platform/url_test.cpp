/*
 * Checks parseURL and withoutHTTPScheme against tables of inputs and exact results. One loop walks
 * each table and names the input when a check fails, so a new case is just one more row. The parse
 * table mixes URLs that must split with ones that must be refused.
 */
#include "platform/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(URL, HostsOfTheURLsTheProgramMeets) {
  struct Case {
    std::string raw;
    std::string host, hostname, port;  // host "!" when parsing fails
  };
  const std::vector<Case> cases = {
      {"https://forgejo.example/api/v1", "forgejo.example", "forgejo.example", ""},
      {"http://127.0.0.1:18090/register", "127.0.0.1:18090", "127.0.0.1", "18090"},
      {"http://user:pw@Host.Example:8080/x?y#z", "Host.Example:8080", "Host.Example", "8080"},
      {"http://[::1]:19999/wakeup", "[::1]:19999", "::1", "19999"},
      {"http://[fd00::2]/", "[fd00::2]", "fd00::2", ""},
      {"http://a@b@c/", "c", "c", ""},
      {"forgejo.example", "", "", ""},  // no scheme: a path
      {"http://host:80x/", "!"},
      {"http://[::1/", "!"},
      {"http://bad host/", "!"},
      {"http://host/\n", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = parseURL(c.raw);
    if (c.host == "!") {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    // ASSERT ends the test here, because the checks below dereference u.
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
  }
}

TEST(URL, WithoutHTTPSchemeKeepsTheRestAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://forgejo.example", "forgejo.example"},
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"https://matrix.example/", "matrix.example/"},
      {"https://http://x", "x"},
      {"zembric.dev", "zembric.dev"},
      {"HTTPS://upper.example", "HTTPS://upper.example"},
      {"ftp://x", "ftp://x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutHTTPScheme(in), want) << in;
}

}  // namespace
}  // namespace korvo
