// The arithmetic and logical evaluator of dynamic values.
#include <cmath>
#include <cstdint>

#include "scopeaction/model/dynavalue.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::FormatFixed6;
using kes::scopeaction::Q;
using kes::scopeaction::ReadDouble;
using kes::scopeaction::W;

namespace {

// Evaluation recurses only through regrouping, which a regrouped group never needs again; the limit
// guards the stack all the same.
constexpr int kMaxDepth = 64;
thread_local int depth = 0;

struct DepthGuard {
  DepthGuard() { ++depth; }
  ~DepthGuard() { --depth; }
};

bool IsTight(QChar c) { return QStringView(u"*/<>=DGL").contains(c); }

bool StartsWithAt(const QString& text, qsizetype at, QStringView word) {
  return QStringView(text).mid(at).startsWith(word);
}

// The bitwise operators and NOT work on the value truncated to a signed 64-bit integer; a value outside
// that range has no such integer.
bool ToInt64(double value, std::int64_t& out) {
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

QString StripGroup(QString text) {
  qsizetype first = 0;
  while (first < text.size() && text[first] == u'(') ++first;
  qsizetype last = text.size();
  while (last > first && text[last - 1] == u')') --last;
  return text.mid(first, last - first);
}

}  // namespace

bool SAO_DYNA_VALUE::IsOperator(QChar c) { return QStringView(u"!&*+/<=>DGL|").contains(c); }

bool SAO_DYNA_VALUE::NormalizeOperationString(QString& text) {
  QString normal;
  normal.reserve(text.size() + 2);
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u' ' || u == u'\t') continue;
    if (u == u'[' || u == u'{')
      normal.append(u'(');
    else if (u == u']' || u == u'}')
      normal.append(u')');
    else if (u >= u'a' && u <= u'z')
      normal.append(QChar(u - u'a' + u'A'));
    else
      normal.append(c);
  }

  static constexpr QStringView kWords[] = {u"TRUE", u"FALSE", u"AND", u"OR", u"NOT", u">=", u"<=", u"<>"};
  for (qsizetype at = 0; at < normal.size();) {
    if (normal[at].unicode() >= u'0' && normal[at].unicode() <= u'9') {
      ++at;
      continue;
    }
    qsizetype matched = 0;
    for (QStringView word : kWords) {
      if (StartsWithAt(normal, at, word)) {
        matched = word.size();
        break;
      }
    }
    if (!matched && QStringView(u"-+*=./()><").contains(normal[at])) matched = 1;
    if (!matched) return false;
    at += matched;
  }

  static constexpr QStringView kReplacements[][2] = {
      {u"TRUE", u"1"}, {u"FALSE", u"0"}, {u"AND", u"&"}, {u"OR", u"|"}, {u"NOT", u"!"}, {u">=", u"G"}, {u"<=", u"L"},
      {u"<>", u"D"},   {u"+-", u"-"},    {u"-+", u"-"},  {u"*+", u"*"}, {u"/+", u"/"},  {u"++", u"+"}};
  for (const auto& [from, to] : kReplacements) normal.replace(from.toString(), to.toString());
  if (!normal.contains(u'(')) normal.prepend(u'(');
  if (!normal.contains(u')')) normal.append(u')');
  text = normal;
  return true;
}

double SAO_DYNA_VALUE::GetNumericalValue(const QString& text, qsizetype& position) {
  const qsizetype start = position;
  // Each leading "-" negates: the first one subtracts, any further one is the sign of the number.
  qsizetype at = start;
  while (at < text.size() && text[at] == u'-') ++at;
  const qsizetype minuses = at - start;
  const qsizetype digits = at;
  while (at < text.size() && ((text[at] >= u'0' && text[at] <= u'9') || text[at] == u'.')) ++at;
  if (at == start) {
    position = start + 1;
    return 0;
  }
  position = at;
  const double magnitude = ReadDouble(QStringView(text).mid(digits, at - digits));
  return minuses % 2 ? -magnitude : magnitude;
}

