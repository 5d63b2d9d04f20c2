#pragma once
// The text of a password or secret field while it is held in memory: edited
// by the window toolkit like any text, it overwrites its characters when it
// is cleared, replaced or dropped, and every buffer it gives back to the
// heap (also when a longer text moves it) is overwritten first
// (secret_string.hpp). "clear" leaves a length of 0; "take" moves the text
// out and leaves it empty.
// What the toolkit copies while the field is being edited is the toolkit's.

#include <cstddef>
#include <string_view>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/secret_string.hpp"

namespace quorvel::desktop {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text.data(), text.size()) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(std::string_view text);
  ~SecretText() { clear(); }

  std::string_view view() const { return {text_.data(), text_.size()}; }
  std::string text() const { return std::string(view()); }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void clear();
  SecretString take();
  // What the window toolkit edits in place.
  SecretString& buffer() { return text_; }

  bool operator==(const SecretText& other) const { return view() == other.view(); }

 private:
  SecretString text_;
};

// A one-line field over the text, its characters hidden when `hidden`;
// recorded under its hint like the kit's fields.
FieldResult secret_field(const char* id, SecretText& text, std::string_view hint, bool hidden, bool focus = false);
FieldResult labelled_secret_field(std::string_view label, const char* id, SecretText& text, std::string_view hint,
                                  bool hidden, bool focus = false);

}  // namespace quorvel::desktop
