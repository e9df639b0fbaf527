#include "platform/accounts/profile.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/directory/dn.h"
#include "platform/fs/beneath.h"
#include "platform/fs/lockfile.h"
#include "platform/fs/winpath.h"
#include "platform/machine/identity.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/text/variables.h"
#include "platform/win32/errors.h"

namespace kes::accounts {
namespace {

using machine::Machine;
using registry::Hive;
using registry::Key;
using registry::Registry;
using registry::Value;

constexpr std::u16string_view kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::u16string_view kSystemEnvironment = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::u16string_view kProfiles = u"Documents and Settings";
constexpr std::u16string_view kShellFolders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

struct Folder {
  std::u16string_view shellFolder;  // its Shell Folders value; empty for none
  std::u16string_view path;         // below the profile
};

// The profile's folders in the pre-Vista layout.
constexpr Folder kFolders[] = {
    {u"AppData", kAppDataBelowProfile},
    {u"Cookies", u"Cookies"},
    {u"Desktop", u"Desktop"},
    {u"Favorites", u"Favorites"},
    {u"Local AppData", kLocalAppDataBelowProfile},
    {u"Local Settings", u"Local Settings"},
    {u"", u"Local Settings\\Temp"},
    {u"NetHood", u"NetHood"},
    {u"Personal", u"My Documents"},
    {u"PrintHood", u"PrintHood"},
    {u"Recent", u"Recent"},
    {u"SendTo", u"SendTo"},
    {u"Start Menu", u"Start Menu"},
    {u"Programs", u"Start Menu\\Programs"},
    {u"Startup", u"Start Menu\\Programs\\Startup"},
    {u"Templates", u"Templates"},
};

// The service accounts' profiles lie below the Windows folder.
struct ServiceProfile {
  std::u16string_view sid;
  std::u16string_view path;  // unexpanded
};

constexpr ServiceProfile kServiceProfiles[] = {
    {u"S-1-5-18", u"%SystemRoot%\\system32\\config\\systemprofile"},
    {u"S-1-5-19", u"%SystemRoot%\\ServiceProfiles\\LocalService"},
    {u"S-1-5-20", u"%SystemRoot%\\ServiceProfiles\\NetworkService"},
};

// Variables PathUnExpandEnvStrings puts back, when their values begin a path.
constexpr std::u16string_view kUnexpandable[] = {u"ALLUSERSPROFILE", u"APPDATA",    u"USERPROFILE",
                                                 u"ProgramFiles",    u"SystemRoot", u"SystemDrive"};

std::u16string_view serviceProfile(const Sid& sid) {
  const std::u16string text = sid.text();
  for (const auto& p : kServiceProfiles)
    if (p.sid == text) return p.path;
  return {};
}

// ExpandEnvironmentStrings over a block: "%NAME%" of the block replaced, others kept as written (the
// closing "%" of an unknown name may open the next one). Nothing for a text that would expand too far: a
// user writes their own variables, and each that names the one before many times would multiply it.
std::optional<std::u16string> expandWith(const Environment& env, std::u16string_view text) {
  return text::expandVariablesWithin(text, [&](std::u16string_view name) -> const std::u16string* {
    const auto found = std::find_if(env.begin(), env.end(), [&](const auto& v) { return text::equalsNoCase(v.first, name); });
    return found == env.end() ? nullptr : &found->second;
  });
}

void setVariable(Environment& env, std::u16string_view name, std::u16string value) {
  for (auto& v : env)
    if (text::equalsNoCase(v.first, name)) {
      v.second = std::move(value);
      return;
    }
  env.emplace_back(std::u16string(name), std::move(value));
}

std::u16string variable(const Environment& env, std::u16string_view name) {
  for (const auto& v : env)
    if (text::equalsNoCase(v.first, name)) return v.second;
  return {};
}

// The values of a key, expandable ones expanded against the block as it stands; `path` joins a Path value
// to the one the block has.
DWORD addKeyValues(const Key& key, Environment& env, bool joinPath) {
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    Value value;
    const DWORD err = key.enumValue(i, name, &value);
    if (err == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (err) return err;
    std::u16string text;
    if (name.empty() || value.toString(text)) continue;
    // One that would expand past any program's reach stays as written.
    if (value.type == REG_EXPAND_SZ)
      if (std::optional<std::u16string> expanded = expandWith(env, text)) text = std::move(*expanded);
    if (joinPath && text::equalsNoCase(name, u"Path")) {
      const std::u16string system = variable(env, u"Path");
      if (!system.empty()) text = system + u";" + text;
    }
    setVariable(env, name, std::move(text));
  }
}

DWORD openRegistry(const Machine& machine, Registry& out) { return machine.registry(out); }

// Where a new profile of the account goes: its name, or "<name>.<DOMAIN>" when another account has it.
// ERROR_INVALID_NAME for a name no folder can hold: a directory's account may be named "..\Windows".
DWORD newProfilePath(const Registry& reg, const Token& token, std::u16string& unexpanded) {
  if (const auto service = serviceProfile(token.user()); !service.empty()) {
    unexpanded = service;
    return ERROR_SUCCESS;
  }
  if (!fs::isFileName(token.name()) || !fs::isFileName(token.name() + u"." + token.domain()))
    return ERROR_INVALID_NAME;
  std::vector<std::u16string> taken;
  Key list;
  if (reg.openKey(Hive::LocalMachine, kProfileList, KEY_READ, list) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      std::u16string sid;
      if (list.enumKey(i, sid)) break;
      Key entry;
      if (list.openKey(sid, KEY_READ, entry) == ERROR_SUCCESS)
        taken.push_back(fs::expandSystemVariables(entry.readString(u"ProfileImagePath")));
    }
  }
  const std::u16string profiles = u"%SystemDrive%\\" + std::u16string(kProfiles) + u"\\";
  // The computer's own profiles have no entry: an account named after one would get its folders (the
  // Startup folder of every user).
  for (const auto& [value, folder] : {std::pair{u"AllUsersProfile", u"All Users"}, {u"DefaultUserProfile", u"Default User"}})
    taken.push_back(fs::expandSystemVariables(profiles + (list ? list.readString(value, folder) : folder)));
  const std::u16string base = profiles + token.name();
  for (const std::u16string& candidate : {base, base + u"." + token.domain()}) {
    const std::u16string expanded = fs::expandSystemVariables(candidate);
    if (std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return text::equalsNoCase(t, expanded); })) {
      unexpanded = candidate;
      return ERROR_SUCCESS;
    }
  }
  unexpanded = base + u"." + token.domain() + u"." + token.user().text();
  return ERROR_SUCCESS;
}

