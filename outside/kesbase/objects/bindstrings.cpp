// The bind-string statics of CKesRootObject.
#include <algorithm>

#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/widetext.h"
#include "platform/directory/adspath.h"
#include "platform/fs/root.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;
using kesbase::ToQString;
using kesbase::ToWide;
using namespace kesobjects;

namespace {

bool bindStartsNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && kes::text::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool kindMatches(int wanted, int kind) { return wanted == KES_OTYPE_UNKNOWN || wanted == kind; }

int kindOfEntry(const dir::DirectoryEntry& e) {
  if (e.hasClass(u"computer")) return KES_OTYPE_COMPUTER;
  if (e.hasClass(u"group")) return KES_OTYPE_GROUP;
  if (e.hasClass(u"contact")) return KES_OTYPE_CONTACT;
  if (e.hasClass(u"user") || e.hasClass(u"person")) return KES_OTYPE_USER;
  return KES_OTYPE_CONTAINER;
}

// An account of a domain by its name; computers also by "NAME$", but only when no account of the kind
// asked for has the name itself: a user "lholm" stays himself beside a computer "LHOLM$".
const dir::DirectoryEntry* accountOf(const dir::Directory& d, const dir::DirectoryDomain& domain, std::u16string_view name,
                                     int type) {
  for (const std::u16string& candidate : {std::u16string(name), std::u16string(name) + u"$"}) {
    if (candidate.back() == u'$' && (type != KES_OTYPE_COMPUTER && type != KES_OTYPE_UNKNOWN)) continue;
    const dir::DirectoryEntry* e = d.findAccount(domain, candidate);
    if (e && kindMatches(type, kindOfEntry(*e))) return e;
  }
  return nullptr;
}

QString ldap(const dir::DirectoryEntry& e) { return QStringLiteral("LDAP://") + ToQString(e.dn()); }

// The workgroup or domain a machine root names in its identity.
std::u16string domainOfRoot(std::u16string_view computer) {
  kes::machine::ComputerIdentity identity;
  kes::machine::IdentityRecord record;
  if (kes::machine::ComputerIdentity::open(computer, identity) != ERROR_SUCCESS || identity.read(record) != ERROR_SUCCESS)
    return {};
  return record.domainName;
}

bool rootExists(std::u16string_view computer) {
  if (computer.empty() || computer.find_first_of(u"\\/@") != std::u16string_view::npos) return false;
  return static_cast<bool>(kes::fs::findMachineRoot(computer));
}

}  // namespace

QString CKesRootObject::bindstring_Resolve(int type, const QString& text) {
  const std::u16string t = ToWide(text.trimmed());
  if (t.empty()) return {};
  if (bindStartsNoCase(t, u"LDAP://") || bindStartsNoCase(t, u"WinNT://")) {
    Target target;
    if (FAILED(ResolveTarget(t, target)) || !kindMatches(type, target.kind)) return {};
    return ToQString(target.bindString);
  }
  const dir::DirectoryLoad load = dir::networkDirectory();
  const dir::Directory* d = load ? load.directory.get() : nullptr;

  if (const std::size_t slash = t.find(u'\\'); slash != std::u16string::npos) {
    const std::u16string domain = t.substr(0, slash), name = t.substr(slash + 1);
    if (domain.empty() || name.empty()) return {};
    if (d)
      if (const dir::DirectoryDomain* dom = d->domain(domain))
        if (const dir::DirectoryEntry* e = accountOf(*d, *dom, name, type)) return ldap(*e);
    // An account of a computer: its local user or group.
    Target target;
    if (rootExists(domain) && SUCCEEDED(ResolveTarget(u"WinNT://" + domain + u"," + u"computer/" + name, target)) &&
        kindMatches(type, target.kind))
      return ToQString(target.bindString);
    return {};
  }
  if (t.find(u'@') != std::u16string::npos) {
    if (!d) return {};
    for (const dir::DirectoryEntry& e : d->entries())
      if (kes::text::equalsNoCase(e.text(u"userPrincipalName"), t) && kindMatches(type, kindOfEntry(e))) return ldap(e);
    return {};
  }
  if (d)
    for (const dir::DirectoryDomain& dom : d->domains())
      if (const dir::DirectoryEntry* e = accountOf(*d, dom, t, type)) return ldap(*e);
  if ((type == KES_OTYPE_COMPUTER || type == KES_OTYPE_UNKNOWN) && rootExists(t)) {
    const kes::fs::PathResult root = kes::fs::findMachineRoot(t);
    const std::u16string name = root.path.filename().u16string();
    const std::u16string domain = domainOfRoot(name);
    if (!domain.empty()) return ToQString(u"WinNT://" + domain + u"/" + name + u",computer");
    // A computer whose store cannot be read is still one of the network's: bound by its name alone, its
    // reads then say why they fail.
    kes::machine::Machine machine;
    if (kes::machine::Machine::open(name, machine) == ERROR_DATABASE_FAILURE)
      return ToQString(u"WinNT://" + name + u",computer");
  }
  return {};
}

QString CKesRootObject::bindstring_Normalize(const QString& bindString) {
  Target target;
  if (FAILED(ResolveTarget(ToWide(bindString), target))) return bindString;
  return ToQString(target.bindString);
}

QString CKesRootObject::bindstring_getObjectName(const QString& bindString, QString* source) {
  if (source) source->clear();
  CKesRootObject object;
  if (SUCCEEDED(object.Bind(ToWide(bindString).c_str()))) {
    if (source) *source = object.get_CanonicalNameParent();
    const Target t = object.target();
    if (t.source == Target::Source::Entry) {
      const EntryView v = object.entry();
      if (v.entry) return ToQString(v.entry->leafName());
    }
    return object.get_Name();
  }
  // Nothing answers: the leaf as the text writes it.
  const dir::AdsPathResult parsed = dir::parseAdsPath(ToWide(bindString));
  if (!parsed) return {};
  if (parsed.path.provider == dir::AdsPath::Provider::WinNT) {
    if (parsed.path.names.empty()) return {};
    if (source && parsed.path.names.size() > 1) {
      std::u16string parent;
      for (std::size_t i = 0; i + 1 < parsed.path.names.size(); ++i)
        parent += (i ? u"/" : u"") + parsed.path.names[i];
      *source = ToQString(parent);
    }
    return ToQString(parsed.path.names.back());
  }
  if (parsed.path.object.empty()) return {};
  if (source) *source = ToQString(parsed.path.object.parent().text());
  return ToQString(parsed.path.object.rdns().front().front().value);
}

HRESULT CKesRootObject::bindstring_toUNC(const QString& bindString, QString& unc) {
  unc.clear();
  CKesRootObject object;
  if (const HRESULT hr = object.Bind(ToWide(bindString).c_str()); FAILED(hr)) return hr;
  return object.get_SamAccountNameUNC(unc);
}
