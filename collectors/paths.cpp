#include "collectors/paths.h"

#include <optional>

#include "collectors/environment.h"
#include "collectors/registrypath.h"
#include "platform/accounts/profile.h"
#include "platform/fs/winpath.h"
#include "platform/registry/helpers.h"
#include "platform/text/utf.h"
#include "platform/text/variables.h"

namespace kes::collectors {
namespace {

using registry::Hive;
using registry::Key;

constexpr std::u16string_view kSystemEnvironment = u"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::u16string_view kWindowsNt = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kWindows = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr std::u16string_view kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Variables may name each other; a cycle ends here with the names left as written.
constexpr int kMaxDepth = 4;

// Where a special folder lies: below the session user's profile, the all-users profile, the Windows
// folder, the program-files folder, or the system drive.
enum class Base { User, Common, Windows, ProgramFiles, Drive };

struct SpecialFolder {
  std::u16string_view name;
  int csidl;
  Base base;
  std::u16string_view below;
};

constexpr SpecialFolder kSpecialFolders[] = {
    {u"ADMINTOOLS", 48, Base::User, u"Start Menu\\Programs\\Administrative Tools"},
    {u"COMMON_ADMINTOOLS", 47, Base::Common, u"Start Menu\\Programs\\Administrative Tools"},
    {u"APPDATA", 26, Base::User, accounts::kAppDataBelowProfile},
    {u"COMMON_APPDATA", 35, Base::Common, accounts::kAppDataBelowProfile},
    {u"DESKTOPDIRECTORY", 16, Base::User, u"Desktop"},
    {u"COMMON_DESKTOPDIRECTORY", 25, Base::Common, u"Desktop"},
    {u"MYDOCUMENTS", 5, Base::User, u"My Documents"},
    {u"COMMON_DOCUMENTS", 46, Base::Common, u"Documents"},
    {u"FAVORITES", 6, Base::User, u"Favorites"},
    {u"COMMON_FAVORITES", 31, Base::Common, u"Favorites"},
    {u"MYMUSIC", 13, Base::User, u"My Documents\\My Music"},
    {u"COMMON_MUSIC", 53, Base::Common, u"Documents\\My Music"},
    {u"MYPICTURES", 39, Base::User, u"My Documents\\My Pictures"},
    {u"COMMON_PICTURES", 54, Base::Common, u"Documents\\My Pictures"},
    {u"MYVIDEO", 14, Base::User, u"My Documents\\My Videos"},
    {u"COMMON_VIDEO", 55, Base::Common, u"Documents\\My Videos"},
    {u"FONTS", 20, Base::Windows, u"Fonts"},
    {u"PROGRAM_FILES", 38, Base::ProgramFiles, u""},
    {u"PROGRAM_FILESX86", 42, Base::Drive, u"Program Files (x86)"},
    {u"PROGRAM_FILES_COMMON", 43, Base::ProgramFiles, u"Common Files"},
    {u"PROGRAM_FILES_COMMONX86", 44, Base::Drive, u"Program Files (x86)\\Common Files"},
    {u"PROGRAMS", 2, Base::User, u"Start Menu\\Programs"},
    {u"COMMON_PROGRAMS", 23, Base::Common, u"Start Menu\\Programs"},
    {u"COMMON_STARTMENU", 22, Base::Common, u"Start Menu"},
    {u"COMMON_STARTUP", 24, Base::Common, u"Start Menu\\Programs\\Startup"},
    {u"STARTMENU", 11, Base::User, u"Start Menu"},
    {u"STARTUP", 7, Base::User, u"Start Menu\\Programs\\Startup"},
    {u"COMMON_TEMPLATES", 45, Base::Common, u"Templates"},
    {u"COOKIES", 33, Base::User, u"Cookies"},
    {u"DESKTOP", 0, Base::User, u"Desktop"},
    {u"HISTORY", 34, Base::User, u"Local Settings\\History"},
    {u"INTERNET_CACHE", 32, Base::User, u"Local Settings\\Temporary Internet Files"},
    {u"LOCAL_APPDATA", 28, Base::User, accounts::kLocalAppDataBelowProfile},
    {u"NETHOOD", 19, Base::User, u"NetHood"},
    {u"PERSONAL", 5, Base::User, u"My Documents"},
    {u"PRINTHOOD", 27, Base::User, u"PrintHood"},
    {u"PROFILE", 40, Base::User, u""},
    {u"RECENT", 8, Base::User, u"Recent"},
    {u"SENDTO", 9, Base::User, u"SendTo"},
    {u"SYSTEM", 37, Base::Windows, u"system32"},
    {u"SYSTEMX86", 41, Base::Windows, u"SysWOW64"},
    {u"TEMPLATES", 21, Base::User, u"Templates"},
    {u"WINDOWS", 36, Base::Windows, u""},
};

// A value of the computer's registry as text, REG_EXPAND_SZ left unexpanded; nothing when missing.
std::optional<std::u16string> ReadText(const machine::Machine& computer, Hive hive, std::u16string_view keyPath,
                                       std::u16string_view name, DWORD* type = nullptr) {
  registry::Registry store;
  Key key;
  if (computer.registry(store) || store.openKey(hive, keyPath, KEY_READ | KEY_WOW64_64KEY, key)) return std::nullopt;
  registry::Value value;
  std::u16string text;
  if (key.queryValue(name, value) || value.toString(text)) return std::nullopt;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
  if (type) *type = value.type;
  return text;
}

class Expander {
 public:
  explicit Expander(const machine::Machine& computer) : computer_(computer) {}

