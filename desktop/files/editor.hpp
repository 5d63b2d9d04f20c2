#pragma once
// A machine's text file open on the Files page: loaded whole (up to 1 MiB,
// text only), edited in memory and saved back through one change request
// that the machine refuses when the file changed since it was read, so a
// save never leaves a partial file and never overwrites unseen changes.

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "desktop/files/folder_pane.hpp"
#include "desktop/files/line_ends.hpp"
#include "desktop/files/markdown_preview.hpp"

namespace quorvel::desktop::files {

inline constexpr std::uint64_t editor_limit_bytes = 1'048'576;

// Names the editor opens directly: no extension, or a text one.
bool is_text_name(std::string_view name);

struct LoadedText {
  std::string text;
  // `crlf`: every line end is CR LF, so that new lines get one too.
  bool bom = false, crlf = false;
  LineEnds line_ends;
  std::array<std::uint8_t, 32> hash{};
};
// The text of a file's bytes: UTF-8 without NUL; the byte-order mark and
// the CRs of CR LF line ends taken off and remembered. None for other bytes.
std::optional<LoadedText> decode_text(std::string_view bytes);
std::string encode_text(std::string_view text, const LineEnds& line_ends, bool bom);

struct OpenFailure {
  AgentErrorText text;
  bool offers_download = false;
};
using OpenOutcome = std::variant<LoadedText, OpenFailure>;

struct Saved {
  std::array<std::uint8_t, 32> hash{};
};
struct ChangedMeanwhile {};
using SaveOutcome = std::variant<Saved, ChangedMeanwhile, AgentErrorText>;

enum class EditorQuestion : std::uint8_t { none, save_changes, changed_meanwhile };

struct EditorPane {
  MachineTarget target;
  std::string path, name;
  std::string buffer;
  bool bom = false, crlf = false;
  LineEnds line_ends;
  // The buffer as `line_ends` last followed it, one frame's edit behind.
  std::string line_ends_text;
  std::string saved_text;
  bool saved_bom = false;
  LineEnds saved_line_ends;
  std::array<std::uint8_t, 32> hash{};
  std::optional<UiJob<OpenOutcome>> open_job;
  std::optional<OpenFailure> failed;
  bool loaded = false;
  struct SaveJob {
    std::string text;
    bool bom = false;
    LineEnds line_ends;
    UiJob<SaveOutcome> job;
  };
  std::optional<SaveJob> save_job;
  std::optional<AgentErrorText> save_problem;
  bool writable = false;
  // False while the editor's field cannot hold the text whole, which it
  // then shows read only (field_text.hpp).
  bool kept = true;
  bool close_after_save = false;
  bool focus_request = true;
  EditorQuestion question = EditorQuestion::none;
  // Present while the rendered view is shown.
  std::optional<std::vector<MarkdownBlock>> preview;

  bool changed() const {
    return loaded && (buffer != saved_text || line_ends != saved_line_ends || bom != saved_bom);
  }
};

// `as_text`: a Markdown file shows its text rather than its preview.
EditorPane open_editor(const JobContext& ctx, MachineTarget target, std::string path, bool writable, bool as_text);
void start_loading(EditorPane& pane, const JobContext& ctx);
void start_save(EditorPane& pane, const JobContext& ctx, bool overwrite);
// Takes what the jobs finished: true when a save finished that was to close.
bool take_editor_results(EditorPane& pane);
// After the person edited the buffer: its line ends follow the edit.
void follow_buffer_edit(EditorPane& pane);

}  // namespace quorvel::desktop::files
