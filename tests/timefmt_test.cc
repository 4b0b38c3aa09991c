/*
 * Checks the date and RFC 3339 time helpers: strict date parsing, RFC 3339 parsing with offsets
 * folded into UTC, UTC formatting with an optional fraction, millisecond formatting in a given
 * offset, and round trips between the parser and the formatters.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvane::timefmt {
namespace {

using namespace std::chrono;

// Only a four-digit year, a two-digit month and a two-digit day, joined by hyphens and forming a
// real calendar day, are accepted. Whitespace, signs, other separators, full-width digits and the
// empty string are all rejected, while years 0000 through 9999 pass.
TEST(TimefmtTest, ParseDateIsStrict) {
  struct Case {
    const char* Text;
    bool OK;
  };
  const Case cases[] = {
      {"2024-02-29", true},
      {"2023-02-29", false},
      {"2024-02-30", false},
      {"2024-04-31", false},
      {"2024-12-31", true},
      {"2024-1-5", false},
      {"2024-01-05 ", false},
      {" 2024-01-05", false},
      {"2024/01/05", false},
      {"2024-00-10", false},
      {"2024-13-10", false},
      {"2024-01-00", false},
      {"0000-01-01", true},
      {"9999-12-31", true},
      {"+024-01-01", false},
      {"２０２４-01-01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDate(c.Text).has_value(), c.OK) << c.Text;
  }
  EXPECT_EQ(ParseDate("2024-03-01"), sys_days(year(2024) / March / 1));
  EXPECT_EQ(FormatDate(sys_days(year(2024) / March / 1)), "2024-03-01");
  // Years below 1000 are zero-padded to four digits, so year 33 prints as 0033.
  EXPECT_EQ(FormatDate(sys_days(year(33) / January / 9)), "0033-01-09");
}

TEST(TimefmtTest, ParseRFC3339) {
  // Each good case lands on this midnight once its offset is removed: 01:00+01:00 minus one hour
  // is 00:00 UTC, and 23:30-00:30 plus half an hour rolls into the next day.
  const sys_seconds jan31 = sys_days(year(2027) / January / 31);
  struct Case {
    const char* Text;
    Time Want;
  };
  const Case good[] = {
      {"2027-01-31T00:00:00Z", {jan31, 0}},
      {"2027-01-31T01:00:00+01:00", {jan31, 0}},
      {"2027-01-30T23:30:00-00:30", {jan31, 0}},
      {"2027-01-31T00:00:00.5Z", {jan31, 500'000'000}},
      {"2027-01-31T00:00:00.000000001Z", {jan31, 1}},
      {"0001-01-01T00:00:00Z", {sys_days(year(1) / January / 1), 0}},
      {"0000-01-01T00:30:00+00:30", {sys_days(year(0) / January / 1), 0}},
      {"9999-12-31T23:59:59.999999999Z",
       {sys_days(year(9999) / December / 31) + 86399s, 999'999'999}},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.Text);
    ASSERT_TRUE(t.has_value()) << c.Text;
    EXPECT_EQ(*t, c.Want) << c.Text;
  }
  // Rejected are a lowercase t or z, a missing zone, hour 24, minute or second 60, a day that does
  // not exist, an empty or ten-digit fraction, an offset without its colon or of 24 hours, and
  // trailing text.
  const char* bad[] = {
      "2027-01-31",
      "2027-01-31 00:00:00Z",
      "2027-01-31t00:00:00Z",
      "2027-01-31T00:00:00z",
      "2027-01-31T00:00:00",
      "2027-01-31T24:00:00Z",
      "2027-01-31T00:60:00Z",
      "2027-01-31T00:00:60Z",
      "2027-02-29T00:00:00Z",
      "2027-01-31T00:00:00.Z",
      "2027-01-31T00:00:00.1234567891Z",
      "2027-01-31T00:00:00+0100",
      "2027-01-31T00:00:00+24:00",
      "2027-01-31T00:00:00Z ",
      "0000-01-01T00:00:00+00:01",  // before year 0 once the offset is applied
      "9999-12-31T23:59:59-00:01",  // after year 9999
  };
  for (const char* text : bad) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // Every rejection, whatever its cause, carries the same message phrase.
    EXPECT_NE(t.error().Message().find("not an RFC 3339 time"), std::string::npos);
  }
}

TEST(TimefmtTest, FormatRFC3339InUTC) {
  struct Case {
    Time T;
    bool WithFraction;
    const char* Want;
  };
  // The default Time formats as the start of year 1, not the Unix epoch, and the 1969 case covers
  // seconds before 1970.
  const Case cases[] = {
      {{sys_days(year(2027) / January / 31)}, true, "2027-01-31T00:00:00Z"},
      {{sys_days(year(1969) / December / 31) + 86399s}, true, "1969-12-31T23:59:59Z"},
      {{}, true, "0001-01-01T00:00:00Z"},  // the zero time
      // The fraction without its trailing zeros, or not at all.
      {{sys_days(year(2027) / January / 31), 250'000'000}, true, "2027-01-31T00:00:00.25Z"},
      {{sys_days(year(2027) / January / 31), 1}, true, "2027-01-31T00:00:00.000000001Z"},
      {{sys_days(year(2027) / January / 31), 250'000'000}, false, "2027-01-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.T, c.WithFraction), c.Want);
  }
  EXPECT_TRUE(Time{}.IsZero());
  // IsZero needs the nanoseconds at zero as well: kZero with one nanosecond is not the zero time.
  EXPECT_FALSE((Time{Time::kZero, 1}).IsZero());
  // Parsing and formatting agree across the range, offsets folded into UTC.
  for (const char* text : {"0000-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "2024-02-29T12:34:56Z",
                           "9999-12-31T23:59:59.999999999Z", "2027-01-31T00:00:00.5Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
}

TEST(TimefmtTest, FormatRFC3339MillisShowsLocalWallTimeAndOffset) {
  // The time carries 123456 microseconds; the millisecond form truncates them to .123.
  const auto t = sys_days(year(2026) / December / 16) + 8h + 41min + 7s + 123456us;
  EXPECT_EQ(FormatRFC3339Millis(t, 0s), "2026-12-16T08:41:07.123Z");
  EXPECT_EQ(FormatRFC3339Millis(t, 1h), "2026-12-16T09:41:07.123+01:00");
  // The offset moves the wall time: 08:41 minus 9h30 gives 23:11 on the previous day.
  EXPECT_EQ(FormatRFC3339Millis(t, -(9h + 30min)), "2026-12-15T23:11:07.123-09:30");
  EXPECT_EQ(FormatRFC3339Millis(t, 5h + 45min), "2026-12-16T14:26:07.123+05:45");
  // What the formatter writes, the parser reads back to the same millisecond.
  auto back = ParseRFC3339(FormatRFC3339Millis(t, -(3h)));
  ASSERT_TRUE(back.has_value());
  // Parsing the -03:00 form gives back the same UTC second, and only the 123 milliseconds survive,
  // as 123'000'000 nanoseconds.
  EXPECT_EQ(back->Seconds, floor<seconds>(t));
  EXPECT_EQ(back->Nanos, 123'000'000);
  // Before 1970 the fraction still counts forward from the earlier second.
  EXPECT_EQ(FormatRFC3339Millis(sys_days(year(1969) / December / 31) + 86399s + 250ms, 0s),
            "1969-12-31T23:59:59.250Z");
}

}  // namespace
}  // namespace corvane::timefmt
