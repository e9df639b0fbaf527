#include "platform/wmi/wql.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/text/utf.h"
#include "platform/wmi/object.h"
#include "platform/wmi/schema.h"

namespace kes::wmi {
namespace {

constexpr int kMaxDepth = 64;

struct Token {
  enum class Kind { End, Name, String, Number, Symbol };
  Kind kind = Kind::End;
  std::u16string text;  // a name, the decoded string, the number, or the symbol
};

bool isNameStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool tokenize(std::u16string_view s, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++i;
      continue;
    }
    Token t;
    if (isNameStart(c)) {
      const std::size_t start = i;
      while (i < s.size() && (isNameStart(s[i]) || isDigit(s[i]))) ++i;
      t.kind = Token::Kind::Name;
      t.text = std::u16string(s.substr(start, i - start));
    } else if (isDigit(c) || (c == u'-' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      const std::size_t start = i++;
      while (i < s.size() && isDigit(s[i])) ++i;
      if (i < s.size() && s[i] == u'.') {
        ++i;
        if (i >= s.size() || !isDigit(s[i])) return false;
        while (i < s.size() && isDigit(s[i])) ++i;
      }
      if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
        if (i >= s.size() || !isDigit(s[i])) return false;
        while (i < s.size() && isDigit(s[i])) ++i;
      }
      if (i < s.size() && (isNameStart(s[i]) || isDigit(s[i]))) return false;
      t.kind = Token::Kind::Number;
      t.text = std::u16string(s.substr(start, i - start));
    } else if (c == u'\'' || c == u'"') {
      t.kind = Token::Kind::String;
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        if (s[i] == c) {
          closed = true;
          ++i;
          break;
        }
        if (s[i] == u'\\') {
          if (++i >= s.size()) return false;
          if (s[i] != u'\\' && s[i] != u'\'' && s[i] != u'"') return false;
        }
        t.text += s[i];
      }
      if (!closed) return false;
    } else {
      static constexpr std::u16string_view kSymbols[] = {u"<>", u"!=", u"<=", u">=", u"=", u"<", u">",
                                                         u"(",  u")",  u",",  u"*"};
      bool found = false;
      for (const auto sym : kSymbols)
        if (s.substr(i, sym.size()) == sym) {
          t.kind = Token::Kind::Symbol;
          t.text = std::u16string(sym);
          i += sym.size();
          found = true;
          break;
        }
      if (!found) return false;
    }
    out.push_back(std::move(t));
  }
  out.push_back(Token{});
  return true;
}

