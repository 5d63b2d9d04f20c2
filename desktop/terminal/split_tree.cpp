#include "desktop/terminal/split_tree.hpp"

#include <cmath>
#include <limits>

namespace quorvel::desktop {
namespace {

void lay_out(const SplitNode& node, PaneRect r, std::vector<std::uint8_t>& path, SplitLayout& out) {
  if (node.leaf()) {
    out.leaves.push_back({node.pane, r});
    return;
  }
  PaneRect a = r, b = r, d = r;
  if (node.direction == SplitDirection::right) {
    const float x = std::round(node.ratio * (r.x1 - r.x0 - 1) + r.x0);
    a.x1 = x;
    d.x0 = x;
    d.x1 = x + 1;
    b.x0 = x + 1;
  } else {
    const float y = std::round(node.ratio * (r.y1 - r.y0 - 1) + r.y0);
    a.y1 = y;
    d.y0 = y;
    d.y1 = y + 1;
    b.y0 = y + 1;
  }
  out.dividers.push_back({path, d, r, node.direction});
  path.push_back(0);
  lay_out(*node.first, a, path, out);
  path.back() = 1;
  lay_out(*node.second, b, path, out);
  path.pop_back();
}

float weight(const SplitNode& node, SplitDirection direction) {
  if (node.leaf() || node.direction != direction) return 1;
  return weight(*node.first, direction) + weight(*node.second, direction);
}

}  // namespace

std::unique_ptr<SplitNode> SplitNode::make_leaf(std::uint64_t pane) {
  auto node = std::make_unique<SplitNode>();
  node->pane = pane;
  return node;
}

SplitLayout layout_split_tree(const SplitNode& node, PaneRect rect) {
  SplitLayout out;
  std::vector<std::uint8_t> path;
  lay_out(node, rect, path, out);
  return out;
}

std::unique_ptr<SplitNode> remove_pane_from_tree(std::unique_ptr<SplitNode> node, std::uint64_t pane) {
  if (!node) return nullptr;
  if (node->leaf()) return node->pane == pane ? nullptr : std::move(node);
  node->first = remove_pane_from_tree(std::move(node->first), pane);
  node->second = remove_pane_from_tree(std::move(node->second), pane);
  if (!node->first) return std::move(node->second);
  if (!node->second) return std::move(node->first);
  return node;
}

bool insert_split(SplitNode& node, std::uint64_t pane, SplitDirection direction, std::uint64_t new_pane) {
  if (node.leaf()) {
    if (node.pane != pane) return false;
    node.first = SplitNode::make_leaf(pane);
    node.second = SplitNode::make_leaf(new_pane);
    node.direction = direction;
    node.ratio = 0.5f;
    node.pane = 0;
    return true;
  }
  return insert_split(*node.first, pane, direction, new_pane) || insert_split(*node.second, pane, direction, new_pane);
}

void even_out_splits(SplitNode& node) {
  if (node.leaf()) return;
  const float a = weight(*node.first, node.direction), b = weight(*node.second, node.direction);
  node.ratio = a / (a + b);
  even_out_splits(*node.first);
  even_out_splits(*node.second);
}

std::optional<std::uint64_t> pane_in_direction(const std::vector<SplitLayout::Leaf>& leaves, std::uint64_t pane,
                                               PaneDirection direction) {
  const SplitLayout::Leaf* from = nullptr;
  for (const auto& l : leaves)
    if (l.pane == pane) from = &l;
  if (!from) return std::nullopt;
  const PaneRect p = from->rect;
  std::optional<std::uint64_t> best;
  float best_score = std::numeric_limits<float>::max();
  for (const auto& l : leaves) {
    if (l.pane == pane) continue;
    const PaneRect c = l.rect;
    float gap = 0, shift = 0;
    bool side = false, overlap = false;
    switch (direction) {
      case PaneDirection::left:
        side = c.x1 <= p.x0, gap = p.x0 - c.x1;
        break;
      case PaneDirection::right:
        side = c.x0 >= p.x1, gap = c.x0 - p.x1;
        break;
      case PaneDirection::up:
        side = c.y1 <= p.y0, gap = p.y0 - c.y1;
        break;
      case PaneDirection::down:
        side = c.y0 >= p.y1, gap = c.y0 - p.y1;
        break;
    }
    if (direction == PaneDirection::left || direction == PaneDirection::right) {
      overlap = c.y0 < p.y1 && c.y1 > p.y0;
      shift = std::abs(c.y0 - p.y0);
    } else {
      overlap = c.x0 < p.x1 && c.x1 > p.x0;
      shift = std::abs(c.x0 - p.x0);
    }
    if (!side || !overlap) continue;
    const float score = gap * 100 + shift;
    if (score < best_score) {
      best_score = score;
      best = l.pane;
    }
  }
  return best;
}

SplitNode* split_at(SplitNode& root, const std::vector<std::uint8_t>& path) {
  SplitNode* node = &root;
  for (const auto step : path) {
    if (node->leaf()) return nullptr;
    node = step == 0 ? node->first.get() : node->second.get();
  }
  return node->leaf() ? nullptr : node;
}

}  // namespace quorvel::desktop
