#include "mesh/report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/clean_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace quorvel::mesh::report {
namespace fs = std::filesystem;

namespace {

constexpr std::uintptr_t own_code_span_bytes = 256u * 1024 * 1024;

struct Doing {
  std::mutex mutex;
  std::string gpu;
  std::string doing;
};
Doing& doing_state() {
  static Doing* state = new Doing();  // never destroyed: a failure may come during exit
  return *state;
}
thread_local std::string thread_doing;
// Set while this thread builds a problem report: a failure there is not a
// crash of its own to report next time.
thread_local bool thread_reporting = false;

// Filled once by the "os-version" thread; the failing thread never waits for it.
std::atomic<const std::string*> os_version_cell{nullptr};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string thread_name() {
  char name[64] = {};
  const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
  if (main_thread) return "main";
  // Linux gives a thread its creator's name until it sets its own.
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || !*name) return "unnamed";
  std::string own = name;
  std::string process = std::string(trim(read_whole("/proc/self/comm")));
  if (own == process) return "unnamed";
  return own;
}

bool starts_record(std::string_view line) {
  if (line.size() < 11 || line[10] != 'T') return false;
  for (int i = 0; i < 4; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex_distance(std::uintptr_t address, std::uintptr_t anchor) {
  return address >= anchor ? fmt::format("+0x{:x}", address - anchor) : fmt::format("-0x{:x}", anchor - address);
}

bool skipped_at_top(const Frame& frame) {
  if (!frame.name) return false;
  const std::string_view name = *frame.name;
  return name.find("backtrace") != std::string_view::npos || name.find("panic") != std::string_view::npos ||
         name.starts_with("quorvel::mesh::report::") || name.starts_with("__cxxabiv1::") ||
         name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name.starts_with("__gxx_personality") ||
         name.starts_with("std::terminate") || name.starts_with("__gnu_cxx::__verbose_terminate_handler");
}

std::atomic<std::uint64_t> temporary_count{0};

}  // namespace

// The anchor: a function that does nothing and is never folded into another.
extern "C" __attribute__((noinline, used)) void quorvel_report_anchor() { asm volatile(""); }

std::uintptr_t anchor_address() { return reinterpret_cast<std::uintptr_t>(&quorvel_report_anchor); }

std::string keep_report_chars(std::string_view text) {
  static constexpr std::string_view kept = " ._-:+<>()[]/,'#&*";
  std::string out;
  for (char c : text) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum && kept.find(c) == std::string_view::npos) continue;
    out += c;
    if (out.size() == 300) break;
  }
  return out;
}

std::string os_version_text(const fs::path& os_release, const fs::path& kernel_release) {
  std::string pretty;
  std::string_view text_view;
  const std::string text = read_whole(os_release);
  text_view = text;
  while (!text_view.empty()) {
    const auto feed = text_view.find('\n');
    std::string_view line = text_view.substr(0, feed);
    if (line.starts_with("PRETTY_NAME=")) {
      line.remove_prefix(12);
      while (line.starts_with('"')) line.remove_prefix(1);
      while (line.ends_with('"')) line.remove_suffix(1);
      pretty = std::string(line);
      break;
    }
    if (feed == std::string_view::npos) break;
    text_view.remove_prefix(feed + 1);
  }
  const std::string release = read_whole(kernel_release);
  return keep_report_chars(pretty + ", kernel " + std::string(trim(release)));
}

std::string os_version_text() {
  static const std::string text = os_version_text("/etc/os-release", "/proc/sys/kernel/osrelease");
  return text;
}

fs::path crash_path(const fs::path& state_dir) {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "os-version");
      static const std::string text = os_version_text();
      os_version_cell.store(&text, std::memory_order_release);
    }).detach();
  });
  return state_dir / "reports" / "crash.toml";
}

