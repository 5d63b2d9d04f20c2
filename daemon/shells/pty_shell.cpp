#include "daemon/shells/pty_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "crypto/random.hpp"
#include "proto/frame.hpp"
#include "proto/shell.hpp"

namespace quorvel::daemon {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t read_chunk_bytes = 65'536;
constexpr auto exit_settle = std::chrono::milliseconds(300);
constexpr std::size_t max_shell_words = 256;
constexpr std::size_t max_shell_word_bytes = 16'384;
constexpr std::size_t max_term_bytes = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool valid_term(const std::string& term) {
  if (term.size() > max_term_bytes) return false;
  for (unsigned char c : term) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_shell_request(const proto::agent_request::Shell& request) {
  QV_TRY(check_terminal_size(request.cols, request.rows));
  if (request.argv) {
    const auto& words = *request.argv;
    if (words.empty() || trim(words.front()).empty()) return fail("argv must name a program");
    if (words.size() > max_shell_words) return fail("argv exceeds limits");
    for (const auto& w : words)
      if (w.size() > max_shell_word_bytes || w.find('\0') != std::string::npos) return fail("argv exceeds limits");
  }
  if (request.term && !valid_term(*request.term)) return fail("invalid TERM value");
  return {};
}

}  // namespace

// ---- input queue ------------------------------------------------------------

Task<bool> ShellInputQueue::push(std::vector<std::uint8_t> block, const WriteNow& write_now) {
  bool queued = false;
  {
    // A keystroke goes to the terminal here, on the connection's thread,
    // without a hand-over to the writer task and back; held under the lock
    // so that the writer cannot start on a later block meanwhile.
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    if (blocks_.empty() && !writing_) {
      const std::ptrdiff_t n = write_now(block);
      if (n == static_cast<std::ptrdiff_t>(block.size())) co_return true;
      // The rest, or all of it after a failure, goes first in the queue
      // before the lock is let go, so that no later block can pass it; the
      // writer meets a failure again.
      if (n > 0) block.erase(block.begin(), block.begin() + n);
      blocks_.push_back(std::move(block));
      queued = true;
    }
  }
  if (queued) {
    readable_.notify_all();
    co_return true;
  }
  for (;;) {
    const auto seen = room_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (blocks_.size() < shell_input_blocks) {
        blocks_.push_back(std::move(block));
        break;
      }
    }
    co_await room_.wait(seen);
  }
  readable_.notify_all();
  co_return true;
}

Task<std::optional<std::vector<std::uint8_t>>> ShellInputQueue::pop() {
  for (;;) {
    const auto seen = readable_.epoch();
    std::optional<std::vector<std::uint8_t>> block;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (!blocks_.empty()) {
        block = std::move(blocks_.front());
        blocks_.pop_front();
        writing_ = true;
      }
    }
    if (block) {
      room_.notify_all();
      co_return block;
    }
    co_await readable_.wait(seen);
  }
}

void ShellInputQueue::written() {
  std::lock_guard lock(mutex_);
  writing_ = false;
}

void ShellInputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    blocks_.clear();
  }
  readable_.notify_all();
  room_.notify_all();
}

// ---- the session ------------------------------------------------------------

PtyShell::~PtyShell() { stop(); }

void PtyShell::stop() {
  // Never a signal after the reaping: the child's id may belong to another
  // process by then.
  if (child_) child_->signal(SIGHUP);
  close_master();
  changed_.notify_all();
}

void PtyShell::close_master() {
  {
    std::lock_guard lock(master_mutex_);
    if (master_fd_ >= 0) ::close(master_fd_);
    master_fd_ = -1;
  }
  if (input_) input_->close();
  room_->notify_all();
  // The reader would wait on for a shell that outlives its hang-up.
  asio::post(strand_, [reader = reader_] {
    if (auto fd = reader.lock()) {
      boost::system::error_code ec;
      fd->close(ec);
    }
  });
}

