#include <gtest/gtest.h>

#include <cstdint>

#include "scopeaction/model/conditionlogic.h"

namespace {

// Handles are the caller's: values that point nowhere, so any use of one would crash.
HCONDITION H(std::uintptr_t n) { return reinterpret_cast<HCONDITION>(n * 8 + 1); }

struct Tree : CConditionLogic {
  using CConditionLogic::CollapseGroup;
  using CConditionLogic::GetParentItem;
};

CONDITION_GROUP* GroupOf(const CONDITEM& entry) {
  return entry.kind == CONDITEM::GROUP ? static_cast<CONDITION_GROUP*>(entry.item) : nullptr;
}

TEST(ConditionLogic, PartnerMakesAGroup) {
  Tree tree;
  EXPECT_TRUE(tree.IsEmpty());
  tree.AddCondition(H(1), BOP_LIST1, nullptr, nullptr);
  tree.AddCondition(H(2), BOP_LIST1, nullptr, H(1));
  CONDITION_GROUP* root = tree.GetRootGroup();
  ASSERT_EQ(root->list1.size(), 1u);
  EXPECT_TRUE(root->list2.empty());
  CONDITION_GROUP* group = GroupOf(root->list1.front());
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->list1.size(), 2u);
  EXPECT_EQ(group->list1.front().item, H(1));
  EXPECT_EQ(group->list1.back().item, H(2));
  EXPECT_EQ(tree.GetItemCount(), 3);
  EXPECT_EQ(tree.GetParentItem(H(2), nullptr), group);
  EXPECT_EQ(tree.GetParentItem(group, nullptr), root);

  // Any operator but 1 adds to the second list.
  tree.AddCondition(H(3), static_cast<BOOLEAN_OP>(7), nullptr, nullptr);
  EXPECT_EQ(root->list2.size(), 1u);
}

TEST(ConditionLogic, SetBoolOperatorMovesWithinItsGroup) {
  Tree tree;
  tree.AddCondition(H(1), BOP_LIST1, nullptr, nullptr);
  tree.AddCondition(H(2), BOP_LIST1, nullptr, nullptr);
  tree.AddCondition(H(3), BOP_LIST2, nullptr, nullptr);
  CONDITION_GROUP* root = tree.GetRootGroup();
  EXPECT_EQ(tree.SetConditionBoolOperator(H(1), BOP_LIST2, nullptr), 1);
  EXPECT_EQ(root->list1.size(), 1u);
  ASSERT_EQ(root->list2.size(), 2u);
  EXPECT_EQ(root->list2.back().item, H(1));
  EXPECT_EQ(tree.SetConditionBoolOperator(H(1), BOP_LIST2, nullptr), 1);
  EXPECT_EQ(root->list2.back().item, H(1));
  EXPECT_EQ(tree.SetConditionBoolOperator(H(9), BOP_LIST2, nullptr), 0);
  EXPECT_EQ(tree.SetConditionBoolOperator(H(3), BOP_LIST1, nullptr), 1);
  EXPECT_EQ(root->list1.back().item, H(3));

  CONDITION_GROUP* group = tree.CreateNewGroup(BOP_LIST1, nullptr);
  tree.AddCondition(H(4), BOP_LIST1, group, nullptr);
  EXPECT_EQ(tree.SetGroupBoolOperator(group, BOP_LIST2, nullptr), 1);
  EXPECT_EQ(GroupOf(root->list2.back()), group);
  EXPECT_EQ(tree.SetConditionBoolOperator(H(4), BOP_LIST2, group), 1);
  EXPECT_EQ(group->list2.size(), 1u);
}

TEST(ConditionLogic, DeleteCollapsesIntoTheParent) {
  Tree tree;
  tree.AddCondition(H(1), BOP_LIST1, nullptr, nullptr);
  CONDITION_GROUP* group = tree.CreateNewGroup(BOP_LIST1, nullptr);
  tree.AddCondition(H(2), BOP_LIST1, group, nullptr);
  tree.AddCondition(H(3), BOP_LIST2, group, nullptr);
  EXPECT_EQ(tree.DelCondition(H(2), 1, nullptr), 0);
  CONDITION_GROUP* root = tree.GetRootGroup();
  ASSERT_EQ(root->list1.size(), 1u);
  EXPECT_EQ(root->list1.front().item, H(1));
  ASSERT_EQ(root->list2.size(), 1u);
  EXPECT_EQ(root->list2.front().kind, CONDITEM::CONDITION);
  EXPECT_EQ(root->list2.front().item, H(3));
  EXPECT_EQ(tree.GetItemCount(), 2);
}

