// The WQL the system speaks: SELECT * or a list of properties FROM one class, with an optional WHERE of
// comparisons (= <> != < <= > >=), LIKE with % and _, IS [NOT] NULL, AND, OR, NOT and parentheses.
// Literals are texts in single or double quotes (a backslash escapes a backslash or a quote), numbers,
// TRUE and FALSE; keywords, names and texts compare without case. Anything else is WBEM_E_INVALID_QUERY.
// Parsed queries are immutable and thread-safe to share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/value.h"

namespace kes::wmi {

struct ClassDef;

struct WqlCondition {
  enum class Kind { And, Or, Not, Compare, IsNull };
  enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Like };
  Kind kind = Kind::Compare;
  std::shared_ptr<const WqlCondition> left, right;  // And, Or: both; Not: left
  std::u16string property;                          // Compare, IsNull
  Op op = Op::Equal;
  CimValue literal;     // Compare: a string, sint64/uint64, real64 or boolean as written
  bool negate = false;  // IS NOT NULL
};

struct WqlQuery {
  std::u16string className;
  std::vector<std::u16string> properties;  // empty for *
  std::shared_ptr<const WqlCondition> where;  // null without WHERE
};

HRESULT parseWql(std::u16string_view text, WqlQuery& out);

// A query checked against its class: every name is a property of the class (or a system property such
// as __CLASS), and every literal converts to its property's type; WBEM_E_INVALID_QUERY otherwise.
class BoundQuery {
 public:
  static HRESULT bind(const WqlQuery& query, const ClassDef& cls, BoundQuery& out);
  // Reads a property by name; nullptr when the object has none.
  using Getter = std::function<CimValue(std::u16string_view name)>;
  bool matches(const Getter& get) const;
  const WqlQuery& query() const { return query_; }

 private:
  WqlQuery query_;  // with literals converted to their properties' types
};

// LIKE: % any run, _ any one character, compared without case.
bool likeMatch(std::u16string_view value, std::u16string_view pattern);

}  // namespace kes::wmi
