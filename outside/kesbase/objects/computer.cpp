#include "outside/kesbase/objects/computer.h"


#include <algorithm>
#include <optional>

#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/machine/addresses.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/network/names.h"
#include "platform/power/power.h"
#include "platform/sync/readingscope.h"
#include "platform/text/utf.h"

using kesbase::ToQString;
using kesbase::ToWide;
using namespace kesobjects;
using namespace kescomputer;
namespace op = Services::KCoS::Operator;

namespace {

constexpr std::uint64_t kIdentityLifetimeMs = 60000;

bool startsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && kes::text::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::u16string view(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

bool isIpv4(std::u16string_view text) {
  int dots = 0, digits = 0;
  for (const char16_t c : text) {
    if (c == u'.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= u'0' && c <= u'9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// The computer of the network that has this address.
std::u16string computerWithAddress(std::u16string_view address) {
  std::vector<std::u16string> computers;
  if (kes::machine::Machine::computers(computers) != ERROR_SUCCESS) return {};
  for (const std::u16string& name : computers) {
    std::vector<std::u16string> own;
    if (kes::network::resolveName(name, own) != ERROR_SUCCESS) continue;
    for (const std::u16string& a : own)
      if (a == address) return name;
  }
  return {};
}

// The account an agent connection logs on as: the credential registered for the realm, else the
// process's own identity.
kes::agent::AgentLogon AgentLogonFor(const KesCredentials::KESCRED_REALM& realm) {
  KesCredentials::KESCREDENTIALS c;
  if (!KesCredentials::CKesAlternateCredentials::GetCredential(realm, c)) return kes::agent::AgentLogon();
  QString domain = c.csDomain;
  if (domain.isEmpty() || domain == QStringLiteral(".")) domain = realm.csComputer;
  return kes::agent::AgentLogon(ToWide(domain + QLatin1Char('\\') + c.csUser), ToWide(c.csPassword));
}

int connectivityTimeout(int timeoutMs) {
  return timeoutMs >= 0 ? timeoutMs : CKesBaseApp::m_KesBaseOptions().connectivityTimeoutMs;
}

}  // namespace

// --- the identity cache -----------------------------------------------------------------------------

// Texts are kept as std::u16string: every caller gets a QString of its own, so no text body is shared
// between threads.
struct CKesComputer::Identity {
  struct Realm {
    std::u16string computer, domain, dnsDomain;
  };
  std::uint64_t loadedMs = 0;
  std::optional<std::u16string> dnsName;
  std::optional<std::u16string> address;
  std::optional<Realm> realm;
  std::optional<op::OMacAccountInfo> account;  // a private copy
};

struct CKesComputer::CallScope {
  // A read's facts come from one snapshot of each store, at one transaction's cost.
  std::optional<kes::sync::ReadingScope> reading;
  std::shared_ptr<ComputerLink> link;
  std::optional<kes::accounts::ScopedImpersonation> impersonation;
};

CKesComputer::CKesComputer() : m_NoUIPair{0, 0} {}
CKesComputer::~CKesComputer() = default;

std::unique_ptr<CKesComputer::Identity> CKesComputer::CachedIdentity() {
  auto out = std::make_unique<Identity>();
  std::lock_guard lock(cacheMu_);
  if (!CachingOn()) {
    // What was kept would be stale once caching is back on.
    identity_.reset();
    return out;
  }
  const std::uint64_t now = kes::machine::steadyNowMs();
  if (identity_ && (now < identity_->loadedMs || now - identity_->loadedMs >= kIdentityLifetimeMs)) identity_.reset();
  if (identity_) {
    *out = *identity_;
    if (out->account) out->account = op::OMacAccountInfo(out->account->Clone());
  } else {
    out->loadedMs = now;
  }
  return out;
}

void CKesComputer::StoreIdentity(const Identity& identity) {
  if (!CachingOn()) return;
  std::lock_guard lock(cacheMu_);
  if (!identity_) {
    identity_ = std::make_unique<Identity>();
    identity_->loadedMs = identity.loadedMs;
  }
  if (identity.dnsName) identity_->dnsName = identity.dnsName;
  if (identity.address) identity_->address = identity.address;
  if (identity.realm) identity_->realm = identity.realm;
  if (identity.account) identity_->account = op::OMacAccountInfo(identity.account->Clone());
}

void CKesComputer::ResetCacheData() {
  CKesRootObject::ResetCacheData();
  DropChoice();
  std::lock_guard lock(cacheMu_);
  identity_.reset();
}

// --- calls ---------------------------------------------------------------------------------------------

struct CKesComputer::Choice {
  std::shared_ptr<ComputerLink> link;
  std::uint64_t madeMs = 0;
  std::atomic<bool> stale{false};
};

std::shared_ptr<ComputerLink> CKesComputer::Link() const {
  std::shared_ptr<ComputerLink> direct;
  {
    std::lock_guard lock(linkMu_);
    if (!link_ && linkPending_) {
      // Opened on first use: a scope of thousands of bound computers holds no machine root open until its
      // node reaches the computer.
      linkPending_ = false;
      kes::machine::Machine machine;
      linkError_ = kes::machine::Machine::open(computer_, machine);
      if (linkError_ == ERROR_SUCCESS) {
        root_ = machine;
        link_ = MakeDirectLink(std::move(machine));
      }
    }
    direct = link_;
  }
  if (!direct) return nullptr;
  const LinkMode mode = GetLinkMode();
  if (mode == LinkMode::Direct) return direct;
  return ChooseLink(direct, mode);
}

std::shared_ptr<ComputerLink> CKesComputer::ChooseLink(const std::shared_ptr<ComputerLink>& direct,
                                                       LinkMode mode) const {
  const std::uint64_t now = kes::machine::steadyNowMs();
  const auto kept = [&] {
    return choice_ && !choice_->stale &&
           (mode == LinkMode::Agent ||
            (CachingOn() && now >= choice_->madeMs && now - choice_->madeMs < kIdentityLifetimeMs));
  };
  {
    std::lock_guard lock(linkMu_);
    if (kept()) return choice_->link;
  }
  // The agent logs on as the account every call to the computer acts as: the credential of the realm
  // the calls use, looked up when each call is made, so that a credential added or removed later counts.
  // The realm is the one of the computer the link reaches, taken now: a call still holding the link after
  // the object is bound elsewhere never logs on with the other computer's credential. It is read outside
  // linkMu_, which reading it takes.
  KesCredentials::KESCRED_REALM realm;
  const_cast<CKesComputer*>(this)->get_CredentialsRealm(realm);
  const auto logon = [realm] { return AgentLogonFor(realm); };
  const kes::agent::AgentLogon chooser = mode == LinkMode::Auto ? logon() : kes::agent::AgentLogon();
  std::lock_guard lock(linkMu_);
  if (kept()) return choice_->link;
  // Bound elsewhere meanwhile: the realm is not the new computer's, and the call reaches neither.
  if (link_ != direct) return nullptr;
  auto choice = std::make_shared<Choice>();
  choice->madeMs = now;
  AgentLinkSetup setup;
  setup.direct = direct;
  setup.connectMs = connectivityTimeout(-1);
  const int port = comPort_.load();
  const DWORD optionPort = CKesBaseApp::m_KesBaseOptions().communicationPort & 0xFFFFu;
  auto chosenPort = static_cast<std::uint16_t>(port > 0 && port <= 0xFFFF ? port : optionPort);
  // The standard port names no particular one: on this network each agent's is its `addresses` entry's.
  if (chosenPort == KESBASE_OPTIONS::kDefaultAgentPort) chosenPort = 0;
  const bool listed = FindAgentTarget(computer_, chosenPort, setup.target) == ERROR_SUCCESS;
  if (!listed) {
    // An agent nobody lists cannot be reached: agent mode says so on every call.
    setup.target.computer = computer_;
    setup.target.host = "127.0.0.1";
    setup.target.port = 0;
  }
  setup.logon = logon;
  if (mode == LinkMode::Agent) {
    choice->link = MakeAgentLink(std::move(setup));
  } else {
    setup.fallBack = true;
    setup.lost = [weak = std::weak_ptr<Choice>(choice)] {
      if (const std::shared_ptr<Choice> c = weak.lock()) c->stale = true;
    };
    HRESULT failure = S_OK;
    const bool answers = listed && AgentAnswersVersion(setup.target, chooser, setup.connectMs, &failure);
    // An agent refused for a link that is not secret is kept, so that each call fails saying so rather
    // than going another way unnoticed.
    choice->link = answers || failure == kes::agent::kLinkNotSecret ? MakeAgentLink(std::move(setup)) : direct;
  }
  choice_ = choice;
  return choice->link;
}

void CKesComputer::DropChoice() const {
  std::lock_guard lock(linkMu_);
  choice_.reset();
}

void CKesComputer::SetLinkMode(LinkMode mode) {
  linkMode_ = static_cast<int>(mode);
  DropChoice();
}

LinkMode CKesComputer::GetLinkMode() const {
  const int own = linkMode_.load();
  return own < 0 ? ProcessLinkMode() : static_cast<LinkMode>(own);
}

QString CKesComputer::NameOf() const {
  std::lock_guard lock(linkMu_);
  return ToQString(computer_);
}

void CKesComputer::SetLastError(HRESULT hr, const QString& text) {
  QString message = text;
  if (message.isEmpty() && FAILED(hr)) message = Uxwin32::GetErrorString(hr);
  std::lock_guard lock(errorMu_);
  if (message.isEmpty())
    lastError_.erase(std::this_thread::get_id());
  else
    lastError_[std::this_thread::get_id()] = message;
}

QString CKesComputer::GetLastErrorString() const {
  std::lock_guard lock(errorMu_);
  const auto it = lastError_.find(std::this_thread::get_id());
  return it == lastError_.end() ? QString() : it->second;
}

HRESULT CKesComputer::Enter(MemberId id, CallScope& scope) {
  const ComputerMember& row = ComputerMemberRow(id);
  if (!IsBound()) return E_HANDLE;
  if (row.kind == MemberKind::Read) scope.reading.emplace();
  scope.link = Link();
  if (!row.needsOn) return S_OK;
  if (!scope.link) {
    // A computer whose store is damaged is there, and says so, rather than passing for one the network
    // does not have.
    std::lock_guard lock(linkMu_);
    return linkError_ == ERROR_DATABASE_FAILURE ? HRESULT_FROM_WIN32(ERROR_DATABASE_FAILURE) : kUnknownComputer;
  }
  if (!scope.link->Answers()) return kUnknownComputer;
  KesCredentials::KESCRED_REALM realm;
  if (const HRESULT hr = get_CredentialsRealm(realm); FAILED(hr)) return hr;
  kes::accounts::TokenPtr token;
  if (const HRESULT hr = KesCredentials::CKesAlternateCredentials::LogonForRealm(realm, token); FAILED(hr)) return hr;
  scope.impersonation.emplace(token);
  return S_OK;
}

HRESULT CKesComputer::Leave(MemberId id, HRESULT hr) {
  if (ComputerMemberRow(id).kind == MemberKind::Action) {
    std::lock_guard lock(cacheMu_);
    identity_.reset();
  }
  SetLastError(hr);
  return hr;
}

retcode CKesComputer::LeaveVPro(MemberId id, retcode rc) {
  if (ComputerMemberRow(id).kind == MemberKind::Action) {
    std::lock_guard lock(cacheMu_);
    identity_.reset();
  }
  if (rc.IsSuccess()) {
    SetLastError(S_OK);
  } else {
    std::u16string text;
    SetLastError(rc.ToHRESULT(), ToQString(FormatRetcodeMessage(text, rc)));
  }
  return rc;
}

// One read that fills the caller's record or list through the link: empties it, checks, calls, leaves.
#define KES_COMPUTER_READ(id, target, call)     \
  do {                                          \
    target;                                     \
    CallScope scope;                            \
    HRESULT hr = Enter(id, scope);              \
    if (SUCCEEDED(hr)) hr = scope.link->call;   \
    return Leave(id, hr);                       \
  } while (0)

// --- binding and identity --------------------------------------------------------------------------

HRESULT CKesComputer::AttachLink() {
  const Target t = target();
  std::u16string name = t.name.empty() ? t.computer : t.name;
  bool found = false;
  if (!name.empty())
    if (const kes::fs::PathResult root = kes::fs::findMachineRoot(name)) {
      name = kes::text::toUtf16(root.path.filename().string());
      found = true;
    }
  {
    std::lock_guard lock(linkMu_);
    link_.reset();
    root_ = {};
    choice_.reset();
    linkPending_ = found;
    computer_ = kes::text::toUpper(name);
  }
  std::lock_guard lock(cacheMu_);
  identity_.reset();
  return S_OK;
}

HRESULT CKesComputer::Bind(const char16_t* bindString) {
  if (!bindString || !*bindString) return Leave(M_Bind, E_INVALIDARG);
  const std::u16string text(bindString);
  if (!startsNoCase(text, u"LDAP://") && !startsNoCase(text, u"WinNT://")) return BindResolve(bindString);
  HRESULT hr = CKesRootObject::Bind(bindString);
  if (hr == kNoSuchObject) hr = kUnknownComputer;
  if (SUCCEEDED(hr)) {
    hr = AttachLink();
  } else {
    std::lock_guard lock(linkMu_);
    link_.reset();
    root_ = {};
    linkPending_ = false;
    computer_.clear();
  }
  return Leave(M_Bind, hr);
}

HRESULT CKesComputer::BindResolve(const char16_t* nameText) {
  std::u16string name = view(nameText);
  while (!name.empty() && (name.front() == u' ' || name.front() == u'\\')) name.erase(0, 1);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  if (name.empty()) return Leave(M_BindResolve, E_INVALIDARG);
  std::u16string domain;
  if (const std::size_t cut = name.find_first_of(u"/\\"); cut != std::u16string::npos) {
    domain = name.substr(0, cut);
    name = name.substr(cut + 1);
  } else if (isIpv4(name)) {
    name = computerWithAddress(name);
  } else if (const std::size_t dot = name.find(u'.'); dot != std::u16string::npos) {
    // A DNS name: its first label is the computer's name.
    name = name.substr(0, dot);
  }
  if (name.empty()) return Leave(M_BindResolve, kUnknownComputer);
  QString bind;
  if (!domain.empty()) bind = bindstring_Resolve(KES_OTYPE_COMPUTER, ToQString(domain + u"\\" + name));
  if (bind.isEmpty()) bind = bindstring_Resolve(KES_OTYPE_COMPUTER, ToQString(name));
  if (bind.isEmpty()) return Leave(M_BindResolve, kUnknownComputer);
  return Bind(ToWide(bind).c_str());
}

QString CKesComputer::get_NetworkName() const { return NameOf(); }

QString CKesComputer::get_SamAccountName() const {
  QString name = CKesRootObject::get_SamAccountName();
  if (name.endsWith(QLatin1Char('$'))) name.chop(1);
  return name;
}

QString CKesComputer::get_NetworkFriendlyName(int fullyQualified) {
  if (!IsBound()) {
    SetLastError(E_HANDLE);
    return {};
  }
  const QString netbios = NameOf();
  if (!fullyQualified) return netbios;
  std::unique_ptr<Identity> cached = CachedIdentity();
  if (!cached->dnsName) {
    QString dns;
    const Target t = target();
    if (t.source == Target::Source::Entry) dns = ToQString(text(u"dNSHostName"));
    kes::machine::ComputerIdentity identity;
    std::u16string fqdn;
    if (dns.isEmpty() && kes::machine::ComputerIdentity::open(ToWide(netbios), identity) == ERROR_SUCCESS &&
        identity.getComputerNameEx(ComputerNameDnsFullyQualified, fqdn) == ERROR_SUCCESS)
      dns = ToQString(fqdn);
    cached->dnsName = ToWide(dns);
    StoreIdentity(*cached);
  }
  return cached->dnsName->empty() ? netbios : ToQString(*cached->dnsName);
}

HRESULT CKesComputer::get_IPAddress(QString& out) {
  out.clear();
  if (!IsBound()) return Leave(M_get_IPAddress, E_HANDLE);
  std::unique_ptr<Identity> cached = CachedIdentity();
  if (!cached->address) {
    std::vector<std::u16string> addresses;
    if (const DWORD err = kes::network::resolveName(ToWide(NameOf()), addresses))
      return Leave(M_get_IPAddress, HRESULT_FROM_WIN32(err));
    if (addresses.empty()) return Leave(M_get_IPAddress, HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND));
    cached->address = addresses.front();
    StoreIdentity(*cached);
  }
  out = ToQString(*cached->address);
  return Leave(M_get_IPAddress, S_OK);
}

int CKesComputer::IsPingable(int fresh, int timeoutMs, NetworkCom::ONetAddress address, long* responseMs) {
  if (responseMs) *responseMs = 0;
  address.Clear();
  QString target;
  if (fresh) {
    std::lock_guard lock(cacheMu_);
    if (identity_) identity_->address.reset();
  }
  if (FAILED(get_IPAddress(target))) return 0;
  address.SetAddress(ToWide(target).c_str());
  address.Resolve();
  kes::network::PingReply reply;
  const DWORD err = kes::network::ping(ToWide(target), reply);
  if (err != ERROR_SUCCESS || reply.roundTripMs > static_cast<DWORD>(connectivityTimeout(timeoutMs))) {
    SetLastError(HRESULT_FROM_WIN32(err ? err : ERROR_TIMEOUT));
    return 0;
  }
  if (responseMs) *responseMs = static_cast<long>(reply.roundTripMs);
  SetLastError(S_OK);
  return 1;
}

int CKesComputer::fastcheck_CanConnectViaAgents(const char16_t* computer, int timeoutMs) {
  auto optionPort = static_cast<std::uint16_t>(CKesBaseApp::m_KesBaseOptions().communicationPort & 0xFFFFu);
  if (optionPort == KESBASE_OPTIONS::kDefaultAgentPort) optionPort = 0;
  AgentTarget target;
  if (FindAgentTarget(view(computer), optionPort, target) != ERROR_SUCCESS) return 0;
  KesCredentials::KESCRED_REALM realm;
  realm.csComputer = ToQString(target.computer);
  return AgentAnswersVersion(target, AgentLogonFor(realm), connectivityTimeout(timeoutMs)) ? 1 : 0;
}

HRESULT CKesComputer::get_CredentialsRealm(KesCredentials::KESCRED_REALM& out) {
  out = {};
  if (!IsBound()) return E_HANDLE;
  std::unique_ptr<Identity> cached = CachedIdentity();
  if (!cached->realm) {
    KesCredentials::KESCRED_REALM realm;
    realm.csComputer = NameOf();
    kes::machine::Machine root;
    {
      std::lock_guard lock(linkMu_);
      root = root_;
    }
    // The root the link opened, when it did: the same computer's, without finding and opening it again.
    kes::machine::ComputerIdentity identity(root);
    kes::machine::IdentityRecord record;
    if ((root || kes::machine::ComputerIdentity::open(ToWide(realm.csComputer), identity) == ERROR_SUCCESS) &&
        identity.read(record) == ERROR_SUCCESS) {
      realm.csDomain = ToQString(record.domainName);
      if (record.joinStatus == NetSetupDomainName) realm.csDnsDomain = ToQString(record.dnsDomainName);
    } else {
      realm.csDomain = ToQString(target().domain);
    }
    cached->realm = Identity::Realm{ToWide(realm.csComputer), ToWide(realm.csDomain), ToWide(realm.csDnsDomain)};
    StoreIdentity(*cached);
  }
  out.csComputer = ToQString(cached->realm->computer);
  out.csDomain = ToQString(cached->realm->domain);
  out.csDnsDomain = ToQString(cached->realm->dnsDomain);
  return S_OK;
}

HRESULT CKesComputer::get_ActInfo(op::OMacAccountInfo record) {
  record.Clear();
  if (!IsBound()) return Leave(M_get_ActInfo, E_HANDLE);
  std::unique_ptr<Identity> cached = CachedIdentity();
  if (!cached->account) {
    op::OMacAccountInfo info;
    const Target t = target();
    const QString name = NameOf();
    info.SetSamActName(ToWide(name));
    QString unc;
    if (FAILED(get_SamAccountNameUNC(unc)) || unc.isEmpty()) {
      KesCredentials::KESCRED_REALM realm;
      get_CredentialsRealm(realm);
      unc = realm.csDomain.isEmpty() ? name : realm.csDomain + QLatin1Char('\\') + name;
    }
    info.SetSamActNameUNC(ToWide(unc));
    info.SetRDNname(ToWide(get_RDName()));
    if (t.source == Target::Source::Entry) {
      info.SetDescription(text(u"description"));
      info.SetLoc(text(u"location"));
      KESTIMESTAMP stamp;
      info.SetADCreatedtime(SUCCEEDED(get_CreateTimeStamp(stamp)) ? static_cast<std::uint64_t>(stamp.GetTime64()) : 0);
      info.SetADModifiedtime(SUCCEEDED(get_ModifyTimeStamp(stamp)) ? static_cast<std::uint64_t>(stamp.GetTime64()) : 0);
      std::int64_t flags = 0;
      number(u"userAccountControl", flags);
      info.SetactFlags(static_cast<std::int32_t>(flags));
      info.SetactDisabled((flags & 0x2) ? 1 : 0);
      std::int64_t lastSet = 0;
      const std::int64_t now = static_cast<std::int64_t>(kes::machine::fileTimeNow());
      const bool hasSet = number(u"pwdLastSet", lastSet) && lastSet > 0;
      info.Setpwd_age(hasSet && now > lastSet ? static_cast<std::int32_t>((now - lastSet) / 864000000000LL) : 0);
      info.Setpwd_expired(hasSet ? 0 : 1);
    }
    cached->account = info;
    StoreIdentity(*cached);
  }
  record.CopyFrom(*cached->account);
  return Leave(M_get_ActInfo, S_OK);
}

void CKesComputer::SetComPort(int port) { comPort_ = port; }

WORD CKesComputer::GetComPort() const {
  const int port = comPort_.load();
  return port > 0 && port <= 0xFFFF ? static_cast<WORD>(port) : CKesBaseApp::m_KesBaseOptions().AgentPort();
}

// --- operating system ------------------------------------------------------------------------------

HRESULT CKesComputer::get_OSInfo(op::OOSInfoSnapshot record) {
  KES_COMPUTER_READ(M_get_OSInfo, record.Clear(), OSInfo(record, true));
}

HRESULT CKesComputer::fastget_OSInformation(const char16_t* computer, op::OOSInfoSnapshot record, void*) {
  record.Clear();
  CKesComputer object;
  if (const HRESULT hr = object.BindResolve(computer); FAILED(hr)) return hr;
  CallScope scope;
  HRESULT hr = object.Enter(M_fastget_OSInformation, scope);
  if (SUCCEEDED(hr)) hr = scope.link->OSInfo(record, false);
  return hr;
}

HRESULT CKesComputer::get_autoLoginInfo(op::OWAutoLoginInfo record) {
  KES_COMPUTER_READ(M_get_autoLoginInfo, record.Clear(), AutoLogin(record));
}

HRESULT CKesComputer::get_SysEnvVariables(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_SysEnvVariables, list.RemoveAll(), EnvVariables(list, false, {}));
}

HRESULT CKesComputer::get_UserEnvVariables(CoreObjects::ODataObjectList list, const char16_t* user) {
  KES_COMPUTER_READ(M_get_UserEnvVariables, list.RemoveAll(), EnvVariables(list, true, view(user)));
}

HRESULT CKesComputer::exec_GetShutdownActionScheduled(op::OPowerActionSettings record) {
  KES_COMPUTER_READ(M_exec_GetShutdownActionScheduled, record.Clear(), ScheduledShutdown(record));
}

// --- hardware ------------------------------------------------------------------------------------------

HRESULT CKesComputer::get_HardwareSnapshot(op::OSysHardwareInfo record) {
  KES_COMPUTER_READ(M_get_HardwareSnapshot, record.Clear(), HardwareSnapshot(record));
}

HRESULT CKesComputer::get_VideoAdapters(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_VideoAdapters, list.RemoveAll(), VideoOutputs(list));
}

HRESULT CKesComputer::get_MemoryInformation(op::OMacMemoryInfo record) {
  KES_COMPUTER_READ(M_get_MemoryInformation, record.Clear(), MemoryInfo(record));
}

HRESULT CKesComputer::get_MainBoardInformation(op::OMacBaseBoardInfo record) {
  KES_COMPUTER_READ(M_get_MainBoardInformation, record.Clear(), BaseBoard(record));
}

HRESULT CKesComputer::get_Processors(CoreObjects::ODataObjectList list, int useWmi) {
  KES_COMPUTER_READ(M_get_Processors, list.RemoveAll(), Processors(list, useWmi != 0));
}

HRESULT CKesComputer::get_dmGetSystemSlots(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_dmGetSystemSlots, list.RemoveAll(), SystemSlots(list));
}

