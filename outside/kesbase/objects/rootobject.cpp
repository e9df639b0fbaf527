#include "outside/kesbase/objects/rootobject.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "outside/kesbase/adsproperty.h"
#include "outside/kesbase/objects/container.h"
#include "outside/kesbase/objects/group.h"
#include "outside/kesbase/objects/user.h"
#include "outside/kesbase/widetext.h"
#include "platform/com/largeinteger.h"
#include "platform/directory/adspath.h"
#include "platform/directory/writer.h"
#include "platform/fs/root.h"
#include "platform/machine/identity.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"

namespace dir = kes::directory;
using kesbase::ToQString;
using kesbase::ToWide;

namespace kesobjects {

KESTIMESTAMP StampFromFileTime(std::int64_t fileTime) {
  KESTIMESTAMP stamp;
  if (fileTime <= 0 || fileTime == std::numeric_limits<std::int64_t>::max()) return stamp;
  const FILETIME ft{static_cast<DWORD>(fileTime & 0xFFFFFFFF), static_cast<DWORD>(fileTime >> 32)};
  stamp.SetFileTime(ft);
  return stamp;
}

std::int64_t FileTimeFromStamp(const KESTIMESTAMP& stamp) {
  if (!stamp.IsValid() || stamp.IsInterval()) return 0;
  const std::int64_t seconds = stamp.GetTime64();
  return seconds < 0 ? 0 : (seconds + 11644473600LL) * 10000000LL;
}

}  // namespace kesobjects

using namespace kesobjects;

