#include "outside/kesbase/objects/group.h"

#include <charconv>

#include "outside/kesbase/widetext.h"
#include "platform/accounts/domain.h"
#include "platform/directory/writer.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;
using kesbase::ToQString;
using kesbase::ToWide;
using namespace kesobjects;

namespace {

HRESULT groupHr(DWORD err) { return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err); }

constexpr DWORD kGlobalScope = 0x2, kDomainLocalScope = 0x4, kUniversalScope = 0x8, kSecurity = 0x80000000u;

// A member as the group keeps it: its directory name, or the SID a local group holds.
struct MemberRef {
  std::u16string dn;
  kes::accounts::Sid sid;
};

HRESULT memberRef(const QString& bindString, MemberRef& out) {
  CKesRootObject member;
  if (const HRESULT h = member.Bind(ToWide(bindString.trimmed()).c_str()); FAILED(h)) return h;
  out.dn = ToWide(member.get_DistinguishedName());
  member.get_ObjectSid(out.sid);
  return S_OK;
}

bool matches(std::u16string_view name, std::u16string_view pattern) {
  const bool lead = !pattern.empty() && pattern.front() == u'*';
  const bool trail = pattern.size() > (lead ? 1u : 0u) && pattern.back() == u'*';
  std::u16string core(pattern.substr(lead ? 1 : 0, pattern.size() - (lead ? 1 : 0) - (trail ? 1 : 0)));
  const std::u16string n = kes::text::toLower(name), c = kes::text::toLower(core);
  if (lead && pattern.size() == 1) return true;  // "*"
  if (lead && trail) return n.find(c) != std::u16string::npos;
  if (lead) return n.size() >= c.size() && n.compare(n.size() - c.size(), c.size(), c) == 0;
  if (trail) return n.compare(0, c.size(), c) == 0;
  return n == c;
}

}  // namespace

bool KesMemberPatternMatches(const QString& pattern, const QString& accountName) {
  std::u16string p = ToWide(pattern.trimmed());
  const bool negate = !p.empty() && p.front() == u'!';
  if (negate) p.erase(0, 1);
  if (p.empty()) return false;
  return matches(ToWide(accountName), p) != negate;
}

HRESULT CKesGroup::Text(std::u16string_view attribute, QString& out) const {
  out.clear();
  if (!IsBound()) return kNotBound;
  if (target().source == Target::Source::Local) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  out = ToQString(text(attribute));
  return S_OK;
}

HRESULT CKesGroup::SetTextValue(std::u16string_view attribute, const QString& value) {
  if (!IsBound()) return kNotBound;
  if (target().source == Target::Source::Local) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  Stage(attribute, value.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{value.toUtf8().toStdString()});
  return S_OK;
}

HRESULT CKesGroup::get_Description(QString& out) const {
  const Target t = target();
  if (t.source != Target::Source::Local) return Text(u"description", out);
  kes::accounts::LocalAccounts accounts;
  kes::accounts::LocalGroupRecord r;
  if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return groupHr(err);
  if (const DWORD err = accounts.getGroup(t.name, r)) return groupHr(err);
  out = ToQString(r.comment);
  return S_OK;
}

HRESULT CKesGroup::set_Description(const QString& value) {
  if (target().source != Target::Source::Local) return SetTextValue(u"description", value);
  std::lock_guard lock(mu_);
  localComment_ = ToWide(value);
  return S_OK;
}

HRESULT CKesGroup::get_Email(QString& out) const { return Text(u"mail", out); }
HRESULT CKesGroup::set_Email(const QString& value) { return SetTextValue(u"mail", value); }
HRESULT CKesGroup::get_Note(QString& out) const { return Text(u"info", out); }
HRESULT CKesGroup::set_Note(const QString& value) { return SetTextValue(u"info", value); }

HRESULT CKesGroup::get_ID(DWORD& out) const {
  out = 0;
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    kes::accounts::LocalGroupRecord r;
    if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return groupHr(err);
    if (const DWORD err = accounts.getGroup(t.name, r)) return groupHr(err);
    out = r.rid;
    return S_OK;
  }
  kes::accounts::Sid sid;
  if (const HRESULT h = get_ObjectSid(sid); FAILED(h)) return h;
  out = sid.rid();
  return S_OK;
}

HRESULT CKesGroup::get_Scope(int& out) const {
  out = 0;
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source == Target::Source::Local) return S_OK;
  std::int64_t type = static_cast<std::int64_t>(kGlobalScope | kSecurity);
  number(u"groupType", type);
  const DWORD bits = static_cast<DWORD>(type);
  out = (bits & kUniversalScope) ? 2 : (bits & kGlobalScope) ? 1 : 0;
  return S_OK;
}

HRESULT CKesGroup::get_Type(int& out) const {
  out = 0;
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source == Target::Source::Local) return S_OK;
  std::int64_t type = static_cast<std::int64_t>(kGlobalScope | kSecurity);
  number(u"groupType", type);
  out = (static_cast<DWORD>(type) & kSecurity) ? 0 : 1;
  return S_OK;
}

