/*
 * Makes the OpenGL textures that pictures are written into, and answers two questions about them:
 * how many writes the counted ones have had, and where a screen texture's writer keeps its own
 * copy of the pixels. A texture is one kind or the other from its making on. Only a screen texture
 * can enter the map `keeping`, which is looked up by the id it gives as its ImGui image. Counter
 * and map are shared without a lock, so calls must stay on the thread that has the context
 * current.
 */
#include "desktop/window/gl_texture.hpp"

#include <SDL_opengl.h>

#include <unordered_map>
#include <vector>

namespace quorvel::desktop {
namespace {

std::uint64_t texture_writes = 0;

class GlTexture;
// The screen textures whose writers keep their pictures, by name.
std::unordered_map<GLuint, const GlTexture*> keeping;

class GlTexture final : public Texture {
 public:
  GlTexture(GLuint name, bool counted) : name_(name), counted_(counted) {}
  ~GlTexture() override {
    // The name leaves the map first: OpenGL may give it to a later texture, and a lookup would
    // then reach this dead object.
    keeping.erase(name_);
    glDeleteTextures(1, &name_);
  }
  void keep_pixels(const std::uint8_t* rgba, std::size_t stride) override {
    if (counted_) return;
    // Only the pointer is held, so the writer's buffer must live until null is passed here or the
    // texture goes.
    kept_ = rgba;
    stride_ = stride;
    if (rgba)
      keeping[name_] = this;
    else
      keeping.erase(name_);
  }
  KeptPixels kept() const { return {kept_, stride_, width, height}; }

  void write(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
             std::size_t stride) override {
    if (w == 0 || h == 0) return;
    if (counted_) ++texture_writes;
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Counted in pixels, not bytes, and put back to 0 below because other uploads share this
    // setting.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride));
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(w),
                    static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }
  void* id() const override { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name_)); }

 private:
  GLuint name_;
  bool counted_;
  const std::uint8_t* kept_ = nullptr;
  std::size_t stride_ = 0;
};

}  // namespace

std::uint64_t gl_texture_writes() { return texture_writes; }

std::optional<KeptPixels> kept_pixels(const void* id) {
  const auto it = keeping.find(static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
  if (it == keeping.end()) return std::nullopt;
  return it->second->kept();
}

std::uint32_t gl_max_texture_side() {
  GLint side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
  return side > 0 ? static_cast<std::uint32_t>(side) : 0;
}

std::unique_ptr<Texture> make_gl_texture(std::uint32_t width, std::uint32_t height, bool screen) {
  if (width == 0 || height == 0 || width > gl_max_texture_side() || height > gl_max_texture_side()) return nullptr;
  // Clears errors left by earlier calls, so that the check after the upload speaks of this texture
  // alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, name);
  const GLint filter = screen ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // Opaque black to start with, so that parts not yet sent show as black.
  std::vector<std::uint8_t> black(std::size_t{width} * height * 4, 0);
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, black.data());
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return nullptr;
  }
  auto texture = std::make_unique<GlTexture>(name, !screen);
  texture->width = width;
  texture->height = height;
  return texture;
}

}  // namespace quorvel::desktop
