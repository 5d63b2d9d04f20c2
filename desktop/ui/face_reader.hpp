#pragma once
// Faces read off the window's thread. Finding the installed face for a
// code point reads and sorts every installed face at the first question,
// and a face is read whole: a collection of Chinese, Japanese and Korean
// faces is some 20 MB, and one in a home folder on a slow disk may take
// seconds. On the window's thread either stalled its frames. The window's
// thread hands its questions over between frames and takes the answers
// between later ones; the waker tells the window that answers wait.

#include <bitset>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

// The code points of the basic plane that a face holds, from its own map,
// and those beyond it; whether its glyphs are pictures (colour layers or
// bitmaps of a size of its own, as emoji faces have), which the toolkit's
// builder cannot draw.
using Coverage = std::bitset<0x10000>;
struct FaceMap {
  Coverage basic;
  std::set<char32_t> beyond;
  bool pictures = false;
  bool holds(char32_t cp) const { return cp < basic.size() ? basic.test(cp) : beyond.contains(cp); }
};
// Empty for what FreeType cannot open.
FaceMap map_of(const FontFile& file);

// A face read, with what it holds.
struct FaceRead {
  FontFile file;
  FaceMap map;
};

class FaceReader {
 public:
  // A code point that no face read holds, for the fonts of the terminal,
  // for one of the pages' fonts alone (by its place among them) or for all
  // of them.
  struct Question {
    char32_t cp;
    bool terminal;
    int font = -1;
  };
  struct Answer {
    Question question;
    // The installed faces were searched for it: false when a face read
    // before holds it.
    bool searched = false;
    // The face named for it, read for the first time, when it holds it
    // (FreeType opens it and finds the code point in its map): a face the
    // atlas could not open would fail its build.
    std::optional<FaceRead> face;
  };
  struct Answers {
    // The first of the wide candidates that reads, once asked for.
    std::optional<std::optional<FaceRead>> wide;
    std::vector<Answer> found;
  };

  FaceReader();
  // Waits a moment for the reader to end at exit; one still held by a read
  // (a face on a disk that does not answer) is left to end with the process.
  ~FaceReader();
  FaceReader(const FaceReader&) = delete;
  FaceReader& operator=(const FaceReader&) = delete;

  // Called from the reader's thread each time answers come.
  void set_waker(std::function<void()> waker);
  void read_wide(std::vector<std::filesystem::path> candidates);
  void look_up(std::vector<Question> questions);
  // What was answered since the last call.
  Answers take();
  // Whether questions wait for answers.
  bool busy() const;
  // Until nothing waits: for a window that draws frames without a clock
  // (tests), so that what it shows does not depend on the reader's pace.
  void wait_until_idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::desktop
