#include "outside/kesuiext/uiscript.h"

namespace {

// Splits one line into words; false for an unterminated quote or a bad escape.
bool splitWords(const QString& line, QStringList& words) {
  QString word;
  bool inWord = false, quoted = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (quoted) {
      if (c == u'\\') {
        if (i + 1 >= line.size() || (line[i + 1] != u'"' && line[i + 1] != u'\\')) return false;
        word += line[++i];
      } else if (c == u'"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == u' ' || c == u'\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == u'"') {
      if (inWord) return false;
      quoted = inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words.push_back(word);
  return true;
}

bool parseNumber(const QString& text, int low, int high, int& out) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (!ok || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool UiScript::Parse(const QString& text, UiScript& out, QString& error) {
  out = {};
  const QStringList lines = text.split(u'\n');
  int number = 0;
  for (QString line : lines) {
    ++number;
    const auto fail = [&](const QString& why) {
      error = QStringLiteral("line %1: %2").arg(QString::number(number), why);
      out = {};
      return false;
    };
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.size() > kMaxLine) return fail(QStringLiteral("the line is too long"));
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
    QStringList w;
    if (!splitWords(trimmed, w)) return fail(QStringLiteral("an unterminated quote or a bad escape"));
    if (w.isEmpty()) continue;
    if (static_cast<qsizetype>(out.steps.size()) >= kMaxSteps) return fail(QStringLiteral("too many steps"));
    const QString verb = w[0].toLower();
    UiStep s;
    s.line = number;
    const auto limitAt = [&](qsizetype i) {
      return w.size() <= i || parseNumber(w[i], 0, kMaxLimitMs, s.limitMs);
    };
    // A step with too few or too many words is named with what it takes: "not a step" would hide that
    // an unquoted text with blanks is several words.
    struct Form {
      const char16_t* verb;
      qsizetype low, high;
      const char* takes;
    };
    static constexpr Form kForms[] = {
        {u"shift", 1, 1, "no word after it"},          {u"dialog", 2, 3, "NAME [MS]"},
        {u"press", 2, 2, "BUTTON"},                    {u"set", 3, 3, "FIELD TEXT"},
        {u"tick", 3, 3, "BOX on|off"},                 {u"select", 3, 4, "LIST ROW [MS]"},
        {u"answer", 2, 4, "ID [tick|notick] [MS]"},   {u"wait", 3, 4, "KEY VALUE [MS]"},
        {u"dump", 2, 2, "FILE"},                       {u"shot", 2, 2, "NAME"},
        {u"close", 1, 1, "no word after it"},
    };
    for (const Form& form : kForms)
      if (verb == QStringView(form.verb) && (w.size() < form.low || w.size() > form.high))
        return fail(QStringLiteral("%1 takes %2, not %3 word%4%5")
                        .arg(verb, QLatin1String(form.takes), QString::number(w.size() - 1),
                             w.size() == 2 ? QString() : QStringLiteral("s"),
                             w.size() > form.high ? QStringLiteral(" (a text with blanks goes in double quotes)")
                                                  : QString()));
    if (verb == u"shift") {
      out.shiftHeld = true;
      continue;
    } else if (verb == u"dialog") {
      s.kind = UiStep::Dialog;
      s.name = w[1];
      if (!limitAt(2)) return fail(QStringLiteral("a time limit is a number of ms up to 600000"));
    } else if (verb == u"press") {
      s.kind = UiStep::Press;
      s.name = w[1];
    } else if (verb == u"set") {
      s.kind = UiStep::Set;
      s.name = w[1];
      s.value = w[2];
    } else if (verb == u"tick") {
      s.kind = UiStep::Tick;
      s.name = w[1];
      const QString state = w[2].toLower();
      if (state != u"on" && state != u"off") return fail(QStringLiteral("tick takes on or off"));
      s.flag = state == u"on";
    } else if (verb == u"select") {
      s.kind = UiStep::Select;
      s.name = w[1];
      s.value = w[2];
      if (!limitAt(3)) return fail(QStringLiteral("a time limit is a number of ms up to 600000"));
    } else if (verb == u"answer") {
      s.kind = UiStep::Answer;
      if (!parseNumber(w[1], -1000000, 1000000, s.number)) return fail(QStringLiteral("answer takes a button id"));
      qsizetype next = 2;
      if (w.size() > 2 && (w[2].toLower() == u"tick" || w[2].toLower() == u"notick")) {
        s.hasFlag = true;
        s.flag = w[2].toLower() == u"tick";
        next = 3;
      }
      if (w.size() > next + 1 || !limitAt(next))
        return fail(QStringLiteral("answer takes a button id, tick or notick, and a time limit"));
    } else if (verb == u"wait") {
      s.kind = UiStep::Wait;
      s.name = w[1];
      s.value = w[2];
      if (!limitAt(3)) return fail(QStringLiteral("a time limit is a number of ms up to 600000"));
    } else if (verb == u"dump") {
      s.kind = UiStep::Dump;
      s.name = w[1];
    } else if (verb == u"shot") {
      s.kind = UiStep::Shot;
      s.name = w[1];
    } else if (verb == u"close") {
      s.kind = UiStep::Close;
    } else {
      return fail(QStringLiteral("not a step: %1").arg(w[0].left(64)));
    }
    if (s.name.isEmpty() && s.kind != UiStep::Close && s.kind != UiStep::Answer) return fail(QStringLiteral("an empty name"));
    out.steps.push_back(s);
  }
  return true;
}
