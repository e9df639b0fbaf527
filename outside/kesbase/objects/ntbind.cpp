// WinNT bind strings of CKesRootObject, through the network's NT view.
#include "outside/kesbase/objects/rootobject.h"
#include "platform/accounts/ntview.h"
#include "platform/machine/identity.h"

namespace dir = kes::directory;
using namespace kesobjects;

HRESULT CKesRootObject::ResolveNtTarget(std::u16string_view bindString, Target& out) {
  out = {};
  dir::NtObject o;
  switch (const DWORD err = dir::resolveNtPath(bindString, o)) {
    case ERROR_SUCCESS:
      break;
    case ERROR_BAD_PATHNAME:
      return kBadPathname;
    case ERROR_BAD_NETPATH:
      return kUnknownComputer;
    case ERROR_NONE_MAPPED:
      return kNoSuchObject;
    default:
      return HRESULT_FROM_WIN32(err);
  }
  out.domain = o.domain;
  switch (o.kind) {
    case dir::NtObject::Kind::Domain:
      out.source = Target::Source::NtDomain;
      if (o.entry) out.dn = o.entry->dn();
      out.kind = KES_OTYPE_CONTAINER;
      out.name = o.domain;
      out.bindString = u"WinNT://" + o.domain;
      break;
    case dir::NtObject::Kind::Workgroup:
      out.source = Target::Source::Workgroup;
      out.kind = KES_OTYPE_CONTAINER;
      out.name = o.domain;
      out.bindString = u"WinNT://" + o.domain;
      break;
    case dir::NtObject::Kind::Computer: {
      out.source = Target::Source::NtComputer;
      if (o.entry) out.dn = o.entry->dn();
      std::u16string name = o.computer;
      if (name.empty() && o.entry) {
        name = o.entry->text(u"sAMAccountName");
        if (!name.empty() && name.back() == u'$') name.pop_back();
      }
      out.computer = o.computer;
      out.name = name;
      out.kind = KES_OTYPE_COMPUTER;
      out.bindString = (o.domain.empty() ? u"WinNT://" + name : u"WinNT://" + o.domain + u"/" + name) + u",computer";
      break;
    }
    case dir::NtObject::Kind::Account: {
      if (!o.entry) return kNoSuchObject;
      out.source = Target::Source::Entry;
      out.dn = o.entry->dn();
      std::u16string sam = o.entry->text(u"sAMAccountName");
      const bool computer = o.entry->hasClass(u"computer");
      out.kind = computer ? KES_OTYPE_COMPUTER : o.entry->hasClass(u"group") ? KES_OTYPE_GROUP : KES_OTYPE_USER;
      if (computer && !sam.empty() && sam.back() == u'$') sam.pop_back();
      out.name = sam;
      out.bindString = u"WinNT://" + o.domain + u"/" + sam + (computer ? u",computer" : u"");
      break;
    }
    case dir::NtObject::Kind::LocalAccount:
      if (o.domain.empty()) {
        // Spelled with the computer's domain or workgroup, as its accounts are named elsewhere.
        kes::machine::ComputerIdentity identity;
        kes::machine::IdentityRecord record;
        if (kes::machine::ComputerIdentity::open(o.computer, identity) == ERROR_SUCCESS &&
            identity.read(record) == ERROR_SUCCESS)
          o.domain = record.domainName;
        out.domain = o.domain;
      }
      out.source = Target::Source::Local;
      out.computer = o.computer;
      out.name = o.account.name;
      out.use = o.account.use;
      out.kind = o.account.use == SidTypeUser ? KES_OTYPE_USER : KES_OTYPE_GROUP;
      out.bindString = o.domain.empty() ? u"WinNT://" + o.computer + u",computer/" + o.account.name
                                        : u"WinNT://" + o.domain + u"/" + o.computer + u"/" + o.account.name;
      break;
  }
  return S_OK;
}
