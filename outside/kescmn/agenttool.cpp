#include "outside/kescmn/agenttool.h"

#include <initializer_list>
#include <vector>

#include "core/retcode.h"
#include "core/trace.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kescmn/hosttarget.h"
#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/machine/addresses.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"

namespace Kescmn {

namespace {

std::u16string Wide(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

// The realm the computer objects look the credential of the target's computer up in: its name (also
// when the target is its DNS name, its address, or the address and port its agent is listed at) and its
// domain or workgroup. Empty for a target that names no computer of the network.
KesCredentials::KESCRED_REALM RealmOf(const AgentToolTarget& target) {
  std::u16string name = Wide(target.host.trimmed());
  std::vector<kes::machine::AddressEntry> entries;
  if (target.port > 0 && kes::machine::readAddresses(entries) == 0)
    for (const kes::machine::AddressEntry& e : entries)
      if (e.port == target.port && kes::text::equalsNoCase(kes::text::toUtf16(e.host), name)) name = e.computer;
  KesCredentials::KESCRED_REALM realm;
  CKesComputer computer;
  if (FAILED(computer.BindResolve(name.c_str())) || FAILED(computer.get_CredentialsRealm(realm))) return {};
  return realm;
}

// The effective account of the alternate credentials for the target: one registered for the host as
// written, else the computer's (or its domain's or workgroup's), logs on by name; else the process's own
// identity (an empty logon).
kes::agent::AgentLogon LogonFor(const AgentToolTarget& target) {
  KesCredentials::KESCRED_REALM realm;
  realm.csComputer = target.host.toUpper();
  KesCredentials::KESCREDENTIALS credential;
  if (!KesCredentials::CKesAlternateCredentials::GetCredential(realm, credential)) {
    realm = RealmOf(target);
    if (realm.csComputer.isEmpty() || !KesCredentials::CKesAlternateCredentials::GetCredential(realm, credential))
      return {};
  }
  QString domain = credential.csDomain;
  if (domain.isEmpty() || domain == QLatin1String(".")) domain = realm.csComputer;
  return {Wide(domain + QLatin1Char('\\') + credential.csUser), Wide(credential.csPassword)};
}

constexpr HRESULT Win32(DWORD code) { return static_cast<HRESULT>(0x80070000u | code); }
constexpr HRESULT kNoAddress = Win32(9552);

bool OneOf(HRESULT code, std::initializer_list<HRESULT> codes) {
  for (HRESULT c : codes)
    if (c == code) return true;
  return false;
}

// A name no address is known for.
bool NoAddress(HRESULT code) { return OneOf(code, {Win32(9552), Win32(11001), Win32(11004), Win32(ERROR_NOT_FOUND)}); }
// A connection that ended under a request.
bool Lost(HRESULT code) {
  return OneOf(code, {Win32(2250), Win32(10053), Win32(10054), Win32(ERROR_BROKEN_PIPE), Win32(ERROR_HANDLE_EOF),
                      Win32(64), static_cast<HRESULT>(0x80072745u)});
}
// Nobody listens at the address.
bool Refused(HRESULT code) { return OneOf(code, {Win32(10061), Win32(ERROR_CONNECTION_REFUSED), Win32(1229)}); }
bool SecurityStatus(HRESULT code) { return (static_cast<quint32>(code) & 0xFFFF0000u) == 0x80090000u; }

QString HexCode(HRESULT code) {
  return QStringLiteral("0x%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toUpper().replace(
      QLatin1String("0X"), QLatin1String("0x"));
}

// A name the network has a computer of: this one, or one with its machine root.
bool KnownComputer(const std::u16string& name) {
  std::u16string computer, self;
  return kes::fs::canonicalComputerName(name, computer) == 0 &&
         ((kes::fs::canonicalComputerName(u"", self) == 0 && computer == self) || kes::fs::findMachineRoot(computer));
}

using kes::text::toQString;

}  // namespace

QString AgentErrorText(HRESULT code) {
  std::u16string text;
  FormatHResultText(text, code);
  QString message = toQString(text).trimmed();
  const QString number = HexCode(code);
  if (message.isEmpty()) return QStringLiteral("Error %1").arg(number);
  return message.contains(number, Qt::CaseInsensitive) ? message : QStringLiteral("%1 (%2)").arg(message, number);
}

QString AgentToolLink::ErrorText(HRESULT code) const {
  if (code == kes::agent::kLinkNotSecret)
    return QStringLiteral("the link to %1 is not secret: the agent answered without encryption or without the key "
                          "exchange that hides the logon (something on the way may have stripped it), so neither the alternate credentials' logon nor a password is sent on it (%2)")
        .arg(target_.host.toUpper(), HexCode(code));
  if (code != 0 && code == connectError_) {
    if (answered_ && (NoAddress(code) || Refused(code)))
      return QStringLiteral("the agent of %1 stopped answering").arg(target_.host.toUpper());
    if (unknown_) return QStringLiteral("%1 is not a computer of the network").arg(target_.host.toUpper());
    if (NoAddress(code))
      return QStringLiteral("%1: no address known: start its agent or add it to the network's addresses").arg(target_.host.toUpper());
    if (Refused(code)) return QStringLiteral("%1: no agent answers there: start the computer's agent").arg(connectedTo_);
    if (code == static_cast<HRESULT>(0x8009030Eu))
      return QStringLiteral("logon to %1 failed: no credentials for %2: its password is missing from the NTLM user file "
                            "(NTLM_USER_FILE)")
          .arg(connectedTo_, account_);
    if (SecurityStatus(code))
      return QStringLiteral("logon to %1 failed as %2: %3").arg(connectedTo_, account_, AgentErrorText(code));
    if (!Lost(code)) return QStringLiteral("%1: cannot reach the agent: %2").arg(connectedTo_, AgentErrorText(code));
  }
  if (Lost(code)) return QStringLiteral("the connection to the agent was lost (%1)").arg(AgentErrorText(code));
  return AgentErrorText(code);
}

HRESULT AgentToolLink::EnsureConnected() {
  if (IsConnected()) return 0;
  auto client = std::make_unique<kes::agent::AgentClient>();
  client->SetTimeout(timeoutMs_);
  const kes::agent::AgentLogon logon = LogonFor(target_);
  std::u16string host = Wide(target_.host);
  int port = target_.port;
  kes::machine::AddressEntry entry;
  if (kes::machine::findAddress(host, entry) == 0) {
    host = std::u16string(entry.host.begin(), entry.host.end());
    if (port <= 0) port = entry.port;
  } else if (std::u16string computer, self; kes::fs::canonicalComputerName(host, computer) == 0 &&
             kes::fs::canonicalComputerName(u"", self) == 0 && computer != self && kes::fs::findMachineRoot(computer)) {
    // A simulated computer is reached only where its agent recorded its address: no name service knows it.
    connectError_ = kNoAddress;
    unknown_ = false;
    connectedTo_ = target_.host;
    return kNoAddress;
  }
  if (port <= 0) port = target_.agentPort > 0 ? target_.agentPort : 21158;
  const HRESULT result = client->Connect(host, static_cast<std::uint16_t>(port), kes::agent::AgentCipher::kBest, logon);
  if (result != 0) {
    connectError_ = result;
    unknown_ = NoAddress(result) && !KnownComputer(host);
    const QString shownHost = toQString(host);
    connectedTo_ = shownHost.compare(target_.host, Qt::CaseInsensitive) == 0
                       ? FormatHostTarget(shownHost, port)
                       : QStringLiteral("%1 (%2)").arg(target_.host.toUpper(), FormatHostTarget(shownHost, port));
    account_ = toQString(logon.user);
    if (account_.isEmpty()) {
      const kes::accounts::TokenPtr own = kes::accounts::processToken();
      account_ = own ? toQString(own->domain()) + QLatin1Char('\\') + toQString(own->name())
                     : QStringLiteral("this process's account");
    }
    return result;
  }
  connectError_ = 0;
  answered_ = true;
  if (!client->Secret())
    DebugTrace(u"The connection to %s is NOT SECRET: the agent refused encryption; frames are signed only",
               host.c_str());
  if (!client->LogonHidden())
    DebugTrace(u"The logon to %s went under the program's built-in key: READABLE to whoever recorded it",
               host.c_str());
  client_ = std::move(client);
  return 0;
}

HRESULT AgentToolLink::Call(kes::agent::KesCSFrame& request, kes::agent::KesCSFrame& answer, bool carriesSecret) {
  if (const HRESULT connected = EnsureConnected()) return connected;
  if (carriesSecret)
    if (const HRESULT refused = client_->MaySendSecrets()) return refused;
  if (const DWORD error = client_->Call(request, answer)) {
    Disconnect();
    return HResultOf(error);
  }
  return 0;
}

void AgentToolLink::Disconnect() {
  if (client_) client_->Disconnect();
  client_.reset();
}

}  // namespace Kescmn
