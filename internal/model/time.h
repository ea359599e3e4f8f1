// Points in time as the vault and the logs write them: RFC 3339 with up to nine
// fractional digits and the zone offset kept as read.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace model {

// One instant together with the zone offset it is shown in. The zero value is
// 0001-01-01T00:00:00Z, which stands for "not set". Arithmetic saturates
// instead of overflowing.
class Time {
 public:
  static constexpr int64_t second = 1'000'000'000;  // nanoseconds
  static constexpr int64_t minute = 60 * second;
  static constexpr int64_t hour = 60 * minute;
  static constexpr int64_t day = 24 * hour;

  Time() = default;

  // The current time of the platform's clock, in UTC.
  static Time Now();
  // The instant unixSec + nsec (nsec may be out of 0..999999999; it is
  // normalised), shown at offsetSec east of UTC.
  static Time FromUnix(int64_t unixSec, int64_t nsec = 0, int32_t offsetSec = 0);
  // The time of year/month/day hour:minute:second.nsec at the given offset
  // (the wall clock as read at that offset). Fields are not range-checked.
  static Time FromCivil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int64_t nsec = 0, int32_t offsetSec = 0);

  // Strict RFC 3339: "2006-01-02T15:04:05.999999999Z" or with "+07:00".
  static errs::Result<Time> Parse(std::string_view text);
  // RFC 3339 and the other YAML timestamp forms: lower-case "t" and "z",
  // blanks between date and time, no zone (UTC), a bare date (midnight UTC),
  // one-digit month, day and hour, and offsets written "+7", "+07" or "+0700".
  static errs::Result<Time> ParseLenient(std::string_view text);

  // RFC 3339 with the fraction's trailing zeros removed (no fraction when it
  // is zero); a UTC time ends in "Z", any other in its offset.
  std::string Format() const;
  // True when Format() gives text that Parse() reads back as this time:
  // the year fits in four digits and the offset is whole minutes under 24h.
  bool Formattable() const;

  bool IsZero() const noexcept { return sec_ == zeroUnix && nsec_ == 0; }

  int64_t UnixSeconds() const noexcept { return sec_; }
  int32_t Nanosecond() const noexcept { return nsec_; }
  int32_t OffsetSeconds() const noexcept { return off_; }

  // The same instant shown in UTC.
  Time UTC() const noexcept { return InOffset(0); }
  Time InOffset(int32_t offsetSec) const noexcept {
    Time t = *this;
    t.off_ = offsetSec;
    return t;
  }

  // This time moved by ns nanoseconds, saturating at the representable range.
  Time Add(int64_t ns) const noexcept;
  // this - other in nanoseconds, saturating at INT64_MIN/INT64_MAX.
  int64_t Sub(const Time& other) const noexcept;

  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const noexcept { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const noexcept { return (*this <=> o) < 0; }
  bool After(const Time& o) const noexcept { return (*this <=> o) > 0; }

  // Ordering compares instants; == also requires the same offset, so a time
  // read back from text equals the one written.
  friend std::weak_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) noexcept = default;

 private:
  static constexpr int64_t zeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  static errs::Result<Time> parseImpl(std::string_view text, bool strict);

  int64_t sec_ = zeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;        // 0..999999999
  int32_t off_ = 0;         // seconds east of UTC
};

}  // namespace model
