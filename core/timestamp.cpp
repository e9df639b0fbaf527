#include "core/timestamp.h"

#include <cmath>
#include <cstring>

#include "core/messagetable.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/locale.h"

namespace {

constexpr char kPointPattern[] = "%Y%m%d%H%M%S.000000+000";
constexpr char16_t kDefaultPointFormat[] = u"%A, %B %d %Y at %H:%M";
constexpr std::int64_t kMaxIntervalDays = 99999999;
constexpr double kHalfSecondInDays = 5.787037037037037e-6;
constexpr DWORD kMsgUndefined = 90003;
constexpr DWORD kMsgDay = 90044;  // 90044-90051: Day, Days, Hour, Hours, Minute, Minutes, Second, Seconds

// The number at the start of count units of text, read as the C runtime's wide atoi does: leading white
// space, an optional sign, then decimal digits up to the first other character.
std::int64_t ReadNumber(const char16_t* p, std::size_t count) {
  std::size_t i = 0;
  while (i < count && (p[i] == u' ' || (p[i] >= u'\t' && p[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < count && (p[i] == u'-' || p[i] == u'+')) negative = p[i++] == u'-';
  std::int64_t value = 0;
  for (; i < count && p[i] >= u'0' && p[i] <= u'9'; ++i) value = value * 10 + (p[i] - u'0');
  return negative ? -value : value;
}

struct SpanParts {
  std::int64_t days, hours, minutes, seconds;
};

SpanParts SplitSpan(std::int64_t s) {
  const std::int64_t days = s / 86400;
  return {days, s / 3600 - days * 24, s / 60 - (s / 3600) * 60, s - (s / 60) * 60};
}

std::tm TmFromSystemTime(const SYSTEMTIME& st) {
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_isdst = -1;
  return tm;
}

bool SystemTimeFromTime(std::int64_t t, SYSTEMTIME& st) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 65535) return false;
  st = {static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), static_cast<WORD>(tm.tm_wday),
        static_cast<WORD>(tm.tm_mday),        static_cast<WORD>(tm.tm_hour),    static_cast<WORD>(tm.tm_min),
        static_cast<WORD>(tm.tm_sec),         0};
  return true;
}

}  // namespace

std::u16string FormatTimeSpan(std::int64_t seconds, const char16_t* pattern) {
  if (!pattern) throw TimeSpanFormatError(E_INVALIDARG);
  const SpanParts parts = SplitSpan(seconds);
  std::u16string out;
  for (const char16_t* p = pattern; *p; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    const bool unpadded = p[1] == u'#';
    if (unpadded) ++p;
    const char16_t code = *++p;
    if (code == u'%' && !unpadded) {
      out.push_back(u'%');
      continue;
    }
    std::int64_t value;
    switch (code) {
      case u'D': value = parts.days; break;
      case u'H': value = parts.hours; break;
      case u'M': value = parts.minutes; break;
      case u'S': value = parts.seconds; break;
      default: throw TimeSpanFormatError(E_FAIL);
    }
    out += kes::text::formatW(unpadded || code == u'D' ? u"%I64d" : u"%02I64d", value);
  }
  return out;
}

KESTIMESTAMP::KESTIMESTAMP() { Clear(); }

KESTIMESTAMP::KESTIMESTAMP(const char16_t* text) {
  Clear();
  SetString(text);
}

std::int64_t KESTIMESTAMP::GetElapsedSeconds(const KESTIMESTAMP& earlier) const {
  const std::int64_t self = GetTime64(), other = earlier.GetTime64();
  // An empty stamp's -1 is no moment to count from.
  if (self < 0 || other < 0) return 0;
  return self > other ? self - other : 0;
}