namespace {

std::u16string fold(std::u16string_view s) { return kes::text::toLower(s); }

bool startsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && kes::text::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

int kindOf(const dir::DirectoryEntry& e) {
  if (e.hasClass(u"computer")) return KES_OTYPE_COMPUTER;
  if (e.hasClass(u"group")) return KES_OTYPE_GROUP;
  if (e.hasClass(u"contact")) return KES_OTYPE_CONTACT;
  if (e.hasClass(u"user") || e.hasClass(u"person") || e.hasClass(u"inetOrgPerson")) return KES_OTYPE_USER;
  return KES_OTYPE_CONTAINER;
}

// The domain or workgroup a machine root names in its identity; empty when it cannot be read.
std::u16string identityDomain(std::u16string_view computer) {
  kes::machine::ComputerIdentity identity;
  kes::machine::IdentityRecord record;
  if (kes::machine::ComputerIdentity::open(computer, identity) != ERROR_SUCCESS || identity.read(record) != ERROR_SUCCESS)
    return {};
  return record.domainName;
}

std::u16string withoutDollar(std::u16string name) {
  if (!name.empty() && name.back() == u'$') name.pop_back();
  return name;
}

// The attributeSchema entry of an attribute, by its LDAP name.
const dir::DirectoryEntry* schemaOf(const dir::Directory& d, std::u16string_view attribute) {
  for (const dir::DirectoryEntry* a : d.ofClass(u"attributeSchema"))
    if (kes::text::equalsNoCase(a->text(u"lDAPDisplayName"), attribute)) return a;
  return nullptr;
}

bool schemaTrue(const dir::DirectoryEntry* a, std::u16string_view name) {
  return a && kes::text::equalsNoCase(a->text(name), u"TRUE");
}

// The values of an attribute, or those a domain controller kept for it ("lastLogon;x-dc-DC01").
std::vector<std::string> valuesOf(const dir::DirectoryEntry& e, std::u16string_view attribute) {
  const std::vector<std::string>& plain = e.values(attribute);
  if (!plain.empty()) return plain;
  const auto perDc = e.perDcValues(attribute);
  if (!perDc.empty()) return {perDc.front().second};
  return {};
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "20120301090000.0Z" as seconds since 1970 (UTC).
bool parseGeneralizedTime(std::string_view text, std::int64_t& seconds) {
  if (text.size() < 14) return false;
  int f[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    const auto r = std::from_chars(text.data() + at, text.data() + at + widths[i], f[i]);
    if (r.ec != std::errc() || r.ptr != text.data() + at + widths[i]) return false;
    at += static_cast<std::size_t>(widths[i]);
  }
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return false;
  seconds = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

std::string generalizedTime(double oleDate) {
  const double days = oleDate - 25569.0;  // 1970-01-01
  const auto seconds = static_cast<std::time_t>(days * 86400.0 + (days >= 0 ? 0.5 : -0.5));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.0Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The canonical name of an entry's parent: the domain's DNS name and the names above the entry, top down.
std::u16string canonicalParent(const dir::Directory& d, const dir::DirectoryEntry& e) {
  const dir::DirectoryDomain* domain = d.domainOf(e);
  if (!domain) return e.name().parent().text();
  const dir::Dn& root = d.entries()[domain->entry].name();
  std::u16string out = dir::dnsNameOf(d, *domain);
  const auto& rdns = e.name().rdns();
  const std::size_t below = rdns.size() - root.rdns().size();  // parts between the leaf and the domain
  for (std::size_t i = below; i-- > 1;) out += u"/" + rdns[i].front().value;
  return out;
}

// A value whose type the syntax does not fix (texts, unknown syntaxes, attributes without a schema entry)
// in the form the directory keeps it; false when the type cannot be written.
bool plainDirectoryValue(const VARIANT& v, std::string& out) {
  switch (v.vt) {
    case VT_BSTR:
      out = kes::text::toUtf8(BstrView(v.bstrVal));
      return true;
    case VT_BOOL:
      out = v.boolVal ? "TRUE" : "FALSE";
      return true;
    case VT_DATE:
      out = generalizedTime(v.date);
      return true;
    case VT_DISPATCH: {
      IADsLargeInteger* li = nullptr;
      if (!v.pdispVal || FAILED(v.pdispVal->QueryInterface(IID_IADsLargeInteger, reinterpret_cast<void**>(&li))))
        return false;
      LONG high = 0, low = 0;
      li->get_HighPart(&high);
      li->get_LowPart(&low);
      li->Release();
      out = std::to_string((static_cast<std::int64_t>(high) << 32) | static_cast<std::uint32_t>(low));
      return true;
    }
    case VT_ARRAY | VT_UI1: {
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(v.parray, &data))) return false;
      out.assign(static_cast<const char*>(data), v.parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(v.parray);
      return true;
    }
    default: {
      CComVariant text;
      if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return false;
      out = kes::text::toUtf8(BstrView(text.bstrVal));
      return true;
    }
  }
}

// An automation value in the directory form of the attribute's syntax, so that a number attribute never
// receives text that is not a number; false when the value does not fit the syntax.
bool toDirectoryValue(const VARIANT& v, const QString& syntax, std::string& out) {
  const VARTYPE vt = ADsProperty::GetVarType(syntax);
  if (vt == VT_DISPATCH && ADsProperty::GetADsType(syntax) == ADSTYPE_LARGE_INTEGER) {
    if (v.vt == VT_DISPATCH) return plainDirectoryValue(v, out);
    CComVariant n;
    if (FAILED(VariantChangeType(&n, &v, 0, VT_I8))) return false;
    out = std::to_string(n.llVal);
    return true;
  }
  if (vt == (VT_ARRAY | VT_UI1)) return v.vt == vt && plainDirectoryValue(v, out);
  if (vt == VT_I4 || vt == VT_BOOL || vt == VT_DATE) {
    CComVariant typed;
    if (FAILED(VariantChangeType(&typed, &v, 0, vt))) return false;
    if (vt == VT_I4) {
      out = std::to_string(typed.lVal);
      return true;
    }
    return plainDirectoryValue(typed, out);
  }
  return plainDirectoryValue(v, out);
}

// One directory value in the automation form of its syntax; the syntaxes whose objects are not modelled
// (distinguished names with binary or string, security descriptors) and unknown ones come as text.
HRESULT toVariant(const std::string& value, const QString& syntax, VARIANT* out) {
  VariantInit(out);
  const VARTYPE vt = ADsProperty::GetVarType(syntax);
  if (vt == VT_DISPATCH && ADsProperty::GetADsType(syntax) == ADSTYPE_LARGE_INTEGER) {
    std::int64_t n = 0;
    if (!parseInt64(value, n)) return DISP_E_TYPEMISMATCH;
    IADsLargeInteger* li = nullptr;
    if (const HRESULT hr = CreateLargeInteger(&li); FAILED(hr)) return hr;
    li->put_HighPart(static_cast<LONG>(n >> 32));
    li->put_LowPart(static_cast<LONG>(static_cast<std::uint32_t>(n & 0xFFFFFFFF)));
    out->vt = VT_DISPATCH;
    out->pdispVal = li;
    return S_OK;
  }
  switch (vt) {
    case VT_ARRAY | VT_UI1: {
      SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
      if (!a) return E_OUTOFMEMORY;
      void* data = nullptr;
      SafeArrayAccessData(a, &data);
      std::copy(value.begin(), value.end(), static_cast<char*>(data));
      SafeArrayUnaccessData(a);
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = a;
      return S_OK;
    }
    case VT_I4: {
      std::int64_t n = 0;
      if (!parseInt64(value, n) || n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::uint32_t>::max())
        return DISP_E_TYPEMISMATCH;
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(static_cast<std::uint32_t>(n));
      return S_OK;
    }
    case VT_BOOL:
      out->vt = VT_BOOL;
      out->boolVal = kes::text::equalsNoCase(kes::text::toUtf16(value), u"TRUE") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_DATE: {
      std::int64_t seconds = 0;
      if (!parseGeneralizedTime(value, seconds)) return DISP_E_TYPEMISMATCH;
      out->vt = VT_DATE;
      out->date = 25569.0 + static_cast<double>(seconds) / 86400.0;
      return S_OK;
    }
    default: {
      const std::u16string text = kes::text::toUtf16(value);
      out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
  }
}

struct Factories {
  std::mutex mu;
  std::map<int, CKesRootObject::Factory> byKind;
};
Factories& factories() {
  static Factories* f = new Factories;
  return *f;
}

}  // namespace

CKesRootObject::CKesRootObject() : m_CachingPair{1, 1} {}
CKesRootObject::~CKesRootObject() = default;

void CKesRootObject::RegisterFactory(int kind, Factory factory) {
  std::lock_guard lock(factories().mu);
  factories().byKind[kind] = factory;
}

std::unique_ptr<CKesRootObject> CKesRootObject::Create(int kind) {
  {
    std::lock_guard lock(factories().mu);
    const auto it = factories().byKind.find(kind);
    if (it != factories().byKind.end() && it->second) return it->second();
  }
  switch (kind) {
    case KES_OTYPE_USER:
      return std::make_unique<CKesUser>();
    case KES_OTYPE_GROUP:
      return std::make_unique<CKesGroup>();
    case KES_OTYPE_CONTAINER:
      return std::make_unique<CKesContainer>();
    default:
      return std::make_unique<CKesRootObject>();
  }
}

HRESULT CKesRootObject::ResolveTarget(std::u16string_view bindString, Target& out) {
  out = {};
  const dir::AdsPathResult parsed = dir::parseAdsPath(bindString);
  if (!parsed) return kBadPathname;
  if (parsed.path.provider == dir::AdsPath::Provider::WinNT) return ResolveNtTarget(bindString, out);
  if (parsed.path.object.empty()) return kBadPathname;
  const dir::DirectoryLoad load = dir::networkDirectory();
  if (!load) return HRESULT_FROM_WIN32(load.error);
  const dir::DirectoryEntry* e = load.directory->find(parsed.path.object);
  if (!e) return kNoSuchObject;
  out.source = Target::Source::Entry;
  out.dn = e->dn();
  out.bindString = u"LDAP://" + (parsed.path.server.empty() ? std::u16string() : parsed.path.server + u"/") + e->dn();
  out.kind = kindOf(*e);
  if (const dir::DirectoryDomain* d = load.directory->domainOf(*e)) out.domain = d->netbiosName;
  out.name = withoutDollar(e->text(u"sAMAccountName"));
  if (out.name.empty()) out.name = e->leafName();
  return S_OK;
}

HRESULT CKesRootObject::BindTarget(Target t) {
  const std::vector<int> accepted = AcceptedKinds();
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), t.kind) == accepted.end()) return E_NOINTERFACE;
  std::lock_guard lock(mu_);
  kind_ = t.kind;
  target_ = std::move(t);
  snapshot_.reset();
  staged_ = {};
  return S_OK;
}

