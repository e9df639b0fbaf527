#include "platform/registry/environment.h"

#include <cstdlib>
#include <cstring>

#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/registry/accountrules.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/text/variables.h"

extern char** environ;

namespace kes::registry {
namespace {

constexpr std::u16string_view kUserEnvironment = u"Environment";
constexpr std::u16string_view kSystemEnvironment = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::u16string_view kWindowsNt = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kWindows = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr std::u16string_view kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Registry values may name each other; a cycle ends here with the names left as written.
constexpr int kMaxDepth = 4;

std::u16string accountName() {
  std::u16string user = fs::userName();
  if (const std::size_t slash = user.rfind(u'\\'); slash != std::u16string::npos) user.erase(0, slash + 1);
  return user;
}

std::optional<std::u16string> processVariable(std::u16string_view name) {
  const std::string narrow = text::toUtf8(name);
  if (const char* value = std::getenv(narrow.c_str()); value && *value) return text::toUtf16(value);
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals || equals[1] == '\0') continue;
    if (text::compareNoCaseA(std::string_view(*entry, static_cast<std::size_t>(equals - *entry)), narrow) == 0)
      return text::toUtf16(equals + 1);
  }
  return std::nullopt;
}

constexpr std::u16string_view kActiveComputerName =
    u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// The variables of one computer: this computer's, or another's from its own registry. Only this computer
// falls back on the process environment, which belongs to this host alone.
class Lookup {
 public:
  Lookup() {
    Registry::open(registry_);
    local_ = true;
  }
  explicit Lookup(Registry registry) : registry_(std::move(registry)) {
    const fs::PathResult own = fs::findMachineRoot({});
    local_ = !registry_ || (own && sameFile(registry_.file().parent_path(), own.path));
  }

  std::optional<std::u16string> find(std::u16string_view name, int depth) {
    if (name.empty() || depth > kMaxDepth) return std::nullopt;
    std::optional<std::u16string> user = stored(Hive::CurrentUser, kUserEnvironment, name, depth);
    if (text::equalsNoCase(name, u"Path")) {
      std::optional<std::u16string> system = stored(Hive::LocalMachine, kSystemEnvironment, name, depth);
      if (system && user) return *system + u";" + *user;
      if (system || user) return system ? system : user;
    } else {
      if (user) return user;
      if (std::optional<std::u16string> known = wellKnown(name, depth)) return known;
      if (std::optional<std::u16string> system = stored(Hive::LocalMachine, kSystemEnvironment, name, depth))
        return system;
    }
    return local_ ? processVariable(name) : std::nullopt;
  }

  // Values that name others many times over would multiply at each level, and a user writes their own: a
  // text that would expand too far, or once the look-ups are spent, stays as written.
  std::u16string expand(std::u16string_view input, int depth) {
    std::optional<std::u16string> out = text::expandVariablesWithin(
        input, [&](std::u16string_view name) { return lookUps_.take() ? find(name, depth) : std::nullopt; });
    return lookUps_.spent() || !out ? std::u16string(input) : std::move(*out);
  }

 private:
  std::optional<std::u16string> stored(Hive hive, std::u16string_view keyPath, std::u16string_view name, int depth) {
    if (!registry_) return std::nullopt;
    Key key;
    if (hive == Hive::CurrentUser && !local_) {
      // Read through HKEY_USERS: opening HKEY_CURRENT_USER would make the caller's hive on the other computer.
      std::u16string user;
      if (accounts::currentUserHive(user) != ERROR_SUCCESS ||
          registry_.openKey(Hive::Users, user + u"\\" + std::u16string(keyPath), KEY_READ, key) != ERROR_SUCCESS)
        return std::nullopt;
    } else if (registry_.openKey(hive, keyPath, KEY_READ, key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    Value value;
    if (key.queryValue(name, value) != ERROR_SUCCESS) return std::nullopt;
    std::u16string text;
    if (value.toString(text) != ERROR_SUCCESS) return std::nullopt;
    return value.type == REG_EXPAND_SZ ? expand(text, depth + 1) : text;
  }

  // The machine's value, else the fallback with platform/fs's own variables expanded.
  std::u16string machineText(std::u16string_view keyPath, std::u16string_view name, std::u16string_view fallback,
                             int depth) {
    std::optional<std::u16string> text = stored(Hive::LocalMachine, keyPath, name, depth);
    return text && !text->empty() ? *text : fs::expandSystemVariables(fallback);
  }

  std::u16string profiles(int depth) {
    return machineText(kProfileList, u"ProfilesDirectory", u"%SystemDrive%\\Documents and Settings", depth);
  }
  std::u16string userProfile(int depth) { return profiles(depth) + u"\\" + accountName(); }

  std::optional<std::u16string> wellKnown(std::u16string_view name, int depth) {
    const auto is = [name](std::u16string_view known) { return text::equalsNoCase(name, known); };
    if (is(u"SystemRoot") || is(u"windir")) return machineText(kWindowsNt, u"SystemRoot", u"%SystemRoot%", depth);
    if (is(u"ProgramFiles")) return machineText(kWindows, u"ProgramFilesDir", u"%ProgramFiles%", depth);
    if (is(u"CommonProgramFiles"))
      return machineText(kWindows, u"CommonFilesDir",
                         machineText(kWindows, u"ProgramFilesDir", u"%ProgramFiles%", depth) + u"\\Common Files", depth);
    if (is(u"ALLUSERSPROFILE"))
      return profiles(depth) + u"\\" + machineText(kProfileList, u"AllUsersProfile", u"All Users", depth);
    if (is(u"USERPROFILE")) return userProfile(depth);
    if (is(u"APPDATA")) return accounts::appDataFolder(userProfile(depth));
    if (is(u"LOCALAPPDATA")) return accounts::appDataFolder(userProfile(depth), true);
    if (is(u"USERNAME")) return accountName();
    if (is(u"COMPUTERNAME")) return computerName(depth);
    // The drive and the other names platform/fs maps paths with, so both agree.
    const std::u16string reference = u"%" + std::u16string(name) + u"%";
    std::u16string system = fs::expandSystemVariables(reference);
    if (system != reference) return system;
    return std::nullopt;
  }

  // Another computer's name is its registry's, else its machine root's folder.
  std::u16string computerName(int depth) {
    if (local_) return fs::computerName();
    std::optional<std::u16string> name = stored(Hive::LocalMachine, kActiveComputerName, u"ComputerName", depth);
    if (name && !name->empty()) return *name;
    return registry_.file().parent_path().filename().u16string();
  }

  Registry registry_;
  bool local_ = false;
  text::LookUpBudget lookUps_;
};

}  // namespace

std::optional<std::u16string> environmentVariable(std::u16string_view name) { return Lookup().find(name, 0); }

std::u16string expandEnvironmentStrings(std::u16string_view text) { return Lookup().expand(text, 0); }

std::u16string expandEnvironmentStrings(const Registry& computer, std::u16string_view text) {
  return Lookup(computer).expand(text, 0);
}

}  // namespace kes::registry
