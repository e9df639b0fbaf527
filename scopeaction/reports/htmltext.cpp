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

// Where the first character at or after `from` lies that the escapes below change (tab, line feed,
// carriage return, '"', '&', '<', '>', and with quoting '\\' and apostrophe); the size when none does.
// Most texts of a report have none and are handed back as they are, without a copy.
qsizetype NextSpecial(QStringView text, qsizetype from, bool quoting) {
  for (qsizetype i = from; i < text.size(); ++i) {
    switch (text[i].unicode()) {
      case u'\t': case u'\n': case u'\r': case u'"': case u'&': case u'<': case u'>': return i;
      case u'\\': case u'\'':
        if (quoting) return i;
        break;
      default: break;
    }
  }
  return text.size();
}

// One pass doing what the steps do in turn: with quoting, backslashes doubled and a backslash before
// double quotes; the HTML escapes; with quoting, a backslash before apostrophes.
QString Escape(const QString& text, bool keepEntities, bool quoting) {
  qsizetype at = NextSpecial(text, 0, quoting);
  if (at == text.size()) return text;
  QString out;
  out.reserve(text.size() + text.size() / 8 + 8);
  qsizetype done = 0;
  while (at < text.size()) {
    out += QStringView(text).mid(done, at - done);
    qsizetype used = 1;
    switch (text[at].unicode()) {
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'\'': out += QStringLiteral("\\'"); break;
      case u'"': out += quoting ? QStringLiteral("\\&quot;") : QStringLiteral("&quot;"); break;
      case u'\t': out += QStringLiteral("&nbsp;&nbsp;&nbsp; "); break;
      case u'\n': out += QStringLiteral("<br>"); break;
      case u'\r': break;
      case u'<': out += QStringLiteral("&lt;"); break;
      case u'>': out += QStringLiteral("&gt;"); break;
      default:  // '&'
        if (const qsizetype n = keepEntities ? EntityLength(text, at) : 0; n > 0) {
          out += QStringView(text).mid(at, n);
          used = n;
        } else {
          out += QStringLiteral("&amp;");
        }
    }
    done = at + used;
    at = NextSpecial(text, done, quoting);
  }
  out += QStringView(text).mid(done);
  return out;
}

}  // namespace

QString EscapeHtml(const QString& text, bool keepEntities) { return Escape(text, keepEntities, false); }

QString QuoteRun(const QString& run, bool keepEntities) { return Escape(run, keepEntities, true); }

}  // namespace nsScopeActionReportGenerator::htmltext