Task<bool> PtyShell::send_input(std::vector<std::uint8_t> bytes) {
  bool written_now = false;
  const ShellInputQueue::WriteNow write_now = [this, &written_now](std::span<const std::uint8_t> b) {
    const std::ptrdiff_t n = write_master(b);
    written_now = n > 0;
    return n;
  };
  const bool taken = co_await input_->push(std::move(bytes), write_now);
  // The terminal's echo is often there by now (the kernel hands the input to
  // the terminal's line discipline before the write returns, or as the write
  // returns): taken here, it need not wait for the reader task's wake-up.
  if (written_now && !look_at_output(first_look_)) {
    // Where the echo comes from another processor a little later, one more
    // look once the work queued now (the input's acknowledgement) is done,
    // before this thread would sleep until the reader task's wake-up. The
    // look is this task's own next step, so that an echo it finds leaves
    // from the caller (the input's sender) at once rather than after the
    // output task's wake-up.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    (void)look_at_output(second_look_);
  }
  co_return taken;
}

bool PtyShell::look_at_output(OutputLook& look) {
  constexpr std::uint32_t most_skipped = 32;
  {
    std::lock_guard order(output_mutex_);
    if (look.skipped < look.backoff) {
      ++look.skipped;
      return false;
    }
  }
  const auto before = output_range().second;
  (void)take_output(-1);
  const bool found = output_range().second != before;
  std::lock_guard order(output_mutex_);
  look.skipped = 0;
  look.backoff = found ? 0 : std::min(most_skipped, std::max<std::uint32_t>(1, look.backoff * 2));
  return found;
}

std::ptrdiff_t PtyShell::write_master(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(master_mutex_);
  if (master_fd_ < 0) return -1;
  return ::write(master_fd_, bytes.data(), bytes.size());
}

bool PtyShell::take_output(int fd) {
  std::lock_guard order(output_mutex_);
  if (read_buf_.empty()) read_buf_.resize(read_chunk_bytes);
  for (;;) {
    ssize_t n;
    if (fd >= 0) {
      n = ::read(fd, read_buf_.data(), read_buf_.size());
    } else {
      std::lock_guard lock(master_mutex_);
      if (master_fd_ < 0) return false;
      n = ::read(master_fd_, read_buf_.data(), read_buf_.size());
    }
    if (n > 0) {
      append_output(read_buf_.data(), static_cast<std::size_t>(n));
      // A short read took what there was; more raises the descriptor's
      // readiness again. A look after an input takes one read at most: a
      // shell in full flow is the reader task's.
      if (fd < 0 || static_cast<std::size_t>(n) < read_buf_.size()) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool PtyShell::exited() const {
  std::lock_guard lock(state_mutex_);
  return ended_;
}

bool PtyShell::detached_for(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const {
  std::lock_guard lock(state_mutex_);
  if (attached_ || !detached_since_) return false;
  const auto left_for = now > *detached_since_ ? now - *detached_since_ : std::chrono::steady_clock::duration::zero();
  return left_for >= grace;
}

std::pair<std::uint64_t, std::uint64_t> PtyShell::output_range() const {
  std::lock_guard lock(state_mutex_);
  return {dropped_, dropped_ + (ring_.size() - ring_head_)};
}

ShellOutputSlice PtyShell::output_from(std::uint64_t from, std::size_t most) const {
  std::lock_guard lock(state_mutex_);
  const std::uint64_t start = dropped_;
  const std::uint64_t end = dropped_ + (ring_.size() - ring_head_);
  ShellOutputSlice slice;
  slice.from = std::clamp(from, start, end);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - slice.from, most));
  const auto at = ring_.begin() + static_cast<std::ptrdiff_t>(ring_head_ + (slice.from - start));
  slice.bytes.assign(at, at + static_cast<std::ptrdiff_t>(count));
  slice.ended = ended_;
  slice.exit_code = exit_code_;
  slice.generation = generation_;
  return slice;
}

std::uint64_t PtyShell::attach(std::uint64_t from) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_mutex_);
    generation = ++generation_;
    attached_ = true;
    sent_ = from;
    detached_since_.reset();
  }
  changed_.notify_all();
  room_->notify_all();
  return generation;
}

std::uint64_t PtyShell::generation() const {
  std::lock_guard lock(state_mutex_);
  return generation_;
}

void PtyShell::sent_up_to(std::uint64_t generation, std::uint64_t position) {
  {
    std::lock_guard lock(state_mutex_);
    if (generation != generation_ || position <= sent_) return;
    sent_ = position;
  }
  room_->notify_all();
}

void PtyShell::release_reader() {
  {
    std::lock_guard lock(state_mutex_);
    released_ = true;
  }
  room_->notify_all();
}

