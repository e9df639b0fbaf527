#include "platform/win32/locale.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <array>
#include <cstdlib>
#include <string_view>

namespace kes::win32 {
namespace {

struct LocaleFormats {
  std::string_view prefix;  // matched against the start of the locale name
  WORD langId;
  const char* qtName;
  const char* shortDate;
  const char* longDate;
  const char* time;
};

// The Windows defaults of each locale, in Qt's pattern letters; the first row is the fallback.
constexpr LocaleFormats kLocales[] = {
    {"en_US", 0x0409, "en_US", "M/d/yyyy", "dddd, MMMM d, yyyy", "h:mm AP"},
    {"en_GB", 0x0809, "en_GB", "dd/MM/yyyy", "dd MMMM yyyy", "HH:mm"},
    {"fr", 0x040C, "fr_FR", "dd/MM/yyyy", "dddd d MMMM yyyy", "HH:mm"},
    {"de", 0x0407, "de_DE", "dd.MM.yyyy", "dddd, d. MMMM yyyy", "HH:mm"},
};

const LocaleFormats& userLocale() {
  std::string_view name;
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) {
      name = value;
      break;
    }
  }
  for (const auto& row : kLocales)
    if (name.substr(0, row.prefix.size()) == row.prefix) return row;
  return kLocales[0];
}

std::u16string toU16(const QString& s) { return s.toStdU16String(); }

// Each row's locale made once: every date of a report is formatted through it.
QLocale qtLocale(const LocaleFormats& row) {
  static const std::array<QLocale, std::size(kLocales)> made = [] {
    std::array<QLocale, std::size(kLocales)> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = QLocale(QString::fromLatin1(kLocales[i].qtName));
    return out;
  }();
  return made[static_cast<std::size_t>(&row - kLocales)];
}

}  // namespace

WORD userDefaultLangId() { return userLocale().langId; }

std::u16string formatDate(const SYSTEMTIME& st, bool shortFormat) {
  const auto& row = userLocale();
  const QDate date(st.wYear, st.wMonth, st.wDay);
  if (!date.isValid()) return {};
  return toU16(qtLocale(row).toString(date, shortFormat ? row.shortDate : row.longDate));
}

std::u16string formatTimeNoSeconds(const SYSTEMTIME& st) {
  const auto& row = userLocale();
  const QTime time(st.wHour, st.wMinute);
  if (!time.isValid()) return {};
  return toU16(qtLocale(row).toString(time, row.time));
}

}  // namespace kes::win32
