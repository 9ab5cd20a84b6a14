/*
 * Reproduces text handling of Go's standard library, with its error wording: UTF-8 decoding,
 * quoting, durations, RFC 3339 times, integer parsing and trimming. The functions that scan text
 * by rune rest on decodeRune(), which reports a bad byte as rune -1 with size 1, so that callers
 * can step over it or show it raw. A Time is an instant in Unix seconds and nanoseconds plus an
 * offset from UTC; civil() applies the offset and feeds the formatters, while parseRFC3339() goes
 * the other way and subtracts it. The calendar arithmetic counts days from 1970-01-01 and needs
 * division that rounds down, so that earlier dates work as well.
 */
#include "platform/gotext.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/ascii.h"

namespace korvo::gotext {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first: 0x1B with two digits takes shifts 4
// and 0 and gives "1b".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Both ends belong to the range. The table below must stay sorted, because isPrint() stops at the
// first range that begins above its rune.
struct Range {
  int32_t lo, hi;
};

// Format characters (Cf) and separators other than U+0020 (Zs, Zl, Zp): Go's IsPrint
// rejects them although they are assigned.
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
};

// time's own quoting in its error messages: non-ASCII and control bytes as \x...
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  // unsigned char matters: where plain char is signed, bytes from 0x80 up would be negative and
  // miss the first test. The quoting goes byte by byte, so U+00B5 comes out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Rounds towards minus infinity, where C++ division truncates: -1 / 86400 is 0, but the second
// before 1970 lies in day -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 era is 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(), through the same March-based year. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is January 1; the year becomes 1970 because months up
// to February belong to the next calendar year.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days gone by, so that dividing by 365 does not run into the
  // next year too early.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The month must be 1 to 12, as it indexes the table. 2000 and 2024 are leap years, 1900 is not.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The offset in force at that very instant, so daylight saving time is covered; if the conversion
// fails the time counts as UTC.
int32_t localOffset(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Includes the bounds check, so callers may probe past the end.
bool isDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

}  // namespace

// s must not be empty, as its first byte is read unchecked. A bad byte or a cut-off sequence
// consumes one byte, so decoding resumes at the very next one.
Rune decodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  int size;
  // Bounds for the second byte only; later bytes have the full range. Raising lo after 0xE0 and
  // 0xF0 rejects overlong forms, and lowering hi after 0xF4 keeps the rune at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(size)) {
    // Go reports a truncated sequence as one bad byte as well.
    return {-1, 1};
  }
  if (b(1) < lo || b(1) > hi) return {-1, 1};
  for (int i = 2; i < size; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {-1, 1};
  }
  // The lead byte gives its low bits and each further byte six more: C3 A9 gives 3, then 3 << 6 |
  // 0x29, which is U+00E9.
  int32_t r = size == 2 ? c0 & 0x1F : size == 3 ? c0 & 0x0F : c0 & 0x07;
  for (int i = 1; i < size; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, size};
}

// Counts runes, not bytes or screen columns, with a bad byte as one. Text already as wide as asked
// comes back uncut.
std::string padRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (std::string_view rest = s; !rest.empty() && runes < width; ++runes) {
    rest.remove_prefix(static_cast<size_t>(decodeRune(rest).size));
  }
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

void appendRune(std::string& out, int32_t r) {
  // Negative values land here too, so the -1 of a bad byte is written as U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C and is written as E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r > 0x10FFFF) return false;
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF match just as 0xFFFE and
  // 0xFFFF do.
  if ((r & 0xFFFE) == 0xFFFE) return false;               // noncharacters U+xFFFE, U+xFFFF
  if (r >= 0x40000 && r < 0xE0000) return false;          // unassigned planes 4 to 13
  if (r >= 0xE0000) return r >= 0xE0100 && r <= 0xE01EF;  // only variation selectors
  for (const Range& range : kNotPrint) {
    if (r < range.lo) break;
    if (r <= range.hi) return false;
  }
  return true;
}

// Returns 0 when there is no short escape. '\a' and '\v' are not among them; quote() adds those
// two itself.
char controlEscape(int32_t r) {
  switch (r) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const Rune d = decodeRune(s.substr(i));
    if (d.rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const int32_t r = d.rune;
    // This test must come before isPrint(), which accepts both characters and would let them
    // through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.size));
    } else if (const char e = r == '\a' ? 'a' : r == '\v' ? 'v' : controlEscape(r)) {
      out += '\\';
      out += e;
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(r), 8);
    }
    i += static_cast<size_t>(d.size);
  }
  out += '"';
  return out;
}

