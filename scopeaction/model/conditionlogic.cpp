#include "scopeaction/model/conditionlogic.h"

#include <vector>

namespace {

int Count(const CONDITION_GROUP* group) {
  int count = 0;
  for (const std::list<CONDITEM>* list : {&group->list1, &group->list2}) {
    for (const CONDITEM& entry : *list) {
      ++count;
      if (entry.kind == CONDITEM::GROUP) count += Count(static_cast<const CONDITION_GROUP*>(entry.item));
    }
  }
  return count;
}

// The group below start (start included) whose lists hold the item directly, in search order: the first
// list's entries, each subgroup searched completely when its entry is reached, then the second list's.
CONDITION_GROUP* FindHolder(CONDITION_GROUP* start, std::int32_t kind, const void* item) {
  for (std::list<CONDITEM>* list : {&start->list1, &start->list2}) {
    for (CONDITEM& entry : *list) {
      if (entry.kind == kind && entry.item == item) return start;
      if (entry.kind == CONDITEM::GROUP)
        if (CONDITION_GROUP* found = FindHolder(static_cast<CONDITION_GROUP*>(entry.item), kind, item)) return found;
    }
  }
  return nullptr;
}

// Every group below start in search order, start first.
void CollectGroups(CONDITION_GROUP* start, std::vector<CONDITION_GROUP*>& out) {
  out.push_back(start);
  for (std::list<CONDITEM>* list : {&start->list1, &start->list2})
    for (CONDITEM& entry : *list)
      if (entry.kind == CONDITEM::GROUP) CollectGroups(static_cast<CONDITION_GROUP*>(entry.item), out);
}

// Removes the group's first entry of the item, from its first list, else its second; whether there was one.
bool RemoveEntry(CONDITION_GROUP* group, std::int32_t kind, const void* item) {
  for (std::list<CONDITEM>* list : {&group->list1, &group->list2}) {
    for (auto at = list->begin(); at != list->end(); ++at) {
      if (at->kind == kind && at->item == item) {
        list->erase(at);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

CConditionLogic::~CConditionLogic() { ReleaseEntries(&root_); }

void CConditionLogic::Release(CONDITION_GROUP* group) {
  ReleaseEntries(group);
  delete group;
}

void CConditionLogic::ReleaseEntries(CONDITION_GROUP* group) {
  for (std::list<CONDITEM>* list : {&group->list1, &group->list2}) {
    for (CONDITEM& entry : *list)
      if (entry.kind == CONDITEM::GROUP) Release(static_cast<CONDITION_GROUP*>(entry.item));
    list->clear();
  }
}

void CConditionLogic::ResetLogic() { ReleaseEntries(&root_); }

int CConditionLogic::GetItemCount() const { return Count(&root_); }

bool CConditionLogic::Holds(const CONDITION_GROUP* group) {
  return group == &root_ || FindHolder(&root_, CONDITEM::GROUP, group) != nullptr;
}

CONDITION_GROUP* CConditionLogic::CreateNewGroup(BOOLEAN_OP op, CONDITION_GROUP* parent) {
  auto* group = new CONDITION_GROUP;
  ListFor(Group(parent), op).push_back({CONDITEM::GROUP, group});
  return group;
}

void CConditionLogic::AddConditionGroup(CONDITION_GROUP* group, BOOLEAN_OP op, CONDITION_GROUP* parent) {
  // Held twice, a group would be released twice; below itself, searches would never end.
  if (!group || Holds(group) || group == parent || (parent && FindHolder(group, CONDITEM::GROUP, parent))) return;
  ListFor(Group(parent), op).push_back({CONDITEM::GROUP, group});
}

void CConditionLogic::AddCondition(HCONDITION condition, BOOLEAN_OP op, CONDITION_GROUP* parent, HCONDITION partner) {
  if (!partner) {
    ListFor(Group(parent), op).push_back({CONDITEM::CONDITION, condition});
    return;
  }
  CONDITION_GROUP* group = CreateNewGroup(op, parent);
  DelCondition(partner, 0, nullptr);
  ListFor(group, op).push_back({CONDITEM::CONDITION, partner});
  ListFor(group, op).push_back({CONDITEM::CONDITION, condition});
}

int CConditionLogic::MoveItem(std::int32_t kind, void* item, BOOLEAN_OP op, CONDITION_GROUP* start) {
  CONDITION_GROUP* holder = FindHolder(Group(start), kind, item);
  if (!holder) return 0;
  for (auto at = holder->list1.begin(); at != holder->list1.end(); ++at) {
    if (at->kind == kind && at->item == item) {
      if (op == BOP_LIST2) holder->list2.splice(holder->list2.end(), holder->list1, at);
      return 1;
    }
  }
  for (auto at = holder->list2.begin(); at != holder->list2.end(); ++at) {
    if (at->kind == kind && at->item == item) {
      if (op == BOP_LIST1) holder->list1.splice(holder->list1.end(), holder->list2, at);
      return 1;
    }
  }
  return 1;
}

int CConditionLogic::SetConditionBoolOperator(HCONDITION condition, BOOLEAN_OP op, CONDITION_GROUP* start) {
  return MoveItem(CONDITEM::CONDITION, condition, op, start);
}

int CConditionLogic::SetGroupBoolOperator(CONDITION_GROUP* group, BOOLEAN_OP op, CONDITION_GROUP* start) {
  return MoveItem(CONDITEM::GROUP, group, op, start);
}

int CConditionLogic::DelCondition(HCONDITION condition, int collapse, CONDITION_GROUP* start) {
  std::vector<CONDITION_GROUP*> groups, emptied;
  CollectGroups(Group(start), groups);
  for (CONDITION_GROUP* group : groups)
    if (RemoveEntry(group, CONDITEM::CONDITION, condition)) emptied.push_back(group);
  if (!collapse) return 0;
  // Collapsing one group may release another of the list; only groups still in the tree are collapsed.
  for (CONDITION_GROUP* group : emptied)
    if (Holds(group)) CollapseGroup(group);
  return 0;
}

int CConditionLogic::DelConditionGroup(CONDITION_GROUP* group, int collapse, CONDITION_GROUP* start) {
  if (!group || group == &root_) return 0;
  CONDITION_GROUP* holder = FindHolder(Group(start), CONDITEM::GROUP, group);
  if (!holder) return 0;
  RemoveEntry(holder, CONDITEM::GROUP, group);
  Release(group);
  if (collapse && Holds(holder)) CollapseGroup(holder);
  return 0;
}

CONDITION_GROUP* CConditionLogic::GetParentItem(CONDITION_GROUP* group, CONDITION_GROUP* start) {
  return FindHolder(Group(start), CONDITEM::GROUP, group);
}

CONDITION_GROUP* CConditionLogic::GetParentItem(HCONDITION condition, CONDITION_GROUP* start) {
  return FindHolder(Group(start), CONDITEM::CONDITION, condition);
}

void CConditionLogic::CollapseGroup(CONDITION_GROUP* group) {
  group = Group(group);
  if (group->list1.size() + group->list2.size() != 1) return;
  const BOOLEAN_OP op = group->list2.empty() ? BOP_LIST1 : BOP_LIST2;
  const CONDITEM single = op == BOP_LIST1 ? group->list1.front() : group->list2.front();

  if (group != &root_) {
    CONDITION_GROUP* parent = GetParentItem(group, nullptr);
    if (!parent) return;
    RemoveEntry(parent, CONDITEM::GROUP, group);
    group->list1.clear();
    group->list2.clear();
    delete group;
    ListFor(parent, op).push_back(single);
    return;
  }
  if (single.kind != CONDITEM::GROUP) return;
  auto* child = static_cast<CONDITION_GROUP*>(single.item);
  root_.list1.splice(root_.list1.end(), child->list1);
  root_.list2.splice(root_.list2.end(), child->list2);
  RemoveEntry(&root_, CONDITEM::GROUP, child);
  delete child;
}