HRESULT CKesComputer::get_dmGetBusDevices(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_dmGetBusDevices, list.RemoveAll(), BusDevices(list));
}

HRESULT CKesComputer::get_dmGetDevices(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_dmGetDevices, list.RemoveAll(), PnPDevices(list));
}

HRESULT CKesComputer::get_dmGetPortConnectors(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_dmGetPortConnectors, list.RemoveAll(), PortConnectors(list));
}

// --- services, shares, sessions ----------------------------------------------------------------------

HRESULT CKesComputer::get_Services(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_Services, list.RemoveAll(), Services(list, false));
}

HRESULT CKesComputer::get_Devices(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_Devices, list.RemoveAll(), Services(list, true));
}

HRESULT CKesComputer::get_Service(const char16_t* name, op::OMacService record) {
  KES_COMPUTER_READ(M_get_Service, record.Clear(), Service(view(name), record));
}

HRESULT CKesComputer::get_Shares(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_Shares, list.RemoveAll(), Shares(list));
}

HRESULT CKesComputer::get_ShareConnections(CoreObjects::ODataObjectList list, const char16_t* share) {
  KES_COMPUTER_READ(M_get_ShareConnections, list.RemoveAll(), ShareConnections(list, view(share)));
}

HRESULT CKesComputer::get_OSessions(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_OSessions, list.RemoveAll(), NetSessions(list));
}

