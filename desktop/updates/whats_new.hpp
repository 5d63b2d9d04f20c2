#pragma once
// What's new: the notes of this program's builds (built in), or once a newer
// build is offered its signed release notes, cut into one section per
// release and shown a section at a time.
//
//   # title            skipped, as is everything before the first section
//   ## release · build  a section
//   ### New|Improved|Fixed
//   - item             `marks` and **marks** dropped
//     continued        appended to the item above
//   # another title    ends the sections

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct NotesPart {
  std::string title;
  std::vector<std::string> items;
};
struct NotesSection {
  std::string title;
  std::vector<NotesPart> parts;
};

extern const std::string_view built_in_notes;

std::string clean_note_text(std::string_view text);
std::vector<NotesSection> notes_sections(std::string_view notes);

struct UpdateNotes;

// The build whose notes are not published yet, when the notes of a newer
// build offered stop before it.
std::optional<std::uint64_t> unpublished_notes_build(const std::optional<UpdateNotes>& notes);

// The window, while `open` holds the section shown; it closes by clearing
// it. The notes of the last answer of the update service, else the ones
// built in.
void whats_new_window(std::optional<std::size_t>& open, const std::optional<UpdateNotes>& notes);

}  // namespace quorvel::desktop
