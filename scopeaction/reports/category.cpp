#include "scopeaction/reports/category.h"

#include <array>
#include <iterator>

#include "outside/kesbase/widetext.h"
#include "platform/text/qstring.h"

namespace nsScopeActionReportGenerator {

namespace {

enum class Test { kContains, kEquals };

// One rule: the text must not contain `unless` (when given) and must contain (or equal) one of the
// words.
struct Rule {
  Test test;
  std::array<const char16_t*, 3> words;
  const char16_t* unless;
  SA_CATEGORY category;
};

// The order decides overlapping words ("PROCESSOR" before "PROCESS", "LOCAL USER" before "USER"), and
// the object-type words come only after every inventory word.
constexpr Rule kRules[] = {
    {Test::kContains, {u"MEMORY"}, nullptr, SA_CAT_MEMORY},
    {Test::kContains, {u"ACCOUNT INFORMATION"}, nullptr, SA_CAT_ACCOUNT_INFO},
    {Test::kContains, {u"COMPUTER IDENTITY"}, nullptr, SA_CAT_COMPUTER_ID},
    {Test::kContains, {u"AUTO-LOGIN"}, nullptr, SA_CAT_AUTOLOGIN},
    {Test::kContains, {u"UPDATE HISTORY", u"AVAILABLE UPDATE", u"WINDOWS UPDATE"}, nullptr, SA_CAT_UPDATES},
    {Test::kContains, {u"OPERATING SYSTEM", u"OS ", u"WINDOWS"}, nullptr, SA_CAT_OS},
    {Test::kContains, {u"KESTRAVA AGENT"}, nullptr, SA_CAT_AGENT},
    {Test::kContains, {u"BATTERY"}, nullptr, SA_CAT_BATTERY},
    {Test::kContains, {u"PROCESSOR"}, nullptr, SA_CAT_CPU},
    {Test::kContains, {u"PROCESS"}, nullptr, SA_CAT_PROCESS},
    {Test::kContains, {u"SHARE"}, nullptr, SA_CAT_SHARE},
    {Test::kContains, {u"STARTUP PROGRAM"}, nullptr, SA_CAT_STARTUP},
    {Test::kContains, {u"SOFTWARE PRODUCT", u"HOTFIX", u"PROGRAM"}, u"STARTUP", SA_CAT_SOFTWARE},
    {Test::kContains, {u"MAPPED LOGICAL DISK", u"NETWORK MAP"}, nullptr, SA_CAT_DRIVEMAP},
    {Test::kContains, {u"SOUND"}, nullptr, SA_CAT_SOUND},
    {Test::kContains, {u"PNP", u"USB"}, nullptr, SA_CAT_PNP},
    {Test::kContains, {u"DEVICE DRIVER SERVICE", u"SERVICE"}, nullptr, SA_CAT_SERVICE},
    {Test::kContains, {u"DEVICE"}, nullptr, SA_CAT_DEVICE},
    {Test::kContains, {u"REMOTE CONTROL SESSION"}, nullptr, SA_CAT_RC_SESSION},
    {Test::kContains, {u"EVENT LOG"}, nullptr, SA_CAT_EVENTLOG},
    {Test::kContains, {u"DRIVE"}, nullptr, SA_CAT_DRIVE},
    {Test::kContains, {u"VIDEO"}, nullptr, SA_CAT_VIDEO},
    {Test::kContains, {u"NETWORK"}, nullptr, SA_CAT_NETWORK},
    {Test::kContains, {u"FILE", u"DIRECTORY"}, nullptr, SA_CAT_FILESYSTEM},
    {Test::kContains, {u"LOGIN HISTORY", u"LOGIN EVENT"}, nullptr, SA_CAT_LOGIN_HISTORY},
    {Test::kContains, {u"PRINT"}, nullptr, SA_CAT_PRINTER},
    {Test::kContains, {u"VARIABLE"}, nullptr, SA_CAT_ENVVAR},
    {Test::kContains, {u"BIOS"}, nullptr, SA_CAT_BIOS},
    {Test::kContains, {u"REGISTRY"}, nullptr, SA_CAT_REGISTRY},
    {Test::kContains, {u"EXTENDED AD"}, nullptr, SA_CAT_EXTENDED_AD},
    {Test::kContains, {u"COMPUTER"}, nullptr, SA_CAT_COMPUTER},
    {Test::kContains, {u"LOCAL USER", u"LOCAL GROUP"}, nullptr, SA_CAT_LOCALSAM},
    {Test::kContains, {u"USER"}, nullptr, SA_CAT_USER},
    {Test::kContains, {u"GROUP"}, nullptr, SA_CAT_GROUP},
    {Test::kContains, {u"CONTAINER"}, nullptr, SA_CAT_CONTAINER},
    {Test::kEquals, {u"REPORT_GOODNODES"}, nullptr, SA_CAT_GOODNODES},
    {Test::kEquals, {u"REPORT_BADNODES"}, nullptr, SA_CAT_BADNODES},
};
static_assert(std::size(kRules) == kCategoryCount - 1, "one rule per category but 0");

// Indexed by category.
constexpr CategoryStyle kStyles[kCategoryCount] = {
    {u"", u"icon_Generic"},
    {u"ExecRept_GoodNodes", u"icon_ExecRept_GoodNodes"},
    {u"ExecRept_BadNodes", u"icon_ExecRept_BadNodes"},
    {u"Container", u"icon_Container"},
    {u"User", u"icon_User"},
    {u"LocalSAM", u"icon_LocalSAM"},
    {u"Computer", u"icon_Computer"},
    {u"Group", u"icon_Group"},
    {u"Act_Info", u"icon_ActInformation"},
    {u"ExtendedAD", u"icon_ExtendedAD"},
    {u"ComputerID", u"icon_ComputerIdentity"},
    {u"AutoLogin", u"icon_AutoLogin"},
    {u"OS", u"icon_OS"},
    {u"Bios", u"icon_Bios"},
    {u"Battery", u"icon_Battery"},
    {u"KesAgents", u"icon_KesAgents"},
    {u"Memory", u"icon_Memory"},
    {u"StartupProg", u"icon_StartupProgs"},
    {u"WUS", u"icon_WUS"},
    {u"Software", u"icon_Software"},
    {u"DriveMap", u"icon_DriveMap"},
    {u"Drive", u"icon_Drive"},
    {u"Share", u"icon_Share"},
    {u"Sound", u"icon_Sound"},
    {u"CPU", u"icon_CPU"},
    {u"Program", u"icon_Process"},
    {u"PNP", u"icon_USB"},
    {u"HWDevice", u"icon_HWDevice"},
    {u"RC_Audit", u"icon_RCSession"},
    {u"SysService", u"icon_Service"},
    {u"WinEvent", u"icon_EventLog"},
    {u"Video", u"icon_Video"},
    {u"Network", u"icon_Network"},
    {u"FileSys", u"icon_FileSystem"},
    {u"LoginEvent", u"icon_LoginHistory"},
    {u"Printer", u"icon_Printer"},
    {u"Registry", u"icon_Registry"},
    {u"EnvVar", u"icon_EVars"},
};

bool Meets(const Rule& rule, const QString& upper) {
  if (rule.unless && upper.contains(kes::text::toQString(rule.unless))) return false;
  for (const char16_t* word : rule.words) {
    if (!word) break;
    const QString w = kes::text::toQString(word);
    if (rule.test == Test::kEquals ? upper == w : upper.contains(w)) return true;
  }
  return false;
}

}  // namespace

SA_CATEGORY GetCategory(const QString& text) {
  const QString upper = text.toUpper();
  for (const Rule& rule : kRules) {
    if (Meets(rule, upper)) return rule.category;
  }
  return SA_CAT_NONE;
}

SA_CATEGORY GetCategory(const char16_t* text) {
  return GetCategory(text ? kesbase::ToQString(text) : QString());
}

CategoryStyle GetCategoryStyle(int category) {
  if (category < 0 || category >= kCategoryCount) return kStyles[0];
  return kStyles[category];
}

}  // namespace nsScopeActionReportGenerator
