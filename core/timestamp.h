// KESTIMESTAMP: the date-time value of the public classes, a point in time or an interval, kept as CIM
// DATETIME text so WMI values, stored definitions and reports carry it unchanged. A plain value: no heap,
// copied by value, no locking. Points in time are local time; their text records the UTC offset in
// effect at that moment.
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include "platform/win32/time.h"
#include "platform/win32/types.h"

// Raised by span formatting: E_FAIL for a code it does not know, E_INVALIDARG for a null pattern.
class TimeSpanFormatError : public std::runtime_error {
 public:
  explicit TimeSpanFormatError(HRESULT hr) : std::runtime_error("time span format"), hr_(hr) {}
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Formats a span of whole seconds: %D days, %H %M %S two-digit hours, minutes and seconds of the day,
// %#D %#H %#M %#S the same unpadded, %% a percent sign; every other character is copied.
std::u16string FormatTimeSpan(std::int64_t seconds, const char16_t* pattern);

class KESTIMESTAMP {
 public:
  static constexpr std::size_t kTextLength = 25;

  KESTIMESTAMP();
  // The stamp SetString makes of the text.
  explicit KESTIMESTAMP(const char16_t* text);

  // The empty stamp.
  void Reset() { Clear(); }

  // Setters replace the whole value; input that can't be converted leaves the empty stamp.
  void SetNow();
  void SetTime(std::int64_t secondsSince1970);  // zero or less: empty
  void SetFileTime(const FILETIME& utc);
  void SetSystemTime(const SYSTEMTIME& local);
  void SetOleDateTime(double date);  // 0.0: empty
  // "yyyymmddHHMMSS" (offset "+000" appended, whatever the local zone) or the full 25-character text.
  void SetString(const char16_t* text);
  // An interval of whole seconds; negative spans and spans of 100,000,000 days or more leave it empty.
  void SetTimeSpan(std::int64_t seconds);
  void SetOleTimeSpan(double days);

  bool IsValid() const { return valid_ != 0; }
  bool IsInterval() const { return interval_ != 0; }

  std::u16string GetString() const;  // empty when not valid
  bool ParseFields(std::tm& out) const;
  std::int64_t GetIntervalSeconds() const;  // -1 unless a valid interval
  std::int64_t GetTime64() const;           // -1 when not valid
  std::int64_t GetTimeSpan() const;         // seconds of the interval, -1 unless a valid interval
  double GetOleTimeSpan() const;            // days
  double GetOleDateTime() const;            // 0.0 when not valid
  SYSTEMTIME GetSystemTime() const;         // all zero when not valid
  std::u16string GetDisplayString(bool shortDate) const;
  // This stamp's GetTime64 less the other's, in seconds; 0 when negative.
  std::int64_t GetElapsedSeconds(const KESTIMESTAMP& earlier) const;
  // A date read as UTC becomes the same moment in local time, with its local offset; intervals, empty
  // stamps and dates that cannot be converted stay as they are.
  void ConvertToLocalTime();
  // Intervals take a span pattern (FormatTimeSpan), points in time a strftime pattern; null gives the
  // default text. A stamp that is not valid gives the "Undefined" message.
  std::u16string Format(const char16_t* pattern = nullptr) const;

  // These compare the 14 leading digits only, offset and kind ignored. A stamp that is not valid is
  // "less" than every stamp, itself included, and never "greater": this is not a strict weak ordering,
  // so never sort or key containers with it.
  bool operator<(const KESTIMESTAMP& other) const;
  bool operator>(const KESTIMESTAMP& other) const;
  bool operator>=(const KESTIMESTAMP& other) const;

 private:
  void Clear();
  // Writes local calendar fields as a point in time with the UTC offset of that moment.
  void WriteLocal(std::tm local);
  void SetLocalZone(long secondsEastOfUtc);
  void Validate();
  std::int64_t LeadingNumber() const;

  char16_t text_[kTextLength + 1];
  std::int32_t interval_;
  std::int32_t valid_;
};

static_assert(sizeof(KESTIMESTAMP) == 60, "the stamp keeps the system's own layout");
