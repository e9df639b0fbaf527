// agentcall: one request to an agent, for administrators, tests and the demo.
//   agentcall [--computer NAME | --host H --port N] [--user DOMAIN\name --password P]
//             [--cipher none|rc4|aes|builtin] [--allow-clear] ID [ITEM...]
// ITEM is "name=value" or a bare value. Prints "ID n result 0xXXXXXXXX", then the answer's items, one a
// line ("name=value", or the value alone when unnamed); exits 0 when an answer came, 1 when none did or the
// agent does not serve ID. Nothing goes on a link that is not secret (--cipher none, or an agent that
// answered without a cipher) unless --allow-clear accepts it; the link is then named so on standard error.
//   agentcall --ntlm-users FILE [--user DOMAIN\name --password P]
// writes gss-ntlmssp's user file from the network root, so SSPI and LogonUser accept the same accounts, and
// with --user that account's line with the password given.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/commandtable.h"
#include "agent/protocol/client.h"
#include "agent/protocol/ntlmusers.h"
#include "core/retcode.h"
#include "core/textutil.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/directory/directory.h"
#include "platform/fs/ntlmusers.h"
#include "platform/fs/root.h"
#include "platform/startup/startcheck.h"
#include "platform/text/utf.h"

namespace {

// The relative id of "DOMAIN\name" as the network keeps it: the account of the directory's domain of that
// name, else of the computer DOMAIN names; 0 for none.
std::uint32_t NetworkRid(const std::string& domain, const std::string& name) {
  const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(kes::fs::networkRoot() / "directory.ldif");
  if (load && load.directory->domain(kes::text::toUtf16(domain))) {
    std::vector<kes::agent::NtlmUser> user{{domain, name, {}}};
    kes::agent::AddDirectoryRids(kes::fs::networkRoot(), user);
    return user.front().rid;
  }
  kes::accounts::LocalAccounts accounts;
  kes::accounts::UserRecord record;
  if (kes::accounts::LocalAccounts::open(kes::text::toUtf16(domain), accounts) != ERROR_SUCCESS ||
      accounts.getUser(kes::text::toUtf16(name), record) != ERROR_SUCCESS)
    return 0;
  return record.sid.rid();
}

// The network's user file, and with `user` that account's line too, bound to its relative id: an agent
// takes no line of an account it cannot tell.
int WriteUserFile(const char* file, const std::u16string& user, const std::u16string& password) {
  std::vector<kes::agent::NtlmUser> users = kes::agent::CollectNtlmUsers(kes::fs::networkRoot());
  if (!user.empty()) {
    const std::size_t slash = user.find(u'\\');
    const std::string domain = kes::text::toUtf8(user.substr(0, slash == std::u16string::npos ? 0 : slash));
    const std::string name = kes::text::toUtf8(user.substr(slash == std::u16string::npos ? 0 : slash + 1));
    const std::uint32_t rid = domain.empty() ? 0 : NetworkRid(domain, name);
    if (!rid) {
      std::fprintf(stderr, "agentcall: %s is no account of the network (DOMAIN\\name)\n", kes::text::toUtf8(user).c_str());
      return 1;
    }
    if (!kes::fs::ntlmAccount(kes::text::toUtf16(domain), kes::text::toUtf16(name), password)) {
      std::fprintf(stderr, "agentcall: the user file cannot carry %s with that password\n", kes::text::toUtf8(user).c_str());
      return 1;
    }
    // Given here, its line goes first: the package takes an account's first line.
    users.insert(users.begin(), {domain, name, kes::text::toUtf8(password), rid});
  }
  std::string why;
  const DWORD error = kes::agent::WriteNtlmUsers(file, users, &why);
  if (!why.empty()) std::fprintf(stderr, "agentcall: %s\n", why.c_str());
  if (error) std::fprintf(stderr, "agentcall: cannot write %s: error %u\n", file, unsigned(error));
  return error ? 1 : 0;
}

constexpr char kUsage[] =
    "usage: agentcall [--computer NAME | --host H --port N] [--user DOMAIN\\name --password P]\n"
    "                 [--cipher none|rc4|aes|builtin] [--allow-clear] ID [ITEM...]\n"
    "       agentcall --requests\n"
    "       agentcall --ntlm-users FILE [--user DOMAIN\\name --password P]\n"
    "Sends request ID (items \"name=value\" or bare values) to the agent of computer NAME (where the network's\n"
    "addresses list it) or at H:N, as the account given, else as this process's own (KESTRAVA_USER, its\n"
    "password from NTLM_USER_FILE); prints \"ID n result 0xXXXXXXXX\" and the answer's items, and names the request\n"
    "it sent on standard error. --requests lists the requests the agent's command table holds: each id, its\n"
    "handler's name and what it carries. --ntlm-users writes\n"
    "the NTLM user file (NTLM_USER_FILE) from the passwords of the network root, with --user that account's\n"
    "line too, with the password given (an account of the directory or of the computer DOMAIN names). Exit\n"
    "status 0 when an answer came (or the file was written), 1 when none did (or it was not) or the agent\n"
    "does not serve ID, 2 for a bad command line, 78 for an environment it cannot use (KESTRAVA_ROOT,\n"
    "KESTRAVA_COMPUTERNAME, KESTRAVA_USER, KESTRAVA_KESBASE_LINK or KESTRAVA_NOW naming what is not there).\n"
    "The link is encrypted with the best cipher both ends hold; --cipher asks for one (and takes no other).\n"
    "A link that is not secret (--cipher none, or an agent that answered without a cipher, as a relay that\n"
    "strips it makes it answer) carries no request, nor a logon as --user, unless --allow-clear accepts a\n"
    "link in clear: what goes on it, passwords among the items too, can then be read on the way. Nor does\n"
    "an agent without the key exchange that hides the logon get one, unless --allow-clear accepts that.\n";

// A failure to reach the agent at all (refused, unreachable, timed out, dropped), as against an agent that
// answered and refused the logon.
bool TransportFailure(HRESULT status) {
  const unsigned code = static_cast<unsigned>(status);
  if ((code & 0xFFFF0000u) != 0x80070000u) return false;
  const unsigned win32 = code & 0xFFFFu;
  return (win32 >= 10000 && win32 < 12000) || win32 == ERROR_TIMEOUT ||
         win32 == ERROR_CONNECTION_REFUSED || win32 == ERROR_NETWORK_UNREACHABLE || win32 == ERROR_HOST_UNREACHABLE;
}

std::string Narrow(const std::u16string& text);

// The request as the agent's command table names it: "36 GetWindowsVersion (none)"; an id it lacks ends
// with a comma, as the clause it is.
std::string RequestName(std::int32_t id) {
  const kes::agent::host::CommandRow* row = kes::agent::host::FindCommand(id);
  if (!row || row->handler.empty()) return std::to_string(id) + ", which the agent's command table does not hold,";
  return std::to_string(id) + " " + std::string(row->handler) + " (" + Narrow(std::u16string(row->items)) + ")";
}

// agentcall --requests: one line a row of the command table, by id.
int ListRequests() {
  std::vector<const kes::agent::host::CommandRow*> rows;
  for (const kes::agent::host::CommandRow& row : kes::agent::host::CommandTable())
    if (!row.handler.empty()) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const kes::agent::host::CommandRow* each : rows) {
    const kes::agent::host::CommandRow& row = *each;
    const std::string ids = row.first == row.last ? std::to_string(row.first)
                                                  : std::to_string(row.first) + "-" + std::to_string(row.last);
    std::printf("%-8s %s: %s\n", ids.c_str(), std::string(row.handler).c_str(), Narrow(std::u16string(row.items)).c_str());
  }
  return 0;
}

