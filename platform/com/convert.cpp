// VariantChangeType and VarCompare, with the "C"-locale texts of numbers, booleans and dates.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/com/variant.h"
#include "platform/text/utf.h"

namespace {

// A numeric reading of a scalar: exact integers stay integers, everything else is a double.
struct Number {
  enum Tag { Signed, Unsigned, Real } tag = Signed;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0;
};

Number SignedNumber(std::int64_t v) { return {Number::Signed, v, 0, 0}; }
Number UnsignedNumber(std::uint64_t v) { return {Number::Unsigned, 0, v, 0}; }
Number RealNumber(double v) { return {Number::Real, 0, 0, v}; }

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8:
      return true;
    default:
      return false;
  }
}

bool IsObjectType(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

// The reading of a number-like VARIANT (integers, floats, dates, booleans as -1/0, VT_EMPTY as 0).
bool ReadNumber(const VARIANT& v, Number& n) {
  switch (v.vt) {
    case VT_EMPTY:
      n = SignedNumber(0);
      return true;
    case VT_BOOL:
      n = SignedNumber(v.boolVal ? -1 : 0);
      return true;
    case VT_I1:
      n = SignedNumber(v.cVal);
      return true;
    case VT_I2:
      n = SignedNumber(v.iVal);
      return true;
    case VT_I4:
      n = SignedNumber(v.lVal);
      return true;
    case VT_INT:
      n = SignedNumber(v.intVal);
      return true;
    case VT_I8:
      n = SignedNumber(v.llVal);
      return true;
    case VT_UI1:
      n = UnsignedNumber(v.bVal);
      return true;
    case VT_UI2:
      n = UnsignedNumber(v.uiVal);
      return true;
    case VT_UI4:
      n = UnsignedNumber(v.ulVal);
      return true;
    case VT_UINT:
      n = UnsignedNumber(v.uintVal);
      return true;
    case VT_UI8:
      n = UnsignedNumber(v.ullVal);
      return true;
    case VT_R4:
      n = RealNumber(v.fltVal);
      return true;
    case VT_R8:
      n = RealNumber(v.dblVal);
      return true;
    case VT_DATE:
      n = RealNumber(v.date);
      return true;
    default:
      return false;
  }
}

// --- texts -------------------------------------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The text without blanks around it, narrowed; false when it holds anything beyond ASCII.
bool TrimmedAscii(std::u16string_view text, std::string& out) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  out.clear();
  for (char16_t c : text) {
    if (c == 0 || c > 0x7F) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal number as the "C" locale writes it: [+-]digits[.digits][e[+-]digits]. `special` also takes
// inf, infinity and nan, which only floating-point targets hold. Integer texts stay exact.
HRESULT ParseNumber(std::u16string_view text, bool special, Number& out) {
  std::string s;
  if (!TrimmedAscii(text, s) || s.empty()) return DISP_E_TYPEMISMATCH;
  std::size_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') ++i;
  const std::string_view body(s.data() + i, s.size() - i);
  if (special) {
    for (std::string_view word : {"inf", "infinity", "nan"}) {
      if (EqualsNoCaseAscii(body, word)) {
        const double value = word == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::infinity();
        out = RealNumber(negative ? -value : value);
        return S_OK;
      }
    }
  }
  // Scan the syntax, noting where the first significant digit lies relative to the decimal point.
  std::size_t p = 0, digits = 0;
  std::int64_t firstSignificant = 0;  // decimal exponent of the first non-zero digit
  bool haveSignificant = false, integerOnly = true;
  std::int64_t position = 0;  // digits before the point seen so far
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') {
    if (!haveSignificant && body[p] != '0') {
      haveSignificant = true;
      firstSignificant = position;
    }
    ++position, ++digits, ++p;
  }
  if (p < body.size() && body[p] == '.') {
    integerOnly = false;
    ++p;
    std::int64_t fraction = 0;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') {
      ++fraction;
      if (!haveSignificant && body[p] != '0') {
        haveSignificant = true;
        firstSignificant = -fraction;
      }
      ++digits, ++p;
    }
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  std::int64_t exponent = 0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    integerOnly = false;
    ++p;
    bool expNegative = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) expNegative = body[p++] == '-';
    std::size_t expDigits = 0;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') {
      if (exponent < 100000000) exponent = exponent * 10 + (body[p] - '0');
      ++expDigits, ++p;
    }
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
    if (expNegative) exponent = -exponent;
  }
  if (p != body.size()) return DISP_E_TYPEMISMATCH;

  if (integerOnly) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc() && end == body.data() + body.size()) {
      if (!negative) {
        out = UnsignedNumber(magnitude);
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out = SignedNumber(static_cast<std::int64_t>(magnitude));
        return S_OK;
      }
      if (magnitude == 0) {
        out = RealNumber(-0.0);  // floats keep the sign of "-0"
        return S_OK;
      }
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = SignedNumber(static_cast<std::int64_t>(0 - magnitude));
        return S_OK;
      }
    }
    // Past 64 bits: read as a double, which every integer target refuses as too large.
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars tells neither direction: the first significant digit's place does.
    const std::int64_t magnitude = firstSignificant + exponent;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  out = RealNumber(negative ? -value : value);
  if (std::isinf(value)) return DISP_E_OVERFLOW;
  return S_OK;
}