DWORD storedProfilePath(const Registry& reg, const Token& token, std::u16string& out) {
  Key entry;
  if (const DWORD err = reg.openKey(Hive::LocalMachine, std::u16string(kProfileList) + u"\\" + token.user().text(),
                                    KEY_READ, entry))
    return err;
  return entry.getString(u"ProfileImagePath", out);
}

std::u16string canonicalName(std::u16string_view dn, std::u16string_view dnsDomain) {
  const std::optional<directory::Dn> name = directory::Dn::parse(dn);
  if (!name) return {};
  std::u16string out(dnsDomain);
  const auto& rdns = name->rdns();
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it)
    for (const auto& attribute : *it)
      if (!text::equalsNoCase(attribute.type, u"DC")) out += u"/" + attribute.value;
  return out;
}

}  // namespace

DWORD profilePath(const Machine& machine, const Token& token, std::u16string& out) {
  out.clear();
  Registry reg;
  if (const DWORD err = openRegistry(machine, reg)) return err;
  std::u16string unexpanded;
  if (storedProfilePath(reg, token, unexpanded) != ERROR_SUCCESS)
    if (const DWORD err = newProfilePath(reg, token, unexpanded)) return err;
  out = fs::expandSystemVariables(unexpanded);
  return ERROR_SUCCESS;
}