HRESULT CKesComputer::get_OFiles(CoreObjects::ODataObjectList list, const char16_t* path, const char16_t* user) {
  KES_COMPUTER_READ(M_get_OFiles, list.RemoveAll(), OpenFiles(list, view(path), view(user)));
}

// --- printers and drives -----------------------------------------------------------------------------

HRESULT CKesComputer::get_Printers(CoreObjects::ODataObjectList list, const char16_t* user, int computerWide,
                                   int perUser) {
  KES_COMPUTER_READ(M_get_Printers, list.RemoveAll(), Printers(list, view(user), computerWide != 0, perUser != 0));
}

HRESULT CKesComputer::get_LocalDrives(CoreObjects::ODataObjectList list, const char16_t* user, int computerWide,
                                      int perUser) {
  KES_COMPUTER_READ(M_get_LocalDrives, list.RemoveAll(), Drives(list, view(user), computerWide != 0, perUser != 0));
}

// --- users and sessions ------------------------------------------------------------------------------

HRESULT CKesComputer::get_LoggedInUsersInfo(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_LoggedInUsersInfo, list.RemoveAll(), LoggedInUsers(list));
}

HRESULT CKesComputer::get_WinSessionState(op::OWinSessionState record) {
  KES_COMPUTER_READ(M_get_WinSessionState, record.Clear(), SessionState(record));
}

