/*
 * Runs one background thread that takes jobs from a queue, reads font files, maps their code
 * points through FreeType and collects the answers until the window's thread takes them. A job is
 * either a list of candidate paths, of which the first readable one wins, or a batch of code
 * points to find installed faces for. Both threads meet in one shared state under a single mutex,
 * which is released while files are read, so handing over a job never waits for a disk.
 * Destruction stops the thread, or detaches it if it does not end in time.
 */
#include "desktop/ui/face_reader.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/private_file.hpp"
#include "desktop/ui/system_faces.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

FaceMap map_of(const FontFile& file) {
  FaceMap out;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return out;
  FT_Face face = nullptr;
  // FreeType reads from these bytes without copying them, so `file` must stay alive until the face
  // is done.
  if (FT_New_Memory_Face(library, file.bytes.data(), static_cast<FT_Long>(file.bytes.size()), file.face, &face) == 0) {
    out.pictures = FT_HAS_COLOR(face) || !FT_IS_SCALABLE(face);
    FT_UInt index = 0;
    // FreeType signals the end of the map by glyph index 0, also at once for an empty map.
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index)) {
      // U+FFFF is the last code point of the bitset; U+10000 goes into the set.
      if (c < out.basic.size())
        out.basic.set(c);
      else
        out.beyond.insert(static_cast<char32_t>(c));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return out;
}

namespace {

using Job = std::variant<std::vector<fs::path>, std::vector<FaceReader::Question>>;

}  // namespace

// Shared by the reader's thread and the window's: a thread left reading at
// exit keeps it.
struct FaceReader::State {
  // Guards the jobs, answers, flags and waker; the `read` members go without it because the
  // reader's thread alone touches them.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Job> jobs;
  Answers answers;
  bool working = false, stop = false, ended = false;
  std::function<void()> waker;
  std::thread thread;

  // The reader's own: the faces it read, and what they hold together.
  std::set<std::pair<fs::path, int>> read;
  Coverage read_basic;
  std::set<char32_t> read_beyond;

  bool read_holds(char32_t cp) const {
    return cp < read_basic.size() ? read_basic.test(cp) : read_beyond.contains(cp);
  }

  // A file that reads but that FreeType cannot open still wins, with an empty map.
  std::optional<FaceRead> wide(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
      auto bytes = read_file(path);
      if (!bytes || bytes->empty()) continue;
      FaceRead face{FontFile{path, std::move(*bytes), 0}, {}};
      face.map = map_of(face.file);
      return face;
    }
    return std::nullopt;
  }

  // Two code points of one new face in a batch: the first brings the face, the second finds it in
  // the merged coverage and returns unsearched, without a face.
  Answer answer(const Question& q) {
    Answer out;
    out.question = q;
    if (read_holds(q.cp)) return out;
    out.searched = true;
    const std::optional<SystemFace> named = system_face_holding(q.cp);
    if (!named || read.contains({named->path, named->index})) return out;
    // Noted before the read, so a face that fails is not read again for later questions.
    read.insert({named->path, named->index});
    auto bytes = read_file(named->path);
    if (!bytes || bytes->empty()) return out;
    FaceRead face{FontFile{named->path, std::move(*bytes), named->index}, {}};
    face.map = map_of(face.file);
    if (!face.map.holds(q.cp)) return out;
    read_basic |= face.map.basic;
    read_beyond.insert(face.map.beyond.begin(), face.map.beyond.end());
    out.face = std::move(face);
    return out;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Stop wins over waiting jobs, which are then dropped.
      changed.wait(lock, [&] { return stop || !jobs.empty(); });
      if (stop) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      // Set under the same lock as the pop, so `busy` never sees an empty queue while this job is
      // unanswered.
      working = true;
      lock.unlock();
      // One job's answers are handed over together, in the order asked.
      std::optional<std::optional<FaceRead>> wide_read;
      std::vector<Answer> found;
      if (const auto* candidates = std::get_if<std::vector<fs::path>>(&job))
        wide_read = wide(*candidates);
      else
        for (const Question& q : std::get<std::vector<Question>>(job)) found.push_back(answer(q));
      lock.lock();
      if (wide_read) answers.wide = std::move(wide_read);
      for (Answer& a : found) answers.found.push_back(std::move(a));
      working = false;
      changed.notify_all();
      if (waker) {
        // Called as a copy and unlocked, so the waker may itself call `take` or `set_waker`
        // without deadlock.
        const auto wake = waker;
        lock.unlock();
        wake();
        lock.lock();
      }
    }
    ended = true;
    changed.notify_all();
  }
};

FaceReader::FaceReader() : state_(std::make_shared<State>()) {
  // The thread's own share of the state keeps it valid after a detach.
  state_->thread = std::thread([state = state_] { state->run(); });
}

FaceReader::~FaceReader() {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->waker = nullptr;
  state_->changed.notify_all();
  // The wait releases the mutex, which the reader needs to set `ended`.
  const bool ended = state_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return state_->ended; });
  lock.unlock();
  if (!ended) {
    state_->thread.detach();
    return;
  }
  state_->thread.join();
  // Only the reader asked fontconfig, and it has ended.
  release_system_faces();
}

void FaceReader::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

void FaceReader::read_wide(std::vector<fs::path> candidates) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.emplace_back(std::move(candidates));
  state_->changed.notify_all();
}

void FaceReader::look_up(std::vector<Question> questions) {
  if (questions.empty()) return;
  std::lock_guard lock(state_->mutex);
  state_->jobs.emplace_back(std::move(questions));
  state_->changed.notify_all();
}

FaceReader::Answers FaceReader::take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->answers, {});
}

bool FaceReader::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->working || !state_->jobs.empty();
}

void FaceReader::wait_until_idle() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->working && state_->jobs.empty(); });
}

}  // namespace quorvel::desktop