bool PtyShell::read_ahead_full() const {
  {
    std::lock_guard lock(master_mutex_);
    // A closed terminal is the reader's to notice.
    if (master_fd_ < 0) return false;
  }
  std::lock_guard lock(state_mutex_);
  const std::uint64_t end = dropped_ + (ring_.size() - ring_head_);
  return attached_ && !released_ && end > sent_ && end - sent_ >= shell_read_ahead_bytes;
}

void PtyShell::detach(std::uint64_t generation) {
  {
    std::lock_guard lock(state_mutex_);
    if (generation != generation_) return;
    attached_ = false;
    detached_since_ = std::chrono::steady_clock::now();
  }
  room_->notify_all();
}

Result<void> check_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols < 1 || cols > max_terminal_cells) return fail(fmt::format("cols must be 1..={}", max_terminal_cells));
  if (rows < 1 || rows > max_terminal_cells) return fail(fmt::format("rows must be 1..={}", max_terminal_cells));
  return {};
}

Result<void> PtyShell::resize(std::uint16_t cols, std::uint16_t rows) {
  QV_TRY(check_terminal_size(cols, rows));
  std::lock_guard lock(master_mutex_);
  if (master_fd_ >= 0) {
    winsize size{rows, cols, 0, 0};
    (void)::ioctl(master_fd_, TIOCSWINSZ, &size);
  }
  return {};
}

void PtyShell::append_output(const std::uint8_t* data, std::size_t n) {
  {
    std::lock_guard lock(state_mutex_);
    ring_.insert(ring_.end(), data, data + n);
    const std::size_t kept = ring_.size() - ring_head_;
    if (kept > shell_ring_bytes) {
      const std::size_t drop = kept - shell_ring_bytes;
      ring_head_ += drop;
      dropped_ += drop;
    }
    // The dropped front is given back once it outgrows what is kept.
    if (ring_head_ >= shell_ring_bytes) {
      ring_.erase(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_head_));
      ring_head_ = 0;
    }
  }
  changed_.notify_all();
}

void PtyShell::record_exit(std::optional<std::uint32_t> code) {
  {
    std::lock_guard lock(state_mutex_);
    ended_ = true;
    exit_code_ = code;
  }
  changed_.notify_all();
}

// Waits for the terminal's output and reads it itself rather than through
// an asynchronous read, so that its reads and an input's own look at the
// output (send_input) are kept in order by one lock.
Task<void> PtyShell::read_task(std::weak_ptr<PtyShell> weak, std::shared_ptr<Descriptor> fd,
                               std::shared_ptr<const Notifier> room) {
  for (;;) {
    for (;;) {
      const auto seen = room->epoch();
      {
        auto shell = weak.lock();
        if (!shell) co_return;
        if (!shell->read_ahead_full()) break;
      }
      co_await room->wait(seen);
    }
    boost::system::error_code ec;
    co_await fd->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // The descriptor closed by a stop.
    if (ec) co_return;
    auto shell = weak.lock();
    if (!shell) co_return;
    // End of file, or EIO once every holder of the terminal's other side is
    // gone.
    if (!shell->take_output(fd->native_handle())) co_return;
  }
}

Task<void> PtyShell::write_task(std::shared_ptr<ShellInputQueue> input, std::shared_ptr<Descriptor> fd) {
  for (;;) {
    auto block = co_await input->pop();
    if (!block) break;
    boost::system::error_code ec;
    co_await asio::async_write(*fd, asio::buffer(*block), asio::redirect_error(asio::use_awaitable, ec));
    input->written();
    if (ec) {
      input->close();
      co_return;
    }
  }
}

Task<void> PtyShell::wait_task(std::weak_ptr<PtyShell> weak, std::shared_ptr<ChildProcess> child) {
  auto status = co_await child->wait();
  std::optional<std::uint32_t> code;
  if (status) code = status->code ? static_cast<std::uint32_t>(*status->code) : 1u;
  // What the shell wrote last is read before the terminal closes, however
  // far the stream is behind.
  if (auto shell = weak.lock()) shell->release_reader();
  // The reader takes what the shell wrote last before the terminal goes.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer settle(executor, exit_settle);
  boost::system::error_code ec;
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (auto shell = weak.lock()) {
    shell->close_master();
    shell->record_exit(code);
  }
}

std::string default_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) return shell;
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell)
    return found->pw_shell;
  return "/bin/sh";
}

std::string shell_label(const std::optional<std::vector<std::string>>& command) {
  if (!command || command->empty()) return "default shell";
  return command->front();
}

