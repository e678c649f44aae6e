#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/curl_handle.h"
#include "support/time_zone.h"
#include "support/wine.h"

namespace halvane {
namespace {

using test_support::ScopedTimeZone;

TEST(FormatDecimal, WritesShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {60.0, "60.0"},
      {5.0, "5.0"},
      {1734273123.4567, "1734273123.4567"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.2345678901234567e+16, "1.2345678901234568e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456789.123, "123456789.123"},
      {100.0, "100.0"},
      {-0.001, "-0.001"},
      {1e22, "1e+22"},
      {1e-300, "1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_decimal(c.value), c.text) << "value " << c.text;
  }
}

TEST(FormatDecimal, TextReadsBackToTheSameValue) {
  // A spread of magnitudes and awkward fractions.
  double value = 1.0 / 7.0;
  for (int i = 0; i < 400; ++i) {
    double x = value * std::pow(10.0, (i % 50) - 25) * ((i % 3 == 0) ? -1 : 1);
    EXPECT_EQ(std::strtod(format_decimal(x).c_str(), nullptr), x) << format_decimal(x);
    value = value * 1.37 + 0.011;
    if (value > 10) value /= 9.0;
  }
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double value;
    long long rounded;
  };
  const Case cases[] = {
      {2.5, 2},
      {3.5, 4},
      {0.5, 0},
      {1.5, 2},
      {0.4, 0},
      {0.6, 1},
      {-0.5, 0},
      {-1.5, -2},
      {-2.5, -2},
      {-2.6, -3},
      {7.0, 7},
      {0.49999999999999994, 0},
      {1e15, 1000000000000000},
      {4503599627370497.0, 4503599627370497},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_even(c.value), c.rounded) << "value " << format_decimal(c.value);
  }
}

TEST(RoundHalfEven, RejectsValuesWithoutAWholeNumber) {
  EXPECT_THROW(round_half_even(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
  EXPECT_THROW(round_half_even(std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_THROW(round_half_even(1e19), std::domain_error);
}

// 2024-12-15 14:32:03.456700 UTC
constexpr double kSample = 1734273123.4567;

TEST(TimeFormats, UtcZone) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(display_time(kSample), "14:32:03 on 12/15/24");
  EXPECT_EQ(file_time(kSample), "2024_12_15_14_32_03");
  EXPECT_EQ(service_time(kSample), "2024-12-15T14:32:03Z");
  EXPECT_EQ(log_stamp(kSample), "2024-12-15_14_32_03_456700");
  EXPECT_EQ(iso_local_time(kSample), "2024-12-15 14:32:03.456700");
  EXPECT_EQ(iso_local_time(1734273123.0), "2024-12-15 14:32:03");
  EXPECT_EQ(log_stamp(1734273123.0), "2024-12-15_14_32_03_000000");
}

TEST(TimeFormats, LocalFormatsFollowTheZoneAndServiceTimeStaysUtc) {
  ScopedTimeZone zone("America/Chicago");  // UTC-6 in December
  EXPECT_EQ(display_time(kSample), "08:32:03 on 12/15/24");
  EXPECT_EQ(file_time(kSample), "2024_12_15_08_32_03");
  EXPECT_EQ(service_time(kSample), "2024-12-15T14:32:03Z");
  EXPECT_EQ(log_stamp(kSample), "2024-12-15_08_32_03_456700");
  EXPECT_EQ(iso_local_time(kSample), "2024-12-15 08:32:03.456700");
  // In the summer the same zone is UTC-5: 2024-07-01 12:00:00 UTC.
  if (!test_support::running_under_wine()) {
    EXPECT_EQ(file_time(1719835200.0), "2024_07_01_07_00_00");
  }
}

TEST(TimeFormats, MicrosecondsNeverRoundIntoTheWrongSecond) {
  ScopedTimeZone zone("UTC");
  // Just below a whole second: rounds up into the next second, never shows 1000000.
  EXPECT_EQ(log_stamp(1734273123.9999999), "2024-12-15_14_32_04_000000");
  EXPECT_EQ(iso_local_time(1734273123.9999999), "2024-12-15 14:32:04");
  EXPECT_EQ(log_stamp(1734273123.000001), "2024-12-15_14_32_03_000001");
  EXPECT_EQ(log_stamp(1734273123.999999), "2024-12-15_14_32_03_999999");
  // Before the epoch the fraction still counts forward from the whole second below.
  EXPECT_EQ(iso_local_time(-0.25), "1969-12-31 23:59:59.750000");
}

TEST(LogStamp, ReadsBackInTheLocalZone) {
  for (const char* name : {"UTC", "America/Chicago", "Asia/Kolkata"}) {
    ScopedTimeZone zone(name);
    for (double t : {kSample, 1719835200.5, 1700000000.000001}) {
      std::string stamp = log_stamp(t);
      EXPECT_NEAR(parse_log_stamp(stamp), t, 1e-6) << name << " " << stamp;
      EXPECT_EQ(log_stamp(parse_log_stamp(stamp)), stamp) << name;
    }
  }
}

TEST(LogStamp, RejectsTextThatIsNotADateTime) {
  ScopedTimeZone zone("UTC");
  for (const char* bad :
       {"", "2024-12-15_14_32_03", "2024-12-15_14_32_03_45670", "2024-12-15 14:32:03.456700",
        "2024-13-15_14_32_03_456700", "2024-02-30_14_32_03_456700", "2024-12-15_24_32_03_456700",
        "2024-12-15_14_60_03_456700", "2024-12-15_14_32_60_456700", "2024-12-15_14_32_03_45670x",
        "abcd-12-15_14_32_03_456700", "2024-12-15_14_32_03_4567000"}) {
    EXPECT_THROW(parse_log_stamp(bad), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(parse_log_stamp("2024-02-29_00_00_00_000000"));
}

TEST(NowSeconds, IsTheWallClock) {
  double before = static_cast<double>(std::time(nullptr));
  double now = now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5);
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

TEST(UrlForLog, ShowsSchemeHostAndPortOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://tones.example.org/station/tones.cfg", "https://tones.example.org/…"},
      {"http://user:s3cret@10.0.0.5:8080/t.cfg?token=abc", "http://10.0.0.5:8080/…"},
      {"https://example.org/hook/SECRETPATH#frag", "https://example.org/…"},
      {"not a url", "(a URL that does not parse)"},
      {"", "(a URL that does not parse)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}

}  // namespace
}  // namespace halvane