// Whether the network has a computer of that name (this host's own among them).
bool KnownComputer(const std::u16string& name) {
  std::u16string computer, self;
  return kes::fs::canonicalComputerName(name, computer) == 0 &&
         ((kes::fs::canonicalComputerName(u"", self) == 0 && computer == self) || kes::fs::findMachineRoot(computer));
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::u16string Wide(const char* text) { return CoreObjects::StringToWString(text); }
std::string Narrow(const std::u16string& text) { return CoreObjects::WStringToString(text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kes::agent;
  std::u16string computer, host;
  long port = 0;
  AgentLogon logon;
  AgentCipher cipher = AgentCipher::kBest;
  bool allowClear = false;
  KesCSFrame request;
  bool haveId = false;
  const char* ntlmUsers = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "/help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (kes::startup::environmentRefused("agentcall")) return kes::startup::kExitEnvironment;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--requests" && argc == 2) return ListRequests();
    if (arg == "--ntlm-users" && hasValue && !haveId) {
      ntlmUsers = argv[++i];
    } else if (arg == "--computer" && hasValue) {
      computer = Wide(argv[++i]);
    } else if (arg == "--host" && hasValue) {
      host = Wide(argv[++i]);
    } else if (arg == "--port" && hasValue) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 1 || port > 65535) return Usage();
    } else if (arg == "--user" && hasValue) {
      logon.user = Wide(argv[++i]);
    } else if (arg == "--password" && hasValue) {
      logon.password = Wide(argv[++i]);
    } else if (arg == "--cipher" && hasValue) {
      if (!ParseAgentCipher(argv[++i], cipher)) return Usage();
    } else if (arg == "--allow-clear" && !haveId) {
      allowClear = true;
    } else if (!haveId && !arg.empty() && arg[0] != '-') {
      char* end = nullptr;
      errno = 0;
      const long id = std::strtol(argv[i], &end, 10);
      // An id beyond what a request carries would go out as another request.
      if (*end || errno == ERANGE || id < std::numeric_limits<std::int32_t>::min() ||
          id > std::numeric_limits<std::int32_t>::max())
        return Usage();
      request.ID = static_cast<std::int32_t>(id);
      haveId = true;
    } else if (haveId) {
      const std::u16string item = Wide(argv[i]);
      const std::size_t eq = item.find(u'=');
      if (eq == std::u16string::npos)
        request.AddDataString(item);
      else
        request.AddDataString(std::u16string_view(item).substr(eq + 1), item.substr(0, eq).c_str());
    } else {
      return Usage();
    }
  }
  if (ntlmUsers) {
    if (haveId || !computer.empty() || !host.empty() || logon.user.empty() != logon.password.empty()) return Usage();
    return WriteUserFile(ntlmUsers, logon.user, logon.password);
  }
  if (!haveId || computer.empty() == host.empty() || (!host.empty() && port == 0)) return Usage();

  const std::string target = computer.empty() ? Narrow(host) + ":" + std::to_string(port) : Narrow(computer);
  constexpr char kClearRefused[] = "agentcall: the link to %s is not secret (%s): nothing was sent on it; "
                                   "--allow-clear accepts a link in clear\n";
  if (cipher == AgentCipher::kNone && !allowClear) {
    std::fprintf(stderr, kClearRefused, target.c_str(), "--cipher none asks for no encryption");
    return 1;
  }
  AgentClient client;
  client.AcceptClearLink(allowClear);
  const HRESULT connected = computer.empty()
                                ? client.Connect(host, static_cast<std::uint16_t>(port), cipher, logon)
                                : client.Connect(computer, cipher, logon);
  if (connected != 0) {
    std::u16string text;
    FormatHResultText(text, connected);
    std::string reason = Narrow(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    // Any status but a transport failure (a security status, an account refused) means the agent was reached
    // and the logon failed.
    if (connected == kLinkNotSecret) {
      std::fprintf(stderr, kClearRefused, target.c_str(),
                   "the agent answered without a cipher, or without the key exchange that hides the logon");
    } else if (connected == kCipherRefused) {
      std::fprintf(stderr, "agentcall: the agent of %s answered with another cipher than --cipher asked for; "
                           "nothing was sent (0x%08X)\n", target.c_str(), static_cast<unsigned>(connected));
    } else if (!computer.empty() && connected == HResultFromWin32(ERROR_NOT_FOUND) && !KnownComputer(computer)) {
      std::fprintf(stderr, "agentcall: %s is not a computer of the network\n", target.c_str());
    } else if (!computer.empty() && connected == HResultFromWin32(ERROR_NOT_FOUND)) {
      std::fprintf(stderr, "agentcall: %s: no address known: start its agent or add it to the network's addresses\n",
                   target.c_str());
    } else if (!TransportFailure(connected)) {
      std::string account = Narrow(logon.user);
      if (account.empty()) {
        const kes::accounts::TokenPtr own = kes::accounts::processToken();
        account = own ? Narrow(own->domain()) + "\\" + Narrow(own->name()) : "this process's account";
      }
      std::fprintf(stderr, "agentcall: logon to %s failed as %s: %s (0x%08X)\n", target.c_str(), account.c_str(),
                   reason.c_str(), static_cast<unsigned>(connected));
    } else {
      std::fprintf(stderr, "agentcall: cannot reach the agent of %s: %s (0x%08X)\n", target.c_str(), reason.c_str(),
                   static_cast<unsigned>(connected));
    }
    return 1;
  }
  if (!client.Secret()) {
    if (!allowClear) {
      client.Disconnect();
      std::fprintf(stderr, kClearRefused, target.c_str(), "the agent answered without a cipher");
      return 1;
    }
    std::fprintf(stderr, "agentcall: warning: this link is NOT SECRET: the request and its answer travel "
                         "unencrypted (signed against change only)\n");
  }
  if (!client.LogonHidden())
    std::fprintf(stderr, "agentcall: warning: the agent has no key exchange: the logon went under the program's "
                         "built-in key, READABLE to whoever recorded it, who can test passwords against it\n");
  std::fprintf(stderr, "agentcall: request %s to %s\n", RequestName(request.ID).c_str(), target.c_str());
  KesCSFrame answer;
  const DWORD error = client.Call(request, answer);
  if (error) {
    if (error == kLinkFrameAltered)
      std::fprintf(stderr, "agentcall: no answer: error 0x%08X: a frame was changed, dropped or replayed on the "
                           "way; the connection was ended\n", unsigned(error));
    else if (error == ERROR_NOT_CONNECTED)
      std::fprintf(stderr, "agentcall: no answer: error %u: the agent ended the connection (it ends one whose "
                           "frames fail their check)\n", unsigned(error));
    else
      std::fprintf(stderr, "agentcall: no answer: error %u\n", unsigned(error));
    return 1;
  }
  client.Close();
  // The agent answers a request it does not serve with ID 0, result 1 and no items.
  if (answer.ID == 0 && answer.frameType == 1 && answer.resultCode == 1 && answer.Items().empty()) {
    std::fprintf(stderr, "agentcall: the agent of %s does not serve request ID %d (it answered ID 0 result "
                         "0x00000001)\n", target.c_str(), request.ID);
    return 1;
  }
  std::printf("ID %d result 0x%08X\n", answer.ID, answer.resultCode);
  for (const CSFrameData& item : answer.Items()) {
    if (item.name.empty())
      std::printf("%s\n", Narrow(item.value).c_str());
    else
      std::printf("%s=%s\n", Narrow(item.name).c_str(), Narrow(item.value).c_str());
  }
  return 0;
}
