#include "platform/wmi/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/machine/seed.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"
#include "platform/wmi/json.h"

namespace kes::wmi {
namespace {

struct TypeName {
  CimType type;
  std::u16string_view name;
};

constexpr TypeName kTypeNames[] = {
    {CIM_SINT8, u"sint8"},       {CIM_UINT8, u"uint8"},         {CIM_SINT16, u"sint16"},
    {CIM_UINT16, u"uint16"},     {CIM_SINT32, u"sint32"},       {CIM_UINT32, u"uint32"},
    {CIM_SINT64, u"sint64"},     {CIM_UINT64, u"uint64"},       {CIM_REAL32, u"real32"},
    {CIM_REAL64, u"real64"},     {CIM_BOOLEAN, u"boolean"},     {CIM_STRING, u"string"},
    {CIM_DATETIME, u"datetime"}, {CIM_REFERENCE, u"reference"}, {CIM_CHAR16, u"char16"},
    {CIM_OBJECT, u"object"},
};

bool isSigned(CimType t) { return t == CIM_SINT8 || t == CIM_SINT16 || t == CIM_SINT32 || t == CIM_SINT64; }

// The range of an integer type.
void limits(CimType t, std::int64_t& low, std::uint64_t& high) {
  switch (t) {
    case CIM_SINT8: low = -128; high = 127; return;
    case CIM_UINT8: low = 0; high = 255; return;
    case CIM_SINT16: low = -32768; high = 32767; return;
    case CIM_UINT16:
    case CIM_CHAR16: low = 0; high = 65535; return;
    case CIM_SINT32: low = std::numeric_limits<std::int32_t>::min(); high = std::numeric_limits<std::int32_t>::max(); return;
    case CIM_UINT32: low = 0; high = std::numeric_limits<std::uint32_t>::max(); return;
    case CIM_SINT64: low = std::numeric_limits<std::int64_t>::min(); high = std::numeric_limits<std::int64_t>::max(); return;
    default: low = 0; high = std::numeric_limits<std::uint64_t>::max(); return;
  }
}

// An integer element of the type, from a value known to be whole: negative as int64, else as uint64.
bool makeInteger(CimType t, bool negative, std::int64_t s, std::uint64_t u, CimValue::Element& out) {
  std::int64_t low;
  std::uint64_t high;
  limits(t, low, high);
  if (negative) {
    if (s < low) return false;
    if (isSigned(t)) out = s;
    else return false;
    return true;
  }
  if (u > high) return false;
  if (isSigned(t)) out = static_cast<std::int64_t>(u);
  else out = u;
  return true;
}

bool parseInteger(std::string_view s, bool& negative, std::int64_t& sv, std::uint64_t& uv) {
  negative = !s.empty() && s[0] == '-';
  if (negative || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uv, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    if (uv > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    sv = static_cast<std::int64_t>(0 - uv);
    if (uv == 0) negative = false;
  }
  return true;
}

bool parseReal(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool realFits(CimType t, double v) {
  return t != CIM_REAL32 || std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

std::u16string elementText(const CimValue::Element& e) {
  if (const auto* s = std::get_if<std::int64_t>(&e)) return text::toUtf16(std::to_string(*s));
  if (const auto* u = std::get_if<std::uint64_t>(&e)) return text::toUtf16(std::to_string(*u));
  if (const auto* d = std::get_if<double>(&e)) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? text::toUtf16(std::string_view(buf, static_cast<std::size_t>(end - buf))) : u"";
  }
  if (const auto* b = std::get_if<bool>(&e)) return *b ? u"TRUE" : u"FALSE";
  return std::get<std::u16string>(e);
}

bool convertElement(const CimValue::Element& in, CimType t, CimValue::Element& out) {
  if (isIntegerType(t)) {
    if (const auto* s = std::get_if<std::int64_t>(&in))
      return makeInteger(t, *s < 0, *s, static_cast<std::uint64_t>(*s), out);
    if (const auto* u = std::get_if<std::uint64_t>(&in)) return makeInteger(t, false, 0, *u, out);
    if (const auto* b = std::get_if<bool>(&in)) return makeInteger(t, false, 0, *b ? 1 : 0, out);
    if (const auto* d = std::get_if<double>(&in)) {
      if (*d != std::trunc(*d) || std::fabs(*d) > 9.2e18) return false;
      return makeInteger(t, *d < 0, static_cast<std::int64_t>(*d), *d < 0 ? 0 : static_cast<std::uint64_t>(*d), out);
    }
    const std::string s = text::toUtf8(std::get<std::u16string>(in));
    if (t == CIM_CHAR16 && std::get<std::u16string>(in).size() == 1) {
      out = static_cast<std::uint64_t>(std::get<std::u16string>(in)[0]);
      return true;
    }
    bool negative = false;
    std::int64_t sv = 0;
    std::uint64_t uv = 0;
    return parseInteger(s, negative, sv, uv) && makeInteger(t, negative, sv, uv, out);
  }
  switch (t) {
    case CIM_REAL32:
    case CIM_REAL64: {
      double v = 0;
      if (const auto* s = std::get_if<std::int64_t>(&in)) v = static_cast<double>(*s);
      else if (const auto* u = std::get_if<std::uint64_t>(&in)) v = static_cast<double>(*u);
      else if (const auto* d = std::get_if<double>(&in)) v = *d;
      else if (std::holds_alternative<bool>(in)) return false;
      else if (!parseReal(text::toUtf8(std::get<std::u16string>(in)), v)) return false;
      if (!realFits(t, v)) return false;
      out = v;
      return true;
    }
    case CIM_BOOLEAN: {
      if (const auto* b = std::get_if<bool>(&in)) out = *b;
      else if (const auto* s = std::get_if<std::int64_t>(&in)) out = *s != 0;
      else if (const auto* u = std::get_if<std::uint64_t>(&in)) out = *u != 0;
      else if (std::holds_alternative<double>(in)) return false;
      else {
        const auto& s = std::get<std::u16string>(in);
        if (text::equalsNoCase(s, u"true")) out = true;
        else if (text::equalsNoCase(s, u"false")) out = false;
        else return false;
      }
      return true;
    }
    case CIM_DATETIME: {
      const auto* s = std::get_if<std::u16string>(&in);
      if (!s) return false;
      if (const auto ft = parseCimDateTime(*s)) {
        out = *s;
        return true;
      }
      std::uint64_t ft = 0;
      if (!machine::parseIsoTime(text::toUtf8(*s), ft)) return false;
      out = cimDateTime(ft, 0);
      return true;
    }
    case CIM_STRING:
    case CIM_REFERENCE:
      out = elementText(in);
      return true;
    default: return false;
  }
}

bool digits(std::u16string_view s, std::size_t pos, std::size_t count, unsigned& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - u'0');
  }
  return true;
}

}  // namespace

std::optional<CimType> cimTypeFromName(std::u16string_view name) {
  for (const auto& t : kTypeNames)
    if (text::equalsNoCase(t.name, name)) return t.type;
  return std::nullopt;
}

std::u16string_view cimTypeName(CimType type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return u"empty";
}

bool isIntegerType(CimType t) {
  switch (t) {
    case CIM_SINT8: case CIM_UINT8: case CIM_SINT16: case CIM_UINT16: case CIM_SINT32: case CIM_UINT32:
    case CIM_SINT64: case CIM_UINT64: case CIM_CHAR16: return true;
    default: return false;
  }
}

bool isTextType(CimType t) { return t == CIM_STRING || t == CIM_DATETIME || t == CIM_REFERENCE; }

CimValue CimValue::null(CimType type, bool array) {
  CimValue v;
  v.type_ = type;
  v.array_ = array;
  return v;
}

CimValue CimValue::sint(std::int64_t value, CimType type) {
  CimValue v = null(type);
  v.null_ = false;
  v.scalar_ = value;
  return v;
}

CimValue CimValue::uint(std::uint64_t value, CimType type) {
  CimValue v = null(type);
  v.null_ = false;
  v.scalar_ = value;
  return v;
}

CimValue CimValue::real(double value, CimType type) {
  CimValue v = null(type);
  v.null_ = false;
  v.scalar_ = value;
  return v;
}

CimValue CimValue::boolean(bool value) {
  CimValue v = null(CIM_BOOLEAN);
  v.null_ = false;
  v.scalar_ = value;
  return v;
}

CimValue CimValue::string(std::u16string_view value, CimType type) {
  CimValue v = null(type);
  v.null_ = false;
  v.scalar_ = std::u16string(value);
  return v;
}

CimValue CimValue::array(CimType type, std::vector<Element> elements) {
  CimValue v = null(type, true);
  v.null_ = false;
  v.elements_ = std::move(elements);
  return v;
}

std::optional<std::int64_t> CimValue::toInt64() const {
  if (null_ || array_) return std::nullopt;
  const Element& e = scalar_;
  if (const auto* s = std::get_if<std::int64_t>(&e)) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&e))
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::optional<std::int64_t>(*u)
                                                                                       : std::nullopt;
  if (const auto* b = std::get_if<bool>(&e)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<std::uint64_t> CimValue::toUInt64() const {
  if (null_ || array_) return std::nullopt;
  const Element& e = scalar_;
  if (const auto* s = std::get_if<std::int64_t>(&e)) return *s >= 0 ? std::optional<std::uint64_t>(*s) : std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&e)) return *u;
  if (const auto* b = std::get_if<bool>(&e)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<double> CimValue::toReal() const {
  if (null_ || array_) return std::nullopt;
  const Element& e = scalar_;
  if (const auto* d = std::get_if<double>(&e)) return *d;
  if (const auto* s = std::get_if<std::int64_t>(&e)) return static_cast<double>(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&e)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<bool> CimValue::toBool() const {
  if (null_ || array_) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&scalar_)) return *b;
  return std::nullopt;
}

