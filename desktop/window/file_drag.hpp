#pragma once
// Files that another program drags over the window. SDL hands on only the
// drop itself; on X11 the drag's own messages to the window tell when a
// drag enters and leaves, and the list it carries is asked for while it
// hovers. Window thread only.

#include <cstddef>
#include <memory>

union SDL_Event;
struct SDL_Window;

namespace quorvel::desktop {

class FileDragWatch {
 public:
  // Watches the window's drags when it is an X11 window; otherwise the
  // count stays 0.
  explicit FileDragWatch(SDL_Window* window);
  ~FileDragWatch();
  FileDragWatch(const FileDragWatch&) = delete;
  FileDragWatch& operator=(const FileDragWatch&) = delete;

  // Reads one event of the window's queue; true when the count changed.
  bool note(const SDL_Event& e);
  // The files of the drag over the window; 0 while none is, or while what
  // is dragged is not files.
  std::size_t count() const { return count_; }

 private:
  struct X11;
  std::unique_ptr<X11> x11_;
  std::size_t count_ = 0;
};

// The files dragged over the window in this frame, as the pages read it:
// the window's loop sets it from its watch, a test that draws frames of
// its own sets it itself. Window thread only.
std::size_t files_dragged_over();
void set_files_dragged_over(std::size_t count);

}  // namespace quorvel::desktop
