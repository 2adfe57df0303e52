#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tessary/app/AwayModeDuration.hpp"

namespace tessary {
namespace {

// Sets TZ for the test and restores it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Seconds since 1970 of a UTC calendar time.
double utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<double>(::timegm(&tm));
}

TEST(AwayModeDuration, RawValuesAndOrder) {
  const std::vector<std::pair<AwayModeDuration, std::string>> expected = {
      {AwayModeDuration::eightHours, "eightHours"},
      {AwayModeDuration::twelveHours, "twelveHours"},
      {AwayModeDuration::nextMorning, "nextMorning"},
      {AwayModeDuration::untilTurnedOff, "untilTurnedOff"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(allAwayModeDurations[i], expected[i].first);
    EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
    EXPECT_EQ(enumFromRawValue<AwayModeDuration>(expected[i].second), expected[i].first);
  }
  EXPECT_FALSE(enumFromRawValue<AwayModeDuration>("EightHours"));
  EXPECT_EQ(kDefaultAwayModeDuration, AwayModeDuration::twelveHours);
}

TEST(AwayModeDuration, EndDates) {
  struct Case {
    const char* name;
    const char* zone;
    AwayModeDuration duration;
    double from;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"8 h at 10:00", "Europe/Berlin", AwayModeDuration::eightHours, utc(2024, 6, 3, 8, 0), utc(2024, 6, 3, 16, 0)},
      {"12 h", "Europe/Berlin", AwayModeDuration::twelveHours, utc(2024, 6, 3, 8, 0), utc(2024, 6, 3, 20, 0)},
      {"until turned off", "Europe/Berlin", AwayModeDuration::untilTurnedOff, utc(2024, 6, 3, 8, 0), std::nullopt},
      // 23:30 CEST -> 06:00 CEST next day.
      {"next morning at 23:30", "Europe/Berlin", AwayModeDuration::nextMorning, utc(2024, 6, 3, 21, 30),
       utc(2024, 6, 4, 4, 0)},
      // 00:30 -> 06:00 of the following day, not the same morning.
      {"next morning at 00:30", "Europe/Berlin", AwayModeDuration::nextMorning, utc(2024, 6, 3, 22, 30),
       utc(2024, 6, 5, 4, 0)},
      // Clocks go forward 02:00 -> 03:00 on 31 March 2024: 23:30 CET -> 06:00 CEST, 5.5 h later.
      {"spring forward night", "Europe/Berlin", AwayModeDuration::nextMorning, utc(2024, 3, 30, 22, 30),
       utc(2024, 3, 31, 4, 0)},
      // Clocks go back 03:00 -> 02:00 on 27 October 2024: 23:30 CEST -> 06:00 CET, 7.5 h later.
      {"fall back night", "Europe/Berlin", AwayModeDuration::nextMorning, utc(2024, 10, 26, 21, 30),
       utc(2024, 10, 27, 5, 0)},
      // Turned on after the change, in the repeated hour 02:30 CET: next morning is the 28th.
      {"inside the repeated hour", "Europe/Berlin", AwayModeDuration::nextMorning, utc(2024, 10, 27, 1, 30),
       utc(2024, 10, 28, 5, 0)},
      // 8 hours are elapsed time, not wall-clock hours.
      {"8 h across spring forward", "Europe/Berlin", AwayModeDuration::eightHours, utc(2024, 3, 30, 22, 30),
       utc(2024, 3, 31, 6, 30)},
      // São Paulo skipped midnight on 4 November 2018 (00:00 -> 01:00, -03 -> -02).
      {"day without midnight", "America/Sao_Paulo", AwayModeDuration::nextMorning, utc(2018, 11, 4, 2, 0),
       utc(2018, 11, 4, 8, 0)},
      {"month and year roll over", "Asia/Tokyo", AwayModeDuration::nextMorning, utc(2024, 12, 31, 12, 0),
       utc(2024, 12, 31, 21, 0)},
      {"UTC", "UTC", AwayModeDuration::nextMorning, utc(2024, 2, 28, 7, 0), utc(2024, 2, 29, 6, 0)},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.zone);
    auto end = awayModeEndDate(c.duration, Date{c.from});
    ASSERT_EQ(end.has_value(), c.expected.has_value()) << c.name;
    if (end) {
      EXPECT_EQ(end->secondsSince1970, *c.expected)
          << c.name << ": off by " << end->secondsSince1970 - *c.expected << " s";
    }
  }
}

}  // namespace
}  // namespace tessary