  std::u16string Expand(std::u16string_view text, int depth) {
    std::optional<std::u16string> out = text::expandVariablesWithin(
        text, [&](std::u16string_view name) { return lookUps_.take() ? Find(name, depth) : std::nullopt; });
    if (!out) tooLong_ = true;
    return out ? std::move(*out) : std::u16string(text);
  }

  // A value that names others many times over multiplies at each level, and a user writes their own
  // variables: an expansion past its bounds did not give the folder's path.
  bool Exceeded() const { return tooLong_ || lookUps_.spent(); }

  std::optional<std::u16string> Find(std::u16string_view name, int depth) {
    if (name.empty() || depth > kMaxDepth) return std::nullopt;
    if (std::optional<std::u16string> user = UserVariable(name, depth)) return user;
    if (std::optional<std::u16string> known = WellKnown(name, depth)) return known;
    return SystemVariable(name, depth);
  }

  std::optional<std::u16string> SystemVariable(std::u16string_view name, int depth) {
    return Stored(Hive::LocalMachine, kSystemEnvironment, name, depth);
  }

  std::optional<std::u16string> UserProfile(int depth) {
    if (!SessionSid()) return std::nullopt;
    std::optional<std::u16string> path =
        Stored(Hive::LocalMachine, std::u16string(kProfileList) + u"\\" + *sid_, u"ProfileImagePath", depth);
    if (path && path->empty()) return std::nullopt;
    return path;
  }

  std::u16string Profiles(int depth) {
    return MachineText(kProfileList, u"ProfilesDirectory", u"%SystemDrive%\\Documents and Settings", depth);
  }
  std::u16string AllUsers(int depth) {
    return Profiles(depth) + u"\\" + MachineText(kProfileList, u"AllUsersProfile", u"All Users", depth);
  }
  std::u16string WindowsFolder(int depth) { return MachineText(kWindowsNt, u"SystemRoot", u"%SystemRoot%", depth); }
  std::u16string ProgramFiles(int depth) {
    return MachineText(kWindows, u"ProgramFilesDir", u"%ProgramFiles%", depth);
  }

 private:
  std::optional<std::u16string> Stored(Hive hive, std::u16string_view keyPath, std::u16string_view name, int depth) {
    DWORD type = 0;
    std::optional<std::u16string> text = ReadText(computer_, hive, keyPath, name, &type);
    if (text && type == REG_EXPAND_SZ) return Expand(*text, depth + 1);
    return text;
  }

  std::u16string MachineText(std::u16string_view keyPath, std::u16string_view name, std::u16string_view fallback,
                             int depth) {
    if (std::optional<std::u16string> text = Stored(Hive::LocalMachine, keyPath, name, depth)) return *text;
    return fs::expandSystemVariables(fallback);
  }

  // The SID text of the active interactive session's user, looked up once.
  const std::optional<std::u16string>& SessionSid() {
    if (!sidRead_) {
      sidRead_ = true;
      std::u16string user, sid;
      if (GetActiveSessionUser(computer_, user) == 0 && GetAccountSIDString(computer_, user, sid) == 0) sid_ = sid;
    }
    return sid_;
  }

  std::optional<std::u16string> UserVariable(std::u16string_view name, int depth) {
    if (!SessionSid()) return std::nullopt;
    return Stored(Hive::Users, *sid_ + u"\\Environment", name, depth);
  }

  std::optional<std::u16string> WellKnown(std::u16string_view name, int depth) {
    const auto is = [&](std::u16string_view known) { return text::equalsNoCase(name, known); };
    if (is(u"SystemRoot") || is(u"windir")) return WindowsFolder(depth);
    if (is(u"SystemDrive")) return std::u16string(fs::systemDrive());
    if (is(u"ProgramFiles")) return ProgramFiles(depth);
    if (is(u"ALLUSERSPROFILE")) return AllUsers(depth);
    if (is(u"COMPUTERNAME")) return computer_.name();
    if (is(u"USERPROFILE")) return UserProfile(depth);
    if (is(u"APPDATA")) {
      std::optional<std::u16string> profile = UserProfile(depth);
      if (profile) *profile = accounts::appDataFolder(*profile);
      return profile;
    }
    return std::nullopt;
  }

