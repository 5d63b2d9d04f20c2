#pragma once
// The window's textures: OpenGL textures, which both renderers draw from
// an ImGui image whose id is the texture's name.

#include <cstdint>
#include <memory>

#include "desktop/ui_context.hpp"

namespace quorvel::desktop {

// Needs the window's context current; none when the graphics refuse.
std::unique_ptr<Texture> make_gl_texture(std::uint32_t width, std::uint32_t height);
std::uint32_t gl_max_texture_side();

}  // namespace quorvel::desktop
