#include "platform/fs/root.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/token.h"
#include "platform/fs/networkplace.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

namespace stdfs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates an empty file unless one exists; O_EXCL keeps two processes from racing each other.
void touchNew(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

std::u16string hostComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return u"LOCALHOST";
  std::string host(buf);
  host = host.substr(0, host.find('.'));
  return text::toUpper(text::toUtf16(host));
}

bool isIpv4Literal(std::u16string_view s) {
  if (s.empty() || s[0] < u'0' || s[0] > u'9') return false;
  bool dot = false;
  for (char16_t c : s) {
    if (c == u'.')
      dot = true;
    else if (c < u'0' || c > u'9')
      return false;
  }
  return dot;
}

bool isLoopback(std::u16string_view s) {
  return text::equalsNoCase(s, u"localhost") || s == u"::1" || (isIpv4Literal(s) && s.starts_with(u"127."));
}

bool validComputerLabel(std::u16string_view s) {
  if (s.empty() || s.size() > 63 || s.back() == u' ') return false;
  for (char16_t c : s)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

stdfs::path toPath(std::u16string_view s) { return stdfs::path(text::toUtf8(s)); }

// The aliases file: one "NAME FOLDER" line per renamed computer.
stdfs::path aliasesFile() { return networkRoot() / "hosts" / "aliases"; }

std::vector<std::pair<std::string, std::string>> readAliases() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(aliasesFile());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, folder;
    if (fields >> name >> folder && folder.find('/') == std::string::npos && folder != ".." && folder != ".")
      out.emplace_back(std::move(name), std::move(folder));
  }
  return out;
}

// The folder below hosts/ that names this computer, whatever its case, or that a rename gave this name.
// Without `create`, this computer's folder is made unless `selfMade` is false too.
PathResult locate(std::u16string_view name, bool create, bool selfMade = true) {
  std::u16string canonical;
  if (const DWORD err = canonicalComputerName(name, canonical)) return {err, {}};
  const stdfs::path hosts = networkRoot() / "hosts";
  const stdfs::path exact = hosts / toPath(canonical);
  std::error_code ec;
  if (stdfs::is_directory(exact, ec)) return {ERROR_SUCCESS, exact};
  for (const auto& entry : stdfs::directory_iterator(hosts, ec)) {
    if (entry.is_directory(ec) && text::equalsNoCase(text::toUtf16(entry.path().filename().string()), canonical))
      return {ERROR_SUCCESS, entry.path()};
  }
  const std::string wanted = text::toUtf8(canonical);
  for (const auto& [alias, folder] : readAliases())
    if (alias == wanted && stdfs::is_directory(hosts / folder, ec)) return {ERROR_SUCCESS, hosts / folder};
  std::u16string self;
  if (!create && (!selfMade || canonicalComputerName(u"", self) != ERROR_SUCCESS || canonical != self))
    return {ERROR_BAD_NETPATH, {}};
  stdfs::create_directories(exact, ec);
  if (ec && !stdfs::is_directory(exact)) return {win32::errnoToWin32(ec.value()), {}};
  return {ERROR_SUCCESS, exact};
}

// KESTRAVA_COMPUTERNAME names a computer of the root, this host's own, or the first of a root without any.
DWORD checkComputer(std::string& error) {
  const std::string computer = env("KESTRAVA_COMPUTERNAME");
  if (computer.empty() || isLocalHost(u"")) return ERROR_SUCCESS;
  const stdfs::path root = networkRoot();
  if (locate(u"", false, false)) return ERROR_SUCCESS;
  // A root without computers yet is a new network: the computer named is its first, made on first use.
  std::error_code ec;
  bool anyComputer = false;
  for (const auto& entry : stdfs::directory_iterator(root / "hosts", ec))
    if (entry.is_directory(ec)) {
      anyComputer = true;
      break;
    }
  if (!anyComputer) return ERROR_SUCCESS;
  error = "KESTRAVA_COMPUTERNAME names no computer of the network root " + root.string() + ": " + computer +
          " (its computers are the folders of " + (root / "hosts").string() + "; make-network makes a network)";
  return ERROR_BAD_NETPATH;
}

