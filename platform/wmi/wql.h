// The WQL the system speaks: SELECT * or a list of properties FROM one class, with an optional WHERE of
// comparisons (= <> != < <= > >=), LIKE with % and _, IS [NOT] NULL, AND, OR, NOT and parentheses.
// Literals are texts in single or double quotes (a backslash escapes a backslash or a quote), numbers,
// TRUE and FALSE; keywords, names and texts compare without case. Anything else is WBEM_E_INVALID_QUERY.
// Parsed queries are immutable and thread-safe to share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// A query bound to its class, with what it keeps and reads of the class's properties (by their index).
struct PreparedQuery {
  std::shared_ptr<const ClassDef> cls;
  BoundQuery bound;
  std::vector<bool> kept;    // what its objects hold: the selected properties and the keys, all for *
  std::vector<bool> wanted;  // what it reads of an instance: those kept and those its WHERE names

  static HRESULT make(const WqlQuery& query, std::shared_ptr<const ClassDef> cls, PreparedQuery& out);
};

// Prepared queries by their text, each bound to the class it last ran on: the same few texts come again
// and again, and parsing and binding them is much of a small query's work. Holds at most `capacity`, the
// least recently used dropped first; failures are not kept. Thread-safe.
class QueryCache {
 public:
  explicit QueryCache(std::size_t capacity) : capacity_(capacity) {}
  // The class of a name, as the caller's schema and namespace have it; nullptr for none.
  using ClassOf = std::function<std::shared_ptr<const ClassDef>(std::u16string_view className)>;
  // The errors of parseWql, then WBEM_E_INVALID_CLASS when classOf finds no class, then those of binding.
  HRESULT prepare(std::u16string_view text, const ClassOf& classOf, std::shared_ptr<const PreparedQuery>& out);
  std::size_t size() const;

 private:
  struct Entry {
    std::u16string text;
    std::shared_ptr<const WqlQuery> parsed;
    std::shared_ptr<const PreparedQuery> prepared;
    std::uint64_t used = 0;
  };
  void keep(std::u16string_view text, std::shared_ptr<const WqlQuery> parsed,
            std::shared_ptr<const PreparedQuery> prepared);
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // with mu_
  std::uint64_t clock_ = 0;     // with mu_
};

// LIKE: % any run, _ any one character, compared without case.
bool likeMatch(std::u16string_view value, std::u16string_view pattern);

}  // namespace kes::wmi
