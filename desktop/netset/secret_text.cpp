#include "desktop/netset/secret_text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "crypto/bytes.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

// The characters of the buffer, also those past the text's end.
void wipe_buffer(SecretString& text) {
  text.resize(text.capacity());
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

// As imgui_stdlib does for std::string: the toolkit asks for room.
int resize_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
  auto* text = static_cast<SecretString*>(data->UserData);
  text->resize(static_cast<std::size_t>(data->BufTextLen));
  data->Buf = text->data();
  return 0;
}

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) *this = other.view();
  return *this;
}

SecretText& SecretText::operator=(std::string_view text) {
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
  auto& buffer = text.buffer();
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackResize;
  if (hidden) flags |= ImGuiInputTextFlags_Password;
  FieldResult result;
  result.submitted = ImGui::InputTextWithHint(id, hint_text.c_str(), buffer.data(), buffer.capacity() + 1, flags,
                                              resize_callback, &buffer);
  result.changed = ImGui::IsItemEdited();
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