using CondKind = WqlCondition::Kind;
using Op = WqlCondition::Op;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  bool query(WqlQuery& out) {
    if (!keyword(u"SELECT")) return false;
    if (symbol(u"*")) {
      // all properties
    } else {
      do {
        if (!isName() || reserved(peek().text)) return false;
        out.properties.push_back(next().text);
      } while (symbol(u","));
    }
    if (!keyword(u"FROM") || !isName() || reserved(peek().text)) return false;
    out.className = next().text;
    if (keyword(u"WHERE")) {
      auto where = expression(0);
      if (!where) return false;
      out.where = std::move(where);
    }
    return peek().kind == Token::Kind::End;
  }

 private:
  const Token& peek() const { return t_[pos_]; }
  const Token& next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
  bool isName() const { return peek().kind == Token::Kind::Name; }

  static bool reserved(std::u16string_view word) {
    for (const auto k : {u"SELECT", u"FROM", u"WHERE", u"AND", u"OR", u"NOT", u"LIKE", u"IS", u"NULL", u"TRUE", u"FALSE"})
      if (text::equalsNoCase(word, k)) return true;
    return false;
  }

  bool keyword(std::u16string_view word) {
    if (peek().kind != Token::Kind::Name || !text::equalsNoCase(peek().text, word)) return false;
    ++pos_;
    return true;
  }

  bool symbol(std::u16string_view sym) {
    if (peek().kind != Token::Kind::Symbol || peek().text != sym) return false;
    ++pos_;
    return true;
  }

  std::shared_ptr<WqlCondition> expression(int depth) {
    if (depth > kMaxDepth) return nullptr;
    auto left = term(depth);
    while (left && keyword(u"OR")) {
      auto right = term(depth);
      if (!right) return nullptr;
      left = join(CondKind::Or, std::move(left), std::move(right));
    }
    return left;
  }

  std::shared_ptr<WqlCondition> term(int depth) {
    auto left = factor(depth);
    while (left && keyword(u"AND")) {
      auto right = factor(depth);
      if (!right) return nullptr;
      left = join(CondKind::And, std::move(left), std::move(right));
    }
    return left;
  }

  static std::shared_ptr<WqlCondition> join(CondKind kind, std::shared_ptr<WqlCondition> a, std::shared_ptr<WqlCondition> b) {
    auto c = std::make_shared<WqlCondition>();
    c->kind = kind;
    c->left = std::move(a);
    c->right = std::move(b);
    return c;
  }

  std::shared_ptr<WqlCondition> factor(int depth) {
    if (depth > kMaxDepth) return nullptr;
    if (keyword(u"NOT")) {
      auto inner = factor(depth + 1);
      if (!inner) return nullptr;
      auto c = std::make_shared<WqlCondition>();
      c->kind = CondKind::Not;
      c->left = std::move(inner);
      return c;
    }
    if (symbol(u"(")) {
      auto inner = expression(depth + 1);
      if (!inner || !symbol(u")")) return nullptr;
      return inner;
    }
    return comparison();
  }

  std::optional<Op> op() {
    struct Entry {
      std::u16string_view text;
      Op op;
    };
    static constexpr Entry kOps[] = {{u"=", Op::Equal},      {u"<>", Op::NotEqual},     {u"!=", Op::NotEqual},
                                     {u"<", Op::Less},       {u"<=", Op::LessEqual},    {u">", Op::Greater},
                                     {u">=", Op::GreaterEqual}};
    for (const auto& e : kOps)
      if (symbol(e.text)) return e.op;
    if (keyword(u"LIKE")) return Op::Like;
    return std::nullopt;
  }

  // A literal: a string, a number, TRUE or FALSE.
  bool literal(CimValue& out) {
    const Token& t = peek();
    if (t.kind == Token::Kind::String) {
      out = CimValue::string(next().text);
      return true;
    }
    if (t.kind == Token::Kind::Name && (text::equalsNoCase(t.text, u"TRUE") || text::equalsNoCase(t.text, u"FALSE"))) {
      out = CimValue::boolean(text::equalsNoCase(next().text, u"TRUE"));
      return true;
    }
    if (t.kind != Token::Kind::Number) return false;
    const std::string n = text::toUtf8(next().text);
    if (n.find_first_of(".eE") == std::string::npos) {
      if (n[0] == '-') {
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        if (ec != std::errc() || end != n.data() + n.size()) return false;
        out = CimValue::sint(v, CIM_SINT64);
      } else {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        if (ec != std::errc() || end != n.data() + n.size()) return false;
        out = CimValue::uint(v, CIM_UINT64);
      }
      return true;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec != std::errc() || end != n.data() + n.size()) return false;
    out = CimValue::real(v);
    return true;
  }

  static Op flipped(Op op) {
    switch (op) {
      case Op::Less: return Op::Greater;
      case Op::LessEqual: return Op::GreaterEqual;
      case Op::Greater: return Op::Less;
      case Op::GreaterEqual: return Op::LessEqual;
      default: return op;
    }
  }

  std::shared_ptr<WqlCondition> comparison() {
    auto c = std::make_shared<WqlCondition>();
    if (isName() && !reserved(peek().text)) {
      c->property = next().text;
      if (keyword(u"IS")) {
        c->kind = CondKind::IsNull;
        c->negate = keyword(u"NOT");
        return keyword(u"NULL") ? c : nullptr;
      }
      const auto o = op();
      if (!o || !literal(c->literal)) return nullptr;
      if (*o == Op::Like && c->literal.type() != CIM_STRING) return nullptr;
      c->op = *o;
      return c;
    }
    // literal op property
    if (!literal(c->literal)) return nullptr;
    const auto o = op();
    if (!o || *o == Op::Like || !isName() || reserved(peek().text)) return nullptr;
    c->property = next().text;
    c->op = flipped(*o);
    return c;
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
};