HRESULT CKesRootObject::Bind(const char16_t* bindString) {
  if (!bindString) return E_INVALIDARG;
  Target t;
  const HRESULT hr = ResolveTarget(bindString, t);
  if (FAILED(hr)) {
    std::lock_guard lock(mu_);
    target_ = {};
    kind_ = KES_OTYPE_UNKNOWN;
    snapshot_.reset();
    staged_ = {};
    return hr;
  }
  return BindTarget(std::move(t));
}

HRESULT CKesRootObject::BindResolve(const char16_t* name) {
  if (!name || !*name) return E_INVALIDARG;
  const std::vector<int> accepted = AcceptedKinds();
  const QString bind = bindstring_Resolve(accepted.size() == 1 ? accepted.front() : 0, ToQString(name));
  if (bind.isEmpty()) return kNoSuchObject;
  return Bind(ToWide(bind).c_str());
}

bool CKesRootObject::IsBound() const {
  std::lock_guard lock(mu_);
  return target_.source != Target::Source::None;
}

CKesRootObject::Target CKesRootObject::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

CKesRootObject::EntryView CKesRootObject::entry() const {
  std::lock_guard lock(mu_);
  EntryView view;
  if (target_.dn.empty()) return view;
  std::shared_ptr<const dir::Directory> d = snapshot_;
  if (!d || m_CachingPair[0] == 0) {
    const dir::DirectoryLoad load = dir::networkDirectory();
    if (!load) return view;
    d = load.directory;
    if (m_CachingPair[0] != 0) snapshot_ = d;
  }
  view.directory = d;
  if (!parsed_ || parsedFrom_ != target_.dn) {
    parsed_ = dir::Dn::parse(target_.dn);
    parsedFrom_ = target_.dn;
  }
  view.entry = parsed_ ? d->find(*parsed_) : nullptr;
  return view;
}

