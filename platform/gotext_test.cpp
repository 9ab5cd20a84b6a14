#include "platform/gotext.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::gotext {
namespace {

using std::chrono::nanoseconds;

// The expected strings are raw literals where possible, so their backslashes are the characters
// quote() must write and not escapes of the test source.
TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"é日本語 😀 \xEF\xBF\xBD", "\"é日本語 😀 \xEF\xBF\xBD\""},  // printable, U+FFFD itself too
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},              // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // UTF-8 encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong
      {"\xc2\xa0|\xc2\x85", R"("\u00a0|\u0085")"},  // NO-BREAK SPACE, C1 control
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x8b\xef\xbb\xbf", R"("\u2028\u2029\u200b\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format character)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Duration, FormatsLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Covers both sides of the unit changes, such as 999 ns and 1100 ns, and zero minutes that must
  // still appear after hours. The last two rows are the limits of int64_t; the minimum has no
  // positive counterpart, so it fails if the formatter negates as a signed value.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2us, "2\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 30min + 15s + 250ms, "1h30m15.25s"},
      {48h + 1ns, "48h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, ParsesLikeGo) {
  using namespace std::chrono_literals;
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // Includes forms the formatter never writes: a bare zero, a plus sign, a missing digit on one
  // side of the point, and both code points for micro. "1h1.5m15s" adds 3600, 90 and 15 seconds.
  // The last two rows sit exactly on the limits, where the negative one may be larger by 1.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"-2m", -2min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1.5m15s", 1h + 90s + 15s},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"1.000000001s", 1s + 1ns},
      {"0.3333333333333333333h", 1200s},  // extra fraction digits are dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    // ASSERT and not EXPECT, because the next line reads the value, which is there only on
    // success.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrorsReadAsGo) {
  struct Case {
    std::string in, want;
  };
  // Separates the three kinds of message. A number with nothing behind it lacks a unit, as in
  // "1h30", while any other text up to the next digit or point is an unknown unit, as with the
  // space in "5 s". The last three rows overflow in different places: at the sign check for a
  // total of 2^63, at the product with the unit, and while the digits are read.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Duration, FormattedTextParsesBack) {
  // The values pass through different shapes of text: "1ns", "1.234µs", "1h30m0s" and
  // "-1m1.000000001s", then the largest duration. Written fractions have at most nine digits, so
  // the parser's floating-point step must return them exactly.
  for (int64_t n : {int64_t{1}, int64_t{1234}, int64_t{5'400'000'000'000}, int64_t{-61'000'000'001},
                    std::numeric_limits<int64_t>::max()}) {
    auto back = parseDuration(formatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), n);
  }
}

// A default Time, zeroTime() and the parsed text must all name the same instant, and one
// nanosecond more must no longer count as zero.
TEST(Time, ZeroTime) {
  EXPECT_EQ(formatRFC3339Nano(zeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(isZero(zeroTime()));
  EXPECT_TRUE(isZero(Time{Time::kZeroUnix, 0, 3600}));  // the instant counts, not the zone
  EXPECT_FALSE(isZero(Time{Time::kZeroUnix, 1, 0}));
  EXPECT_FALSE(isZero(Time{0, 0, 0}));
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(isZero(*parsed));
}

TEST(Time, FormatsRFC3339Nano) {
  struct Case {
    Time t;
    std::string want;
  };
  // The two rows at second 1700000000 show one instant under two offsets, 22:13:20 UTC as 23:13:20
  // and as 16:43:20. 2000-02-29 exists only by the 400-year rule, and second -1 needs division
  // that rounds down.
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 120000000, 3600}, "2023-11-14T23:13:20.12+01:00"},
      {{1700000000, 1, -19800}, "2023-11-14T16:43:20.000000001-05:30"},
      {{951825600, 999999999, 0}, "2000-02-29T12:00:00.999999999Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
}

TEST(Time, ParsesAnyRFC3339KeepingTheOffset) {
  struct Case {
    std::string in;
    Time want;
    std::string formatted;  // "" when the same as in
  };
  // Where formatted is set, parsing accepts more than formatting writes: "+00:00" turns into "Z",
  // small t and z become capitals, zero fractions vanish and digits after the ninth are cut.
  const Case cases[] = {
      {"2023-11-14T23:13:20.12+01:00", {1700000000, 120000000, 3600}, ""},
      {"2023-11-14T22:13:20Z", {1700000000, 0, 0}, ""},
      {"2023-11-14T22:13:20+00:00", {1700000000, 0, 0}, "2023-11-14T22:13:20Z"},
      {"2023-11-14t16:43:20.5-05:30",
       {1700000000, 500000000, -19800},
       "2023-11-14T16:43:20.5-05:30"},
      {"2023-11-14T22:13:20.1234567891234z",
       {1700000000, 123456789, 0},
       "2023-11-14T22:13:20.123456789Z"},
      {"2024-02-29T00:00:00.000Z", {1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // The comparison includes the offset, so a parser that turned everything into UTC would fail
    // here although the instants agree.
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*got), c.formatted.empty() ? c.in : c.formatted);
  }
}

TEST(Time, ParseErrorsReadAsGo) {
  // The part common to all "cannot parse" messages. The range and extra text errors do not name
  // the layout and are written out whole.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in, want;
  };
  // The text after "cannot parse" is what was left when the element failed, so these rows also
  // check that earlier fields were consumed and the failing one was not.
  const Case cases[] = {
      {"", R"(parsing time "")" + layout + R"(cannot parse "" as "2006")"},
      {"x", R"(parsing time "x")" + layout + R"(cannot parse "x" as "2006")"},
      {"2023-1-01T00:00:00Z", R"(parsing time "2023-1-01T00:00:00Z")" + layout +
                                  R"(cannot parse "1-01T00:00:00Z" as "01")"},
      {"2023-01-01 00:00:00Z",
       R"(parsing time "2023-01-01 00:00:00Z")" + layout + R"(cannot parse " 00:00:00Z" as "T")"},
      {"2023-01-01T00:00:00",
       R"(parsing time "2023-01-01T00:00:00")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2023-01-01T00:00:00+0100", R"(parsing time "2023-01-01T00:00:00+0100")" + layout +
                                       R"(cannot parse "+0100" as "Z07:00")"},
      {"2023-13-01T00:00:00Z", R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-01-01T24:00:00Z", R"(parsing time "2023-01-01T24:00:00Z": hour out of range)"},
      {"2023-01-01T00:00:60Z", R"(parsing time "2023-01-01T00:00:60Z": second out of range)"},
      {"2023-01-01T00:00:00Zjunk",
       R"(parsing time "2023-01-01T00:00:00Zjunk": extra text: "junk")"},
  };
  for (const Case& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Time, ArithmeticAndLinePrefixes) {
  const Time a{1700000000, 250000000, 3600};
  const Time b{1699999990, 750000000, -7200};
  // Ten seconds apart less half a second of nanoseconds gives 9.5 s. The offsets 3600 and -7200
  // differ on purpose and must not enter the result.
  EXPECT_EQ(sub(a, b), nanoseconds(9'500'000'000));
  EXPECT_TRUE(before(b, a));
  EXPECT_FALSE(before(a, a));
  // From year 1 to 2038 is about 6.4 * 10^19 ns, beyond the 9.2 * 10^18 that int64_t holds, so the
  // result must stop at the minimum.
  EXPECT_EQ(sub(Time{}, Time{std::numeric_limits<int32_t>::max(), 0, 0}).count(),
            std::numeric_limits<int64_t>::min());

  EXPECT_EQ(logPrefix(a), "2023/11/14 23:13:20 ");
  EXPECT_EQ(clockTime(a), "23:13:20");
  EXPECT_EQ(clockTime(toUTC(a)), "22:13:20");
  // The nanoseconds count forwards from the second even before 1970, so second -1 with 5 ns is
  // still 23:59:59.
  const Civil c = civil(Time{-1, 5, 0});
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanos, 5);
}

// Sets TZ for one test; POSIX TZ strings need no zone database.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv(), which may invalidate the pointer from
  // getenv(). tzset() is called because localtime_r() is not required to read a changed TZ by
  // itself.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs also when a failed ASSERT leaves the test early. TZ belongs to the whole process, so a
  // value left behind would shift local times in later tests.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which differs from being set to an empty string; the destructor
  // removes the variable only in the first case.
  std::optional<std::string> old_;
};

// POSIX counts offsets west of Greenwich as positive, so "XST-5:30" lies east and gives 19800
// seconds. The row for -1 ms checks that the time rounds down to second -1 with .999 and not to
// second 0.
TEST(Time, LocalTimesCarryTheLocalOffset) {
  ZoneGuard zone("XST-5:30");  // UTC+05:30
  const Time t = fromUnixMillis(1700000000123);
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-15T03:43:20.123+05:30");
  EXPECT_EQ(clockTime(fromUnixMillis(0)), "05:30:00");
  EXPECT_EQ(formatRFC3339Nano(fromUnixMillis(-1)), "1970-01-01T05:29:59.999+05:30");
  EXPECT_EQ(toLocal(Time{0, 0, 0}).offsetSeconds, 19800);

  const Time n = now();
  EXPECT_EQ(n.offsetSeconds, 19800);
  const auto sys = std::chrono::system_clock::now().time_since_epoch();
  // The two clocks are read one after the other, so a small difference is allowed.
  EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(sys).count() - n.unixSeconds),
            2);
}

TEST(Text, TrimSpaceTakesUnicodeWhiteSpaceOnly) {
  // The inner spaces and the invalid byte must stay: trimming from the right takes U+2028 and then
  // stops at \xff, although a space stands before it.
  EXPECT_EQ(trimSpace("\u0085\u00a0 x \xff\u2028"), "x \xff");
  EXPECT_EQ(trimSpace("\u3000\u2003x\u200a"), "x");
  EXPECT_EQ(trimSpace("\u200bx"), "\u200bx");  // zero width space is no white space
  EXPECT_EQ(trimSpace("\xe2\x80"), "\xe2\x80");
  EXPECT_EQ(trimSpace(" \t\n\v\f\r"), "");
  EXPECT_EQ(trimSpace(""), "");
}

// Width is measured in runes and not bytes, so text with accents lines up; a string already wider
// than asked comes back whole.
TEST(Text, PadRightCountsRunesAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("abcdef", 4), "abcdef");
  EXPECT_EQ(padRight("", 2), "  ");
  EXPECT_EQ(padRight("h\u00e9\u2026", 4), "h\u00e9\u2026 ");  // three runes, six bytes
  EXPECT_EQ(padRight("\xff\xfe", 3), "\xff\xfe ");            // one rune per invalid byte
}

