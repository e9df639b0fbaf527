#include "platform/updates/criteria.h"

#include <cstdint>

#include "platform/text/utf.h"

namespace kes::updates {

struct Criteria::Node {
  enum class Kind { And, Or, Installed, Hidden, Id, Revision, Type } kind = Kind::And;
  std::vector<Node> children;
  std::u16string text;
  std::int64_t number = 0;
};

namespace {

using Node = Criteria::Node;

// Deeper nesting than any real criterion, and shallow enough for the stack.
constexpr int kMaxDepth = 32;

class Parser {
 public:
  explicit Parser(std::u16string_view text) : s_(text) {}

  bool parse(Node& out) {
    if (!expr(out, 0)) return false;
    skipSpace();
    return pos_ == s_.size();
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == u' ' || s_[pos_] == u'\t' || s_[pos_] == u'\r' || s_[pos_] == u'\n')) ++pos_;
  }
  static bool isWordChar(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }
  std::u16string_view word() {
    skipSpace();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool keyword(std::u16string_view kw) {
    const std::size_t save = pos_;
    if (text::equalsNoCase(word(), kw)) return true;
    pos_ = save;
    return false;
  }
  bool punct(char16_t c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool quoted(std::u16string& out) {
    if (!punct(u'\'')) return false;
    const std::size_t end = s_.find(u'\'', pos_);
    if (end == std::u16string_view::npos) return false;
    out = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool integer(std::int64_t& out) {
    const std::u16string_view digits = word();
    if (digits.empty() || digits.size() > 10) return false;
    out = 0;
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') return false;
      out = out * 10 + (c - u'0');
    }
    return true;
  }

  bool expr(Node& out, int depth) { return list(out, depth, Node::Kind::Or, u"or"); }
  bool term(Node& out, int depth) { return list(out, depth, Node::Kind::And, u"and"); }

  // One operand, or several joined by the operator.
  bool list(Node& out, int depth, Node::Kind kind, std::u16string_view op) {
    Node first;
    if (!(kind == Node::Kind::Or ? term(first, depth) : factor(first, depth))) return false;
    std::vector<Node> more;
    while (keyword(op)) {
      Node next;
      if (!(kind == Node::Kind::Or ? term(next, depth) : factor(next, depth))) return false;
      more.push_back(std::move(next));
    }
    if (more.empty()) {
      out = std::move(first);
      return true;
    }
    out = Node{kind, {}, {}, 0};
    out.children.push_back(std::move(first));
    for (Node& n : more) out.children.push_back(std::move(n));
    return true;
  }

  bool factor(Node& out, int depth) {
    if (depth >= kMaxDepth) return false;
    if (punct(u'(')) return expr(out, depth + 1) && punct(u')');
    const std::u16string_view name = word();
    if (!punct(u'=')) return false;
    if (text::equalsNoCase(name, u"IsInstalled") || text::equalsNoCase(name, u"IsHidden")) {
      out.kind = text::equalsNoCase(name, u"IsInstalled") ? Node::Kind::Installed : Node::Kind::Hidden;
      return integer(out.number) && out.number <= 1;
    }
    if (text::equalsNoCase(name, u"UpdateID")) {
      out.kind = Node::Kind::Id;
      return quoted(out.text) && !out.text.empty();
    }
    if (text::equalsNoCase(name, u"RevisionNumber")) {
      out.kind = Node::Kind::Revision;
      return integer(out.number) && out.number <= 0x7FFFFFFF;
    }
    if (text::equalsNoCase(name, u"Type")) {
      out.kind = Node::Kind::Type;
      std::u16string type;
      if (!quoted(type)) return false;
      if (text::equalsNoCase(type, u"Software")) out.number = 1;
      else if (text::equalsNoCase(type, u"Driver")) out.number = 2;
      else return false;
      return true;
    }
    return false;
  }

  std::u16string_view s_;
  std::size_t pos_ = 0;
};

bool evaluate(const Node& n, const UpdateFacts& u) {
  switch (n.kind) {
    case Node::Kind::And:
      for (const Node& c : n.children)
        if (!evaluate(c, u)) return false;
      return true;
    case Node::Kind::Or:
      for (const Node& c : n.children)
        if (evaluate(c, u)) return true;
      return false;
    case Node::Kind::Installed: return u.installed == (n.number == 1);
    case Node::Kind::Hidden: return u.hidden == (n.number == 1);
    case Node::Kind::Id: return text::equalsNoCase(u.updateId, n.text);
    case Node::Kind::Revision: return u.revision == n.number;
    case Node::Kind::Type: return u.type == n.number;
  }
  return false;
}

}  // namespace

HRESULT Criteria::parse(std::u16string_view text, Criteria& out) {
  out.root_.reset();
  bool blank = true;
  for (char16_t c : text) blank = blank && (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n');
  if (blank) return S_OK;
  auto root = std::make_shared<Node>();
  if (!Parser(text).parse(*root)) return kInvalidCriteria;
  out.root_ = std::move(root);
  return S_OK;
}

bool Criteria::matches(const UpdateFacts& update) const { return !root_ || evaluate(*root_, update); }

}  // namespace kes::updates
