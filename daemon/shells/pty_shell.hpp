#pragma once
// A shell on a pseudo-terminal that outlives the stream that started it.
//
// Three tasks of the run time per shell, on a strand of their own:
//   reader   master -> output ring (the last 1 MiB), then a wake-up; while
//            a stream is attached, no further than 256 KiB past what that
//            stream has sent, so that a flood waits in the program (which
//            Ctrl+C stops) rather than in buffers ahead of a slow screen
//   writer   input queue (32 blocks) -> master
//   waiter   waits for the shell, records its exit, closes the master
// A keystroke and its echo stay on the run time's threads: no hand-over to a
// thread of the shell's own on the way in or out. Input written to the
// terminal at once is followed by a look at the terminal's output on the
// same thread, which on a busy machine often holds the echo already, so that
// the echo goes out at once rather than after the reader task's wake-up;
// and, when that finds nothing, by one more as the input task's next step,
// once the work queued meanwhile (the keystroke's acknowledgement) is done,
// which on an idle machine mostly finds it before the thread would sleep.
//
// The tasks hold the session weakly: a session nobody holds is stopped and
// freed, and its tasks end at their next step. Streams read the output by
// absolute offset since the shell started, so an absent client never holds
// the shell back (nor an attached one by more than the read-ahead); each
// attach raises the generation, and a stream whose generation is no longer
// current leaves quietly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "base/notifier.hpp"
#include "daemon/run/shell_sessions.hpp"
#include "daemon/shells/child_process.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t shell_ring_bytes = 1'048'576;
// How far the reader goes past what the attached stream has sent.
inline constexpr std::size_t shell_read_ahead_bytes = 256 << 10;
inline constexpr std::size_t shell_input_blocks = 32;
inline constexpr std::uint16_t max_terminal_cells = 1000;
inline constexpr std::size_t max_shell_input_frame_bytes = 66'560;

// The output a stream takes from a position.
struct ShellOutputSlice {
  std::vector<std::uint8_t> bytes;
  // Where `bytes` start (the asked position clamped into the kept window).
  std::uint64_t from = 0;
  bool ended = false;
  std::optional<std::uint32_t> exit_code;
  // The attachment that is current now.
  std::uint64_t generation = 0;
};

class PtyShell;

// Bytes typed into the shell, on their way to the terminal.
class ShellInputQueue {
 public:
  // Writes to the terminal without waiting; returns the bytes taken, or -1.
  using WriteNow = std::function<std::ptrdiff_t(std::span<const std::uint8_t>)>;

  // When nothing is queued or being written, `write_now` takes what the
  // terminal takes at once; the rest waits for the writer task, while 32
  // blocks are queued. False once the queue is closed.
  Task<bool> push(std::vector<std::uint8_t> block, const WriteNow& write_now);
  // Waits for a block; none once closed. The block counts as being written
  // until written() is called.
  Task<std::optional<std::vector<std::uint8_t>>> pop();
  void written();
  void close();

 private:
  std::mutex mutex_;
  Notifier readable_;
  Notifier room_;
  std::deque<std::vector<std::uint8_t>> blocks_;
  bool writing_ = false;
  bool closed_ = false;
};

class PtyShell final : public ShellSession, public std::enable_shared_from_this<PtyShell> {
 public:
  ~PtyShell() override;

