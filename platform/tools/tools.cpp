#include "platform/tools/tools.h"

#include <mutex>

#include "platform/accounts/token.h"
#include "platform/installer/installer.h"
#include "platform/machine/facilities.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"
#include "platform/printers/printers.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

namespace kes::processes {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kLogonColumns[] = {{"enabled", ColumnType::Boolean, false, false, "true"}};
constexpr Table kToolsTables[] = {{"logon", kLogonColumns}};

DWORD oneRow(Transaction& tx) { return tx.exec("INSERT INTO logon (enabled) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM logon)"); }

constexpr machine::Facility kToolsFacility{"tools", 1, kToolsTables, {}, nullptr, nullptr, oneRow};

bool is(std::u16string_view a, std::u16string_view b) { return text::equalsNoCase(a, b); }

// Names are registered by the stores: the records follow the adapters.
DWORD registerDns(const machine::Machine&, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = 0;
  return args.size() == 1 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

// "/set {current} safeboot minimal|network" and "/deletevalue {current} safeboot".
DWORD bcdedit(const machine::Machine& m, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = 1;
  if (args.size() < 3 || !is(args[1], u"{current}") || !is(args[2], u"safeboot")) return ERROR_NOT_SUPPORTED;
  DWORD mode = power::kSafeBootNone;
  if (is(args[0], u"/set") && args.size() == 4) {
    if (is(args[3], u"minimal"))
      mode = power::kSafeBootMinimal;
    else if (is(args[3], u"network"))
      mode = power::kSafeBootNetwork;
    else
      return ERROR_SUCCESS;  // BCDEdit refuses the value
  } else if (!is(args[0], u"/deletevalue") || args.size() != 3) {
    return ERROR_NOT_SUPPORTED;
  }
  if (const DWORD err = power::Power(m).setSafeBoot(mode)) return err;
  exitCode = 0;
  return ERROR_SUCCESS;
}

// The policy refresh has nothing to apply here beyond its journal entry.
DWORD gpupdate(const machine::Machine&, const std::vector<std::u16string>& args, DWORD& exitCode) {
  for (const auto& a : args)
    if (!is(a, u"/Force") && !is(a, u"/Target:Computer") && !is(a, u"/Target:User") && !is(a, u"/Wait:0"))
      return ERROR_NOT_SUPPORTED;
  exitCode = 0;
  return ERROR_SUCCESS;
}

// "reset session <id>".
DWORD resetSession(const machine::Machine& m, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = 1;
  if (args.size() != 2) return ERROR_NOT_SUPPORTED;
  DWORD id = 0;
  for (char16_t c : args[1]) {
    if (c < u'0' || c > u'9' || id > 100000) return ERROR_SUCCESS;  // the program's usage error
    id = id * 10 + static_cast<DWORD>(c - u'0');
  }
  if (args[1].empty()) return ERROR_SUCCESS;
  const DWORD err = sessions::Sessions(m).reset(id);
  if (err == ERROR_NO_SUCH_LOGON_SESSION) return ERROR_SUCCESS;
  if (err) return err;
  exitCode = 0;
  return ERROR_SUCCESS;
}

// "change user /install|/execute".
DWORD changeUser(const machine::Machine& m, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = 1;
  if (args.size() != 2) return ERROR_NOT_SUPPORTED;
  bool install = false;
  if (is(args[1], u"/install"))
    install = true;
  else if (!is(args[1], u"/execute"))
    return ERROR_NOT_SUPPORTED;
  if (const DWORD err = sessions::Sessions(m).setInstallMode(install)) return err;
  exitCode = 0;
  return ERROR_SUCCESS;
}

// "change logon /enable|/disable", within the tool's own transaction.
DWORD changeLogon(const machine::Machine&, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = 1;
  if (args.size() != 2 || (!is(args[1], u"/enable") && !is(args[1], u"/disable"))) return ERROR_NOT_SUPPORTED;
  exitCode = 0;
  return ERROR_SUCCESS;
}

// The shell opening an item (a folder, a document, a URL) in the starter's session: the journal entry is
// what it leaves. Without an item it would be a new shell, which no start stands in for.
DWORD openInShell(const machine::Machine&, const std::vector<std::u16string>& args, DWORD& exitCode) {
  if (args.empty()) return ERROR_NOT_SUPPORTED;
  exitCode = 0;
  return ERROR_SUCCESS;
}

constexpr Tool kBuiltIn[] = {
    {u"ipconfig", u"/registerdns", registerDns}, {u"bcdedit", u"", bcdedit},
    {u"gpupdate", u"", gpupdate},                {u"reset", u"session", resetSession},
    {u"change", u"user", changeUser},            {u"change", u"logon", changeLogon},
    {u"msiexec", u"", installer::runMsiexec},    {u"rundll32", u"printui.dll,PrintUIEntry", printers::runPrintUi},
    {u"explorer", u"", openInShell},
};

struct Registered {
  std::mutex mu;
  std::vector<Tool> tools;
};

Registered& registered() {
  static Registered* r = new Registered;  // outlives every user, even those in other statics
  return *r;
}

std::u16string programName(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  std::u16string name(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
  if (name.size() > 4 && is(std::u16string_view(name).substr(name.size() - 4), u".exe")) name.resize(name.size() - 4);
  return name;
}

bool answers(const Tool& t, std::u16string_view program, const std::vector<std::u16string>& args) {
  return is(t.program, program) && (t.verb.empty() || (!args.empty() && is(args[0], t.verb)));
}

}  // namespace

const machine::Facility& toolsFacility() { return kToolsFacility; }
[[maybe_unused]] const bool toolsFacilityRegistered = machine::registerFacility(toolsFacility);

void registerTool(const Tool& tool) {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  r.tools.push_back(tool);
}

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t')); ++i) {
      if (line[i] == u'"')
        quoted = !quoted;
      else
        arg += line[i];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

DWORD runTool(const machine::Machine& m, std::u16string_view commandLine, bool& handled, DWORD& exitCode) {
  handled = false;
  exitCode = 0;
  if (!m) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> args = splitCommandLine(commandLine);
  if (args.empty()) return ERROR_SUCCESS;
  const std::u16string program = programName(args.front());
  args.erase(args.begin());
  std::vector<Tool> candidates;
  {
    auto& r = registered();
    std::lock_guard lock(r.mu);
    for (auto it = r.tools.rbegin(); it != r.tools.rend(); ++it)
      if (answers(*it, program, args)) candidates.push_back(*it);
  }
  for (const Tool& t : kBuiltIn)
    if (answers(t, program, args)) candidates.push_back(t);
  // Anyone may start a program: the run is journalled by the system in the starter's name, and what the
  // stand-in changes is checked against the starter's token, so a change the starter may not make fails
  // the program (its exit code), not its start.
  const accounts::TokenPtr starter = accounts::currentToken();
  const bool privileged = starter && starter->isAdministrator();
  const machine::ScopedActor actor(machine::actor().empty() && starter ? starter->user().text() : machine::actor());
  for (const Tool& t : candidates) {
    DWORD code = 0;
    bool mine = true;
    const std::vector<machine::Arg> journal = {{u"commandLine", std::u16string(commandLine)}};
    const accounts::ScopedImpersonation system(privileged ? starter : accounts::systemToken());
    const DWORD err = m.write(toolsFacility(), text::toUtf8(program), std::u16string(commandLine), journal,
                              [&](Transaction& tx) -> DWORD {
                                DWORD e = ERROR_SUCCESS;
                                {
                                  const accounts::ScopedImpersonation as(starter);
                                  e = t.run(m, args, code);
                                }
                                if (e == ERROR_NOT_SUPPORTED) {
                                  mine = false;
                                  return ERROR_NOT_SUPPORTED;
                                }
                                if (!privileged && (e == ERROR_ACCESS_DENIED || (!e && !code && t.run == changeLogon))) {
                                  code = ERROR_ACCESS_DENIED;
                                  return ERROR_SUCCESS;
                                }
                                if (e || code || t.run != changeLogon) return e;
                                return tx.prepare("UPDATE logon SET enabled = ?")
                                    .bind(1, is(args[1], u"/enable") ? 1 : 0)
                                    .run();
                              });
    if (!mine) continue;
    handled = true;
    exitCode = code;
    return err;
  }
  return ERROR_SUCCESS;
}

DWORD logonsEnabled(const machine::Machine& m, bool& out) {
  out = true;
  if (!m) return ERROR_INVALID_HANDLE;
  return m.read(toolsFacility(), "logonsEnabled", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT enabled FROM logon");
    if (q.next()) out = q.integer(0) != 0;
    return q.error();
  });
}

}  // namespace kes::processes
