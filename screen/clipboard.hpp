#pragma once
// The desktop's CLIPBOARD selection, as text: a connection and a small
// window of the helper's own, and a thread that answers the desktop's
// programs for as long as the helper offers a text it set.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "screen/x11.hpp"

namespace quorvel::screen {

// The most of a clipboard text that is read.
inline constexpr std::size_t max_clipboard_bytes = 1024 * 1024 + 4;

class Clipboard {
 public:
  Clipboard() = default;
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The clipboard's text; none when it holds none or cannot be read.
  std::optional<std::string> get_text();
  Result<void> set_text(const std::string& text);

 private:
  Result<void> open();
  void serve();

  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorvel::screen