namespace {

// ".5", ".125" or "" for the fraction v % 10^prec, trailing zeros left out.
std::string fraction(uint64_t v, int prec) {
  // Filled from the right so that leading zeros stay: 5 with three digits is "005" and gives
  // ".005", 500 gives ".5". With prec 0 nothing is left.
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned negation keeps the most negative value representable.
  const uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    uint64_t scale;
    int prec;
    const char* unit;
    // Below a second one unit is chosen so that the whole part is not 0: 1500000 ns gives "1.5ms".
    if (u < 1000) {
      scale = 1, prec = 0, unit = "ns";
    } else if (u < 1000000) {
      scale = 1000, prec = 3, unit = "\xC2\xB5s";  // U+00B5 MICRO SIGN, as Go writes it
    } else {
      scale = 1000000, prec = 6, unit = "ms";
    }
    out += std::to_string(u / scale);
    out += fraction(u % scale, prec);
    out += unit;
    return out;
  }
  const uint64_t secs = u / kSecond;
  // Once a larger unit is shown the smaller ones follow even when zero: 3600 s gives "1h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += std::to_string(secs % 60);
  out += fraction(u % kSecond, 9);
  out += 's';
  return out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // One more than the largest int64_t. Sums may reach it because the most negative duration has
  // this magnitude; a positive result of that size is refused at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const auto invalid = [&] { return fail("time: invalid duration " + timeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and with a sign as well, since that has been
  // removed by now.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part; an overflowing one is invalid.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits beyond what 63 bits hold are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        // Digits past this point are still consumed, but change neither f nor scale, so the
        // fraction keeps its value.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return fail("time: missing unit in duration " + timeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // U+00B5 and U+03BC
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60000000000;
    } else if (u == "h") {
      unit = 3600000000000;
    } else {
      return fail("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    }
    // Compared by division, since the product itself could wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so half of 3600000000000 is added to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Subtracting as unsigned and then converting also reaches the most negative value, which
  // negating an int64_t could not.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Time zeroTime() {
  return Time{};
}

// The offset is not compared: the zero instant counts as zero in whatever zone it is shown.
bool isZero(const Time& t) {
  return t.unixSeconds == Time::kZeroUnix && t.nanos == 0;
}

Time now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffset(ts.tv_sec)};
}

Time fromUnix(int64_t seconds, int32_t nanos) {
  // Brings nanos into 0 to 999999999, which before() relies on: 5 s and -1 ns become 4 s and
  // 999999999 ns.
  seconds += floorDiv(nanos, 1000000000);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  return Time{seconds, nanos, localOffset(seconds)};
}

Time fromUnixMillis(int64_t millis) {
  // Rounding down keeps the remainder positive: -1 ms is second -1 plus 999 ms.
  const int64_t secs = floorDiv(millis, 1000);
  return fromUnix(secs, static_cast<int32_t>((millis - secs * 1000) * 1000000));
}

Time toLocal(const Time& t) {
  return Time{t.unixSeconds, t.nanos, localOffset(t.unixSeconds)};
}

Time toUTC(const Time& t) {
  return Time{t.unixSeconds, t.nanos, 0};
}