std::u16string CKesRootObject::text(std::u16string_view attribute) const {
  const EntryView v = entry();
  if (!v.entry) return {};
  const std::vector<std::string> values = valuesOf(*v.entry, attribute);
  return values.empty() ? std::u16string() : kes::text::toUtf16(values.front());
}

bool CKesRootObject::number(std::u16string_view attribute, std::int64_t& out) const {
  const EntryView v = entry();
  if (!v.entry) return false;
  const std::vector<std::string> values = valuesOf(*v.entry, attribute);
  return !values.empty() && parseInt64(values.front(), out);
}

QString CKesRootObject::get_Name() const {
  const Target t = target();
  return ToQString(t.source == Target::Source::NtDomain || t.source == Target::Source::Workgroup ? t.domain : t.name);
}

QString CKesRootObject::get_DisplayName() const {
  const Target t = target();
  if (t.source == Target::Source::Entry) {
    const std::u16string display = text(u"displayName");
    if (!display.empty()) return ToQString(display);
    const EntryView v = entry();
    if (v.entry) return ToQString(v.entry->leafName());
  }
  return get_Name();
}

QString CKesRootObject::get_Bindstring() const { return ToQString(target().bindString); }

QString CKesRootObject::get_SamAccountName() const {
  const Target t = target();
  if (t.source == Target::Source::Entry) return ToQString(text(u"sAMAccountName"));
  if (t.source == Target::Source::Local || t.source == Target::Source::NtComputer) return ToQString(t.name);
  return {};
}