  const machine::Machine& computer_;
  text::LookUpBudget lookUps_;
  bool tooLong_ = false;
  bool sidRead_ = false;
  std::optional<std::u16string> sid_;
};

const SpecialFolder* FindSpecialFolder(std::u16string_view name) {
  for (const SpecialFolder& folder : kSpecialFolders)
    if (text::equalsNoCase(folder.name, name)) return &folder;
  return nullptr;
}

std::u16string Below(std::u16string base, std::u16string_view below) {
  if (below.empty()) return base;
  return base + u"\\" + std::u16string(below);
}

}  // namespace

int CsidlNumber(std::u16string_view name) {
  const SpecialFolder* folder = FindSpecialFolder(name);
  return folder ? folder->csidl : -1;
}

bool GetCsidlFolderPath(const machine::Machine& computer, std::u16string_view token, std::u16string& path) {
  path.clear();
  constexpr std::u16string_view kPrefix = u"CSIDL_";
  if (token.size() < kPrefix.size() || !text::equalsNoCase(token.substr(0, kPrefix.size()), kPrefix)) return false;
  const SpecialFolder* folder = FindSpecialFolder(token.substr(kPrefix.size()));
  if (!folder) return false;
  Expander expander(computer);
  switch (folder->base) {
    case Base::User: {
      std::optional<std::u16string> profile = expander.UserProfile(0);
      if (!profile) return false;
      path = Below(*profile, folder->below);
      break;
    }
    case Base::Common: path = Below(expander.AllUsers(0), folder->below); break;
    case Base::Windows: path = Below(expander.WindowsFolder(0), folder->below); break;
    case Base::ProgramFiles: path = Below(expander.ProgramFiles(0), folder->below); break;
    case Base::Drive: path = Below(std::u16string(fs::systemDrive()), folder->below); break;
  }
  if (expander.Exceeded() || path.size() > text::kMaxExpandedLength) path.clear();
  return !path.empty();
}

DWORD GetSystemEnvironmentVariable(const machine::Machine& computer, std::u16string_view name,
                                   std::u16string& value) {
  value.clear();
  if (name.starts_with(u'%')) name.remove_prefix(1);
  if (name.ends_with(u'%')) name.remove_suffix(1);
  if (name.empty()) return 0;
  registry::Registry store;
  Key key;
  if (const DWORD rc = computer.registry(store)) return rc;
  if (const DWORD rc = store.openKey(Hive::LocalMachine, kSystemEnvironment, KEY_READ | KEY_WOW64_64KEY, key))
    return rc;
  std::vector<std::u16string> names;
  if (const DWORD rc = registry::RegEnumValueNames(key, names)) return rc;
  for (const std::u16string& candidate : names) {
    if (!text::equalsNoCase(candidate, name)) continue;
    registry::Value stored;
    std::u16string text;
    // Longer values do not fit the caller's 2048-byte buffer.
    if (key.queryValue(candidate, stored) || stored.data.size() > 2048 || stored.toString(text)) continue;
    if (stored.type == REG_EXPAND_SZ) {
      value = ExpandUserEnvironmentText(computer, text);
      return 0;
    }
    if (stored.type == REG_SZ) {
      value = text;
      return 0;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

std::u16string ExpandPathVariables(const machine::Machine& computer, std::u16string_view text) {
  return ExpandPathVariablesWithin(computer, text).value_or(std::u16string());
}

std::optional<std::u16string> ExpandPathVariablesWithin(const machine::Machine& computer, std::u16string_view text) {
  std::u16string out;
  // Each pair of percent signs in turn, so a long text costs no deep recursion.
  while (true) {
    const std::size_t open = text.find(u'%');
    const std::size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      if (text.size() > text::kMaxExpandedLength - out.size()) return std::nullopt;
      return out + std::u16string(text);
    }
    const std::u16string_view name = text.substr(open + 1, close - open - 1);
    std::u16string value;
    if (name.size() >= 6 && text::equalsNoCase(name.substr(0, 6), u"CSIDL_")) {
      if (!GetCsidlFolderPath(computer, name, value)) value = u"%" + std::u16string(name) + u"%";
    } else if (GetSystemEnvironmentVariable(computer, name, value) != 0 || name.empty()) {
      value = ExpandUserEnvironmentText(computer, u"%" + std::u16string(name) + u"%");
    }
    // A user's own variable named many times over would multiply a short request: no path is that long.
    if (open + value.size() > text::kMaxExpandedLength - out.size()) return std::nullopt;
    out += std::u16string(text.substr(0, open)) + value;
    text.remove_prefix(close + 1);
  }
}

}  // namespace kes::collectors
