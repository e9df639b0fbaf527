// The report category of a section title or an object type, found by keywords, and the style classes
// (colour suffix, icon) each category has in the HTML pages. Both are tables of constant data;
// stateless and safe from any thread.
#pragma once

#include <QString>

namespace nsScopeActionReportGenerator {

enum SA_CATEGORY : int {
  SA_CAT_NONE = 0,
  SA_CAT_GOODNODES = 1,
  SA_CAT_BADNODES = 2,
  SA_CAT_CONTAINER = 3,
  SA_CAT_USER = 4,
  SA_CAT_LOCALSAM = 5,
  SA_CAT_COMPUTER = 6,
  SA_CAT_GROUP = 7,
  SA_CAT_ACCOUNT_INFO = 8,
  SA_CAT_EXTENDED_AD = 9,
  SA_CAT_COMPUTER_ID = 10,
  SA_CAT_AUTOLOGIN = 11,
  SA_CAT_OS = 12,
  SA_CAT_BIOS = 13,
  SA_CAT_BATTERY = 14,
  SA_CAT_AGENT = 15,
  SA_CAT_MEMORY = 16,
  SA_CAT_STARTUP = 17,
  SA_CAT_UPDATES = 18,
  SA_CAT_SOFTWARE = 19,
  SA_CAT_DRIVEMAP = 20,
  SA_CAT_DRIVE = 21,
  SA_CAT_SHARE = 22,
  SA_CAT_SOUND = 23,
  SA_CAT_CPU = 24,
  SA_CAT_PROCESS = 25,
  SA_CAT_PNP = 26,
  SA_CAT_DEVICE = 27,
  SA_CAT_RC_SESSION = 28,
  SA_CAT_SERVICE = 29,
  SA_CAT_EVENTLOG = 30,
  SA_CAT_VIDEO = 31,
  SA_CAT_NETWORK = 32,
  SA_CAT_FILESYSTEM = 33,
  SA_CAT_LOGIN_HISTORY = 34,
  SA_CAT_PRINTER = 35,
  SA_CAT_REGISTRY = 36,
  SA_CAT_ENVVAR = 37,
};

inline constexpr int kCategoryCount = 38;

// The first rule (in their fixed order) that the upper-cased text meets; 0 when none does. Null reads
// as an empty text.
SA_CATEGORY GetCategory(const char16_t* text);
SA_CATEGORY GetCategory(const QString& text);

// The suffix of the colour class ("cat_color" + suffix) and the icon class of a category; category 0
// and numbers outside 1..37 give an empty suffix and "icon_Generic".
struct CategoryStyle {
  const char16_t* colorSuffix;
  const char16_t* imageClass;
};
CategoryStyle GetCategoryStyle(int category);

}  // namespace nsScopeActionReportGenerator
