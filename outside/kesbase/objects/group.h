// KesBase's group objects: CKesGroup is a group of the directory or a local group of a computer, with its
// values, its members and their changes; CKesGroupMember is one member as a group lists it, bound to the
// member and remembering the group it came from. Thread-safety as CKesRootObject.
#pragma once

#include <QString>

#include "outside/kesbase/objects/rootobject.h"

class CKesGroup : public CKesRootObject {
 public:
  // Members as get_Members lists them.
  HRESULT get_MemberCount(DWORD& out) const;
  // The relative id of the group's SID.
  HRESULT get_ID(DWORD& out) const;
  HRESULT get_Description(QString& out) const;
  HRESULT set_Description(const QString& value);
  HRESULT get_Email(QString& out) const;
  HRESULT set_Email(const QString& value);
  HRESULT get_Note(QString& out) const;
  HRESULT set_Note(const QString& value);
  // From groupType: 0 domain local (or a computer's local group), 1 global, 2 universal.
  HRESULT get_Scope(int& out) const;
  // 0 security, 1 distribution.
  HRESULT get_Type(int& out) const;

  // The account a bind string names joins or leaves the group, at once.
  HRESULT exec_InsertMember(const QString& memberBindString);
  HRESULT exec_RemoveMember(const QString& memberBindString);
  // Removes, in one change, every member whose account name fits the pattern, ignoring case: "*" all,
  // "*text" ending, "text*" starting, "*text*" containing, and with a leading "!" those that do not fit
  // ("!text" every member but that one). Members by primary group only cannot be removed and are passed
  // over. E_INVALIDARG for an empty pattern.
  HRESULT exec_RemoveMemberAll(const QString& pattern);

  // The members in the directory's order, then those that have the group as their primary group
  // (flagged); groups among them are listed as groups, not expanded. Owned by the list.
  HRESULT get_Members(CKesRootObjectList& out) const;

  HRESULT SetInfo() override;

 protected:
  std::vector<int> AcceptedKinds() const override { return {KES_OTYPE_GROUP}; }

 private:
  HRESULT Text(std::u16string_view attribute, QString& out) const;
  HRESULT SetTextValue(std::u16string_view attribute, const QString& value);
  HRESULT ChangeMember(const QString& memberBindString, bool add);

  std::optional<std::u16string> localComment_;
};

// Whether an account name fits one of the removal patterns of CKesGroup::exec_RemoveMemberAll.
bool KesMemberPatternMatches(const QString& pattern, const QString& accountName);

class CKesGroupMember : public CKesRootObject {
 public:
  using CKesRootObject::get_Bindstring;
  HRESULT get_Bindstring(QString& out) const;
  // The member's KES_OTYPE.
  int get_ObjectType() const { return kind(); }
  int get_IsPrimaryGroupMember() const { return primary_ ? 1 : 0; }
  QString get_GroupBindstring() const { return group_; }
  // Removes the member from the group it was listed in.
  HRESULT exec_DeleteObject() override;

 private:
  friend class CKesGroup;
  QString group_;
  bool primary_ = false;
};
