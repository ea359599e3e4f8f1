/*
 * Checks model::Time against the text forms the vault uses. It covers the zero value, trimmed
 * formatting that keeps the offset, strict parsing that round-trips and refuses malformed text,
 * the lenient YAML forms, truncation of long fractions, saturating arithmetic with the Formattable
 * limits, and an ordering that ignores offsets while == does not.
 */
#include "model/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "model/model.h"

namespace model {
namespace {

// The zero value is year 1, not the Unix epoch, so FromUnix(0) counts as set; Now() is taken in
// UTC, hence offset 0.
TEST(Time, ZeroValue) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
  EXPECT_EQ(Time::Now().OffsetSeconds(), 0);
}

// 250'000'000 ns trims to ".25", 1 ns keeps all nine digits, an offset of -19800 s prints as
// -05:30, and FromUnix(-1) lands one second before the epoch.
TEST(Time, FormatTrimsFractionAndKeepsOffset) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 250'000'000), "2025-03-04T05:06:07.25Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 1), "2025-03-04T05:06:07.000000001Z"},
      {Time::FromCivil(2025, 3, 4, 5, 6, 7, 0, 2 * 3600), "2025-03-04T05:06:07+02:00"},
      {Time::FromCivil(1999, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), "1999-12-31T23:59:59-05:30"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromCivil(2024, 2, 29), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(), c.want);
}

TEST(Time, ParseRoundTripsAndKeepsOffset) {
  // Each text is already in Format()'s shape, so parsing and formatting must give it back byte for
  // byte; year 9999 at -23:59 is the widest that still formats.
  for (const char* s : {"2025-03-04T05:06:07.25Z", "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.123456789+09:30",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59", "2024-02-29T12:00:00Z"}) {
    auto t = Time::Parse(s);
    ASSERT_TRUE(t) << s << ": " << t.error().Text();
    EXPECT_EQ(t->Format(), s);
  }
  // 02:00 at +02:00 and 00:00 Z are one instant, so Equal holds; == fails because it also compares
  // the offset, and UTC() sets the offset to 0 so the two become ==.
  auto a = Time::Parse("2025-01-01T02:00:00+02:00");
  auto b = Time::Parse("2025-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_NE(*a, *b);  // same instant, different offset
  EXPECT_EQ(a->UTC(), *b);
  EXPECT_EQ(a->OffsetSeconds(), 7200);
}

TEST(Time, ParseRefusesMalformed) {
  // Each text breaks the strict grammar once: bare date, one-digit month, no zone, month 13, 29
  // February of a non-leap year, hour 24, minute 60, second 60, empty fraction, long fraction
  // without zone, offset without colon, trailing text, blank or lower-case separators, offset of
  // 24 hours.
  for (const char* s : {"", "2025-03-04", "2025-3-4T05:06:07Z", "2025-03-04T05:06:07", "2025-13-01T00:00:00Z",
                        "2025-02-29T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T05:60:00Z",
                        "2025-03-04T05:06:60Z", "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07.1234567891",
                        "2025-03-04T05:06:07+0200", "2025-03-04T05:06:07Zx", "2025-03-04 05:06:07Z",
                        "2025-03-04t05:06:07z", "2025-03-04T05:06:07+24:00"}) {
    auto t = Time::Parse(s);
    EXPECT_FALSE(t) << s;
    if (!t) {
      EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

// A fraction may have any number of digits; those past the nanosecond are
// dropped, not rounded.
TEST(Time, LongFractionsAreTruncatedToNanoseconds) {
  // In the second text only the tenth fractional digit is non-zero, so the fraction becomes zero
  // and Format prints none, keeping +01:00.
  for (auto parse : {&Time::Parse, &Time::ParseLenient}) {
    auto t = parse("2025-03-04T05:06:07.1234567899876Z");
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Format(), "2025-03-04T05:06:07.123456789Z");
    auto u = parse("2025-03-04T05:06:07.0000000001+01:00");
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Format(), "2025-03-04T05:06:07+01:00");
  }
  // Vault times go through ParseLenient, so a ten-digit fraction in a document is cut the same
  // way.
  auto v = FromYAML("updated_at: 2025-03-04T05:06:07.1234567891Z\n");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->UpdatedAt.Format(), "2025-03-04T05:06:07.123456789Z");
}

TEST(Time, ParseLenientAcceptsYamlForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2002-12-14", "2002-12-14T00:00:00Z"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43.1-05:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14T21:59:43.1-05:00"},
      {"2001-12-15 2:59:43.10", "2001-12-15T02:59:43.1Z"},
      {"2001-12-14T21:59:43.10z", "2001-12-14T21:59:43.1Z"},
      {"2001-1-2T03:04:05+0130", "2001-01-02T03:04:05+01:30"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseLenient(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->Format(), c.want) << c.in;
  }
  EXPECT_FALSE(Time::ParseLenient("2001-12-14 nonsense"));
  EXPECT_FALSE(Time::ParseLenient("yesterday"));
}

TEST(Time, ArithmeticSaturates) {
  const Time t = Time::FromCivil(2025, 1, 1);
  // 31 + 28 + 31 = 90 days from 2025-01-01 reaches April 1; 90 * 86400 s is 7'776'000'000'000'000
  // ns.
  EXPECT_EQ(t.Add(90 * Time::day).Format(), "2025-04-01T00:00:00Z");
  EXPECT_EQ(t.Add(-1).Format(), "2024-12-31T23:59:59.999999999Z");
  EXPECT_EQ(t.Add(90 * Time::day).Sub(t), 7'776'000'000'000'000);
  // Year 1 to year 2025 does not fit in int64 nanoseconds: saturates.
  EXPECT_EQ(t.Sub(Time{}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time{}.Sub(t), std::numeric_limits<int64_t>::min());
  // Seconds start 5 below INT64_MAX, so adding INT64_MAX ns pins the seconds at INT64_MAX; that
  // year is far past four digits, so it is not Formattable.
  const Time far = Time::FromUnix(std::numeric_limits<int64_t>::max() - 5);
  EXPECT_EQ(far.Add(std::numeric_limits<int64_t>::max()).UnixSeconds(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(far.Formattable());
  EXPECT_TRUE(Time{}.Formattable());
  // 30 s is not whole minutes and 86400 s is a full day, both refused; -86340 s is -23:59, the
  // widest offset allowed.
  EXPECT_FALSE(Time::FromUnix(0, 0, 30).Formattable());
  EXPECT_FALSE(Time::FromUnix(0, 0, 24 * 3600).Formattable());
  EXPECT_TRUE(Time::FromUnix(0, 0, -(23 * 3600 + 59 * 60)).Formattable());
  const Time low = Time::FromUnix(std::numeric_limits<int64_t>::min() + 5);
  EXPECT_EQ(low.Add(std::numeric_limits<int64_t>::min()).UnixSeconds(), std::numeric_limits<int64_t>::min());
}

TEST(Time, Ordering) {
  const Time a = Time::FromCivil(2025, 1, 1, 0, 0, 0, 1);
  const Time b = Time::FromCivil(2025, 1, 1, 0, 0, 0, 2);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // <=> looks only at seconds and nanoseconds, so a time is both <= and >= its copy shown an hour
  // east.
  EXPECT_TRUE(a <= a.InOffset(3600));
  EXPECT_TRUE(a >= a.InOffset(3600));
}

}  // namespace
}  // namespace model
