// A small JSON reader that keeps the line of every value, for the WMI files written by hand (schema
// files, array values of seeds) whose errors must name a line. Members keep their order; a name given
// twice, nesting deeper than 32 levels or text after the value is refused. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kes::wmi {

struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t line = 1;
  bool boolean = false;
  std::string number;  // as written: "-12", "3.5e2"
  std::u16string text;
  std::vector<JsonValue> items;
  // An object's members: their names and values, in the same order.
  std::vector<std::u16string> memberNames;
  std::vector<JsonValue> memberValues;

  // A member by exact name; nullptr when absent.
  const JsonValue* member(std::u16string_view name) const;
};

struct JsonError {
  std::size_t line = 0;
  std::string message;
};

// false with the error's line and reason for text that is not one well-formed JSON value.
bool parseJson(std::string_view text, JsonValue& out, JsonError& error);

}  // namespace kes::wmi
