// The tree that shares a tab's area between its panes.

#include <gtest/gtest.h>

#include "desktop/terminal/split_tree.hpp"

namespace quorvel::desktop {
namespace {

// 1 | (2 over 3), laid out in 0..1001 x 0..601.
std::unique_ptr<SplitNode> three_panes() {
  auto root = SplitNode::make_leaf(1);
  EXPECT_TRUE(insert_split(*root, 1, SplitDirection::right, 2));
  EXPECT_TRUE(insert_split(*root, 2, SplitDirection::down, 3));
  // No leaf holds pane 9, so the insertion returns false and pane 4 must not turn up in the tree.
  EXPECT_FALSE(insert_split(*root, 9, SplitDirection::down, 4));
  return root;
}

TEST(SplitTree, LayoutPutsAOnePointDividerBetweenTheParts) {
  auto root = three_panes();
  const auto layout = layout_split_tree(*root, {0, 0, 1001, 601});
  ASSERT_EQ(layout.leaves.size(), 3u);
  // The divider takes one of the 1001 points and the other 1000 are halved: pane 1 ends at 500,
  // pane 2 starts at 501. The height of 601 splits the same way, at 300 and 301.
  EXPECT_EQ(layout.leaves[0].rect.x1, 500);
  EXPECT_EQ(layout.leaves[1].rect.x0, 501);
  EXPECT_EQ(layout.leaves[1].rect.y1, 300);
  EXPECT_EQ(layout.leaves[2].rect.y0, 301);
  ASSERT_EQ(layout.dividers.size(), 2u);
  // A path holds one step per level down from the root; the single 1 leads to the second child,
  // the 2-over-3 split.
  EXPECT_EQ(layout.dividers[1].path, std::vector<std::uint8_t>{1});
  EXPECT_EQ(split_at(*root, layout.dividers[1].path)->direction, SplitDirection::down);

  // A row of three side by side gets thirds once evened out.
  auto row = SplitNode::make_leaf(1);
  insert_split(*row, 1, SplitDirection::right, 2);
  insert_split(*row, 2, SplitDirection::right, 3);
  // The row is nested as 1 | (2 | 3), so the root must give pane 1 a third and the inner split
  // halve the other two thirds.
  even_out_splits(*row);
  EXPECT_NEAR(row->ratio, 1 / 3.f, 1e-6);
  EXPECT_NEAR(row->second->ratio, 0.5f, 1e-6);
}

TEST(SplitTree, TheNeighbourInADirection) {
  auto root = three_panes();
  const auto leaves = layout_split_tree(*root, {0, 0, 1001, 601}).leaves;
  struct Case {
    std::uint64_t from;
    PaneDirection direction;
    std::optional<std::uint64_t> want;
  };
  // Panes 2 and 3 both touch pane 1's right edge, and the upper one is the answer. A pane at the
  // area's edge and an unknown pane (9) both give nullopt.
  const std::vector<Case> cases = {
      {1, PaneDirection::right, 2}, {3, PaneDirection::left, 1}, {2, PaneDirection::down, 3},
      {3, PaneDirection::up, 2},    {1, PaneDirection::left, std::nullopt}, {9, PaneDirection::up, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pane_in_direction(leaves, c.from, c.direction), c.want) << c.from << " " << int(c.direction);
}

TEST(SplitTree, RemovingALeafLetsItsSiblingTakeTheSplit) {
  auto root = remove_pane_from_tree(three_panes(), 2);
  ASSERT_TRUE(root);
  const auto leaves = layout_split_tree(*root, {0, 0, 1001, 601}).leaves;
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[1].pane, 3u);
  EXPECT_EQ(leaves[1].rect.y0, 0) << "pane 3 fills the right half";
  // Without a sibling to take over, nothing is left of the tree, so the result is null.
  EXPECT_EQ(remove_pane_from_tree(SplitNode::make_leaf(1), 1), nullptr);
}

}  // namespace
}  // namespace quorvel::desktop