void set_gpu(std::string text) {
  auto& state = doing_state();
  std::lock_guard lock(state.mutex);
  state.gpu = std::move(text);
}
void set_doing(std::string text) {
  auto& state = doing_state();
  std::lock_guard lock(state.mutex);
  state.doing = std::move(text);
}
ThreadDoing::ThreadDoing(std::string_view text) : before_(std::exchange(thread_doing, std::string(text))) {}
ThreadDoing::~ThreadDoing() { thread_doing = std::move(before_); }
void set_thread_reporting(bool on) { thread_reporting = on; }

std::string location_text(std::string_view file, std::uint32_t line, std::uint32_t column) {
  std::string path(file);
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::string kept;
  if (const auto at = path.rfind(own_sources_prefix); at != std::string::npos) {
    kept = path.substr(at);
  } else {
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (true) {
      const auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    std::size_t from = parts.size() - 1;
    for (std::size_t i = parts.size(); i-- > 0;) {
      if (parts[i] != "src") continue;
      if (i > 0) from = i - 1;
      break;
    }
    for (std::size_t i = from; i < parts.size(); ++i) {
      if (i > from) kept += '/';
      kept += parts[i];
    }
  }
  return fmt::format("{}:{}:{}", kept, line, column);
}

std::vector<std::string> stack_lines(const std::vector<Frame>& frames, std::uintptr_t anchor) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < frames.size() && skipped_at_top(frames[i])) ++i;
  std::size_t other = 0;
  auto flush_other = [&] {
    if (other > 0) lines.push_back(fmt::format("\u2026 {} frames of other code", other));
    other = 0;
  };
  for (; i < frames.size() && lines.size() < max_stack_lines; ++i) {
    const auto& frame = frames[i];
    const std::string distance = hex_distance(frame.address, anchor);
    if (frame.name) {
      const std::string_view name = *frame.name;
      if (name.find("quorvel") != std::string_view::npos || name.starts_with("qv::") || name.starts_with("<qv::")) {
        flush_other();
        if (frame.function_start && frame.address >= *frame.function_start)
          lines.push_back(fmt::format("{} +0x{:x}", keep_report_chars(name), frame.address - *frame.function_start));
        else
          lines.push_back(fmt::format("{} (quorvel {})", keep_report_chars(name), distance));
        continue;
      }
    } else {
      const std::uintptr_t span = frame.address >= anchor ? frame.address - anchor : anchor - frame.address;
      if (span < own_code_span_bytes) {
        flush_other();
        lines.push_back("quorvel " + distance);
        continue;
      }
    }
    ++other;
  }
  flush_other();
  return lines;
}