DWORD ensureProfile(const Machine& machine, const Token& token) {
  Registry reg;
  if (const DWORD err = openRegistry(machine, reg)) return err;
  std::u16string unexpanded;
  if (storedProfilePath(reg, token, unexpanded) == ERROR_SUCCESS) return ERROR_SUCCESS;
  // A folder is free until an entry names it: two accounts of one name logging on at once would both
  // find it free. Each chooses, makes and enters its profile in turn, across the computer's processes.
  const fs::LockFile choosing(machine.folder() / "profiles.lock");
  if (choosing.error()) return choosing.error();
  if (storedProfilePath(reg, token, unexpanded) == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (const DWORD err = newProfilePath(reg, token, unexpanded)) return err;
  const std::u16string path = fs::expandSystemVariables(unexpanded);

  for (const Folder& folder : kFolders) {
    const fs::PathResult local = fs::fromWindowsPath(path + u"\\" + std::u16string(folder.path), machine.name());
    if (!local) return local.error;
    if (const DWORD rc = fs::makeMappedFolders(local.path)) return rc;
  }

  const bool service = !serviceProfile(token.user()).empty();
  if (!service) {
    Key environment;
    if (const DWORD err = reg.createKey(Hive::Users, token.user().text() + u"\\Environment", KEY_WRITE, environment))
      return err;
    for (const auto name : {u"TEMP", u"TMP"})
      if (const DWORD err = environment.setExpandString(name, u"%USERPROFILE%\\Local Settings\\Temp")) return err;
    Key shell;
    if (const DWORD err =
            reg.createKey(Hive::Users, token.user().text() + u"\\" + std::u16string(kShellFolders), KEY_WRITE, shell))
      return err;
    for (const Folder& folder : kFolders)
      if (!folder.shellFolder.empty())
        if (const DWORD err = shell.setString(folder.shellFolder, path + u"\\" + std::u16string(folder.path))) return err;
  }

  // The entry last: it says the profile is whole.
  Key entry;
  if (const DWORD err =
          reg.createKey(Hive::LocalMachine, std::u16string(kProfileList) + u"\\" + token.user().text(), KEY_WRITE, entry))
    return err;
  if (const DWORD err = entry.setExpandString(u"ProfileImagePath", unexpanded)) return err;
  if (const DWORD err = entry.setDword(u"Flags", 0)) return err;
  if (const DWORD err = entry.setDword(u"State", 0)) return err;
  return entry.setBinary(u"Sid", token.user().bytes());
}

DWORD environmentBlock(const Machine& machine, const Token& token, Environment& out) {
  out.clear();
  Registry reg;
  if (const DWORD err = openRegistry(machine, reg)) return err;
  const machine::ComputerIdentity identity(machine);
  std::u16string computer;
  if (identity.getComputerNameEx(ComputerNameNetBIOS, computer) || computer.empty()) computer = machine.name();

  for (const auto name : {u"SystemDrive", u"SystemRoot", u"ProgramFiles", u"ProgramData"})
    setVariable(out, name, fs::expandSystemVariables(u"%" + std::u16string(name) + u"%"));
  setVariable(out, u"CommonProgramFiles", variable(out, u"ProgramFiles") + u"\\Common Files");
  setVariable(out, u"ALLUSERSPROFILE",
              variable(out, u"SystemDrive") + u"\\" + std::u16string(kProfiles) + u"\\All Users");
  setVariable(out, u"COMPUTERNAME", computer);

  Key system;
  if (reg.openKey(Hive::LocalMachine, kSystemEnvironment, KEY_READ, system) == ERROR_SUCCESS)
    if (const DWORD err = addKeyValues(system, out, false)) return err;

  std::u16string profile;
  if (const DWORD err = profilePath(machine, token, profile)) return err;
  if (token.isSystem()) {
    machine::IdentityRecord record;
    setVariable(out, u"USERNAME", computer + u"$");
    setVariable(out, u"USERDOMAIN", identity.read(record) == ERROR_SUCCESS ? record.domainName : computer);
  } else {
    setVariable(out, u"USERNAME", token.name());
    setVariable(out, u"USERDOMAIN", token.domain());
  }
  setVariable(out, u"USERPROFILE", profile);
  // A stored path need not start with a drive (or be two characters long): its home is then all of it.
  const bool onDrive = profile.size() >= 2 && profile[1] == u':';
  setVariable(out, u"HOMEDRIVE", onDrive ? profile.substr(0, 2) : std::u16string(u"C:"));
  setVariable(out, u"HOMEPATH", onDrive ? profile.substr(2) : profile);
  setVariable(out, u"APPDATA", appDataFolder(profile));
  setVariable(out, u"LOCALAPPDATA", appDataFolder(profile, true));
  setVariable(out, u"LOGONSERVER", u"\\\\" + token.info().logonServer);
  if (!token.info().dnsDomain.empty()) setVariable(out, u"USERDNSDOMAIN", text::toUpper(token.info().dnsDomain));

  Key user;
  if (reg.openKey(Hive::Users, token.user().text() + u"\\Environment", KEY_READ, user) == ERROR_SUCCESS)
    if (const DWORD err = addKeyValues(user, out, true)) return err;

  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return text::compareNoCase(a.first, b.first) < 0; });
  return ERROR_SUCCESS;
}

