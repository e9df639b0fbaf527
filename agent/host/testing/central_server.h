// Test support for tests that need central servers: the stand-in `kescentralsrv` run as its own
// process (stopped by its process id), its script rewritten while it runs, its log read back, and the
// network root's dns.json publishing servers as "_kestrava._tcp.<suffix>" SRV records. One object per
// server; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace kes::agent::testing {

class CentralServerProcess {
 public:
  // The script and log files live in `folder` (which must exist), named after `name`.
  CentralServerProcess(std::filesystem::path folder, std::string name);
  ~CentralServerProcess();
  CentralServerProcess(const CentralServerProcess&) = delete;
  CentralServerProcess& operator=(const CentralServerProcess&) = delete;

  // Starts it serving the text with the script (outside/centralserver/centralserver.h) and waits until
  // it listens: 0, or why not.
  DWORD Start(const std::string& text, const std::string& script = {}, std::uint16_t port = 0);
  // The NTLM user file the server knows its clients' accounts from (default: the test's own); takes
  // effect at the next Start.
  void SetUserFile(std::filesystem::path file) { users_ = std::move(file); }
  // The logon brake's "FREE,CEILING" (empty: as shipped); takes effect at the next Start.
  void SetLogonBrake(std::string brake) { brake_ = std::move(brake); }
  // Replaces the script; the server reads it again at its next connection.
  void SetScript(const std::string& script);
  // SIGTERM, then waits for it (SIGKILL after 5 s).
  void Stop();
  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The lines it logged so far.
  std::vector<std::string> Log() const;
  // Waits until a logged line starts with the prefix (at most waitMs): whether one did.
  bool WaitForLog(const std::string& prefix, int waitMs) const;

 private:
  std::filesystem::path script_, log_, users_;
  std::string brake_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int generation_ = 0;
};

// The names the locator asks for in the fixture's domain: its site's, then the domain-wide one.
inline constexpr char kSiteCentralServers[] = "_kestrava._tcp.Default-First-Site-Name._sites.kestrava.test";
inline constexpr char kDomainCentralServers[] = "_kestrava._tcp.kestrava.test";

// One published server: the SRV name and the loopback port.
struct CentralServerRecord {
  std::string name;
  std::uint16_t port = 0;
};
// Rewrites the root's dns.json with the fixture's zones and these SRV records at 127.0.0.1, each name's
// records in the order given.
DWORD PublishCentralServers(const std::filesystem::path& root, const std::vector<CentralServerRecord>& records);

// A computer's primary DNS suffix (TCP/IP's "Domain"), so a computer outside the domain finds servers,
// and the line of its account "WORKGROUP\NAME$" in the user file NTLM_USER_FILE names, so it can log on to
// them.
DWORD SetPrimaryDnsSuffix(const std::u16string& computer, const std::u16string& suffix);

// The kescentralsrv program this build made.
std::filesystem::path CentralServerPath();

}  // namespace kes::agent::testing