Result<std::shared_ptr<PtyShell>> spawn_pty_shell(const asio::any_io_executor& executor,
                                                  const proto::agent_request::Shell& request,
                                                  const proto::EndpointId& owner) {
  QV_TRY(check_shell_request(request));
  const std::string label = shell_label(request.argv);

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail(Error::from_errno(errno).context("opening pty"));
  char name[128] = {};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0)
    return fail(Error::from_errno(errno).context("opening pty"));
  winsize size{request.rows, request.cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return fail(Error::from_errno(errno).context("opening pty"));
  // Held until the shell has opened its side, so the terminal never counts
  // as hung up before it starts.
  Fd secondary(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (secondary.get() < 0) return fail(Error::from_errno(errno).context("opening pty"));

  ChildSpec spec;
  if (request.argv) {
    spec.program = request.argv->front();
    spec.argv = *request.argv;
  } else {
    spec.program = default_shell();
    spec.argv = {"-" + std::filesystem::path(spec.program).filename().string()};
  }
  spec.env = environment_with("TERM", request.term ? *request.term : "xterm-256color");
  spec.cwd = home_from_env();
  spec.terminal = name;
  auto pid = spawn_child(spec);
  if (!pid) return fail(Error(fmt::format("starting {}: {}", label, pid.error().text())));
  auto child = std::make_shared<ChildProcess>(*pid, false);
  secondary.reset();

  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  Fd reader_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (reader_fd.get() < 0) return fail(Error::from_errno(errno).context("pty reader"));
  Fd writer_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (writer_fd.get() < 0) return fail(Error::from_errno(errno).context("pty writer"));

  std::shared_ptr<PtyShell> shell(new PtyShell(executor));
  shell->program_ = label;
  shell->owner_ = owner;
  shell->child_ = child;
  shell->input_ = std::make_shared<ShellInputQueue>();
  if (auto drawn = crypto::random_bytes(shell->id_); !drawn)
    return fail(std::move(drawn).error().context("session id"));
  shell->detached_since_ = std::chrono::steady_clock::now();
  shell->master_fd_ = master.release();

  std::shared_ptr<Descriptor> reader, writer;
  try {
    reader = std::make_shared<Descriptor>(shell->strand_, reader_fd.get());
    (void)reader_fd.release();
    writer = std::make_shared<Descriptor>(shell->strand_, writer_fd.get());
    (void)writer_fd.release();
  } catch (const boost::system::system_error& e) {
    return fail(Error(e.what()).context("pty reader"));
  }
  shell->reader_ = reader;
  std::weak_ptr<PtyShell> weak = shell;
  asio::co_spawn(shell->strand_, PtyShell::read_task(weak, std::move(reader), shell->room_), asio::detached);
  asio::co_spawn(shell->strand_, PtyShell::write_task(shell->input_, std::move(writer)), asio::detached);
  asio::co_spawn(shell->strand_, PtyShell::wait_task(weak, child), asio::detached);
  return shell;
}

Result<std::shared_ptr<PtyShell>> start_shell_session(const asio::any_io_executor& executor, Sessions& sessions,
                                                      const proto::agent_request::Shell& request,
                                                      const proto::EndpointId& owner) {
  const std::string full = fmt::format("session limit reached ({})", max_shell_sessions);
  if (sessions.size() >= max_shell_sessions) return fail(full);
  auto shell = QV_TRY(spawn_pty_shell(executor, request, owner));
  if (auto added = sessions.add(shell->id(), shell); !added) {
    shell->stop();
    return fail(std::move(added).error());
  }
  return shell;
}

Task<bool> serve_shell_input(PtyShell& shell, RecvStream& recv, const std::function<Task<void>()>& after_input) {
  for (;;) {
    auto input = co_await proto::recv_frame_limited<proto::ShellInput>(recv, max_shell_input_frame_bytes);
    if (!input) co_return false;
    if (auto* data = std::get_if<proto::shell_input::Data>(&*input)) {
      if (auto sent = co_await shell.send_input(std::move(data->bytes)); !sent) co_return false;
      if (after_input) co_await after_input();
    } else if (const auto* size = std::get_if<proto::shell_input::Resize>(&*input)) {
      (void)shell.resize(size->cols, size->rows);
    } else {
      co_return true;
    }
  }
}

}  // namespace quorvel::daemon