DWORD expandEnvironment(const Machine& machine, const Token& token, std::u16string_view text, std::u16string& out) {
  out.clear();
  Environment env;
  if (const DWORD err = environmentBlock(machine, token, env)) return err;
  std::optional<std::u16string> expanded = expandWith(env, text);
  if (!expanded) return ERROR_INSUFFICIENT_BUFFER;
  out = std::move(*expanded);
  return ERROR_SUCCESS;
}

DWORD unexpandEnvironment(const Machine& machine, const Token& token, std::u16string_view path, std::u16string& out) {
  out.assign(path);
  Environment env;
  if (const DWORD err = environmentBlock(machine, token, env)) return err;
  std::u16string_view best;
  std::size_t bestLength = 0;
  for (const auto name : kUnexpandable) {
    const std::u16string value = variable(env, name);
    if (value.empty() || value.size() > path.size() || value.size() <= bestLength) continue;
    if (!text::equalsNoCase(path.substr(0, value.size()), value)) continue;
    if (path.size() > value.size() && path[value.size()] != u'\\') continue;
    best = name;
    bestLength = value.size();
  }
  if (best.empty()) return ERROR_NOT_FOUND;
  out = u"%" + std::u16string(best) + u"%" + std::u16string(path.substr(bestLength));
  return ERROR_SUCCESS;
}

DWORD getUserNameEx(const Token& token, DWORD format, std::u16string& out) {
  out.clear();
  const TokenInfo& info = token.info();
  const bool domainAccount = !info.dn.empty();
  switch (format) {
    case NameSamCompatible: out = info.domain.empty() ? info.name : info.domain + u"\\" + info.name; break;
    case NameDisplay: out = info.fullName; break;
    case NameFullyQualifiedDN: out = info.dn; break;
    case NameCanonical:
      if (domainAccount) out = canonicalName(info.dn, info.dnsDomain);
      break;
    case NameUserPrincipal: out = info.principalName; break;
    case NameDnsDomain:
      if (domainAccount) out = info.dnsDomain + u"\\" + info.name;
      break;
    case NameUniqueId:
    case NameCanonicalEx:
    case NameServicePrincipal: break;
    default: return ERROR_INVALID_PARAMETER;
  }
  return out.empty() ? ERROR_NONE_MAPPED : ERROR_SUCCESS;
}

DWORD netWkstaUserGetInfo(const Token& token, WKSTA_USER_INFO_1& out) {
  out = WKSTA_USER_INFO_1{};
  out.wkui1_username = token.name();
  out.wkui1_logon_domain = token.domain();
  out.wkui1_logon_server = token.info().logonServer;
  return ERROR_SUCCESS;
}

}  // namespace kes::accounts
