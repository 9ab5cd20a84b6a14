// Text forms that users and peers of the Go-era toolkit know: %q quoting, durations,
// RFC 3339 timestamps and the standard logger's line prefix. All functions are pure and
// thread-safe unless noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvo::gotext {

// Go's %q / strconv.Quote: double quotes, backslash escapes, non-printable runes as \x..,
// \u.... or \U........, invalid UTF-8 bytes as \x.., printable Unicode kept as is.
std::string quote(std::string_view s);
// The letter of the backslash escape that Go's quoting and JSON share for a control
// character: 'b', 'f', 'n', 'r' or 't' for \b \f \n \r \t; 0 for any other rune.
char controlEscape(int32_t rune);

// One decoded UTF-8 sequence as Go's utf8.DecodeRune reads it: an invalid or truncated
// sequence gives rune -1 with size 1. s must not be empty.
struct Rune {
  int32_t rune;
  int size;
};
Rune decodeRune(std::string_view s);
// Go's "%-*s": s padded with spaces on the right to width runes (an invalid UTF-8 byte
// counts as one), never cut.
std::string padRight(std::string_view s, size_t width);
// Go's unicode.IsSpace.
bool isSpace(int32_t rune);
// Go's strings.TrimSpace: s without Unicode white space at either end; invalid UTF-8 is
// never white space.
std::string_view trimSpace(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values above U+10FFFF).
void appendRune(std::string& out, int32_t r);
// Go's unicode.IsPrint, approximated without the full Unicode tables: controls, format
// characters, separators other than U+0020, private use, noncharacters and the unassigned
// planes are not printable.
bool isPrint(int32_t r);

// Go's strconv.ParseInt(s, base, 64) for base 0 and 10. Base 0: an optional sign, then
// decimal digits, or a base prefix 0x, 0o, 0b (either case) or a lone leading 0 (octal) and
// the digits of that base, with underscores allowed between digits. Base 10: an optional sign
// and decimal digits alone. The error is strconv's reason alone: "invalid syntax" or "value
// out of range".
Result<int64_t> parseInt(std::string_view s, int base = 0);

// Go's Duration.String: "1h0m0s", "1m30.5s", "15s", "300ms", "2µs", "0s", "-1.5s".
std::string formatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: one or more decimal numbers with optional fraction and a unit
// (ns, us, µs, ms, s, m, h), an optional sign first. Errors read as Go's
// ("time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"").
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// An instant plus the UTC offset it is shown in, as Go's time.Time with a fixed zone.
// The default value is Go's zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnix;
  int32_t nanos = 0;  // 0..999999999
  int32_t offsetSeconds = 0;

  bool operator==(const Time&) const = default;
};

// The civil fields of a time in its own offset.
struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int32_t nanos;
};

Time zeroTime();
// Go's IsZero: the instant is year 1, January 1, 00:00:00 UTC, whatever the offset.
bool isZero(const Time& t);
// The system clock in the local zone (offset from the C library).
Time now();
// The instant in the local zone.
Time fromUnixMillis(int64_t millis);
Time fromUnix(int64_t seconds, int32_t nanos);
// The same instant shown in the local zone / in UTC.
Time toLocal(const Time& t);
Time toUTC(const Time& t);
// a - b, saturating at the limits of nanoseconds like Go's Time.Sub.
std::chrono::nanoseconds sub(const Time& a, const Time& b);
// Orders instants, ignoring the offsets.
bool before(const Time& a, const Time& b);
Civil civil(const Time& t);

// Go's time.RFC3339Nano: fraction only when not zero (trailing zeros trimmed), "Z" for a
// zero offset, else "+hh:mm"; the zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(const Time& t);
// Any RFC 3339 timestamp (fraction optional, "Z" or "+hh:mm"/"-hh:mm"), keeping its offset.
// Errors read as Go's: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x"
// as "2006"`, `parsing time "...": month out of range`.
Result<Time> parseRFC3339(std::string_view s);

// The standard logger's prefix "YYYY/MM/DD HH:MM:SS " (trailing space included), written in
// the time's own offset: a time from now() or fromUnixMillis() gives the local wall clock.
std::string logPrefix(const Time& t);
// "HH:MM:SS" in the time's own offset.
std::string clockTime(const Time& t);

}  // namespace korvo::gotext
