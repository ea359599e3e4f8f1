/*
 * Time keeps seconds since the Unix epoch in UTC, a nanosecond part in [0, second) and a UTC
 * offset in seconds. FromUnix normalizes all input and FromCivil builds on it through
 * daysFromCivil. Format and Formattable shift to local time and convert back with civilFromDays.
 * Parse and ParseLenient share parseImpl, which reads RFC 3339 text strictly or with looser
 * spelling. Add and Sub compute in __int128 and saturate at the int64_t limits instead of
 * wrapping.
 */
#include "model/time.h"

#include <ctime>
#include <limits>

namespace model {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is shifted to start in March, so the leap day falls at its end.
  y -= m <= 2;
  // The era is a 400-year cycle; for negative years the division is made to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives (2)/5 + 0 = 0, and January 1 (m + 9 = 10)
  // gives 1532/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 traces to era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 = 719468, so
  // subtracting 719468 gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// This is the inverse of daysFromCivil: 0 gives 1970-01-01.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The subtracted and added terms cancel the leap days inside the era, so dividing by 365 gives
  // the year of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year because the year was counted from March.
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is 0 - 1 = -1, where plain division gives
// 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be between 1 and 12; parseImpl checks the month before calling this.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool digit() const { return !done() && s[i] >= '0' && s[i] <= '9'; }
  // Reads between min and max digits; false when fewer than min.
  bool digits(size_t min, size_t max, int64_t& out, size_t* count = nullptr) {
    size_t n = 0;
    out = 0;
    while (n < max && digit()) {
      out = out * 10 + (s[i] - '0');
      ++i, ++n;
    }
    if (count) *count = n;
    return n >= min;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  void blanks() {
    while (peek() == ' ' || peek() == '\t') ++i;
  }
};

}  // namespace

// The current time is always given with offset 0, which is UTC.
Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, 0);
}

Time Time::FromUnix(int64_t unixSec, int64_t nsec, int32_t offsetSec) {
  Time t;
  // Nanoseconds outside [0, second) carry into the seconds: nsec -1 gives one second less and
  // 999999999 nanoseconds.
  __int128 s = static_cast<__int128>(unixSec) + floorDiv(nsec, second);
  int64_t n = nsec - floorDiv(nsec, second) * second;
  t.sec_ = saturate(s);
  t.nsec_ = static_cast<int32_t>(n);
  t.off_ = offsetSec;
  return t;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec,
                     int32_t offsetSec) {
  const int64_t days = daysFromCivil(year, month, day);
  // These are wall-clock seconds at the given offset; subtracting the offset gives UTC, so 01:00
  // at +01:00 becomes midnight UTC.
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offsetSec, nsec, offsetSec);
}

namespace {
// Far beyond any four-digit year, and small enough that no step below overflows.
constexpr int64_t saneSeconds = int64_t{1} << 45;
}  // namespace

bool Time::Formattable() const {
  if (sec_ > saneSeconds || sec_ < -saneSeconds) return false;
  if (off_ % 60 != 0 || off_ >= 24 * 3600 || off_ <= -24 * 3600) return false;  // "+hh:mm" cannot carry it
  // The year is checked in local time, because that is the time Format prints.
  const int64_t local = sec_ + off_;
  const Civil c = civilFromDays(floorDiv(local, 86400));
  return c.year >= 0 && c.year <= 9999;
}