std::string crash_log_text(std::string_view tail) {
  std::vector<std::string_view> kept;
  bool dropping = false;
  while (true) {
    const auto feed = tail.find('\n');
    const std::string_view line = tail.substr(0, feed);
    if (starts_record(line)) {
      dropping = line.find(" the program failed: ") != std::string_view::npos;
      kept.push_back(line);
    } else if (!dropping) {
      kept.push_back(line);
    }
    if (feed == std::string_view::npos) break;
    tail.remove_prefix(feed + 1);
  }
  const std::size_t first = kept.size() > max_log_lines ? kept.size() - max_log_lines : 0;
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string crash_toml(const proto::Crash& crash) {
  std::string out;
  out += "program = " + toml_string(crash.program) + "\n";
  out += "version = " + toml_string(crash.version) + "\n";
  out += fmt::format("build = {}\n", crash.build);
  out += "os = " + toml_string(crash.os) + "\n";
  out += "os_version = " + toml_string(crash.os_version) + "\n";
  out += "arch = " + toml_string(crash.arch) + "\n";
  if (crash.gpu) out += "gpu = " + toml_string(*crash.gpu) + "\n";
  if (crash.doing) out += "doing = " + toml_string(*crash.doing) + "\n";
  out += "thread = " + toml_string(crash.thread) + "\n";
  out += fmt::format("at = {}\n", crash.at);
  out += "message = " + toml_string(crash.message) + "\n";
  out += "location = " + toml_string(crash.location) + "\n";
  out += "stack = [";
  for (std::size_t i = 0; i < crash.stack.size(); ++i) out += (i ? ", " : "") + toml_string(crash.stack[i]);
  out += "]\n";
  out += "log = " + toml_string(crash.log) + "\n";
  return out;
}

std::vector<Frame> stack() {
  void* addresses[128];
  const int n = ::backtrace(addresses, 128);
  std::vector<Frame> frames;
  for (int i = 0; i < n; ++i) {
    Frame frame;
    // The return address points past the call; one byte back is inside it.
    frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]) - (i > 0 ? 1 : 0);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0 && info.dli_sname) {
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
      frame.name = status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
      if (info.dli_saddr) frame.function_start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

proto::Crash crash_record(std::string_view program, const std::optional<fs::path>& log_path, const Failure& failure) {
  proto::Crash crash;
  crash.program = std::string(program);
  crash.version = std::string(version_text);
  crash.build = quorvel::build_number;
  crash.os = "linux";
  const std::string* os = os_version_cell.load(std::memory_order_acquire);
  crash.os_version = os ? *os : std::string{};
  crash.arch = "x86_64";
  {
    auto& state = doing_state();
    std::lock_guard lock(state.mutex);
    if (!state.gpu.empty()) crash.gpu = state.gpu;
    if (!state.doing.empty()) crash.doing = state.doing;
  }
  if (!thread_doing.empty()) crash.doing = thread_doing;
  crash.thread = keep_report_chars(thread_name());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  crash.at = since.count() < 0
                 ? 0
                 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  if (!failure.message) {
    crash.message = "(no message)";
  } else {
    // Characters, not bytes: a cut never splits one.
    std::string_view text = *failure.message;
    std::size_t bytes = 0, chars = 0;
    while (bytes < text.size() && chars < max_message_chars) {
      bytes += std::min(utf8_char_bytes(static_cast<unsigned char>(text[bytes])), text.size() - bytes);
      ++chars;
    }
    crash.message = std::string(text.substr(0, bytes));
  }
  crash.location = location_text(failure.file, failure.line, failure.column);
  crash.stack = stack_lines(failure.frames, anchor_address());
  if (log_path) {
    if (auto tail = read_log_tail(*log_path, log_tail_lines, log_tail_bytes)) crash.log = crash_log_text(*tail);
  }
  return crash;
}

void record(const fs::path& path, std::string_view program, const std::optional<fs::path>& log_path,
            const Failure& failure) {
  const proto::Crash crash = crash_record(program, log_path, failure);
  const std::string text = crash_toml(crash);
  auto note = [&](const std::string& cause) {
    const auto line = fmt::format("note: cannot keep the problem report {}: {}\n", path.string(), cause);
    std::fputs(line.c_str(), stderr);
  };
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return note(ec.message());
  const fs::path temporary =
      path.parent_path() / fmt::format("{}.{}-{}.tmp", path.stem().string(), ::getpid(), temporary_count++);
  std::FILE* f = std::fopen(temporary.c_str(), "wbe");
  if (!f) return note(std::strerror(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !wrote) {
    fs::remove(temporary, ec);
    return note(std::strerror(wrote ? errno : write_errno));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return note(ec.message());
  }
}

namespace {

struct Hook {
  std::optional<fs::path> path;
  std::string program;
  std::optional<fs::path> log_path;
  std::terminate_handler previous = nullptr;
};
Hook* hook = nullptr;

// One failure is recorded per process: the abort that ends a failure the
// hook recorded is not a second one, nor is a fault of another thread
// while the first is being written down.
std::atomic<bool> failed{false};
// The thread that installed the hook.
std::atomic<pid_t> hooked_thread{0};

// The faults of the program itself, and the signals that end it on purpose
// without passing the hook (an abort of a library's broken assertion).
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[sizeof fatal_signals / sizeof fatal_signals[0]];

void tell_and_record(Failure& failure) {
  static const Logger log = log_for("quorvel_mesh::logs");
  log.error("{} the program failed: {}", thread_name(), failure.message.value_or("(no message)"));
  flush_logs();
  if (hook && hook->path && !thread_reporting) {
    failure.frames = stack();
    record(*hook->path, hook->program, hook->log_path, failure);
  }
}

}  // namespace

std::string signal_text(int signal, int code, const void* address) {
  const char* abbreviation = ::sigabbrev_np(signal);
  const char* description = ::sigdescr_np(signal);
  std::string text = fmt::format("the program received the signal {}{} ({})", abbreviation ? "SIG" : "",
                                 abbreviation ? abbreviation : std::to_string(signal),
                                 description ? description : "unknown signal");
  // A fault's address; a signal another process sent has none.
  if (code > 0 && signal != SIGABRT)
    text += fmt::format(" at address 0x{:x}", reinterpret_cast<std::uintptr_t>(address));
  return text;
}

// Outside the unnamed namespace so that its frame has a name to skip.
[[noreturn]] void on_terminate() {
  Failure failure;
  if (auto site = fatal_site()) {
    // The program stopped itself: it told why, and where.
    failure.message = std::move(site->message);
    failure.file = std::move(site->file);
    failure.line = site->line;
    failure.column = site->column;
  } else {
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        failure.message = e.what();
      } catch (...) {
      }
    }
    // Where an exception was thrown is not kept by the language; the stack
    // shows it.
    failure.file = "(unknown)";
  }
  if (!failed.exchange(true)) tell_and_record(failure);
  if (hook && hook->previous) hook->previous();
  std::abort();
}