  const proto::EndpointId& peer() const override { return owner_; }
  void stop() override;
  std::string program() const override { return program_; }
  bool exited() const override;
  bool detached_for(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const override;

  const proto::SessionId& id() const { return id_; }
  // The kept output as [start, end) in offsets since the shell started.
  std::pair<std::uint64_t, std::uint64_t> output_range() const;
  // At most `most` bytes from `from` (clamped into the window).
  ShellOutputSlice output_from(std::uint64_t from, std::size_t most) const;
  // Raised on new output, the exit, an attach and a stop.
  const Notifier& changed() const { return changed_; }

  // The new generation; its stream starts sending at `from`.
  std::uint64_t attach(std::uint64_t from);
  // The attachment that is current now.
  std::uint64_t generation() const;
  // The stream of `generation` has sent the output before `position`: the
  // reader may read on up to the read-ahead past it.
  void sent_up_to(std::uint64_t generation, std::uint64_t position);
  // True while an attached stream has not sent all but the read-ahead of
  // the output read: the reader waits for sent_up_to then.
  bool read_ahead_full() const;
  // Only when no newer attachment came since `generation`.
  void detach(std::uint64_t generation);
  // "cols must be 1..=1000"; a closed terminal is left alone.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);
  // False once the shell no longer takes input. What the terminal has to
  // show right after the input was written to it is in the ring on return.
  Task<bool> send_input(std::vector<std::uint8_t> bytes);

 private:
  friend Result<std::shared_ptr<PtyShell>> spawn_pty_shell(const boost::asio::any_io_executor& executor,
                                                           const proto::agent_request::Shell& request,
                                                           const proto::EndpointId& owner);
  explicit PtyShell(const boost::asio::any_io_executor& executor) : strand_(executor) {}
  void append_output(const std::uint8_t* data, std::size_t n);
  void record_exit(std::optional<std::uint32_t> code);
  void close_master();
  // A write to the terminal that does not wait: the bytes taken, or -1.
  std::ptrdiff_t write_master(std::span<const std::uint8_t> bytes);
  // Reads what the terminal shows now, without waiting, into the ring: from
  // `fd` until a read comes short, or with one read from the master when -1.
  // False at the output's end (end of file, EIO once the shell's side is
  // gone, or the master closed).
  bool take_output(int fd);
  // The look at the output right after an input was written. Where the
  // terminal's echo comes from another processor a while after the write
  // (an idle machine), the look finds nothing: after each miss it waits for
  // twice as many inputs as before (at most 32) until a look finds bytes.
  struct OutputLook {
    std::uint32_t backoff = 0;
    std::uint32_t skipped = 0;
  };
  // True when the look found output (false when it was skipped).
  bool look_at_output(OutputLook& look);
  // The shell exited: the reader reads on regardless.
  void release_reader();
  static Task<void> read_task(std::weak_ptr<PtyShell> weak, std::shared_ptr<boost::asio::posix::stream_descriptor> fd,
                              std::shared_ptr<const Notifier> room);
  static Task<void> write_task(std::shared_ptr<ShellInputQueue> input,
                               std::shared_ptr<boost::asio::posix::stream_descriptor> fd);
  static Task<void> wait_task(std::weak_ptr<PtyShell> weak, std::shared_ptr<ChildProcess> child);

  std::string program_;
  proto::SessionId id_{};
  proto::EndpointId owner_{};
  std::shared_ptr<ShellInputQueue> input_;
  std::shared_ptr<ChildProcess> child_;
  Notifier changed_;

  mutable std::mutex state_mutex_;
  std::vector<std::uint8_t> ring_;
  std::size_t ring_head_ = 0;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
  std::optional<std::uint32_t> exit_code_;
  std::optional<std::chrono::steady_clock::time_point> detached_since_;
  std::uint64_t generation_ = 0;
  bool attached_ = false;
  // Where the attached stream's sent output ends.
  std::uint64_t sent_ = 0;
  bool released_ = false;
  // Raised when sent_ moves, on a detach and a stop; shared with the reader,
  // which holds the shell only weakly.
  std::shared_ptr<Notifier> room_ = std::make_shared<Notifier>();

  // The reader's and writer's descriptors live on this strand; a stop
  // cancels the reader there.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // The reader's descriptor while it runs; closing it is posted to the strand.
  std::weak_ptr<boost::asio::posix::stream_descriptor> reader_;
  // A read of the output and its append to the ring are one step, so that
  // the reader task and a look after an input keep the output in order.
  std::mutex output_mutex_;
  std::vector<std::uint8_t> read_buf_;
  OutputLook first_look_;
  OutputLook second_look_;
  // The master kept for resizing.
  mutable std::mutex master_mutex_;
  int master_fd_ = -1;
};

// "{} must be 1..={}" for cols, then rows.
Result<void> check_terminal_size(std::uint16_t cols, std::uint16_t rows);
// The login shell of the daemon's account: SHELL, else the password
// database's entry, else /bin/sh.
std::string default_shell();
// "default shell" without an argument list, else its first word.
std::string shell_label(const std::optional<std::vector<std::string>>& command);

// Checks the request, opens the terminal and starts the shell and its tasks
// on `executor`.
Result<std::shared_ptr<PtyShell>> spawn_pty_shell(const boost::asio::any_io_executor& executor,
                                                  const proto::agent_request::Shell& request,
                                                  const proto::EndpointId& owner);
// spawn_pty_shell under the table's limit, and the session registered.
Result<std::shared_ptr<PtyShell>> start_shell_session(const boost::asio::any_io_executor& executor, Sessions& sessions,
                                                      const proto::agent_request::Shell& request,
                                                      const proto::EndpointId& owner);

// Feeds the client's ShellInput frames to the shell; true when the client
// closed the shell, false when its input ended or failed. `after_input`
// runs after each input block the shell took (it may send the output the
// block brought at once).
Task<bool> serve_shell_input(PtyShell& shell, RecvStream& recv, const std::function<Task<void>()>& after_input = {});

}  // namespace quorvel::daemon
