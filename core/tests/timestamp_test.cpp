#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/timestamp.h"
#include "platform/testing/temp_root.h"

namespace {

using kes::testing::ScopedEnv;

// Runs a test under a given TZ and restores the one CTest set.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    env_.emplace("TZ", zone);
    tzset();
  }
  ~ZoneScope() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

KESTIMESTAMP FromString(const char16_t* text) {
  KESTIMESTAMP t;
  t.SetString(text);
  return t;
}

FILETIME FileTimeOf(std::int64_t unixSeconds) {
  const auto ticks = static_cast<std::uint64_t>(unixSeconds * 10000000 + kes::win32::kFileTimeUnixEpoch);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

constexpr std::int64_t kJan15Noon = 1705320000;  // 2024-01-15 12:00:00 UTC
constexpr std::int64_t kJul15Noon = 1721044800;  // 2024-07-15 12:00:00 UTC

}  // namespace

TEST(TimeStamp, CimTextsRoundTrip) {
  struct Case {
    const char16_t* in;
    const char16_t* out;  // empty: not valid
    bool interval;
  } cases[] = {
      {u"20240131120000", u"20240131120000.000000+000", false},
      {u"20240131120000.000000+060", u"20240131120000.000000+060", false},
      {u"19991231235959.000000-300", u"19991231235959.000000-300", false},
      {u"00000001010101.000000:000", u"00000001010101.000000:000", true},
      {u"99999999235959.000000:000", u"99999999235959.000000:000", true},
      {u"2024013112000", u"", false},                 // 13 characters
      {u"20240131120000.000000+0600", u"", false},    // 26 characters
      {u"20240131120000.000000x060", u"", false},     // no sign
      {u"20240131120000x000000+060", u"", false},     // no point
      {u"", u"", false},
  };
  for (const auto& c : cases) {
    const KESTIMESTAMP t = FromString(c.in);
    const std::u16string expected = c.out;
    EXPECT_EQ(t.GetString(), expected);
    EXPECT_EQ(t.IsValid(), !expected.empty());
    if (t.IsValid()) {
      EXPECT_EQ(t.IsInterval(), c.interval);
    }
  }
  EXPECT_TRUE(FromString(u"abcdefghijklmn").IsValid());  // digits are not tested
  KESTIMESTAMP none;
  none.SetString(nullptr);
  EXPECT_FALSE(none.IsValid());
}

TEST(TimeStamp, IntervalsRoundTrip) {
  struct Case {
    std::int64_t seconds;
    const char16_t* text;
  } cases[] = {
      {0, u"00000000000000.000000:000"},
      {59, u"00000000000059.000000:000"},
      {90061, u"00000001010101.000000:000"},
      {93784, u"00000001020304.000000:000"},
      {99999999LL * 86400 + 86399, u"99999999235959.000000:000"},
  };
  for (const auto& c : cases) {
    KESTIMESTAMP t;
    t.SetTimeSpan(c.seconds);
    EXPECT_EQ(t.GetString(), c.text);
    EXPECT_TRUE(t.IsInterval());
    EXPECT_EQ(t.GetIntervalSeconds(), c.seconds);
    EXPECT_EQ(t.GetTime64(), c.seconds);
    EXPECT_DOUBLE_EQ(t.GetOleTimeSpan(), static_cast<double>(c.seconds) / 86400);
  }
  for (std::int64_t bad : {-1LL, 100000000LL * 86400}) {
    KESTIMESTAMP t;
    t.SetTimeSpan(bad);
    EXPECT_FALSE(t.IsValid()) << bad;
  }
}

TEST(TimeStamp, OleSpansRoundToTheSecond) {
  struct Case {
    double days;
    const char16_t* text;
  } cases[] = {
      {1.5, u"00000001120000.000000:000"},
      {0.99999999, u"00000001000000.000000:000"},
      {1.0 / 86400 * 59.6, u"00000000000100.000000:000"},
      {0.0, u"00000000000000.000000:000"},
  };
  for (const auto& c : cases) {
    KESTIMESTAMP t;
    t.SetOleTimeSpan(c.days);
    EXPECT_EQ(t.GetString(), c.text) << c.days;
  }
  for (double bad : {-0.5, 1e300, std::nan("")}) {
    KESTIMESTAMP t;
    t.SetOleTimeSpan(bad);
    EXPECT_FALSE(t.IsValid()) << bad;
  }
}

