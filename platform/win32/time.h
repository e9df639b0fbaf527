// Windows time records and the OLE Automation date conversions the system's date-time code is written
// against. Pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

namespace kes::win32 {

// Days between 1601-01-01 and 1970-01-01, in FILETIME units.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// SystemTimeToVariantTime: days since 1899-12-30, the time of day as the fraction (its magnitude added away
// from zero, so 1899-12-29 06:00 is -1.25). Years 100 to 9999; fields out of range fail; milliseconds ignored.
bool systemTimeToVariantTime(const SYSTEMTIME& st, double& out);

// VariantTimeToSystemTime: rounded to the nearest second; fails outside years 100 to 9999 and for NaN.
bool variantTimeToSystemTime(double date, SYSTEMTIME& out);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace kes::win32