HRESULT CKesComputer::get_NetSettingsInfo(op::OSysNetConfig record) {
  KES_COMPUTER_READ(M_get_NetSettingsInfo, record.Clear(), NetConfig(record));
}

namespace {

HRESULT bindAccounts(const std::vector<LocalAccountName>& names, const std::u16string& computer, int caching,
                     CKesRootObjectList& out) {
  for (const LocalAccountName& account : names) {
    std::unique_ptr<CKesRootObject> object = CKesRootObject::Create(account.group ? KES_OTYPE_GROUP : KES_OTYPE_USER);
    const std::u16string bind = u"WinNT://" + computer + u",computer/" + account.name;
    if (FAILED(object->Bind(bind.c_str()))) continue;
    object->m_CachingPair[0] = object->m_CachingPair[1] = caching;
    out.push_back(std::move(object));
  }
  return S_OK;
}

}  // namespace

HRESULT CKesComputer::get_LocalUsers(CKesRootObjectList& out) {
  out.clear();
  CallScope scope;
  HRESULT hr = Enter(M_get_LocalUsers, scope);
  std::vector<LocalAccountName> names;
  if (SUCCEEDED(hr)) hr = scope.link->LocalAccounts(names, false);
  if (SUCCEEDED(hr)) hr = bindAccounts(names, scope.link->ComputerName(), m_CachingPair[0], out);
  return Leave(M_get_LocalUsers, hr);
}

