#include "outside/kescmn/agenttool.h"

#include "core/retcode.h"
#include "core/trace.h"
#include "outside/kesbase/objects/credentials.h"
#include "platform/machine/addresses.h"

namespace Kescmn {

namespace {

std::u16string Wide(const QString& text) { return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

// The effective account of the alternate credentials for the host: a registered credential logs on by
// name, else the process's own identity (an empty logon).
kes::agent::AgentLogon LogonFor(const QString& host) {
  KesCredentials::KESCRED_REALM realm;
  realm.csComputer = host.toUpper();
  KesCredentials::KESCREDENTIALS credential;
  if (!KesCredentials::CKesAlternateCredentials::GetCredential(realm, credential)) return {};
  QString domain = credential.csDomain;
  if (domain.isEmpty() || domain == QLatin1String(".")) domain = realm.csComputer;
  return {Wide(domain + QLatin1Char('\\') + credential.csUser), Wide(credential.csPassword)};
}

}  // namespace

QString AgentErrorText(HRESULT code) {
  std::u16string text;
  FormatHResultText(text, code);
  QString message = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  const QString number = QStringLiteral("0x%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toUpper().replace(
      QLatin1String("0X"), QLatin1String("0x"));
  if (message.isEmpty()) return QStringLiteral("Error %1").arg(number);
  return message.contains(number, Qt::CaseInsensitive) ? message : QStringLiteral("%1 (%2)").arg(message, number);
}

HRESULT AgentToolLink::EnsureConnected() {
  if (IsConnected()) return 0;
  auto client = std::make_unique<kes::agent::AgentClient>();
  client->SetTimeout(timeoutMs_);
  const kes::agent::AgentLogon logon = LogonFor(target_.host);
  std::u16string host = Wide(target_.host);
  int port = target_.port;
  kes::machine::AddressEntry entry;
  if (kes::machine::findAddress(host, entry) == 0) {
    host = std::u16string(entry.host.begin(), entry.host.end());
    if (port <= 0) port = entry.port;
  }
  if (port <= 0) port = target_.agentPort > 0 ? target_.agentPort : 21158;
  const HRESULT result = client->Connect(host, static_cast<std::uint16_t>(port), kes::agent::AgentCipher::kBest, logon);
  if (result != 0) return result;
  if (!client->Secret())
    DebugTrace(u"The connection to %s is NOT SECRET: the agent refused encryption; frames are signed only",
               host.c_str());
  client_ = std::move(client);
  return 0;
}

HRESULT AgentToolLink::Call(kes::agent::KesCSFrame& request, kes::agent::KesCSFrame& answer) {
  if (const HRESULT connected = EnsureConnected()) return connected;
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