HRESULT CKesGroup::ChangeMember(const QString& memberBindString, bool add) {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (memberBindString.trimmed().isEmpty()) return E_INVALIDARG;
  MemberRef member;
  if (const HRESULT h = memberRef(memberBindString, member); FAILED(h)) return h;
  DWORD err = ERROR_SUCCESS;
  if (t.source == Target::Source::Local) {
    if (member.sid.empty()) return kPropertyNotFound;
    kes::accounts::LocalAccounts accounts;
    err = kes::accounts::LocalAccounts::open(t.computer, accounts);
    if (err == ERROR_SUCCESS) err = add ? accounts.addMembers(t.name, {member.sid}) : accounts.deleteMembers(t.name, {member.sid});
  } else {
    if (member.dn.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_MEMBER);
    err = add ? dir::DirectoryWriter().addMember(t.dn, member.dn) : dir::DirectoryWriter().removeMember(t.dn, member.dn);
  }
  Invalidate();
  return groupHr(err);
}

HRESULT CKesGroup::exec_InsertMember(const QString& memberBindString) { return ChangeMember(memberBindString, true); }
HRESULT CKesGroup::exec_RemoveMember(const QString& memberBindString) { return ChangeMember(memberBindString, false); }

HRESULT CKesGroup::get_Members(CKesRootObjectList& out) const {
  out.clear();
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  struct Found {
    std::u16string bind;
    bool primary = false;
  };
  std::vector<Found> found;
  if (t.source == Target::Source::Local) {
    kes::accounts::LocalAccounts accounts;
    if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return groupHr(err);
    std::vector<kes::accounts::GroupMember> members;
    if (const DWORD err = accounts.members(t.name, members)) return groupHr(err);
    for (const auto& m : members) {
      if (m.domainAndName.empty()) continue;  // no longer resolves
      const QString bind = bindstring_Resolve(KES_OTYPE_UNKNOWN, ToQString(m.domainAndName));
      if (!bind.isEmpty()) found.push_back({ToWide(bind), false});
    }
  } else {
    const EntryView v = entry();
    if (!v.entry) return kNoSuchObject;
    for (const dir::DirectoryEntry* m : v.directory->members(*v.entry))
      found.push_back({u"LDAP://" + m->dn(), v.directory->primaryGroup(*m) == v.entry});
  }
  for (const Found& f : found) {
    auto member = std::make_unique<CKesGroupMember>();
    if (FAILED(member->Bind(f.bind.c_str()))) continue;
    member->group_ = ToQString(t.bindString);
    member->primary_ = f.primary;
    member->m_CachingPair[0] = member->m_CachingPair[1] = m_CachingPair[0].load();
    out.push_back(std::move(member));
  }
  return S_OK;
}

HRESULT CKesGroup::get_MemberCount(DWORD& out) const {
  out = 0;
  CKesRootObjectList members;
  const HRESULT h = get_Members(members);
  out = static_cast<DWORD>(members.size());
  return h;
}

HRESULT CKesGroup::exec_RemoveMemberAll(const QString& pattern) {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (pattern.trimmed().isEmpty() || pattern.trimmed() == QStringLiteral("!")) return E_INVALIDARG;
  CKesRootObjectList members;
  if (const HRESULT h = get_Members(members); FAILED(h)) return h;
  std::vector<MemberRef> doomed;
  for (const auto& m : members) {
    const auto* member = static_cast<const CKesGroupMember*>(m.get());
    QString name = member->get_SamAccountName();
    if (name.endsWith(QLatin1Char('$'))) name.chop(1);
    if (member->get_IsPrimaryGroupMember() || !KesMemberPatternMatches(pattern, name)) continue;
    MemberRef ref;
    if (SUCCEEDED(memberRef(member->get_Bindstring(), ref))) doomed.push_back(ref);
  }
  if (doomed.empty()) return S_OK;
  DWORD err = ERROR_SUCCESS;
  if (t.source == Target::Source::Local) {
    std::vector<kes::accounts::Sid> sids;
    for (const MemberRef& r : doomed) sids.push_back(r.sid);
    kes::accounts::LocalAccounts accounts;
    err = kes::accounts::LocalAccounts::open(t.computer, accounts);
    if (err == ERROR_SUCCESS) err = accounts.deleteMembers(t.name, sids);
  } else {
    err = dir::DirectoryWriter().write([&](dir::DirectoryEdit& edit) -> DWORD {
      for (const MemberRef& r : doomed)
        if (const DWORD e = edit.removeMember(t.dn, r.dn)) return e;
      return ERROR_SUCCESS;
    });
  }
  Invalidate();
  return groupHr(err);
}

HRESULT CKesGroup::SetInfo() {
  const Target t = target();
  if (t.source == Target::Source::None) return kNotBound;
  if (t.source != Target::Source::Local) return CKesRootObject::SetInfo();
  std::optional<std::u16string> comment;
  {
    std::lock_guard lock(mu_);
    comment.swap(localComment_);
  }
  if (!comment) return S_OK;
  kes::accounts::LocalAccounts accounts;
  if (const DWORD err = kes::accounts::LocalAccounts::open(t.computer, accounts)) return groupHr(err);
  return groupHr(accounts.setGroup(t.name, std::nullopt, comment));
}

HRESULT CKesGroupMember::get_Bindstring(QString& out) const {
  out = get_Bindstring();
  return out.isEmpty() ? kNotBound : S_OK;
}

HRESULT CKesGroupMember::exec_DeleteObject() {
  if (group_.isEmpty()) return kNotBound;
  CKesGroup group;
  if (const HRESULT h = group.Bind(ToWide(group_).c_str()); FAILED(h)) return h;
  return group.exec_RemoveMember(get_Bindstring());
}