TEST(ConditionLogic, RootTakesOverASingleSubgroup) {
  Tree tree;
  tree.AddCondition(H(1), BOP_LIST1, nullptr, nullptr);
  CONDITION_GROUP* group = tree.CreateNewGroup(BOP_LIST2, nullptr);
  tree.AddCondition(H(2), BOP_LIST1, group, nullptr);
  tree.AddCondition(H(3), BOP_LIST2, group, nullptr);
  CONDITION_GROUP* inner = tree.CreateNewGroup(BOP_LIST2, group);
  tree.AddCondition(H(4), BOP_LIST1, inner, nullptr);
  tree.DelCondition(H(1), 1, nullptr);
  CONDITION_GROUP* root = tree.GetRootGroup();
  ASSERT_EQ(root->list1.size(), 1u);
  EXPECT_EQ(root->list1.front().item, H(2));
  ASSERT_EQ(root->list2.size(), 2u);
  EXPECT_EQ(root->list2.front().item, H(3));
  EXPECT_EQ(GroupOf(root->list2.back()), inner);
  // The lifted subgroup is still usable.
  tree.AddCondition(H(5), BOP_LIST1, inner, nullptr);
  EXPECT_EQ(tree.GetItemCount(), 5);
  EXPECT_EQ(tree.GetParentItem(H(5), nullptr), inner);
}

TEST(ConditionLogic, CountsAndGroups) {
  Tree tree;
  tree.AddCondition(H(1), BOP_LIST1, nullptr, nullptr);
  tree.AddCondition(H(2), BOP_LIST2, nullptr, nullptr);
  CONDITION_GROUP* group = tree.CreateNewGroup(BOP_LIST1, nullptr);
  for (int i = 3; i <= 5; ++i) tree.AddCondition(H(i), BOP_LIST1, group, nullptr);
  EXPECT_EQ(tree.GetItemCount(), 6);

  auto* mine = new CONDITION_GROUP;
  mine->list1.push_back({CONDITEM::CONDITION, H(6)});
  tree.AddConditionGroup(mine, BOP_LIST2, group);
  EXPECT_EQ(tree.GetItemCount(), 8);
  tree.AddConditionGroup(mine, BOP_LIST1, nullptr);  // held already: not twice
  tree.AddConditionGroup(group, BOP_LIST1, mine);    // below itself: refused
  EXPECT_EQ(tree.GetItemCount(), 8);

  EXPECT_EQ(tree.DelConditionGroup(mine, 0, nullptr), 0);
  EXPECT_EQ(tree.GetItemCount(), 6);
  tree.DelConditionGroup(group, 1, nullptr);
  EXPECT_EQ(tree.GetItemCount(), 2);

  tree.ResetLogic();
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_EQ(tree.GetItemCount(), 0);
}

TEST(ConditionLogic, HandleHeldInSeveralGroups) {
  Tree tree;
  CONDITION_GROUP* a = tree.CreateNewGroup(BOP_LIST1, nullptr);
  CONDITION_GROUP* b = tree.CreateNewGroup(BOP_LIST1, nullptr);
  tree.AddCondition(H(1), BOP_LIST1, a, nullptr);
  tree.AddCondition(H(2), BOP_LIST1, a, nullptr);
  tree.AddCondition(H(1), BOP_LIST1, b, nullptr);
  tree.AddCondition(H(3), BOP_LIST2, b, nullptr);
  tree.DelCondition(H(1), 1, nullptr);
  CONDITION_GROUP* root = tree.GetRootGroup();
  // Both groups collapsed into the root, each remaining handle under its own operator.
  ASSERT_EQ(root->list1.size(), 1u);
  EXPECT_EQ(root->list1.front().item, H(2));
  ASSERT_EQ(root->list2.size(), 1u);
  EXPECT_EQ(root->list2.front().item, H(3));
  EXPECT_EQ(tree.GetItemCount(), 2);
}

}  // namespace