HRESULT CKesComputer::get_LocalGroups(CKesRootObjectList& out) {
  out.clear();
  CallScope scope;
  HRESULT hr = Enter(M_get_LocalGroups, scope);
  std::vector<LocalAccountName> names;
  if (SUCCEEDED(hr)) hr = scope.link->LocalAccounts(names, true);
  if (SUCCEEDED(hr)) hr = bindAccounts(names, scope.link->ComputerName(), m_CachingPair[0], out);
  return Leave(M_get_LocalGroups, hr);
}

// --- agents, registry, processes ---------------------------------------------------------------------

HRESULT CKesComputer::get_AgentsInfo(op::OKesAgentInfo record, int) {
  record.Clear();
  record.SetvCurrent(op::OKesAgentInfo::kCurrentVersion);
  CallScope scope;
  HRESULT hr = Enter(M_get_AgentsInfo, scope);
  if (SUCCEEDED(hr)) hr = scope.link->AgentInfo(record);
  return Leave(M_get_AgentsInfo, hr);
}

HRESULT CKesComputer::get_FileSystemObjects(const char16_t* folder, int recurse, CKesChildObjectList& out,
                                            op::ORunAsMode runAs) {
  out.clear();
  CallScope scope;
  HRESULT hr = Enter(M_get_FileSystemObjects, scope);
  kes::accounts::TokenPtr token;
  if (SUCCEEDED(hr)) hr = scope.link->RunAsToken(runAs, token);
  std::optional<kes::accounts::ScopedImpersonation> runAsImpersonation;
  if (SUCCEEDED(hr) && token) runAsImpersonation.emplace(token);
  CoreObjects::ODataObjectList items;
  if (SUCCEEDED(hr)) hr = scope.link->FileSystemObjects(view(folder), recurse != 0, items);
  if (SUCCEEDED(hr)) {
    const QString computer = NameOf();
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      auto child = std::make_unique<CKesComputerFileObject>(computer);
      child->FromHandle(op::OFileSystemObject(items.GetNext(pos)));
      out.push_back(std::move(child));
    }
  }
  return Leave(M_get_FileSystemObjects, hr);
}

