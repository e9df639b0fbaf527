#include "platform/startup/startcheck.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace kes::startup {
namespace {

namespace stdfs = std::filesystem;

// A variable of the process's environment, empty when unset.
std::string env(const char* name) { return std::getenv(name) ? std::getenv(name) : ""; }

// KESTRAVA_COMPUTERNAME names a computer of the root, this host's own, or the first of a root without any.
DWORD checkComputer(std::string& error) {
  const std::string computer = env("KESTRAVA_COMPUTERNAME");
  if (computer.empty() || fs::isLocalHost(u"")) return ERROR_SUCCESS;
  const stdfs::path root = fs::networkRoot();
  if (fs::existingMachineRoot(u"")) return ERROR_SUCCESS;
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

// An account of this computer (a name alone, or with the computer's name or "." as the domain) must be one
// it has; only the default account is made on first use.
DWORD checkLocalAccount(const std::string& given, const std::u16string& name, std::string& error) {
  if (name == fs::defaultUserName()) return ERROR_SUCCESS;
  machine::Machine machine;
  if (machine::Machine::open({}, machine) != ERROR_SUCCESS) return ERROR_SUCCESS;  // the program's own start says why
  accounts::UserRecord user;
  DWORD found = ERROR_SUCCESS;
  {
    accounts::ScopedImpersonation system(accounts::systemToken());
    found = accounts::LocalAccounts(machine).getUser(name, user);
  }
  if (found != NERR_UserNotFound) return ERROR_SUCCESS;
  error = "KESTRAVA_USER names no user of this computer " + text::toUtf8(fs::computerName()) + ": " + given +
          " (only the Linux user's own account, " + text::toUtf8(fs::defaultUserName()) +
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
  if (domain == u"." || text::equalsNoCase(domain, fs::computerName()))
    return checkLocalAccount(given, full.substr(slash + 1), error);
  accounts::DomainAccount account;
  const DWORD found = accounts::findDomainAccount(domain, full.substr(slash + 1), account);
  if (found == ERROR_NO_SUCH_DOMAIN) {
    error = "KESTRAVA_USER names a domain the network does not have: " + text::toUtf8(domain) + " (in " + given +
            "; its domains are those of " + (fs::networkRoot() / "directory.ldif").string() + ")";
    return ERROR_NO_SUCH_DOMAIN;
  }
  if (found != ERROR_SUCCESS || account.use != SidTypeUser) {
    error = "KESTRAVA_USER names no user of the domain " + text::toUtf8(domain) + ": " + given;
    return ERROR_NO_SUCH_USER;
  }
  return ERROR_SUCCESS;
}

// A duration as the program takes it, or nothing for one it cannot use.
std::optional<unsigned> parseMilliseconds(const Milliseconds& duration, const std::string& text) {
  if (duration.mayBeOff && text == "off") return 0u;
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long ms = std::stoul(text);
  if (ms < duration.least || ms > duration.most) return std::nullopt;
  return static_cast<unsigned>(ms);
}

DWORD checkDurations(std::initializer_list<Milliseconds> durations, std::string& error) {
  for (const Milliseconds& duration : durations) {
    const std::string text = env(duration.variable);
    if (text.empty() || parseMilliseconds(duration, text)) continue;
    error = std::string(duration.variable) + " is not a number of milliseconds from " +
            std::to_string(duration.least) + " to " + std::to_string(duration.most) +
            (duration.mayBeOff ? " or \"off\"" : "") + ": " + text;
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

DWORD checkSettings(std::initializer_list<Setting> settings, std::string& error) {
  for (const Setting& setting : settings) {
    const std::string text = env(setting.variable);
    std::string why;
    if (text.empty() || setting.readable(text, why)) continue;
    error = std::string(setting.variable) + " " + why + ": " + text;
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// A folder the user named, made absolute in the environment so that children see the same one; false when
// it names no folder.
bool madeAbsoluteFolder(const char* variable, const std::string& named) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(named, ec).lexically_normal();
  if (ec || !stdfs::is_directory(absolute, ec)) return false;
  std::string text = absolute.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != named) ::setenv(variable, text.c_str(), 1);
  return true;
}

}  // namespace

std::optional<unsigned> millisecondsFromEnvironment(const Milliseconds& duration) {
  const std::string text = env(duration.variable);
  if (text.empty()) return std::nullopt;
  return parseMilliseconds(duration, text);
}

DWORD checkEnvironment(std::string& error, Acts acts, std::initializer_list<Milliseconds> durations,
                       std::initializer_list<Setting> settings) {
  if (!machine::setClockFromEnvironment(error)) return ERROR_INVALID_PARAMETER;
  if (const DWORD err = checkDurations(durations, error)) return err;
  if (const DWORD err = checkSettings(settings, error)) return err;
  std::error_code ec;
  if (const std::string named = env("KESTRAVA_ROOT"); !named.empty() && !madeAbsoluteFolder("KESTRAVA_ROOT", named)) {
    error = "KESTRAVA_ROOT names no folder: " + named +
            " (make the network there first, or unset KESTRAVA_ROOT for the default network root)";
    return ERROR_PATH_NOT_FOUND;
  }
  if (const std::string named = env("KESTRAVA_PROGRAM_DIR");
      !named.empty() && !madeAbsoluteFolder("KESTRAVA_PROGRAM_DIR", named)) {
    error = "KESTRAVA_PROGRAM_DIR names no folder: " + named +
            " (the folder of the programs and their templates; unset it for the program's own folder)";
    return ERROR_PATH_NOT_FOUND;
  }
  // The NTLM user file is read by whoever logs on, children included, from wherever they run.
  if (const std::string users = env("NTLM_USER_FILE"); !users.empty() && users.front() != '/') {
    const stdfs::path absolute = stdfs::absolute(users, ec).lexically_normal();
    if (!ec) ::setenv("NTLM_USER_FILE", absolute.c_str(), 1);
  }
  if (acts == Acts::kForTheNetwork) return ERROR_SUCCESS;
  if (const DWORD err = checkComputer(error)) return err;
  // A program that serves a computer reaches no other. It acts as the account its starter registered, or
  // run by hand as KESTRAVA_USER, which must name an account as for every other program.
  if (acts != Acts::kAsServedComputer)
    if (const DWORD err = checkLinkChoice(error)) return err;
  return checkAccount(error);
}

void sayWhenTheClockIsFrozen(const char* program) {
  if (!machine::currentClock()->movesOnItsOwn())
    std::fprintf(stderr, "%s: the clock is frozen at KESTRAVA_NOW=\"%s\"; only the program's own waits move it\n",
                 program, env("KESTRAVA_NOW").c_str());
}

bool environmentRefused(const char* program, Acts acts, std::initializer_list<Milliseconds> durations,
                        std::initializer_list<Setting> settings) {
  std::string error;
  if (!checkEnvironment(error, acts, durations, settings)) {
    sayWhenTheClockIsFrozen(program);
    return false;
  }
  std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  return true;
}

}  // namespace kes::startup