HRESULT CKesRootObject::get_SamAccountNameUNC(QString& out) const {
  out.clear();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source == Target::Source::Local) {
    out = ToQString(t.computer + u"\\" + t.name);
    return S_OK;
  }
  const QString sam = get_SamAccountName();
  if (sam.isEmpty() || t.domain.empty()) return kPropertyNotFound;
  out = ToQString(t.domain) + QLatin1Char('\\') + sam;
  return S_OK;
}

QString CKesRootObject::get_RDName() const {
  const Target t = target();
  if (t.source == Target::Source::Entry) {
    const std::optional<dir::Dn> dn = dir::Dn::parse(t.dn);
    if (dn && !dn->empty()) {
      const dir::Dn leafOnly = dir::Dn().child(dn->rdns().front());
      return ToQString(leafOnly.text());
    }
  }
  return get_Name();
}

QString CKesRootObject::get_CanonicalNameParent() const {
  const Target t = target();
  if (t.source == Target::Source::Entry) {
    const EntryView v = entry();
    return v.entry ? ToQString(canonicalParent(*v.directory, *v.entry)) : QString();
  }
  if (t.source == Target::Source::Local) return ToQString(identityDomain(t.computer) + u"/" + t.computer);
  if (t.source == Target::Source::NtComputer) return ToQString(t.domain);
  return {};
}

HRESULT CKesRootObject::get_ParentContainer(ADSNETOBJECT* out) const {
  if (!out) return E_INVALIDARG;
  const Target t = target();
  std::unique_ptr<ADSNETOBJECT> parent;
  switch (t.source) {
    case Target::Source::None:
      return kNotBound;
    case Target::Source::NtDomain:
    case Target::Source::Workgroup:
      return kNoSuchObject;
    case Target::Source::Local: {
      Target computer;
      if (SUCCEEDED(ResolveNtTarget(u"WinNT://" + t.computer + u",computer", computer)) && !computer.dn.empty())
        if (const dir::DirectoryLoad load = dir::networkDirectory())
          if (const dir::DirectoryEntry* e = load.directory->find(computer.dn))
            parent = kesbase::DescribeDirectoryObject(*load.directory, *e);
      if (!parent) parent = kesbase::DescribeRootComputer(identityDomain(t.computer), t.computer);
      parent->m_Type = ADSNETOBJECT_COMPUTER;
      break;
    }
    case Target::Source::NtComputer:
    case Target::Source::Entry:
      if (t.source == Target::Source::NtComputer || startsNoCase(t.bindString, u"WinNT://")) {
        // A computer outside the directory names its workgroup only in its own identity.
        const std::u16string name = t.domain.empty() ? identityDomain(t.computer) : t.domain;
        parent = std::make_unique<ADSNETOBJECT>();
        const dir::DirectoryLoad load = dir::networkDirectory();
        const dir::DirectoryDomain* domain = load ? load.directory->domain(name) : nullptr;
        if (domain) parent = kesbase::DescribeDirectoryObject(*load.directory, load.directory->entries()[domain->entry]);
        parent->m_Name = parent->m_NTName = ToQString(domain ? domain->netbiosName : name);
        if (!domain) {
          parent->m_DisplayName = parent->m_CanonicalName = parent->m_Name;
          parent->m_ObjectClass = QStringLiteral("domain");
        }
        parent->m_Type = ADSNETOBJECT_NTDOMAIN;
        break;
      }
      const EntryView v = entry();
      if (!v.entry) return kNoSuchObject;
      const dir::DirectoryEntry* above = v.directory->find(v.entry->name().parent());
      if (!above) return kNoSuchObject;
      parent = kesbase::DescribeDirectoryObject(*v.directory, *above);
      break;
  }
  *out = std::move(*parent);
  return S_OK;
}

HRESULT CKesRootObject::get_CreateTimeStamp(KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  std::int64_t seconds = 0;
  if (!parseGeneralizedTime(kes::text::toUtf8(text(u"whenCreated")), seconds)) return kPropertyNotFound;
  out.SetTime(seconds);
  return S_OK;
}

HRESULT CKesRootObject::get_ModifyTimeStamp(KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  std::int64_t seconds = 0;
  if (!parseGeneralizedTime(kes::text::toUtf8(text(u"whenChanged")), seconds)) return kPropertyNotFound;
  out.SetTime(seconds);
  return S_OK;
}