void KESTIMESTAMP::ConvertToLocalTime() {
  std::tm fields{};
  if (!IsValid() || IsInterval() || !ParseFields(fields)) return;
  std::tm normalised = fields;
  const std::time_t utc = timegm(&normalised);
  // Fields out of range (a 13th month) are no date, as the platform's conversion refuses them.
  if (normalised.tm_mday != fields.tm_mday || normalised.tm_mon != fields.tm_mon ||
      normalised.tm_year != fields.tm_year || normalised.tm_hour != fields.tm_hour ||
      normalised.tm_min != fields.tm_min || normalised.tm_sec != fields.tm_sec)
    return;
  std::tm local{};
  if (!localtime_r(&utc, &local)) return;
  WriteLocal(local);
}

void KESTIMESTAMP::Clear() {
  std::memset(text_, 0, sizeof text_);
  interval_ = 0;
  valid_ = 0;
}

void KESTIMESTAMP::Validate() {
  const bool rightShape = kes::text::length(text_) == kTextLength && text_[14] == u'.';
  const char16_t sign = text_[21];
  if (rightShape && (sign == u'+' || sign == u'-' || sign == u':')) {
    interval_ = sign == u':';
    valid_ = 1;
  } else {
    valid_ = 0;
  }
}

// The offset is that of the stamp's own moment: a winter date written in summer keeps its winter offset.
void KESTIMESTAMP::SetLocalZone(long secondsEastOfUtc) {
  if (kes::text::length(text_) != kTextLength) return;
  const long bias = -secondsEastOfUtc / 60;  // UTC = local time + bias
  const unsigned magnitude = static_cast<unsigned>(bias < 0 ? -bias : bias) % 1000;
  text_[21] = bias < 0 ? u'+' : u'-';
  text_[22] = static_cast<char16_t>(u'0' + magnitude / 100);
  text_[23] = static_cast<char16_t>(u'0' + magnitude / 10 % 10);
  text_[24] = static_cast<char16_t>(u'0' + magnitude % 10);
}

void KESTIMESTAMP::WriteLocal(std::tm local) {
  Clear();
  char narrow[64];
  const std::size_t n = std::strftime(narrow, sizeof narrow, kPointPattern, &local);
  for (std::size_t i = 0; i < n && i < kTextLength; ++i) text_[i] = static_cast<char16_t>(narrow[i]);
  std::tm probe = local;
  probe.tm_isdst = -1;
  if (std::mktime(&probe) != static_cast<std::time_t>(-1)) SetLocalZone(probe.tm_gmtoff);
  Validate();
}

void KESTIMESTAMP::SetNow() { SetTime(static_cast<std::int64_t>(std::time(nullptr))); }

void KESTIMESTAMP::SetTime(std::int64_t t) {
  SYSTEMTIME st;
  if (t <= 0 || !SystemTimeFromTime(t, st)) return Clear();
  WriteLocal(TmFromSystemTime(st));
}

void KESTIMESTAMP::SetSystemTime(const SYSTEMTIME& st) {
  double date;
  SYSTEMTIME back;
  if (!kes::win32::systemTimeToVariantTime(st, date) || !kes::win32::variantTimeToSystemTime(date, back) ||
      back.wYear != st.wYear || back.wMonth != st.wMonth || back.wDay != st.wDay || back.wHour != st.wHour ||
      back.wMinute != st.wMinute || back.wSecond != st.wSecond)
    return Clear();
  WriteLocal(TmFromSystemTime(back));
}

// The local time of the file time's own moment, not of the current offset.
void KESTIMESTAMP::SetFileTime(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks > static_cast<std::uint64_t>(INT64_MAX)) return Clear();
  const std::int64_t since1970 = static_cast<std::int64_t>(ticks) - kes::win32::kFileTimeUnixEpoch;
  std::int64_t seconds = since1970 / 10000000;
  if (since1970 % 10000000 < 0) --seconds;
  SYSTEMTIME st;
  if (!SystemTimeFromTime(seconds, st)) return Clear();
  SetSystemTime(st);
}

void KESTIMESTAMP::SetOleDateTime(double date) {
  SYSTEMTIME st;
  if (date == 0.0 || !kes::win32::variantTimeToSystemTime(date, st)) return Clear();
  WriteLocal(TmFromSystemTime(st));
}