TEST(TimeStamp, IntervalTexts) {
  struct Case {
    std::int64_t seconds;
    const char16_t* display;
    const char16_t* format;
  } cases[] = {
      {90061, u"1 day 1 hour 1 minute 1 second", u"1 Day, 01 Hour, 01 Minute, 01 Second "},
      {93784, u"1 day 2 hours 3 minutes 4 seconds", u"1 Day, 02 Hours, 03 Minutes, 04 Seconds "},
      {59, u"59 seconds", u"59 Seconds "},
      {7200, u"2 hours", u"02 Hours, 00 Seconds "},
      {0, u"", u"00 Seconds "},
  };
  for (const auto& c : cases) {
    KESTIMESTAMP t;
    t.SetTimeSpan(c.seconds);
    EXPECT_EQ(t.GetDisplayString(true), c.display);
    EXPECT_EQ(t.Format(), c.format);
  }
  KESTIMESTAMP t;
  t.SetTimeSpan(93784);
  EXPECT_EQ(t.Format(u"%D:%#H:%M:%S %%"), u"1:2:03:04 %");
  {
    ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(t.Format(), u"1 Jour, 02 Heures, 03 Minutes, 04 Secondes ");
  }
}

TEST(TimeStamp, SpanPatternErrorsThrow) {
  EXPECT_EQ(FormatTimeSpan(3661, u"%#D/%#M/%#S [%H]"), u"0/1/1 [01]");
  struct Case {
    const char16_t* pattern;
    HRESULT hr;
  } cases[] = {{nullptr, E_INVALIDARG}, {u"%Q", E_FAIL}, {u"%#%", E_FAIL}, {u"ends in %", E_FAIL}, {u"%#", E_FAIL}};
  for (const auto& c : cases) {
    try {
      FormatTimeSpan(1, c.pattern);
      ADD_FAILURE() << "no exception";
    } catch (const TimeSpanFormatError& e) {
      EXPECT_EQ(e.Result(), c.hr);
    }
  }
}

TEST(TimeStamp, EmptyStampAnswersNeutralValues) {
  const KESTIMESTAMP t;
  EXPECT_EQ(t.GetString(), u"");
  EXPECT_EQ(t.GetTime64(), -1);
  EXPECT_EQ(t.GetIntervalSeconds(), -1);
  EXPECT_EQ(t.GetOleDateTime(), 0.0);
  EXPECT_EQ(t.GetDisplayString(false), u"");
  EXPECT_EQ(t.Format(), u"Undefined");
  const SYSTEMTIME st = t.GetSystemTime();
  EXPECT_EQ(st.wYear + st.wMonth + st.wDay + st.wHour, 0);
  std::tm tm;
  EXPECT_FALSE(t.ParseFields(tm));
  ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(t.Format(), u"Indéfini");
  for (std::int64_t when : {0LL, -5LL}) {
    KESTIMESTAMP s;
    s.SetTime(when);
    EXPECT_FALSE(s.IsValid());
  }
  KESTIMESTAMP zero;
  zero.SetOleDateTime(0.0);
  EXPECT_FALSE(zero.IsValid());
}

// An interval whose text was replaced by a rejected one keeps its kind but is not valid.
TEST(TimeStamp, RejectedTextOfAnIntervalFormatsAsUndefined) {
  KESTIMESTAMP t;
  t.SetTimeSpan(5);
  t.SetString(u"00000000000005.000000x000");
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(t.Format(), u"Undefined");
}

// Two zones with daylight saving on opposite sides of UTC, and UTC itself.
struct ZoneCase {
  const char* zone;
  const char16_t* winter;  // SetTime(kJan15Noon)
  const char16_t* summer;  // SetTime(kJul15Noon)
};

