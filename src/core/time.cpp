/*
 * Converts between instants, held as Unix seconds plus nanoseconds, and RFC 3339 text, and does
 * arithmetic on them. FromUnix brings both fields to one normal form; clock readings, Add and
 * parsing go through it. Formatting clamps the instant, adds the local offset and splits the sum
 * into calendar fields, while parsing checks the fields and runs the inverse day count. Both
 * directions share the bounds kMinUnix and kMaxUnix.
 */
#include "core/time.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

#include "core/gofmt.h"

namespace vorl::core {

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1, and yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The quotient is the days before the month, counted from March: April gives 155 / 5 = 31, May
  // 308 / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t secs) {
  // Rounds down to keep rem in 0..86399: -1 gives day -1 and rem 86399, 23:59:59 on 1969-12-31.
  // Negating the lowest int64 would overflow; Format clamps before calling.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  auto rem = static_cast<unsigned>(secs - days * 86400);
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes leap days out before dividing: doe 1460, a 29 February, gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, rem / 3600, rem / 60 % 60, rem % 60};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Offset of local time from UTC at `secs`, in seconds.
int64_t LocalOffset(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The instants that RFC 3339 text can hold: years 0000 to 9999 in UTC.
constexpr int64_t kMinUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxUnix = 253402300799;  // 9999-12-31T23:59:59Z

std::string Format(const Time& in, bool utc, bool nano) {
  // Text must parse back: an instant outside the four-digit years is written
  // as the nearest one inside them, and a local date that would leave them is
  // written in UTC.
  Time t = in;
  if (t.UnixSeconds() < kMinUnix) t = Time::FromUnix(kMinUnix);
  if (t.UnixSeconds() > kMaxUnix) t = Time::FromUnix(kMaxUnix, kNanosPerSec - 1);
  int64_t offset = (utc || t.IsZero()) ? 0 : LocalOffset(t.UnixSeconds());
  if (t.UnixSeconds() + offset < kMinUnix || t.UnixSeconds() + offset > kMaxUnix) offset = 0;
  Civil c = CivilFromUnix(t.UnixSeconds() + offset);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nano && t.Nanosecond() != 0) {
    // Padding keeps leading zeros: 5000000 ns becomes 005000000, then .005.
    std::string frac = fmt::format("{:09}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Whole minutes only, like Go's "Z07:00".
  int64_t mins = offset / 60;
  if (mins == 0) {
    out += 'Z';
  } else {
    char sign = mins < 0 ? '-' : '+';
    if (mins < 0) mins = -mins;
    out += fmt::format("{}{:02}:{:02}", sign, mins / 60, mins % 60);
  }
  return out;
}

// Reads exactly n ASCII digits, with no sign or space. On false, v may be unset or partial, so it
// must not be used.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  seconds += nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  // The remainder keeps the sign of nanos, so a negative one borrows a second: (0, -1500000000)
  // becomes -1 s and -500000000 ns, then -2 s and 500000000 ns. Comparison goes field by field and
  // needs this single form.
  if (nanos < 0) {
    nanos += kNanosPerSec;
    seconds -= 1;
  }
  Time t;
  t.secs_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::ToSystem() const {
  using namespace std::chrono;
  // One second below the quotient leaves room for adding nanos_ without overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;
  if (secs_ < -kMaxSecs) return system_clock::time_point::min();
  if (secs_ > kMaxSecs) return system_clock::time_point::max();
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(secs_ * kNanosPerSec + nanos_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // The nanosecond sum may be negative or exceed a second; FromUnix borrows or carries.
  return FromUnix(secs_ + n / kNanosPerSec, nanos_ + n % kNanosPerSec);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Needs 128 bits: from the zero time to 2024 is about 6.4e19 ns, while int64 ends near 9.2e18.
  __int128 diff = (static_cast<__int128>(secs_) - other.secs_) * kNanosPerSec + (nanos_ - other.nanos_);
  if (diff > kMax) return nanoseconds(kMax);
  if (diff < kMin) return nanoseconds(kMin);
  return nanoseconds(static_cast<int64_t>(diff));
}

// Reads the wall clock, so the result is negative when t lies ahead of it, for instance after the
// clock was set back.
std::chrono::nanoseconds Since(const Time& t) { return Time::Now().Sub(t); }

std::string FormatRFC3339(const Time& t, bool utc) { return Format(t, utc, false); }
std::string FormatRFC3339Nano(const Time& t, bool utc) { return Format(t, utc, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(NewError("parsing time {} as RFC 3339", Quote(s))); };
  int64_t y, mo, d, h, mi, se;
  // The size test must precede the direct s[...] reads; 20 characters, the shortest form ending in
  // Z, cover each fixed index used here.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  // The month test must stay ahead of DaysIn, which indexes a table with it. Second 60 is refused,
  // so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59)
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = kNanosPerSec;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // For .25 this adds 2 * 100000000 and 5 * 10000000. Digits past the ninth are skipped, not
      // rounded.
      if (pos - start < 9) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // The first Digits call proves only two digits after the sign, so the colon needs its own
    // length test.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is how far local time runs ahead of UTC, hence the subtraction: 13:00+01:00 is
  // 12:00Z.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // An offset can carry a date at either end into year -1 or 10000, which no
  // RFC 3339 text in UTC can hold.
  if (secs < kMinUnix || secs > kMaxUnix)
    return Fail(NewError("parsing time {} as RFC 3339: outside years 0000 to 9999 in UTC", Quote(s)));
  return Time::FromUnix(secs, nanos);
}

}  // namespace vorl::core