void KESTIMESTAMP::SetString(const char16_t* text) {
  const std::size_t n = kes::text::length(text);
  if (n != 14 && n != kTextLength) return Clear();
  std::memset(text_, 0, sizeof text_);
  std::memcpy(text_, text, n * sizeof(char16_t));
  if (n == 14) std::memcpy(text_ + 14, u".000000+000", 11 * sizeof(char16_t));
  Validate();
}

void KESTIMESTAMP::SetTimeSpan(std::int64_t seconds) {
  if (seconds < 0 || seconds / 86400 > kMaxIntervalDays) return Clear();
  const std::u16string days = FormatTimeSpan(seconds, u"%D");
  const std::u16string text =
      std::u16string(8 - days.size(), u'0') + days + FormatTimeSpan(seconds, u"%H%M%S") + u".000000:000";
  Clear();
  std::memcpy(text_, text.data(), text.size() * sizeof(char16_t));
  Validate();
}

void KESTIMESTAMP::SetOleTimeSpan(double d) {
  if (!(std::fabs(d) < 1e12)) return Clear();
  d += d >= 0 ? kHalfSecondInDays : -kHalfSecondInDays;
  // The remainders are taken of the low 32 bits, as the platform's span type does.
  const auto low32 = [](double x) { return static_cast<std::int32_t>(static_cast<std::int64_t>(x)); };
  const std::int64_t days = static_cast<std::int64_t>(d);
  const std::int64_t hours = low32(d * 24) % 24;
  const std::int64_t minutes = low32(d * 1440) % 60;
  const std::int64_t seconds = low32(d * 86400) % 60;
  SetTimeSpan(((days * 24 + hours) * 60 + minutes) * 60 + seconds);
}

std::u16string KESTIMESTAMP::GetString() const { return IsValid() ? std::u16string(text_) : std::u16string(); }

bool KESTIMESTAMP::ParseFields(std::tm& out) const {
  out = std::tm{};
  if (!IsValid()) return false;
  out.tm_sec = static_cast<int>(ReadNumber(text_ + 12, 2));
  out.tm_min = static_cast<int>(ReadNumber(text_ + 10, 2));
  out.tm_hour = static_cast<int>(ReadNumber(text_ + 8, 2));
  if (IsInterval()) {
    out.tm_mday = out.tm_yday = static_cast<int>(ReadNumber(text_, 8));
  } else {
    out.tm_mday = static_cast<int>(ReadNumber(text_ + 6, 2));
    out.tm_mon = static_cast<int>(ReadNumber(text_ + 4, 2)) - 1;
    out.tm_year = static_cast<int>(ReadNumber(text_, 4)) - 1900;
    out.tm_isdst = -1;
  }
  return true;
}