// The account a process acts as when KESTRAVA_USER is not set: the Linux user's name.
std::u16string defaultUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0] != '\0')
    return text::toUtf16(found->pw_name);
  const std::string name = env("USER");
  return text::toUtf16(name.empty() ? "user" : name);
}

// An account of this computer (a name alone, or with the computer's name or "." as the domain) must be one
// it has; only the default account is made on first use.
DWORD checkLocalAccount(const std::string& given, const std::u16string& name, std::string& error) {
  if (name == defaultUserName()) return ERROR_SUCCESS;
  machine::Machine machine;
  if (machine::Machine::open({}, machine) != ERROR_SUCCESS) return ERROR_SUCCESS;  // the program's own start says why
  accounts::UserRecord user;
  DWORD found = ERROR_SUCCESS;
  {
    accounts::ScopedImpersonation system(accounts::systemToken());
    found = accounts::LocalAccounts(machine).getUser(name, user);
  }
  if (found != NERR_UserNotFound) return ERROR_SUCCESS;
  error = "KESTRAVA_USER names no user of this computer " + text::toUtf8(computerName()) + ": " + given +
          " (only the Linux user's own account, " + text::toUtf8(defaultUserName()) +
          ", is made on first use; a domain user is DOMAIN\\NAME)";
  return ERROR_NO_SUCH_USER;
}

// KESTRAVA_KESBASE_LINK, when set, is one of the three choices (any case).
DWORD checkLinkChoice(std::string& error) {
  const std::string given = env("KESTRAVA_KESBASE_LINK");
  if (given.empty()) return ERROR_SUCCESS;
  for (const char16_t* choice : {u"auto", u"direct", u"agent"})
    if (text::equalsNoCase(text::toUtf16(given), choice)) return ERROR_SUCCESS;
  error = "KESTRAVA_KESBASE_LINK is not \"auto\", \"direct\" or \"agent\": " + given;
  return ERROR_INVALID_PARAMETER;
}