// strconv.ParseInt(s, base, 64) as Go answers it, for base 0 and 10.
TEST(Text, ParseIntReadsGoIntegerLiterals) {
  struct Case {
    std::string in;
    int64_t value;      // when error is empty
    std::string error;  // "syntax" or "range"
    int base = 0;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"017", 15},  // a lone leading 0 is octal
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0x1F", 31},
      {"-0Xff", -255},
      {"1_000_000", 1000000},
      {"0x_1F", 31},  // the prefix counts as a digit
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", 0, "range"},
      {"-9223372036854775809", 0, "range"},
      {"0x10000000000000000", 0, "range"},
      {"", 0, "syntax"},
      {"-", 0, "syntax"},
      {" 1", 0, "syntax"},
      {"1 ", 0, "syntax"},
      {"08", 0, "syntax"},
      {"0b2", 0, "syntax"},
      {"0x", 0, "syntax"},
      {"0xg", 0, "syntax"},
      {"_1", 0, "syntax"},
      {"1_", 0, "syntax"},
      {"1__0", 0, "syntax"},
      {"0x_", 0, "syntax"},
      {"1e3", 0, "syntax"},
      {"--1", 0, "syntax"},
      // Base 10: a sign and decimal digits, nothing of the literal forms.
      {"+5", 5, "", 10},
      {"-3", -3, "", 10},
      {"017", 17, "", 10},
      {"-9223372036854775808", INT64_MIN, "", 10},
      {"9223372036854775808", 0, "range", 10},
      {"0x10", 0, "syntax", 10},
      {"1_0", 0, "syntax", 10},
      {"+", 0, "syntax", 10},
      {"1.0", 0, "syntax", 10},
      {"12abc", 0, "syntax", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " in base " + std::to_string(c.base));
    auto v = parseInt(c.in, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v.has_value()) << *v;
      EXPECT_EQ(v.error().message(), c.error == "range" ? "value out of range" : "invalid syntax");
    }
  }
}

}  // namespace
}  // namespace korvo::gotext
