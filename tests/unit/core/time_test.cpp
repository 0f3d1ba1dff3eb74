/*
 * Checks the time type and its text and JSON forms against fixed instants given as Unix seconds.
 * Formatting in local time depends on the TZ variable, which is shared by the whole process, so
 * tests that need a certain zone hold a TzGuard for just that scope. Parsing and formatting are
 * also run against each other, since each must accept or reproduce what the other yields, up to
 * both ends of the four-digit years.
 */
#include "core/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace vorl::core {
namespace {

using namespace std::chrono_literals;

// Runs a test body with TZ set to `tz`, restoring the previous value.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value now, since not every conversion function
    // rereads the variable by itself.
    tzset();
  }
  ~TzGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ set to an
  // empty string: the first is unset again, the second is set back.
  std::optional<std::string> old_;
};

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  {
    TzGuard tz("EST5EDT");
    // The zero time is written in UTC even when local time is asked for; five hours behind UTC it
    // would otherwise show a date in year 0000.
    EXPECT_EQ(FormatRFC3339(zero, false), "0001-01-01T00:00:00Z");
  }
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
  EXPECT_LT(zero, Time::FromUnix(0));
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // A 64-bit count of nanoseconds reaches only about 292 years either side of 1970, so year 1 does
  // not fit and becomes the earliest time point.
  EXPECT_EQ(zero.ToSystem(), std::chrono::system_clock::time_point::min());
}

TEST(Time, FormatUtcAndLocal) {
  Time t = Time::FromUnix(1714568645, 120000000);  // 2024-05-01T13:04:05.12Z
  EXPECT_EQ(FormatRFC3339(t, true), "2024-05-01T13:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2024-05-01T13:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(0, 1), true), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(-1), true), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(951782400), true), "2000-02-29T00:00:00Z");
  {
    // POSIX zone strings count the offset westwards, so CET-1 is one hour ahead of UTC. Summer
    // time runs from the last Sunday of March to the last Sunday of October, which gives +02:00 in
    // May and +01:00 in January.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T15:04:05+02:00");
    EXPECT_EQ(FormatRFC3339(Time::FromUnix(1704067200)), "2024-01-01T01:00:00+01:00");
  }
  {
    TzGuard tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T09:34:05-03:30");
  }
  {
    TzGuard tz("UTC0");
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T13:04:05Z");
  }
}

TEST(Time, ParseAccepts) {
  struct Case {
    std::string in;
    int64_t secs;
    int32_t nanos;
  };
  // Fraction digits after the ninth are dropped, not rounded. Offsets are taken off to reach UTC:
  // 09:34:05.5-03:30 is 13:04:05.5Z.
  const Case cases[] = {
      {"2024-05-01T13:04:05Z", 1714568645, 0},
      {"2024-05-01T13:04:05.12Z", 1714568645, 120000000},
      {"2024-05-01T13:04:05.123456789Z", 1714568645, 123456789},
      {"2024-05-01T13:04:05.1234567891Z", 1714568645, 123456789},
      {"2024-05-01T15:04:05+02:00", 1714568645, 0},
      {"2024-05-01T09:34:05.5-03:30", 1714568645, 500000000},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->UnixSeconds(), c.secs) << c.in;
    EXPECT_EQ(r->Nanosecond(), c.nanos) << c.in;
  }
}

TEST(Time, ParseRejects) {
  // Each text breaks one rule, among them a leap day in a common year, second 60, a dot without
  // digits, an offset without its colon and text after the end. Lower-case t and z are refused
  // too.
  for (std::string in :
       {"", "2024-05-01", "2024-05-01T13:04:05", "2024-05-01 13:04:05Z", "2024-05-01t13:04:05Z",
        "2024-05-01T13:04:05z", "2024-05-01T13:04:05.Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T13:60:00Z", "2024-05-01T13:04:60Z", "2024-05-01T13:04:05+0200",
        "2024-05-01T13:04:05+02:00x", "2024-05-01T13:04:05+25:00", "2024-5-01T13:04:05Z",
        "abcd-05-01T13:04:05Z"}) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r) << in;
    if (!r) {
      EXPECT_EQ(r.error().message(), "parsing time \"" + in + "\" as RFC 3339");
    }
  }
}

// An offset can carry a date at the ends of the four-digit years into year
// -1 or 10000, which no RFC 3339 text in UTC can hold.
TEST(Time, ParseRefusesInstantsOutsideTheFourDigitYears) {
  // For example, 0000-01-01T23:58:59.9+23:59 falls a tenth of a second before year 0000, so the
  // fraction counts as well as the whole seconds.
  for (std::string in :
       {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+00:01", "0000-01-01T23:58:59.9+23:59",
        "9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.5-00:01"}) {
    auto r = ParseRFC3339(in);
    // The streamed text is evaluated only if the expectation fails, that is, when r does hold a
    // value to dereference.
    EXPECT_FALSE(r) << in << " parsed as " << FormatRFC3339Nano(*r, true);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "parsing time \"" + in + "\" as RFC 3339: outside years 0000 to 9999 in UTC");
    }
  }
}