std::int64_t KESTIMESTAMP::GetIntervalSeconds() const {
  if (!IsValid() || !IsInterval()) return -1;
  const std::int64_t days = ReadNumber(text_, 8), hours = ReadNumber(text_ + 8, 2);
  const std::int64_t minutes = ReadNumber(text_ + 10, 2), seconds = ReadNumber(text_ + 12, 2);
  return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

std::int64_t KESTIMESTAMP::GetTime64() const {
  if (IsInterval() && IsValid()) return GetIntervalSeconds();
  std::tm tm;
  if (!ParseFields(tm)) return -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::int64_t KESTIMESTAMP::GetTimeSpan() const { return GetIntervalSeconds(); }

double KESTIMESTAMP::GetOleTimeSpan() const {
  const SpanParts p = SplitSpan(GetIntervalSeconds());
  return static_cast<double>(p.days) + static_cast<double>(p.hours) / 24 + static_cast<double>(p.minutes) / 1440 +
         static_cast<double>(p.seconds) / 86400;
}

double KESTIMESTAMP::GetOleDateTime() const {
  const std::int64_t t = GetTime64();
  SYSTEMTIME st;
  double date;
  if (t == -1 || !SystemTimeFromTime(t, st) || !kes::win32::systemTimeToVariantTime(st, date)) return 0.0;
  return date;
}

SYSTEMTIME KESTIMESTAMP::GetSystemTime() const {
  std::tm tm;
  if (!ParseFields(tm)) return SYSTEMTIME{};
  return {static_cast<WORD>(tm.tm_year + 1900), static_cast<WORD>(tm.tm_mon + 1), 0,
          static_cast<WORD>(tm.tm_mday),        static_cast<WORD>(tm.tm_hour),    static_cast<WORD>(tm.tm_min),
          static_cast<WORD>(tm.tm_sec),         0};
}

std::u16string KESTIMESTAMP::GetDisplayString(bool shortDate) const {
  if (!IsValid()) return {};
  if (IsInterval()) {
    std::tm tm;
    ParseFields(tm);
    struct Unit {
      int count;
      const char16_t *one, *many;
    } const units[] = {{tm.tm_mday, u"%u day ", u"%u days "},
                       {tm.tm_hour, u"%u hour ", u"%u hours "},
                       {tm.tm_min, u"%u minute ", u"%u minutes "},
                       {tm.tm_sec, u"%u second ", u"%u seconds "}};
    std::u16string out;
    for (const auto& u : units)
      if (u.count >= 1) out += kes::text::formatW(u.count == 1 ? u.one : u.many, static_cast<unsigned>(u.count));
    while (!out.empty() && out.back() == u' ') out.pop_back();
    return out;
  }
  const SYSTEMTIME st = GetSystemTime();
  const std::u16string date = kes::win32::formatDate(st, shortDate);
  const std::u16string time = kes::win32::formatTimeNoSeconds(st);
  if (date.empty()) return time;
  if (time.empty()) return date;
  return date + u" " + time;
}

std::u16string KESTIMESTAMP::Format(const char16_t* pattern) const {
  if (!IsValid()) return LoadBuiltinMessage(kMsgUndefined);
  if (IsInterval()) {
    const std::int64_t span = GetTimeSpan();
    if (pattern) return FormatTimeSpan(span, pattern);
    const SpanParts p = SplitSpan(span);
    std::u16string built;
    const auto part = [&](const char16_t* code, std::int64_t count, DWORD wordId, bool withComma) {
      built += code;
      built += LoadBuiltinMessage(count == 1 ? wordId : wordId + 1);
      built += withComma ? u", " : u" ";
    };
    if (p.days >= 1) part(u"%D ", p.days, kMsgDay, true);
    if (p.hours >= 1) part(u"%H ", p.hours, kMsgDay + 2, true);
    if (p.minutes >= 1) part(u"%M ", p.minutes, kMsgDay + 4, true);
    part(u"%S ", p.seconds, kMsgDay + 6, false);
    return FormatTimeSpan(span, built.c_str());
  }
  std::tm tm;
  if (!ParseFields(tm) || std::mktime(&tm) == static_cast<std::time_t>(-1)) return LoadBuiltinMessage(kMsgUndefined);
  const std::string narrowPattern = kes::text::toUtf8(pattern ? pattern : kDefaultPointFormat);
  char buffer[2048];
  const std::size_t n = std::strftime(buffer, sizeof buffer, narrowPattern.c_str(), &tm);
  std::u16string out = kes::text::toUtf16(std::string_view(buffer, n));
  if (out.size() > 511) out.clear();  // does not fit the 512-character result
  return out;
}

std::int64_t KESTIMESTAMP::LeadingNumber() const { return ReadNumber(text_, kTextLength); }

bool KESTIMESTAMP::operator<(const KESTIMESTAMP& other) const {
  if (!IsValid()) return true;
  if (!other.IsValid()) return false;
  return LeadingNumber() < other.LeadingNumber();
}

bool KESTIMESTAMP::operator>(const KESTIMESTAMP& other) const {
  if (!IsValid()) return false;
  if (!other.IsValid()) return true;
  return LeadingNumber() > other.LeadingNumber();
}

bool KESTIMESTAMP::operator>=(const KESTIMESTAMP& other) const {
  if (!IsValid()) return false;
  if (!other.IsValid()) return true;
  return LeadingNumber() >= other.LeadingNumber();
}
