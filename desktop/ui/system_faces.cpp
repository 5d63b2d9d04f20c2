#include "desktop/ui/system_faces.hpp"

#include <fontconfig/fontconfig.h>

namespace quorvel::desktop {

namespace {

// Every installed face in fontconfig's order of preference for a scalable
// face, sorted once: a code point's sort (its own charset in the pattern)
// puts the faces that hold it first and keeps their order among
// themselves, so the first of these that holds it is the one that sort
// would name. Untrimmed: a trimmed list drops a later face that holds a
// code point once an earlier one does, and the earlier may be a bitmap face.
FcFontSet* sorted_faces() {
  static FcFontSet* const sorted = [] {
    if (FcInit() != FcTrue) return static_cast<FcFontSet*>(nullptr);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return static_cast<FcFontSet*>(nullptr);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    return set;
  }();
  return sorted;
}

}  // namespace

std::optional<SystemFace> system_face_holding(char32_t cp) {
  FcFontSet* sorted = sorted_faces();
  for (int i = 0; sorted && i < sorted->nfont; ++i) {
    FcPattern* font = sorted->fonts[i];
    FcCharSet* held = nullptr;
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse, colour = FcFalse;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &held) != FcResultMatch || !FcCharSetHasChar(held, cp)) continue;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) continue;
    if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    return SystemFace{reinterpret_cast<const char*>(file), index};
  }
  return std::nullopt;
}

}  // namespace quorvel::desktop