// The type a name has in the class, system properties included.
bool propertyType(const ClassDef& cls, std::u16string_view name, CimType& type, bool& array) {
  if (const PropertyDef* p = cls.property(name)) {
    type = p->type;
    array = p->array;
    return true;
  }
  if (const auto t = systemPropertyType(name)) {
    type = *t;
    array = false;
    return true;
  }
  return false;
}

HRESULT bindCondition(const WqlCondition& in, const ClassDef& cls, std::shared_ptr<const WqlCondition>& out) {
  auto c = std::make_shared<WqlCondition>(in);
  if (in.left)
    if (const HRESULT hr = bindCondition(*in.left, cls, c->left); FAILED(hr)) return hr;
  if (in.right)
    if (const HRESULT hr = bindCondition(*in.right, cls, c->right); FAILED(hr)) return hr;
  if (in.kind == CondKind::Compare || in.kind == CondKind::IsNull) {
    CimType type;
    bool array = false;
    if (!propertyType(cls, in.property, type, array)) return WBEM_E_INVALID_QUERY;
    if (in.kind == CondKind::Compare) {
      if (array || type == CIM_OBJECT) return WBEM_E_INVALID_QUERY;
      if (in.op == Op::Like && !isTextType(type)) return WBEM_E_INVALID_QUERY;
      CimValue literal = in.literal;
      if (in.op != Op::Like && isTextType(type) && !isTextType(literal.type())) literal = CimValue::string(literal.text());
      if (in.op == Op::Like) c->literal = literal;
      else if (FAILED(coerce(literal, type, false, c->literal))) return WBEM_E_INVALID_QUERY;
    }
  }
  out = std::move(c);
  return WBEM_S_NO_ERROR;
}

// The order of two non-null scalars of one type.
int order(const CimValue& a, const CimValue& b) {
  if (isTextType(a.type())) return text::compareNoCase(a.text(), b.text());
  if (a.type() == CIM_REAL32 || a.type() == CIM_REAL64) {
    const double x = a.toReal().value_or(0), y = b.toReal().value_or(0);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.type() == CIM_BOOLEAN) return int(a.toBool().value_or(false)) - int(b.toBool().value_or(false));
  const auto& x = a.elements().front();
  const auto& y = b.elements().front();
  if (std::holds_alternative<std::int64_t>(x)) {
    const auto p = std::get<std::int64_t>(x), q = std::get<std::int64_t>(y);
    return p < q ? -1 : p > q ? 1 : 0;
  }
  const auto p = std::get<std::uint64_t>(x), q = std::get<std::uint64_t>(y);
  return p < q ? -1 : p > q ? 1 : 0;
}

bool evaluate(const WqlCondition& c, const BoundQuery::Getter& get) {
  switch (c.kind) {
    case CondKind::And: return evaluate(*c.left, get) && evaluate(*c.right, get);
    case CondKind::Or: return evaluate(*c.left, get) || evaluate(*c.right, get);
    case CondKind::Not: return !evaluate(*c.left, get);
    case CondKind::IsNull: return get(c.property).isNull() != c.negate;
    case CondKind::Compare: break;
  }
  const CimValue value = get(c.property);
  if (value.isNull() || value.isArray() || value.elements().empty()) return false;
  if (c.op == Op::Like) return likeMatch(value.text(), c.literal.text());
  CimValue same;
  if (FAILED(coerce(value, c.literal.type(), false, same))) return false;
  const int o = order(same, c.literal);
  switch (c.op) {
    case Op::Equal: return o == 0;
    case Op::NotEqual: return o != 0;
    case Op::Less: return o < 0;
    case Op::LessEqual: return o <= 0;
    case Op::Greater: return o > 0;
    case Op::GreaterEqual: return o >= 0;
    default: return false;
  }
}

}  // namespace

HRESULT parseWql(std::u16string_view text, WqlQuery& out) {
  out = WqlQuery{};
  std::vector<Token> tokens;
  if (!tokenize(text, tokens)) return WBEM_E_INVALID_QUERY;
  WqlQuery query;
  if (!Parser(std::move(tokens)).query(query)) return WBEM_E_INVALID_QUERY;
  out = std::move(query);
  return WBEM_S_NO_ERROR;
}

