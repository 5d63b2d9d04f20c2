#pragma once
// How a tab's panes share its area: a tree whose leaves are panes and whose
// splits cut their rectangle side by side (Right) or stacked (Down) at a
// ratio, with a one-point divider between the parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::desktop {

enum class SplitDirection : std::uint8_t { right, down };
enum class PaneDirection : std::uint8_t { left, right, up, down };

struct SplitNode {
  // A leaf: the pane; a split: both children.
  std::uint64_t pane = 0;
  SplitDirection direction = SplitDirection::right;
  float ratio = 0.5f;
  std::unique_ptr<SplitNode> first, second;

  bool leaf() const { return !first; }
  static std::unique_ptr<SplitNode> make_leaf(std::uint64_t pane);
};

struct PaneRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct SplitLayout {
  struct Leaf {
    std::uint64_t pane;
    PaneRect rect;
  };
  struct Divider {
    // 0 for first, 1 for second at each level down to the split.
    std::vector<std::uint8_t> path;
    PaneRect rect;
    PaneRect split;
    SplitDirection direction;
  };
  std::vector<Leaf> leaves;
  std::vector<Divider> dividers;
};

SplitLayout layout_split_tree(const SplitNode& node, PaneRect rect);
// The tree without the pane's leaf (a split losing one side becomes the
// other); none when the tree was that leaf alone.
std::unique_ptr<SplitNode> remove_pane_from_tree(std::unique_ptr<SplitNode> node, std::uint64_t pane);
// The pane's leaf becomes a split of it (first) and the new pane (second).
bool insert_split(SplitNode& node, std::uint64_t pane, SplitDirection direction, std::uint64_t new_pane);
// Panes in a row of same-direction splits get equal shares.
void even_out_splits(SplitNode& node);
// The nearest pane wholly on that side and overlapping on the other axis.
std::optional<std::uint64_t> pane_in_direction(const std::vector<SplitLayout::Leaf>& leaves, std::uint64_t pane,
                                               PaneDirection direction);
// The split at the end of the path, if the path leads to one.
SplitNode* split_at(SplitNode& root, const std::vector<std::uint8_t>& path);

}  // namespace quorvel::desktop