std::u16string CimValue::text() const {
  if (null_) return {};
  if (!array_) return elementText(scalar_);
  std::u16string out = u"{";
  for (std::size_t i = 0; i < elements_.size(); ++i) out += (i ? u", " : u"") + elementText(elements_[i]);
  return out + u"}";
}

HRESULT coerce(const CimValue& value, CimType type, bool array, CimValue& out) {
  if (value.isNull()) {
    out = CimValue::null(type, array);
    return WBEM_S_NO_ERROR;
  }
  if (value.isArray() != array || type == CIM_OBJECT || type == CIM_EMPTY) return WBEM_E_TYPE_MISMATCH;
  const auto typed = [type](const auto& v) -> CimValue {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::int64_t>) return CimValue::sint(v, type);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return CimValue::uint(v, type);
    else if constexpr (std::is_same_v<T, double>) return CimValue::real(v, type);
    else if constexpr (std::is_same_v<T, bool>) return CimValue::boolean(v);
    else return CimValue::string(v, type);
  };
  // A scalar is converted where it lies: no list of one element to make.
  if (!array) {
    CimValue::Element converted;
    if (!convertElement(value.elements().front(), type, converted)) return WBEM_E_TYPE_MISMATCH;
    out = std::visit(typed, converted);
    return WBEM_S_NO_ERROR;
  }
  std::vector<CimValue::Element> elements;
  for (const auto& e : value.elements()) {
    CimValue::Element converted;
    if (!convertElement(e, type, converted)) return WBEM_E_TYPE_MISMATCH;
    elements.push_back(std::move(converted));
  }
  out = CimValue::array(type, std::move(elements));
  return WBEM_S_NO_ERROR;
}