HRESULT ParseFloat(std::u16string_view text, float& out) {
  Number n;
  const HRESULT hr = ParseNumber(text, true, n);
  if (FAILED(hr)) return hr;
  if (n.tag != Number::Real || !std::isfinite(n.d)) {
    out = n.tag == Number::Signed ? static_cast<float>(n.s)
          : n.tag == Number::Unsigned ? static_cast<float>(n.u)
                                      : static_cast<float>(n.d);
    return S_OK;
  }
  // Read the float directly: reading a double first could round twice.
  std::string s;
  TrimmedAscii(text, s);
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  float value = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (std::fabs(n.d) > 1.0) return DISP_E_OVERFLOW;
    value = std::signbit(n.d) ? -0.0f : 0.0f;
  } else if (ec != std::errc()) {
    return DISP_E_TYPEMISMATCH;
  }
  out = value;
  return S_OK;
}

HRESULT ParseBool(std::u16string_view text, bool& out) {
  std::string s;
  if (TrimmedAscii(text, s)) {
    if (EqualsNoCaseAscii(s, "true")) return out = true, S_OK;
    if (EqualsNoCaseAscii(s, "false")) return out = false, S_OK;
  }
  Number n;
  const HRESULT hr = ParseNumber(text, false, n);
  if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? (out = true, S_OK) : hr;
  out = n.tag == Number::Signed ? n.s != 0 : n.tag == Number::Unsigned ? n.u != 0 : n.d != 0;
  return S_OK;
}

template <typename T>
std::u16string NumberText(T value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, ec == std::errc() ? end : buffer);
}

// --- dates ---------------------------------------------------------------------------------------

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr std::int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);
constexpr std::int64_t kFirstDay = DaysFromCivil(100, 1, 1) - kOleEpoch;
constexpr std::int64_t kLastDay = DaysFromCivil(9999, 12, 31) - kOleEpoch;
constexpr std::int64_t kMsPerDay = 86400000;

bool DateInRange(double date) {
  if (!std::isfinite(date)) return false;
  const double day = std::trunc(date);
  return day >= static_cast<double>(kFirstDay) && day <= static_cast<double>(kLastDay);
}