class TimeStampZones : public testing::TestWithParam<ZoneCase> {};

TEST_P(TimeStampZones, PointsCarryTheOffsetOfTheirOwnMoment) {
  const ZoneCase& z = GetParam();
  ZoneScope zone(z.zone);
  KESTIMESTAMP winter, summer;
  winter.SetTime(kJan15Noon);
  summer.SetTime(kJul15Noon);
  EXPECT_EQ(winter.GetString(), z.winter);
  EXPECT_EQ(summer.GetString(), z.summer);
  EXPECT_FALSE(winter.IsInterval());
  EXPECT_EQ(winter.GetTime64(), kJan15Noon);
  EXPECT_EQ(summer.GetTime64(), kJul15Noon);

  KESTIMESTAMP fromFile;
  fromFile.SetFileTime(FileTimeOf(kJul15Noon));
  EXPECT_EQ(fromFile.GetString(), z.summer);

  KESTIMESTAMP fromSystem;
  fromSystem.SetSystemTime(winter.GetSystemTime());
  EXPECT_EQ(fromSystem.GetString(), z.winter);

  KESTIMESTAMP fromOle;
  fromOle.SetOleDateTime(summer.GetOleDateTime());
  EXPECT_EQ(fromOle.GetString(), z.summer);

  KESTIMESTAMP now;
  now.SetNow();
  EXPECT_TRUE(now.IsValid());
  EXPECT_LE(std::llabs(now.GetTime64() - static_cast<std::int64_t>(std::time(nullptr))), 2);
}