HRESULT parseCimValue(std::u16string_view text, CimType type, bool array, CimValue& out) {
  if (array) {
    JsonValue json;
    JsonError error;
    if (!parseJson(text::toUtf8(text), json, error) || json.kind != JsonValue::Kind::Array) return WBEM_E_TYPE_MISMATCH;
    return cimValueFromJson(json, type, true, out);
  }
  // Text stays as it is: no conversion to run.
  if (type == CIM_STRING || type == CIM_REFERENCE) {
    out = CimValue::string(text, type);
    return WBEM_S_NO_ERROR;
  }
  return coerce(CimValue::string(text), type, false, out);
}

HRESULT cimValueFromJson(const JsonValue& json, CimType type, bool array, CimValue& out) {
  auto element = [&](const JsonValue& v, CimValue& e) -> HRESULT {
    switch (v.kind) {
      case JsonValue::Kind::Boolean: return coerce(CimValue::boolean(v.boolean), type, false, e);
      case JsonValue::Kind::String: return coerce(CimValue::string(v.text), type, false, e);
      case JsonValue::Kind::Number: {
        if (isIntegerType(type) || type == CIM_BOOLEAN) return coerce(CimValue::string(text::toUtf16(v.number)), type, false, e);
        double d = 0;
        if (!parseReal(v.number, d)) return WBEM_E_TYPE_MISMATCH;
        return coerce(CimValue::real(d), type, false, e);
      }
      default: return WBEM_E_TYPE_MISMATCH;
    }
  };
  if (json.kind == JsonValue::Kind::Null) {
    out = CimValue::null(type, array);
    return WBEM_S_NO_ERROR;
  }
  if (!array) return json.kind == JsonValue::Kind::Array ? WBEM_E_TYPE_MISMATCH : element(json, out);
  if (json.kind != JsonValue::Kind::Array) return WBEM_E_TYPE_MISMATCH;
  std::vector<CimValue::Element> elements;
  for (const auto& item : json.items) {
    CimValue e;
    if (const HRESULT hr = element(item, e); FAILED(hr)) return hr;
    elements.push_back(e.elements().front());
  }
  out = CimValue::array(type, std::move(elements));
  return WBEM_S_NO_ERROR;
}