// The OLE encoding: the whole part counts days, the fraction is the time of day even below zero.
double OleDate(std::int64_t day, std::int64_t ms) {
  const double fraction = static_cast<double>(ms) / kMsPerDay;
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

HRESULT DateText(double date, std::u16string& out) {
  if (!DateInRange(date)) return DISP_E_OVERFLOW;
  const double whole = std::trunc(date);
  std::int64_t day = static_cast<std::int64_t>(whole);
  std::int64_t ms = std::llround(std::fabs(date - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++day;
  }
  if (day > kLastDay) return DISP_E_OVERFLOW;
  int y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(day + kOleEpoch, y, m, d);
  char buffer[40];
  const int hh = static_cast<int>(ms / 3600000), mm = static_cast<int>(ms / 60000 % 60),
            ss = static_cast<int>(ms / 1000 % 60), milli = static_cast<int>(ms % 1000);
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", y, m, d, hh, mm, ss);
  if (milli) n += std::snprintf(buffer + n, sizeof buffer - n, ".%03d", milli);
  out.assign(buffer, buffer + n);
  return S_OK;
}

// "YYYY-MM-DD", then optionally "T" or a blank and "HH:MM", ":SS" and ".f" to ".fff".
HRESULT ParseDate(std::u16string_view text, double& out) {
  std::string s;
  if (!TrimmedAscii(text, s)) return DISP_E_TYPEMISMATCH;
  std::size_t p = 0;
  auto number = [&](std::size_t width, int& value) {
    if (p + width > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = s[p + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    p += width;
    return true;
  };
  auto literal = [&](char c) { return p < s.size() && s[p] == c ? (++p, true) : false; };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  if (!number(4, y) || !literal('-') || !number(2, mo) || !literal('-') || !number(2, d))
    return DISP_E_TYPEMISMATCH;
  if (p < s.size()) {
    if (!literal('T') && !literal(' ')) return DISP_E_TYPEMISMATCH;
    if (!number(2, h) || !literal(':') || !number(2, mi)) return DISP_E_TYPEMISMATCH;
    if (literal(':')) {
      if (!number(2, sec)) return DISP_E_TYPEMISMATCH;
      if (literal('.')) {
        int scale = 100, digits = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 3) {
          ms += (s[p++] - '0') * scale;
          scale /= 10;
          ++digits;
        }
        if (digits == 0) return DISP_E_TYPEMISMATCH;
      }
    }
    if (p != s.size()) return DISP_E_TYPEMISMATCH;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > kDays[mo - 1] + (mo == 2 && leap) || h > 23 ||
      mi > 59 || sec > 59)
    return DISP_E_TYPEMISMATCH;
  if (y < 100) return DISP_E_OVERFLOW;
  const std::int64_t day = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kOleEpoch;
  out = OleDate(day, ((static_cast<std::int64_t>(h) * 60 + mi) * 60 + sec) * 1000 + ms);
  return S_OK;
}

// --- scalar conversion ---------------------------------------------------------------------------

struct IntegerTarget {
  bool isSigned;
  std::int64_t min;
  std::uint64_t max;
};

IntegerTarget RangeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
      return {true, INT8_MIN, INT8_MAX};
    case VT_I2:
      return {true, INT16_MIN, INT16_MAX};
    case VT_I4:
    case VT_INT:
      return {true, INT32_MIN, INT32_MAX};
    case VT_I8:
      return {true, INT64_MIN, INT64_MAX};
    case VT_UI1:
      return {false, 0, UINT8_MAX};
    case VT_UI2:
      return {false, 0, UINT16_MAX};
    case VT_UI4:
    case VT_UINT:
      return {false, 0, UINT32_MAX};
    default:
      return {false, 0, UINT64_MAX};
  }
}

// The bits of n in the target's range, fractions rounded half to even.
HRESULT FitInteger(const Number& n, const IntegerTarget& t, std::uint64_t& bits) {
  switch (n.tag) {
    case Number::Signed:
      if (n.s < t.min || (n.s >= 0 && static_cast<std::uint64_t>(n.s) > t.max)) return DISP_E_OVERFLOW;
      bits = static_cast<std::uint64_t>(n.s);
      return S_OK;
    case Number::Unsigned:
      if (n.u > t.max) return DISP_E_OVERFLOW;
      bits = n.u;
      return S_OK;
    case Number::Real: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double r = std::nearbyint(n.d);
      // max + 1 is a power of two, exact as a double even where max itself is not.
      const double limit = static_cast<double>(t.max) + 1.0;
      if (r < static_cast<double>(t.min) || r >= limit) return DISP_E_OVERFLOW;
      bits = t.isSigned ? static_cast<std::uint64_t>(static_cast<std::int64_t>(r)) : static_cast<std::uint64_t>(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

void StoreInteger(VARIANT& out, VARTYPE vt, std::uint64_t bits) {
  out.vt = vt;
  switch (vt) {
    case VT_I1:
      out.cVal = static_cast<std::int8_t>(bits);
      break;
    case VT_UI1:
      out.bVal = static_cast<BYTE>(bits);
      break;
    case VT_I2:
      out.iVal = static_cast<std::int16_t>(bits);
      break;
    case VT_UI2:
      out.uiVal = static_cast<std::uint16_t>(bits);
      break;
    case VT_I4:
      out.lVal = static_cast<LONG>(bits);
      break;
    case VT_INT:
      out.intVal = static_cast<int>(bits);
      break;
    case VT_UI4:
      out.ulVal = static_cast<ULONG>(bits);
      break;
    case VT_UINT:
      out.uintVal = static_cast<unsigned>(bits);
      break;
    case VT_I8:
      out.llVal = static_cast<LONGLONG>(bits);
      break;
    default:
      out.ullVal = bits;
      break;
  }
}

// The reading of a source for a numeric target: texts are parsed, objects and VT_NULL refused.
HRESULT SourceNumber(const VARIANT& src, bool special, Number& n) {
  if (src.vt == VT_BSTR) return ParseNumber(BstrView(src.bstrVal), special, n);
  return ReadNumber(src, n) ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT ToInteger(const VARIANT& src, VARTYPE vt, VARIANT& out) {
  const IntegerTarget target = RangeOf(vt);
  if (src.vt == VT_BOOL && src.boolVal && !target.isSigned) {
    StoreInteger(out, vt, target.max);
    return S_OK;
  }
  Number n;
  HRESULT hr = SourceNumber(src, false, n);
  if (FAILED(hr)) return hr;
  std::uint64_t bits = 0;
  hr = FitInteger(n, target, bits);
  if (FAILED(hr)) return hr;
  StoreInteger(out, vt, bits);
  return S_OK;
}

double AsDouble(const Number& n) {
  return n.tag == Number::Signed ? static_cast<double>(n.s)
         : n.tag == Number::Unsigned ? static_cast<double>(n.u)
                                     : n.d;
}

HRESULT ToReal(const VARIANT& src, VARTYPE vt, VARIANT& out) {
  if (vt == VT_R4 && src.vt == VT_BSTR) {
    float value = 0;
    const HRESULT hr = ParseFloat(BstrView(src.bstrVal), value);
    if (FAILED(hr)) return hr;
    out.vt = VT_R4;
    out.fltVal = value;
    return S_OK;
  }
  Number n;
  const HRESULT hr = SourceNumber(src, true, n);
  if (FAILED(hr)) return hr;
  const double value = AsDouble(n);
  if (vt == VT_R8) {
    out.vt = VT_R8;
    out.dblVal = value;
    return S_OK;
  }
  const auto narrow = static_cast<float>(value);
  if (std::isfinite(value) && std::isinf(narrow)) return DISP_E_OVERFLOW;
  out.vt = VT_R4;
  out.fltVal = narrow;
  return S_OK;
}

HRESULT ToDate(const VARIANT& src, VARIANT& out) {
  double date = 0;
  if (src.vt == VT_BSTR) {
    const HRESULT hr = ParseDate(BstrView(src.bstrVal), date);
    if (FAILED(hr)) return hr;
  } else {
    Number n;
    if (!ReadNumber(src, n)) return DISP_E_TYPEMISMATCH;
    date = AsDouble(n);
    if (!DateInRange(date)) return DISP_E_OVERFLOW;
  }
  out.vt = VT_DATE;
  out.date = date;
  return S_OK;
}

HRESULT ToBool(const VARIANT& src, VARIANT& out) {
  bool value = false;
  if (src.vt == VT_BSTR) {
    const HRESULT hr = ParseBool(BstrView(src.bstrVal), value);
    if (FAILED(hr)) return hr;
  } else {
    Number n;
    if (!ReadNumber(src, n)) return DISP_E_TYPEMISMATCH;
    value = n.tag == Number::Signed ? n.s != 0 : n.tag == Number::Unsigned ? n.u != 0 : n.d != 0;
  }
  out.vt = VT_BOOL;
  out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ToText(const VARIANT& src, WORD flags, VARIANT& out) {
  std::u16string text;
  switch (src.vt) {
    case VT_EMPTY:
      break;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = src.boolVal ? u"True" : u"False";
      else
        text = src.boolVal ? u"-1" : u"0";
      break;
    case VT_R4:
      text = NumberText(src.fltVal);
      break;
    case VT_R8:
      text = NumberText(src.dblVal);
      break;
    case VT_DATE: {
      const HRESULT hr = DateText(src.date, text);
      if (FAILED(hr)) return hr;
      break;
    }
    default: {
      Number n;
      if (!ReadNumber(src, n)) return DISP_E_TYPEMISMATCH;
      text = n.tag == Number::Signed ? NumberText(n.s) : NumberText(n.u);
      break;
    }
  }
  BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!value) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  out.bstrVal = value;
  return S_OK;
}

HRESULT ToObject(const VARIANT& src, VARTYPE vt, VARIANT& out) {
  if (!IsObjectType(src.vt)) return DISP_E_TYPEMISMATCH;
  void* object = nullptr;
  if (src.punkVal) {
    const HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &object);
    if (FAILED(hr)) return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
  }
  out.vt = vt;
  out.punkVal = static_cast<IUnknown*>(object);
  if (vt == VT_DISPATCH) out.pdispVal = static_cast<IDispatch*>(object);
  return S_OK;
}

HRESULT Convert(const VARIANT& src, WORD flags, VARTYPE vt, VARIANT& out);

HRESULT ConvertArray(const VARIANT& src, WORD flags, VARTYPE vt, VARIANT& out) {
  if (!src.parray) {
    out.vt = vt;
    out.parray = nullptr;
    return S_OK;
  }
  const SAFEARRAY* from = src.parray;
  SAFEARRAY* to = SafeArrayCreate(vt & ~VT_ARRAY, 1, from->rgsabound);
  if (!to) return E_OUTOFMEMORY;
  const LONG lower = from->rgsabound[0].lLbound;
  for (ULONG i = 0; i < from->rgsabound[0].cElements; ++i) {
    const LONG index = static_cast<LONG>(lower + static_cast<std::int64_t>(i));
    CComVariant element;
    HRESULT hr = SafeArrayGetVariant(from, index, &element);
    if (SUCCEEDED(hr)) hr = SafeArrayPutVariant(to, index, &element, flags);
    if (FAILED(hr)) {
      SafeArrayDestroy(to);
      return hr;
    }
  }
  out.vt = vt;
  out.parray = to;
  return S_OK;
}

HRESULT Convert(const VARIANT& src, WORD flags, VARTYPE vt, VARIANT& out) {
  if (src.vt == vt) return VariantCopy(&out, &src);
  if (vt == VT_EMPTY) return S_OK;
  if (vt & VT_ARRAY) return (src.vt & VT_ARRAY) ? ConvertArray(src, flags, vt, out) : DISP_E_TYPEMISMATCH;
  if ((src.vt & VT_ARRAY) || src.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (IsObjectType(vt)) return ToObject(src, vt, out);
  if (IsObjectType(src.vt)) return DISP_E_TYPEMISMATCH;
  if (IsIntegerType(vt)) return ToInteger(src, vt, out);
  switch (vt) {
    case VT_R4:
    case VT_R8:
      return ToReal(src, vt, out);
    case VT_DATE:
      return ToDate(src, out);
    case VT_BOOL:
      return ToBool(src, out);
    case VT_BSTR:
      return ToText(src, flags, out);
    default:
      return DISP_E_BADVARTYPE;
  }
}

// --- comparison ----------------------------------------------------------------------------------

HRESULT Order(int sign) { return sign < 0 ? VARCMP_LT : sign > 0 ? VARCMP_GT : VARCMP_EQ; }

// Exact across widths: long double holds every 64-bit integer and every double. NaN is below every
// number and equal to itself.
HRESULT CompareNumbers(const Number& a, const Number& b) {
  const bool aNan = a.tag == Number::Real && std::isnan(a.d), bNan = b.tag == Number::Real && std::isnan(b.d);
  if (aNan || bNan) return Order(aNan == bNan ? 0 : aNan ? -1 : 1);
  if (a.tag != Number::Real && b.tag != Number::Real) {
    if (a.tag == Number::Signed && b.tag == Number::Signed) return Order((a.s > b.s) - (a.s < b.s));
    if (a.tag == Number::Signed && a.s < 0) return VARCMP_LT;
    if (b.tag == Number::Signed && b.s < 0) return VARCMP_GT;
    const std::uint64_t x = a.tag == Number::Signed ? static_cast<std::uint64_t>(a.s) : a.u;
    const std::uint64_t y = b.tag == Number::Signed ? static_cast<std::uint64_t>(b.s) : b.u;
    return Order((x > y) - (x < y));
  }
  auto wide = [](const Number& n) -> long double {
    return n.tag == Number::Signed ? static_cast<long double>(n.s)
           : n.tag == Number::Unsigned ? static_cast<long double>(n.u)
                                       : static_cast<long double>(n.d);
  };
  const long double x = wide(a), y = wide(b);
  return Order((x > y) - (x < y));
}

}  // namespace

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, WORD flags, VARTYPE vt) {
  if (!destination || !source) return E_INVALIDARG;
  if (!IsVariantType(source->vt) || !IsVariantType(vt)) return DISP_E_BADVARTYPE;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = Convert(*source, flags, vt, result);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  hr = VariantClear(destination);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *destination = result;
  return S_OK;
}

HRESULT VarCompare(const VARIANT* left, const VARIANT* right, ULONG flags) {
  if (!left || !right) return E_INVALIDARG;
  if (!IsVariantType(left->vt) || !IsVariantType(right->vt)) return DISP_E_BADVARTYPE;
  if ((left->vt & VT_ARRAY) || (right->vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (left->vt == VT_NULL || right->vt == VT_NULL) return VARCMP_NULL;
  if (IsObjectType(left->vt) || IsObjectType(right->vt)) return DISP_E_TYPEMISMATCH;
  const bool leftText = left->vt == VT_BSTR || (left->vt == VT_EMPTY && right->vt == VT_BSTR);
  const bool rightText = right->vt == VT_BSTR || (right->vt == VT_EMPTY && left->vt == VT_BSTR);
  if (leftText && rightText) {
    const std::u16string_view a = left->vt == VT_BSTR ? BstrView(left->bstrVal) : std::u16string_view();
    const std::u16string_view b = right->vt == VT_BSTR ? BstrView(right->bstrVal) : std::u16string_view();
    return Order((flags & NORM_IGNORECASE) ? kes::text::compareNoCase(a, b) : a.compare(b));
  }
  if (leftText) return VARCMP_GT;
  if (rightText) return VARCMP_LT;
  Number a, b;
  ReadNumber(*left, a);
  ReadNumber(*right, b);
  return CompareNumbers(a, b);
}
