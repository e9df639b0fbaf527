// CConditionLogic: the editor's arrangement of conditions into nested groups, each group holding two
// ordered lists joined by the editor's two boolean operators. It keeps only the opaque handles its user
// gives it and never dereferences or releases them; it owns every subgroup reachable from its root.
// Nothing is evaluated here. One thread at a time.
#pragma once

#include <cstdint>
#include <list>

// The list of a group an item goes to; adding treats every value but BOP_LIST1 as BOP_LIST2.
enum BOOLEAN_OP : std::int32_t {
  BOP_LIST1 = 1,
  BOP_LIST2 = 2,
};

using HCONDITION = void*;

struct CONDITION_GROUP;

struct CONDITEM {
  enum Kind : std::int32_t { CONDITION = 0, GROUP = 1 };
  std::int32_t kind = CONDITION;
  void* item = nullptr;  // the HCONDITION, or the CONDITION_GROUP
};

struct CONDITION_GROUP {
  std::list<CONDITEM> list1;  // BOP_LIST1
  std::list<CONDITEM> list2;  // BOP_LIST2
};

class CConditionLogic {
 public:
  CConditionLogic() = default;
  virtual ~CConditionLogic();
  CConditionLogic(const CConditionLogic&) = delete;
  CConditionLogic& operator=(const CConditionLogic&) = delete;

  // Releases every subgroup and empties the root.
  virtual void ResetLogic();
  bool IsEmpty() const { return root_.list1.empty() && root_.list2.empty(); }
  // Entries in the whole tree, those inside subgroups at any depth included.
  int GetItemCount() const;
  CONDITION_GROUP* GetRootGroup() { return &root_; }

  // In every operation a null group stands for the root.

  // A new empty subgroup at the end of the parent's list for the operator.
  CONDITION_GROUP* CreateNewGroup(BOOLEAN_OP op, CONDITION_GROUP* parent);
  // Appends the subgroup, which the tree then owns. A group the tree already holds (or the root) is not
  // added a second time.
  void AddConditionGroup(CONDITION_GROUP* group, BOOLEAN_OP op, CONDITION_GROUP* parent);
  // Appends the handle; with a partner, a new subgroup in the parent's list takes the partner (moved from
  // wherever it was) and then the handle.
  void AddCondition(HCONDITION condition, BOOLEAN_OP op, CONDITION_GROUP* parent, HCONDITION partner);
  // Moves the handle (or subgroup) found below start to the end of its group's other list when the
  // operator names that list. 1 when it was found, else 0.
  int SetConditionBoolOperator(HCONDITION condition, BOOLEAN_OP op, CONDITION_GROUP* start);
  int SetGroupBoolOperator(CONDITION_GROUP* group, BOOLEAN_OP op, CONDITION_GROUP* start);
  // Removes the handle from every group below start that holds it, collapsing those groups when asked.
  // Returns 0.
  int DelCondition(HCONDITION condition, int collapse, CONDITION_GROUP* start);
  // Removes and releases the subgroup, collapsing the group that held it when asked. Returns 0.
  int DelConditionGroup(CONDITION_GROUP* group, int collapse, CONDITION_GROUP* start);

 protected:
  // The group below start that holds the subgroup or handle directly; null when none.
  CONDITION_GROUP* GetParentItem(CONDITION_GROUP* group, CONDITION_GROUP* start);
  CONDITION_GROUP* GetParentItem(HCONDITION condition, CONDITION_GROUP* start);
  // A group left with one entry hands it to its parent, keeping its operator; the root takes over the
  // entries of a single subgroup.
  void CollapseGroup(CONDITION_GROUP* group);

 private:
  CONDITION_GROUP* Group(CONDITION_GROUP* group) { return group ? group : &root_; }
  static std::list<CONDITEM>& ListFor(CONDITION_GROUP* group, BOOLEAN_OP op) {
    return op == BOP_LIST1 ? group->list1 : group->list2;
  }
  static void Release(CONDITION_GROUP* group);
  static void ReleaseEntries(CONDITION_GROUP* group);
  int MoveItem(std::int32_t kind, void* item, BOOLEAN_OP op, CONDITION_GROUP* start);
  bool Holds(const CONDITION_GROUP* group);

  CONDITION_GROUP root_;
};
