#include "core/messagetable.h"

#include <cstdarg>
#include <span>

#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/win32/locale.h"

namespace {

struct MessageRow {
  DWORD id;
  const char16_t* text;
};

constexpr DWORD kFirstId = 90000;
constexpr DWORD kLastId = 90054;
constexpr WORD kFrenchLanguage = 1036;

constexpr MessageRow kEnglish[] = {
    {90000, u"The process didn't return any readable output."},
    {90001, u"Failed to read process output console text. %s"},
    {90002, u"Unknown"},
    {90003, u"Undefined"},
    {90004, u"Unavailable"},
    {90005, u"None"},
    {90006, u"On"},
    {90007, u"Off"},
    {90008, u"Please wait..."},
    {90009, u"Ready"},
    {90010, u"Busy"},
    {90011, u"Door is open"},
    {90012, u"Error state"},
    {90013, u"Initializing"},
    {90014, u"Manual feed state"},
    {90015, u"Out of toner"},
    {90016, u"Not available for printing"},
    {90017, u"Offline"},
    {90018, u"Out of memory"},
    {90019, u"Output bin is full"},
    {90020, u"Cannot print the current page"},
    {90021, u"Paper is jammed"},
    {90022, u"Out of paper"},
    {90023, u"Paper problem"},
    {90024, u"Paused"},
    {90025, u"Being deleted"},
    {90026, u"Power save mode"},
    {90027, u"Printing"},
    {90028, u"Processing a print job"},
    {90029, u"Status is unknown"},
    {90030, u"Low on toner"},
    {90031, u"User intervention required"},
    {90032, u"Waiting"},
    {90033, u"Warming up"},
    {90034, u"Low Color (4 bit)"},
    {90035, u"256 Colors"},
    {90036, u"High Color (15 bit)"},
    {90037, u"High Color (16 bit)"},
    {90038, u"True Color (24 bit)"},
    {90039, u"True Color (32 bit)"},
    {90040, u"Kestrava - Console Output"},
    {90041, u"Local machine:\t%s\n"},
    {90042, u"Process:\t\t%s\nArguments:\t%s\n"},
    {90043, u"Failed to query the process console output.\n\nCouldn't query a temporary directory."},
    {90044, u"Day"},
    {90045, u"Days"},
    {90046, u"Hour"},
    {90047, u"Hours"},
    {90048, u"Minute"},
    {90049, u"Minutes"},
    {90050, u"Second"},
    {90051, u"Seconds"},
    {90052, u"Kestrava Remote Control Alert - Target: [*MACID*] - from: [*R_USER*] on [*R_MACID*] - Date: [*DATE*]"},
    {90053,
     u"Target Host: [*MACID*] - From: [*R_USER*] on: [*R_MACID*] - Started on:  [*S_START*] - Ended on: [*S_END*] - "
     u"Visual Notification: [*VFLAG*]"},
    {90054, u"Franklin Gothic Medium Cond"},
};

constexpr MessageRow kFrench[] = {
    {90000, u"Le programme n'a renvoyé aucune sortie de donnée."},
    {90001, u"La sortie de donnée du programme n'a pas pus être lu. %s"},
    {90002, u"Inconnu"},
    {90003, u"Indéfini"},
    {90004, u"Indisponible"},
    {90005, u"Aucun"},
    {90006, u"Oui"},
    {90007, u"Non"},
    {90008, u"Veuillez patienter"},
    {90044, u"Jour"},
    {90045, u"Jours"},
    {90046, u"Heure"},
    {90047, u"Heures"},
    {90048, u"Minute"},
    {90049, u"Minutes"},
    {90050, u"Seconde"},
    {90051, u"Secondes"},
    {90052,
     u"Notification de Kestrava Remote Control - Ordinateur: [*MACID*] - Utilisateur Réseau: [*R_USER*] sur "
     u"[*R_MACID*] - Date: [*DATE*]"},
    {90053,
     u"Ordinateur: [*MACID*] - Utilisateur Réseau: [*R_USER*] sur: [*R_MACID*] - Heure de connexion:  [*S_START*] - "
     u"Heure de deconnexion: [*S_END*] - Notification Visuelle: [*VFLAG*]"},
};

static_assert(std::size(kEnglish) == kLastId - kFirstId + 1);

bool Search(std::span<const MessageRow> table, DWORD id, std::u16string& out) {
  for (const auto& row : table)
    if (row.id == id) {
      out = row.text;
      return true;
    }
  return false;
}

WORD UserLanguage() {
  return kes::win32::primaryLangId(kes::win32::userDefaultLangId()) == kes::win32::LANG_FRENCH ? kFrenchLanguage : 0;
}

}  // namespace

bool LookupBuiltinMessage(std::u16string& out, DWORD id, WORD language) {
  out.clear();
  if (id < kFirstId || id > kLastId) return false;
  const bool found = kes::win32::primaryLangId(language) == kes::win32::LANG_FRENCH ? Search(kFrench, id, out)
                                                                                     : Search(kEnglish, id, out);
  if (!out.empty()) return found;
  return Search(kEnglish, id, out);
}

std::u16string LoadBuiltinMessage(DWORD id) {
  std::u16string text;
  LookupBuiltinMessage(text, id, UserLanguage());
  return text;
}

QString FormatResourceString(UINT id, ...) {
  const std::u16string pattern = LoadBuiltinMessage(id);
  if (pattern.empty()) return {};
  va_list args;
  va_start(args, id);
  const std::u16string text = kes::text::vformatW(pattern.c_str(), args);
  va_end(args);
  return kes::text::toQString(text);
}
