#include "scopeaction/reports/htmltext.h"

namespace nsScopeActionReportGenerator::htmltext {

namespace {

bool IsAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(QChar c) {
  return IsAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Length of the entity starting at text[at] ('&'), 0 when none starts there.
qsizetype EntityLength(const QString& text, qsizetype at) {
  qsizetype i = at + 1;
  if (i < text.size() && text[i] == u'#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == u'x' || text[i] == u'X');
    if (hex) ++i;
    const qsizetype first = i;
    while (i < text.size() && (hex ? IsHexDigit(text[i]) : IsAsciiDigit(text[i]))) ++i;
    if (i == first) return 0;
  } else {
    if (i >= text.size() || !IsAsciiLetter(text[i])) return 0;
    while (i < text.size() && (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]))) ++i;
  }
  if (i >= text.size() || text[i] != u';') return 0;
  return i + 1 - at;
}

}  // namespace

QString EscapeHtml(const QString& text, bool keepEntities) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    switch (c.unicode()) {
      case u'\t': out += QStringLiteral("&nbsp;&nbsp;&nbsp; "); break;
      case u'\n': out += QStringLiteral("<br>"); break;
      case u'\r': break;
      case u'"': out += QStringLiteral("&quot;"); break;
      case u'<': out += QStringLiteral("&lt;"); break;
      case u'>': out += QStringLiteral("&gt;"); break;
      case u'&':
        if (keepEntities) {
          if (const qsizetype n = EntityLength(text, i); n > 0) {
            out += QStringView(text).mid(i, n);
            i += n - 1;
            break;
          }
        }
        out += QStringLiteral("&amp;");
        break;
      default: out += c;
    }
  }
  return out;
}

QString QuoteRun(const QString& run, bool keepEntities) {
  // One pass doing what the steps do in turn: backslashes doubled, a backslash before double quotes,
  // EscapeHtml, a backslash before apostrophes.
  QString out;
  out.reserve(run.size() + run.size() / 8 + 8);
  for (qsizetype i = 0; i < run.size(); ++i) {
    const QChar c = run[i];
    switch (c.unicode()) {
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'"': out += QStringLiteral("\\&quot;"); break;
      case u'\'': out += QStringLiteral("\\'"); break;
      case u'\t': out += QStringLiteral("&nbsp;&nbsp;&nbsp; "); break;
      case u'\n': out += QStringLiteral("<br>"); break;
      case u'\r': break;
      case u'<': out += QStringLiteral("&lt;"); break;
      case u'>': out += QStringLiteral("&gt;"); break;
      case u'&':
        if (keepEntities) {
          if (const qsizetype n = EntityLength(run, i); n > 0) {
            out += QStringView(run).mid(i, n);
            i += n - 1;
            break;
          }
        }
        out += QStringLiteral("&amp;");
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace nsScopeActionReportGenerator::htmltext
