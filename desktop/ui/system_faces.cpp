#include "desktop/ui/system_faces.hpp"

#include <fontconfig/fontconfig.h>

#include <utility>

namespace quorvel::desktop {

namespace {

FcFontSet* sorted = nullptr;
bool initialised = false;

// Every installed face in fontconfig's order of preference for a scalable
// face, sorted once: a code point's sort (its own charset in the pattern)
// puts the faces that hold it first and keeps their order among
// themselves, so the first of these that holds it is the one that sort
// would name. Untrimmed: a trimmed list drops a later face that holds a
// code point once an earlier one does, and the earlier may be a bitmap face.
//
// The configuration, the cache of the installed faces and the sorted list
// are given back at exit (release_system_faces): fontconfig links its
// patterns by offsets, which a leak check cannot follow, so what it still
// holds then looks lost, and it lets its cache go only once no list holds
// its faces.
FcFontSet* sorted_faces() {
  static const bool ready = [] {
    if (FcInit() != FcTrue) return false;
    initialised = true;
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return true;
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    return true;
  }();
  return ready ? sorted : nullptr;
}

}  // namespace

std::optional<SystemFace> system_face_holding(char32_t cp) {
  FcFontSet* faces = sorted_faces();
  for (int i = 0; faces && i < faces->nfont; ++i) {
    FcPattern* font = faces->fonts[i];
    FcCharSet* held = nullptr;
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &held) != FcResultMatch || !FcCharSetHasChar(held, cp)) continue;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) continue;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    return SystemFace{reinterpret_cast<const char*>(file), index};
  }
  return std::nullopt;
}

void release_system_faces() {
  if (sorted) FcFontSetDestroy(std::exchange(sorted, nullptr));
  if (std::exchange(initialised, false)) FcFini();
}

}  // namespace quorvel::desktop