HRESULT BoundQuery::bind(const WqlQuery& query, const ClassDef& cls, BoundQuery& out) {
  BoundQuery bound;
  bound.query_ = query;
  for (const auto& name : query.properties) {
    CimType type;
    bool array = false;
    if (!propertyType(cls, name, type, array)) return WBEM_E_INVALID_QUERY;
  }
  if (query.where)
    if (const HRESULT hr = bindCondition(*query.where, cls, bound.query_.where); FAILED(hr)) return hr;
  out = std::move(bound);
  return WBEM_S_NO_ERROR;
}

bool BoundQuery::matches(const Getter& get) const { return !query_.where || evaluate(*query_.where, get); }

namespace {

// The names a condition reads.
void namesRead(const WqlCondition& c, std::vector<std::u16string_view>& out) {
  if (c.left) namesRead(*c.left, out);
  if (c.right) namesRead(*c.right, out);
  if (c.kind == CondKind::Compare || c.kind == CondKind::IsNull) out.push_back(c.property);
}

}  // namespace

HRESULT PreparedQuery::make(const WqlQuery& query, std::shared_ptr<const ClassDef> cls, PreparedQuery& out) {
  PreparedQuery made;
  if (const HRESULT hr = BoundQuery::bind(query, *cls, made.bound); FAILED(hr)) return hr;
  const auto& properties = cls->properties;
  made.kept.assign(properties.size(), query.properties.empty());
  for (std::size_t i = 0; i < properties.size(); ++i)
    made.kept[i] = made.kept[i] || properties[i].key ||
                   std::any_of(query.properties.begin(), query.properties.end(),
                               [&](const auto& name) { return text::equalsNoCase(name, properties[i].name); });
  made.wanted = made.kept;
  std::vector<std::u16string_view> names;
  if (const auto& where = made.bound.query().where) namesRead(*where, names);
  for (const auto name : names)
    if (const PropertyDef* p = cls->property(name)) made.wanted[static_cast<std::size_t>(p - properties.data())] = true;
  made.cls = std::move(cls);
  out = std::move(made);
  return WBEM_S_NO_ERROR;
}

HRESULT QueryCache::prepare(std::u16string_view text, const ClassOf& classOf, std::shared_ptr<const PreparedQuery>& out) {
  out.reset();
  std::shared_ptr<const WqlQuery> parsed;
  std::shared_ptr<const PreparedQuery> prepared;
  {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
    if (it != entries_.end()) {
      it->used = ++clock_;
      parsed = it->parsed;
      prepared = it->prepared;
    }
  }
  if (!parsed) {
    auto fresh = std::make_shared<WqlQuery>();
    if (const HRESULT hr = parseWql(text, *fresh); FAILED(hr)) return hr;
    parsed = std::move(fresh);
  }
  auto cls = classOf(parsed->className);
  if (!cls) return WBEM_E_INVALID_CLASS;
  // A schema read again gives the class a new definition: the query is bound to that one.
  if (!prepared || prepared->cls != cls) {
    auto bound = std::make_shared<PreparedQuery>();
    if (const HRESULT hr = PreparedQuery::make(*parsed, std::move(cls), *bound); FAILED(hr)) return hr;
    prepared = std::move(bound);
    keep(text, parsed, prepared);
  }
  out = std::move(prepared);
  return WBEM_S_NO_ERROR;
}

void QueryCache::keep(std::u16string_view text, std::shared_ptr<const WqlQuery> parsed,
                      std::shared_ptr<const PreparedQuery> prepared) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
  if (it == entries_.end()) {
    if (capacity_ == 0) return;
    if (entries_.size() >= capacity_)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    it = entries_.insert(entries_.end(), Entry{std::u16string(text), nullptr, nullptr, 0});
  }
  it->parsed = std::move(parsed);
  it->prepared = std::move(prepared);
  it->used = ++clock_;
}

std::size_t QueryCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool likeMatch(std::u16string_view value, std::u16string_view pattern) {
  const std::u16string v = text::toLower(value), p = text::toLower(pattern);
  std::size_t i = 0, j = 0, star = std::u16string::npos, mark = 0;
  while (i < v.size()) {
    if (j < p.size() && (p[j] == u'_' || p[j] == v[i])) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == u'%') {
      star = j++;
      mark = i;
    } else if (star != std::u16string::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == u'%') ++j;
  return j == p.size();
}

}  // namespace kes::wmi