std::u16string cimDateTime(std::uint64_t fileTime, int biasMinutes) {
  const std::int64_t local = static_cast<std::int64_t>(fileTime) + std::int64_t(biasMinutes) * 600000000LL;
  const std::int64_t sinceUnix = local - win32::kFileTimeUnixEpoch;
  std::int64_t days = sinceUnix / (86400LL * 10000000LL);
  std::int64_t rest = sinceUnix % (86400LL * 10000000LL);
  if (rest < 0) {
    rest += 86400LL * 10000000LL;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  win32::civilFromDays(days, year, month, day);
  const std::int64_t seconds = rest / 10000000LL;
  const std::int64_t micro = (rest % 10000000LL) / 10;
  char buf[40];
  const int bias = biasMinutes < 0 ? -biasMinutes : biasMinutes;
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02lld%02lld%02lld.%06lld%c%03d", static_cast<long long>(year), month,
                day, static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), static_cast<long long>(micro), biasMinutes < 0 ? '-' : '+',
                bias % 1000);
  return text::toUtf16(buf);
}

std::optional<std::uint64_t> parseCimDateTime(std::u16string_view s) {
  if (s.size() != 25 || s[14] != u'.' || (s[21] != u'+' && s[21] != u'-')) return std::nullopt;
  unsigned year, month, day, hour, minute, second, micro, bias;
  if (!digits(s, 0, 4, year) || !digits(s, 4, 2, month) || !digits(s, 6, 2, day) || !digits(s, 8, 2, hour) ||
      !digits(s, 10, 2, minute) || !digits(s, 12, 2, second) || !digits(s, 15, 6, micro) || !digits(s, 22, 3, bias))
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t days = win32::daysFromCivil(year, month, day) - win32::daysFromCivil(1601, 1, 1);
  std::int64_t ft = (days * 86400 + hour * 3600 + minute * 60 + second) * 10000000LL + std::int64_t(micro) * 10;
  const std::int64_t offset = std::int64_t(bias) * 600000000LL;
  ft += s[21] == u'+' ? -offset : offset;
  if (ft < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ft);
}

}  // namespace kes::wmi
