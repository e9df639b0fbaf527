// The typed values of WMI properties and method parameters: a CIM type, scalar or array, maybe null.
// 64-bit integers keep their full range (WMI hands them to COM callers as text); date-times are CIM
// date-time texts ("20130107073000.000000+060"), references object paths. A plain value;
// thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/win32/wbem.h"

namespace kes::wmi {

struct JsonValue;

using CimType = CIMTYPE_ENUMERATION;

// "string", "uint32", "datetime" ... as schema files name the types; nothing for an unknown name.
std::optional<CimType> cimTypeFromName(std::u16string_view name);
std::u16string_view cimTypeName(CimType type);
bool isIntegerType(CimType type);
bool isTextType(CimType type);  // string, datetime, reference, char16

class CimValue {
 public:
  // One element: signed or unsigned integers by the type's sign, reals, booleans, texts.
  using Element = std::variant<std::int64_t, std::uint64_t, double, bool, std::u16string>;

  CimValue() = default;  // a null of no type
  static CimValue null(CimType type, bool array = false);
  static CimValue sint(std::int64_t v, CimType type = CIM_SINT32);
  static CimValue uint(std::uint64_t v, CimType type = CIM_UINT32);
  static CimValue real(double v, CimType type = CIM_REAL64);
  static CimValue boolean(bool v);
  static CimValue string(std::u16string_view v, CimType type = CIM_STRING);
  static CimValue array(CimType type, std::vector<Element> elements);

  CimType type() const { return type_; }
  bool isArray() const { return array_; }
  bool isNull() const { return null_; }
  // A scalar's one element, or an array's elements; none for a null.
  std::span<const Element> elements() const {
    if (array_) return elements_;
    return null_ ? std::span<const Element>() : std::span<const Element>(&scalar_, 1);
  }

  // A non-null scalar read as such; nothing for another kind.
  std::optional<std::int64_t> toInt64() const;   // integers in range, booleans as 0/1
  std::optional<std::uint64_t> toUInt64() const;
  std::optional<double> toReal() const;
  std::optional<bool> toBool() const;
  // Texts as they are; numbers in decimal; booleans "TRUE"/"FALSE"; arrays "{a, b}"; null empty.
  std::u16string text() const;

  bool operator==(const CimValue& other) const = default;

 private:
  CimType type_ = CIM_EMPTY;
  bool array_ = false;
  bool null_ = true;
  // A scalar is held in place: a property's value costs no allocation of its own.
  Element scalar_;
  std::vector<Element> elements_;  // an array's
};

// The value of another type a value stands for (WMI's own conversions: numbers between integer types
// in range, texts of numbers and booleans, integers as booleans, any scalar as text). A null stays
// null. WBEM_E_TYPE_MISMATCH when it does not convert.
HRESULT coerce(const CimValue& value, CimType type, bool array, CimValue& out);

// A value from the text seeds and paths write: numbers (decimal, "0x" hex), "true"/"false" (any case),
// ISO-8601 UTC times or CIM date-times, texts; arrays as a JSON array ("[3, 10]", "[\"a\"]").
HRESULT parseCimValue(std::u16string_view text, CimType type, bool array, CimValue& out);
// The same from a JSON value of a schema file; null gives null.
HRESULT cimValueFromJson(const JsonValue& json, CimType type, bool array, CimValue& out);

// CIM date-time text of a FILETIME shown at a UTC offset in minutes ("yyyymmddHHMMSS.mmmmmmsUUU").
std::u16string cimDateTime(std::uint64_t fileTime, int biasMinutes = 0);
// Back: the FILETIME of a CIM date-time text; nothing for a malformed one.
std::optional<std::uint64_t> parseCimDateTime(std::u16string_view text);

}  // namespace kes::wmi
