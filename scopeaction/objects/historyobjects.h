// Child scope objects of updates, histories and group members: an update available to a computer and an
// entry of its update history (KesBase update children), a login event seen from a computer or from a
// user, a remote-control session, and a member of a group (a KesBase group member, with one method).
// Objects are used by one thread at a time.
#pragma once

#include "outside/kesbase/objects/childobjects.h"
#include "outside/kesbase/objects/group.h"
#include "records/inventoryrecords.h"
#include "scopeaction/objects/childobject.h"

class SA_ComputerWusUpdate : public SA_HolderChildObject<CKesWusUpdate> {
 public:
  explicit SA_ComputerWusUpdate(int flag);

 protected:
  std::span<const SA_CHILD_FIELD> Fields() const override;
};

class SA_ComputerWusHistory : public SA_HolderChildObject<CKesWusHistory> {
 public:
  explicit SA_ComputerWusHistory(int flag);

 protected:
  std::span<const SA_CHILD_FIELD> Fields() const override;
};

// A login event; the user variant is named after the event's computer, the computer variant after its user.
class SA_LoginHistory : public SA_DataChildObject<Services::KCoS::Operator::OWinLoginEvent> {
 public:
  SA_LoginHistory(const OBJECT_DEF* def, int flag, bool namedByComputer)
      : SA_DataChildObject(def, flag), namedByComputer_(namedByComputer) {}

 protected:
  const char* BindKey() const override { return namedByComputer_ ? "Computer" : "UserName"; }
  std::span<const SA_CHILD_FIELD> Fields() const override;

 private:
  bool namedByComputer_;
};

class SA_LoginHistoryUser : public SA_LoginHistory {
 public:
  explicit SA_LoginHistoryUser(int flag);
};

class SA_LoginHistoryComp : public SA_LoginHistory {
 public:
  explicit SA_LoginHistoryComp(int flag);
};

// Its two times go through the local calendar date, as the session's own viewer shows them; 0 or less
// is the empty value.
class SA_RMCSessionsHistory : public SA_DataChildObject<Services::KCoS::Operator::ORCEvent> {
 public:
  explicit SA_RMCSessionsHistory(int flag);

 protected:
  const char* BindKey() const override { return "adminUser"; }
  std::span<const SA_CHILD_FIELD> Fields() const override;
  void ReadAttribute(int row, SAO_MEMBER* member) override;
};

// A group member answers through its getters and records its own query result as the member's status.
class SA_GroupMemberObject : public SA_HolderChildObject<CKesGroupMember> {
 public:
  explicit SA_GroupMemberObject(int flag);

  // Also names the object after the member.
  void FromHandle(std::unique_ptr<CKesGroupMember> member) override;
  // Deletes the member object held, if any.
  void ResetGroupMember() { m_pChild.reset(); }

  HRESULT QueryObjectProperty(SAO_MEMBER* member) override;

 protected:
  void ReadAttribute(int, SAO_MEMBER*) override {}
  HRESULT RunMethod(int row, SAO_MEMBER* member) override;
};
