#include "desktop/ui/field_text.hpp"

#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/ui/window_memory.hpp"

namespace quorvel::desktop {

namespace {

constexpr char32_t private_first = 0xE000, private_last = 0xF8FF;
constexpr std::size_t private_count = private_last - private_first + 1;
constexpr char32_t replacement = 0xFFFD;

bool is_private(char32_t c) { return c >= private_first && c <= private_last; }

// A code point of the basic plane from U+0800 on, as its three bytes.
void append_three(SecretString& out, char32_t c) {
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

bool plain_ascii(std::string_view text) {
  for (char c : text)
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The character at `at`, `length` bytes long: its code point, or none for
// a byte that starts no UTF-8 character (one byte long).
std::optional<char32_t> character_at(std::string_view text, std::size_t at, std::size_t& length) {
  char32_t cp = 0;
  length = utf8_char_length(text, at, cp);
  if (length > 0) return cp;
  length = 1;
  return std::nullopt;
}

class StandIns {
 public:
  // `text` as the toolkit is to hold it; false when the stand-ins ran out
  // (each piece left without one is then U+FFFD).
  bool hold(std::string_view text, SecretString& out) {
    out.clear();
    // Plain ASCII, nearly every field's text, passes as it is.
    if (plain_ascii(text)) {
      out.assign(text);
      return true;
    }
    // No private-use character of the text may become another piece's
    // stand-in: it would come back as that piece.
    for (std::size_t at = 0, n = 0; at < text.size(); at += n)
      if (const auto cp = character_at(text, at, n); cp && is_private(*cp)) taken_[*cp - private_first] = true;
    bool whole = true;
    out.reserve(text.size());
    for (std::size_t at = 0, n = 0; at < text.size(); at += n) {
      const auto cp = character_at(text, at, n);
      const bool held = cp && *cp != 0 && *cp <= 0xFFFF && !(is_private(*cp) && bytes_.contains(*cp));
      if (held) {
        out.append(text.substr(at, n));
        continue;
      }
      const auto stand_in = stand_in_for(text.substr(at, n));
      whole = whole && stand_in.has_value();
      append_three(out, stand_in.value_or(replacement));
    }
    return whole;
  }

  // The text the toolkit gave back, each stand-in as the bytes it stands for.
  void give_back(std::string_view held, SecretString& out) const {
    out.clear();
    if (bytes_.empty()) {
      out.assign(held);
      return;
    }
    out.reserve(held.size());
    for (std::size_t at = 0, n = 0; at < held.size(); at += n) {
      const auto cp = character_at(held, at, n);
      const auto it = cp && is_private(*cp) ? bytes_.find(*cp) : bytes_.end();
      if (it != bytes_.end())
        out.append(it->second);
      else
        out.append(held.substr(at, n));
    }
  }

  // The stand-in of one piece, the same each time; none once they ran out.
  std::optional<char32_t> stand_in_for(std::string_view piece) {
    if (auto it = of_.find(piece); it != of_.end()) return it->second;
    // One that the font draws as a glyph of its own would show as that.
    const ImFont* font = GImGui ? ImGui::GetFont() : nullptr;
    while (next_ < private_count &&
           (taken_[next_] || (font && font->FindGlyphNoFallback(static_cast<ImWchar>(private_first + next_)))))
      ++next_;
    if (next_ == private_count) return std::nullopt;
    const char32_t stand_in = private_first + static_cast<char32_t>(next_);
    taken_[next_++] = true;
    bytes_.emplace(stand_in, SecretString(piece));
    of_.emplace(SecretString(piece), stand_in);
    return stand_in;
  }

  bool empty() const { return bytes_.empty(); }

 private:
  std::map<char32_t, SecretString> bytes_;
  std::map<SecretString, char32_t, std::less<>> of_;
  // Stand-ins given and private-use characters met in the field's texts.
  std::vector<bool> taken_ = std::vector<bool>(private_count);
  std::size_t next_ = 0;
};

// A field as it is drawn: the caller's text as last seen, the same as the
// toolkit holds it, and the table between them. Copies of a password's
// text are wiped as the password's own are.
struct Field {
  ImGuiID id = 0;
  int drawn = 0;
  SecretString source, shown, pasted, copied;
  StandIns stand_ins;
  bool kept = true;
  bool written = false;
  // The toolkit asked for the clipboard in this frame: the characters it
  // filters after that are the paste's, not typed ones.
  bool pasting = false;
  bool many_lines = false;
  // How many characters of this frame's text input the toolkit took.
  std::uint64_t typed_frame = 0;
  std::size_t typed_taken = 0;
};

// The fields of a window drawn in its last frame and in this one, and the
// one whose undo steps and cursor the toolkit keeps, to be taken up again
// when it comes back.
struct Fields {
  int swept = -1;
  std::unordered_map<ImGuiID, std::unique_ptr<Field>> by_id;
  // The clipboard holds a text only up to a NUL: a copy holding one goes
  // there with each NUL as U+FFFD, and a paste of that same text back into
  // a field of the window gives the copied bytes.
  SecretString copied_shown, copied_bytes;
};

Fields& fields() {
  static const ImGuiID key = ui_memory_key("text fields");
  auto held = ui_memory_value<std::shared_ptr<Fields>>(key);
  if (!held) {
    held = std::make_shared<Fields>();
    set_ui_memory_value(key, *held);
  }
  return **held;
}

// The field of that id; true with it when it is new.
std::pair<Field&, bool> field_for(ImGuiID id) {
  Fields& all = fields();
  const int frame = ImGui::GetFrameCount();
  if (all.swept != frame) {
    all.swept = frame;
    const ImGuiID kept = GImGui->InputTextState.ID;
    std::erase_if(all.by_id,
                  [&](const auto& entry) { return entry.second->drawn < frame - 1 && entry.first != kept; });
  }
  auto& slot = all.by_id[id];
  const bool fresh = !slot;
  if (fresh) {
    slot = std::make_unique<Field>();
    slot->id = id;
  }
  slot->drawn = frame;
  return {*slot, fresh};
}

// A text from the caller that the field does not hold yet.
void take_text(Field& f, std::string_view text) {
  ImGuiContext& g = *GImGui;
  const bool active = g.ActiveId == f.id;
  // While the person edits, the toolkit goes on from its own copy, in the
  // stand-ins given so far: the table only grows. Otherwise the new text
  // has a table of its own.
  if (!active) f.stand_ins = StandIns{};
  f.kept = f.stand_ins.hold(text, f.shown);
  f.source.assign(text);
  // The toolkit keeps a field's undo steps and cursor after it lets the
  // field go, and takes them up again with whatever text the field has
  // next: steps made in another text would change this one where the
  // person did not (and reach past its end). A new text starts afresh.
  if (!active && g.InputTextState.ID == f.id) g.InputTextState.ID = 0;
}

// The piece that the window's text input had for a character the toolkit
// is about to take: its queue holds U+FFFD for one beyond U+FFFF, which
// the frame's text events still have whole. None for any other character.
std::optional<SecretString> typed_piece(Field& f, ImWchar taken) {
  UiContext* ui = frame_context();
  if (!ui) return std::nullopt;
  if (f.typed_frame != ui->frame_number()) {
    f.typed_frame = ui->frame_number();
    f.typed_taken = 0;
  }
  std::size_t index = 0;
  for (const InputEvent& e : ui->frame_events()) {
    if (e.kind != InputEvent::Kind::text) continue;
    for (std::size_t at = 0, n = 0; at < e.text.size(); at += n) {
      const auto cp = character_at(e.text, at, n);
      const char32_t queued = !cp || *cp > 0xFFFF ? replacement : *cp;
      // Characters the toolkit let go before it (control characters) are
      // passed over.
      if (index++ < f.typed_taken || queued != taken) continue;
      f.typed_taken = index;
      if (cp && *cp > 0xFFFF) return SecretString(e.text.substr(at, n));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int field_callback(ImGuiInputTextCallbackData* data) {
  Field& f = *static_cast<Field*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // Called before the toolkit writes the text back, every time.
    f.shown.resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = f.shown.data();
    f.written = true;
  } else if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
    // Once the stand-ins ran out the character is not taken: it would
    // come out as U+FFFD.
    if (const auto piece = f.pasting ? std::nullopt : typed_piece(f, data->EventChar))
      data->EventChar = static_cast<ImWchar>(f.stand_ins.stand_in_for(*piece).value_or(0));
  }
  return 0;
}

// While it lives, what the toolkit pastes into the field and copies out
// of it goes through the field's table.
class ClipboardThrough {
 public:
  explicit ClipboardThrough(Field& field)
      : io_(ImGui::GetIO()),
        field_(field),
        get_(io_.GetClipboardTextFn),
        set_(io_.SetClipboardTextFn),
        data_(io_.ClipboardUserData) {
    io_.GetClipboardTextFn = &get;
    io_.SetClipboardTextFn = &set;
    io_.ClipboardUserData = this;
  }
  ~ClipboardThrough() {
    io_.GetClipboardTextFn = get_;
    io_.SetClipboardTextFn = set_;
    io_.ClipboardUserData = data_;
  }
  ClipboardThrough(const ClipboardThrough&) = delete;
  ClipboardThrough& operator=(const ClipboardThrough&) = delete;

 private:
  static const char* get(void* self) {
    auto& c = *static_cast<ClipboardThrough*>(self);
    const char* text = c.get_ ? c.get_(c.data_) : nullptr;
    c.field_.pasting = true;
    if (!text) return nullptr;
    const Fields& all = fields();
    SecretString pasted(text);
    if (!all.copied_bytes.empty() && pasted == all.copied_shown) pasted = all.copied_bytes;
    // The toolkit drops every CR of a paste: in a field of many lines the
    // paste's line ends, CR LF or a CR alone, become the field's own.
    if (c.field_.many_lines) {
      for (std::size_t at = pasted.find('\r'); at != SecretString::npos; at = pasted.find('\r', at)) {
        if (at + 1 < pasted.size() && pasted[at + 1] == '\n')
          pasted.erase(at, 1);
        else
          pasted[at] = '\n';
      }
    }
    // A paste whose pieces cannot all have a stand-in would come out as
    // something else: nothing is pasted.
    if (!c.field_.stand_ins.hold(pasted, c.field_.pasted)) return "";
    return c.field_.pasted.c_str();
  }
  static void set(void* self, const char* text) {
    auto& c = *static_cast<ClipboardThrough*>(self);
    c.field_.stand_ins.give_back(text, c.field_.copied);
    Fields& all = fields();
    all.copied_bytes.clear();
    all.copied_shown.clear();
    const SecretString& copied = c.field_.copied;
    if (copied.find('\0') != SecretString::npos) {
      all.copied_bytes = copied;
      for (char b : copied) {
        if (b == '\0')
          append_three(all.copied_shown, replacement);
        else
          all.copied_shown += b;
      }
    }
    if (c.set_) c.set_(c.data_, (all.copied_bytes.empty() ? copied : all.copied_shown).c_str());
  }

  ImGuiIO& io_;
  Field& field_;
  const char* (*get_)(void*);
  void (*set_)(void*, const char*);
  void* data_;
};

// While it lives, the toolkit does not see Escape in a field of many lines
// that has the keys: it would put back the whole text as it was when the
// field took them, a file's edits of an hour, saved or not, with no step
// to undo it. Escape there leaves the text as it is.
class EscapeKept {
 public:
  explicit EscapeKept(const Field& field) {
    if (!field.many_lines || ImGui::GetActiveID() != field.id) return;
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit reads Escape as a key and, through the keyboard's
    // navigation, as the Cancel input.
    if (const int key = ImGui::GetKeyIndex(ImGuiKey_Escape); key >= 0 && key < IM_ARRAYSIZE(io.KeysDownDuration))
      hide(io.KeysDownDuration[key]);
    hide(io.NavInputsDownDuration[ImGuiNavInput_Cancel]);
  }
  ~EscapeKept() {
    for (auto [at, was] : hidden_) *at = was;
  }
  EscapeKept(const EscapeKept&) = delete;
  EscapeKept& operator=(const EscapeKept&) = delete;

 private:
  void hide(float& held) { hidden_.emplace_back(&held, std::exchange(held, -1.f)); }
  std::vector<std::pair<float*, float>> hidden_;
};

template <class String>
InputTextOutcome input_text_of(const char* id, String& text, const InputTextLook& look) {
  auto [f, fresh] = field_for(ImGui::GetID(id));
  if (fresh || std::string_view(text.data(), text.size()) != std::string_view(f.source))
    take_text(f, {text.data(), text.size()});
  if (!f.stand_ins.empty()) want_glyph(replacement);
  ImGuiInputTextFlags flags =
      look.flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackCharFilter;
  if (look.lines) flags |= ImGuiInputTextFlags_Multiline;
  if (!f.kept) flags |= ImGuiInputTextFlags_ReadOnly;
  f.written = f.pasting = false;
  f.many_lines = look.lines.has_value();
  InputTextOutcome out;
  {
    ClipboardThrough through(f);
    EscapeKept escape(f);
    out.returned = ImGui::InputTextEx(id, look.lines ? nullptr : look.hint, f.shown.data(),
                                      static_cast<int>(f.shown.capacity()) + 1, look.lines.value_or(ImVec2{}), flags,
                                      &field_callback, &f);
  }
  out.kept = f.kept;
  if (!f.written) return out;
  // The toolkit sizes what it writes back by its own count of the text's
  // bytes: nothing past the text's end belongs to it.
  f.shown.resize(std::strlen(f.shown.c_str()));
  f.stand_ins.give_back(f.shown, f.source);
  if (std::string_view(f.source) != std::string_view(text.data(), text.size())) {
    text.assign(f.source.data(), f.source.size());
    out.edited = true;
  }
  return out;
}

}  // namespace

InputTextOutcome input_text(const char* id, std::string& text, const InputTextLook& look) {
  return input_text_of(id, text, look);
}

InputTextOutcome input_text(const char* id, SecretString& text, const InputTextLook& look) {
  return input_text_of(id, text, look);
}

}  // namespace quorvel::desktop