// A fatal signal: recorded as a failure of the thread it came to, then
// handed to what handled it before (the system's default ends the program
// with the signal, as it would have without this hook).
void on_fatal_signal(int signal, siginfo_t* info, void*) {
  // A signal another process sent may land on any thread, one in the
  // middle of an allocation among them, where telling it would wait for
  // ever for the allocator's lock that thread holds: it goes to the thread
  // that installed the hook (the main one, mostly waiting for events).
  const bool sent = !info || info->si_code <= 0;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (sent && hooked_thread != 0 && self != hooked_thread && signal != SIGABRT &&
      ::syscall(SYS_tgkill, ::getpid(), hooked_thread.load(), signal) == 0)
    return;
  // Telling the failure is not safe in a signal handler: should it wait for
  // ever (a fault inside the allocator), the program still ends.
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(10);
  if (!failed.exchange(true)) {
    Failure failure;
    failure.message = signal_text(signal, info ? info->si_code : 0, info ? info->si_addr : nullptr);
    failure.file = "(unknown)";
    tell_and_record(failure);
  }
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    if (fatal_signals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  // A fault comes again when the instruction runs again on return; a sent
  // signal is sent again, to be taken once this handler returns.
  if (!info || info->si_code <= 0 || signal == SIGABRT) ::raise(signal);
}

void install_failure_hook(std::optional<fs::path> path, std::string program, std::optional<fs::path> log_path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    hook = new Hook{std::move(path), std::move(program), std::move(log_path), nullptr};
    hook->previous = std::set_terminate(&on_terminate);
    hooked_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    // The first backtrace loads the unwinder, which a signal handler must
    // not have to do.
    (void)stack();
    // A stack of its own for the handler, so that a thread that overflowed
    // its stack still gets its failure told (the threads started later
    // have none and end without a record). The address sanitizer gives
    // every thread an alternate stack of its own and unmaps it as the
    // thread ends: a stack of ours there would be unmapped as its.
#if !defined(__SANITIZE_ADDRESS__)
    static std::vector<char> alternate(256 * 1024);
    stack_t handler_stack{};
    handler_stack.ss_sp = alternate.data();
    handler_stack.ss_size = alternate.size();
    (void)::sigaltstack(&handler_stack, nullptr);
#endif
    struct sigaction action{};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
      ::sigaction(fatal_signals[i], &action, &previous_actions[i]);
  });
}

}  // namespace quorvel::mesh::report
