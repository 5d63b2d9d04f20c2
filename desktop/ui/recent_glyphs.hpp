#pragma once
// Glyphs of a kind that output or a long text may bring by the thousand
// (ideographs, pictures, the blocks of other scripts): a font keeps a
// bounded number of them, those shown last, and `dropped` hears of each it
// lets go, to be asked for again when something shows it. Were they all
// kept, every ideograph that a flood of output or a long document showed
// would grow the atlas to 4096 x 16384 pixels, which memory holds twice (as
// coverage and as colours), and each build of the fonts would draw them all.
//
// The bound is the larger of a floor and the room of the screens that show
// them (a terminal's cells): whatever the screens show at once is kept,
// and none of it is drawn as the replacement glyph for want of room. At a
// zoom the glyphs take its square in room, and a screen shows as many times
// fewer cells: the floor is as many times lower. Once full, a glyph asked
// for lets go of those neither asked for nor shown since the last build of
// the fonts, and where those fill the bound still, of those shown longest
// ago.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::desktop {

class RecentGlyphs {
 public:
  RecentGlyphs(std::size_t floor, std::function<void(char32_t)> dropped)
      : most_(floor), floor_(floor), dropped_(std::move(dropped)) {}

  // `cp` asked for: held from the next build of the fonts on.
  void add(char32_t cp) {
    if (seen(cp)) return;
    if (held_.size() >= bound()) make_room(bound() - 1);
    held_.insert(cp);
    shown_[cp] = ++clock_;
  }
  // A glyph shown again; false when it is not held.
  bool seen(char32_t cp) {
    const auto it = shown_.find(cp);
    if (it == shown_.end()) return false;
    it->second = ++clock_;
    return true;
  }
  // How many the screens that show them have room for.
  void room(std::size_t n) { room_ = n; }
  // Before a build of the fonts at `zoom`: those beyond the bound let go.
  void zoomed(float zoom) {
    const float area = std::max(1.0f, zoom * zoom);
    floor_ = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(most_) / area));
    if (held_.size() > bound()) make_room(bound());
  }
  void built() { built_at_ = clock_; }
  const std::set<char32_t>& held() const { return held_; }
  std::size_t bound() const { return std::max(floor_, room_); }

 private:
  void make_room(std::size_t n) {
    std::vector<std::pair<std::uint64_t, char32_t>> recent;
    for (auto it = held_.begin(); it != held_.end();) {
      const std::uint64_t at = shown_[*it];
      if (at > built_at_) {
        recent.emplace_back(at, *it);
        ++it;
        continue;
      }
      drop(*it);
      it = held_.erase(it);
    }
    if (recent.size() <= n) return;
    std::sort(recent.begin(), recent.end());
    for (std::size_t i = 0; i + n < recent.size(); ++i) {
      held_.erase(recent[i].second);
      drop(recent[i].second);
    }
  }
  void drop(char32_t c) {
    shown_.erase(c);
    dropped_(c);
  }

  std::size_t most_, floor_, room_ = 0;
  std::function<void(char32_t)> dropped_;
  std::set<char32_t> held_;
  // When each held glyph was last asked for or shown, on `clock_`.
  std::unordered_map<char32_t, std::uint64_t> shown_;
  std::uint64_t clock_ = 0, built_at_ = 0;
};

}  // namespace quorvel::desktop
