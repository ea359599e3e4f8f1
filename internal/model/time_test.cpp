#include "model/time.h"

#include <gtest/gtest.h>

#include <limits>

#include "model/model.h"

namespace model {
namespace {

TEST(Time, ZeroValue) {
  Time z;
  EXPECT_TRUE(z.is_zero());
  EXPECT_EQ(z.format(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::from_unix(0).is_zero());
  EXPECT_FALSE(Time::now().is_zero());
  EXPECT_EQ(Time::now().offset_seconds(), 0);
}

TEST(Time, FormatTrimsFractionAndKeepsOffset) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::from_civil(2025, 3, 4, 5, 6, 7, 250'000'000), "2025-03-04T05:06:07.25Z"},
      {Time::from_civil(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07Z"},
      {Time::from_civil(2025, 3, 4, 5, 6, 7, 1), "2025-03-04T05:06:07.000000001Z"},
      {Time::from_civil(2025, 3, 4, 5, 6, 7, 0, 2 * 3600), "2025-03-04T05:06:07+02:00"},
      {Time::from_civil(1999, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), "1999-12-31T23:59:59-05:30"},
      {Time::from_unix(-1), "1969-12-31T23:59:59Z"},
      {Time::from_civil(2024, 2, 29), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.format(), c.want);
}

TEST(Time, ParseRoundTripsAndKeepsOffset) {
  for (const char* s : {"2025-03-04T05:06:07.25Z", "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.123456789+09:30",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59", "2024-02-29T12:00:00Z"}) {
    auto t = Time::parse(s);
    ASSERT_TRUE(t) << s << ": " << t.error().text();
    EXPECT_EQ(t->format(), s);
  }
  auto a = Time::parse("2025-01-01T02:00:00+02:00");
  auto b = Time::parse("2025-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->equal(*b));
  EXPECT_NE(*a, *b);  // same instant, different offset
  EXPECT_EQ(a->utc(), *b);
  EXPECT_EQ(a->offset_seconds(), 7200);
}

TEST(Time, ParseRefusesMalformed) {
  for (const char* s : {"", "2025-03-04", "2025-3-4T05:06:07Z", "2025-03-04T05:06:07", "2025-13-01T00:00:00Z",
                        "2025-02-29T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T05:60:00Z",
                        "2025-03-04T05:06:60Z", "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07.1234567891",
                        "2025-03-04T05:06:07+0200", "2025-03-04T05:06:07Zx", "2025-03-04 05:06:07Z",
                        "2025-03-04t05:06:07z", "2025-03-04T05:06:07+24:00"}) {
    auto t = Time::parse(s);
    EXPECT_FALSE(t) << s;
    if (!t) {
      EXPECT_NE(t.error().text().find("parsing time"), std::string::npos);
    }
  }
}

// A fraction may have any number of digits; those past the nanosecond are
// dropped, not rounded.
TEST(Time, LongFractionsAreTruncatedToNanoseconds) {
  for (auto parse : {&Time::parse, &Time::parse_lenient}) {
    auto t = parse("2025-03-04T05:06:07.1234567899876Z");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->format(), "2025-03-04T05:06:07.123456789Z");
    auto u = parse("2025-03-04T05:06:07.0000000001+01:00");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->format(), "2025-03-04T05:06:07+01:00");
  }
  auto v = FromYAML("updated_at: 2025-03-04T05:06:07.1234567891Z\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->UpdatedAt.format(), "2025-03-04T05:06:07.123456789Z");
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
    auto t = Time::parse_lenient(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->format(), c.want) << c.in;
  }
  EXPECT_FALSE(Time::parse_lenient("2001-12-14 nonsense"));
  EXPECT_FALSE(Time::parse_lenient("yesterday"));
}

TEST(Time, ArithmeticSaturates) {
  const Time t = Time::from_civil(2025, 1, 1);
  EXPECT_EQ(t.add(90 * Time::kDay).format(), "2025-04-01T00:00:00Z");
  EXPECT_EQ(t.add(-1).format(), "2024-12-31T23:59:59.999999999Z");
  EXPECT_EQ(t.add(90 * Time::kDay).sub(t), 7'776'000'000'000'000);
  // Year 1 to year 2025 does not fit in int64 nanoseconds: saturates.
  EXPECT_EQ(t.sub(Time{}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time{}.sub(t), std::numeric_limits<int64_t>::min());
  const Time far = Time::from_unix(std::numeric_limits<int64_t>::max() - 5);
  EXPECT_EQ(far.add(std::numeric_limits<int64_t>::max()).unix_seconds(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(far.formattable());
  EXPECT_TRUE(Time{}.formattable());
  EXPECT_FALSE(Time::from_unix(0, 0, 30).formattable());
  EXPECT_FALSE(Time::from_unix(0, 0, 24 * 3600).formattable());
  EXPECT_TRUE(Time::from_unix(0, 0, -(23 * 3600 + 59 * 60)).formattable());
  const Time low = Time::from_unix(std::numeric_limits<int64_t>::min() + 5);
  EXPECT_EQ(low.add(std::numeric_limits<int64_t>::min()).unix_seconds(), std::numeric_limits<int64_t>::min());
}

TEST(Time, Ordering) {
  const Time a = Time::from_civil(2025, 1, 1, 0, 0, 0, 1);
  const Time b = Time::from_civil(2025, 1, 1, 0, 0, 0, 2);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a.before(b));
  EXPECT_TRUE(b.after(a));
  EXPECT_TRUE(a <= a.in_offset(3600));
  EXPECT_TRUE(a >= a.in_offset(3600));
}

}  // namespace
}  // namespace model