HRESULT CKesComputer::get_RegistryObjects(const char16_t* path, int recurse, CKesChildObjectList& out) {
  out.clear();
  CallScope scope;
  HRESULT hr = Enter(M_get_RegistryObjects, scope);
  CoreObjects::ODataObjectList items;
  if (SUCCEEDED(hr)) hr = scope.link->RegistryObjects(view(path), recurse != 0, items);
  if (SUCCEEDED(hr)) {
    const QString computer = NameOf();
    for (int pos = items.GetHeadPosition(); pos != 0;) {
      auto child = std::make_unique<CKesComputerRegistryObject>(computer);
      child->FromHandle(op::ORegistryObject(items.GetNext(pos)));
      out.push_back(std::move(child));
    }
  }
  return Leave(M_get_RegistryObjects, hr);
}

HRESULT CKesComputer::get_RunningProcesses(CKesChildObjectList& out) {
  out.clear();
  CallScope scope;
  HRESULT hr = Enter(M_get_RunningProcesses, scope);
  std::vector<kes::collectors::CKesProcessItem> items;
  if (SUCCEEDED(hr)) hr = scope.link->Processes(items);
  if (SUCCEEDED(hr)) {
    const QString computer = NameOf();
    for (const kes::collectors::CKesProcessItem& item : items) {
      auto child = std::make_unique<CKesComputerProcess>(computer);
      child->FromHandle(item);
      out.push_back(std::move(child));
    }
  }
  return Leave(M_get_RunningProcesses, hr);
}

