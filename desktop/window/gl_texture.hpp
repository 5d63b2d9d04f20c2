#pragma once
// The window's textures: OpenGL textures, which both renderers draw from
// an ImGui image whose id is the texture's name.

#include <cstdint>
#include <memory>

#include "desktop/ui_context.hpp"

namespace quorvel::desktop {

// Needs the window's context current; none when the graphics refuse. A
// screen texture samples the nearest texel and its writes are not counted.
std::unique_ptr<Texture> make_gl_texture(std::uint32_t width, std::uint32_t height, bool screen = false);
std::uint32_t gl_max_texture_side();
// Counts the writes into the window's textures but screen textures, so
// that a frame whose drawing is unchanged is still drawn when a picture it
// shows was.
std::uint64_t gl_texture_writes();

}  // namespace quorvel::desktop