bool SAO_DYNA_VALUE::ApplyNumericalPrecedence(QString& text) {
  QString output;
  // The current term is termOpen "(" followed by term; tight operators only ever put "(" in front.
  QString term;
  qsizetype termOpen = 0;
  bool open = false;
  bool tight = false;
  auto flush = [&] {
    output.append(QString(termOpen, u'('));
    output.append(term);
    term.clear();
    termOpen = 0;
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A "-" right after an operator or "(" is the sign of the operand that follows.
    const bool sign = c == u'-' && (i == 0 || IsOperator(text[i - 1]) || text[i - 1] == u'-' || text[i - 1] == u'(');
    if (sign || (!IsOperator(c) && c != u'-')) {
      term.append(c);
    } else if (IsTight(c)) {
      if (open) term.append(u')');
      term.append(c);
      ++termOpen;
      open = true;
      tight = true;
    } else {
      if (open) term.append(u')');
      open = false;
      term.append(c);
      flush();
    }
  }
  if (open) term.append(u')');
  flush();
  if (!tight || StripGroup(output) == text) return false;
  text = output;
  return true;
}

bool SAO_DYNA_VALUE::ResolveToken(QString token, double& result) {
  token = StripGroup(token);
  if (token.isEmpty()) {
    result = 0;
    return true;
  }
  QString regrouped = token;
  if (ApplyNumericalPrecedence(regrouped)) return CompileStringOpValue(W(regrouped), &result, 1) == ERROR_SUCCESS;

  double accumulator = 0;
  QChar pending;
  bool negate = false;
  bool first = true;
  for (qsizetype at = 0; at < token.size();) {
    const QChar c = token[at];
    if (c == u'!') {
      negate = !negate;
      ++at;
      continue;
    }
    if (IsOperator(c)) {
      if (!pending.isNull()) return false;
      pending = c;
      ++at;
      continue;
    }
    double operand = GetNumericalValue(token, at);
    if (!std::isfinite(operand)) return false;
    if (negate) {
      std::int64_t bits = 0;
      if (!ToInt64(operand, bits)) return false;
      operand = static_cast<double>(~bits);
      negate = false;
    }
    if (first) {
      accumulator = operand;
      first = false;
      continue;
    }
    const char16_t op = pending.isNull() ? u'+' : pending.unicode();
    pending = QChar();
    switch (op) {
      case u'+': accumulator += operand; break;
      case u'*': accumulator *= operand; break;
      case u'/':
        if (operand == 0) return false;
        accumulator /= operand;
        break;
      case u'&':
      case u'|': {
        std::int64_t a = 0, b = 0;
        if (!ToInt64(accumulator, a) || !ToInt64(operand, b)) return false;
        accumulator = static_cast<double>(op == u'&' ? (a & b) : (a | b));
        break;
      }
      case u'<': accumulator = accumulator < operand; break;
      case u'>': accumulator = accumulator > operand; break;
      case u'=': accumulator = accumulator == operand; break;
      case u'D': accumulator = accumulator != operand; break;
      case u'G': accumulator = accumulator >= operand; break;
      case u'L': accumulator = accumulator <= operand; break;
      default: return false;
    }
    if (!std::isfinite(accumulator)) return false;
  }
  result = accumulator;
  return true;
}

DWORD SAO_DYNA_VALUE::CompileStringOpValue(const char16_t* text, double* result, unsigned long normalized) {
  if (depth >= kMaxDepth) return ERROR_INVALID_DATA;
  const DepthGuard guard;
  QString expression = Q(text ? text : u"");
  if (!normalized && !NormalizeOperationString(expression)) return ERROR_INVALID_DATA;
  for (;;) {
    qsizetype open = expression.lastIndexOf(u'(');
    qsizetype length = expression.size();
    if (open >= 0) {
      const qsizetype close = expression.indexOf(u')', open);
      if (close < 0) return ERROR_INVALID_DATA;
      length = close - open + 1;
    } else if (expression.contains(u')')) {
      return ERROR_INVALID_DATA;
    } else {
      open = 0;
    }
    double value = 0;
    // A value that is not finite has no six-decimal text to carry on with.
    if (!ResolveToken(expression.mid(open, length), value) || !std::isfinite(value)) return ERROR_INVALID_DATA;
    const QString formatted = FormatFixed6(value);
    if (length == expression.size()) {
      if (result) *result = ReadDouble(formatted);
      return ERROR_SUCCESS;
    }
    expression.replace(open, length, formatted);
  }
}
