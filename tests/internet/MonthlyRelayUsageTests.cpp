/*
 * Checks a meter that turns a stream of route samples into seconds of relay time for one UTC
 * month. Its state is a month key, a running total and the time and route of the last sample.
 * Recording adds the gap since the stored sample when both ends are relay and the gap is from 0 to
 * 10 s, then keeps the new sample as the next reference, so the order of calls decides the result.
 * The later tests cover the month key itself, the reset when the month changes, and the JSON form
 * that carries the state between runs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "TessaryCore/internet/MonthlyRelayUsage.hpp"

namespace tessary {
namespace {

using Route = WebRTCConnectionRoute;

// 2026-03-15 12:00:00 UTC.
constexpr double kMid = 1'773'576'000;

struct Sample {
  Route route;
  double offset;  // seconds after kMid
};

TEST(MonthlyRelayUsage, CountsOnlyShortGapsBetweenConsecutiveRelaySamples) {
  const struct {
    const char* name;
    std::vector<Sample> samples;
    double seconds;
    // Where the reference stands after the last sample. It can be negative, because a sample with
    // an earlier time also becomes the reference.
    double lastSampleOffset;
  } cases[] = {
      {"one relay sample on a new meter", {{Route::relay, 0}}, 0, 0},
      {"relay at t, t+5, t+10", {{Route::relay, 0}, {Route::relay, 5}, {Route::relay, 10}}, 10, 10},
      {"relay 10 s apart", {{Route::relay, 0}, {Route::relay, 10}}, 10, 10},
      {"relay 10.5 s apart", {{Route::relay, 0}, {Route::relay, 10.5}}, 0, 10.5},
      {"10.5 s apart, then 4 s: the late sample is the new reference",
       {{Route::relay, 0}, {Route::relay, 10.5}, {Route::relay, 14.5}}, 4, 14.5},
      {"relay, direct, relay 5 s apart", {{Route::relay, 0}, {Route::direct, 5}, {Route::relay, 10}}, 0, 10},
      {"direct then relay", {{Route::direct, 0}, {Route::relay, 5}}, 0, 5},
      {"unknown then relay", {{Route::unknown, 0}, {Route::relay, 5}}, 0, 5},
      {"relay then direct", {{Route::relay, 0}, {Route::direct, 5}}, 0, 5},
      {"two relay samples at the same time", {{Route::relay, 0}, {Route::relay, 0}}, 0, 0},
      {"a second sample earlier than the first replaces it", {{Route::relay, 0}, {Route::relay, -3}}, 0, -3},
      {"earlier, then later again counts from the earlier",
       {{Route::relay, 0}, {Route::relay, -3}, {Route::relay, 2}}, 5, 2},
      {"fractions add up", {{Route::relay, 0}, {Route::relay, 0.25}, {Route::relay, 1.75}}, 1.75, 1.75},
  };
  // One meter takes a row's samples in order. With relay at 0, -3 and 2, the step back adds
  // nothing but moves the reference to -3, and then 2 - (-3) = 5 s count.
  for (const auto& c : cases) {
    MonthlyRelayUsage usage(Date{kMid});
    for (const auto& s : c.samples) usage.record(s.route, Date{kMid + s.offset});
    EXPECT_DOUBLE_EQ(usage.seconds, c.seconds) << c.name;
    EXPECT_EQ(usage.lastSampleAt, Date{kMid + c.lastSampleOffset}) << c.name;
    EXPECT_EQ(usage.lastRoute, c.samples.back().route) << c.name;
    EXPECT_EQ(usage.monthBucket, "2026-03") << c.name;
  }
}

TEST(MonthlyRelayUsage, MonthKeysAreUTCWhateverTheTimeZone) {
  // Times before 1970 round down, so -1 s belongs to December 1969. The year is padded to four
  // digits and may grow to five, and a time that is not finite gives 0000-00 instead of an error.
  const struct {
    double seconds;
    const char* key;
  } cases[] = {
      {0, "1970-01"},
      {-1, "1969-12"},
      {kMid, "2026-03"},
      // 23:30 on 31 January at UTC-5 is 04:30 UTC on 1 February.
      {1'769'920'200 /* 2026-02-01T04:30:00Z */, "2026-02"},
      {1'769'903'999 /* 2026-01-31T23:59:59Z */, "2026-01"},
      {951'782'400 /* 2000-02-29T00:00:00Z */, "2000-02"},
      {-30'639'081'600 /* 0999-02-01T00:00:00Z */, "0999-02"},
      {-31'195'929'600 /* 0981-06-10 */, "0981-06"},
      {-62'135'596'800 /* 0001-01-01 */, "0001-01"},
      {253'402'300'799 /* 9999-12-31T23:59:59Z */, "9999-12"},
      {253'402'300'800, "10000-01"},
      {NAN, "0000-00"},
      {INFINITY, "0000-00"},
  };
  for (const auto& c : cases) EXPECT_EQ(MonthlyRelayUsage::monthBucketFor(Date{c.seconds}), c.key) << c.seconds;
  // A date in June of the year 987: the year has a leading zero, the month is 06.
  const std::string june987 = MonthlyRelayUsage::monthBucketFor(Date{-31'006'195'200});
  EXPECT_EQ(june987, "0987-06");
}

TEST(MonthlyRelayUsage, AMonthChangeResetsTheCountAndTheChain) {
  // 2026-03-31T23:59:58Z and 2026-04-01T00:00:03Z.
  const Date lastMoment{1'775'001'598};
  const Date nextMonth{1'775'001'603};
  MonthlyRelayUsage usage(Date{kMid});
  usage.record(Route::relay, Date{kMid});
  usage.record(Route::relay, Date{kMid + 8});
  ASSERT_DOUBLE_EQ(usage.seconds, 8);
  // This gap is far above 10 s, so the total stays 8. The sample still becomes the reference, 5 s
  // before the next one, which leaves the month change as the sole reason why those 5 s are
  // dropped.
  usage.record(Route::relay, lastMoment);
  usage.record(Route::relay, nextMonth);
  EXPECT_EQ(usage.monthBucket, "2026-04");
  EXPECT_DOUBLE_EQ(usage.seconds, 0) << "the 5 s across midnight count in neither month";
  EXPECT_EQ(usage.lastSampleAt, nextMonth);
  // The reset kept the first April sample as its reference, so counting resumes at once.
  usage.record(Route::relay, nextMonth.adding(2));
  EXPECT_DOUBLE_EQ(usage.seconds, 2);

  // A sample in an earlier month resets to that month too.
  usage.record(Route::relay, Date{kMid});
  // The 8 s counted for March before are not restored: the meter holds one month at a time.
  EXPECT_EQ(usage.monthBucket, "2026-03");
  EXPECT_DOUBLE_EQ(usage.seconds, 0);

  // rollOver changes only the month, and nothing within the same month.
  MonthlyRelayUsage same(Date{kMid});
  same.record(Route::relay, Date{kMid});
  same.record(Route::relay, Date{kMid + 3});
  const MonthlyRelayUsage before = same;
  same.rollOver(Date{kMid + 86'400});
  EXPECT_EQ(same, before);
  // Here the reference goes too. After a reset inside record, by contrast, the sample being
  // recorded fills it again.
  same.rollOver(nextMonth);
  EXPECT_EQ(same.monthBucket, "2026-04");
  EXPECT_DOUBLE_EQ(same.seconds, 0);
  EXPECT_FALSE(same.lastSampleAt);
  EXPECT_FALSE(same.lastRoute);
}

TEST(MonthlyRelayUsage, JSONWithAndWithoutTheOptionalKeys) {
  MonthlyRelayUsage fresh(Date{kMid});
  EXPECT_FALSE(fresh.lastSampleAt);
  EXPECT_FALSE(fresh.lastRoute);
  // Absent optionals are left out of the JSON, not written as null.
  EXPECT_EQ(ProtocolCoding::encodeString(fresh), R"({"monthBucket":"2026-03","seconds":0})");

  MonthlyRelayUsage used(Date{kMid});
  used.record(Route::relay, Date{kMid});
  used.record(Route::relay, Date{kMid + 2.5});
  // Times are written in milliseconds: (kMid + 2.5) * 1000 = 1773576002500, while seconds stays in
  // seconds.
  EXPECT_EQ(ProtocolCoding::encodeString(used),
            R"({"lastRoute":"relay","lastSampleAt":1773576002500,"monthBucket":"2026-03","seconds":2.5})");
  EXPECT_EQ(ProtocolCoding::decode<MonthlyRelayUsage>(ProtocolCoding::encode(used)), used);
  EXPECT_EQ(ProtocolCoding::decode<MonthlyRelayUsage>(ProtocolCoding::encode(fresh)), fresh);

  // Read without the optional keys: the next sample counts nothing.
  auto decoded = ProtocolCoding::decode<MonthlyRelayUsage>(std::string(R"({"monthBucket":"2026-03","seconds":12})"));
  EXPECT_DOUBLE_EQ(decoded.seconds, 12);
  // This sample just sets the reference; the next one, 1 s later, raises the stored 12 to 13.
  decoded.record(Route::relay, Date{kMid});
  EXPECT_DOUBLE_EQ(decoded.seconds, 12);
  decoded.record(Route::relay, Date{kMid + 1});
  EXPECT_DOUBLE_EQ(decoded.seconds, 13);

  // Equality: an absent optional differs from a present one.
  MonthlyRelayUsage a(Date{kMid}), b(Date{kMid});
  EXPECT_EQ(a, b);
  b.lastRoute = Route::direct;
  EXPECT_NE(a, b);

  // Both required keys must be there with the right type. The optional ones may be missing, but a
  // value that is present and unreadable fails the whole decode.
  const char* bad[] = {
      R"({"seconds":1})",
      R"({"monthBucket":"2026-03"})",
      R"({"monthBucket":"2026-03","seconds":"1"})",
      R"({"monthBucket":"2026-03","seconds":1,"lastRoute":"satellite"})",
      R"({"monthBucket":"2026-03","seconds":1,"lastSampleAt":"yesterday"})",
      R"([])",
  };
  for (const char* text : bad)
    EXPECT_THROW(ProtocolCoding::decode<MonthlyRelayUsage>(std::string(text)), DecodingError) << text;
}

}  // namespace
}  // namespace tessary
