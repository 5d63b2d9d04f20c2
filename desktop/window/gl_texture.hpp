#pragma once
// The window's textures: OpenGL textures, which both renderers draw from
// an ImGui image whose id is the texture's name.

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

// Needs the window's context current; none when the graphics refuse. A
// screen texture samples the nearest texel and its writes are not counted.
std::unique_ptr<Texture> make_gl_texture(std::uint32_t width, std::uint32_t height, bool screen = false);
std::uint32_t gl_max_texture_side();
// Counts the writes into the window's textures but screen textures, so
// that a frame whose drawing is unchanged is still drawn when a picture it
// shows was.
std::uint64_t gl_texture_writes();

// The picture a screen texture's writer keeps (Texture::keep_pixels), by
// the texture's id; none for another texture or one whose writer keeps none.
struct KeptPixels {
  const std::uint8_t* rgba = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0, height = 0;
};
std::optional<KeptPixels> kept_pixels(const void* id);

}  // namespace quorvel::desktop
