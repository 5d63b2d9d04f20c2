#pragma once
// The installed faces beyond the window's own: for a code point that none
// of the faces the fonts load holds, fontconfig names one of the system's
// that does (DejaVu Serif's bold mathematical letters, a rare script's
// face, the colour emoji face), and the fonts take it in after their own.

#include <filesystem>
#include <optional>

namespace quorvel::desktop {

struct SystemFace {
  std::filesystem::path path;
  int index = 0;  // within a collection
  bool operator==(const SystemFace&) const = default;
};

// The first scalable face in fontconfig's order of preference that holds
// `cp`: one of outlines, or an emoji face of colour pictures, which the
// terminal's fonts draw scaled to their size; none when no installed face
// does. The installed faces are read and sorted at the first call, which
// the later ones go through; callers ask once per code point, from one
// thread (the face reader's).
std::optional<SystemFace> system_face_holding(char32_t cp);
// Gives fontconfig's lists back, once no thread asks any more.
void release_system_faces();

}  // namespace quorvel::desktop
