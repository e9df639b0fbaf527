// Distinguished names ("CN=Smith\, Anna,OU=Sales,DC=kestrava,DC=test") as the directory writes and
// compares them: RFC 4514 text with the leniency of the system's directory (blanks around separators,
// "\/" for a slash). Names compare without case. A plain value; thread-safe as any value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes::directory {

// One "type=value" of a relative name, the value with its escapes resolved.
struct DnAttribute {
  std::u16string type;
  std::u16string value;
};

// A relative name: one attribute, or several joined by "+".
using Rdn = std::vector<DnAttribute>;

class Dn {
 public:
  // Nothing for malformed text: a missing "=", an empty type or value, a bad escape, an unescaped
  // '"', '<', '>' or ';', a value in "#" or quoted form. An empty text is the empty name.
  static std::optional<Dn> parse(std::u16string_view text);

  // Leaf first, as written.
  const std::vector<Rdn>& rdns() const { return rdns_; }
  bool empty() const { return rdns_.empty(); }

  // Equal keys name one object: escapes resolved, case folded, the parts of a relative name sorted.
  std::u16string key() const;

  // This name is `base` or lies below it.
  bool isWithin(const Dn& base) const;

  // The name as text again, escaping what a value needs ("CN=Smith\\, John,OU=Sales").
  std::u16string text() const;
  // The name without its leaf; the empty name for a name of one part.
  Dn parent() const;
  // This name with `leaf` below it.
  Dn child(const Rdn& leaf) const;
  // This name with `from`, which it must lie within, replaced by `to`.
  Dn rebased(const Dn& from, const Dn& to) const;

  // A value as a name writes it: ",+\"\\<>;=" escaped, and blanks and "#" at its ends where they would be
  // read otherwise.
  static std::u16string escapeValue(std::u16string_view value);

 private:
  std::vector<Rdn> rdns_;
  std::vector<std::u16string> keys_;  // one per relative name
};

}  // namespace kes::directory