// Whatever parses formats back, in UTC and in local time, to text that parses
// to the same instant; JSON carries it both ways.
TEST(Time, ParsedTimesRoundTrip) {
  // One zone almost 14 hours ahead of UTC and one as far behind push local dates over both ends of
  // the allowed years.
  for (const char* zone : {"<+1359>-13:59", "<-1359>13:59"}) {
    TzGuard tz(zone);
    for (std::string in :
         {"0000-01-01T00:00:00Z", "0000-01-01T23:59:00+23:59", "0000-01-01T00:00:00-00:01",
          "9999-12-31T23:59:59.999999999Z", "9999-12-31T00:00:00-23:59", "9999-12-31T23:59:59+00:01",
          "0001-01-01T00:00:00Z", "2024-05-01T13:04:05.000000001+02:00"}) {
      auto t = ParseRFC3339(in);
      ASSERT_TRUE(t) << in << ": " << t.error().message();
      for (bool utc : {true, false})
        for (auto& text : {FormatRFC3339Nano(*t, utc), FormatRFC3339(*t, utc)}) {
          auto back = ParseRFC3339(text);
          ASSERT_TRUE(back) << zone << ": " << in << " -> " << text << ": " << back.error().message();
          // Only whole seconds are compared, because FormatRFC3339 drops the fraction; the JSON
          // check below compares the full value.
          EXPECT_EQ(back->UnixSeconds(), t->UnixSeconds()) << zone << ": " << in << " -> " << text;
        }
      EXPECT_EQ(nlohmann::json(*t).get<Time>(), *t) << in;
    }
  }
}

// Times made from numbers can lie beyond the years text can hold; they are
// written as the nearest end, never as text the parser refuses.
TEST(Time, FormatKeepsToTheFourDigitYears) {
  const Time beforeFirst = Time::FromUnix(-62167219201);  // one second before 0000-01-01T00:00:00Z
  const Time afterLast = Time::FromUnix(253402300800);    // 10000-01-01T00:00:00Z
  EXPECT_EQ(FormatRFC3339Nano(beforeFirst, true), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(INT64_MIN / 2), true), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(afterLast, true), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(INT64_MAX / 2), true), "9999-12-31T23:59:59Z");
  EXPECT_NO_THROW(nlohmann::json(afterLast).get<Time>());
  TzGuard tz("<-01>1");
  // This is the very first instant of year 0000 in UTC. An hour behind, the local date would be in
  // year -1, so the UTC text is written instead; one hour later the local date fits and the offset
  // is used.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(-62167219200)), "0000-01-01T00:00:00Z") << "local date in year -1";
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(-62167219200 + 3600)), "0000-01-01T00:00:00-01:00");
}

TEST(Time, RoundTripAndArithmetic) {
  Time t = Time::FromUnix(1714568645, 987654321);
  auto back = ParseRFC3339(FormatRFC3339Nano(t, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
  EXPECT_EQ(t.Add(13ns).Nanosecond(), 987654334);
  // 987654321 ns plus 20 ms passes one second, so the carry must reach the seconds.
  EXPECT_EQ(t.Add(20ms).UnixSeconds(), 1714568646);
  EXPECT_EQ(t.Add(-1s).Sub(t), -1s);
  // Negative nanoseconds borrow from the seconds, so equal instants have one representation and
  // compare equal.
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  EXPECT_EQ(Time::Now().Sub(Time()), std::chrono::nanoseconds(INT64_MAX));  // saturates like Go
  EXPECT_GE(Since(Time::Now().Add(-1h)), 1h);
}

TEST(Time, Json) {
  nlohmann::json j = Time::FromUnix(1714568645, 500000000);
  EXPECT_EQ(j, "2024-05-01T13:04:05.5Z");
  EXPECT_EQ(nlohmann::json(Time()), "0001-01-01T00:00:00Z");
  nlohmann::ordered_json oj = {{"createdAt", Time::FromUnix(0)}};
  EXPECT_EQ(oj.dump(), R"({"createdAt":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(nlohmann::json("2024-05-01T15:04:05+02:00").get<Time>(), Time::FromUnix(1714568645));
  EXPECT_TRUE(nlohmann::json(nullptr).get<Time>().IsZero());
  // Unparsable text raises the same exception type as a value that is not a string, so callers
  // have one type to catch; null is not an error and reads as the zero time.
  EXPECT_THROW(nlohmann::json("yesterday").get<Time>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json(5).get<Time>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vorl::core