TEST_P(TimeStampZones, DisplayAndFormatReadTheTextsFields) {
  ZoneScope zone(GetParam().zone);
  const KESTIMESTAMP t = FromString(u"20240131093000.000000+060");
  EXPECT_EQ(t.GetDisplayString(true), u"1/31/2024 9:30 AM");
  EXPECT_EQ(t.GetDisplayString(false), u"Wednesday, January 31, 2024 9:30 AM");
  EXPECT_EQ(t.Format(), u"Wednesday, January 31 2024 at 09:30");
  EXPECT_EQ(t.Format(u"%d.%m.%Y %H:%M:%S"), u"31.01.2024 09:30:00");
  const KESTIMESTAMP summer = FromString(u"20240715221505");
  EXPECT_EQ(summer.GetDisplayString(true), u"7/15/2024 10:15 PM");
  EXPECT_EQ(summer.Format(), u"Monday, July 15 2024 at 22:15");
  {
    ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(summer.GetDisplayString(true), u"15/07/2024 22:15");
  }
  const SYSTEMTIME st = summer.GetSystemTime();
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 7);
  EXPECT_EQ(st.wDay, 15);
  EXPECT_EQ(st.wHour, 22);
  EXPECT_EQ(st.wMinute, 15);
  EXPECT_EQ(st.wSecond, 5);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeStampZones,
                         testing::Values(ZoneCase{"Europe/Berlin", u"20240115130000.000000+060",
                                                  u"20240715140000.000000+120"},
                                         ZoneCase{"America/New_York", u"20240115070000.000000-300",
                                                  u"20240715080000.000000-240"},
                                         ZoneCase{"UTC", u"20240115120000.000000-000",
                                                  u"20240715120000.000000-000"}),
                         [](const auto& info) {
                           std::string name = info.param.zone;
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

TEST(TimeStamp, OleDatesAndSystemTimesRejectWhatDoesNotRoundTrip) {
  ZoneScope zone("Europe/Berlin");
  KESTIMESTAMP t;
  t.SetOleDateTime(45322.5);  // 2024-01-31 12:00
  EXPECT_EQ(t.GetString(), u"20240131120000.000000+060");
  EXPECT_DOUBLE_EQ(t.GetOleDateTime(), 45322.5);
  struct Case {
    SYSTEMTIME st;
    bool valid;
  } cases[] = {
      {{2024, 2, 0, 29, 23, 59, 59, 999}, true},
      {{2023, 2, 0, 29, 0, 0, 0, 0}, false},  // no 29 February
      {{2024, 13, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 1, 0, 1, 24, 0, 0, 0}, false},
      {{99, 1, 0, 1, 0, 0, 0, 0}, false},
      {{10000, 1, 0, 1, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    KESTIMESTAMP s;
    s.SetSystemTime(c.st);
    EXPECT_EQ(s.IsValid(), c.valid) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
  }
  KESTIMESTAMP s;
  s.SetSystemTime({2024, 2, 0, 29, 23, 59, 59, 999});
  EXPECT_EQ(s.GetString(), u"20240229235959.000000+060");
  for (double bad : {-700000.0, 3000000.0, std::nan("")}) {
    KESTIMESTAMP o;
    o.SetOleDateTime(bad);
    EXPECT_FALSE(o.IsValid()) << bad;
  }
  KESTIMESTAMP far;
  far.SetFileTime({0xFFFFFFFFu, 0xFFFFFFFFu});
  EXPECT_FALSE(far.IsValid());
}

TEST(TimeStamp, OrderingComparesTheLeadingDigits) {
  const KESTIMESTAMP early = FromString(u"20240101000000.000000+060");
  const KESTIMESTAMP late = FromString(u"20240101000001.000000-300");
  const KESTIMESTAMP lateElsewhere = FromString(u"20240101000001.000000+600");
  const KESTIMESTAMP bad = FromString(u"x");
  const KESTIMESTAMP otherBad;
  EXPECT_TRUE(early < late);
  EXPECT_FALSE(late < early);
  EXPECT_TRUE(late > early);
  EXPECT_TRUE(late >= lateElsewhere);  // the offset takes no part
  EXPECT_FALSE(late > lateElsewhere);
  EXPECT_TRUE(bad < early);
  EXPECT_FALSE(early < bad);
  EXPECT_TRUE(early > bad);
  EXPECT_TRUE(early >= bad);
  EXPECT_FALSE(bad >= early);
  EXPECT_TRUE(bad < otherBad);
  EXPECT_TRUE(otherBad < bad);
  EXPECT_FALSE(bad > otherBad);
  KESTIMESTAMP span;
  span.SetTimeSpan(86400);  // "00000001000000": a point in time and an interval compare alike
  EXPECT_TRUE(span < early);
}

TEST(TimeStamp, AgentAdditions) {
  ZoneScope berlin("Europe/Berlin");
  const KESTIMESTAMP start(u"20260110080000.000000+060");
  KESTIMESTAMP end(u"20260110091530.000000+060");
  EXPECT_EQ(end.GetElapsedSeconds(start), 4530);
  EXPECT_EQ(start.GetElapsedSeconds(end), 0);
  EXPECT_EQ(end.GetElapsedSeconds(KESTIMESTAMP()), 0);  // an empty stamp is no moment
  EXPECT_EQ(KESTIMESTAMP().GetElapsedSeconds(start), 0);

  KESTIMESTAMP copy;
  copy = end;
  EXPECT_EQ(copy.GetString(), end.GetString());
  end.Reset();
  EXPECT_FALSE(end.IsValid());
  EXPECT_TRUE(copy.IsValid());

  struct Case {
    const char16_t* utc;
    std::u16string local;  // empty: unchanged
  } cases[] = {
      {u"20260110230000.000000+000", u"20260111000000.000000+060"},  // winter, across midnight
      {u"20260715120000.000000+000", u"20260715140000.000000+120"},  // summer offset of that moment
      {u"20261310120000.000000+000", u""},                           // no 13th month
      {u"00000010120000.000000:000", u""},                           // an interval
  };
  for (const Case& c : cases) {
    KESTIMESTAMP stamp(c.utc);
    const std::u16string before = stamp.GetString();
    stamp.ConvertToLocalTime();
    EXPECT_EQ(stamp.GetString(), c.local.empty() ? before : c.local) << std::string(before.begin(), before.end());
  }
  KESTIMESTAMP empty;
  empty.ConvertToLocalTime();
  EXPECT_FALSE(empty.IsValid());
}