std::chrono::nanoseconds sub(const Time& a, const Time& b) {
  using Limits = std::numeric_limits<int64_t>;
  // Years far apart exceed 64 bits of nanoseconds, which hold about 292 years, so the difference
  // is taken in 128 bits and then clamped.
  const __int128 d =
      (static_cast<__int128>(a.unixSeconds) - b.unixSeconds) * 1000000000 + (a.nanos - b.nanos);
  if (d > Limits::max()) return std::chrono::nanoseconds(Limits::max());
  if (d < Limits::min()) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

bool before(const Time& a, const Time& b) {
  return a.unixSeconds < b.unixSeconds || (a.unixSeconds == b.unixSeconds && a.nanos < b.nanos);
}

Civil civil(const Time& t) {
  // Shifting by the offset first lets the rest compute as if in UTC. One second before 1970 is day
  // -1 and second 86399, that is 23:59:59.
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

std::string formatRFC3339Nano(const Time& t) {
  const Civil c = civil(t);
  // The sign is written apart because a width of four would count it: year -5 gives "-0005".
  std::string out = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) out += fraction(static_cast<uint64_t>(c.nanos), 9);
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Hours and minutes are split from the absolute value, so only one sign appears: -19800 gives
    // "-05:30".
    const int32_t off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view value) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = value;
  // rest is captured by reference, so the message shows the text left at the moment of failure.
  // elem is the piece of Go's reference layout that was expected there.
  const auto cannot = [&](std::string_view elem) {
    return fail("parsing time " + timeQuote(value) + " as " + timeQuote(kLayout) +
                ": cannot parse " + timeQuote(rest) + " as " + timeQuote(elem));
  };
  const auto outOfRange = [&](std::string_view what) {
    return fail("parsing time " + timeQuote(value) + ": " + std::string(what) + " out of range");
  };
  // Checks all digits before it consumes any, so on failure rest still starts at the offending
  // element.
  const auto number = [&](size_t width, int& out) -> bool {
    for (size_t i = 0; i < width; ++i) {
      if (!isDigit(rest, i)) return false;
    }
    out = 0;
    for (size_t i = 0; i < width; ++i) out = out * 10 + (rest[i] - '0');
    rest.remove_prefix(width);
    return true;
  };
  const auto literal = [&](char c, char alt) -> bool {
    if (rest.empty() || (rest[0] != c && rest[0] != alt)) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, year)) return cannot("2006");
  if (!literal('-', '-')) return cannot("-");
  if (!number(2, month)) return cannot("01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-', '-')) return cannot("-");
  if (!number(2, day)) return cannot("02");
  if (!literal('T', 't')) return cannot("T");
  if (!number(2, hour)) return cannot("15");
  if (hour >= 24) return outOfRange("hour");
  if (!literal(':', ':')) return cannot(":");
  if (!number(2, minute)) return cannot("04");
  if (minute >= 60) return outOfRange("minute");
  if (!literal(':', ':')) return cannot(":");
  if (!number(2, second)) return cannot("05");
  if (second >= 60) return outOfRange("second");
  int32_t nanos = 0;
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest, 1)) {
    size_t n = 1;
    int digits = 0;
    for (; isDigit(rest, n); ++n) {
      if (digits < 9) {  // further digits are dropped, as Go does
        nanos = nanos * 10 + (rest[n] - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" is 5 after one digit, and eight more factors
    // of ten make 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (!rest.empty() && (rest[0] == 'Z' || rest[0] == 'z')) {
    rest.remove_prefix(1);
  } else {
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !isDigit(rest, 1) || !isDigit(rest, 2) || !isDigit(rest, 4) || !isDigit(rest, 5)) {
      return cannot("Z07:00");
    }
    const int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (hh >= 24 || mm >= 60) return outOfRange("time zone offset");
    offset = (hh * 3600 + mm * 60) * (rest[0] == '-' ? -1 : 1);
    rest.remove_prefix(6);
  }
  if (!rest.empty()) {
    return fail("parsing time " + timeQuote(value) + ": extra text: " + timeQuote(rest));
  }
  // Checked last, since the length of February needs the year; a broken zone is therefore reported
  // before an impossible day.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");
  const int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off: 12:00+02:00 is 10:00 UTC.
  return Time{local - offset, nanos, offset};
}

std::string logPrefix(const Time& t) {
  const Civil c = civil(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string clockTime(const Time& t) {
  const Civil c = civil(t);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // A bad byte's -1 ends up here and is not a space, so trimSpace() stops at it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

Result<int64_t> parseInt(std::string_view s, int base) {
  const auto syntax = [] { return fail("invalid syntax"); };
  const bool literal = base == 0;
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return syntax();
  const std::string_view number = rest;  // without the sign
  if (literal) base = 10;
  bool prefixed = false;
  if (literal && rest[0] == '0') {
    // Or-ing 0x20 lowers the letter, so "0X1F" works like "0x1f". Three characters are required
    // because a prefix needs a digit after it.
    const char p = rest.size() >= 3 ? static_cast<char>(rest[1] | 0x20) : 0;
    prefixed = p == 'b' || p == 'o' || p == 'x';
    // A leading zero without a letter means octal: "017" is 15. A lone "0" leaves rest empty and
    // the value stays 0.
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    rest.remove_prefix(prefixed ? 2 : 1);
  }
  constexpr unsigned __int128 kBeyond = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 value = 0;
  bool underscores = false;
  for (char c : rest) {
    if (c == '_' && literal) {
      underscores = true;
      continue;
    }
    const int d = ascii::digitValue(c);
    if (d >= base) return syntax();
    // Capping at 2^64 keeps long input from overflowing 128 bits while the loop still checks every
    // character, so a bad digit late in a huge number is a syntax error, not a range error.
    value = std::min(value * static_cast<unsigned>(base) + static_cast<unsigned>(d), kBeyond);
  }
  // Every underscore stands between two digits; a base prefix counts as one.
  const std::string_view digits = number.substr(prefixed ? 2 : 0);
  // "0x_1" passes because the prefix stands in for the digit before the underscore; "_1", "1_" and
  // "1__2" are refused.
  if (underscores && ((!prefixed && digits.front() == '_') || digits.back() == '_' ||
                      digits.find("__") != std::string_view::npos)) {
    return syntax();
  }
  // The negative side reaches one further, to 2^63, and negating in 128 bits below makes that
  // value representable.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (value > limit) return fail("value out of range");
  if (negative) return static_cast<int64_t>(-static_cast<__int128>(value));
  return static_cast<int64_t>(value);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (!isSpace(r.rune)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  while (!s.empty()) {
    // The last rune starts at most three bytes before the last byte.
    size_t size = 0;
    int32_t rune = -1;
    // Tries ever longer tails until one decodes as a single rune that fills it: for U+3000, E3 80
    // 80, the lengths 1 and 2 start on a continuation byte and 3 fits.
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      const Rune r = decodeRune(s.substr(s.size() - n));
      if (r.rune >= 0 && static_cast<size_t>(r.size) == n) {
        size = n;
        rune = r.rune;
        break;
      }
    }
    // Size 0 means the text ends in invalid UTF-8, which is kept.
    if (size == 0 || !isSpace(rune)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace korvo::gotext