std::string Time::Format() const {
  // Times beyond saneSeconds print as "+inf" or "-inf" instead of a date.
  if (sec_ > saneSeconds || sec_ < -saneSeconds) return sec_ > 0 ? "+inf" : "-inf";
  const int64_t local = sec_ + off_;
  const int64_t days = floorDiv(local, 86400);
  // Flooring keeps rem in [0, 86400) for times before 1970 as well.
  const int64_t rem = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (off_ == 0) {
    out += 'Z';
  } else {
    const int32_t a = off_ < 0 ? -off_ : off_;
    // Only hours and minutes are printed, so an offset of -19800 gives "-05:30"; Formattable
    // rejects offsets that carry extra seconds.
    out += fmt::format("{}{:02d}:{:02d}", off_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

errs::Result<Time> Time::Parse(std::string_view text) { return parseImpl(text, true); }
errs::Result<Time> Time::ParseLenient(std::string_view text) { return parseImpl(text, false); }

// Strict mode wants two-digit fields, an upper-case "T" and "Z", and a "±hh:mm" offset. Lenient
// mode also accepts one-digit fields, lower case, blanks as the separator and before the zone, a
// date with no time, and a missing zone, which means UTC.
errs::Result<Time> Time::parseImpl(std::string_view text, bool strict) {
  const auto bad = [&](std::string_view why) {
    return errs::Fail(errs::Errorf("parsing time {}: {}", errs::Quote(text), why));
  };
  Cursor c{text};
  int64_t year, month, day, hour = 0, minute = 0, second = 0, nsec = 0;
  // The year takes exactly four digits in both modes.
  if (!c.digits(4, 4, year) || !c.eat('-')) return bad("bad date");
  if (!c.digits(strict ? 2 : 1, 2, month) || !c.eat('-')) return bad("bad date");
  if (!c.digits(strict ? 2 : 1, 2, day)) return bad("bad date");
  if (month < 1 || month > 12) return bad("month out of range");
  // The leap check uses the parsed year: 2023-02-29 fails and 2024-02-29 passes.
  if (day < 1 || day > daysInMonth(year, static_cast<int>(month))) return bad("day out of range");
  int32_t offset = 0;
  if (c.done()) {
    if (strict) return bad("missing time");
    // A lenient date alone means midnight UTC.
    return FromCivil(year, static_cast<int>(month), static_cast<int>(day));
  }
  if (c.eat('T') || (!strict && c.eat('t'))) {
  } else if (!strict && (c.peek() == ' ' || c.peek() == '\t')) {
    c.blanks();
  } else {
    return bad("bad date/time separator");
  }
  // Minutes and seconds always take two digits.
  if (!c.digits(strict ? 2 : 1, 2, hour) || !c.eat(':') || !c.digits(2, 2, minute) || !c.eat(':') ||
      !c.digits(2, 2, second))
    return bad("bad time of day");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A second of 60 is rejected.
  if (second > 59) return bad("second out of range");
  if (c.eat('.')) {
    int64_t frac = 0;
    size_t count = 0;
    if (!c.digits(1, 9, frac, &count)) return bad("bad fraction");
    while (c.digit()) ++c.i;  // digits past the nanosecond are dropped
    // The fraction is scaled to nanoseconds: ".5" reads count 1 and becomes 500000000.
    for (size_t k = count; k < 9; ++k) frac *= 10;
    nsec = frac;
  }
  if (!strict) c.blanks();
  if (c.eat('Z') || (!strict && c.eat('z'))) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    const bool neg = c.peek() == '-';
    ++c.i;
    int64_t oh = 0, om = 0;
    if (strict) {
      if (!c.digits(2, 2, oh) || !c.eat(':') || !c.digits(2, 2, om)) return bad("bad zone offset");
    } else {
      // Lenient offsets may be "+5", "+05", "+0530" or "+05:30".
      if (!c.digits(1, 2, oh)) return bad("bad zone offset");
      if (c.eat(':')) {
        if (!c.digits(2, 2, om)) return bad("bad zone offset");
      } else if (c.digit() && !c.digits(2, 2, om)) {
        return bad("bad zone offset");
      }
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else if (strict || !c.done()) {
    return bad("missing zone offset");
  }
  if (!c.done()) return bad("extra text after time");
  return FromCivil(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                   static_cast<int>(minute), static_cast<int>(second), nsec, offset);
}

Time Time::Add(int64_t ns) const noexcept {
  // ns % second and ns / second both round toward zero, so total lies within (-second, 2 * second)
  // and one correction below normalizes it.
  const __int128 total = static_cast<__int128>(nsec_) + ns % second;
  __int128 s = static_cast<__int128>(sec_) + ns / second;
  int64_t n = static_cast<int64_t>(total);
  if (n < 0) {
    n += second;
    --s;
  } else if (n >= second) {
    n -= second;
    ++s;
  }
  Time t = *this;
  // On overflow the result is clamped to the latest time that can be held, with the largest
  // nanosecond part.
  if (s > std::numeric_limits<int64_t>::max()) {
    t.sec_ = std::numeric_limits<int64_t>::max();
    t.nsec_ = static_cast<int32_t>(second - 1);
  } else if (s < std::numeric_limits<int64_t>::min()) {
    t.sec_ = std::numeric_limits<int64_t>::min();
    t.nsec_ = 0;
  } else {
    t.sec_ = static_cast<int64_t>(s);
    t.nsec_ = static_cast<int32_t>(n);
  }
  return t;
}

int64_t Time::Sub(const Time& other) const noexcept {
  // The difference is in nanoseconds and saturates at the int64_t limits, about 292 years either
  // way.
  const __int128 d = (static_cast<__int128>(sec_) - other.sec_) * second + (nsec_ - other.nsec_);
  return saturate(d);
}

}  // namespace model
