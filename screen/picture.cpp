#include "screen/picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace quorvel::screen {
namespace {

std::uint32_t tiles_across(std::uint32_t width) { return (width + tile_size - 1) / tile_size; }

Result<std::vector<std::uint8_t>> encode_rect(const KeptPicture& kept, const DirtyRect& r, std::uint8_t quality) {
  if (r.width > 0xFFFF || r.height > 0xFFFF) return fail("a part of the picture is too large for JPEG");
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(r.width) * r.height * 4);
  const std::size_t row_bytes = static_cast<std::size_t>(r.width) * 4;
  for (std::uint32_t row = 0; row < r.height; ++row)
    std::memcpy(raw.data() + row * row_bytes,
                kept.pixels.data() + ((static_cast<std::size_t>(r.y) + row) * kept.width + r.x) * 4, row_bytes);
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("the JPEG encoder cannot start");
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  const int rc = tjCompress2(tj, raw.data(), static_cast<int>(r.width), 0, static_cast<int>(r.height), TJPF_BGRX, &out,
                             &out_len, TJSAMP_444, quality, 0);
  if (rc != 0) {
    Error e(std::string("JPEG: ") + tjGetErrorStr2(tj));
    tjFree(out);
    tjDestroy(tj);
    return fail(std::move(e));
  }
  std::vector<std::uint8_t> jpeg(out, out + out_len);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

Result<std::vector<PackedTile>> encode_dirty_tiles(const KeptPicture& kept, const std::vector<DirtyRect>& rects,
                                                   std::atomic<std::size_t>& next, std::uint8_t quality) {
  std::vector<PackedTile> out;
  for (;;) {
    const std::size_t i = next.fetch_add(1);
    if (i >= rects.size()) return out;
    auto jpeg = encode_rect(kept, rects[i], quality);
    if (!jpeg) return fail(std::move(jpeg).error());
    const DirtyRect& r = rects[i];
    out.push_back(PackedTile{r.x, r.y, r.width, r.height, std::move(*jpeg)});
  }
}

}  // namespace

std::vector<DirtyRect> merge_dirty_tiles(std::uint32_t width, std::uint32_t height, const std::vector<bool>& dirty) {
  std::vector<DirtyRect> rects;
  const std::uint32_t across = tiles_across(width);
  const std::uint32_t down = tiles_across(height);
  std::vector<std::size_t> previous;  // rectangles made or grown in the last tile row
  for (std::uint32_t r = 0; r < down; ++r) {
    const std::uint32_t row_y = r * tile_size;
    const std::uint32_t row_h = std::min(height - row_y, tile_size);
    std::vector<std::size_t> current;
    std::uint32_t c = 0;
    while (c < across) {
      if (!dirty[static_cast<std::size_t>(r) * across + c]) {
        ++c;
        continue;
      }
      const std::uint32_t k = c;
      while (c < across && dirty[static_cast<std::size_t>(r) * across + c]) ++c;
      const std::uint32_t x = k * tile_size;
      const std::uint32_t w = std::min(c * tile_size, width) - x;
      std::optional<std::size_t> grown;
      if (r % 4 != 0)
        for (std::size_t p : previous)
          if (rects[p].x == x && rects[p].width == w) grown = p;
      if (grown) {
        rects[*grown].height += row_h;
        current.push_back(*grown);
      } else {
        rects.push_back(DirtyRect{x, row_y, w, row_h});
        current.push_back(rects.size() - 1);
      }
    }
    previous = std::move(current);
  }
  return rects;
}

std::vector<DirtyRect> diff_screen_tiles(KeptPicture& kept, const Picture& picture, std::uint8_t quality) {
  const std::uint32_t across = tiles_across(picture.width);
  const std::size_t tiles = static_cast<std::size_t>(across) * tiles_across(picture.height);
  std::vector<bool> dirty(tiles, false);
  if (picture.width != kept.width || picture.height != kept.height || kept.pixels.size() != picture.pixels.size()) {
    kept.pixels = picture.pixels;
    kept.width = picture.width;
    kept.height = picture.height;
    kept.tile_quality.assign(tiles, quality);
    dirty.assign(tiles, true);
    return merge_dirty_tiles(picture.width, picture.height, dirty);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 4;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* now = picture.pixels.data() + y * row_bytes;
    std::uint8_t* had = kept.pixels.data() + y * row_bytes;
    if (std::memcmp(now, had, row_bytes) == 0) continue;
    for (std::size_t at = 0, chunk = 0; at < row_bytes; at += tile_size * 4, ++chunk) {
      const std::size_t n = std::min<std::size_t>(tile_size * 4, row_bytes - at);
      if (std::memcmp(now + at, had + at, n) == 0) continue;
      std::memcpy(had + at, now + at, n);
      dirty[(y / tile_size) * across + chunk] = true;
    }
  }
  for (std::size_t i = 0; i < tiles; ++i)
    if (dirty[i]) kept.tile_quality[i] = quality;
  return merge_dirty_tiles(picture.width, picture.height, dirty);
}

std::vector<DirtyRect> pick_refine_tiles(KeptPicture& kept, std::size_t budget) {
  std::vector<bool> dirty(kept.tile_quality.size(), false);
  for (std::size_t i = 0; i < kept.tile_quality.size() && budget > 0; ++i) {
    if (kept.tile_quality[i] >= sharp_quality) continue;
    kept.tile_quality[i] = sharp_quality;
    dirty[i] = true;
    --budget;
  }
  return merge_dirty_tiles(kept.width, kept.height, dirty);
}

Result<std::vector<PackedTile>> pack_picture(const KeptPicture& kept, const std::vector<DirtyRect>& rects,
                                             std::uint8_t quality) {
  std::atomic<std::size_t> next{0};
  if (rects.size() < 2) return encode_dirty_tiles(kept, rects, next, quality);
  const std::size_t n = std::min<std::size_t>(rects.size(), 4);
  std::vector<std::optional<Result<std::vector<PackedTile>>>> results(n);
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([&, i] {
        try {
          results[i].emplace(encode_dirty_tiles(kept, rects, next, quality));
        } catch (...) {
        }
      });
    } catch (const std::exception&) {
      // Fewer workers: the ones running take the rest.
      results.resize(workers.size());
      break;
    }
  }
  for (auto& w : workers) w.join();
  if (workers.empty()) return fail("packing the picture failed");
  std::vector<PackedTile> out;
  out.reserve(rects.size());
  for (auto& r : results) {
    if (!r) return fail("packing the picture failed");
    if (!*r) return fail(std::move(*r).error());
    for (auto& t : **r) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quorvel::screen
