/*
 * Overwrites the characters of a secret before its buffer is reused, and draws the field that
 * edits it. Both assignments and clear go through wipe_buffer, while take hands the buffer on
 * unwiped to its new owner. The field writes straight into the SecretString, so there is no second
 * copy here to keep in step.
 */
#include "desktop/netset/secret_text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "crypto/bytes.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

// The characters of the buffer, also those past the text's end.
void wipe_buffer(SecretString& text) {
  // Growing to the capacity does not reallocate, and brings the tail into reach: after a longer
  // text was shortened, its last characters may still lie there.
  text.resize(text.capacity());
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) *this = other.view();
  return *this;
}

SecretText& SecretText::operator=(std::string_view text) {
  // The old characters go first, so the new text must not be a view into this object; the copy
  // assignment tests for itself for that reason.
  wipe_buffer(text_);
  text_.assign(text.data(), text.size());
  return *this;
}

void SecretText::clear() { wipe_buffer(text_); }

SecretString SecretText::take() {
  SecretString out = std::move(text_);
  text_ = SecretString();
  return out;
}

FieldResult secret_field(const char* id, SecretText& text, std::string_view hint, bool hidden, bool focus) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
  ImGui::SetNextItemWidth(ImGui::CalcItemWidth());
  if (focus) ImGui::SetKeyboardFocusHere();
  const std::string hint_text(hint);
  // With this flag the toolkit reports Enter and not every edit, so edits are passed on separately
  // as changed.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (hidden) flags |= ImGuiInputTextFlags_Password;
  const auto field = input_text(id, text.buffer(), {.hint = hint_text.c_str(), .flags = flags});
  FieldResult result;
  result.submitted = field.returned;
  result.changed = field.edited;
  record_item(hint, !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled));
  ImGui::PopStyleVar();
  return result;
}

FieldResult labelled_secret_field(std::string_view label, const char* id, SecretText& text, std::string_view hint,
                                  bool hidden, bool focus) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(4)});
  muted_label(label);
  auto result = secret_field(id, text, hint, hidden, focus);
  ImGui::PopStyleVar();
  return result;
}

}  // namespace quorvel::desktop
