// The universal-settings catalogue: the 122 numbered settings of the agent, the remote-control
// components, the console, the central database and Intel vPro transport, with their sections, registry
// value names, ranges, locked-mode values and defaults. One constant table, read by the agent's store and
// by the light client alike; the presentation columns travel with it as data. Immutable; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outside/kescentral/kescentral.h"

// A setting's value kind.
enum UNIVERSAL_SETTING_KIND : DWORD {
  SETTING_KIND_INT = 0,
  SETTING_KIND_BOOL = 1,
  SETTING_KIND_TEXT = 2,
  SETTING_KIND_PATH = 3,  // may hold %NAME% references
};

// One catalogue row.
struct UNIVERSAL_SETTING {
  KES_SETTING_UID id;
  DWORD kind;                  // UNIVERSAL_SETTING_KIND
  DWORD section;               // index into the section names
  const char16_t* key;         // the registry value name; empty for a row without one
  const char16_t* category;    // the path shown to administrators
  const char16_t* group;
  const char16_t* displayName;
  DWORD flag;                  // carried as data
  DWORD minimum;               // minimum and maximum 0: no range
  DWORD maximum;               // 4294967295: no upper bound
  const char16_t* lockedValue;  // null: none
  const char16_t* defaultValue;
  const char16_t* description;
};

// The sender of mail that names none: setting 167's default, and the agent's alerts' and the schedules'.
inline constexpr char16_t kDefaultMailSender[] = u"no-reply@kestrava.invalid";

inline constexpr std::size_t kUniversalSettingsCount = 122;
inline constexpr DWORD kUniversalSettingsSectionCount = 8;

// The rows in catalogue order.
std::span<const UNIVERSAL_SETTING> UniversalSettingsCatalogue();
// The row of an identifier; null for one the catalogue does not know.
const UNIVERSAL_SETTING* FindSettingDefinition(KES_SETTING_UID id);
// A settings text's fields ("version|flags|refresh|n|id=value...|m|id=value..."), split at every "|".
std::vector<std::u16string_view> SplitSettingsFields(std::u16string_view text);
// Whether the row holds a password (mail 30, database 606, the vPro certificate's and proxies' 704, 714,
// 724): a value that travels only where it stays secret and that the tools never show.
bool IsPasswordSetting(KES_SETTING_UID id);
// "KMC", "KRMC", "KRMS", "KAGT", "TXT_CUSTOM", "IMG_CUSTOM", "KDB", "AMT" for 0-7; empty otherwise.
std::u16string GetUniversalSettingsSectionName(DWORD index);