QString CKesRootObject::get_DistinguishedName() const { return ToQString(target().dn); }

HRESULT CKesRootObject::get_ObjectSid(kes::accounts::Sid& out) const {
  out = {};
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return HRESULT_FROM_WIN32(err);
    kes::accounts::AccountName name;
    if (const DWORD err = accounts.lookupName(t.computer + u"\\" + t.name, name)) return HRESULT_FROM_WIN32(err);
    out = name.sid;
    return S_OK;
  }
  const EntryView v = entry();
  if (!v.entry) return t.dn.empty() ? kPropertyNotFound : kNoSuchObject;
  const std::vector<std::string>& bytes = v.entry->values(u"objectSid");
  if (bytes.empty() ||
      kes::accounts::Sid::fromBytes({reinterpret_cast<const BYTE*>(bytes.front().data()), bytes.front().size()}, out))
    return kPropertyNotFound;
  return S_OK;
}

HRESULT CKesRootObject::exec_DeleteObject() {
  const Target t = target();
  DWORD err = ERROR_NOT_SUPPORTED;
  if (t.source == Target::Source::Entry) {
    err = dir::DirectoryWriter().erase(t.dn);
  } else if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    err = kes::accounts::LocalAccounts::open(t.computer, accounts);
    if (err == ERROR_SUCCESS) err = t.use == SidTypeUser ? accounts.deleteUser(t.name) : accounts.deleteGroup(t.name);
  } else if (t.source == Target::Source::None) {
    return kNotBound;
  }
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  Invalidate();
  return S_OK;
}

HRESULT CKesRootObject::exec_MoveObject(const QString& container) {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source != Target::Source::Entry) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const std::u16string text = ToWide(container.trimmed());
  std::optional<dir::Dn> to;
  if (startsNoCase(text, u"LDAP://")) {
    const dir::AdsPathResult parsed = dir::parseAdsPath(text);
    if (!parsed || parsed.path.object.empty()) return kBadPathname;
    to = parsed.path.object;
  } else {
    to = dir::Dn::parse(text);
  }
  const std::optional<dir::Dn> from = dir::Dn::parse(t.dn);
  if (!to || to->empty() || !from) return kBadPathname;
  const std::u16string newDn = to->child(from->rdns().front()).text();
  if (const DWORD err = dir::DirectoryWriter().move(t.dn, newDn)) return HRESULT_FROM_WIN32(err);
  Target moved;
  if (SUCCEEDED(ResolveTarget(u"LDAP://" + newDn, moved)))
    Rebound(moved.dn, moved.bindString);
  return S_OK;
}

void CKesRootObject::ResetCacheData() {
  std::lock_guard lock(mu_);
  snapshot_.reset();
}

void CKesRootObject::Invalidate() { ResetCacheData(); }

void CKesRootObject::Rebound(std::u16string dn, std::u16string bindString) {
  std::lock_guard lock(mu_);
  target_.dn = std::move(dn);
  target_.bindString = std::move(bindString);
  snapshot_.reset();
}

HRESULT CKesRootObject::GetAD_Attribute(const char16_t* name, VARIANT* value) const {
  if (!name || !value) return E_INVALIDARG;
  VariantInit(value);
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  const EntryView v = entry();
  if (!v.entry) return t.dn.empty() ? kPropertyNotFound : kNoSuchObject;
  const std::vector<std::string> values = valuesOf(*v.entry, name);
  if (values.empty()) return kPropertyNotFound;
  const dir::DirectoryEntry* schema = schemaOf(*v.directory, name);
  const QString syntax = schema ? ToQString(schema->text(u"attributeSyntax")) : QStringLiteral("2.5.5.12");
  const bool multi = schema ? !schemaTrue(schema, u"isSingleValued") : values.size() > 1;
  if (!multi) return toVariant(values.front(), syntax, value);

  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
  if (!array) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < values.size(); ++i) {
    CComVariant one;
    if (const HRESULT hr = toVariant(values[i], syntax, &one); FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
    const LONG index = static_cast<LONG>(i);
    SafeArrayPutElement(array, &index, &one);
  }
  value->vt = VT_ARRAY | VT_VARIANT;
  value->parray = array;
  return S_OK;
}

