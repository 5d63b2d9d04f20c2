/*
 * Loads a machine's text file into an EditorPane, keeps its line ends in step with edits, and
 * saves it back guarded by a hash of the version last read. open_file and save_file run as
 * background jobs on their own copies and report failures as outcome values; they never touch the
 * pane. take_editor_results brings finished outcomes into the pane, so it has to be called
 * repeatedly while a job runs. follow_buffer_edit must run after a buffer edit and before
 * start_save, or the line ends joined to the text belong to the older buffer.
 */
#include "desktop/files/editor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "desktop/files/remote_path.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop::files {

namespace {

namespace fs = std::filesystem;

// is_text_name searches this with binary_search, so entries must stay in ascending byte order, in
// lower case and without a dot. The array's size has to equal the number of entries: a larger one
// would add empty strings at the end and break the order.
constexpr std::array<std::string_view, 111> text_extensions{
    "adoc",  "asm",    "bash",  "bat",        "bib",   "c",      "cc",     "cfg",     "cjs",      "clj",  "cmake",
    "cmd",   "cnf",    "conf",  "config",     "cpp",   "cs",     "css",    "csv",     "cxx",      "dart", "desktop",
    "diff",  "el",     "env",   "erl",        "ex",    "exs",    "fish",   "fs",      "go",       "gradle", "graphql",
    "groovy", "h",     "hcl",   "hpp",        "hs",    "htm",    "html",   "ini",     "ipynb",    "java", "jl",
    "js",    "json",   "json5", "jsonc",      "jsonl", "jsx",    "kt",     "kts",     "less",     "lock", "log",
    "lua",   "m",      "markdown", "md",      "mdx",   "mjs",    "mk",     "ml",      "nfo",      "nix",  "org",
    "patch", "php",    "pl",    "plist",      "pm",    "properties", "proto", "ps1",  "psm1",     "py",   "r",
    "rb",    "reg",    "repo",  "rs",         "rst",   "sass",   "scala",  "scss",    "service",  "sh",   "sln",
    "socket", "sql",   "srt",   "svelte",     "swift", "tex",    "text",   "tf",      "timer",    "toml", "ts",
    "tsv",   "tsx",    "txt",   "vb",         "vim",   "vue",    "xml",    "xsd",     "yaml",     "yml",  "zig",
    "zsh"};

// 1,048,576 bytes come out as "1.0 MB".
std::string limit_text() { return fmt::format("{:.1f} MB", static_cast<double>(editor_limit_bytes) / 1e6); }


// The whole file, through a private temporary file: none when it is over
// the limit.
Task<Result<std::optional<std::string>>> read_remote_file(std::shared_ptr<p2p::Endpoint> endpoint,
                                                           const MachineTarget& target, std::string path,
                                                           std::uint64_t limit) {
  auto conn = co_await reach_machine(endpoint, target.id);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const mesh::FileRequestOptions options{target.admin_password};
  // Asking for the size first spares the download of a file that is over the limit anyway.
  auto stat = co_await mesh::stat_remote_path(**conn, path, options);
  if (!stat) {
    (*conn)->close(0, "done");
    co_return std::unexpected(std::move(stat.error()));
  }
  if (stat->size > limit) {
    (*conn)->close(0, "done");
    // Three results are kept apart: an error, an empty optional for a file over the limit, and the
    // bytes, which may be an empty string for an empty file.
    co_return std::optional<std::string>{};
  }
  // The process ID separates running programs and the counter separates reads within this one, so
  // two files loading at once do not share a directory.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvel-edit-{}-{}", ::getpid(), ++counter);
  if (auto made = make_private_dir(dir); !made) co_return std::unexpected(std::move(made.error()));
  auto got = co_await mesh::download_file(**conn, path, dir / "file", options);
  (*conn)->close(0, "done");
  std::optional<std::string> bytes;
  if (got) {
    std::ifstream in(dir / "file", std::ios::binary);
    bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Cleanup comes after the bytes are in memory and before the download's error is returned, so
  // both ways remove the directory. With `ec` a failed removal is ignored and does not replace the
  // result.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The file may have grown between the size request and the download, so the limit is checked on
  // what arrived.
  if (bytes->size() > limit) co_return std::optional<std::string>{};
  co_return bytes;
}

// Hashes raw file bytes, with byte-order mark and CRs. A hash of the editor's stripped text would
// not match the file on the machine.
std::array<std::uint8_t, 32> hash_of(std::string_view bytes) {
  return crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Task<Result<OpenOutcome>> open_file(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target, std::string path) {
  auto read = co_await read_remote_file(endpoint, target, path, editor_limit_bytes);
  // Failures become an OpenFailure value, so the pane can show a title and remedy. A download is
  // not offered here, since reading itself failed; the two refusals below do offer it.
  if (!read) co_return OpenOutcome{OpenFailure{describe_agent_error(read.error(), FileOp::read, target.name, path), false}};
  if (!*read)
    co_return OpenOutcome{OpenFailure{{"This file is too large to open here",
                                       fmt::format("Quorvel opens files of up to {}. Download it to open it elsewhere.",
                                                   limit_text()),
                                       Remedy::plain},
                                      true}};
  auto text = decode_text(**read);
  if (!text)
    co_return OpenOutcome{
        OpenFailure{{"This file does not hold text", "Download it to open it with another program.", Remedy::plain}, true}};
  co_return OpenOutcome{std::move(*text)};
}

// `expected` is the hash the machine's file must still have. The change request carries it along
// with the new bytes, and a Changed answer becomes ChangedMeanwhile, which leads to a question and
// not to an error text.
Task<Result<SaveOutcome>> save_file(std::shared_ptr<p2p::Endpoint> endpoint, MachineTarget target, std::string path,
                                    std::string bytes, std::array<std::uint8_t, 32> expected, bool overwrite) {
  const auto new_hash = hash_of(bytes);
  // Overwriting still sends a hash, that of the version read just now. A change that slips in
  // between this read and the save is therefore reported again and not lost.
  if (overwrite) {
    auto current = co_await read_remote_file(endpoint, target, path, editor_limit_bytes);
    if (!current) co_return SaveOutcome{describe_agent_error(current.error(), FileOp::change, target.name, path)};
    if (!*current)
      co_return SaveOutcome{AgentErrorText{"The file has become too large to be replaced here", "", Remedy::plain}};
    expected = hash_of(**current);
  }
  auto conn = co_await reach_machine(endpoint, target.id);
  if (!conn) co_return SaveOutcome{describe_agent_error(conn.error(), FileOp::change, target.name, path)};
  proto::file_change::Save save{path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected};
  auto done = co_await mesh::change_remote_file(**conn, std::move(save), mesh::FileRequestOptions{target.admin_password});
  (*conn)->close(0, "done");
  // The hash of the bytes just sent becomes the pane's hash, so the next save expects this version
  // without reading the file again.
  if (done) co_return SaveOutcome{Saved{new_hash}};
  if (const auto* body = mesh::agent_error_body(done.error()); body && body->code == proto::ErrorCode::Changed)
    co_return SaveOutcome{ChangedMeanwhile{}};
  co_return SaveOutcome{describe_agent_error(done.error(), FileOp::change, target.name, path)};
}

}  // namespace

// Leading dots do not count as an extension: ".gitignore" becomes "gitignore", has no dot left and
// is accepted. "README.MD" is looked up as "md"; "notes." has an empty extension and is refused.
bool is_text_name(std::string_view name) {
  while (name.starts_with('.')) name.remove_prefix(1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string ext(name.substr(dot + 1));
  if (ext.empty()) return false;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return std::binary_search(text_extensions.begin(), text_extensions.end(), std::string_view(ext));
}

std::optional<LoadedText> decode_text(std::string_view bytes) {
  if (!is_utf8(bytes) || bytes.find('\0') != std::string_view::npos) return std::nullopt;
  LoadedText out;
  // Taken before the mark and the CRs are removed, because saving compares against the file's
  // bytes as they are on the machine.
  out.hash = hash_of(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    out.bom = true;
    bytes.remove_prefix(3);
  }
  auto split = split_line_ends(bytes);
  out.text = std::move(split.text);
  out.line_ends = std::move(split.ends);
  // True only with at least one line end and no bare LF among them. One LF among a hundred CR LF
  // makes it false, as does a text of a single line without an end.
  out.crlf = !out.line_ends.empty() && std::ranges::find(out.line_ends, false) == out.line_ends.end();
  return out;
}

// The reverse of decode_text: CRs go back in first, then the mark goes in front.
std::string encode_text(std::string_view text, const LineEnds& line_ends, bool bom) {
  return (bom ? "\xEF\xBB\xBF" : "") + join_line_ends(text, line_ends);
}

EditorPane open_editor(const JobContext& ctx, MachineTarget target, std::string path, bool writable, bool as_text) {
  EditorPane pane;
  pane.target = std::move(target);
  // The name has to be taken before the next statement moves `path` away.
  pane.name = last_path_part(path).value_or("");
  pane.path = std::move(path);
  pane.writable = writable;
  // Rendered once the text is there.
  if (!as_text && is_markdown_name(pane.name)) pane.preview.emplace();
  start_loading(pane, ctx);
  return pane;
}

// Also serves to load again: the old text stays in the buffer, but with `loaded` false changed()
// reports nothing until the new text arrives. The job gets copies of target and path, so the pane
// may be moved meanwhile.
void start_loading(EditorPane& pane, const JobContext& ctx) {
  pane.failed.reset();
  pane.loaded = false;
  pane.open_job = spawn_ui_job<OpenOutcome>(ctx.executor, ctx.repaint, open_file(ctx.endpoint, pane.target, pane.path));
}

void start_save(EditorPane& pane, const JobContext& ctx, bool overwrite) {
  // One save at a time: a second one would still carry the hash from before the first and be
  // refused as changed.
  if (pane.save_job || !pane.writable) return;
  std::string bytes = encode_text(pane.buffer, pane.line_ends, pane.bom);
  pane.save_problem.reset();
  // The limit applies to the encoded bytes. A buffer of 1,048,570 bytes with ten CR LF ends gives
  // 1,048,580 and is refused, though the buffer alone would fit.
  if (bytes.size() > editor_limit_bytes) {
    pane.save_problem = AgentErrorText{
        "This is too much text to save here",
        fmt::format("Quorvel edits files of up to {}. Copy a part of it into another file.", limit_text()), Remedy::plain};
    pane.close_after_save = false;
    return;
  }
  // The job keeps the text, mark and line ends as they were sent, because the person can go on
  // typing while the save runs.
  pane.save_job.emplace(EditorPane::SaveJob{
      pane.buffer, pane.bom, pane.line_ends,
      spawn_ui_job<SaveOutcome>(
          ctx.executor, ctx.repaint,
          save_file(ctx.endpoint, pane.target, pane.path, std::move(bytes), pane.hash, overwrite))});
}

bool take_editor_results(EditorPane& pane) {
  if (auto outcome = take_job_result(pane.open_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome)) {
      pane.failed = OpenFailure{{failed->text, "", Remedy::plain}, false};
    } else {
      auto& result = std::get<Done<OpenOutcome>>(*outcome).value;
      if (auto* text = std::get_if<LoadedText>(&result)) {
        // All three start equal, so changed() is false and follow_buffer_edit finds no edit to
        // follow.
        pane.buffer = pane.saved_text = pane.line_ends_text = text->text;
        pane.bom = pane.saved_bom = text->bom;
        pane.crlf = text->crlf;
        pane.line_ends = pane.saved_line_ends = text->line_ends;
        pane.hash = text->hash;
        pane.loaded = true;
        if (pane.preview) pane.preview = render_markdown_preview(pane.buffer);
      } else {
        pane.failed = std::get<OpenFailure>(result);
      }
    }
  }
  if (!pane.save_job) return false;
  auto outcome = pane.save_job->job.slot().take();
  if (!outcome) return false;
  // Moved out first, since the snapshot is still needed below; clearing save_job lets the next
  // save start whatever the outcome.
  auto job = std::move(*pane.save_job);
  pane.save_job.reset();
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    pane.save_problem = AgentErrorText{failed->text, "", Remedy::plain};
    pane.close_after_save = false;
    return false;
  }
  auto& result = std::get<Done<SaveOutcome>>(*outcome).value;
  if (auto* problem = std::get_if<AgentErrorText>(&result)) {
    pane.save_problem = *problem;
    pane.close_after_save = false;
    return false;
  }
  if (std::holds_alternative<ChangedMeanwhile>(result)) {
    // pane.hash stays as it was, so a save without `overwrite` would be refused again.
    pane.question = EditorQuestion::changed_meanwhile;
    pane.close_after_save = false;
    return false;
  }
  // The saved state is what was sent, not the present buffer: text typed during the save still
  // counts as changed.
  pane.saved_text = job.text;
  pane.saved_bom = job.bom;
  pane.saved_line_ends = job.line_ends;
  pane.hash = std::get<Saved>(result).hash;
  // Closing waits for the person if the buffer or its line ends moved on during the save, so those
  // edits are not dropped.
  return pane.close_after_save && pane.loaded && pane.buffer == job.text && pane.line_ends == job.line_ends;
}

void follow_buffer_edit(EditorPane& pane) {
  if (pane.buffer == pane.line_ends_text) return;
  // Compares the text before and after the edit to move the line ends along; pane.crlf decides
  // what new lines get. The old text is replaced only afterwards, as it is needed for the
  // comparison.
  follow_edit(pane.line_ends, pane.line_ends_text, pane.buffer, pane.crlf);
  pane.line_ends_text = pane.buffer;
}

}  // namespace quorvel::desktop::files
