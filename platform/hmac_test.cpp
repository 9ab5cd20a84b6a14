/*
 * Checks digests against a published vector and the openssl command, verification against altered
 * inputs, and hex conversion in both directions.
 */
#include "platform/hmac.h"

#include <gtest/gtest.h>

#include "tests/webhooks.h"

namespace korvo::hmac {
namespace {

TEST(HMAC, AgreesWithOpenSSLAndComparesWholeDigests) {
  // RFC 4231, test case 2.
  EXPECT_EQ(sha256Hex("Jefe", "what do ya want for nothing?").value(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The openssl command as a second opinion, on an empty key and an empty message too.
  for (auto [key, data] : std::vector<std::pair<std::string, std::string>>{
           {"s3cret", "payload"}, {"k", ""}, {"", "data"}}) {
    EXPECT_EQ(sha256Hex(key, data).value(), testing::opensslHmac(key, data)) << key << data;
  }

  const Digest good = sha256("s3cret", "payload").value();
  EXPECT_TRUE(sha256Matches("s3cret", "payload", good));
  EXPECT_FALSE(sha256Matches("s3cret", "payload!", good));
  EXPECT_FALSE(sha256Matches("other", "payload", good));
  // Only the lowest bit of byte 31 differs, so a comparison that left out the last byte would
  // accept this digest.
  Digest lastBit = good;
  lastBit.back() ^= 1;
  EXPECT_FALSE(sha256Matches("s3cret", "payload", lastBit));
}

TEST(HMAC, HexDigestsOfEitherCaseAndNothingElse) {
  const Digest d = sha256("k", "v").value();
  std::string hex = toHex(d);
  EXPECT_EQ(fromHex(hex), d);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fromHex(hex), d);
  // Both altered strings keep the length of 64, so they pass fromHex's size check and must fail on
  // a digit, one at the first position and one at the last. The shorter and longer strings below
  // fail on size instead.
  std::string spaced = hex;
  spaced[0] = ' ';
  std::string dashed = hex;
  dashed.back() = '-';
  for (const std::string& bad :
       {hex.substr(1), hex + "0", std::string(64, 'g'), std::string(), spaced, dashed}) {
    EXPECT_FALSE(fromHex(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvo::hmac