HRESULT CKesRootObject::SetAD_Attribute(const char16_t* name, const VARIANT* value) {
  if (!name || !*name || !value) return E_INVALIDARG;
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.dn.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const EntryView v = entry();
  const dir::DirectoryEntry* schema = v.directory ? schemaOf(*v.directory, name) : nullptr;
  if (schemaTrue(schema, u"systemOnly")) return kUnwillingToPerform;
  const QString syntax = schema ? ToQString(schema->text(u"attributeSyntax")) : QString();

  std::vector<std::string> values;
  if (value->vt == (VT_ARRAY | VT_VARIANT)) {
    // A list whose bounds do not read would stage no values, which SetInfo writes as the removal.
    LONG lower = 0, upper = -1;
    if (SafeArrayGetDim(value->parray) != 1 || FAILED(SafeArrayGetLBound(value->parray, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(value->parray, 1, &upper)))
      return DISP_E_TYPEMISMATCH;
    for (LONG i = lower; i <= upper; ++i) {
      CComVariant element;
      if (FAILED(SafeArrayGetElement(value->parray, &i, &element))) return DISP_E_TYPEMISMATCH;
      std::string one;
      if (!toDirectoryValue(element, syntax, one)) return DISP_E_TYPEMISMATCH;
      values.push_back(std::move(one));
    }
  } else if (value->vt != VT_EMPTY) {
    std::string one;
    if (!toDirectoryValue(*value, syntax, one)) return DISP_E_TYPEMISMATCH;
    values.push_back(std::move(one));
  }
  if (values.size() > 1 && schemaTrue(schema, u"isSingleValued")) return DISP_E_TYPEMISMATCH;
  Stage(name, std::move(values));
  return S_OK;
}

void CKesRootObject::Stage(std::u16string_view attribute, std::vector<std::string> values) {
  std::lock_guard lock(mu_);
  staged_.puts[fold(attribute)] = {std::u16string(attribute), std::move(values)};
}

void CKesRootObject::StageFlags(DWORD set, DWORD clear) {
  std::lock_guard lock(mu_);
  staged_.setFlags = (staged_.setFlags & ~clear) | set;
  staged_.clearFlags = (staged_.clearFlags & ~set) | clear;
}

void CKesRootObject::StagePassword(std::u16string password) {
  std::lock_guard lock(mu_);
  staged_.password = std::move(password);
}

CKesRootObject::Staged CKesRootObject::TakeStaged() {
  std::lock_guard lock(mu_);
  Staged out = std::move(staged_);
  staged_ = {};
  return out;
}

HRESULT CKesRootObject::WriteStaged(const Staged& staged) {
  if (staged.empty()) return S_OK;
  const std::u16string dn = target().dn;
  if (dn.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const DWORD err = dir::DirectoryWriter().write([&](dir::DirectoryEdit& edit) -> DWORD {
    for (const auto& [key, put] : staged.puts)
      if (const DWORD e = edit.put(dn, put.first, put.second)) return e;
    if (staged.setFlags || staged.clearFlags) {
      const std::vector<std::string> current = edit.values(dn, u"userAccountControl");
      std::int64_t flags = 0;
      if (!current.empty() && !parseInt64(current.front(), flags)) return ERROR_INVALID_DATA;
      const auto updated = (static_cast<DWORD>(flags) & ~staged.clearFlags) | staged.setFlags;
      if (const DWORD e = edit.put(dn, u"userAccountControl", {std::to_string(updated)})) return e;
    }
    if (staged.password)
      if (const DWORD e = edit.put(dn, u"userPassword", {kes::text::toUtf8(*staged.password)})) return e;
    return ERROR_SUCCESS;
  });
  Invalidate();
  return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err);
}

HRESULT CKesRootObject::SetInfo() {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  return WriteStaged(TakeStaged());
}
