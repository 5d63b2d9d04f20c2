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

// What the update service's last answer brought besides the release: the
// notes of the newer build, for the What's new window.
struct UpdateNotes {
  bool newer_offered = false;       // a newer build than this one is offered and kept
  std::uint64_t offered_build = 0;  // the build of the release in the answer
  std::uint64_t notes_up_to = 0;    // the newest build the fetched notes describe
  std::optional<std::string> notes_text;
  bool operator==(const UpdateNotes&) const = default;
};

// The build whose notes are not published yet, when the notes of a newer
// build offered stop before it.
std::optional<std::uint64_t> unpublished_notes_build(const std::optional<UpdateNotes>& notes);

// The window lives in the window's memory: "whats-new" holds the section
// it shows while it is open, "whats-new-update-notes" the notes of the
// update service's last answer. Neither outlives the window.
std::optional<std::size_t> whats_new_section();
void show_whats_new_section(std::size_t index);
// What each "What's new" button does: the window on its first section.
void open_whats_new();
void close_whats_new();
std::optional<UpdateNotes> update_notes();
void keep_update_notes(UpdateNotes notes);

// The window, while it is open: the section chosen, of the notes of the
// last answer of the update service, else of the ones built in.
void whats_new_window();

}  // namespace quorvel::desktop
