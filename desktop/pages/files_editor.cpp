// A machine's text file open on the Files page: the header with Save and
// the way back, the text (read only where the person may not write), and
// the questions when changes would be lost or the file changed meanwhile.

#include <imgui.h>
#include <imgui_internal.h>

#include <SDL_keycode.h>
#include <fmt/format.h>

#include "base/code_points.hpp"
#include "base/overload.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/action_row.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop::files {

namespace {

// The glyphs of the text that the field `id` (just drawn, in the current
// font) shows, into the monospace fonts it is drawn in, as a terminal asks
// for those of its cells: a file of thousands of ideographs asks for a
// screenful, not for all of them in every font at once.
void want_glyphs_on_screen(std::string_view text, ImGuiID id) {
  const ImGuiWindow* shown = nullptr;
  for (const ImGuiWindow* child : ImGui::GetCurrentWindow()->DC.ChildWindows)
    if (child->ChildId == id) shown = child;
  const ImFont* font = ImGui::GetFont();
  const float line = ImGui::GetFontSize();
  if (!shown || !font || line <= 0) return;
  const ImGuiInputTextState* state = ImGui::GetActiveID() == id ? ImGui::GetInputTextState(id) : nullptr;
  const float left = state ? state->ScrollX : 0.f, right = left + shown->Size.x;
  // A line more on either side: the frame's padding moves the text down.
  std::size_t skip = static_cast<std::size_t>(std::max(0.f, shown->Scroll.y / line - 1));
  std::size_t lines = static_cast<std::size_t>(shown->Size.y / line) + 3;
  std::size_t at = 0;
  for (; skip > 0 && at < text.size(); --skip) {
    const auto end = text.find('\n', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  for (; lines > 0 && at < text.size(); --lines) {
    // Each character as far as the field's right edge, placed by the
    // advances the field draws it with.
    float x = 0;
    std::size_t n = 0;
    for (; at < text.size() && text[at] != '\n'; at += n) {
      if (x > right) {
        at = std::min(text.find('\n', at), text.size());
        break;
      }
      const char32_t cp = next_code_point(text, at, n);
      // The field shows a byte that is no UTF-8 and a character beyond
      // U+FFFF as the replacement character; ASCII is always built.
      const bool ascii = n == 1 && cp < 0x80, held = ascii || (n > 1 && cp <= 0xFFFF);
      x += font->GetCharAdvance(static_cast<ImWchar>(held ? cp : 0xFFFD));
      if (!ascii && held && x >= left) want_terminal_glyph(cp);
    }
    ++at;
  }
}

}  // namespace

EditorResult show_editor(EditorPane& editor, DesktopApp& app, UiContext& ui) {
  const JobContext ctx = job_context(app, ui);
  if (take_editor_results(editor)) return EditorResult::close;
  const bool changed = editor.changed();
  std::string status;
  if (editor.save_job) status = " \u00b7 Saving\u2026";
  else if (changed) status = " \u00b7 Not saved yet";
  else if (editor.loaded && (!editor.writable || !editor.kept)) status = " \u00b7 Read only";
  bool save = false, close = false;
  page_header(editor.name, fmt::format("{} on {}{}", editor.path, editor.target.name, status), [&] {
    const auto save_button = [&] {
      const bool can = changed && !editor.save_job;
      ImGui::BeginDisabled(!can);
      if (can ? accent_button(Icon::check, "Save") : plain_button(Icon::check, "Save")) save = true;
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Ctrl+S");
    };
    const auto preview_button = [&] {
      const char* label = !editor.preview ? "Preview" : editor.writable ? "Edit" : "Show text";
      if (plain_button(!editor.preview ? Icon::eye : editor.writable ? Icon::edit : Icon::page, label)) {
        if (editor.preview) editor.preview.reset();
        else editor.preview = render_markdown_preview(editor.buffer);
        editor.focus_request = true;
      }
    };
    const std::function<void()> actions[] = {
        editor.writable && editor.loaded ? std::function<void()>(save_button) : std::function<void()>{},
        editor.loaded && is_markdown_name(editor.name) ? std::function<void()>(preview_button)
                                                        : std::function<void()>{},
        [&] {
          if (plain_button(Icon::back, "Back to files")) close = true;
        }};
    right_to_left(actions);
  });
  for (const auto& e : ui.frame_events())
    if (e.kind == InputEvent::Kind::key && e.pressed && e.ctrl && e.key == SDLK_s && changed) save = true;
  if (editor.save_problem) {
    notice_box(colour::error, agent_error_line(*editor.save_problem));
    vspace(4);
  }
  if (editor.failed) {
    EditorResult result = EditorResult::stay;
    empty_state(Icon::page, editor.failed->text.title, editor.failed->text.hint, [&] {
      if (editor.failed->offers_download) {
        if (accent_button(Icon::download, "Download\u2026")) result = EditorResult::download;
      } else if (plain_button(std::nullopt, "Try again")) {
        start_loading(editor, ctx);
      }
    });
    if (close) return EditorResult::close;
    if (result != EditorResult::stay) return result;
  } else if (!editor.loaded) {
    const ImVec2 at = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
    ImGui::SetCursorScreenPos({at.x + avail.x / 2 - 14, at.y + avail.y / 2 - 14});
    spinner(28);
    repaint_after(std::chrono::milliseconds(50));
  } else if (editor.preview) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {18, 12});
    ImGui::BeginChild("##preview", {0, 0}, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    show_markdown_blocks(*editor.preview);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  } else {
    if (!editor.kept) {
      notice_box(colour::warning, text_not_kept_reason);
      vspace(4);
    }
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::PushStyleColor(ImGuiCol_FrameBg, vec4(colour::card));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {12, 10});
    ImGui::PushFont(ui_fonts().mono);
    if (std::exchange(editor.focus_request, false)) ImGui::SetKeyboardFocusHere();
    const ImGuiID id = ImGui::GetID("##editor");
    // A file's tabs are its text: Tab types one, as a paste keeps them.
    const auto field =
        input_text("##editor", editor.buffer,
                   {.flags = editor.writable ? ImGuiInputTextFlags_AllowTabInput : ImGuiInputTextFlags_ReadOnly,
                    .lines = ImVec2{avail.x, std::max(64.f, avail.y - 4)}});
    if (field.edited) follow_buffer_edit(editor);
    want_glyphs_on_screen(editor.buffer, id);
    // The line that says why comes in the next frame.
    if (field.kept != editor.kept) repaint_after(std::chrono::milliseconds(0));
    editor.kept = field.kept;
    record_item("editor", true);
    ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  if (save) start_save(editor, ctx, false);
  if (close) {
    if (!editor.loaded || !editor.changed()) return EditorResult::close;
    editor.question = EditorQuestion::save_changes;
  }
  if (editor.question == EditorQuestion::none) return EditorResult::stay;
  enum class Answer { none, save, drop, replace, reload, cancel } answer = Answer::none;
  const bool save_question = editor.question == EditorQuestion::save_changes;
  const std::string title = save_question ? fmt::format("Save your changes to \u201c{}\u201d?", editor.name)
                                          : std::string("The file was changed in the meantime");
  const bool open = modal_dialog("editor-question", title, 480, [&](bool&) {
    ImGui::PushTextWrapPos(0);
    if (save_question) {
      muted_label("Otherwise they are lost.");
    } else {
      muted_label(fmt::format("Somebody or something on {} changed \u201c{}\u201d after you opened it. Your text is not "
                              "saved yet.",
                              editor.target.name, editor.name));
    }
    ImGui::PopTextWrapPos();
    vspace(8);
    if (save_question) {
      // Enter answers Save while no field has the keys and no menu or
      // pop-up over the dialog takes them.
      if (accent_button(std::nullopt, "Save") ||
          (!ImGui::IsAnyItemActive() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) &&
           (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter))))
        answer = Answer::save;
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Don\u2019t save")) answer = Answer::drop;
    } else {
      if (icon_button(std::nullopt, "Replace it with mine", danger_colours)) answer = Answer::replace;
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Load it and lose mine")) answer = Answer::reload;
    }
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) answer = Answer::cancel;
  });
  if (!open || answer != Answer::none) editor.question = EditorQuestion::none;
  switch (answer) {
    case Answer::save:
      editor.close_after_save = true;
      start_save(editor, ctx, false);
      break;
    case Answer::drop: return EditorResult::close;
    case Answer::replace: start_save(editor, ctx, true); break;
    case Answer::reload: start_loading(editor, ctx); break;
    default: break;
  }
  return EditorResult::stay;
}

}  // namespace quorvel::desktop::files
