#include "outside/kesbase/objects/container.h"

#include <algorithm>
#include <set>

#include "outside/kesbase/widetext.h"
#include "platform/accounts/ntview.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;
using kesbase::ToQString;
using namespace kesobjects;

namespace {

int containerKindOf(const dir::DirectoryEntry& e) {
  if (e.hasClass(u"computer")) return KES_OTYPE_COMPUTER;
  if (e.hasClass(u"group")) return KES_OTYPE_GROUP;
  if (e.hasClass(u"contact")) return KES_OTYPE_CONTACT;
  if (e.hasClass(u"user") || e.hasClass(u"person") || e.hasClass(u"inetOrgPerson")) return KES_OTYPE_USER;
  return KES_OTYPE_CONTAINER;
}


}  // namespace

HRESULT CKesContainer::Bind(const char16_t* bindString, int recurse) {
  const HRESULT h = CKesRootObject::Bind(bindString);
  if (SUCCEEDED(h)) recurse_ = recurse ? 1 : 0;
  return h;
}

HRESULT CKesContainer::List(int kind, CKesRootObjectList& out) const {
  out.clear();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  std::vector<std::u16string> binds;
  const bool nt = t.source == Target::Source::NtDomain || t.source == Target::Source::Workgroup;
  if (!t.dn.empty()) {
    const EntryView v = entry();
    if (!v.entry) return kNoSuchObject;
    const dir::DirectoryDomain* domain = nt ? v.directory->domainOf(*v.entry) : nullptr;
    const dir::SearchScope scope = nt || recurse_ ? dir::SearchScope::Subtree : dir::SearchScope::OneLevel;
    for (const dir::DirectoryEntry* e : v.directory->search(v.entry->name(), scope)) {
      if (containerKindOf(*e) != kind) continue;
      if (!nt) {
        binds.push_back(u"LDAP://" + e->dn());
        continue;
      }
      // A domain lists its own accounts, not those of the domains below it.
      if (v.directory->domainOf(*e) != domain) continue;
      std::u16string sam = e->text(u"sAMAccountName");
      if (sam.empty()) continue;
      if (kind == KES_OTYPE_COMPUTER && sam.back() == u'$') sam.pop_back();
      binds.push_back(u"WinNT://" + t.domain + u"/" + sam + (kind == KES_OTYPE_COMPUTER ? u",computer" : u""));
    }
  }
  if (nt && kind == KES_OTYPE_COMPUTER) {
    // Computers of the domain or workgroup that have no account in the directory.
    std::vector<std::u16string> roots;
    if (dir::workgroupComputers(t.domain, roots) == ERROR_SUCCESS) {
      std::sort(roots.begin(), roots.end());
      for (const std::u16string& root : roots) {
        const std::u16string bind = u"WinNT://" + t.domain + u"/" + root + u",computer";
        if (std::none_of(binds.begin(), binds.end(), [&](const std::u16string& b) { return kes::text::equalsNoCase(b, bind); }))
          binds.push_back(bind);
      }
    }
  }
  for (const std::u16string& bind : binds) {
    std::unique_ptr<CKesRootObject> object = Create(kind);
    if (FAILED(object->Bind(bind.c_str()))) continue;  // gone since the listing, or not a kind it binds
    object->m_CachingPair[0] = object->m_CachingPair[1] = m_CachingPair[0].load();
    out.push_back(std::move(object));
  }
  return S_OK;
}

HRESULT CKesContainer::get_UserObjects(CKesRootObjectList& out) const { return List(KES_OTYPE_USER, out); }
HRESULT CKesContainer::get_ComputerObjects(CKesRootObjectList& out) const { return List(KES_OTYPE_COMPUTER, out); }
HRESULT CKesContainer::get_GroupObjects(CKesRootObjectList& out) const { return List(KES_OTYPE_GROUP, out); }