// --- Intel vPro ------------------------------------------------------------------------------------------

namespace {

retcode openEngine(const char16_t* host, kes::amt::Amt& amt, kes::amt::AmtRecord& record) {
  const retcode rc = IntelVPro::CIntelVProServices::OpenHost(view(host), amt);
  if (!rc.IsSuccess()) return rc;
  if (const DWORD err = amt.read(record)) return retcode(err);
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace

int CKesComputer::get_IVPro_IsAMTReadyIP(const char16_t* host, int* tls, int) {
  if (tls) *tls = 0;
  kes::amt::Amt amt;
  kes::amt::AmtRecord record;
  if (!openEngine(host, amt, record).IsSuccess() || !record.present) return 0;
  if (tls) *tls = record.tls ? 1 : 0;
  return record.ready ? 1 : 0;
}

QString CKesComputer::get_IVPro_WebPortalURL(const char16_t* host) {
  kes::amt::Amt amt;
  kes::amt::AmtRecord record;
  if (!openEngine(host, amt, record).IsSuccess() || !record.present) return {};
  return ToQString(record.portalUrl);
}

retcode CKesComputer::get_IVPro_PowerState(const char16_t* host, IntelVPro::PowerState& state) {
  kes::amt::Amt amt;
  kes::amt::AmtRecord record;
  if (const retcode rc = openEngine(host, amt, record); !rc.IsSuccess()) return rc;
  if (!record.present) return retcode::Make(RCK_VPRO, IntelVPro::kVProNoEngine);
  if (!record.ready) return retcode::Make(RCK_VPRO, IntelVPro::kVProNotReady);
  kes::power::PowerRecord power;
  if (const DWORD err = kes::power::Power(amt.machine()).read(power)) return retcode(err);
  switch (power.state) {
    case kes::power::PowerState::On:
      state = IntelVPro::PowerState_On;
      break;
    case kes::power::PowerState::Standby:
      state = IntelVPro::PowerState_Standby;
      break;
    case kes::power::PowerState::Hibernate:
      state = IntelVPro::PowerState_Hibernate;
      break;
    case kes::power::PowerState::Off:
      state = IntelVPro::PowerState_Off;
      break;
  }
  return retcode::Make(RCK_VPRO, 0);
}

QString CKesComputer::get_IVPro_IsPowerMountedImage(const char16_t* host) {
  kes::amt::Amt amt;
  kes::amt::AmtRecord record;
  if (!openEngine(host, amt, record).IsSuccess() || !record.present) return {};
  return ToQString(record.mountedImage);
}

retcode CKesComputer::get_IVPro_PowerImageMountedHosts(QStringList& hosts) {
  std::vector<std::u16string> computers;
  if (const DWORD err = kes::machine::Machine::computers(computers)) return retcode(err);
  for (const std::u16string& name : computers) {
    kes::amt::Amt amt;
    kes::amt::AmtRecord record;
    if (kes::amt::Amt::open(name, amt) == ERROR_SUCCESS && amt.read(record) == ERROR_SUCCESS && record.present &&
        !record.mountedImage.empty())
      hosts << ToQString(name);
  }
  return retcode::Make(RCK_VPRO, 0);
}

namespace {

// Who acts, as the engine's journal names them.
std::u16string actor() { return ToWide(Uxwin32::GetUserNameW(1)); }

DWORD restartFromImage(const kes::amt::Amt& amt, std::u16string_view image) {
  if (const DWORD err = amt.mount(image, actor())) return err;
  return amt.restartToImage(actor());
}

}  // namespace

#define KES_COMPUTER_VPRO(id, op)  /* op: an expression of `amt` */                                                              \
  do {                                                                                          \
    if (!IsBound()) return LeaveVPro(id, retcode::Make(RCK_VPRO, IntelVPro::kVProNotBound));    \
    kes::amt::Amt amt;                                                                          \
    if (const DWORD err = kes::amt::Amt::open(ToWide(NameOf()), amt))                           \
      return LeaveVPro(id, err == ERROR_BAD_NETPATH                                             \
                               ? retcode::Make(RCK_VPRO, IntelVPro::kVProUnknownHost)           \
                               : retcode(err));                                                 \
    const DWORD err = (op);                                                                   \
    return LeaveVPro(id, err ? IntelVPro::CIntelVProServices::FromAmtError(err)                 \
                             : retcode::Make(RCK_VPRO, 0));                                     \
  } while (0)

LibraryStartup::Step ComputerObjectsStep() {
  return {"KesBase computer objects",
          [] { CKesRootObject::RegisterFactory(KES_OTYPE_COMPUTER, []() -> std::unique_ptr<CKesRootObject> {
                 return std::make_unique<CKesComputer>();
               }); },
          [] { CKesRootObject::RegisterFactory(KES_OTYPE_COMPUTER, nullptr); }};
}

retcode CKesComputer::exec_IVPro_PowerOn() { KES_COMPUTER_VPRO(M_exec_IVPro_PowerOn, amt.powerOn(actor())); }
retcode CKesComputer::exec_IVPro_PowerOff() { KES_COMPUTER_VPRO(M_exec_IVPro_PowerOff, amt.powerOff(actor())); }
retcode CKesComputer::exec_IVPro_PowerRestart() { KES_COMPUTER_VPRO(M_exec_IVPro_PowerRestart, amt.restart(actor())); }
retcode CKesComputer::exec_IVPro_PowerRestartToBIOS() {
  KES_COMPUTER_VPRO(M_exec_IVPro_PowerRestartToBIOS, amt.restartToBios(actor()));
}
retcode CKesComputer::exec_IVPro_PowerRestartToImage(const char16_t* image) {
  // A given image is mounted first; without one the engine boots the image it has mounted.
  const std::u16string reference = view(image);
  KES_COMPUTER_VPRO(M_exec_IVPro_PowerRestartToImage,
                    reference.empty() ? amt.restartToImage(actor()) : restartFromImage(amt, reference));
}
retcode CKesComputer::exec_IVPro_PowerMountImage(const char16_t* image) {
  KES_COMPUTER_VPRO(M_exec_IVPro_PowerMountImage, amt.mount(view(image), actor()));
}
retcode CKesComputer::exec_IVPro_PowerUnMountImage() {
  KES_COMPUTER_VPRO(M_exec_IVPro_PowerUnMountImage, amt.unmount(actor()));
}

// --- reads that waited on their collectors ---------------------------------------------------------------

HRESULT CKesComputer::get_StartupPrograms(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_StartupPrograms, list.RemoveAll(), StartupPrograms(list));
}

HRESULT CKesComputer::get_wusSettings(op::OMacWUS_Settings record) {
  KES_COMPUTER_READ(M_get_wusSettings, record.Clear(), UpdateSettings(record));
}

HRESULT CKesComputer::get_wusGetUpdates(CoreObjects::ODataObjectList list, int offline) {
  KES_COMPUTER_READ(M_get_wusGetUpdates, list.RemoveAll(), Updates(list, offline != 0));
}

HRESULT CKesComputer::get_wusGetHistory(CoreObjects::ODataObjectList list, unsigned long count) {
  const std::int32_t entries = static_cast<std::int32_t>(std::min<unsigned long>(count, INT32_MAX));
  KES_COMPUTER_READ(M_get_wusGetHistory, list.RemoveAll(), UpdateHistory(list, entries));
}

HRESULT CKesComputer::get_LoginHistory(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_LoginHistory, list.RemoveAll(), LoginHistory(list));
}

HRESULT CKesComputer::get_RMCLogHistory(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_RMCLogHistory, list.RemoveAll(), RemoteControlHistory(list));
}

HRESULT CKesComputer::get_Programs(CoreObjects::ODataObjectList list) {
  KES_COMPUTER_READ(M_get_Programs, list.RemoveAll(), Programs(list));
}
