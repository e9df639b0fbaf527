// make-network: the demo's network root from its description (see demo/network.json).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "agent/protocol/ntlmusers.h"
#include "collectors/launch.h"
#include "demo/network.h"
#include "platform/machine/clock.h"
#include "platform/startup/startcheck.h"

namespace {

constexpr int kBadCommandLine = 2;  // as every other program of ours

int usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: make-network [--description FILE] [--computers N] [--seed N] [--admin-computer NAME]\n"
               "                    [--admin-user NAME] [--admin-password PASSWORD] [--ntlm-users FILE]\n"
               "                    [--lockout THRESHOLD[,DURATION,WINDOW]] ROOT\n"
               "Makes the demo network in ROOT (which must hold no computers yet): the directory, and each\n"
               "computer's seeds, faults and drives, its stores made from them. --computers shares N computers out\n"
               "in the sets' proportions. The administrator (--admin-user, else this user) is a domain administrator\n"
               "and an administrator of every computer; --admin-password gives it a password, and --ntlm-users\n"
               "writes the NTLM user file (NTLM_USER_FILE) of the network's accounts, the administrator's with that\n"
               "password, so that agents and tools can log on as it, and each computer's account (NAME$) with a\n"
               "fresh random password, which its agent logs on to central servers with. --lockout sets every\n"
               "computer's lock-out policy: THRESHOLD wrong passwords in a row lock an account out (0, never, the\n"
               "default) for DURATION seconds (0: until lifted), and a row starts again after WINDOW seconds (600\n"
               "each unless given; DURATION is 0 or at least WINDOW).\n");
  return code;
}

bool number(const char* text, unsigned long long& out) {
  // strtoull would also take blanks and a sign
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// A computer account's password: 24 random letters and digits.
std::string AccountPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(24, ' ');
  for (char& c : out) c = kAlphabet[pick(random)];
  return out;
}

// "THRESHOLD[,DURATION,WINDOW]", each a whole number of at most 8 digits; a duration, unless 0, at least
// the window (a lock-out would end while its failures still count).
bool lockoutPolicy(const char* text, kes::demo::NetworkOptions& options) {
  if (!text) return false;
  unsigned long long parts[3] = {0, options.lockoutDurationSeconds, options.lockoutWindowSeconds};
  std::string rest = text;
  std::size_t count = 0;
  for (std::size_t start = 0; count < 3; ++count) {
    const std::size_t comma = rest.find(',', start);
    const std::string part = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.size() > 8 || !number(part.c_str(), parts[count])) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (count != 0 && count != 2) return false;
  if (parts[1] != 0 && parts[1] < parts[2]) return false;
  options.lockoutThreshold = static_cast<DWORD>(parts[0]);
  options.lockoutDurationSeconds = static_cast<DWORD>(parts[1]);
  options.lockoutWindowSeconds = static_cast<DWORD>(parts[2]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kes::demo::NetworkOptions options;
  options.description = KES_DEMO_DESCRIPTION;
  std::string ntlmUsers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long n = 0;
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "/help") return usage(stdout, 0);
    if (arg == "--description" && value) {
      options.description = argv[++i];
    } else if (arg == "--computers" && number(value, n) && n >= 3 && n <= 100000) {
      options.computers = n;
      ++i;
    } else if (arg == "--seed" && number(value, n) && n > 0) {
      options.seed = n;
      ++i;
    } else if (arg == "--admin-computer" && value) {
      options.adminComputer = argv[++i];
    } else if (arg == "--admin-user" && value) {
      options.adminUser = argv[++i];
    } else if (arg == "--admin-password" && value && *value && !std::strpbrk(value, "\r\n")) {
      options.adminPassword = argv[++i];
    } else if (arg == "--lockout" && lockoutPolicy(value, options)) {
      ++i;
    } else if (arg == "--ntlm-users" && value && *value) {
      ntlmUsers = argv[++i];
    } else if (arg.rfind("-", 0) != 0 && options.root.empty()) {
      options.root = arg;
    } else {
      std::fprintf(stderr, "make-network: bad or incomplete option \"%s\" (--computers takes 3 to 100000)\n", arg.c_str());
      return usage(stderr, kBadCommandLine);
    }
  }
  if (options.root.empty()) return usage(stderr, kBadCommandLine);
  std::string error;
  // The network's times (its seeds, the accounts' dates) follow the clock the other programs read.
  if (!kes::machine::setClockFromEnvironment(error)) {
    std::fprintf(stderr, "make-network: %s\n", error.c_str());
    return kes::startup::kExitEnvironment;
  }
  kes::demo::Network network;
  if (const DWORD err = kes::demo::makeNetwork(options, network, error)) {
    std::fprintf(stderr, "make-network: %s\n", error.c_str());
    return kes::collectors::ReportExitCode(err);
  }
  if (!ntlmUsers.empty()) {
    // The directory keeps the administrator's password hashed: its line comes from the option. Each
    // computer's account gets a fresh password here, which its agent logs on to central servers with.
    std::vector<kes::agent::NtlmUser> users = kes::agent::CollectNtlmUsers(options.root);
    if (!options.adminPassword.empty()) users.push_back({network.netbios, network.adminUser, options.adminPassword});
    for (const auto& c : network.computers) users.push_back({network.netbios, c.name + "$", AccountPassword()});
    kes::agent::AddDirectoryRids(options.root, users);
    std::string why;
    const DWORD err = kes::agent::WriteNtlmUsers(ntlmUsers, users, &why);
    if (!why.empty()) std::fprintf(stderr, "make-network: %s\n", why.c_str());
    if (err) {
      std::fprintf(stderr, "make-network: cannot write the NTLM user file %s (error %u)\n", ntlmUsers.c_str(),
                   static_cast<unsigned>(err));
      return kes::collectors::ReportExitCode(err);
    }
  }
  std::size_t off = 0, lowDisk = 0, stopped = 0;
  for (const auto& c : network.computers) {
    off += !c.on;
    lowDisk += c.lowDisk;
    stopped += c.spoolerStopped;
  }
  std::printf("network %s in %s: %zu computers (%zu off, %zu low on disk, %zu with the spooler stopped), %zu users, "
              "%zu groups; administrator %s\\%s on %s\n",
              network.netbios.c_str(), options.root.c_str(), network.computers.size(), off, lowDisk, stopped,
              network.users, network.groups, network.netbios.c_str(), network.adminUser.c_str(),
              network.adminComputer.c_str());
  return 0;
}