// KESTRAVA_USER as DOMAIN\NAME names a user of a domain of the network's directory, else an account of
// this computer.
DWORD checkAccount(std::string& error) {
  const std::string given = env("KESTRAVA_USER");
  if (given.empty()) return ERROR_SUCCESS;
  const std::u16string full = text::toUtf16(given);
  const std::size_t slash = full.rfind(u'\\');
  if (slash == std::u16string::npos) return checkLocalAccount(given, full, error);
  const std::u16string domain = full.substr(0, slash);
  if (domain == u"." || text::equalsNoCase(domain, computerName()))
    return checkLocalAccount(given, full.substr(slash + 1), error);
  accounts::DomainAccount account;
  const DWORD found = accounts::findDomainAccount(domain, full.substr(slash + 1), account);
  if (found == ERROR_NO_SUCH_DOMAIN) {
    error = "KESTRAVA_USER names a domain the network does not have: " + text::toUtf8(domain) + " (in " + given +
            "; its domains are those of " + (networkRoot() / "directory.ldif").string() + ")";
    return ERROR_NO_SUCH_DOMAIN;
  }
  if (found != ERROR_SUCCESS || account.use != SidTypeUser) {
    error = "KESTRAVA_USER names no user of the domain " + text::toUtf8(domain) + ": " + given;
    return ERROR_NO_SUCH_USER;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::filesystem::path networkRoot() {
  std::string root = env("KESTRAVA_ROOT");
  if (root.empty()) {
    const std::string xdg = env("XDG_DATA_HOME");
    root = (xdg.empty() ? env("HOME") + "/.local/share" : xdg) + "/kestrava";
  }
  // Made once per root a thread names: the many calls a request makes cost no file system call.
  thread_local std::string made;
  stdfs::path path(root);
  if (root == made) return path;
  std::error_code ec;
  stdfs::create_directories(path / "hosts", ec);
  touchNew(path / "directory.ldif");
  touchNew(path / "addresses");
  made = std::move(root);
  return path;
}

DWORD checkNetworkPlace(std::string& error, bool served) {
  std::error_code ec;
  const std::string named = env("KESTRAVA_ROOT");
  if (!named.empty()) {
    const stdfs::path absolute = stdfs::absolute(named, ec).lexically_normal();
    if (ec || !stdfs::is_directory(absolute, ec)) {
      error = "KESTRAVA_ROOT names no folder: " + named +
              " (make the network there first, or unset KESTRAVA_ROOT for the default network root)";
      return ERROR_PATH_NOT_FOUND;
    }
    std::string text = absolute.string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text != named) ::setenv("KESTRAVA_ROOT", text.c_str(), 1);
  }
  // The NTLM user file is read by whoever logs on, children included, from wherever they run.
  if (const std::string users = env("NTLM_USER_FILE"); !users.empty() && users.front() != '/') {
    const stdfs::path absolute = stdfs::absolute(users, ec).lexically_normal();
    if (!ec) ::setenv("NTLM_USER_FILE", absolute.c_str(), 1);
  }
  if (const DWORD err = checkComputer(error)) return err;
  // A program that serves a computer acts as its SYSTEM, never as KESTRAVA_USER, and reaches no other.
  if (served) return ERROR_SUCCESS;
  if (const DWORD err = checkLinkChoice(error)) return err;
  return checkAccount(error);
}

std::u16string computerName() {
  const std::string name = env("KESTRAVA_COMPUTERNAME");
  return name.empty() ? hostComputerName() : text::toUpper(text::toUtf16(name.substr(0, name.find('.'))));
}

std::u16string userName() {
  const std::string name = env("KESTRAVA_USER");
  return name.empty() ? defaultUserName() : text::toUtf16(name);
}

DWORD canonicalComputerName(std::u16string_view name, std::u16string& out) {
  if (name.starts_with(u"\\\\") || name.starts_with(u"//")) name.remove_prefix(2);
  std::u16string s(name);
  if (s.empty() || s == u"." || isLoopback(s)) {
    s = computerName();
  } else if (isIpv4Literal(s) || s.find(u':') != std::u16string::npos) {
    return ERROR_BAD_NETPATH;
  }
  s = s.substr(0, s.find(u'.'));
  if (!validComputerLabel(s)) return ERROR_INVALID_NAME;
  out = text::toUpper(s);
  return ERROR_SUCCESS;
}

bool isLocalHost(std::u16string_view name) {
  std::u16string canonical;
  return canonicalComputerName(name, canonical) == ERROR_SUCCESS && canonical == hostComputerName();
}

PathResult machineRoot(std::u16string_view name) { return locate(name, true); }

PathResult findMachineRoot(std::u16string_view name) { return locate(name, false); }

PathResult existingMachineRoot(std::u16string_view name) { return locate(name, false, false); }

DWORD addMachineAlias(std::u16string_view name, const std::filesystem::path& folder) {
  std::u16string canonical;
  if (const DWORD err = canonicalComputerName(name, canonical)) return err;
  const std::string alias = text::toUtf8(canonical);
  const std::string target = folder.filename().string();
  static std::mutex mu;
  const std::lock_guard lock(mu);
  // A computer has one name: the aliases of its folder before this one go.
  std::string text;
  for (const auto& [oldAlias, oldFolder] : readAliases())
    if (oldAlias != alias && oldFolder != target) text += oldAlias + " " + oldFolder + "\n";
  if (!text::equalsNoCase(canonical, text::toUtf16(target))) text += alias + " " + target + "\n";
  const stdfs::path file = aliasesFile();
  const stdfs::path temp = file.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return ERROR_WRITE_FAULT;
  }
  std::error_code ec;
  stdfs::rename(temp, file, ec);
  return ec ? win32::errnoToWin32(ec.value()) : ERROR_SUCCESS;
}

}  // namespace kes::fs
