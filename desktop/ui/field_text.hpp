#pragma once
// Every editable text of the window goes through `input_text`, which keeps
// it byte for byte. The toolkit holds a field's characters in 16 bits: one
// beyond U+FFFF, a byte that is no UTF-8 and a NUL would each come back
// from it as U+FFFD or not at all, and it counts the bytes of the text it
// writes back by the text it was given, leaving NULs after a shorter one.
// So the toolkit is given each such piece of the text as a stand-in, a
// code point of the private-use area (U+E000 to U+F8FF) that the field's
// text does not hold, and what it gives back has each stand-in turned into
// the bytes it stands for: untouched bytes stay as they were, and a person's
// edit is exactly what they typed.
//
//   in the toolkit         stands for
//   U+E000 .. U+F8FF       a character beyond U+FFFF (4 bytes), a byte that
//                          is no UTF-8, a NUL, or a private-use character
//                          of the text that is another piece's stand-in
//
// A field keeps its table of stand-ins while it is drawn, so that its undo
// steps and what the person pastes or types (through the toolkit's
// clipboard and the window's text input, both read through the table) mean
// the same bytes throughout. Stand-ins are drawn as the replacement
// character. A text needing more stand-ins than the area has is shown read
// only: `kept` is then false.
//
// A text from the caller that the field does not hold yet starts without
// undo steps: the toolkit's, kept from another text, would change it where
// the person did not. A field of many lines is a person's document: Escape
// leaves its text as it is (the toolkit would put back the text it had when
// it took the keys), and a paste's line ends, CR LF or a CR alone, become
// its own. The clipboard holds a text only up to a NUL: a copy holding one
// goes there with each NUL as U+FFFD, and comes back whole when pasted into
// a field of the window.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/secret_string.hpp"

namespace quorvel::desktop {

struct InputTextLook {
  // Shown greyed while the text is empty (one-line fields only).
  const char* hint = nullptr;
  ImGuiInputTextFlags flags = 0;
  // A field of many lines of that size.
  std::optional<ImVec2> lines;
};

struct InputTextOutcome {
  // What the toolkit's field returned (with EnterReturnsTrue: Enter).
  bool returned = false;
  // The text was changed in this frame.
  bool edited = false;
  // False when the text could not be kept whole; the field is read only.
  bool kept = true;
};

InputTextOutcome input_text(const char* id, std::string& text, const InputTextLook& look = {});
InputTextOutcome input_text(const char* id, SecretString& text, const InputTextLook& look = {});

// Why a field is read only whose text cannot be kept whole.
inline constexpr std::string_view text_not_kept_reason =
    "This text is read only here: it holds more characters beyond U+FFFF, or bytes that are no text, than can be "
    "edited without changing them";

}  // namespace quorvel::desktop
